// The PNG codec against libpng: every colour type and depth, interlaced or
// not, odd sizes, forced filters, tRNS, chunk layouts and zlib levels;
// crafted broken files; cut files; wide rows; feeding in pieces; allocation
// sweeps; the region copy's reduction and AYUV output.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "png_harness.h"
#include "qvb/codecs/png/qvbpng_internal.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using namespace pngtest;

struct Pair {
  std::uint8_t type, depth;
};
constexpr Pair kPairs[15] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16}, {3, 1},
                             {3, 2}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};

[[maybe_unused]] std::string describe(const PngSpec& s) {
  return std::string("type ") + std::to_string(s.colorType) + std::string(" depth ") + std::to_string(s.depth) + " " +
         std::to_string(s.width) + std::string("x") + std::to_string(s.height) + (s.interlace ? " interlaced" : "") +
         std::string(" filter ") + std::to_string(s.filter) + std::string(" level ") + std::to_string(s.level);
}

// Tests that need the oracles (every target links them).
#if (defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)) || !defined(QV_CROSS_TARGET)
#define QV_PNG_ORACLE_TESTS 1
#endif
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
#define QV_REQUIRE_ORACLE() (void)0
#else
#define QV_REQUIRE_ORACLE() QV_MISSING_ORACLE("zlib and libpng are needed to write and check PNG files")
#endif

#ifdef QV_HAVE_LIBPNG
// Decodes the file with ours and libpng: 0x4 equals libpng, 0x40 is the
// conversion of 0x4, and factors 2, 4 and 8 take each cell's top-left pixel.
void expectMatchesLibpng(const Bytes& file, const std::string& what, bool checkFactors = true) {
  const Decoded d = decodePng(file);
  ASSERT_EQ(d.create, QVB_OK) << what;
  ASSERT_EQ(d.decode, QVB_OK) << what;
  ASSERT_EQ(d.region, QVB_OK) << what;
  std::uint32_t w = 0, h = 0;
  const Bytes oracle = libpngArgb(file, &w, &h);
  ASSERT_FALSE(oracle.empty()) << what;
  ASSERT_EQ(d.argb.size(), oracle.size()) << what;
  for (std::size_t i = 0; i < oracle.size(); ++i)
    ASSERT_EQ(int(d.argb[i]), int(oracle[i])) << what << ": pixel " << i / 4 << " byte " << i % 4;
  EXPECT_EQ(d.ayuv, argbToAyuv(d.argb)) << what;
  if (!checkFactors) return;
  qvbcrt* crt = nullptr;
  ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
  QvbPngDecoder* dec = nullptr;
  {
    DTBuffer buf{std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, 0, &s), QVB_OK);
    ASSERT_EQ(qvbpng_createDecoder(crt, s, &dec), QVB_OK);
    ASSERT_EQ(qvbpng_decodeImage(crt, dec), QVB_OK);
    dtstream_destroy(s);
  }
  for (std::int32_t f : {2, 4, 8}) {
    const std::int32_t rw = (std::int32_t(w) + f - 1) / f, rh = (std::int32_t(h) + f - 1) / f;
    DRESULT r = QVB_OK;
    const Bytes got = cutRegion(dec, DTRect{0, 0, rw, rh}, f, 0x4, &r);
    ASSERT_EQ(r, QVB_OK);
    for (std::int32_t y = 0; y < rh; ++y)
      for (std::int32_t x = 0; x < rw; ++x)
        ASSERT_EQ(0, std::memcmp(&got[(std::size_t(y) * rw + x) * 4],
                                 &oracle[(std::size_t(y) * f * w + std::size_t(x) * f) * 4], 4))
            << what << " factor " << f << " at " << x << "," << y;
  }
  qvbpng_destroyDecoder(dec);
  qvbcrt_destroy(crt);
}
#endif

// All 15 pairs, interlaced and not, sizes 1 to 9 and 33 square, plus wide
// and high strips; mixed filters on random samples.
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, EveryPairAndSizeEqualsLibpng) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (std::uint32_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 33u}) sizes.push_back({n, n});
  sizes.push_back({33, 1});
  sizes.push_back({1, 33});
  sizes.push_back({37, 3});
  for (const Pair& p : kPairs)
    for (std::uint8_t inter : {0, 1})
      for (auto [w, h] : sizes) {
        PngSpec s = specOf(p.type, p.depth, w, h, inter);
        s.seed = w * 131 + h + p.type * 7 + p.depth;
        expectMatchesLibpng(writePng(s), describe(s));
      }
#endif
}
#endif

// Each filter forced on every row, random samples (Average rows with
// a + b of 256 and more on most bytes), over pixel sizes 1 to 8 bytes and
// zlib levels 0, 1 and 9.
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, ForcedFiltersAndLevelsEqualLibpng) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  const Pair pairs[] = {{0, 8}, {4, 8}, {2, 8}, {6, 8}, {4, 16}, {2, 16}, {6, 16}, {0, 2}};
  for (const Pair& p : pairs)
    for (int filter = 0; filter <= 4; ++filter)
      for (int level : {0, 1, 9})
        for (std::uint8_t inter : {0, 1}) {
          PngSpec s = specOf(p.type, p.depth, 29, 11, inter);
          s.filter = filter;
          s.level = level;
          s.seed = std::uint32_t(filter * 10 + level);
          expectMatchesLibpng(writePng(s), describe(s), false);
        }
#endif
}
#endif

// An Average row whose left and upper bytes sum past 255: the sum is not
// taken modulo 256.
TEST(PngCodec, AverageSumAbove255) {
  PngSpec s = specOf(0, 8, 4, 2);
  // Row 0 (None): 200 200 200 200. Row 1 (Average): x = 10 each; byte 0:
  // 10 + 200/2 = 110; byte 1: 10 + (110 + 200)/2 = 165; byte 2: 10 +
  // (165 + 200)/2 = 192; byte 3: 10 + (192 + 200)/2 = 206.
  const Bytes filtered = {0, 200, 200, 200, 200, 3, 10, 10, 10, 10};
  const Bytes file = writePngFiltered(s, filtered);
  const Decoded d = decodePng(file);
  ASSERT_EQ(d.decode, QVB_OK);
  const Bytes want = {200, 200, 200, 200, 110, 165, 192, 206};
  ASSERT_EQ(d.image, want);
#ifdef QV_HAVE_LIBPNG
  expectMatchesLibpng(file, "average");
#endif
}

// tRNS at every depth: grey and RGB keys that hit pixels (16-bit keys in
// full 16 bits), palette alpha shorter than the palette, an index past a
// short palette (opaque black), a tRNS of a foreign length (ignored).
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, TransparencyEqualsLibpng) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  struct Case {
    std::uint8_t type, depth;
    Bytes trns;
    std::uint32_t paletteEntries;
  };
  const Case cases[] = {
      {0, 1, {0, 1}, 0},          {0, 2, {0, 2}, 0},           {0, 4, {0, 9}, 0},
      {0, 8, {0, 0x80}, 0},       {0, 16, {0x12, 0x34}, 0},    {2, 8, {0, 7, 0, 9, 0, 200}, 0},
      {2, 16, {1, 2, 3, 4, 5, 6}, 0}, {3, 1, {0}, 0},          {3, 2, {10, 20}, 0},
      {3, 4, {0, 50, 100}, 0},    {3, 8, {1, 2, 3, 4, 5}, 200}, {3, 8, {9, 8, 7}, 3},
      {0, 8, {0, 0x80, 0}, 0},
  };
  for (const Case& c : cases)
    for (std::uint8_t inter : {0, 1}) {
      PngSpec s = specOf(c.type, c.depth, 17, 9, inter);
      s.trns = c.trns;
      s.trnsSet = true;
      s.paletteEntries = c.paletteEntries;
      const Bytes px0 = makePixels(s);
      Bytes px = px0;
      // Plant the key on a few pixels so it is met.
      const std::uint64_t rowBytes = packedRowBytes(s.width, s);
      if (c.type == 0 && c.trns.size() == 2)
        for (std::uint32_t y = 0; y < s.height; y += 2)
          setBits(px.data() + y * rowBytes, (y * 5) % s.width, c.depth,
                  ((std::uint32_t(c.trns[0]) << 8) | c.trns[1]) & (c.depth == 16 ? 0xFFFF : (1u << c.depth) - 1));
      if (c.type == 2)
        for (std::uint32_t y = 0; y < s.height; y += 2)
          for (int k = 0; k < 3; ++k)
            setBits(px.data() + y * rowBytes, std::uint64_t((y * 3) % s.width) * 3 + k, c.depth,
                    c.depth == 16 ? ((std::uint32_t(c.trns[2 * k]) << 8) | c.trns[2 * k + 1]) : c.trns[2 * k + 1]);
      if (c.type == 3 && c.paletteEntries == 3)  // indices past the palette
        for (std::uint32_t x = 0; x < s.width; ++x) setBits(px.data(), x, 8, x);
      const Bytes file = writePngFiltered(s, filteredData(s, px));
      expectMatchesLibpng(file, describe(s) + std::string(" trns ") + std::to_string(c.trns.size()));
      if (c.type == 0 && c.depth == 8 && c.trns.size() == 2 && !inter) {
        const Decoded d = decodePng(file);
        EXPECT_EQ(d.argb[0], 0) << "grey 128 keyed transparent";  // pixel (0,0) holds the key
      }
    }
#endif
}
#endif

// A key that equals a 16-bit sample only in its high byte leaves it opaque.
TEST(PngCodec, SixteenBitKeyMatchesAllBits) {
  PngSpec s = specOf(0, 16, 2, 1);
  s.trns = {0x12, 0x34};
  s.trnsSet = true;
  const Bytes file = writePngFiltered(s, Bytes{0, 0x12, 0x34, 0x12, 0x35});
  const Decoded d = decodePng(file);
  ASSERT_EQ(d.decode, QVB_OK);
  EXPECT_EQ(d.argb[0], 0);
  EXPECT_EQ(d.argb[4], 255);
#ifdef QV_HAVE_LIBPNG
  expectMatchesLibpng(file, "16-bit key");
#endif
}

// Chunk layouts: unknown chunks before IDAT, IDATs of one byte, empty IDATs
// between them.
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, ChunkLayoutsEqualLibpng) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  for (std::uint32_t chunk : {0u, 1u, 7u})
    for (bool empty : {false, true})
      for (std::uint8_t inter : {0, 1}) {
        PngSpec s = specOf(3, 4, 13, 10, inter);
        s.unknownChunks = true;
        s.idatChunk = chunk;
        s.emptyIdats = empty;
        expectMatchesLibpng(writePng(s), describe(s) + std::string(" idat ") + std::to_string(chunk));
      }
#endif
}
#endif

// Rows longer than the inflater's 32 KiB window.
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, WideRowsEqualLibpng) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  const struct {
    std::uint32_t w, h;
    std::uint8_t type, inter;
  } cases[] = {{9000, 2, 6, 0}, {12000, 2, 2, 0}, {9000, 3, 6, 1}, {12000, 3, 2, 1}};
  for (const auto& c : cases) {
    PngSpec s = specOf(c.type, 8, c.w, c.h, c.inter);
    s.filter = 4;
    expectMatchesLibpng(writePng(s), describe(s), false);
  }
#endif
}
#endif

// Header parse and decode fed whole, one byte at a time and in random
// pieces give identical results and buffers.
TEST(PngCodec, FeedingInPiecesIsIdentical) {
  const PngSpec specs[] = {
      [] { PngSpec s; s.colorType = 6; s.width = 40; s.height = 21; s.unknownChunks = true; s.idatChunk = 50; return s; }(),
      [] { PngSpec s; s.colorType = 3; s.depth = 2; s.width = 19; s.height = 23; s.interlace = 1; s.trns = {5, 6}; s.trnsSet = true; return s; }(),
      [] { PngSpec s; s.colorType = 0; s.depth = 16; s.width = 11; s.height = 9; s.interlace = 1; s.emptyIdats = true; s.idatChunk = 9; return s; }(),
  };
  for (const PngSpec& s : specs) {
    const Bytes file = writePng(s);
    const Decoded whole = decodePng(file);
    ASSERT_EQ(whole.decode, QVB_OK) << describe(s);
    const Decoded bytewise = decodePng(file, 1);
    EXPECT_FALSE(bytewise.stalled);
    EXPECT_TRUE(bytewise == whole) << describe(s) << " one byte at a time";
    for (std::uint32_t seed : {3u, 11u}) {
      const Decoded pieces = decodePng(file, 97, seed);
      EXPECT_TRUE(pieces == whole) << describe(s) << " random pieces " << seed;
    }
  }
}

// A cut file succeeds only when every row is in it; a non-interlaced one
// keeps exactly the rows zlib inflates from the cut data, zeros below.
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, CutFilesKeepTheInflatedRows) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  for (std::uint8_t inter : {0, 1}) {
    PngSpec s = specOf(2, 8, 7, 6, inter);
    s.level = 9;
    s.filter = 4;
    s.idatChunk = 40;
    const Bytes px = makePixels(s);
    const Bytes filtered = filteredData(s, px);
    const Bytes file = writePngFiltered(s, filtered);
    const Decoded full = decodePng(file);
    ASSERT_EQ(full.decode, QVB_OK);
    // Offsets of the IDAT data in the file, to give zlib what a cut leaves.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
      const Bytes part(file.begin(), file.begin() + long(cut));
      const Decoded d = decodePng(part);
      ASSERT_FALSE(d.stalled) << cut;
      const bool ok = d.create == QVB_OK && d.decode == QVB_OK;
      if (!ok) {
        EXPECT_TRUE(d.create != QVB_OK || d.decode == QVB_E_UNEXPECTED_END || d.decode == QVB_E_CORRUPT) << cut;
        if (d.create != QVB_OK) EXPECT_TRUE(d.create == QVB_E_UNEXPECTED_END || d.create == QVB_E_CORRUPT) << cut;
      }
      if (d.create != QVB_OK || inter) continue;
      // zlib over the IDAT data of the cut file.
      Bytes z;
      std::size_t at = 8;
      while (at + 8 <= part.size()) {
        const std::uint32_t len = (std::uint32_t(part[at]) << 24) | (part[at + 1] << 16) | (part[at + 2] << 8) | part[at + 3];
        const bool idat = std::memcmp(&part[at + 4], "IDAT", 4) == 0;
        const std::size_t from = at + 8, to = std::min(part.size(), from + len);
        if (idat) z.insert(z.end(), part.begin() + long(from), part.begin() + long(to));
        at = from + len + 4;
      }
      z_stream zs{};
      ASSERT_EQ(inflateInit(&zs), Z_OK);
      Bytes inflated(filtered.size() + 64);
      zs.next_in = z.data();
      zs.avail_in = uInt(z.size());
      zs.next_out = inflated.data();
      zs.avail_out = uInt(inflated.size());
      inflate(&zs, Z_SYNC_FLUSH);
      const std::size_t got = zs.total_out;
      inflateEnd(&zs);
      const std::size_t rowBytes = s.width * 3;
      const std::size_t rows = std::min<std::size_t>(got / (rowBytes + 1), s.height);
      EXPECT_EQ(ok, rows == s.height) << cut;
      ASSERT_EQ(d.image.size(), px.size()) << cut;
      for (std::size_t i = 0; i < px.size(); ++i)
        ASSERT_EQ(d.image[i], i < rows * rowBytes ? px[i] : 0) << "cut " << cut << " byte " << i;
    }
  }
#endif
}
#endif

// Crafted broken files and the codes they give.
TEST(PngCodec, BrokenFilesGiveTheirCodes) {
  PngSpec base = specOf(2, 8, 5, 4);
  const Bytes good = writePng(base);
  const Bytes idat = zlibCompress(filteredData(base, makePixels(base)), 6);
  auto file = [&](const Bytes& ihdr, const std::vector<std::pair<std::string, Bytes>>& chunks) {
    Bytes f = kSignature;
    putChunk(f, "IHDR", ihdr);
    for (const auto& [type, data] : chunks) putChunk(f, type.c_str(), data);
    return f;
  };
  auto ihdr = [](std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t type, std::uint8_t comp = 0,
                 std::uint8_t filt = 0, std::uint8_t inter = 0) { return ihdrData(w, h, depth, type, comp, filt, inter); };
  const Bytes okIhdr = ihdr(5, 4, 8, 2);
  const std::vector<std::pair<std::string, Bytes>> body = {{"IDAT", idat}, {"IEND", {}}};
  Bytes badSig = good;
  badSig[1] = 'Q';
  Bytes shortIhdr = good;
  shortIhdr[11] = 12;
  Bytes filter5 = file(okIhdr, {{"IDAT", zlibCompress(Bytes(16 * 4, 5), 6)}, {"IEND", {}}});
  Bytes hugeChunk = file(okIhdr, {});
  putBE32(hugeChunk, 0x80000000u);
  hugeChunk.insert(hugeChunk.end(), {'a', 'b', 'c', 'd'});
  Bytes palette3 = file(ihdr(4, 4, 8, 3), {{"IDAT", zlibCompress(Bytes(5 * 4, 0), 6)}, {"IEND", {}}});
  struct Case {
    const char* what;
    Bytes file;
    DRESULT create, decode;
  };
  const Case cases[] = {
      {"bad signature", badSig, QVB_E_CORRUPT, 0},
      {"IHDR not 13 bytes", shortIhdr, QVB_E_CORRUPT, 0},
      {"empty file", Bytes{}, QVB_E_CORRUPT, 0},
      {"width 0", file(ihdr(0, 4, 8, 2), body), QVB_E_CORRUPT, 0},
      {"height 0", file(ihdr(5, 0, 8, 2), body), QVB_E_CORRUPT, 0},
      {"width 2^31", file(ihdr(0x80000000u, 4, 8, 2), body), QVB_E_CORRUPT, 0},
      {"height 2^32-1", file(ihdr(5, 0xFFFFFFFFu, 8, 2), body), QVB_E_CORRUPT, 0},
      {"RGB depth 4", file(ihdr(5, 4, 4, 2), body), QVB_E_UNSUPPORTED_CODING, 0},
      {"colour type 5", file(ihdr(5, 4, 8, 5), body), QVB_E_UNSUPPORTED_CODING, 0},
      {"palette depth 16", file(ihdr(5, 4, 16, 3), body), QVB_E_UNSUPPORTED_CODING, 0},
      {"compression 1", file(ihdr(5, 4, 8, 2, 1), body), QVB_E_UNSUPPORTED_CODING, 0},
      {"filter method 1", file(ihdr(5, 4, 8, 2, 0, 1), body), QVB_E_UNSUPPORTED_CODING, 0},
      {"interlace 2", file(ihdr(5, 4, 8, 2, 0, 0, 2), body), QVB_E_CORRUPT, 0},
      {"IEND before IDAT", file(okIhdr, {{"IEND", {}}, {"IDAT", idat}}), QVB_E_CORRUPT, 0},
      {"PLTE of 4 bytes", file(okIhdr, {{"PLTE", Bytes(4, 1)}, {"IDAT", idat}, {"IEND", {}}}), QVB_E_CORRUPT, 0},
      {"PLTE of 771 bytes", file(okIhdr, {{"PLTE", Bytes(771, 1)}, {"IDAT", idat}, {"IEND", {}}}), QVB_E_CORRUPT, 0},
      {"huge chunk length", hugeChunk, QVB_E_CORRUPT, 0},
      {"palette without PLTE", palette3, QVB_OK, QVB_E_UNSUPPORTED_CODING},
      {"filter type 5", filter5, QVB_OK, QVB_E_CORRUPT},
      {"image over the buffer limit", file(ihdr(40000, 40000, 8, 6), body), QVB_E_NO_MEMORY, 0},
      {"interlaced over the limit", file(ihdr(20000, 20000, 8, 2, 0, 0, 1), body), QVB_E_NO_MEMORY, 0},
  };
  for (const Case& c : cases) {
    const Decoded d = decodePng(c.file, qvtest::kWhole, 0, false);
    EXPECT_EQ(d.create, c.create) << c.what;
    if (c.create == QVB_OK) {
      EXPECT_EQ(d.decode, c.decode) << c.what;
      if (c.decode == QVB_E_UNSUPPORTED_CODING) EXPECT_EQ(d.region, QVB_E_WRONG_STATE) << c.what;
    }
  }
}

// The region copy's argument checks and the codes around the decode.
TEST(PngCodec, RegionArguments) {
  PngSpec s = specOf(6, 8, 10, 7);
  const Bytes file = writePng(s);
  qvbcrt* crt = nullptr;
  ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
  DTBuffer buf{std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
  DTStream* st = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, 0, &st), QVB_OK);
  QvbPngDecoder* dec = nullptr;
  ASSERT_EQ(qvbpng_createDecoder(crt, st, &dec), QVB_OK);
  EXPECT_EQ(qvbpng_getImage(dec), nullptr) << "no pixels before the decode";
  DRESULT r = QVB_OK;
  cutRegion(dec, DTRect{0, 0, 1, 1}, 1, 0x4, &r);
  EXPECT_EQ(r, QVB_E_WRONG_STATE);
  ASSERT_EQ(qvbpng_decodeImage(crt, dec), QVB_OK);
  EXPECT_EQ(qvbpng_decodeImage(crt, dec), QVB_OK) << "stored result";
  const struct {
    DTRect rc;
    std::int32_t factor;
    DRESULT want;
  } cases[] = {
      {{0, 0, 10, 7}, 1, QVB_OK},         {{0, 0, 5, 4}, 2, QVB_OK},        {{0, 0, 6, 4}, 2, QVB_E_BAD_ARG},
      {{4, 3, 1, 1}, 2, QVB_OK},          {{0, 0, 2, 1}, 8, QVB_OK},        {{0, 0, 1, 1}, 0, QVB_E_BAD_ARG},
      {{-1, 0, 1, 1}, 1, QVB_E_BAD_ARG},  {{0, 7, 1, 1}, 1, QVB_E_BAD_ARG}, {{0, 0, 1, 1}, -2, QVB_E_BAD_ARG},
  };
  for (const auto& c : cases) {
    cutRegion(dec, c.rc, c.factor, 0x4, &r);
    EXPECT_EQ(r, c.want) << c.rc.x << "," << c.rc.y << " " << c.rc.width << "x" << c.rc.height << " /" << c.factor;
  }
  // A rectangle inside: the pixels of the factor-1 cut at its place.
  const Bytes all = cutRegion(dec, DTRect{0, 0, 10, 7}, 1, 0x4, &r);
  const Bytes part = cutRegion(dec, DTRect{3, 2, 4, 3}, 1, 0x4, &r);
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(0, std::memcmp(&part[y * 16], &all[((2 + y) * 10 + 3) * 4], 16)) << y;
  EXPECT_EQ(qvbpng_getColorMode(dec), 0x1004u);
  EXPECT_EQ(qvbpng_hasAlpha(dec), 1);
  qvbpng_destroyDecoder(dec);
  dtstream_destroy(st);
  qvbcrt_destroy(crt);
}

// An interlaced picture reports its file mode; its buffer holds ARGB, which
// factor 1 in 0x4 copies unchanged.
TEST(PngCodec, InterlacedKeepsFileModeAndCopiesArgb) {
  PngSpec s = specOf(0, 4, 12, 3, 1);
  const Decoded d = decodePng(writePng(s));
  ASSERT_EQ(d.decode, QVB_OK);
  EXPECT_EQ(d.colorMode, 0x800u);
  EXPECT_EQ(d.interlaced, 1);
  EXPECT_EQ(d.image, d.argb);
}

// Allocation failures in the header parse and the decode: each gives 6 and
// leaks nothing.
TEST(PngCodec, AllocationSweeps) {
  for (std::uint8_t inter : {0, 1}) {
    PngSpec s = specOf(3, 8, 9, 9, inter);
    s.trns = {1, 2, 3};
    s.trnsSet = true;
    const Bytes file = writePng(s);
    for (std::uint32_t piece : {qvtest::kWhole, 5u}) {
      qvtest::allocFailSweep([&]() -> DRESULT {
        const Decoded d = decodePng(file, piece, 0, false);
        if (d.create != QVB_OK) return d.create;
        return d.decode;
      });
    }
  }
}

// The unfiltering function over a window that wraps.
TEST(PngCodec, InverseFilterWrapsTheWindow) {
  constexpr std::uint32_t kWindow = 32768;
  std::vector<std::uint8_t> window(kWindow, 0);
  const std::uint8_t row[6] = {1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) window[(kWindow - 2 + i) % kWindow] = row[i];
  const std::uint8_t prev[6] = {10, 20, 30, 40, 50, 60};
  std::uint8_t out[6] = {};
  ASSERT_EQ(qvpng::pngInverseFilterRow(out, 2, window.data(), kWindow - 2, prev, 6, 3, kWindow), QVB_OK);
  const std::uint8_t up[6] = {11, 22, 33, 44, 55, 66};
  EXPECT_EQ(0, std::memcmp(out, up, 6));
  ASSERT_EQ(qvpng::pngInverseFilterRow(out, 1, window.data(), kWindow - 2, nullptr, 6, 3, kWindow), QVB_OK);
  const std::uint8_t sub[6] = {1, 2, 3, 5, 7, 9};
  EXPECT_EQ(0, std::memcmp(out, sub, 6));
  EXPECT_EQ(qvpng::pngInverseFilterRow(out, 5, window.data(), 0, nullptr, 6, 3, kWindow), QVB_E_CORRUPT);
}

}  // namespace

namespace {

// Files of a second, independent encoder (Python's zlib, written at test
// time by make_png_fixtures.py) equal libpng too.
#ifdef QV_PNG_ORACLE_TESTS
TEST(PngCodec, PythonWrittenFilesEqualLibpng) {
  QV_REQUIRE_ORACLE();
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  for (const char* name : {"png_seed_grey1.png", "png_seed_grey16_i.png", "png_seed_rgb8.png", "png_seed_pal4_i.png",
                           "png_seed_ga16.png", "png_seed_rgba8_i.png"}) {
    const Bytes file = qvtest::readFile(qvtest::fixturePath(name));
    if (file.empty()) QV_MISSING_ORACLE("fixture " << name << " missing (python3 with zlib)");
    expectMatchesLibpng(file, name);
  }
#endif
}
#endif

}  // namespace

namespace {

#ifdef QV_PNG_ORACLE_TESTS
// Files of ImageMagick, a third encoder (its own filter choice, chunk
// layout, palette and grey reductions), equal libpng.
TEST(PngCodec, ImageMagickFilesEqualLibpng) {
  QV_REQUIRE_ORACLE();
  QV_REQUIRE_PROGRAM("convert");
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  const std::vector<std::vector<std::string>> cases = {
      {"png24:-"},
      {"-interlace", "PNG", "png24:-"},
      {"-colors", "16", "png8:-"},
      {"-colors", "3", "-interlace", "PNG", "png8:-"},
      {"-depth", "16", "png48:-"},
      {"-alpha", "set", "-channel", "A", "-fx", "u.r", "+channel", "png32:-"},
      {"-alpha", "set", "-channel", "A", "-fx", "u.g", "+channel", "-depth", "16", "-interlace", "PNG", "png64:-"},
      {"-colorspace", "gray", "-depth", "8", "png:-"},
      {"-colorspace", "gray", "-depth", "4", "png:-"},
      {"-colorspace", "gray", "-depth", "16", "-interlace", "PNG", "png:-"},
      {"-colorspace", "gray", "-alpha", "set", "-channel", "A", "-fx", "u.r", "+channel", "png:-"},
      {"-transparent", "white", "-fuzz", "40%", "png24:-"},
  };
  for (const auto& tail : cases) {
    std::vector<std::string> argv = {"convert", "-size", "37x23", "-seed", "5", "plasma:"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    const qvtest::ProgramResult r = qvtest::runProgram(argv);
    std::string what;
    for (const auto& a : tail) what += a + " ";
    ASSERT_TRUE(r.started && r.exitCode == 0) << what << r.err;
    expectMatchesLibpng(r.out, "ImageMagick " + what);
  }
#endif
}

// pngcrush's re-encodings of our files (other filters, levels and
// strategies, chunk reductions) equal libpng.
TEST(PngCodec, PngcrushFilesEqualLibpng) {
  QV_REQUIRE_ORACLE();
  QV_REQUIRE_PROGRAM("pngcrush");
#if defined(QV_HAVE_ZLIB) && defined(QV_HAVE_LIBPNG)
  PngSpec rgba = specOf(6, 16, 21, 13, 1);
  rgba.smooth = 1;
  PngSpec pal = specOf(3, 8, 30, 9);
  pal.trns = {0, 90, 180};
  pal.trnsSet = true;
  PngSpec grey = specOf(0, 2, 25, 17, 1);
  grey.smooth = 1;
  int n = 0;
  for (const PngSpec& s : {rgba, pal, grey}) {
    const std::string in = qvtest::scratchPath(std::string("crush_in_") + std::to_string(n) + ".png");
    qvtest::writeFile(in, writePng(s));
    for (const char* method : {"1", "4", "7", "16"}) {
      const std::string out = qvtest::scratchPath(std::string("crush_out_") + std::to_string(n) + "_" + method + ".png");
      const qvtest::ProgramResult r = qvtest::runProgram({"pngcrush", "-q", "-m", method, in, out});
      ASSERT_TRUE(r.started && r.exitCode == 0) << r.err;
      expectMatchesLibpng(qvtest::readFile(out), describe(s) + " pngcrush -m " + method);
    }
    ++n;
  }
#endif
}
#endif

}  // namespace

namespace {

// A second PLTE and a second tRNS replace the first ones (the first are
// freed: the sanitizer build sees a leak otherwise); a tRNS of 0 bytes is
// ignored.
TEST(PngCodec, LaterPaletteAndTransparencyReplaceEarlier) {
  const Bytes filtered = {0, 0, 1, 2};
  Bytes f = kSignature;
  putChunk(f, "IHDR", ihdrData(3, 1, 8, 3, 0, 0, 0));
  putChunk(f, "PLTE", Bytes(9, 7));
  putChunk(f, "tRNS", Bytes{1, 1, 1});
  putChunk(f, "PLTE", Bytes{10, 11, 12, 20, 21, 22});
  putChunk(f, "tRNS", Bytes{100});
  putChunk(f, "tRNS", Bytes{});
  putChunk(f, "IDAT", zlibCompress(filtered, 6));
  putChunk(f, "IEND", Bytes{});
  const Decoded d = decodePng(f);
  ASSERT_EQ(d.decode, QVB_OK);
  // Index 0: the second palette with alpha 100; 1: opaque; 2: past the
  // palette, opaque black.
  const Bytes want = {100, 10, 11, 12, 255, 20, 21, 22, 255, 0, 0, 0};
  EXPECT_EQ(d.argb, want);
}

}  // namespace

namespace {

// The signature check leaves the bytes for the header parse; it waits for
// 16 bytes on a stream still being fed.
TEST(PngCodec, CheckIfPng) {
  const Bytes png = writePng(specOf(0, 1, 3, 3));
  Bytes notPng = png;
  notPng[15] = 'X';  // "IHDX"
  for (const auto& [file, want] : {std::pair<Bytes, qvbbool>{png, 1}, {notPng, 0}}) {
    DTBuffer buf{std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, 0, &s), QVB_OK);
    qvbbool flag = 7;
    EXPECT_EQ(qvbpng_checkIfPng(s, &flag), QVB_OK);
    EXPECT_EQ(flag, want);
    std::uint8_t first = 0;
    std::uint32_t got = 0;
    EXPECT_EQ(dtstream_readBytes(s, &first, 1, &got), QVB_OK);
    EXPECT_EQ(first, 0x89) << "nothing consumed";
    dtstream_destroy(s);
  }
  DTStream* fed = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&fed), QVB_OK);
  DTBuffer piece{8, const_cast<std::uint8_t*>(png.data())};
  ASSERT_EQ(dtstream_addChunk(fed, &piece), QVB_OK);
  qvbbool flag = 7;
  EXPECT_EQ(qvbpng_checkIfPng(fed, &flag), QVB_E_STREAM_MORE_DATA);
  EXPECT_EQ(flag, 0);
  dtstream_destroy(fed);
}

}  // namespace
