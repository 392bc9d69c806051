// Row converters into RGB and YUV layouts: every member against a per-pixel
// reference written from the formulas, over sizes, offsets, strides and
// destination alignments, with canary-filled destinations so that a write
// outside the (clipped) block fails; the numeric edge cases; clipping far
// beyond the destination; the source-position semi-planar converter; the
// plane copies.
#include <gtest/gtest.h>

#include <random>

#include "pixconv_ref.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"

namespace {

using namespace pxref;

// Chroma layouts as makeSource and sample use them: k422R has chroma at full width but half
// height, the reverse of k422, and k420SP keeps U and V interleaved in a single second plane.
enum class Src { k420, k422, k444, k422R, k420SP, kAyuv, kArgb };
// Names give the byte order in memory, with 565 words stored low byte first. The 3-byte k8565 puts
// alpha before the word and k5658 after it. kAyuv writes a constant alpha of 255, while kAyuvCopy
// carries the source's alpha through.
enum class Dst { kArgb, kBgra, kRgba, k565, k565FD, k8565, k5658, kAyuv, kAyuvCopy };

struct RowMember {
  const char* name;
  PixconvRowFunc fn;
  Src src;
  Dst dst;
  // True when the member cuts the block to the destination size itself. The others write all w x h
  // pixels, so they may only be run on blocks that fit.
  bool clipped;
  // True when the member steps its 4-byte source by w * 4 and ignores the stride in the plane
  // header.
  bool packedRows;
};

// The function's own identifier is stringized into the name, so an assertion failure says which
// member broke.
#define R(fn, s, d, c, p) {#fn, fn, Src::s, Dst::d, c, p}
const RowMember kRows[] = {
    R(ditherYUV420PToRGB565FD_slow, k420, k565FD, true, false),
    R(ditherYUV422PToRGB565FD_slow, k422, k565FD, true, false),
    R(pixconv_ARGB8888ToRGB565FD, kArgb, k565FD, true, false),
    R(pixconv_YUV444PToRGB565FD, k444, k565FD, true, false),
    R(pixconv_YUV420PToRGB565FD, k420, k565FD, true, false),
    R(pixconv_YUV422PToRGB565FD, k422, k565FD, true, false),
    R(pixconv_AYUV4444ToRGB565FD, kAyuv, k565FD, true, false),
    R(pixconv_YUV420PToARGB8888, k420, kArgb, true, false),
    R(pixconv_YUV420PToBGRA8888, k420, kBgra, true, false),
    R(pixconv_YUV420PToRGBA8888, k420, kRgba, true, false),
    R(pixconv_YUV422PToARGB8888, k422, kArgb, true, false),
    R(pixconv_YUV422PToBGRA8888, k422, kBgra, true, false),
    R(pixconv_YUV422PToRGBA8888, k422, kRgba, true, false),
    R(pixconv_YUV444PToARGB8888, k444, kArgb, true, false),
    R(pixconv_YUV444PToBGRA8888, k444, kBgra, true, false),
    R(pixconv_YUV444PToRGBA8888, k444, kRgba, true, false),
    R(pixconv_AYUV4444ToARGB8888, kAyuv, kArgb, true, false),
    R(pixconv_AYUV4444ToBGRA8888, kAyuv, kBgra, true, false),
    R(pixconv_AYUV4444ToRGBA8888, kAyuv, kRgba, true, false),
    R(pixconv_YUV422PToRGB565, k422, k565, false, false),
    R(pixconv_YUV422RPToRGB565, k422R, k565, false, false),
    R(pixconv_YUV422RPToARGB8888, k422R, kArgb, false, false),
    R(pixconv_YUV422PToARGB8565, k422, k8565, true, false),
    R(pixconv_YUV422PToRGBA5658, k422, k5658, true, false),
    R(pixconv_ARGB8888ToARGB8565, kArgb, k8565, true, true),
    R(pixconv_ARGB8888ToRGBA5658, kArgb, k5658, true, true),
    R(pixconv_AYUV4444ToARGB8565, kAyuv, k8565, true, true),
    R(pixconv_AYUV4444ToRGBA5658, kAyuv, k5658, true, true),
    R(pixconv_YUV420SPToAYUV4444, k420SP, kAyuv, true, false),
    R(pixconv_YUV420PToAYUV4444, k420, kAyuv, true, false),
    R(pixconv_YUV422PToAYUV4444, k422, kAyuv, true, false),
    R(pixconv_YUV444PToAYUV4444, k444, kAyuv, true, false),
    R(pixconv_AYUV4444ToAYUV4444, kAyuv, kAyuvCopy, false, false),
};
#undef R

// Bytes per destination pixel. A new layout that is not 4 bytes wide needs its own case here,
// since the default answers 4 and every offset in runCase is built on this value.
int bytesOf(Dst d) {
  switch (d) {
    case Dst::k565:
    case Dst::k565FD: return 2;
    case Dst::k8565:
    case Dst::k5658: return 3;
    default: return 4;
  }
}

// A source of w x h pixels in the given layout; chroma planes get strides
// of their own (U and V differ), 4-byte layouts a stride wider than w * 4.
Bitmap makeSource(Src s, int w, int h, std::mt19937& rng) {
  // Halved chroma sizes round up so that an odd last column or row still has a sample: for w = 17
  // there are 9 chroma columns, and pixel 16 reads index 8.
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2, W = w, H = h;
  std::vector<std::pair<uint32_t, uint32_t>> planes;
  switch (s) {
    case Src::k420: planes = {{W + 5, H}, {cw + 3, ch}, {cw + 7, ch}}; break;
    case Src::k422: planes = {{W + 5, H}, {cw + 3, H}, {cw + 7, H}}; break;
    case Src::k444: planes = {{W + 5, H}, {W + 3, H}, {W + 9, H}}; break;
    case Src::k422R: planes = {{W + 5, H}, {W + 3, ch}, {W + 9, ch}}; break;
    case Src::k420SP: planes = {{W + 5, H}, {2 * cw + 6, ch}}; break;
    case Src::kAyuv:
    // The 6 spare bytes make the three ways of stepping rows give different addresses. For w = 17
    // the plane's stride is 74, the whole-pixel stride 72 and the packed row 68, so a converter
    // using the wrong one reads other random bytes and fails.
    case Src::kArgb: planes = {{W * 4 + 6, H}}; break;  // 6: not a whole pixel
  }
  Bitmap b(0, w, h, planes);
  b.randomize(rng);
  return b;
}

struct Px {
  // Sources without an alpha channel report a = 255.
  int a, y, u, v;  // for ARGB sources: a, r, g, b
};

// Reads the source pixel that block position (c, r) must use. Coordinates are relative to the
// block, so chroma is shared between pixels counted from the block's own corner, whatever its
// place in the destination.
Px sample(Bitmap& s, Src k, int c, int r, bool packedRows, int w, bool wholePixelStride) {
  switch (k) {
    case Src::k420: return {255, *s.at(0, c, r), *s.at(1, c >> 1, r >> 1), *s.at(2, c >> 1, r >> 1)};
    case Src::k422: return {255, *s.at(0, c, r), *s.at(1, c >> 1, r), *s.at(2, c >> 1, r)};
    case Src::k444: return {255, *s.at(0, c, r), *s.at(1, c, r), *s.at(2, c, r)};
    case Src::k422R: return {255, *s.at(0, c, r), *s.at(1, c, r >> 1), *s.at(2, c, r >> 1)};
    // Both chroma bytes come from plane 1, U first: column 5 belongs to pair 2, which is bytes 4
    // and 5.
    case Src::k420SP: return {255, *s.at(0, c, r), *s.at(1, 2 * (c >> 1), r >> 1), *s.at(1, 2 * (c >> 1) + 1, r >> 1)};
    case Src::kAyuv:
    case Src::kArgb: {
      // Packed members take precedence and use w * 4; otherwise the plane's stride applies,
      // rounded down to a multiple of 4 for the AYUV copy only.
      const size_t stride = packedRows ? static_cast<size_t>(w) * 4
                            : s.bm.plane[0].stride & (wholePixelStride ? ~3u : ~0u);
      const uint8_t* p = s.planes[0].data() + r * stride + c * 4;
      return {p[0], p[1], p[2], p[3]};
    }
  }
  return {};
}

// Builds the expected bytes of one pixel in memory order. The length of the result must equal
// bytesOf for the same layout, because runCase copies it whole into a slot of that size.
std::vector<uint8_t> expectPixel(const RowMember& m, Px p, int d) {
  auto b = [](int v) { return static_cast<uint8_t>(v); };
  const bool rgbSrc = m.src == Src::kArgb;
  // For ARGB sources the y, u and v fields already hold red, green and blue, so the colour formula
  // is skipped.
  const Rgb c = rgbSrc ? Rgb{p.y, p.u, p.v} : q7(p.y, p.u, p.v);
  const uint16_t plain = plain565(c);
  switch (m.dst) {
    case Dst::kArgb: return {b(p.a), b(c.r), b(c.g), b(c.b)};
    case Dst::kBgra: return {b(c.b), b(c.g), b(c.r), b(p.a)};
    case Dst::kRgba: return {b(c.r), b(c.g), b(c.b), b(p.a)};
    // Low byte first: the word 0x8410 is stored as 0x10, 0x84.
    case Dst::k565: return {b(plain & 255), b(plain >> 8)};
    case Dst::k565FD: {
      // The dithered word is computed from the pixel's original components, not from c, and the
      // two source kinds have separate references because they round differently; DitherGrids
      // shows the difference at black.
      const uint16_t w = rgbSrc ? rgbDither(p.y, p.u, p.v, d) : rowDither(p.y, p.u, p.v, d);
      return {b(w & 255), b(w >> 8)};
    }
    case Dst::k8565: return {b(p.a), b(plain & 255), b(plain >> 8)};
    case Dst::k5658: return {b(plain & 255), b(plain >> 8), b(p.a)};
    case Dst::kAyuv: return {255, b(p.y), b(p.u), b(p.v)};
    case Dst::kAyuvCopy: return {b(p.a), b(p.y), b(p.u), b(p.v)};
  }
  return {};
}

// Converts a w x h block to (x, y) of a W x H destination and compares the
// whole destination plane with the reference (canary outside the block).
void runCase(const RowMember& m, int w, int h, uint32_t x, uint32_t y, int W, int H, bool misalign,
             std::mt19937& rng) {
  Bitmap src = makeSource(m.src, w, h, rng);
  const int bp = bytesOf(m.dst);
  // Two spare pixels at the end of each row hold canary bytes, so a row that runs too far changes
  // them before it reaches the next row.
  uint32_t stride = static_cast<uint32_t>(W * bp + 2 * bp);
  if (m.dst == Dst::kAyuvCopy) stride += 3;  // the copy steps by stride & ~3
  // The additional row catches writes below the last destination row, which would otherwise leave
  // the buffer.
  Bitmap dst(0, W, H, {{stride, static_cast<uint32_t>(H + 1)}});
  // Moves the first pixel two bytes on and widens the stride by two, so the alignment changes from
  // row to row. H rows then need 2H + 2 more bytes, which the additional row supplies while that
  // sum is no larger than the original stride. The tightest sizes used here are 2 x 3 at offset 3:
  // 18 bytes against a stride of 20.
  if (misalign) {
    dst.bm.plane[0].data += 2;
    dst.bm.plane[0].stride += 2;
  }
  // The row step the converter really takes, which the expected offsets must share.
  const uint32_t ds = dst.bm.plane[0].stride & (m.dst == Dst::kAyuvCopy ? ~3u : ~0u);
  // Starting from the destination's own canary bytes means that whatever the loop below does not
  // overwrite is required to stay unchanged.
  std::vector<uint8_t> want = dst.planes[0];
  const int off = misalign ? 2 : 0;
  // The cast keeps the subtraction signed, so a block starting past the right edge would give a
  // negative count and an empty loop rather than a huge one.
  const int cols = m.clipped ? std::min<int>(w, W - static_cast<int>(x)) : w;
  const int rows = m.clipped ? std::min<int>(h, H - static_cast<int>(y)) : h;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      // The dither row follows the destination row y + r, but the dither column follows the block
      // column c. Moving a block sideways therefore carries its pattern along, while moving it
      // down shifts the phase.
      const auto e = expectPixel(m, sample(src, m.src, c, r, m.packedRows, w, m.dst == Dst::kAyuvCopy), kMatrixA[(y + r) & 3][c & 3]);
      std::copy(e.begin(), e.end(), want.begin() + off + (y + r) * ds + (x + c) * bp);
    }
  m.fn(src.ptr(), x, y, w, h, dst.ptr());
  // The whole buffer is compared, padding and additional row included, not just the converted
  // block.
  ASSERT_EQ(dst.planes[0], want) << m.name << " " << w << "x" << h << " at " << x << "," << y << " in " << W
                                 << "x" << H << (misalign ? " misaligned" : "");
}

// The destination is always at least three columns and two rows larger than the end of the block,
// so unclipped members can take part too. The sizes mix odd and even widths and heights to reach
// the shared and the unshared last chroma sample.
TEST(RowConverters, EveryMemberMatchesItsReference) {
  // A fixed seed makes a failing case repeat on the next run.
  std::mt19937 rng(11);
  const int sizes[][2] = {{1, 1}, {17, 5}, {33, 2}, {40, 16}, {2, 3}};
  const uint32_t offsets[] = {0, 1, 3};
  for (const auto& m : kRows)
    for (const auto& s : sizes)
      for (uint32_t o : offsets)
        for (bool mis : {false, true}) {
          if (mis && bytesOf(m.dst) != 2) continue;  // 4-byte layouts keep 4-byte strides
          runCase(m, s[0], s[1], o, (o * 5) & 3, s[0] + o + 3, s[1] + ((o * 5) & 3) + 2, mis, rng);
        }
}

TEST(RowConverters, ClippedMembersCutAtTheEdgesAndIgnoreBlocksBeyondThem) {
  std::mt19937 rng(12);
  for (const auto& m : kRows) {
    // Unclipped members would write outside the buffer with the blocks below.
    if (!m.clipped) continue;
    // Of the 20 x 9 block only 16 - 7 = 9 columns and 6 - 2 = 4 rows may be written.
    runCase(m, 20, 9, 7, 2, 16, 6, false, rng);  // overhangs right and bottom
    // Blocks that must write nothing: starts at or past an edge, starts that turn negative when
    // read as int, and empty or negative sizes. With x = 0xFFFFFFFF and w = 4 the unsigned sum x +
    // w wraps to 3, so a test on the sum alone would take the block for one that fits.
    struct {
      uint32_t x, y;
      int w, h;
    } empties[] = {{17, 0, 4, 4}, {16, 0, 4, 4}, {0x80000000u, 0, 4, 4}, {0xFFFFFFFFu, 0, 4, 4},
                   {0, 6, 4, 4},  {0, 0xFFFFFFF0u, 4, 4}, {0, 0, 0, 4},  {0, 0, 4, 0}, {0, 0, -3, 4}};
    for (const auto& e : empties) {
      Bitmap src = makeSource(m.src, 4, 4, rng);
      // Sixteen 4-byte pixels per row is enough for every layout; narrower ones leave the rest as
      // canary.
      Bitmap dst(0, 16, 6, {{16 * 4, 6}});
      const auto before = dst.planes[0];
      m.fn(src.ptr(), e.x, e.y, e.w, e.h, dst.ptr());
      ASSERT_EQ(dst.planes[0], before) << m.name << " x=" << e.x << " y=" << e.y;
    }
  }
}

// Uniform YUV through a 1 x 1 ARGB conversion.
std::vector<int> argbOf(int y, int u, int v) {
  Bitmap src(0, 1, 1, {{1, 1}, {1, 1}, {1, 1}});
  *src.at(0, 0, 0) = static_cast<uint8_t>(y);
  *src.at(1, 0, 0) = static_cast<uint8_t>(u);
  *src.at(2, 0, 0) = static_cast<uint8_t>(v);
  Bitmap dst(0, 1, 1, {{4, 1}});
  pixconv_YUV444PToARGB8888(src.ptr(), 0, 0, 1, 1, dst.ptr());
  return {dst.planes[0][0], dst.planes[0][1], dst.planes[0][2], dst.planes[0][3]};
}

// Neutral chroma of 128 passes Y unchanged into all three channels, over the full 0 to 255 range.
// The last two cases drive channels out of range: with both chroma values 0 red and blue stop at 0
// while green rises to 235, and Cr = 255 at full luma holds red at 255.
TEST(RowConverters, KnownColours) {
  EXPECT_EQ(argbOf(0, 128, 128), (std::vector<int>{255, 0, 0, 0}));
  EXPECT_EQ(argbOf(255, 128, 128), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(argbOf(128, 128, 128), (std::vector<int>{255, 128, 128, 128}));
  EXPECT_EQ(argbOf(100, 0, 0), (std::vector<int>{255, 0, 235, 0}));
  EXPECT_EQ(argbOf(255, 128, 255), (std::vector<int>{255, 255, 165, 255}));
}

// 4 x 4 RGB565FD words (R5, G6, B5 triples) of a uniform source.
std::vector<std::array<int, 3>> ditherGrid(PixconvRowFunc fn, Bitmap& src) {
  Bitmap dst(0, 4, 4, {{8, 4}});
  fn(src.ptr(), 0, 0, 4, 4, dst.ptr());
  std::vector<std::array<int, 3>> out;
  for (int i = 0; i < 16; ++i) {
    // Joins the two bytes low first before splitting: 0x8410 gives 16, 32, 16.
    const int w = dst.planes[0][2 * i] | dst.planes[0][2 * i + 1] << 8;
    out.push_back({w >> 11, (w >> 5) & 63, w & 31});
  }
  return out;
}

// The sources are uniform, so any difference between the 16 pixels comes from the dither matrix
// alone. The literal grids do not pass through the reference functions, which pins the numbers
// independently of them.
TEST(RowConverters, DitherGrids) {
  Bitmap yuv(0, 4, 4, {{4, 4}, {4, 4}, {4, 4}});
  std::fill(yuv.planes[1].begin(), yuv.planes[1].end(), 128);
  std::fill(yuv.planes[2].begin(), yuv.planes[2].end(), 128);
  std::fill(yuv.planes[0].begin(), yuv.planes[0].end(), 128);
  const std::vector<std::array<int, 3>> y128 = {
      {17, 33, 17}, {15, 31, 15}, {16, 32, 16}, {15, 31, 15}, {16, 32, 16}, {16, 32, 16}, {15, 31, 15}, {16, 32, 16},
      {16, 32, 16}, {15, 31, 15}, {16, 33, 16}, {15, 31, 15}, {15, 31, 15}, {16, 32, 16}, {15, 32, 15}, {16, 32, 16}};
  EXPECT_EQ(ditherGrid(pixconv_YUV444PToRGB565FD, yuv), y128);
  std::fill(yuv.planes[0].begin(), yuv.planes[0].end(), 0);
  auto g0 = ditherGrid(pixconv_YUV444PToRGB565FD, yuv);
  for (int i = 0; i < 16; ++i) {
    const int d = kMatrixA[i / 4][i % 4];
    // At black only the two highest matrix values show for YUV input: 15 lifts every channel by
    // one step, 14 lifts green alone.
    const std::array<int, 3> want = d == 15 ? std::array<int, 3>{1, 1, 1}
                                    : d == 14 ? std::array<int, 3>{0, 1, 0}
                                              : std::array<int, 3>{0, 0, 0};
    EXPECT_EQ(g0[i], want) << i;
  }
  Bitmap argb(0, 4, 4, {{16, 4}});
  std::fill(argb.planes[0].begin(), argb.planes[0].end(), 0);
  // ARGB input has a lower threshold: from matrix value 12 upwards all three channels rise
  // together.
  auto g = ditherGrid(pixconv_ARGB8888ToRGB565FD, argb);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(g[i], (kMatrixA[i / 4][i % 4] >= 12 ? std::array<int, 3>{1, 1, 1} : std::array<int, 3>{0, 0, 0})) << i;
  // This sets alpha to 128 as well, which has no place in the 565 word.
  std::fill(argb.planes[0].begin(), argb.planes[0].end(), 128);
  g = ditherGrid(pixconv_ARGB8888ToRGB565FD, argb);
  const std::array<int, 3> hi{17, 33, 17}, lo{15, 31, 15}, mid{16, 32, 16};
  // Grid rows 0 and 2 alternate between one step above and one below the middle; rows 1 and 3 stay
  // flat.
  const std::vector<std::array<int, 3>> grey = {hi, lo, hi, lo, mid, mid, mid, mid, hi, lo, hi, lo, mid, mid, mid, mid};
  EXPECT_EQ(g, grey);
}

TEST(RowConverters, SemiPlanarFromAnyPositionEqualsConvertingAndCropping) {
  std::mt19937 rng(13);
  const int W = 21, H = 13;
  Bitmap src = makeSource(Src::k420SP, W, H, rng);
  Bitmap whole(0, W, H, {{W * 4, H}});
  pixconv_YUV420SPToAYUV4444(src.ptr(), 0, 0, W, H, whole.ptr());
  // Starts 0 to 3 on both axes cover even and odd positions. From sx = 1 the first pixel is the
  // second half of chroma pair 0 and the next one opens pair 1, so chroma must follow the source
  // column and not the output column.
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) {
      const int pos[2] = {sx, sy};
      // Left, top, width, height. In the 10 x 7 destination 10 - 2 = 8 columns and 7 - 1 = 6 rows
      // remain, which are the loop bounds below.
      const DTRect rect{2, 1, 9, 7};
      Bitmap dst(0, 10, 7, {{10 * 4 + 4, 7}});  // cuts the rectangle at column 10 and row 7
      auto want = dst.planes[0];
      for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 8; ++i)
          std::copy_n(whole.at(0, (sx + i) * 4, sy + j), 4, want.begin() + (1 + j) * (10 * 4 + 4) + (2 + i) * 4);
      pixconv_YUV420SPToAYUV4444_src(pos, src.ptr(), &rect, dst.ptr());
      ASSERT_EQ(dst.planes[0], want) << sx << "," << sy;
    }
  // Semi-planar bytes 10, 20 at the start of chroma row 0 serve pixels 0 and 1.
  src.planes[1][0] = 10;
  // Unequal values reveal a swap of U and V, which the comparison of the two converters above
  // would miss if both made it.
  src.planes[1][1] = 20;
  Bitmap one(0, 2, 1, {{8, 1}});
  pixconv_YUV420SPToAYUV4444(src.ptr(), 0, 0, 2, 1, one.ptr());
  EXPECT_EQ(one.planes[0], (std::vector<uint8_t>{255, *src.at(0, 0, 0), 10, 20, 255, *src.at(0, 1, 0), 10, 20}));
}

TEST(RowConverters, Planar422CopyTakesTheSourceWidthCutToTheDestination) {
  std::mt19937 rng(14);
  // An even width of 6 gives exactly three chroma bytes per row, in planes with strides 11, 6 and
  // 10.
  Bitmap src = makeSource(Src::k422, 6, 3, rng);
  // x = 5 starts the Y copy at column 4 and the chroma copies at column 2,
  // six Y bytes and three chroma bytes per row whatever w is.
  Bitmap dst(0, 12, 4, {{14, 4}, {9, 4}, {8, 4}});
  // Copies all three planes, so canary bytes are checked in each of them.
  auto want = dst.planes;
  for (int r = 0; r < 3; ++r) {
    std::copy_n(src.at(0, 0, r), 6, want[0].begin() + (1 + r) * 14 + 4);
    std::copy_n(src.at(1, 0, r), 3, want[1].begin() + (1 + r) * 9 + 2);
    std::copy_n(src.at(2, 0, r), 3, want[2].begin() + (1 + r) * 8 + 2);
  }
  // The width argument is 1, yet six luma bytes per row are expected: the copied width comes from
  // the source bitmap.
  pixconv_YUV422PToYUV422P(src.ptr(), 5, 1, 1, 3, dst.ptr());
  EXPECT_EQ(dst.planes, want);
  // A destination with less room left: the rows are cut, nothing overruns.
  Bitmap narrow(0, 7, 2, {{7, 2}, {4, 2}, {4, 2}});
  // From column 4 of 7 three luma bytes fit, from column 2 of 4 two chroma bytes, and only two of
  // the three rows.
  auto cut = narrow.planes;
  for (int r = 0; r < 2; ++r) {
    std::copy_n(src.at(0, 0, r), 3, cut[0].begin() + r * 7 + 4);
    std::copy_n(src.at(1, 0, r), 2, cut[1].begin() + r * 4 + 2);
    std::copy_n(src.at(2, 0, r), 2, cut[2].begin() + r * 4 + 2);
  }
  pixconv_YUV422PToYUV422P(src.ptr(), 5, 0, 6, 3, narrow.ptr());
  EXPECT_EQ(narrow.planes, cut);
}

}  // namespace
