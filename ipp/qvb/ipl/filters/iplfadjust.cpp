// IPLFAdjust: fit, zoom, centre, pan and the fractional resampling at the
// pipeline's scaling point.
//
// What is hard:
//  - agreement: the request (which input rectangle a tile needs), the
//    response (which input pixel each output pixel reads), the coordinate
//    mapping and the pan delta all derive from one position formula,
//      P(x) = (baseX << 16) + (stepX >> 4) * (((x << 10) - startX) >> 6),
//    evaluated in 64 bits (zoom 200 on a large picture overflows 32), and
//    from one pan-offset function shared by OnPreRender and GetPanDelta;
//  - bounds: every tap is clamped into the input block, whose last column
//    or row stands in beyond it, so no zoom, pan or tile reads outside;
//  - speed: P(x + 1) - P(x) is the constant (stepX & ~15), so column
//    positions are a table built once per block; magnification interpolates
//    each source row horizontally once into a line buffer and blends two
//    buffered rows per output row; the blends and the four-sample average
//    work on two channels at a time in 32-bit words (SWAR), which is exact:
//    a + ((b - a) * w >> 8) == (a * (256 - w) + b * w) >> 8; on 4-byte
//    pixels they run four pixels at a time with every channel in a 16-bit
//    vector lane, where no sum passes 16 bits, so the results are the same.
#include "qvb/ipl/filters/iplfadjust.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "qvb/ipl/engine/iplnode.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"
#include "qvf/base/qvbsimd.h"
#include "qvf/osil/oslmem.h"

namespace {

using Params = IPLFAdjustParams;
using qvsimd::V4u32;
using qvsimd::V8u16;

constexpr qv::ipl::KindSpec kAdjustKind{
    .typeId = IPLFADJUST_TYPE_ID,
    .name = "Adjust",
    .kind = IPL_KIND_FILTER,
    .colourModeMask = IPLFADJUST_MODE_MASK,
    .numInputPins = 1,
    .scalingPoint = 1,
};

constexpr Params kDefaults{1, 0, 0, 0, 0, IPLFADJUST_METHOD_AVERAGE4};

constexpr uint32_t kQ16One = 0x10000u;
constexpr uint32_t kMagnifyLimitQ16 = 0x4000u;    // steps below: more than 4x magnified
constexpr int64_t kFitScaleLimitQ16 = 0xFF0000;    // F above 255.0 is refused
constexpr int64_t kFitRatioSplit = 0x28F0000;      // F's two roundings
constexpr int32_t kRequestMargin = 3;
constexpr int64_t kPanUnitsPerE = 199680;          // 195 x 1024

// k of the zoom limit, indexed by the engine quality (not the session level).
constexpr uint32_t kZoomLimitFactor[4] = {100, 150, 133, 100};

IPLFAdjust* self(IPLFilter* f) { return reinterpret_cast<IPLFAdjust*>(f); }
const Params* paramsOf(const IPLFilter* f) {
  const Params* p = qv::ipl::paramsOf<Params>(f);
  return p ? p : &kDefaults;
}

int32_t clampInt(int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// The pan offset in 1/1024 output pixel: (int)(E x pan / 195.0f), single
// precision, clamped to the int range before the conversion.
int64_t panOffset(int64_t e, int32_t pan) {
  const float v = float(e) * float(pan) / 195.0f;
  if (!(v > -2147483648.0f)) return INT32_MIN;
  if (!(v < 2147483648.0f)) return INT32_MAX;
  return int32_t(v);
}

int64_t centring(int64_t out, int64_t picture) {
  int64_t c = (out + 1 - picture) / 2;
  if (c & 1) --c;
  return c;
}

// The picture's near edge on one axis, in 1/1024 output pixel: the centring
// (made even), then the pan offset when the picture overflows the output.
// A full pan by the offset alone overshoots (100000 / 195 is 0.5008 of E, a
// negative offset rounds away from zero, and the recorded picture size can
// be one above the size the steps give, `extent`), so an overflowing picture
// is kept over the whole output: the edge stays within out - extent .. 0.
int64_t placement(int64_t out, int64_t picture, int64_t extent, int32_t pan) {
  const int64_t c = centring(out, picture);
  if (out >= picture) return c * 1024;
  const int64_t at = c * 1024 + (pan != 0 ? panOffset(picture - out, pan) : 0);
  return std::min<int64_t>(std::max(at, out * 1024 - extent), 0);
}

DRESULT checkParams(IPLFilter*, Params* p) {
  if (p->fit == 0 && (p->centre == 1 || p->zoom != 0)) return QVB_E_BAD_ARG;
  if (p->fit == 1 && p->zoom < 0) p->zoom = 0;
  p->panX = std::clamp(p->panX, -IPLFADJUST_PAN_LIMIT, IPLFADJUST_PAN_LIMIT);
  p->panY = std::clamp(p->panY, -IPLFADJUST_PAN_LIMIT, IPLFADJUST_PAN_LIMIT);
  if (p->zoom != 0) p->fit = 1;
  return QVB_OK;
}

void commitParams(IPLFilter* f, const Params* p) {
  f->mirrorEdges = (p->fit == 0 && p->zoom == 0) ? 1 : 0;
}

void freeLineBuffer(IPLFAdjust* a) {
  if (a->lineBuffer) oslmem_free(a->lineBuffer);
  a->lineBuffer = nullptr;
  a->lineCapacity = 0;
}

// The 16.16 source position of output column (or row) x.
int64_t position(int32_t base, uint32_t step, int64_t start, int64_t x) {
  return (int64_t(base) << 16) + int64_t(step >> 4) * (((x << 10) - start) >> 6);
}

// ---- Pixel kernels (4-byte pixels, two channels per lane pair) ---------------

constexpr uint32_t kLanes = 0x00FF00FFu;

inline uint32_t lerp(uint32_t a, uint32_t b, uint32_t w) {
  const uint32_t iw = 256 - w;
  const uint32_t lo = (((a & kLanes) * iw + (b & kLanes) * w) >> 8) & kLanes;
  const uint32_t hi = (((a >> 8) & kLanes) * iw + ((b >> 8) & kLanes) * w) & ~kLanes;
  return lo | hi;
}

inline uint32_t average4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  const uint32_t lo = (a & kLanes) + (b & kLanes) + (c & kLanes) + (d & kLanes);
  const uint32_t hi = ((a >> 8) & kLanes) + ((b >> 8) & kLanes) + ((c >> 8) & kLanes) +
                      ((d >> 8) & kLanes);
  return ((lo >> 2) & kLanes) | (((hi >> 2) & kLanes) << 8);
}

// 8-bit samples (the planes of the planar mode).
inline uint32_t lerp(uint8_t a, uint8_t b, uint32_t w) { return (a * (256 - w) + b * w) >> 8; }
inline uint32_t average4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) + b + c + d) >> 2;
}

// Taps of one axis for n output samples: first tap, the neighbour (both
// clamped into 0 .. size - 1) and the 8-bit weight of the second.
struct Taps {
  int32_t* first;
  int32_t* second;
  uint32_t* weight;
};

int32_t clampTap(int64_t v, int32_t first, int32_t last) {
  return int32_t(std::clamp<int64_t>(v, first, last));
}

// pos: 16.16 position of sample 0 relative to the block; delta between
// samples; bilinear: the neighbour is the next pixel, else the pixel half a
// step further (the four-sample average).
void buildTaps(const Taps& t, int32_t n, int64_t pos, int64_t delta, uint32_t step, int32_t first,
               int32_t last, bool bilinear) {
  const int64_t half = step / 2;
  for (int32_t i = 0; i < n; ++i, pos += delta) {
    const int64_t tap = pos >> 16;
    t.first[i] = clampTap(tap, first, last);
    t.second[i] = clampTap(bilinear ? tap + 1 : (pos + half) >> 16, first, last);
    t.weight[i] = uint32_t(pos >> 8) & 255u;
  }
}

// The taps of four output pixels of a 32-bit row: the pixels at the first
// and at the second column taps.
struct Gathered {
  V4u32 a, b;
};
inline Gathered gather4(const uint32_t* __restrict row, const Taps& tx, int32_t i) {
  const int32_t* f = tx.first + i;
  const int32_t* s = tx.second + i;
  return {V4u32{row[f[0]], row[f[1]], row[f[2]], row[f[3]]}, V4u32{row[s[0]], row[s[1]], row[s[2]], row[s[3]]}};
}

template <class Px>
void interpolateRow(const Px* __restrict src, const Taps& tx, int32_t n, Px* __restrict dst) {
  for (int32_t i = 0; i < n; ++i)
    dst[i] = Px(lerp(src[tx.first[i]], src[tx.second[i]], tx.weight[i]));
}

// Four 4-byte pixels at a time: the same blend in 16-bit lanes, where
// a * (256 - w) + b * w never exceeds 255 * 256, so each lane holds what a
// lane pair of the 32-bit form holds and a 16 x 16-bit multiply replaces
// the emulated 32-bit one. w holds each pixel's weight in both halves.
inline V4u32 lerp4(V4u32 a, V4u32 b, V8u16 w) {
  const V8u16 x = reinterpret_cast<V8u16>(a), y = reinterpret_cast<V8u16>(b);
  const V8u16 iw = 256 - w;
  const V8u16 lo = ((x & 0xFF) * iw + (y & 0xFF) * w) >> 8;
  const V8u16 hi = ((x >> 8) * iw + (y >> 8) * w) & 0xFF00;
  return reinterpret_cast<V4u32>(lo | hi);
}

inline V8u16 bothHalves(V4u32 w) { return reinterpret_cast<V8u16>(w | (w << 16)); }

template <>
void interpolateRow<uint32_t>(const uint32_t* __restrict src, const Taps& tx, int32_t n,
                              uint32_t* __restrict dst) {
  int32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Gathered p = gather4(src, tx, i);
    V4u32 w;
    std::memcpy(&w, tx.weight + i, sizeof w);
    const V4u32 r = lerp4(p.a, p.b, bothHalves(w));
    std::memcpy(dst + i, &r, sizeof r);
  }
  for (; i < n; ++i) dst[i] = lerp(src[tx.first[i]], src[tx.second[i]], tx.weight[i]);
}

// One output row blended from two interpolated rows by one weight.
template <class Px>
void blendRows(const Px* __restrict a, const Px* __restrict b, uint32_t wy, int32_t w, Px* __restrict d) {
  for (int32_t i = 0; i < w; ++i) d[i] = Px(lerp(a[i], b[i], wy));
}

template <>
void blendRows<uint32_t>(const uint32_t* __restrict a, const uint32_t* __restrict b, uint32_t wy, int32_t w,
                         uint32_t* __restrict d) {
  const V8u16 weight = bothHalves(V4u32{wy, wy, wy, wy});
  int32_t i = 0;
  for (; i + 4 <= w; i += 4) {
    V4u32 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    const V4u32 r = lerp4(x, y, weight);
    std::memcpy(d + i, &r, sizeof r);
  }
  for (; i < w; ++i) d[i] = lerp(a[i], b[i], wy);
}

// Bilinear with a cache of two horizontally interpolated source rows: each
// source row is interpolated once while output rows move down over it.
template <class Px>
void magnify(const uint8_t* in, int32_t inStride, const Taps& tx, const Taps& ty, int32_t w,
             int32_t h, uint8_t* out, int32_t outStride, Px* rowA, Px* rowB) {
  int32_t tagA = -1;
  int32_t tagB = -1;
  auto row = [&](int32_t y) { return reinterpret_cast<const Px*>(in + std::ptrdiff_t(y) * inStride); };
  for (int32_t j = 0; j < h; ++j) {
    const int32_t y0 = ty.first[j];
    const int32_t y1 = ty.second[j];
    if (tagA != y0) {
      if (tagB == y0) {
        std::swap(rowA, rowB);
        std::swap(tagA, tagB);
      } else {
        interpolateRow(row(y0), tx, w, rowA);
        tagA = y0;
      }
    }
    if (tagB != y1) {
      interpolateRow(row(y1), tx, w, rowB);
      tagB = y1;
    }
    blendRows(rowA, rowB, ty.weight[j], w, reinterpret_cast<Px*>(out + std::ptrdiff_t(j) * outStride));
  }
}

// Output pixels i .. n - 1 of one row of the reductions from their four
// taps (rows r0 and r1, columns tx.first and tx.second).
template <class Px>
inline void bilinearPixels(const Px* __restrict r0, const Px* __restrict r1, const Taps& tx, uint32_t wy,
                           int32_t i, int32_t n, Px* __restrict d) {
  for (; i < n; ++i) {
    const int32_t a = tx.first[i];
    const int32_t b = tx.second[i];
    const uint32_t wx = tx.weight[i];
    d[i] = Px(lerp(Px(lerp(r0[a], r0[b], wx)), Px(lerp(r1[a], r1[b], wx)), wy));
  }
}

template <class Px>
inline void averagePixels(const Px* __restrict r0, const Px* __restrict r1, const Taps& tx, int32_t i,
                          int32_t n, Px* __restrict d) {
  for (; i < n; ++i) {
    const int32_t a = tx.first[i];
    const int32_t b = tx.second[i];
    d[i] = Px(average4(r0[a], r0[b], r1[a], r1[b]));
  }
}

// average4 in 16-bit lanes: four bytes add up to at most 1020.
inline V4u32 average4x4(V4u32 a, V4u32 b, V4u32 c, V4u32 d) {
  const V8u16 x = reinterpret_cast<V8u16>(a), y = reinterpret_cast<V8u16>(b);
  const V8u16 z = reinterpret_cast<V8u16>(c), t = reinterpret_cast<V8u16>(d);
  const V8u16 lo = (x & 0xFF) + (y & 0xFF) + (z & 0xFF) + (t & 0xFF);
  const V8u16 hi = (x >> 8) + (y >> 8) + (z >> 8) + (t >> 8);
  return reinterpret_cast<V4u32>(((lo >> 2) & 0xFF) | (((hi >> 2) & 0xFF) << 8));
}

template <class Px>
void bilinearRow(const Px* r0, const Px* r1, const Taps& tx, uint32_t wy, int32_t w, Px* d) {
  bilinearPixels(r0, r1, tx, wy, 0, w, d);
}
template <>
void bilinearRow<uint32_t>(const uint32_t* r0, const uint32_t* r1, const Taps& tx, uint32_t wy, int32_t w,
                           uint32_t* d) {
  const V8u16 vy = bothHalves(V4u32{wy, wy, wy, wy});
  int32_t i = 0;
  for (; i + 4 <= w; i += 4) {
    V4u32 wx;
    std::memcpy(&wx, tx.weight + i, sizeof wx);
    const V8u16 vx = bothHalves(wx);
    const Gathered p = gather4(r0, tx, i), q = gather4(r1, tx, i);
    const V4u32 r = lerp4(lerp4(p.a, p.b, vx), lerp4(q.a, q.b, vx), vy);
    std::memcpy(d + i, &r, sizeof r);
  }
  bilinearPixels(r0, r1, tx, wy, i, w, d);
}

template <class Px>
void averageRow(const Px* r0, const Px* r1, const Taps& tx, int32_t w, Px* d) {
  averagePixels(r0, r1, tx, 0, w, d);
}
template <>
void averageRow<uint32_t>(const uint32_t* r0, const uint32_t* r1, const Taps& tx, int32_t w, uint32_t* d) {
  int32_t i = 0;
  for (; i + 4 <= w; i += 4) {
    const Gathered p = gather4(r0, tx, i), q = gather4(r1, tx, i);
    const V4u32 r = average4x4(p.a, p.b, q.a, q.b);
    std::memcpy(d + i, &r, sizeof r);
  }
  averagePixels(r0, r1, tx, i, w, d);
}

// Bilinear reduction: every pixel from its four taps, horizontal first.
template <class Px>
void reduceBilinear(const uint8_t* in, int32_t inStride, const Taps& tx, const Taps& ty,
                    int32_t w, int32_t h, uint8_t* out, int32_t outStride) {
  for (int32_t j = 0; j < h; ++j)
    bilinearRow(reinterpret_cast<const Px*>(in + std::ptrdiff_t(ty.first[j]) * inStride),
                reinterpret_cast<const Px*>(in + std::ptrdiff_t(ty.second[j]) * inStride), tx, ty.weight[j], w,
                reinterpret_cast<Px*>(out + std::ptrdiff_t(j) * outStride));
}

template <class Px>
void reduceAverage(const uint8_t* in, int32_t inStride, const Taps& tx, const Taps& ty, int32_t w,
                   int32_t h, uint8_t* out, int32_t outStride) {
  for (int32_t j = 0; j < h; ++j)
    averageRow(reinterpret_cast<const Px*>(in + std::ptrdiff_t(ty.first[j]) * inStride),
               reinterpret_cast<const Px*>(in + std::ptrdiff_t(ty.second[j]) * inStride), tx, w,
               reinterpret_cast<Px*>(out + std::ptrdiff_t(j) * outStride));
}

// One image (the 32-bit block or one plane) resampled into out.
struct Plane {
  const uint8_t* in;
  int32_t inStride, inWidth, inHeight;
  int32_t firstX, lastX, firstY, lastY;  // taps are clamped into these
  uint8_t* out;
  int32_t outStride, outWidth, outHeight;
  int64_t posX, posY;  // 16.16 of output sample 0 relative to the input block
  int64_t deltaX, deltaY;
};

template <class Px>
DRESULT resample(IPLFAdjust* a, const Plane& p, int32_t method) {
  if (p.outWidth <= 0 || p.outHeight <= 0) return QVB_OK;
  if (p.inWidth <= 0 || p.inHeight <= 0 || !p.in || !p.out) return QVB_E_NOT_READY;
  const bool magnifying = a->stepX < kQ16One && a->stepY < kQ16One;
  if (!magnifying && method != IPLFADJUST_METHOD_AVERAGE4 && method != IPLFADJUST_METHOD_BILINEAR)
    return QVB_E_BAD_ARG;
  const bool bilinear = magnifying || method == IPLFADJUST_METHOD_BILINEAR;
  const uint32_t cap = a->lineCapacity;
  if (!a->lineBuffer || uint32_t(p.outWidth) > cap || uint32_t(p.outHeight) > cap)
    return QVB_E_NOT_READY;
  uint32_t* lb = a->lineBuffer;
  const Taps tx{reinterpret_cast<int32_t*>(lb), reinterpret_cast<int32_t*>(lb + cap), lb + 2 * cap};
  const Taps ty{reinterpret_cast<int32_t*>(lb + 3 * cap), reinterpret_cast<int32_t*>(lb + 4 * cap),
                lb + 5 * cap};
  buildTaps(tx, p.outWidth, p.posX, p.deltaX, a->stepX, p.firstX, p.lastX, bilinear);
  buildTaps(ty, p.outHeight, p.posY, p.deltaY, a->stepY, p.firstY, p.lastY, bilinear);
  if (magnifying) {
    Px* rowA = reinterpret_cast<Px*>(lb + 6 * cap);
    Px* rowB = reinterpret_cast<Px*>(lb + 7 * cap);
    magnify<Px>(p.in, p.inStride, tx, ty, p.outWidth, p.outHeight, p.out, p.outStride, rowA, rowB);
  } else if (bilinear) {
    reduceBilinear<Px>(p.in, p.inStride, tx, ty, p.outWidth, p.outHeight, p.out, p.outStride);
  } else {
    reduceAverage<Px>(p.in, p.inStride, tx, ty, p.outWidth, p.outHeight, p.out, p.outStride);
  }
  return QVB_OK;
}

// Scratch rows of lineBuffer: three column tables, three row tables, two
// interpolated rows.
constexpr uint64_t kScratchRows = 8;

}  // namespace

IPLFilter* IPLFAdjust_Construct(void) {
  return qv::ipl::constructNode(sizeof(IPLFAdjust), kAdjustKind, [](IPLFilter* f) {
    f->Destruct = IPLFAdjust_Destruct;
    f->SetParams = IPLFAdjust_SetParams;
    f->OnTransformCoordinate = IPLFAdjust_OnTransformCoordinate;
    f->OnModifyViewport = IPLFAdjust_OnModifyViewport;
    f->OnPreRender = IPLFAdjust_OnPreRender;
    f->OnRenderRequest = IPLFAdjust_OnRenderRequest;
    f->OnRenderResponse = IPLFAdjust_OnRenderResponse;
    f->OnPostRender = IPLFAdjust_OnPostRender;
  });
}

DRESULT IPLFAdjust_SetParams(IPLFilter* filter, const void* params) {
  return qv::ipl::storeParams<Params, checkParams, commitParams>(filter, params, kDefaults);
}

DRESULT IPLFAdjust_OnModifyViewport(IPLFilter* filter) {
  if (!filter) return QVB_E_BAD_ARG;
  IPLFAdjust* a = self(filter);
  const Params* p = paramsOf(filter);
  a->originX = a->originY = 0;
  filter->maxDownscale = 255;
  const int64_t inW = filter->viewport.width;
  const int64_t inH = filter->viewport.height;
  a->baseX = int32_t(inW);
  a->baseY = int32_t(inH);
  if (inW <= 0 || inH <= 0) return QVB_E_EMPTY_VIEWPORT;
  const IPLFilter* consumer = filter->consumer;
  const int64_t outW = consumer ? consumer->viewport.width : inW;
  const int64_t outH = consumer ? consumer->viewport.height : inH;
  if (outW <= 0 || outH <= 0) return QVB_E_EMPTY_VIEWPORT;
  const int64_t zoom = p->zoom;
  int64_t w = outW;
  int64_t h = outH;
  if (p->fit) {
    const uint64_t rx = (uint64_t(outW) << 16) / uint64_t(inW);
    const uint64_t ry = (uint64_t(outH) << 16) / uint64_t(inH);
    // Fits the limiting side, then the other by the aspect ratio; a zoom
    // grows the free side up to the output.
    auto fitSides = [zoom](int64_t inA, int64_t inB, int64_t outA, int64_t outB, uint64_t ratio,
                           int64_t& a, int64_t& b) {
      b = std::max<int64_t>(int64_t((uint64_t(inB) * ratio + 32768) >> 16), 1);
      a = inA * b / inB;
      if (outA - a > 4)
        a = zoom ? std::min((zoom * a + 50) / 100, outA) : outA;
      else
        a = outA;
      if (zoom > 99) b = std::min((b * zoom + 50) / 100, outB);
    };
    if (rx <= ry)
      fitSides(inW, inH, outW, outH, rx, w, h);
    else
      fitSides(inH, inW, outH, outW, ry, h, w);
  }
  filter->viewport.width = clampInt(w);
  filter->viewport.height = clampInt(h);
  if (p->centre) {
    auto centre = [](int64_t out, int64_t side) {
      int64_t c = (out + 1 - side) >> 1;
      if (c & 1) --c;
      return c;
    };
    filter->viewport.x += clampInt(centre(outW, w));
    filter->viewport.y += clampInt(centre(outH, h));
  }
  if (zoom > 100) {
    const IPLFilter* in0 = filter->inputs[0];
    const uint64_t inArea =
        in0 ? uint64_t(std::max(in0->viewport.width, 0)) * uint64_t(std::max(in0->viewport.height, 0))
            : 0;
    if (inArea == 0) return QVB_E_EMPTY_VIEWPORT;
    const uint64_t area = uint64_t(w) * uint64_t(h);
    const uint64_t ratio = inArea > (area << 8) ? (inArea / area) << 8 : (inArea << 8) / area;
    const uint64_t r = qvbmath_sqrt(uint32_t(std::min<uint64_t>(ratio, 0xFFFFFFFFu)));
    const uint32_t q = uint32_t(std::clamp(filter->quality, 0, 3));
    const uint64_t limit = (kZoomLimitFactor[q] * r / uint64_t(zoom) + 7) >> 4;
    filter->maxDownscale = uint32_t(std::clamp<uint64_t>(limit, 1, 255));
  }
  return QVB_OK;
}

DRESULT IPLFAdjust_OnPreRender(IPLFilter* filter, IplPinRequest* request, IplPinRequest* pins) {
  if (!filter || !pins) return QVB_E_BAD_ARG;
  IPLFAdjust* a = self(filter);
  const Params* p = paramsOf(filter);
  a->identity = 0;
  a->originX = a->originY = 0;
  freeLineBuffer(a);
  const int64_t sw = filter->scaledViewport.width;
  const int64_t sh = filter->scaledViewport.height;
  const IPLFilter* in0 = filter->inputs[0];
  if (sw <= 0 || sh <= 0 || !in0) return QVB_E_EMPTY_VIEWPORT;
  const int64_t s = pins[0].scale;
  const int64_t iw = in0->viewport.width;
  const int64_t ih = in0->viewport.height;
  const int64_t rx = iw * s / sw;
  const int64_t ry = ih * s / sh;
  int64_t fitScale = kQ16One;
  if (p->zoom != 0 || p->centre) {
    const int64_t z = p->zoom ? p->zoom : 100;
    const int64_t r = std::max(rx, ry);
    fitScale = r > kFitRatioSplit ? (r / z) * 100 : r * 100 / z;
    if (fitScale > kFitScaleLimitQ16) return QVB_E_BAD_ARG;
  }
  int64_t stepX;
  int64_t stepY;
  if (p->zoom != 0) {
    const uint32_t inv = request ? request->invScale : kQ16One;
    stepX = stepY = ((int64_t(inv >> 8)) * fitScale) >> 8;
  } else {
    stepX = rx;
    stepY = ry;
    if (p->fit) stepX = stepY = std::max(rx, ry);
    if (stepX < kMagnifyLimitQ16 && iw > 1) stepX = s * (iw - 1) / sw;
    if (stepY < kMagnifyLimitQ16 && ih > 1) stepY = s * (ih - 1) / sh;
  }
  a->stepX = uint32_t(std::clamp<int64_t>(stepX, 0, UINT32_MAX));
  a->stepY = uint32_t(std::clamp<int64_t>(stepY, 0, UINT32_MAX));
  uint64_t invX = kQ16One;
  uint64_t invY = kQ16One;
  if (a->stepX == kQ16One && a->stepY == kQ16One) {
    a->identity = 1;
  } else {
    if (a->stepX == 0 || a->stepY == 0) return QVB_E_EMPTY_VIEWPORT;
    invX = 0xFFFFFFFFu / a->stepX;
    invY = 0xFFFFFFFFu / a->stepY;
  }
  a->startX = int64_t((uint64_t(uint32_t(a->baseX)) * invX) >> 6);
  a->startY = int64_t((uint64_t(uint32_t(a->baseY)) * invY) >> 6);
  if (p->centre) {
    const IPLFilter* consumer = filter->consumer;
    a->outWidth = consumer ? consumer->scaledViewport.width : int32_t(sw);
    a->outHeight = consumer ? consumer->scaledViewport.height : int32_t(sh);
    a->pictureWidth = (iw * s + 0x8000) / fitScale;
    a->pictureHeight = (ih * s + 0x8000) / fitScale;
    // The picture's size as the steps lay it: P reaches the scaled input
    // width there.
    a->extentX = int64_t(((uint64_t(iw * s) >> 6) * invX) >> 16);
    a->extentY = int64_t(((uint64_t(ih * s) >> 6) * invY) >> 16);
    auto place = [](int64_t out, int64_t picture, int64_t extent, int32_t pan, int32_t& origin,
                    int64_t& start) {
      const int64_t at = placement(out, picture, extent, pan);
      start += at;
      origin = clampInt(at >> 10);
    };
    place(a->outWidth, a->pictureWidth, a->extentX, p->panX, a->originX, a->startX);
    place(a->outHeight, a->pictureHeight, a->extentY, p->panY, a->originY, a->startY);
  } else {
    a->outWidth = int32_t(sw);
    a->outHeight = int32_t(sh);
    a->pictureWidth = sw;
    a->pictureHeight = sh;
  }
  if (a->identity) return QVB_OK;  // nothing is resampled
  const uint64_t cap = uint64_t(std::max(sw, sh));
  const uint64_t bytes = cap * kScratchRows * sizeof(uint32_t);
  if (cap > UINT32_MAX || bytes > SIZE_MAX) return QVB_E_NO_MEMORY;
  a->lineBuffer = static_cast<uint32_t*>(oslmem_alloc(size_t(bytes)));
  if (!a->lineBuffer) return QVB_E_NO_MEMORY;
  a->lineCapacity = uint32_t(cap);
  return QVB_OK;
}

DRESULT IPLFAdjust_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins) {
  if (!filter || !pins || !filter->consumerPin) return QVB_E_BAD_ARG;
  const IPLFAdjust* a = self(filter);
  const DTRect out = filter->consumerPin->rect;
  DTRect& in = pins[0].rect;
  if (a->identity) {
    in = DTRect{clampInt(int64_t(out.x) - a->originX), clampInt(int64_t(out.y) - a->originY),
                out.width, out.height};
    return QVB_OK;
  }
  in.x = clampInt(position(a->baseX, a->stepX, a->startX, out.x) >> 16);
  in.y = clampInt(position(a->baseY, a->stepY, a->startY, out.y) >> 16);
  in.width = clampInt(((int64_t(a->stepX) * out.width + 32768) >> 16) + kRequestMargin);
  in.height = clampInt(((int64_t(a->stepY) * out.height + 32768) >> 16) + kRequestMargin);
  if (filter->colourMode == int32_t(IPL_MODE_YUV422P_BITS) && (in.x & 1)) {
    in.x -= 1;
    in.width += 1;
  }
  return QVB_OK;
}

DRESULT IPLFAdjust_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest* pins) {
  if (!filter || !pins) return QVB_E_BAD_ARG;
  IPLFAdjust* a = self(filter);
  if (a->identity) return IPLFilter_OnRenderResponse(filter, out, pins);
  if (!out) return QVB_OK;
  const IplPinRequest& in = pins[0];
  const int32_t method = paramsOf(filter)->method;
  const int64_t posX =
      position(a->baseX, a->stepX, a->startX, out->rect.x) - (int64_t(in.rect.x) << 16);
  const int64_t posY =
      position(a->baseY, a->stepY, a->startY, out->rect.y) - (int64_t(in.rect.y) << 16);
  const int64_t dX = int64_t(a->stepX & ~15u);
  const int64_t dY = int64_t(a->stepY & ~15u);
  // Taps stay on the picture's part of the block: the engine pads a block
  // that reaches past the picture with background, and the picture's last
  // column or row stands in for the neighbour beyond it (no dark seam at
  // the far edges).
  DTRect valid{0, 0, in.rect.width, in.rect.height};
  if (const IPLFilter* in0 = filter->inputs[0]) {
    const DTRect sv = in0->scaledViewport;
    const int32_t x0 = std::max(sv.x - in.rect.x, 0);
    const int32_t y0 = std::max(sv.y - in.rect.y, 0);
    const int32_t x1 = std::min<int64_t>(int64_t(sv.x) + sv.width - in.rect.x, in.rect.width);
    const int32_t y1 = std::min<int64_t>(int64_t(sv.y) + sv.height - in.rect.y, in.rect.height);
    if (x1 > x0 && y1 > y0) valid = DTRect{x0, y0, x1 - x0, y1 - y0};
  }
  if (filter->colourMode != int32_t(IPL_MODE_YUV422P_BITS)) {
    const Plane pl{in.data, in.rect.width * 4, in.rect.width, in.rect.height,
                   valid.x, valid.x + valid.width - 1, valid.y, valid.y + valid.height - 1,
                   out->data, out->rect.width * 4, out->rect.width, out->rect.height,
                   posX, posY, dX, dY};
    return resample<uint32_t>(a, pl, method);
  }
  // Planar 4:2:2: Y at full resolution, U and V at half horizontal
  // resolution, each resampled as an 8-bit image. The request starts on an
  // even input column, so the chroma positions are the luma ones halved.
  const int32_t inChroma = (in.rect.width + 1) / 2;
  const int32_t outChroma = (out->rect.width + 1) / 2;
  for (int k = 0; k < 3; ++k) {
    const bool luma = k == 0;
    const int64_t shiftX = luma ? posX : posX >> 1;
    const int32_t vx0 = luma ? valid.x : valid.x / 2;
    const int32_t vx1 = luma ? valid.x + valid.width - 1 : (valid.x + valid.width - 1) / 2;
    const Plane pl{in.planes[k].data, in.planes[k].stride, luma ? in.rect.width : inChroma,
                   in.rect.height, vx0, vx1, valid.y, valid.y + valid.height - 1,
                   out->planes[k].data, out->planes[k].stride,
                   luma ? out->rect.width : outChroma, out->rect.height,
                   shiftX, posY, dX, dY};
    const DRESULT r = resample<uint8_t>(a, pl, method);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

DRESULT IPLFAdjust_OnPostRender(IPLFilter* filter) {
  if (!filter) return QVB_E_BAD_ARG;
  freeLineBuffer(self(filter));
  return QVB_OK;
}

DRESULT IPLFAdjust_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                         IplPoint* result) {
  if (!filter || !point || !result) return QVB_E_BAD_ARG;
  const IPLFAdjust* a = self(filter);
  // The request's own position, rounded to the nearest input pixel. (A
  // finer step here, step >> 1, would part from the request's step >> 4 by
  // up to (step & 15) / step of the distance to the far edge: tens of pixels
  // at zoom 200.)
  auto map = [](int32_t base, uint32_t step, int64_t start, int32_t v) {
    return clampInt((position(base, step, start, v) + 0x8000) >> 16);
  };
  result->x = map(a->baseX, a->stepX, a->startX, point->x);
  result->y = map(a->baseY, a->stepY, a->startY, point->y);
  return QVB_OK;
}

void IPLFAdjust_Destruct(IPLFilter* filter) {
  if (!filter) return;
  freeLineBuffer(self(filter));
  qv::ipl::destroyNode(filter);
}

DRESULT IPLFAdjust_GetPanDelta(IPLFilter* filter, int32_t* pan, int32_t* delta, int32_t even) {
  if (!filter || !pan || !delta) return QVB_E_BAD_ARG;
  const IPLFAdjust* a = self(filter);
  const Params* p = paramsOf(filter);
  const int64_t overflow[2] = {a->pictureWidth - a->outWidth, a->pictureHeight - a->outHeight};
  const int32_t current[2] = {p->panX, p->panY};
  for (int k = 0; k < 2; ++k) {
    const int64_t e = overflow[k];
    if (e <= 0) {
      delta[k] = 0;
      continue;
    }
    const int64_t out = k ? a->outHeight : a->outWidth;
    const int64_t picture = out + e;
    const int64_t extent = k ? a->extentY : a->extentX;
    const int64_t here = placement(out, picture, extent, current[k]) >> 10;
    auto shiftOf = [&](int64_t v) {
      return (placement(out, picture, extent, int32_t(v)) >> 10) - here;
    };
    const int32_t wanted = std::clamp(pan[k], -IPLFADJUST_PAN_LIMIT, IPLFADJUST_PAN_LIMIT);
    int64_t d = shiftOf(wanted);
    if (even && (d & 1)) d += d > 0 ? 1 : -1;
    // The pan that the whole-pixel shift represents (the Part's value),
    // then the unit nearest to it whose render really gives that shift.
    // A current pan held at an edge lies away from its own offset: then the
    // pan that reaches the shift from the centred position is tried too.
    auto panFor = [&](int64_t shift, int64_t& chosen) {
      const int64_t fromCentre = (here + shift - centring(out, picture)) * kPanUnitsPerE / e;
      bool first = true;
      for (int64_t start : {shift * kPanUnitsPerE / e + current[k], fromCentre}) {
        const int64_t guess =
            std::clamp<int64_t>(start, -IPLFADJUST_PAN_LIMIT, IPLFADJUST_PAN_LIMIT);
        if (first) chosen = guess;
        first = false;
        constexpr int kSearch = 8;
        for (int i = 0; i <= kSearch; ++i)
          for (int sgn : {1, -1}) {
            const int64_t v = std::clamp<int64_t>(guess + sgn * i, -IPLFADJUST_PAN_LIMIT,
                                                  IPLFADJUST_PAN_LIMIT);
            if (shiftOf(v) == shift) {
              chosen = v;
              return true;
            }
          }
      }
      return false;
    };
    int64_t chosen;
    // At the ends of the pan range an even shift moved away from zero may
    // not exist: the even one next to it towards zero stands in.
    if (!panFor(d, chosen) && even && d != 0) panFor(d > 0 ? d - 2 : d + 2, chosen);
    int64_t given = shiftOf(chosen);
    pan[k] = int32_t(chosen);
    delta[k] = clampInt(given);
  }
  return QVB_OK;
}
