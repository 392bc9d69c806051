// The buffer stream: a stream kind over a DTBuffer in memory. Reads hand out
// pointers into the buffer; writes grow it (at least 16 KiB, then at least
// doubling) up to a size limit.
//
// What is hard: every comparison of position and length is written so that
// it cannot wrap (`n > end - position` with position <= end), a write seek
// past the end of data zero-fills the gap before bytes land beyond it, and
// the buffer's size is its capacity, not the written length (that is the
// position after the last write).
#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

using qv::dtstream_detail::satAdd;

constexpr uint32_t kMinGrowth = 16384;

struct BufferCtx {
  uint32_t position;
  uint32_t end;        // just past the last valid byte
  uint32_t requested;
  uint32_t locked;
  DTBuffer* buffer;    // not owned
  uint32_t limit;      // largest capacity; UINT32_MAX: none
  uint32_t pendingFlag;
  uint32_t pendingTarget;
};

inline BufferCtx* ctx(void* impl) { return static_cast<BufferCtx*>(impl); }

inline uint32_t effectivePosition(const BufferCtx* c) {
  return c->pendingFlag ? c->pendingTarget : c->position;
}

DRESULT bsReadRequest(void* impl, uint32_t n) {
  ctx(impl)->requested = n;
  return QVB_OK;
}

DRESULT bsReadLock(void* impl, const uint8_t** data, uint32_t* length) {
  BufferCtx* c = ctx(impl);
  if (c->pendingFlag) {
    c->position = c->pendingTarget < c->buffer->size ? c->pendingTarget : c->buffer->size;
    c->pendingFlag = 0;
  }
  uint32_t len = c->requested;
  DRESULT r = QVB_OK;
  const uint32_t avail = c->position < c->end ? c->end - c->position : 0;
  if (len > avail) {
    len = avail;
    r = QVB_E_STREAM_END;
  }
  *data = len ? c->buffer->data + c->position : nullptr;
  *length = len;
  c->position += len;
  c->locked = len;
  return r;
}

void bsReadRelease(void* impl, uint32_t consumed) {
  BufferCtx* c = ctx(impl);
  if (c->locked > consumed) c->position -= c->locked - consumed;
  c->locked = 0;
}

DRESULT bsSkip(void* impl, uint32_t n) {
  BufferCtx* c = ctx(impl);
  c->pendingTarget = satAdd(effectivePosition(c), n);
  c->pendingFlag = 1;
  return QVB_OK;
}

DRESULT bsSeek(void* impl, uint32_t p) {
  BufferCtx* c = ctx(impl);
  c->pendingTarget = p;
  c->pendingFlag = 1;
  return QVB_OK;
}

DRESULT bsTell(void* impl, uint32_t* p) {
  *p = effectivePosition(ctx(impl));
  return QVB_OK;
}

// Grows the buffer so that [position, position + n) fits; the caller has
// checked that it fits under the limit.
DRESULT grow(BufferCtx* c, uint32_t n) {
  DTBuffer* b = c->buffer;
  const uint64_t cap = b->size;
  const uint64_t shortfall = uint64_t(c->position) + n - cap;
  uint64_t step = cap > kMinGrowth ? cap : kMinGrowth;
  if (step < shortfall) step = shortfall;
  const uint64_t room = c->limit - cap;
  const uint64_t newCap = step > room ? c->limit : cap + step;
  auto* block = static_cast<uint8_t*>(oslmem_alloc(static_cast<size_t>(newCap)));
  if (!block) return QVB_E_NO_MEMORY;
  if (b->data) std::memcpy(block, b->data, b->size);
  oslmem_free(b->data);
  b->data = block;
  b->size = static_cast<uint32_t>(newCap);
  return QVB_OK;
}

DRESULT bsWriteLock(void* impl, uint32_t n, uint8_t** data, uint32_t* length) {
  BufferCtx* c = ctx(impl);
  if (c->pendingFlag) {
    c->position = c->pendingTarget;
    c->pendingFlag = 0;
  }
  DTBuffer* b = c->buffer;
  const uint32_t cap = b->size;
  uint32_t len = n;
  DRESULT r = QVB_OK;
  if (c->position <= cap && n <= cap - c->position) {
    // fits
  } else if (cap >= c->limit) {
    len = c->position < cap ? cap - c->position : 0;
    r = QVB_E_STREAM_REFUSED;
  } else if (c->position > c->limit || n > c->limit - c->position) {
    len = 0;
    r = QVB_E_STREAM_REFUSED;
  } else if (grow(c, n) != QVB_OK) {
    len = 0;
    r = QVB_E_NO_MEMORY;
  }
  // Bytes between the end of data and a position sought beyond it would
  // otherwise go out as whatever the heap held.
  if (len && c->position > c->end) std::memset(b->data + c->end, 0, c->position - c->end);
  *data = len ? b->data + c->position : nullptr;
  *length = len;
  c->locked = len;
  return r;
}

void bsWriteRelease(void* impl, uint32_t written) {
  BufferCtx* c = ctx(impl);
  if (written > c->locked) written = c->locked;
  c->position += written;
  if (c->position > c->end) c->end = c->position;
  c->locked = 0;
}

DRESULT bsNothing(void*) { return QVB_OK; }

void bsDestroy(void* impl) { oslmem_free(impl); }

void bsRemainingSize(void* impl, uint32_t* n) {
  const BufferCtx* c = ctx(impl);
  const uint32_t pos = effectivePosition(c);
  if (c->end != 0 && pos < c->end) {
    *n = c->end - pos;
    return;
  }
  const uint32_t cap = c->buffer->size;
  const uint32_t room = c->limit > cap ? c->limit - cap : 0;
  const uint32_t step = cap > kMinGrowth ? cap : kMinGrowth;
  *n = room < step ? room : step;
}

DRESULT makeBufferStream(DTBuffer* buffer, uint32_t end, uint32_t limit, DTStream** out);

DRESULT bsClone(void* impl, DTStream** out) {
  const BufferCtx* c = ctx(impl);
  return makeBufferStream(c->buffer, c->end, c->limit, out);
}

uint32_t bsFillBuffer(void* impl, DTBuffer* target) {
  BufferCtx* c = ctx(impl);
  if (c->pendingFlag) {
    c->position = c->pendingTarget < c->buffer->size ? c->pendingTarget : c->buffer->size;
    c->pendingFlag = 0;
  }
  const uint32_t remaining = c->position < c->end ? c->end - c->position : 0;
  if (remaining == 0) return 0;
  return qv::dtstream_detail::fillFromMemory(c->buffer->data + c->position, remaining, target);
}

constexpr DTStreamOps kBufferOps = {
    bsReadRequest, bsReadLock,   bsReadRelease, bsSkip,  bsSeek,          bsTell,  bsWriteLock,
    bsWriteRelease, bsNothing,   bsNothing,     bsDestroy, bsRemainingSize, bsClone, bsFillBuffer,
};

DRESULT makeBufferStream(DTBuffer* buffer, uint32_t end, uint32_t limit, DTStream** out) {
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(BufferCtx), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* c = static_cast<BufferCtx*>(block);
  c->buffer = buffer;
  c->end = end;
  c->limit = limit;
  const DRESULT r = dtstream_create(&kBufferOps, c, out);
  if (r != QVB_OK) oslmem_free(c);
  return r;
}

}  // namespace

DRESULT dtstream_createBufferStream(DTBuffer* buffer, uint32_t sizeLimit, DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!buffer || (buffer->size && !buffer->data)) return QVB_E_BAD_ARG;
  return makeBufferStream(buffer, buffer->size, sizeLimit ? sizeLimit : UINT32_MAX, out);
}
