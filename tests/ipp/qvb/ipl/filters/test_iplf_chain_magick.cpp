// The geometric filters between the memory source and the memory sink, in
// RGBA bytes, against ImageMagick on the same PNG: Rotate90, Flip and Crop
// (alone and chained) must give the very bytes of `-rotate`, `-flip`,
// `-flop` and `-crop`; Rotate90 followed by Adjust fitting the turned
// picture into a screen is scored by PSNR against `-rotate 90 -resize`
// (the two resamplers differ), and its size and centring are checked on the
// screen itself. The hard part is what the oracle cannot see: the fixture
// is odd in both sides, so every filter meets tiles clipped at the far edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/filters/iplfflip.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"
#include "support/ipl_test_nodes.h"
#include "support/program_runner.h"

namespace {

constexpr int kW = 61;
constexpr int kH = 37;

// RGBA bytes of a picture.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

// The PNG fixture, made once by ImageMagick.
const std::vector<std::uint8_t>& fixturePng() {
  static const std::vector<std::uint8_t> png = [] {
    const auto r = qvtest::runProgram({"convert", "-size", std::to_string(kW) + "x" + std::to_string(kH),
                                       "-seed", "3", "plasma:fractal", "png:-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }();
  return png;
}

// The fixture put through ImageMagick `ops`, as raw RGBA bytes.
std::vector<std::uint8_t> magick(const std::vector<std::string>& ops) {
  std::vector<std::string> argv{"convert", "png:-"};
  argv.insert(argv.end(), ops.begin(), ops.end());
  argv.insert(argv.end(), {"+repage", "-alpha", "on", "-depth", "8", "rgba:-"});
  const auto r = qvtest::runProgram(argv, fixturePng());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// Renders memory source (the fixture's RGBA) -> filters -> memory sink
// (an RGBA screen of w x h, cleared to `clear`).
Rgba render(const std::vector<std::uint8_t>& in, std::initializer_list<IPLFilter*> filters, int w, int h,
            std::uint8_t clear = 0) {
  Rgba out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, clear)};
  std::vector<std::uint8_t> pixels = in;
  IPLFilter* src = IPLSrcMemory_Construct();
  IPLFilter* sink = IPLSinkMemory_Construct();
  IplEngine* e = nullptr;
  if (src && sink && ipl_createEngine(&e) == QVB_OK) {
    const IPLSrcMemoryParams sp{kW, kH, pixels.data(), kW * 4, rgba8888};
    EXPECT_EQ(src->SetParams(src, &sp), QVB_OK);
    const IPLSinkMemoryParams kp{std::uint32_t(w), std::uint32_t(h), std::uint32_t(w * 4), out.bytes.data(),
                                 0, 0, w, h, rgba8888};
    EXPECT_EQ(sink->SetParams(sink, &kp), QVB_OK);
    IPLFilter* prev = src;
    for (IPLFilter* f : filters) {
      EXPECT_EQ(ipl_connectPins(prev, f, 0), QVB_OK);
      prev = f;
    }
    EXPECT_EQ(ipl_connectPins(prev, sink, 0), QVB_OK);
    EXPECT_EQ(ipl_render(e, sink, 3, 2, IPL_ENGINE_QUALITY_FINE), QVB_OK);
    ipl_disconnectAllFilters(sink);
  } else {
    ADD_FAILURE() << "construction failed";
  }
  ipl_destroyEngine(e);
  qvtest::destroyNodes({src, sink});
  return out;
}

IPLFilter* rotate(std::uint8_t code) {
  IPLFilter* f = IPLFRotate90_Construct();
  const IPLFRotate90Params p{code};
  EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}
IPLFilter* flip(std::uint8_t code) {
  IPLFilter* f = IPLFFlip_Construct();
  const IPLFFlipParams p{code};
  EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}
IPLFilter* crop(int x, int y, int w, int h) {
  IPLFilter* f = IPLFCrop_Construct();
  const IPLFCropParams p{x, y, w, h};
  EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}

struct GeometryCase {
  const char* name;
  std::vector<IPLFilter*> (*make)();
  std::vector<std::string> ops;
  int width, height;  // the output size
};

TEST(IplfChainMagick, GeometryIsByteIdenticalToImageMagick) {
  QV_REQUIRE_PROGRAM("convert");
  const std::vector<std::uint8_t> in = magick({});
  ASSERT_EQ(in.size(), std::size_t(kW) * kH * 4);
  const GeometryCase cases[] = {
      {"rotate 90", [] { return std::vector{rotate(IPLFROTATE90_90)}; }, {"-rotate", "90"}, kH, kW},
      {"rotate 270", [] { return std::vector{rotate(IPLFROTATE90_270)}; }, {"-rotate", "270"}, kH, kW},
      {"rotate 180", [] { return std::vector{rotate(IPLFROTATE90_180)}; }, {"-rotate", "180"}, kW, kH},
      {"flip", [] { return std::vector{flip(IPLFFLIP_VERTICAL)}; }, {"-flip"}, kW, kH},
      {"flop", [] { return std::vector{flip(IPLFFLIP_HORIZONTAL)}; }, {"-flop"}, kW, kH},
      {"flip both", [] { return std::vector{flip(IPLFFLIP_VERTICAL | IPLFFLIP_HORIZONTAL)}; },
       {"-flip", "-flop"}, kW, kH},
      {"crop", [] { return std::vector{crop(5, 3, 21, 13)}; }, {"-crop", "21x13+5+3"}, 21, 13},
      {"crop to the far corner", [] { return std::vector{crop(40, 30, 21, 7)}; }, {"-crop", "21x7+40+30"},
       21, 7},
      {"rotate 90, flip, crop",
       [] { return std::vector{rotate(IPLFROTATE90_90), flip(IPLFFLIP_VERTICAL), crop(3, 7, 29, 45)}; },
       {"-rotate", "90", "-flip", "-crop", "29x45+3+7"}, 29, 45},
      {"crop, rotate 270",
       [] { return std::vector{crop(9, 1, 33, 35), rotate(IPLFROTATE90_270)}; },
       {"-crop", "33x35+9+1", "-rotate", "270"}, 35, 33},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IPLFilter*> filters = c.make();
    Rgba got;
    switch (filters.size()) {
      case 1: got = render(in, {filters[0]}, c.width, c.height); break;
      case 2: got = render(in, {filters[0], filters[1]}, c.width, c.height); break;
      default: got = render(in, {filters[0], filters[1], filters[2]}, c.width, c.height); break;
    }
    const std::vector<std::uint8_t> want = magick(c.ops);
    ASSERT_EQ(want.size(), got.bytes.size());
    std::size_t first = 0;
    while (first < want.size() && want[first] == got.bytes[first]) ++first;
    EXPECT_EQ(first, want.size()) << "first difference at pixel (" << (first / 4) % c.width << ", "
                                  << (first / 4) / c.width << ")";
    for (IPLFilter* f : filters) f->Destruct(f);
  }
}

// PSNR over the RGB channels of a region of the screen against the oracle.
// `want` holds rows of `stride` pixels; the w x h region at its origin is
// scored against the screen's at (ox, oy).
double psnr(const Rgba& screen, int ox, int oy, const std::vector<std::uint8_t>& want, int stride, int w,
            int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(screen.bytes[(std::size_t(oy + y) * screen.width + ox + x) * 4 + c]) -
                         double(want[(std::size_t(y) * stride + x) * 4 + c]);
        sum += d * d;
      }
  const double mse = sum / (double(w) * h * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(IplfChainMagick, RotatedFitMatchesImageMagickAndIsCentred) {
  QV_REQUIRE_PROGRAM("convert");
  const std::vector<std::uint8_t> in = magick({});
  ASSERT_EQ(in.size(), std::size_t(kW) * kH * 4);
  // The turned picture is 37 x 61: a wide screen leaves bars left and right,
  // a narrow one above and below; the last one magnifies three times.
  const int screens[][2] = {{64, 40}, {30, 96}, {120, 183}};
  for (const auto& screen : screens) {
    const int sw = screen[0], sh = screen[1];
    SCOPED_TRACE(::testing::Message() << sw << "x" << sh);
    const std::vector<std::uint8_t> want =
        magick({"-rotate", "90", "-resize", std::to_string(sw) + "x" + std::to_string(sh)});
    // ImageMagick's fitted size: the long side fills the screen.
    const int mw = std::max(1, int(std::lround(37.0 * std::min(sw / 37.0, sh / 61.0))));
    const int mh = std::max(1, int(std::lround(61.0 * std::min(sw / 37.0, sh / 61.0))));
    ASSERT_EQ(want.size(), std::size_t(mw) * mh * 4);

    IPLFilter* rot = rotate(IPLFROTATE90_90);
    IPLFilter* adj = IPLFAdjust_Construct();
    const IPLFAdjustParams ap{1, 1, 0, 0, 0, IPLFADJUST_METHOD_BILINEAR};
    ASSERT_EQ(adj->SetParams(adj, &ap), QVB_OK);
    const Rgba got = render(in, {rot, adj}, sw, sh, 0xA5);
    const auto* a = reinterpret_cast<const IPLFAdjust*>(adj);
    const int pw = int(a->pictureWidth), ph = int(a->pictureHeight);
    const int ox = a->originX, oy = a->originY;
    // The centring is the Part's: half the spare room by the recorded
    // picture size, rounded down to an even offset. That size comes from
    // (iw x s + 0x8000) / F, which is not a rounded quotient and can be one
    // off the painted size; it must stay within one.
    EXPECT_LE(std::abs(pw - mw), 1) << pw << " against " << mw;
    EXPECT_LE(std::abs(ph - mh), 1) << ph << " against " << mh;
    EXPECT_EQ(ox, std::max(0, (sw + 1 - pw) / 2) & ~1);
    EXPECT_EQ(oy, std::max(0, (sh + 1 - ph) / 2) & ~1);
    // Every screen pixel is written: the painted picture (opaque) has
    // ImageMagick's fitted size exactly, at that origin; transparent black
    // bars around it.
    int wrong = 0;
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        const std::uint8_t* p = &got.bytes[(std::size_t(y) * sw + x) * 4];
        const bool inside = x >= ox && x < ox + mw && y >= oy && y < oy + mh;
        const bool ok = inside ? p[3] == 255 : (p[0] | p[1] | p[2] | p[3]) == 0;
        if (!ok && wrong++ < 3) ADD_FAILURE() << "pixel (" << x << ", " << y << ") inside " << inside;
      }
    EXPECT_EQ(wrong, 0);
    // The content (the resamplers differ: a bound, not bytes).
    const int cw = std::min(mw, sw - ox), ch = std::min(mh, sh - oy);
    const double db = psnr(got, ox, oy, want, mw, cw, ch);
    std::printf("[ fit      ] %dx%d: picture %dx%d at (%d, %d), ImageMagick %dx%d, %.2f dB\n", sw, sh, pw,
                ph, ox, oy, mw, mh, db);
    EXPECT_GE(db, 30.0);
    rot->Destruct(rot);
    adj->Destruct(adj);
  }
}

}  // namespace
