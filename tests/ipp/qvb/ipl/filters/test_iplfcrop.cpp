// Crop and CircularCrop: catalogue rows, the request shift at a downscale,
// renders against ImageMagick (a rectangle inside and one past the picture),
// the ellipse mask against an analytic ellipse in both working modes at
// d = 1 and 2, the pass-through of small rectangles, and point mapping
// through a Crop + Rotate90 chain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "filter_chain.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"

namespace {

using qvtest::ChainSetup;
using qvtest::Words;

constexpr std::uint32_t kOwnCrop =
    qvtest::slotBit(qvtest::kSlotDestruct) | qvtest::slotBit(qvtest::kSlotSetParams) |
    qvtest::slotBit(qvtest::kSlotOnTransformCoordinate) |
    qvtest::slotBit(qvtest::kSlotOnSetViewport) | qvtest::slotBit(qvtest::kSlotOnRenderRequest);
constexpr std::uint32_t kOwnCircular = kOwnCrop | qvtest::slotBit(qvtest::kSlotOnPreRender) |
                                       qvtest::slotBit(qvtest::kSlotOnRenderResponse);

IPLFilter* makeCrop(IPLFilter* (*construct)(), IPLFCropParams p) {
  IPLFilter* f = construct();
  if (f) EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}

TEST(Crop, CatalogueRowsAndConstructSweep) {
  const qvtest::IplKindRow rows[] = {
      {"Crop", IPLFCrop_Construct, 0x544957EEu, "Crop", IPL_KIND_FILTER, 68, 1, 0, 0, 0, 0, 0xFF,
       kOwnCrop},
      {"CircularCrop", IPLFCircularCrop_Construct, 0x5449D3EEu, "CircularCrop", IPL_KIND_FILTER,
       68, 1, 0, 0, 0, 0, 0xFF, kOwnCircular},
  };
  for (const auto& r : rows) qvtest::expectKindRow(r);
  for (auto* construct : {IPLFCrop_Construct, IPLFCircularCrop_Construct})
    qvtest::expectConstructSweep(construct);
}

// (100, 50, 200, 100) under a downscale of 2: the input is asked for the
// rectangle moved by (50, 25), the viewport is 200 x 100.
TEST(Crop, OffsetsFollowTheDownscale) {
  IPLFilter* f = makeCrop(IPLFCrop_Construct, {100, 50, 200, 100});
  ASSERT_NE(f, nullptr);
  const Words got = qvtest::renderChain(ChainSetup{400, 200, 2}, {f});
  EXPECT_EQ(f->viewport.width, 200);
  EXPECT_EQ(f->viewport.height, 100);
  f->Destruct(f);
  ASSERT_EQ(got.width, 100);
  ASSERT_EQ(got.height, 50);
  for (int y = 0; y < got.height; ++y)
    for (int x = 0; x < got.width; ++x)
      ASSERT_EQ(got.at(x, y), qvtest::testPixel(50 + x, 25 + y)) << x << "," << y;
}

// Inside, past the right and bottom edges, and a zero size (the input's
// viewport, requests shifted): ImageMagick's part identical, the rest
// background.
TEST(Crop, MatchesImageMagickAndBackgroundBeyond) {
  QV_REQUIRE_PROGRAM("convert");
  const int w = 19, h = 13;
  const IPLFCropParams cases[] = {{3, 2, 10, 7}, {12, 8, 10, 10}, {0, 0, 19, 13}, {3, 2, 0, 0}};
  for (const IPLFCropParams& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) +
                 "x" + std::to_string(c.h));
    IPLFilter* f = makeCrop(IPLFCrop_Construct, c);
    ASSERT_NE(f, nullptr);
    const Words got = qvtest::renderChain(ChainSetup{w, h}, {f});
    f->Destruct(f);
    const int ow = c.w > 0 ? c.w : w, oh = c.h > 0 ? c.h : h;
    ASSERT_EQ(got.width, ow);
    ASSERT_EQ(got.height, oh);
    const int iw = std::min(ow, w - c.x), ih = std::min(oh, h - c.y);
    const std::string geometry = std::to_string(iw) + "x" + std::to_string(ih) + "+" +
                                 std::to_string(c.x) + "+" + std::to_string(c.y);
    const Words want =
        qvtest::imageMagick(qvtest::coordinatePicture(w, h), {"-crop", geometry}, iw, ih);
    ASSERT_EQ(want.px.size(), std::size_t(iw) * std::size_t(ih));
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x)
        ASSERT_EQ(got.at(x, y), x < iw && y < ih ? want.at(x, y) : 0u) << x << "," << y;
  }
}

// The analytic ellipse of the bounding rectangle at the render's scale: f <= 1
// inside. A pixel may disagree with it only where f crosses 1 within one
// pixel of it.
double ellipseValue(double px, double py, double cx, double cy, double rx, double ry) {
  const double dx = (px - cx) / rx, dy = (py - cy) / ry;
  return dx * dx + dy * dy;
}

TEST(CircularCrop, MasksAnEllipseInBothModes) {
  const std::uint32_t fills[2] = {0u, 0x80800000u};  // A, Y, U, V = 0, 0, 128, 128 in memory
  const std::uint32_t modes[2] = {IPL_MODE_MASK_32BIT, IPL_MODE_AYUV4444};
  const IPLFCropParams rects[] = {{4, 6, 40, 24}, {0, 0, 64, 64}, {10, 2, 23, 41}};
  for (int m = 0; m < 2; ++m)
    for (const int d : {1, 2})
      for (const IPLFCropParams& c : rects) {
        SCOPED_TRACE("mode " + std::to_string(modes[m]) + " d=" + std::to_string(d) + " rect " +
                     std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) +
                     "x" + std::to_string(c.h));
        IPLFilter* f = makeCrop(IPLFCircularCrop_Construct, c);
        ASSERT_NE(f, nullptr);
        const Words got = qvtest::renderChain(ChainSetup{64, 64, d == 1 ? 0 : d, modes[m]}, {f});
        f->Destruct(f);
        ASSERT_EQ(got.width, (c.w + d - 1) / d);
        ASSERT_EQ(got.height, (c.h + d - 1) / d);
        const double rx = (c.w / d) / 2, ry = (c.h / d) / 2;
        const double ox = c.x / d, oy = c.y / d, cx = ox + rx, cy = oy + ry;
        int inside = 0;
        for (int y = 0; y < got.height; ++y)
          for (int x = 0; x < got.width; ++x) {
            const int px = x + int(ox), py = y + int(oy);
            const bool kept = got.at(x, y) != fills[m];
            if (kept) {
              ++inside;
              EXPECT_EQ(got.at(x, y), qvtest::testPixel(px, py));
            }
            double lo = 1e9, hi = -1e9;
            for (const int ex : {-1, 1})
              for (const int ey : {-1, 1}) {
                const double v = ellipseValue(px + ex, py + ey, cx, cy, rx, ry);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
              }
            const bool boundary = lo <= 1.0 && hi >= 1.0;
            if (!boundary)
              EXPECT_EQ(kept, ellipseValue(px, py, cx, cy, rx, ry) <= 1.0) << x << "," << y;
          }
        EXPECT_NEAR(inside, M_PI * rx * ry, 0.15 * M_PI * rx * ry);
      }
}

// 10 pixels or less on a side: the input's viewport and no mask at all (the
// default all-zero block included).
TEST(CircularCrop, SmallRectanglesPassThrough) {
  const IPLFCropParams cases[] = {{0, 0, 0, 0}, {2, 3, 10, 40}, {2, 3, 40, 10}};
  for (const IPLFCropParams& c : cases) {
    IPLFilter* f = makeCrop(IPLFCircularCrop_Construct, c);
    ASSERT_NE(f, nullptr);
    const Words got = qvtest::renderChain(ChainSetup{30, 20}, {f});
    f->Destruct(f);
    ASSERT_EQ(got.width, 30);
    ASSERT_EQ(got.height, 20);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x) {
        const int sx = x + c.x, sy = y + c.y;
        const std::uint32_t want = sx < 30 && sy < 20 ? qvtest::testPixel(sx, sy) : 0u;
        ASSERT_EQ(got.at(x, y), want) << x << "," << y;
      }
  }
}

// An 11 x 400 rectangle at d = 6: a horizontal radius of 0 (squared radius
// 1, no shift found) beside a vertical radius of 33 whose shift is 6. Neither
// axis may be shifted then, else the vertical one stretches by 2^3 and the
// whole column is kept: here it is kept exactly where dy^2 < 33^2.
TEST(CircularCrop, TinyRadiusStretchesNeitherAxis) {
  IPLFilter* f = makeCrop(IPLFCircularCrop_Construct, {0, 0, 11, 400});
  ASSERT_NE(f, nullptr);
  const Words got = qvtest::renderChain(ChainSetup{11, 400, 6}, {f});
  f->Destruct(f);
  ASSERT_EQ(got.width, 2);
  ASSERT_EQ(got.height, 67);
  for (int y = 0; y < got.height; ++y) {
    const int dy = 33 - y;
    EXPECT_EQ(got.at(0, y) != 0u, dy * dy < 33 * 33) << y;
    EXPECT_EQ(got.at(1, y), 0u) << y;
  }
}

// A 40 x 30 source, Crop (5, 4, 20, 12), CircularCrop (2, 1, 16, 11), then
// Rotate90 code 1 (output 11 x 16). Hand-computed: the rotation maps (3, 7)
// to (y, SW - x) = (7, 11 - 3); the two crops add their origins.
TEST(Crop, PointMappingThroughCropAndRotation) {
  qvtest::TestNodeState src;
  src.response = qvtest::TestResponse::kCoordinates;
  src.sourceViewport = DTRect{0, 0, 40, 30};
  qvtest::CaptureState cap;
  IPLFilter* s = qvtest::makeTestFilter(&src, 0, IPL_MODE_MASK_32BIT);
  IPLFilter* crop = makeCrop(IPLFCrop_Construct, {5, 4, 20, 12});
  IPLFilter* circ = makeCrop(IPLFCircularCrop_Construct, {2, 1, 16, 11});
  IPLFilter* rot = IPLFRotate90_Construct();
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  ASSERT_TRUE(s && crop && circ && rot && sink);
  const IPLFRotate90Params cw{1};
  rot->SetParams(rot, &cw);
  IplEngine* e = nullptr;
  ASSERT_EQ(ipl_createEngine(&e), QVB_OK);
  ASSERT_EQ(ipl_connectPins(s, crop, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(crop, circ, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(circ, rot, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(rot, sink, 0), QVB_OK);
  const IplPoint p{3, 7};
  IplPoint out{};
  // Rotation alone.
  EXPECT_EQ(ipl_transformCoordinate(e, sink, rot, rot, &p, &out), QVB_OK);
  EXPECT_EQ(out.x, 7);
  EXPECT_EQ(out.y, 8);
  // Down to the source: + (2, 1) for the circular crop, + (5, 4) for the crop.
  EXPECT_EQ(ipl_transformCoordinate(e, sink, rot, s, &p, &out), QVB_OK);
  EXPECT_EQ(out.x, 14);
  EXPECT_EQ(out.y, 13);
  ipl_disconnectAllFilters(sink);
  ipl_destroyEngine(e);
  qvtest::destroyNodes({s, crop, circ, rot, sink});
}

}  // namespace
