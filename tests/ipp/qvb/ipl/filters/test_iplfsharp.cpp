// CustomSharp, ColorModes and ScreenOverlay: catalogue rows and construct
// sweeps, sharpening at all four strengths against ImageMagick's convolution
// (edges included, within 1), flat areas, Y alone in AYUV; the colour tables
// and the AYUV path against the ARGB one; the overlay's mask blend, keyed
// pixels, bounds, offsets and refused blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "filter_chain.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/ipl/filters/iplfcolormodes.h"
#include "qvb/ipl/filters/iplfoverlay.h"
#include "qvb/ipl/filters/iplfsharp.h"
#include "qvb/ipl/pixconv/canvas/canvas_pixel.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"

namespace {

using qvtest::ChainSetup;
using qvtest::Words;

// The filters run over pic in list order, with mask choosing the pixel format. No test here passes
// result, so a render problem has to show in the returned picture, by its size or its words.
Words renderPicture(const Words& pic, std::initializer_list<IPLFilter*> filters,
                    std::uint32_t mask = IPL_MODE_MASK_32BIT, DRESULT* result = nullptr) {
  ChainSetup s{pic.width, pic.height, 0, mask};
  return qvtest::renderChain(s, filters, result, qvtest::TestResponse::kCoordinates, 0, &pic);
}

// A fixed seed gives the same picture on each run, so a failing pixel index can be reproduced.
Words randomPicture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  Words p{w, h, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
  for (auto& v : p.px) v = rng() | 0xFFu;  // A = 255
  return p;
}

// Byte 0 is alpha, 1 is R or Y, 2 is G or U, 3 is B or V: 0x5A3C7D80 gives 0x80, 0x7D, 0x3C, 0x5A
// for i = 0 to 3. Keep i within 0 to 3, since a shift by 32 is undefined.
std::uint32_t lane(std::uint32_t w, int i) { return (w >> (8 * i)) & 0xFF; }

TEST(PixelFilters, CatalogueRowsAndConstructSweep) {
  using qvtest::slotBit;
  // The slots that all three kinds are expected to fill; each row then adds the render hooks of
  // its own kind.
  const std::uint32_t base = slotBit(qvtest::kSlotDestruct) | slotBit(qvtest::kSlotSetParams);
  const qvtest::IplKindRow rows[] = {
      {"CustomSharp", IPLFCustomSharp_Construct, 0xC67FEB2Du, "CustomSharp", IPL_KIND_FILTER, 68,
       1, 0, 1, 1, 0, 0xFF,
       base | slotBit(qvtest::kSlotOnRenderRequest) | slotBit(qvtest::kSlotOnRenderResponse)},
      {"ColorModes", IPLFColorModes_Construct, 0x373775CDu, "Colormodes", IPL_KIND_FILTER, 68, 1,
       0, 0, 1, 0, 0xFF,
       base | slotBit(qvtest::kSlotOnPreRender) | slotBit(qvtest::kSlotOnRenderResponse)},
      {"ScreenOverlay", IPLFScreenOverlay_Construct, 0x00E84534u, "Screen Overlay",
       IPL_KIND_FILTER, 68, 1, 0, 0, 1, 0, 0xFF, base | slotBit(qvtest::kSlotOnRenderResponse)},
  };
  for (const auto& r : rows) qvtest::expectKindRow(r);
  for (auto* construct :
       {IPLFCustomSharp_Construct, IPLFColorModes_Construct, IPLFScreenOverlay_Construct})
    qvtest::expectConstructSweep(construct);
}

// ---- Sharpening -------------------------------------------------------------

IPLFilter* makeSharp(std::uint32_t strength) {
  // A failed Construct comes back as null for the caller's ASSERT_NE. The ASSERT macros return
  // void and cannot be used in a function with a result, so a refused block is only reported and
  // the filter is still handed over.
  IPLFilter* f = IPLFCustomSharp_Construct();
  const IPLFCustomSharpParams p{strength};
  if (f) EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}

// Bytes 1 to 3 (R, G, B) of each word through ImageMagick as raw RGB.
std::vector<std::uint8_t> magickRgb(const Words& pic, const std::vector<std::string>& ops) {
  // Alpha is dropped, which leaves three bytes per pixel. In the AYUV runs the same bytes go
  // through, so Y travels as the first channel and can be compared like red.
  std::vector<std::uint8_t> rgb;
  for (std::uint32_t w : pic.px)
    for (int i = 1; i < 4; ++i) rgb.push_back(std::uint8_t(lane(w, i)));
  // Raw RGB carries no header, so the size and depth must come before the input for the program to
  // find the rows.
  std::vector<std::string> argv{"convert", "-size",
                                std::to_string(pic.width) + "x" + std::to_string(pic.height),
                                "-depth", "8", "rgb:-"};
  argv.insert(argv.end(), ops.begin(), ops.end());
  argv.insert(argv.end(), {"-depth", "8", "rgb:-"});
  const qvtest::ProgramResult r = qvtest::runProgram(argv, rgb);
  // On failure the output is still returned, possibly short, so the caller has to check its length
  // before indexing.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(CustomSharp, AllStrengthsWithinOneOfImageMagick) {
  QV_REQUIRE_PROGRAM("convert");
  struct Strength {
    std::uint32_t strength;
    const char* scale;
    const char* centre;
  };
  // Each kernel sums to 1 after scaling, which keeps the brightness: (24 - 8) * 0.0625, (16 - 8) *
  // 0.125, (12 - 8) * 0.25 and (10 - 8) * 0.5. At strength 2 a pixel of 100 among neighbours of 90
  // becomes (1600 - 720) / 8 = 110.
  const Strength cases[] = {{1, "0.0625", "24"}, {2, "0.125", "16"}, {3, "0.25", "12"},
                            {4, "0.5", "10"}};
  const Words pic = randomPicture(37, 21, 7);
  for (const Strength& c : cases)
    for (const std::uint32_t mode : {IPL_MODE_MASK_32BIT, std::uint32_t{IPL_MODE_AYUV4444}}) {
      SCOPED_TRACE("strength " + std::to_string(c.strength) + " mode " + std::to_string(mode));
      IPLFilter* f = makeSharp(c.strength);
      ASSERT_NE(f, nullptr);
      const Words got = renderPicture(pic, {f}, mode);
      // Destroyed before the checks, because a failing ASSERT returns from the test at once and
      // would leave the filter behind.
      f->Destruct(f);
      ASSERT_EQ(got.px.size(), pic.px.size());
      // The edge setting repeats the border pixels outward, so a corner pixel is convolved with
      // copies of its own row and column instead of a background colour.
      const std::vector<std::uint8_t> want = magickRgb(
          pic, {"-virtual-pixel", "edge", "-define", std::string("convolve:scale=") + c.scale,
                "-morphology", "Convolve",
                std::string("3x3: -1,-1,-1,-1,") + c.centre + ",-1,-1,-1,-1"});
      // Guards the want[i * 3 + k - 1] reads below against a conversion that failed or was cut
      // short.
      ASSERT_EQ(want.size(), pic.px.size() * 3);
      const bool yuv = mode == IPL_MODE_AYUV4444;
      for (std::size_t i = 0; i < pic.px.size(); ++i) {
        EXPECT_EQ(lane(got.px[i], 0), 255u) << i;
        for (int k = 1; k < 4; ++k) {
          const int ours = int(lane(got.px[i], k));
          // Lanes 2 and 3 hold chroma in AYUV and must equal the source exactly; Y alone goes on
          // to the comparison with the reference.
          if (yuv && k > 1) {
            ASSERT_EQ(ours, int(lane(pic.px[i], k))) << "U or V changed at " << i;
          } else {
            // Lane k of pixel i is byte i * 3 + k - 1, so lane 3 of pixel 2 is byte 8. Both sides
            // are int because an unsigned difference would wrap when ours is the smaller.
            ASSERT_LE(std::abs(ours - int(want[i * 3 + k - 1])), 1) << i << " lane " << k;
          }
        }
      }
    }
}

TEST(CustomSharp, FlatAreasUnchangedAtEveryStrength) {
  // 180 words must match 20 x 9. Alpha is 0x80 here, so the whole-word comparison also catches a
  // filter that forces pixels opaque.
  const Words flat{20, 9, std::vector<std::uint32_t>(180, 0x5A3C7D80u)};
  // Starts at 0, the strength that the ImageMagick table leaves out.
  for (std::uint32_t s = 0; s <= 4; ++s) {
    IPLFilter* f = makeSharp(s);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(renderPicture(flat, {f}) == flat) << "strength " << s;
    f->Destruct(f);
  }
}

TEST(CustomSharp, StrengthFiveRefusedAndPreviousKeepsRendering) {
  IPLFilter* f = makeSharp(0);
  ASSERT_NE(f, nullptr);
  // 5 is the first value past the accepted range of 0 to 4.
  const IPLFCustomSharpParams five{5};
  EXPECT_EQ(f->SetParams(f, &five), QVB_E_BAD_ARG);
  // The picture must not be flat: a flat one is unchanged at every strength and would hide
  // sharpening that a refused block had switched on.
  const Words pic = randomPicture(13, 7, 3);
  EXPECT_TRUE(renderPicture(pic, {f}) == pic) << "strength 0 must stay in force";
  f->Destruct(f);
}

// ---- Colour modes -----------------------------------------------------------

IPLFilter* makeColour(float r, float g, float b, DRESULT want = QVB_OK) {
  // The filter is returned whatever SetParams answered, so the caller owns it and must destroy it
  // even when want is an error code.
  IPLFilter* f = IPLFColorModes_Construct();
  const IPLFColorModesParams p{r, g, b};
  if (f) EXPECT_EQ(f->SetParams(f, &p), want);
  return f;
}

TEST(ColorModes, FullRedNoBlue) {
  Words pic{256, 1, {}};
  // A grey ramp in which column i holds level i, so the index doubles as the input value in the
  // checks below.
  for (std::uint32_t i = 0; i < 256; ++i) pic.px.push_back(qvcanvas::packWord(7, i, i, i));
  IPLFilter* f = makeColour(1.0f, 0.0f, -1.0f);
  ASSERT_NE(f, nullptr);
  const Words got = renderPicture(pic, {f});
  f->Destruct(f);
  ASSERT_EQ(got.px.size(), 256u);
  // A literal beside the formula in the loop: 100 + ((100 * 255) >> 8) = 100 + 99.
  EXPECT_EQ(lane(got.px[100], 1), 199u);
  for (std::uint32_t i = 0; i < 256; ++i) {
    EXPECT_EQ(lane(got.px[i], 0), 7u);
    EXPECT_EQ(lane(got.px[i], 2), i);
    // At -1 the lane ends at exactly 0, because a right shift of a negative product rounds down:
    // 100 + ((100 * -255) >> 8) = 100 - 100.
    EXPECT_EQ(lane(got.px[i], 3), 0u);
    // The sum passes 255 from level 129 on (129 + 128 = 257), so the upper part of the ramp tests
    // the clamp.
    EXPECT_EQ(lane(got.px[i], 1), std::min(255u, i + ((i * 255) >> 8)));
  }
}

TEST(ColorModes, AyuvAgreesWithArgbAndKeepsGreys) {
  const Words argb = randomPicture(23, 11, 11);
  Words ayuv = argb;
  // Both runs start from the same colours, one as ARGB and one converted, so any difference
  // afterwards comes from the conversions or the AYUV path.
  for (auto& w : ayuv.px) w = qvcanvas::ayuvFromRgba(qvcanvas::unpackArgb(w));
  IPLFilter* f = makeColour(0.4f, -0.3f, 0.2f);
  ASSERT_NE(f, nullptr);
  const Words viaRgb = renderPicture(argb, {f});
  const Words viaYuv = renderPicture(ayuv, {f}, IPL_MODE_AYUV4444);
  f->Destruct(f);
  ASSERT_EQ(viaYuv.px.size(), argb.px.size());
  for (std::size_t i = 0; i < argb.px.size(); ++i) {
    const qvcanvas::Rgba a = qvcanvas::unpackArgb(viaRgb.px[i]);
    const qvcanvas::Rgba b = qvcanvas::rgbaFromAyuv(viaYuv.px[i]);
    EXPECT_EQ(b.a, a.a);
    // The tolerance leaves room for 8-bit rounding on the way into AYUV and back; alpha takes no
    // part in that and is compared exactly.
    EXPECT_LE(std::abs(int(a.r) - int(b.r)), 5) << i;
    EXPECT_LE(std::abs(int(a.g) - int(b.g)), 5) << i;
    EXPECT_LE(std::abs(int(a.b) - int(b.b)), 5) << i;
  }
  // Greys survive the round trip of the neutral setting exactly.
  Words greys{256, 1, {}};
  // U and V sit at the neutral 0x80, Y is i and alpha is 0x33: level 0x10 gives 0x80801033.
  for (std::uint32_t i = 0; i < 256; ++i) greys.px.push_back(0x80800000u | i << 8 | 0x33u);
  IPLFilter* n = makeColour(0.0f, 0.0f, 0.0f);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(renderPicture(greys, {n}, IPL_MODE_AYUV4444) == greys);
  n->Destruct(n);
}

TEST(ColorModes, NonFiniteRefusedAndOutOfRangeClamped) {
  // Finite values outside -1 to 1 are accepted and pulled to the nearest bound, so makeColour
  // still expects QVB_OK.
  IPLFilter* f = makeColour(2.0f, -7.0f, 0.5f);
  ASSERT_NE(f, nullptr);
  void* p = nullptr;
  f->GetParams(f, &p, nullptr);
  const auto* q = static_cast<const IPLFColorModesParams*>(p);
  EXPECT_EQ(q->red, 1.0f);
  EXPECT_EQ(q->green, -1.0f);
  EXPECT_EQ(q->blue, 0.5f);
  // NaN compares false with both bounds, so a clamp made of comparisons alone would let it
  // through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each block spoils a different component, so a check that looks at only one of them fails here.
  for (const IPLFColorModesParams bad : {IPLFColorModesParams{nan, 0, 0},
                                         IPLFColorModesParams{0, inf, 0},
                                         IPLFColorModesParams{0, 0, -inf}}) {
    EXPECT_EQ(f->SetParams(f, &bad), QVB_E_BAD_ARG);
    f->GetParams(f, &p, nullptr);
    // The refused blocks carry NaN or 0 as red, so a 1 here shows that nothing of them was stored.
    EXPECT_EQ(static_cast<const IPLFColorModesParams*>(p)->red, 1.0f);
  }
  // The previous block keeps rendering: red 100 -> 199.
  const Words pic{1, 1, {qvcanvas::packWord(255, 100, 100, 100)}};
  const Words got = renderPicture(pic, {f});
  f->Destruct(f);
  ASSERT_EQ(got.px.size(), 1u);
  EXPECT_EQ(lane(got.px[0], 1), 199u);
  EXPECT_EQ(lane(got.px[0], 2), 0u);
}

// ---- Screen overlay ---------------------------------------------------------

struct Overlay {
  // Backing store of the image. Assigning to it may move the storage, so tests that do so set
  // buffer.data again.
  std::vector<std::uint8_t> bytes;
  DTBuffer buffer{};
  std::uint32_t colour1 = 0, colour2 = 0;
  IPLFScreenOverlayParams params{};
  Overlay(std::int32_t mode, std::int32_t w, std::int32_t h, std::uint32_t scanline) {
    bytes.assign(std::size_t(h) * scanline, 0);
    // The size is fixed here from h and scanline; a later change of image.height does not alter
    // it, which one of the refused blocks uses.
    buffer = DTBuffer{std::uint32_t(bytes.size()), bytes.data()};
    // The image points at members of this same object, so a copied or moved Overlay would still
    // refer to the old one. Build it in place and pass it by reference.
    params.image = DTImage{&buffer, w, h, scanline, mode, &colour1, &colour2};
  }
};

IPLFilter* makeOverlay(const Overlay& o) {
  // The parameters point into o, so callers keep o alive until the filter is destroyed.
  IPLFilter* f = IPLFScreenOverlay_Construct();
  if (f) EXPECT_EQ(f->SetParams(f, &o.params), QVB_OK);
  return f;
}

// A 5 x 3 mask over a 12 x 6 tile, scanline 1 byte: the row bits beyond the
// width are set too and must not draw; weight 255 stops one step short.
TEST(ScreenOverlay, MaskBlendsInsideItselfOnly) {
  for (const std::uint32_t mode : {IPL_MODE_MASK_32BIT, std::uint32_t{IPL_MODE_AYUV4444}}) {
    SCOPED_TRACE(mode);
    Overlay o(IPLFSCREENOVERLAY_MASK, 5, 3, 1);
    o.bytes = {0xE5, 0xFF, 0xE0};  // row 0: 1 0 1 0 0 (+ bits 5..7), row 1 all, row 2 none
    o.buffer.data = o.bytes.data();
    o.colour1 = qvcanvas::packWord(255, 200, 10, 100);
    // Read in AYUV mode, where the lanes are Y, U and V; colour1 serves the 32-bit mode.
    o.colour2 = qvcanvas::packWord(128, 20, 220, 100);
    o.params.xOffset = 1;  // output x maps to overlay x + 1
    IPLFilter* f = makeOverlay(o);
    ASSERT_NE(f, nullptr);
    const Words pic{12, 6, std::vector<std::uint32_t>(72, qvcanvas::packWord(9, 100, 100, 100))};
    const Words got = renderPicture(pic, {f}, mode);
    f->Destruct(f);
    ASSERT_EQ(got.px.size(), 72u);
    const bool yuv = mode == IPL_MODE_AYUV4444;
    // Each lane moves by (weight * difference) >> 8 and the picture's alpha of 9 stays. AYUV gives
    // 100 - 40 = 60 and 100 + 60 = 160. In 32-bit, green is 100 - 90 = 10: negative products round
    // down, so a falling lane reaches its target while a rising one stops short.
    const std::uint32_t blended = yuv ? qvcanvas::packWord(9, 100 + ((128 * -80) >> 8),
                                                           100 + ((128 * 120) >> 8), 100)
                                      : qvcanvas::packWord(9, 199, 100 + ((255 * -90) >> 8), 100);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 12; ++x) {
        const int ox = x + 1;
        // Bit 0 is the leftmost overlay pixel, and the offset pushes it off the picture. Row 0
        // therefore draws only at x = 1 (bit 2) and row 1 at x = 0 to 3. Testing y first keeps the
        // byte index in range.
        const bool set = y < 3 && ox < 5 && (o.bytes[std::size_t(y)] >> ox) & 1;
        EXPECT_EQ(got.at(x, y), set ? blended : pic.at(x, y)) << x << "," << y;
      }
  }
}

TEST(ScreenOverlay, KeyedPixelsDrawOnlyWithTheKeyBit) {
  for (const std::uint32_t mode : {IPL_MODE_MASK_32BIT, std::uint32_t{IPL_MODE_AYUV4444}}) {
    SCOPED_TRACE(mode);
    Overlay o(IPLFSCREENOVERLAY_KEYED, 3, 2, 8);  // scanline of 4 pixels, 3 used
    // Bit 0x20 is the key. 0x0020 has nothing else set and must draw black, while 0xFFDF has
    // everything but the key and must not draw. The fourth word of each row is padding with the
    // key set, so reading past the width would show.
    const std::uint16_t px[8] = {0xF820, 0xF800, 0x07E0, 0xFFFF, 0x001F, 0x0020, 0xFFDF, 0xFFFF};
    // Stored low byte first whatever the byte order of the host.
    for (int i = 0; i < 8; ++i) {
      o.bytes[std::size_t(i) * 2] = std::uint8_t(px[i] & 0xFF);
      o.bytes[std::size_t(i) * 2 + 1] = std::uint8_t(px[i] >> 8);
    }
    IPLFilter* f = makeOverlay(o);
    ASSERT_NE(f, nullptr);
    const Words pic{6, 3, std::vector<std::uint32_t>(18, qvcanvas::packWord(77, 1, 2, 3))};
    const Words got = renderPicture(pic, {f}, mode);
    f->Destruct(f);
    ASSERT_EQ(got.px.size(), 18u);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 6; ++x) {
        std::uint32_t want = pic.at(x, y);
        if (x < 3 && y < 2) {
          const std::uint16_t p = px[y * 4 + x];
          if (p & 0x20) {
            // Five bits per colour land in the top of each byte without being spread, so full red
            // 0xF820 becomes 248, not 255. The mask 0xF8 also keeps the key bit out of green, and
            // alpha 77 comes from the picture.
            const qvcanvas::Rgba c{77, std::uint32_t(p >> 8) & 0xF8u, std::uint32_t(p >> 3) & 0xF8u,
                                   std::uint32_t(p << 3) & 0xF8u};
            want = mode == IPL_MODE_AYUV4444 ? qvcanvas::ayuvFromRgba(c)
                                             : qvcanvas::packWord(c.a, c.r, c.g, c.b);
          }
        }
        EXPECT_EQ(got.at(x, y), want) << x << "," << y;
      }
  }
}

TEST(ScreenOverlay, UnsoundBlocksRefusedAndPreviousKeepsRendering) {
  IPLFilter* f = IPLFScreenOverlay_Construct();
  ASSERT_NE(f, nullptr);
  Overlay good(IPLFSCREENOVERLAY_MASK, 4, 2, 1);
  // Row 0 sets all four pixels and row 1 none, so the final picture shows both a drawn and an
  // untouched row.
  good.bytes = {0x0F, 0x00};
  good.buffer.data = good.bytes.data();
  good.colour1 = qvcanvas::packWord(255, 255, 255, 255);
  ASSERT_EQ(f->SetParams(f, &good.params), QVB_OK);
  struct Bad {
    const char* label;
    void (*spoil)(Overlay&);
  };
  // Each entry breaks one thing. Height 3 needs 3 bytes at scanline 1, while the buffer keeps the
  // 2 it was built with.
  const Bad bads[] = {
      {"null buffer", [](Overlay& o) { o.params.image.buffer = nullptr; }},
      {"null data", [](Overlay& o) { o.buffer.data = nullptr; }},
      {"rows beyond the buffer", [](Overlay& o) { o.params.image.height = 3; }},
      {"null first colour", [](Overlay& o) { o.params.image.colorWord1 = nullptr; }},
      {"null second colour", [](Overlay& o) { o.params.image.colorWord2 = nullptr; }},
      {"unknown mode", [](Overlay& o) { o.params.image.mode = 4; }},
  };
  for (const Bad& b : bads) {
    // A fresh block per entry, so that one defect cannot hide behind the one before.
    Overlay o(IPLFSCREENOVERLAY_MASK, 4, 2, 1);
    b.spoil(o);
    EXPECT_EQ(f->SetParams(f, &o.params), QVB_E_BAD_ARG) << b.label;
  }
  const Words pic{4, 2, std::vector<std::uint32_t>(8, qvcanvas::packWord(1, 0, 0, 0))};
  const Words got = renderPicture(pic, {f});
  f->Destruct(f);
  ASSERT_EQ(got.px.size(), 8u);
  // White at weight 255 over black gives (255 * 255) >> 8 = 254, with alpha left at 1.
  EXPECT_EQ(got.at(0, 0), qvcanvas::packWord(1, 254, 254, 254));
  EXPECT_EQ(got.at(0, 1), pic.at(0, 1));
}

}  // namespace
