/* The shared machinery of the pixel converters: destination pixel policies
 * and the per-row loops that every MCU, row and scaled member instantiates.
 *
 * A destination policy D says how many bytes a pixel takes (kBytes), what
 * it needs per chroma sample (D::chroma: the colour offsets of its formula,
 * or the raw U and V for AYUV) and how one pixel is stored (D::put: luma,
 * chroma record, alpha, dither value). The row loops compute the chroma
 * record once per chroma sample and share it between the pixels it covers;
 * they are the scalar reference of the vector kernels in
 * pixconv_optimized.cpp, which must store exactly the same bytes. */
#ifndef QV_PIXCONV_KERNELS_H
#define QV_PIXCONV_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/ipl/pixconv/pixconv_color.h"

namespace qvpix {

enum class Formula { kQ16, kQ7 };

template <Formula F>
inline RgbOffsets offsetsOf(int cb, int cr) {
  if constexpr (F == Formula::kQ16) {
    return chromaOffsetsQ16(cb, cr);
  } else {
    return chromaOffsetsQ7(cb, cr);
  }
}

inline uint8_t u8(int v) { return static_cast<uint8_t>(v); }

inline void store16(uint8_t* p, uint16_t w) {
  p[0] = u8(w & 0xFF);
  p[1] = u8(w >> 8);
}

/* 32-bit RGB in the byte order given by the four byte indices. */
template <int RI, int GI, int BI, int AI, Formula F>
struct Rgb32 {
  static constexpr int kBytes = 4;
  using Chroma = RgbOffsets;
  static Chroma chroma(int u, int v) { return offsetsOf<F>(u, v); }
  static void put(uint8_t* p, int y, const Chroma& c, int a, int) {
    p[RI] = u8(clamp255(y + c.r));
    p[GI] = u8(clamp255(y + c.g));
    p[BI] = u8(clamp255(y + c.b));
    p[AI] = u8(a);
  }
  static void putRgb(uint8_t* p, int r, int g, int b, int a, int) {
    p[RI] = u8(r);
    p[GI] = u8(g);
    p[BI] = u8(b);
    p[AI] = u8(a);
  }
};

template <Formula F>
using ToArgb = Rgb32<1, 2, 3, 0, F>;
template <Formula F>
using ToBgra = Rgb32<2, 1, 0, 3, F>;
template <Formula F>
using ToRgba = Rgb32<0, 1, 2, 3, F>;

/* AYUV4444: the samples themselves. */
struct ToAyuv {
  static constexpr int kBytes = 4;
  struct Chroma {
    int u, v;
  };
  static Chroma chroma(int u, int v) { return {u, v}; }
  static void put(uint8_t* p, int y, const Chroma& c, int a, int) {
    p[0] = u8(a);
    p[1] = u8(y);
    p[2] = u8(c.u);
    p[3] = u8(c.v);
  }
};

/* RGB565 with the ordered dither of the given bias (Q7 offsets). */
template <DitherBias B>
struct ToRgb565Dither {
  static constexpr int kBytes = 2;
  using Chroma = RgbOffsets;
  static Chroma chroma(int u, int v) { return chromaOffsetsQ7(u, v); }
  static void put(uint8_t* p, int y, const Chroma& c, int, int d) { store16(p, dither565(y, c, d, B)); }
  static void putRgb(uint8_t* p, int r, int g, int b, int, int d) { store16(p, rgbDither565(r, g, b, d)); }
};

/* RGB565 without dither, alone or beside an alpha byte. AI is the alpha
 * byte's index (-1: none); the word's two bytes follow or precede it. */
template <int AI>
struct ToRgb565Plain {
  static constexpr int kBytes = AI < 0 ? 2 : 3;
  static constexpr int kWordAt = AI == 0 ? 1 : 0;
  using Chroma = RgbOffsets;
  static Chroma chroma(int u, int v) { return chromaOffsetsQ7(u, v); }
  static void putRgb(uint8_t* p, int r, int g, int b, int a, int) {
    store16(p + kWordAt, packRgb565(r, g, b));
    if constexpr (AI >= 0) p[AI] = u8(a);
  }
  static void put(uint8_t* p, int y, const Chroma& c, int a, int d) {
    putRgb(p, clamp255(y + c.r), clamp255(y + c.g), clamp255(y + c.b), a, d);
  }
};

using ToRgb565 = ToRgb565Plain<-1>;
using ToArgb8565 = ToRgb565Plain<0>;
using ToRgba5658 = ToRgb565Plain<2>;

/* One row from planar samples; SX = 1 when a chroma sample covers two
 * columns. dither holds the four matrix entries of the row, indexed by the
 * column counted from the row's first pixel. */
template <class D, int SX>
inline void planarRow(const uint8_t* __restrict y, const uint8_t* __restrict u,
                      const uint8_t* __restrict v, int n, uint8_t* __restrict out,
                      const uint8_t* __restrict dither) {
  constexpr int kB = D::kBytes;
  if constexpr (SX == 1) {
    int i = 0;
    for (; i + 1 < n; i += 2) {
      const auto c = D::chroma(u[i >> 1], v[i >> 1]);
      D::put(out + i * kB, y[i], c, 255, dither[i & 3]);
      D::put(out + (i + 1) * kB, y[i + 1], c, 255, dither[(i + 1) & 3]);
    }
    if (i < n) D::put(out + i * kB, y[i], D::chroma(u[i >> 1], v[i >> 1]), 255, dither[i & 3]);
  } else {
    for (int i = 0; i < n; ++i) D::put(out + i * kB, y[i], D::chroma(u[i], v[i]), 255, dither[i & 3]);
  }
}

/* One row from semi-planar samples (Y, interleaved U V) starting at source
 * column sx, which may be odd: column c takes the pair at byte 2 (c >> 1). */
template <class D>
inline void semiPlanarRow(const uint8_t* __restrict y, const uint8_t* __restrict uv, int64_t sx, int n,
                          uint8_t* __restrict out) {
  constexpr int kB = D::kBytes;
  const uint8_t* yy = y + sx;
  const uint8_t* c = uv + 2 * (sx >> 1);
  int i = 0;
  if ((sx & 1) && n > 0) {
    D::put(out, yy[0], D::chroma(c[0], c[1]), 255, 0);
    c += 2;
    i = 1;
  }
  for (; i + 1 < n; i += 2, c += 2) {
    const auto ch = D::chroma(c[0], c[1]);
    D::put(out + i * kB, yy[i], ch, 255, 0);
    D::put(out + (i + 1) * kB, yy[i + 1], ch, 255, 0);
  }
  if (i < n) D::put(out + i * kB, yy[i], D::chroma(c[0], c[1]), 255, 0);
}

/* One row of packed 4-byte source pixels: AYUV4444 (bytes A Y U V) or
 * ARGB8888 (bytes A R G B). KeepAlpha copies the source's A. */
template <class D, bool KeepAlpha>
inline void ayuvRow(const uint8_t* __restrict s, int n, uint8_t* __restrict out,
                    const uint8_t* __restrict dither) {
  for (int i = 0; i < n; ++i, s += 4)
    D::put(out + i * D::kBytes, s[1], D::chroma(s[2], s[3]), KeepAlpha ? s[0] : 255, dither[i & 3]);
}

template <class D>
inline void argbRow(const uint8_t* __restrict s, int n, uint8_t* __restrict out,
                    const uint8_t* __restrict dither) {
  for (int i = 0; i < n; ++i, s += 4) D::putRgb(out + i * D::kBytes, s[1], s[2], s[3], s[0], dither[i & 3]);
}

/* Plane access of a bitmap record. */
inline const uint8_t* planeData(const DTBitmap* b, int i) { return b->plane[i].data; }
inline uint8_t* planeDataMut(const DTBitmap* b, int i) { return b->plane[i].data; }
inline size_t planeStride(const DTBitmap* b, int i) { return b->plane[i].stride; }

/* The block a member converts. Clipped members cut it to the destination in
 * signed 64-bit arithmetic, so x or y at or beyond the edge (or beyond 2^31)
 * gives an empty block; unclipped members take w x h as the caller vouches.
 * Returns false when nothing is to be written. */
template <bool Clipped>
inline bool blockExtent(const DTBitmap* dst, uint32_t x, uint32_t y, int32_t w, int32_t h, int& cols,
                        int& rows) {
  int64_t c = w, r = h;
  if constexpr (Clipped) {
    const int64_t roomX = static_cast<int64_t>(dst->width) - x;
    const int64_t roomY = static_cast<int64_t>(dst->height) - y;
    if (roomX < c) c = roomX;
    if (roomY < r) r = roomY;
  }
  if (c < 1 || r < 1) return false;
  cols = static_cast<int>(c);
  rows = static_cast<int>(r);
  return true;
}

/* Address of pixel (x, y) of plane i of a bitmap, in bytes of kBytes each. */
inline uint8_t* pixelAt(const DTBitmap* b, int i, uint32_t x, uint32_t y, int bytes) {
  return planeDataMut(b, i) + static_cast<size_t>(y) * planeStride(b, i) + static_cast<size_t>(x) * bytes;
}

}  // namespace qvpix

#endif
