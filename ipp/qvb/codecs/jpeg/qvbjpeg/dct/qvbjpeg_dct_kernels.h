// Inside the transforms: the fixed-point butterflies, written once as
// templates over a lane type, so the plain kernels (one 16-bit value per
// lane) and the SIMD kernels (eight lanes per vector) run the very same
// sequence of operations. What makes the results exact is the lane
// arithmetic: additions wrap to 16 bits (saturate in the 4-point
// butterfly), and the Q15 multiply floors (qmul) or rounds (rqmul) exactly
// as the NEON doubling high-half multiplies do. Each Ops struct supplies
// those operations for its lane type; nothing else may differ.
#ifndef QVBJPEG_DCT_KERNELS_H
#define QVBJPEG_DCT_KERNELS_H

#include <cstdint>

namespace qvdct {

// Q15 constants of the 8-point butterflies.
inline constexpr int kK1 = -11585;  // -cos(pi/4)/2
inline constexpr int kK2 = -6269;   // -cos(3pi/8)/2
inline constexpr int kK3 = 15136;   // cos(pi/8)/2
inline constexpr int kK4 = 13572;   // tan(pi/8)
inline constexpr int kK5 = 6517;    // tan(pi/16)
inline constexpr int kK6 = 21894;   // tan(3pi/16)
inline constexpr int kK7 = 23170;   // cos(pi/4)
inline constexpr int kK8 = -13572;
inline constexpr int kK9 = -15136;
// Q15 constants of the 4-point butterfly (shift-friendly 0.375, 0.4375).
inline constexpr int kL1 = 12288;
inline constexpr int kL2 = 14336;

// Level shift of the forward transform's DC: 64 samples of 128.
inline constexpr int kFdctDcShift = 8192;
// Fixed DC entries of the premultiplied tables.
inline constexpr uint16_t kIdct8DcEntry = 128;
inline constexpr uint32_t kIdct4DcEntry = 512;
// Dequantisation shifts (product of coefficient and table entry).
inline constexpr int kIdct8DequantShift = 4;
inline constexpr int kIdct4DequantShift = 6;
inline constexpr int kOutShift = 4;

constexpr int16_t wrap16(int32_t x) { return static_cast<int16_t>(static_cast<uint16_t>(x)); }
constexpr int16_t sat16(int64_t x) {
  return static_cast<int16_t>(x < -32768 ? -32768 : (x > 32767 ? 32767 : x));
}
constexpr uint8_t clampByte(int32_t x) { return static_cast<uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); }
// floor(x * k / 32768), clamped (only -32768 * -32768 needs the clamp).
constexpr int16_t qmul(int16_t x, int16_t k) { return sat16((int32_t{x} * k) >> 15); }
// floor((x * k + 16384) / 32768), clamped.
constexpr int16_t rqmul(int16_t x, int16_t k) { return sat16((int32_t{x} * k + 16384) >> 15); }

// Plain lanes of the 8-point butterflies: wrap-around 16-bit arithmetic.
struct WrapOps {
  using V = int16_t;
  static V add(V a, V b) { return wrap16(int32_t{a} + b); }
  static V sub(V a, V b) { return wrap16(int32_t{a} - b); }
  static V half(V a) { return static_cast<V>(wrap16(int32_t{a} + 1) >> 1); }  // (a + 1) >> 1, the +1 wraps too
  static V qmulk(V a, int k) { return qmul(a, static_cast<int16_t>(k)); }
};

// Plain lanes of the 4-point butterfly: saturating 16-bit arithmetic.
struct SatOps {
  using V = int16_t;
  static V add(V a, V b) { return sat16(int32_t{a} + b); }
  static V sub(V a, V b) { return sat16(int32_t{a} - b); }
  static V half(V a) { return static_cast<V>(sat16(int32_t{a} + 1) >> 1); }
  static V qmulk(V a, int k) { return qmul(a, static_cast<int16_t>(k)); }
};

// One-dimensional inverse butterfly, x[0..7] in, y[0..7] out.
template <class Ops>
inline __attribute__((always_inline)) void bfly8(const typename Ops::V* x, typename Ops::V* y) {
  using V = typename Ops::V;
  // Even part.
  const V h = Ops::half(x[0]);
  const V t1 = Ops::sub(h, x[4]);
  const V t5 = Ops::sub(x[0], t1);
  const V t2 = Ops::sub(x[2], Ops::qmulk(x[6], kK1));
  const V t6 = Ops::sub(Ops::qmulk(t2, kK4), x[6]);
  const V a0 = Ops::add(t5, t2);
  const V a3 = Ops::sub(t5, t2);
  const V a1 = Ops::add(t1, t6);
  const V a2 = Ops::sub(t1, t6);
  // Odd part.
  const V t3 = Ops::sub(x[1], Ops::qmulk(x[7], kK2));
  const V t4 = Ops::add(x[3], Ops::qmulk(x[5], kK3));
  const V t7 = Ops::sub(Ops::qmulk(t3, kK5), x[7]);
  const V t8 = Ops::sub(x[5], Ops::qmulk(t4, kK6));
  const V p = Ops::add(t3, t4);
  const V q = Ops::sub(t3, t4);
  const V r = Ops::add(t7, t8);
  const V s = Ops::sub(t7, t8);
  const V u = Ops::sub(Ops::qmulk(q, kK4), s);
  const V v = Ops::sub(q, Ops::qmulk(u, kK7));
  const V w = Ops::add(u, Ops::qmulk(v, kK4));
  y[0] = Ops::add(a0, p);
  y[1] = Ops::add(a1, v);
  y[2] = Ops::add(a2, w);
  y[3] = Ops::add(a3, r);
  y[4] = Ops::sub(a3, r);
  y[5] = Ops::sub(a2, w);
  y[6] = Ops::sub(a1, v);
  y[7] = Ops::sub(a0, p);
}

// One-dimensional 4-point inverse butterfly.
template <class Ops>
inline __attribute__((always_inline)) void bfly4(const typename Ops::V* x, typename Ops::V* y) {
  using V = typename Ops::V;
  const V t1 = Ops::sub(Ops::half(x[0]), x[2]);
  const V t0 = Ops::sub(x[0], t1);
  const V t2 = Ops::add(x[1], Ops::qmulk(x[3], kL1));
  const V t3 = Ops::sub(Ops::qmulk(t2, kL2), x[3]);
  y[0] = Ops::add(t0, t2);
  y[1] = Ops::add(t1, t3);
  y[2] = Ops::sub(t1, t3);
  y[3] = Ops::sub(t0, t2);
}

// One-dimensional forward butterfly, r[0..7] in, y[0..7] out.
template <class Ops>
inline __attribute__((always_inline)) void fbfly8(const typename Ops::V* r, typename Ops::V* y) {
  using V = typename Ops::V;
  const V s07 = Ops::add(r[0], r[7]), d07 = Ops::sub(r[0], r[7]);
  const V s16 = Ops::add(r[1], r[6]), d16 = Ops::sub(r[1], r[6]);
  const V s25 = Ops::add(r[2], r[5]), d25 = Ops::sub(r[2], r[5]);
  const V s34 = Ops::add(r[3], r[4]), d34 = Ops::sub(r[3], r[4]);
  const V e0 = Ops::add(s07, s34), e1 = Ops::sub(s07, s34);
  const V e2 = Ops::add(s16, s25), e3 = Ops::sub(s16, s25);
  const V f1 = Ops::add(Ops::qmulk(d16, kK8), d25);
  const V f2 = Ops::add(Ops::qmulk(f1, kK7), d16);
  const V f3 = Ops::sub(Ops::qmulk(f2, kK4), f1);
  const V y0 = Ops::add(e0, e2);
  y[0] = y0;
  y[4] = Ops::sub(Ops::half(y0), e2);
  const V y6 = Ops::sub(Ops::qmulk(e1, kK4), e3);
  y[6] = y6;
  y[2] = Ops::add(Ops::qmulk(y6, kK1), e1);
  const V g0 = Ops::add(d07, f2), g1 = Ops::sub(d07, f2);
  const V g2 = Ops::add(d34, f3), g3 = Ops::sub(d34, f3);
  const V y7 = Ops::sub(Ops::qmulk(g0, kK5), g2);
  y[7] = y7;
  y[1] = Ops::add(Ops::qmulk(y7, kK2), g0);
  const V y5 = Ops::add(Ops::qmulk(g1, kK6), g3);
  y[5] = y5;
  y[3] = Ops::add(Ops::qmulk(y5, kK9), g1);
}

// The kernels. The exported functions run the SIMD ones when the build has
// them (kHaveSimd), else the plain ones; tests call both. The 4x4 transform
// has only the plain kernel: its 32-bit table entries need a widening
// multiply, and half-size decoding spends its time in entropy decoding.
void idct8x8Scalar(const int32_t* coef, const uint16_t* table, uint8_t* out, int32_t stride);
void idct4x4Scalar(const int32_t* coef, const uint32_t* table, uint8_t* out, int32_t stride);
void fdct8x8Scalar(const uint8_t* samples, const uint16_t* factors, int16_t* coef, int32_t stride);

#if defined(__ARM_NEON) || defined(__SSE2__)
#define QVDCT_HAVE_SIMD 1
inline constexpr bool kHaveSimd = true;
void idct8x8Simd(const int32_t* coef, const uint16_t* table, uint8_t* out, int32_t stride);
void idct4x4Simd(const int32_t* coef, const uint32_t* table, uint8_t* out, int32_t stride);
void fdct8x8Simd(const uint8_t* samples, const uint16_t* factors, int16_t* coef, int32_t stride);
#else
inline constexpr bool kHaveSimd = false;
#endif

}  // namespace qvdct

#endif
