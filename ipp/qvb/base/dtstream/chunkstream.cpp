// The chunk stream: a read-only kind that the caller feeds piece by piece.
// A read that crosses into a piece not yet added answers 1537 with what is
// left; the front end gathers those bytes, so the caller may reuse a piece's
// memory once the next one has been accepted.
//
// What is hard: positions are compared without wrapping (a skip saturates
// and may run ahead of the pieces; later pieces then catch up), and a piece
// is never added while the kind holds a lock, so a release can never move
// the position back before the current piece.
#include <cstdint>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

struct ChunkCtx {
  uint32_t position;  // bytes handed out and consumed
  uint32_t end;       // total size of the pieces added so far
  uint32_t requested;
  uint32_t locked;
  DTBuffer piece;     // the current piece: stream positions [end - size, end)
  uint32_t endOfData;
  uint32_t lockHeld;  // between readLock and readRelease
};

inline ChunkCtx* ctx(void* impl) { return static_cast<ChunkCtx*>(impl); }

DRESULT csReadRequest(void* impl, uint32_t n) {
  ctx(impl)->requested = n;
  return QVB_OK;
}

DRESULT csReadLock(void* impl, const uint8_t** data, uint32_t* length) {
  ChunkCtx* c = ctx(impl);
  const uint32_t avail = c->position < c->end ? c->end - c->position : 0;
  uint32_t len = c->requested;
  DRESULT r = QVB_OK;
  if (len > avail) {
    len = avail;
    r = c->endOfData ? QVB_E_STREAM_END : QVB_E_STREAM_MORE_DATA;
  }
  *data = len ? c->piece.data + (c->position - (c->end - c->piece.size)) : nullptr;
  *length = len;
  c->position += len;
  c->locked = len;
  c->lockHeld = 1;
  return r;
}

void csReadRelease(void* impl, uint32_t consumed) {
  ChunkCtx* c = ctx(impl);
  if (c->locked > consumed) c->position -= c->locked - consumed;
  c->locked = 0;
  c->lockHeld = 0;
}

DRESULT csSkip(void* impl, uint32_t n) {
  ChunkCtx* c = ctx(impl);
  const uint32_t p = c->position + n;
  c->position = p < c->position ? UINT32_MAX : p;
  return QVB_OK;
}

DRESULT csTell(void* impl, uint32_t* p) {
  *p = ctx(impl)->position;
  return QVB_OK;
}

void csDestroy(void* impl) { oslmem_free(impl); }

void csRemainingSize(void* impl, uint32_t* n) {
  const ChunkCtx* c = ctx(impl);
  if (c->position < c->end) *n = c->end - c->position;
  else if (c->position == c->end) *n = c->piece.size;
  else *n = 0;
}

constexpr DTStreamOps kChunkOps = {
    csReadRequest, csReadLock, csReadRelease, csSkip,    nullptr,         csTell,  nullptr,
    nullptr,       nullptr,    nullptr,       csDestroy, csRemainingSize, nullptr, nullptr,
};

// The chunk context of a stream, or null for a stream of another kind.
ChunkCtx* chunkOf(DTStream* s) {
  if (!s || s->ops.readLock != kChunkOps.readLock) return nullptr;
  return ctx(s->impl);
}

}  // namespace

DRESULT dtstream_createChunkStream(DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(ChunkCtx), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  const DRESULT r = dtstream_create(&kChunkOps, block, out);
  if (r != QVB_OK) oslmem_free(block);
  return r;
}

DRESULT dtstream_addChunk(DTStream* stream, const DTBuffer* piece) {
  ChunkCtx* c = chunkOf(stream);
  if (!c || !piece || (piece->size && !piece->data)) return QVB_E_BAD_ARG;
  if (c->lockHeld) return QVB_E_STREAM_LOCKED;
  if (c->position < c->end) return QVB_E_STREAM_REFUSED;
  if (piece->size > UINT32_MAX - c->end) return QVB_E_BAD_ARG;  // 4 GiB in all
  c->piece = *piece;
  c->end += piece->size;
  return QVB_OK;
}

DRESULT dtstream_endData(DTStream* stream) {
  ChunkCtx* c = chunkOf(stream);
  if (!c) return QVB_E_BAD_ARG;
  if (c->lockHeld) return QVB_E_STREAM_LOCKED;
  c->endOfData = 1;
  return QVB_OK;
}
