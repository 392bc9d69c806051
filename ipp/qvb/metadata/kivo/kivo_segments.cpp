// Kivo segments in a JPEG stream: the marker walks (to the first Kivo
// segment, to SOS, to the insertion point), the skip, the parse and the
// writer, each resumable at the byte where a stream answered 1537.
//
// What is hard: nothing a segment claims may be trusted before it is
// checked. L must lie in 19..65,535 (below 19 the data length L - 18 wraps),
// S is weighed against the 64 MiB cap before any byte is kept, and the
// object grows with the data that really arrives, so a first segment that
// claims four gigabytes costs nothing. The parse accepts only indices 0 to
// n - 1 in order, the same n and S in every segment, and bytes that add up
// to S exactly: bytes no segment filled would otherwise be heap contents
// handed on as an object. Resumption: headers are only peeked (released
// unconsumed) until a decision is taken, every cursor lives in the level's
// state struct, and a write lock that grants nothing gives the read lock
// back before suspending.
#include "qvb/metadata/kivo/kivo_segments.h"

#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/metadata/kivo/kivo_io.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::kivo {

bool isStorableKivo(const DTKivo* kivo) {
  return kivo && kivo->size > 0 && kivo->data && kivo->size <= DUVO_KIVO_MAX_SIZE;
}

std::uint64_t storageSize(std::uint32_t size) {
  const std::uint64_t n = (std::uint64_t(size) + DUVO_KIVO_SEGMENT_DATA - 1) / DUVO_KIVO_SEGMENT_DATA;
  return size + DUVO_KIVO_SEGMENT_OVERHEAD * n;
}

}  // namespace qv::kivo

namespace {

using namespace qv::kivo;  // the shared marker names, byte helpers and walks

constexpr std::uint32_t kHeader = DUVO_KIVO_SEGMENT_OVERHEAD;  // marker to first data byte
constexpr std::uint32_t kPiece = 16384;

// Peeks n (<= 20) bytes into `into` without consuming them. -255 with all
// n; 1539 with *got < n at the end of the data; 1537; a stream error.
DRESULT peek(DTStream* in, std::uint32_t n, std::uint8_t* into, std::uint32_t* got) {
  *got = 0;
  dtstream_readRequest(in, n);
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = dtstream_readLock(in, &p, &len);
  if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
  if (len > n) len = n;
  if (len) std::memcpy(into, p, len);
  *got = len;
  dtstream_readRelease(in, 0);
  return len == n ? QVB_OK : QVB_E_STREAM_END;
}

// A peek whose short end is damage (16).
DRESULT need(DTStream* in, std::uint32_t n, std::uint8_t* into, std::uint32_t* got) {
  const DRESULT r = peek(in, n, into, got);
  return r == QVB_E_STREAM_END ? QVB_E_CORRUPT : r;
}

// A peek of up to a segment header that may fall short at the end of the
// data, but not below `least` bytes (16).
DRESULT lookAtLeast(DTStream* in, std::uint32_t least, std::uint8_t* into, std::uint32_t* got) {
  const DRESULT r = peek(in, kHeader, into, got);
  if (r != QVB_E_STREAM_END) return r;
  return *got >= least ? QVB_OK : QVB_E_CORRUPT;
}

// Locks the next piece (at most kPiece) of the `left` bytes still due in
// *p, *k; the end of the data before them is damage (16).
DRESULT lockPiece(DTStream* in, std::uint32_t left, const std::uint8_t** p, std::uint32_t* k) {
  *k = left < kPiece ? left : kPiece;
  dtstream_readRequest(in, *k);
  std::uint32_t len = 0;
  const DRESULT r = dtstream_readLock(in, p, &len);
  if (r == QVB_E_STREAM_END) {
    dtstream_readRelease(in, 0);
    return QVB_E_CORRUPT;
  }
  return r;
}

// Passes *left bytes: copied to `out` when there is one, else skipped.
// *left counts down as pieces go through, so a suspension resumes there.
DRESULT pass(DTStream* in, DTStream* out, std::uint32_t* left) {
  if (!out) {
    const std::uint32_t n = *left;
    *left = 0;
    return n ? dtstream_skip(in, n) : QVB_OK;
  }
  while (*left) {
    const std::uint8_t* p = nullptr;
    std::uint32_t len = 0;
    if (const DRESULT r = lockPiece(in, *left, &p, &len); r != QVB_OK) return r;
    std::uint8_t* w = nullptr;
    std::uint32_t granted = 0;
    const DRESULT wr = dtstream_writeLock(out, len, &w, &granted);
    if (granted == 0) {
      // The read lock goes back unconsumed: the resumed call locks it again.
      dtstream_readRelease(in, 0);
      return (wr == QVB_OK || wr == QVB_E_STREAM_END) ? QVB_E_STREAM_REFUSED : wr;
    }
    if (granted > len) granted = len;
    std::memcpy(w, p, granted);
    dtstream_writeRespond(out, granted);
    const DRESULT rr = dtstream_writeRelease(out);
    dtstream_readRelease(in, granted);
    if (rr != QVB_OK) return rr;
    *left -= granted;
  }
  return QVB_OK;
}

// Reads *left bytes into `to + *done`, both cursors kept by the caller.
DRESULT readInto(DTStream* in, std::uint8_t* to, std::uint32_t* left, std::uint32_t* done) {
  while (*left) {
    const std::uint8_t* p = nullptr;
    std::uint32_t k = 0;
    if (const DRESULT r = lockPiece(in, *left, &p, &k); r != QVB_OK) return r;
    std::memcpy(to + *done, p, k);
    dtstream_readRelease(in, k);
    *done += k;
    *left -= k;
  }
  return QVB_OK;
}

struct WalkState {
  std::uint8_t head[kHeader];
  std::uint32_t got;
  std::uint32_t left;
  std::uint32_t looked;  // head already holds the bytes at the position
};

}  // namespace

namespace qv::kivo {

DRESULT walkMarkers(qvbcrt* crt, DTStream* in, DTStream* out, Walk mode, std::uint32_t* found,
                    std::uint32_t* sawMpf) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  if (!in || !found || !sawMpf) return f.finish(QVB_E_BAD_ARG);
  WalkState* st = nullptr;
  if (DRESULT r = f.state(&st); r != QVB_OK) return f.finish(r);
  *found = 0;
  QVB_RESUME_BEGIN(f);
  // One look of up to 20 bytes serves every decision at a place (the SOI
  // test, then marker, length and identifier), so no call peeks twice at
  // the same bytes.
  QVB_AWAIT(f, lookAtLeast(in, 2, st->head, &st->got));
  if (mode == Walk::kInsertPoint && !(st->head[0] == kMarker && st->head[1] == kSoi))
    return f.finish(QVB_E_CORRUPT);
  if (st->head[0] < kMarker) return f.finish(QVB_E_UNSUPPORTED_CODING);
  st->looked = 1;
  if (st->head[1] == kSoi) {
    st->looked = 0;
    st->left = 2;
    QVB_AWAIT(f, pass(in, out, &st->left));
  }
  for (;;) {
    if (!st->looked) QVB_AWAIT(f, lookAtLeast(in, 4, st->head, &st->got));
    st->looked = 0;
    if (st->got < 4 || st->head[0] < kMarker || st->head[1] == 0) return f.finish(QVB_E_CORRUPT);
    if (st->head[1] == kMarker) {  // a fill byte
      st->left = 1;
      QVB_AWAIT(f, pass(in, out, &st->left));
      continue;
    }
    if (st->head[1] == kEoi) return f.finish(QVB_E_CORRUPT);
    if (mode == Walk::kInsertPoint ? !isApp(st->head[1]) || st->head[1] == kApp4 : st->head[1] == kSos)
      break;
    if (st->head[1] == kApp4 && mode == Walk::kToKivo) {
      if (st->got == kHeader && hasIdent(st->head)) {
        if (getBE16(st->head + 14) != 0) return f.finish(QVB_E_CORRUPT);
        *found = 1;
        break;
      }
    }
    if (st->head[1] == kApp2) {
      if (st->got >= 8 && getBE16(st->head + 2) >= 6 && std::memcmp(st->head + 4, kMpf, 4) == 0) *sawMpf = 1;
    }
    st->left = getBE16(st->head + 2) + 2;
    QVB_AWAIT(f, pass(in, out, &st->left));
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

}  // namespace qv::kivo

DRESULT fmkrvFindKivo(qvbcrt* crt, DTStream* in, DTStream* out, uint32_t* found) {
  std::uint32_t mpf = 0;
  return qv::kivo::walkMarkers(crt, in, out, Walk::kToKivo, found, &mpf);
}

namespace qv::kivo {

DRESULT walkToInsertPoint(qvbcrt* crt, DTStream* in, DTStream* out, std::uint32_t* sawMpf) {
  if (!out) return QVB_E_BAD_ARG;
  std::uint32_t found = 0;
  const DRESULT r = walkMarkers(crt, in, out, Walk::kInsertPoint, &found, sawMpf);
  if (r != QVB_OK && r != QVB_E_STREAM_MORE_DATA && r != QVB_E_CORRUPT && r != QVB_E_BAD_ARG) {
    // A stream error: both streams are cleared for whoever goes on.
    dtstream_abort(in);
    dtstream_abort(out);
  }
  return r;
}

void segmentHeader(std::uint8_t* h, std::uint32_t count, std::uint32_t index, std::uint32_t total,
                   std::uint32_t data) {
  h[0] = kMarker;
  h[1] = kApp4;
  putBE16(h + 2, data + 18);
  std::memcpy(h + 4, kIdent, 8);
  putBE16(h + 12, count);
  putBE16(h + 14, index);
  putBE32(h + 16, total);
}

}  // namespace qv::kivo

DRESULT fmkrvFindInsertPointForKivo(qvbcrt* crt, DTStream* in, DTStream* out) {
  std::uint32_t mpf = 0;
  return qv::kivo::walkToInsertPoint(crt, in, out, &mpf);
}

namespace {

struct SkipState {
  std::uint8_t head[kHeader];
  std::uint32_t got;
  std::uint32_t skipped;
};

}  // namespace

DRESULT fmkrvSkipKivo(qvbcrt* crt, DTStream* stream) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  if (!stream) return f.finish(QVB_E_BAD_ARG);
  SkipState* st = nullptr;
  if (DRESULT r = f.state(&st); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  for (;;) {
    QVB_AWAIT(f, need(stream, kHeader, st->head, &st->got));
    if (st->head[0] < kMarker) return f.finish(QVB_E_CORRUPT);
    if (st->head[1] != kApp4) {
      if (st->head[1] == 0) return f.finish(QVB_E_CORRUPT);
      break;
    }
    if (!hasIdent(st->head)) break;
    if (getBE16(st->head + 2) < kMinSegmentLength) return f.finish(QVB_E_CORRUPT);
    if (DRESULT r = dtstream_skip(stream, getBE16(st->head + 2) + 2); r != QVB_OK) return f.finish(r);
    st->skipped = 1;
  }
  QVB_RESUME_END(f);
  return f.finish(st->skipped ? QVB_OK : QVB_E_NOT_FOUND);
}

namespace {

struct ParseState {
  std::uint8_t head[kHeader];
  std::uint32_t got;
  std::uint32_t segments;  // segments read
  std::uint32_t count;     // n of the first segment
  std::uint32_t total;     // S of the first segment
  std::uint32_t written;   // object bytes filled
  std::uint32_t capacity;  // bytes allocated for them
  std::uint32_t left;      // data bytes of the current segment still to read
  std::uint32_t last;      // the current segment is index n - 1
  DTKivo* object;          // owned until handed out
};

void destroyParseState(void* p) {
  auto* st = static_cast<ParseState*>(p);
  util_destroyBuffer(st->object);
  oslmem_free(st);
}

// Checks the header in st->head against what the earlier segments said and
// makes room for its data. -255, 2817, 16 (S over the cap) or 6.
DRESULT acceptSegment(ParseState* st) {
  const std::uint8_t* h = st->head;
  const std::uint32_t length = getBE16(h + 2);
  const std::uint32_t n = getBE16(h + 12);
  const std::uint32_t index = getBE16(h + 14);
  const std::uint32_t size = getBE32(h + 16);
  if (length < kMinSegmentLength) return QVB_E_KIVO_SIZES;
  const std::uint32_t data = length - 18;
  if (st->segments == 0) {
    if (index != 0 || n == 0 || size == 0) return QVB_E_KIVO_SIZES;
    if (size > DUVO_KIVO_MAX_SIZE) return QVB_E_CORRUPT;
    if (size > std::uint64_t(n) * data) return QVB_E_KIVO_SIZES;
    if (n > 1 && size <= std::uint64_t(n - 1) * data) return QVB_E_KIVO_SIZES;
    st->count = n;
    st->total = size;
  } else if (n != st->count || size != st->total || index != st->segments) {
    return QVB_E_KIVO_SIZES;
  }
  if (data > st->total - st->written) return QVB_E_KIVO_SIZES;
  const std::uint32_t need = st->written + data;
  if (need > st->capacity) {
    // Doubling, capped by S: never much beyond the bytes really read.
    std::uint64_t cap = std::uint64_t(st->capacity) * 2;
    if (cap < need) cap = need;
    if (cap > st->total) cap = st->total;
    auto* block = static_cast<std::uint8_t*>(oslmem_alloc(std::size_t(cap)));
    if (!block) return QVB_E_NO_MEMORY;
    if (st->written) std::memcpy(block, st->object->data, st->written);
    oslmem_free(st->object->data);
    st->object->data = block;
    st->object->size = std::uint32_t(cap);
    st->capacity = std::uint32_t(cap);
  }
  st->left = data;
  st->last = index + 1 == n;
  return QVB_OK;
}

}  // namespace

DRESULT fmkrvParseKivo(qvbcrt* crt, DTStream* stream, DTKivo** out) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  if (!stream || !out) return f.finish(QVB_E_BAD_ARG);
  *out = nullptr;
  ParseState* st = nullptr;
  if (DRESULT r = f.state(&st, destroyParseState); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  if (util_createBuffer(0, &st->object) != QVB_OK) return f.finish(QVB_E_NO_MEMORY);
  for (;;) {
    QVB_AWAIT(f, need(stream, kHeader, st->head, &st->got));
    if (st->head[0] < kMarker) return f.finish(QVB_E_CORRUPT);
    if (st->head[1] != kApp4) {
      if (st->head[1] == 0) return f.finish(QVB_E_CORRUPT);
      return f.finish(st->segments ? QVB_E_KIVO_SIZES : QVB_E_NOT_FOUND);
    }
    if (!hasIdent(st->head)) return f.finish(st->segments ? QVB_E_KIVO_SIZES : QVB_E_NOT_FOUND);
    if (DRESULT r = acceptSegment(st); r != QVB_OK) return f.finish(r);
    if (DRESULT r = dtstream_skip(stream, kHeader); r != QVB_OK) return f.finish(r);
    QVB_AWAIT(f, readInto(stream, st->object->data, &st->left, &st->written));
    ++st->segments;
    if (st->last) break;
  }
  if (st->written != st->total) return f.finish(QVB_E_KIVO_SIZES);
  QVB_AWAIT(f, need(stream, 2, st->head, &st->got));
  if (st->head[0] != kMarker || st->head[1] == 0) return f.finish(QVB_E_CORRUPT);
  QVB_RESUME_END(f);
  st->object->size = st->total;
  *out = st->object;
  st->object = nullptr;
  return f.finish(QVB_OK);
}

namespace {

struct InsertState {
  std::uint8_t head[kHeader];
  std::uint32_t headDone;
  std::uint32_t count;
  std::uint32_t index;
  std::uint32_t written;  // object bytes written in earlier segments
  std::uint32_t data;     // object bytes of the current segment
  std::uint32_t dataDone;
};

void fillHeader(InsertState* st, std::uint32_t total) {
  qv::kivo::segmentHeader(st->head, st->count, st->index, total, st->data);
  st->headDone = 0;
  st->dataDone = 0;
}

}  // namespace

DRESULT fmkrvInsertKivo(qvbcrt* crt, const DTKivo* kivo, DTStream* out) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  if (!out || !qv::kivo::isStorableKivo(kivo)) return f.finish(QVB_E_BAD_ARG);
  InsertState* st = nullptr;
  if (DRESULT r = f.state(&st); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  st->count = (kivo->size + DUVO_KIVO_SEGMENT_DATA - 1) / DUVO_KIVO_SEGMENT_DATA;
  for (st->index = 0; st->index < st->count; ++st->index) {
    st->data = kivo->size - st->written;
    if (st->data > DUVO_KIVO_SEGMENT_DATA) st->data = DUVO_KIVO_SEGMENT_DATA;
    fillHeader(st, kivo->size);
    QVB_AWAIT(f, qv::kivo::putSome(out, st->head, kHeader, &st->headDone));
    QVB_AWAIT(f, qv::kivo::putSome(out, kivo->data + st->written, st->data, &st->dataDone));
    st->written += st->data;
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}
