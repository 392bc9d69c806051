// TIFF strips into one pixel buffer, and reduced rectangles cut out of it.
//
// The buffer holds height rows of ceil(width x bits per pixel / 8) bytes
// (TIFF pads every row to a byte). Every byte that no strip writes is
// zeroed (the rest of a short strip, the strips after a cut, missing
// strips, the spare bytes), so a cut file shows zeros rather than heap
// contents, without clearing the whole buffer before it is overwritten. Strip k lands at k x rows per strip x row length and
// writes at most min(its byte count, its expected bytes): rows per strip
// bound every strip, so nothing a file says writes past the picture. Byte-
// run (PackBits) output is cut at the strip's expected bytes. What is hard:
// strips are read in pieces that may each answer 1537, and a byte-run
// control byte, its literal bytes or its repeated byte may fall in
// different pieces; the run state lives in the level's state struct and a
// piece is taken whole once it is locked, so a resumed call only ever
// repeats the lock. White-is-zero pictures are inverted piece by piece as
// they are written, so rows that no strip reaches stay zero.
#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvb/codecs/tiff/qvbtiff_internal.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace qv::tiff {
namespace {

constexpr uint32_t kCompressionPackBits = 32773;
constexpr uint32_t kSpareBytes = 256;
// Bytes asked of the stream at a time for strip data.
constexpr uint32_t kPiece = 256u << 10;
constexpr uint32_t kModeArgb = 0x4;
constexpr uint32_t kModeAyuv = 0x40;
constexpr uint32_t kMaxFactor = 128;

// Colour modes by pixel type.
constexpr uint32_t kColorModes[9] = {0x200, 0x800, 0x1000, 0, 0x8000, 0x1001, 0x8, 0x1004, 0x8};

struct DecodeState {
  uint32_t strip;      // strip being read
  uint32_t strips;     // strips that reach into the picture
  bool inStrip;        // its offset is sought and its bounds are set
  uint32_t inLeft;     // stream bytes of the strip still to read
  uint32_t piece;      // length of the open request
  uint64_t out;        // next output byte
  uint64_t outEnd;     // end of the strip's output
  uint32_t literal;    // byte-run literal bytes still to copy
  uint32_t repeat;     // byte-run repeat count waiting for its byte
  bool cut;            // some rows were not covered: the decode reports 18
};

void destroyDecoderResource(void* p) { qvbtiff_destroyDecoder(static_cast<QvbTiffDecoder*>(p)); }

void invert(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(~p[i]);
}

// Byte-run decoding of one locked piece; returns the bytes consumed. Stops
// when the strip's output is complete.
uint32_t unpackBits(DecodeState* st, uint8_t* pixels, const uint8_t* in, uint32_t n) {
  const uint8_t* p = in;
  const uint8_t* const end = in + n;
  uint8_t* out = pixels + st->out;
  uint8_t* const outEnd = pixels + st->outEnd;
  while (p < end && out < outEnd) {
    if (st->literal) {
      size_t c = st->literal;
      if (c > size_t(end - p)) c = size_t(end - p);
      if (c > size_t(outEnd - out)) c = size_t(outEnd - out);
      std::memcpy(out, p, c);
      out += c;
      p += c;
      st->literal -= uint32_t(c);
    } else if (st->repeat) {
      size_t c = st->repeat;
      if (c > size_t(outEnd - out)) c = size_t(outEnd - out);
      std::memset(out, *p++, c);
      out += c;
      st->repeat = 0;
    } else {
      const int8_t control = int8_t(*p++);
      if (control >= 0) st->literal = uint32_t(control) + 1;
      else if (control != -128) st->repeat = uint32_t(1 - control);
    }
  }
  st->out = uint64_t(out - pixels);
  return uint32_t(p - in);
}

// Reads what remains of the current strip: -255 when it is done, 1537 to be
// called again, 18 when the data ends (stream or byte-run input).
DRESULT readStrip(QvbTiffDecoder* dec, DecodeState* st, DTStream* s) {
  const QvbTiffHeader* h = dec->header;
  const bool packBits = h->compression == kCompressionPackBits;
  if (!st->inStrip) {
    const uint64_t rowLength = h->rowLength;
    const uint64_t first = uint64_t(st->strip) * h->rowsPerStrip;
    uint64_t rows = h->height - first;
    if (rows > h->rowsPerStrip) rows = h->rowsPerStrip;
    st->out = first * rowLength;
    st->outEnd = st->out + rows * rowLength;
    const uint32_t offset = h->stripOffsets[st->strip];
    uint64_t in = h->stripByteCounts[st->strip];
    // Uncompressed data is cut at the strip's expected bytes; the rest of a
    // byte count past the end of a 32-bit stream cannot be there.
    if (!packBits && in > st->outEnd - st->out) in = st->outEnd - st->out;
    if (in > uint64_t(UINT32_MAX) - offset) in = uint64_t(UINT32_MAX) - offset;
    st->inLeft = uint32_t(in);
    st->literal = 0;
    st->repeat = 0;
    st->piece = 0;
    if (const DRESULT r = moveTo(s, offset); r != QVB_OK) return r;
    st->inStrip = true;
  }
  while (st->out < st->outEnd && st->inLeft > 0) {
    if (st->piece == 0) {
      st->piece = st->inLeft < kPiece ? st->inLeft : kPiece;
      dtstream_readRequest(s, st->piece);
    }
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    const DRESULT r = dtstream_readLock(s, &p, &n);
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
    if (n > st->piece) n = st->piece;
    const uint64_t before = st->out;
    uint32_t used;
    if (packBits) {
      used = unpackBits(st, dec->pixels, p, n);
    } else {
      if (n) std::memcpy(dec->pixels + st->out, p, n);
      st->out += n;
      used = n;
    }
    if (h->photometric == 0) invert(dec->pixels + before, size_t(st->out - before));
    dtstream_readRelease(s, n);
    st->inLeft -= used;  // a byte-run strip whose output is complete drops the rest
    st->piece = 0;
    if (r == QVB_E_STREAM_END) {
      dtstream_abort(s);
      return QVB_E_UNEXPECTED_END;
    }
  }
  st->inStrip = false;
  if (st->out < st->outEnd) {
    std::memset(dec->pixels + st->out, 0, size_t(st->outEnd - st->out));
    // The byte count ran out first: a cut byte-run strip ends the decode; a
    // short uncompressed strip leaves its last rows zero.
    if (packBits) return QVB_E_UNEXPECTED_END;
    st->cut = true;
  }
  return QVB_OK;
}

// The strip step of the decode loop: a cut stops the decode with 18 and the
// picture kept as read.
DRESULT stripStep(QvbTiffDecoder* dec, DecodeState* st, DTStream* s) {
  const DRESULT r = readStrip(dec, st, s);
  if (r == QVB_E_UNEXPECTED_END) {
    // This strip's rest and every later strip stay zero.
    std::memset(dec->pixels + st->out, 0, size_t(dec->pixelBytes - st->out));
    dec->decoded = 1;
    dec->result = QVB_E_UNEXPECTED_END;
  } else if (r != QVB_OK && r != QVB_E_STREAM_MORE_DATA) {
    // A failed decode leaves no half-written buffer behind.
    oslmem_free(dec->pixels);
    dec->pixels = nullptr;
  }
  return r;
}

// Sizes and allocates the zeroed pixel buffer.
DRESULT preparePixels(QvbTiffDecoder* dec, DecodeState* st) {
  QvbTiffHeader* h = dec->header;
  const uint64_t rowLength = (uint64_t(h->width) * h->bitsPerPixel + 7) / 8;
  const uint64_t size = rowLength * h->height;
  if (size == 0) return QVB_E_CORRUPT;
  if (size + kSpareBytes > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  oslmem_free(dec->pixels);
  dec->pixels = static_cast<uint8_t*>(oslmem_alloc(size_t(size + kSpareBytes)));
  if (!dec->pixels) return QVB_E_NO_MEMORY;
  std::memset(dec->pixels + size, 0, kSpareBytes);
  dec->pixelBytes = uint32_t(size);
  h->rowLength = uint32_t(rowLength);
  // Strips past the picture are ignored; rows of missing strips stay zero.
  const uint64_t needed = (uint64_t(h->height) + h->rowsPerStrip - 1) / h->rowsPerStrip;
  st->strips = h->stripOffsetCount < needed ? h->stripOffsetCount : uint32_t(needed);
  if (st->strips < needed) {
    st->cut = true;
    const uint64_t covered = uint64_t(st->strips) * h->rowsPerStrip * rowLength;
    std::memset(dec->pixels + covered, 0, size_t(size - covered));
  }
  return QVB_OK;
}

}  // namespace
}  // namespace qv::tiff

using namespace qv::tiff;

QV_API DRESULT qvbtiff_createDecoder(qvbcrt* crt, DTStream* stream, QvbTiffDecoder** out) {
  if (!stream || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  QvbTiffDecoder* dec = nullptr;
  if (const DRESULT r = f.state(&dec, destroyDecoderResource); r != QVB_OK) return f.finish(r);
  if (!f.resumed()) {
    dec->stream = stream;
    dec->result = QVB_OK;
    f.setLabel(1);
  }
  const DRESULT r = qvbtiff_parseHeader(crt, stream, &dec->header);
  if (r == QVB_E_STREAM_MORE_DATA) return f.suspend(r);
  if (r != QVB_OK && r != QVB_E_UNEXPECTED_END) return f.finish(r);
  dec->result = r;
  f.disown();
  *out = dec;
  return f.finish(QVB_OK);
}

QV_API DRESULT qvbtiff_decodeImage(qvbcrt* crt, QvbTiffDecoder* dec) {
  if (!dec || !dec->header) return QVB_E_BAD_ARG;
  if (dec->decoded) return dec->result;
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  DecodeState* st = nullptr;
  if (const DRESULT r = f.state(&st); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  if (const DRESULT r = preparePixels(dec, st); r != QVB_OK) return f.finish(r);
  for (st->strip = 0; st->strip < st->strips; ++st->strip) QVB_AWAIT(f, stripStep(dec, st, dec->stream));
  QVB_RESUME_END(f);
  dec->decoded = 1;
  dec->result = st->cut ? QVB_E_UNEXPECTED_END : QVB_OK;
  return f.finish(dec->result);
}

namespace {

using Reader = void (*)(QV_CANVAS_READ_ARGS);
using DepthReader = void (*)(QV_CANVAS_DEPTH_READ_ARGS);
using PaletteReader = void (*)(QV_CANVAS_PALETTE_ARGS);

struct Readers {
  DepthReader grey;
  PaletteReader palette4, palette8;
  Reader rgb, rgba, rgbx;
};
constexpr Readers kArgbReaders = {CopyFromCanvas_gray_argb_rev, CopyFromCanvas_color16_argb8888_rev,
                                  CopyFromCanvas_color256_argb8888, CopyFromCanvas_rgb888_argb8888,
                                  CopyFromCanvas_rgba8888_argb8888, CopyFromCanvas_rgbe8888_argb8888};
constexpr Readers kAyuvReaders = {CopyFromCanvas_gray_ayuv_rev, CopyFromCanvas_color16_ayuv4444_rev,
                                  CopyFromCanvas_color256_ayuv4444, CopyFromCanvas_rgb888_ayuv4444,
                                  CopyFromCanvas_rgba8888_ayuv4444, CopyFromCanvas_rgbe8888_ayuv4444};

}  // namespace

QV_API DRESULT qvbtiff_getRegionScaled(const QvbTiffDecoder* dec, void* pixels, int32_t stride, const DTRect* rect,
                                       uint32_t factor, uint32_t mode) {
  if (!dec || !dec->header || !pixels || !rect) return QVB_E_BAD_ARG;
  const QvbTiffHeader* h = dec->header;
  if (rect->width < 1 || rect->height < 1 || int64_t(stride) < 4 * int64_t(rect->width)) return QVB_E_BAD_ARG;
  if (h->pixelType > QVBTIFF_RGBX || h->pixelType == QVBTIFF_GREY_MULTI) return QVB_E_NOT_SUPPORTED;
  if (mode != kModeArgb && mode != kModeAyuv) return QVB_E_BAD_ARG;
  if (factor < 1 || factor > kMaxFactor) return QVB_E_BAD_ARG;
  if (h->pixelType == QVBTIFF_RGB && stride % 4 != 0) return QVB_E_BAD_ARG;
  // The rectangle must lie inside the reduced picture.
  const int64_t reducedW = (int64_t(h->width) + factor - 1) / factor;
  const int64_t reducedH = (int64_t(h->height) + factor - 1) / factor;
  if (rect->x < 0 || rect->y < 0 || int64_t(rect->x) + rect->width > reducedW ||
      int64_t(rect->y) + rect->height > reducedH)
    return QVB_E_BAD_ARG;
  if (!dec->decoded || !dec->pixels) return QVB_E_NOT_READY;

  const Readers& rd = mode == kModeArgb ? kArgbReaders : kAyuvReaders;
  const DTSize size = {int32_t(h->width), int32_t(h->height)};
  const uint32_t pitch = uint32_t(stride);
  const int32_t rowLength = int32_t(h->rowLength);
  const uint8_t step = uint8_t(factor);
  const uint8_t* src = dec->pixels;
  switch (h->pixelType) {
    case QVBTIFF_GREY1:
    case QVBTIFF_GREY4:
    case QVBTIFF_GREY8:
      rd.grey(src, pixels, pitch, &size, rect, step, uint8_t(h->bitsPerPixel), rowLength);
      break;
    case QVBTIFF_PALETTE4:
      rd.palette4(src, pixels, pitch, &size, rect, step, rowLength, h->colorMap, h->colorMapSize);
      break;
    case QVBTIFF_PALETTE8:
      rd.palette8(src, pixels, pitch, &size, rect, step, rowLength, h->colorMap, h->colorMapSize);
      break;
    case QVBTIFF_RGB: rd.rgb(src, pixels, pitch, &size, rect, step, rowLength); break;
    case QVBTIFF_RGBA: rd.rgba(src, pixels, pitch, &size, rect, step, rowLength); break;
    default: rd.rgbx(src, pixels, pitch, &size, rect, step, rowLength); break;
  }
  return QVB_OK;
}

QV_API uint32_t qvbtiff_getImageWidth(const QvbTiffDecoder* dec) {
  return dec && dec->header ? dec->header->width : 0;
}
QV_API uint32_t qvbtiff_getImageHeight(const QvbTiffDecoder* dec) {
  return dec && dec->header ? dec->header->height : 0;
}
QV_API uint32_t qvbtiff_getColorMode(const QvbTiffDecoder* dec) {
  if (!dec || !dec->header || dec->header->pixelType > QVBTIFF_RGBX) return 0;
  return kColorModes[dec->header->pixelType];
}
QV_API uint32_t qvbtiff_getDecoderBpp(const QvbTiffDecoder* dec) {
  return dec && dec->header ? dec->header->bitsPerPixel : 0;
}
QV_API const uint8_t* qvbtiff_getColorMap(const QvbTiffDecoder* dec) {
  return dec && dec->header ? dec->header->colorMap : nullptr;
}
QV_API uint32_t qvbtiff_getColorMapSize(const QvbTiffDecoder* dec) {
  return dec && dec->header && dec->header->colorMap ? dec->header->colorMapSize : 0;
}

QV_API void qvbtiff_freeHeader(QvbTiffHeader* h) {
  if (!h) return;
  oslmem_free(h->stripOffsets);
  oslmem_free(h->stripByteCounts);
  oslmem_free(h->bitsPerSample);
  oslmem_free(h->colorMap);
  oslmem_free(h->extraSamples);
  oslmem_free(h);
}

QV_API void qvbtiff_destroyDecoder(QvbTiffDecoder* dec) {
  if (!dec) return;
  qvbtiff_freeHeader(dec->header);
  oslmem_free(dec->pixels);
  oslmem_free(dec);
}
