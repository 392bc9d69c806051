// The transforms on real pictures: libjpeg-turbo reads the quantised
// coefficients of photographs encoded at several qualities, our transforms
// turn them into planes at 1, 1/2, 1/4 and 1/8 size, and libjpeg-turbo's own
// decode (accurate integer transform) or a double-precision low-frequency
// reference says how close they are. Planes are compared, not RGB.
#include <gtest/gtest.h>


#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "support/jpeg_oracle.h"
#include "support/paths.h"

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Picture loadPpm(const std::string& path) {
  Picture p;
  const std::vector<uint8_t> f = qvtest::readFile(path);
  int maxval = 0, consumed = 0;
  if (std::sscanf(reinterpret_cast<const char*>(f.data()), "P6 %d %d %d%n", &p.width, &p.height, &maxval, &consumed) !=
      3)
    return {};
  const size_t start = static_cast<size_t>(consumed) + 1;
  p.rgb.assign(f.begin() + start, f.begin() + start + static_cast<size_t>(p.width) * p.height * 3);
  return p;
}

// A larger photograph-like picture: the shared photograph tiled with
// mirrored copies, plus fine noise, so that it has real texture at 512x384.
Picture corpusPicture(const Picture& src, int seed) {
  Picture p;
  p.width = 512;
  p.height = 384;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  uint32_t s = 0x9E3779B9u * static_cast<uint32_t>(seed + 1);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      int sx = x % (2 * src.width), sy = y % (2 * src.height);
      if (sx >= src.width) sx = 2 * src.width - 1 - sx;
      if (sy >= src.height) sy = 2 * src.height - 1 - sy;
      for (int c = 0; c < 3; ++c) {
        s = s * 1664525u + 1013904223u;
        const int v = src.rgb[(static_cast<size_t>(sy) * src.width + sx) * 3 + c] + static_cast<int>((s >> 29)) - 4;
        p.rgb[(static_cast<size_t>(y) * p.width + x) * 3 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
  return p;
}

// libjpeg-turbo's coefficients of one component.
using Component = qvtest::OracleCoefficients;

// The block our inverse transforms take: AC as coded, DC dequantised + 1028.
void libraryBlock(const Component& c, size_t block, int32_t* out) {
  const int16_t* b = &c.coef[block * 64];
  for (int i = 0; i < 64; ++i) out[i] = b[i];
  out[0] = b[0] * c.quant[0] + 1028;
}

// Plane of a component at 8 / scale samples per block.
std::vector<uint8_t> libraryPlane(const Component& c, int scale) {
  const int n = 8 / scale, stride = c.blocksWide * n;
  std::vector<uint8_t> plane(static_cast<size_t>(stride) * c.blocksHigh * n);
  uint16_t t8[64];
  uint32_t t4[16];
  qvbjpeg_preMultChenQuantization(c.quant, t8);
  qvbjpeg_preMultChen4x4(c.quant, t4);
  uint8_t q2[64];
  std::memcpy(q2, c.quant, 64);
  q2[0] = 1;  // the DC arrives dequantised
  for (int by = 0; by < c.blocksHigh; ++by)
    for (int bx = 0; bx < c.blocksWide; ++bx) {
      int32_t k[64];
      libraryBlock(c, static_cast<size_t>(by) * c.blocksWide + bx, k);
      uint8_t* o = &plane[static_cast<size_t>(by) * n * stride + bx * n];
      if (scale == 1) qvbjpeg_idct8x8(k, t8, o, stride);
      if (scale == 2) qvbjpeg_idct4x4(k, t4, o, stride);
      if (scale == 4) {
        k[9] = 0;  // quarter size uses DC and the first horizontal and vertical terms
        qvbjpeg_idct2x2(k, q2, o, stride);
      }
      if (scale == 8) *o = static_cast<uint8_t>(std::min(255, std::max(0, k[0] >> 3)));
    }
  return plane;
}

// Double-precision n-point inverse transform of the low n x n frequencies
// ((1,1) left out at n = 2, as the quarter path does).
std::vector<uint8_t> referencePlane(const Component& c, int scale) {
  const int n = 8 / scale, stride = c.blocksWide * n;
  const double pi = 3.14159265358979323846;
  std::vector<uint8_t> plane(static_cast<size_t>(stride) * c.blocksHigh * n);
  for (int by = 0; by < c.blocksHigh; ++by)
    for (int bx = 0; bx < c.blocksWide; ++bx) {
      const int16_t* b = &c.coef[(static_cast<size_t>(by) * c.blocksWide + bx) * 64];
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          double s = 0;
          for (int v = 0; v < n; ++v)
            for (int u = 0; u < n; ++u) {
              if (n == 2 && u == 1 && v == 1) continue;
              s += (u ? 1 : std::sqrt(0.5)) * (v ? 1 : std::sqrt(0.5)) * b[8 * v + u] * c.quant[8 * v + u] *
                   std::cos((2 * x + 1) * u * pi / (2 * n)) * std::cos((2 * y + 1) * v * pi / (2 * n));
            }
          const long r = std::lround(s / 4 + 128);
          plane[static_cast<size_t>(by * n + y) * stride + bx * n + x] =
              static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
        }
    }
  return plane;
}

struct Diff {
  int max = 0;
  double psnr = 0;
};

// Our plane (stride `stride`) against the first channel of an interleaved
// oracle image, over the oracle's size.
Diff compare(const std::vector<uint8_t>& ours, int stride, const qvtest::OracleImage& ref) {
  std::vector<uint8_t> a, b;
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      a.push_back(ours[static_cast<size_t>(y) * stride + x]);
      b.push_back(ref.pixels[(static_cast<size_t>(y) * ref.width + x) * ref.components]);
    }
  return {qvtest::maxAbsDiff(a.data(), b.data(), a.size()), qvtest::psnr(a.data(), b.data(), a.size())};
}

Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return {qvtest::maxAbsDiff(a.data(), b.data(), a.size()), qvtest::psnr(a.data(), b.data(), a.size())};
}

class TransformOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Picture src = loadPpm(qvtest::testdataPath("jpeg-peer/testorig.ppm"));
    ASSERT_GT(src.width, 0);
    pictures_ = {src, corpusPicture(src, 0)};
  }
  static std::vector<Picture> pictures_;
};
std::vector<Picture> TransformOracle::pictures_;

TEST_F(TransformOracle, LumaPlanesAgainstLibjpegTurbo) {
  for (const Picture& pic : pictures_) {
    for (int quality : {5, 10, 25, 50, 75, 90, 95, 100}) {
      const std::vector<uint8_t> jpeg = qvtest::oracleEncode(pic.rgb, pic.width, pic.height, 3, quality);
      ASSERT_FALSE(jpeg.empty());
      const std::vector<Component> comps = qvtest::oracleCoefficients(jpeg);
      ASSERT_EQ(comps.size(), 3u);
      const Component& y = comps[0];
      for (int scale : {1, 2, 4, 8}) {
        const qvtest::OracleImage ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kYcc, scale);
        ASSERT_TRUE(ref.error.empty()) << ref.error;
        const std::vector<uint8_t> ours = libraryPlane(y, scale);
        const Diff d = compare(ours, y.blocksWide * 8 / scale, ref);
        SCOPED_TRACE("quality " + std::to_string(quality) + " scale 1/" + std::to_string(scale));
        if (scale == 8) {
          EXPECT_EQ(d.max, 0);
        } else if (scale == 1) {  // measured: max 2, PSNR 57.4 dB and up
          EXPECT_LE(d.max, 2);
          EXPECT_GE(d.psnr, 54.0);
        } else {
          // A different filter from libjpeg-turbo's scaled transforms: only
          // a floor here; the reference below holds the real bound.
          EXPECT_GE(d.psnr, 30.0);
        }
      }
    }
  }
}

TEST_F(TransformOracle, ReducedSizesAgainstLowFrequencyReference) {
  // Every component, coarse qualities included: the 4x4 table's 32-bit
  // entries keep large quantisers right.
  for (const Picture& pic : pictures_) {
    for (int quality : {5, 10, 25, 50, 90}) {
      const std::vector<uint8_t> jpeg = qvtest::oracleEncode(pic.rgb, pic.width, pic.height, 3, quality);
      const std::vector<Component> comps = qvtest::oracleCoefficients(jpeg);
      ASSERT_EQ(comps.size(), 3u);
      for (size_t ci = 0; ci < comps.size(); ++ci) {
        SCOPED_TRACE("quality " + std::to_string(quality) + " component " + std::to_string(ci));
        const Diff half = compare(libraryPlane(comps[ci], 2), referencePlane(comps[ci], 2));
        EXPECT_LE(half.max, 5);  // measured: 5 at quality 5, else 4 and below
        EXPECT_GE(half.psnr, 45.0);
        const Diff quarter = compare(libraryPlane(comps[ci], 4), referencePlane(comps[ci], 4));
        EXPECT_LE(quarter.max, 1);
      }
    }
  }
}

}  // namespace

