/* Error-diffusion writers into rgb565 / bgr565. The low bits that 5-6-5
 * quantisation drops from a pixel are carried half to its right neighbour
 * and, through the caller's per-column error row, a quarter to the pixel
 * below-left of the next column.
 *
 * The three channels travel together in one 32-bit colour word (R in byte
 * 1, G in byte 2, B in byte 3): the saturating add of the carry, the
 * quantisation error mask and the carry shifts are whole-word operations.
 * What is hard is keeping the channels from disturbing one another: the
 * carry is masked to 3/2/3 bits per field before the add, and each
 * channel's top bit is set aside so that an overflow saturates to 255
 * instead of spilling into the next field. */
#include <cstring>
#include <type_traits>

#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/pixconv/canvas/canvas_simd.h"
#include "qvb/ipl/pixconv/pixconv_color.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

namespace qvcanvas {
namespace {

constexpr uint32_t kErrorMask = 0x07030700u;  /* R bits 8-10, G 16-17, B 24-26 */
constexpr uint32_t kTopBits = 0x80808000u;

/* Colour word of a working pixel. */
struct ArgbWord {
  static uint32_t colour(uint32_t w) { return w; }
};
struct AyuvWord {
  static uint32_t colour(uint32_t w) {
    const qvpix::Rgb c = qvpix::yccToRgbQ7Trunc(int((w >> 8) & 0xFF), int((w >> 16) & 0xFF), int(w >> 24));
    return packWord(0, uint32_t(c.r), uint32_t(c.g), uint32_t(c.b));
  }
};
struct Rgb565Word {
  template <class U>
  static U pack(U v) { return (v & 0xF800) | (v >> 27) | ((v & 0xFC0000) >> 13); }
};
struct Bgr565Word {
  template <class U>
  static U pack(U v) { return ((v >> 16) & 0xF800) | ((v >> 11) & 0x1F) | ((v & 0xFC0000) >> 13); }
};

/* The reference: one row, carry and error as whole-word operations. */
template <class In, class Out>
void diffuseRowWord(const uint8_t* __restrict src, int32_t n, uint32_t* __restrict err, uint8_t* __restrict dst) {
  uint32_t carry = 0;
  for (int32_t c = 0; c < n; ++c) {
    const uint32_t w = In::colour(load32(src + 4 * c));
    const uint32_t m = w & kTopBits;
    const uint32_t s = (w & ~m) + (carry & kErrorMask);
    const uint32_t sm = s & m;
    const uint32_t v = s | m | (sm - (sm >> 7));
    store16(dst + 2 * c, Out::pack(v));
    const uint32_t e = v & kErrorMask;
    const uint32_t above = err[c + 1];
    err[c] = e;
    carry = (above >> 2) + (e >> 1);
  }
}

/* ---- The fast row ----------------------------------------------------------
 * The only serial dependency of a row is the carry: per channel c' = (a + 2e)
 * >> 2 with e the low bits of min(p + c, 255) and a the error above-right.
 * With well-formed error words (no bits outside the error fields) the carry
 * stays in 0..5 (green 0..2), and whether the add saturates is decided by
 * the low three bits of p, c and whether p >= 248. So each pixel's carry
 * step is a function of a 7-bit key (p & 7, a, p >= 248) that a table turns
 * into six 5-bit entries, entry c holding 5 * c'; the chain is then one
 * shift and one mask per channel, and everything else (keys, saturation,
 * packing, the new error words) runs on vectors before and after it. Where
 * a byte shuffle instruction exists (SSSE3), the same tables become one
 * 16-byte step vector a pixel and the three chains advance together with
 * a single shuffle. */
struct CarryTables {
  uint32_t rb[128];
  uint32_t g[128];
};
constexpr CarryTables makeCarryTables() {
  CarryTables t{};
  for (uint32_t key = 0; key < 128; ++key) {
    const uint32_t q = key & 7, a = (key >> 3) & 7, top = key >> 6;
    /* Green keeps two bits; it saturates when p >= 252. */
    const uint32_t qg = q & 3, topg = top && q >= 4;
    uint32_t rb = 0, g = 0;
    for (uint32_t c = 0; c < 6; ++c) {
      const uint32_t x = q + c, e = top ? (x < 7 ? x : 7) : x & 7;
      rb |= (5 * ((a + 2 * e) >> 2)) << (5 * c);
      const uint32_t xg = qg + c, eg = topg ? (xg < 3 ? xg : 3) : xg & 3;
      const uint32_t cg = ((a & 3) + 2 * eg) >> 2;
      g |= (5 * (cg < 5 ? cg : 5)) << (5 * c);
    }
    t.rb[key] = rb;
    t.g[key] = g;
  }
  return t;
}
alignas(64) const CarryTables kCarry = makeCarryTables();

/* Keys of a colour word and the error word above-right: byte 1 red, 2 green,
 * 3 blue, each (p & 7) | a << 3 | (p >= 248) << 6. */
inline uint32_t keyWord(uint32_t w, uint32_t above) {
  uint32_t top = 0;
  for (int k = 8; k < 32; k += 8) top |= ((w >> k) & 0xF8) == 0xF8 ? 0x40u << k : 0;
  return (w & 0x07070700) | ((above << 3) & 0x38383800) | top;
}
inline V4u32 keyWord(V4u32 w, V4u32 above) {
  const V16u8 t = (V16u8)(w & 0xF8F8F800) == (V16u8)(V4u32{} + 0xF8F8F800);
  return (w & 0x07070700) | ((above << 3) & 0x38383800) | ((V4u32)t & 0x40404000);
}

#if defined(__x86_64__) || defined(__i386__)
/* Step tables of the shuffle chain (x86 only: other targets take the shift
 * chain and never read them). The three carries travel as byte
 * indices into one 16-byte step vector: red's state c is index c (0..5),
 * green's 6 + c (c 0..2), blue's 9 + c. A pixel's step vector, the OR of its
 * three channels' rows, maps every index to the index of the next carry of
 * the same channel, so one byte shuffle advances all three chains. */
struct StepTables {
  uint8_t r[128][16];
  uint8_t g[128][16];
  uint8_t b[128][16];
};
constexpr StepTables makeStepTables() {
  const CarryTables t = makeCarryTables();
  StepTables s{};
  for (uint32_t key = 0; key < 128; ++key) {
    for (uint32_t c = 0; c < 6; ++c) {
      s.r[key][c] = uint8_t(((t.rb[key] >> (5 * c)) & 31) / 5);
      s.b[key][9 + c] = uint8_t(9 + ((t.rb[key] >> (5 * c)) & 31) / 5);
    }
    for (uint32_t c = 0; c < 3; ++c) s.g[key][6 + c] = uint8_t(6 + ((t.g[key] >> (5 * c)) & 31) / 5);
  }
  return s;
}
alignas(64) const StepTables kStep = makeStepTables();
#endif
/* A chain's carry indices (red, green, blue in bytes 0..2) as a carry word. */
constexpr uint32_t kStepBias = 0x09060000u;

/* Output and error word of a colour word given the carry as it enters the
 * add (c in bytes 1..3): the saturating add of the reference, whole-word. */
template <class Out, class U>
inline U settleIn(U w, U c, U& e) {
  const U m = w & kTopBits;
  const U s = (w & ~m) + c;
  const U sm = s & m;
  const U v = s | m | (sm - (sm >> 7));
  e = v & kErrorMask;
  return Out::pack(v);
}

/* Colour words of AYUV pixels on vectors: the 7-bit truncating conversion
 * in 32-bit lanes (divisions by 128 rounded towards zero). */
inline V4s32 div128(V4s32 t) { return (t + ((t >> 31) & 127)) >> 7; }
inline V4u32 colourOfAyuv(V4u32 w) {
  const V4s32 y = V4s32((w >> 8) & 0xFF), cb = V4s32((w >> 16) & 0xFF) - 128, cr = V4s32(w >> 24) - 128;
  const V4s32 r = clampWord(y + div128(179 * cr + 63));
  const V4s32 g = clampWord(y - div128(91 * cr + 44 * cb + 63));
  const V4s32 b = clampWord(y + div128(226 * cb + 63));
  return V4u32(r) << 8 | V4u32(g) << 16 | V4u32(b) << 24;
}

template <class In>
constexpr bool kAyuvIn = !std::is_same_v<In, ArgbWord>;

/* The chain over one chunk's keys, scalar: three independent carries, one
 * shift and mask each; carries[i] gets 5 * c per channel in bytes 1..3. */
inline void chainShift(const uint8_t* __restrict kb, int32_t len, uint32_t* __restrict carries, uint32_t& state) {
  uint8_t* __restrict cb = reinterpret_cast<uint8_t*>(carries);
  uint32_t sr = state & 0xFF, sg = (state >> 8) & 0xFF, sb = state >> 16;
  for (int32_t i = 0; i < len; ++i) {
    cb[4 * i] = 0;
    cb[4 * i + 1] = uint8_t(sr);
    cb[4 * i + 2] = uint8_t(sg);
    cb[4 * i + 3] = uint8_t(sb);
    sr = (kCarry.rb[kb[4 * i + 1]] >> sr) & 31;
    sg = (kCarry.g[kb[4 * i + 2]] >> sg) & 31;
    sb = (kCarry.rb[kb[4 * i + 3]] >> sb) & 31;
  }
  state = sr | sg << 8 | sb << 16;
}

#if defined(__x86_64__) || defined(__i386__)
/* The chain with one byte shuffle a pixel for all three channels (SSSE3,
 * chosen at run time); carries[i] gets the carry indices in bytes 0..2. */
__attribute__((target("ssse3"))) void chainShuffle(const uint8_t* __restrict kb, int32_t len,
                                                   uint32_t* __restrict carries, uint32_t& state) {
  __m128i st = _mm_cvtsi32_si128(int(state));
  for (int32_t i = 0; i < len; ++i) {
    const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(kStep.r[kb[4 * i + 1]]));
    const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(kStep.g[kb[4 * i + 2]]));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(kStep.b[kb[4 * i + 3]]));
    carries[i] = uint32_t(_mm_cvtsi128_si32(st));
    st = _mm_shuffle_epi8(_mm_or_si128(_mm_or_si128(r, g), b), st);
  }
  state = uint32_t(_mm_cvtsi128_si32(st)) & 0xFFFFFFu;
}
inline bool haveShuffleChain() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#else
inline void chainShuffle(const uint8_t*, int32_t, uint32_t*, uint32_t&) {}
inline bool haveShuffleChain() { return false; }
#endif

/* Carry word entering the add (c in bytes 1..3) from what a chain stored. */
template <bool kShuffle, class U>
inline U carryIn(U stored) {
  if constexpr (kShuffle)
    return ((stored << 8) - kStepBias) & kErrorMask;
  else
    return (((stored >> 2) & 0x3F3F3F3F) - ((stored >> 4) & 0x0F0F0F0F)) & kErrorMask;
}

template <class In, class Out, bool kShuffle>
void diffuseRowChunks(const uint8_t* __restrict src, int32_t n, uint32_t* __restrict err, uint8_t* __restrict dst) {
  constexpr int32_t kChunk = 256;
  alignas(16) uint32_t colour[kChunk], keys[kChunk], carries[kChunk];
  /* The chain state between chunks; each row starts with no carry. */
  uint32_t state = kShuffle ? 0x00090600u : 0u;
  for (int32_t c0 = 0; c0 < n; c0 += kChunk) {
    const int32_t len = n - c0 < kChunk ? n - c0 : kChunk;
    const uint8_t* s = src + 4 * ptrdiff_t(c0);
    uint32_t* e = err + c0;
    int32_t i = 0;
    /* ARGB pixels are their own colour words. */
    const uint8_t* cw = kAyuvIn<In> ? reinterpret_cast<const uint8_t*>(colour) : s;
    for (; i + 4 <= len; i += 4) {
      V4u32 w = loadV(s + 4 * i);
      if constexpr (kAyuvIn<In>) {
        w = colourOfAyuv(w);
        storeV(reinterpret_cast<uint8_t*>(colour + i), w);
      }
      storeV(reinterpret_cast<uint8_t*>(keys + i), keyWord(w, loadV(reinterpret_cast<const uint8_t*>(e + i + 1))));
    }
    for (; i < len; ++i) {
      const uint32_t w = In::colour(load32(s + 4 * i));
      if constexpr (kAyuvIn<In>) colour[i] = w;
      keys[i] = keyWord(w, e[i + 1]);
    }
    const uint8_t* kb = reinterpret_cast<const uint8_t*>(keys);
    if constexpr (kShuffle)
      chainShuffle(kb, len, carries, state);
    else
      chainShift(kb, len, carries, state);
    uint8_t* d = dst + 2 * ptrdiff_t(c0);
    i = 0;
    for (; i + 8 <= len; i += 8) {
      V4u32 ea, eb;
      const V4u32 a = settleIn<Out>(loadV(cw + 4 * i),
                                    carryIn<kShuffle>(loadV(reinterpret_cast<const uint8_t*>(carries + i))), ea);
      const V4u32 b = settleIn<Out>(loadV(cw + 4 * i + 16),
                                    carryIn<kShuffle>(loadV(reinterpret_cast<const uint8_t*>(carries + i + 4))), eb);
      const V8u16 h = narrow16(a, b);
      std::memcpy(d + 2 * i, &h, 16);
      storeV(reinterpret_cast<uint8_t*>(e + i), ea);
      storeV(reinterpret_cast<uint8_t*>(e + i + 4), eb);
    }
    for (; i < len; ++i) {
      uint32_t ew;
      store16(d + 2 * i, settleIn<Out>(load32(cw + 4 * i), carryIn<kShuffle>(carries[i]), ew));
      e[i] = ew;
    }
  }
}

template <class In, class Out>
void diffuseRowFast(const uint8_t* __restrict src, int32_t n, uint32_t* __restrict err, uint8_t* __restrict dst) {
  /* Error words with stray bits carry differently: leave them to the reference. */
  uint32_t stray = 0;
  for (int32_t c = 1; c <= n; ++c) stray |= err[c];
  if (stray & ~kErrorMask)
    diffuseRowWord<In, Out>(src, n, err, dst);
  else if (haveShuffleChain())
    diffuseRowChunks<In, Out, true>(src, n, err, dst);
  else
    diffuseRowChunks<In, Out, false>(src, n, err, dst);
}

template <class In, class Out>
void writeDiffused(const void* work, const DTRect* rc, uint32_t* errorRow, void* canvas, int32_t planeOffset,
                   int32_t stride) {
  if (emptyRect(rc) || !errorRow) return;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  uint8_t* base = static_cast<uint8_t*>(canvas) +
                  2 * (ptrdiff_t(rc->x) + (planeOffset >> 1) + ptrdiff_t(rc->y) * (stride >> 1));
  uint32_t* err = errorRow + rc->x;
  for (int32_t r = 0; r < rc->height; ++r)
    diffuseRowFast<In, Out>(in + ptrdiff_t(r) * rc->width * 4, rc->width, err, base + ptrdiff_t(r) * stride);
}

}  // namespace
}  // namespace qvcanvas

using namespace qvcanvas;

#define QV_DITHER_PASS work, rect, errorRow, canvas, planeOffset, stride
QV_API void CopyToCanvasWithDithering_argb8888_rgb565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<ArgbWord, Rgb565Word>(QV_DITHER_PASS);
}
QV_API void CopyToCanvasWithDithering_argb8888_bgr565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<ArgbWord, Bgr565Word>(QV_DITHER_PASS);
}
QV_API void CopyToCanvasWithDithering_ayuv4444_rgb565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<AyuvWord, Rgb565Word>(QV_DITHER_PASS);
}
QV_API void CopyToCanvasWithDithering_ayuv4444_bgr565(QV_CANVAS_DITHER_ARGS) {
  writeDiffused<AyuvWord, Bgr565Word>(QV_DITHER_PASS);
}

namespace qvcanvas::kernels {
namespace {
template <template <class, class> class Row>
void byKind(int kind, const uint8_t* src, int32_t n, uint32_t* err, uint8_t* dst) {
  switch (kind & 3) {
    case 0: Row<ArgbWord, Rgb565Word>::run(src, n, err, dst); break;
    case 1: Row<AyuvWord, Rgb565Word>::run(src, n, err, dst); break;
    case 2: Row<ArgbWord, Bgr565Word>::run(src, n, err, dst); break;
    default: Row<AyuvWord, Bgr565Word>::run(src, n, err, dst); break;
  }
}
template <class In, class Out>
struct WordRow {
  static void run(const uint8_t* s, int32_t n, uint32_t* e, uint8_t* d) { diffuseRowWord<In, Out>(s, n, e, d); }
};
template <class In, class Out>
struct FastRow {
  static void run(const uint8_t* s, int32_t n, uint32_t* e, uint8_t* d) { qvcanvas::diffuseRowFast<In, Out>(s, n, e, d); }
};
}  // namespace
void diffuseRowReference(int kind, const uint8_t* src, int32_t n, uint32_t* err, uint8_t* dst) {
  byKind<WordRow>(kind, src, n, err, dst);
}
void diffuseRowFast(int kind, const uint8_t* src, int32_t n, uint32_t* err, uint8_t* dst) {
  byKind<FastRow>(kind, src, n, err, dst);
}
}  // namespace qvcanvas::kernels
