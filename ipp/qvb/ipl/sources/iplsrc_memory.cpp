// IPLSrcMemory and IPLSrcBitmap: pictures in the caller's memory, read in
// place through the canvas readers.
//
// What is hard:
//  - the dispatch: one table row per picture mode with its ARGB and AYUV
//    readers, and one adapter per calling form of the readers (packed rows
//    with a pitch and the picture size as aux, packed grey with a depth,
//    plane arrays, a whole bitmap, and NV12 with its full-quality converter
//    at d = 1 and the box average above);
//  - ownership: the node describes the caller's pixels with a bitmap record
//    that owns nothing (the memory source builds its description on the
//    stack), so destroying the node never frees the caller's pixels;
//  - bounds: the engine clips every request to the scaled picture, and
//    d x (scaled width - 1) <= width - 1 for every d; the response still
//    refuses a request outside it, so no reader is ever asked beyond the
//    picture.
#include <cstdint>

#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvb/ipl/sources/iplsrc_internal.h"
#include "qvf/base/qvberror.h"

namespace {

// ---- The reader table ---------------------------------------------------------

using PackedFn = void (*)(QV_CANVAS_READ_ARGS);
using DepthFn = void (*)(QV_CANVAS_DEPTH_READ_ARGS);
using PlanesFn = void (*)(QV_CANVAS_PLANES_READ_ARGS);
using BitmapFn = void (*)(const DTBitmap*, void*, const DTRect*, uint32_t);

enum class Form : uint8_t { kPacked, kGrey, kPlanes, kBitmap, kNv12 };

struct ReaderRow {
  int32_t mode;
  Form form;
  PackedFn argb = nullptr;  // kPacked
  PackedFn ayuv = nullptr;
  uint8_t depth = 0;        // kGrey
  PlanesFn planes = nullptr;  // kPlanes (AYUV only)
  BitmapFn bitmap = nullptr;  // kBitmap, and kNv12 at d > 1 (AYUV only)
};

constexpr ReaderRow packed(int32_t m, PackedFn argb, PackedFn ayuv) {
  return ReaderRow{m, Form::kPacked, argb, ayuv};
}
constexpr ReaderRow grey(int32_t m, uint8_t depth) {
  return ReaderRow{m, Form::kGrey, nullptr, nullptr, depth};
}
constexpr ReaderRow planar(int32_t m, PlanesFn f) {
  return ReaderRow{m, Form::kPlanes, nullptr, nullptr, 0, f};
}
constexpr ReaderRow whole(int32_t m, Form form, BitmapFn f) {
  return ReaderRow{m, form, nullptr, nullptr, 0, nullptr, f};
}

constexpr ReaderRow kReaders[] = {
    packed(argb8888, CopyFromCanvas_argb8888_argb8888, CopyFromCanvas_argb8888_ayuv4444),
    packed(rgb888, CopyFromCanvas_rgb888_argb8888, CopyFromCanvas_rgb888_ayuv4444),
    packed(rgb444, CopyFromCanvas_rgb444_argb8888, CopyFromCanvas_rgb444_ayuv4444),
    packed(rgb565, CopyFromCanvas_rgb565_argb8888, CopyFromCanvas_rgb565_ayuv4444),
    packed(rgb565d, CopyFromCanvas_rgb565_argb8888, CopyFromCanvas_rgb565_ayuv4444),
    packed(rgb565fd, CopyFromCanvas_rgb565_argb8888, CopyFromCanvas_rgb565_ayuv4444),
    packed(ayuv4444, nullptr, CopyFromCanvas_ayuv4444_ayuv4444),
    packed(bgr888, CopyFromCanvas_bgr888_argb8888, CopyFromCanvas_bgr888_ayuv4444),
    packed(bgra8888, CopyFromCanvas_bgra8888_argb8888, CopyFromCanvas_bgra8888_ayuv4444),
    grey(gray1, 1),
    grey(gray2, 2),
    grey(gray4, 4),
    grey(gray8, 8),
    packed(rgba8888, CopyFromCanvas_rgba8888_argb8888, CopyFromCanvas_rgba8888_ayuv4444),
    packed(bgr444, CopyFromCanvas_bgr444_argb8888, CopyFromCanvas_bgr444_ayuv4444),
    packed(bgr565g0, nullptr, CopyFromCanvas_bgr565g0_ayuv4444),
    packed(rgb3553, nullptr, CopyFromCanvas_rgb3553_ayuv4444),
    packed(a8r8g8b8, nullptr, CopyFromCanvas_a8r8g8b8_ayuv4444),
    planar(yuv422p, CopyFromCanvas_yuv422p_ayuv4444),
    packed(yuv422_vy2uy1, nullptr, CopyFromCanvas_yuv422_vy2uy1_ayuv4444),
    whole(yuv420sp, Form::kNv12, CopyFromCanvas_yuv420sp_ayuv4444),
    whole(yuv420sp32, Form::kNv12, CopyFromCanvas_yuv420sp_ayuv4444),
    whole(yvu420sp, Form::kBitmap, CopyFromCanvas_yvu420sp_ayuv4444),
    planar(yuv422sp, CopyFromCanvas_yuv422sp_ayuv4444),
    planar(yvu422sp, CopyFromCanvas_yvu422sp_ayuv4444),
    planar(yuv420p, CopyFromCanvas_yuv420p_ayuv4444),
    packed(abgr8888, nullptr, CopyFromCanvas_abgr8888_ayuv4444),
    packed(yuv422_uy1vy2, nullptr, CopyFromCanvas_yuv422_uy1vy2_ayuv4444),
    packed(bgr565, CopyFromCanvas_bgr565_argb8888, CopyFromCanvas_bgr565_ayuv4444),
    packed(rgb565g0, nullptr, CopyFromCanvas_rgb565g0_ayuv4444),
    packed(argb6666, CopyFromCanvas_argb6666_argb8888, CopyFromCanvas_argb6666_ayuv4444),
    packed(gbrgar264462, CopyFromCanvas_gbrgar264462_argb8888,
           CopyFromCanvas_gbrgar264462_ayuv4444),
    packed(bgra6666, CopyFromCanvas_bgra6666_argb8888, CopyFromCanvas_bgra6666_ayuv4444),
    packed(grbg3553, CopyFromCanvas_grbg3553_argb8888, CopyFromCanvas_grbg3553_ayuv4444),
    packed(gbrg3553, CopyFromCanvas_gbrg3553_argb8888, CopyFromCanvas_gbrg3553_ayuv4444),
    packed(yuv422_y1uy2v, nullptr, CopyFromCanvas_yuv422_y1uy2v_ayuv4444),
    packed(yuv422_y1y2uv, nullptr, CopyFromCanvas_yuv422_y1y2uv_ayuv4444),
};

const ReaderRow* readerFor(int32_t mode) {
  for (const ReaderRow& r : kReaders)
    if (r.mode == mode) return &r;
  return nullptr;
}

// The YUV and AYUV modes: readable only into the AYUV working mode.
bool yuvOnly(const ReaderRow* r) { return r && r->form != Form::kGrey && r->argb == nullptr; }

// ---- The node -------------------------------------------------------------------

struct SrcMemory {
  IPLFilter head;
  DTBitmap* own;      // the node's description of the caller's planes; owns no pixels
  DTBitmap* pending;  // made by a check, put in force by the commit
  uint8_t* planes[DT_MAX_PLANES];
  uint32_t strides[DT_MAX_PLANES];
};

SrcMemory* nodeOf(IPLFilter* f) { return reinterpret_cast<SrcMemory*>(f); }

constexpr qv::ipl::KindSpec kMemory{
    .typeId = IPLSRCMEMORY_TYPE_ID,
    .name = "Source Memory",
    .kind = IPL_KIND_SOURCE,
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .numInputPins = 0,
    .defaults = qv::ipl::DefaultParams::kMustPass,
};

// The checks of a caller's bitmap, then the node's own description of it
// into `pending`.
DRESULT prepareBitmap(SrcMemory* n, const DTBitmap* b) {
  if (!b || !dtbitmaputil_isValidBitmap(b)) return QVB_E_BAD_ARG;
  if (b->width >= IPLSRC_SIDE_LIMIT || b->height >= IPLSRC_SIDE_LIMIT) return QVB_E_NOT_SUPPORTED;
  if (qv::ipl::oddSubsampledSides(b->mode, b->width, b->height)) return QVB_E_BAD_ARG;
  if (reinterpret_cast<uintptr_t>(b->plane[0].data) & 3u) return QVB_E_BAD_ARG;
  if (dtbitmap_getPlaneCount(b) >= 5) return QVB_E_BAD_ARG;
  return dtbitmaputil_createFromBitmap(b, &n->pending);
}

// Puts the pending description in force (none: no picture).
void installBitmap(SrcMemory* n) {
  dtbitmap_destroy(n->own);
  n->own = n->pending;
  n->pending = nullptr;
  IPLFilter* f = &n->head;
  for (int i = 0; i < DT_MAX_PLANES; ++i) {
    n->planes[i] = n->own ? n->own->plane[i].data : nullptr;
    n->strides[i] = n->own ? n->own->plane[i].stride : 0;
  }
  f->viewport = n->own ? DTRect{0, 0, n->own->width, n->own->height} : DTRect{0, 0, 0, 0};
  f->colourModeMask =
      n->own && yuvOnly(readerFor(n->own->mode)) ? IPL_MODE_AYUV4444 : IPL_MODE_MASK_32BIT;
}

DRESULT checkBitmapBlock(IPLFilter* f, IPLSrcBitmapParams* p) {
  const DRESULT r = prepareBitmap(nodeOf(f), p->bitmap);
  if (r == QVB_OK) p->bitmap = nodeOf(f)->pending;
  return r;
}

// The caller's buffer described in place: a buffer and an image record on
// the stack, which own nothing, and a bitmap over them.
DRESULT checkMemoryBlock(IPLFilter* f, IPLSrcMemoryParams* p) {
  if (p->width >= IPLSRC_SIDE_LIMIT || p->height >= IPLSRC_SIDE_LIMIT) return QVB_E_NOT_SUPPORTED;
  if (!p->data || p->width == 0 || p->height == 0) return QVB_E_BAD_ARG;
  if (qv::ipl::oddSubsampledSides(int32_t(p->mode), p->width, p->height)) return QVB_E_BAD_ARG;
  DTBitmap described{};
  const DRESULT r =
      qv::ipl::describeBuffer(p->data, p->width, p->height, p->scanline, int32_t(p->mode), &described);
  if (r != QVB_OK) return r;
  return prepareBitmap(nodeOf(f), &described);
}

constexpr IPLSrcBitmapParams kNoBitmap{};
constexpr IPLSrcMemoryParams kNoMemory{};

// The SetParams of both kinds: a null block means no picture (no check);
// a refused block leaves nothing pending.
template <class Block, DRESULT (*Check)(IPLFilter*, Block*)>
DRESULT setPicture(IPLFilter* filter, const void* params, const Block& none) {
  if (!filter) return QVB_E_BAD_ARG;
  qv::ipl::ParamsSpec spec{sizeof(Block), &none, nullptr,
                           [](IPLFilter* f, const void*) { installBitmap(nodeOf(f)); }};
  if (params) spec.check = [](IPLFilter* f, void* c) { return Check(f, static_cast<Block*>(c)); };
  const DRESULT r = qv::ipl::storeParams(filter, params, spec);
  SrcMemory* n = nodeOf(filter);
  dtbitmap_destroy(n->pending);
  n->pending = nullptr;
  return r;
}

void installSlots(IPLFilter* f) {
  f->Destruct = IPLSrcMemory_Destruct;
  f->OnRenderResponse = IPLSrcMemory_OnRenderResponse;
}

// ---- Reading ----------------------------------------------------------------------

DRESULT readBlock(const SrcMemory* n, int32_t working, IplPinRequest* out, uint8_t d) {
  const DTBitmap* b = n->own;
  const ReaderRow* row = readerFor(b->mode);
  if (!row || (working != int32_t(IPL_MODE_ARGB8888) && working != int32_t(IPL_MODE_AYUV4444)))
    return QVB_E_NOT_READY;
  const bool argb = working == int32_t(IPL_MODE_ARGB8888);
  const DTRect* rect = &out->rect;
  const uint32_t pitch = uint32_t(rect->width) * 4u;
  const DTSize aux{b->width, b->height};
  const int32_t stride = int32_t(b->plane[0].stride);
  switch (row->form) {
    case Form::kPacked: {
      const PackedFn fn = argb ? row->argb : row->ayuv;
      if (!fn) return QVB_E_NOT_READY;
      fn(b->plane[0].data, out->data, pitch, &aux, rect, d, stride);
      return QVB_OK;
    }
    case Form::kGrey:
      (argb ? CopyFromCanvas_gray_argb : CopyFromCanvas_gray_ayuv)(
          b->plane[0].data, out->data, pitch, &aux, rect, d, row->depth, stride);
      return QVB_OK;
    default:
      break;
  }
  if (argb) return QVB_E_NOT_READY;
  switch (row->form) {
    case Form::kPlanes:
      row->planes(n->planes, n->strides, out->data, rect, d);
      return QVB_OK;
    case Form::kNv12:
      if (d == 1) {
        // Full quality: interpolated chroma, into a target description.
        DTBitmap target{};
        target.mode = ayuv4444;
        target.width = rect->width;
        target.height = rect->height;
        target.plane[0] = DTBitmapPlaneSlot{pitch, out->data};
        const int32_t pos[2] = {rect->x, rect->y};
        const DTRect at{0, 0, rect->width, rect->height};
        pixconv_YUV420SPToAYUV4444_src(pos, b, &at, &target);
        return QVB_OK;
      }
      row->bitmap(b, out->data, rect, d);
      return QVB_OK;
    default:
      row->bitmap(b, out->data, rect, d);
      return QVB_OK;
  }
}

}  // namespace

IPLFilter* IPLSrcMemory_Construct(void) {
  return qv::ipl::constructNode(sizeof(SrcMemory), kMemory, [](IPLFilter* f) {
    installSlots(f);
    f->SetParams = IPLSrcMemory_SetParams;
  });
}

IPLFilter* IPLSrcBitmap_Construct(void) {
  return qv::ipl::constructNode(sizeof(SrcMemory), kMemory, [](IPLFilter* f) {
    installSlots(f);
    f->SetParams = IPLSrcBitmap_SetParams;
  });
}

DRESULT IPLSrcMemory_SetParams(IPLFilter* filter, const void* params) {
  return setPicture<IPLSrcMemoryParams, checkMemoryBlock>(filter, params, kNoMemory);
}

DRESULT IPLSrcBitmap_SetParams(IPLFilter* filter, const void* params) {
  return setPicture<IPLSrcBitmapParams, checkBitmapBlock>(filter, params, kNoBitmap);
}

DRESULT IPLSrcMemory_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest*) {
  if (!filter || !out || !out->data) return QVB_E_BAD_ARG;
  const SrcMemory* n = nodeOf(filter);
  if (!n->own) return QVB_E_NOT_READY;
  const uint8_t d = static_cast<uint8_t>(qv::ipl::requestDownscale(out));
  const DTRect& r = out->rect;
  if (r.width <= 0 || r.height <= 0) return QVB_OK;
  // Nothing is read beyond the picture: the last pixel asked is
  // (d (x + w - 1), d (y + h - 1)).
  if (r.x < 0 || r.y < 0 || int64_t{d} * (int64_t{r.x} + r.width - 1) >= n->own->width ||
      int64_t{d} * (int64_t{r.y} + r.height - 1) >= n->own->height)
    return QVB_E_BAD_ARG;
  return readBlock(n, filter->colourMode, out, d);
}

void IPLSrcMemory_Destruct(IPLFilter* filter) {
  if (!filter) return;
  SrcMemory* n = nodeOf(filter);
  dtbitmap_destroy(n->own);
  dtbitmap_destroy(n->pending);
  n->own = nullptr;
  n->pending = nullptr;
  qv::ipl::destroyNode(filter);
}
