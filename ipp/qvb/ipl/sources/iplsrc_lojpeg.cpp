// IPLSrcLojpegDec: a JPEG picture served tile by tile by the random-access
// decoder, which decodes only the MCU blocks each tile covers, at the
// power-of-two scale the engine chose, through its MCU cache.
//
// What is hard:
//  - two decoders: a preview (a smaller copy of the picture, from the
//    file's Kivo object) serves reduced renders until the node has seen the
//    main decoder prepared, after which only the main decoder serves. The
//    preview is outside input: it is used only when its size is the main
//    size reduced by a power of two (within one pixel), never divided by;
//  - the request is in pixels of the main picture at 1/d; the preview's
//    scaled picture can be a pixel smaller, so what lies outside the scaled
//    picture of the decoder in use is filled with the background instead of
//    keeping the pool block's old pixels;
//  - preparation happens inside OnPreRender in one call when nobody has
//    prepared the main decoder before (a truncated file, 18 or 774, still
//    renders what it has and reports 18 through renderResult; a
//    progressive one that ends before its first scan renders background);
//  - cache sizes: entry counts come from a KiB size or the screen's MCU
//    grid and are clamped to the cache's 16-bit limit, never wrapped.
#include <algorithm>
#include <cstdint>

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/ipl/engine/iplmemory.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvb/ipl/sources/iplsrc_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"

namespace {

using qv::ipl::isError;

struct SrcLojpeg {
  IPLFilter head;
  uint32_t mainPrepared;  // the node has seen the main decoder prepared; never cleared
  LojpegDecoder* inUse;   // the decoder of the current render, or null
  uint32_t downscale;     // the scale handed to it
  uint32_t noPixels;      // the data ended before any block could be decoded
};

SrcLojpeg* nodeOf(IPLFilter* f) { return reinterpret_cast<SrcLojpeg*>(f); }

constexpr qv::ipl::KindSpec kLojpeg{
    .typeId = IPLSRCLOJPEGDEC_TYPE_ID,
    .name = "Quorvex LOJPEG decoder",
    .kind = IPL_KIND_SOURCE,
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .numInputPins = 0,
    .engineFlags = IPL_ENGINE_POW2_DOWNSCALE,
    .maxDownscale = 32,
    .defaults = qv::ipl::DefaultParams::kMustPass,
};

constexpr IPLSrcLojpegDecParams kNoPicture{};
constexpr uint32_t kCacheKiBMask = 0xFFFFu;
constexpr uint64_t kMaxCacheEntries = 0xFFFFu;  // the cache's chains are 16 bits

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

PictureSize sizeOf(const LojpegDecoder* d) {
  qvbjpegHeader* h = nullptr;
  if (!d || lojpeg_getDecoderHeader(d, &h) != QVB_OK || !h) return {};
  return {qvbjpeg_getHeaderWidth(h), qvbjpeg_getHeaderHeight(h)};
}

DRESULT checkBlock(IPLFilter*, IPLSrcLojpegDecParams* p) {
  if (!p->main) return QVB_OK;
  const PictureSize s = sizeOf(p->main);
  if (s.width >= IPLSRC_SIDE_LIMIT || s.height >= IPLSRC_SIDE_LIMIT) return QVB_E_NOT_SUPPORTED;
  return QVB_OK;
}

void commitBlock(IPLFilter* f, const IPLSrcLojpegDecParams* p) {
  const PictureSize s = sizeOf(p->main);
  f->viewport = DTRect{0, 0, int32_t(s.width), int32_t(s.height)};
}

uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The preview's power-of-two reduction k, or -1 when the preview cannot
// stand for the main picture: a side of 0, or a size other than
// ceil(main / 2^k) within one pixel on either axis.
int32_t previewShift(const LojpegDecoder* main, const LojpegDecoder* preview) {
  const PictureSize m = sizeOf(main), p = sizeOf(preview);
  if (p.width == 0 || p.height == 0 || m.width == 0 || m.height == 0) return -1;
  const uint32_t k = qvbmath_ilog2(uint32_t(ceilDiv(m.width, p.width)));
  const auto near = [k](uint32_t full, uint32_t reduced) {
    const int64_t want = int64_t(ceilDiv(full, uint64_t{1} << k));
    const int64_t diff = int64_t{reduced} - want;
    return diff >= -1 && diff <= 1;
  };
  if (!near(m.width, p.width) || !near(m.height, p.height)) return -1;
  return int32_t(k);
}

uint16_t entryCount(uint64_t n) { return static_cast<uint16_t>(std::min(n, kMaxCacheEntries)); }

// Blocks of the decoder across (or down) the scaled viewport; 0 when the
// decoder has no MCU geometry yet.
uint64_t blocksAcross(int32_t side, uint32_t mcuSide) {
  return mcuSide ? uint64_t(uint32_t(std::max(side, 0))) / mcuSide : 0;
}

DRESULT fail(IPLFilter* f, DRESULT r) {
  f->renderResult = r;
  return r;
}

// The main decoder's cache by the node's setting: a size in KiB, else the
// cache mode.
DRESULT sizeMainCache(IPLFilter* f, const IPLSrcLojpegDecParams* p, LojpegDecoder* main,
                      uint32_t d) {
  const uint32_t kib = p->cacheKiB & kCacheKiBMask;
  const DTRect& sv = f->scaledViewport;
  uint64_t count = 0;
  if (kib != 0) {
    const uint32_t mcuBytes = lojpeg_getDecoderMcuSize(main);
    count = mcuBytes ? uint64_t{kib} * 1024u / mcuBytes : 0;
  } else if (p->cacheMode == IPLSRCLOJPEG_CACHE_SCREEN) {
    count = blocksAcross(sv.width, lojpeg_getDecoderMcuWidth(main)) *
            blocksAcross(sv.height, lojpeg_getDecoderMcuHeight(main));
  } else if (p->cacheMode == IPLSRCLOJPEG_CACHE_ROWS) {
    count = blocksAcross(sv.width, lojpeg_getDecoderMcuWidth(main)) * IPLSRCLOJPEG_CACHE_ROW_COUNT;
  } else if (p->cacheMode == IPLSRCLOJPEG_CACHE_ONE) {
    count = 1;
  } else {
    return QVB_OK;  // any other mode leaves the cache as it is
  }
  return lojpeg_setCacheSize(main, entryCount(count), uint8_t(d));
}

}  // namespace

IPLFilter* IPLSrcLojpegDec_Construct(void) {
  return qv::ipl::constructNode(sizeof(SrcLojpeg), kLojpeg, [](IPLFilter* f) {
    f->Destruct = IPLSrcLojpegDec_Destruct;
    f->SetParams = IPLSrcLojpegDec_SetParams;
    f->OnPreRender = IPLSrcLojpegDec_OnPreRender;
    f->OnRenderResponse = IPLSrcLojpegDec_OnRenderResponse;
    f->OnPostRender = IPLSrcLojpegDec_OnPostRender;
  });
}

DRESULT IPLSrcLojpegDec_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLSrcLojpegDecParams, checkBlock, commitBlock>(filter, params,
                                                                              kNoPicture);
}

DRESULT IPLSrcLojpegDec_OnPreRender(IPLFilter* filter, IplPinRequest* request, IplPinRequest*) {
  if (!filter) return QVB_E_BAD_ARG;
  SrcLojpeg* n = nodeOf(filter);
  n->inUse = nullptr;
  n->downscale = 0;
  n->noPixels = 0;
  filter->renderResult = QVB_OK;
  const auto* p = qv::ipl::paramsOf<IPLSrcLojpegDecParams>(filter);
  if (!p || !p->main) return QVB_OK;  // no picture: the response answers 5
  const uint32_t d = qv::ipl::requestDownscale(request);

  if (!n->mainPrepared && p->preview) {
    const int32_t k = previewShift(p->main, p->preview);
    const uint32_t reduced = k < 0 ? 0 : d >> uint32_t(k);  // invScale >> (k + 16)
    if (reduced != 0) {
      n->inUse = p->preview;
      n->downscale = reduced;
      const uint64_t count = blocksAcross(filter->scaledViewport.width,
                                          lojpeg_getDecoderMcuWidth(p->preview)) *
                             IPLSRCLOJPEG_CACHE_ROW_COUNT;
      const DRESULT r = lojpeg_setCacheSize(p->preview, entryCount(count), uint8_t(reduced));
      return isError(r) ? fail(filter, r) : QVB_OK;
    }
  }

  n->inUse = p->main;
  n->downscale = d;
  if (!lojpeg_isDecoderPrepared(p->main)) {
    const DRESULT r = lojpeg_prepareDecoder(p->main, p->prepareArg);
    if (r == QVB_E_JPEG_END_IN_MARKERS || r == QVB_E_UNEXPECTED_END)
      filter->renderResult = QVB_E_UNEXPECTED_END;  // what was read renders
    else if (isError(r))
      return fail(filter, r);
  }
  // Prepared by this node or before it: the preview is done with.
  n->mainPrepared = 1;
  if (lojpeg_getDecoderMcuSize(p->main) == 0) {
    // A progressive picture that ends before its first scan has no
    // blocks: it renders as background, reporting 18.
    n->noPixels = 1;
    filter->renderResult = QVB_E_UNEXPECTED_END;
    return QVB_OK;
  }
  const DRESULT r = sizeMainCache(filter, p, p->main, d);
  return isError(r) ? fail(filter, r) : QVB_OK;
}

DRESULT IPLSrcLojpegDec_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest*) {
  if (!filter || !out) return QVB_E_BAD_ARG;
  const SrcLojpeg* n = nodeOf(filter);
  if (!n->inUse || n->downscale == 0) return QVB_E_NOT_READY;
  const DTRect& rect = out->rect;
  if (rect.width <= 0 || rect.height <= 0) return QVB_OK;
  const bool planar = filter->colourMode == int32_t(IPL_MODE_YUV422P_BITS);
  DTBitmap target{};
  target.mode = filter->colourMode;
  target.width = rect.width;
  target.height = rect.height;
  if (planar) {
    for (int i = 0; i < 3; ++i)
      target.plane[i] = DTBitmapPlaneSlot{uint32_t(out->planes[i].stride), out->planes[i].data};
    if (!target.plane[0].data) return QVB_E_BAD_ARG;
  } else {
    if (!out->data) return QVB_E_BAD_ARG;
    target.plane[0] = DTBitmapPlaneSlot{uint32_t(rect.width) * 4u, out->data};
  }
  // The decoder writes only the part inside its scaled picture.
  const PictureSize s = n->noPixels ? PictureSize{} : sizeOf(n->inUse);
  const int64_t w = int64_t(ceilDiv(s.width, n->downscale));
  const int64_t h = int64_t(ceilDiv(s.height, n->downscale));
  if (rect.x < 0 || rect.y < 0 || int64_t{rect.x} + rect.width > w ||
      int64_t{rect.y} + rect.height > h) {
    if (planar)
      iplEngineYuvPlanarFill(out, filter->backgroundWorking);
    else
      iplEngineNonPlanarFill(out, filter->backgroundWorking);
    if (n->noPixels) return QVB_OK;
  }
  return lojpeg_getRegionScaledClipped(n->inUse, &rect, n->downscale, &target);
}

DRESULT IPLSrcLojpegDec_OnPostRender(IPLFilter*) { return QVB_OK; }

void IPLSrcLojpegDec_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }
