// The byte-stream front end: request/lock/release over a kind, lazy seeks,
// nested origins, typed reads, buffered oversized writes and stream copy.
//
// What is hard: when a kind answers 1537 with a short piece, the front end
// gathers pieces into its own buffer until the request can be served, and
// hands out the gathered block; the kind's last piece then stays locked in
// the kind ("piece share") until the stream's release, so that unconsumed
// bytes are handed out again by the kind or by the buffer, whichever holds
// them. Every index below is kept within [0, fill] and every position sum
// saturates: a hostile length must end in 1539, never in a wrap that sends
// a parser backwards.
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_internal.h"

#include <cstdint>
#include <cstring>

#include "qvb/base/util_stack.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

using qv::dtstream_detail::satAdd;

constexpr uint32_t kAnyRead = DTSTREAM_READ_REQUESTED | DTSTREAM_READ_LOCKED;
constexpr uint32_t kAnyWrite = DTSTREAM_WRITE_LOCKED | DTSTREAM_WRITE_PENDING;
constexpr uint32_t kNative = 1;

inline bool hasRead(const DTStream* s) { return s->ops.readRequest != nullptr; }
inline bool hasWrite(const DTStream* s) { return s->ops.writeLock != nullptr; }
inline bool bufferInUse(const DTStream* s) { return (s->state & DTSTREAM_BUFFER_IN_USE) != 0; }

inline void dropBuffer(DTStream* s) {
  s->ready = 0;
  s->bufRead = 0;
  s->bufFill = 0;
  s->state &= ~DTSTREAM_BUFFER_IN_USE;
}

// Grows the buffer to at least `need` bytes, keeping the bytes from the read
// index on (moved to the start, so growth also compacts).
DRESULT growBuffer(DTStream* s, uint32_t need) {
  if (s->bufCapacity >= need) return QVB_OK;
  auto* block = static_cast<uint8_t*>(oslmem_alloc(need));
  if (!block) return QVB_E_NO_MEMORY;
  const uint32_t keep = s->bufFill - s->bufRead;
  if (keep) std::memcpy(block, s->buf + s->bufRead, keep);
  oslmem_free(s->buf);
  s->buf = block;
  s->bufCapacity = need;
  s->bufBase += s->bufRead;
  s->bufFill = keep;
  s->bufRead = 0;
  return QVB_OK;
}

void compactBuffer(DTStream* s) {
  if (s->bufRead == 0) return;
  const uint32_t keep = s->bufFill - s->bufRead;
  if (keep) std::memmove(s->buf, s->buf + s->bufRead, keep);
  s->bufBase += s->bufRead;
  s->bufFill = keep;
  s->bufRead = 0;
}

// Applies a pending seek: the flag is cleared first; on success an internal
// buffer in use is dropped.
DRESULT applyPendingSeek(DTStream* s) {
  if (!s->pendingFlag) return QVB_OK;
  s->pendingFlag = 0;
  if (!s->ops.seek) return QVB_E_NOT_AVAILABLE;
  const DRESULT r = s->ops.seek(s->impl, satAdd(s->origin, s->pendingPos));
  if (r != QVB_OK) return r;
  if (bufferInUse(s)) dropBuffer(s);
  return QVB_OK;
}

// Releases a kind lock that the front end does not keep.
inline void releaseKind(DTStream* s, uint32_t consumed) { s->ops.readRelease(s->impl, consumed); }

inline bool isLockResult(DRESULT r) {
  return r == QVB_OK || r == QVB_E_STREAM_END || r == QVB_E_STREAM_MORE_DATA;
}

bool validOps(const DTStreamOps* o) {
  const bool r0 = o->readRequest, r1 = o->readLock, r2 = o->readRelease;
  if (r0 ? !(r1 && r2) : (r1 || r2)) return false;
  const bool w0 = o->writeLock, w1 = o->writeRelease, w2 = o->writeCommit, w3 = o->flush;
  if (w0 ? !(w1 && w2 && w3) : (w1 || w2 || w3)) return false;
  if (!r0 && !w0) return false;
  return o->skip && o->tell && o->remainingSize;
}

// Requests n bytes (a request already pending must be for n) and locks
// them: the common start of the copying reads.
DRESULT requestAndLock(DTStream* s, uint32_t n, const uint8_t** p, uint32_t* len) {
  if (s->state & DTSTREAM_READ_REQUESTED) {
    if (s->requested != n) return QVB_E_STREAM_REQUEST_SIZE;
  } else {
    dtstream_readRequest(s, n);
  }
  return dtstream_readLock(s, p, len);
}

// A typed read of k bytes (1, 2 or 4) in the stream's byte order.
DRESULT readTyped(DTStream* s, uint32_t k, uint32_t* value) {
  if (!s || !value) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  const DRESULT r = requestAndLock(s, k, &p, &len);
  if (r != QVB_OK) return r;
  if (len < k) return QVB_E_STREAM_END;  // a kind that broke its contract
  uint32_t v;
  const bool little = s->byteOrder == s->nativeOrder;
  if (k == 1) {
    v = p[0];
  } else if (k == 2) {
    v = little ? (p[0] | (uint32_t(p[1]) << 8)) : ((uint32_t(p[0]) << 8) | p[1]);
  } else {
    v = little ? (p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24))
               : ((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
  }
  dtstream_readRelease(s, k);
  *value = v;
  return QVB_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and ownership

DRESULT dtstream_create(const DTStreamOps* ops, void* impl, DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!ops || !validOps(ops)) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(DTStream), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* s = static_cast<DTStream*>(block);
  const DRESULT r = util_stackConstruct(8, &s->origins);
  if (r != QVB_OK) {
    oslmem_free(s);
    return r;
  }
  s->ops = *ops;
  s->impl = impl;
  s->nativeOrder = kNative;
  s->byteOrder = kNative;
  s->status = QVB_OK;
  *out = s;
  return QVB_OK;
}

void dtstream_destroy(DTStream* s) {
  if (!s) return;
  if (s->ops.destroy) s->ops.destroy(s->impl);
  oslmem_free(s->buf);
  util_stackDestruct(s->origins);
  oslmem_free(s);
}

DRESULT dtstream_clone(DTStream* s, DTStream** out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  if (!s->ops.clone) return QVB_E_NOT_IMPLEMENTED;
  const DRESULT r = s->ops.clone(s->impl, out);
  return r < 0 ? QVB_OK : r;
}

qvbbool dtstream_canSeek(const DTStream* s) { return s && s->ops.seek ? 1 : 0; }

DRESULT dtstream_auxData(const DTStream* s, uintptr_t* out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  *out = s->userData;
  return QVB_OK;
}

DRESULT dtstream_setAuxData(DTStream* s, uintptr_t word) {
  if (!s) return QVB_E_BAD_ARG;
  s->userData = word;
  return QVB_OK;
}

void dtstream_setByteOrder(DTStream* s, uint32_t order) {
  if (s) s->byteOrder = order;
}

// ---------------------------------------------------------------------------
// Reading

void dtstream_readRequest(DTStream* s, uint32_t n) {
  if (!s) return;
  if (s->state & kAnyWrite) {
    s->status = QVB_E_WRONG_STATE;
    return;
  }
  if (!hasRead(s)) {
    s->status = QVB_E_NOT_IMPLEMENTED;
    return;
  }
  if (s->state & DTSTREAM_READ_REQUESTED) {
    if (n != s->requested) s->status = QVB_E_STREAM_REQUEST_SIZE;
    return;
  }
  if (s->state & DTSTREAM_READ_LOCKED) {
    s->status = QVB_E_STREAM_LOCKED;
    return;
  }
  s->requested = n;
  s->state |= DTSTREAM_READ_REQUESTED;
  uint32_t ask = n;
  if (s->pendingFlag) {
    const DRESULT r = applyPendingSeek(s);
    s->status = r;
    if (r != QVB_OK) return;
  } else if (bufferInUse(s)) {
    const uint32_t available = s->bufFill - s->bufRead;
    if (n <= available) {
      s->ready = n;
      s->outstanding = 0;
      s->status = QVB_OK;
      return;
    }
    ask = n - available;
  }
  s->outstanding = ask;
  s->status = s->ops.readRequest(s->impl, ask);
}

DRESULT dtstream_readLock(DTStream* s, const uint8_t** data, uint32_t* length) {
  if (!s || !data || !length) return QVB_E_BAD_ARG;
  *data = nullptr;
  *length = 0;
  if (s->status != QVB_OK) return s->status;
  if (s->state & DTSTREAM_READ_LOCKED) return QVB_E_STREAM_LOCKED;
  if (s->state & kAnyWrite) return QVB_E_WRONG_STATE;
  if (!(s->state & DTSTREAM_READ_REQUESTED)) return QVB_E_STREAM_NO_REQUEST;

  DRESULT result = QVB_OK;
  const uint8_t* outData;
  uint32_t outLen;
  if (bufferInUse(s) && s->outstanding == 0) {
    // The internal buffer alone serves the request.
    outData = s->buf + s->bufRead;
    outLen = s->ready;
    s->ready = 0;
  } else {
    const uint8_t* piece = nullptr;
    uint32_t l = 0;
    DRESULT r = s->ops.readLock(s->impl, &piece, &l);
    if (!isLockResult(r)) return r;
    if (!bufferInUse(s) && r != QVB_E_STREAM_MORE_DATA) {
      // Direct: the kind's piece unchanged (short under 1539).
      s->outstanding = 0;
      s->requested = 0;
      s->state = (s->state & ~DTSTREAM_READ_REQUESTED) | DTSTREAM_READ_LOCKED;
      s->locked = l;
      *data = piece;
      *length = l;
      return r;
    }
    if (!bufferInUse(s)) {
      // Start gathering.
      s->ready = 0;
      s->bufRead = 0;
      s->bufFill = 0;
      DRESULT g = growBuffer(s, s->requested);
      uint32_t kpos = 0;
      if (g == QVB_OK) g = s->ops.tell(s->impl, &kpos);
      if (g != QVB_OK) {
        releaseKind(s, 0);
        return g;
      }
      s->state |= DTSTREAM_BUFFER_IN_USE;
      s->bufBase = kpos - l;
    }
    uint32_t buffered = s->bufFill - s->bufRead;
    const uint32_t need = s->requested > buffered ? s->requested - buffered : 0;
    const uint32_t take = l < need ? l : need;
    uint32_t target = s->requested;
    if (r == QVB_E_STREAM_END) {
      if (take == l) target = buffered + l;
      else r = QVB_OK;
    }
    if (take > 0) {
      // Compact before growing, so that fill + take always fits.
      if (s->bufRead != 0 && s->bufCapacity - s->bufFill < take) compactBuffer(s);
      const uint32_t fit = s->bufFill + take;
      const DRESULT g = growBuffer(s, target > fit ? target : fit);
      if (g != QVB_OK) {
        releaseKind(s, 0);
        return g;
      }
      std::memcpy(s->buf + s->bufFill, piece, take);
      s->bufFill += take;
      buffered += take;
    }
    if (buffered < target) {
      // Still short: hand the piece back to the kind and wait for more.
      releaseKind(s, take);
      s->outstanding = target - buffered;
      s->status = s->ops.readRequest(s->impl, s->outstanding);
      return r;
    }
    if (take == 0) releaseKind(s, 0);
    s->pieceShare = take;
    outData = s->buf + s->bufRead;
    outLen = target;
    if (r == QVB_E_STREAM_MORE_DATA) r = QVB_OK;
    s->outstanding = 0;
    result = r;
  }
  s->requested = 0;
  s->state = (s->state & ~DTSTREAM_READ_REQUESTED) | DTSTREAM_READ_LOCKED;
  s->locked = outLen;
  *data = outData;
  *length = outLen;
  return result;
}

void dtstream_readRelease(DTStream* s, uint32_t consumed) {
  if (!s || !(s->state & DTSTREAM_READ_LOCKED)) return;
  if (consumed > s->locked) consumed = s->locked;
  if (!bufferInUse(s)) {
    s->ops.readRelease(s->impl, consumed);
  } else {
    s->bufRead += consumed;
    const uint32_t before = s->bufFill - s->pieceShare;  // bytes buffered before the piece
    if (before > s->bufRead) {
      s->bufFill = before;
      if (s->pieceShare) releaseKind(s, 0);
    } else {
      if (s->pieceShare) releaseKind(s, s->bufRead - before);
      dropBuffer(s);
    }
    s->pieceShare = 0;
  }
  s->locked = 0;
  s->state &= ~DTSTREAM_READ_LOCKED;
}

DRESULT dtstream_readBytes(DTStream* s, void* destination, uint32_t n, uint32_t* count) {
  if (count) *count = 0;
  if (!s || !count || (!destination && n)) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  if (n == 0) return QVB_E_BAD_ARG;
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  const DRESULT r = requestAndLock(s, n, &p, &len);
  if (len == 0) return r;
  if (len > n) len = n;
  std::memcpy(destination, p, len);
  dtstream_readRelease(s, len);
  *count = len;
  return r;
}

// The narrower and signed typed reads: one read of sizeof(T) bytes in the
// stream's byte order, narrowed only on success.
template <class T>
DRESULT readAs(DTStream* s, T* value) {
  uint32_t v = 0;
  const DRESULT r = readTyped(s, sizeof(T), value ? &v : nullptr);
  if (r == QVB_OK) *value = static_cast<T>(v);
  return r;
}

DRESULT dtstream_readInt8(DTStream* s, int8_t* value) { return readAs(s, value); }
DRESULT dtstream_readUInt8(DTStream* s, uint8_t* value) { return readAs(s, value); }
DRESULT dtstream_readInt16(DTStream* s, int16_t* value) { return readAs(s, value); }
DRESULT dtstream_readUInt16(DTStream* s, uint16_t* value) { return readAs(s, value); }
DRESULT dtstream_readInt32(DTStream* s, int32_t* value) { return readAs(s, value); }
DRESULT dtstream_readUInt32(DTStream* s, uint32_t* value) { return readTyped(s, 4, value); }

DRESULT dtstream_tell(DTStream* s, uint32_t* position) {
  if (!s || !position) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  if (s->pendingFlag) {
    *position = s->pendingPos;
    return QVB_OK;
  }
  if (bufferInUse(s)) {
    *position = s->bufBase + s->bufRead - s->origin;
    return QVB_OK;
  }
  uint32_t p = 0;
  const DRESULT r = s->ops.tell(s->impl, &p);
  *position = p - s->origin;
  return r;
}

DRESULT dtstream_seek(DTStream* s, uint32_t position) {
  if (!s) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  if (s->state & DTSTREAM_READ_REQUESTED) {
    s->status = QVB_E_NOT_AVAILABLE;
    s->pendingPos = position;
    s->pendingFlag = 1;
    return s->status;
  }
  if (!s->ops.seek) {
    s->status = QVB_E_NOT_AVAILABLE;
    return s->status;
  }
  s->pendingPos = position;
  s->pendingFlag = 1;
  return QVB_OK;
}

DRESULT dtstream_skip(DTStream* s, uint32_t n) {
  if (!s) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  // With a request open (or a piece locked) the kind's position is in flux.
  if (s->state & kAnyRead) {
    s->status = QVB_E_NOT_AVAILABLE;
    return s->status;
  }
  if (s->ops.seek) {
    uint32_t p = 0;
    const DRESULT r = dtstream_tell(s, &p);
    if (r != QVB_OK) return r;
    // Saturate the absolute position, not just the relative one.
    const uint32_t room = UINT32_MAX - s->origin;
    return dtstream_seek(s, p >= room || n > room - p ? room : p + n);
  }
  if (bufferInUse(s)) {
    const uint32_t left = s->bufFill - s->bufRead;
    if (n < left) {
      s->bufRead += n;
      return QVB_OK;
    }
    n -= left;
    dropBuffer(s);
  }
  if (n) s->ops.skip(s->impl, n);
  return QVB_OK;
}

DRESULT dtstream_pushOrigin(DTStream* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (s->state & (kAnyRead | kAnyWrite)) return QVB_E_WRONG_STATE;
  uint32_t add = 0;
  if (s->pendingFlag) {
    add = s->pendingPos;
  } else {
    const DRESULT r = dtstream_tell(s, &add);
    if (r != QVB_OK) return r;
  }
  const DRESULT r = util_stackPush(s->origins, reinterpret_cast<void*>(static_cast<uintptr_t>(s->origin)));
  if (r != QVB_OK) return r;
  if (s->pendingFlag) {
    s->origin = satAdd(s->origin, add);
    s->pendingPos = 0;
  } else {
    s->origin += add;  // origin + tell is the absolute position itself
  }
  return QVB_OK;
}

DRESULT dtstream_popOrigin(DTStream* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (s->state & (kAnyRead | kAnyWrite)) return QVB_E_WRONG_STATE;
  if (util_stackIsEmpty(s->origins)) return QVB_E_WRONG_STATE;
  const auto popped = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(util_stackPop(s->origins)));
  if (s->pendingFlag) s->pendingPos = satAdd(s->origin - popped, s->pendingPos);
  s->origin = popped;
  return QVB_OK;
}

DRESULT dtstream_getRemainingChunkSize(DTStream* s, uint32_t* n) {
  if (!s || !n) return QVB_E_BAD_ARG;
  if (!s->ops.remainingSize) return QVB_E_NOT_AVAILABLE;
  if (s->state & (kAnyRead | kAnyWrite)) return QVB_E_WRONG_STATE;
  if (bufferInUse(s)) {
    *n = s->bufFill - s->bufRead;
    return QVB_OK;
  }
  *n = 0;
  s->ops.remainingSize(s->impl, n);
  return QVB_OK;
}

uint32_t dtstream_fillBuffer(DTStream* s, DTBuffer* buffer) {
  if (!s) return 0;
  if (!buffer) {
    s->status = QVB_E_BAD_ARG;
    return 0;
  }
  if (!s->ops.fillBuffer) {
    s->status = QVB_E_NOT_IMPLEMENTED;
    return 0;
  }
  if (s->pendingFlag) {
    s->status = applyPendingSeek(s);
    if (s->status != QVB_OK) return 0;
  }
  return s->ops.fillBuffer(s->impl, buffer);
}

void dtstream_abort(DTStream* s) {
  if (!s) return;
  if (s->state & DTSTREAM_READ_LOCKED) {
    s->state &= ~DTSTREAM_READ_REQUESTED;
    s->requested = 0;
    dtstream_readRelease(s, 0);
  }
  if (s->state & DTSTREAM_READ_REQUESTED) {
    s->state &= ~DTSTREAM_READ_REQUESTED;
    s->requested = 0;
    s->ready = 0;
    s->outstanding = 0;
  }
  s->writeWindow = nullptr;
  s->status = QVB_OK;
}

// ---------------------------------------------------------------------------
// Writing

DRESULT dtstream_writeLock(DTStream* s, uint32_t n, uint8_t** data, uint32_t* length) {
  if (!s || !data || !length) return QVB_E_BAD_ARG;
  *data = nullptr;
  *length = 0;
  if (s->status != QVB_OK) return s->status;
  if (n == 0) return QVB_E_BAD_ARG;
  if (s->state & kAnyRead) return QVB_E_WRONG_STATE;
  if (s->state & kAnyWrite) return QVB_E_STREAM_LOCKED;
  if (!hasWrite(s)) return QVB_E_NOT_IMPLEMENTED;
  if (bufferInUse(s)) dropBuffer(s);  // bytes gathered by an earlier read
  if (s->pendingFlag) {
    // A failed seek is kept as the status: a retried write must not land
    // at the old position.
    const DRESULT r = applyPendingSeek(s);
    if (r != QVB_OK) {
      s->status = r;
      return r;
    }
  }
  uint8_t* window = nullptr;
  uint32_t l = 0;
  DRESULT r = s->ops.writeLock(s->impl, n, &window, &l);
  if (!isLockResult(r)) return r;
  if (l == 0) return r;
  if (l > n) l = n;
  s->writeWindow = window;
  s->writeWindowLength = l;
  if (r != QVB_E_STREAM_END && l < n) {
    // The kind's window is too small: serve the write from the buffer.
    s->bufRead = 0;
    s->bufFill = 0;
    DRESULT g = growBuffer(s, n);
    uint32_t kpos = 0;
    if (g == QVB_OK) g = s->ops.tell(s->impl, &kpos);
    if (g != QVB_OK) {
      s->ops.writeRelease(s->impl, 0);
      s->writeWindow = nullptr;
      s->status = g;
      return g;
    }
    s->state |= DTSTREAM_BUFFER_IN_USE;
    s->bufBase = kpos;
    s->outstanding = n;
    *data = s->buf;
    *length = n;
    r = QVB_OK;
  } else {
    s->outstanding = l;
    *data = window;
    *length = l;
  }
  s->state |= DTSTREAM_WRITE_LOCKED;
  return r;
}

void dtstream_writeRespond(DTStream* s, uint32_t written) {
  if (!s || !(s->state & DTSTREAM_WRITE_LOCKED)) return;
  if (written > s->outstanding) {
    s->status = QVB_E_BAD_ARG;
    return;
  }
  if (s->status != QVB_OK) return;
  if (!bufferInUse(s)) {
    s->ops.writeRelease(s->impl, written);
    s->writeRemaining = 0;
  } else {
    const uint32_t l = s->writeWindowLength;
    const uint32_t k = written < l ? written : l;
    if (k) std::memcpy(s->writeWindow, s->buf, k);
    s->ops.writeRelease(s->impl, k);
    s->bufRead = k;
    s->bufFill = written;
    s->writeRemaining = written > l ? written - l : 0;
  }
  s->state = (s->state & ~DTSTREAM_WRITE_LOCKED) | DTSTREAM_WRITE_PENDING;
}

DRESULT dtstream_writeRelease(DTStream* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  if (s->state & DTSTREAM_WRITE_LOCKED) dtstream_writeRespond(s, 0);
  DRESULT r = QVB_OK;
  if (s->writeWindow) {
    s->writeWindow = nullptr;
    r = s->ops.writeCommit(s->impl);
  }
  if (r == QVB_OK && bufferInUse(s)) {
    while (s->writeRemaining > 0) {
      uint8_t* w = nullptr;
      uint32_t l = 0;
      r = s->ops.writeLock(s->impl, s->writeRemaining, &w, &l);
      if (r != QVB_OK) break;
      if (l == 0) {  // a kind that takes nothing would spin forever
        r = QVB_E_FILE_WRITE;
        break;
      }
      if (l > s->writeRemaining) l = s->writeRemaining;
      std::memcpy(w, s->buf + s->bufRead, l);
      s->ops.writeRelease(s->impl, l);
      s->bufRead += l;
      s->writeRemaining -= l;
      r = s->ops.writeCommit(s->impl);
      if (r != QVB_OK) break;
    }
  }
  if (r != QVB_OK) {
    // Bytes are lost: keep the failure so that the final flush reports it.
    s->status = r;
    return r;
  }
  if (bufferInUse(s)) dropBuffer(s);
  s->writeRemaining = 0;
  s->state &= ~kAnyWrite;
  return QVB_OK;
}

DRESULT dtstream_writeFlush(DTStream* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (s->status != QVB_OK) return s->status;
  if (!hasWrite(s)) return QVB_E_NOT_IMPLEMENTED;
  return s->ops.flush(s->impl);
}

// ---------------------------------------------------------------------------
// Copy

namespace {

// Writes a source piece through destination locks, as many as it takes.
// *written receives what went out.
DRESULT copyPiece(DTStream* dst, const uint8_t* p, uint32_t len, uint32_t* written) {
  *written = 0;
  while (*written < len) {
    uint8_t* w = nullptr;
    uint32_t wl = 0;
    const DRESULT r = dtstream_writeLock(dst, len - *written, &w, &wl);
    if (wl == 0) return isLockResult(r) ? QVB_E_NOT_READY : r;
    if (!isLockResult(r)) return r;
    if (wl > len - *written) wl = len - *written;
    std::memcpy(w, p + *written, wl);
    dtstream_writeRespond(dst, wl);
    const DRESULT rr = dtstream_writeRelease(dst);
    if (rr != QVB_OK) return rr;
    *written += wl;
  }
  return QVB_OK;
}

// The block of a copy step; 0 with *stop set when the destination can take
// nothing.
uint32_t copyBlock(DTStream* src, DTStream* dst, uint32_t left, uint32_t blockSize, DRESULT* stop) {
  *stop = QVB_OK;
  uint32_t block;
  if (blockSize) {
    block = blockSize;
  } else {
    uint32_t a = 0, b = 0;
    if (dtstream_getRemainingChunkSize(src, &a) != QVB_OK) a = 0;
    if (dtstream_getRemainingChunkSize(dst, &b) != QVB_OK) b = 0;
    if (a == 0) a = 16384;
    if (b == 0) {
      *stop = QVB_E_NOT_READY;
      return 0;
    }
    block = a < b ? a : b;
  }
  if (left && left < block) block = left;
  return block;
}

}  // namespace

DRESULT dtstream_copy(DTStream* src, DTStream* dst, uint32_t count, uint32_t blockSize) {
  if (!src || !dst) return QVB_E_BAD_ARG;
  if (src->status != QVB_OK) return src->status;
  if (dst->status != QVB_OK) return dst->status;
  if (!hasWrite(dst)) return QVB_E_BAD_ARG;
  if (!blockSize && src->pendingFlag) {
    const DRESULT r = applyPendingSeek(src);
    if (r != QVB_OK) return r;
  }
  uint32_t left = count;
  DRESULT stop;
  uint32_t block = copyBlock(src, dst, left, blockSize, &stop);
  if (stop != QVB_OK) return stop;
  const uint8_t* p = nullptr;
  uint32_t l = 0;
  DRESULT r;
  for (;;) {
    dtstream_readRequest(src, block);
    r = dtstream_readLock(src, &p, &l);
    if (r != QVB_OK) break;
    uint32_t done = 0;
    const DRESULT w = copyPiece(dst, p, l, &done);
    dtstream_readRelease(src, done);
    if (w != QVB_OK) return w;
    if (count) {
      left -= l;
      if (left == 0) return dtstream_writeFlush(dst);
    }
    block = copyBlock(src, dst, left, blockSize, &stop);
    if (stop != QVB_OK) {
      const DRESULT f = dtstream_writeFlush(dst);
      return f != QVB_OK ? f : stop;
    }
  }
  if (r == QVB_E_STREAM_END) {
    if (l > 0) {
      uint32_t done = 0;
      const DRESULT w = copyPiece(dst, p, l, &done);
      dtstream_readRelease(src, done);
      if (w != QVB_OK) return w;
      const DRESULT f = dtstream_writeFlush(dst);
      if (f != QVB_OK) return f;
      return (count && l != left) ? QVB_E_STREAM_END : f;
    }
    dtstream_readRelease(src, 0);
    const DRESULT f = dtstream_writeFlush(dst);
    if (f != QVB_OK) return f;
    return count ? QVB_E_STREAM_END : f;
  }
  // A read error, a short source (1537) or any other failure: what was
  // copied is flushed, and the source's code is reported.
  dtstream_writeFlush(dst);
  return r;
}
