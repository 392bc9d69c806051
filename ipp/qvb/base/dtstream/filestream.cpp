// The file stream: a stream kind over an oslfile handle through one window.
// Read locks point into the window, which is re-based and refilled as the
// position moves and enlarged for requests larger than it; writes fill the
// window, full windows go out at commit and the partial one at flush.
//
// What is hard: the handle's own position is not the stream's. It is tracked
// here (hpos) and the handle is sought only when it is not where the next
// transfer must happen, or when stdio switches between reading and writing
// (which requires a seek). Switching from writing to reading writes out the
// unflushed bytes first and keeps only them as valid window content. Seeks
// to 2 GiB and beyond cannot be expressed to the handle and fail with 2310.
#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslfile_limits.h"
#include "qvf/osil/oslmem.h"

namespace {

using qv::dtstream_detail::satAdd;

enum Mode : uint32_t { kFresh = 0, kReading = 1, kWriting = 2 };
enum HandleOp : uint32_t { kNone = 0, kRead = 1, kWrite = 2 };

struct FileCtx {
  uint32_t position;
  uint32_t requested;
  uint32_t readLocked;
  uint32_t windowStart;
  uint32_t windowEnd;    // reading: end of valid bytes; writing: end of the room
  uint32_t capacity;
  uint8_t* window;
  uint32_t ownsHandle;
  oslfile* handle;
  uint32_t writeLocked;
  uint32_t lockedFlag;
  uint32_t pendingOut;     // bytes of a full window waiting for the commit
  uint32_t pendingOutAt;   // their file offset
  uint32_t fileSize;
  uint32_t pendingFlag;
  uint32_t pendingTarget;
  uint32_t mode;
  uint32_t windowSize;     // as created (for clones)
  uint32_t hpos;           // the handle's position
  uint32_t hlast;          // last transfer on the handle (HandleOp)
};

inline FileCtx* ctx(void* impl) { return static_cast<FileCtx*>(impl); }

// Puts the handle at p for a transfer of kind op.
DRESULT handleAt(FileCtx* c, uint32_t p, HandleOp op) {
  if (c->hpos == p && (c->hlast == kNone || c->hlast == op)) return QVB_OK;
  if (p > uint32_t(INT32_MAX)) return QVB_E_FILE_SEEK;
  const DRESULT r = oslfile_seek(c->handle, int32_t(p), OSLFILE_SEEK_START);
  if (r != QVB_OK) return r;
  c->hpos = p;
  c->hlast = kNone;
  return QVB_OK;
}

DRESULT writeAt(FileCtx* c, uint32_t at, const uint8_t* from, uint32_t n) {
  if (n == 0) return QVB_OK;
  const DRESULT r = handleAt(c, at, kWrite);
  if (r != QVB_OK) return r;
  const uint32_t w = oslfile_write(c->handle, from, n);
  c->hpos += w;
  c->hlast = kWrite;
  if (uint64_t(at) + w > c->fileSize) c->fileSize = at + w;
  return w == n ? QVB_OK : QVB_E_FILE_WRITE;
}

// Reads up to n bytes at `at`; *got receives the count.
DRESULT readAt(FileCtx* c, uint32_t at, uint8_t* into, uint32_t n, uint32_t* got) {
  *got = 0;
  const DRESULT r = handleAt(c, at, kRead);
  if (r != QVB_OK) return r;
  while (*got < n) {
    const uint32_t k = oslfile_read(c->handle, into + *got, n - *got);
    if (k == 0) break;
    *got += k;
  }
  c->hpos += *got;
  c->hlast = kRead;
  return QVB_OK;
}

DRESULT commitFull(FileCtx* c) {
  if (!c->pendingOut) return QVB_OK;
  const uint32_t n = c->pendingOut;
  c->pendingOut = 0;
  return writeAt(c, c->pendingOutAt, c->window, n);
}

// Writes out [windowStart, position) of a write window.
DRESULT writeOutPartial(FileCtx* c) {
  DRESULT r = commitFull(c);
  if (r != QVB_OK) return r;
  if (c->mode != kWriting || c->position <= c->windowStart) return QVB_OK;
  return writeAt(c, c->windowStart, c->window, c->position - c->windowStart);
}

DRESULT fsReadRequest(void* impl, uint32_t n) {
  ctx(impl)->requested = n;
  return QVB_OK;
}

DRESULT fsReadLock(void* impl, const uint8_t** data, uint32_t* length) {
  FileCtx* c = ctx(impl);
  *data = nullptr;
  *length = 0;
  c->lockedFlag = 1;
  c->readLocked = 0;
  const uint32_t R = c->requested;
  if (c->mode == kWriting) {
    // Out with the unflushed bytes; they stay readable in the window.
    const DRESULT r = writeOutPartial(c);
    if (r != QVB_OK) return r;
    c->windowEnd = c->position;
    c->mode = kReading;
  }
  if (c->pendingFlag) {
    c->position = c->pendingTarget;
    c->pendingFlag = 0;
  }
  if (c->position < c->windowStart || c->position > c->windowEnd) {
    c->windowStart = c->windowEnd = c->position;
  }
  const uint32_t valid = c->windowEnd - c->position;
  if (R > c->capacity) {
    auto* block = static_cast<uint8_t*>(oslmem_alloc(R));
    if (!block) return QVB_E_NO_MEMORY;
    if (valid) std::memcpy(block, c->window + (c->position - c->windowStart), valid);
    oslmem_free(c->window);
    c->window = block;
    c->capacity = R;
    c->windowStart = c->position;
  } else if (valid < R && c->windowStart != c->position) {
    if (valid) std::memmove(c->window, c->window + (c->position - c->windowStart), valid);
    c->windowStart = c->position;
  }
  if (uint64_t(c->windowEnd) < uint64_t(c->position) + R) {
    const uint32_t used = c->windowEnd - c->windowStart;
    uint32_t room = c->capacity - used;
    if (room > UINT32_MAX - c->windowEnd) room = UINT32_MAX - c->windowEnd;
    uint32_t got = 0;
    const DRESULT r = readAt(c, c->windowEnd, c->window + used, room, &got);
    if (r != QVB_OK) return r;
    c->windowEnd += got;
    if (got == 0 && !oslfile_eof(c->handle)) return QVB_E_FILE_READ;
  }
  c->mode = kReading;
  const uint32_t avail = c->windowEnd - c->position;
  if (avail == 0) {
    if (R == 0) return QVB_OK;
    return c->position >= c->fileSize || oslfile_eof(c->handle) ? QVB_E_STREAM_END : QVB_E_FILE_READ;
  }
  const uint32_t len = R < avail ? R : avail;
  *data = c->window + (c->position - c->windowStart);
  *length = len;
  c->position += len;
  c->readLocked = len;
  return len < R ? QVB_E_STREAM_END : QVB_OK;
}

void fsReadRelease(void* impl, uint32_t consumed) {
  FileCtx* c = ctx(impl);
  if (!c->lockedFlag) {
    c->requested = 0;
    return;
  }
  if (c->readLocked > consumed) c->position -= c->readLocked - consumed;
  c->readLocked = 0;
  c->lockedFlag = 0;
  c->mode = kReading;
}

inline uint32_t effectivePosition(const FileCtx* c) {
  return c->pendingFlag ? c->pendingTarget : c->position;
}

DRESULT fsSkip(void* impl, uint32_t n) {
  FileCtx* c = ctx(impl);
  c->pendingTarget = satAdd(effectivePosition(c), n);
  c->pendingFlag = 1;
  return QVB_OK;
}

DRESULT fsSeek(void* impl, uint32_t p) {
  FileCtx* c = ctx(impl);
  c->pendingTarget = p;
  c->pendingFlag = 1;
  return QVB_OK;
}

DRESULT fsTell(void* impl, uint32_t* p) {
  *p = effectivePosition(ctx(impl));
  return QVB_OK;
}

inline void freshWriteWindow(FileCtx* c) {
  c->windowStart = c->position;
  c->windowEnd = satAdd(c->position, c->capacity);
}

DRESULT fsWriteLock(void* impl, uint32_t n, uint8_t** data, uint32_t* length) {
  FileCtx* c = ctx(impl);
  *data = nullptr;
  *length = 0;
  DRESULT r = commitFull(c);
  if (r != QVB_OK) return r;
  if (c->pendingFlag) {
    r = writeOutPartial(c);
    if (r != QVB_OK) return r;
    c->pendingFlag = 0;
    c->position = c->pendingTarget;
    r = handleAt(c, c->position, kWrite);
    if (r != QVB_OK) return r;
    freshWriteWindow(c);
  } else if (c->mode != kWriting) {
    r = handleAt(c, c->position, kWrite);
    if (r != QVB_OK) return r;
    freshWriteWindow(c);
  }
  c->mode = kWriting;
  uint32_t room = c->windowEnd - c->position;
  if (room == 0) {
    r = writeOutPartial(c);
    if (r != QVB_OK) return r;
    freshWriteWindow(c);
    room = c->windowEnd - c->position;
    if (room == 0) return QVB_E_FILE_WRITE;  // at the end of 32-bit positions
  }
  const uint32_t len = n < room ? n : room;
  *data = c->window + (c->position - c->windowStart);
  *length = len;
  c->writeLocked = len;
  c->lockedFlag = 1;
  return QVB_OK;
}

void fsWriteRelease(void* impl, uint32_t written) {
  FileCtx* c = ctx(impl);
  if (written > c->writeLocked) written = c->writeLocked;
  c->position += written;
  c->writeLocked = 0;
  c->lockedFlag = 0;
  if (c->position == c->windowEnd) {
    c->pendingOut = c->windowEnd - c->windowStart;
    c->pendingOutAt = c->windowStart;
    freshWriteWindow(c);
  }
}

DRESULT fsWriteCommit(void* impl) {
  FileCtx* c = ctx(impl);
  const DRESULT r = commitFull(c);
  c->mode = kWriting;
  return r;
}

DRESULT fsFlush(void* impl) {
  FileCtx* c = ctx(impl);
  DRESULT r = commitFull(c);
  if (r != QVB_OK) return r;
  if (c->mode != kWriting) return QVB_OK;
  if (c->position > c->windowStart) {
    const uint32_t n = c->position - c->windowStart;
    r = writeAt(c, c->windowStart, c->window, n);
    if (r != QVB_OK) return r;
    c->windowEnd = satAdd(c->windowEnd, n);
    c->windowStart = c->position;
  }
  return oslfile_flush(c->handle);
}

void fsDestroy(void* impl) {
  FileCtx* c = ctx(impl);
  if (c->ownsHandle) oslfile_close(c->handle);
  oslmem_free(c->window);
  oslmem_free(c);
}

void fsRemainingSize(void* impl, uint32_t* n) {
  const FileCtx* c = ctx(impl);
  *n = c->windowEnd > c->position ? c->windowEnd - c->position : c->capacity;
}

DRESULT makeFileStream(oslfile* handle, bool owns, uint32_t windowSize, DTStream** out);

DRESULT fsClone(void* impl, DTStream** out) {
  FileCtx* c = ctx(impl);
  oslfile* h = nullptr;
  const DRESULT r = oslfile_clone(c->handle, &h);
  if (r != QVB_OK) return r;
  return makeFileStream(h, true, c->windowSize, out);
}

uint32_t fsFillBuffer(void* impl, DTBuffer* target) {
  FileCtx* c = ctx(impl);
  if (c->mode == kWriting && writeOutPartial(c) != QVB_OK) return 0;
  if (c->pendingFlag) {
    c->position = c->pendingTarget;
    c->pendingFlag = 0;
  }
  const uint32_t size = oslfile_size(c->handle);
  const uint32_t remaining = size > c->position ? size - c->position : 0;
  uint32_t want = remaining;
  uint8_t* into = target->data;
  bool fresh = false;
  if (target->size != 0) {
    if (!into) return 0;
    if (target->size < want) want = target->size;
  } else {
    if (remaining == 0) return 0;
    into = static_cast<uint8_t*>(oslmem_alloc(remaining));
    if (!into) return 0;
    fresh = true;
  }
  uint32_t got = 0;
  if (readAt(c, c->position, into, want, &got) != QVB_OK) got = 0;
  if (fresh) {
    if (got == 0) {
      oslmem_free(into);
      return 0;
    }
    target->data = into;
    target->size = got;
  }
  return got;
}

constexpr DTStreamOps kFileOps = {
    fsReadRequest,  fsReadLock,    fsReadRelease, fsSkip,    fsSeek,          fsTell,  fsWriteLock,
    fsWriteRelease, fsWriteCommit, fsFlush,       fsDestroy, fsRemainingSize, fsClone, fsFillBuffer,
};

// On failure the handle is closed when owned.
DRESULT makeFileStream(oslfile* handle, bool owns, uint32_t windowSize, DTStream** out) {
  auto fail = [&](DRESULT r) {
    if (owns) oslfile_close(handle);
    return r;
  };
  uint32_t pos = 0;
  DRESULT r = oslfile_pos(handle, &pos);
  if (r != QVB_OK) return fail(r);
  // Positions are 32-bit: larger files are refused rather than read wrapped.
  if (qv::osil::beyond32BitOffsets(handle)) return fail(QVB_E_FILE_OPEN);
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(FileCtx), &block) != QVB_OK) return fail(QVB_E_NO_MEMORY);
  auto* c = static_cast<FileCtx*>(block);
  c->window = static_cast<uint8_t*>(oslmem_alloc(windowSize));
  if (!c->window) {
    oslmem_free(c);
    return fail(QVB_E_NO_MEMORY);
  }
  c->capacity = windowSize;
  c->windowSize = windowSize;
  c->handle = handle;
  c->ownsHandle = owns;
  c->position = c->windowStart = c->windowEnd = pos;
  c->hpos = pos;
  c->fileSize = oslfile_size(handle);
  r = dtstream_create(&kFileOps, c, out);
  if (r != QVB_OK) {
    oslmem_free(c->window);
    oslmem_free(c);
    return fail(r);
  }
  return QVB_OK;
}

}  // namespace

DRESULT dtstream_createFileStreamEx(const char* path, uint32_t flags, uint32_t windowSize, DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!path || windowSize == 0) return QVB_E_BAD_ARG;
  oslfile* h = nullptr;
  const DRESULT r = oslfile_open(path, flags, &h);
  if (r != QVB_OK) return r;
  return makeFileStream(h, true, windowSize, out);
}

DRESULT dtstream_createFileStream(oslfile* handle, uint32_t windowSize, DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!handle || windowSize == 0) return QVB_E_BAD_ARG;
  return makeFileStream(handle, false, windowSize, out);
}
