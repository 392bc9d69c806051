/* Zero-terminated 8-bit strings (ASCII case rules) and 16-bit wide strings.
 * Only qvbstr_clone allocates; the others trust their caller for valid,
 * terminated strings and large enough destinations. */
#ifndef QVBSTR_H
#define QVBSTR_H

#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

QV_API uint32_t qvbstr_length(const char* s);
QV_API uint32_t qvbstr_lengthAscii(const char* s);
QV_API uint32_t qvbstr_byteLength(const char* s);
QV_API uint32_t qvbstr_lengthWide(const uint16_t* s);
QV_API void qvbstr_copy(char* dst, const char* src);
QV_API void qvbstr_concat(char* dst, const char* src);
/* A copy from oslmem_alloc (the caller frees it with oslmem_free); -255, 6
 * when memory is short and 3 for a null argument (*out null then). */
QV_API DRESULT qvbstr_clone(char** out, const char* src);
/* -1, 0 or 1; bytes unsigned, the terminators take part ("ab" > "a"). */
QV_API int32_t qvbstr_compare(const char* a, const char* b);
QV_API DRESULT qvbstr_toUpper(char* s);
QV_API DRESULT qvbstr_toLower(char* s);
QV_API DRESULT qvbstr_replace(char* s, char from, char to);
/* Exactly length + 1 elements are converted (the terminator included);
 * wide units keep their low 8 bits. length 0xFFFFFFFF copies nothing. */
QV_API void qvbstr_convertWideToAscii(const uint16_t* src, char* dst, uint32_t length);
QV_API void qvbstr_convertAsciiToWide(const char* src, uint16_t* dst, uint32_t length);

QV_END_DECLS

#endif
