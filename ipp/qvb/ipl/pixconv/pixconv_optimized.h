/* Vector block kernels (GCC vector extensions: SSE2 on x86, NEON on ARM,
 * from one source) and the dispatch that the converters call. A vector
 * kernel converts the leading multiple of 8 pixels of every row of a block
 * and returns how many columns it did; the scalar row loop of
 * pixconv_kernels.h, which is the reference every kernel must equal byte
 * for byte, finishes the tail of each row. No kernel reads or writes past
 * the n pixels of a row. */
#ifndef QV_PIXCONV_OPTIMIZED_H
#define QV_PIXCONV_OPTIMIZED_H

#include "qvb/ipl/pixconv/pixconv_kernels.h"

namespace qvpix {

/* Destinations with a vector kernel. */
template <class D>
inline constexpr bool kHasVectorRow = false;
template <int RI, int GI, int BI, int AI, Formula F>
inline constexpr bool kHasVectorRow<Rgb32<RI, GI, BI, AI, F>> = true;
template <DitherBias B>
inline constexpr bool kHasVectorRow<ToRgb565Dither<B>> = true;
template <>
inline constexpr bool kHasVectorRow<ToAyuv> = true;
template <>
inline constexpr bool kHasVectorRow<ToRgb565> = true;

/* A planar block: rows of n luma samples at yStride; chroma row r >> SY of
 * each plane at uStride and vStride (0: one chroma row for all, as for the
 * neutral chroma of grey blocks); destination rows at outStride; the dither row of
 * block row r is dither[r & 3]. */
struct PlanarBlock {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  size_t yStride, uStride, vStride;
  uint8_t* out;
  size_t outStride;
  const uint8_t* dither[4];
};

/* Converts columns [0, k) of every row with k the largest multiple of 8 not
 * above n; returns k. Rows sharing a chroma row (SY = 1) share its colour
 * offsets. */
template <class D, int SX, int SY>
int vectorBlock(const PlanarBlock& b, int n, int rows);

/* The whole block: vector kernel where there is one, the scalar reference
 * for the rest of each row. */
template <class D, int SX, int SY>
inline void planarBlock(const PlanarBlock& b, int n, int rows) {
  int done = 0;
  if constexpr (kHasVectorRow<D>) done = vectorBlock<D, SX, SY>(b, n, rows);
  if (done == n) return;
  /* done is a multiple of 8, so the dither phase is unchanged. */
  for (int r = 0; r < rows; ++r) {
    const size_t cr = static_cast<size_t>(r >> SY), cx = static_cast<size_t>(done >> SX);
    planarRow<D, SX>(b.y + r * b.yStride + done, b.u + cr * b.uStride + cx, b.v + cr * b.vStride + cx, n - done,
                     b.out + r * b.outStride + done * D::kBytes, b.dither[r & 3]);
  }
}

/* One row through the block kernel. */
template <class D, int SX>
inline void rowKernel(const uint8_t* y, const uint8_t* u, const uint8_t* v, int n, uint8_t* out,
                      const uint8_t* dither) {
  const PlanarBlock b{y, u, v, 0, 0, 0, out, 0, {dither, dither, dither, dither}};
  planarBlock<D, SX, 0>(b, n, 1);
}

/* Packed AYUV4444 row (bytes A Y U V), 16 or 8 pixels per step; returns
 * the multiple of 8 it converted. KeepAlpha copies the source's A. */
template <class D, bool KeepAlpha>
int vectorPackedRow(const uint8_t* s, int n, uint8_t* out, const uint8_t* dither);

/* Packed sources with a vector kernel: the 32-bit RGB layouts keeping the
 * source alpha, and the row converters' dithered RGB565. */
template <class D, bool KeepAlpha>
inline constexpr bool kHasVectorPacked = false;
template <int RI, int GI, int BI, int AI>
inline constexpr bool kHasVectorPacked<Rgb32<RI, GI, BI, AI, Formula::kQ7>, true> = true;
template <>
inline constexpr bool kHasVectorPacked<ToRgb565Dither<kRowDitherBias>, false> = true;

/* The packed AYUV4444 row converters' entry: vector kernel where there is
 * one, the scalar reference for the tail. */
template <class D, bool KeepAlpha>
inline void packedRowKernel(const uint8_t* s, int n, uint8_t* out, const uint8_t* dither) {
  int done = 0;
  if constexpr (kHasVectorPacked<D, KeepAlpha>) done = vectorPackedRow<D, KeepAlpha>(s, n, out, dither);
  ayuvRow<D, KeepAlpha>(s + 4 * done, n - done, out + done * D::kBytes, dither);
}

/* Packed ARGB8888 rows into the dithered RGB565 of RGB sources. */
template <class D>
int vectorArgbRow(const uint8_t* s, int n, uint8_t* out, const uint8_t* dither);

template <class D>
inline constexpr bool kHasVectorArgb = false;
template <>
inline constexpr bool kHasVectorArgb<ToRgb565Dither<kRgbDitherBias>> = true;

template <class D>
inline void argbRowKernel(const uint8_t* s, int n, uint8_t* out, const uint8_t* dither) {
  int done = 0;
  if constexpr (kHasVectorArgb<D>) done = vectorArgbRow<D>(s, n, out, dither);
  argbRow<D>(s + 4 * done, n - done, out + done * D::kBytes, dither);
}

}  // namespace qvpix

#endif
