// Byte buffers: the record and its data block are two allocations, so a
// buffer can describe memory it does not own (a mapping, a chunk piece)
// with the same record shape.
#include "qvb/base/dtbuffer.h"

#include <cstring>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

DRESULT util_createBuffer(uint32_t size, DTBuffer** out) {
  if (!out) return QVB_E_BAD_ARG;
  auto* b = static_cast<DTBuffer*>(oslmem_alloc(sizeof(DTBuffer)));
  if (!b) return QVB_E_NO_MEMORY;
  b->size = size;
  b->data = nullptr;
  if (size > 0) {
    b->data = static_cast<uint8_t*>(oslmem_alloc(size));
    if (!b->data) {
      oslmem_free(b);
      return QVB_E_NO_MEMORY;
    }
  }
  *out = b;
  return QVB_OK;
}

DRESULT util_createBufferCopy(const DTBuffer* src, DTBuffer** out) {
  if (!src || !out || (src->size > 0 && !src->data)) return QVB_E_BAD_ARG;
  DTBuffer* b = nullptr;
  const DRESULT r = util_createBuffer(src->size, &b);
  if (r != QVB_OK) return r;
  if (src->size) std::memcpy(b->data, src->data, src->size);
  *out = b;
  return QVB_OK;
}

void util_destroyBuffer(DTBuffer* buffer) {
  if (!buffer) return;
  oslmem_free(buffer->data);
  oslmem_free(buffer);
}

qvbbool util_isValidBuffer(const DTBuffer* buffer) {
  return buffer && buffer->data && buffer->size != 0;
}
