/* Vector block kernels of the pixel converters, written once with GCC
 * vector extensions so that the same source becomes SSE2 on x86 and NEON on
 * ARM. Every lane computes the integer expression of the scalar reference,
 * so the bytes stored are identical; the tests compare them.
 *
 * Everything runs in 16-bit lanes, eight chroma samples per step (8 pixels
 * for 4:4:4, 16 for 4:2:x, and two rows of 16 for 4:2:0). The Q7 formula
 * fits as it stands (|179 * 128| < 2^15). The Q16 one does not: each
 * product c * k with a 17-bit k is split as c * 65536 + c * (k - 65536).
 * For red and blue the second product is taken as its high and low 16-bit
 * halves (h = floor(p / 65536), l = p mod 65536), so that
 *   floor((p + 32768) / 65536) = h + (l >> 15);
 * blue's 2^15 scale is brought to 2^16 by doubling the chroma operand.
 * Green, a sum of two products, takes them as 16 x 16 -> 32-bit products
 * added in 32-bit lanes and narrowed after the shift. Clamping is the
 * saturating pack to bytes; pixels are assembled by byte interleaving and
 * stored with memcpy, so destinations need no alignment. Tails shorter than 8 pixels
 * are left to the scalar rows: no load reaches past a row. */
#include "qvb/ipl/pixconv/pixconv_optimized.h"

#include <cstring>

#include "qvf/base/qvbsimd.h"

/* The wide vector types only pass between inlined helpers of this file,
 * never across an interface, so the ABI note on them does not apply. */
#pragma GCC diagnostic ignored "-Wpsabi"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixel words are assembled little-endian");

namespace qvpix {
namespace {

using qvsimd::load16;
using qvsimd::store16;
using qvsimd::V16u8;
using qvsimd::V2u64;
using qvsimd::V4s32;
using qvsimd::V4u32;
using qvsimd::V8s16;
using qvsimd::V8u16;
typedef int32_t V8s32 __attribute__((vector_size(32)));

/* Partial loads go through a scalar, so they become one 8- or 4-byte
 * vector load (a partial store to the stack and a wide reload would stall). */
inline V16u8 load8(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return (V16u8)V2u64{w, 0};
}
inline V16u8 load4(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return (V16u8)V4u32{w, 0, 0, 0};
}

/* Bytes 0..7 (Lo) or 8..15 (Hi) zero-extended to 16-bit lanes. */
inline V8s16 widenLo(V16u8 b) {
  return (V8s16)qvsimd::shuffle<0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23>(b, V16u8{});
}
inline V8s16 widenHi(V16u8 b) {
  return (V8s16)qvsimd::shuffle<8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31>(b, V16u8{});
}

/* Lanes 0..3 (Lo) or 4..7 (Hi), each repeated for the two columns it covers. */
inline V8s16 doubleLo(V8s16 a) { return qvsimd::shuffle<0, 0, 1, 1, 2, 2, 3, 3>(a); }
inline V8s16 doubleHi(V8s16 a) { return qvsimd::shuffle<4, 4, 5, 5, 6, 6, 7, 7>(a); }

inline V16u8 zip8Lo(V16u8 a, V16u8 b) {
  return qvsimd::shuffle<0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23>(a, b);
}
inline V16u8 zip8Hi(V16u8 a, V16u8 b) {
  return qvsimd::shuffle<8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31>(a, b);
}
inline V16u8 zip16Lo(V16u8 a, V16u8 b) {
  return (V16u8)qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>((V8u16)a, (V8u16)b);
}
inline V16u8 zip16Hi(V16u8 a, V16u8 b) {
  return (V16u8)qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>((V8u16)a, (V8u16)b);
}

/* High half of the signed 32-bit products: floor(a * b / 65536). */
inline V8s16 mulHigh(V8s16 a, V8s16 b) {
#if defined(__SSE2__)
  return __builtin_ia32_pmulhw128(a, b);
#else
  const V8s32 p = __builtin_convertvector(a, V8s32) * __builtin_convertvector(b, V8s32);
  return __builtin_convertvector(p >> 16, V8s16);
#endif
}
/* Low half, unsigned: a * b mod 65536. */
inline V8u16 mulLow(V8s16 a, V8s16 b) { return (V8u16)a * (V8u16)b; }

/* Both halves to bytes, clamped to 0..255. */
inline V16u8 packClamp(V8s16 a, V8s16 b) {
#if defined(__SSE2__)
  return (V16u8)__builtin_ia32_packuswb128(a, b);
#else
  const V8s16 zero = {}, top = zero + 255;
  a = a < zero ? zero : a;
  a = a > top ? top : a;
  b = b < zero ? zero : b;
  b = b > top ? top : b;
  return qvsimd::shuffle<0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30>(V16u8(a), V16u8(b));
#endif
}

inline V8s16 splat(int16_t k) { return V8s16{} + k; }

inline constexpr V16u8 kOpaque = {255, 255, 255, 255, 255, 255, 255, 255,
                                  255, 255, 255, 255, 255, 255, 255, 255};

/* Colour offsets of eight chroma samples (raw, 0..255). */
struct Offsets {
  V8s16 r, g, b;
};

inline Offsets offsetsQ7(V8s16 cb, V8s16 cr) {
  cb -= 128;
  cr -= 128;
  return {(cr * 179 + 64) >> 7, -((cr * 91 + cb * 44 + 64) >> 7), (cb * 226 + 64) >> 7};
}

/* floor((18734 * cr - 22554 * cb + 32767) / 65536), the sum of products
 * exact in 32 bits: pairwise multiply-add on SSE2, widening multiplies
 * elsewhere. */
inline V8s16 greenQ16(V8s16 cb, V8s16 cr) {
#if defined(__SSE2__)
  const V8s16 k = {18734, -22554, 18734, -22554, 18734, -22554, 18734, -22554};
  const V4s32 lo =
      (__builtin_ia32_pmaddwd128(qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(cr, cb), k) + 32767) >> 16;
  const V4s32 hi =
      (__builtin_ia32_pmaddwd128(qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(cr, cb), k) + 32767) >> 16;
  return __builtin_ia32_packssdw128(lo, hi);
#else
  const V8s32 p = __builtin_convertvector(cr, V8s32) * 18734 - __builtin_convertvector(cb, V8s32) * 22554;
  return __builtin_convertvector((p + 32767) >> 16, V8s16);
#endif
}

/* 91881 = 65536 + 26345, -46802 = -65536 + 18734, 58065 * 2 = 65536 * 2 +
 * 2 * 25297 (blue on a doubled operand). */
inline Offsets offsetsQ16(V8s16 cb, V8s16 cr) {
  cb -= 128;
  cr -= 128;
  const V8s16 kR = splat(26345), kB = splat(25297);
  const V8s16 r = cr + mulHigh(cr, kR) + (V8s16)(mulLow(cr, kR) >> 15);
  const V8s16 cb2 = cb + cb;
  const V8s16 b = cb + mulHigh(cb2, kB) + (V8s16)(mulLow(cb2, kB) >> 15);
  return {r, greenQ16(cb, cr) - cr, b};
}

template <Formula F>
inline Offsets offsetsOfV(V8s16 cb, V8s16 cr) {
  if constexpr (F == Formula::kQ16) {
    return offsetsQ16(cb, cr);
  } else {
    return offsetsQ7(cb, cr);
  }
}

/* The per-row dither terms of a destination (none for most). */
struct NoDither {
  explicit NoDither(const uint8_t*) {}
};

/* Vector side of a destination policy: the chroma record of eight chroma
 * samples, its doubling for 4:2:x, and the store of 16 or 8 pixels. */
template <class D>
struct VectorDst;

template <int RI, int GI, int BI, int AI, Formula F>
struct VectorDst<Rgb32<RI, GI, BI, AI, F>> {
  using C = Offsets;
  using Dither = NoDither;
  static C chroma(V8s16 u, V8s16 v) { return offsetsOfV<F>(u, v); }
  static C lo(const C& c) { return {doubleLo(c.r), doubleLo(c.g), doubleLo(c.b)}; }
  static C hi(const C& c) { return {doubleHi(c.r), doubleHi(c.g), doubleHi(c.b)}; }
  static void interleave(uint8_t* out, V16u8 r, V16u8 g, V16u8 b, V16u8 alpha, bool full) {
    V16u8 c[4];
    c[RI] = r;
    c[GI] = g;
    c[BI] = b;
    c[AI] = alpha;
    const V16u8 l01 = zip8Lo(c[0], c[1]), l23 = zip8Lo(c[2], c[3]);
    store16(out, zip16Lo(l01, l23));
    store16(out + 16, zip16Hi(l01, l23));
    if (full) {
      const V16u8 h01 = zip8Hi(c[0], c[1]), h23 = zip8Hi(c[2], c[3]);
      store16(out + 32, zip16Lo(h01, h23));
      store16(out + 48, zip16Hi(h01, h23));
    }
  }
  static void put16(uint8_t* out, V16u8 y, const C& a, const C& b, const Dither&, V16u8 alpha = kOpaque) {
    const V8s16 y0 = widenLo(y), y1 = widenHi(y);
    interleave(out, packClamp(y0 + a.r, y1 + b.r), packClamp(y0 + a.g, y1 + b.g), packClamp(y0 + a.b, y1 + b.b),
               alpha, true);
  }
  static void put8(uint8_t* out, V16u8 y, const C& a, const Dither&, V16u8 alpha = kOpaque) {
    const V8s16 y0 = widenLo(y), z = {};
    interleave(out, packClamp(y0 + a.r, z), packClamp(y0 + a.g, z), packClamp(y0 + a.b, z), alpha, false);
  }
};

/* RGB565: high byte R5 G3, low byte G3 B5, from the clamped bytes. Plain
 * RGB565 is the dithered form with a dither of zero. */
template <bool Dithered, DitherBias B>
struct Vector565 {
  using C = Offsets;
  /* The matrix row repeated over the lanes, with the bias folded in. */
  struct Dither {
    V8s16 rb{}, g{};
    explicit Dither(const uint8_t* d) {
      if constexpr (Dithered) {
        const V8s16 w = widenLo(load4(d));
        const V8s16 m = qvsimd::shuffle<0, 1, 2, 3, 0, 1, 2, 3>(w);
        rb = m + static_cast<int16_t>(B.rb);
        g = (m >> 1) + static_cast<int16_t>(B.g);
      }
    }
  };
  static C chroma(V8s16 u, V8s16 v) { return offsetsQ7(u, v); }
  static C lo(const C& c) { return {doubleLo(c.r), doubleLo(c.g), doubleLo(c.b)}; }
  static C hi(const C& c) { return {doubleHi(c.r), doubleHi(c.g), doubleHi(c.b)}; }
  static void pack(uint8_t* out, V16u8 r, V16u8 g, V16u8 b, bool full) {
    const V16u8 high = (r & 0xF8) | (g >> 5);
    const V16u8 low = ((g << 3) & 0xE0) | (b >> 3);
    store16(out, zip8Lo(low, high));
    if (full) store16(out + 16, zip8Hi(low, high));
  }
  static void put16(uint8_t* out, V16u8 y, const C& a, const C& b, const Dither& d, V16u8 = kOpaque) {
    const V8s16 y0 = widenLo(y), y1 = widenHi(y);
    pack(out, packClamp(y0 + a.r + d.rb, y1 + b.r + d.rb), packClamp(y0 + a.g + d.g, y1 + b.g + d.g),
         packClamp(y0 + a.b + d.rb, y1 + b.b + d.rb), true);
  }
  static void put8(uint8_t* out, V16u8 y, const C& a, const Dither& d, V16u8 = kOpaque) {
    const V8s16 y0 = widenLo(y), z = {};
    pack(out, packClamp(y0 + a.r + d.rb, z), packClamp(y0 + a.g + d.g, z), packClamp(y0 + a.b + d.rb, z),
         false);
  }
};

template <DitherBias B>
struct VectorDst<ToRgb565Dither<B>> : Vector565<true, B> {};
template <>
struct VectorDst<ToRgb565> : Vector565<false, DitherBias{0, 0}> {};

/* AYUV4444: the samples interleaved behind an opaque alpha. */
template <>
struct VectorDst<ToAyuv> {
  struct C {
    V8s16 u, v;
  };
  using Dither = NoDither;
  static C chroma(V8s16 u, V8s16 v) { return {u, v}; }
  static C lo(const C& c) { return {doubleLo(c.u), doubleLo(c.v)}; }
  static C hi(const C& c) { return {doubleHi(c.u), doubleHi(c.v)}; }
  static void put16(uint8_t* out, V16u8 y, const C& a, const C& b, const Dither&) {
    const V16u8 u = packClamp(a.u, b.u), v = packClamp(a.v, b.v), al = V16u8{} + 255;
    const V16u8 l0 = zip8Lo(al, y), l1 = zip8Lo(u, v), h0 = zip8Hi(al, y), h1 = zip8Hi(u, v);
    store16(out, zip16Lo(l0, l1));
    store16(out + 16, zip16Hi(l0, l1));
    store16(out + 32, zip16Lo(h0, h1));
    store16(out + 48, zip16Hi(h0, h1));
  }
  static void put8(uint8_t* out, V16u8 y, const C& a, const Dither&) {
    const V16u8 u = packClamp(a.u, a.u), v = packClamp(a.v, a.v), al = V16u8{} + 255;
    const V16u8 l0 = zip8Lo(al, y), l1 = zip8Lo(u, v);
    store16(out, zip16Lo(l0, l1));
    store16(out + 16, zip16Hi(l0, l1));
  }
};

/* One row (or, with Rows = 2, two rows sharing their chroma) of a block,
 * columns [0, k) with k = n rounded down to a multiple of 8. */
template <class D, int SX, int Rows>
inline void blockRows(const uint8_t* __restrict y0, const uint8_t* __restrict y1, const uint8_t* __restrict u,
                      const uint8_t* __restrict v, int n, uint8_t* __restrict o0, uint8_t* __restrict o1,
                      const typename VectorDst<D>::Dither& d0, const typename VectorDst<D>::Dither& d1) {
  using VD = VectorDst<D>;
  constexpr int kB = D::kBytes;
  int i = 0;
  if constexpr (SX == 1) {
    for (; i + 16 <= n; i += 16) {
      const auto c = VD::chroma(widenLo(load8(u + (i >> 1))), widenLo(load8(v + (i >> 1))));
      const auto a = VD::lo(c), b = VD::hi(c);
      VD::put16(o0 + i * kB, load16(y0 + i), a, b, d0);
      if constexpr (Rows == 2) VD::put16(o1 + i * kB, load16(y1 + i), a, b, d1);
    }
    if (i + 8 <= n) {
      const auto a = VD::lo(VD::chroma(widenLo(load4(u + (i >> 1))), widenLo(load4(v + (i >> 1)))));
      VD::put8(o0 + i * kB, load8(y0 + i), a, d0);
      if constexpr (Rows == 2) VD::put8(o1 + i * kB, load8(y1 + i), a, d1);
    }
  } else {
    for (; i + 16 <= n; i += 16) {
      const V16u8 cu = load16(u + i), cv = load16(v + i);
      const auto a = VD::chroma(widenLo(cu), widenLo(cv)), b = VD::chroma(widenHi(cu), widenHi(cv));
      VD::put16(o0 + i * kB, load16(y0 + i), a, b, d0);
    }
    if (i + 8 <= n)
      VD::put8(o0 + i * kB, load8(y0 + i), VD::chroma(widenLo(load8(u + i)), widenLo(load8(v + i))), d0);
  }
}

/* Eight packed 4-byte pixels (A Y U V, or A R G B) split into their samples, each
 * zero-extended to 16 bits: the even 16-bit words hold A | Y << 8, the odd
 * ones U | V << 8. */
struct Unpacked {
  V8s16 a, y, u, v;
};
inline Unpacked unpack8(const uint8_t* s) {
  V8u16 w0, w1;
  std::memcpy(&w0, s, 16);
  std::memcpy(&w1, s + 16, 16);
  const V8u16 ay = qvsimd::shuffle<0, 2, 4, 6, 8, 10, 12, 14>(w0, w1);
  const V8u16 uv = qvsimd::shuffle<1, 3, 5, 7, 9, 11, 13, 15>(w0, w1);
  return {(V8s16)(ay & 0xFF), (V8s16)(ay >> 8), (V8s16)(uv & 0xFF), (V8s16)(uv >> 8)};
}

}  // namespace

template <class D, bool KeepAlpha>
int vectorPackedRow(const uint8_t* __restrict s, int n, uint8_t* __restrict out,
                    const uint8_t* __restrict dither) {
  using VD = VectorDst<D>;
  constexpr int kB = D::kBytes;
  const typename VD::Dither d(dither);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const Unpacked p = unpack8(s + 4 * i), q = unpack8(s + 4 * i + 32);
    VD::put16(out + i * kB, packClamp(p.y, q.y), VD::chroma(p.u, p.v), VD::chroma(q.u, q.v), d,
              KeepAlpha ? packClamp(p.a, q.a) : kOpaque);
  }
  if (i + 8 <= n) {
    const Unpacked p = unpack8(s + 4 * i);
    VD::put8(out + i * kB, packClamp(p.y, p.y), VD::chroma(p.u, p.v), d,
             KeepAlpha ? packClamp(p.a, p.a) : kOpaque);
    i += 8;
  }
  return i;
}

/* Packed ARGB8888 rows into dithered RGB565: the samples are the colour
 * offsets of a zero luma. */
template <class D>
int vectorArgbRow(const uint8_t* __restrict s, int n, uint8_t* __restrict out,
                  const uint8_t* __restrict dither) {
  using VD = VectorDst<D>;
  constexpr int kB = D::kBytes;
  const typename VD::Dither d(dither);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const Unpacked p = unpack8(s + 4 * i), q = unpack8(s + 4 * i + 32);
    VD::put16(out + i * kB, V16u8{}, Offsets{p.y, p.u, p.v}, Offsets{q.y, q.u, q.v}, d);
  }
  if (i + 8 <= n) {
    const Unpacked p = unpack8(s + 4 * i);
    VD::put8(out + i * kB, V16u8{}, Offsets{p.y, p.u, p.v}, d);
    i += 8;
  }
  return i;
}

template <class D, int SX, int SY>
int vectorBlock(const PlanarBlock& b, int n, int rows) {
  using Dither = typename VectorDst<D>::Dither;
  const int k = n & ~7;
  if (k == 0) return 0;
  const Dither dither[4] = {Dither(b.dither[0]), Dither(b.dither[1]), Dither(b.dither[2]), Dither(b.dither[3])};
  int r = 0;
  if constexpr (SY == 1 && SX == 1) {
    for (; r + 1 < rows; r += 2) {
      const size_t c = static_cast<size_t>(r >> 1);
      blockRows<D, 1, 2>(b.y + r * b.yStride, b.y + (r + 1) * b.yStride, b.u + c * b.uStride,
                         b.v + c * b.vStride, k, b.out + r * b.outStride, b.out + (r + 1) * b.outStride,
                         dither[r & 3], dither[(r + 1) & 3]);
    }
  }
  for (; r < rows; ++r) {
    const size_t c = static_cast<size_t>(r >> SY);
    uint8_t* o = b.out + r * b.outStride;
    blockRows<D, SX, 1>(b.y + r * b.yStride, nullptr, b.u + c * b.uStride, b.v + c * b.vStride, k, o, nullptr,
                        dither[r & 3], dither[r & 3]);
  }
  return k;
}

#define QV_VECTOR_BLOCK(D)                                         \
  template int vectorBlock<D, 0, 0>(const PlanarBlock&, int, int); \
  template int vectorBlock<D, 0, 1>(const PlanarBlock&, int, int); \
  template int vectorBlock<D, 1, 0>(const PlanarBlock&, int, int); \
  template int vectorBlock<D, 1, 1>(const PlanarBlock&, int, int);

QV_VECTOR_BLOCK(ToArgb<Formula::kQ16>)
QV_VECTOR_BLOCK(ToArgb<Formula::kQ7>)
QV_VECTOR_BLOCK(ToBgra<Formula::kQ7>)
QV_VECTOR_BLOCK(ToRgba<Formula::kQ7>)
QV_VECTOR_BLOCK(ToAyuv)
QV_VECTOR_BLOCK(ToRgb565Dither<kMcuDitherBias>)
QV_VECTOR_BLOCK(ToRgb565Dither<kMcuGreyDitherBias>)
QV_VECTOR_BLOCK(ToRgb565Dither<kRowDitherBias>)
QV_VECTOR_BLOCK(ToRgb565)

template int vectorPackedRow<ToArgb<Formula::kQ7>, true>(const uint8_t*, int, uint8_t*, const uint8_t*);
template int vectorPackedRow<ToBgra<Formula::kQ7>, true>(const uint8_t*, int, uint8_t*, const uint8_t*);
template int vectorPackedRow<ToRgba<Formula::kQ7>, true>(const uint8_t*, int, uint8_t*, const uint8_t*);
template int vectorPackedRow<ToRgb565Dither<kRowDitherBias>, false>(const uint8_t*, int, uint8_t*,
                                                                    const uint8_t*);
template int vectorArgbRow<ToRgb565Dither<kRgbDitherBias>>(const uint8_t*, int, uint8_t*, const uint8_t*);

}  // namespace qvpix
