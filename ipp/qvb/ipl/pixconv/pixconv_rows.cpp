/* Row converters between bitmaps. Four templates cover the family: planar
 * sources (chroma subsampled by SX columns and SY rows), packed 4-byte
 * sources (AYUV4444, ARGB8888), semi-planar 4:2:0 and the two block copies;
 * each exported member is one instantiation with its destination policy
 * and its clipping rule.
 *
 * What is delicate: clipping is computed in signed 64-bit arithmetic so an
 * x beyond the destination never wraps into a huge width; the dither row
 * comes from the destination row (y + r) while its column counts from the
 * block's first column; the packed-row members into the 24-bit layouts step
 * their source by w * 4 whatever its stride. */
#include "qvb/ipl/pixconv/pixconv_rows.h"

#include <cstring>

#include "qvb/ipl/pixconv/pixconv_kernels.h"
#include "qvb/ipl/pixconv/pixconv_optimized.h"

namespace qvpix {
namespace {

template <class D, int SX, int SY, bool Clipped, bool Vector = true>
void planarToPixels(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h, const DTBitmap* dst) {
  int cols, rows;
  if (!blockExtent<Clipped>(dst, x, y, w, h, cols, rows)) return;
  const uint8_t* yp = planeData(src, 0);
  const uint8_t* up = planeData(src, 1);
  const uint8_t* vp = planeData(src, 2);
  const size_t ys = planeStride(src, 0), us = planeStride(src, 1), vs = planeStride(src, 2);
  const size_t ds = planeStride(dst, 0);
  uint8_t* out = pixelAt(dst, 0, x, y, D::kBytes);
  if constexpr (Vector) {
    const PlanarBlock b{yp, up, vp, ys, us, vs, out, ds,
                        {kDitherA[y & 3], kDitherA[(y + 1) & 3], kDitherA[(y + 2) & 3], kDitherA[(y + 3) & 3]}};
    planarBlock<D, SX, SY>(b, cols, rows);
  } else {
    for (int r = 0; r < rows; ++r) {
      const size_t cr = static_cast<size_t>(r >> SY);
      planarRow<D, SX>(yp + r * ys, up + cr * us, vp + cr * vs, cols, out + r * ds, kDitherA[(y + r) & 3]);
    }
  }
}

/* The dithered 4:2:0 and 4:2:2 members take their vector path only when
 * destination pixel (x, y) and the stride are 4-byte aligned; both paths
 * store the same pixels. */
template <int SX, int SY>
void ditheredPlanar(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h, const DTBitmap* dst) {
  using D = ToRgb565Dither<kRowDitherBias>;
  const uintptr_t at = reinterpret_cast<uintptr_t>(planeData(dst, 0)) +
                       static_cast<uintptr_t>(y) * planeStride(dst, 0) + static_cast<uintptr_t>(x) * 2u;
  if ((at | planeStride(dst, 0)) & 3u) {
    planarToPixels<D, SX, SY, true, false>(src, x, y, w, h, dst);
  } else {
    planarToPixels<D, SX, SY, true, true>(src, x, y, w, h, dst);
  }
}

enum class Packed { kAyuv, kAyuvKeepAlpha, kArgb };

/* Packed 4-byte sources. PackedRows: source row r at r * w * 4 (the stride
 * is not read). */
template <class D, Packed P, bool Clipped, bool PackedRows = false>
void packedToPixels(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h, const DTBitmap* dst) {
  int cols, rows;
  if (!blockExtent<Clipped>(dst, x, y, w, h, cols, rows)) return;
  const uint8_t* sp = planeData(src, 0);
  const size_t ss = PackedRows ? static_cast<size_t>(w) * 4u : planeStride(src, 0);
  const size_t ds = planeStride(dst, 0);
  uint8_t* out = pixelAt(dst, 0, x, y, D::kBytes);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* dither = kDitherA[(y + r) & 3];
    if constexpr (P == Packed::kArgb) {
      argbRowKernel<D>(sp + r * ss, cols, out + r * ds, dither);
    } else {
      packedRowKernel<D, P == Packed::kAyuvKeepAlpha>(sp + r * ss, cols, out + r * ds, dither);
    }
  }
}

/* Semi-planar 4:2:0 into AYUV4444 from source position (sx, sy): each
 * destination pixel takes the source pixel at the same offset, its chroma
 * pair from chroma row (sy + j) >> 1. */
void semiPlanarToAyuv(int64_t sx, int64_t sy, const DTBitmap* src, int64_t dx, int64_t dy, int32_t w, int32_t h,
                      const DTBitmap* dst) {
  if (dx < 0 || dy < 0) return;
  int cols, rows;
  if (dx > UINT32_MAX || dy > UINT32_MAX) return;
  if (!blockExtent<true>(dst, static_cast<uint32_t>(dx), static_cast<uint32_t>(dy), w, h, cols, rows)) return;
  const uint8_t* yp = planeData(src, 0);
  const uint8_t* uvp = planeData(src, 1);
  const int64_t ys = static_cast<int64_t>(planeStride(src, 0)), uvs = static_cast<int64_t>(planeStride(src, 1));
  const size_t ds = planeStride(dst, 0);
  uint8_t* out = pixelAt(dst, 0, static_cast<uint32_t>(dx), static_cast<uint32_t>(dy), 4);
  for (int r = 0; r < rows; ++r) {
    const int64_t sr = sy + r;
    semiPlanarRow<ToAyuv>(yp + sr * ys, uvp + (sr >> 1) * uvs, sx, cols, out + r * ds);
  }
}

void ayuvBlockCopy(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h, const DTBitmap* dst) {
  int cols, rows;
  if (!blockExtent<false>(dst, x, y, w, h, cols, rows)) return;
  const size_t ss = planeStride(src, 0) & ~size_t{3}, ds = planeStride(dst, 0) & ~size_t{3};
  const uint8_t* s = planeData(src, 0);
  uint8_t* d = planeDataMut(dst, 0) + static_cast<size_t>(y) * ds + static_cast<size_t>(x) * 4u;
  for (int r = 0; r < rows; ++r) std::memcpy(d + r * ds, s + r * ss, static_cast<size_t>(cols) * 4u);
}

/* Planar 4:2:2 plane copy: Y from column x & ~1, chroma from x >> 1; the
 * row length is the source's (even) width, cut to the room the destination
 * has left so that a wide source never overruns a destination row. */
void yuv422PlaneCopy(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h, const DTBitmap* dst) {
  const uint32_t x0 = x & ~1u;
  int cols, rows;
  if (!blockExtent<true>(dst, x0, y, src->width & ~1, h, cols, rows)) return;
  const int64_t chromaRoom = ((static_cast<int64_t>(dst->width) + 1) >> 1) - (x0 >> 1);
  const int64_t chromaCols = (src->width >> 1) < chromaRoom ? (src->width >> 1) : chromaRoom;
  for (int p = 0; p < 3; ++p) {
    const size_t n = p == 0 ? static_cast<size_t>(cols) : static_cast<size_t>(chromaCols > 0 ? chromaCols : 0);
    const size_t ss = planeStride(src, p), ds = planeStride(dst, p);
    const uint8_t* s = planeData(src, p);
    uint8_t* d = pixelAt(dst, p, p == 0 ? x0 : x0 >> 1, y, 1);
    for (int r = 0; r < rows && n > 0; ++r) std::memcpy(d + r * ds, s + r * ss, n);
  }
}

}  // namespace
}  // namespace qvpix

using namespace qvpix;

#define QV_ROW_MEMBER(name, impl, ...) \
  QV_PIXCONV_ROW_DECL(name) { impl<__VA_ARGS__>(src, x, y, w, h, dst); }

using RowDither = ToRgb565Dither<kRowDitherBias>;
using RgbDither = ToRgb565Dither<kRgbDitherBias>;
constexpr Formula kQ7 = Formula::kQ7;

QV_ROW_MEMBER(ditherYUV420PToRGB565FD_slow, planarToPixels, RowDither, 1, 1, true, false)
QV_ROW_MEMBER(ditherYUV422PToRGB565FD_slow, planarToPixels, RowDither, 1, 0, true, false)
QV_ROW_MEMBER(pixconv_ARGB8888ToRGB565FD, packedToPixels, RgbDither, Packed::kArgb, true)
QV_ROW_MEMBER(pixconv_YUV444PToRGB565FD, planarToPixels, RowDither, 0, 0, true)
QV_ROW_MEMBER(pixconv_YUV420PToRGB565FD, ditheredPlanar, 1, 1)
QV_ROW_MEMBER(pixconv_YUV422PToRGB565FD, ditheredPlanar, 1, 0)
QV_ROW_MEMBER(pixconv_AYUV4444ToRGB565FD, packedToPixels, RowDither, Packed::kAyuv, true)
QV_ROW_MEMBER(pixconv_YUV420PToARGB8888, planarToPixels, ToArgb<kQ7>, 1, 1, true)
QV_ROW_MEMBER(pixconv_YUV420PToBGRA8888, planarToPixels, ToBgra<kQ7>, 1, 1, true)
QV_ROW_MEMBER(pixconv_YUV420PToRGBA8888, planarToPixels, ToRgba<kQ7>, 1, 1, true)
QV_ROW_MEMBER(pixconv_YUV422PToARGB8888, planarToPixels, ToArgb<kQ7>, 1, 0, true)
QV_ROW_MEMBER(pixconv_YUV422PToBGRA8888, planarToPixels, ToBgra<kQ7>, 1, 0, true)
QV_ROW_MEMBER(pixconv_YUV422PToRGBA8888, planarToPixels, ToRgba<kQ7>, 1, 0, true)
QV_ROW_MEMBER(pixconv_YUV444PToARGB8888, planarToPixels, ToArgb<kQ7>, 0, 0, true)
QV_ROW_MEMBER(pixconv_YUV444PToBGRA8888, planarToPixels, ToBgra<kQ7>, 0, 0, true)
QV_ROW_MEMBER(pixconv_YUV444PToRGBA8888, planarToPixels, ToRgba<kQ7>, 0, 0, true)
QV_ROW_MEMBER(pixconv_AYUV4444ToARGB8888, packedToPixels, ToArgb<kQ7>, Packed::kAyuvKeepAlpha, true)
QV_ROW_MEMBER(pixconv_AYUV4444ToBGRA8888, packedToPixels, ToBgra<kQ7>, Packed::kAyuvKeepAlpha, true)
QV_ROW_MEMBER(pixconv_AYUV4444ToRGBA8888, packedToPixels, ToRgba<kQ7>, Packed::kAyuvKeepAlpha, true)
QV_ROW_MEMBER(pixconv_YUV422PToRGB565, planarToPixels, ToRgb565, 1, 0, false)
QV_ROW_MEMBER(pixconv_YUV422RPToRGB565, planarToPixels, ToRgb565, 0, 1, false)
QV_ROW_MEMBER(pixconv_YUV422RPToARGB8888, planarToPixels, ToArgb<kQ7>, 0, 1, false)
QV_ROW_MEMBER(pixconv_YUV422PToARGB8565, planarToPixels, ToArgb8565, 1, 0, true)
QV_ROW_MEMBER(pixconv_YUV422PToRGBA5658, planarToPixels, ToRgba5658, 1, 0, true)
QV_ROW_MEMBER(pixconv_ARGB8888ToARGB8565, packedToPixels, ToArgb8565, Packed::kArgb, true, true)
QV_ROW_MEMBER(pixconv_ARGB8888ToRGBA5658, packedToPixels, ToRgba5658, Packed::kArgb, true, true)
QV_ROW_MEMBER(pixconv_AYUV4444ToARGB8565, packedToPixels, ToArgb8565, Packed::kAyuvKeepAlpha, true, true)
QV_ROW_MEMBER(pixconv_AYUV4444ToRGBA5658, packedToPixels, ToRgba5658, Packed::kAyuvKeepAlpha, true, true)

QV_ROW_MEMBER(pixconv_YUV420PToAYUV4444, planarToPixels, ToAyuv, 1, 1, true)
QV_ROW_MEMBER(pixconv_YUV422PToAYUV4444, planarToPixels, ToAyuv, 1, 0, true)
QV_ROW_MEMBER(pixconv_YUV444PToAYUV4444, planarToPixels, ToAyuv, 0, 0, true)

QV_PIXCONV_ROW_DECL(pixconv_YUV420SPToAYUV4444) { semiPlanarToAyuv(0, 0, src, x, y, w, h, dst); }
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToAYUV4444) { ayuvBlockCopy(src, x, y, w, h, dst); }
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToYUV422P) { yuv422PlaneCopy(src, x, y, w, h, dst); }

QV_API void pixconv_YUV420SPToAYUV4444_src(const int32_t pos[2], const DTBitmap* src, const DTRect* rect,
                                           const DTBitmap* dst) {
  semiPlanarToAyuv(pos[0], pos[1], src, rect->x, rect->y, rect->width, rect->height, dst);
}
