/* Vector row kernels of the pixel converters, written once with GCC vector
 * extensions so that the same source becomes SSE2 on x86 and NEON on ARM.
 *
 * 16 pixels per step: Y widened to 16 lanes, chroma either 16 samples
 * (4:4:4) or 8 samples each repeated twice (4:2:x), the colour offsets in
 * 16-bit lanes for the Q7 formula (every intermediate fits, as the
 * coefficients were chosen for) and 32-bit lanes for Q16. The results are
 * clamped, packed into whole pixels in 32- or 16-bit lanes and stored with
 * memcpy, so destinations need no alignment. Exactness: each lane computes
 * the same integer expression as the scalar reference (arithmetic shifts on
 * signed lanes), so the bytes are identical; the tests compare them. */
#include "qvb/ipl/pixconv/pixconv_optimized.h"

#include <cstring>

/* The wide vector types only pass between inlined helpers of this file,
 * never across an interface, so the ABI note on them does not apply. */
#pragma GCC diagnostic ignored "-Wpsabi"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are assembled little-endian");

namespace qvpix {
namespace {

typedef uint8_t V16u8 __attribute__((vector_size(16)));
typedef uint8_t V8u8 __attribute__((vector_size(8)));
typedef int16_t V16s16 __attribute__((vector_size(32)));
typedef int32_t V16s32 __attribute__((vector_size(64)));
typedef uint16_t V16u16 __attribute__((vector_size(32)));
typedef uint32_t V16u32 __attribute__((vector_size(64)));

inline V16u8 load16(const uint8_t* p) {
  V16u8 v;
  std::memcpy(&v, p, 16);
  return v;
}

/* 8 chroma samples, each repeated for the two columns it covers. */
inline V16u8 load8Doubled(const uint8_t* p) {
  V8u8 h;
  std::memcpy(&h, p, 8);
  const V16u8 w = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], 0, 0, 0, 0, 0, 0, 0, 0};
  return __builtin_shuffle(w, V16u8{0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7});
}

template <int SX>
inline V16u8 loadChroma(const uint8_t* p) {
  if constexpr (SX == 1) {
    return load8Doubled(p);
  } else {
    return load16(p);
  }
}

template <class V>
inline V clampV(V x) {
  const V zero = {};
  const V top = zero + 255;
  x = x < zero ? zero : x;
  return x > top ? top : x;
}

/* Lane type of a formula: Q7 intermediates fit 16 bits, Q16 need 32. */
template <Formula F>
struct Lanes {
  using V = V16s16;
  static void offsets(V cb, V cr, V& r, V& g, V& b) {
    r = (cr * 179 + 64) >> 7;
    g = -((cr * 91 + cb * 44 + 64) >> 7);
    b = (cb * 226 + 64) >> 7;
  }
};
template <>
struct Lanes<Formula::kQ16> {
  using V = V16s32;
  static void offsets(V cb, V cr, V& r, V& g, V& b) {
    r = (cr * 91881 + 32768) >> 16;
    g = (cr * -46802 - cb * 22554 + 32767) >> 16;
    b = (cb * 58065 + 16384) >> 15;
  }
};

template <class D>
struct VectorStore;

template <int RI, int GI, int BI, int AI, Formula F>
struct VectorStore<Rgb32<RI, GI, BI, AI, F>> {
  static constexpr Formula kFormula = F;
  template <class V>
  static void store(uint8_t* out, V y, V dr, V dg, V db, V) {
    const V16u32 r = __builtin_convertvector(clampV(y + dr), V16u32);
    const V16u32 g = __builtin_convertvector(clampV(y + dg), V16u32);
    const V16u32 b = __builtin_convertvector(clampV(y + db), V16u32);
    const V16u32 w = (r << (8 * RI)) | (g << (8 * GI)) | (b << (8 * BI)) | (V16u32{} + (255u << (8 * AI)));
    std::memcpy(out, &w, sizeof w);
  }
};

template <DitherBias B>
struct VectorStore<ToRgb565Dither<B>> {
  static constexpr Formula kFormula = Formula::kQ7;
  template <class V>
  static void store(uint8_t* out, V y, V dr, V dg, V db, V d) {
    const V dh = d >> 1;
    const V16u16 r = __builtin_convertvector(clampV(y + dr + d + B.rb), V16u16);
    const V16u16 g = __builtin_convertvector(clampV(y + dg + dh + B.g), V16u16);
    const V16u16 b = __builtin_convertvector(clampV(y + db + d + B.rb), V16u16);
    const V16u16 w = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    std::memcpy(out, &w, sizeof w);
  }
};

}  // namespace

template <class D, int SX>
int vectorRow(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v, int n,
              uint8_t* __restrict out, const uint8_t* __restrict dither) {
  using S = VectorStore<D>;
  using L = Lanes<S::kFormula>;
  using V = typename L::V;
  V d;
  for (int k = 0; k < 16; ++k) d[k] = dither[k & 3];
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const V yv = __builtin_convertvector(load16(y + i), V);
    const V cb = __builtin_convertvector(loadChroma<SX>(u + (i >> SX)), V) - 128;
    const V cr = __builtin_convertvector(loadChroma<SX>(v + (i >> SX)), V) - 128;
    V dr, dg, db;
    L::offsets(cb, cr, dr, dg, db);
    S::store(out + i * D::kBytes, yv, dr, dg, db, d);
  }
  return i;
}

#define QV_VECTOR_ROW(D)                                                                          \
  template int vectorRow<D, 0>(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*,     \
                               const uint8_t*);                                                   \
  template int vectorRow<D, 1>(const uint8_t*, const uint8_t*, const uint8_t*, int, uint8_t*,     \
                               const uint8_t*);

QV_VECTOR_ROW(ToArgb<Formula::kQ16>)
QV_VECTOR_ROW(ToArgb<Formula::kQ7>)
QV_VECTOR_ROW(ToBgra<Formula::kQ7>)
QV_VECTOR_ROW(ToRgba<Formula::kQ7>)
QV_VECTOR_ROW(ToRgb565Dither<kMcuDitherBias>)
QV_VECTOR_ROW(ToRgb565Dither<kMcuGreyDitherBias>)
QV_VECTOR_ROW(ToRgb565Dither<kRowDitherBias>)

}  // namespace qvpix
