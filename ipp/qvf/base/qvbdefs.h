/* Basic definitions shared by every public header of the library: the result
 * type, the export macro and the C linkage wrapper.
 *
 * Every public function is declared with QV_API, which gives it C linkage and
 * default visibility; everything else is compiled hidden, so the shared
 * library exports exactly the declared C interface. */
#ifndef QVBDEFS_H
#define QVBDEFS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QV_EXTERN_C extern "C"
#define QV_BEGIN_DECLS extern "C" {
#define QV_END_DECLS }
#else
#define QV_EXTERN_C
#define QV_BEGIN_DECLS
#define QV_END_DECLS
#endif

#define QV_API QV_EXTERN_C __attribute__((visibility("default")))

/* Signed 32-bit result of nearly every operation; see qvberror.h. */
typedef int32_t DRESULT;

typedef int32_t qvbbool;

#endif
