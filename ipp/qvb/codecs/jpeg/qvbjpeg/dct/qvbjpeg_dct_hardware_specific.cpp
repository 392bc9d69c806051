// SIMD kernels of the 8x8 inverse and forward transforms and of the 4x4
// inverse transform: 16-bit lanes, one lane per row (or column), a
// transpose between the passes. The butterflies are the templates of qvbjpeg_dct_kernels.h run on
// GCC vector-extension lanes, so this one source serves NEON and SSE2; only
// the few multiplies whose exact rounding matters are spelled per
// instruction set:
// - qmul by a constant is NEON's saturating doubling high-half multiply;
//   SSE2 uses one high-half multiply by 2k (plus an addition when |k| is
//   16384 or more), exact for every constant here (never -32768);
// - rqmul is NEON's rounding variant; SSE2 widens to 32 bits, adds 16384,
//   shifts by 15 and narrows with saturation, which also gives the clamp of
//   -32768 x -32768 that a rounding high-half multiply would miss;
// - dequantisation is a 16 x 16 -> 32-bit multiply narrowed with
//   saturation after the shift (32 x 32 for the 4x4 tables, whose entries
//   may pass 16 bits);
// - the 4x4 butterfly saturates: NEON's and SSE2's saturating additions.
// The plain kernels in qvbjpeg_dct.cpp are the reference; the tests require
// equality with them for every input.
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct_kernels.h"

#ifdef QVDCT_HAVE_SIMD

#include <cstring>

#include "qvf/base/qvbsimd.h"

#if defined(__ARM_NEON)
#include <arm_neon.h>
#else
#include <emmintrin.h>
#endif

namespace qvdct {

namespace {

// Short names of the shared vector types, as the kernel templates use them.
using v8s = qvsimd::V8s16;
using v8u = qvsimd::V8u16;
using v4i = qvsimd::V4s32;
using v2l = qvsimd::V2s64;

#define QVDCT_INLINE inline __attribute__((always_inline))

QVDCT_INLINE v8s splat(int16_t k) { return v8s{k, k, k, k, k, k, k, k}; }

#if defined(__ARM_NEON)

QVDCT_INLINE v8s qmulConst(v8s a, int k) {
  return reinterpret_cast<v8s>(vqdmulhq_n_s16(reinterpret_cast<int16x8_t>(a), static_cast<int16_t>(k)));
}
QVDCT_INLINE v8s rqmulVec(v8s a, v8s b) {
  return reinterpret_cast<v8s>(vqrdmulhq_s16(reinterpret_cast<int16x8_t>(a), reinterpret_cast<int16x8_t>(b)));
}
template <int kShift>
QVDCT_INLINE v8s dequant(v8s a, v8s t) {
  const int16x8_t x = reinterpret_cast<int16x8_t>(a), y = reinterpret_cast<int16x8_t>(t);
  const int32x4_t p0 = vmull_s16(vget_low_s16(x), vget_low_s16(y));
  const int32x4_t p1 = vmull_s16(vget_high_s16(x), vget_high_s16(y));
  return reinterpret_cast<v8s>(vcombine_s16(vqshrn_n_s32(p0, kShift), vqshrn_n_s32(p1, kShift)));
}
// Low 16 bits of eight 32-bit values.
QVDCT_INLINE v8s narrow(const int32_t* p) {
  return reinterpret_cast<v8s>(vcombine_s16(vmovn_s32(vld1q_s32(p)), vmovn_s32(vld1q_s32(p + 4))));
}
// Eight 32-bit values narrowed with saturation.
QVDCT_INLINE v8s packSat(v4i a, v4i b) {
  return reinterpret_cast<v8s>(
      vcombine_s16(vqmovn_s32(reinterpret_cast<int32x4_t>(a)), vqmovn_s32(reinterpret_cast<int32x4_t>(b))));
}
QVDCT_INLINE v8s addSat(v8s a, v8s b) {
  return reinterpret_cast<v8s>(vqaddq_s16(reinterpret_cast<int16x8_t>(a), reinterpret_cast<int16x8_t>(b)));
}
QVDCT_INLINE v8s subSat(v8s a, v8s b) {
  return reinterpret_cast<v8s>(vqsubq_s16(reinterpret_cast<int16x8_t>(a), reinterpret_cast<int16x8_t>(b)));
}
// clamp(a >> kOutShift, 0, 255) of the 16 lanes of two vectors, in order.
QVDCT_INLINE void storeBytes16(uint8_t* p, v8s a, v8s b) {
  vst1q_u8(p, vcombine_u8(vqmovun_s16(reinterpret_cast<int16x8_t>(a >> kOutShift)),
                          vqmovun_s16(reinterpret_cast<int16x8_t>(b >> kOutShift))));
}
QVDCT_INLINE v8s widenBytes(const uint8_t* p) {
  return reinterpret_cast<v8s>(vreinterpretq_s16_u16(vmovl_u8(vld1_u8(p))));
}
// clamp(a >> kOutShift, 0, 255) into 8 bytes.
QVDCT_INLINE void storeSamples(uint8_t* p, v8s a) {
  vst1_u8(p, vqmovun_s16(reinterpret_cast<int16x8_t>(a >> kOutShift)));
}

#else  // SSE2

QVDCT_INLINE __m128i m(v8s a) { return reinterpret_cast<__m128i>(a); }
QVDCT_INLINE v8s v(__m128i a) { return reinterpret_cast<v8s>(a); }

// floor(x*k / 32768) is the high half of x * 2k when 2k fits 16 bits; for
// larger |k|, x*k = +-32768x + x*(k -+ 32768), and floor(x + y) = x + floor(y)
// for whole x, so one high-half multiply and one addition are exact (the
// result fits 16 bits, so the wrapping addition is too).
QVDCT_INLINE v8s qmulConst(v8s a, int k) {
  if (k >= -16384 && k < 16384) return v(_mm_mulhi_epi16(m(a), _mm_set1_epi16(static_cast<int16_t>(2 * k))));
  if (k >= 16384) return v(_mm_add_epi16(m(a), _mm_mulhi_epi16(m(a), _mm_set1_epi16(static_cast<int16_t>(2 * (k - 32768))))));
  return v(_mm_sub_epi16(_mm_mulhi_epi16(m(a), _mm_set1_epi16(static_cast<int16_t>(2 * (k + 32768)))), m(a)));
}
QVDCT_INLINE v8s rqmulVec(v8s a, v8s b) {
  const __m128i hi = _mm_mulhi_epi16(m(a), m(b));
  const __m128i lo = _mm_mullo_epi16(m(a), m(b));
  const __m128i round = _mm_set1_epi32(16384);
  const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), 15);
  const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), 15);
  return v(_mm_packs_epi32(p0, p1));
}
template <int kShift>
QVDCT_INLINE v8s dequant(v8s a, v8s t) {
  const __m128i hi = _mm_mulhi_epi16(m(a), m(t));
  const __m128i lo = _mm_mullo_epi16(m(a), m(t));
  const __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), kShift);
  const __m128i p1 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), kShift);
  return v(_mm_packs_epi32(p0, p1));
}
QVDCT_INLINE v8s narrow(const int32_t* p) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
  // Sign-extend the low halves in place so the saturating pack is exact.
  return v(_mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16)));
}
QVDCT_INLINE v8s packSat(v4i a, v4i b) {
  return v(_mm_packs_epi32(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
}
QVDCT_INLINE v8s addSat(v8s a, v8s b) { return v(_mm_adds_epi16(m(a), m(b))); }
QVDCT_INLINE v8s subSat(v8s a, v8s b) { return v(_mm_subs_epi16(m(a), m(b))); }
QVDCT_INLINE void storeBytes16(uint8_t* p, v8s a, v8s b) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(m(a >> kOutShift), m(b >> kOutShift)));
}
QVDCT_INLINE v8s widenBytes(const uint8_t* p) {
  return v(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128()));
}
QVDCT_INLINE void storeSamples(uint8_t* p, v8s a) {
  const __m128i s = m(a >> kOutShift);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(s, s));
}

#endif

// Lanes of the 8-point butterflies: wrap-around 16-bit arithmetic (done on
// unsigned lanes, where wrapping is the defined behaviour).
struct VecOps {
  using V = v8s;
  static QVDCT_INLINE V add(V a, V b) { return reinterpret_cast<V>(reinterpret_cast<v8u>(a) + reinterpret_cast<v8u>(b)); }
  static QVDCT_INLINE V sub(V a, V b) { return reinterpret_cast<V>(reinterpret_cast<v8u>(a) - reinterpret_cast<v8u>(b)); }
  static QVDCT_INLINE V half(V a) { return add(a, splat(1)) >> 1; }
  static QVDCT_INLINE V qmulk(V a, int k) { return qmulConst(a, k); }
};

// Lanes of the 4-point butterfly: saturating 16-bit arithmetic.
struct VecSatOps {
  using V = v8s;
  static QVDCT_INLINE V add(V a, V b) { return addSat(a, b); }
  static QVDCT_INLINE V sub(V a, V b) { return subSat(a, b); }
  static QVDCT_INLINE V half(V a) { return addSat(a, splat(1)) >> 1; }
  static QVDCT_INLINE V qmulk(V a, int k) { return qmulConst(a, k); }
};

QVDCT_INLINE v8s load8(const uint16_t* p) {
  v8s r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

// m[i] lane j becomes m[j] lane i.
QVDCT_INLINE void transpose8(v8s* mat) {
  v4i a[8];
  for (int i = 0; i < 8; i += 2) {
    a[i] = reinterpret_cast<v4i>(qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(mat[i], mat[i + 1]));
    a[i + 1] = reinterpret_cast<v4i>(qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(mat[i], mat[i + 1]));
  }
  // a[0] = 00 10 01 11 02 12 03 13, a[1] = 04 14 .. 07 17, a[2] = 20 30 ..
  v2l b[8];
  for (int i = 0; i < 8; i += 4) {
    b[i + 0] = reinterpret_cast<v2l>(qvsimd::shuffle<0, 4, 1, 5>(a[i], a[i + 2]));
    b[i + 1] = reinterpret_cast<v2l>(qvsimd::shuffle<2, 6, 3, 7>(a[i], a[i + 2]));
    b[i + 2] = reinterpret_cast<v2l>(qvsimd::shuffle<0, 4, 1, 5>(a[i + 1], a[i + 3]));
    b[i + 3] = reinterpret_cast<v2l>(qvsimd::shuffle<2, 6, 3, 7>(a[i + 1], a[i + 3]));
  }
  // b[0] = 00 10 20 30 01 11 21 31, b[1] = 02 .. 33, b[2] = 04 .. 35, b[3] = 06 .. 37
  for (int i = 0; i < 4; ++i) {
    mat[2 * i] = reinterpret_cast<v8s>(qvsimd::shuffle<0, 2>(b[i], b[i + 4]));
    mat[2 * i + 1] = reinterpret_cast<v8s>(qvsimd::shuffle<1, 3>(b[i], b[i + 4]));
  }
}

}  // namespace

void idct8x8Simd(const int32_t* coef, const uint16_t* table, uint8_t* out, int32_t stride) {
  v8s x[8];
  for (int r = 0; r < 8; ++r) x[r] = narrow(coef + 8 * r);  // lanes: columns
  transpose8(x);                                             // x[k]: column k, lanes: rows
  for (int k = 0; k < 8; ++k) x[k] = dequant<kIdct8DequantShift>(x[k], load8(table + 8 * k));
  v8s y[8];
  bfly8<VecOps>(x, y);  // the row pass of all eight rows
  transpose8(y);        // y[r]: row r, lanes: columns
  v8s o[8];
  bfly8<VecOps>(y, o);  // the column pass of all eight columns
  for (int r = 0; r < 8; ++r) storeSamples(out + r * stride, o[r]);
}

// The 4x4 block runs in the low four lanes of each vector (the high lanes
// carry values nobody reads). Dequantisation multiplies in 32-bit lanes,
// exact while every table entry is below 65536 (|c x t| < 2^31); tables
// with larger entries (quantisers near 255) take the plain kernel.
void idct4x4Simd(const int32_t* coef, const uint32_t* table, uint8_t* out, int32_t stride) {
  v4i t[4];
  std::memcpy(t, table, sizeof t);
  const v4i wide = (t[0] | t[1] | t[2] | t[3]) >> 16;
  if ((wide[0] | wide[1] | wide[2] | wide[3]) != 0) {
    idct4x4Scalar(coef, table, out, stride);
    return;
  }
  v4i r[4];
  for (int i = 0; i < 4; ++i) {
    std::memcpy(&r[i], coef + 8 * i, sizeof r[i]);
    r[i] = (r[i] << 16) >> 16;  // the low 16 bits, sign-extended
  }
  // Transpose: c[k] lane i = row i, column k.
  const v4i a0 = qvsimd::shuffle<0, 4, 1, 5>(r[0], r[1]), a1 = qvsimd::shuffle<2, 6, 3, 7>(r[0], r[1]);
  const v4i a2 = qvsimd::shuffle<0, 4, 1, 5>(r[2], r[3]), a3 = qvsimd::shuffle<2, 6, 3, 7>(r[2], r[3]);
  const v4i c0 = qvsimd::shuffle<0, 1, 4, 5>(a0, a2), c1 = qvsimd::shuffle<2, 3, 6, 7>(a0, a2);
  const v4i c2 = qvsimd::shuffle<0, 1, 4, 5>(a1, a3), c3 = qvsimd::shuffle<2, 3, 6, 7>(a1, a3);
  const v8s p01 = packSat((c0 * t[0]) >> kIdct4DequantShift, (c1 * t[1]) >> kIdct4DequantShift);
  const v8s p23 = packSat((c2 * t[2]) >> kIdct4DequantShift, (c3 * t[3]) >> kIdct4DequantShift);
  v8s x[4] = {p01, qvsimd::shuffle<4, 5, 6, 7, 4, 5, 6, 7>(p01), p23, qvsimd::shuffle<4, 5, 6, 7, 4, 5, 6, 7>(p23)};
  v8s y[4];
  bfly4<VecSatOps>(x, y);  // the row pass: y[j] lane i = row i, column j
  // Transpose the low lanes: in[i] lane j = y[j] lane i.
  const v8s ylo = qvsimd::shuffle<0, 1, 2, 3, 8, 9, 10, 11>(y[0], y[1]);
  const v8s yhi = qvsimd::shuffle<0, 1, 2, 3, 8, 9, 10, 11>(y[2], y[3]);
  const v8s u = qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(ylo, yhi);
  const v8s w = qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(ylo, yhi);
  const v8s s01 = qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(u, w);
  const v8s s23 = qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(u, w);
  const v8s in[4] = {s01, qvsimd::shuffle<4, 5, 6, 7, 4, 5, 6, 7>(s01), s23,
                     qvsimd::shuffle<4, 5, 6, 7, 4, 5, 6, 7>(s23)};
  v8s o[4];
  bfly4<VecSatOps>(in, o);  // the column pass: o[i] lane j = row i, column j
  uint8_t bytes[16];
  storeBytes16(bytes, qvsimd::shuffle<0, 1, 2, 3, 8, 9, 10, 11>(o[0], o[1]),
               qvsimd::shuffle<0, 1, 2, 3, 8, 9, 10, 11>(o[2], o[3]));
  for (int i = 0; i < 4; ++i) std::memcpy(out + i * stride, bytes + 4 * i, 4);
}

void fdct8x8Simd(const uint8_t* samples, const uint16_t* factors, int16_t* coef, int32_t stride) {
  v8s r[8];
  for (int i = 0; i < 8; ++i) r[i] = widenBytes(samples + i * stride);  // lanes: columns
  v8s vf[8];
  fbfly8<VecOps>(r, vf);  // the column pass: vf[v] lanes are columns
  transpose8(vf);         // vf[x]: column x, lanes: vertical frequencies
  v8s h[8];
  fbfly8<VecOps>(vf, h);  // the row pass: h[u] lanes are vertical frequencies
  h[0] = VecOps::sub(h[0], v8s{kFdctDcShift, 0, 0, 0, 0, 0, 0, 0});
  for (int u = 0; u < 8; ++u) h[u] = rqmulVec(h[u], load8(factors + 8 * u));
  transpose8(h);  // h[v]: vertical frequency v, lanes: horizontal frequencies
  std::memcpy(coef, h, sizeof h);
}

}  // namespace qvdct

#endif  // QVDCT_HAVE_SIMD
