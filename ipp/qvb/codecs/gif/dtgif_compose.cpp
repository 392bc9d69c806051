// GIF frame composition: builds the logical screen's canvas up to the
// selected frame, one frame stage per call, with the disposal methods, the
// save buffer of disposal 3, transparency and local colour tables.
//
// What is hard: the machine is stepped by iterators that callers abort,
// replace and re-prepare at any point, while the region decoder that uses it
// can be destroyed under it. The invariants that keep it sound:
//  - the canvas never claims a frame it does not show: a composition that
//    fails, is abandoned behind the selected frame, or loses a buffer it
//    needs starts again from frame 0 with a fresh registry;
//  - the canvas under a disposal-3 frame is saved when the frame is set up,
//    before anything of it is decoded into the canvas, and a restore only
//    happens from a save buffer that exists;
//  - every buffer is sized in 64 bits against the decode-buffer limit
//    before it is allocated, and every draw is clipped to the canvas.
// In ARGB mode (the codec's compose flag) each pixel is drawn once through a
// 256-entry table of ready A, R, G, B words, the transparent index mapping
// to 0 and skipped when drawing over kept content.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/gif/dtgif_internal.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace qv::gif {
namespace {

constexpr std::uint32_t kDisposalKeep = 1;
constexpr std::uint32_t kDisposalBackground = 2;
constexpr std::uint32_t kDisposalPrevious = 3;
constexpr std::uint32_t kPaletteBytes = 768;
constexpr std::int32_t kMaxFactor = 128;
constexpr std::int32_t kColorModeArgb = 0x4;
constexpr std::int32_t kColorModeAyuv = 0x40;

struct Area {
  std::uint32_t left, top, width, height;
};

// A rectangle of the codec's frame clipped to the canvas.
Area frameArea(const GifComposer* c, std::uint32_t f) {
  const QvbGifDecoder* d = c->codec;
  DTRect r{};
  qvbgif_getFrameViewport(d, f, &r);
  const std::uint32_t W = qvbgif_getGlobalImageWidth(d), H = qvbgif_getGlobalImageHeight(d);
  const auto left = std::uint32_t(r.x), top = std::uint32_t(r.y);
  const std::uint32_t w = left < W ? std::uint32_t(std::min<std::uint64_t>(std::uint32_t(r.width), W - left)) : 0;
  const std::uint32_t h = top < H ? std::uint32_t(std::min<std::uint64_t>(std::uint32_t(r.height), H - top)) : 0;
  return {left, top, w, h};
}

// Bytes of a width x height buffer, 0 when above the decode-buffer limit.
bool bufferBytes(std::uint64_t width, std::uint64_t height, std::uint32_t bpp, std::uint32_t* out) {
  const std::uint64_t bytes = width * height * bpp;
  if (bytes > QVB_DECODE_BUFFER_LIMIT) return false;
  *out = std::uint32_t(bytes);
  return true;
}

void freeFrameBuffer(GifComposer* c) {
  oslmem_free(c->frameBuffer);
  c->frameBuffer = nullptr;
  c->frameBufferSize = 0;
  c->useFrameBuffer = 0;
}

void freeSave(GifComposer* c) {
  oslmem_free(c->save);
  c->save = nullptr;
  c->saveSize = 0;
  c->savedLeft = c->savedTop = c->savedWidth = c->savedHeight = 0;
}

DRESULT fail(GifComposer* c, DRESULT r) {
  c->state = kStateComposeFailed;
  freeFrameBuffer(c);
  return r;
}

std::uint32_t screenWidth(const GifComposer* c) { return qvbgif_getGlobalImageWidth(c->codec); }

// Row copies between the canvas and a buffer of the area's size.
void copyArea(GifComposer* c, const Area& a, std::uint8_t* buffer, bool toCanvas) {
  const std::uint32_t b = c->bytesPerPixel;
  const std::size_t stride = std::size_t(screenWidth(c)) * b, row = std::size_t(a.width) * b;
  std::uint8_t* at = c->canvas + std::size_t(a.top) * stride + std::size_t(a.left) * b;
  for (std::uint32_t y = 0; y < a.height; ++y, at += stride, buffer += row) {
    if (toCanvas)
      std::memcpy(at, buffer, row);
    else
      std::memcpy(buffer, at, row);
  }
}

// Background fill of an area: transparent black in ARGB mode, else the
// background index, or frame f's transparent index when it has another.
void fillArea(GifComposer* c, const Area& a, std::uint32_t f) {
  std::uint8_t value = 0;
  if (c->bytesPerPixel == 1) {
    const std::int32_t t = qvbgif_getTransparencyIndex(c->codec, f);
    const std::uint32_t bg = qvbgif_getBackgroundColorIndex(c->codec);
    value = std::uint8_t(t >= 0 && std::uint32_t(t) != bg ? std::uint32_t(t) : bg);
  }
  const std::size_t stride = std::size_t(screenWidth(c)) * c->bytesPerPixel;
  const std::size_t row = std::size_t(a.width) * c->bytesPerPixel;
  std::uint8_t* at = c->canvas + std::size_t(a.top) * stride + std::size_t(a.left) * c->bytesPerPixel;
  for (std::uint32_t y = 0; y < a.height; ++y, at += stride) std::memset(at, value, row);
}

// A, R, G, B words of the 256 indices in memory order; the transparent
// index maps to 0.
void buildArgbTable(const std::uint8_t* map, std::int32_t transparent, std::uint32_t table[256]) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint8_t px[4] = {255, map[i * 3], map[i * 3 + 1], map[i * 3 + 2]};
    std::memcpy(&table[i], px, 4);
  }
  if (transparent >= 0) table[transparent] = 0;
}

// ARGB canvas decoded in place: every pixel's first byte is its index.
void expandInPlace(std::uint8_t* __restrict px, std::size_t count, const std::uint32_t* __restrict table) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = table[px[i * 4]];
    std::memcpy(px + i * 4, &v, 4);
  }
}

// Transparent pixels keep the canvas: a select, not a branch (optimised
// animations scatter them like noise).
template <bool kTransparent>
void drawArgbRow(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t n,
                 const std::uint32_t* __restrict table, std::uint8_t transparent) {
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t idx = src[std::size_t(i) * 4];
    std::uint32_t v = table[idx];
    if constexpr (kTransparent) {
      std::uint32_t old;
      std::memcpy(&old, dst + std::size_t(i) * 4, 4);
      const std::uint32_t keep = 0u - std::uint32_t(idx == transparent);
      v = (old & keep) | (v & ~keep);
    }
    std::memcpy(dst + std::size_t(i) * 4, &v, 4);
  }
}

void drawPaletteRow(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::uint32_t n,
                    std::uint8_t transparent) {
  for (std::uint32_t i = 0; i < n; ++i) dst[i] = src[i] == transparent ? dst[i] : src[i];
}

// Draws the frame buffer (frame width x height) onto the canvas at the
// frame's place, through the table in ARGB mode.
void drawFrameBuffer(GifComposer* c, std::uint32_t f, const std::uint32_t* table) {
  const std::uint32_t b = c->bytesPerPixel;
  const Area a = frameArea(c, f);
  const std::int32_t t = qvbgif_getTransparencyIndex(c->codec, f);
  const std::size_t src = std::size_t(qvbgif_getFrameWidth(c->codec, f)) * b;
  const std::size_t dst = std::size_t(screenWidth(c)) * b;
  const std::uint8_t* s = c->frameBuffer;
  std::uint8_t* d = c->canvas + std::size_t(a.top) * dst + std::size_t(a.left) * b;
  for (std::uint32_t y = 0; y < a.height; ++y, s += src, d += dst) {
    if (b == 4) {
      if (t >= 0)
        drawArgbRow<true>(s, d, a.width, table, std::uint8_t(t));
      else
        drawArgbRow<false>(s, d, a.width, table, 0);
    } else if (t >= 0) {
      drawPaletteRow(s, d, a.width, std::uint8_t(t));
    } else {
      std::memcpy(d, s, std::size_t(a.width));
    }
  }
}

// Where the current frame's pixels are decoded.
std::uint8_t* target(GifComposer* c) { return c->useFrameBuffer ? c->frameBuffer : c->canvas; }

// The frame is decoded (or known empty): put it in display order, draw it,
// and go on to the next frame or to the finished state.
DRESULT completeFrame(GifComposer* c) {
  const auto f = std::uint32_t(c->composed);
  QvbGifDecoder* d = c->codec;
  const bool empty = qvbgif_getFrameWidth(d, f) == 0 || qvbgif_getFrameHeight(d, f) == 0;
  if (!empty) {
    if (qvbgif_getImageType(d, f))
      if (const DRESULT r = qvbgif_deinterlaceImage(d, f, target(c)); r != QVB_OK) return fail(c, r);
    std::uint32_t table[256];
    if (c->bytesPerPixel == 4) {
      const std::uint8_t* map = qvbgif_getColorMap(d, f);
      if (!map) return fail(c, QVB_E_CORRUPT);
      buildArgbTable(map, qvbgif_getTransparencyIndex(d, f), table);
    }
    if (c->useFrameBuffer) {
      drawFrameBuffer(c, f, table);
    } else if (c->bytesPerPixel == 4) {
      expandInPlace(c->canvas, c->canvasSize / 4, table);
    }
  }
  freeFrameBuffer(c);
  if (f == c->selected) {
    c->state = kStateShown;
  } else {
    c->composed = std::int32_t(f + 1);
    c->state = kStateSetUp;
  }
  return QVB_OK;
}

// The frame's data cannot be read at all: it shows as index 0, damaged.
DRESULT frameWithoutData(GifComposer* c) {
  const auto f = std::uint32_t(c->composed);
  const std::uint64_t pixels = std::uint64_t(qvbgif_getFrameWidth(c->codec, f)) * qvbgif_getFrameHeight(c->codec, f);
  std::memset(target(c), 0, std::size_t(pixels) * c->bytesPerPixel);
  c->remaining = 0;
  c->decodeResult = QVB_E_UNEXPECTED_END;
  return completeFrame(c);
}

// State 5: the previous frame's disposal, the buffers of frame f.
DRESULT setUpFrame(GifComposer* c) {
  QvbGifDecoder* d = c->codec;
  const auto f = std::uint32_t(c->composed);
  if (c->composed < 0 || f >= qvbgif_getNumberOfFrames(d)) return fail(c, QVB_E_CORRUPT);
  freeFrameBuffer(c);
  const std::uint32_t W = qvbgif_getGlobalImageWidth(d), H = qvbgif_getGlobalImageHeight(d);
  const std::uint32_t w = qvbgif_getFrameWidth(d, f), h = qvbgif_getFrameHeight(d, f);
  c->remaining = w * h;  // 16-bit sides: fits
  // A frame with transparent pixels keeps what lies under them, so it is
  // drawn through its own buffer even when it covers the whole screen.
  bool throughBuffer = w != W || h != H || qvbgif_getTransparencyIndex(d, f) >= 0;

  if (f == 0) {
    fillArea(c, {0, 0, W, H}, f);
    throughBuffer = true;
  } else {
    switch (qvbgif_getDisposalMethod(d, f - 1)) {
      case kDisposalBackground:
        fillArea(c, frameArea(c, f - 1), f);
        throughBuffer = true;
        break;
      case kDisposalKeep:
        throughBuffer = true;
        break;
      case kDisposalPrevious:
        if (c->save) copyArea(c, {c->savedLeft, c->savedTop, c->savedWidth, c->savedHeight}, c->save, true);
        freeSave(c);
        break;
      default:  // no graphic control, methods 4 to 7: nothing to undo
        break;
    }
  }
  freeSave(c);

  if (c->remaining == 0) return completeFrame(c);  // an empty frame: disposal and delay only

  if (throughBuffer) {
    std::uint32_t bytes = 0;
    if (!bufferBytes(w, h, c->bytesPerPixel, &bytes)) return fail(c, QVB_E_NO_MEMORY);
    c->frameBuffer = static_cast<std::uint8_t*>(oslmem_alloc(bytes));
    if (!c->frameBuffer) return fail(c, QVB_E_NO_MEMORY);
    c->frameBufferSize = bytes;
    c->useFrameBuffer = 1;
  }

  if (qvbgif_getDisposalMethod(d, f) == kDisposalPrevious) {
    const Area a = frameArea(c, f);
    std::uint32_t bytes = 0;
    if (!bufferBytes(a.width, a.height, c->bytesPerPixel, &bytes)) return fail(c, QVB_E_NO_MEMORY);
    if (bytes) {
      c->save = static_cast<std::uint8_t*>(oslmem_alloc(bytes));
      if (!c->save) return fail(c, QVB_E_NO_MEMORY);
      c->saveSize = bytes;
      c->savedLeft = a.left;
      c->savedTop = a.top;
      c->savedWidth = a.width;
      c->savedHeight = a.height;
      copyArea(c, a, c->save, false);
    }
  }
  c->state = kStateStartData;
  return QVB_OK;
}

// State 6: seek to the frame's data.
DRESULT startData(GifComposer* c) {
  const DRESULT r = qvbgif_startLzwDecoding(c->registry, c->codec, std::uint32_t(c->composed));
  switch (r) {
    case QVB_E_STREAM_MORE_DATA:
      return r;
    case QVB_OK:
    case QVB_E_EMBEDDED_DATA:  // the LZW stage zero-fills the frame with 9
      c->decodeResult = r;
      c->state = kStateDraw;
      return QVB_OK;
    case QVB_E_STREAM_END:
    case QVB_E_UNEXPECTED_END:
    case QVB_E_CORRUPT:
      return frameWithoutData(c);
    default:
      return fail(c, r);
  }
}

// State 7: decode the frame's pixels, then draw them.
DRESULT decodeAndDraw(GifComposer* c) {
  const DRESULT r = qvbgif_lzwDecode(c->registry, c->codec, target(c), &c->remaining);
  switch (r) {
    case QVB_E_STREAM_MORE_DATA:
      return r;
    case QVB_OK:
    case QVB_E_UNEXPECTED_END:
    case QVB_E_CORRUPT:
    case QVB_E_EMBEDDED_DATA:
    case QVB_E_STREAM_NO_REQUEST:
    case QVB_E_STREAM_END:  // a half-downloaded file shows what it has
      c->decodeResult = c->remaining ? (r == QVB_E_STREAM_END ? QVB_E_UNEXPECTED_END : r) : QVB_OK;
      return completeFrame(c);
    default:
      return fail(c, r);
  }
}

void destroyRegistry(GifComposer* c) {
  qvbcrt_destroy(c->registry);
  c->registry = nullptr;
}

}  // namespace

DRESULT composerInit(GifComposer* c, DTStream* stream) {
  std::memset(c, 0, sizeof *c);
  c->state = kStateCreated;
  c->stream = stream;
  c->composed = -1;
  c->decodeResult = QVB_OK;
  return qvbcrt_create(&c->registry);
}

void composerRelease(GifComposer* c) {
  if (!c) return;
  qvbgif_destroyDecoder(c->codec);
  c->codec = nullptr;
  destroyRegistry(c);
  freeFrameBuffer(c);
  freeSave(c);
  oslmem_free(c->canvas);
  c->canvas = nullptr;
  c->canvasSize = 0;
}

DRESULT composerHeaderStep(GifComposer* c) {
  if (c->state > kStateHeaderIterator) return QVB_DONE;
  if (c->state == kStateHeaderFailed) return QVB_E_NOT_READY;
  if (!c->registry) {
    c->state = kStateHeaderFailed;
    return QVB_E_NOT_READY;
  }
  const DRESULT r = qvbgif_createDecoder(c->registry, c->stream, &c->codec);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK) {
    c->state = kStateHeaderFailed;
    return r;
  }
  c->bytesPerPixel = qvbgif_getInternalColorMode(c->codec, 0) == QVBGIF_MODE_ARGB8888 ? 4 : 1;
  const std::uint64_t W = qvbgif_getGlobalImageWidth(c->codec), H = qvbgif_getGlobalImageHeight(c->codec);
  std::uint32_t bytes = 0;
  if (W * H == 0) {
    c->state = kStateHeaderFailed;
    return QVB_E_CORRUPT;
  }
  if (!bufferBytes(W, H, c->bytesPerPixel, &bytes)) {
    c->state = kStateHeaderFailed;
    return QVB_E_NO_MEMORY;
  }
  c->canvas = static_cast<std::uint8_t*>(oslmem_alloc(bytes));
  if (!c->canvas) {
    c->state = kStateHeaderFailed;
    return QVB_E_NO_MEMORY;
  }
  c->canvasSize = bytes;
  c->state = kStateHeaderParsed;
  return QVB_DONE;
}

DRESULT composerBeginPrepare(GifComposer* c) {
  if (c->state == kStateHeaderFailed) return QVB_E_NOT_READY;
  if (c->state < kStateHeaderParsed && c->state != kStateComposeFailed) return QVB_E_WRONG_STATE;
  const bool running = c->state >= kStateSetUp && c->state <= kStateDraw;
  const auto s = std::int64_t(c->selected);
  if (running && s >= c->composed) return QVB_OK;  // goes on where it stands
  qvbcrt* fresh = nullptr;
  if (const DRESULT r = qvbcrt_create(&fresh); r != QVB_OK) return r;
  destroyRegistry(c);
  c->registry = fresh;
  if (running || c->state == kStateComposeFailed || s < c->composed) {
    // From frame 0: what is on the canvas (and in the save buffer) is void.
    freeFrameBuffer(c);
    freeSave(c);
    c->composed = 0;
    c->state = kStateSetUp;
  } else if (s > c->composed) {
    c->composed += 1;
    c->state = kStateSetUp;
  } else {
    c->state = kStateShown;
  }
  return QVB_OK;
}

DRESULT composerStep(GifComposer* c) {
  switch (c->state) {
    case kStateSetUp:
      return setUpFrame(c);
    case kStateStartData:
      return startData(c);
    case kStateDraw:
      return decodeAndDraw(c);
    case kStateShown:
      return QVB_DONE;
    case kStateHeaderFailed:
      return QVB_E_NOT_READY;
    default:
      c->state = kStateComposeFailed;
      return QVB_E_NOT_READY;
  }
}

void composerDropBuffers(GifComposer* c) {
  const bool neededSave = c->save != nullptr;
  freeFrameBuffer(c);
  freeSave(c);
  if (c->state == kStateHeaderFailed) return;
  if (c->state >= kStateSetUp && c->state <= kStateDraw) {
    // A composition cut off mid-frame: its canvas is half drawn.
    c->state = kStateHeaderParsed;
    c->composed = -1;
    destroyRegistry(c);  // its suspended frame decode is void
    qvbcrt_create(&c->registry);  // a failure shows at the next preparation
    return;
  }
  if (c->composed == 0 && c->state != kStateComposeFailed && !neededSave) return;
  c->composed = -1;
  if (c->state == kStateShown || c->state == kStateComposeFailed) c->state = kStateHeaderParsed;
}

DRESULT composerReadCanvas(const GifComposer* c, const DTRect* rect, std::int32_t factor, DTBitmap* bitmap) {
  if (!c || !rect || !bitmap) return QVB_E_BAD_ARG;
  if (c->state != kStateShown) return QVB_E_WRONG_STATE;
  if (factor < 1 || factor > kMaxFactor || (factor & (factor - 1)) != 0) return QVB_E_BAD_ARG;
  const QvbGifDecoder* d = c->codec;
  const std::int64_t W = qvbgif_getGlobalImageWidth(d), H = qvbgif_getGlobalImageHeight(d);
  const std::int64_t rw = (W + factor - 1) / factor, rh = (H + factor - 1) / factor;
  if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 ||
      std::int64_t(rect->x) + rect->width > rw || std::int64_t(rect->y) + rect->height > rh)
    return QVB_E_BAD_ARG;
  if (bitmap->mode != kColorModeArgb && bitmap->mode != kColorModeAyuv) return QVB_E_NOT_READY;
  if (!bitmap->plane[0].data || rect->width > bitmap->width || rect->height > bitmap->height ||
      bitmap->plane[0].stride < std::uint64_t(rect->width) * 4)
    return QVB_E_BAD_ARG;
  const DTSize aux{std::int32_t(W), std::int32_t(H)};
  const bool argbOut = bitmap->mode == kColorModeArgb;
  void* out = bitmap->plane[0].data;
  const std::uint32_t pitch = bitmap->plane[0].stride;
  const auto step = std::uint8_t(factor);
  if (c->bytesPerPixel == 4) {
    (argbOut ? CopyFromCanvas_argb8888_argb8888 : CopyFromCanvas_argb8888_ayuv4444)(
        c->canvas, out, pitch, &aux, rect, step, std::int32_t(W * 4));
    return QVB_OK;
  }
  if (c->bytesPerPixel != 1) return QVB_E_UNSUPPORTED_CODING;
  const std::uint8_t* map = qvbgif_getColorMap(d, c->selected);
  if (!map) return QVB_E_UNSUPPORTED_CODING;
  const std::int32_t t = qvbgif_getTransparencyIndex(d, c->selected);
  if (t < 0)
    (argbOut ? CopyFromCanvas_color256_argb8888 : CopyFromCanvas_color256_ayuv4444)(
        c->canvas, out, pitch, &aux, rect, step, std::int32_t(W), map, kPaletteBytes);
  else
    (argbOut ? CopyFromCanvas_color256_argb8888_transparency : CopyFromCanvas_color256_ayuv4444_transparency)(
        c->canvas, out, pitch, &aux, rect, step, std::int32_t(W), map, kPaletteBytes, t);
  return QVB_OK;
}

}  // namespace qv::gif
