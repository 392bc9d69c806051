/* Canvas readers into the two working modes (ARGB8888 and AYUV4444): every
 * RGB, grey and palette layout of the layout table, read block by block with
 * an integer step (nearest neighbour, the top-left pixel of each cell).
 *
 * Each exported member is one instantiation of a family template: the
 * packed layouts share readPacked (layout codec and output conversion
 * inlined), the grey and palette layouts share readIndexed (depth and bit
 * order fixed at compile time, the per-pixel value mapped through a small
 * table built once per call). Offsets are computed in ptrdiff_t: a large
 * canvas at a large step overflows 32 bits.
 *
 * What is hard: the addressing rules differ per class (the 16-bit class
 * halves the stride with a signed division, the "_rev" members have a
 * stride-0 rule for unpadded rows), and palettes may be shorter than the
 * index range, so every palette lookup is bounded by the palette's length. */
#include <cstring>
#include <type_traits>

#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "qvb/ipl/pixconv/canvas/canvas_simd.h"

namespace qvcanvas {
namespace {

/* ---- Packed layouts ----------------------------------------------------- */
struct Walk {
  ptrdiff_t first;   /* byte offset of the block's first sample */
  ptrdiff_t pixel;   /* bytes to the next sample of a row */
  ptrdiff_t row;     /* bytes to the next row's first sample */
};

/* The addressing of the whole-byte and 16-bit classes. */
template <const Layout& L>
Walk packedWalk(const DTRect* rc, uint32_t step, int32_t stride) {
  const ptrdiff_t s = step;
  if constexpr (L.word16) {
    return {2 * s * (ptrdiff_t(rc->x) + (ptrdiff_t(rc->y) * stride) / 2), 2 * s,
            2 * s * (ptrdiff_t(stride) / 2)};
  } else {
    return {s * (ptrdiff_t(rc->x) * L.bytes + ptrdiff_t(rc->y) * stride), s * L.bytes, s * stride};
  }
}

/* rgba8888 and bgra8888 into either working mode at step 1 have a vector
 * row. */
template <const Layout& L>
constexpr int kWordSource = 0; /* 1 rgba8888, 2 bgra8888 */
template <> constexpr int kWordSource<kRgba8888> = 1;
template <> constexpr int kWordSource<kBgra8888> = 2;

template <const Layout& L, class Out>
void readPacked(const void* canvas, void* work, ptrdiff_t workRow, const DTRect* rc, Walk wk) {
  if (emptyRect(rc)) return;
  const int32_t w = rc->width;
  const uint8_t* base = static_cast<const uint8_t*>(canvas) + wk.first;
  uint8_t* out = static_cast<uint8_t*>(work);
  if constexpr (kWordSource<L> != 0) {
    if (wk.pixel == 4) {
      for (int32_t r = 0; r < rc->height; ++r)
        readWordRow<kWordSource<L> == 1, std::is_same_v<Out, ToAyuv>>(base + r * wk.row, w, out + r * workRow);
      return;
    }
  }
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict src = base + r * wk.row;
    uint8_t* __restrict dst = out + r * workRow;
    for (int32_t c = 0; c < w; ++c) store32(dst + 4 * c, Out::rgba(L.decode(src + c * wk.pixel)));
  }
}

/* Form P (pitch honoured) and form K (rows back to back). */
template <const Layout& L, class Out>
void readP(const void* canvas, void* work, uint32_t pitch, const DTRect* rc, uint8_t step, int32_t stride) {
  readPacked<L, Out>(canvas, work, workAdvance(pitch, rc->width), rc, packedWalk<L>(rc, step, stride));
}
template <const Layout& L, class Out>
void readK(const void* canvas, void* work, const DTRect* rc, uint8_t step, int32_t stride) {
  readPacked<L, Out>(canvas, work, ptrdiff_t(rc->width) * 4, rc, packedWalk<L>(rc, step, stride));
}

/* Grey with alpha: rows are stride bytes apart, or aux.width pixels when the
 * stride is 0. */
template <const Layout& L, class Out>
void readGreyAlpha(const void* canvas, void* work, uint32_t pitch, const DTSize* aux, const DTRect* rc,
                   uint8_t step, int32_t stride) {
  const ptrdiff_t rowBytes = stride != 0 ? ptrdiff_t(stride) : ptrdiff_t(aux ? aux->width : 0) * L.bytes;
  const ptrdiff_t s = step;
  const Walk wk{s * (ptrdiff_t(rc->x) * L.bytes + ptrdiff_t(rc->y) * rowBytes), s * L.bytes, s * rowBytes};
  readPacked<L, Out>(canvas, work, workAdvance(pitch, rc->width), rc, wk);
}

/* Identity copy of 32-bit working words. */
void copyWords(const void* canvas, void* work, uint32_t pitch, const DTRect* rc, uint8_t step, int32_t stride) {
  if (emptyRect(rc)) return;
  const ptrdiff_t workRow = workAdvance(pitch, rc->width);
  if (step != 1) {
    readPacked<kArgb8888, ToArgb>(canvas, work, workRow, rc, packedWalk<kArgb8888>(rc, step, stride));
    return;
  }
  const uint8_t* src = static_cast<const uint8_t*>(canvas) + ptrdiff_t(rc->x) * 4 + ptrdiff_t(rc->y) * stride;
  uint8_t* dst = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r)
    std::memcpy(dst + r * workRow, src + r * ptrdiff_t(stride), size_t(rc->width) * 4);
}

/* ---- Packed grey and palette indices ------------------------------------ */
/* Pixel index of a sample: rowIndex0 + r * rowIndexStep + step * (x + c).
 * The raw value of depth D at an index: D = 8 a byte, D = 16 the first byte
 * of a 2-byte sample, D < 8 a field of a byte (first pixel in the low bits,
 * or in the high bits for Rev). */
template <int D, bool Rev>
inline uint32_t rawAt(const uint8_t* __restrict base, ptrdiff_t index) {
  if constexpr (D == 8) {
    return base[index];
  } else if constexpr (D == 16) {
    return base[2 * index];
  } else {
    constexpr int n = 8 / D, k = D == 1 ? 3 : (D == 2 ? 2 : 1);
    const uint32_t slot = uint32_t(index) & (n - 1);
    const uint32_t pos = Rev ? D * ((n - 1) - slot) : D * slot;
    return (uint32_t(base[index >> k]) >> pos) & ((1u << D) - 1);
  }
}

struct IndexWalk {
  ptrdiff_t row0;     /* pixel index of the block's first row */
  ptrdiff_t rowStep;  /* pixel indices from one block row to the next */
};

/* Pixel-index rows of the packed classes. L = pixels per row that the stride
 * gives; with Stride0 a zero stride means unpadded rows of aux.width pixels
 * starting at the canvas address whatever y is. */
template <int D, bool Stride0>
IndexWalk indexWalk(const DTRect* rc, uint32_t step, int32_t stride, const DTSize* aux) {
  const ptrdiff_t s = step;
  if (Stride0 && stride == 0) return {0, s * ptrdiff_t(aux ? aux->width : 0)};
  const ptrdiff_t len = D == 16 ? ptrdiff_t(stride) / 2 : ptrdiff_t(stride) * (D >= 8 ? 1 : 8 / D);
  return {s * ptrdiff_t(rc->y) * len, s * len};
}

/* Put writes one work pixel from a raw value: (uint8_t* dst, uint32_t raw). */
template <int D, bool Rev, class Put>
void readIndexed(const void* canvas, void* work, ptrdiff_t workRow, const DTRect* rc, uint32_t step,
                 IndexWalk wk, Put put) {
  if (emptyRect(rc)) return;
  const uint8_t* base = static_cast<const uint8_t*>(canvas);
  uint8_t* out = static_cast<uint8_t*>(work);
  const ptrdiff_t s = step, x0 = s * rc->x;
  for (int32_t r = 0; r < rc->height; ++r) {
    uint8_t* __restrict dst = out + r * workRow;
    const ptrdiff_t row = wk.row0 + r * wk.rowStep + x0;
    for (int32_t c = 0; c < rc->width; ++c) put(dst + 4 * c, rawAt<D, Rev>(base, row + s * c));
  }
}

/* Dispatch of a run-time depth to the compiled depths. */
template <bool Rev, bool Stride0, class MakePut>
bool readDepth(const void* canvas, void* work, ptrdiff_t workRow, const DTSize* aux, const DTRect* rc,
               uint8_t step, uint8_t depth, int32_t stride, MakePut& make) {
  switch (depth) {
    case 1: readIndexed<1, Rev>(canvas, work, workRow, rc, step, indexWalk<1, Stride0>(rc, step, stride, aux), make.template at<1>()); return true;
    case 2: readIndexed<2, Rev>(canvas, work, workRow, rc, step, indexWalk<2, Stride0>(rc, step, stride, aux), make.template at<2>()); return true;
    case 4: readIndexed<4, Rev>(canvas, work, workRow, rc, step, indexWalk<4, Stride0>(rc, step, stride, aux), make.template at<4>()); return true;
    case 8: readIndexed<8, Rev>(canvas, work, workRow, rc, step, indexWalk<8, Stride0>(rc, step, stride, aux), make.template at<8>()); return true;
    default: return false;
  }
}

constexpr uint32_t expandGrey(int d, uint32_t v) {
  return d == 1 ? gray1bpp[v] : d == 2 ? gray2bpp[v] : d == 4 ? gray4bpp[v] : v;
}

/* Grey levels: a table of the 2^d output words. */
template <class Out>
struct GreyPut {
  uint32_t table[256];
  template <int D>
  auto at() {
    for (uint32_t v = 0; v < (1u << D); ++v) table[v] = Out::grey(expandGrey(D, v), 255);
    return [t = table](uint8_t* dst, uint32_t raw) { store32(dst, t[raw]); };
  }
};

template <class Out, bool Rev, bool Stride0>
void readGrey(const void* canvas, void* work, uint32_t pitch, const DTSize* aux, const DTRect* rc,
              uint8_t step, uint8_t depth, int32_t stride) {
  const ptrdiff_t workRow = workAdvance(pitch, rc->width);
  GreyPut<Out> put;
  if (readDepth<Rev, Stride0>(canvas, work, workRow, aux, rc, step, depth, stride, put)) return;
  if (Rev && depth == 16) {
    readIndexed<16, true>(canvas, work, workRow, rc, step, indexWalk<16, Stride0>(rc, step, stride, aux),
                          [](uint8_t* dst, uint32_t g) { store32(dst, Out::grey(g, 255)); });
  }
}

/* Palette words: entry i for an entry that lies whole inside the palette,
 * opaque black past it. */
template <class Out>
void paletteWords(uint32_t* words, uint32_t count, const uint8_t* palette, uint32_t paletteSize) {
  const uint32_t inside = palette ? paletteSize / 3 : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = palette + 3 * i;
    words[i] = i < inside ? Out::rgba({255, e[0], e[1], e[2]}) : Out::rgba({255, 0, 0, 0});
  }
}

template <class Out, int D, bool Rev>
void readPalette(const void* canvas, void* work, ptrdiff_t workRow, const DTRect* rc, uint8_t step,
                 int32_t stride, const uint8_t* palette, uint32_t paletteSize, int32_t transparent) {
  if (emptyRect(rc)) return;
  uint32_t words[1u << D];
  paletteWords<Out>(words, 1u << D, palette, paletteSize);
  if (transparent >= 0 && transparent < (1 << D)) words[transparent] = Out::kTransparent;
  readIndexed<D, Rev>(canvas, work, workRow, rc, step, indexWalk<D, false>(rc, step, stride, nullptr),
                      [&words](uint8_t* dst, uint32_t raw) { store32(dst, words[raw]); });
}

/* Palette with an alpha table: the colour bytes of an entry outside the
 * palette keep the work buffer's content, only alpha is written. */
template <class Out>
struct AlphaPalettePut {
  uint32_t colour[256];
  uint8_t alpha[256];
  uint32_t inside;
  AlphaPalettePut(const uint8_t* palette, uint32_t paletteSize, const uint8_t* alphaTable, uint32_t alphaLength) {
    inside = !palette ? 0 : (paletteSize / 3 < 256 ? paletteSize / 3 : 256);
    if (!alphaTable) alphaLength = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      const uint8_t* e = palette + 3 * i;
      colour[i] = i < inside ? Out::rgba({0, e[0], e[1], e[2]}) & ~0xFFu : 0;
      alpha[i] = uint8_t(i < alphaLength ? alphaTable[i] : 255);
    }
  }
  template <int D>
  auto at() {
    return [this](uint8_t* dst, uint32_t raw) {
      if (raw < inside) store32(dst, colour[raw] | alpha[raw]);
      else dst[0] = alpha[raw];
    };
  }
};

template <class Out>
void readAlphaPalette(const void* canvas, void* work, uint32_t pitch, const DTSize* aux, const DTRect* rc,
                      uint8_t step, uint8_t depth, int32_t stride, const uint8_t* palette, uint32_t paletteSize,
                      const uint8_t* alphaTable, uint32_t alphaLength) {
  if (emptyRect(rc)) return;
  const ptrdiff_t workRow = workAdvance(pitch, rc->width);
  AlphaPalettePut<Out> put(palette, paletteSize, alphaTable, alphaLength);
  if (readDepth<true, true>(canvas, work, workRow, aux, rc, step, depth, stride, put)) return;
  /* Any other depth reads every pixel as index 0. */
  auto zero = put.template at<8>();
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r)
    for (int32_t c = 0; c < rc->width; ++c) zero(out + r * workRow + 4 * c, 0);
}

/* Four 8-bit planes A, R, G, B of pitch stride/4 and aux.height rows. */
void readPlanesArgb(const void* canvas, void* work, const DTSize* aux, const DTRect* rc, uint8_t step,
                    int32_t stride) {
  if (emptyRect(rc) || !aux) return;
  const ptrdiff_t q = stride / 4, plane = q * aux->height, s = step;
  const uint8_t* base = static_cast<const uint8_t*>(canvas) + s * (ptrdiff_t(rc->x) + ptrdiff_t(rc->y) * q);
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    const uint8_t* __restrict a = base + r * s * q;
    uint8_t* __restrict dst = out + ptrdiff_t(r) * rc->width * 4;
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t i = s * c;
      store32(dst + 4 * c, ayuvFromRgba({a[i], a[i + plane], a[i + 2 * plane], a[i + 3 * plane]}));
    }
  }
}

/* Contiguous planar 4:2:0 of size W x H: Y, then U and V of (W+1)/2 x (H+1)/2. */
void readContiguousYuv420(const void* canvas, void* work, const DTSize* aux, const DTRect* rc, uint8_t step) {
  if (emptyRect(rc) || !aux) return;
  const ptrdiff_t W = aux->width, H = aux->height, cw = (W + 1) / 2, ch = (H + 1) / 2, s = step;
  const uint8_t* yp = static_cast<const uint8_t*>(canvas);
  const uint8_t* up = yp + W * H;
  const uint8_t* vp = up + cw * ch;
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    const ptrdiff_t t = s * (rc->y + r);
    const uint8_t* __restrict yr = yp + t * W;
    const uint8_t* __restrict ur = up + (t >> 1) * cw;
    const uint8_t* __restrict vr = vp + (t >> 1) * cw;
    uint8_t* __restrict dst = out + ptrdiff_t(r) * rc->width * 4;
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t sx = s * (rc->x + c);
      const Rgba p = rgbaFromAyuv(packWord(255, yr[sx], ur[sx >> 1], vr[sx >> 1]));
      store32(dst + 4 * c, ToArgb::rgba(p));
    }
  }
}

/* Grey levels into the alpha byte only. */
struct AlphaPut {
  template <int D>
  auto at() {
    return [](uint8_t* dst, uint32_t raw) { dst[0] = uint8_t(expandGrey(D, raw)); };
  }
};

/* One-bit mask to alpha. Bits are numbered row-major over rows of 8 x
 * scanline bits (leftmost pixel in the lowest bit); a bit outside the mask's
 * rows, or past its buffer, counts as clear. */
void readMaskAlpha(const DTImage* mask, void* work, const DTRect* rc, int32_t step, uint32_t selector) {
  if (emptyRect(rc) || !mask || !mask->buffer || !mask->buffer->data || step < 1) return;
  const uint8_t* bits = mask->buffer->data;
  const ptrdiff_t rowBits = ptrdiff_t(mask->scanline) * 8;
  const ptrdiff_t limit = rowBits * mask->height < ptrdiff_t(mask->buffer->size) * 8
                              ? rowBits * mask->height : ptrdiff_t(mask->buffer->size) * 8;
  const uint32_t* wordPtr = selector ? mask->colorWord1 : mask->colorWord2;
  const uint32_t word = wordPtr ? *wordPtr : 0;
  const auto bitAt = [&](ptrdiff_t row, ptrdiff_t col) -> uint32_t {
    const ptrdiff_t i = row * rowBits + col;
    return (i >= 0 && i < limit) ? (bits[i >> 3] >> (i & 7)) & 1 : 0;
  };
  const ptrdiff_t s = step;
  const uint32_t scale = 65536u / uint32_t(s) - 1;
  uint8_t* out = static_cast<uint8_t*>(work);
  for (int32_t r = 0; r < rc->height; ++r) {
    for (int32_t c = 0; c < rc->width; ++c) {
      const ptrdiff_t x0 = s * (rc->x + c), y0 = s * (rc->y + r);
      uint32_t count = (bitAt(y0 + s / 2, x0 + s / 2) * uint32_t(s)) & 0xFF;
      for (ptrdiff_t j = 1; j <= s; ++j)
        for (ptrdiff_t i = 0; i < s; ++i) count += bitAt(y0 + j, x0 + i);
      const uint32_t v = ((scale * count) >> 8) & 0xFF;
      store32(out + (ptrdiff_t(r) * rc->width + c) * 4, (word & ~0xFFu) | (v <= 192 ? v : (word & 0xFF)));
    }
  }
}

}  // namespace
}  // namespace qvcanvas

using namespace qvcanvas;

extern "C" {
const uint8_t gray1bpp[2] = {0, 255};
const uint8_t gray2bpp[4] = {0, 64, 128, 255};
const uint8_t gray4bpp[16] = {0, 16, 32, 48, 64, 80, 96, 112, 144, 160, 176, 192, 208, 224, 240, 255};
}

#define QV_READ_PASS canvas, work, pitch, rect, step, stride
#define QV_READ_K_PASS canvas, work, rect, step, stride

/* Form P members: pitch honoured. */
#define QV_READER_P(name, layout, out) \
  QV_API void CopyFromCanvas_##name(QV_CANVAS_READ_ARGS) { readP<layout, out>(QV_READ_PASS); }
/* Form K members: rows back to back. */
#define QV_READER_K(name, layout, out) \
  QV_API void CopyFromCanvas_##name(QV_CANVAS_READ_ARGS) { readK<layout, out>(QV_READ_K_PASS); }

/* Layouts read into both working modes: (name, layout), form P then K. */
#define QV_RGB_SOURCES_P(X)                                                                     \
  X(rgba8888, kRgba8888) X(bgra8888, kBgra8888) X(rgbe8888, kRgbe8888) X(rgb888, kRgb888)        \
  X(bgr888, kBgr888) X(rgb161616, kRgb161616) X(rgba16161616, kRgba16161616) X(rgb565, kRgb565)
#define QV_RGB_SOURCES_K(X)                                                                     \
  X(rgb565q, kRgb565) X(bgr565, kBgr565) X(rgb444, kRgb444) X(bgr444, kBgr444)                  \
  X(gbrg3553, kGbrg3553) X(grbg3553, kGrbg3553) X(argb6666, kArgb6666)                          \
  X(gbrgar264462, kGbrgar264462) X(bgra6666, kBgra6666)
#define QV_TO_ARGB_P(name, layout) QV_READER_P(name##_argb8888, layout, ToArgb)
#define QV_TO_AYUV_P(name, layout) QV_READER_P(name##_ayuv4444, layout, ToAyuv)
#define QV_TO_ARGB_K(name, layout) QV_READER_K(name##_argb8888, layout, ToArgb)
#define QV_TO_AYUV_K(name, layout) QV_READER_K(name##_ayuv4444, layout, ToAyuv)
QV_RGB_SOURCES_P(QV_TO_ARGB_P)
QV_RGB_SOURCES_P(QV_TO_AYUV_P)
QV_RGB_SOURCES_K(QV_TO_ARGB_K)
QV_RGB_SOURCES_K(QV_TO_AYUV_K)

/* Members of one working mode only. */
QV_TO_ARGB_K(rgb565g0, kRgb565g0)
QV_TO_AYUV_P(argb8888, kArgb8888)
QV_TO_AYUV_K(abgr8888, kAbgr8888)
QV_TO_AYUV_K(rgb565g0, kRgb565g0Green5)
QV_TO_AYUV_K(bgr565g0, kBgr565g0)
QV_TO_AYUV_K(rgb3553, kGbrg3553)

QV_API void CopyFromCanvas_argb8888_argb8888(QV_CANVAS_READ_ARGS) { copyWords(QV_READ_PASS); }
QV_API void CopyFromCanvas_ayuv4444_ayuv4444(QV_CANVAS_READ_ARGS) { copyWords(QV_READ_PASS); }

/* Grey, grey with alpha and palette sources of one working mode. */
#define QV_PASS_DEPTH canvas, work, pitch, aux, rect, step, depth, stride
#define QV_PASS_PALETTE(rowBytes) canvas, work, rowBytes, rect, step, stride, palette, paletteSize
#define QV_PITCH workAdvance(pitch, rect->width)
#define QV_BACK_TO_BACK ptrdiff_t(rect->width) * 4
#define QV_PALETTE_ARGS QV_CANVAS_READ_ARGS, const uint8_t *palette, uint32_t paletteSize
#define QV_INDEXED_SOURCES(grey, pal, Out)                                                                     \
  QV_API void CopyFromCanvas_grayalpha88_##grey(QV_CANVAS_READ_ARGS) {                                         \
    readGreyAlpha<kGrayAlpha88, Out>(canvas, work, pitch, aux, rect, step, stride);                            \
  }                                                                                                            \
  QV_API void CopyFromCanvas_grayalpha1616_##grey(QV_CANVAS_READ_ARGS) {                                       \
    readGreyAlpha<kGrayAlpha1616, Out>(canvas, work, pitch, aux, rect, step, stride);                          \
  }                                                                                                            \
  QV_API void CopyFromCanvas_gray_##grey(QV_CANVAS_DEPTH_READ_ARGS) { readGrey<Out, false, false>(QV_PASS_DEPTH); } \
  QV_API void CopyFromCanvas_gray_##grey##_rev(QV_CANVAS_DEPTH_READ_ARGS) {                                    \
    readGrey<Out, true, true>(QV_PASS_DEPTH);                                                                  \
  }                                                                                                            \
  QV_API void CopyFromCanvas_color256_##pal(QV_PALETTE_ARGS) {                                                 \
    readPalette<Out, 8, false>(QV_PASS_PALETTE(QV_PITCH), -1);                                                 \
  }                                                                                                            \
  QV_API void CopyFromCanvas_color256_##pal##_transparency(QV_PALETTE_ARGS, int32_t transparentIndex) {        \
    readPalette<Out, 8, false>(QV_PASS_PALETTE(QV_PITCH), transparentIndex);                                   \
  }                                                                                                            \
  QV_API void CopyFromCanvas_color16_##pal(QV_PALETTE_ARGS) {                                                  \
    readPalette<Out, 4, false>(QV_PASS_PALETTE(QV_BACK_TO_BACK), -1);                                          \
  }                                                                                                            \
  QV_API void CopyFromCanvas_color16_##pal##_rev(QV_PALETTE_ARGS) {                                            \
    readPalette<Out, 4, true>(QV_PASS_PALETTE(QV_PITCH), -1);                                                  \
  }                                                                                                            \
  QV_API void copyFromCanvas_color_##pal##_rev(QV_CANVAS_DEPTH_READ_ARGS, const uint8_t* palette,              \
                                               uint32_t paletteSize, const uint8_t* alphaTable,                \
                                               uint32_t alphaLength) {                                         \
    readAlphaPalette<Out>(QV_PASS_DEPTH, palette, paletteSize, alphaTable, alphaLength);                       \
  }
QV_INDEXED_SOURCES(argb, argb8888, ToArgb)
QV_INDEXED_SOURCES(ayuv, ayuv4444, ToAyuv)

QV_API void CopyFromCanvas_a8r8g8b8_ayuv4444(QV_CANVAS_READ_ARGS) {
  readPlanesArgb(canvas, work, aux, rect, step, stride);
}
QV_API void CopyFromCanvas_yuv420p_argb8888(QV_CANVAS_READ_ARGS) {
  readContiguousYuv420(canvas, work, aux, rect, step);
}

QV_API void CopyFromCanvas_color1_alfa(const DTImage* mask, void* work, const DTRect* rect, int32_t step,
                                       uint32_t selector) {
  readMaskAlpha(mask, work, rect, step, selector);
}

QV_API void Pixconv_axxx_gray_axxx(const void* src, const void* grey, void* dst, const DTSize* size) {
  if (!size || size->width < 1 || size->height < 1) return;
  const ptrdiff_t n = ptrdiff_t(size->width) * size->height;
  const uint8_t* s = static_cast<const uint8_t*>(src);
  const uint8_t* g = static_cast<const uint8_t*>(grey);
  uint8_t* d = static_cast<uint8_t*>(dst);
  for (ptrdiff_t i = 0; i < n; ++i) store32(d + 4 * i, (load32(s + 4 * i) & ~0xFFu) | g[4 * i + 1]);
}

QV_API void Merge_gray_axxx(const void* canvas, void* work, const DTSize* size, const DTRect* rect, uint8_t step,
                            uint8_t depth, int32_t stride) {
  const ptrdiff_t workRow = ptrdiff_t(rect->width) * 4;
  AlphaPut put;
  if (depth == 8) {
    readIndexed<8, false>(canvas, work, workRow, rect, step, indexWalk<8, true>(rect, step, stride, size),
                          put.at<8>());
  } else {
    readDepth<false, false>(canvas, work, workRow, size, rect, step, depth, stride, put);
  }
}
