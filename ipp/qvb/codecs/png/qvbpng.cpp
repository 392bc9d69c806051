// The PNG codec: signature and header chunks read incrementally, the picture
// decoded once into an image buffer of the file's own packing (interlaced
// pictures as ARGB8888 through seven passes), and scaled rectangles cut out
// of that buffer by the canvas readers on every region request.
//
// What is hard:
// - Resumption. The header parse and the decode may stop with 1537 at any
//   byte. The parse keeps its place in the decoder record (the record is the
//   state of its registry level until the parse ends); the decode keeps the
//   inflater and the pass number in the record, and every row is unfiltered
//   only once it has arrived whole, so a resumed call redoes nothing.
// - Speed. Rows are unfiltered straight out of the inflater's window into
//   the image buffer (or the pass buffer), the previous row being the row
//   above in that buffer, so no row is copied twice. The filter loops are
//   instantiated per pixel size. A row may wrap round the end of the window:
//   it is unfiltered in two ranges, the filters' left and upper neighbours
//   living in the output.
// - Hostile sizes. Widths and heights up to 2^31 - 1 are legal; every buffer
//   size is computed in 64 bits at the header and refused with 6 above the
//   decode-buffer limit before anything is allocated. The image buffer is
//   allocated when the decode starts, so a header parse costs no pixels.
// - The colour key. Matched on the source samples (16-bit pictures in full
//   16 bits) after the reader, then, for AYUV output, the keyed ARGB pixels
//   are converted, so 0x40 is always the conversion of 0x4.
#include "qvb/codecs/png/qvbpng.h"

#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/png/pnginflate.h"
#include "qvb/codecs/png/pnginflate_internal.h"
#include "qvb/codecs/png/qvbpng_internal.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint8_t pngHeader[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};

constexpr uint32_t kModeArgb = 0x4;
constexpr uint32_t kModeAyuv = 0x40;
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;
constexpr uint32_t kMaxDimension = 0x7FFFFFFFu;
constexpr uint32_t kPaletteBytes = 768;
constexpr uint32_t kMaxTransparency = 256;
constexpr uint32_t kSkipPiece = 65536;
constexpr uint32_t kChunkHeadBytes = 12;  // CRC of the chunk before, length, type
constexpr uint32_t kIhdrDataBytes = 13;

enum ColorType : uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

struct ConvertRow {
  uint8_t colorType, bitDepth, channels;
  uint32_t colorMode;
};
constexpr ConvertRow convertTable[15] = {
    {kGrey, 1, 1, 0x200},       {kGrey, 2, 1, 0x400},      {kGrey, 4, 1, 0x800},      {kGrey, 8, 1, 0x1000},
    {kGrey, 16, 1, 0x1003},     {kRgb, 8, 3, 0x8},         {kRgb, 16, 3, 0x9},        {kPalette, 1, 1, 0x2000},
    {kPalette, 2, 1, 0x4000},   {kPalette, 4, 1, 0x8000},  {kPalette, 8, 1, 0x1001},  {kGreyAlpha, 8, 2, 0x1002},
    {kGreyAlpha, 16, 2, 0x1005}, {kRgba, 8, 4, 0x1004},    {kRgba, 16, 4, 0x1006},
};

const ConvertRow* findConversion(uint8_t colorType, uint8_t bitDepth) {
  for (const ConvertRow& row : convertTable)
    if (row.colorType == colorType && row.bitDepth == bitDepth) return &row;
  return nullptr;
}

// Adam7: first column, first row, column step, row step of each pass.
constexpr uint8_t kPassCol0[7] = {0, 4, 0, 2, 0, 1, 0};
constexpr uint8_t kPassRow0[7] = {0, 0, 4, 0, 2, 0, 1};
constexpr uint8_t kPassColStep[7] = {8, 8, 4, 4, 2, 2, 1};
constexpr uint8_t kPassRowStep[7] = {8, 8, 8, 4, 4, 2, 2};

enum ChunkAction : uint8_t { kSkipChunk, kReadPalette, kReadTransparency };

}  // namespace

// The pass record of an interlaced decode.
struct PngPassState {
  uint32_t passWidth;
  uint32_t passHeight;
  uint32_t pass;
  uint32_t passRowLength;
  uint8_t* passBuffer;  // rows of passRowLength bytes, back to back
  uint32_t* argbRow;    // one pass row converted, before the scatter
};

struct QvbPngDecoder {
  int32_t width;
  int32_t height;
  uint32_t rowLength;      // bytes per image-buffer row
  uint32_t rowCounter;     // rows delivered in the current image or pass
  uint32_t paletteLength;  // bytes of the PLTE chunk
  uint32_t transparencyLength;
  uint32_t colorMode;      // of the image buffer: 0x4 once an interlaced decode ended
  uint8_t channels;
  uint8_t bytesPerPixel;
  uint8_t* palette;        // 768 bytes, zero past the PLTE data
  uint8_t* image;
  uint8_t* transparency;
  DTStream* stream;
  uint32_t firstIdatLength;
  uint8_t bitDepth, colorType, compressionMethod, filterMethod, interlaceMethod;
  uint32_t decoded;
  DRESULT decodeResult;

  // Work of the header parse and of the decode.
  uint32_t fileColorMode;
  uint64_t imageBytes;
  uint32_t chunkLength;
  uint32_t skipLeft;
  uint8_t chunkAction;     // what the data of the current chunk is for
  uint8_t chunkHead[kChunkHeadBytes];
  uint8_t ihdr[kIhdrDataBytes];
  uint8_t* rowTarget;      // buffer the delivered rows go to
  PngInflater* inflater;
  PngPassState* passState;
};

namespace {

inline uint32_t loadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---------------------------------------------------------------------------
// Row filters

// One filter over the output range [i0, i1) of a row; in[i - i0] is the
// filtered byte i. a (left) and c (upper left) are 0 for i below BPP.
template <uint32_t BPP>
void unfilterRange(uint8_t filterType, uint8_t* __restrict out, const uint8_t* __restrict prev,
                   const uint8_t* __restrict in, uint32_t i0, uint32_t i1, uint32_t bppRuntime) {
  const uint32_t bpp = BPP ? BPP : bppRuntime;
  in -= i0;
  uint32_t i = i0;
  const uint32_t head = i1 < bpp ? i1 : bpp;  // bytes without a left neighbour
  switch (filterType) {
    case 0:
      std::memcpy(out + i0, in + i0, i1 - i0);
      return;
    case 1:
      for (; i < head; ++i) out[i] = in[i];
      for (; i < i1; ++i) out[i] = uint8_t(in[i] + out[i - bpp]);
      return;
    case 2:
      if (!prev) {
        std::memcpy(out + i0, in + i0, i1 - i0);
        return;
      }
      for (; i < i1; ++i) out[i] = uint8_t(in[i] + prev[i]);
      return;
    case 3:
      if (!prev) {
        for (; i < head; ++i) out[i] = in[i];
        for (; i < i1; ++i) out[i] = uint8_t(in[i] + (out[i - bpp] >> 1));
        return;
      }
      for (; i < head; ++i) out[i] = uint8_t(in[i] + (prev[i] >> 1));
      for (; i < i1; ++i) out[i] = uint8_t(in[i] + ((int(out[i - bpp]) + int(prev[i])) >> 1));
      return;
    case 4:
      if (!prev) {  // b = c = 0: the predictor is a
        for (; i < head; ++i) out[i] = in[i];
        for (; i < i1; ++i) out[i] = uint8_t(in[i] + out[i - bpp]);
        return;
      }
      for (; i < head; ++i) out[i] = uint8_t(in[i] + prev[i]);  // a = c = 0: the predictor is b
      for (; i < i1; ++i) {
        const int a = out[i - bpp], b = prev[i], c = prev[i - bpp];
        const int pa = b > c ? b - c : c - b;
        const int pb = a > c ? a - c : c - a;
        const int t = a + b - 2 * c;
        const int pc = t < 0 ? -t : t;
        const int p = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = uint8_t(in[i] + p);
      }
      return;
    default:
      return;
  }
}

using UnfilterFn = void (*)(uint8_t, uint8_t*, const uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t);

UnfilterFn unfilterFor(uint32_t bpp) {
  switch (bpp) {
    case 1: return unfilterRange<1>;
    case 2: return unfilterRange<2>;
    case 3: return unfilterRange<3>;
    case 4: return unfilterRange<4>;
    case 6: return unfilterRange<6>;
    case 8: return unfilterRange<8>;
    default: return unfilterRange<0>;
  }
}

// A row of length bytes at window index start (mod windowSize), in one or
// two ranges.
DRESULT unfilterRow(uint8_t* out, uint8_t filterType, const uint8_t* window, uint32_t start,
                    const uint8_t* prev, uint32_t length, uint32_t bpp, uint32_t windowSize) {
  if (filterType > 4) return QVB_E_CORRUPT;
  const UnfilterFn fn = unfilterFor(bpp);
  const uint32_t s = start & (windowSize - 1);
  const uint32_t first = windowSize - s < length ? windowSize - s : length;
  fn(filterType, out, prev, window + s, 0, first, bpp);
  if (first < length) fn(filterType, out, prev, window, first, length, bpp);
  return QVB_OK;
}

// The inflater's delivery: one filtered row (type byte, then the row).
DRESULT pngDoScanline(void* context, const uint8_t* window, uint32_t start, uint32_t length, void* image) {
  QvbPngDecoder* d = static_cast<QvbPngDecoder*>(context);
  const uint32_t windowSize = qvpng::pngInflaterWindowSize(d->inflater);
  const uint32_t mask = windowSize - 1;
  const uint32_t n = length - 1;
  uint8_t* const out = static_cast<uint8_t*>(image) + uint64_t(d->rowCounter) * n;
  const uint8_t* const prev = d->rowCounter ? out - n : nullptr;
  const DRESULT r = unfilterRow(out, window[start & mask], window, (start + 1) & mask, prev, n,
                                d->bytesPerPixel, windowSize);
  if (r != QVB_OK) return r;
  ++d->rowCounter;
  return QVB_OK;
}

// ---------------------------------------------------------------------------
// Region copy

// What the readers need of a source: the picture, or one interlace pass.
struct SourceView {
  const uint8_t* pixels;
  uint32_t stride;
  DTSize size;
  uint32_t colorMode;
  uint8_t bitDepth;
  uint8_t colorType;
  const uint8_t* palette;
  const uint8_t* transparency;
  uint32_t transparencyLength;
};

// Whether and how a colour key applies; samples at the source depth.
struct ColourKey {
  bool active;
  uint32_t sample[3];
};

ColourKey keyOf(const SourceView& s) {
  ColourKey k{};
  if (s.colorMode == kModeArgb || !s.transparency) return k;
  const uint32_t mask = s.bitDepth == 16 ? 0xFFFFu : (1u << s.bitDepth) - 1;
  if (s.colorType == kGrey && s.transparencyLength == 2) {
    k.active = true;
    k.sample[0] = ((uint32_t(s.transparency[0]) << 8) | s.transparency[1]) & mask;
  } else if (s.colorType == kRgb && s.transparencyLength == 6) {
    k.active = true;
    for (int i = 0; i < 3; ++i)
      k.sample[i] = ((uint32_t(s.transparency[2 * i]) << 8) | s.transparency[2 * i + 1]) & mask;
  }
  return k;
}

// Alpha 0 for every output pixel whose source samples equal the key.
void applyKey(const SourceView& s, const ColourKey& k, uint8_t* out, int32_t outStride, const DTRect& rc,
              uint32_t factor) {
  for (int32_t r = 0; r < rc.height; ++r) {
    const uint8_t* row = s.pixels + uint64_t(factor) * uint64_t(rc.y + r) * s.stride;
    uint8_t* o = out + int64_t(r) * outStride;
    for (int32_t c = 0; c < rc.width; ++c) {
      const uint64_t px = uint64_t(factor) * uint64_t(rc.x + c);
      bool hit;
      if (s.colorType == kGrey) {
        uint32_t v;
        if (s.bitDepth == 16) {
          v = (uint32_t(row[2 * px]) << 8) | row[2 * px + 1];
        } else if (s.bitDepth == 8) {
          v = row[px];
        } else {
          const uint64_t bit = px * s.bitDepth;
          v = (row[bit >> 3] >> (8 - s.bitDepth - (bit & 7))) & ((1u << s.bitDepth) - 1);
        }
        hit = v == k.sample[0];
      } else if (s.bitDepth == 16) {
        const uint8_t* p = row + 6 * px;
        hit = ((uint32_t(p[0]) << 8 | p[1]) == k.sample[0]) && ((uint32_t(p[2]) << 8 | p[3]) == k.sample[1]) &&
              ((uint32_t(p[4]) << 8 | p[5]) == k.sample[2]);
      } else {
        const uint8_t* p = row + 3 * px;
        hit = p[0] == k.sample[0] && p[1] == k.sample[1] && p[2] == k.sample[2];
      }
      if (hit) o[4 * c] = 0;
    }
  }
}

using Reader = void (*)(QV_CANVAS_READ_ARGS);
using DepthReader = void (*)(QV_CANVAS_DEPTH_READ_ARGS);

// The packed-layout reader of a colour mode into the output mode.
Reader packedReader(uint32_t colorMode, bool ayuv) {
  switch (colorMode) {
    case 0x8: return ayuv ? CopyFromCanvas_rgb888_ayuv4444 : CopyFromCanvas_rgb888_argb8888;
    case 0x9: return ayuv ? CopyFromCanvas_rgb161616_ayuv4444 : CopyFromCanvas_rgb161616_argb8888;
    case 0x1002: return ayuv ? CopyFromCanvas_grayalpha88_ayuv : CopyFromCanvas_grayalpha88_argb;
    case 0x1005: return ayuv ? CopyFromCanvas_grayalpha1616_ayuv : CopyFromCanvas_grayalpha1616_argb;
    case 0x1004: return ayuv ? CopyFromCanvas_rgba8888_ayuv4444 : CopyFromCanvas_rgba8888_argb8888;
    case 0x1006: return ayuv ? CopyFromCanvas_rgba16161616_ayuv4444 : CopyFromCanvas_rgba16161616_argb8888;
    case kModeArgb: return ayuv ? CopyFromCanvas_argb8888_ayuv4444 : CopyFromCanvas_argb8888_argb8888;
    default: return nullptr;
  }
}

// Reads rc of the source (checked by the caller) into ARGB (ayuv false) or
// AYUV pixels.
void readRegion(const SourceView& s, uint8_t* out, int32_t outStride, const DTRect& rc, uint32_t factor,
                bool ayuv) {
  const uint8_t step = uint8_t(factor);
  const int32_t stride = int32_t(s.stride);
  const uint32_t pitch = uint32_t(outStride);
  if (s.colorType == kPalette && s.colorMode != kModeArgb) {
    (ayuv ? copyFromCanvas_color_ayuv4444_rev : copyFromCanvas_color_argb8888_rev)(
        s.pixels, out, pitch, &s.size, &rc, step, s.bitDepth, stride, s.palette, kPaletteBytes, s.transparency,
        s.transparencyLength);
    return;
  }
  if (s.colorType == kGrey && s.colorMode != kModeArgb) {
    const DepthReader read = ayuv ? CopyFromCanvas_gray_ayuv_rev : CopyFromCanvas_gray_argb_rev;
    read(s.pixels, out, pitch, &s.size, &rc, step, s.bitDepth, stride);
    return;
  }
  if (const Reader read = packedReader(s.colorMode, ayuv)) read(s.pixels, out, pitch, &s.size, &rc, step, stride);
}

void copyRegion(const SourceView& s, uint8_t* out, int32_t outStride, const DTRect& rc, uint32_t factor,
                uint32_t outMode) {
  if (outMode != kModeArgb && outMode != kModeAyuv) return;
  const ColourKey key = keyOf(s);
  if (!key.active) {
    readRegion(s, out, outStride, rc, factor, outMode == kModeAyuv);
    return;
  }
  readRegion(s, out, outStride, rc, factor, false);
  applyKey(s, key, out, outStride, rc, factor);
  if (outMode != kModeAyuv) return;
  // Convert the keyed ARGB pixels in place, a piece at a time.
  constexpr int32_t kPiece = 256;
  uint32_t tmp[kPiece];
  for (int32_t r = 0; r < rc.height; ++r) {
    uint8_t* o = out + int64_t(r) * outStride;
    for (int32_t c = 0; c < rc.width; c += kPiece) {
      const int32_t n = rc.width - c < kPiece ? rc.width - c : kPiece;
      std::memcpy(tmp, o + 4 * c, size_t(n) * 4);
      const DTSize size{n, 1};
      const DTRect all{0, 0, n, 1};
      CopyFromCanvas_argb8888_ayuv4444(tmp, o + 4 * c, uint32_t(n) * 4, &size, &all, 1, n * 4);
    }
  }
}

SourceView pictureView(const QvbPngDecoder* d) {
  SourceView s{};
  s.pixels = d->image;
  s.stride = d->rowLength;
  s.size = DTSize{d->width, d->height};
  s.colorMode = d->colorMode;
  s.bitDepth = d->bitDepth;
  s.colorType = d->colorType;
  s.palette = d->palette;
  s.transparency = d->transparency;
  s.transparencyLength = d->transparencyLength;
  return s;
}

// ---------------------------------------------------------------------------
// Header parse

// Reads exactly n bytes into dst; 18 when the stream ends first.
DRESULT readExact(DTStream* s, uint8_t* dst, uint32_t n) {
  if (n == 0) return QVB_OK;
  dtstream_readRequest(s, n);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_readLock(s, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK) {
    dtstream_readRelease(s, len);
    return r == QVB_E_STREAM_END ? QVB_E_UNEXPECTED_END : r;
  }
  std::memcpy(dst, p, n);
  dtstream_readRelease(s, n);
  return QVB_OK;
}

// Skips d->skipLeft bytes in pieces.
DRESULT skipBytes(QvbPngDecoder* d) {
  while (d->skipLeft) {
    const uint32_t n = d->skipLeft < kSkipPiece ? d->skipLeft : kSkipPiece;
    dtstream_readRequest(d->stream, n);
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    const DRESULT r = dtstream_readLock(d->stream, &p, &len);
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    dtstream_readRelease(d->stream, len);
    if (r != QVB_OK) return r == QVB_E_STREAM_END ? QVB_E_UNEXPECTED_END : r;
    d->skipLeft -= n;
  }
  return QVB_OK;
}

DRESULT checkSignature(QvbPngDecoder* d) {
  uint8_t head[sizeof pngHeader];
  const DRESULT r = readExact(d->stream, head, sizeof head);
  if (r == QVB_E_UNEXPECTED_END) return QVB_E_CORRUPT;  // shorter than a PNG header
  if (r != QVB_OK) return r;
  return std::memcmp(head, pngHeader, sizeof head) == 0 ? QVB_OK : QVB_E_CORRUPT;
}

// IHDR fields and every buffer size, checked before anything is allocated.
DRESULT takeIhdr(QvbPngDecoder* d) {
  const uint32_t w = loadBE32(d->ihdr), h = loadBE32(d->ihdr + 4);
  if (w == 0 || h == 0 || w > kMaxDimension || h > kMaxDimension) return QVB_E_CORRUPT;
  d->width = int32_t(w);
  d->height = int32_t(h);
  d->bitDepth = d->ihdr[8];
  d->colorType = d->ihdr[9];
  d->compressionMethod = d->ihdr[10];
  d->filterMethod = d->ihdr[11];
  d->interlaceMethod = d->ihdr[12];
  if (d->compressionMethod != 0 || d->filterMethod != 0) return QVB_E_UNSUPPORTED_CODING;
  const ConvertRow* row = findConversion(d->colorType, d->bitDepth);
  if (!row) return QVB_E_UNSUPPORTED_CODING;
  if (d->interlaceMethod > 1) return QVB_E_CORRUPT;
  d->channels = row->channels;
  d->colorMode = row->colorMode;
  d->fileColorMode = row->colorMode;
  const uint64_t bitsPerPixel = uint64_t(row->channels) * row->bitDepth;
  d->bytesPerPixel = uint8_t((bitsPerPixel + 7) / 8);
  const uint64_t packedRow = (uint64_t(w) * bitsPerPixel + 7) / 8;
  const uint64_t limit = QVB_DECODE_BUFFER_LIMIT;
  if (packedRow > limit) return QVB_E_NO_MEMORY;
  if (d->interlaceMethod == 1) {
    const uint64_t argbRow = uint64_t(w) * 4;
    const uint64_t passBuffer = (uint64_t(h) + 1) / 2 * packedRow;
    if (argbRow > limit || argbRow * h > limit || passBuffer > limit) return QVB_E_NO_MEMORY;
    d->rowLength = uint32_t(argbRow);
    d->imageBytes = argbRow * h;
  } else {
    if (packedRow * h > limit) return QVB_E_NO_MEMORY;
    d->rowLength = uint32_t(packedRow);
    d->imageBytes = packedRow * h;
  }
  return QVB_OK;
}

// Reads the chunk data of d->chunkLength bytes into a new owned buffer of
// at least `capacity` bytes, zero past the data, replacing *slot.
DRESULT readChunkInto(QvbPngDecoder* d, uint8_t** slot, uint32_t capacity) {
  uint8_t* fresh = static_cast<uint8_t*>(oslmem_alloc(capacity));
  if (!fresh) return QVB_E_NO_MEMORY;
  std::memset(fresh, 0, capacity);
  const DRESULT r = readExact(d->stream, fresh, d->chunkLength);
  if (r != QVB_OK) {  // a 1537 reads the chunk again on the next call
    oslmem_free(fresh);
    return r;
  }
  oslmem_free(*slot);
  *slot = fresh;
  return QVB_OK;
}

// One chunk head: decides what its data is for; *idat at the first IDAT.
DRESULT takeChunkHead(QvbPngDecoder* d, bool* idat) {
  *idat = false;
  d->chunkLength = loadBE32(d->chunkHead + 4);
  const uint8_t* type = d->chunkHead + 8;
  if (d->chunkLength > kMaxChunkLength) return QVB_E_CORRUPT;
  d->chunkAction = kSkipChunk;
  d->skipLeft = d->chunkLength;
  if (std::memcmp(type, "IDAT", 4) == 0) {
    d->firstIdatLength = d->chunkLength;
    *idat = true;
    return QVB_OK;
  }
  if (std::memcmp(type, "IEND", 4) == 0) return QVB_E_CORRUPT;
  if (std::memcmp(type, "PLTE", 4) == 0) {
    if (d->chunkLength % 3 != 0 || d->chunkLength > kPaletteBytes) return QVB_E_CORRUPT;
    d->chunkAction = kReadPalette;
  } else if (std::memcmp(type, "tRNS", 4) == 0 && d->chunkLength >= 1 && d->chunkLength <= kMaxTransparency) {
    d->chunkAction = kReadTransparency;
  }
  if (d->chunkAction != kSkipChunk) d->skipLeft = 0;
  return QVB_OK;
}

// The data of the current chunk: a PLTE or kept tRNS is read (replacing the
// earlier one), any other is skipped.
DRESULT takeChunkData(QvbPngDecoder* d) {
  switch (d->chunkAction) {
    case kReadPalette: {
      const DRESULT r = readChunkInto(d, &d->palette, kPaletteBytes);
      if (r == QVB_OK) d->paletteLength = d->chunkLength;
      return r;
    }
    case kReadTransparency: {
      const DRESULT r = readChunkInto(d, &d->transparency, d->chunkLength);
      if (r == QVB_OK) d->transparencyLength = d->chunkLength;
      return r;
    }
    default:
      return skipBytes(d);
  }
}

void destroyDecoderResource(void* p) { qvbpng_destroyDecoder(static_cast<QvbPngDecoder*>(p)); }

// ---------------------------------------------------------------------------
// Decode

void freePassState(QvbPngDecoder* d) {
  if (PngPassState* ps = d->passState) {
    oslmem_free(ps->passBuffer);
    oslmem_free(ps->argbRow);
    oslmem_free(ps);
    d->passState = nullptr;
  }
}

// Sets up pass p; false when it is empty.
bool beginPass(QvbPngDecoder* d, uint32_t p) {
  PngPassState* ps = d->passState;
  const uint32_t w = uint32_t(d->width), h = uint32_t(d->height);
  d->rowCounter = 0;
  ps->pass = p;
  if (kPassCol0[p] >= w || kPassRow0[p] >= h) return false;
  ps->passWidth = (w - 1 + kPassColStep[p] - kPassCol0[p]) / kPassColStep[p];
  ps->passHeight = (h - 1 + kPassRowStep[p] - kPassRow0[p]) / kPassRowStep[p];
  ps->passRowLength = uint32_t((uint64_t(ps->passWidth) * d->channels * d->bitDepth + 7) / 8);
  return true;
}

// Converts the delivered rows of the current pass and scatters them into
// the image buffer as ARGB pixels.
void scatterPass(QvbPngDecoder* d) {
  PngPassState* ps = d->passState;
  if (!ps || ps->passWidth == 0) return;
  const uint32_t p = ps->pass;
  SourceView s = pictureView(d);
  s.pixels = ps->passBuffer;
  s.stride = ps->passRowLength;
  s.size = DTSize{int32_t(ps->passWidth), int32_t(ps->passHeight)};
  s.colorMode = d->fileColorMode;
  const uint32_t rows = d->rowCounter < ps->passHeight ? d->rowCounter : ps->passHeight;
  for (uint32_t r = 0; r < rows; ++r) {
    const DTRect rc{0, int32_t(r), int32_t(ps->passWidth), 1};
    copyRegion(s, reinterpret_cast<uint8_t*>(ps->argbRow), int32_t(ps->passWidth * 4), rc, 1, kModeArgb);
    uint32_t* dst = reinterpret_cast<uint32_t*>(d->image + (uint64_t(kPassRow0[p]) + uint64_t(r) * kPassRowStep[p]) *
                                                               d->rowLength) +
                    kPassCol0[p];
    const uint32_t step = kPassColStep[p];
    for (uint32_t c = 0; c < ps->passWidth; ++c) dst[uint64_t(c) * step] = ps->argbRow[c];
  }
  ps->passWidth = 0;  // scattered
}

DRESULT allocateDecodeBuffers(QvbPngDecoder* d) {
  if (!d->image && oslmem_allocReset(size_t(d->imageBytes), reinterpret_cast<void**>(&d->image)) != QVB_OK)
    return QVB_E_NO_MEMORY;
  if (d->interlaceMethod != 1) {
    d->rowTarget = d->image;
    return QVB_OK;
  }
  if (d->passState) return QVB_OK;
  PngPassState* ps = nullptr;
  if (oslmem_allocReset(sizeof(PngPassState), reinterpret_cast<void**>(&ps)) != QVB_OK) return QVB_E_NO_MEMORY;
  d->passState = ps;
  const uint64_t packedRow = (uint64_t(uint32_t(d->width)) * d->channels * d->bitDepth + 7) / 8;
  const uint64_t passBytes = (uint64_t(uint32_t(d->height)) + 1) / 2 * packedRow;
  if (oslmem_allocReset(size_t(passBytes), reinterpret_cast<void**>(&ps->passBuffer)) != QVB_OK)
    return QVB_E_NO_MEMORY;
  ps->argbRow = static_cast<uint32_t*>(oslmem_alloc(size_t(uint32_t(d->width)) * 4));
  if (!ps->argbRow) return QVB_E_NO_MEMORY;
  d->rowTarget = ps->passBuffer;
  return QVB_OK;
}

DRESULT createInflater(qvbcrt* registry, QvbPngDecoder* d) {
  return pngCreateInflater(registry, d->stream, d->firstIdatLength, pngDoScanline, d, &d->inflater);
}

// Inflates the rows of the whole picture or of the current pass.
DRESULT inflateRows(qvbcrt* registry, QvbPngDecoder* d) {
  uint64_t rows = uint64_t(uint32_t(d->height));
  uint32_t rowBytes = d->rowLength;
  if (d->passState) {
    rows = d->passState->passHeight;
    rowBytes = d->passState->passRowLength;
  }
  return pngInflate(registry, rows * (uint64_t(rowBytes) + 1), rowBytes + 1, d->rowTarget, d->inflater);
}

// The resumable body of the decode; its caller ends the decode.
DRESULT decodeSteps(qvbcrt* registry, QvbPngDecoder* d) {
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  QVB_RESUME_BEGIN(f);
  if (DRESULT r = allocateDecodeBuffers(d); r != QVB_OK) return f.finish(r);
  d->rowCounter = 0;
  QVB_AWAIT(f, createInflater(registry, d));
  if (!d->passState) {
    QVB_AWAIT(f, inflateRows(registry, d));
  } else {
    for (d->passState->pass = 0; d->passState->pass < 7; ++d->passState->pass) {
      if (!beginPass(d, d->passState->pass)) continue;
      QVB_AWAIT(f, inflateRows(registry, d));
      scatterPass(d);
    }
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

void endDecode(QvbPngDecoder* d, DRESULT result) {
  if (d->passState) {
    if (d->image) scatterPass(d);  // the rows of a pass cut short
    freePassState(d);
  }
  if (d->interlaceMethod == 1) {
    d->colorMode = kModeArgb;
    d->channels = 4;
  }
  pngDestroyInflater(d->inflater);
  d->inflater = nullptr;
  d->rowTarget = nullptr;
  d->decoded = 1;
  d->decodeResult = result;
}

}  // namespace

namespace qvpng {
DRESULT pngInverseFilterRow(uint8_t* out, uint8_t filterType, const uint8_t* window, uint32_t start,
                            const uint8_t* previousRow, uint32_t length, uint32_t bytesPerPixel,
                            uint32_t windowSize) {
  if (!out || !window || bytesPerPixel == 0 || windowSize == 0 || (windowSize & (windowSize - 1)))
    return QVB_E_BAD_ARG;
  return unfilterRow(out, filterType, window, start, previousRow, length, bytesPerPixel, windowSize);
}
}  // namespace qvpng

// ---------------------------------------------------------------------------
// Interface

DRESULT qvbpng_checkIfPng(DTStream* stream, qvbbool* flagOut) {
  if (!stream || !flagOut) return QVB_E_BAD_ARG;
  *flagOut = 0;
  dtstream_readRequest(stream, sizeof pngHeader);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_readLock(stream, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r == QVB_OK && std::memcmp(p, pngHeader, sizeof pngHeader) == 0) *flagOut = 1;
  dtstream_readRelease(stream, 0);
  return r;
}

DRESULT qvbpng_createDecoder(qvbcrt* registry, DTStream* stream, QvbPngDecoder** decoderOut) {
  if (decoderOut) *decoderOut = nullptr;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  if (!stream || !decoderOut) return f.finish(QVB_E_BAD_ARG);
  QvbPngDecoder* d = nullptr;
  if (DRESULT r = f.state(&d, destroyDecoderResource); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  d->decodeResult = QVB_OK;
  d->stream = stream;
  QVB_AWAIT(f, checkSignature(d));
  dtstream_setByteOrder(stream, 2);
  QVB_AWAIT(f, readExact(stream, d->ihdr, kIhdrDataBytes));
  if (DRESULT r = takeIhdr(d); r != QVB_OK) return f.finish(r);
  for (;;) {
    QVB_AWAIT(f, readExact(stream, d->chunkHead, kChunkHeadBytes));
    {
      bool idat = false;
      if (DRESULT r = takeChunkHead(d, &idat); r != QVB_OK) return f.finish(r);
      if (idat) break;
    }
    QVB_AWAIT(f, takeChunkData(d));
  }
  QVB_RESUME_END(f);
  *decoderOut = static_cast<QvbPngDecoder*>(f.disown());
  return f.finish(QVB_OK);
}

DRESULT qvbpng_decodeImage(qvbcrt* registry, QvbPngDecoder* decoder) {
  if (!decoder) return QVB_E_BAD_ARG;
  if (decoder->decoded) return decoder->decodeResult;
  if (decoder->colorType == kPalette && !decoder->palette) return QVB_E_UNSUPPORTED_CODING;
  const DRESULT r = decodeSteps(registry, decoder);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (!registry && r == QVB_E_BAD_ARG) return r;  // nothing started
  endDecode(decoder, r);
  return r;
}

DRESULT qvbpng_getRegionScaled(const QvbPngDecoder* d, void* out, int32_t outStride, const DTRect* rect,
                               int32_t factor, uint32_t outMode) {
  if (!d || !out || !rect) return QVB_E_BAD_ARG;
  if (!d->decoded || (d->decodeResult != QVB_OK && d->decodeResult != QVB_E_UNEXPECTED_END) || !d->image)
    return QVB_E_WRONG_STATE;
  if (factor < 1 || factor > 255) return QVB_E_BAD_ARG;
  const int64_t reducedW = (int64_t(d->width) + factor - 1) / factor;
  const int64_t reducedH = (int64_t(d->height) + factor - 1) / factor;
  const DTRect& rc = *rect;
  if (rc.x < 0 || rc.y < 0 || rc.width < 0 || rc.height < 0 || int64_t(rc.x) + rc.width > reducedW ||
      int64_t(rc.y) + rc.height > reducedH)
    return QVB_E_BAD_ARG;
  if (rc.width == 0 || rc.height == 0) return QVB_OK;
  if (int64_t(outStride) < int64_t(rc.width) * 4) return QVB_E_BAD_ARG;
  copyRegion(pictureView(d), static_cast<uint8_t*>(out), outStride, rc, uint32_t(factor), outMode);
  return QVB_OK;
}

void qvbpng_destroyDecoder(QvbPngDecoder* decoder) {
  if (!decoder) return;
  freePassState(decoder);
  pngDestroyInflater(decoder->inflater);
  oslmem_free(decoder->image);
  oslmem_free(decoder->palette);
  oslmem_free(decoder->transparency);
  oslmem_free(decoder);
}

DRESULT qvbpng_getImageDimension(const QvbPngDecoder* d, int32_t* width, int32_t* height) {
  if (!d || !width || !height) return QVB_E_BAD_ARG;
  *width = d->width;
  *height = d->height;
  return QVB_OK;
}
uint32_t qvbpng_getColorMode(const QvbPngDecoder* d) {
  if (!d) return 0;
  const ConvertRow* row = findConversion(d->colorType, d->bitDepth);
  return row ? row->colorMode : 0;
}
uint32_t qvbpng_getPaletteSize(const QvbPngDecoder* d) { return d ? d->paletteLength : 0; }
const uint8_t* qvbpng_getPalette(const QvbPngDecoder* d) { return d ? d->palette : nullptr; }
uint32_t qvbpng_getTransparencyLength(const QvbPngDecoder* d) { return d ? d->transparencyLength : 0; }
const uint8_t* qvbpng_getTransparency(const QvbPngDecoder* d) { return d ? d->transparency : nullptr; }
const uint8_t* qvbpng_getImage(const QvbPngDecoder* d) { return d ? d->image : nullptr; }
qvbbool qvbpng_hasAlpha(const QvbPngDecoder* d) {
  if (!d) return 0;
  return (d->colorType == kGreyAlpha || d->colorType == kRgba || d->transparency) ? 1 : 0;
}
qvbbool qvbpng_isInterlaced(const QvbPngDecoder* d) { return d && d->interlaceMethod == 1 ? 1 : 0; }
