/* YUV bitmap readers into AYUV4444: packed 4:2:2 (four byte orders),
 * planar and semi-planar 4:2:2 and 4:2:0, and the box-averaging reader of
 * semi-planar 4:2:0 that the memory source uses for reduced views.
 *
 * No colour conversion: each output pixel takes its own Y and the chroma
 * sample that covers it, A = 255. The point-sampling members are one
 * template over a small description of where Y and the chroma pair lie.
 *
 * What is hard: the box average. Each output pixel averages an n x n cell
 * clipped to the picture (signed arithmetic, every cell at least one
 * sample, cells past the edge pinned to the last row or column) so that no
 * rectangle, however small the picture, reads outside the planes; n = 1..8
 * get bodies with n fixed at compile time. */
#include <type_traits>

#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/pixconv/canvas/canvas_simd.h"

namespace qvcanvas {
namespace {

template <const Packed422& G>
void readPacked422(const void* canvas, void* work, uint32_t pitch, const DTRect* rc, uint8_t step, int32_t stride) {
  if (emptyRect(rc)) return;
  const ptrdiff_t s = step, workRow = workAdvance(pitch, rc->width);
  const uint8_t* base = static_cast<const uint8_t*>(canvas);
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict row = base + s * (rc->y + r) * ptrdiff_t(stride);
    uint8_t* __restrict dst = out + r * workRow;
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t sx = s * (rc->x + c);
      const uint8_t* g = row + 4 * (sx >> 1);
      store32(dst + 4 * c, packWord(255, g[(sx & 1) ? G.y2 : G.y1], g[G.u], g[G.v]));
    }
  }
}

template <const PlaneLayout& P>
void readPlanar(const uint8_t* const* planes, const ptrdiff_t* strides, void* work, const DTRect* rc,
                uint32_t step) {
  if (emptyRect(rc)) return;
  const ptrdiff_t s = step;
  uint8_t* out = static_cast<uint8_t*>(work);
  if constexpr (P.interleaved) {
    if (s == 1) {
      for (int32_t r = 0; r < rc->height; ++r) {
        const ptrdiff_t t = rc->y + r, ct = P.halfRows ? t >> 1 : t;
        readSemiPlanarRow<P.vFirst>(planes[0] + t * strides[0], planes[1] + ct * strides[1], rc->x, rc->width,
                                    out + ptrdiff_t(r) * rc->width * 4);
      }
      return;
    }
  }
  for (int32_t r = 0; r < rc->height; ++r) {
    const ptrdiff_t t = s * (rc->y + r), ct = P.halfRows ? t >> 1 : t;
    const uint8_t* __restrict yr = planes[0] + t * strides[0];
    const uint8_t* __restrict c1 = planes[1] + ct * strides[1];
    const uint8_t* __restrict c2 = P.interleaved ? c1 + 1 : planes[2] + ct * strides[2];
    uint8_t* __restrict dst = out + ptrdiff_t(r) * rc->width * 4;
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t sx = s * (rc->x + c), k = P.interleaved ? 2 * (sx >> 1) : sx >> 1;
      const uint32_t first = c1[k], second = c2[k];
      store32(dst + 4 * c, P.vFirst ? packWord(255, yr[sx], second, first) : packWord(255, yr[sx], first, second));
    }
  }
}

template <const PlaneLayout& P>
void readPlanarArrays(uint8_t* const* planes, const uint32_t* strides, void* work, const DTRect* rc, uint8_t step) {
  const uint8_t* p[3] = {planes[0], planes[1], P.interleaved ? nullptr : planes[2]};
  const ptrdiff_t st[3] = {ptrdiff_t(strides[0]), ptrdiff_t(strides[1]), P.interleaved ? 0 : ptrdiff_t(strides[2])};
  readPlanar<P>(p, st, work, rc, step);
}

/* Box average of semi-planar 4:2:0 (U first). N > 0 fixes the factor at
 * compile time; N = 0 takes n at run time. */
/* Mean of a cell; a full cell of a compiled factor divides by a constant
 * (a shift for n = 2, 4, 8). */
template <int N, class Sum>
inline uint32_t cellMean(Sum v, Sum area) {
  if constexpr (N > 0) {
    constexpr Sum kFull = Sum(N) * Sum(N);
    if (area == kFull) return uint32_t(v / kFull);
  }
  return uint32_t(v / area);
}

/* Sums of a cw x ch luma cell and its chroma cell ((cw/2 or 1) x (ch/2 or
 * 1) pairs). Inlined: called with constant sizes it unrolls. */
template <class Sum>
inline void sumCell(const uint8_t* __restrict yc, ptrdiff_t ys, const uint8_t* __restrict cc, ptrdiff_t cs,
                    ptrdiff_t cw, ptrdiff_t ch, Sum& ySum, Sum& uSum, Sum& vSum) {
  const ptrdiff_t ccw = cw >> 1 ? cw >> 1 : 1, cch = ch >> 1 ? ch >> 1 : 1;
  for (ptrdiff_t j = 0; j < ch; ++j)
    for (ptrdiff_t i = 0; i < cw; ++i) ySum += yc[j * ys + i];
  for (ptrdiff_t j = 0; j < cch; ++j)
    for (ptrdiff_t i = 0; i < ccw; ++i) {
      uSum += cc[j * cs + 2 * i];
      vSum += cc[j * cs + 2 * i + 1];
    }
}

template <int N>
void boxAverage(const DTBitmap* bm, void* work, const DTRect* rc, uint32_t nRun) {
  /* Sums fit 32 bits for the compiled factors; a run-time factor may span a
   * whole 16,384 x 16,384 picture. */
  using Sum = std::conditional_t<N == 0, uint64_t, uint32_t>;
  const int64_t n = N > 0 ? N : int64_t(nRun);
  const int64_t W = bm->width, H = bm->height;
  const uint8_t* yp = bm->plane[0].data;
  const uint8_t* cp = bm->plane[1].data;
  const ptrdiff_t ys = bm->plane[0].stride, cs = bm->plane[1].stride;
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    int64_t t = n * (int64_t(rc->y) + r);
    t = t < 0 ? 0 : (t >= H ? H - 1 : t);
    const ptrdiff_t ch = ptrdiff_t(t + n < H ? n : H - t), cch = ch >> 1 ? ch >> 1 : 1;
    const uint8_t* ycell = yp + ptrdiff_t(t) * ys;
    const uint8_t* ccell = cp + ptrdiff_t(t >> 1) * cs;
    uint8_t* __restrict dst = out + ptrdiff_t(r) * rc->width * 4;
    int32_t c = 0;
    if constexpr (N == 2) {
      /* Full cells of an unclamped row pair from the block's first column:
       * the vector row; the rest cell by cell. */
      const int64_t t0 = 2 * (int64_t(rc->y) + r), last = W / 2 - int64_t(rc->x);
      if (rc->x >= 0 && t0 >= 0 && t0 + 2 <= H && last > 0) {
        const int32_t to = int32_t(last < rc->width ? last : rc->width);
        const ptrdiff_t sx = 2 * ptrdiff_t(rc->x);
        boxRow2(ycell + sx, ycell + ys + sx, ccell + sx, to, dst);
        c = to;
      }
    }
    for (; c < rc->width; ++c) {
      int64_t s64 = n * (int64_t(rc->x) + c);
      s64 = s64 < 0 ? 0 : (s64 >= W ? W - 1 : s64);
      const ptrdiff_t sx = ptrdiff_t(s64);
      const ptrdiff_t cw = ptrdiff_t(s64 + n < W ? n : W - s64), ccw = cw >> 1 ? cw >> 1 : 1;
      Sum ySum = 0, uSum = 0, vSum = 0;
      const uint8_t* yc = ycell + sx;
      const uint8_t* cc = ccell + 2 * (sx >> 1);
      /* Full cells of a compiled factor get fixed trip counts. */
      if (N > 0 && cw == N && ch == N) sumCell<Sum>(yc, ys, cc, cs, N, N, ySum, uSum, vSum);
      else sumCell<Sum>(yc, ys, cc, cs, cw, ch, ySum, uSum, vSum);
      constexpr int M = N >> 1 ? N >> 1 : 1;
      const uint32_t yv = cellMean<N>(ySum, Sum(cw * ch));
      const uint32_t uv = cellMean<M>(uSum, Sum(ccw * cch)), vv = cellMean<M>(vSum, Sum(ccw * cch));
      store32(dst + 4 * c, packWord(255, yv, uv, vv));
    }
  }
}

/* Contiguous semi-planar 4:2:0 with rows of whole 32-bit words. */
void readContiguous420sp32(const void* canvas, void* work, const DTSize* aux, const DTRect* rc, uint8_t step) {
  if (emptyRect(rc) || !aux) return;
  const ptrdiff_t row = (ptrdiff_t(aux->width) + 3) & ~ptrdiff_t(3), s = step;
  const uint8_t* yp = static_cast<const uint8_t*>(canvas);
  const uint8_t* cp = yp + row * aux->height;
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    const ptrdiff_t t = s * (rc->y + r);
    const uint8_t* __restrict yr = yp + t * row;
    const uint8_t* __restrict cr = cp + (t >> 1) * row;
    uint8_t* __restrict dst = out + ptrdiff_t(r) * rc->width * 4;
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t sx = s * (rc->x + c), k = sx & ~ptrdiff_t(1);
      store32(dst + 4 * c, packWord(255, yr[sx], cr[k], cr[k + 1]));
    }
  }
}

}  // namespace
}  // namespace qvcanvas

using namespace qvcanvas;

#define QV_PACKED422_READER(name, order) \
  QV_API void CopyFromCanvas_##name##_ayuv4444(QV_CANVAS_READ_ARGS) { \
    readPacked422<order>(canvas, work, pitch, rect, step, stride); \
  }
QV_PACKED422_READER(yuv422_uy1vy2, kUy1vy2)
QV_PACKED422_READER(yuv422_y1uy2v, kY1uy2v)
QV_PACKED422_READER(yuv422_vy2uy1, kVy2uy1)
QV_PACKED422_READER(yuv422_y1y2uv, kY1y2uv)

#define QV_PLANAR_READER(name, desc) \
  QV_API void CopyFromCanvas_##name##_ayuv4444(QV_CANVAS_PLANES_READ_ARGS) { \
    readPlanarArrays<desc>(planes, strides, work, rect, step); \
  }
QV_PLANAR_READER(yuv422p, kYuv422p)
QV_PLANAR_READER(yuv420p, kYuv420p)
QV_PLANAR_READER(yuv422sp, kYuv422sp)
QV_PLANAR_READER(yvu422sp, kYvu422sp)

QV_API void CopyFromCanvas_yvu420sp_ayuv4444(const DTBitmap* source, void* work, const DTRect* rect, uint32_t step) {
  if (!source) return;
  const uint8_t* p[3] = {source->plane[0].data, source->plane[1].data, nullptr};
  const ptrdiff_t st[3] = {ptrdiff_t(source->plane[0].stride), ptrdiff_t(source->plane[1].stride), 0};
  readPlanar<kYvu420sp>(p, st, work, rect, step);
}

QV_API void CopyFromCanvas_yuv420sp_ayuv4444(const DTBitmap* source, void* work, const DTRect* rect, uint32_t n) {
  if (!source || emptyRect(rect) || source->width < 1 || source->height < 1) return;
  switch (n) {
    case 0:
    case 1: boxAverage<1>(source, work, rect, 1); break;
    case 2: boxAverage<2>(source, work, rect, 2); break;
    case 3: boxAverage<3>(source, work, rect, 3); break;
    case 4: boxAverage<4>(source, work, rect, 4); break;
    case 5: boxAverage<5>(source, work, rect, 5); break;
    case 6: boxAverage<6>(source, work, rect, 6); break;
    case 7: boxAverage<7>(source, work, rect, 7); break;
    case 8: boxAverage<8>(source, work, rect, 8); break;
    default: boxAverage<0>(source, work, rect, n); break;
  }
}

QV_API void CopyFromCanvas_yuv420sp32_ayuv4444(QV_CANVAS_READ_ARGS) {
  readContiguous420sp32(canvas, work, aux, rect, step);
}
