/* The pixel layouts of the canvas readers and writers, as one constexpr
 * table: each layout is its byte size, its addressing class and a pair of
 * inline codecs (decode to 8-bit A, R, G, B; encode from them). The reader
 * and writer templates take a layout as a non-type parameter, so every
 * exported member is one instantiation with the codec inlined into its loop.
 *
 * What is hard: several 16-bit layouts widen their channels by taking the
 * neighbouring bits of the pixel word rather than replicating their own top
 * bits; those formulas are kept exactly, since stored pictures and callers
 * rely on them. Also here: the three colour conversions of this family
 * (RGB to YUV for the readers, the 16-bit YUV to RGB of the writers and the
 * 7-bit one of the error-diffusion writers, which pixconv_color.h owns). */
#ifndef QV_CANVAS_PIXEL_H
#define QV_CANVAS_PIXEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvb/base/dtimage/dtsize.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "working pixels are little-endian words");

namespace qvcanvas {

struct Rgba {
  uint32_t a, r, g, b;
};

inline uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void store16(uint8_t* p, uint32_t v) {
  const uint16_t h = uint16_t(v);
  std::memcpy(p, &h, 2);
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint32_t packWord(uint32_t b0, uint32_t b1, uint32_t b2, uint32_t b3) {
  return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}
constexpr Rgba unpackArgb(uint32_t w) { return {w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24}; }
constexpr uint32_t clamp255(int v) { return uint32_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

/* RGB to AYUV (16.16 weights, rounding 32767); results are always 0..255. */
constexpr uint32_t ayuvFromRgba(Rgba p) {
  const int r = int(p.r), g = int(p.g), b = int(p.b);
  const int y = (19595 * r + 38470 * g + 7471 * b + 32767) >> 16;
  const int u = (-11056 * r - 21712 * g + 32768 * b + 8421375) >> 16;
  const int v = (32768 * r - 27440 * g - 5328 * b + 8421375) >> 16;
  return packWord(p.a, uint32_t(y), uint32_t(u), uint32_t(v));
}

/* AYUV to RGB of the writers: 16.16 coefficients with the centring and
 * rounding folded into one constant per channel. */
constexpr Rgba rgbaFromAyuv(uint32_t w) {
  const int y = int((w >> 8) & 0xFF), u = int((w >> 16) & 0xFF), v = int(w >> 24);
  return {w & 0xFF, clamp255(y + ((91881 * v - 11728000) >> 16)),
          clamp255(y - ((22554 * u + 46802 * v - 8844801) >> 16)),
          clamp255(y + ((116130 * u - 14831872) >> 16))};
}

/* Output of a reader: how a decoded pixel becomes a working word. */
struct ToArgb {
  static constexpr uint32_t rgba(Rgba p) { return packWord(p.a, p.r, p.g, p.b); }
  static constexpr uint32_t grey(uint32_t g, uint32_t a) { return a | g * 0x01010100u; }
  static constexpr uint32_t kTransparent = 0;
};
struct ToAyuv {
  static constexpr uint32_t rgba(Rgba p) { return ayuvFromRgba(p); }
  static constexpr uint32_t grey(uint32_t g, uint32_t a) { return a | g << 8 | 0x80800000u; }
  static constexpr uint32_t kTransparent = 0x80800000u;
};

/* Input of a writer: how a working word becomes 8-bit A, R, G, B. */
struct FromArgb {
  static constexpr Rgba rgba(uint32_t w) { return unpackArgb(w); }
  static constexpr uint32_t luma(uint32_t w) {
    const Rgba p = unpackArgb(w);
    return (19595 * p.r + 38470 * p.g + 7471 * p.b + 32767) >> 16;
  }
};
struct FromAyuv {
  static constexpr Rgba rgba(uint32_t w) { return rgbaFromAyuv(w); }
  static constexpr uint32_t luma(uint32_t w) { return (w >> 8) & 0xFF; }
};

/* ---- Codecs ------------------------------------------------------------- */
using Decode = Rgba (*)(const uint8_t*);
using Encode = void (*)(uint8_t*, Rgba);

/* Whole-byte layouts: byte index of each channel, -1 = not stored (A reads
 * 255). Multi-byte samples are read by their first byte. */
template <int IA, int IR, int IG, int IB>
constexpr Rgba decBytes(const uint8_t* p) {
  return {IA < 0 ? 255u : p[IA], p[IR], p[IG], p[IB]};
}
template <int IA, int IR, int IG, int IB>
constexpr void encBytes(uint8_t* p, Rgba c) {
  if constexpr (IA >= 0) p[IA] = uint8_t(c.a);
  p[IR] = uint8_t(c.r);
  p[IG] = uint8_t(c.g);
  p[IB] = uint8_t(c.b);
}

/* Word layouts: the pixel as an unsigned value (16-bit little-endian, or the
 * 24-bit value b0*2^16 + b1*2^8 + b2 of the 6666 layouts). */
constexpr uint32_t widen5(uint32_t v) { return v * 8 + v / 4; }
constexpr uint32_t widen6(uint32_t v) { return v * 4 + v / 16; }

constexpr Rgba decRgb565(uint32_t p) { return {255, widen5(p >> 11), widen6((p >> 5) & 63), widen5(p & 31)}; }
constexpr Rgba decRgb565g0(uint32_t p) {
  return {(p & 0x20) ? 255u : 0u, widen5(p >> 11), widen6((p >> 5) & 63), widen5(p & 31)};
}
constexpr Rgba decRgb565g0Green5(uint32_t p) {
  return {(p & 0x20) ? 255u : 0u, widen5(p >> 11), widen5((p >> 6) & 31), widen5(p & 31)};
}
constexpr Rgba decBgr565g0Green5(uint32_t p) {
  return {(p & 0x20) ? 255u : 0u, widen5(p & 31), widen5((p >> 6) & 31), widen5(p >> 11)};
}
constexpr Rgba decBgr565(uint32_t p) { return {255, (p << 3) & 0xFF, (p >> 3) & 0xFF, (p >> 8) & 0xFF}; }
constexpr Rgba decRgb444(uint32_t p) { return {255, (p >> 4) & 0xFF, p & 0xFF, (p << 4) & 0xFF}; }
constexpr Rgba decBgr444(uint32_t p) { return {255, (p << 4) & 0xFF, p & 0xFF, (p >> 4) & 0xFF}; }
constexpr Rgba decGbrg3553(uint32_t p) { return {255, p & 0xF8, ((p << 5) | (p >> 11)) & 0xFF, (p >> 5) & 0xF8}; }
constexpr Rgba decGrbg3553(uint32_t p) { return {255, (p >> 5) & 0xF8, ((p << 5) | (p >> 11)) & 0xFF, p & 0xF8}; }
constexpr Rgba decArgb6666(uint32_t v) {
  const uint32_t b0 = v >> 16, b1 = (v >> 8) & 0xFF, b2 = v & 0xFF;
  return {b0 & 0xFC, ((b0 << 6) | ((b1 & 0xF0) >> 2)) & 0xFF, ((b1 << 4) | ((b2 & 0xC0) >> 4)) & 0xFF,
          (b2 << 2) & 0xFF};
}
constexpr Rgba decBgra6666(uint32_t v) {
  const uint32_t b0 = v >> 16, b1 = (v >> 8) & 0xFF, b2 = v & 0xFF;
  return {(b2 << 2) & 0xFF, ((b1 << 4) | ((b2 & 0xC0) >> 4)) & 0xFF, ((b0 << 6) | ((b1 & 0xF0) >> 2)) & 0xFF,
          b0 & 0xFC};
}

constexpr uint32_t encRgb565(Rgba c) { return ((c.r & 0xF8) << 8) | ((c.g & 0xFC) << 3) | (c.b >> 3); }
constexpr uint32_t encBgr565(Rgba c) { return ((c.b & 0xF8) << 8) | ((c.g & 0xFC) << 3) | (c.r >> 3); }
constexpr uint32_t encRgb565g0(Rgba c) {
  return ((c.r & 0xF8) << 8) | ((c.g & 0xF8) << 3) | (c.b >> 3) | ((c.a >> 7) << 5);
}
constexpr uint32_t encBgr565g0(Rgba c) {
  return ((c.b & 0xF8) << 8) | ((c.g & 0xF8) << 3) | (c.r >> 3) | ((c.a >> 7) << 5);
}
constexpr uint32_t encGbrg3553(Rgba c) { return (c.r & 0xF8) | (c.g >> 5) | ((c.g & 0x1C) << 11) | ((c.b >> 3) << 8); }
constexpr uint32_t encGrbg3553(Rgba c) { return (c.b & 0xF8) | (c.g >> 5) | ((c.g & 0x1C) << 11) | ((c.r >> 3) << 8); }
constexpr uint32_t encRgb444(Rgba c) { return ((c.r >> 4) << 8) | (c.g & 0xF0) | (c.b >> 4); }
constexpr uint32_t encBgr444(Rgba c) { return ((c.b >> 4) << 8) | (c.g & 0xF0) | (c.r >> 4); }
constexpr uint32_t encArgb6666(Rgba c) {
  return ((c.a & 0xFC) | (c.r >> 6)) << 16 | (((c.r & 0x3C) << 2) | (c.g >> 4)) << 8 |
         (((c.g & 0x0C) << 4) | (c.b >> 2));
}
constexpr uint32_t encBgra6666(Rgba c) {
  return ((c.b & 0xFC) | (c.g >> 6)) << 16 | (((c.g & 0x3C) << 2) | (c.r >> 4)) << 8 |
         (((c.r & 0x0C) << 4) | (c.a >> 2));
}
constexpr uint32_t encRgb666(Rgba c) { return (c.r >> 2) << 12 | (c.g >> 2) << 6 | (c.b >> 2); }
constexpr uint32_t encRgb666G4b4r6g2z6b2z8(Rgba c) {
  const uint32_t r6 = c.r >> 2, g6 = c.g >> 2, b6 = c.b >> 2;
  return packWord(((g6 & 0x0F) << 4) | (b6 >> 2), (r6 << 2) | (g6 >> 4), b6 & 3, 0);
}

/* Byte order of a word layout's value in memory. */
enum class Order { LE16, BE24, LE24, LE32 };

template <Order O>
constexpr uint32_t loadWord(const uint8_t* p) {
  if constexpr (O == Order::LE16) return load16(p);
  if constexpr (O == Order::BE24) return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  if constexpr (O == Order::LE24) return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  if constexpr (O == Order::LE32) return load32(p);
  return 0;
}
template <Order O>
constexpr void storeWord(uint8_t* p, uint32_t v) {
  if constexpr (O == Order::LE16) store16(p, v);
  if constexpr (O == Order::BE24) { p[0] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v); }
  if constexpr (O == Order::LE24) { p[2] = uint8_t(v >> 16); p[1] = uint8_t(v >> 8); p[0] = uint8_t(v); }
  if constexpr (O == Order::LE32) store32(p, v);
}
template <Order O, Rgba (*F)(uint32_t)>
constexpr Rgba decWord(const uint8_t* p) { return F(loadWord<O>(p)); }
template <Order O, uint32_t (*F)(Rgba)>
constexpr void encWord(uint8_t* p, Rgba c) { storeWord<O>(p, F(c)); }

/* ---- The layout table ----------------------------------------------------- */
struct Layout {
  uint8_t bytes;  /* bytes per pixel */
  bool word16;    /* 16-bit class: addressed in 16-bit units, strides halved */
  Decode decode;
  Encode encode;
};

template <int IA, int IR, int IG, int IB>
constexpr Layout bytesLayout(uint8_t n) { return {n, false, decBytes<IA, IR, IG, IB>, encBytes<IA, IR, IG, IB>}; }
/* Placeholders of layouts that only one direction handles. */
constexpr Rgba noDecode(uint32_t) { return {0, 0, 0, 0}; }
constexpr uint32_t noEncode(Rgba) { return 0; }
template <Rgba (*D)(uint32_t), uint32_t (*E)(Rgba)>
constexpr Layout word16Layout() { return {2, true, decWord<Order::LE16, D>, encWord<Order::LE16, E>}; }
template <Order O, Rgba (*D)(uint32_t), uint32_t (*E)(Rgba)>
constexpr Layout wordLayout(uint8_t n) { return {n, false, decWord<O, D>, encWord<O, E>}; }

inline constexpr Layout kArgb8888 = bytesLayout<0, 1, 2, 3>(4);
inline constexpr Layout kRgba8888 = bytesLayout<3, 0, 1, 2>(4);
inline constexpr Layout kBgra8888 = bytesLayout<3, 2, 1, 0>(4);
inline constexpr Layout kAbgr8888 = bytesLayout<0, 3, 2, 1>(4);
inline constexpr Layout kRgbe8888 = bytesLayout<-1, 0, 1, 2>(4);
inline constexpr Layout kRgb888 = bytesLayout<-1, 0, 1, 2>(3);
inline constexpr Layout kBgr888 = bytesLayout<-1, 2, 1, 0>(3);
inline constexpr Layout kRgb161616 = bytesLayout<-1, 0, 2, 4>(6);
inline constexpr Layout kRgba16161616 = bytesLayout<6, 0, 2, 4>(8);
inline constexpr Layout kGrayAlpha88 = {2, false, decBytes<1, 0, 0, 0>, nullptr};
inline constexpr Layout kGrayAlpha1616 = {4, false, decBytes<2, 0, 0, 0>, nullptr};
inline constexpr Layout kRgb565 = word16Layout<decRgb565, encRgb565>();
inline constexpr Layout kRgb565g0 = word16Layout<decRgb565g0, encRgb565g0>();
inline constexpr Layout kRgb565g0Green5 = word16Layout<decRgb565g0Green5, noEncode>();
inline constexpr Layout kBgr565g0 = word16Layout<decBgr565g0Green5, encBgr565g0>();
inline constexpr Layout kBgr565 = word16Layout<decBgr565, encBgr565>();
inline constexpr Layout kRgb444 = word16Layout<decRgb444, encRgb444>();
inline constexpr Layout kBgr444 = word16Layout<decBgr444, encBgr444>();
inline constexpr Layout kGbrg3553 = word16Layout<decGbrg3553, encGbrg3553>();
inline constexpr Layout kGrbg3553 = word16Layout<decGrbg3553, encGrbg3553>();
inline constexpr Layout kArgb6666 = wordLayout<Order::BE24, decArgb6666, encArgb6666>(3);
inline constexpr Layout kGbrgar264462 = wordLayout<Order::LE24, decArgb6666, encArgb6666>(3);
inline constexpr Layout kBgra6666 = wordLayout<Order::BE24, decBgra6666, encBgra6666>(3);
inline constexpr Layout kRgb666 = wordLayout<Order::LE32, noDecode, encRgb666>(4);
inline constexpr Layout kRgb666G4b4r6g2z6b2z8 = wordLayout<Order::LE32, noDecode, encRgb666G4b4r6g2z6b2z8>(4);

/* ---- YUV layouts ---------------------------------------------------------- */
/* Packed 4:2:2: byte offsets of Y1, Y2, U, V inside a 4-byte group. */
struct Packed422 {
  uint8_t y1, y2, u, v;
};
inline constexpr Packed422 kUy1vy2{1, 3, 0, 2};
inline constexpr Packed422 kY1uy2v{0, 2, 1, 3};
inline constexpr Packed422 kVy2uy1{3, 1, 2, 0};
inline constexpr Packed422 kY1y2uv{0, 1, 2, 3};

/* Planar and semi-planar: chroma rows halved (4:2:0) or not; the chroma
 * pair in one interleaved plane (U first or V first) or in two planes. */
struct PlaneLayout {
  bool halfRows;
  bool interleaved;
  bool vFirst;
};
inline constexpr PlaneLayout kYuv422p{false, false, false};
inline constexpr PlaneLayout kYuv420p{true, false, false};
inline constexpr PlaneLayout kYuv422sp{false, true, false};
inline constexpr PlaneLayout kYvu422sp{false, true, true};
inline constexpr PlaneLayout kYuv420sp{true, true, false};
inline constexpr PlaneLayout kYvu420sp{true, true, true};

/* Work-row advance of a reader that honours the caller's pitch. */
inline ptrdiff_t workAdvance(uint32_t pitch, int32_t width) {
  const ptrdiff_t row = ptrdiff_t(width) * 4, p = ptrdiff_t(pitch & ~3u);
  return p > row ? p : row;
}
inline bool emptyRect(const DTRect* rc) { return rc->width < 1 || rc->height < 1; }

}  // namespace qvcanvas

#endif
