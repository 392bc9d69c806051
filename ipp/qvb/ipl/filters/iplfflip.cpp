// IPLFFlip: mirroring in place. The request is mirrored inside the filter's
// scaled viewport (origin and rounded size), so that the block asked of the
// input is the one that lands on the output tile after reversal; the point
// mapping uses the same size. The rows or pixels of the block are then
// swapped in place and the block is passed on.
#include "qvb/ipl/filters/iplfflip.h"

#include <algorithm>
#include <cstdint>

#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/filters/iplfpixels.h"

namespace {

constexpr IPLFFlipParams kNoFlip{0};

constexpr qv::ipl::KindSpec kFlip{
    .typeId = IPLFFLIP_TYPE_ID,
    .name = "Flip",
    .colourModeMask = IPL_MODE_MASK_32BIT,
};

std::uint8_t codeOf(const IPLFilter* f) {
  const IPLFFlipParams* p = qv::ipl::paramsOf<IPLFFlipParams>(f);
  return p ? p->code : 0;
}

}  // namespace

IPLFilter* IPLFFlip_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFilter), kFlip, [](IPLFilter* f) {
    f->Destruct = IPLFFlip_Destruct;
    f->SetParams = IPLFFlip_SetParams;
    f->OnRenderRequest = IPLFFlip_OnRenderRequest;
    f->OnRenderResponse = IPLFFlip_OnRenderResponse;
    f->OnTransformCoordinate = IPLFFlip_OnTransformCoordinate;
  });
}

DRESULT IPLFFlip_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFFlipParams>(filter, params, kNoFlip);
}

void IPLFFlip_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFFlip_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  const std::uint8_t code = codeOf(filter);
  const DTRect& v = filter->scaledViewport;
  DTRect& r = pins[0].rect;
  if (code & IPLFFLIP_VERTICAL) r.y = 2 * v.y + v.height - r.height - r.y;
  if (code & IPLFFLIP_HORIZONTAL) r.x = 2 * v.x + v.width - r.width - r.x;
  return QVB_OK;
}

DRESULT IPLFFlip_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                       IplPoint* result) {
  const std::uint8_t code = codeOf(filter);
  const DTRect& v = filter->scaledViewport;
  *result = *point;
  if (code & IPLFFLIP_VERTICAL) result->y = 2 * v.y + v.height - point->y;
  if (code & IPLFFLIP_HORIZONTAL) result->x = 2 * v.x + v.width - point->x;
  return QVB_OK;
}

DRESULT IPLFFlip_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest* pins) {
  const std::uint8_t code = codeOf(filter);
  if (code > (IPLFFLIP_VERTICAL | IPLFFLIP_HORIZONTAL)) return QVB_E_BAD_ARG;
  const IplPinRequest& in = pins[0];
  std::uint32_t* px = qv::ipl::pixelsOf(in);
  const std::size_t w = static_cast<std::size_t>(std::max(in.rect.width, 0));
  const std::size_t h = static_cast<std::size_t>(std::max(in.rect.height, 0));
  if (px) {
    switch (code) {
      case IPLFFLIP_VERTICAL:
        for (std::size_t j = 0; j < h / 2; ++j)
          std::swap_ranges(px + j * w, px + (j + 1) * w, px + (h - 1 - j) * w);
        break;
      case IPLFFLIP_HORIZONTAL:
        for (std::size_t j = 0; j < h; ++j) std::reverse(px + j * w, px + (j + 1) * w);
        break;
      case IPLFFLIP_VERTICAL | IPLFFLIP_HORIZONTAL:
        qv::ipl::reverseBlock(in);
        break;
      default:
        break;
    }
  }
  return IPLFilter_OnRenderResponse(filter, out, pins);
}
