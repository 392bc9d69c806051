// IPLFCustomSharp: the 3 x 3 sharpening kernel. The input block is two
// pixels wider and higher than the output; each output row reads three
// input rows. The eight-neighbour sum is the 3 x 3 box sum minus the centre,
// so per component a pixel costs three column sums reused across the row.
// Components are bytes of the 32-bit working word: which bytes are
// sharpened is a template mask (R, G, B in mode 4; Y alone in mode 64), the
// rest is copied from the centre.
#include "qvb/ipl/filters/iplfsharp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/filters/iplfpixels.h"

namespace {

constexpr IPLFCustomSharpParams kDefaultStrength{2};

constexpr qv::ipl::KindSpec kSharp{
    .typeId = IPLFCUSTOMSHARP_TYPE_ID,
    .name = "CustomSharp",
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .mirrorEdges = 1,
};

DRESULT checkStrength(IPLFilter*, IPLFCustomSharpParams* p) {
  return p->strength > IPLFCUSTOMSHARP_MAX_STRENGTH ? QVB_E_BAD_ARG : QVB_OK;
}

std::uint32_t strengthOf(const IPLFilter* f) {
  const IPLFCustomSharpParams* p = qv::ipl::paramsOf<IPLFCustomSharpParams>(f);
  return p ? p->strength : kDefaultStrength.strength;
}

struct Kernel {
  int weight;
  int shift;
};
constexpr Kernel kKernels[5] = {{0, 0}, {24, 4}, {16, 3}, {12, 2}, {10, 1}};

// Byte lanes 1..3 sharpened when their bit (1 << lane) is set in Lanes.
template <unsigned Lanes>
void sharpenRows(const std::uint32_t* in, std::uint32_t* out, std::size_t w, std::size_t h,
                 Kernel k) {
  const std::size_t iw = w + 2;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint32_t* r0 = in + y * iw;
    const std::uint32_t* r1 = r0 + iw;
    const std::uint32_t* r2 = r1 + iw;
    std::uint32_t* dst = out + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint32_t c = r1[x + 1];
      std::uint32_t word = c;
      for (unsigned lane = 1; lane < 4; ++lane) {
        if (!(Lanes & (1u << lane))) continue;
        const unsigned s = lane * 8;
        const auto b = [s](std::uint32_t v) { return int((v >> s) & 0xFF); };
        const int centre = b(c);
        const int box = b(r0[x]) + b(r0[x + 1]) + b(r0[x + 2]) + b(r1[x]) + centre +
                        b(r1[x + 2]) + b(r2[x]) + b(r2[x + 1]) + b(r2[x + 2]);
        const int n = box - centre;
        const int v = std::clamp((k.weight * centre - n) >> k.shift, 0, 255);
        word = (word & ~(0xFFu << s)) | std::uint32_t(v) << s;
      }
      dst[x] = word;
    }
  }
}

}  // namespace

IPLFilter* IPLFCustomSharp_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFilter), kSharp, [](IPLFilter* f) {
    f->Destruct = IPLFCustomSharp_Destruct;
    f->SetParams = IPLFCustomSharp_SetParams;
    f->OnRenderRequest = IPLFCustomSharp_OnRenderRequest;
    f->OnRenderResponse = IPLFCustomSharp_OnRenderResponse;
  });
}

DRESULT IPLFCustomSharp_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFCustomSharpParams, checkStrength>(filter, params,
                                                                   kDefaultStrength);
}

void IPLFCustomSharp_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFCustomSharp_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  if (strengthOf(filter) == 0) return QVB_OK;
  DTRect& r = pins[0].rect;
  r = DTRect{r.x - 1, r.y - 1, r.width + 2, r.height + 2};
  return QVB_OK;
}

DRESULT IPLFCustomSharp_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                         IplPinRequest* pins) {
  const std::uint32_t strength = strengthOf(filter);
  if (strength == 0 || strength > IPLFCUSTOMSHARP_MAX_STRENGTH)
    return IPLFilter_OnRenderResponse(filter, out, pins);
  const IplPinRequest& in = pins[0];
  if (!out || !out->data || !in.data) return QVB_OK;
  const std::size_t w = std::size_t(std::max(out->rect.width, 0));
  const std::size_t h = std::size_t(std::max(out->rect.height, 0));
  if (in.rect.width != out->rect.width + 2 || in.rect.height != out->rect.height + 2)
    return QVB_E_BAD_ARG;
  const Kernel k = kKernels[strength];
  if (filter->colourMode == IPL_MODE_AYUV4444)
    sharpenRows<0x2u>(qv::ipl::pixelsOf(in), qv::ipl::pixelsOf(*out), w, h, k);
  else
    sharpenRows<0xEu>(qv::ipl::pixelsOf(in), qv::ipl::pixelsOf(*out), w, h, k);
  return QVB_OK;
}
