// IPLSinkMemory and IPLSinkBitmap: the tile writer of every output layout,
// and the pan cache.
//
// What is hard:
//  - the dispatch: one table row per target mode (some rows keyed on the
//    dither flags too) with its writer for each working mode, in four
//    calling forms (packed rows, plane arrays, error diffusion, pixconv
//    bitmap converters). Every writer is given the target's plane bases and
//    the block rectangle in target coordinates (region origin + tile), so
//    sub-byte grey, the four-plane a8r8g8b8 layout and chroma cells all line
//    up on the target's own grid;
//  - bounds: the region is refused unless its origin lies inside the target,
//    then clipped; tiles that alignment grew past the region (odd regions on
//    subsampled targets) are cut back to it before anything is written, by
//    compacting the block's rows in place;
//  - the pan cache state machine: strips are armed only by SetPanDelta and
//    end with the render that drew them; the move runs rows and pixels in
//    the order that never overwrites unread ones; a new target or region
//    invalidates the cached content, and targets whose pixels the move
//    cannot carry (several planes, sub-byte grey, a8r8g8b8) never use it.
#include "qvb/ipl/sinks/iplsink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvf/base/qvberror.h"

namespace {

// ---- The writer table -----------------------------------------------------------

using WordsFn = void (*)(QV_CANVAS_WRITE_ARGS);
using PlanesFn = void (*)(QV_CANVAS_PLANES_WRITE_ARGS);
using DitherFn = void (*)(QV_CANVAS_DITHER_ARGS);

// One writer in one of the four calling forms (all empty: not written).
struct Writer {
  WordsFn words = nullptr;
  PlanesFn planes = nullptr;
  DitherFn dither = nullptr;
  PixconvRowFunc pix = nullptr;
  constexpr bool exists() const { return words || planes || dither || pix; }
};

constexpr Writer W(WordsFn f) { return Writer{f, nullptr, nullptr, nullptr}; }
constexpr Writer P(PlanesFn f) { return Writer{nullptr, f, nullptr, nullptr}; }
constexpr Writer D(DitherFn f) { return Writer{nullptr, nullptr, f, nullptr}; }
constexpr Writer X(PixconvRowFunc f) { return Writer{nullptr, nullptr, nullptr, f}; }
constexpr Writer kNone{};

struct WriterRow {
  int32_t mode;
  uint32_t flags;  // the row applies when one of these flags is set (0: always)
  Writer argb;
  Writer ayuv;
  Writer planar = kNone;
};

// Rows keyed on flags come before the plain row of their mode.
constexpr WriterRow kWriters[] = {
    {argb8888, 0, W(CopyToCanvas_argb8888_argb8888), X(pixconv_AYUV4444ToARGB8888)},
    {rgb888, 0, W(CopyToCanvas_argb8888_rgb888), W(CopyToCanvas_ayuv4444_rgb888)},
    {rgb444, 0, W(CopyToCanvas_argb8888_rgb444), W(CopyToCanvas_ayuv4444_rgb444)},
    {rgb565, IPLSINK_FLAG_ORDERED, X(pixconv_ARGB8888ToRGB565FD), X(pixconv_AYUV4444ToRGB565FD),
     X(pixconv_YUV422PToRGB565FD)},
    {rgb565, IPLSINK_FLAG_DIFFUSION, D(CopyToCanvasWithDithering_argb8888_rgb565),
     D(CopyToCanvasWithDithering_ayuv4444_rgb565), X(pixconv_YUV422PToRGB565FD)},
    {rgb565, 0, W(CopyToCanvas_argb8888_rgb565), W(CopyToCanvas_ayuv4444_rgb565)},
    {argb8565, 0, X(pixconv_ARGB8888ToARGB8565), X(pixconv_AYUV4444ToARGB8565),
     X(pixconv_YUV422PToARGB8565)},
    {rgba5658, 0, X(pixconv_ARGB8888ToRGBA5658), X(pixconv_AYUV4444ToRGBA5658),
     X(pixconv_YUV422PToRGBA5658)},
    {ayuv4444, 0, kNone, W(CopyToCanvas_ayuv4444_ayuv4444)},
    {bgr888, 0, W(CopyToCanvas_argb8888_bgr888), W(CopyToCanvas_ayuv4444_bgr888)},
    {bgra8888, 0, W(CopyToCanvas_argb8888_bgra8888), X(pixconv_AYUV4444ToBGRA8888)},
    {gray1, 0, W(CopyToCanvas_argb8888_gray1), W(CopyToCanvas_ayuv4444_gray1)},
    {gray2, 0, W(CopyToCanvas_argb8888_gray2), W(CopyToCanvas_ayuv4444_gray2)},
    {gray4, 0, W(CopyToCanvas_argb8888_gray4), W(CopyToCanvas_ayuv4444_gray4)},
    {gray8, 0, W(CopyToCanvas_argb8888_gray8), W(CopyToCanvas_ayuv4444_gray8)},
    {rgba8888, 0, W(CopyToCanvas_argb8888_rgba8888), X(pixconv_AYUV4444ToRGBA8888)},
    {bgr444, 0, W(CopyToCanvas_argb8888_bgr444), W(CopyToCanvas_ayuv4444_bgr444)},
    {bgr565g0, 0, kNone, W(CopyToCanvas_ayuv4444_bgr565g0)},
    {rgb666, 0, kNone, W(CopyToCanvas_ayuv4444_rgb666)},
    {rgb3553, 0, kNone, W(CopyToCanvas_ayuv4444_rgb3553)},
    {a8r8g8b8, 0, kNone, W(CopyToCanvas_ayuv4444_a8r8g8b8)},
    {yuv422p, 0, kNone, P(CopyToCanvas_ayuv4444_yuv422p), X(pixconv_YUV422PToYUV422P)},
    {yuv420sp, 0, kNone, P(CopyToCanvas_ayuv4444_yuv420sp)},
    {yvu420sp, 0, kNone, P(CopyToCanvas_ayuv4444_yvu420sp)},
    {yuv422sp, 0, kNone, P(CopyToCanvas_ayuv4444_yuv422sp)},
    {yvu422sp, 0, kNone, P(CopyToCanvas_ayuv4444_yvu422sp)},
    {yuv420p, 0, kNone, P(CopyToCanvas_ayuv4444_yuv420p)},
    {abgr8888, 0, W(CopyToCanvas_argb8888_abgr8888), W(CopyToCanvas_ayuv4444_abgr8888)},
    {yuv422_uy1vy2, 0, kNone, W(CopyToCanvas_ayuv4444_yuv422_uy1vy2)},
    {bgr565, IPLSINK_FLAG_DIFFUSION, D(CopyToCanvasWithDithering_argb8888_bgr565),
     D(CopyToCanvasWithDithering_ayuv4444_bgr565)},
    {bgr565, 0, W(CopyToCanvas_argb8888_bgr565), W(CopyToCanvas_ayuv4444_bgr565)},
    {rgb565g0, 0, kNone, W(CopyToCanvas_ayuv4444_rgb565g0)},
    {rgb666_g4b4r6g2z6b2z8, 0, kNone, W(CopyToCanvas_ayuv4444_rgb666_g4b4r6g2z6b2z8)},
    {argb6666, 0, W(CopyToCanvas_argb8888_argb6666), W(CopyToCanvas_ayuv4444_argb6666)},
    {gbrgar264462, 0, W(CopyToCanvas_argb8888_gbrgar264462), W(CopyToCanvas_ayuv4444_gbrgar264462)},
    {bgra6666, 0, W(CopyToCanvas_argb8888_bgra6666), W(CopyToCanvas_ayuv4444_bgra6666)},
    {grbg3553, 0, W(CopyToCanvas_argb8888_grbg3553), W(CopyToCanvas_ayuv4444_grbg3553)},
    {gbrg3553, 0, W(CopyToCanvas_argb8888_gbrg3553), W(CopyToCanvas_ayuv4444_rgb3553)},
    {yuv422_y1uy2v, 0, kNone, W(CopyToCanvas_ayuv4444_yuv422_y1uy2v)},
};

const WriterRow* writerFor(int32_t mode, uint32_t flags) {
  for (const WriterRow& r : kWriters)
    if (r.mode == mode && (r.flags == 0 || (flags & r.flags))) return &r;
  return nullptr;
}

// The working modes a target accepts (step 5 of SetParams).
uint32_t maskFor(int32_t mode, uint32_t flags) {
  switch (mode) {
    case ayuv4444: case gray8: case bgr565g0: case rgb666: case rgb3553: case a8r8g8b8:
    case yuv420sp: case yvu420sp: case yuv422sp: case yvu422sp: case yuv420p:
    case yuv422_uy1vy2: case rgb565g0: case rgb666_g4b4r6g2z6b2z8: case yuv422_y1uy2v:
      return IPL_MODE_AYUV4444;
    case yuv422p:
      return 4440u;  // planar or AYUV
    case argb8565: case rgba5658:
      return 4444u;  // planar, ARGB or AYUV
    case rgb565:
      return (flags & IPLSINK_FLAG_ORDERED) ? 4444u : IPL_MODE_MASK_32BIT;
    default:
      return IPL_MODE_MASK_32BIT;
  }
}

bool hasWriterFor(const WriterRow* row, uint32_t mask) {
  if (!row) return false;
  return ((mask & IPL_MODE_ARGB8888) && row->argb.exists()) ||
         ((mask & IPL_MODE_AYUV4444) && row->ayuv.exists()) ||
         ((mask & IPL_MODE_YUV422P_BITS) && row->planar.exists());
}

// Bytes of one plane-0 pixel that the pan move carries; 0: the target never
// uses the cache (several planes, sub-byte grey, the four-plane a8r8g8b8,
// and packed 4:2:2, whose chroma pairs an odd move would split).
uint32_t moveUnit(int32_t mode) {
  switch (mode) {
    case gray8:
      return 1;
    case rgb444: case rgb565: case bgr444: case bgr565g0: case rgb3553: case bgr565:
    case rgb565g0: case grbg3553: case gbrg3553:
      return 2;
    case rgb888: case argb8565: case rgba5658: case bgr888: case argb6666: case gbrgar264462:
    case bgra6666:
      return 3;
    case argb8888: case ayuv4444: case bgra8888: case rgba8888: case rgb666: case abgr8888:
    case rgb666_g4b4r6g2z6b2z8:
      return 4;
    default:
      return 0;
  }
}


// ---- The node ---------------------------------------------------------------------

// A target as SetParams derived it: the caller's planes (nothing owned),
// the region clipped to the target, the flags and the writer row.
struct Target {
  DTBitmap bitmap;
  DTRect region;
  uint32_t flags;
  uint32_t mask;
  const WriterRow* writer;  // null: no target
};

struct SinkNode {
  IPLFilter head;
  Target target;
  Target pending;             // made by a check, put in force by the commit
  DTBuffer* dither;           // (target width + 1) error words while flag 0x2 is set
  DTBuffer* pendingDither;    // a larger buffer made by a check
  DTRect horizontalStrip;
  DTRect verticalStrip;
  int32_t stripsActive;
  int32_t panX;
  int32_t panY;
  int32_t cacheInvalid;
  int32_t cacheDisabled;
  int32_t keepStrips;
  int32_t lastQuality;
  int32_t boxValid;
  int32_t boxInvalidated;
  DTRect renderBox;
  int64_t coveredArea;  // tile area drawn or found empty in this render
  int64_t tileArea;     // area of the tile whose response is due
};

SinkNode* nodeOf(IPLFilter* f) { return reinterpret_cast<SinkNode*>(f); }
SinkNode* sinkOf(IPLFilter* f) {
  return f && f->typeId == IPLSINKMEMORY_TYPE_ID ? nodeOf(f) : nullptr;
}

constexpr qv::ipl::KindSpec kSink{
    .typeId = IPLSINKMEMORY_TYPE_ID,
    .name = "Sink Memory",
    .kind = IPL_KIND_SINK,
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .numInputPins = 1,
    .defaults = qv::ipl::DefaultParams::kMayBeRefused,
};

bool emptyRect(const DTRect& r) { return r.width <= 0 || r.height <= 0; }

DTRect intersect(const DTRect& a, const DTRect& b) {
  const int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int64_t x1 = std::min(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t y1 = std::min(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (x1 <= x0 || y1 <= y0) return DTRect{0, 0, 0, 0};
  return DTRect{x0, y0, int32_t(x1 - x0), int32_t(y1 - y0)};
}

DTRect bounding(const DTRect& a, const DTRect& b) {
  if (emptyRect(a)) return b;
  if (emptyRect(b)) return a;
  const int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int64_t x1 = std::max(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t y1 = std::max(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  return DTRect{x0, y0, int32_t(x1 - x0), int32_t(y1 - y0)};
}

// The checks of SetParams on a target bitmap and a region, then the
// derived target into `pending` (and a larger dither buffer when needed).
// `region` is clipped in place.
DRESULT prepareTarget(SinkNode* n, const DTBitmap& b, int32_t& x, int32_t& y, int32_t& w,
                      int32_t& h, uint32_t flags) {
  if (!dtbitmaputil_isValidBitmap(&b)) return QVB_E_BAD_ARG;
  if (b.width >= IPLSINK_SIDE_LIMIT || b.height >= IPLSINK_SIDE_LIMIT) return QVB_E_NOT_SUPPORTED;
  if (qv::ipl::oddSubsampledSides(b.mode, b.width, b.height)) return QVB_E_BAD_ARG;
  if (reinterpret_cast<uintptr_t>(b.plane[0].data) & 3u) return QVB_E_BAD_ARG;
  if (dtbitmap_getPlaneCount(&b) >= 5) return QVB_E_BAD_ARG;
  // The region's origin must lie inside the target; only then is it clipped.
  if (x < 0 || y < 0 || x >= b.width || y >= b.height || w < 1 || h < 1) return QVB_E_BAD_ARG;
  w = std::min(w, b.width - x);
  h = std::min(h, b.height - y);
  const WriterRow* row = writerFor(b.mode, flags);
  const uint32_t mask = maskFor(b.mode, flags);
  if (!hasWriterFor(row, mask)) return QVB_E_NOT_SUPPORTED;
  if (flags & IPLSINK_FLAG_DIFFUSION) {
    const uint32_t bytes = (uint32_t(b.width) + 1u) * 4u;
    if (!n->dither || n->dither->size < bytes) {
      const DRESULT r = util_createBuffer(bytes, &n->pendingDither);
      if (r != QVB_OK) return r;
    }
  }
  n->pending = Target{b, DTRect{x, y, w, h}, flags, mask, row};
  n->pending.bitmap.ownedMemory = nullptr;
  return QVB_OK;
}

bool sameTarget(const Target& a, const Target& b) {
  if (a.writer != b.writer || a.bitmap.mode != b.bitmap.mode || a.bitmap.width != b.bitmap.width ||
      a.bitmap.height != b.bitmap.height || a.region.x != b.region.x || a.region.y != b.region.y ||
      a.region.width != b.region.width || a.region.height != b.region.height)
    return false;
  for (int i = 0; i < DT_MAX_PLANES; ++i)
    if (a.bitmap.plane[i].data != b.bitmap.plane[i].data ||
        a.bitmap.plane[i].stride != b.bitmap.plane[i].stride)
      return false;
  return true;
}

// Puts the pending target in force (none: no target). Content cached for
// another target or region is never reused.
void installTarget(SinkNode* n) {
  if (!sameTarget(n->target, n->pending)) {
    n->cacheInvalid = 1;
    n->stripsActive = 0;
  }
  n->target = n->pending;
  n->pending = Target{};
  if (n->target.flags & IPLSINK_FLAG_DIFFUSION) {
    if (n->pendingDither) {
      util_destroyBuffer(n->dither);
      n->dither = n->pendingDither;
      n->pendingDither = nullptr;
    }
  } else {
    util_destroyBuffer(n->dither);
    n->dither = nullptr;
  }
  n->head.colourModeMask = n->target.writer ? n->target.mask : IPL_MODE_MASK_32BIT;
}

DRESULT checkBitmapBlock(IPLFilter* f, IPLSinkBitmapParams* p) {
  return prepareTarget(nodeOf(f), p->bitmap, p->x, p->y, p->width, p->height, p->flags);
}

// The caller's buffer described in place: a buffer and an image record on
// the stack (owning nothing) and a bitmap over them, which stores the
// mode's alias; the dithered modes become flags.
DRESULT checkMemoryBlock(IPLFilter* f, IPLSinkMemoryParams* p) {
  if (p->targetWidth >= IPLSINK_SIDE_LIMIT || p->targetHeight >= IPLSINK_SIDE_LIMIT)
    return QVB_E_NOT_SUPPORTED;
  if (!p->data || p->targetWidth == 0 || p->targetHeight == 0) return QVB_E_BAD_ARG;
  DTBitmap described{};
  const DRESULT r = qv::ipl::describeBuffer(p->data, p->targetWidth, p->targetHeight, p->scanline,
                                            int32_t(p->mode), &described);
  if (r != QVB_OK) return r;
  const int32_t m = int32_t(p->mode);
  const uint32_t flags = m == rgb565fd ? (IPLSINK_FLAG_DIFFUSION | IPLSINK_FLAG_ORDERED)
                         : (m == rgb565d || m == bgr565d) ? IPLSINK_FLAG_DIFFUSION
                                                          : 0u;
  return prepareTarget(nodeOf(f), described, p->x, p->y, p->width, p->height, flags);
}

constexpr IPLSinkBitmapParams kNoBitmap{};
constexpr IPLSinkMemoryParams kNoMemory{};

// The SetParams of both kinds: a null block means no target (no check);
// a refused block leaves nothing pending.
template <class Block, DRESULT (*Check)(IPLFilter*, Block*)>
DRESULT setTarget(IPLFilter* filter, const void* params, const Block& none) {
  if (!filter) return QVB_E_BAD_ARG;
  SinkNode* n = nodeOf(filter);
  n->pending = Target{};
  qv::ipl::ParamsSpec spec{sizeof(Block), &none, nullptr,
                           [](IPLFilter* f, const void*) { installTarget(nodeOf(f)); }};
  if (params) spec.check = [](IPLFilter* f, void* c) { return Check(f, static_cast<Block*>(c)); };
  const DRESULT r = qv::ipl::storeParams(filter, params, spec);
  util_destroyBuffer(n->pendingDither);
  n->pendingDither = nullptr;
  n->pending = Target{};
  return r;
}

void installSlots(IPLFilter* f) {
  f->Destruct = IPLSinkMemory_Destruct;
  f->OnSetViewport = IPLSinkMemory_OnSetViewport;
  f->OnTransformCoordinate = IPLSinkMemory_OnTransformCoordinate;
  f->OnPreRender = IPLSinkMemory_OnPreRender;
  f->OnRenderRequest = IPLSinkMemory_OnRenderRequest;
  f->OnRenderResponse = IPLSinkMemory_OnRenderResponse;
  f->OnPostRender = IPLSinkMemory_OnPostRender;
  nodeOf(f)->cacheInvalid = 1;  // nothing drawn yet
}


// ---- The pan move ---------------------------------------------------------------

// Moves the region's pixels by (dx, dy) (positive: right and down), rows
// and pixels in the order that never overwrites unread ones.
void movePixels(const Target& t, uint32_t unit, int32_t dx, int32_t dy) {
  const int32_t w = t.region.width, h = t.region.height;
  const int32_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
  if (adx >= w || ady >= h) return;
  const ptrdiff_t stride = ptrdiff_t(t.bitmap.plane[0].stride);
  uint8_t* origin = t.bitmap.plane[0].data + ptrdiff_t(t.region.y) * stride +
                    ptrdiff_t(t.region.x) * unit;
  const size_t bytes = size_t(w - adx) * unit;
  const ptrdiff_t srcX = dx < 0 ? ptrdiff_t(adx) * unit : 0;
  const ptrdiff_t dstX = dx > 0 ? ptrdiff_t(adx) * unit : 0;
  const int32_t rows = h - ady;
  for (int32_t i = 0; i < rows; ++i) {
    // Moving down: bottom rows first; moving up (or along the row): top first.
    const int32_t dstRow = dy > 0 ? h - 1 - i : i;
    const int32_t srcRow = dstRow - dy;
    std::memmove(origin + dstRow * stride + dstX, origin + srcRow * stride + srcX, bytes);
  }
}

// ---- Writing one block ------------------------------------------------------------

// Cuts the block to the region (alignment may have grown it past the
// region's right or bottom edge); the rows of a 32-bit block are compacted
// in place. False when nothing is left.
bool clipToRegion(IplPinRequest& p, const DTRect& region, bool planar) {
  const DTRect all{0, 0, region.width, region.height};
  const DTRect cut = intersect(p.rect, all);
  if (emptyRect(cut)) return false;
  if (cut.x == p.rect.x && cut.y == p.rect.y && cut.width == p.rect.width &&
      cut.height == p.rect.height)
    return true;
  const int32_t dx = cut.x - p.rect.x, dy = cut.y - p.rect.y;
  if (planar) {
    for (int i = 0; i < IPL_PLANE_COUNT; ++i) {
      if (!p.planes[i].data) continue;
      const int32_t sx = i == 0 ? dx : dx / 2;  // 4:2:2 chroma is halved across
      p.planes[i].data += ptrdiff_t(dy) * p.planes[i].stride + sx;
    }
  } else {
    const size_t pitch = size_t(p.rect.width) * 4, row = size_t(cut.width) * 4;
    const uint8_t* from = p.data + size_t(dy) * pitch + size_t(dx) * 4;
    for (int32_t r = 0; r < cut.height; ++r)
      std::memmove(p.data + size_t(r) * row, from + size_t(r) * pitch, row);
  }
  p.rect = cut;
  return true;
}

DRESULT writeBlock(const SinkNode* n, const Writer& w, const IplPinRequest& p, int32_t working) {
  const Target& t = n->target;
  const DTRect at{t.region.x + p.rect.x, t.region.y + p.rect.y, p.rect.width, p.rect.height};
  const DTSize aux{t.bitmap.width, t.bitmap.height};
  uint8_t* plane0 = t.bitmap.plane[0].data;
  const int32_t stride0 = int32_t(t.bitmap.plane[0].stride);
  if (w.words) {
    w.words(p.data, plane0, &aux, &at, stride0);
  } else if (w.planes) {
    uint8_t* planes[DT_MAX_PLANES];
    uint32_t strides[DT_MAX_PLANES];
    for (int i = 0; i < DT_MAX_PLANES; ++i) {
      planes[i] = t.bitmap.plane[i].data;
      strides[i] = t.bitmap.plane[i].stride;
    }
    w.planes(p.data, planes, &at, strides);
  } else if (w.dither) {
    if (!n->dither) return QVB_E_NOT_READY;
    w.dither(p.data, &at, reinterpret_cast<uint32_t*>(n->dither->data), plane0, 0, stride0);
  } else if (w.pix) {
    DTBitmap src{};
    src.width = p.rect.width;
    src.height = p.rect.height;
    if (working == int32_t(IPL_MODE_YUV422P_BITS)) {
      src.mode = yuv422p;
      for (int i = 0; i < 3; ++i)
        src.plane[i] = DTBitmapPlaneSlot{uint32_t(p.planes[i].stride), p.planes[i].data};
    } else {
      src.mode = working;
      src.plane[0] = DTBitmapPlaneSlot{uint32_t(p.rect.width) * 4u, p.data};
    }
    w.pix(&src, uint32_t(at.x), uint32_t(at.y), at.width, at.height, &t.bitmap);
  }
  return QVB_OK;
}

}  // namespace

// ---- Construction and parameters ----------------------------------------------------

IPLFilter* IPLSinkMemory_Construct(void) {
  return qv::ipl::constructNode(sizeof(SinkNode), kSink, [](IPLFilter* f) {
    installSlots(f);
    f->SetParams = IPLSinkMemory_SetParams;
  });
}

IPLFilter* IPLSinkBitmap_Construct(void) {
  return qv::ipl::constructNode(sizeof(SinkNode), kSink, [](IPLFilter* f) {
    installSlots(f);
    f->SetParams = IPLSinkBitmap_SetParams;
  });
}

DRESULT IPLSinkMemory_SetParams(IPLFilter* filter, const void* params) {
  return setTarget<IPLSinkMemoryParams, checkMemoryBlock>(filter, params, kNoMemory);
}

DRESULT IPLSinkBitmap_SetParams(IPLFilter* filter, const void* params) {
  return setTarget<IPLSinkBitmapParams, checkBitmapBlock>(filter, params, kNoBitmap);
}

void IPLSinkMemory_Destruct(IPLFilter* filter) {
  if (!filter) return;
  SinkNode* n = nodeOf(filter);
  util_destroyBuffer(n->dither);
  util_destroyBuffer(n->pendingDither);
  n->dither = n->pendingDither = nullptr;
  qv::ipl::destroyNode(filter);
}

// ---- Slots ------------------------------------------------------------------------------

DRESULT IPLSinkMemory_OnSetViewport(IPLFilter* filter, int32_t, int32_t) {
  if (!filter) return QVB_E_BAD_ARG;
  const Target& t = nodeOf(filter)->target;
  if (t.writer && t.bitmap.width > 0)
    filter->viewport = DTRect{0, 0, t.region.width, t.region.height};
  return QVB_OK;
}

DRESULT IPLSinkMemory_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                            IplPoint* result) {
  if (!filter || !point || !result) return QVB_E_BAD_ARG;
  const DTRect& r = nodeOf(filter)->target.region;
  result->x = point->x - r.x;
  result->y = point->y - r.y;
  return QVB_OK;
}

DRESULT IPLSinkMemory_OnPreRender(IPLFilter* filter, IplPinRequest*, IplPinRequest*) {
  if (!filter) return QVB_E_BAD_ARG;
  SinkNode* n = nodeOf(filter);
  n->coveredArea = 0;
  n->tileArea = 0;
  if (n->dither && n->dither->data) std::memset(n->dither->data, 0, n->dither->size);
  const int32_t quality = filter->quality;
  if (n->cacheDisabled || n->cacheInvalid || quality != n->lastQuality) {
    if (n->cacheDisabled) n->cacheInvalid = 1;
    n->stripsActive = 0;
    n->panX = n->panY = 0;
    n->lastQuality = quality;
    return QVB_OK;
  }
  if (n->stripsActive && (n->panX != 0 || n->panY != 0)) {
    const uint32_t unit = n->target.writer ? moveUnit(n->target.bitmap.mode) : 0;
    if (unit == 0)
      n->stripsActive = 0;
    else
      movePixels(n->target, unit, n->panX, n->panY);
  }
  if (n->boxInvalidated) n->boxValid = 0;
  return QVB_OK;
}

namespace {
// Every tile's area is counted once: at its request when nothing is to be
// drawn, else when its block has been written. A render that ends short of
// the region (aborted, or failed upstream) leaves the content unusable.
void countTile(SinkNode* n, int64_t area) { n->coveredArea += area; }
}  // namespace

DRESULT IPLSinkMemory_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  if (!filter || !pins) return QVB_E_BAD_ARG;
  SinkNode* n = nodeOf(filter);
  DTRect r = pins[0].rect;
  n->tileArea = emptyRect(r) ? 0 : int64_t{r.width} * r.height;
  if (n->stripsActive)
    r = bounding(intersect(r, n->horizontalStrip), intersect(r, n->verticalStrip));
  if (n->boxValid && !emptyRect(r)) r = intersect(r, n->renderBox);
  if (emptyRect(r)) {
    pins[0].rect = DTRect{r.x, r.y, 0, 0};
    countTile(n, n->tileArea);
    n->tileArea = 0;
    return QVB_OK;
  }
  const int32_t mode = n->target.bitmap.mode;
  if (n->target.writer && qv::ipl::chromaHalvedAcross(mode)) {
    if (r.x & 1) { --r.x; ++r.width; }
    if (r.width & 1) ++r.width;
    if (qv::ipl::chromaHalvedDown(mode)) {
      if (r.y & 1) { --r.y; ++r.height; }
      if (r.height & 1) ++r.height;
    }
  }
  pins[0].rect = r;
  return QVB_OK;
}

DRESULT IPLSinkMemory_OnRenderResponse(IPLFilter* filter, IplPinRequest*, IplPinRequest* pins) {
  if (!filter || !pins) return QVB_E_BAD_ARG;
  SinkNode* n = nodeOf(filter);
  const Target& t = n->target;
  if (!t.writer) return QVB_E_NOT_READY;
  countTile(n, n->tileArea);
  n->tileArea = 0;
  const int32_t working = filter->colourMode;
  const Writer* w = working == int32_t(IPL_MODE_ARGB8888)       ? &t.writer->argb
                    : working == int32_t(IPL_MODE_AYUV4444)     ? &t.writer->ayuv
                    : working == int32_t(IPL_MODE_YUV422P_BITS) ? &t.writer->planar
                                                                : nullptr;
  if (!w) return QVB_E_NOT_READY;
  if (!w->exists()) return QVB_OK;  // SetParams saw a writer for another mode of the mask
  IplPinRequest p = pins[0];
  const bool planar = working == int32_t(IPL_MODE_YUV422P_BITS);
  if (planar ? !p.planes[0].data : !p.data) return QVB_OK;
  if (!clipToRegion(p, t.region, planar)) return QVB_OK;
  return writeBlock(n, *w, p, working);
}

DRESULT IPLSinkMemory_OnPostRender(IPLFilter* filter) {
  if (!filter) return QVB_E_BAD_ARG;
  SinkNode* n = nodeOf(filter);
  // Strips end with the render that drew them; keepStrips only says that
  // the content may be reused, and only a render that covered the whole
  // region leaves reusable content.
  n->stripsActive = 0;
  n->panX = n->panY = 0;
  const Target& t = n->target;
  const int64_t region = int64_t{t.region.width} * t.region.height;
  n->cacheInvalid = t.writer && n->coveredArea == region ? 0 : 1;
  n->coveredArea = 0;
  n->boxValid = 0;
  n->boxInvalidated = 0;
  return QVB_OK;
}

// ---- The pan cache ------------------------------------------------------------------------

DRESULT IPLSinkMemory_SetPanDelta(IPLFilter* sink, int32_t dx, int32_t dy) {
  SinkNode* n = sinkOf(sink);
  if (!n) return QVB_E_BAD_ARG;
  if (!n->target.writer || moveUnit(n->target.bitmap.mode) == 0) {
    n->stripsActive = 0;
    return QVB_OK;
  }
  // Accumulated pans are kept within +-2^30, far beyond any usable pan.
  constexpr int64_t kLimit = int64_t{1} << 30;
  n->panX = int32_t(std::clamp(int64_t{n->panX} + dx, -kLimit, kLimit));
  n->panY = int32_t(std::clamp(int64_t{n->panY} + dy, -kLimit, kLimit));
  const int32_t w = n->target.region.width, h = n->target.region.height;
  const int32_t px = n->panX, py = n->panY;
  auto usable = [](int32_t pan, int32_t side) { return (pan >= 0 ? pan + 1 : -pan - 1) < side; };
  if (!usable(px, w) || !usable(py, h)) {
    n->stripsActive = 0;
    return QVB_OK;
  }
  if (px == 0 && py == 0) return QVB_OK;
  DTRect v{0, 0, 0, 0}, hs{0, 0, 0, 0};
  if (px > 0) v = DTRect{0, 0, px + 1, h};
  if (px < 0) v = DTRect{w + px - 1, 0, 1 - px, h};
  if (py > 0) hs = DTRect{0, 0, w, py + 1};
  if (py < 0) hs = DTRect{0, h + py - 1, w, 1 - py};
  if (px != 0 && py != 0) {
    v.height -= hs.height;
    if (py > 0) v.y = hs.height;
  }
  n->verticalStrip = v;
  n->horizontalStrip = hs;
  n->stripsActive = 1;
  return QVB_OK;
}

DRESULT IPLSinkMemory_SetPanCacheStatus(IPLFilter* sink, int32_t enable) {
  SinkNode* n = sinkOf(sink);
  if (!n) return QVB_E_BAD_ARG;
  n->cacheDisabled = enable ? 0 : 1;
  return QVB_OK;
}

DRESULT IPLSinkMemory_GetPanCacheStatus(IPLFilter* sink, int32_t* flag) {
  SinkNode* n = sinkOf(sink);
  if (!n || !flag) return QVB_E_BAD_ARG;
  *flag = (n->cacheInvalid || n->cacheDisabled) ? 0 : 1;
  return QVB_OK;
}

DRESULT IPLSinkMemory_InvalidatePanCache(IPLFilter* sink) {
  SinkNode* n = sinkOf(sink);
  if (!n) return QVB_E_BAD_ARG;
  n->cacheInvalid = 1;
  return QVB_OK;
}

DRESULT IPLSinkMemory_enablePanCacheInPostRender(IPLFilter* sink) {
  SinkNode* n = sinkOf(sink);
  if (!n) return QVB_E_BAD_ARG;
  n->keepStrips = 1;
  return QVB_OK;
}

DRESULT IPLSinkMemory_includeInRenderBoundingBox(IPLFilter* sink, int32_t x, int32_t y, int32_t w,
                                                 int32_t h) {
  SinkNode* n = sinkOf(sink);
  if (!n) return QVB_E_BAD_ARG;
  const DTRect r{x, y, w, h};
  n->renderBox = n->boxValid ? bounding(n->renderBox, r) : r;
  n->boxValid = 1;
  return QVB_OK;
}

DRESULT IPLSinkMemory_invalidateRenderBoundingBox(IPLFilter* sink) {
  SinkNode* n = sinkOf(sink);
  if (!n) return QVB_E_BAD_ARG;
  n->boxInvalidated = 1;
  return QVB_OK;
}
