// The LZW decoder over streams written by Python (make_gif_fixtures.py),
// each with the indices it must decode to (<name>.idx, zero where the
// decoder zero-fills): deferred clear, the code equal to the next code,
// width growth at every edge and minimum code size, no leading clear, and
// the faults with their codes: a code above the next code (9), minimum code
// size 12 (9, all zero), no end code with the frame complete (-255) or short
// (18), a string longer than the frame (9), a string when no pixel is left
// (16), a cut file (1539); a bad
// signature gives 15, no image 9.
#include <gtest/gtest.h>

#include <string>

#include "gif_test_util.h"

namespace {

TEST(GifLzw, HandWrittenStreamsDecodeToTheirIndicesWithTheirCodes) {
  struct Case {
    const char* file;
    DRESULT start;
    DRESULT decode;
  } cases[] = {
      {"py_lzw_deferred.gif", QVB_OK, QVB_OK},
      {"py_lzw_kwkwk.gif", QVB_OK, QVB_OK},
      {"py_lzw_run.gif", QVB_OK, QVB_OK},
      {"py_lzw_min1.gif", QVB_OK, QVB_OK},
      {"py_lzw_min2.gif", QVB_OK, QVB_OK},
      {"py_lzw_min3.gif", QVB_OK, QVB_OK},
      {"py_lzw_min4.gif", QVB_OK, QVB_OK},
      {"py_lzw_min5.gif", QVB_OK, QVB_OK},
      {"py_lzw_min6.gif", QVB_OK, QVB_OK},
      {"py_lzw_min7.gif", QVB_OK, QVB_OK},
      {"py_lzw_min8.gif", QVB_OK, QVB_OK},
      {"py_lzw_min11.gif", QVB_OK, QVB_OK},
      {"py_lzw_noclear.gif", QVB_OK, QVB_OK},
      {"py_lzw_above.gif", QVB_OK, QVB_E_EMBEDDED_DATA},
      {"py_lzw_size12.gif", QVB_E_EMBEDDED_DATA, QVB_E_EMBEDDED_DATA},
      {"py_lzw_noend_full.gif", QVB_OK, QVB_OK},
      {"py_lzw_noend_short.gif", QVB_OK, QVB_E_UNEXPECTED_END},
      {"py_lzw_overflow.gif", QVB_OK, QVB_E_EMBEDDED_DATA},
      {"py_lzw_extra.gif", QVB_OK, QVB_E_CORRUPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    GIF_FIXTURE(bytes, c.file);
    std::string idxName = c.file;
    idxName.replace(idxName.size() - 4, 4, ".idx");
    GIF_FIXTURE(expect, idxName);
    gift::Opened g(bytes);
    ASSERT_EQ(g.create, QVB_OK);
    ASSERT_EQ(qvbgif_getNumberOfFrames(g.d), 1u);
    const gift::FrameOut f = g.frame(0);
    EXPECT_EQ(f.start, c.start);
    EXPECT_EQ(f.decode, c.decode);
    EXPECT_EQ(f.remaining == 0, c.decode == QVB_OK || c.decode == QVB_E_CORRUPT);
    EXPECT_TRUE(f.indices == expect) << "indices differ";
  }
}

TEST(GifLzw, CutFileEndsWith1539AndTheRestZero) {
  GIF_FIXTURE(bytes, "py_cut.gif");
  GIF_FIXTURE(full, "py_cut.idx");
  gift::Opened g(bytes);
  ASSERT_EQ(g.create, QVB_OK);  // the walk meets the end: the frame is kept
  const gift::FrameOut f = g.frame(0);
  EXPECT_EQ(f.start, QVB_OK);
  EXPECT_EQ(f.decode, QVB_E_STREAM_END);
  ASSERT_GT(f.remaining, 0u);
  ASSERT_LT(f.remaining, full.size());
  const size_t done = full.size() - f.remaining;
  EXPECT_TRUE(std::equal(f.indices.begin(), f.indices.begin() + long(done), full.begin()));
  EXPECT_TRUE(std::all_of(f.indices.begin() + long(done), f.indices.end(), [](uint8_t v) { return v == 0; }));
}

TEST(GifLzw, CreationCodesOfBrokenFiles) {
  struct Case {
    const char* file;
    DRESULT create;
    uint32_t frames;
  } cases[] = {
      {"py_badsig.gif", QVB_E_NOT_SUPPORTED, 0},
      {"py_noimage.gif", QVB_E_EMBEDDED_DATA, 0},
      {"py_cut_second.gif", QVB_OK, 1},  // ends inside the second descriptor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    GIF_FIXTURE(bytes, c.file);
    gift::Opened g(bytes);
    EXPECT_EQ(g.create, c.create);
    EXPECT_EQ(g.d == nullptr, c.create != QVB_OK);
    EXPECT_EQ(qvbgif_getNumberOfFrames(g.d), c.frames);
    if (g.d) EXPECT_EQ(g.frame(0).decode, QVB_OK);
  }
  // Cut inside the signature or the logical screen: the stream's end.
  for (const char* text : {"GIF8", "GIF89a\x01"}) {
    gift::Opened g(std::vector<uint8_t>(text, text + std::strlen(text)));
    EXPECT_EQ(g.create, QVB_E_STREAM_END) << text;
  }
}

}  // namespace
