// The lojpeg source: renders of cjpeg pictures (every sampling, a restart
// interval, odd sizes) into an ARGB memory sink against libjpeg-turbo's
// decode at 1/1 to 1/8, identical for every tile grid; truncated, damaged
// and hostile files; the preview decoder (which serves, when, and the
// background where it has no pixels); cache sizing; the catalogue row and
// the allocation sweep.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ipp/qvb/codecs/jpeg/randomaccess/lojpeg_test_support.h"
#include "ipp/qvb/ipl/sources/source_render.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"
#include "support/jpeg_oracle.h"

namespace {

using qvtest::SourceRender;

// A decoder over JPEG bytes the test holds.
struct MemDecoder {
  std::vector<uint8_t> bytes;
  std::unique_ptr<qvtest::ByteStream> stream;
  LojpegDecoder* decoder = nullptr;
  DRESULT result = QVB_E_BAD_ARG;
  explicit MemDecoder(std::vector<uint8_t> b) : bytes(std::move(b)) {
    stream = std::make_unique<qvtest::ByteStream>(bytes);
    result = lojpeg_createDecoder(stream->get(), nullptr, 0, &decoder);
  }
  ~MemDecoder() { lojpeg_destroyDecoder(decoder); }
};

IPLFilter* lojpegSource(LojpegDecoder* main, LojpegDecoder* preview = nullptr,
                        uint32_t cacheKiB = 2000, uint32_t cacheMode = 0) {
  IPLFilter* f = IPLSrcLojpegDec_Construct();
  EXPECT_NE(f, nullptr);
  const IPLSrcLojpegDecParams p{main, preview, nullptr, cacheKiB, 0, cacheMode, nullptr};
  EXPECT_EQ(f->SetParams(f, &p), QVB_OK);
  return f;
}

// R, G, B of the screen's area w x h (ARGB memory order: A R G B).
std::vector<uint8_t> rgbOf(const SourceRender& r, int w, int h) {
  std::vector<uint8_t> out;
  out.reserve(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 1; k <= 3; ++k) out.push_back(uint8_t(r.byte(x, y, k)));
  return out;
}

// The oracle's area w x h, as RGB (grey pictures replicated).
std::vector<uint8_t> oracleRgb(const qvtest::OracleImage& o, int w, int h) {
  std::vector<uint8_t> out;
  out.reserve(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        out.push_back(o.pixels[(size_t(y) * o.width + x) * o.components + (o.components == 1 ? 0 : k)]);
  return out;
}

TEST(IplSrcLojpeg, CatalogueRow) {
  using qvtest::slotBit;
  const qvtest::IplKindRow row{"lojpeg", IPLSrcLojpegDec_Construct, 0xB13ADF34u,
                               "Quorvex LOJPEG decoder", IPL_KIND_SOURCE, 68, 0, 0, 0, 1,
                               IPL_ENGINE_POW2_DOWNSCALE, 32,
                               slotBit(qvtest::kSlotDestruct) | slotBit(qvtest::kSlotSetParams) |
                                   slotBit(qvtest::kSlotOnPreRender) |
                                   slotBit(qvtest::kSlotOnRenderResponse) |
                                   slotBit(qvtest::kSlotOnPostRender)};
  qvtest::expectKindRow(row);
}

// ---- Against libjpeg-turbo ---------------------------------------------------------

// PSNR floors against libjpeg-turbo, calibrated on these pictures (lowest
// seen: 54.5, 47.2, 40.9 and 36.6 dB) and pinned a little below, above the
// 45 dB at 1/1 and 35 dB below asked for. The reduced scales differ from
// the peer by design: its scaled transforms are not ours, and at 1/4 and
// 1/8 it decodes 4:2:0 chroma at the output size where the decoder
// replicates it.
double floorDb(int d) { return d == 1 ? 53.0 : d == 2 ? 46.0 : d == 4 ? 40.0 : 36.0; }

TEST(IplSrcLojpeg, RendersMatchLibjpegAtEveryScaleAndEveryTileGrid) {
  const char* names[] = {"idx_q95_420_r0_1023.jpg", "idx_q95_422_r0_1023.jpg",
                         "idx_q95_444_r0_1023.jpg", "idx_q95_grey_r0_1023.jpg",
                         "idx_q50_420_r3B_1023.jpg", "lsrc_420_1001.jpg", "lsrc_444r_1001.jpg",
                         "idx_q95_422_r1_1023.jpg"};
  // Tile logarithms: the screen's 128 x 16, MCU-sized, tall and thin, one wide.
  const uint32_t tiles[][2] = {{7, 4}, {4, 4}, {3, 6}, {10, 1}};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    QV_REQUIRE_FIXTURES(name);
    qvtest::FixtureDecoder fx(name);
    ASSERT_EQ(fx.result, QVB_OK);
    IPLFilter* src = lojpegSource(fx.decoder);
    for (int d : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "d " << d);
      const auto want = qvtest::oracleDecode(fx.bytes, qvtest::OracleSpace::kRgb, d);
      ASSERT_TRUE(want.error.empty()) << want.error;
      std::vector<uint32_t> first;
      for (const auto& t : tiles) {
        SourceRender r(src, d);
        ASSERT_EQ(r.run(t[0], t[1]), QVB_OK);
        ASSERT_EQ(r.downscale(), uint32_t(d));
        EXPECT_EQ(src->GetSourceRenderResult(src), QVB_OK);
        ASSERT_EQ(r.width, want.width);
        ASSERT_EQ(r.height, want.height);
        if (first.empty()) {
          // The engine's scaled picture can be a column or row short of
          // ceil(W / d); that part is background, the rest the picture.
          const int w = src->scaledViewport.width, h = src->scaledViewport.height;
          EXPECT_GE(w, r.width - 1);
          EXPECT_GE(h, r.height - 1);
          const auto got = rgbOf(r, w, h);
          const auto ref = oracleRgb(want, w, h);
          const double db = qvtest::psnr(got.data(), ref.data(), got.size());
          EXPECT_GE(db, floorDb(d));
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(r.byte(x, y, 0), 255) << x << "," << y;
          first = r.screen;
        } else {
          EXPECT_EQ(r.screen, first) << "tiles " << t[0] << "," << t[1];
        }
      }
    }
    src->Destruct(src);
  }
}

TEST(IplSrcLojpeg, AyuvRenderHoldsTheDecodersOwnRegion) {
  // In the YUV working mode the source's block is the decoder's AYUV
  // region, byte for byte.
  QV_REQUIRE_FIXTURES("lsrc_420_1001.jpg");
  qvtest::FixtureDecoder fx("lsrc_420_1001.jpg");
  ASSERT_EQ(fx.result, QVB_OK);
  IPLFilter* src = lojpegSource(fx.decoder);
  for (int d : {1, 2, 4, 8}) {
    SCOPED_TRACE(d);
    SourceRender r(src, d, 64);
    ASSERT_EQ(r.run(), QVB_OK);
    const int w = src->scaledViewport.width, h = src->scaledViewport.height;
    std::vector<uint32_t> region(size_t(w) * h);
    const DTRect all{0, 0, w, h};
    ASSERT_EQ(lojpeg_getRegionScaled(fx.decoder, reinterpret_cast<uint8_t*>(region.data()), &all,
                                     uint32_t(d)),
              QVB_OK);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(r.at(x, y), region[size_t(y) * w + x]) << x << "," << y;
  }
  src->Destruct(src);
}

TEST(IplSrcLojpeg, PlanarBlocksAreTheDecodersPlanarRegion) {
  // In the planar working mode the block's three planes go to the decoder;
  // a sampling without a planar form gives its 2049.
  QV_REQUIRE_FIXTURES("lsrc_420_1001.jpg", "lsrc_444r_1001.jpg");
  for (const char* name : {"lsrc_420_1001.jpg", "lsrc_444r_1001.jpg"}) {
    SCOPED_TRACE(name);
    qvtest::FixtureDecoder fx(name);
    ASSERT_EQ(fx.result, QVB_OK);
    IPLFilter* src = lojpegSource(fx.decoder);
    IplPinRequest req{};
    req.invScale = 2u << 16;
    ASSERT_EQ(src->OnPreRender(src, &req, nullptr), QVB_OK);
    const DTRect rect{37, 21, 50, 9};  // odd edges: U and V are (w + 1) / 2 wide
    // Strides: Y 50 rounded up to 52, U and V 25 to 28.
    const std::vector<uint8_t> untouched(size_t(52 + 28 + 28) * rect.height, 0xAB);
    std::vector<uint8_t> got = untouched, want = untouched;
    const auto planes = [&](std::vector<uint8_t>& b, IplPlane* p) {
      p[0] = IplPlane{b.data(), 52};
      p[1] = IplPlane{b.data() + 52 * rect.height, 28};
      p[2] = IplPlane{b.data() + 80 * rect.height, 28};
    };
    IplPinRequest out{};
    out.rect = rect;
    out.invScale = req.invScale;
    planes(got, out.planes);
    src->colourMode = int32_t(IPL_MODE_YUV422P_BITS);
    DTBitmap b{};
    b.mode = int32_t(IPL_MODE_YUV422P_BITS);
    b.width = rect.width;
    b.height = rect.height;
    IplPlane wp[3];
    planes(want, wp);
    for (int i = 0; i < 3; ++i) b.plane[i] = DTBitmapPlaneSlot{uint32_t(wp[i].stride), wp[i].data};
    const DRESULT direct = lojpeg_getRegionScaledClipped(fx.decoder, &rect, 2, &b);
    EXPECT_EQ(src->OnRenderResponse(src, &out, nullptr), direct);
    EXPECT_EQ(direct, std::string(name) == "lsrc_444r_1001.jpg" ? QVB_E_PLANAR_SAMPLING : QVB_OK);
    EXPECT_EQ(got, want);
    EXPECT_EQ(want != untouched, direct == QVB_OK);
    src->Destruct(src);
  }
}

TEST(IplSrcLojpeg, TheSourcesDownscaleLimitHasNoEffectInRenders) {
  // maxDownscale 32, but the render's set-up resets the engine's limit.
  QV_REQUIRE_FIXTURES("idx_q95_420_r0_1023.jpg");
  qvtest::FixtureDecoder fx("idx_q95_420_r0_1023.jpg");
  ASSERT_EQ(fx.result, QVB_OK);
  IPLFilter* src = lojpegSource(fx.decoder);
  {
    SourceRender r(src, 64);
    ASSERT_EQ(r.run(), QVB_OK);
    EXPECT_EQ(r.downscale(), 64u);
  }
  src->Destruct(src);
}

// ---- Bad files ------------------------------------------------------------------------

TEST(IplSrcLojpeg, TruncatedFilesRenderWithResultEighteen) {
  QV_REQUIRE_FIXTURES("lsrc_420_1001.jpg", "idx_q50_420_r3B_1023.jpg");
  for (const char* name : {"lsrc_420_1001.jpg", "idx_q50_420_r3B_1023.jpg"}) {
    const auto whole = qvtest::fixture(name);
    for (double part : {0.3, 0.6, 0.97}) {
      SCOPED_TRACE(testing::Message() << name << " cut at " << part);
      // As `head -c`: the first bytes, no EOI.
      MemDecoder md(std::vector<uint8_t>(whole.begin(), whole.begin() + long(whole.size() * part)));
      ASSERT_EQ(md.result, QVB_OK);
      IPLFilter* src = lojpegSource(md.decoder);
      for (int d : {1, 4}) {
        SourceRender r(src, d);
        EXPECT_EQ(r.run(), QVB_OK);
        if (d == 1) EXPECT_EQ(src->GetSourceRenderResult(src), QVB_E_UNEXPECTED_END);
      }
      src->Destruct(src);
    }
  }
}

TEST(IplSrcLojpeg, AProgressiveFileEndingBeforeItsFirstScanRendersBackground) {
  QV_REQUIRE_FIXTURES("prog420.jpg");
  const auto whole = qvtest::fixture("prog420.jpg");
  size_t sos = 0;
  while (sos + 1 < whole.size() && !(whole[sos] == 0xFF && whole[sos + 1] == 0xDA)) ++sos;
  ASSERT_LT(sos + 2, whole.size());
  MemDecoder md(std::vector<uint8_t>(whole.begin(), whole.begin() + long(sos + 2)));
  ASSERT_EQ(md.result, QVB_OK);
  IPLFilter* src = lojpegSource(md.decoder);
  for (int round = 0; round < 2; ++round) {
    SourceRender r(src, 2);
    r.background(255, 0, 0, 255);
    ASSERT_EQ(r.run(), QVB_OK);
    EXPECT_EQ(src->GetSourceRenderResult(src), QVB_E_UNEXPECTED_END);
    for (uint32_t px : r.screen) ASSERT_EQ(px, 0xFF0000FFu);
  }
  src->Destruct(src);
}

TEST(IplSrcLojpeg, DamagedEntropyDataRendersOrFailsWithTheDecodersCode) {
  QV_REQUIRE_FIXTURES("lsrc_444r_1001.jpg", "idx_q95_420_r0_1023.jpg");
  for (const char* name : {"lsrc_444r_1001.jpg", "idx_q95_420_r0_1023.jpg"}) {
    const auto whole = qvtest::fixture(name);
    size_t sos = 0;
    for (size_t i = 0; i + 1 < whole.size(); ++i)
      if (whole[i] == 0xFF && whole[i + 1] == 0xDA) sos = i;
    ASSERT_GT(sos, 0u);
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(testing::Message() << name << " seed " << seed);
      auto bytes = whole;
      std::mt19937 rng(seed);
      const size_t span = bytes.size() - sos - 20;
      for (int k = 0; k < int(seed % 4) * 8 + 1; ++k) bytes[sos + 20 + rng() % span] ^= uint8_t(1u << (rng() % 8));
      if (seed % 3 == 0) bytes[sos + 20 + rng() % span] = 0xFF;  // a stray marker byte
      MemDecoder md(bytes);
      ASSERT_EQ(md.result, QVB_OK);
      IPLFilter* src = lojpegSource(md.decoder);
      for (int d : {1, 2, 8}) {
        SourceRender r(src, d);
        const DRESULT got = r.run();
        if (got != QVB_OK) {
          EXPECT_GE(got, 0) << "an error code";
          // A failure while preparing is the decoder's own result.
          if (!lojpeg_isDecoderPrepared(md.decoder)) EXPECT_EQ(src->GetSourceRenderResult(src), got);
        }
      }
      src->Destruct(src);
    }
  }
}

// The bytes of a JPEG with the frame header's size replaced.
std::vector<uint8_t> withFrameSize(std::vector<uint8_t> b, uint32_t w, uint32_t h) {
  for (size_t i = 0; i + 9 < b.size(); ++i)
    if (b[i] == 0xFF && b[i + 1] == 0xC0) {
      b[i + 5] = uint8_t(h >> 8), b[i + 6] = uint8_t(h);
      b[i + 7] = uint8_t(w >> 8), b[i + 8] = uint8_t(w);
      break;
    }
  return b;
}

TEST(IplSrcLojpeg, SidesOf32768AndMoreAreRefused) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  const auto base = qvtest::fixture("base420.jpg");
  struct Case {
    uint32_t w, h;
    DRESULT want;
  };
  const Case cases[] = {{32768, 16, QVB_E_NOT_SUPPORTED}, {16, 32768, QVB_E_NOT_SUPPORTED},
                        {40000, 40000, QVB_E_NOT_SUPPORTED}, {65535, 8, QVB_E_NOT_SUPPORTED},
                        {32767, 16, QVB_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    MemDecoder md(withFrameSize(base, c.w, c.h));
    if (md.result != QVB_OK) continue;  // refused by the decoder already
    IPLFilter* f = IPLSrcLojpegDec_Construct();
    const IPLSrcLojpegDecParams p{md.decoder, nullptr, nullptr, 2000, 0, 0, nullptr};
    EXPECT_EQ(f->SetParams(f, &p), c.want);
    EXPECT_EQ(f->viewport.width, c.want == QVB_OK ? int(c.w) : 0);
    f->Destruct(f);
  }
}

TEST(IplSrcLojpeg, WithoutAPictureTheViewportIsEmptyAndTheResponseAnswersFive) {
  IPLFilter* f = IPLSrcLojpegDec_Construct();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->SetParams(f, nullptr), QVB_OK);
  EXPECT_EQ(f->viewport.width, 0);
  EXPECT_EQ(f->viewport.height, 0);
  EXPECT_EQ(f->OnPreRender(f, nullptr, nullptr), QVB_OK);
  uint32_t px[4];
  IplPinRequest out{};
  out.rect = DTRect{0, 0, 2, 2};
  out.data = reinterpret_cast<uint8_t*>(px);
  EXPECT_EQ(f->OnRenderResponse(f, &out, nullptr), QVB_E_NOT_READY);
  EXPECT_EQ(f->OnPostRender(f), QVB_OK);
  f->Destruct(f);
}

// ---- Preview ----------------------------------------------------------------------------

// A grey gradient picture (R = G = B) and previews of one solid red.
std::vector<uint8_t> greyGradient(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) rgb[(size_t(y) * w + x) * 3 + k] = uint8_t(40 + (x + y) % 160);
  return rgb;
}
std::vector<uint8_t> redJpeg(int w, int h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3, 0);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 255;
  return qvtest::oracleEncode(rgb, w, h, 3, 90);
}
bool red(const SourceRender& r, int x, int y) {
  return r.byte(x, y, 1) > 200 && r.byte(x, y, 2) < 60 && r.byte(x, y, 3) < 60;
}
bool blue(const SourceRender& r, int x, int y) { return r.at(x, y) == 0xFF0000FFu; }
// How many pixels of the screen are red.
int redCount(const SourceRender& r) {
  int n = 0;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) n += red(r, x, y);
  return n;
}

struct PreviewCase : ::testing::Test {
  static constexpr int W = 256, H = 192;
  MemDecoder main{qvtest::oracleEncode(greyGradient(W, H), W, H, 3, 90)};
  void SetUp() override { ASSERT_EQ(main.result, QVB_OK); }
};

TEST_F(PreviewCase, AQuarterSizePreviewServesUntilTheMainDecoderIsPrepared) {
  MemDecoder preview(redJpeg(W / 4, H / 4));
  ASSERT_EQ(preview.result, QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(preview.decoder, nullptr), QVB_OK);
  IPLFilter* src = lojpegSource(main.decoder, preview.decoder);
  struct Step {
    int d;
    bool fromPreview;
  };
  // d >= 4 from the preview at d / 4 while the main decoder is unprepared;
  // d = 2 prepares it, and from then on the main decoder serves every d.
  const Step steps[] = {{4, true}, {8, true}, {16, true}, {2, false}, {4, false}, {8, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "d " << s.d);
    SourceRender r(src, s.d);
    ASSERT_EQ(r.run(), QVB_OK);
    EXPECT_EQ(redCount(r), s.fromPreview ? r.width * r.height : 0);
    EXPECT_EQ(bool(lojpeg_isDecoderPrepared(main.decoder)), !s.fromPreview);
    if (s.fromPreview) EXPECT_EQ(lojpeg_getCacheScale(preview.decoder->cache), uint8_t(s.d / 4));
  }
  src->Destruct(src);
}

TEST_F(PreviewCase, AMainDecoderPreparedElsewhereEndsThePreviewOnceItServes) {
  // The session's iterator prepares the main decoder step by step before
  // the render; the preview still serves a reduced first render, and once
  // the main decoder has served, it serves from then on.
  MemDecoder preview(redJpeg(W / 4, H / 4));
  ASSERT_EQ(preview.result, QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(preview.decoder, nullptr), QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(main.decoder, nullptr), QVB_OK);
  IPLFilter* src = lojpegSource(main.decoder, preview.decoder);
  for (const auto& [d, fromPreview] : {std::pair{4, true}, std::pair{1, false}, std::pair{4, false}}) {
    SCOPED_TRACE(testing::Message() << "d " << d);
    SourceRender r(src, d);
    ASSERT_EQ(r.run(), QVB_OK);
    EXPECT_EQ(redCount(r), fromPreview ? r.width * r.height : 0);
  }
  src->Destruct(src);
}

TEST_F(PreviewCase, APreviewPixelShortLeavesBackgroundAtTheRightAndBottom) {
  // 63 x 47 is within one pixel of 256 / 4 x 192 / 4: it serves, and the
  // last column and row, where it has no pixels, are the background.
  MemDecoder preview(redJpeg(W / 4 - 1, H / 4 - 1));
  ASSERT_EQ(preview.result, QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(preview.decoder, nullptr), QVB_OK);
  IPLFilter* src = lojpegSource(main.decoder, preview.decoder);
  for (uint32_t tileW : {7u, 3u}) {
    SourceRender r(src, 4);
    r.background(255, 0, 0, 255);
    ASSERT_EQ(r.run(tileW, 3), QVB_OK);
    ASSERT_EQ(r.width, W / 4);
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x) {
        const bool edge = x == r.width - 1 || y == r.height - 1;
        ASSERT_TRUE(edge ? blue(r, x, y) : red(r, x, y)) << x << "," << y << " " << std::hex << r.at(x, y);
      }
  }
  EXPECT_FALSE(lojpeg_isDecoderPrepared(main.decoder));
  src->Destruct(src);
}

TEST_F(PreviewCase, PreviewsOfTheWrongSizeOrWidthZeroAreIgnored) {
  struct Case {
    const char* label;
    int w, h;
    bool zeroWidth;  // the header's width set to 0 after preparing
  };
  const Case cases[] = {{"narrower", 50, H / 4, false}, {"two rows short", W / 4, H / 4 - 2, false},
                        {"ratio 3", W / 3, H / 3, false}, {"width 0", W / 4, H / 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemDecoder m(main.bytes);
    MemDecoder preview(redJpeg(c.w, c.h));
    ASSERT_EQ(preview.result, QVB_OK);
    ASSERT_EQ(lojpeg_prepareDecoder(preview.decoder, nullptr), QVB_OK);
    if (c.zeroWidth) {
      qvbjpegHeader* h = nullptr;
      ASSERT_EQ(lojpeg_getDecoderHeader(preview.decoder, &h), QVB_OK);
      h->width = 0;
    }
    IPLFilter* src = lojpegSource(m.decoder, preview.decoder);
    {
      SourceRender r(src, 4);
      ASSERT_EQ(r.run(), QVB_OK);
      EXPECT_EQ(redCount(r), 0) << "the main decoder served";
      EXPECT_TRUE(lojpeg_isDecoderPrepared(m.decoder));
    }
    src->Destruct(src);
  }
}

// ---- Cache sizing ------------------------------------------------------------------------

TEST(IplSrcLojpeg, CacheEntriesFollowTheSettingAndAreClampedTo16Bits) {
  QV_REQUIRE_FIXTURES("idx_q95_420_r0_1023.jpg", "idx_q95_grey_r0_1023.jpg");
  struct Case {
    const char* name;
    uint32_t kib, mode;
    int d;
    uint16_t entries;
  };
  // 4:2:0 blocks are 16 x 16 (6 x 64 samples), grey ones 8 x 8 (64).
  const Case cases[] = {
      {"idx_q95_420_r0_1023.jpg", 2000, 0, 1, 2000 * 1024 / 384},
      {"idx_q95_420_r0_1023.jpg", 0x12345, 0, 1, 0x2345 * 1024 / 384},  // low 16 bits
      {"idx_q95_grey_r0_1023.jpg", 65535, 0, 1, 65535},                 // 1,048,560: clamped
      {"idx_q95_420_r0_1023.jpg", 0, 1, 1, (1023 / 16) * (769 / 16)},
      {"idx_q95_420_r0_1023.jpg", 0, 1, 2, (512 / 16) * (385 / 16)},
      {"idx_q95_420_r0_1023.jpg", 0, 2, 1, (1023 / 16) * 3},
      {"idx_q95_420_r0_1023.jpg", 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " kib " << c.kib << " mode " << c.mode << " d " << c.d);
    qvtest::FixtureDecoder fx(c.name);
    ASSERT_EQ(fx.result, QVB_OK);
    IPLFilter* src = lojpegSource(fx.decoder, nullptr, c.kib, c.mode);
    {
      SourceRender r(src, c.d);
      ASSERT_EQ(r.run(), QVB_OK);
      EXPECT_EQ(lojpeg_getCacheSize(fx.decoder->cache), c.entries);
      EXPECT_EQ(lojpeg_getCacheScale(fx.decoder->cache), uint8_t(c.d));
    }
    // Any other mode makes no cache call: the cache stays as it was.
    const IPLSrcLojpegDecParams other{fx.decoder, nullptr, nullptr, 0, 0, 7, nullptr};
    ASSERT_EQ(src->SetParams(src, &other), QVB_OK);
    {
      SourceRender r(src, 2 * c.d);
      ASSERT_EQ(r.run(), QVB_OK);
      EXPECT_EQ(lojpeg_getCacheSize(fx.decoder->cache), c.entries);
      EXPECT_EQ(lojpeg_getCacheScale(fx.decoder->cache), uint8_t(c.d));
    }
    src->Destruct(src);
  }
}

// ---- Allocation failures --------------------------------------------------------------------

TEST(IplSrcLojpeg, ConstructAndSetParamsUnderAllocationFailures) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  qvtest::FixtureDecoder fx("base420.jpg");
  ASSERT_EQ(fx.result, QVB_OK);
  qvtest::allocFailSweep([&] {
    IPLFilter* f = IPLSrcLojpegDec_Construct();
    if (!f) return QVB_E_NO_MEMORY;
    const IPLSrcLojpegDecParams p{fx.decoder, nullptr, nullptr, 2000, 0, 0, nullptr};
    DRESULT r = f->SetParams(f, &p);
    if (r == QVB_OK && f->viewport.width != 227) r = QVB_E_CORRUPT;
    f->Destruct(f);
    return r;
  });
}

}  // namespace
