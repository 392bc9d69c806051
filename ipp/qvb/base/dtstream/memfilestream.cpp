// The memory-mapped file stream: a read-only kind over a whole file mapped
// into memory, forwarding to an inner buffer stream over the mapping, so
// every lock points into the mapped file.
//
// What is hard: lifetime. A clone reads the same mapping; the mapping is
// shared through a reference count and unmapped by the last stream that
// uses it, whatever the order of destruction.
#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_internal.h"
#include "qvb/base/dtstream/dtstream_testhook.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmemorymappedfile.h"

namespace {

bool g_mappingUnsupported = false;  // test hook only

bool mappingSupported() { return !g_mappingUnsupported && oslmemorymappedfile_platformSupported(); }

struct SharedMapping {
  oslmemorymappedfile* mapping;
  uint32_t refs;
};

struct MemCtx {
  DTBuffer buffer;  // the mapping as {size, data}
  DTStream* inner;  // buffer stream over `buffer`
  SharedMapping* shared;
};

inline MemCtx* ctx(void* impl) { return static_cast<MemCtx*>(impl); }

void release(SharedMapping* m) {
  if (m && --m->refs == 0) {
    oslmemorymappedfile_unmapFile(m->mapping);
    oslmem_free(m);
  }
}

DRESULT mfReadRequest(void* impl, uint32_t n) {
  if (!impl) return QVB_E_BAD_ARG;
  dtstream_readRequest(ctx(impl)->inner, n);
  return QVB_OK;
}

DRESULT mfReadLock(void* impl, const uint8_t** data, uint32_t* length) {
  if (!impl || !data || !length) return QVB_E_BAD_ARG;
  return dtstream_readLock(ctx(impl)->inner, data, length);
}

void mfReadRelease(void* impl, uint32_t consumed) { dtstream_readRelease(ctx(impl)->inner, consumed); }

DRESULT mfSkip(void* impl, uint32_t n) {
  if (!impl) return QVB_E_BAD_ARG;
  dtstream_skip(ctx(impl)->inner, n);
  return QVB_OK;
}

DRESULT mfSeek(void* impl, uint32_t p) {
  if (!impl) return QVB_E_BAD_ARG;
  dtstream_seek(ctx(impl)->inner, p);
  return QVB_OK;
}

DRESULT mfTell(void* impl, uint32_t* p) {
  if (!impl || !p) return QVB_E_BAD_ARG;
  return dtstream_tell(ctx(impl)->inner, p);
}

void destroyCtx(MemCtx* c) {
  dtstream_destroy(c->inner);
  release(c->shared);
  oslmem_free(c);
}

void mfDestroy(void* impl) { destroyCtx(ctx(impl)); }

void mfRemainingSize(void* impl, uint32_t* n) {
  MemCtx* c = ctx(impl);
  if (dtstream_getRemainingChunkSize(c->inner, n) == QVB_OK) *n = c->buffer.size;
}

DRESULT wrap(MemCtx* c, DTStream** out);

DRESULT mfClone(void* impl, DTStream** out) {
  MemCtx* from = ctx(impl);
  *out = nullptr;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(MemCtx), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* c = static_cast<MemCtx*>(block);
  c->buffer = from->buffer;
  c->shared = from->shared;
  ++c->shared->refs;
  return wrap(c, out);
}

uint32_t mfFillBuffer(void* impl, DTBuffer* target) {
  MemCtx* c = ctx(impl);
  uint32_t pos = 0;
  if (dtstream_tell(c->inner, &pos) != QVB_OK) return 0;
  const uint32_t remaining = c->buffer.size > pos ? c->buffer.size - pos : 0;
  if (remaining == 0) return 0;
  return qv::dtstream_detail::fillFromMemory(c->buffer.data + pos, remaining, target);
}

constexpr DTStreamOps kMemFileOps = {
    mfReadRequest, mfReadLock, mfReadRelease, mfSkip,    mfSeek,          mfTell,  nullptr,
    nullptr,       nullptr,    nullptr,       mfDestroy, mfRemainingSize, mfClone, mfFillBuffer,
};

// Creates the inner stream and the outer one over a context that already
// holds its buffer and a reference to the mapping; on failure everything
// the context holds is released.
DRESULT wrap(MemCtx* c, DTStream** out) {
  DRESULT r = dtstream_createBufferStream(&c->buffer, c->buffer.size, &c->inner);
  if (r == QVB_OK) r = dtstream_create(&kMemFileOps, c, out);
  if (r != QVB_OK) destroyCtx(c);
  return r;
}

}  // namespace

namespace qv::testhook {
void setMappingUnsupported(bool unsupported) { g_mappingUnsupported = unsupported; }
}  // namespace qv::testhook

DRESULT dtstream_createMemFileStream(const char* path, DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!path) return QVB_E_BAD_ARG;
  if (!mappingSupported()) return QVB_E_NOT_IMPLEMENTED;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(MemCtx), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* c = static_cast<MemCtx*>(block);
  if (oslmem_allocReset(sizeof(SharedMapping), &block) != QVB_OK) {
    oslmem_free(c);
    return QVB_E_NO_MEMORY;
  }
  c->shared = static_cast<SharedMapping*>(block);
  c->shared->refs = 1;
  DRESULT r = oslmemorymappedfile_memoryMapFile(path, &c->shared->mapping);
  if (r == QVB_OK) r = oslmemorymappedfile_asBuffer(c->shared->mapping, &c->buffer);
  if (r != QVB_OK) {
    destroyCtx(c);
    return r;
  }
  return wrap(c, out);
}

DRESULT dtstream_createMemFileOrFileStream(const char* path, uint32_t windowSize, DTStream** out) {
  if (mappingSupported()) {
    const DRESULT r = dtstream_createMemFileStream(path, out);
    if (r == QVB_OK || r == QVB_E_NO_MEMORY || r == QVB_E_BAD_ARG) return r;
  }
  return dtstream_createFileStreamEx(path, OSLFILE_READ, windowSize, out);
}
