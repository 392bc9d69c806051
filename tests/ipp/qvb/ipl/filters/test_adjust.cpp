// The Adjust filter: its catalogue row and parameter rules, the fit, centre
// and zoom numbers, the pass-through, the resampling against a per-pixel
// loop of the formulas written here without a line buffer (both methods,
// magnifying and reducing, single tile and 128 x 16 tiles) and against a
// double-precision bilinear, the request window over a zoom and pan sweep,
// the coordinate mapping, and the pan delta against the renders it predicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"
#include "support/ipl_picture_source.h"
#include "support/ipl_test_nodes.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using qvtest::CaptureState;
using qvtest::PictureState;
using qvtest::slotBit;
using P = IPLFAdjustParams;

IPLFAdjust* rec(IPLFilter* f) { return reinterpret_cast<IPLFAdjust*>(f); }

TEST(IplFAdjust, CatalogueRow) {
  const uint32_t own = slotBit(qvtest::kSlotDestruct) | slotBit(qvtest::kSlotSetParams) |
                       slotBit(qvtest::kSlotOnTransformCoordinate) |
                       slotBit(qvtest::kSlotOnModifyViewport) | slotBit(qvtest::kSlotOnPreRender) |
                       slotBit(qvtest::kSlotOnRenderRequest) |
                       slotBit(qvtest::kSlotOnRenderResponse) | slotBit(qvtest::kSlotOnPostRender);
  qvtest::expectKindRow({"adjust", IPLFAdjust_Construct, 0xB4C19C53u, "Adjust", IPL_KIND_FILTER,
                         0x115C, 1, 1, 0, 1, 0, 0xFF, own});
}

TEST(IplFAdjust, SetParamsRefusesStretchWithCentreOrZoomAndNormalisesTheRest) {
  struct Case {
    P in;
    DRESULT r;
    P stored;  // what is in force afterwards (the previous block when refused)
    int mirror;
  };
  const P prev{1, 1, 150, 10, 20, 3};
  const Case cases[] = {
      {{0, 1, 0, 0, 0, 2}, QVB_E_BAD_ARG, prev, 0},
      {{0, 0, 120, 0, 0, 2}, QVB_E_BAD_ARG, prev, 0},
      {{0, 0, 0, 5, 6, 3}, QVB_OK, {0, 0, 0, 5, 6, 3}, 1},
      {{1, 0, -40, 0, 0, 2}, QVB_OK, {1, 0, 0, 0, 0, 2}, 0},
      {{1, 1, 100, 250000, -100001, 2}, QVB_OK, {1, 1, 100, 100000, -100000, 2}, 0},
      {{2, 0, 300, 0, 0, 2}, QVB_OK, {1, 0, 300, 0, 0, 2}, 0},
  };
  for (const Case& c : cases) {
    IPLFilter* f = IPLFAdjust_Construct();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->SetParams(f, &prev), QVB_OK);
    f->UnsetFlag(f, IPL_FLAG_CHANGED);
    EXPECT_EQ(f->SetParams(f, &c.in), c.r);
    const P* s = static_cast<const P*>(f->params);
    EXPECT_EQ(std::memcmp(s, &c.stored, sizeof(P)), 0) << "fit " << c.in.fit << " zoom " << c.in.zoom;
    EXPECT_EQ(f->mirrorEdges, c.mirror);
    EXPECT_EQ((f->GetFlags(f) & IPL_FLAG_CHANGED) != 0, c.r == QVB_OK);
    f->Destruct(f);
  }
  IPLFilter* f = IPLFAdjust_Construct();
  const P defaults{1, 0, 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(f->params, &defaults, sizeof(P)), 0);
  f->Destruct(f);
}

// ---- A picture through the Adjust filter into a capture sink ------------------

struct Graph {
  IplEngine* e = nullptr;
  PictureState pic;
  CaptureState cap;
  IPLFilter* src = nullptr;
  IPLFilter* adj = nullptr;
  IPLFilter* sink = nullptr;

  Graph(int pw, int ph, int ow, int oh, const P& p, uint32_t seed = 0, bool smooth = false) {
    pic.width = pw;
    pic.height = ph;
    // Seed 0: no pixels, for tests that run the set-up passes only.
    if (seed != 0) pic.pixels.resize(size_t(pw) * size_t(ph));
    std::mt19937 rng(seed);
    for (int y = 0; seed != 0 && y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        uint32_t v = rng();
        if (smooth)  // gentle gradients with a little noise
          v = 0xFFu | uint32_t((x * 255 / std::max(pw - 1, 1)) ^ (v & 7)) << 8 |
              uint32_t((y * 255 / std::max(ph - 1, 1)) ^ ((v >> 3) & 7)) << 16 |
              uint32_t(((x + y) * 127 / std::max(pw + ph, 1)) + ((v >> 6) & 7)) << 24;
        pic.pixels[size_t(y) * pw + x] = v;
      }
    cap.wantWidth = ow;
    cap.wantHeight = oh;
    // Allocation failures (the sweep) leave ok false; tests assert on it.
    if (ipl_createEngine(&e) != QVB_OK) e = nullptr;
    src = qvtest::makePictureSource(&pic);
    adj = IPLFAdjust_Construct();
    sink = qvtest::makeCaptureSink(&cap);
    ok = e && src && adj && sink && adj->SetParams(adj, &p) == QVB_OK;
    if (!ok) return;
    ipl_connectPins(src, adj, 0);
    ipl_connectPins(adj, sink, 0);
  }
  bool ok = false;
  ~Graph() {
    if (sink) ipl_disconnectAllFilters(sink);
    qvtest::destroyNodes({src, adj, sink});
    ipl_destroyEngine(e);
  }
  DRESULT render(uint32_t twLog2 = 7, uint32_t thLog2 = 4) {
    return ipl_render(e, sink, twLog2, thLog2, IPL_ENGINE_QUALITY_FINE);
  }
  // The set-up passes without pixels (scaling logic, pre- and post-render),
  // through the coordinate mapping; the output point is returned.
  IplPoint setUp(IplPoint at = {0, 0}) {
    IplPoint out{};
    EXPECT_EQ(ipl_transformCoordinate(e, sink, adj, adj, &at, &out), QVB_OK);
    return out;
  }
  void setPan(int32_t x, int32_t y) {
    P p = *static_cast<const P*>(adj->params);
    p.panX = x;
    p.panY = y;
    ASSERT_EQ(adj->SetParams(adj, &p), QVB_OK);
  }
  IPLFAdjust* a() const { return rec(adj); }
};

TEST(IplFAdjust, FitCentreAndZoomNumbers) {
  struct Case {
    int pw, ph, ow, oh;
    P p;
    DTRect viewport;
  };
  const Case cases[] = {
      {2000, 1000, 320, 480, {1, 0, 0, 0, 0, 2}, {0, 0, 320, 160}},
      {2000, 1000, 320, 480, {1, 1, 0, 0, 0, 2}, {0, 160, 320, 160}},
      {2000, 1000, 320, 480, {1, 1, 200, 0, 0, 2}, {0, 80, 320, 320}},
      {2000, 1000, 320, 480, {0, 0, 0, 0, 0, 2}, {0, 0, 320, 480}},
      {1000, 2000, 480, 320, {1, 1, 0, 0, 0, 2}, {160, 0, 160, 320}},
      {1000, 2000, 480, 320, {1, 1, 1000, 0, 0, 2}, {0, 0, 480, 320}},
      {999, 333, 640, 480, {1, 1, 0, 0, 0, 2}, {0, 134, 640, 213}},
  };
  for (const Case& c : cases) {
    Graph g(c.pw, c.ph, c.ow, c.oh, c.p);
    ASSERT_EQ(ipl_runScalingLogic(g.e, g.sink), QVB_OK);
    const DTRect v = g.adj->viewport;
    EXPECT_TRUE(v.x == c.viewport.x && v.y == c.viewport.y && v.width == c.viewport.width &&
                v.height == c.viewport.height)
        << c.pw << "x" << c.ph << " into " << c.ow << "x" << c.oh << " zoom " << c.p.zoom
        << ": got " << v.x << "," << v.y << " " << v.width << "x" << v.height;
  }
}

TEST(IplFAdjust, EmptySizesAndOutOfRangeScalesAreRefused) {
  Graph g(300, 10, 100, 1, P{1, 1, 100, 0, 0, 2});
  // Empty viewports reach the slots only through direct calls.
  g.adj->viewport = DTRect{0, 0, 0, 10};
  EXPECT_EQ(g.adj->OnModifyViewport(g.adj), QVB_E_EMPTY_VIEWPORT);
  g.adj->scaledViewport = DTRect{0, 0, 0, 5};
  EXPECT_EQ(g.adj->OnPreRender(g.adj, g.adj->consumerPin, g.adj->pins), QVB_E_EMPTY_VIEWPORT);
  // F = ratio / zoom above 255.0 (ratio 300 at d = 1, zoom 100).
  g.adj->scaledViewport = DTRect{0, 0, 1, 1};
  g.adj->pins[0].scale = IPL_SCALE_ONE;
  EXPECT_EQ(g.adj->OnPreRender(g.adj, g.adj->consumerPin, g.adj->pins), QVB_E_BAD_ARG);
  EXPECT_EQ(g.adj->OnPostRender(g.adj), QVB_OK);
  // Method 4 when reducing.
  Graph m(200, 100, 150, 75, P{1, 0, 0, 0, 0, 4}, 1);
  EXPECT_EQ(m.render(), QVB_E_BAD_ARG);
}

// The response slot, wrapped to see whether the block was handed on.
IplRenderResponseFn gAdjustResponse;
int gCopies = 0;
DRESULT watchResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest* pins) {
  const DRESULT r = gAdjustResponse(f, out, pins);
  if (out && out->data != pins[0].data) ++gCopies;
  return r;
}

TEST(IplFAdjust, UnitStepsPassTheBlockThroughWithTheRequestMoved) {
  Graph g(320, 160, 320, 480, P{1, 1, 100, 0, 0, 2}, 1);
  gAdjustResponse = g.adj->OnRenderResponse;
  g.adj->OnRenderResponse = watchResponse;
  gCopies = 0;
  ASSERT_EQ(g.render(), QVB_OK);
  EXPECT_EQ(g.a()->identity, 1);
  EXPECT_EQ(gCopies, 0);
  EXPECT_EQ(g.a()->originY, 160);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 320; ++x) {
      const uint32_t want = (y >= 160 && y < 320) ? g.pic.at(x, y - 160) : 0u;
      ASSERT_EQ(g.cap.at(x, y), want) << x << "," << y;
    }
  // The request mapping alone: moved by (-originX, -originY).
  g.adj->consumerPin->rect = DTRect{40, 200, 128, 16};
  ASSERT_EQ(g.adj->OnRenderRequest(g.adj, g.adj->pins), QVB_OK);
  const DTRect in = g.adj->pins[0].rect;
  EXPECT_TRUE(in.x == 40 && in.y == 40 && in.width == 128 && in.height == 16);
}

// ---- The per-pixel loop of the formulas (no line buffer, no lanes) -------------

int channel(uint32_t w, int k) { return int((w >> (8 * k)) & 255u); }
int floorShift8(int v) { return v >= 0 ? v >> 8 : -((-v + 255) >> 8); }
int lerpC(int a, int b, int w) { return std::clamp(a + floorShift8((b - a) * w), 0, 255); }

int64_t positionOf(int32_t base, uint32_t step, int64_t start, int64_t x) {
  return (int64_t(base) << 16) + int64_t(step >> 4) * (((x * 1024) - start) / 64 -
                                                        ((((x * 1024) - start) % 64) < 0 ? 1 : 0));
}

// The expected capture: background outside the Adjust filter's viewport,
// inside it each pixel from its taps on the picture (d = 1), clamped into
// the picture.
std::vector<uint32_t> expectedCapture(const Graph& g) {
  const IPLFAdjust* a = g.a();
  const DTRect v = g.adj->scaledViewport;
  const int method = static_cast<const P*>(g.adj->params)->method;
  const bool magnify = a->stepX < 0x10000u && a->stepY < 0x10000u;
  const bool bilinear = magnify || method == 3;
  std::vector<uint32_t> out(size_t(g.cap.width) * size_t(g.cap.height), 0);
  // The picture as the source delivers it at the engine's downscale d.
  const int d = int(g.adj->pins[0].invScale >> 16);
  const DTRect in = g.src->scaledViewport;
  PictureState pic;
  pic.width = in.width;
  pic.height = in.height;
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) pic.pixels.push_back(qvtest::scaledPixel(g.pic, d, x, y));
  auto clampX = [&](int64_t t) { return int(std::clamp<int64_t>(t, 0, pic.width - 1)); };
  auto clampY = [&](int64_t t) { return int(std::clamp<int64_t>(t, 0, pic.height - 1)); };
  for (int Y = std::max(v.y, 0); Y < std::min(v.y + v.height, g.cap.height); ++Y)
    for (int X = std::max(v.x, 0); X < std::min(v.x + v.width, g.cap.width); ++X) {
      const int64_t px = positionOf(a->baseX, a->stepX, a->startX, X);
      const int64_t py = positionOf(a->baseY, a->stepY, a->startY, Y);
      const int x0 = clampX(px >> 16), y0 = clampY(py >> 16);
      const int x1 = clampX(bilinear ? (px >> 16) + 1 : (px + a->stepX / 2) >> 16);
      const int y1 = clampY(bilinear ? (py >> 16) + 1 : (py + a->stepY / 2) >> 16);
      const int wx = int((px >> 8) & 255), wy = int((py >> 8) & 255);
      uint32_t word = 0;
      for (int k = 0; k < 4; ++k) {
        const int p00 = channel(pic.at(x0, y0), k), p10 = channel(pic.at(x1, y0), k);
        const int p01 = channel(pic.at(x0, y1), k), p11 = channel(pic.at(x1, y1), k);
        const int c = bilinear ? lerpC(lerpC(p00, p10, wx), lerpC(p01, p11, wx), wy)
                               : (p00 + p10 + p01 + p11) >> 2;
        word |= uint32_t(c) << (8 * k);
      }
      out[size_t(Y) * g.cap.width + X] = word;
    }
  return out;
}

struct ResampleCase {
  const char* label;
  int pw, ph, ow, oh;
  P p;
};
const ResampleCase kResampleCases[] = {
    {"magnify 2.5x", 64, 48, 160, 120, {1, 0, 0, 0, 0, 2}},
    {"magnify 7x", 20, 15, 140, 105, {1, 0, 0, 0, 0, 3}},
    {"magnify 1.08x, odd widths", 97, 71, 105, 77, {1, 0, 0, 0, 0, 2}},
    {"reduce 1.6 average", 256, 192, 160, 120, {1, 0, 0, 0, 0, 2}},
    {"reduce 1.9 bilinear", 300, 190, 158, 100, {1, 1, 0, 0, 0, 3}},
    {"stretch mixed", 100, 50, 70, 90, {0, 0, 0, 0, 0, 2}},
    {"zoom 250 panned bilinear", 200, 150, 160, 120, {1, 1, 250, 30000, -50000, 3}},
    {"zoom 130 panned average", 400, 300, 160, 120, {1, 1, 130, -70000, 90000, 2}},
};

TEST(IplFAdjust, ResamplingMatchesTheFormulasOnEveryTiling) {
  for (const ResampleCase& c : kResampleCases) {
    SCOPED_TRACE(c.label);
    Graph g(c.pw, c.ph, c.ow, c.oh, c.p, 7);
    ASSERT_EQ(g.render(14, 14), QVB_OK);
    const std::vector<uint32_t> whole = g.cap.pixels;
    ASSERT_EQ(g.render(7, 4), QVB_OK);
    EXPECT_EQ(g.cap.pixels, whole) << "128 x 16 tiles differ from one tile";
    const std::vector<uint32_t> want = expectedCapture(g);
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); ++i) bad += want[i] != g.cap.pixels[i];
    EXPECT_EQ(bad, 0u) << "pixels off the formulas";
  }
}

TEST(IplFAdjust, BilinearStaysWithinOneLevelOfDoublePrecision) {
  for (const ResampleCase& c : kResampleCases) {
    if (c.p.method != 3 && !(c.ow > c.pw)) continue;
    SCOPED_TRACE(c.label);
    Graph g(c.pw, c.ph, c.ow, c.oh, c.p, 11);
    ASSERT_EQ(g.render(), QVB_OK);
    const IPLFAdjust* a = g.a();
    const DTRect v = g.adj->scaledViewport;
    double worst = 0;
    for (int Y = v.y; Y < v.y + v.height; ++Y)
      for (int X = v.x; X < v.x + v.width; ++X) {
        // The same positions, taken to the 8-bit weights' resolution.
        const double fx = double(positionOf(a->baseX, a->stepX, a->startX, X) >> 8) / 256.0;
        const double fy = double(positionOf(a->baseY, a->stepY, a->startY, Y) >> 8) / 256.0;
        const double x0 = std::floor(fx), y0 = std::floor(fy);
        const double ax = fx - x0, ay = fy - y0;
        auto px = [&](double x, double y, int k) {
          return double(channel(g.pic.at(int(std::clamp(x, 0.0, g.pic.width - 1.0)),
                                         int(std::clamp(y, 0.0, g.pic.height - 1.0))),
                                k));
        };
        for (int k = 0; k < 4; ++k) {
          const double top = px(x0, y0, k) * (1 - ax) + px(x0 + 1, y0, k) * ax;
          const double bottom = px(x0, y0 + 1, k) * (1 - ax) + px(x0 + 1, y0 + 1, k) * ax;
          const double want = top * (1 - ay) + bottom * ay;
          // The Part's blends truncate twice: the result lies in
          // (want - 2, want], i.e. 0 or 1 below want taken down to a level.
          const int got = channel(g.cap.at(X, Y), k);
          const int below = int(std::floor(want + 1e-9)) - got;
          ASSERT_TRUE(below == 0 || below == 1) << X << "," << Y << " want " << want << " got " << got;
          worst = std::max(worst, std::fabs(want - got));
        }
      }
    std::printf("[ adjust   ] %s: largest difference from double precision %.3f\n", c.label, worst);
  }
}

// ---- Pans ----------------------------------------------------------------------

// A 2000 x 1000 picture on a 1000 x 1000 screen at zoom 200: 1:1, E = 1000.
TEST(IplFAdjust, FullPanMovesByHalfTheOverflow) {
  for (int32_t pan : {100000, -100000}) {
    Graph g(2000, 1000, 1000, 1000, P{1, 1, 200, 0, 0, 2});
    g.setUp();
    const int32_t centred = g.a()->originX;
    EXPECT_EQ(g.a()->pictureWidth - g.a()->outWidth, 1000);
    g.setPan(pan, 0);
    g.setUp();
    EXPECT_NEAR(g.a()->originX - centred, pan > 0 ? 500 : -500, 1) << pan;
  }
}

// Zoom 200 with the pan at 0 and at both ends: the source window starts at
// the centred offset or at the picture's edge, never past it. A 16 x 12
// picture on 8 x 6 is 1:1 (the pass-through), on 16 x 12 magnified twice
// (even output pixels fall on source pixels). The full pans' own offsets
// overshoot the edges by 0.01 pixel, and -100000 rounds a whole pixel
// further: the window is held on the picture.
TEST(IplFAdjust, ZoomedFullPansPutTheWindowOnThePicturesEdges) {
  struct Case {
    int ow, oh;
    int32_t panX, panY;
    int x0, y0;  // the window's first source pixel
  };
  const Case cases[] = {
      {8, 6, 0, 0, 4, 2},           {8, 6, 100000, 100000, 0, 0},
      {8, 6, -100000, -100000, 8, 6}, {8, 6, 100000, -100000, 0, 6},
      {16, 12, 0, 0, 4, 3},         {16, 12, 100000, 100000, 0, 0},
      {16, 12, -100000, -100000, 8, 6}, {16, 12, -100000, 100000, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ow << "x" << c.oh << " pan " << c.panX << "," << c.panY);
    Graph g(16, 12, c.ow, c.oh, P{1, 1, 200, c.panX, c.panY, 3}, 3);
    ASSERT_TRUE(g.ok);
    ASSERT_EQ(g.render(), QVB_OK);
    const bool oneToOne = c.ow == 8;
    ASSERT_EQ(g.a()->identity, oneToOne ? 1 : 0);
    g.adj->consumerPin->rect = DTRect{0, 0, c.ow, c.oh};
    ASSERT_EQ(g.adj->OnRenderRequest(g.adj, g.adj->pins), QVB_OK);
    const DTRect in = g.adj->pins[0].rect;
    EXPECT_EQ(in.x, c.x0);
    EXPECT_EQ(in.y, c.y0);
    // Sub-pixel: the first output pixel sits on that source pixel exactly.
    if (!oneToOne) {
      EXPECT_EQ(positionOf(g.a()->baseX, g.a()->stepX, g.a()->startX, 0), int64_t(c.x0) << 16);
      EXPECT_EQ(positionOf(g.a()->baseY, g.a()->stepY, g.a()->startY, 0), int64_t(c.y0) << 16);
    }
    int wrong = 0;
    const int k = oneToOne ? 1 : 2;
    for (int y = 0; y < c.oh; y += k)
      for (int x = 0; x < c.ow; x += k)
        if (g.cap.at(x, y) != g.pic.at(c.x0 + x / k, c.y0 + y / k) && wrong++ < 3)
          ADD_FAILURE() << "output " << x << "," << y;
    EXPECT_EQ(wrong, 0);
  }
}

// For many overflows and pans: the shift of the next render equals the
// returned delta, and the even flag never gives an odd one.
TEST(IplFAdjust, PanDeltaIsTheShiftTheWrittenBackPanGives) {
  struct View {
    int pw, ph, ow, oh, zoom;
  };
  const View views[] = {{2160, 1080, 1080, 1080, 200}, {2000, 1500, 1080, 1920, 1000},
                        {4000, 3000, 1080, 1920, 20000}, {640, 480, 333, 222, 157}};
  const int32_t wanted[][2] = {{1848, 0},       {-3000, 77},   {100000, -100000}, {12345, 54321},
                               {-99999, 99999}, {5, -5},        {0, 0}};
  int checked = 0;
  for (const View& v : views)
    for (int32_t current : {0, 1848, -40000, 99999})
      for (const auto& w : wanted)
        for (int32_t even : {0, 1}) {
          Graph g(v.pw, v.ph, v.ow, v.oh, P{1, 1, v.zoom, current, -current, 2});
          g.setUp();
          const IplPoint before{g.a()->originX, g.a()->originY};
          int32_t pan[2] = {w[0], w[1]};
          int32_t delta[2] = {99, 99};
          ASSERT_EQ(IPLFAdjust_GetPanDelta(g.adj, pan, delta, even), QVB_OK);
          for (int k = 0; k < 2; ++k) {
            const int64_t e = k ? g.a()->pictureHeight - g.a()->outHeight
                                : g.a()->pictureWidth - g.a()->outWidth;
            if (e <= 0) {
              EXPECT_EQ(delta[k], 0);
              EXPECT_EQ(pan[k], w[k]) << "a fitting axis keeps its pan word";
            }
            if (even) EXPECT_EQ(delta[k] % 2, 0) << "E " << e << " cur " << current << " want " << w[k] << " pan " << pan[k];
            EXPECT_LE(std::abs(pan[k]), 100000);
          }
          g.setPan(pan[0], pan[1]);
          g.setUp();
          EXPECT_EQ(g.a()->originX - before.x, delta[0]) << v.pw << " zoom " << v.zoom << " pan "
                                                           << current << " -> " << w[0];
          EXPECT_EQ(g.a()->originY - before.y, delta[1]);
          ++checked;
        }
  EXPECT_GT(checked, 0);
}

// A view panned by moving the last picture by the delta (what the pan cache
// of a sink does) against a full render at the stored pan.
TEST(IplFAdjust, PannedViewEqualsAFullRenderAtTheStoredPan) {
  struct Case {
    int pw, ph, ow, oh, zoom;
    int32_t want[2];
    int32_t even;
  };
  const Case cases[] = {
      {2160, 1080, 1080, 540, 200, {1848, 0}, 0},      // the seam of the Part's truncation
      {2160, 1080, 1080, 540, 200, {-20011, 0}, 1},
      {800, 600, 400, 300, 200, {30000, -45000}, 0},
      {800, 600, 400, 300, 150, {30000, -45000}, 1},  // resampled
      {800, 600, 400, 300, 313, {-7000, 12000}, 0},   // resampled
  };
  for (const Case& c : cases) {
    Graph g(c.pw, c.ph, c.ow, c.oh, P{1, 1, c.zoom, 0, 0, 3}, 5, true);
    ASSERT_EQ(g.render(), QVB_OK);
    const std::vector<uint32_t> first = g.cap.pixels;
    const bool oneToOne = g.a()->identity == 1;
    int32_t pan[2] = {c.want[0], c.want[1]};
    int32_t delta[2];
    ASSERT_EQ(IPLFAdjust_GetPanDelta(g.adj, pan, delta, c.even), QVB_OK);
    g.setPan(pan[0], pan[1]);
    ASSERT_EQ(g.render(), QVB_OK);
    int worst = 0;
    for (int y = 0; y < g.cap.height; ++y)
      for (int x = 0; x < g.cap.width; ++x) {
        const int sx = x - delta[0], sy = y - delta[1];
        if (sx < 0 || sy < 0 || sx >= g.cap.width || sy >= g.cap.height) continue;
        const uint32_t a = first[size_t(sy) * g.cap.width + sx], b = g.cap.at(x, y);
        if (oneToOne) ASSERT_EQ(a, b) << x << "," << y << " zoom " << c.zoom;
        for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(channel(a, k) - channel(b, k)));
      }
    if (!oneToOne)
      std::printf("[ adjust   ] zoom %d panned by %d,%d: largest difference from a full render %d\n",
                  c.zoom, delta[0], delta[1], worst);
  }
}

// ---- The sweep: zooms 1x to 200x, pans to the edges, 12 MP onto full HD ---------

bool gWindowOk = true;
int64_t gRequests = 0;
int gSourceWidth = 0, gSourceHeight = 0;
IplRenderRequestFn gAdjustRequest;
DRESULT watchRequest(IPLFilter* f, IplPinRequest* pins) {
  const DRESULT r = gAdjustRequest(f, pins);
  const DTRect in = pins[0].rect;
  ++gRequests;
  if (gSourceWidth == 0) return r;  // the first render learns the window
  // Inside the picture, less the rounding of the first tap, plus the margin
  // (a full pan holds the picture's edge on the output's).
  const int slackX = 2, slackY = 2;
  if (in.x < -slackX || in.y < -slackY || in.x + in.width > gSourceWidth + 3 + slackX ||
      in.y + in.height > gSourceHeight + 3 + slackY || in.width <= 0 || in.height <= 0) {
    if (gWindowOk)
      ADD_FAILURE() << "request " << in.x << "," << in.y << " " << in.width << "x" << in.height;
    gWindowOk = false;
  }
  return r;
}

TEST(IplFAdjust, SweepOfZoomsAndPansKeepsRequestsInTheWindow) {
  const int zooms[] = {100, 101, 150, 333, 1000, 3100, 6100, 12000, 20000};
  const int32_t pans[] = {0, 100000, -100000, 54321};
  for (int zoom : zooms)
    for (int32_t pan : pans) {
      SCOPED_TRACE(::testing::Message() << "zoom " << zoom << " pan " << pan);
      qvtest::TestNodeState fill{.label = "src", .response = qvtest::TestResponse::kCoordinates,
                                 .sourceViewport = {0, 0, 4000, 3000}};
      CaptureState cap{.wantWidth = 1080, .wantHeight = 1920};
      IplEngine* e = nullptr;
      ASSERT_EQ(ipl_createEngine(&e), QVB_OK);
      IPLFilter* src = qvtest::makeTestFilter(&fill, 0);
      IPLFilter* adj = IPLFAdjust_Construct();
      IPLFilter* sink = qvtest::makeCaptureSink(&cap);
      const P p{1, 1, zoom, pan, -pan / 2, zoom % 2 ? 3 : 2};
      ASSERT_EQ(adj->SetParams(adj, &p), QVB_OK);
      ipl_connectPins(src, adj, 0);
      ipl_connectPins(adj, sink, 0);
      gAdjustRequest = adj->OnRenderRequest;
      adj->OnRenderRequest = watchRequest;
      gSourceWidth = gSourceHeight = 0;
      // The source is asked for pixels at 1/d; its scaled size is the window.
      ASSERT_EQ(ipl_render(e, sink, 7, 4, IPL_ENGINE_QUALITY_BIASED), QVB_OK);
      gSourceWidth = src->scaledViewport.width;
      gSourceHeight = src->scaledViewport.height;
      gWindowOk = true;
      gRequests = 0;
      ASSERT_EQ(ipl_render(e, sink, 7, 4, IPL_ENGINE_QUALITY_BIASED), QVB_OK);
      EXPECT_TRUE(gWindowOk);
      EXPECT_GT(gRequests, 0);
      // The sample: the centre pixel names a source pixel near the mapping.
      const IPLFAdjust* a = rec(adj);
      const int64_t px = positionOf(a->baseX, a->stepX, a->startX, 540) >> 16;
      const uint32_t centre = cap.at(540, 960);
      // (Only the low byte of x survives interpolation intact.)
      if (a->stepX < 0x10000u && a->stepY < 0x10000u && adj->scaledViewport.width > 540) {
        const int diff = int(((centre >> 8) - uint32_t(px)) & 0xFFu);
        EXPECT_TRUE(diff <= 2 || diff >= 254) << "centre tap " << ((centre >> 8) & 0xFF) << " for " << px;
      }
      // A 12 MP picture zoomed: the limit from the 64-bit area ratio.
      if (zoom > 100) {
        const double area = double(adj->viewport.width) * adj->viewport.height;
        const double linear = std::sqrt(12e6 / area) * 16.0;  // 4 fraction bits
        const double limit = std::clamp(std::floor((133.0 * std::floor(linear) / zoom + 7) / 16), 1.0, 255.0);
        EXPECT_NEAR(double(adj->maxDownscale & 0xFF), limit, 1.0);
      }
      ipl_disconnectAllFilters(sink);
      qvtest::destroyNodes({src, adj, sink});
      ipl_destroyEngine(e);
    }
}

// ---- Coordinates -----------------------------------------------------------------

TEST(IplFAdjust, CoordinateMappingInvertsTheRequestMapping) {
  const ResampleCase more[] = {
      {"zoom 4000", 4000, 3000, 1080, 1920, {1, 1, 4000, 60000, -20000, 2}},
      {"zoom 20000", 4000, 3000, 1080, 1920, {1, 1, 20000, -100000, 100000, 3}},
  };
  std::vector<ResampleCase> cases(std::begin(kResampleCases), std::end(kResampleCases));
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const ResampleCase& c : cases) {
    SCOPED_TRACE(c.label);
    Graph g(c.pw, c.ph, c.ow, c.oh, c.p);
    g.setUp();
    const IPLFAdjust* a = g.a();
    for (int x : {0, 1, 17, c.ow / 2, c.ow - 1})
      for (int y : {0, 5, c.oh / 3, c.oh - 1}) {
        const IplPoint at{x, y};
        IplPoint got{};
        ASSERT_EQ(g.adj->OnTransformCoordinate(g.adj, &at, &got), QVB_OK);
        const double wantX = double(positionOf(a->baseX, a->stepX, a->startX, x)) / 65536.0;
        const double wantY = double(positionOf(a->baseY, a->stepY, a->startY, y)) / 65536.0;
        EXPECT_NEAR(got.x, wantX, 1.0) << x;
        EXPECT_NEAR(got.y, wantY, 1.0) << y;
        const IplPoint viaEngine = g.setUp(at);
        EXPECT_EQ(viaEngine.x, got.x);
        EXPECT_EQ(viaEngine.y, got.y);
      }
  }
}

// ---- Memory ----------------------------------------------------------------------

TEST(IplFAdjust, LineBufferNeitherLeaksNorSurvivesAFailure) {
  {
    qvtest::LeakCheck leaks;
    Graph g(300, 200, 160, 120, P{1, 1, 150, 0, 0, 2});
    g.setUp();
    // A render begun twice: the second pre-render frees the first buffer.
    ASSERT_EQ(g.adj->OnPreRender(g.adj, g.adj->consumerPin, g.adj->pins), QVB_OK);
    ASSERT_NE(g.a()->lineBuffer, nullptr);
    ASSERT_EQ(g.adj->OnPreRender(g.adj, g.adj->consumerPin, g.adj->pins), QVB_OK);
    ASSERT_EQ(g.adj->OnPostRender(g.adj), QVB_OK);
    EXPECT_EQ(g.a()->lineBuffer, nullptr);
  }
  qvtest::allocFailSweep([] {
    Graph g(300, 200, 160, 120, P{1, 1, 150, 0, 0, 2}, 1);
    if (!g.ok) return QVB_E_NO_MEMORY;
    return g.render();
  });
}


// ---- Planar 4:2:2 (no node admits the mode yet: the slots are called here) -----

TEST(IplFAdjust, PlanarPlanesResampleLikeEightBitPictures) {
  struct Case {
    const char* label;
    int pw, ph, ow, oh;
    P p;
  };
  const Case cases[] = {
      {"magnify 3x", 100, 80, 300, 240, {1, 0, 0, 0, 0, 2}},
      {"reduce 1.7 average", 340, 272, 200, 160, {1, 0, 0, 0, 0, 2}},
      {"reduce 1.7 bilinear", 340, 272, 200, 160, {1, 0, 0, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph g(c.pw, c.ph, c.ow, c.oh, c.p);
    g.setUp();
    ASSERT_EQ(g.adj->OnPreRender(g.adj, g.adj->consumerPin, g.adj->pins), QVB_OK);
    g.adj->colourMode = int32_t(IPL_MODE_YUV422P_BITS);
    const IPLFAdjust* a = g.a();
    // An inner block with an odd x: the request starts on an even column.
    const DTRect outRect{41, 37, 63, 16};
    g.adj->consumerPin->rect = outRect;
    ASSERT_EQ(g.adj->OnRenderRequest(g.adj, g.adj->pins), QVB_OK);
    const DTRect inRect = g.adj->pins[0].rect;
    ASSERT_EQ(inRect.x % 2, 0);
    const int cw = (inRect.width + 1) / 2, ocw = (outRect.width + 1) / 2;
    std::mt19937 rng(3);
    std::vector<uint8_t> planesIn[3], planesOut[3];
    IplPinRequest& pin = g.adj->pins[0];
    IplPinRequest out{};
    out.rect = outRect;
    for (int k = 0; k < 3; ++k) {
      const int w = k ? cw : inRect.width;
      planesIn[k].resize(size_t(w) * inRect.height);
      for (uint8_t& b : planesIn[k]) b = uint8_t(rng());
      planesOut[k].assign(size_t(k ? ocw : outRect.width) * outRect.height, 0);
      pin.planes[k] = IplPlane{planesIn[k].data(), w};
      out.planes[k] = IplPlane{planesOut[k].data(), k ? ocw : outRect.width};
    }
    pin.data = nullptr;
    ASSERT_EQ(g.adj->OnRenderResponse(g.adj, &out, g.adj->pins), QVB_OK);
    const bool bilinear = (a->stepX < 0x10000u && a->stepY < 0x10000u) || c.p.method == 3;
    const int64_t px0 = positionOf(a->baseX, a->stepX, a->startX, outRect.x) - (int64_t(inRect.x) << 16);
    const int64_t py0 = positionOf(a->baseY, a->stepY, a->startY, outRect.y) - (int64_t(inRect.y) << 16);
    for (int k = 0; k < 3; ++k) {
      const int iw = k ? cw : inRect.width, ow = k ? ocw : outRect.width;
      auto at = [&](int64_t x, int64_t y) {
        x = std::clamp<int64_t>(x, 0, iw - 1);
        y = std::clamp<int64_t>(y, 0, inRect.height - 1);
        return int(planesIn[k][size_t(y) * iw + size_t(x)]);
      };
      for (int j = 0; j < outRect.height; ++j)
        for (int i = 0; i < ow; ++i) {
          const int64_t px = (k ? px0 >> 1 : px0) + int64_t(i) * (a->stepX & ~15u);
          const int64_t py = py0 + int64_t(j) * (a->stepY & ~15u);
          const int64_t x0 = px >> 16, y0 = py >> 16;
          const int64_t x1 = bilinear ? x0 + 1 : (px + a->stepX / 2) >> 16;
          const int64_t y1 = bilinear ? y0 + 1 : (py + a->stepY / 2) >> 16;
          const int wx = int((px >> 8) & 255), wy = int((py >> 8) & 255);
          const int want = bilinear ? lerpC(lerpC(at(x0, y0), at(x1, y0), wx),
                                            lerpC(at(x0, y1), at(x1, y1), wx), wy)
                                    : (at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1)) >> 2;
          ASSERT_EQ(int(planesOut[k][size_t(j) * ow + i]), want) << "plane " << k << " " << i << "," << j;
        }
    }
    EXPECT_EQ(g.adj->OnPostRender(g.adj), QVB_OK);
  }
}

}  // namespace
