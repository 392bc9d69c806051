// IPLFColorModes: per-component lookup tables, rebuilt before every render
// from the three adjustment floats. In mode 4 the tables apply to the R, G,
// B bytes directly; in mode 64 each pixel is converted to RGB and back with
// the library's one pair of per-pixel formulas (canvas_pixel.h), which is
// the costly path. A float that is not finite would make the table factor
// undefined, so SetParams refuses it.
#include "qvb/ipl/filters/iplfcolormodes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/filters/iplfpixels.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"

namespace {

constexpr IPLFColorModesParams kNeutral{0.0f, 0.0f, 0.0f};

constexpr qv::ipl::KindSpec kColorModes{
    .typeId = IPLFCOLORMODES_TYPE_ID,
    .name = "Colormodes",
    .colourModeMask = IPL_MODE_MASK_32BIT,
};

struct ColorModesNode {
  IPLFilter head;
  std::uint8_t table[3][256];  // red, green, blue
};

DRESULT checkFactors(IPLFilter*, IPLFColorModesParams* p) {
  for (float* f : {&p->red, &p->green, &p->blue}) {
    if (!std::isfinite(*f)) return QVB_E_BAD_ARG;
    *f = std::clamp(*f, -1.0f, 1.0f);
  }
  return QVB_OK;
}

void buildTable(std::uint8_t* table, float f) {
  const int k = static_cast<int>(static_cast<double>(f) * 255.0);
  for (int i = 0; i < 256; ++i) table[i] = std::uint8_t(std::clamp(i + ((i * k) >> 8), 0, 255));
}

}  // namespace

IPLFilter* IPLFColorModes_Construct(void) {
  return qv::ipl::constructNode(sizeof(ColorModesNode), kColorModes, [](IPLFilter* f) {
    f->Destruct = IPLFColorModes_Destruct;
    f->SetParams = IPLFColorModes_SetParams;
    f->OnPreRender = IPLFColorModes_OnPreRender;
    f->OnRenderResponse = IPLFColorModes_OnRenderResponse;
  });
}

DRESULT IPLFColorModes_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFColorModesParams, checkFactors>(filter, params, kNeutral);
}

void IPLFColorModes_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFColorModes_OnPreRender(IPLFilter* filter, IplPinRequest*, IplPinRequest*) {
  auto* node = reinterpret_cast<ColorModesNode*>(filter);
  const IPLFColorModesParams* p = qv::ipl::paramsOf<IPLFColorModesParams>(filter);
  const IPLFColorModesParams& q = p ? *p : kNeutral;
  buildTable(node->table[0], q.red);
  buildTable(node->table[1], q.green);
  buildTable(node->table[2], q.blue);
  return QVB_OK;
}

DRESULT IPLFColorModes_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                        IplPinRequest* pins) {
  const auto* node = reinterpret_cast<const ColorModesNode*>(filter);
  const auto& t = node->table;
  const IplPinRequest& in = pins[0];
  std::uint32_t* px = qv::ipl::pixelsOf(in);
  const std::size_t n = px ? qv::ipl::pixelCount(in) : 0;
  if (filter->colourMode == IPL_MODE_ARGB8888) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t w = px[i];
      px[i] = qvcanvas::packWord(w & 0xFF, t[0][(w >> 8) & 0xFF], t[1][(w >> 16) & 0xFF],
                                 t[2][w >> 24]);
    }
  } else if (filter->colourMode == IPL_MODE_AYUV4444) {
    for (std::size_t i = 0; i < n; ++i) {
      const qvcanvas::Rgba c = qvcanvas::rgbaFromAyuv(px[i]);
      px[i] = qvcanvas::ayuvFromRgba(qvcanvas::Rgba{c.a, t[0][c.r], t[1][c.g], t[2][c.b]});
    }
  } else {
    IPLFilter_OnRenderResponse(filter, out, pins);
    return QVB_E_NOT_READY;
  }
  return IPLFilter_OnRenderResponse(filter, out, pins);
}
