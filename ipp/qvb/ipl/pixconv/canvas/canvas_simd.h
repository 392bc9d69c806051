/* Vector row kernels of the canvas readers and writers (GCC vector
 * extensions: SSE2 on x86, NEON on 32-bit ARM, one source) and their scalar
 * references.
 *
 * Every kernel is written as a formula over a "word" type that is either a
 * scalar uint32_t or a vector of four of them, so the tail of a row runs the
 * very same expression as the vector body; besides, each kernel has a plain
 * per-pixel reference (the layout codecs of canvas_pixel.h) that the tests
 * compare it with, byte for byte.
 *
 * What is hard: keeping the byte lanes of a 32-bit word apart (every shift
 * is masked so that no field spills into its neighbour) and the signed
 * 16.16 arithmetic of the AYUV conversion, which needs 32-bit lanes. No
 * kernel reads or writes outside the n pixels of its row. */
#ifndef QV_CANVAS_SIMD_H
#define QV_CANVAS_SIMD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvf/base/qvbsimd.h"

namespace qvcanvas {

using qvsimd::V16u8;
using qvsimd::V4s32;
using qvsimd::V4u32;
using qvsimd::V8s16;
using qvsimd::V8u16;
typedef float V4f32 __attribute__((vector_size(16)));

/* A row's 16 bytes as four pixel words, and back. */
inline V4u32 loadV(const uint8_t* p) { return qvsimd::load16<V4u32>(p); }
inline void storeV(uint8_t* p, V4u32 v) { qvsimd::store16(p, v); }

/* Low 16 bits of the lanes of two word vectors, as eight 16-bit lanes. */
inline V8u16 narrow16(V4u32 a, V4u32 b) {
  return qvsimd::shuffle<0, 2, 4, 6, 8, 10, 12, 14>((V8u16)a, (V8u16)b);
}

inline V16u8 zip8Lo(V16u8 a, V16u8 b) {
  return qvsimd::shuffle<0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23>(a, b);
}
inline V16u8 zip8Hi(V16u8 a, V16u8 b) {
  return qvsimd::shuffle<8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31>(a, b);
}
inline V4u32 zip16Lo(V8u16 a, V8u16 b) { return (V4u32)qvsimd::shuffle<0, 8, 1, 9, 2, 10, 3, 11>(a, b); }
inline V4u32 zip16Hi(V8u16 a, V8u16 b) { return (V4u32)qvsimd::shuffle<4, 12, 5, 13, 6, 14, 7, 15>(a, b); }

/* Clamp to 0..255 of a signed word (scalar or vector). */
inline int32_t clampWord(int32_t v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
inline V4s32 clampWord(V4s32 v) {
  const V4s32 zero = {}, top = zero + 255;
  v = v < zero ? zero : v;
  return v > top ? top : v;
}

template <class U>
struct SignedOf;
template <>
struct SignedOf<uint32_t> {
  using type = int32_t;
};
template <>
struct SignedOf<V4u32> {
  using type = V4s32;
};

/* ---- Word formulas (U = uint32_t or V4u32) --------------------------------- */
/* AYUV4444 word to ARGB8888 word, the writers' 16.16 conversion. */
template <class U>
inline U argbOfAyuv(U w) {
  using S = typename SignedOf<U>::type;
  const S y = S((w >> 8) & 0xFF), u = S((w >> 16) & 0xFF), v = S(w >> 24);
  const S r = clampWord(y + ((91881 * v - 11728000) >> 16));
  const S g = clampWord(y - ((22554 * u + 46802 * v - 8844801) >> 16));
  const S b = clampWord(y + ((116130 * u - 14831872) >> 16));
  return (w & 0xFF) | U(r) << 8 | U(g) << 16 | U(b) << 24;
}

/* ARGB8888 word to the targets with a word formula. */
enum class WordTarget { Rgb565, Bgr565, Rgba8888, Bgra8888, Abgr8888, Argb8888 };

template <WordTarget T, class U>
inline U encodeWord(U w) {
  if constexpr (T == WordTarget::Rgb565) return (w & 0xF800) | ((w >> 13) & 0x7E0) | (w >> 27);
  if constexpr (T == WordTarget::Bgr565) return ((w >> 16) & 0xF800) | ((w >> 13) & 0x7E0) | ((w >> 11) & 0x1F);
  if constexpr (T == WordTarget::Rgba8888) return (w >> 8) | (w << 24);
  if constexpr (T == WordTarget::Bgra8888)
    return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
  if constexpr (T == WordTarget::Abgr8888) return (w & 0x00FF00FF) | ((w >> 16) & 0xFF00) | ((w & 0xFF00) << 16);
  if constexpr (T == WordTarget::Argb8888) return w;
  return w;
}
constexpr int targetBytes(WordTarget t) { return t == WordTarget::Rgb565 || t == WordTarget::Bgr565 ? 2 : 4; }

/* One row of n working pixels (ARGB, or AYUV when Ayuv) into a word target:
 * vector body of 8 pixels, the same formula on scalars for the tail. */
template <WordTarget T, bool Ayuv>
inline void writeWordRow(const uint8_t* __restrict src, int32_t n, uint8_t* __restrict dst) {
  constexpr int B = targetBytes(T);
  int32_t c = 0;
  for (; c + 8 <= n; c += 8) {
    V4u32 a = loadV(src + 4 * c), b = loadV(src + 4 * c + 16);
    if constexpr (Ayuv) {
      a = argbOfAyuv(a);
      b = argbOfAyuv(b);
    }
    a = encodeWord<T>(a);
    b = encodeWord<T>(b);
    if constexpr (B == 2) {
      const V8u16 h = narrow16(a, b);
      std::memcpy(dst + 2 * c, &h, 16);
    } else {
      storeV(dst + 4 * c, a);
      storeV(dst + 4 * c + 16, b);
    }
  }
  for (; c < n; ++c) {
    uint32_t w;
    std::memcpy(&w, src + 4 * c, 4);
    if constexpr (Ayuv) w = argbOfAyuv(w);
    w = encodeWord<T>(w);
    if constexpr (B == 2) {
      const uint16_t h = uint16_t(w);
      std::memcpy(dst + 2 * c, &h, 2);
    } else {
      std::memcpy(dst + 4 * c, &w, 4);
    }
  }
}

/* ---- Reader rows ------------------------------------------------------------ */
/* rgba8888 (Rgba = true) or bgra8888 bytes to ARGB8888 words, n pixels. */
template <bool Rgba, class U>
inline U argbOfWord(U w) {
  if constexpr (Rgba) return (w << 8) | (w >> 24);
  return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
}
/* The same bytes to AYUV4444 words: the readers' 16.16 RGB to YUV of
 * ayuvFromRgba (canvas_pixel.h), whose sums stay inside 0 .. 2^24 - 1, so
 * 32-bit lanes never overflow and the shifts need no sign care. */
template <bool Rgba, class U>
inline U ayuvOfWord(U w) {
  using S = typename SignedOf<U>::type;
  const S r = S(Rgba ? w & 0xFF : (w >> 16) & 0xFF), g = S((w >> 8) & 0xFF), b = S(Rgba ? (w >> 16) & 0xFF : w & 0xFF);
  const U y = U((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
  const U u = U((-11056 * r - 21712 * g + 32768 * b + 8421375) >> 16);
  const U v = U((32768 * r - 27440 * g - 5328 * b + 8421375) >> 16);
  return (w >> 24) | y << 8 | u << 16 | v << 24;
}

#if defined(__SSE2__)
/* SSE2 has no 32-bit lane multiply: there the sums are formed in single
 * precision. Every product and partial sum is an integer below 2^24 in
 * magnitude, so each is exact and the truncating conversion gives back the
 * very integer of the formula above. */
template <bool Rgba>
inline V4u32 ayuvOfWord(V4u32 w) {
  const V4f32 r = __builtin_convertvector(V4s32(Rgba ? w & 0xFF : (w >> 16) & 0xFF), V4f32);
  const V4f32 g = __builtin_convertvector(V4s32((w >> 8) & 0xFF), V4f32);
  const V4f32 b = __builtin_convertvector(V4s32(Rgba ? (w >> 16) & 0xFF : w & 0xFF), V4f32);
  const auto whole = [](V4f32 f) { return V4u32(__builtin_convertvector(f, V4s32)) >> 16; };
  const V4u32 y = whole(19595.0f * r + 38470.0f * g + 7471.0f * b + 32767.0f);
  const V4u32 u = whole(-11056.0f * r - 21712.0f * g + 32768.0f * b + 8421375.0f);
  const V4u32 v = whole(32768.0f * r - 27440.0f * g - 5328.0f * b + 8421375.0f);
  return (w >> 24) | y << 8 | u << 16 | v << 24;
}
#endif

/* One row of n rgba8888 (Rgba) or bgra8888 pixels into ARGB, or AYUV when
 * Ayuv: vector body of 8 pixels, the same formula on scalars for the tail. */
template <bool Rgba, bool Ayuv = false>
inline void readWordRow(const uint8_t* __restrict src, int32_t n, uint8_t* __restrict dst) {
  const auto convert = [](auto w) { return Ayuv ? ayuvOfWord<Rgba>(w) : argbOfWord<Rgba>(w); };
  int32_t c = 0;
  for (; c + 8 <= n; c += 8) {
    storeV(dst + 4 * c, convert(loadV(src + 4 * c)));
    storeV(dst + 4 * c + 16, convert(loadV(src + 4 * c + 16)));
  }
  for (; c < n; ++c) {
    uint32_t w;
    std::memcpy(&w, src + 4 * c, 4);
    w = convert(w);
    std::memcpy(dst + 4 * c, &w, 4);
  }
}

/* AYUV words (A 255) of 16 pixels from 16 luma bytes and the 8 chroma pairs
 * that cover them (pair j for pixels 2j, 2j+1), or from 8 luma values and 8
 * pairs one to one. Pairs as 16-bit lanes U | V << 8. */
inline void storeAyuv16(uint8_t* dst, V16u8 y, V8u16 uv) {
  const V16u8 opaque = V16u8{} + 255;
  const V8u16 lo = (V8u16)zip8Lo(opaque, y), hi = (V8u16)zip8Hi(opaque, y);
  const V8u16 d0 = qvsimd::shuffle<0, 0, 1, 1, 2, 2, 3, 3>(uv);
  const V8u16 d1 = qvsimd::shuffle<4, 4, 5, 5, 6, 6, 7, 7>(uv);
  storeV(dst, zip16Lo(lo, d0));
  storeV(dst + 16, zip16Hi(lo, d0));
  storeV(dst + 32, zip16Lo(hi, d1));
  storeV(dst + 48, zip16Hi(hi, d1));
}

/* One row of semi-planar 4:2:x at step 1: pixels sx .. sx + n - 1 of a luma
 * row and its interleaved chroma row (V first when VFirst). */
template <bool VFirst>
inline void readSemiPlanarRow(const uint8_t* __restrict y, const uint8_t* __restrict c, ptrdiff_t sx, int32_t n,
                              uint8_t* __restrict dst) {
  int32_t i = 0;
  const auto one = [&](int32_t k) {
    const ptrdiff_t x = sx + k, at = x & ~ptrdiff_t(1);
    const uint32_t u = VFirst ? c[at + 1] : c[at], v = VFirst ? c[at] : c[at + 1];
    const uint32_t w = 255u | uint32_t(y[x]) << 8 | u << 16 | v << 24;
    std::memcpy(dst + 4 * k, &w, 4);
  };
  if (sx & 1) one(i++);
  for (; i + 16 <= n; i += 16) {
    V8u16 uv = (V8u16)qvsimd::load16(c + sx + i);
    if constexpr (VFirst) uv = (uv >> 8) | (uv << 8);
    storeAyuv16(dst + 4 * i, qvsimd::load16(y + sx + i), uv);
  }
  for (; i < n; ++i) one(i);
}

/* One row of full 2 x 2 cells of semi-planar 4:2:0 (U first): output k
 * averages luma columns 2k, 2k+1 of rows y0 and y1 (truncating) and takes
 * chroma pair k of row c; n outputs. */
inline void boxRow2(const uint8_t* __restrict y0, const uint8_t* __restrict y1, const uint8_t* __restrict c,
                    int32_t n, uint8_t* __restrict dst) {
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const V8u16 a = (V8u16)qvsimd::load16(y0 + 2 * i), b = (V8u16)qvsimd::load16(y1 + 2 * i);
    const V8u16 mean = ((a & 0xFF) + (a >> 8) + (b & 0xFF) + (b >> 8)) >> 2;
    const V8u16 ya = (mean << 8) | 0xFF;
    const V8u16 uv = (V8u16)qvsimd::load16(c + 2 * i);
    storeV(dst + 4 * i, zip16Lo(ya, uv));
    storeV(dst + 4 * i + 16, zip16Hi(ya, uv));
  }
  for (; i < n; ++i) {
    const uint32_t m = (uint32_t(y0[2 * i]) + y0[2 * i + 1] + y1[2 * i] + y1[2 * i + 1]) >> 2;
    const uint32_t w = 255u | m << 8 | uint32_t(c[2 * i]) << 16 | uint32_t(c[2 * i + 1]) << 24;
    std::memcpy(dst + 4 * i, &w, 4);
  }
}

/* ---- Kernels the tests reach, with their scalar references --------------- */
namespace kernels {

/* Error diffusion of one row of n pixels. kind: bit 0 = AYUV source, bit 1 =
 * bgr565 target. err is the row's error words from the block's first column
 * (n + 1 words read, n written). The fast form equals the reference for any
 * error-row content. */
void diffuseRowReference(int kind, const uint8_t* src, int32_t n, uint32_t* err, uint8_t* dst);
void diffuseRowFast(int kind, const uint8_t* src, int32_t n, uint32_t* err, uint8_t* dst);

/* Plain writers of one row: target index into {rgb565, bgr565, rgba8888,
 * bgra8888, abgr8888, argb8888}, from ARGB or AYUV. The reference goes
 * through the layout codecs. */
void writeRowReference(int target, bool ayuv, const uint8_t* src, int32_t n, uint8_t* dst);
void writeRowVector(int target, bool ayuv, const uint8_t* src, int32_t n, uint8_t* dst);

}  // namespace kernels
}  // namespace qvcanvas

#endif
