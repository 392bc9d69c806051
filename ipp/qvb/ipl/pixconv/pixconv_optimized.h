/* Vector row kernels (GCC vector extensions: SSE on x86, NEON on ARM, from
 * one source) and the row dispatch that the converters call. A vector
 * kernel converts the leading multiple of 16 pixels of a row and returns
 * how many it did; the scalar row loop of pixconv_kernels.h, which is the
 * reference every kernel must equal byte for byte, finishes the tail. No
 * kernel reads or writes past the n pixels of its row. */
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

/* Planar row, 16 pixels per step (SX = 1: 8 chroma samples per step). */
template <class D, int SX>
int vectorRow(const uint8_t* y, const uint8_t* u, const uint8_t* v, int n, uint8_t* out,
              const uint8_t* dither);

/* The row converters' entry: vector kernel where there is one, the scalar
 * reference for the rest of the row. */
template <class D, int SX>
inline void rowKernel(const uint8_t* y, const uint8_t* u, const uint8_t* v, int n, uint8_t* out,
                      const uint8_t* dither) {
  int done = 0;
  if constexpr (kHasVectorRow<D>) done = vectorRow<D, SX>(y, u, v, n, out, dither);
  /* done is a multiple of 16, so the dither phase is unchanged. */
  planarRow<D, SX>(y + done, u + (done >> SX), v + (done >> SX), n - done, out + done * D::kBytes, dither);
}

}  // namespace qvpix

#endif
