// Exhaustive pins of the colour arithmetic header against the formulas
// written out literally in pixconv_ref.h, and of the vector row kernels
// against their scalar reference.
#include <gtest/gtest.h>

#include <random>

#include "pixconv_ref.h"
#include "qvb/ipl/pixconv/pixconv_color.h"
#include "qvb/ipl/pixconv/pixconv_optimized.h"

using namespace qvpix;

namespace {

// Compares channel by channel because the operands are two unrelated types, the header's Rgb and
// the reference's pxref::Rgb.
bool same(Rgb a, pxref::Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

TEST(ColorFormula, EveryInputMatchesTheLiteralFormulas) {
  // Mismatches are counted and checked once after the loops, so a wrong formula gives one failure
  // per counter and not millions of messages.
  long bad16 = 0, bad7 = 0, badTrunc = 0, badDiff = 0;
  long agree[3] = {0, 0, 0};
  for (int y = 0; y < 256; ++y)
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr) {
        const Rgb a = yccToRgbQ16(y, cb, cr), b = yccToRgbQ7(y, cb, cr), t = yccToRgbQ7Trunc(y, cb, cr);
        bad16 += !same(a, pxref::q16(y, cb, cr));
        bad7 += !same(b, pxref::q7(y, cb, cr));
        const int u = cb - 128, v = cr - 128;
        // The truncating form divides by 128 where a shift would round down. With v = -1 the red
        // term is (-179 + 63) / 128 = 0, while -116 >> 7 would be -1, so the two must not be
        // exchanged.
        const pxref::Rgb tr{pxref::clamp(y + (179 * v + 63) / 128), pxref::clamp(y - (91 * v + 44 * u + 63) / 128),
                            pxref::clamp(y + (226 * u + 63) / 128)};
        badTrunc += !same(t, tr);
        badDiff += std::abs(a.r - b.r) > 1 || std::abs(a.g - b.g) > 1 || std::abs(a.b - b.b) > 1;
        agree[0] += a.r == b.r;
        agree[1] += a.g == b.g;
        agree[2] += a.b == b.b;
      }
  EXPECT_EQ(bad16, 0);
  EXPECT_EQ(bad7, 0);
  EXPECT_EQ(badTrunc, 0);
  EXPECT_EQ(badDiff, 0) << "Q16 and Q7 differ by more than one level";
  // Agreement of the two formulas over all 2^24 inputs, per channel
  // (88.91 %, 84.63 %, 83.54 %).
  EXPECT_EQ(agree[0], 14917120);
  EXPECT_EQ(agree[1], 14199386);
  EXPECT_EQ(agree[2], 14015488);
}

TEST(ColorFormula, DitherFormsMatchTheLiteralFormulas) {
  long bad[4] = {0, 0, 0, 0};
  for (int y = 0; y < 256; ++y)
    for (int cb = 0; cb < 256; ++cb)
      for (int cr = 0; cr < 256; ++cr) {
        // Ties the dither value to the colour to keep the sweep at 2^24 steps. For fixed y and cb,
        // cr still runs through all 16 values; y = 1, cb = 2, cr = 3 gives 16 & 15 = 0.
        const int d = (y * 7 + cb * 3 + cr) & 15;
        bad[0] += mcuDither565(y, cb, cr, d) != pxref::mcuDither(y, cb, cr, d);
        bad[1] += rowDither565(y, cb, cr, d) != pxref::rowDither(y, cb, cr, d);
        bad[2] += rgbDither565(y, cb, cr, d) != pxref::rgbDither(y, cb, cr, d);
      }
  for (int y = 0; y < 256; ++y)
    for (int d = 0; d < 16; ++d) bad[3] += mcuGreyDither565(y, d) != pxref::mcuGreyDither(y, d);
  // Every dither value on a coarser grid of colours.
  for (int y = 0; y < 256; y += 3)
    for (int cb = 0; cb < 256; cb += 5)
      for (int cr = 0; cr < 256; cr += 7)
        for (int d = 0; d < 16; ++d) {
          // Adds to the same counters as the full sweep, so the expectations below cover both
          // passes. The grid has 86 * 52 * 37 colours, each with 16 dither values.
          bad[0] += mcuDither565(y, cb, cr, d) != pxref::mcuDither(y, cb, cr, d);
          bad[1] += rowDither565(y, cb, cr, d) != pxref::rowDither(y, cb, cr, d);
        }
  EXPECT_EQ(bad[0], 0);
  EXPECT_EQ(bad[1], 0);
  EXPECT_EQ(bad[2], 0);
  EXPECT_EQ(bad[3], 0);
}

TEST(ColorFormula, RgbToYcc) {
  // The greys must give exactly 128 in both chroma channels, and the luma of the three primaries
  // adds up to 76 + 150 + 29 = 255.
  struct Case {
    int r, g, b, y, u, v;
  } cases[] = {{0, 0, 0, 0, 128, 128},      {255, 255, 255, 255, 128, 128}, {255, 0, 0, 76, 85, 255},
               {0, 255, 0, 150, 44, 21},     {0, 0, 255, 29, 255, 107},     {128, 128, 128, 128, 128, 128}};
  for (const auto& c : cases) {
    const Ycc q = rgbToYcc(c.r, c.g, c.b);
    EXPECT_EQ(q.y, c.y) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(q.cb, c.u) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(q.cr, c.v) << c.r << "," << c.g << "," << c.b;
  }
}

// The vector kernels store exactly what the scalar rows store, for every
// length (tails included) and every dither phase.
template <class D, int SX>
void checkVectorRow(std::mt19937& rng) {
  std::vector<uint8_t> y(80), u(80), v(80);
  for (int n = 0; n <= 72; ++n) {
    for (auto* p : {&y, &u, &v})
      for (auto& b : *p) b = static_cast<uint8_t>(rng());
    // The dither row follows the length, so four successive lengths use all four rows of the
    // matrix.
    const int dr = n & 3;
    // Both buffers start with the same filler and the rows start at byte 1, an odd address offset.
    // Comparing the whole buffers therefore also catches a kernel that writes before its row or
    // past its end.
    std::vector<uint8_t> a(80 * D::kBytes + 8, 0x5A), b = a;
    rowKernel<D, SX>(y.data(), u.data(), v.data(), n, a.data() + 1, kDitherA[dr]);
    planarRow<D, SX>(y.data(), u.data(), v.data(), n, b.data() + 1, kDitherA[dr]);
    ASSERT_EQ(a, b) << "n=" << n << " SX=" << SX;
  }
}

TEST(VectorRows, EqualTheScalarReference) {
  // The fixed seed makes a failure repeatable. The generator is passed by reference, so each call
  // continues the sequence and gets fresh samples.
  std::mt19937 rng(7);
  for (int rep = 0; rep < 20; ++rep) {
    checkVectorRow<ToArgb<Formula::kQ16>, 0>(rng);
    checkVectorRow<ToArgb<Formula::kQ16>, 1>(rng);
    checkVectorRow<ToArgb<Formula::kQ7>, 0>(rng);
    checkVectorRow<ToArgb<Formula::kQ7>, 1>(rng);
    checkVectorRow<ToBgra<Formula::kQ7>, 1>(rng);
    checkVectorRow<ToRgba<Formula::kQ7>, 0>(rng);
    checkVectorRow<ToRgba<Formula::kQ7>, 1>(rng);
    checkVectorRow<ToRgb565Dither<kMcuDitherBias>, 1>(rng);
    checkVectorRow<ToRgb565Dither<kMcuGreyDitherBias>, 0>(rng);
    checkVectorRow<ToRgb565Dither<kRowDitherBias>, 0>(rng);
    checkVectorRow<ToRgb565Dither<kRowDitherBias>, 1>(rng);
  }
}

}  // namespace
