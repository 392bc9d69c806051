/* DTBuffer: an owned block of bytes with its size. Records that carry a
 * buffer (chunk pieces, mappings, index descriptors) embed a DTBuffer
 * member rather than repeating its two fields. */
#ifndef DTBUFFER_H
#define DTBUFFER_H

#include "qvf/base/qvbdefs.h"

typedef struct DTBuffer {
  uint32_t size;
  uint8_t* data; /* null exactly when size is 0 (for buffers made here) */
} DTBuffer;

QV_API DRESULT util_createBuffer(uint32_t size, DTBuffer** out);
/* 3 for a null source, or a source with a size but no data. */
QV_API DRESULT util_createBufferCopy(const DTBuffer* src, DTBuffer** out);
QV_API void util_destroyBuffer(DTBuffer* buffer);
QV_API qvbbool util_isValidBuffer(const DTBuffer* buffer);

#endif
