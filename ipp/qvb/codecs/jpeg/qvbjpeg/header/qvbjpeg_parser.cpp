// The JPEG marker parser: from SOI up to the SOS segment of a sequential
// frame (or the SOF2 segment of a progressive one) into a qvbjpegHeader,
// plus the one-table installer used when a header is built from another.
//
// What is hard: this is the first code hostile files meet. Each segment is
// locked whole (zero copy where the stream allows) and parsed from memory
// with its length as the only bound; tables are read only while the next
// one fits, and any remainder is refused. The MPF block is a small TIFF
// structure whose offsets and counts come from the file: every offset is
// checked against the segment in 64-bit arithmetic, counts are capped by
// what the segment can hold, and at most two IFDs are followed. A broken
// MPF block only drops the MPF data; the picture stays decodable.
//
// The parse is not resumable: on a stream code the request is aborted, and
// the caller seeks back to the recorded start position and parses again
// into a fresh record.
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header_internal.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_tables.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kHuffmanBlockBytes = 16 + 256;
constexpr uint32_t kReadWindowSize = 16384;
constexpr uint32_t kMaxMpfIfds = 2;
constexpr uint32_t kMpEntryBytes = 16;
constexpr uint32_t kMpIdBytes = 33;

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Checks a table block (16 counts, then `symbols` symbols) like the DHT
// parser. The standard tables pass without checks.
DRESULT checkHuffmanTable(const uint8_t* t, uint32_t symbols, bool ac) {
  if (ac ? (symbols == 162 && std::memcmp(t, huffman_ac_luminance, 178) == 0) ||
               (symbols == 162 && std::memcmp(t, huffman_ac_chrominance, 178) == 0)
         : (symbols == 12 && std::memcmp(t, huffman_dc_luminance, 28) == 0) ||
               (symbols == 12 && std::memcmp(t, huffman_dc_chrominance, 28) == 0))
    return QVB_OK;
  bool seen[256] = {};
  for (uint32_t i = 0; i < symbols; ++i) {
    const uint8_t s = t[16 + i];
    if (ac ? (s & 0x0F) > 10 : s > 11) return QVB_E_CORRUPT;
    if (seen[s]) return QVB_E_JPEG_BAD_SEGMENT;
    seen[s] = true;
  }
  uint64_t kraft = 0;
  for (int l = 1; l <= 16; ++l) kraft += uint64_t(t[l - 1]) << (16 - l);
  if (kraft > 65536) return QVB_E_JPEG_BAD_SEGMENT;
  return QVB_OK;
}

uint32_t countSum(const uint8_t* counts) {
  uint32_t s = 0;
  for (int i = 0; i < 16; ++i) s += counts[i];
  return s;
}

// Copies a table into a new block, checks it and stores it in the set.
DRESULT installHuffman(uint8_t** tableSet, const uint8_t* table, uint32_t symbols, uint32_t slot, bool ac) {
  const DRESULT c = checkHuffmanTable(table, symbols, ac);
  if (c != QVB_OK) return c;
  void* block = nullptr;
  const DRESULT r = oslmem_allocReset(kHuffmanBlockBytes, &block);
  if (r != QVB_OK) return r;
  std::memcpy(block, table, 16 + symbols);
  uint8_t*& dst = tableSet[(ac ? QVBJPEG_AC_TABLE_BASE : 0) + slot];
  oslmem_free(dst);
  dst = static_cast<uint8_t*>(block);
  return QVB_OK;
}

// A bounded little- or big-endian reader over the MPF payload.
struct MpfView {
  const uint8_t* data;
  uint64_t size;
  bool little;

  bool fits(uint64_t at, uint64_t n) const { return at <= size && n <= size - at; }
  uint32_t u16(uint64_t at) const {
    const uint8_t* p = data + at;
    return little ? (p[0] | (uint32_t(p[1]) << 8)) : be16(p);
  }
  uint32_t u32(uint64_t at) const {
    const uint8_t* p = data + at;
    return little ? (p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)) : be32(p);
  }
};

class Parser {
 public:
  Parser(DTStream* s, qvbjpegHeader* h, bool keep) : s_(s), h_(h), keepTables_(keep) {}
  DRESULT run();

 private:
  DRESULT readExact(uint8_t* dst, uint32_t n);
  DRESULT tell(uint32_t* pos);
  template <class F>
  DRESULT withPayload(uint32_t n, F&& f);
  DRESULT segment(uint8_t marker, uint32_t len, bool* done);
  DRESULT frame(uint8_t marker, const uint8_t* p, uint32_t n, bool* done);
  DRESULT huffman(const uint8_t* p, uint32_t n);
  DRESULT quant(const uint8_t* p, uint32_t n);
  DRESULT exif(uint32_t n);
  DRESULT mpf(const uint8_t* p, uint32_t n, uint32_t payloadPos);
  DRESULT mpfWalk(const MpfView& v);
  DRESULT jps(const uint8_t* p, uint32_t n);
  DRESULT comment(const uint8_t* p, uint32_t n);
  DRESULT scan(const uint8_t* p, uint32_t n);
  void clearMp();

  DTStream* s_;
  qvbjpegHeader* h_;
  bool keepTables_;
  bool frameSeen_ = false;
  bool mpfSeen_ = false;
};

DRESULT Parser::readExact(uint8_t* dst, uint32_t n) {
  uint32_t got = 0;
  const DRESULT r = dtstream_readBytes(s_, dst, n, &got);
  if (r == QVB_OK && got == n) return QVB_OK;
  if (r == QVB_OK || r == QVB_E_STREAM_END) return QVB_E_JPEG_END_IN_MARKERS;
  return r;
}

DRESULT Parser::tell(uint32_t* pos) { return dtstream_tell(s_, pos); }

// Locks the next n bytes, hands them to f and consumes them when f succeeds.
template <class F>
DRESULT Parser::withPayload(uint32_t n, F&& f) {
  if (n == 0) {
    // Handlers check n before reading; the block is large enough that the
    // compiler can see no read of a constant index past it.
    static const uint8_t kNothing[256] = {};
    return f(kNothing);
  }
  dtstream_readRequest(s_, n);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_readLock(s_, &data, &len);
  if (r == QVB_E_STREAM_END) {
    dtstream_readRelease(s_, 0);
    return QVB_E_JPEG_END_IN_MARKERS;
  }
  if (r != QVB_OK) return r;
  if (len != n) {  // a kind that hands out less than asked without saying so
    dtstream_readRelease(s_, 0);
    return QVB_E_JPEG_END_IN_MARKERS;
  }
  const DRESULT fr = f(data);
  dtstream_readRelease(s_, fr == QVB_OK ? n : 0);
  return fr;
}

DRESULT Parser::run() {
  h_->readWindowSize = kReadWindowSize;
  h_->firstMcuPos = 0;
  dtstream_readRelease(s_, 0);  // a read in progress gives its bytes back first
  uint32_t start = 0;
  DRESULT r = tell(&start);
  if (r != QVB_OK) return r;
  h_->startPosition = start;
  dtstream_setByteOrder(s_, 2);
  h_->restartInterval = 0;

  uint8_t* w = h_->markerWindow;
  r = readExact(w, 2);
  if (r == QVB_E_JPEG_END_IN_MARKERS) return QVB_E_JPEG_NO_SOI;
  if (r != QVB_OK) return r;
  if (w[0] != 0xFF || w[1] != 0xD8) return QVB_E_JPEG_NO_SOI;

  r = readExact(w, 4);
  for (;;) {
    if (r != QVB_OK) return r;
    if (w[0] != 0xFF || w[1] == 0xFF) {  // junk between segments, or a fill byte
      std::memmove(w, w + 1, 3);
      r = readExact(w + 3, 1);
      continue;
    }
    const uint8_t m = w[1];
    // The length test comes first, also for the markers without a length
    // (on the two bytes that follow them).
    const uint32_t len = be16(w + 2);
    if (len < 2) return QVB_E_CORRUPT;
    if (m >= 0xD0 && m <= 0xD9) {  // RSTn, SOI, EOI: no length
      std::memmove(w, w + 2, 2);
      r = readExact(w + 2, 2);
      continue;
    }
    if (m < 0xC0) return QVB_E_UNSUPPORTED_CODING;
    bool done = false;
    r = segment(m, len, &done);
    if (r != QVB_OK || done) return r;
    r = readExact(w, 4);
  }
}

DRESULT Parser::segment(uint8_t m, uint32_t len, bool* done) {
  const uint32_t n = len - 2;
  auto skip = [&]() {
    if (n) dtstream_skip(s_, n);
    return QVB_OK;
  };
  switch (m) {
    case 0xC0:
    case 0xC1:
    case 0xC2:
    {
      if (n > 20) return QVB_E_CORRUPT;
      DRESULT r = withPayload(n, [&](const uint8_t* p) { return frame(m, p, n, done); });
      if (r != QVB_OK || !*done) return r;
      uint32_t pos = 0;  // a progressive frame: the scans follow
      r = tell(&pos);
      if (r != QVB_OK) return r;
      h_->firstMcuPos = pos;
      return QVB_OK;
    }
    case 0xC4:
      return withPayload(n, [&](const uint8_t* p) { return huffman(p, n); });
    case 0xDB:
      if (len < 67) return QVB_E_JPEG_BAD_SEGMENT;
      return withPayload(n, [&](const uint8_t* p) { return quant(p, n); });
    case 0xDD:
      if (len != 4) return QVB_E_JPEG_BAD_SEGMENT;
      return withPayload(n, [&](const uint8_t* p) {
        h_->restartInterval = static_cast<uint16_t>(be16(p));
        return QVB_OK;
      });
    case 0xDA: {
      if (!frameSeen_) return QVB_E_CORRUPT;  // no frame yet
      if (len != 2 * h_->componentCount + 6) {
        // A scan of some of the frame's components, consistent in itself,
        // is legal (a sequential file with one scan per component); this
        // decoder takes only scans of every component. Anything else is a
        // damaged segment.
        if (len < 8 || len - 2 >= 15) return QVB_E_JPEG_BAD_SOS;
        return withPayload(n, [&](const uint8_t* p) {
          const uint32_t ns = p[0];
          return ns >= 1 && ns < h_->componentCount && len == 2 * ns + 6 ? QVB_E_UNSUPPORTED_CODING
                                                                         : QVB_E_JPEG_BAD_SOS;
        });
      }
      DRESULT r = withPayload(n, [&](const uint8_t* p) { return scan(p, n); });
      if (r != QVB_OK) return r;
      uint32_t pos = 0;
      r = tell(&pos);
      if (r != QVB_OK) return r;
      h_->firstMcuPos = pos;
      *done = true;
      return QVB_OK;
    }
    case 0xE0:
      if (len < 7) return skip();
      return withPayload(n, [&](const uint8_t* p) {
        if (std::memcmp(p, "JFIF", 5) == 0 && len < 16) return QVB_E_JPEG_BAD_SEGMENT;
        h_->app0Flag = 1;
        return QVB_OK;
      });
    case 0xE1:
      if (h_->exifBlock || len < 8) return skip();
      return exif(n);
    case 0xE2: {
      if (mpfSeen_ || n < 4) return skip();
      uint32_t pos = 0;
      const DRESULT r = tell(&pos);
      if (r != QVB_OK) return r;
      return withPayload(n, [&](const uint8_t* p) { return mpf(p, n, pos); });
    }
    case 0xE3:
      if (n <= 7) return skip();
      return withPayload(n, [&](const uint8_t* p) { return jps(p, n); });
    case 0xEE:
      if (n < 12) return skip();
      return withPayload(n, [&](const uint8_t* p) {
        if (std::memcmp(p, "Adobe", 5) == 0) {
          h_->adobeFlag = 1;
          h_->adobeTransform = p[11];
        }
        return QVB_OK;
      });
    case 0xFE:
      if (n == 0) return QVB_OK;
      if (h_->commentCount >= QVBJPEG_MAX_COMMENTS || h_->commentBytes + uint64_t(n) > QVBJPEG_MAX_COMMENT_BYTES)
        return skip();
      return withPayload(n, [&](const uint8_t* p) { return comment(p, n); });
    default:
      if (m == 0xC3 || (m >= 0xC5 && m <= 0xCF)) return QVB_E_UNSUPPORTED_CODING;
      return skip();
  }
}

DRESULT Parser::frame(uint8_t m, const uint8_t* p, uint32_t n, bool* done) {
  if (frameSeen_) return QVB_E_CORRUPT;  // a second frame
  frameSeen_ = true;
  h_->progressive = m == 0xC2;
  if (n < 6) return QVB_E_JPEG_BAD_SEGMENT;
  if (p[0] != 8) return QVB_E_UNSUPPORTED_CODING;
  const uint32_t count = p[5];
  if (count != 1 && count != 3 && count != 4) return QVB_E_JPEG_COMPONENTS;
  if (n + 2 != 3 * count + 8) return QVB_E_JPEG_BAD_SEGMENT;
  const uint32_t height = be16(p + 1), width = be16(p + 3);
  if (!width || !height) return QVB_E_CORRUPT;
  uint32_t factors[4][2] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t id = p[6 + 3 * i], hv = p[7 + 3 * i], q = p[8 + 3 * i];
    const uint32_t H = hv >> 4, V = hv & 15;
    if (H < 1 || H > 4 || V < 1 || V > 4 || q > 3) return QVB_E_CORRUPT;
    if (H == 3 || V == 3) return QVB_E_UNSUPPORTED_CODING;  // legal, not taken by this decoder
    h_->componentIds[i] = id;
    h_->quantSelector[i] = q;
    factors[i][0] = H;
    factors[i][1] = V;
  }
  uint32_t sid = (factors[0][0] << 20) | (factors[0][1] << 16) | (factors[1][0] << 12) | (factors[1][1] << 8) |
                 (factors[2][0] << 4) | factors[2][1] | (factors[3][0] << 24) | (factors[3][1] << 28);
  while ((sid & 0x11111111u) == 0) sid >>= 1;
  // The MCU of a one-component (non-interleaved) frame is one data unit,
  // whatever factors it declares.
  if (count == 1) sid = 0x110000;
  h_->componentCount = count;
  h_->width = static_cast<uint16_t>(width);
  h_->height = static_cast<uint16_t>(height);
  h_->samplingId = sid;
  if (h_->progressive) {
    if (!h_->exifNotOwned) oslmem_free(h_->exifBlock);
    h_->exifNotOwned = 0;
    h_->exifBlock = nullptr;
    h_->exifSize = 0;
    *done = true;
  }
  return QVB_OK;
}

DRESULT Parser::huffman(const uint8_t* p, uint32_t n) {
  return qvbjpeg_detail::forEachHuffmanTable(p, n, [this](const uint8_t* t, uint32_t symbols, uint32_t slot, bool ac) {
    return keepTables_ ? QVB_OK : installHuffman(h_->huffmanTables, t, symbols, slot, ac);
  });
}

DRESULT Parser::quant(const uint8_t* p, uint32_t n) {
  return qvbjpeg_detail::forEachQuantTable(p, n, [this](const uint8_t* zigzag, uint32_t slot) {
    if (keepTables_) return QVB_OK;
    uint8_t natural[64];
    const DRESULT r = qvbjpeg_detail::naturalFromZigzag(zigzag, natural);
    return r != QVB_OK ? r : qvbjpeg_setQuantizationTable(h_, natural, slot);
  });
}

DRESULT Parser::exif(uint32_t n) {
  auto* block = static_cast<uint8_t*>(oslmem_alloc(n));
  if (!block) return QVB_E_NO_MEMORY;
  const DRESULT r = readExact(block, n);
  if (r != QVB_OK) {
    oslmem_free(block);
    return r;
  }
  if (std::memcmp(block, "Exif", 4) != 0) {
    oslmem_free(block);
    return QVB_OK;
  }
  h_->exifBlock = block;
  h_->exifNotOwned = 0;
  h_->exifSize = n;
  return QVB_OK;
}

DRESULT Parser::jps(const uint8_t* p, uint32_t n) {
  if (std::memcmp(p, "_JPSJPS_", 8) != 0) return QVB_OK;
  if (n - 8 < 6) return QVB_E_JPEG_END_IN_MARKERS;
  h_->jpsFlag = 1;
  h_->jpsDescriptor = be32(p + 10);
  return QVB_OK;
}

DRESULT Parser::comment(const uint8_t* p, uint32_t n) {
  if (h_->commentCount == h_->commentCapacity) {
    const uint32_t cap = h_->commentCapacity ? h_->commentCapacity * 2 : 4;
    auto* list = static_cast<qvbjpegComment*>(oslmem_alloc(sizeof(qvbjpegComment) * cap));
    if (!list) return QVB_E_NO_MEMORY;
    if (h_->commentCount) std::memcpy(list, h_->comments, sizeof(qvbjpegComment) * h_->commentCount);
    oslmem_free(h_->comments);
    h_->comments = list;
    h_->commentCapacity = cap;
  }
  auto* text = static_cast<uint8_t*>(oslmem_alloc(n));
  if (!text) return QVB_E_NO_MEMORY;
  std::memcpy(text, p, n);
  h_->comments[h_->commentCount].length = static_cast<uint16_t>(n);
  h_->comments[h_->commentCount].text = text;
  ++h_->commentCount;
  h_->commentBytes += n;
  return QVB_OK;
}

DRESULT Parser::scan(const uint8_t* p, uint32_t n) {
  const uint32_t count = h_->componentCount;
  if (p[0] != count) return QVB_E_JPEG_BAD_SOS;
  uint8_t dc[4], ac[4];
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t sel = p[2 + 2 * i];
    dc[i] = sel >> 4;
    ac[i] = sel & 15;
    if (dc[i] > 3 || ac[i] > 3) return QVB_E_CORRUPT;
  }
  for (uint32_t i = 0; i < count; ++i) {
    h_->dcSelector[i] = dc[i];
    h_->acSelector[i] = ac[i];
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!h_->huffmanTables[dc[i]] || !h_->huffmanTables[QVBJPEG_AC_TABLE_BASE + ac[i]] ||
        !h_->quantTables[h_->quantSelector[i]])
      return QVB_E_CORRUPT;
  }
  return QVB_OK;
}

void Parser::clearMp() {
  qvbjpeg_detail::freeMpData(h_);
  h_->mpfFlag = 0;
  h_->mpfBase = 0;
  h_->mpImageCount = 0;
  h_->mpTotalFrames = 0;
  h_->mpIndividualNumber = 0;
  h_->panOrientation = 0;
  std::memset(h_->panOverlapH, 0, sizeof h_->panOverlapH);
  std::memset(h_->panOverlapV, 0, sizeof h_->panOverlapV);
  h_->baseViewpointNumber = 0;
  std::memset(h_->convergenceAngle, 0, sizeof h_->convergenceAngle);
  std::memset(h_->baselineLength, 0, sizeof h_->baselineLength);
  std::memset(h_->verticalDivergence, 0, sizeof h_->verticalDivergence);
  std::memset(h_->axisDistance, 0, sizeof h_->axisDistance);
  std::memset(h_->angles, 0, sizeof h_->angles);
  std::memset(h_->mpTagsPresent, 0, sizeof h_->mpTagsPresent);
}

DRESULT Parser::mpf(const uint8_t* p, uint32_t n, uint32_t payloadPos) {
  if (std::memcmp(p, "MPF", 4) != 0) return QVB_OK;
  mpfSeen_ = true;
  clearMp();
  // Offsets count from the byte-order mark, four bytes into the payload.
  MpfView v{p + 4, uint64_t(n) - 4, false};
  DRESULT r = QVB_E_EMBEDDED_DATA;
  if (v.fits(0, 8)) {
    if (std::memcmp(v.data, "II*", 4) == 0) {
      v.little = true;
      r = QVB_OK;
    } else if (v.data[0] == 'M' && v.data[1] == 'M') {
      r = QVB_OK;
    }
  }
  if (r == QVB_OK) r = mpfWalk(v);
  if (r == QVB_E_NO_MEMORY) {
    clearMp();
    return r;
  }
  if (r != QVB_OK) {  // broken MPF data: drop it, keep the picture
    clearMp();
    return QVB_OK;
  }
  h_->mpfFlag = 1;
  h_->mpfBase = payloadPos + 4;
  return QVB_OK;
}

DRESULT Parser::mpfWalk(const MpfView& v) {
  uint64_t next = v.u32(4);
  bool haveCount = false;
  for (uint32_t ifd = 0; ifd < kMaxMpfIfds && next != 0; ++ifd) {
    if (!v.fits(next, 2)) return QVB_E_EMBEDDED_DATA;
    const uint32_t entries = v.u16(next);
    if (entries == 0) return QVB_E_EMBEDDED_DATA;
    const uint64_t first = next + 2;
    if (!v.fits(first, uint64_t(entries) * 12)) return QVB_E_EMBEDDED_DATA;
    for (uint32_t e = 0; e < entries; ++e) {
      const uint64_t at = first + uint64_t(e) * 12;
      const uint32_t tag = v.u16(at), type = v.u16(at + 2), count = v.u32(at + 4);
      const uint64_t value = at + 8;
      bool taken = false;
      auto rational = [&](void* dst) -> DRESULT {
        const uint64_t off = v.u32(value);
        if (!v.fits(off, 8)) return QVB_E_EMBEDDED_DATA;
        uint32_t pair[2] = {v.u32(off), v.u32(off + 4)};
        std::memcpy(dst, pair, sizeof pair);
        taken = true;
        return QVB_OK;
      };
      DRESULT r = QVB_OK;
      switch (tag) {
        case 0xB000:
          if (type == 7 && count == 4 && std::memcmp(v.data + value, "0100", 4) != 0) return QVB_E_EMBEDDED_DATA;
          break;  // the version sets no bit
        case 0xB001:
          if (type == 4 && count == 1 && !haveCount) {
            const uint32_t images = v.u32(value);
            // Each image needs a 16-byte entry in this segment.
            if (images > v.size / kMpEntryBytes) return QVB_E_EMBEDDED_DATA;
            h_->mpImageCount = images;
            haveCount = true;
            taken = true;
          }
          break;
        case 0xB002:
          if (type == 7) {
            const uint32_t images = h_->mpImageCount;
            if (images == 0) return QVB_E_EMBEDDED_DATA;
            const uint64_t off = v.u32(value);
            const uint32_t k = count / kMpEntryBytes < images ? count / kMpEntryBytes : images;
            if (!v.fits(off, uint64_t(k) * kMpEntryBytes)) return QVB_E_EMBEDDED_DATA;
            void* block = nullptr;
            r = oslmem_allocReset(sizeof(qvbjpegMpEntry) * images, &block);
            if (r != QVB_OK) return r;
            auto* list = static_cast<qvbjpegMpEntry*>(block);
            for (uint32_t i = 0; i < k; ++i) {
              const uint64_t q = off + uint64_t(i) * kMpEntryBytes;
              list[i].attribute = v.u32(q);
              list[i].size = v.u32(q + 4);
              list[i].offset = v.u32(q + 8);
              list[i].dependent1 = static_cast<uint16_t>(v.u16(q + 12));
              list[i].dependent2 = static_cast<uint16_t>(v.u16(q + 14));
            }
            oslmem_free(h_->mpEntries);
            h_->mpEntries = list;
            h_->mpEntryCount = images;
            taken = true;
          }
          break;
        case 0xB003:
          if (type == 7) {
            const uint32_t images = h_->mpImageCount;
            if (images == 0) return QVB_E_EMBEDDED_DATA;
            const uint64_t off = v.u32(value);
            const uint32_t k = count / kMpIdBytes < images ? count / kMpIdBytes : images;
            if (!v.fits(off, uint64_t(k) * kMpIdBytes)) return QVB_E_EMBEDDED_DATA;
            void* block = nullptr;
            r = oslmem_allocReset(sizeof(uint8_t*) * images, &block);
            if (r != QVB_OK) return r;
            // Install first, so that the list is freed by its own length
            // whatever happens next.
            if (h_->mpUniqueIds) {
              for (uint32_t i = 0; i < h_->mpUniqueIdCount; ++i) oslmem_free(h_->mpUniqueIds[i]);
              oslmem_free(h_->mpUniqueIds);
            }
            h_->mpUniqueIds = static_cast<uint8_t**>(block);
            h_->mpUniqueIdCount = images;
            for (uint32_t i = 0; i < k; ++i) {
              auto* id = static_cast<uint8_t*>(oslmem_alloc(kMpIdBytes + 1));
              if (!id) return QVB_E_NO_MEMORY;
              std::memcpy(id, v.data + off + uint64_t(i) * kMpIdBytes, kMpIdBytes);
              id[kMpIdBytes] = 0;
              h_->mpUniqueIds[i] = id;
            }
            taken = true;
          }
          break;
        case 0xB004:
        case 0xB101:
        case 0xB201:
        case 0xB204:
          if (type == 4 && count == 1) {
            const uint32_t x = v.u32(value);
            if (tag == 0xB004) h_->mpTotalFrames = x;
            if (tag == 0xB101) h_->mpIndividualNumber = x;
            if (tag == 0xB201) h_->panOrientation = x;
            if (tag == 0xB204) h_->baseViewpointNumber = x;
            taken = true;
          }
          break;
        case 0xB202:
        case 0xB203:
        case 0xB206:
          if (type == 5 && count == 1)
            r = rational(tag == 0xB202 ? h_->panOverlapH : tag == 0xB203 ? h_->panOverlapV : h_->baselineLength);
          break;
        default:
          if (tag >= 0xB205 && tag <= 0xB20D && type == 10 && count == 1) {
            void* dst = tag == 0xB205   ? static_cast<void*>(h_->convergenceAngle)
                        : tag == 0xB207 ? static_cast<void*>(h_->verticalDivergence)
                        : tag <= 0xB20A ? static_cast<void*>(h_->axisDistance[tag - 0xB208])
                                        : static_cast<void*>(h_->angles[tag - 0xB20B]);
            r = rational(dst);
          }
          break;  // unknown tags and other types are passed over
      }
      if (r != QVB_OK) return r;
      if (taken) h_->mpTagsPresent[(tag >> 8) & 15] |= 1u << (tag & 255);
    }
    const uint64_t link = first + uint64_t(entries) * 12;
    if (!v.fits(link, 4)) return QVB_E_EMBEDDED_DATA;
    next = v.u32(link);
  }
  return QVB_OK;
}

}  // namespace

DRESULT qvbjpeg_parseHeader(DTStream* stream, qvbjpegHeader* header, uint32_t keepTables) {
  if (!stream || !header) return QVB_E_BAD_ARG;
  Parser parser(stream, header, keepTables != 0);
  const DRESULT r = parser.run();
  // A stream code leaves a request open: end it, so that the caller can
  // seek back to the start position and parse again.
  if (r != QVB_OK) dtstream_abort(stream);
  return r;
}

DRESULT qvbjpeg_setHuffmanTable(uint8_t** tableSet, const uint8_t* table, uint32_t slot, uint32_t tableClass) {
  if (!tableSet || !table) return QVB_E_BAD_ARG;
  if (slot > 3) return QVB_E_CORRUPT;
  const uint32_t symbols = countSum(table);
  if (symbols < 1 || symbols > 256) return QVB_E_JPEG_BAD_SEGMENT;
  return installHuffman(tableSet, table, symbols, slot, tableClass != 0);
}

DRESULT qvbjpeg_checkIfJpeg(DTStream* stream, uint32_t* outFlag) {
  if (!stream || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = 0;
  dtstream_readRequest(stream, 3);
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_readLock(stream, &data, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r == QVB_OK && len >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) *outFlag = 1;
  dtstream_readRelease(stream, 0);
  return r;
}
