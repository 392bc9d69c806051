// The WBMP adapter through the registry (format 6): ImageMagick's 13 x 7
// file at factor 1 equals its grey reading in both modes; at factors 2 to
// 16 every pixel equals the share of white of its cell, computed here from
// that reading (partial last column and row, odd width); a picture with
// junk in its row padding; rectangles past the edge given to the slot
// itself; a cut file keeping 18; the state codes, properties and an
// allocation sweep.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/wbmp/dtwbmp.h"
#include "qvb/codecs/wbmp/qvbwbmp.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"
#include "support/whole_adapter_kit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qvtest::AdapterFeed;
using qvtest::AdapterRun;
using qvtest::regionOf;
using qvtest::TargetBitmap;

constexpr std::uint32_t kWbmp = DTIMAGEFORMAT_WBMP;

std::int32_t reduced(std::int32_t size, std::int32_t f) { return (size + f - 1) / f; }

// The expected region: one grey byte per source pixel (0 or 255), each
// output pixel (255 x white + N / 2) / N over the N pixels of its cell that
// lie in the picture; bytes 255, v, v, v or 255, v, 128, 128.
Bytes averaged(const Bytes& grey, std::int32_t w, std::int32_t h, DTRect rc, std::int32_t f, bool yuv) {
  Bytes out;
  for (std::int32_t j = 0; j < rc.height; ++j)
    for (std::int32_t i = 0; i < rc.width; ++i) {
      std::uint32_t white = 0, n = 0;
      for (std::int32_t y = (rc.y + j) * f; y < (rc.y + j + 1) * f && y < h; ++y)
        for (std::int32_t x = (rc.x + i) * f; x < (rc.x + i + 1) * f && x < w; ++x, ++n)
          white += grey[std::size_t(y) * std::size_t(w) + std::size_t(x)] != 0;
      const std::uint8_t v = std::uint8_t((255 * white + n / 2) / n);
      out.insert(out.end(), {255, v, yuv ? std::uint8_t(128) : v, yuv ? std::uint8_t(128) : v});
    }
  return out;
}

std::vector<Bytes> wholeRegions(DTRegionDecoder* r, std::int32_t w, std::int32_t h, std::int32_t maxFactor) {
  std::vector<Bytes> out;
  for (std::int32_t f = 1; f <= maxFactor; f *= 2)
    for (std::int32_t mode : {0x4, 0x40})
      out.push_back(regionOf(r, {0, 0, reduced(w, f), reduced(h, f)}, std::uint32_t(f), mode));
  return out;
}

void expectAverages(const std::vector<Bytes>& got, const Bytes& grey, std::int32_t w, std::int32_t h) {
  std::size_t k = 0;
  for (std::int32_t f = 1; k < got.size(); f *= 2)
    for (bool yuv : {false, true}) {
      EXPECT_EQ(got[k++], averaged(grey, w, h, {0, 0, reduced(w, f), reduced(h, f)}, f, yuv))
          << "factor " << f << (yuv ? " AYUV" : " ARGB");
    }
}

TEST(DtWbmp, ImageMagickPictureEqualsItsGreyReadingAndTheCellAverages) {
  QV_REQUIRE_PROGRAM("convert");
  const std::int32_t w = 13, h = 7;
  const std::string path = qvtest::scratchPath("dtwbmp_13x7.wbmp");
  const auto made = qvtest::runProgram({"convert", "-size", "13x7", "pattern:checkerboard", "-swirl", "90",
                                        "-monochrome", "WBMP:" + path});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const Bytes file = qvtest::readFile(path);
  const auto grey = qvtest::runProgram({"convert", path, "-depth", "8", "gray:-"});
  ASSERT_EQ(grey.exitCode, 0) << grey.err;
  ASSERT_EQ(grey.out.size(), std::size_t(w * h));
  const Bytes g(grey.out.begin(), grey.out.end());

  std::vector<Bytes> whole, fed;
  const AdapterRun run = qvtest::runAdapter(kWbmp, file, AdapterFeed::kBuffer, nullptr,
                                            [&](DTDecoder*, DTRegionDecoder* r) {
                                              whole = wholeRegions(r, w, h, 16);
                                              // Inner rectangles at factor 2: the partial column and row.
                                              for (const DTRect rc : {DTRect{5, 2, 2, 2}, DTRect{1, 0, 3, 4}}) {
                                                EXPECT_EQ(regionOf(r, rc, 2, 0x4), averaged(g, w, h, rc, 2, false));
                                              }
                                            });
  EXPECT_EQ(run.flag, 1u);
  EXPECT_EQ(run.header, QVB_DONE);
  EXPECT_EQ(run.prepare, QVB_DONE);
  EXPECT_EQ(run.decodeResult, QVB_OK);
  ASSERT_EQ(whole.size(), 10u);
  // Factor 1 is the grey reading itself.
  Bytes argb;
  for (std::uint8_t v : g) argb.insert(argb.end(), {255, v, v, v});
  EXPECT_EQ(whole[0], argb);
  expectAverages(whole, g, w, h);

  const AdapterRun fedRun = qvtest::runAdapter(
      kWbmp, file, AdapterFeed::kChunk1, nullptr, [&](DTDecoder*, DTRegionDecoder* r) { fed = wholeRegions(r, w, h, 16); });
  EXPECT_FALSE(fedRun.stalled);
  EXPECT_EQ(fedRun, run);
  EXPECT_EQ(fed, whole);
}

// A picture written by the test: pseudo-random bits, the row padding full
// of ones (which must never count), two-byte width and height.
struct Picture {
  std::int32_t w, h;
  Bytes file;
  Bytes grey;
};
Picture randomPicture(std::int32_t w, std::int32_t h) {
  Picture p{w, h, {0, 0}, {}};
  for (std::int32_t v : {w, h}) {
    if (v >= 128) p.file.push_back(std::uint8_t(0x80 | (v >> 7)));
    p.file.push_back(std::uint8_t(v & 0x7F));
  }
  std::uint32_t seed = 99;
  const std::int32_t rowBytes = (w + 7) / 8;
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t b = 0; b < rowBytes; ++b) {
      std::uint8_t byte = std::uint8_t((seed = seed * 1103515245u + 12345u) >> 20);
      for (std::int32_t k = 0; k < 8; ++k) {
        const std::int32_t x = b * 8 + k;
        if (x >= w)
          byte = std::uint8_t(byte | (0x80 >> k));
        else
          p.grey.push_back((byte >> (7 - k)) & 1 ? 255 : 0);
      }
      p.file.push_back(byte);
    }
  return p;
}

TEST(DtWbmp, LargeFactorsOddSizesAndJunkPadding) {
  for (const auto& size : {DTSize{203, 150}, DTSize{129, 1}, DTSize{1, 77}}) {
    const std::int32_t w = size.width, h = size.height;
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const Picture p = randomPicture(w, h);
    std::vector<Bytes> got;
    qvtest::runAdapter(kWbmp, p.file, AdapterFeed::kBuffer, nullptr,
                       [&](DTDecoder*, DTRegionDecoder* r) { got = wholeRegions(r, w, h, 128); });
    ASSERT_EQ(got.size(), 16u);
    expectAverages(got, p.grey, w, h);
  }
}

// An open decoder with one region decoder over a buffer stream.
struct Open : qvtest::OpenDecoder {
  DTRegionDecoder* region = nullptr;
  explicit Open(Bytes file) : OpenDecoder(dtwbmp_createDecoderFactory, std::move(file)) { EXPECT_EQ(made, QVB_OK); }
  ~Open() { dtregiondec_destroy(region); }
  DRESULT prepare() {
    if (DRESULT r = dtdecoder_getRegionDec(decoder, &region); r != QVB_OK) return r;
    return dtregiondec_prepare(region, nullptr);
  }
  DRESULT result() const {
    DRESULT v = 0;
    EXPECT_EQ(dtregiondec_getDecodeResult(region, &v), QVB_OK);
    return v;
  }
};

TEST(DtWbmp, RectanglesPastTheEdgeAreClippedByTheSlot) {
  const Picture p = randomPicture(13, 7);
  Open o(p.file);
  ASSERT_EQ(o.header(), QVB_OK);
  ASSERT_EQ(o.prepare(), QVB_OK);
  for (std::int32_t f : {1, 2, 4, 8}) {
    SCOPED_TRACE("factor " + std::to_string(f));
    const std::int32_t W = reduced(13, f), H = reduced(7, f);
    // Two cells past the right and bottom edges: only the last cell is written.
    const DTRect past = {W - 1, H - 1, 3, 3};
    TargetBitmap t(3, 3, 0x4);
    EXPECT_EQ(dtwbmp_decodeRegion(o.region, &past, std::uint32_t(f), &t.bitmap), QVB_OK);
    Bytes expected(t.pixels.size(), 0xEE);
    const Bytes corner = averaged(p.grey, 13, 7, {W - 1, H - 1, 1, 1}, f, false);
    std::copy(corner.begin(), corner.end(), expected.begin());
    EXPECT_EQ(t.pixels, expected);
    // The checked wrapper refuses the same rectangle.
    EXPECT_EQ(dtregiondec_decodeRegion(o.region, &past, std::uint32_t(f), &t.bitmap), QVB_E_BAD_ARG);
    // Wholly outside, even for the slot.
    const DTRect outside = {W, 0, 1, 1};
    EXPECT_EQ(dtwbmp_decodeRegion(o.region, &outside, std::uint32_t(f), &t.bitmap), QVB_E_BAD_ARG);
  }
  const DTRect one = {0, 0, 1, 1};
  TargetBitmap t(1, 1, 0x4);
  for (std::uint32_t f : {0u, 3u, 8192u}) EXPECT_EQ(dtwbmp_decodeRegion(o.region, &one, f, &t.bitmap), QVB_E_BAD_ARG);
  EXPECT_EQ(dtwbmp_decodeRegion(o.region, &one, 4096, &t.bitmap), QVB_OK);
  TargetBitmap palette(1, 1, 0x1001);
  EXPECT_EQ(dtwbmp_decodeRegion(o.region, &one, 1, &palette.bitmap), QVB_E_BAD_ARG);
}

TEST(DtWbmp, CutFileKeepsEndOfDataForEveryRegionDecoder) {
  const Picture p = randomPicture(10, 4);
  Bytes cut(p.file.begin(), p.file.end() - 3);  // the last row and a half are gone
  Open o(cut);
  ASSERT_EQ(o.header(), QVB_OK);
  ASSERT_EQ(o.prepare(), QVB_OK);
  EXPECT_EQ(o.result(), QVB_E_UNEXPECTED_END);
  Bytes grey = p.grey;
  std::fill(grey.begin() + 2 * 10 + 8, grey.end(), 0);  // missing bits show black
  EXPECT_EQ(regionOf(o.region, {0, 0, 10, 4}, 1, 0x4), averaged(grey, 10, 4, {0, 0, 10, 4}, 1, false));
  DTRegionDecoder* second = nullptr;
  ASSERT_EQ(dtdecoder_getRegionDec(o.decoder, &second), QVB_OK);
  EXPECT_EQ(dtregiondec_prepare(second, nullptr), QVB_OK);
  DRESULT v = 0;
  EXPECT_EQ(dtregiondec_getDecodeResult(second, &v), QVB_OK);
  EXPECT_EQ(v, QVB_E_UNEXPECTED_END);
  dtregiondec_destroy(second);
}

TEST(DtWbmp, StatesAndProperties) {
  {
    Open o(randomPicture(9, 3).file);
    DTImageProperty* prop = qvtest::expectHeaderAndProperties(o, {9, 3}, {kWbmp, 0x200, 1, 0, 0});
    ASSERT_NE(prop, nullptr);
    void* p = nullptr;
    EXPECT_EQ(dtimageproperty_hasPalette(prop), 0);
    ASSERT_EQ(dtdecoder_interfaceContext(o.decoder, WBMP_DECODER_IID, &p), QVB_OK);
    EXPECT_EQ(static_cast<QvbWbmpDecoder*>(p)->width, 9);
    EXPECT_EQ(dtdecoder_interfaceContext(o.decoder, DTDECODERSETTINGS_PREFETCH_IID, &p), QVB_E_BAD_ARG);
    ASSERT_EQ(dtdecoder_getRegionDec(o.decoder, &o.region), QVB_OK);
    const DTRect rc = {0, 0, 9, 3};
    TargetBitmap t(9, 3, 0x4);
    EXPECT_EQ(dtregiondec_decodeRegion(o.region, &rc, 1, &t.bitmap), QVB_E_WRONG_STATE);  // not prepared
  }
  // Zero width: the header step fails with 16 and the decoder stays failed.
  Open o(Bytes{0, 0, 0, 5, 1, 2, 3});
  qvtest::expectFailedForGood(o, QVB_E_CORRUPT);
}

TEST(DtWbmp, AllocationSweepLeaksNothing) {
  const Picture p = randomPicture(21, 11);
  qvtest::allocFailSweep([&] { return qvtest::wholePath(dtwbmp_createDecoderFactory, p.file, 21, 11, 2); });
}

}  // namespace

// Files too short for a header end with a code, fed or whole, never wait
// for bytes the stream will not give.
TEST(DtWbmp, ShortFilesEndWithACodeFedOrWhole) {
  for (const Bytes& file : {Bytes{}, Bytes{0}, Bytes{0, 0}, Bytes{0, 0, 0x81}}) {
    const qvtest::AdapterRun whole = qvtest::runAdapter(6, file, qvtest::AdapterFeed::kBuffer, nullptr, nullptr);
    const qvtest::AdapterRun fed = qvtest::runAdapter(6, file, qvtest::AdapterFeed::kChunk1, nullptr, nullptr);
    EXPECT_FALSE(whole.stalled) << file.size() << " bytes";
    EXPECT_FALSE(fed.stalled) << file.size() << " bytes";
    EXPECT_TRUE(whole == fed) << file.size() << " bytes";
  }
}
