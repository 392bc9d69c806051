// TIFF header and first image file directory, read resumably from a stream.
//
// The walk reads the 8-byte header, seeks to the directory, reads its entry
// count and then one 12-byte entry at a time. Values that do not fit the
// entry's four bytes (strip lists, the colour map, resolutions) lie at an
// offset: the walk moves there, reads the value bytes and moves back to the
// next entry. What is hard: every read may answer 1537 and the function is
// called again at the same byte, so the position in the walk (entry index,
// the pending list, the way back) lives in the level's state struct and
// every move is made once, before the read that is awaited. Counts and
// offsets from the file are checked before they size anything: a list has
// at most 65,536 values, a colour map at most 768, so no field drives a
// large allocation; a stream that ends inside the directory gives 16.
#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvb/codecs/tiff/qvbtiff_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::tiff {
namespace {

// Field types.
constexpr uint32_t kShort = 3;
constexpr uint32_t kLong = 4;
constexpr uint32_t kRational = 5;
// Byte sizes of field types 1 to 12 (index 0 unused).
constexpr uint8_t kTypeSize[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

// Tags.
enum Tag : uint32_t {
  kNewSubfileType = 254,
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kFillOrder = 266,
  kStripOffsets = 273,
  kOrientation = 274,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kXResolution = 282,
  kYResolution = 283,
  kPlanarConfiguration = 284,
  kResolutionUnit = 296,
  kColorMap = 320,
  kTileFirst = 322,
  kTileLast = 325,
  kExtraSamples = 338,
};

constexpr uint32_t kMaxStrips = 65536;
constexpr uint32_t kMaxColorMap = 768;
constexpr uint32_t kMaxBitsPerSample = 4;
constexpr uint32_t kCompressionNone = 1;
constexpr uint32_t kCompressionPackBits = 32773;
constexpr uint32_t kExtraUnassociatedAlpha = 2;
constexpr uint32_t kMaxDimension = 0x7FFFFFFFu;

uint32_t get16(const uint8_t* p, bool little) {
  return little ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : uint32_t(p[0]) << 8 | p[1];
}
uint32_t get32(const uint8_t* p, bool little) {
  return little ? get16(p, true) | get16(p + 2, true) << 16 : get16(p, false) << 16 | get16(p + 2, false);
}

// How one entry's value is taken.
enum class Kind { kSkip, kSingle, kList, kColorMap, kRational };

struct Rule {
  Kind kind;
  bool shortOk, longOk, rationalOk;
  uint32_t limit;  // lists: most values
};

// What the walk keeps between calls.
struct ParseState {
  QvbTiffHeader* header;
  bool little;
  uint32_t ifd;           // directory offset
  uint32_t entries;       // entry count
  uint32_t index;         // entry being read
  uint8_t bytes[12];      // header, count or entry bytes
  uint32_t tag, type, count;
  uint32_t valueBytes;    // count x type size of an out-of-line value
  uint8_t* value;         // its bytes (owned)
  Kind kind;              // how the pending value is taken
  bool haveBitsPerSample;
  bool haveRowsPerStrip;
};

void destroyParseState(void* p) {
  auto* st = static_cast<ParseState*>(p);
  qvbtiff_freeHeader(st->header);
  oslmem_free(st->value);
  oslmem_free(st);
}

// Reads exactly n bytes; 16 when the stream ends first (the directory is cut).
DRESULT readField(DTStream* s, uint8_t* to, uint32_t n) {
  uint32_t got = 0;
  const DRESULT r = dtstream_readBytes(s, to, n, &got);
  if (r == QVB_E_STREAM_END || (r == QVB_OK && got != n)) return QVB_E_CORRUPT;
  return r;
}

// Replaces a list (and its count) by a new one of n 32-bit values.
DRESULT newList(uint32_t** list, uint32_t* count, uint32_t n) {
  void* mem = nullptr;
  if (oslmem_allocReset(size_t(n) * 4, &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  oslmem_free(*list);
  *list = static_cast<uint32_t*>(mem);
  *count = n;
  return QVB_OK;
}

// The accepted type and count of each tag read; 15 for tiles.
DRESULT ruleFor(uint32_t tag, Rule* rule) {
  switch (tag) {
    case kNewSubfileType: *rule = {Kind::kSingle, false, true, false, 1}; return QVB_OK;
    case kImageWidth:
    case kImageLength:
    case kRowsPerStrip: *rule = {Kind::kSingle, true, true, false, 1}; return QVB_OK;
    case kCompression:
    case kPhotometric:
    case kFillOrder:
    case kOrientation:
    case kSamplesPerPixel:
    case kPlanarConfiguration:
    case kResolutionUnit: *rule = {Kind::kSingle, true, false, false, 1}; return QVB_OK;
    case kBitsPerSample: *rule = {Kind::kList, true, false, false, kMaxBitsPerSample}; return QVB_OK;
    case kExtraSamples: *rule = {Kind::kList, true, false, false, 1}; return QVB_OK;
    case kStripOffsets:
    case kStripByteCounts: *rule = {Kind::kList, true, true, false, kMaxStrips}; return QVB_OK;
    case kColorMap: *rule = {Kind::kColorMap, true, false, false, kMaxColorMap}; return QVB_OK;
    case kXResolution:
    case kYResolution: *rule = {Kind::kRational, false, false, true, 1}; return QVB_OK;
    default:
      if (tag >= kTileFirst && tag <= kTileLast) return QVB_E_NOT_SUPPORTED;
      *rule = {Kind::kSkip, false, false, false, 0};
      return QVB_OK;
  }
}

// Checks the entry's type and count (9 for a wrong one, 16 for a list of
// count 0 or above its limit); stores single values at once. On return
// st->valueBytes > 4 asks for the value at the entry's offset.
DRESULT takeEntry(ParseState* st, Kind* kind) {
  const uint8_t* e = st->bytes;
  st->tag = get16(e, st->little);
  st->type = get16(e + 2, st->little);
  st->count = get32(e + 4, st->little);
  st->valueBytes = 0;
  Rule rule{};
  if (const DRESULT r = ruleFor(st->tag, &rule); r != QVB_OK) return r;
  *kind = rule.kind;
  if (rule.kind == Kind::kSkip) return QVB_OK;
  const bool typeOk = (st->type == kShort && rule.shortOk) || (st->type == kLong && rule.longOk) ||
                      (st->type == kRational && rule.rationalOk);
  if (!typeOk) return QVB_E_EMBEDDED_DATA;
  if (rule.kind == Kind::kSingle || rule.kind == Kind::kRational) {
    if (st->count != 1) return QVB_E_EMBEDDED_DATA;
  } else {
    if (st->count == 0 || st->count > rule.limit) return QVB_E_CORRUPT;
    if (rule.kind == Kind::kColorMap && st->count % 3 != 0) return QVB_E_CORRUPT;
  }
  st->valueBytes = st->count * kTypeSize[st->type];  // at most 65,536 x 4
  if (rule.kind != Kind::kSingle) return QVB_OK;

  const uint32_t v = st->type == kShort ? get16(e + 8, st->little) : get32(e + 8, st->little);
  QvbTiffHeader* h = st->header;
  switch (st->tag) {
    case kNewSubfileType: h->subfileType = v; break;
    case kImageWidth: h->width = v; break;
    case kImageLength: h->height = v; break;
    case kCompression: h->compression = v; break;
    case kPhotometric: h->photometric = v; break;
    case kFillOrder: h->fillOrder = v; break;
    case kOrientation: h->orientation = v; break;
    case kSamplesPerPixel: h->samplesPerPixel = v; break;
    case kRowsPerStrip:
      h->rowsPerStrip = v;
      st->haveRowsPerStrip = true;
      break;
    case kPlanarConfiguration: h->planarConfiguration = v; break;
    case kResolutionUnit: h->resolutionUnit = v; break;
    default: break;
  }
  return QVB_OK;
}

// Stores a list, colour map or rational from its value bytes.
DRESULT storeValue(ParseState* st, Kind kind, const uint8_t* p) {
  QvbTiffHeader* h = st->header;
  const uint32_t n = st->count;
  const bool little = st->little;
  if (kind == Kind::kRational) {
    uint32_t* to = st->tag == kXResolution ? h->xResolution : h->yResolution;
    to[0] = get32(p, little);
    to[1] = get32(p + 4, little);
    return QVB_OK;
  }
  if (kind == Kind::kColorMap) {
    // Thirds of 16-bit red, green and blue values into R, G, B triples of
    // their high bytes.
    void* mem = nullptr;
    if (oslmem_allocReset(n, &mem) != QVB_OK) return QVB_E_NO_MEMORY;
    uint8_t* map = static_cast<uint8_t*>(mem);
    const uint32_t third = n / 3;
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < third; ++i) map[3 * i + c] = uint8_t(get16(p + 2 * (c * third + i), little) >> 8);
    oslmem_free(h->colorMap);
    h->colorMap = map;
    h->colorMapSize = n;
    return QVB_OK;
  }
  uint32_t** list = nullptr;
  uint32_t* count = nullptr;
  switch (st->tag) {
    case kBitsPerSample:
      list = &h->bitsPerSample;
      count = &h->bitsPerSampleCount;
      st->haveBitsPerSample = true;
      break;
    case kExtraSamples: list = &h->extraSamples; count = &h->extraSampleCount; break;
    case kStripOffsets: list = &h->stripOffsets; count = &h->stripOffsetCount; break;
    default: list = &h->stripByteCounts; count = &h->stripByteCountCount; break;
  }
  if (const DRESULT r = newList(list, count, n); r != QVB_OK) return r;
  uint32_t* to = *list;
  if (st->type == kShort) {
    for (uint32_t i = 0; i < n; ++i) to[i] = get16(p + 2 * i, little);
  } else {
    for (uint32_t i = 0; i < n; ++i) to[i] = get32(p + 4 * i, little);
  }
  return QVB_OK;
}

// The defaults that apply before the checks.
DRESULT applyDefaults(ParseState* st) {
  QvbTiffHeader* h = st->header;
  if (!st->haveBitsPerSample) {
    // TIFF's default: one bit per sample.
    const uint32_t n = h->samplesPerPixel <= kMaxBitsPerSample ? h->samplesPerPixel : kMaxBitsPerSample;
    if (const DRESULT r = newList(&h->bitsPerSample, &h->bitsPerSampleCount, n ? n : 1); r != QVB_OK) return r;
    for (uint32_t i = 0; i < h->bitsPerSampleCount; ++i) h->bitsPerSample[i] = 1;
  }
  // RowsPerStrip absent or above the height: one strip of the whole height.
  if (!st->haveRowsPerStrip || h->rowsPerStrip > h->height) h->rowsPerStrip = h->height;
  return QVB_OK;
}

// The checks at the end of the directory, in their order.
DRESULT checkDirectory(QvbTiffHeader* h) {
  if (h->width < 1 || h->height < 1 || h->width > kMaxDimension || h->height > kMaxDimension) return QVB_E_CORRUPT;
  if (h->compression != kCompressionNone && h->compression != kCompressionPackBits) return QVB_E_NOT_SUPPORTED;

  uint64_t bits = 0;
  for (uint32_t i = 0; i < h->bitsPerSampleCount; ++i) bits += h->bitsPerSample[i];
  h->bitsPerPixel = uint32_t(bits);  // at most 4 x 65,535

  if (h->stripOffsetCount == 0 || h->stripByteCountCount == 0 || h->rowsPerStrip == 0 ||
      h->stripOffsetCount != h->stripByteCountCount) {
    // One strip is assumed only for an uncompressed picture with one offset
    // and no byte counts.
    if (h->stripOffsetCount != 1 || h->stripByteCountCount != 0 || h->compression != kCompressionNone ||
        h->extraSampleCount != 0)
      return QVB_E_CORRUPT;
    const uint64_t rowLength = (uint64_t(h->width) * h->bitsPerPixel + 7) / 8;
    const uint64_t size = rowLength * h->height;
    uint32_t ignored = 0;
    if (newList(&h->stripByteCounts, &ignored, 1) != QVB_OK) return QVB_E_NO_MEMORY;
    h->stripByteCounts[0] = size > UINT32_MAX ? UINT32_MAX : uint32_t(size);
    h->stripByteCountCount = 1;
    h->rowsPerStrip = h->height;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < h->stripByteCountCount; ++i) total += h->stripByteCounts[i];
  if (total == 0) return QVB_E_CORRUPT;

  if (h->bitsPerSampleCount != h->samplesPerPixel) return QVB_E_CORRUPT;
  if (h->planarConfiguration != 1) return QVB_E_NOT_SUPPORTED;

  const uint32_t* b = h->bitsPerSample;
  const uint32_t spp = h->samplesPerPixel;
  switch (h->photometric) {
    case 0:
    case 1:
      if (spp > 1) {
        h->pixelType = QVBTIFF_GREY_MULTI;
        return QVB_E_NOT_SUPPORTED;
      }
      if (spp == 0 || b[0] == 1) h->pixelType = QVBTIFF_GREY1;
      else if (b[0] == 4) h->pixelType = QVBTIFF_GREY4;
      else if (b[0] == 8) h->pixelType = QVBTIFF_GREY8;
      else return QVB_E_NOT_SUPPORTED;
      return QVB_OK;
    case 2:
      if (spp < 3) return QVB_E_CORRUPT;
      if (spp == 3) {
        h->pixelType = QVBTIFF_RGB;
      } else if (spp == 4 && h->extraSampleCount == 1) {
        h->pixelType = h->extraSamples[0] == kExtraUnassociatedAlpha ? QVBTIFF_RGBA : QVBTIFF_RGBX;
      } else {
        return QVB_E_CORRUPT;
      }
      for (uint32_t i = 0; i < spp; ++i)
        if (b[i] != 8) return QVB_E_NOT_SUPPORTED;
      return QVB_OK;
    case 3:
      if (!h->colorMap || spp != 1) return QVB_E_CORRUPT;
      if (b[0] == 4) h->pixelType = QVBTIFF_PALETTE4;
      else if (b[0] == 8) h->pixelType = QVBTIFF_PALETTE8;
      else return QVB_E_CORRUPT;
      return QVB_OK;
    default:
      return QVB_E_NOT_SUPPORTED;
  }
}

}  // namespace
}  // namespace qv::tiff

using namespace qv::tiff;

QV_API DRESULT qvbtiff_checkIfTiff(DTStream* stream, int32_t* flag) {
  if (!stream || !flag) return QVB_E_BAD_ARG;
  *flag = 0;
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  dtstream_readRequest(stream, 4);
  const DRESULT r = dtstream_readLock(stream, &p, &n);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
  static constexpr uint8_t kLittle[4] = {0x49, 0x49, 0x2A, 0x00};
  static constexpr uint8_t kBig[4] = {0x4D, 0x4D, 0x00, 0x2A};
  if (n >= 4 && (std::memcmp(p, kLittle, 4) == 0 || std::memcmp(p, kBig, 4) == 0)) *flag = 1;
  dtstream_readRelease(stream, 0);
  if (r == QVB_E_STREAM_END) dtstream_abort(stream);  // a short file is simply not TIFF
  return QVB_OK;
}

QV_API DRESULT qvbtiff_parseHeader(qvbcrt* crt, DTStream* stream, QvbTiffHeader** out) {
  if (!stream || !out) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  ParseState* st = nullptr;
  if (const DRESULT r = f.state(&st, destroyParseState); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  {
    void* mem = nullptr;
    if (oslmem_allocReset(sizeof(QvbTiffHeader), &mem) != QVB_OK) return f.finish(QVB_E_NO_MEMORY);
    st->header = static_cast<QvbTiffHeader*>(mem);
    QvbTiffHeader* h = st->header;
    h->compression = 1;
    h->fillOrder = 1;
    h->orientation = 1;
    h->samplesPerPixel = 1;
    h->planarConfiguration = 1;
    h->resolutionUnit = 2;
  }
  QVB_AWAIT(f, readField(stream, st->bytes, 8));
  {
    static constexpr uint8_t kLittle[4] = {0x49, 0x49, 0x2A, 0x00};
    static constexpr uint8_t kBig[4] = {0x4D, 0x4D, 0x00, 0x2A};
    if (std::memcmp(st->bytes, kLittle, 4) == 0) st->little = true;
    else if (std::memcmp(st->bytes, kBig, 4) != 0) return f.finish(QVB_E_NOT_SUPPORTED);
    dtstream_setByteOrder(stream, st->little ? 1 : 2);
    st->ifd = get32(st->bytes + 4, st->little);
    if (st->ifd < 8) return f.finish(QVB_E_CORRUPT);  // inside the header
    if (const DRESULT r = moveTo(stream, st->ifd); r != QVB_OK) return f.finish(r);
  }
  QVB_AWAIT(f, readField(stream, st->bytes, 2));
  st->entries = get16(st->bytes, st->little);
  for (st->index = 0; st->index < st->entries; ++st->index) {
    QVB_AWAIT(f, readField(stream, st->bytes, 12));
    {
      if (const DRESULT r = takeEntry(st, &st->kind); r != QVB_OK) return f.finish(r);
      if (st->kind == Kind::kSkip || st->kind == Kind::kSingle) continue;
      if (st->valueBytes <= 4) {
        if (const DRESULT r = storeValue(st, st->kind, st->bytes + 8); r != QVB_OK) return f.finish(r);
        continue;
      }
      void* mem = nullptr;
      if (oslmem_allocReset(st->valueBytes, &mem) != QVB_OK) return f.finish(QVB_E_NO_MEMORY);
      st->value = static_cast<uint8_t*>(mem);
      if (const DRESULT r = moveTo(stream, get32(st->bytes + 8, st->little)); r != QVB_OK) return f.finish(r);
    }
    QVB_AWAIT(f, readField(stream, st->value, st->valueBytes));
    {
      const DRESULT r = storeValue(st, st->kind, st->value);
      oslmem_free(st->value);
      st->value = nullptr;
      if (r != QVB_OK) return f.finish(r);
      // Back to the next entry.
      const uint64_t next = uint64_t(st->ifd) + 2 + 12 * (uint64_t(st->index) + 1);
      if (next > UINT32_MAX) return f.finish(QVB_E_CORRUPT);
      if (const DRESULT m = moveTo(stream, uint32_t(next)); m != QVB_OK) return f.finish(m);
    }
  }
  QVB_RESUME_END(f);
  if (const DRESULT r = applyDefaults(st); r != QVB_OK) return f.finish(r);
  if (const DRESULT r = checkDirectory(st->header); r != QVB_OK) return f.finish(r);
  *out = st->header;
  st->header = nullptr;
  return f.finish(QVB_OK);
}
