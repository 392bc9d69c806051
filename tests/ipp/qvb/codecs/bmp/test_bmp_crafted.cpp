// BMP files written by the tests: RLE8 and RLE4 with deltas, line ends and
// an early end of picture (against ImageMagick's reading), the small cases
// whose answer is known by hand, hostile headers and RLE streams (only the
// codec's codes, nothing written out of bounds), every truncation, and the
// allocation sweep.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "bmp_test_util.h"
#include "support/alloc_sweep.h"

namespace {

using bmpt::Bytes;
using bmpt::Feed;

// ---- RLE against ImageMagick ----

struct RleCase {
  const char* name;
  std::uint32_t bpp;  // 8 or 4
  std::int32_t width, height;
  Bytes codes;
  bool oracle = true;  // ImageMagick refuses an early end of picture
};

const std::vector<RleCase>& rleCases() {
  static const std::vector<RleCase> kCases = {
      // A run that ends exactly at the row's end, then end of line: no row
      // may be skipped.
      {"rle8_full_rows_then_eol", 8, 8, 3, {8, 1, 0, 0, 8, 2, 0, 0, 4, 3, 4, 4, 0, 0, 0, 1}},
      // Literals (odd count padded), runs and a delta that moves right and up.
      {"rle8_literal_delta", 8, 10, 5,
       {0, 3, 5, 6, 7, 0, 2, 9, 0, 0, 0, 2, 3, 1, 4, 10, 0, 0, 0, 4, 1, 2, 3, 4, 0, 0, 10, 11, 0, 1}},
      // End of picture after two of five rows: the rest is index 0.
      {"rle8_early_end", 8, 6, 5, {6, 3, 0, 0, 6, 4, 0, 1}, false},
      {"rle4_runs_literals", 4, 13, 4,
       {13, 0x12, 0, 0, 0, 5, 0x34, 0x56, 0x70, 0, 8, 0x9A, 0, 0, 0, 2, 1, 1, 6, 0xBC, 0, 0, 0, 1}},
      {"rle4_odd_literal_early_end", 4, 7, 3, {0, 7, 0x12, 0x34, 0x56, 0x70, 0, 0, 0, 1}, false},
  };
  return kCases;
}

Bytes rleFile(const RleCase& c) {
  bmpt::BmpSpec s;
  s.width = c.width, s.height = c.height, s.bpp = c.bpp;
  s.compression = c.bpp == 8 ? 1 : 2;
  s.colorsUsed = 1u << c.bpp;
  s.table = bmpt::rampTable(1u << c.bpp);
  s.pixels = c.codes;
  return bmpt::makeBmp(s);
}

TEST(BmpRle, CraftedStreamsEqualImageMagickWholeAndByteByByte) {
  QV_REQUIRE_PROGRAM("convert");
  for (const RleCase& c : rleCases()) {
    SCOPED_TRACE(c.name);
    const Bytes file = rleFile(c);
    const bmpt::Decoded whole = bmpt::decode(file);
    ASSERT_EQ(whole.create, QVB_OK);
    EXPECT_EQ(whole.decode, QVB_OK);
    const std::string path = qvtest::scratchPath(std::string(c.name) + ".bmp");
    qvtest::writeFile(path, file);
    if (c.oracle) EXPECT_EQ(whole.argb, bmpt::oracleArgb(path));
    EXPECT_EQ(bmpt::decode(file, Feed::kChunk1), whole);
  }
}

TEST(BmpRle, EndOfLineAfterAFullRowMovesOneRowAndEarlyEndLeavesZeros) {
  // Known by hand: width 8, stored rows 0..2 from the bottom.
  const bmpt::Decoded d = bmpt::decode(rleFile(rleCases()[0]));
  ASSERT_EQ(d.decode, QVB_OK);
  const Bytes expectTop = {3, 3, 3, 3, 4, 4, 4, 4};  // the third stored row, shown first
  EXPECT_EQ(Bytes(d.image.begin(), d.image.begin() + 8), expectTop);
  EXPECT_EQ(Bytes(d.image.begin() + 8, d.image.begin() + 16), Bytes(8, 2));
  EXPECT_EQ(Bytes(d.image.begin() + 16, d.image.begin() + 24), Bytes(8, 1));

  const bmpt::Decoded early = bmpt::decode(rleFile(rleCases()[2]));
  ASSERT_EQ(early.decode, QVB_OK);
  // Rows 0..2 of the display (the three stored last) are index 0.
  for (std::size_t i = 0; i < 3 * early.scanline; ++i) ASSERT_EQ(early.image[i], 0) << i;
  EXPECT_EQ(early.image[4 * early.scanline], 3);
}

// ---- cases known by hand ----

TEST(BmpCrafted, SmallCasesOfTheFormat) {
  {  // 2 x 2 bottom-up 24-bit: the first decoded row is the second stored one.
    bmpt::BmpSpec s;
    s.width = 2, s.height = 2;
    s.pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
    const bmpt::Decoded d = bmpt::decode(bmpt::makeBmp(s));
    ASSERT_EQ(d.decode, QVB_OK);
    EXPECT_EQ(Bytes(d.image.begin(), d.image.begin() + 6), Bytes({7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(Bytes(d.argb.begin(), d.argb.begin() + 4), Bytes({255, 9, 8, 7}));
  }
  {  // 1-bit with colours-used 0: two entries, bytes 0 and 1.
    bmpt::BmpSpec s;
    s.width = 9, s.height = 1, s.bpp = 1;
    s.table = {0, 0, 0, 0, 255, 255, 255, 0};
    s.pixels = {0xA5, 0x80, 0, 0};
    const Bytes file = bmpt::makeBmp(s);
    const bmpt::Decoded d = bmpt::decode(file);
    ASSERT_EQ(d.decode, QVB_OK);
    EXPECT_EQ(Bytes(d.image.begin(), d.image.begin() + 9), Bytes({1, 0, 1, 0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(d.scanline, 32u);
  }
  {  // 8-bit, colours-used 5 and a 1,024-byte gap: 256 entries.
    bmpt::BmpSpec s;
    s.width = 1, s.height = 1, s.bpp = 8, s.colorsUsed = 5;
    s.table = bmpt::rampTable(256);
    s.pixels = {200, 0, 0, 0};
    bmpt::Opened o(bmpt::makeBmp(s));
    ASSERT_EQ(o.result, QVB_OK);
    QvbBmpDecoder* d = o.d;
    EXPECT_EQ(d->paletteCount, 256u);
    uint32_t has = 0;
    EXPECT_EQ(qvbbmp_hasColorMap(d, &has), QVB_OK);
    EXPECT_EQ(has, 1u);
    DTBuffer* map = nullptr;
    ASSERT_EQ(qvbbmp_getColorMap(d, &map), QVB_OK);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(Bytes(map->data, map->data + map->size), s.table);
    util_destroyBuffer(map);
    EXPECT_EQ(qvbbmp_setPrefetchFlag(d, 0), QVB_OK);  // not 24-bit: stays on
    uint32_t prefetch = 0;
    EXPECT_EQ(qvbbmp_getPrefetchFlag(d, &prefetch), QVB_OK);
    EXPECT_EQ(prefetch, 1u);
  }
  {  // 16-bit without bit fields: 5-5-5, white 0x7FFF shows 255, 255, 255.
    bmpt::BmpSpec s;
    s.width = 2, s.height = 1, s.bpp = 16;
    s.pixels = {0xFF, 0x7F, 0x1F, 0x00};
    const bmpt::Decoded d = bmpt::decode(bmpt::makeBmp(s));
    ASSERT_EQ(d.decode, QVB_OK);
    EXPECT_EQ(d.mode, QVBBMP_MODE_RGB555);
    EXPECT_EQ(d.argb, Bytes({255, 255, 255, 255, 255, 0, 0, 255}));
  }
  {  // 24-bit: no colour table, a null buffer.
    bmpt::BmpSpec s;
    s.pixels = {1, 2, 3, 0};
    bmpt::Opened o(bmpt::makeBmp(s));
    ASSERT_EQ(o.result, QVB_OK);
    DTBuffer* map = reinterpret_cast<DTBuffer*>(1);
    EXPECT_EQ(qvbbmp_getColorMap(o.d, &map), QVB_OK);
    EXPECT_EQ(map, nullptr);
  }
}

// ---- hostile files ----

struct Hostile {
  const char* name;
  Bytes file;
  DRESULT create;       // buffer and starving stream (seekable)
  DRESULT decode;       // when created
  DRESULT chunkCreate;  // the chunk stream (cannot seek)
  DRESULT chunkDecode = 0;  // when it differs from decode (a skip backwards)
};

Bytes withField32(Bytes b, std::size_t at, std::uint32_t v) {
  bmpt::put32(b, at, v);
  return b;
}

std::vector<Hostile> hostileCases() {
  bmpt::BmpSpec p8;  // an 8-bit 4 x 2 picture with a 4-entry table
  p8.width = 4, p8.height = 2, p8.bpp = 8, p8.colorsUsed = 4, p8.table = bmpt::rampTable(4);
  p8.pixels = {0, 1, 2, 3, 3, 2, 1, 0};
  bmpt::BmpSpec rle = p8;
  rle.compression = 1;
  bmpt::BmpSpec p24;
  p24.width = 2, p24.height = 2, p24.pixels = Bytes(16, 7);
  bmpt::BmpSpec m32;
  m32.width = 1, m32.height = 1, m32.bpp = 32, m32.compression = 3, m32.pixels = Bytes(4, 9);

  std::vector<Hostile> v;
  auto add = [&](const char* name, Bytes file, DRESULT create, DRESULT decode, DRESULT chunk) {
    v.push_back({name, std::move(file), create, decode, chunk});
  };
  const Bytes base8 = bmpt::makeBmp(p8);
  add("plain 8-bit", base8, QVB_OK, QVB_OK, QVB_OK);
  add("data offset inside the headers", withField32(base8, 10, 20), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("colours-used 0x7FFFFFFF", withField32(base8, 46, 0x7FFFFFFF), QVB_OK, QVB_OK, QVB_OK);
  add("header size 0xFFFFFFF0", withField32(base8, 14, 0xFFFFFFF0), QVB_E_NOT_SUPPORTED, 0, QVB_E_NOT_SUPPORTED);
  add("header size 8", withField32(base8, 14, 8), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  {  // Sizes parsed in full (the extra bytes consumed), then refused.
    Bytes longer = base8;
    longer.resize(longer.size() + 128, 0);
    for (std::uint32_t size : {52u, 56u, 64u, 124u})
      add("header size 52, 56, 64 or 124", withField32(longer, 14, size), QVB_E_NOT_SUPPORTED, 0,
          QVB_E_NOT_SUPPORTED);
  }
  add("not BM", withField32(base8, 0, 0x0000414D), QVB_E_NOT_SUPPORTED, 0, QVB_E_NOT_SUPPORTED);
  add("height INT_MIN", withField32(base8, 22, 0x80000000u), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("height 0", withField32(base8, 22, 0), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("height -16385", withField32(base8, 22, std::uint32_t(-16385)), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("24-bit width 2^31 - 1", withField32(bmpt::makeBmp(p24), 18, 0x7FFFFFFF), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("width 16385", withField32(bmpt::makeBmp(p24), 18, 16385), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("width -2", withField32(bmpt::makeBmp(p24), 18, std::uint32_t(-2)), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("depth 2", withField32(base8, 28, 2), QVB_E_NOT_SUPPORTED, 0, QVB_E_NOT_SUPPORTED);
  add("compression 4", withField32(base8, 30, 4), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("RLE4 on 8 bits", withField32(base8, 30, 2), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  add("RLE8 on 24 bits", withField32(bmpt::makeBmp(p24), 30, 1), QVB_E_CORRUPT, 0, QVB_E_CORRUPT);
  {
    bmpt::BmpSpec m = m32;
    m.masks = {0xFF000000u, 0xFF0000, 0xFF00};
    add("shifted 32-bit masks", bmpt::makeBmp(m), QVB_E_NOT_SUPPORTED, 0, QVB_E_NOT_SUPPORTED);
    m.masks = {0x7C00, 0x3E0, 0x1F};
    add("16-bit masks on 32 bits", bmpt::makeBmp(m), QVB_E_NOT_SUPPORTED, 0, QVB_E_NOT_SUPPORTED);
    m.masks = {0xFF0000, 0xFF00, 0xFF};
    add("standard 32-bit masks", bmpt::makeBmp(m), QVB_OK, QVB_OK, QVB_OK);
  }
  {
    bmpt::BmpSpec s = rle;
    s.pixels = {255, 1, 255, 1, 0, 1};
    add("RLE run past the image", bmpt::makeBmp(s), QVB_OK, QVB_E_CORRUPT, QVB_OK);
    s.pixels = {0, 2, 1, 9, 5, 1, 0, 1};
    add("RLE delta past the image", bmpt::makeBmp(s), QVB_OK, QVB_E_CORRUPT, QVB_OK);
    s.pixels = {8, 1, 8, 1, 0, 4, 1, 2, 3, 4, 0, 1};
    add("RLE literal past the image", bmpt::makeBmp(s), QVB_OK, QVB_E_CORRUPT, QVB_OK);
    s.pixels = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1};
    add("RLE line ends past the image", bmpt::makeBmp(s), QVB_OK, QVB_E_CORRUPT, QVB_OK);
    s.pixels = {0, 200, 1, 2};
    add("RLE literal cut by the end of data", bmpt::makeBmp(s), QVB_OK, QVB_E_UNEXPECTED_END, QVB_OK);
  }
  {  // A table read with colours-used 0 (256 entries) runs past the data.
    bmpt::BmpSpec s = p8;
    s.colorsUsed = 0;
    Bytes f = bmpt::makeBmp(s);
    f.resize(f.size() + 1024, 0);
    add("table past the data offset", f, QVB_OK, QVB_OK, QVB_OK);
    v.back().chunkDecode = QVB_E_CORRUPT;
    // Same, with the pixel data too short to hold what the table took:
    // the seek back works; the chunk stream must refuse the backward skip.
  }
  {  // Data offset past the file size: something there (seekable), nothing.
    Bytes f = withField32(base8, 2, 40);
    add("file size below the data offset", f, QVB_OK, QVB_OK, QVB_E_CORRUPT);
    add("data offset past the end", withField32(withField32(base8, 2, 40), 10, 5000), QVB_E_CORRUPT, 0,
        QVB_E_CORRUPT);
  }
  return v;
}

TEST(BmpHostile, OnlyTheCodecsCodesOverEveryStream) {
  for (const Hostile& h : hostileCases()) {
    SCOPED_TRACE(h.name);
    const bmpt::Decoded whole = bmpt::decode(h.file);
    EXPECT_EQ(whole.create, h.create);
    if (h.create == QVB_OK) EXPECT_EQ(whole.decode, h.decode);
    EXPECT_FALSE(whole.stalled);
    const bmpt::Decoded starved = bmpt::decode(h.file, Feed::kStarve1);
    EXPECT_EQ(starved.create, whole.create);
    EXPECT_EQ(starved.decode, whole.decode);
    EXPECT_EQ(starved, whole);
    const bmpt::Decoded chunk = bmpt::decode(h.file, Feed::kChunk1);
    EXPECT_FALSE(chunk.stalled);
    EXPECT_EQ(chunk.create, h.chunkCreate);
    if (h.chunkDecode) EXPECT_EQ(chunk.decode, h.chunkDecode);
    if (h.chunkCreate == h.create && !h.chunkDecode) EXPECT_EQ(chunk, whole);
  }
}

TEST(BmpHostile, TableLongerThanTheGapNeedsASeekBack) {
  bmpt::BmpSpec s;
  s.width = 4, s.height = 1, s.bpp = 8, s.colorsUsed = 0, s.table = bmpt::rampTable(4);
  s.pixels = {3, 2, 1, 0};
  Bytes file = bmpt::makeBmp(s);
  file.resize(14 + 40 + 1024, 0xCC);  // the 256-entry table read covers the pixels
  const bmpt::Decoded seekable = bmpt::decode(file);
  ASSERT_EQ(seekable.decode, QVB_OK);
  EXPECT_EQ(Bytes(seekable.image.begin(), seekable.image.begin() + 4), Bytes({3, 2, 1, 0}));
  const bmpt::Decoded chunk = bmpt::decode(file, Feed::kChunk1);
  EXPECT_EQ(chunk.create, QVB_OK);
  EXPECT_EQ(chunk.decode, QVB_E_CORRUPT);
}

TEST(BmpHostile, RleOverflowKeepsWhatWasWritten) {
  bmpt::BmpSpec s;
  s.width = 4, s.height = 2, s.bpp = 8, s.compression = 1, s.colorsUsed = 4, s.table = bmpt::rampTable(4);
  s.pixels = {3, 1, 0, 0, 255, 2};  // three pixels of 1, next row: a run of 255 cut at 8 bytes
  const bmpt::Decoded d = bmpt::decode(bmpt::makeBmp(s));
  ASSERT_EQ(d.decode, QVB_E_CORRUPT);
  // Flipped: the first stored row is the last one shown.
  EXPECT_EQ(Bytes(d.image.begin() + 8, d.image.begin() + 16), Bytes({1, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(d.image.begin(), d.image.begin() + 8), Bytes(8, 2));
}

// Every prefix of a file: a clear code, never a hang; a top-down 24-bit
// picture keeps exactly the bytes that came, the rest zero.
TEST(BmpHostile, EveryTruncation) {
  bmpt::BmpSpec s;
  s.width = 5, s.height = -3;
  for (int i = 0; i < 48; ++i) s.pixels.push_back(std::uint8_t(i * 5 + 1));
  const Bytes file = bmpt::makeBmp(s);
  const bmpt::Decoded full = bmpt::decode(file);
  ASSERT_EQ(full.decode, QVB_OK);
  const std::size_t off = 54;
  for (std::size_t n = 0; n < file.size(); ++n) {
    SCOPED_TRACE("prefix " + std::to_string(n));
    const Bytes part(file.begin(), file.begin() + std::ptrdiff_t(n));
    const bmpt::Decoded d = bmpt::decode(part);
    EXPECT_FALSE(d.stalled);
    if (n < off) {
      EXPECT_TRUE(d.create == QVB_E_UNEXPECTED_END || d.create == QVB_E_CORRUPT) << d.create;
      continue;
    }
    ASSERT_EQ(d.create, QVB_OK);
    EXPECT_EQ(d.decode, QVB_E_UNEXPECTED_END);
    Bytes expect = full.image;
    std::fill(expect.begin() + std::ptrdiff_t(n - off), expect.end(), 0);
    EXPECT_EQ(d.image, expect);
    EXPECT_EQ(bmpt::decode(part, Feed::kChunk1), d);
  }
  // The same over an RLE4 and a 1-bit file: codes only, fed whole and by bytes.
  for (const Bytes& other : {rleFile(rleCases()[3]), [] {
         bmpt::BmpSpec b;
         b.width = 33, b.height = 2, b.bpp = 1, b.table = {0, 0, 0, 0, 255, 255, 255, 0};
         b.pixels = Bytes(16, 0x5A);
         return bmpt::makeBmp(b);
       }()}) {
    for (std::size_t n = 0; n < other.size(); ++n) {
      const Bytes part(other.begin(), other.begin() + std::ptrdiff_t(n));
      const bmpt::Decoded d = bmpt::decode(part);
      if (d.create == QVB_OK && n + 2 >= other.size() && d.decode == QVB_OK) {
        // Only the end-of-picture code is missing: every row came.
      } else if (d.create == QVB_OK) {
        EXPECT_EQ(d.decode, QVB_E_UNEXPECTED_END) << n;
      } else {
        EXPECT_TRUE(d.create == QVB_E_UNEXPECTED_END || d.create == QVB_E_CORRUPT) << n << " " << d.create;
      }
      EXPECT_EQ(bmpt::decode(part, Feed::kChunk1), d) << n;
    }
  }
}

// ---- memory ----

TEST(BmpMemory, AllocationSweepOverCreateDecodeAndCuts) {
  const std::vector<Bytes> files = {
      bmpt::makeBmp([] {
        bmpt::BmpSpec s;
        s.width = 3, s.height = 2, s.bpp = 8, s.colorsUsed = 3, s.table = bmpt::rampTable(3);
        s.pixels = {0, 1, 2, 0, 2, 1, 0, 0};
        return s;
      }()),
      rleFile(rleCases()[1]),
  };
  for (const Bytes& file : files) {
    qvtest::allocFailSweep([&]() -> DRESULT {
      qvbcrt* crt = nullptr;
      if (DRESULT r = qvbcrt_create(&crt); r != QVB_OK) return r;
      QvbBmpDecoder* d = nullptr;
      DTBuffer* map = nullptr;
      const auto run = bmpt::drive(file, Feed::kBuffer, [&](DTStream* s) {
        DRESULT r = qvbbmp_createDecoder(crt, s, &d);
        if (r == QVB_OK) r = qvbbmp_decodeImage(crt, d);
        if (r == QVB_OK) r = qvbbmp_getColorMap(d, &map);
        return r;
      });
      util_destroyBuffer(map);
      qvbbmp_destroyDecoder(d);
      qvbcrt_destroy(crt);
      return run.result;
    });
  }
}

TEST(BmpMemory, AbandonedCreationAndDecodeLeakNothing) {
  const Bytes file = rleFile(rleCases()[1]);
  for (std::size_t stop : {std::size_t(10), std::size_t(60), file.size() - 3}) {
    qvtest::LeakCheck leaks;
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    QvbBmpDecoder* d = nullptr;
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createChunkStream(&s), QVB_OK);
    DTBuffer piece = {std::uint32_t(stop), const_cast<std::uint8_t*>(file.data())};
    ASSERT_EQ(dtstream_addChunk(s, &piece), QVB_OK);
    DRESULT r = qvbbmp_createDecoder(crt, s, &d);
    if (r == QVB_OK) r = qvbbmp_decodeImage(crt, d);
    EXPECT_EQ(r, QVB_E_STREAM_MORE_DATA);
    qvbbmp_destroyDecoder(d);
    qvbcrt_destroy(crt);
    dtstream_destroy(s);
  }
}

}  // namespace
