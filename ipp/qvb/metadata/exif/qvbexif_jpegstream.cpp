// Exif and the FlashPix screen nail from a JPEG stream: the APP1 probe of
// the first two segments, the thumbnail through a lock of the APP1, and the
// screen nail that some cameras store as a FlashPix stream across APP2
// segments (a contents list naming the streams, then the stream data).
//
// What is hard: every path must leave the stream where it was and nothing
// locked, errors included, so each operation runs inside a scope that
// aborts and seeks back when it ends. The contents list is read from a
// camera's bytes: each name, its terminating zero character and each class
// identifier must lie inside its segment; a name cut by its segment ends
// the list.
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/exif/exif_loader.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kFileWindow = 16384;
constexpr uint32_t kNailHeader = 168;
constexpr uint8_t kFpxr[4] = {'F', 'P', 'X', 'R'};
constexpr uint8_t kNailClass[8] = {0xBD, 0x01, 0x00, 0x60, 0x97, 0x19, 0xA1, 0x80};
// "/", U+0005, "Screen Nail_bd0100609719a180" and the zero character, as
// UTF-16 little-endian.
constexpr char kNailName[] = "/\x05Screen Nail_bd0100609719a180";
constexpr uint32_t kNailNameBytes = 2 * sizeof kNailName;  // 62, with the zero

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The stream back at its start and nothing locked when the scope ends.
class Scope {
 public:
  explicit Scope(DTStream* s) : s_(s) {}
  ~Scope() {
    if (!ok_) return;
    dtstream_abort(s_);
    dtstream_seek(s_, start_);
  }
  DRESULT begin() {
    if (!dtstream_canSeek(s_)) return QVB_E_STREAM_BEHIND;
    const DRESULT r = dtstream_tell(s_, &start_);
    ok_ = r == QVB_OK;
    return r;
  }
  uint32_t start() const { return start_; }

 private:
  DTStream* s_;
  uint32_t start_ = 0;
  bool ok_ = false;
};

// Up to n bytes from the position; the end of data is not an error.
DRESULT readSome(DTStream* s, uint8_t* dst, uint32_t n, uint32_t* got) {
  const DRESULT r = dtstream_readBytes(s, dst, n, got);
  if (r == QVB_E_STREAM_END) {
    dtstream_abort(s);
    return QVB_OK;
  }
  return r;
}

// A lock of exactly n bytes: -255, 1539 when the data ends first (nothing
// kept locked), or the stream's error.
DRESULT lockExactly(DTStream* s, uint32_t n, const uint8_t** p) {
  uint32_t len = 0;
  dtstream_readRequest(s, n);
  const DRESULT r = dtstream_readLock(s, p, &len);
  if (r != QVB_OK || len < n) {
    dtstream_abort(s);
    return r == QVB_OK ? QVB_E_STREAM_END : r;
  }
  return QVB_OK;
}

DRESULT probe(DTStream* s, uint32_t start, int32_t* flag, uint32_t* offset, uint32_t* size) {
  *flag = 0;
  uint8_t h[6];
  uint32_t got = 0;
  DRESULT r = readSome(s, h, 6, &got);
  if (r != QVB_OK || got < 6) return r;
  if (h[0] != 0xFF || h[1] != 0xD8 || h[2] != 0xFF) return QVB_OK;
  const uint32_t l = be16(h + 4);
  if (l < 2) return QVB_OK;
  if (h[3] == 0xE1) {
    *flag = 1;
    *offset = start + 2;
    *size = l + 2;
    return QVB_OK;
  }
  const uint64_t next = uint64_t(start) + 4 + l;
  if (next + 4 > 0xFFFFFFFFu) return QVB_OK;
  if ((r = dtstream_seek(s, uint32_t(next))) != QVB_OK) return r;
  uint8_t m[4];
  if ((r = readSome(s, m, 4, &got)) != QVB_OK || got < 4) return r;
  if (m[0] == 0xFF && m[1] == 0xE1 && be16(m + 2) >= 2) {
    *flag = 1;
    *offset = uint32_t(next);
    *size = be16(m + 2) + 2;
  }
  return QVB_OK;
}

bool isApp(uint8_t marker) { return marker >= 0xE0 && marker <= 0xEF; }
bool isFpxr(const uint8_t* payload, uint32_t n, uint8_t kind) {
  return n >= 7 && std::memcmp(payload, kFpxr, 4) == 0 && payload[4] == 0 && payload[5] == 0 && payload[6] == kind;
}

// The screen nail's stream size from a contents list; 0 when not listed or
// when the list is cut.
uint32_t nailFromContents(const uint8_t* p, uint32_t n) {
  if (n < 9) return 0;
  const uint32_t entries = be16(p + 7);
  uint32_t at = 9;
  for (uint32_t e = 0; e < entries; ++e) {
    if (uint64_t(at) + 5 > n) return 0;
    const uint32_t size = be32(p + at);
    at += 5;
    const uint32_t name = at;
    while (uint64_t(at) + 2 <= n && (p[at] || p[at + 1])) at += 2;
    if (uint64_t(at) + 2 > n) return 0;  // no terminating zero character inside
    at += 2;
    if (size == 0xFFFFFFFFu) {
      if (uint64_t(at) + 16 > n) return 0;
      at += 16;
      continue;
    }
    if (at - name != kNailNameBytes) continue;
    bool same = true;
    for (uint32_t i = 0; i < sizeof kNailName && same; ++i)
      same = p[name + 2 * i] == uint8_t(kNailName[i]) && p[name + 2 * i + 1] == 0;
    if (same) return size > kNailHeader ? size - kNailHeader : 0;
  }
  return 0;
}

// Walks the APPn segments from the position, handing each payload (locked)
// to visit, which returns true to stop. The end of the segments or of the
// data ends the walk; `endCode` is what a malformed segment gives.
template <class Visit>
DRESULT walkApps(DTStream* s, Visit visit, bool* ended) {
  *ended = false;
  for (;;) {
    uint8_t h[4];
    uint32_t got = 0;
    DRESULT r = readSome(s, h, 4, &got);
    if (r != QVB_OK) return r;
    if (got < 4 || h[0] != 0xFF || !isApp(h[1]) || be16(h + 2) < 2) {
      *ended = true;
      return got == 4 && h[0] == 0xFF && isApp(h[1]) ? QVB_E_NOT_FOUND : QVB_OK;  // a length below 2
    }
    const uint32_t n = be16(h + 2) - 2;
    const uint8_t* p = nullptr;
    if (n) {
      if ((r = lockExactly(s, n, &p)) != QVB_OK) return r;
    }
    bool stop = false;
    r = visit(h[1], p, n, &stop);
    if (n) dtstream_readRelease(s, n);
    if (r != QVB_OK || stop) return r;
  }
}

DRESULT readSoi(DTStream* s, bool* isJpeg) {
  uint8_t soi[2];
  uint32_t got = 0;
  const DRESULT r = readSome(s, soi, 2, &got);
  *isJpeg = got == 2 && soi[0] == 0xFF && soi[1] == 0xD8;
  return r;
}

}  // namespace

DRESULT exif_streamHasExif(DTStream* stream, int32_t* outFlag, uint32_t* outOffset, uint32_t* outSize) {
  if (!stream || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = 0;
  Scope scope(stream);
  DRESULT r = scope.begin();
  if (r != QVB_OK) return r;
  uint32_t offset = 0, size = 0;
  r = probe(stream, scope.start(), outFlag, &offset, &size);
  if (r != QVB_OK) *outFlag = 0;
  if (outOffset) *outOffset = *outFlag ? offset : 0;
  if (outSize) *outSize = *outFlag ? size : 0;
  return r;
}
extern "C" DRESULT qvbexif_hasApp1(DTStream*, int32_t*, uint32_t*, uint32_t*) __attribute__((alias("exif_streamHasExif")));

DRESULT exif_getJpegThumbnail(DTStream* stream, ExifJpegThumbnail** out) {
  if (!stream || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  Scope scope(stream);
  DRESULT r = scope.begin();
  if (r != QVB_OK) return r;
  int32_t flag = 0;
  uint32_t offset = 0, size = 0;
  if ((r = probe(stream, scope.start(), &flag, &offset, &size)) != QVB_OK) return r;
  if (!flag) return QVB_E_NOT_FOUND;
  dtstream_abort(stream);
  if ((r = dtstream_seek(stream, offset)) != QVB_OK) return r;
  const uint8_t* p = nullptr;
  r = lockExactly(stream, size, &p);
  if (r == QVB_E_STREAM_END) return QVB_E_CORRUPT;
  if (r != QVB_OK) return r;
  const DTBuffer app1{size, const_cast<uint8_t*>(p)};
  r = exif_getJpegThumbnailFromMem(&app1, out);
  dtstream_readRelease(stream, 0);
  return r;
}

DRESULT exif_getJpegThumbnailFromFile(const char* path, ExifJpegThumbnail** out) {
  if (!path || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTStream* s = nullptr;
  DRESULT r = dtstream_createFileStreamEx(path, OSLFILE_READ | OSLFILE_BINARY, kFileWindow, &s);
  if (r != QVB_OK) return r;
  r = exif_getJpegThumbnail(s, out);
  dtstream_destroy(s);
  return r;
}

DRESULT exif_getThumbnailFromFile(const char* path, DTBuffer** outThumbnail, uint16_t* outOrientation) {
  if (!path || !outThumbnail || !outOrientation) return QVB_E_BAD_ARG;
  *outThumbnail = nullptr;
  *outOrientation = 0;
  ExifJpegThumbnail* t = nullptr;
  const DRESULT r = exif_getJpegThumbnailFromFile(path, &t);
  return r == QVB_OK ? qv::exif::handOutThumbnail(t, outThumbnail, outOrientation) : r;
}

DRESULT exif_streamGetScreenNailSize(DTStream* stream, uint32_t* outSize) {
  if (!stream || !outSize) return QVB_E_BAD_ARG;
  *outSize = 0;
  Scope scope(stream);
  DRESULT r = scope.begin();
  if (r != QVB_OK) return r;
  bool jpeg = false;
  if ((r = readSoi(stream, &jpeg)) != QVB_OK || !jpeg) return r;
  bool ended = false;
  r = walkApps(
      stream,
      [&](uint8_t marker, const uint8_t* p, uint32_t n, bool* stop) {
        if (marker == 0xE2 && isFpxr(p, n, 1)) {
          *outSize = nailFromContents(p, n);
          *stop = true;
        }
        return QVB_OK;
      },
      &ended);
  // Reaching the end of the list or of the data is success with size 0.
  if (r == QVB_E_NOT_FOUND || r == QVB_E_STREAM_END) r = QVB_OK;
  return r;
}
extern "C" DRESULT qvbexif_streamGetScreenNailSize(DTStream*, uint32_t*)
    __attribute__((alias("exif_streamGetScreenNailSize")));

DRESULT exif_streamGetScreenNail(DTStream* stream, DTBuffer* buffer) {
  if (!stream || !buffer || !buffer->data || !buffer->size) return QVB_E_BAD_ARG;
  Scope scope(stream);
  DRESULT r = scope.begin();
  if (r != QVB_OK) return r;
  bool jpeg = false;
  if ((r = readSoi(stream, &jpeg)) != QVB_OK) return r;
  if (!jpeg) return QVB_E_NOT_FOUND;
  const uint32_t capacity = buffer->size;
  uint32_t copied = 0;
  bool begun = false;
  auto append = [&](const uint8_t* from, uint32_t n) {
    const uint32_t take = n < capacity - copied ? n : capacity - copied;
    std::memcpy(buffer->data + copied, from, take);
    copied += take;
  };
  bool ended = false;
  r = walkApps(
      stream,
      [&](uint8_t marker, const uint8_t* p, uint32_t n, bool* stop) -> DRESULT {
        if (marker != 0xE2) return QVB_OK;
        if (!begun) {
          if (n < 41 || !isFpxr(p, n, 2) || std::memcmp(p + 29, kNailClass, sizeof kNailClass) != 0) return QVB_OK;
          if (n + 2 < 198) return QVB_E_NOT_FOUND;
          if (p[181] != 0xFF || p[182] != 0xD8) return QVB_E_NOT_FOUND;
          begun = true;
          append(p + 181, n - 181);
        } else {
          if (n < 13 || !isFpxr(p, n, 2)) return QVB_E_UNEXPECTED_END;
          append(p + 13, n - 13);
        }
        *stop = copied == capacity;
        return QVB_OK;
      },
      &ended);
  if (r == QVB_E_STREAM_END) r = begun ? QVB_E_UNEXPECTED_END : QVB_E_NOT_FOUND;
  if (r == QVB_OK && !begun) r = QVB_E_NOT_FOUND;
  if (r == QVB_OK) buffer->size = copied;
  return r;
}
extern "C" DRESULT qvbexif_streamGetScreenNail(DTStream*, DTBuffer*) __attribute__((alias("exif_streamGetScreenNail")));
