/* Canvas writers from the two working modes: every RGB layout of the layout
 * table (channels truncated to their top bits), grey by luma weights (or Y),
 * palettes by nearest entry, and, from AYUV4444, the packed, semi-planar
 * and planar YUV layouts with one chroma sample per cell.
 *
 * Each exported member is one instantiation of a family template with the
 * layout's encoder and the working-mode conversion inlined.
 *
 * What is hard: sub-byte targets (grey 1/2/4, 4-bit palette) share bytes
 * between neighbouring pixels, so a pixel's bits are cleared and set in
 * place and the bits of pixels outside the block are never touched; and the
 * YUV targets must write chroma for every cell the block touches, taking
 * the block's top-left pixel inside the cell, whatever the block's parity. */
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/pixconv/canvas/canvas_simd.h"

namespace qvcanvas {
namespace {

/* Layouts with a vector row kernel (a word formula in canvas_simd.h). */
template <const Layout& L>
constexpr int kWordTarget = -1;
template <> constexpr int kWordTarget<kRgb565> = int(WordTarget::Rgb565);
template <> constexpr int kWordTarget<kBgr565> = int(WordTarget::Bgr565);
template <> constexpr int kWordTarget<kRgba8888> = int(WordTarget::Rgba8888);
template <> constexpr int kWordTarget<kBgra8888> = int(WordTarget::Bgra8888);
template <> constexpr int kWordTarget<kAbgr8888> = int(WordTarget::Abgr8888);
template <> constexpr int kWordTarget<kArgb8888> = int(WordTarget::Argb8888);

/* The reference row: the layout's codec, pixel by pixel. */
template <const Layout& L, class In>
inline void writePackedRow(const uint8_t* __restrict src, int32_t n, uint8_t* __restrict dst) {
  for (int32_t c = 0; c < n; ++c) L.encode(dst + c * L.bytes, In::rgba(load32(src + 4 * c)));
}

template <const Layout& L, class In>
void writePacked(const void* work, void* canvas, const DTRect* rc, int32_t stride) {
  if constexpr (kWordTarget<L> >= 0) {
    if (emptyRect(rc)) return;
    const ptrdiff_t rowBytes = L.word16 ? 2 * ptrdiff_t(stride >> 1) : ptrdiff_t(stride);
    uint8_t* base = static_cast<uint8_t*>(canvas) + ptrdiff_t(rc->x) * L.bytes + ptrdiff_t(rc->y) * rowBytes;
    const uint8_t* in = static_cast<const uint8_t*>(work);
    for (int32_t r = 0; r < rc->height; ++r)
      writeWordRow<WordTarget(kWordTarget<L>), std::is_same_v<In, FromAyuv>>(in + ptrdiff_t(r) * rc->width * 4,
                                                                              rc->width, base + r * rowBytes);
    return;
  }
  if (emptyRect(rc)) return;
  const ptrdiff_t rowBytes = L.word16 ? 2 * ptrdiff_t(stride >> 1) : ptrdiff_t(stride);
  uint8_t* base = static_cast<uint8_t*>(canvas) + ptrdiff_t(rc->x) * L.bytes + ptrdiff_t(rc->y) * rowBytes;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = in + ptrdiff_t(r) * rc->width * 4;
    uint8_t* __restrict dst = base + r * rowBytes;
    writePackedRow<L, In>(src, rc->width, dst);
  }
}

/* Working words copied unchanged (argb8888 from ARGB, ayuv4444 from AYUV). */
void writeWords(const void* work, void* canvas, const DTRect* rc, int32_t stride) {
  if (emptyRect(rc)) return;
  uint8_t* base = static_cast<uint8_t*>(canvas) + ptrdiff_t(rc->x) * 4 + ptrdiff_t(rc->y) * stride;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  const size_t row = size_t(rc->width) * 4;
  for (int32_t r = 0; r < rc->height; ++r) std::memcpy(base + r * ptrdiff_t(stride), in + r * row, row);
}

/* Nearest palette entry by city-block distance; the first of equals wins. */
template <int N>
uint32_t findIndex(uint32_t r, uint32_t g, uint32_t b, const uint8_t* __restrict palette) {
  int best = 768;
  uint32_t index = 0;
  for (int i = 0; i < N; ++i) {
    const uint8_t* e = palette + 3 * i;
    const int d = std::abs(int(r) - e[0]) + std::abs(int(g) - e[1]) + std::abs(int(b) - e[2]);
    if (d < best) {
      best = d;
      index = uint32_t(i);
    }
  }
  return index & 0xFF;
}

/* Grey and palette targets: Value maps a working word to a D-bit value.
 * Sub-byte pixels sit in byte X >> k of their row at bit D * (X & (n-1)),
 * the first pixel of a byte in its lowest bits. */
template <int D, class Value>
void writeIndexed(const void* work, void* canvas, const DTRect* rc, int32_t stride, Value value) {
  if (emptyRect(rc)) return;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  uint8_t* base = static_cast<uint8_t*>(canvas);
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = in + ptrdiff_t(r) * rc->width * 4;
    uint8_t* __restrict row = base + (ptrdiff_t(rc->y) + r) * stride;
    for (int32_t c = 0; c < rc->width; ++c) {
      const uint32_t v = value(load32(src + 4 * c));
      const ptrdiff_t X = ptrdiff_t(rc->x) + c;
      if constexpr (D == 8) {
        row[X] = uint8_t(v);
      } else {
        constexpr int n = 8 / D, k = D == 1 ? 3 : (D == 2 ? 2 : 1);
        constexpr uint32_t mask = (1u << D) - 1;
        const uint32_t pos = D * (uint32_t(X) & (n - 1));
        uint8_t& byte = row[X >> k];
        byte = uint8_t((byte & ~(mask << pos)) | ((v & mask) << pos));
      }
    }
  }
}

template <int D, class In>
void writeGrey(const void* work, void* canvas, const DTRect* rc, int32_t stride) {
  writeIndexed<D>(work, canvas, rc, stride, [](uint32_t w) { return In::luma(w) >> (8 - D); });
}

template <int D, class In>
void writePalette(const void* work, void* canvas, const DTRect* rc, int32_t stride, const uint8_t* palette) {
  writeIndexed<D>(work, canvas, rc, stride, [palette](uint32_t w) {
    const Rgba p = In::rgba(w);
    return findIndex<(1 << D)>(p.r, p.g, p.b, palette);
  });
}

/* Four 8-bit planes A, R, G, B of pitch stride/4 and aux.height rows. */
void writePlanesArgb(const void* work, void* canvas, const DTSize* aux, const DTRect* rc, int32_t stride) {
  if (emptyRect(rc) || !aux) return;
  const ptrdiff_t q = stride / 4, plane = q * aux->height;
  uint8_t* base = static_cast<uint8_t*>(canvas) + ptrdiff_t(rc->x) + ptrdiff_t(rc->y) * q;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = in + ptrdiff_t(r) * rc->width * 4;
    uint8_t* __restrict a = base + r * q;
    for (int32_t c = 0; c < rc->width; ++c) {
      const Rgba p = rgbaFromAyuv(load32(src + 4 * c));
      a[c] = uint8_t(p.a);
      a[c + plane] = uint8_t(p.r);
      a[c + 2 * plane] = uint8_t(p.g);
      a[c + 3 * plane] = uint8_t(p.b);
    }
  }
}

/* ---- YUV targets ----------------------------------------------------------- */
/* The chroma cells a block touches: cell k of a row (columns 2k, 2k+1) takes
 * the block's first pixel inside it; likewise rows for 4:2:0. */
struct CellRange {
  int32_t first, last;
  /* Block-relative index of the first block pixel inside cell k. */
  int32_t source(int32_t k, int32_t origin) const { return (2 * k > origin ? 2 * k : origin) - origin; }
};
inline CellRange cells(int32_t origin, int32_t extent) { return {origin >> 1, (origin + extent - 1) >> 1}; }

template <const Packed422& G>
void writePacked422(const void* work, void* canvas, const DTRect* rc, int32_t stride) {
  if (emptyRect(rc)) return;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  const CellRange cr = cells(rc->x, rc->width);
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = in + ptrdiff_t(r) * rc->width * 4;
    uint8_t* __restrict row = static_cast<uint8_t*>(canvas) + (ptrdiff_t(rc->y) + r) * stride;
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t X = ptrdiff_t(rc->x) + c;
      row[4 * (X >> 1) + ((X & 1) ? G.y2 : G.y1)] = src[4 * c + 1];
    }
    for (int32_t k = cr.first; k <= cr.last; ++k) {
      const uint8_t* px = src + 4 * cr.source(k, rc->x);
      row[4 * ptrdiff_t(k) + G.u] = px[2];
      row[4 * ptrdiff_t(k) + G.v] = px[3];
    }
  }
}

template <const PlaneLayout& P>
void writePlanar(const void* work, uint8_t* const* planes, const DTRect* rc, const uint32_t* strides) {
  if (emptyRect(rc)) return;
  const uint8_t* in = static_cast<const uint8_t*>(work);
  const ptrdiff_t w4 = ptrdiff_t(rc->width) * 4;
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = in + r * w4;
    uint8_t* __restrict yr = planes[0] + (ptrdiff_t(rc->y) + r) * ptrdiff_t(strides[0]) + rc->x;
    for (int32_t c = 0; c < rc->width; ++c) yr[c] = src[4 * c + 1];
  }
  const CellRange cols = cells(rc->x, rc->width);
  const CellRange rows = P.halfRows ? cells(rc->y, rc->height) : CellRange{rc->y, rc->y + rc->height - 1};
  const int32_t first = P.vFirst ? 3 : 2, second = P.vFirst ? 2 : 3;
  for (int32_t q = rows.first; q <= rows.last; ++q) {
    const int32_t sr = P.halfRows ? rows.source(q, rc->y) : q - rc->y;
    const uint8_t* __restrict src = in + sr * w4;
    uint8_t* __restrict c1 = planes[1] + ptrdiff_t(q) * ptrdiff_t(strides[1]);
    uint8_t* __restrict c2 = P.interleaved ? c1 + 1 : planes[2] + ptrdiff_t(q) * ptrdiff_t(strides[2]);
    for (int32_t k = cols.first; k <= cols.last; ++k) {
      const uint8_t* px = src + 4 * cols.source(k, rc->x);
      const ptrdiff_t at = P.interleaved ? 2 * ptrdiff_t(k) : k;
      c1[at] = px[first];
      c2[at] = px[second];
    }
  }
}

}  // namespace
}  // namespace qvcanvas

using namespace qvcanvas;

#define QV_WRITE_PASS work, canvas, rect, stride
#define QV_WRITER(name, layout, in) \
  QV_API void CopyToCanvas_##name(QV_CANVAS_WRITE_ARGS) { writePacked<layout, in>(QV_WRITE_PASS); }

/* Layouts written from both working modes: (name, layout). */
#define QV_RGB_TARGETS(X)                                                                          \
  X(abgr8888, kAbgr8888) X(bgra8888, kBgra8888) X(rgba8888, kRgba8888) X(rgb888, kRgb888)          \
  X(bgr888, kBgr888) X(argb6666, kArgb6666) X(gbrgar264462, kGbrgar264462) X(bgra6666, kBgra6666) \
  X(rgb565, kRgb565) X(bgr565, kBgr565) X(grbg3553, kGrbg3553) X(rgb444, kRgb444) X(bgr444, kBgr444)
#define QV_FROM_ARGB(name, layout) QV_WRITER(argb8888_##name, layout, FromArgb)
#define QV_FROM_AYUV(name, layout) QV_WRITER(ayuv4444_##name, layout, FromAyuv)
QV_RGB_TARGETS(QV_FROM_ARGB)
QV_RGB_TARGETS(QV_FROM_AYUV)

/* Members of one working mode only. */
QV_API void CopyToCanvas_argb8888_argb8888(QV_CANVAS_WRITE_ARGS) { writeWords(QV_WRITE_PASS); }
QV_API void CopyToCanvas_ayuv4444_ayuv4444(QV_CANVAS_WRITE_ARGS) { writeWords(QV_WRITE_PASS); }
QV_FROM_ARGB(rgb565q, kRgb565)
QV_FROM_ARGB(gbrg3553, kGbrg3553)
QV_FROM_AYUV(argb8888, kArgb8888)
QV_FROM_AYUV(rgb565g0, kRgb565g0)
QV_FROM_AYUV(bgr565g0, kBgr565g0)
QV_FROM_AYUV(rgb3553, kGbrg3553)
QV_FROM_AYUV(rgb666, kRgb666)
QV_FROM_AYUV(rgb666_g4b4r6g2z6b2z8, kRgb666G4b4r6g2z6b2z8)
QV_API void CopyToCanvas_ayuv4444_a8r8g8b8(QV_CANVAS_WRITE_ARGS) { writePlanesArgb(work, canvas, aux, rect, stride); }

/* Grey and palette targets of one working mode. */
#define QV_INDEXED_TARGETS(mode, In)                                                                    \
  QV_API void CopyToCanvas_##mode##_gray8(QV_CANVAS_WRITE_ARGS) { writeGrey<8, In>(QV_WRITE_PASS); }    \
  QV_API void CopyToCanvas_##mode##_gray4(QV_CANVAS_WRITE_ARGS) { writeGrey<4, In>(QV_WRITE_PASS); }    \
  QV_API void CopyToCanvas_##mode##_gray2(QV_CANVAS_WRITE_ARGS) { writeGrey<2, In>(QV_WRITE_PASS); }    \
  QV_API void CopyToCanvas_##mode##_gray1(QV_CANVAS_WRITE_ARGS) { writeGrey<1, In>(QV_WRITE_PASS); }    \
  QV_API void CopyToCanvas_##mode##_color256(QV_CANVAS_WRITE_ARGS, const uint8_t* palette) {            \
    writePalette<8, In>(QV_WRITE_PASS, palette);                                                        \
  }                                                                                                     \
  QV_API void CopyToCanvas_##mode##_color16(QV_CANVAS_WRITE_ARGS, const uint8_t* palette) {             \
    writePalette<4, In>(QV_WRITE_PASS, palette);                                                        \
  }
QV_INDEXED_TARGETS(argb8888, FromArgb)
QV_INDEXED_TARGETS(ayuv4444, FromAyuv)

QV_API uint32_t find256ColorIndex(uint32_t r, uint32_t g, uint32_t b, const uint8_t* palette) {
  return findIndex<256>(r, g, b, palette);
}
QV_API uint32_t find16ColorIndex(uint32_t r, uint32_t g, uint32_t b, const uint8_t* palette) {
  return findIndex<16>(r, g, b, palette);
}

QV_API void CopyToCanvas_ayuv4444_yuv422_uy1vy2(QV_CANVAS_WRITE_ARGS) { writePacked422<kUy1vy2>(QV_WRITE_PASS); }
QV_API void CopyToCanvas_ayuv4444_yuv422_y1uy2v(QV_CANVAS_WRITE_ARGS) { writePacked422<kY1uy2v>(QV_WRITE_PASS); }

#define QV_PLANAR_WRITER(name, desc) \
  QV_API void CopyToCanvas_ayuv4444_##name(QV_CANVAS_PLANES_WRITE_ARGS) { writePlanar<desc>(work, planes, rect, strides); }
QV_PLANAR_WRITER(yuv422sp, kYuv422sp)
QV_PLANAR_WRITER(yvu422sp, kYvu422sp)
QV_PLANAR_WRITER(yuv422p, kYuv422p)
QV_PLANAR_WRITER(yuv420sp, kYuv420sp)
QV_PLANAR_WRITER(yvu420sp, kYvu420sp)
QV_PLANAR_WRITER(yuv420p, kYuv420p)

namespace qvcanvas::kernels {
namespace {
template <const Layout& L, WordTarget T>
void pick(bool ayuv, bool vector, const uint8_t* src, int32_t n, uint8_t* dst) {
  if (vector) {
    if (ayuv) writeWordRow<T, true>(src, n, dst);
    else writeWordRow<T, false>(src, n, dst);
  } else {
    if (ayuv) writePackedRow<L, FromAyuv>(src, n, dst);
    else writePackedRow<L, FromArgb>(src, n, dst);
  }
}
void writeRow(int target, bool ayuv, bool vector, const uint8_t* src, int32_t n, uint8_t* dst) {
  switch (target) {
    case 0: pick<kRgb565, WordTarget::Rgb565>(ayuv, vector, src, n, dst); break;
    case 1: pick<kBgr565, WordTarget::Bgr565>(ayuv, vector, src, n, dst); break;
    case 2: pick<kRgba8888, WordTarget::Rgba8888>(ayuv, vector, src, n, dst); break;
    case 3: pick<kBgra8888, WordTarget::Bgra8888>(ayuv, vector, src, n, dst); break;
    case 4: pick<kAbgr8888, WordTarget::Abgr8888>(ayuv, vector, src, n, dst); break;
    default: pick<kArgb8888, WordTarget::Argb8888>(ayuv, vector, src, n, dst); break;
  }
}
}  // namespace
void writeRowReference(int target, bool ayuv, const uint8_t* src, int32_t n, uint8_t* dst) {
  writeRow(target, ayuv, false, src, n, dst);
}
void writeRowVector(int target, bool ayuv, const uint8_t* src, int32_t n, uint8_t* dst) {
  writeRow(target, ayuv, true, src, n, dst);
}
}  // namespace qvcanvas::kernels
