// GIF frame composition against ImageMagick: every frame k of the animation
// table (hand-made disposals 0 to 3, disposal 3 on full-screen frames, local
// tables on frame 0 and later, transparency, partial and interlaced frames,
// and their gifsicle -O2/-O3 and gifbuild re-encodings) equals
// `convert in.gif -coalesce` frame k: exact RGB where ImageMagick is opaque,
// alpha 0 where it is transparent (a palette canvas shows its background
// index there instead). Then: frame orders, the composition restarted or
// continued after aborts and region-decoder loss, empty frames, the
// decode-buffer limit, damaged files, starving streams and allocation
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "gif_compose_util.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "support/alloc_sweep.h"
#include "support/starving_stream.h"

namespace {

using gift::Anim;

const char* const kTable[] = {
    "an_disposals.gif",      "an_disp3_full.gif",     "an_local0.gif",        "an_local_later.gif",
    "an_interlace.gif",      "an_palette.gif",        "gs_disposals_O2.gif",  "gs_disposals_O3.gif",
    "gs_local_later_O2.gif", "gs_local_later_O3.gif", "gs_interlace_O2.gif",  "gs_interlace_O3.gif",
    "gs_disp3_full_O2.gif",  "gs_disp3_full_O3.gif",  "gb_disposals.gif",     "gb_disp3_full.gif",
    "gb_local0.gif",         "im_anim.gif",           "gs_O2.gif",            "gs_O3.gif",
    "gs_interlace.gif",      "gb_rebuild.gif",        "an_single_trans.gif",  "im_colors16.gif",
    "im_interlace.gif",      "an_full_trans.gif",
};

// Our A, R, G, B canvas against ImageMagick's R, G, B, A frame.
void expectCoalesced(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& im, bool argbCanvas,
                     uint32_t width, const std::string& what) {
  ASSERT_EQ(ours.size(), im.size()) << what;
  uint32_t bad = 0;
  for (size_t i = 0; i < im.size() / 4 && bad < 5; ++i) {
    const uint8_t* o = &ours[i * 4];
    const uint8_t* m = &im[i * 4];
    bool same;
    if (m[3] == 0)
      same = !argbCanvas || o[0] == 0;  // palette canvases show the background index there
    else
      same = o[0] == 255 && o[1] == m[0] && o[2] == m[1] && o[3] == m[2];
    if (!same) {
      ++bad;
      ADD_FAILURE() << what << " pixel (" << i % width << "," << i / width << "): ours A" << int(o[0]) << " "
                    << int(o[1]) << "," << int(o[2]) << "," << int(o[3]) << ", ImageMagick " << int(m[0]) << ","
                    << int(m[1]) << "," << int(m[2]) << " A" << int(m[3]);
    }
  }
}

TEST(GifCompose, EveryFrameEqualsImageMagickCoalesce) {
  QV_REQUIRE_PROGRAM("convert");
  for (const char* name : kTable) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    Anim a(bytes);
    ASSERT_EQ(a.open(), QVB_OK);
    const gift::Coalesced im = gift::coalesce(name, a.width(), a.height());
    ASSERT_TRUE(im.ok) << im.error;
    ASSERT_EQ(im.frames.size(), a.frames());
    for (uint32_t k = 0; k < a.frames(); ++k) {
      ASSERT_EQ(a.show(k), QVB_OK) << "frame " << k;
      EXPECT_EQ(a.decodeResult(), QVB_OK);
      const std::vector<uint8_t> argb = a.read(gift::kModeArgb);
      expectCoalesced(argb, im.frames[k], a.argbCanvas(), a.width(), "frame " + std::to_string(k));

      // AYUV output is the canvas readers' conversion of the ARGB output.
      const std::vector<uint8_t> ayuv = a.read(gift::kModeAyuv);
      std::vector<uint8_t> want(argb.size());
      const DTSize size{int32_t(a.width()), int32_t(a.height())};
      const DTRect all{0, 0, size.width, size.height};
      CopyFromCanvas_argb8888_ayuv4444(argb.data(), want.data(), a.width() * 4, &size, &all, 1,
                                       int32_t(a.width() * 4));
      EXPECT_TRUE(ayuv == want) << "AYUV of frame " << k;

      // At factor 2 every output pixel is canvas pixel (2x, 2y).
      const std::vector<uint8_t> half = a.read(gift::kModeArgb, 2);
      const uint32_t hw = (a.width() + 1) / 2, hh = (a.height() + 1) / 2;
      bool sampled = true;
      for (uint32_t y = 0; y < hh; ++y)
        for (uint32_t x = 0; x < hw; ++x)
          sampled &= std::equal(&half[(y * hw + x) * 4], &half[(y * hw + x) * 4] + 4,
                                &argb[(2 * y * a.width() + 2 * x) * 4]);
      EXPECT_TRUE(sampled) << "factor 2, frame " << k;

      // A rectangle inside the canvas is its crop.
      const DTRect part{5, 7, int32_t(a.width()) - 9, int32_t(a.height()) - 8};
      const std::vector<uint8_t> crop = a.readRect(part, gift::kModeArgb, 1);
      bool cropped = true;
      for (int32_t y = 0; y < part.height; ++y)
        cropped &= std::equal(&crop[size_t(y * part.width) * 4], &crop[size_t((y + 1) * part.width) * 4],
                              &argb[(size_t(y + part.y) * a.width() + size_t(part.x)) * 4]);
      EXPECT_TRUE(cropped) << "rectangle of frame " << k;
    }
  }
}

// The canvases of frames 0 .. n-1, composed in order.
std::vector<std::vector<uint8_t>> inOrder(const std::vector<uint8_t>& bytes) {
  Anim a(bytes);
  EXPECT_EQ(a.open(), QVB_OK);
  std::vector<std::vector<uint8_t>> out;
  for (uint32_t k = 0; k < a.frames(); ++k) {
    EXPECT_EQ(a.show(k), QVB_OK);
    out.push_back(a.read());
  }
  return out;
}

// Frames whose decoding a preparation starts.
std::vector<int32_t> showCounting(Anim& a, uint32_t k) {
  std::vector<int32_t> decoded;
  EXPECT_EQ(a.show(k,
                   [&](const qv::gif::GifComposer& r) {
                     if (r.state == qv::gif::kStateStartData) decoded.push_back(r.composed);
                   }),
            QVB_OK);
  // A frame may take several steps in one state; count it once.
  decoded.erase(std::unique(decoded.begin(), decoded.end()), decoded.end());
  return decoded;
}

TEST(GifCompose, AnyOrderOfFramesGivesTheInOrderCanvases) {
  for (const char* name : {"an_disposals.gif", "gs_disposals_O3.gif", "an_disp3_full.gif", "an_palette.gif"}) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    const auto want = inOrder(bytes);
    ASSERT_GE(want.size(), 5u);
    Anim a(bytes);
    ASSERT_EQ(a.open(), QVB_OK);
    for (uint32_t k : {3u, 1u, 4u, 0u}) {
      ASSERT_EQ(a.show(k), QVB_OK);
      EXPECT_TRUE(a.read() == want[k]) << "frame " << k;
    }
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
      const uint32_t k = rng() % want.size();
      ASSERT_EQ(a.show(k), QVB_OK);
      EXPECT_TRUE(a.read() == want[k]) << "frame " << k << " at draw " << i;
    }
  }
}

TEST(GifCompose, LaterFrameContinuesFromTheCanvasEarlierOneStartsAgain) {
  GIF_FIXTURE(bytes, "an_disposals.gif");
  Anim a(bytes);
  ASSERT_EQ(a.open(), QVB_OK);
  EXPECT_EQ(showCounting(a, 1), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(showCounting(a, 3), (std::vector<int32_t>{2, 3}));
  EXPECT_EQ(showCounting(a, 3), (std::vector<int32_t>{}));  // already shown
  EXPECT_EQ(showCounting(a, 4), (std::vector<int32_t>{4}));
  EXPECT_EQ(showCounting(a, 0), (std::vector<int32_t>{0}));
  EXPECT_EQ(showCounting(a, 2), (std::vector<int32_t>{1, 2}));
}

TEST(GifCompose, AbortMidCompositionThenAnEarlierFrame) {
  GIF_FIXTURE(bytes, "an_disposals.gif");
  const auto want = inOrder(bytes);
  for (int steps = 1; steps < 18; ++steps) {
    SCOPED_TRACE(steps);
    Anim a(bytes);
    ASSERT_EQ(a.open(), QVB_OK);
    a.abandon(7, steps);
    const int32_t at = a.record().composed;
    // An earlier frame starts again from frame 0; a later one goes on.
    const uint32_t earlier = at > 0 ? uint32_t(at - 1) : 0;
    ASSERT_EQ(a.show(earlier), QVB_OK);
    EXPECT_TRUE(a.read() == want[earlier]);
    a.abandon(7, steps % 4 + 1);
    ASSERT_EQ(a.show(6), QVB_OK);
    EXPECT_TRUE(a.read() == want[6]);
  }
}

TEST(GifCompose, AbortWhileAFrameWaitsForDataThenAnEarlierFrame) {
  GIF_FIXTURE(bytes, "an_local_later.gif");
  const auto want = inOrder(bytes);
  for (uint32_t stop : {40u, 300u, 700u, 1000u}) {
    SCOPED_TRACE(stop);
    qvtest::LeakCheck leaks;
    Anim a(bytes, {7});
    ASSERT_EQ(a.open(), QVB_OK);
    // The caller gives up after `stop` calls, the LZW stage waiting for data.
    const gift::Drive fed = a.drive;
    uint32_t calls = 0;
    a.drive = [&](const qvtest::StreamStep& step) {
      return fed([&](DTStream* s) { return ++calls > stop ? QVB_E_WRONG_STATE : step(s); });
    };
    EXPECT_EQ(a.show(5), QVB_E_WRONG_STATE);
    a.drive = fed;
    EXPECT_NE(a.record().state, qv::gif::kStateShown);
    const uint32_t k = a.record().composed > 0 ? uint32_t(a.record().composed - 1) : 0;
    ASSERT_EQ(a.show(k), QVB_OK);
    EXPECT_TRUE(a.read() == want[k]) << "frame " << k;
    ASSERT_EQ(a.show(5), QVB_OK);
    EXPECT_TRUE(a.read() == want[5]);
  }
}

TEST(GifCompose, RegionDecoderLostMidCompositionThenPrepare) {
  GIF_FIXTURE(bytes, "an_disposals.gif");
  const auto want = inOrder(bytes);
  for (int steps = 1; steps < 12; ++steps) {
    SCOPED_TRACE(steps);
    qvtest::LeakCheck leaks;
    Anim a(bytes);
    ASSERT_EQ(a.open(), QVB_OK);
    ASSERT_EQ(a.show(2), QVB_OK);
    a.abandon(7, steps);
    ASSERT_EQ(a.newRegionDecoder(), QVB_OK);
    EXPECT_EQ(a.record().frameBuffer, nullptr);
    EXPECT_EQ(a.record().save, nullptr);
    DRESULT r = QVB_OK;
    a.read(gift::kModeArgb, 1, &r);
    EXPECT_EQ(r, QVB_E_WRONG_STATE);  // a half-drawn canvas is never shown
    for (uint32_t k : {5u, 4u, 7u}) {
      ASSERT_EQ(a.show(k), QVB_OK);
      EXPECT_TRUE(a.read() == want[k]) << "frame " << k;
    }
  }
}

TEST(GifCompose, DisposalThreeAfterTheRegionDecoderWentAway) {
  // Disposal 3 on frame 0, on a full-screen frame 2 and a partial frame 3.
  for (const auto& [name, shown] : {std::pair{"an_disp3_first.gif", 0u}, std::pair{"an_disp3_full.gif", 2u},
                                    std::pair{"an_disp3_full.gif", 3u}}) {
    SCOPED_TRACE(shown);
    GIF_FIXTURE(bytes, name);
    const auto want = inOrder(bytes);
    Anim a(bytes);
    ASSERT_EQ(a.open(), QVB_OK);
    ASSERT_EQ(a.show(shown), QVB_OK);
    ASSERT_NE(a.record().save, nullptr);
    ASSERT_EQ(a.newRegionDecoder(), QVB_OK);
    EXPECT_EQ(a.record().save, nullptr);
    ASSERT_EQ(a.show(shown + 1), QVB_OK);
    EXPECT_TRUE(a.read() == want[shown + 1]);
  }
}

TEST(GifCompose, DisposalThreeOnFrameZeroRestoresTheBackground) {
  GIF_FIXTURE(bytes, "an_disp3_first.gif");
  Anim a(bytes);
  ASSERT_EQ(a.open(), QVB_OK);
  ASSERT_TRUE(a.argbCanvas());
  ASSERT_EQ(a.show(1), QVB_OK);
  const std::vector<uint8_t> px = a.read();
  // Frame 1 (24 x 24 at 16, 8) over a transparent canvas.
  for (uint32_t y = 0; y < a.height(); ++y)
    for (uint32_t x = 0; x < a.width(); ++x)
      if (x < 16 || x >= 40 || y < 8 || y >= 32) ASSERT_EQ(px[(y * a.width() + x) * 4], 0) << x << "," << y;
}

TEST(GifCompose, EmptyFrameDrawsNothingButThePreviousDisposalApplies) {
  GIF_FIXTURE(bytes, "an_empty.gif");
  Anim a(bytes);
  ASSERT_EQ(a.open(), QVB_OK);
  ASSERT_EQ(a.frames(), 3u);
  ASSERT_EQ(a.show(0), QVB_OK);
  std::vector<uint8_t> want = a.read();
  // Frame 0 (10 x 10 at 4, 4) has disposal 2: its area shows the background
  // (index 1 of the global table) at frame 1, which draws nothing.
  const uint8_t* bg = qvbgif_getColorMap(a.record().codec, 0) + 3;
  for (uint32_t y = 4; y < 14; ++y)
    for (uint32_t x = 4; x < 14; ++x) {
      uint8_t* p = &want[(y * a.width() + x) * 4];
      p[0] = 255;
      p[1] = bg[0];
      p[2] = bg[1];
      p[3] = bg[2];
    }
  ASSERT_EQ(a.show(1), QVB_OK);
  EXPECT_EQ(a.decodeResult(), QVB_OK);
  EXPECT_TRUE(a.read() == want);
  ASSERT_EQ(a.show(2), QVB_OK);
  ASSERT_EQ(a.show(1), QVB_OK);  // also when composed from frame 0 again
  EXPECT_TRUE(a.read() == want);
}

TEST(GifCompose, ScreenAboveTheBufferLimitIsRefusedBeforeAllocation) {
  GIF_FIXTURE(bytes, "an_huge.gif");
  qvtest::LeakCheck leaks;
  qv::testhook::resetPeakBytes();
  const size_t before = qv::testhook::liveBytes();
  {
    Anim a(bytes);
    EXPECT_EQ(a.open(), QVB_E_NO_MEMORY);
    DTSize size{};
    EXPECT_EQ(dtdecoder_getImageSize(a.decoder(), &size), QVB_E_NOT_READY);
    DTRegionDecoder* rd = nullptr;
    EXPECT_EQ(dtdecoder_getRegionDec(a.decoder(), &rd), QVB_E_WRONG_STATE);
    DTIterator* it = nullptr;
    EXPECT_EQ(dtdecoder_parseHeader(a.decoder(), &it, nullptr), QVB_E_NOT_READY);
    EXPECT_EQ(it, nullptr);
  }
  // Nothing near the canvas's 4 GiB was ever asked for.
  EXPECT_LT(qv::testhook::peakBytes() - before, size_t(1) << 20);
}

TEST(GifCompose, FileCutInsideFrameDataShowsWhatItHas) {
  GIF_FIXTURE(full, "an_disposals.gif");
  const auto want = inOrder(full);
  // Cut inside the data of the last frame: the earlier frames are whole.
  std::vector<uint8_t> cut(full.begin(), full.end() - 600);
  Anim a(cut);
  ASSERT_EQ(a.open(), QVB_OK);
  ASSERT_EQ(a.frames(), 8u);
  ASSERT_EQ(a.show(6), QVB_OK);
  EXPECT_EQ(a.decodeResult(), QVB_OK);
  EXPECT_TRUE(a.read() == want[6]);
  ASSERT_EQ(a.show(7), QVB_OK);
  EXPECT_EQ(a.decodeResult(), QVB_E_UNEXPECTED_END);
  const std::vector<uint8_t> got = a.read();
  // The first rows of the frame (8, 6, 48 x 36) are drawn, as in the whole file.
  for (uint32_t y = 6; y < 10; ++y)
    EXPECT_TRUE(std::equal(&got[(y * 64 + 8) * 4], &got[(y * 64 + 56) * 4], &want[7][(y * 64 + 8) * 4])) << y;
}

TEST(GifCompose, StarvingStreamGivesTheBufferStreamCanvases) {
  for (const char* name : {"an_disposals.gif", "an_interlace.gif", "gs_local_later_O3.gif"}) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    const auto want = inOrder(bytes);
    for (const qvtest::StarveOptions opt : {qvtest::StarveOptions{1}, qvtest::StarveOptions{97, 5}}) {
      Anim a(bytes, opt);
      ASSERT_EQ(a.open(), QVB_OK);
      for (uint32_t k : {0u, 2u, 3u, 1u}) {
        ASSERT_EQ(a.show(k), QVB_OK);
        EXPECT_TRUE(a.read() == want[k]) << "frame " << k;
      }
    }
  }
}

TEST(GifCompose, AllocationSweepOverHeaderAndComposition) {
  for (const char* name : {"an_disposals.gif", "an_disp3_full.gif", "an_palette.gif"}) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    qvtest::allocFailSweep([&]() -> DRESULT {
      Anim a(bytes);
      DRESULT r = a.open();
      for (uint32_t k : {2u, 4u, 1u}) {
        if (r != QVB_OK) break;
        r = a.show(k);
      }
      return r;
    });
  }
}

}  // namespace
