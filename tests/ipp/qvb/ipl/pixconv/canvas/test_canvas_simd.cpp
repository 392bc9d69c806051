// Vector row kernels against their scalar references, byte for byte: the
// error-diffusion row (table-driven carry chain on vectors) against the
// whole-word reference, over several rows sharing one error row, with clean,
// random and malformed error words; the plain word writers against the
// layout codecs. Widths cross the 4/8-pixel vector steps and the internal
// 256-pixel chunk.
#include <gtest/gtest.h>

#include "canvas_ref.h"
#include "qvb/ipl/pixconv/canvas/canvas_simd.h"

using namespace canvasref;
namespace k = qvcanvas::kernels;

namespace {

const int kWidths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 128, 255, 256, 257, 300, 611};

// Random working pixels, a third of the channels pushed near 255 so that
// the saturating add and the p >= 248 keys are exercised.
std::vector<uint8_t> pixels(int n, uint32_t seed) {
  auto v = randomBytes(size_t(n) * 4, seed);
  std::mt19937 rng(seed * 7 + 1);
  for (auto& b : v)
    if (rng() % 3 == 0) b |= 0xF8;
  return v;
}

}  // namespace

TEST(CanvasSimd, DiffusionRowEqualsWordReference) {
  enum ErrorRow { kZero, kWellFormed, kStray };
  for (int kind = 0; kind < 4; ++kind)
    for (int n : kWidths)
      for (ErrorRow er : {kZero, kWellFormed, kStray}) {
        SCOPED_TRACE(testing::Message() << "kind " << kind << " width " << n << " error row " << er);
        std::vector<uint32_t> err(n + 1, 0);
        std::mt19937 rng(n * 31 + kind);
        for (auto& e : err) e = er == kZero ? 0 : er == kWellFormed ? rng() & 0x07030700u : rng();
        std::vector<uint32_t> refErr = err;
        for (int row = 0; row < 3; ++row) {
          const auto src = pixels(n, uint32_t(n * 4 + row + 100 * kind));
          std::vector<uint8_t> out(2 * n, 0xAA), ref(2 * n, 0xAA);
          k::diffuseRowFast(kind, src.data(), n, err.data(), out.data());
          k::diffuseRowReference(kind, src.data(), n, refErr.data(), ref.data());
          ASSERT_EQ(out, ref) << "row " << row;
          ASSERT_EQ(err, refErr) << "row " << row;
        }
      }
}

// Every channel value with every carry the chain can bring: one pixel pair
// per value, the first pixel's error seeding the second's carry.
TEST(CanvasSimd, DiffusionAllChannelValues) {
  for (int kind = 0; kind < 4; ++kind) {
    const int n = 256 * 8;
    std::vector<uint8_t> src(size_t(n) * 4);
    for (int i = 0; i < n; ++i) {
      const int v = i / 8, lead = i % 8;
      src[4 * i] = 255;
      src[4 * i + 1] = uint8_t(lead == 0 ? 255 - v : v);
      src[4 * i + 2] = uint8_t(lead == 1 ? 255 - v : v);
      src[4 * i + 3] = uint8_t(v ^ (lead * 37));
    }
    for (uint32_t fill : {0u, 0x07030700u, 0x05020300u}) {
      std::vector<uint32_t> err(n + 1, fill), refErr(n + 1, fill);
      std::vector<uint8_t> out(2 * n), ref(2 * n);
      k::diffuseRowFast(kind, src.data(), n, err.data(), out.data());
      k::diffuseRowReference(kind, src.data(), n, refErr.data(), ref.data());
      ASSERT_EQ(out, ref) << "kind " << kind << " fill " << fill;
      ASSERT_EQ(err, refErr) << "kind " << kind << " fill " << fill;
    }
  }
}

TEST(CanvasSimd, WordWritersEqualCodecs) {
  const char* names[] = {"rgb565", "bgr565", "rgba8888", "bgra8888", "abgr8888", "argb8888"};
  for (int target = 0; target < 6; ++target)
    for (bool ayuv : {false, true})
      for (int n : kWidths) {
        SCOPED_TRACE(testing::Message() << names[target] << (ayuv ? " from AYUV" : " from ARGB") << " width " << n);
        const auto src = pixels(n, uint32_t(n + 1000 * target + ayuv));
        std::vector<uint8_t> out(4 * n + 4, 0x55), ref(4 * n + 4, 0x55);
        k::writeRowVector(target, ayuv, src.data(), n, out.data());
        k::writeRowReference(target, ayuv, src.data(), n, ref.data());
        ASSERT_EQ(out, ref);
      }
}

// Reader rows: each vector row against the per-pixel rule it implements,
// at even and odd first columns.
TEST(CanvasSimd, ReaderRowsEqualPerPixelRules) {
  for (int n : kWidths)
    for (int x0 : {0, 1, 2, 5}) {
      SCOPED_TRACE(testing::Message() << "width " << n << " x " << x0);
      const int span = 2 * (n + x0) + 2;
      const auto y = randomBytes(span, uint32_t(n + 17 * x0)), y1 = randomBytes(span, uint32_t(n + 3)),
                 c = randomBytes(span, uint32_t(n * 5 + x0));
      const auto src = randomBytes(4 * size_t(n), uint32_t(n + 99));
      std::vector<uint8_t> out(4 * size_t(n)), ref(4 * size_t(n));
      for (bool rgba : {false, true}) {
        if (rgba) qvcanvas::readWordRow<true>(src.data(), n, out.data());
        else qvcanvas::readWordRow<false>(src.data(), n, out.data());
        for (int i = 0; i < n; ++i) {
          const uint8_t* p = &src[4 * i];
          const uint32_t w = rgba ? word(p[3], p[0], p[1], p[2]) : word(p[3], p[2], p[1], p[0]);
          ASSERT_EQ(load32(&out[4 * i]), w) << (rgba ? "rgba " : "bgra ") << i;
        }
      }
      for (bool vFirst : {false, true}) {
        if (vFirst) qvcanvas::readSemiPlanarRow<true>(y.data(), c.data(), x0, n, out.data());
        else qvcanvas::readSemiPlanarRow<false>(y.data(), c.data(), x0, n, out.data());
        for (int i = 0; i < n; ++i) {
          const int x = x0 + i, k = x & ~1;
          const uint32_t w = vFirst ? word(255, y[x], c[k + 1], c[k]) : word(255, y[x], c[k], c[k + 1]);
          ASSERT_EQ(load32(&out[4 * i]), w) << (vFirst ? "vu " : "uv ") << i;
        }
      }
      qvcanvas::boxRow2(y.data() + 2 * x0, y1.data() + 2 * x0, c.data() + 2 * x0, n, out.data());
      for (int i = 0; i < n; ++i) {
        const int x = 2 * (x0 + i);
        const int m = (y[x] + y[x + 1] + y1[x] + y1[x + 1]) / 4;
        ASSERT_EQ(load32(&out[4 * i]), word(255, m, c[x], c[x + 1])) << "box " << i;
      }
    }
}
