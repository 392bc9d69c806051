// Rotate90 and Flip: catalogue rows, refusals, the Part's small blocks, and
// whole renders against ImageMagick at d = 1 and against a point-sampled copy
// put through the same operation at d = 2 and 3; the flip at d = 16 of a
// 3000-row picture; point mapping through the engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter_chain.h"
#include "qvb/ipl/filters/iplfflip.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"

namespace {

using qvtest::ChainSetup;
using qvtest::Words;

// Flip and Rotate90 are driven at three levels: their slots called directly on tiny blocks, whole
// renders through a test chain, and point mapping through the engine. The render tests walk one
// table that pairs each filter code with the ImageMagick operations giving the same picture, and
// compare word for word. The source's pixels encode their own coordinates, so a misplaced pixel
// shows up as a wrong value. renderChain leaves the filters to the caller, and the tests destruct
// them afterwards.
constexpr std::uint32_t kOwnFlip =
    qvtest::slotBit(qvtest::kSlotDestruct) | qvtest::slotBit(qvtest::kSlotSetParams) |
    qvtest::slotBit(qvtest::kSlotOnTransformCoordinate) |
    qvtest::slotBit(qvtest::kSlotOnRenderRequest) | qvtest::slotBit(qvtest::kSlotOnRenderResponse);
// Rotate90 also overrides the viewport slot, because a quarter turn swaps width and height; a flip
// keeps the size.
constexpr std::uint32_t kOwnRotate = kOwnFlip | qvtest::slotBit(qvtest::kSlotOnSetViewport);

TEST(FlipRotate, CatalogueRowsAndConstructSweep) {
  const qvtest::IplKindRow rows[] = {
      {"Flip", IPLFFlip_Construct, 0x2269BAB2u, "Flip", IPL_KIND_FILTER, 68, 1, 0, 0, 1, 0, 0xFF,
       kOwnFlip},
      {"Rotate90", IPLFRotate90_Construct, 0xAEA75CACu, "Rotate90", IPL_KIND_FILTER, 68, 1, 0, 0,
       0, 0, 0xFF, kOwnRotate},
  };
  for (const auto& r : rows) qvtest::expectKindRow(r);
  for (auto* construct : {IPLFFlip_Construct, IPLFRotate90_Construct})
    qvtest::expectConstructSweep(construct);
}

TEST(FlipRotate, DefaultsAndRefusedCodes) {
  IPLFilter* rot = IPLFRotate90_Construct();
  ASSERT_NE(rot, nullptr);
  void* p = nullptr;
  rot->GetParams(rot, &p, nullptr);
  EXPECT_EQ(static_cast<IPLFRotate90Params*>(p)->code, IPLFROTATE90_NONE);
  // Codes run from 0 to 3, so 4 is the first one refused.
  const IPLFRotate90Params one{1}, bad{4};
  EXPECT_EQ(rot->SetParams(rot, &one), QVB_OK);
  EXPECT_EQ(rot->SetParams(rot, &bad), QVB_E_BAD_ARG);
  rot->GetParams(rot, &p, nullptr);
  EXPECT_EQ(static_cast<IPLFRotate90Params*>(p)->code, 1) << "a refused code replaced the block";
  // The previous code keeps rendering.
  const Words out = qvtest::renderChain(ChainSetup{5, 3}, {rot});
  ASSERT_EQ(out.width, 3);
  ASSERT_EQ(out.height, 5);
  // Code 1 turns clockwise: the 5 x 3 source's bottom left pixel, (0, 2), lands at the top left of
  // the 3 x 5 output.
  EXPECT_EQ(out.at(0, 0), qvtest::testPixel(0, 2));
  rot->Destruct(rot);

  // A flip code above 3 is stored but refused at render.
  IPLFilter* flip = IPLFFlip_Construct();
  ASSERT_NE(flip, nullptr);
  const IPLFFlipParams five{5};
  // Unlike Rotate90, the flip accepts the bad code here, so the error can only be seen in the
  // render result r.
  EXPECT_EQ(flip->SetParams(flip, &five), QVB_OK);
  DRESULT r = QVB_OK;
  qvtest::renderChain(ChainSetup{4, 4}, {flip}, &r);
  EXPECT_EQ(r, QVB_E_BAD_ARG);
  flip->Destruct(flip);
}

// The Part's two small blocks, straight through the response slots.
TEST(FlipRotate, SmallBlocksOfThePart) {
  std::uint32_t px[8];
  IplPinRequest pins[IPL_MAX_INPUT_PINS] = {};
  pins[0].data = reinterpret_cast<std::uint8_t*>(px);
  pins[0].block = -1;

  IPLFilter* flip = IPLFFlip_Construct();
  ASSERT_NE(flip, nullptr);
  const IPLFFlipParams both{3};
  flip->SetParams(flip, &both);
  for (std::uint32_t i = 0; i < 6; ++i) px[i] = i;
  pins[0].rect = DTRect{0, 0, 3, 2};
  // No data pointer is set: the flip has to hand back the input's own buffer.
  IplPinRequest out{};
  out.block = -1;
  EXPECT_EQ(flip->OnRenderResponse(flip, &out, pins), QVB_OK);
  EXPECT_EQ(out.data, pins[0].data) << "the flip works in place";
  // Rows 0 1 2 and 3 4 5, mirrored both ways, are the six words in reverse order.
  EXPECT_EQ(std::vector<std::uint32_t>(px, px + 6), (std::vector<std::uint32_t>{5, 4, 3, 2, 1, 0}));
  flip->Destruct(flip);

  IPLFilter* rot = IPLFRotate90_Construct();
  ASSERT_NE(rot, nullptr);
  const IPLFRotate90Params cw{1};
  rot->SetParams(rot, &cw);
  // 4 x 2 input: row 0 = 0 1 2 3, row 1 = 4 5 6 7.
  for (std::uint32_t i = 0; i < 8; ++i) px[i] = i;
  pins[0].rect = DTRect{0, 0, 4, 2};
  // The turn gets a separate destination, as the 4 x 2 block becomes 2 x 4 and its rows no longer
  // line up with the input's.
  std::uint32_t dst[8] = {};
  IplPinRequest rout{};
  rout.rect = DTRect{0, 0, 2, 4};
  rout.data = reinterpret_cast<std::uint8_t*>(dst);
  rout.block = -1;
  EXPECT_EQ(rot->OnRenderResponse(rot, &rout, pins), QVB_OK);
  // Each output row is an input column read from the bottom up: column 0 holds 0 over 4, which
  // gives 4, 0.
  EXPECT_EQ(std::vector<std::uint32_t>(dst, dst + 8),
            (std::vector<std::uint32_t>{4, 0, 5, 1, 6, 2, 7, 3}));
  rot->Destruct(rot);
}

// One filter code with the ImageMagick operations that must give the same picture; an empty list
// means the picture comes out unchanged.
struct GeomCase {
  const char* label;
  bool rotate;
  std::uint8_t code;
  std::vector<std::string> magick;
};

// Flip codes are bits: 1 swaps top and bottom, 2 left and right, 3 does both. Rotate codes do not
// count quarter turns: 0 turns by 270 degrees and 3 is the one that leaves the picture alone, so a
// zeroed block is not the identity.
const GeomCase kCases[] = {
    {"flip 0", false, 0, {}},
    {"flip 1", false, 1, {"-flip"}},
    {"flip 2", false, 2, {"-flop"}},
    {"flip 3", false, 3, {"-flip", "-flop"}},
    {"rotate 0", true, 0, {"-rotate", "270"}},
    {"rotate 1", true, 1, {"-rotate", "90"}},
    {"rotate 2", true, 2, {"-rotate", "180"}},
    {"rotate 3", true, 3, {}},
};

// Passes a bare byte as the parameter block of either filter, which holds only while both blocks
// consist of that one code. Returns null if construction fails; otherwise the caller owns the
// filter.
IPLFilter* makeGeom(const GeomCase& c) {
  IPLFilter* f = c.rotate ? IPLFRotate90_Construct() : IPLFFlip_Construct();
  if (!f) return nullptr;
  const std::uint8_t code = c.code;
  EXPECT_EQ(f->SetParams(f, &code), QVB_OK);
  return f;
}

// 19 x 13 at d = 1 (odd sizes: partial tiles at both edges, a middle row and
// column); 18 x 12 at d = 2 and 3; both working modes.
TEST(FlipRotate, MatchesImageMagickAtEveryDownscale) {
  QV_REQUIRE_PROGRAM("convert");
  for (const GeomCase& c : kCases)
    for (const std::uint32_t mode : {IPL_MODE_MASK_32BIT, std::uint32_t{IPL_MODE_AYUV4444}})
      for (const int d : {1, 2, 3}) {
        SCOPED_TRACE(std::string(c.label) + " d=" + std::to_string(d) + " mode=" +
                     std::to_string(mode));
        // 18 and 12 divide by both 2 and 3, so w / d and h / d below are exact and no rounding
        // enters the comparison.
        const int w = d == 1 ? 19 : 18, h = d == 1 ? 13 : 12;
        IPLFilter* f = makeGeom(c);
        ASSERT_NE(f, nullptr);
        ChainSetup s{w, h, d == 1 ? 0 : d, mode};
        const Words got = qvtest::renderChain(s, {f});
        f->Destruct(f);
        // Only codes 0 and 1 are quarter turns. At d = 3 the 18 x 12 source shrinks to 6 x 4, and
        // these two codes must return 4 x 6.
        const bool swap = c.rotate && c.code <= 1;
        const int sw = w / d, sh = h / d;
        // ImageMagick gets a picture already at the reduced size, because the chain's source
        // numbers its pixels on the reduced grid.
        const Words want = qvtest::imageMagick(qvtest::coordinatePicture(sw, sh), c.magick,
                                               swap ? sh : sw, swap ? sw : sh);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.px == want.px);
      }
}

// Whole 128 x 16 tiles over a 150 x 37 picture: the blocked transpose with
// its ragged edges inside one block.
TEST(FlipRotate, QuarterTurnsOfWholeTilesMatchImageMagick) {
  QV_REQUIRE_PROGRAM("convert");
  for (const GeomCase& c : kCases) {
    if (!c.rotate) continue;
    SCOPED_TRACE(c.label);
    IPLFilter* f = makeGeom(c);
    ASSERT_NE(f, nullptr);
    ChainSetup s{150, 37};
    // Tile sides are given as powers of two: 2^7 = 128 and 2^4 = 16. Neither picture side is a
    // multiple: 150 = 128 + 22 and 37 = 2 x 16 + 5.
    s.tileLog2W = 7;
    s.tileLog2H = 4;
    const Words got = qvtest::renderChain(s, {f});
    f->Destruct(f);
    const bool swap = c.code <= 1;
    const Words want = qvtest::imageMagick(qvtest::coordinatePicture(150, 37), c.magick,
                                           swap ? 37 : 150, swap ? 150 : 37);
    EXPECT_EQ(got.width, want.width);
    EXPECT_TRUE(got.px == want.px);
  }
}

// 3000 rows at d = 16 come to 187.5, rounded to 188: the flipped picture
// must fill all 188 rows, the first one from source row 187.
TEST(FlipRotate, FlipAtSixteenShowsNoBackgroundRow) {
  IPLFilter* f = IPLFFlip_Construct();
  ASSERT_NE(f, nullptr);
  const IPLFFlipParams v{1};
  f->SetParams(f, &v);
  const Words got = qvtest::renderChain(ChainSetup{16, 3000, 16}, {f});
  f->Destruct(f);
  ASSERT_EQ(got.height, 188);
  // With the height cut down to 187, row 0 would read source row 186 and row 187 would ask for row
  // -1, which does not exist.
  for (int y = 0; y < got.height; ++y) ASSERT_EQ(got.at(0, y), qvtest::testPixel(0, 187 - y)) << y;
}

// ipl_transformCoordinate from the sink's input through one filter, on a
// 20 x 10 source.
TEST(FlipRotate, PointMappingThroughTheEngine) {
  struct PointCase {
    const char* label;
    bool rotate;
    std::uint8_t code;
    IplPoint in;
    IplPoint want;
  };
  // Points map from the filter's output back to the source, and mirroring subtracts from the full
  // side, not from side - 1: flip 1 takes y = 2 to 10 - 2 = 8. Rotate 1 maps (x, y) to (y, 10 -
  // x), so (3, 2) gives (2, 7); rotate 0 maps it to (20 - y, x), giving (18, 3).
  const PointCase cases[] = {
      {"flip 1", false, 1, {3, 2}, {3, 8}},   {"flip 2", false, 2, {3, 2}, {17, 2}},
      {"flip 3", false, 3, {3, 2}, {17, 8}},  {"rotate 0", true, 0, {3, 2}, {18, 3}},
      {"rotate 1", true, 1, {3, 2}, {2, 7}},  {"rotate 2", true, 2, {3, 2}, {17, 8}},
      {"rotate 3", true, 3, {3, 2}, {3, 2}},
  };
  for (const PointCase& c : cases) {
    SCOPED_TRACE(c.label);
    qvtest::TestNodeState src;
    src.response = qvtest::TestResponse::kCoordinates;
    src.sourceViewport = DTRect{0, 0, 20, 10};
    qvtest::CaptureState cap;
    IPLFilter* s = qvtest::makeTestFilter(&src, 0, IPL_MODE_MASK_32BIT);
    IPLFilter* f = makeGeom(GeomCase{c.label, c.rotate, c.code, {}});
    IPLFilter* sink = qvtest::makeCaptureSink(&cap);
    IplEngine* e = nullptr;
    ASSERT_EQ(ipl_createEngine(&e), QVB_OK);
    ASSERT_EQ(ipl_connectPins(s, f, 0), QVB_OK);
    ASSERT_EQ(ipl_connectPins(f, sink, 0), QVB_OK);
    IplPoint out{};
    // No render comes first, so the mapping has to get the 20 x 10 size from the connected chain
    // alone.
    EXPECT_EQ(ipl_transformCoordinate(e, sink, f, s, &c.in, &out), QVB_OK);
    EXPECT_EQ(out.x, c.want.x);
    EXPECT_EQ(out.y, c.want.y);
    // The links go before the nodes do, so no filter is destroyed while still connected.
    ipl_disconnectAllFilters(sink);
    ipl_destroyEngine(e);
    qvtest::destroyNodes({s, f, sink});
  }
}

}  // namespace
