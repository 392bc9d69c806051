// Beginning an encoding: checks the configuration, prepares the coding
// state, writes every marker segment from SOI to SOS, and binds the MCU
// encoder to the output stream.
//
// What is hard: the output stream may answer 1537 at any lock or release,
// and the caller then calls again with the same frame record. Each segment
// is one lock of exactly its size, fill, respond, release; the resume label
// says which segment and which of the two steps is pending, so a resumed
// call repeats only the step that failed and no byte is written twice. The
// comment loop keeps its place in the header's comment cursor. Everything
// that can be refused (sizes, sampling, input mode, over-long or malformed
// Exif/XMP/auxiliary blocks, missing tables) is refused before the first
// byte goes out.
#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kMaxSegmentLength = 65535u;  // the 16-bit length field

constexpr uint8_t kJfif[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                               0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// Segments in file order. A label is 1 + 2 x segment + step (0 lock and
// fill, 1 release); kBind follows the last one.
enum Segment : int32_t { kStart = 0, kXmp, kAux, kComment, kDqt, kSof, kDht, kSos, kSegmentCount };
constexpr int32_t kBind = 1 + 2 * kSegmentCount;
constexpr int32_t lockLabel(int32_t seg) { return 1 + 2 * seg; }
constexpr int32_t releaseLabel(int32_t seg) { return 2 + 2 * seg; }

inline uint8_t* put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
  return p + 2;
}

inline bool blockSet(const void* p, uint32_t size) { return p && size; }

inline bool exifHasPrefix(const qvbjpegHeader& h) {
  return h.exifSize >= 4 && std::memcmp(h.exifBlock, "Exif", 4) == 0;
}

uint32_t tableSize(const uint8_t* table) {
  uint32_t n = 16;
  for (uint32_t i = 0; i < 16; ++i) n += table[i];
  return n;
}

bool isStandardSampling(uint32_t id) {
  return id == LOJPEG_SAMPLING_420 || id == LOJPEG_SAMPLING_422 || id == LOJPEG_SAMPLING_444 ||
         id == LOJPEG_SAMPLING_GREY;
}

// The auxiliary block must be a run of complete marker segments that a
// decoder can pass over: each FF, a marker with a length field, and the
// length within the block. Frame, scan and image markers are refused.
bool auxBlockParses(const uint8_t* b, uint32_t size) {
  uint64_t pos = 0;
  while (pos < size) {
    if (pos + 4 > size || b[pos] != 0xFF) return false;
    const uint8_t m = b[pos + 1];
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    const bool standalone = m == 0x00 || m == 0x01 || m == 0xFF || (m >= 0xD0 && m <= 0xD9);
    if (sof || standalone || m == 0xDA) return false;
    const uint32_t length = (uint32_t(b[pos + 2]) << 8) | b[pos + 3];
    if (length < 2 || pos + 2 + length > size) return false;
    pos += 2 + uint64_t(length);
  }
  return true;
}

// Everything beginning refuses, before any preparation or output.
DRESULT checkConfiguration(const LojpegEncoder* e) {
  const qvbjpegHeader& h = e->header;
  if (h.width == 0 || h.height == 0 || e->dimsTruncated) return QVB_E_BAD_ARG;
  if (!isStandardSampling(h.samplingId)) return QVB_E_BAD_ARG;
  if (h.componentCount != (h.samplingId == LOJPEG_SAMPLING_GREY ? 1u : 3u)) return QVB_E_BAD_ARG;
  switch (e->inputColorMode) {
    case LOJPEG_INPUT_AYUV4444:
    case LOJPEG_INPUT_ARGB8888:
      break;
    case LOJPEG_INPUT_YUV422P:
      if (h.samplingId != LOJPEG_SAMPLING_422) return QVB_E_BAD_ARG;
      break;
    case LOJPEG_INPUT_YUV420P:
      if (h.samplingId != LOJPEG_SAMPLING_420) return QVB_E_BAD_ARG;
      break;
    default:
      return QVB_E_BAD_ARG;
  }
  for (uint32_t c = 0; c < h.componentCount; ++c) {
    if (h.quantSelector[c] > 3 || !h.quantTables[h.quantSelector[c]]) return QVB_E_BAD_ARG;
    if (h.dcSelector[c] > 3 || !h.huffmanTables[h.dcSelector[c]]) return QVB_E_BAD_ARG;
    if (h.acSelector[c] > 3 || !h.huffmanTables[QVBJPEG_AC_TABLE_BASE + h.acSelector[c]]) return QVB_E_BAD_ARG;
  }
  if (blockSet(h.exifBlock, h.exifSize)) {
    if (exifHasPrefix(h)) {
      if (uint64_t(h.exifSize) + 2 > kMaxSegmentLength) return QVB_E_EMBEDDED_DATA;
    } else {
      // A whole APP1 segment: marker, then a length that covers the rest.
      const uint8_t* b = h.exifBlock;
      if (h.exifSize < 4 || b[0] != 0xFF || b[1] != 0xE1) return QVB_E_EMBEDDED_DATA;
      if (((uint32_t(b[2]) << 8) | b[3]) != h.exifSize - 2) return QVB_E_EMBEDDED_DATA;
    }
  }
  if (blockSet(e->xmpBlock, e->xmpSize) && uint64_t(e->xmpSize) + 2 > kMaxSegmentLength) return QVB_E_BAD_ARG;
  if (blockSet(e->auxBlock, e->auxSize) && !auxBlockParses(e->auxBlock, e->auxSize)) return QVB_E_EMBEDDED_DATA;
  for (uint32_t i = 0; i < h.commentCount; ++i)
    if (uint32_t(h.comments[i].length) + 2 > kMaxSegmentLength) return QVB_E_BAD_ARG;
  return QVB_OK;
}

// Quantisation slots that hold a table. The empty asm keeps the four tests
// apart: GCC 12's straight-line vectoriser for ARM NEON turns them into one
// vector compare and adds the all-ones masks (-2 for two tables).
uint32_t quantTableCount(const qvbjpegHeader& h) {
  uint32_t n = 0;
  for (const uint8_t* q : h.quantTables) {
    if (q) ++n;
    __asm__("" : "+r"(n));
  }
  return n;
}

// Bytes of a segment (0: not written).
uint32_t segmentSize(const LojpegEncoder* e, int32_t seg) {
  const qvbjpegHeader& h = e->header;
  switch (seg) {
    case kStart:
      if (!blockSet(h.exifBlock, h.exifSize)) return sizeof(kJfif);
      return exifHasPrefix(h) ? h.exifSize + 6 : h.exifSize + 2;
    case kXmp:
      return blockSet(e->xmpBlock, e->xmpSize) ? e->xmpSize + 4 : 0;
    case kAux:
      return blockSet(e->auxBlock, e->auxSize) ? e->auxSize : 0;
    case kComment:
      return h.commentCursor < h.commentCount ? h.comments[h.commentCursor].length + 4u : 0;
    case kDqt:
      return 4 + 65 * quantTableCount(h);
    case kSof:
      return 10 + 3 * h.componentCount;
    case kDht: {
      uint32_t n = 4;
      for (uint32_t i = 0; i < 4; ++i) {
        if (h.huffmanTables[i]) n += 1 + tableSize(h.huffmanTables[i]);
        if (h.huffmanTables[QVBJPEG_AC_TABLE_BASE + i]) n += 1 + tableSize(h.huffmanTables[QVBJPEG_AC_TABLE_BASE + i]);
      }
      return n;
    }
    case kSos:
      return 8 + 2 * h.componentCount;
    default:
      return 0;
  }
}

void fillSegment(LojpegEncoder* e, int32_t seg, uint8_t* p, uint32_t size) {
  qvbjpegHeader& h = e->header;
  switch (seg) {
    case kStart:
      if (!blockSet(h.exifBlock, h.exifSize)) {
        std::memcpy(p, kJfif, sizeof(kJfif));
      } else if (exifHasPrefix(h)) {
        p[0] = 0xFF, p[1] = 0xD8, p[2] = 0xFF, p[3] = 0xE1;
        put16(p + 4, h.exifSize + 2);
        std::memcpy(p + 6, h.exifBlock, h.exifSize);
      } else {
        p[0] = 0xFF, p[1] = 0xD8;
        std::memcpy(p + 2, h.exifBlock, h.exifSize);
      }
      break;
    case kXmp:
      p[0] = 0xFF, p[1] = 0xE1;
      put16(p + 2, e->xmpSize + 2);
      std::memcpy(p + 4, e->xmpBlock, e->xmpSize);
      break;
    case kAux:
      std::memcpy(p, e->auxBlock, e->auxSize);
      break;
    case kComment: {
      const qvbjpegComment& c = h.comments[h.commentCursor];
      p[0] = 0xFF, p[1] = 0xFE;
      put16(p + 2, c.length + 2u);
      if (c.length) std::memcpy(p + 4, c.text, c.length);
      break;
    }
    case kDqt: {
      p[0] = 0xFF, p[1] = 0xDB;
      uint8_t* q = put16(p + 2, size - 2);
      for (uint32_t i = 0; i < 4; ++i) {
        const uint8_t* t = h.quantTables[i];
        if (!t) continue;
        *q++ = uint8_t(i);
        for (uint32_t k = 0; k < 64; ++k) q[zigzagOrder[k]] = t[k];
        q += 64;
      }
      break;
    }
    case kSof: {
      p[0] = 0xFF, p[1] = 0xC0;
      uint8_t* q = put16(p + 2, size - 2);
      *q++ = 8;
      q = put16(q, h.height);
      q = put16(q, h.width);
      *q++ = uint8_t(h.componentCount);
      for (uint32_t c = 0; c < h.componentCount; ++c) {
        *q++ = uint8_t(c + 1);
        *q++ = uint8_t(h.samplingId >> (16 - 8 * c));
        *q++ = h.quantSelector[c];
      }
      break;
    }
    case kDht: {
      p[0] = 0xFF, p[1] = 0xC4;
      uint8_t* q = put16(p + 2, size - 2);
      for (uint32_t i = 0; i < 4; ++i) {
        for (uint32_t cls = 0; cls < 2; ++cls) {
          const uint8_t* t = h.huffmanTables[cls * QVBJPEG_AC_TABLE_BASE + i];
          if (!t) continue;
          const uint32_t n = tableSize(t);
          (cls ? h.acTableSizes : h.dcTableSizes)[i] = n;
          *q++ = uint8_t(cls * 0x10 + i);
          std::memcpy(q, t, n);
          q += n;
        }
      }
      break;
    }
    case kSos: {
      p[0] = 0xFF, p[1] = 0xDA;
      uint8_t* q = put16(p + 2, size - 2);
      *q++ = uint8_t(h.componentCount);
      for (uint32_t c = 0; c < h.componentCount; ++c) {
        *q++ = uint8_t(c + 1);
        *q++ = uint8_t((h.dcSelector[c] << 4) | h.acSelector[c]);
      }
      q[0] = 0, q[1] = 63, q[2] = 0;
      break;
    }
    default:
      break;
  }
}

// Locks exactly n bytes. A short window is handed back unused (1539).
DRESULT lockExact(DTStream* s, uint32_t n, uint8_t** window) {
  uint32_t length = 0;
  DRESULT r = dtstream_writeLock(s, n, window, &length);
  if (r == QVB_OK && length < n) r = QVB_E_STREAM_END;
  if (r != QVB_OK && length > 0) {
    dtstream_writeRespond(s, 0);
    dtstream_writeRelease(s);
  }
  return r;
}

}  // namespace

DRESULT lojpeg_beginEncoding(qvbcrt* context, LojpegEncoder* encoder) {
  if (!encoder || !encoder->stream || !encoder->mcuEncoder) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(context);
  if (!f.ok()) return f.enterError();
  qvbjpegHeader& h = encoder->header;
  DTStream* const s = encoder->stream;
  int32_t label = f.label();
  if (label == 0) {
    if (encoder->begun) return f.finish(QVB_E_WRONG_STATE);  // one header per file
    if (DRESULT r = checkConfiguration(encoder); r != QVB_OK) return f.finish(r);
    encoder->begun = 0;
    if (DRESULT r = lojpeg_initEncoder(encoder); r != QVB_OK) return f.finish(r);
    if (!encoder->addBlock) return f.finish(QVB_E_BAD_ARG);
    h.commentCursor = 0;
    label = lockLabel(kStart);
  } else if (label < lockLabel(kStart) || label > kBind) {
    return f.finish(QVB_E_WRONG_STATE);
  }
  while (label < kBind) {
    const int32_t seg = (label - 1) / 2;
    if (label == lockLabel(seg)) {
      const uint32_t size = segmentSize(encoder, seg);
      if (size == 0) {
        label = lockLabel(seg + 1);
        continue;
      }
      f.setLabel(label);
      uint8_t* window = nullptr;
      if (DRESULT r = lockExact(s, size, &window); r != QVB_OK) return f.suspend(r);
      fillSegment(encoder, seg, window, size);
      dtstream_writeRespond(s, size);
      label = releaseLabel(seg);
    }
    f.setLabel(label);
    if (DRESULT r = dtstream_writeRelease(s); r != QVB_OK) return f.suspend(r);
    if (seg == kComment && ++h.commentCursor < h.commentCount) {
      label = lockLabel(kComment);
    } else {
      label = lockLabel(seg + 1);
    }
  }
  f.setLabel(kBind);
  LojpegMcuEncoder* m = encoder->mcuEncoder;
  if (DRESULT r = m->init(m->state, s, encoder); r != QVB_OK) return f.suspend(r);
  encoder->begun = 1;
  return f.finish(QVB_OK);
}
