// IPLSrcDTRegionDec: pictures of the decoder framework (PNG, GIF, BMP, WBMP,
// TIFF, and JPEG through its region decoder) served tile by tile by a
// region decoder, at the power-of-two downscale the engine chose.
//
// What is hard:
//  - the decoder is prepared at every render (the framework's wrapper runs
//    the preparation to its end; a prepared decoder has nothing left to do),
//    and its decode result, such as 18 for a truncated file whose pixels
//    are still usable, is reported through renderResult and refreshed
//    while it holds no error;
//  - the blend over the background: c = b + floor(A (c - b) / 256) on each
//    colour byte, A kept, in the working mode's components (the background
//    converted to Y, U, V in the YUV mode), so A = 0 gives the background
//    exactly and A = 255 the pixel within one step.
#include <cstdint>

#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvb/ipl/sources/iplsrc_internal.h"
#include "qvf/base/qvberror.h"

namespace {

using qv::ipl::isError;

struct SrcRegionDec {
  IPLFilter head;
  uint8_t blendColour[3];  // the background's three components in the working mode
};

SrcRegionDec* nodeOf(IPLFilter* f) { return reinterpret_cast<SrcRegionDec*>(f); }

constexpr qv::ipl::KindSpec kRegionDec{
    .typeId = IPLSRCDTREGIONDEC_TYPE_ID,
    .name = "Source DTRegionDec",
    .kind = IPL_KIND_SOURCE,
    .colourModeMask = IPL_MODE_AYUV4444,
    .numInputPins = 0,
    .engineFlags = IPL_ENGINE_POW2_DOWNSCALE,
    .maxDownscale = 255,
    .defaults = qv::ipl::DefaultParams::kMustPass,
};

constexpr IPLSrcDTRegionDecParams kNoDecoder{};

DRESULT checkBlock(IPLFilter*, void* candidate) {
  const auto* p = static_cast<const IPLSrcDTRegionDecParams*>(candidate);
  if (!p->decoder) return QVB_E_BAD_ARG;
  DTSize size{};
  const DRESULT r = dtregiondec_getImageSize(p->decoder, &size);
  if (isError(r)) return r;
  if (size.width <= 0 || size.height <= 0) return QVB_E_BAD_ARG;
  if (size.width >= IPLSRC_SIDE_LIMIT || size.height >= IPLSRC_SIDE_LIMIT) return QVB_E_NOT_SUPPORTED;
  return QVB_OK;
}

void commitBlock(IPLFilter* f, const void* block) {
  const auto* p = static_cast<const IPLSrcDTRegionDecParams*>(block);
  DTSize size{};
  if (p->decoder) dtregiondec_getImageSize(p->decoder, &size);
  f->viewport = DTRect{0, 0, size.width, size.height};
}

// Each pixel's colour bytes over the blend colour by the pixel's alpha.
// The shift of a negative product is a floor (C++20 arithmetic shift).
void blendOver(uint8_t* __restrict px, uint64_t count, const uint8_t blend[3]) {
  const int32_t b1 = blend[0], b2 = blend[1], b3 = blend[2];
  for (uint64_t i = 0; i < count; ++i, px += 4) {
    const int32_t a = px[0];
    px[1] = static_cast<uint8_t>(b1 + ((a * (px[1] - b1)) >> 8));
    px[2] = static_cast<uint8_t>(b2 + ((a * (px[2] - b2)) >> 8));
    px[3] = static_cast<uint8_t>(b3 + ((a * (px[3] - b3)) >> 8));
  }
}

}  // namespace

IPLFilter* IPLSrcDTRegionDec_Construct(void) {
  return qv::ipl::constructNode(sizeof(SrcRegionDec), kRegionDec, [](IPLFilter* f) {
    f->Destruct = IPLSrcDTRegionDec_Destruct;
    f->SetParams = IPLSrcDTRegionDec_SetParams;
    f->OnPreRender = IPLSrcDTRegionDec_OnPreRender;
    f->OnRenderResponse = IPLSrcDTRegionDec_OnRenderResponse;
  });
}

DRESULT IPLSrcDTRegionDec_SetParams(IPLFilter* filter, const void* params) {
  // A null block means no picture; only a given block is checked.
  const qv::ipl::ParamsSpec spec{sizeof(IPLSrcDTRegionDecParams), &kNoDecoder,
                                 params ? checkBlock : nullptr, commitBlock};
  return qv::ipl::storeParams(filter, params, spec);
}

DRESULT IPLSrcDTRegionDec_OnPreRender(IPLFilter* filter, IplPinRequest*, IplPinRequest*) {
  if (!filter) return QVB_E_BAD_ARG;
  const auto* p = qv::ipl::paramsOf<IPLSrcDTRegionDecParams>(filter);
  filter->renderResult = QVB_OK;
  if (!p || !p->decoder) return QVB_OK;  // no picture: the response answers 5
  const DRESULT r = dtregiondec_prepare(p->decoder, nullptr);
  if (isError(r)) return r;
  dtregiondec_getDecodeResult(p->decoder, &filter->renderResult);
  if (p->blend) {
    // backgroundWorking holds the background in the working mode, bytes
    // A, R, G, B or A, Y, U, V in memory order.
    const uint32_t w = filter->backgroundWorking;
    SrcRegionDec* n = nodeOf(filter);
    for (int i = 0; i < 3; ++i) n->blendColour[i] = static_cast<uint8_t>(w >> (8 * (i + 1)));
  }
  return QVB_OK;
}

DRESULT IPLSrcDTRegionDec_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest*) {
  if (!filter || !out) return QVB_E_BAD_ARG;
  const auto* p = qv::ipl::paramsOf<IPLSrcDTRegionDecParams>(filter);
  if (!p || !p->decoder) return QVB_E_NOT_READY;
  if (filter->colourMode != int32_t(IPL_MODE_AYUV4444) &&
      filter->colourMode != int32_t(IPL_MODE_ARGB8888))
    return QVB_E_NOT_READY;
  const DTRect& rect = out->rect;
  if (rect.width <= 0 || rect.height <= 0) return QVB_OK;
  if (!out->data) return QVB_E_BAD_ARG;
  DTBitmap target{};
  target.mode = filter->colourMode;
  target.width = rect.width;
  target.height = rect.height;
  target.plane[0] = DTBitmapPlaneSlot{uint32_t(rect.width) * 4u, out->data};
  const DRESULT r = dtregiondec_decodeRegion(p->decoder, &rect,
                                             int32_t(qv::ipl::requestDownscale(out)), &target);
  if (isError(r)) return r;
  if (!isError(filter->renderResult)) dtregiondec_getDecodeResult(p->decoder, &filter->renderResult);
  if (p->blend)
    blendOver(out->data, uint64_t(uint32_t(rect.width)) * uint32_t(rect.height),
              nodeOf(filter)->blendColour);
  return QVB_OK;
}

void IPLSrcDTRegionDec_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }
