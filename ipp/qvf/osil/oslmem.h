/* The library's only door to the system allocator. Every block the library
 * uses comes from oslmem_alloc and goes back through oslmem_free. */
#ifndef OSLMEM_H
#define OSLMEM_H

#include "qvf/base/qvbdefs.h"

/* A block of size bytes, not cleared, or null. */
QV_API void* oslmem_alloc(size_t size);
/* A zero-filled block in *out (null on failure); 6 when memory is short. */
QV_API DRESULT oslmem_allocReset(size_t size, void** out);
/* Frees a block; null is accepted. */
QV_API void oslmem_free(void* block);

#endif
