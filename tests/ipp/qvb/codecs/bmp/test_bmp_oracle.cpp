// BMP files written by ImageMagick at every depth, header form and
// compression it offers (and 108-byte, 40-byte bit-field and top-down forms
// derived from them), decoded whole and one byte at a time, against
// ImageMagick's own reading: factor 1 in ARGB equals it exactly, AYUV equals
// the codec's formulas on that, and factors 2, 4, 8 take the top-left pixel
// of each cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp_test_util.h"

namespace {

using bmpt::Bytes;

enum class Shape { kAsWritten, kHeader108, kHeader40Masks, kTopDown };

struct Case {
  const char* name;
  std::vector<std::string> args;  // convert options before the output
  std::string format;             // output prefix
  std::uint32_t headerSize;       // of the file decoded
  std::uint32_t bpp;
  std::int32_t mode;
  Shape shape = Shape::kAsWritten;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"bmp3_24", {}, "BMP3:", 40, 24, QVBBMP_MODE_BGR888},
      {"bmp3_24_topdown", {}, "BMP3:", 40, 24, QVBBMP_MODE_BGR888, Shape::kTopDown},
      {"bmp3_8", {"-type", "palette", "-compress", "None"}, "BMP3:", 40, 8, QVBBMP_MODE_INDEX8},
      {"bmp3_8_topdown", {"-type", "palette", "-compress", "None"}, "BMP3:", 40, 8, QVBBMP_MODE_INDEX8,
       Shape::kTopDown},
      {"bmp3_4", {"-colors", "16", "-type", "palette", "-compress", "None"}, "BMP3:", 40, 4, QVBBMP_MODE_INDEX4},
      {"bmp3_1", {"-type", "bilevel"}, "BMP3:", 40, 1, QVBBMP_MODE_INDEX1},
      {"bmp3_1_topdown", {"-type", "bilevel"}, "BMP3:", 40, 1, QVBBMP_MODE_INDEX1, Shape::kTopDown},
      {"bmp3_rle8", {"-type", "palette", "-compress", "RLE"}, "BMP3:", 40, 8, QVBBMP_MODE_INDEX8},
      {"bmp2_24", {}, "BMP2:", 12, 24, QVBBMP_MODE_BGR888},
      {"bmp2_8", {"-type", "palette"}, "BMP2:", 12, 8, QVBBMP_MODE_INDEX8},
      {"bmp2_4", {"-colors", "16", "-type", "palette"}, "BMP2:", 12, 4, QVBBMP_MODE_INDEX4},
      {"bmp2_1", {"-type", "bilevel"}, "BMP2:", 12, 1, QVBBMP_MODE_INDEX1},
      {"v4_565", {"-define", "bmp:subtype=RGB565"}, "BMP:", 108, 16, QVBBMP_MODE_RGB565, Shape::kHeader108},
      {"v4_555", {"-define", "bmp:subtype=RGB555"}, "BMP:", 108, 16, QVBBMP_MODE_RGB555, Shape::kHeader108},
      {"v4_32", {"-alpha", "on"}, "BMP:", 108, 32, QVBBMP_MODE_BGRX8888, Shape::kHeader108},
      {"v3_565_masks", {"-define", "bmp:subtype=RGB565"}, "BMP:", 40, 16, QVBBMP_MODE_RGB565,
       Shape::kHeader40Masks},
      {"v3_32_masks", {"-alpha", "on"}, "BMP:", 40, 32, QVBBMP_MODE_BGRX8888, Shape::kHeader40Masks},
  };
  return kCases;
}

constexpr std::int32_t kWidths[] = {1, 7, 64, 65};
constexpr std::int32_t kHeight = 9;

Bytes shaped(const Bytes& file, Shape shape) {
  switch (shape) {
    case Shape::kHeader108: return bmpt::shrinkV5(file, 108);
    case Shape::kHeader40Masks: return bmpt::shrinkV5(file, 40);
    case Shape::kTopDown: return bmpt::makeTopDown(file);
    default: return file;
  }
}

TEST(BmpOracle, EveryFormEqualsImageMagickWholeAndByteByByte) {
  QV_REQUIRE_PROGRAM("convert");
  for (std::int32_t w : kWidths) {
    const std::string src = bmpt::sourcePicture(w, kHeight);
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(w));
      const std::string written = qvtest::scratchPath(std::string("bmp_") + c.name + "_" + std::to_string(w) + ".bmp");
      std::vector<std::string> argv = {"convert", src};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      argv.push_back(c.format + written);
      const auto made = qvtest::runProgram(argv);
      ASSERT_EQ(made.exitCode, 0) << made.err;
      const Bytes file = shaped(qvtest::readFile(written), c.shape);
      ASSERT_EQ(bmpt::get32(file, 14), c.headerSize) << "ImageMagick wrote another header form";
      const std::string path = qvtest::scratchPath(std::string("bmp_") + c.name + "_" + std::to_string(w) + "_d.bmp");
      qvtest::writeFile(path, file);

      const bmpt::Decoded whole = bmpt::decode(file);
      ASSERT_EQ(whole.create, QVB_OK);
      ASSERT_EQ(whole.decode, QVB_OK);
      // ImageMagick lowers the depth of pictures with few colours.
      const std::uint32_t fileBpp = c.headerSize == 12 ? file[24] : file[28];
      EXPECT_EQ(whole.bpp, fileBpp);
      if (fileBpp == c.bpp) EXPECT_EQ(whole.mode, c.mode);
      if (w >= 7 && c.bpp != 1) EXPECT_EQ(fileBpp, c.bpp);
      EXPECT_EQ(whole.topDown, c.shape == Shape::kTopDown ? 1u : 0u);
      EXPECT_EQ(whole.width, w);
      EXPECT_EQ(whole.height, kHeight);
      const Bytes oracle = bmpt::oracleArgb(path);
      ASSERT_FALSE(oracle.empty());
      // At width 1 ImageMagick's RLE8 writer pads each row with a run of
      // three pixels, which its own reader carries into the next rows; the
      // run stays inside our 8-byte row (checked by the crafted RLE tests).
      if (!(w == 1 && !c.args.empty() && c.args.back() == "RLE")) EXPECT_EQ(whole.argb, oracle);

      EXPECT_EQ(bmpt::decode(file, bmpt::Feed::kChunk1), whole);
      EXPECT_EQ(bmpt::decode(file, bmpt::Feed::kStarve1), whole);
    }
  }
}

// Factors and the AYUV mode over the decoded picture of every depth.
TEST(BmpOracle, FactorsSampleTheCellCornerAndAyuvFollowsTheFormulas) {
  QV_REQUIRE_PROGRAM("convert");
  const std::int32_t w = 65, h = 23;
  const std::string src = bmpt::sourcePicture(w, h);
  for (const Case& c : cases()) {
    if (c.shape == Shape::kTopDown) continue;
    SCOPED_TRACE(c.name);
    const std::string written = qvtest::scratchPath(std::string("bmpf_") + c.name + ".bmp");
    std::vector<std::string> argv = {"convert", src};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(c.format + written);
    ASSERT_EQ(qvtest::runProgram(argv).exitCode, 0);
    const Bytes file = shaped(qvtest::readFile(written), c.shape);

    bmpt::Opened o(file, true);
    ASSERT_EQ(o.result, QVB_OK);
    const QvbBmpDecoder* d = o.d;
    const Bytes one = bmpt::cut(d, 1, QVBBMP_OUT_ARGB8888);
    EXPECT_EQ(bmpt::cut(d, 1, QVBBMP_OUT_AYUV4444), bmpt::toAyuv(one));
    for (std::int32_t f : {2, 3, 4, 8}) {
      SCOPED_TRACE("factor " + std::to_string(f));
      EXPECT_EQ(bmpt::cut(d, std::uint32_t(f), QVBBMP_OUT_ARGB8888), bmpt::sampleCells(one, w, h, f));
      EXPECT_EQ(bmpt::cut(d, std::uint32_t(f), QVBBMP_OUT_AYUV4444), bmpt::toAyuv(bmpt::sampleCells(one, w, h, f)));
    }
  }
}

}  // namespace
