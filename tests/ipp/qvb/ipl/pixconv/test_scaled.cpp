// Scaled row converters: unit steps against the unscaled converters, the
// sampling positions of fractional steps and row scales, band-relative
// chroma rows, and positions past the band held at its edge.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "pixconv_ref.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvb/ipl/pixconv/pixconv_scaled.h"

namespace {

using namespace pxref;

// Separate from the enum of the same name in the row converter test; both live in unnamed
// namespaces, so they do not clash.
enum class Src { k420, k422, k444, kAyuv };

struct Pair {
  const char* name;
  // The scaled member and the unscaled one it must equal at unit steps; both have to share source
  // layout and destination layout.
  PixconvScaledFunc scaled;
  PixconvRowFunc plain;
  Src src;
  // Destination bytes per pixel, used to size the row stride.
  int bytes;
};

// The scaled function's identifier becomes the name printed on failure.
#define P(s, p, k, b) {#s, s, p, Src::k, b}
const Pair kPairs[] = {
    P(pixconv_YUV420PToRGB565FD_scaled, pixconv_YUV420PToRGB565FD, k420, 2),
    P(pixconv_YUV422PToRGB565FD_scaled, pixconv_YUV422PToRGB565FD, k422, 2),
    P(pixconv_YUV444PToRGB565FD_scaled, pixconv_YUV444PToRGB565FD, k444, 2),
    P(pixconv_AYUV4444ToRGB565FD_scaled, pixconv_AYUV4444ToRGB565FD, kAyuv, 2),
    P(pixconv_YUV420PToARGB8888_scaled, pixconv_YUV420PToARGB8888, k420, 4),
    P(pixconv_YUV422PToARGB8888_scaled, pixconv_YUV422PToARGB8888, k422, 4),
    P(pixconv_YUV444PToARGB8888_scaled, pixconv_YUV444PToARGB8888, k444, 4),
    P(pixconv_AYUV4444ToARGB8888_scaled, pixconv_AYUV4444ToARGB8888, kAyuv, 4),
    P(pixconv_YUV420PToBGRA8888_scaled, pixconv_YUV420PToBGRA8888, k420, 4),
    P(pixconv_YUV422PToBGRA8888_scaled, pixconv_YUV422PToBGRA8888, k422, 4),
    P(pixconv_YUV444PToBGRA8888_scaled, pixconv_YUV444PToBGRA8888, k444, 4),
    P(pixconv_AYUV4444ToBGRA8888_scaled, pixconv_AYUV4444ToBGRA8888, kAyuv, 4),
    P(pixconv_YUV420PToRGBA8888_scaled, pixconv_YUV420PToRGBA8888, k420, 4),
    P(pixconv_YUV422PToRGBA8888_scaled, pixconv_YUV422PToRGBA8888, k422, 4),
    P(pixconv_YUV444PToRGBA8888_scaled, pixconv_YUV444PToRGBA8888, k444, 4),
    P(pixconv_AYUV4444ToRGBA8888_scaled, pixconv_AYUV4444ToRGBA8888, kAyuv, 4),
    P(pixconv_YUV420PToAYUV4444_scaled, pixconv_YUV420PToAYUV4444, k420, 4),
    P(pixconv_YUV422PToAYUV4444_scaled, pixconv_YUV422PToAYUV4444, k422, 4),
    P(pixconv_YUV444PToAYUV4444_scaled, pixconv_YUV444PToAYUV4444, k444, 4),
    P(pixconv_AYUV4444ToAYUV4444_scaled, pixconv_AYUV4444ToAYUV4444, kAyuv, 4),
};
#undef P

// A band is the slice of picture rows a scaled converter is given. Every plane has its own stride,
// so using one plane's stride for another reads the wrong bytes.
Bitmap band(Src s, int w, int h, std::mt19937& rng) {
  const uint32_t W = w, H = h, cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<std::pair<uint32_t, uint32_t>> planes;
  switch (s) {
    case Src::k420: planes = {{W + 3, H}, {cw + 1, ch}, {cw + 5, ch}}; break;
    case Src::k422: planes = {{W + 3, H}, {cw + 1, H}, {cw + 5, H}}; break;
    case Src::k444: planes = {{W + 3, H}, {W + 1, H}, {W + 5, H}}; break;
    // The padding is one whole pixel, so alpha sits at every fourth byte of the entire buffer; the
    // alpha loop in the unit-step test depends on that.
    case Src::kAyuv: planes = {{W * 4 + 4, H}}; break;
  }
  Bitmap b(0, w, h, planes);
  b.randomize(rng);
  return b;
}

TEST(ScaledConverters, UnitStepsEqualTheUnscaledConverters) {
  std::mt19937 rng(21);
  // The odd width leaves a last chroma sample serving one pixel, and the odd first row 5 separates
  // chroma rows counted in the band from those counted in the picture.
  const int W = 37, rows = 6, y0 = 5;
  for (const auto& p : kPairs) {
    Bitmap src = band(p.src, W, rows, rng);
    if (p.src == Src::kAyuv)
      for (size_t i = 0; i < src.planes[0].size(); i += 4) src.planes[0][i] = 255;  // alpha 255 both ways
    Bitmap a(0, W, 16, {{static_cast<uint32_t>(W * p.bytes), 16}}), b = a;
    // Each header is pointed at its own vector, so the two converters write separate buffers that
    // began with equal bytes.
    a.bm.plane[0].data = a.planes[0].data();
    b.bm.plane[0].data = b.planes[0].data();
    // One rectangle serves as output range and as destination position. With y0 also passed as the
    // row offset, output row 5 reads band row 0, as the unscaled call does.
    const DTRect r{0, y0, W, rows};
    // Column steps are 16.16 fixed point, so 65536 advances one source pixel per output pixel.
    p.scaled(src.ptr(), &r, &r, 65536, 65536, 1.0f, y0, a.ptr());
    p.plain(src.ptr(), 0, y0, W, rows, b.ptr());
    ASSERT_EQ(a.planes[0], b.planes[0]) << p.name;
  }
}

// The Y, U, V a scaled AYUV destination received, per column of one row.
struct Picked {
  std::vector<int> y, u, v;
};

// Converts output row n alone into a one-row destination. The out rectangle carries n, which
// selects the source row through rowScale and rowOffset, while the at rectangle places the result
// in row 0. An AYUV destination passes the samples through uncoloured, so the returned values are
// the ones picked from the source.
Picked pick(PixconvScaledFunc fn, Bitmap& src, int dstW, int n, uint32_t colStep, float rowScale, int rowOffset) {
  Bitmap dst(0, dstW, 1, {{static_cast<uint32_t>(dstW * 4), 1}});
  const DTRect out{0, n, dstW, 1}, at{0, 0, dstW, 1};
  fn(src.ptr(), &out, &at, colStep, 0, rowScale, rowOffset, dst.ptr());
  Picked p;
  for (int i = 0; i < dstW; ++i) {
    // Planar sources have no alpha, so 255 is expected in each pixel.
    EXPECT_EQ(dst.planes[0][4 * i], 255);
    p.y.push_back(dst.planes[0][4 * i + 1]);
    p.u.push_back(dst.planes[0][4 * i + 2]);
    p.v.push_back(dst.planes[0][4 * i + 3]);
  }
  return p;
}

// A 4:2:0 band whose Y sample is its column (plus 100 per row), U its chroma
// column and V its chroma row.
Bitmap indexBand(int w, int h) {
  Bitmap b(0, w, h, {{static_cast<uint32_t>(w), static_cast<uint32_t>(h)},
                     {static_cast<uint32_t>((w + 1) / 2), static_cast<uint32_t>((h + 1) / 2)},
                     {static_cast<uint32_t>((w + 1) / 2), static_cast<uint32_t>((h + 1) / 2)}});
  // The code stores column + 10 * row: column 3 of row 2 holds 23. A value names one position only
  // while columns stay below 10, so choose columns with care when adding cases.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) *b.at(0, c, r) = static_cast<uint8_t>(c + 10 * r);
  for (int r = 0; r < (h + 1) / 2; ++r)
    for (int c = 0; c < (w + 1) / 2; ++c) {
      *b.at(1, c, r) = static_cast<uint8_t>(c);
      *b.at(2, c, r) = static_cast<uint8_t>(r);
    }
  return b;
}

TEST(ScaledConverters, SamplingPositions) {
  Bitmap b = indexBand(16, 12);
  // A step of 131072 is 2.0, giving columns 0, 2, 4, 6, 8 and half of each for chroma.
  auto two = pick(pixconv_YUV420PToAYUV4444_scaled, b, 5, 0, 131072, 1.0f, 0);
  EXPECT_EQ(two.y, (std::vector<int>{0, 2, 4, 6, 8}));
  EXPECT_EQ(two.u, (std::vector<int>{0, 1, 2, 3, 4}));
  // A step of 98304 is 1.5: positions 0, 1.5, 3, 4.5 and 6 are cut down, not rounded, to 0, 1, 3,
  // 4, 6. Chroma is the cut column halved.
  auto oneHalf = pick(pixconv_YUV420PToAYUV4444_scaled, b, 5, 0, 98304, 1.0f, 0);
  EXPECT_EQ(oneHalf.y, (std::vector<int>{0, 1, 3, 4, 6}));
  EXPECT_EQ(oneHalf.u, (std::vector<int>{0, 0, 1, 2, 3}));
  // rowScale 2.5: output rows 0, 1, 2, 3 read picture rows 0, 2, 5, 7.
  const int rowsOf[] = {0, 2, 5, 7};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(pick(pixconv_YUV420PToAYUV4444_scaled, b, 1, n, 65536, 2.5f, 0).y[0], 10 * rowsOf[n]);
  // With rowOffset 5, output row 2 reads band row 0 and output row 3 band
  // row 2, whose chroma row is band chroma row 1 (the band's, not the picture's).
  EXPECT_EQ(pick(pixconv_YUV420PToAYUV4444_scaled, b, 1, 2, 65536, 2.5f, 5).y[0], 0);
  // Output row 3 lies at 7.5, picture row 7, and 7 - 5 = 2 in the band. Halving the picture row
  // instead would ask for chroma row 3.
  auto r3 = pick(pixconv_YUV420PToAYUV4444_scaled, b, 1, 3, 65536, 2.5f, 5);
  EXPECT_EQ(r3.y[0], 20);
  EXPECT_EQ(r3.v[0], 1);
}

TEST(ScaledConverters, PositionsPastTheBandAreHeldAtItsEdge) {
  Bitmap b = indexBand(8, 4);
  // Column step 1.5 over 9 columns reaches column 12; rows reach 12 > 3.
  auto p = pick(pixconv_YUV420PToAYUV4444_scaled, b, 9, 3, 98304, 4.0f, 0);
  // Row 3 * 4.0 = 12 is held at band row 3, hence the base of 30. Columns run 0, 1, 3, 4, 6, 7, 9,
  // 10, 12, and the last three are held at column 7.
  EXPECT_EQ(p.y, (std::vector<int>{30, 31, 33, 34, 36, 37, 37, 37, 37}));
  EXPECT_EQ(p.v[0], 1);
  // A row before the band reads its first row.
  EXPECT_EQ(pick(pixconv_YUV420PToAYUV4444_scaled, b, 1, 0, 65536, 1.0f, 3).y[0], 0);
  // A row scale that is not a number reads the first row too.
  EXPECT_EQ(pick(pixconv_YUV420PToAYUV4444_scaled, b, 1, 2, 65536, std::numeric_limits<float>::quiet_NaN(), 0).y[0], 0);
}

TEST(ScaledConverters, EmptyRangesAndRowsOutsideTheDestinationWriteNothing) {
  std::mt19937 rng(22);
  Bitmap src = band(Src::k444, 8, 4, rng);
  Bitmap dst(0, 8, 2, {{32, 2}});
  const auto before = dst.planes[0];
  // An empty output range, a destination starting just under the last row, and one lying wholly
  // above row 0.
  const DTRect none{0, 0, 8, 0}, rows{0, 0, 8, 2}, below{0, 2, 8, 2}, above{0, -2, 8, 2};
  pixconv_YUV444PToARGB8888_scaled(src.ptr(), &none, &rows, 65536, 0, 1.0f, 0, dst.ptr());
  pixconv_YUV444PToARGB8888_scaled(src.ptr(), &rows, &below, 65536, 0, 1.0f, 0, dst.ptr());
  pixconv_YUV444PToARGB8888_scaled(src.ptr(), &rows, &above, 65536, 0, 1.0f, 0, dst.ptr());
  EXPECT_EQ(dst.planes[0], before);
}

TEST(ScaledConverters, DitherFollowsOutputRowAndDestinationColumn) {
  Bitmap src(0, 4, 8, {{4, 8}, {4, 8}, {4, 8}});
  std::fill(src.planes[0].begin(), src.planes[0].end(), 128);
  std::fill(src.planes[1].begin(), src.planes[1].end(), 128);
  std::fill(src.planes[2].begin(), src.planes[2].end(), 128);
  Bitmap dst(0, 6, 1, {{12, 1}});
  // Output row 5 lands in destination row 0, so the two candidate dither rows differ: the expected
  // one is 5 & 3 = 1.
  const DTRect out{0, 5, 6, 1}, at{0, 0, 6, 1};
  // The half step repeats source columns as 0, 0, 1, 1, 2, 2, so a dither taken from the source
  // column would not match.
  pixconv_YUV444PToRGB565FD_scaled(src.ptr(), &out, &at, 32768, 0, 1.0f, 0, dst.ptr());
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(dst.planes[0][2 * i] | dst.planes[0][2 * i + 1] << 8, rowDither(128, 128, 128, kMatrixA[5 & 3][i & 3]));
}

}  // namespace
