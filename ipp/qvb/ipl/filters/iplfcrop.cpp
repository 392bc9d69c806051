// IPLFCrop and IPLFCircularCrop. The crop itself is only geometry: its
// viewport, a request moved by the scaled origin and the same move for
// points; the pixels pass through untouched. The circular crop adds a mask
// in place. What is hard is the fixed-point ellipse test: both squared
// distances are normalised by a per-axis shift so that the sum of the two
// quotients compares against 65535 without overflowing 32 bits, and tiny
// radii (squared radius 2 or less) must not stretch the other axis.
#include "qvb/ipl/filters/iplfcrop.h"

#include <cstdint>
#include <cstring>

#include "qvb/ipl/engine/iplnode.h"

namespace {

constexpr IPLFCropParams kNoCrop{0, 0, 0, 0};

constexpr qv::ipl::KindSpec kCrop{
    .typeId = IPLFCROP_TYPE_ID,
    .name = "Crop",
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .inheritViewport = 0,
};

constexpr qv::ipl::KindSpec kCircularCrop{
    .typeId = IPLFCIRCULARCROP_TYPE_ID,
    .name = "CircularCrop",
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .inheritViewport = 0,
};

// Fixed-point ellipse state, recomputed before every render.
struct Ellipse {
  std::uint32_t squareX = 1;
  std::uint32_t squareY = 1;
  std::int32_t shiftX = 0;
  std::int32_t shiftY = 0;
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  std::uint8_t fill[4] = {0, 0, 0, 0};
};

struct CircularCropNode {
  IPLFilter head;
  Ellipse ellipse;
};

const IPLFCropParams& cropOf(const IPLFilter* f) {
  const IPLFCropParams* p = qv::ipl::paramsOf<IPLFCropParams>(f);
  return p ? *p : kNoCrop;
}

// The rectangle origin at the scale of the filter's input.
IplPoint scaledOrigin(const IPLFilter* f) {
  const IPLFCropParams& p = cropOf(f);
  const std::int64_t s = f->pins[0].scale;
  return IplPoint{static_cast<std::int32_t>((std::int64_t{p.x} * s) >> 16),
                  static_cast<std::int32_t>((std::int64_t{p.y} * s) >> 16)};
}

bool largeEllipse(const IPLFCropParams& p) { return p.w > 10 && p.h > 10; }

// The highest b from 16 down to 1 with 2^b < square: b - 4 from b = 7 up,
// else b - 1; -1 when none.
std::int32_t normalisingShift(std::uint32_t square) {
  for (std::int32_t b = 16; b >= 1; --b)
    if ((std::uint32_t{1} << b) < square) return b >= 7 ? b - 4 : b - 1;
  return -1;
}

}  // namespace

// ---- Crop -------------------------------------------------------------------

IPLFilter* IPLFCrop_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFilter), kCrop, [](IPLFilter* f) {
    f->Destruct = IPLFCrop_Destruct;
    f->SetParams = IPLFCrop_SetParams;
    f->OnSetViewport = IPLFCrop_OnSetViewport;
    f->OnRenderRequest = IPLFCrop_OnRenderRequest;
    f->OnTransformCoordinate = IPLFCrop_OnTransformCoordinate;
  });
}

DRESULT IPLFCrop_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFCropParams>(filter, params, kNoCrop);
}

void IPLFCrop_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFCrop_OnSetViewport(IPLFilter* filter, int32_t scalingPoint, int32_t reserved) {
  const IPLFCropParams& p = cropOf(filter);
  if (p.w >= 1 && p.h >= 1) {
    filter->viewport = DTRect{0, 0, p.w, p.h};
    return QVB_OK;
  }
  return IPLFilter_OnSetViewport(filter, scalingPoint, reserved);
}

DRESULT IPLFCrop_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  const IplPoint o = scaledOrigin(filter);
  pins[0].rect.x += o.x;
  pins[0].rect.y += o.y;
  return QVB_OK;
}

DRESULT IPLFCrop_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                       IplPoint* result) {
  const IplPoint o = scaledOrigin(filter);
  *result = IplPoint{point->x + o.x, point->y + o.y};
  return QVB_OK;
}

// ---- Circular crop ----------------------------------------------------------

IPLFilter* IPLFCircularCrop_Construct(void) {
  return qv::ipl::constructNode(sizeof(CircularCropNode), kCircularCrop, [](IPLFilter* f) {
    f->Destruct = IPLFCircularCrop_Destruct;
    f->SetParams = IPLFCircularCrop_SetParams;
    f->OnSetViewport = IPLFCircularCrop_OnSetViewport;
    f->OnRenderRequest = IPLFCircularCrop_OnRenderRequest;
    f->OnPreRender = IPLFCircularCrop_OnPreRender;
    f->OnRenderResponse = IPLFCircularCrop_OnRenderResponse;
    f->OnTransformCoordinate = IPLFCircularCrop_OnTransformCoordinate;
  });
}

DRESULT IPLFCircularCrop_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFCropParams>(filter, params, kNoCrop);
}

void IPLFCircularCrop_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFCircularCrop_OnSetViewport(IPLFilter* filter, int32_t scalingPoint, int32_t reserved) {
  const IPLFCropParams& p = cropOf(filter);
  if (largeEllipse(p)) {
    filter->viewport.width = p.w;
    filter->viewport.height = p.h;
    return QVB_OK;
  }
  return IPLFilter_OnSetViewport(filter, scalingPoint, reserved);
}

DRESULT IPLFCircularCrop_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  return IPLFCrop_OnRenderRequest(filter, pins);
}

DRESULT IPLFCircularCrop_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                               IplPoint* result) {
  return IPLFCrop_OnTransformCoordinate(filter, point, result);
}

DRESULT IPLFCircularCrop_OnPreRender(IPLFilter* filter, IplPinRequest*, IplPinRequest*) {
  Ellipse& e = reinterpret_cast<CircularCropNode*>(filter)->ellipse;
  const IPLFCropParams& p = cropOf(filter);
  const std::int64_t s = filter->pins[0].scale;
  const auto scaled = [s](std::int32_t v) { return static_cast<std::int32_t>((v * s) >> 16); };
  const std::int32_t rx = scaled(p.w) / 2;
  const std::int32_t ry = scaled(p.h) / 2;
  const auto square = [](std::int32_t r) {
    const std::uint32_t q = static_cast<std::uint32_t>(r) * static_cast<std::uint32_t>(r);
    return q < 1 ? 1u : q;
  };
  e.squareX = square(rx);
  e.squareY = square(ry);
  const std::int32_t sx = normalisingShift(e.squareX);
  const std::int32_t sy = normalisingShift(e.squareY);
  if (sx >= 0 && sy >= 0) {
    e.shiftX = sx;
    e.shiftY = sy;
    e.squareX >>= sx;
    e.squareY >>= sy;
  } else {
    // A radius of one pixel or less: no shift on either axis, so neither is
    // stretched against the other.
    e.shiftX = 0;
    e.shiftY = 0;
  }
  const IplPoint o = scaledOrigin(filter);
  e.cx = o.x + rx;
  e.cy = o.y + ry;
  const std::uint8_t yuvFill[4] = {0, 0, 128, 128};
  for (int k = 0; k < 4; ++k) e.fill[k] = filter->colourMode == IPL_MODE_AYUV4444 ? yuvFill[k] : 0;
  return QVB_OK;
}

DRESULT IPLFCircularCrop_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                          IplPinRequest* pins) {
  const IplPinRequest& in = pins[0];
  if (largeEllipse(cropOf(filter)) && in.data) {
    const Ellipse& e = reinterpret_cast<const CircularCropNode*>(filter)->ellipse;
    std::uint32_t fill;
    static_assert(sizeof fill == sizeof e.fill);
    std::memcpy(&fill, e.fill, sizeof fill);
    auto* px = reinterpret_cast<std::uint32_t*>(in.data);
    const std::int32_t w = in.rect.width;
    for (std::int32_t y = 0; y < in.rect.height; ++y) {
      const std::uint32_t dy = static_cast<std::uint32_t>(e.cy - (in.rect.y + y));
      const std::uint32_t termY = ((dy * dy) << (16 - e.shiftY)) / e.squareY;
      std::uint32_t* row = px + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
      for (std::int32_t x = 0; x < w; ++x) {
        const std::uint32_t dx = static_cast<std::uint32_t>(e.cx - (in.rect.x + x));
        if (((dx * dx) << (16 - e.shiftX)) / e.squareX + termY > 65535u) row[x] = fill;
      }
    }
  }
  return IPLFilter_OnRenderResponse(filter, out, pins);
}
