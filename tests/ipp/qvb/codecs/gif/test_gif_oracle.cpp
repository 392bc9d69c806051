// GIF frames against giflib: for every fixture of the table (hand-made,
// ImageMagick, gifsicle -O2/-O3, gifbuild), the screen, every frame's
// rectangle, colour map, graphic control, delay and indices equal what
// giflib's DGifSlurp reads, at pixel step 1, and at step 4 (index in the
// first byte) when the file sets the compose flag. A file giflib refuses is
// compared through its clean twin. The rectangles are fitted to the screen
// here, independently of the codec. Delay sums are also checked against
// gifsicle -I.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>

#include "gif_test_util.h"

#ifdef QV_HAVE_GIFLIB
#include "support/gif_oracle.h"

namespace {

struct Fitted {
  int screenW, screenH;
  std::vector<DTRect> rects;
};

// The screen fitting, as a reader of the format expects it: a 0 screen side
// takes the frame's; a frame reaching past the screen grows it below 1,024,
// and at 1,024 or more is moved to the origin with the screen's size.
Fitted fit(const qvtest::GifOracle& o) {
  Fitted f{o.screenWidth, o.screenHeight, {}};
  for (const auto& fr : o.frames) {
    DTRect r{fr.left, fr.top, fr.width, fr.height};
    if (r.x + r.width > f.screenW || r.y + r.height > f.screenH) {
      if (f.screenW == 0) f.screenW = r.width;
      if (f.screenH == 0) f.screenH = r.height;
      if (r.x + r.width > f.screenW) {
        if (r.x + r.width < 1024) f.screenW = r.x + r.width;
        else r = {0, r.y, f.screenW, r.height};
      }
      if (r.y + r.height > f.screenH) {
        if (r.y + r.height < 1024) f.screenH = r.y + r.height;
        else r = {r.x, 0, r.width, f.screenH};
      }
    }
    f.rects.push_back(r);
  }
  return f;
}

void compareWithGiflib(const std::string& name, const std::string& twin) {
  GIF_FIXTURE(bytes, name);
  GIF_FIXTURE(clean, twin);
  const qvtest::GifOracle o = qvtest::oracleGifDecode(clean);
  ASSERT_TRUE(o.error.empty()) << twin << ": " << o.error;
  ASSERT_FALSE(o.frames.empty());
  const Fitted fitted = fit(o);

  gift::Opened g(bytes);
  ASSERT_EQ(g.create, QVB_OK) << name;
  const QvbGifDecoder* d = g.d;

  EXPECT_EQ(int(qvbgif_getGlobalImageWidth(d)), fitted.screenW);
  EXPECT_EQ(int(qvbgif_getGlobalImageHeight(d)), fitted.screenH);
  EXPECT_EQ(int(qvbgif_getBackgroundColorIndex(d)), o.background);
  ASSERT_EQ(qvbgif_getNumberOfFrames(d), o.frames.size());
  bool anyLocalOrTransparent = false;
  int totalDelay = 0;
  for (size_t i = 0; i < o.frames.size(); ++i) {
    const auto& of = o.frames[i];
    anyLocalOrTransparent |= of.localColors > 0 || of.transparent >= 0;
    totalDelay += of.delay;
  }
  EXPECT_EQ(d->compose != 0, o.frames.size() > 1 && anyLocalOrTransparent);
  uint32_t total = 0;
  EXPECT_EQ(qvbgif_getTotalDelayTime(d, &total), QVB_OK);
  EXPECT_EQ(int(total), totalDelay);

  for (uint32_t i = 0; i < o.frames.size(); ++i) {
    SCOPED_TRACE(name + " frame " + std::to_string(i));
    const auto& of = o.frames[i];
    DTRect r{};
    ASSERT_EQ(qvbgif_getFrameViewport(d, i, &r), QVB_OK);
    const DTRect& want = fitted.rects[i];
    EXPECT_EQ(r.x, want.x);
    EXPECT_EQ(r.y, want.y);
    EXPECT_EQ(r.width, want.width);
    EXPECT_EQ(r.height, want.height);
    EXPECT_EQ(qvbgif_getImageType(d, i), of.interlaced ? 1u : 0u);
    const std::vector<uint8_t>& table = of.localColors ? of.localTable : o.globalTable;
    ASSERT_GE(table.size(), 6u);
    EXPECT_EQ(std::memcmp(qvbgif_getColorMap(d, i), table.data(), table.size()), 0);
    EXPECT_EQ(qvbgif_getColorMode(d, i), QVBGIF_MODE_PALETTE8);
    EXPECT_EQ(qvbgif_getInternalColorMode(d, i), d->compose ? QVBGIF_MODE_ARGB8888 : QVBGIF_MODE_PALETTE8);
    EXPECT_EQ(qvbgif_getTransparencyIndex(d, i), of.hasControl ? of.transparent : -1);
    EXPECT_EQ(qvbgif_getDisposalMethod(d, i), of.hasControl ? (of.disposal ? uint32_t(of.disposal) : 1u) : 0u);
    uint32_t delay = 0xDEAD;
    EXPECT_EQ(qvbgif_getImageDelayTime(d, i, &delay), QVB_OK);
    EXPECT_EQ(delay, of.hasControl ? uint32_t(of.delay) : 0xDEADu);

    // Indices: giflib's, in stream order, cut or padded to the fitted size.
    // A frame cut by the fitting ends with a string that does not fit: 9,
    // that string and the rest zero (at most one string, 4,095 pixels).
    const gift::FrameOut got = g.frame(i);
    EXPECT_EQ(got.start, QVB_OK);
    const size_t n = size_t(want.width) * size_t(want.height), have = of.indices.size();
    std::vector<uint8_t> expect(n, 0);
    size_t valid = std::min(n, have);
    if (n < have) {
      EXPECT_EQ(got.decode, got.remaining ? QVB_E_EMBEDDED_DATA : QVB_E_CORRUPT);
      EXPECT_LT(got.remaining, 4096u);
      valid = n - got.remaining;
    } else {
      EXPECT_EQ(got.decode, n == have ? QVB_OK : QVB_E_UNEXPECTED_END);
      EXPECT_EQ(got.remaining, uint32_t(n - have));
    }
    std::copy_n(of.indices.begin(), valid, expect.begin());
    EXPECT_TRUE(got.indices == expect) << "indices differ";
  }
}

TEST(GifOracle, FramesRecordsAndIndicesEqualGiflib) {
  struct Case {
    const char* file;
    const char* twin;  // what giflib reads instead (it refuses the file)
  } cases[] = {
      {"py_bits1.gif", nullptr},       {"py_bits2.gif", nullptr},      {"py_bits3.gif", nullptr},
      {"py_bits4.gif", nullptr},       {"py_bits5.gif", nullptr},      {"py_bits6.gif", nullptr},
      {"py_bits7.gif", nullptr},       {"py_bits8.gif", nullptr},      {"py_ext_all.gif", nullptr},
      {"py_stray.gif", "py_stray_clean.gif"},                          {"py_screen0.gif", nullptr},
      {"py_fit1020.gif", nullptr},     {"py_fit1100.gif", nullptr},    {"py_fit_tall.gif", nullptr},
      {"py_lzw_deferred.gif", nullptr}, {"py_lzw_kwkwk.gif", nullptr}, {"py_lzw_run.gif", nullptr},
      {"py_lzw_min2.gif", nullptr},    {"py_lzw_min5.gif", nullptr},   {"py_lzw_min8.gif", nullptr},
      {"py_lzw_noclear.gif", nullptr}, {"im_colors2.gif", nullptr},    {"im_colors16.gif", nullptr},
      {"im_colors256.gif", nullptr},   {"im_interlace.gif", nullptr},  {"im_anim.gif", nullptr},
      {"gs_O2.gif", nullptr},          {"gs_O3.gif", nullptr},         {"gs_interlace.gif", nullptr},
      {"gb_rebuild.gif", nullptr},
      // gifsicle's transparent index past a full table (index 16 of 16).
      {"gs_disposals_O2.gif", nullptr}, {"gs_local_later_O3.gif", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    compareWithGiflib(c.file, c.twin ? c.twin : c.file);
    if (HasFatalFailure() || IsSkipped()) return;
  }
}

// Delay sums as gifsicle reports them ("delay 0.08s" per frame).
TEST(GifOracle, TotalDelayEqualsGifsicle) {
  QV_REQUIRE_PROGRAM("gifsicle");
  for (const char* name : {"im_anim.gif", "gs_O3.gif", "py_ext_all.gif"}) {
    GIF_FIXTURE(bytes, name);
    const auto r = qvtest::runProgram({"gifsicle", "-I", qvtest::fixturePath(name)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text(r.out.begin(), r.out.end());
    const std::regex delayRe("delay ([0-9]+)\\.([0-9]+)s");
    int hundredths = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), delayRe); it != std::sregex_iterator(); ++it) {
      std::string frac = (*it)[2].str();
      frac.resize(2, '0');
      hundredths += std::stoi((*it)[1].str()) * 100 + std::stoi(frac);
    }
    gift::Opened g(bytes);
    ASSERT_EQ(g.create, QVB_OK);
    uint32_t total = 0;
    EXPECT_EQ(qvbgif_getTotalDelayTime(g.d, &total), QVB_OK);
    EXPECT_EQ(int(total), hundredths) << name;
  }
}

}  // namespace

#endif
