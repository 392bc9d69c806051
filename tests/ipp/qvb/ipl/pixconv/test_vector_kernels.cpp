// The vector block kernels against the scalar rows they must equal byte for
// byte: every (Y, Cb, Cr) input through each destination (the split Q16
// products and the carries of green are exact or they are not, value by
// value), and blocks of every shape, width, height, dither phase and
// stride, rows sharing chroma included, with the bytes around each row
// left untouched; the same for packed AYUV4444 and ARGB8888 rows.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "qvb/ipl/pixconv/pixconv_optimized.h"

using namespace qvpix;

namespace {

// Every colour input: for each chroma pair a 256-pixel row of every Y.
template <class D>
void checkEveryInput(const uint8_t (&matrix)[4][4]) {
  std::vector<uint8_t> y(256), u(256), v(256);
  for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> a(256 * D::kBytes), b(a.size());
  long bad = 0;
  for (int cb = 0; cb < 256; ++cb) {
    for (int cr = 0; cr < 256; ++cr) {
      std::fill(u.begin(), u.end(), static_cast<uint8_t>(cb));
      std::fill(v.begin(), v.end(), static_cast<uint8_t>(cr));
      const uint8_t* d = matrix[(cb + cr) & 3];
      rowKernel<D, 0>(y.data(), u.data(), v.data(), 256, a.data(), d);
      planarRow<D, 0>(y.data(), u.data(), v.data(), 256, b.data(), d);
      if (a != b && ++bad < 5) ADD_FAILURE() << "Cb=" << cb << " Cr=" << cr;
    }
  }
  EXPECT_EQ(bad, 0);
}

TEST(VectorKernels, EveryColourInputEqualsTheScalarReference) {
  checkEveryInput<ToArgb<Formula::kQ16>>(kDitherA);
  checkEveryInput<ToArgb<Formula::kQ7>>(kDitherA);
  checkEveryInput<ToBgra<Formula::kQ7>>(kDitherA);
  checkEveryInput<ToAyuv>(kDitherA);
  checkEveryInput<ToRgb565Dither<kMcuDitherBias>>(kDitherA);
  checkEveryInput<ToRgb565Dither<kMcuDitherBias>>(kDitherB);
  checkEveryInput<ToRgb565Dither<kMcuGreyDitherBias>>(kDitherA);
  checkEveryInput<ToRgb565Dither<kRowDitherBias>>(kDitherA);
  checkEveryInput<ToRgb565>(kDitherA);
}

// A block through planarBlock against planarRow row by row, with distinct
// plane strides and a destination stride wider than the rows.
template <class D, int SX, int SY>
void checkBlocks(std::mt19937& rng) {
  constexpr int kMaxW = 40, kMaxH = 6;
  const size_t ys = kMaxW + 3, us = kMaxW / 2 + 5, vs = kMaxW / 2 + 9;
  const size_t os = kMaxW * D::kBytes + 7;
  std::vector<uint8_t> y(ys * kMaxH), u(kMaxW * 2 * kMaxH), v(kMaxW * 2 * kMaxH);
  for (int n = 0; n <= kMaxW; ++n) {
    for (int rows = 1; rows <= kMaxH; ++rows) {
      for (auto* p : {&y, &u, &v})
        for (auto& s : *p) s = static_cast<uint8_t>(rng());
      const int phase = (n + rows) & 3;
      const auto& m = (n & 1) ? kDitherB : kDitherA;
      const uint8_t* rowsOf[4] = {m[phase], m[(phase + 1) & 3], m[(phase + 2) & 3], m[(phase + 3) & 3]};
      std::vector<uint8_t> a(os * kMaxH + 1, 0x5A), b = a;
      const PlanarBlock blk{y.data(),     u.data(), v.data(),
                            ys,           us,       vs,
                            a.data() + 1, os,       {rowsOf[0], rowsOf[1], rowsOf[2], rowsOf[3]}};
      planarBlock<D, SX, SY>(blk, n, rows);
      for (int r = 0; r < rows; ++r) {
        const size_t c = static_cast<size_t>(r >> SY);
        planarRow<D, SX>(y.data() + r * ys, u.data() + c * us, v.data() + c * vs, n, b.data() + 1 + r * os,
                         rowsOf[r & 3]);
      }
      ASSERT_EQ(a, b) << "n=" << n << " rows=" << rows << " SX=" << SX << " SY=" << SY;
    }
  }
}

template <class D>
void checkAllShapes(std::mt19937& rng) {
  checkBlocks<D, 0, 0>(rng);
  checkBlocks<D, 1, 0>(rng);
  checkBlocks<D, 0, 1>(rng);
  checkBlocks<D, 1, 1>(rng);
}

TEST(VectorKernels, BlocksEqualTheScalarRows) {
  std::mt19937 rng(11);
  checkAllShapes<ToArgb<Formula::kQ16>>(rng);
  checkAllShapes<ToArgb<Formula::kQ7>>(rng);
  checkAllShapes<ToBgra<Formula::kQ7>>(rng);
  checkAllShapes<ToRgba<Formula::kQ7>>(rng);
  checkAllShapes<ToAyuv>(rng);
  checkAllShapes<ToRgb565Dither<kMcuDitherBias>>(rng);
  checkAllShapes<ToRgb565Dither<kMcuGreyDitherBias>>(rng);
  checkAllShapes<ToRgb565Dither<kRowDitherBias>>(rng);
  checkAllShapes<ToRgb565>(rng);
}

// Packed AYUV4444 rows: every (Y, U, V) with a varying alpha, then every
// length up to 40 (tails included) on random pixels.
template <class D, bool KeepAlpha>
void checkPacked(std::mt19937& rng) {
  std::vector<uint8_t> s(256 * 4), a(256 * D::kBytes + 2), b(a.size());
  long bad = 0;
  for (int u = 0; u < 256; ++u) {
    for (int v = 0; v < 256; ++v) {
      for (int y = 0; y < 256; ++y) {
        s[4 * y] = static_cast<uint8_t>(y * 7 + u + v);
        s[4 * y + 1] = static_cast<uint8_t>(y);
        s[4 * y + 2] = static_cast<uint8_t>(u);
        s[4 * y + 3] = static_cast<uint8_t>(v);
      }
      const uint8_t* d = kDitherA[(u + v) & 3];
      packedRowKernel<D, KeepAlpha>(s.data(), 256, a.data(), d);
      ayuvRow<D, KeepAlpha>(s.data(), 256, b.data(), d);
      if (a != b && ++bad < 5) ADD_FAILURE() << "U=" << u << " V=" << v;
    }
  }
  EXPECT_EQ(bad, 0);
  for (int n = 0; n <= 40; ++n) {
    for (auto& x : s) x = static_cast<uint8_t>(rng());
    std::fill(a.begin(), a.end(), 0x5A);
    std::fill(b.begin(), b.end(), 0x5A);
    packedRowKernel<D, KeepAlpha>(s.data(), n, a.data() + 1, kDitherA[n & 3]);
    ayuvRow<D, KeepAlpha>(s.data(), n, b.data() + 1, kDitherA[n & 3]);
    ASSERT_EQ(a, b) << "n=" << n;
  }
}

// Packed ARGB8888 into dithered RGB565: every (R, G, B), then every length.
void checkArgb565(std::mt19937& rng) {
  using D = ToRgb565Dither<kRgbDitherBias>;
  std::vector<uint8_t> s(256 * 4), a(256 * 2 + 2), b(a.size());
  long bad = 0;
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g) {
      for (int x = 0; x < 256; ++x) {
        s[4 * x] = static_cast<uint8_t>(x + r);
        s[4 * x + 1] = static_cast<uint8_t>(r);
        s[4 * x + 2] = static_cast<uint8_t>(g);
        s[4 * x + 3] = static_cast<uint8_t>(x);
      }
      const uint8_t* d = kDitherA[(r + g) & 3];
      argbRowKernel<D>(s.data(), 256, a.data(), d);
      argbRow<D>(s.data(), 256, b.data(), d);
      if (a != b && ++bad < 5) ADD_FAILURE() << "R=" << r << " G=" << g;
    }
  }
  EXPECT_EQ(bad, 0);
  for (int n = 0; n <= 40; ++n) {
    for (auto& x : s) x = static_cast<uint8_t>(rng());
    std::fill(a.begin(), a.end(), 0x5A);
    std::fill(b.begin(), b.end(), 0x5A);
    argbRowKernel<D>(s.data(), n, a.data() + 1, kDitherA[n & 3]);
    argbRow<D>(s.data(), n, b.data() + 1, kDitherA[n & 3]);
    ASSERT_EQ(a, b) << "n=" << n;
  }
}

TEST(VectorKernels, PackedRowsEqualTheScalarReference) {
  std::mt19937 rng(5);
  checkPacked<ToArgb<Formula::kQ7>, true>(rng);
  checkPacked<ToBgra<Formula::kQ7>, true>(rng);
  checkPacked<ToRgba<Formula::kQ7>, true>(rng);
  checkPacked<ToRgb565Dither<kRowDitherBias>, false>(rng);
  checkArgb565(rng);
}

}  // namespace
