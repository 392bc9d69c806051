// IPLFRotate90: rotation by quarter turns. Codes 0 and 1 transpose the
// input block into the filter's own block; a 128 x 16 tile read column by
// column would touch a new cache line for every pixel, so the transpose
// walks 4 x 4 squares held in four vector registers.
// Code 2 reverses the block in place; 3 passes it on.
// Requests and points are mapped inside the filter's own scaled viewport
// (SW x SH), the size the consumer sees.
#include "qvb/ipl/filters/iplfrotate.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/filters/iplfpixels.h"
#include "qvf/base/qvbsimd.h"

namespace {

using qvsimd::V4u32;

constexpr IPLFRotate90Params kNoRotation{IPLFROTATE90_NONE};

constexpr qv::ipl::KindSpec kRotate{
    .typeId = IPLFROTATE90_TYPE_ID,
    .name = "Rotate90",
    .colourModeMask = IPL_MODE_MASK_32BIT,
    .inheritViewport = 0,
};

std::uint8_t codeOf(const IPLFilter* f) {
  const IPLFRotate90Params* p = qv::ipl::paramsOf<IPLFRotate90Params>(f);
  return p ? p->code : IPLFROTATE90_NONE;
}

DRESULT checkCode(IPLFilter*, IPLFRotate90Params* p) {
  return p->code > IPLFROTATE90_NONE ? QVB_E_BAD_ARG : QVB_OK;
}

constexpr std::size_t kSquare = 4;

// out (w rows of h pixels) from in (h rows of w pixels). Clockwise (code 1):
// out[k][j] = in[h - 1 - j][k]; anticlockwise (code 0): out[k][j] =
// in[j][w - 1 - k]. Whole 4 x 4 squares are four 16-byte row reads, a
// register transpose and four 16-byte row writes; the ragged edges go pixel
// by pixel.
template <bool Clockwise>
std::uint32_t sourceOf(const std::uint32_t* in, std::size_t w, std::size_t h, std::size_t k,
                       std::size_t j) {
  return Clockwise ? in[(h - 1 - j) * w + k] : in[j * w + (w - 1 - k)];
}

template <bool Clockwise>
void transpose(const std::uint32_t* in, std::uint32_t* out, std::size_t w, std::size_t h) {
  const std::size_t wq = w & ~(kSquare - 1), hq = h & ~(kSquare - 1);
  for (std::size_t k0 = 0; k0 < wq; k0 += kSquare)
    for (std::size_t j0 = 0; j0 < hq; j0 += kSquare) {
      // Source rows t = 0..3 of the square, four pixels each.
      V4u32 r[kSquare];
      for (std::size_t t = 0; t < kSquare; ++t) {
        const std::uint32_t* row =
            Clockwise ? in + (h - 1 - (j0 + t)) * w + k0 : in + (j0 + t) * w + (w - kSquare - k0);
        r[t] = qvsimd::load16<V4u32>(reinterpret_cast<const std::uint8_t*>(row));
      }
      // Column i of the square becomes row i: a 4 x 4 transpose in two
      // rounds of lane interleaving.
      const V4u32 t0 = qvsimd::shuffle<0, 4, 1, 5>(r[0], r[1]);
      const V4u32 t1 = qvsimd::shuffle<2, 6, 3, 7>(r[0], r[1]);
      const V4u32 t2 = qvsimd::shuffle<0, 4, 1, 5>(r[2], r[3]);
      const V4u32 t3 = qvsimd::shuffle<2, 6, 3, 7>(r[2], r[3]);
      const V4u32 col[kSquare] = {
          qvsimd::shuffle<0, 1, 4, 5>(t0, t2), qvsimd::shuffle<2, 3, 6, 7>(t0, t2),
          qvsimd::shuffle<0, 1, 4, 5>(t1, t3), qvsimd::shuffle<2, 3, 6, 7>(t1, t3)};
      for (std::size_t i = 0; i < kSquare; ++i)
        qvsimd::store16(reinterpret_cast<std::uint8_t*>(out + (k0 + i) * h + j0),
                        col[Clockwise ? i : kSquare - 1 - i]);
    }
  for (std::size_t k = 0; k < w; ++k) {
    std::uint32_t* dst = out + k * h;
    for (std::size_t j = k < wq ? hq : 0; j < h; ++j) dst[j] = sourceOf<Clockwise>(in, w, h, k, j);
  }
}

}  // namespace

IPLFilter* IPLFRotate90_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFilter), kRotate, [](IPLFilter* f) {
    f->Destruct = IPLFRotate90_Destruct;
    f->SetParams = IPLFRotate90_SetParams;
    f->OnSetViewport = IPLFRotate90_OnSetViewport;
    f->OnRenderRequest = IPLFRotate90_OnRenderRequest;
    f->OnRenderResponse = IPLFRotate90_OnRenderResponse;
    f->OnTransformCoordinate = IPLFRotate90_OnTransformCoordinate;
  });
}

DRESULT IPLFRotate90_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<IPLFRotate90Params, checkCode>(filter, params, kNoRotation);
}

void IPLFRotate90_Destruct(IPLFilter* filter) { qv::ipl::destroyNode(filter); }

DRESULT IPLFRotate90_OnSetViewport(IPLFilter* filter, int32_t, int32_t) {
  const std::uint8_t code = codeOf(filter);
  if (code == IPLFROTATE90_270 || code == IPLFROTATE90_90)
    std::swap(filter->viewport.width, filter->viewport.height);
  // The viewport still follows the input's scale as the input's does.
  filter->followsScale = filter->inputs[0] ? filter->inputs[0]->followsScale : 0;
  return QVB_OK;
}

DRESULT IPLFRotate90_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  const std::int32_t sw = filter->scaledViewport.width;
  const std::int32_t sh = filter->scaledViewport.height;
  DTRect& r = pins[0].rect;
  const DTRect o = r;
  switch (codeOf(filter)) {
    case IPLFROTATE90_270: r = DTRect{sh - o.height - o.y, o.x, o.height, o.width}; break;
    case IPLFROTATE90_90: r = DTRect{o.y, sw - o.width - o.x, o.height, o.width}; break;
    case IPLFROTATE90_180: r = DTRect{sw - o.width - o.x, sh - o.height - o.y, o.width, o.height}; break;
    default: break;
  }
  return QVB_OK;
}

DRESULT IPLFRotate90_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                           IplPoint* result) {
  const std::int32_t sw = filter->scaledViewport.width;
  const std::int32_t sh = filter->scaledViewport.height;
  const IplPoint p = *point;
  switch (codeOf(filter)) {
    case IPLFROTATE90_270: *result = IplPoint{sh - p.y, p.x}; break;
    case IPLFROTATE90_90: *result = IplPoint{p.y, sw - p.x}; break;
    case IPLFROTATE90_180: *result = IplPoint{sw - p.x, sh - p.y}; break;
    default: *result = p; break;
  }
  return QVB_OK;
}

DRESULT IPLFRotate90_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                      IplPinRequest* pins) {
  const std::uint8_t code = codeOf(filter);
  const IplPinRequest& in = pins[0];
  const std::size_t w = static_cast<std::size_t>(std::max(in.rect.width, 0));
  const std::size_t h = static_cast<std::size_t>(std::max(in.rect.height, 0));
  switch (code) {
    case IPLFROTATE90_270:
    case IPLFROTATE90_90:
      if (!out || !out->data || !in.data) return QVB_OK;
      if (code == IPLFROTATE90_90)
        transpose<true>(qv::ipl::pixelsOf(in), qv::ipl::pixelsOf(*out), w, h);
      else
        transpose<false>(qv::ipl::pixelsOf(in), qv::ipl::pixelsOf(*out), w, h);
      return QVB_OK;
    case IPLFROTATE90_180:
      if (in.data) qv::ipl::reverseBlock(in);
      return IPLFilter_OnRenderResponse(filter, out, pins);
    case IPLFROTATE90_NONE:
      return IPLFilter_OnRenderResponse(filter, out, pins);
    default:
      return QVB_E_BAD_ARG;  // never an unwritten block of stale pool pixels
  }
}
