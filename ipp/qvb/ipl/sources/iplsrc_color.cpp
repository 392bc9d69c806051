// IPLSrcColor: a picture of one colour. Its only work is the fill; what
// needs care is the size: 0 is refused with 3, and 32,768 or more with 15,
// because the engine's viewport arithmetic is signed 16.16.
#include "qvb/ipl/engine/iplmemory.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"

namespace {

// The all-zero default block fails checkColour, hence kMayBeRefused where the other source kinds,
// whose empty block passes, use kMustPass.
constexpr qv::ipl::KindSpec kColour{
    .typeId = IPLSRCCOLOR_TYPE_ID,
    .name = "Source Color",
    .kind = IPL_KIND_SOURCE,
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .numInputPins = 0,
    .defaults = qv::ipl::DefaultParams::kMayBeRefused,
};

constexpr IPLSrcColorParams kNoColour{};

// The zero test comes first, so 0 x 40000 answers 3 and not 15. The largest side that passes is
// 32767, as 32768 << 16 no longer fits a signed 32-bit value.
DRESULT checkColour(IPLFilter*, IPLSrcColorParams* p) {
  if (p->width == 0 || p->height == 0) return QVB_E_BAD_ARG;
  if (p->width >= IPLSRC_SIDE_LIMIT || p->height >= IPLSRC_SIDE_LIMIT) return QVB_E_NOT_SUPPORTED;
  return QVB_OK;
}

// The casts cannot turn negative, because checkColour has bounded both sides.
void commitColour(IPLFilter* f, const IPLSrcColorParams* p) {
  f->viewport = DTRect{0, 0, int32_t(p->width), int32_t(p->height)};
}

}  // namespace

IPLFilter* IPLSrcColor_Construct(void) {
  // A plain IPLFilter is enough: the colour is read from the stored parameter block at each
  // response, so the node needs no record of its own.
  return qv::ipl::constructNode(sizeof(IPLFilter), kColour, [](IPLFilter* f) {
    f->Destruct = IPLSrcColor_Destruct;
    f->SetParams = IPLSrcColor_SetParams;
    f->OnRenderResponse = IPLSrcColor_OnRenderResponse;
  });
}

DRESULT IPLSrcColor_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLSrcColorParams, checkColour, commitColour>(filter, params,
                                                                            kNoColour);
}

DRESULT IPLSrcColor_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest*) {
  if (!filter || !out || !filter->params) return QVB_E_BAD_ARG;
  const auto* p = qv::ipl::paramsOf<IPLSrcColorParams>(filter);
  // Byte 0 of the caller's colour is ignored and alpha is fixed at 255, so the picture is opaque.
  const qvcanvas::Rgba c{255, p->colour[1], p->colour[2], p->colour[3]};
  if (filter->colourMode == IPL_MODE_ARGB8888) {
    iplEngineNonPlanarFill(out, qvcanvas::packWord(c.a, c.r, c.g, c.b));
  } else if (filter->colourMode == int32_t(IPL_MODE_YUV422P_BITS)) {
    // Planar and packed AYUV take the same colour word; only the fill differs. Any mode other than
    // these two lands in the packed branch below.
    iplEngineYuvPlanarFill(out, qvcanvas::ayuvFromRgba(c));
  } else {
    iplEngineNonPlanarFill(out, qvcanvas::ayuvFromRgba(c));
  }
  return QVB_OK;
}

void IPLSrcColor_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }
