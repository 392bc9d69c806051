// TIFF codec on files made by the test's own writer: the directory rules
// (defaults, duplicates, refusals and their codes), strip placement and
// byte-run decoding, white-is-zero, colour maps, cut files, regions, the
// resumable walk over fed streams, and the allocation-failure sweep.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"
#include "support/starving_stream.h"
#include "tiff_test_util.h"

namespace {

using tifftest::Decoded;
using tifftest::decodeWhole;
using tifftest::Entry;
using tifftest::kLong;
using tifftest::kRational;
using tifftest::kShort;
using tifftest::TiffBuilder;

// An 8-bit grey picture of w x h with strips of rps rows, stored as given.
TiffBuilder grey8(uint32_t w, uint32_t h, uint32_t rps, bool little = true) {
  TiffBuilder b;
  b.little = little;
  // The value is cut to 8 bits. As 7 is odd, 256 neighbouring pixels all differ, so a row placed
  // wrongly in these small pictures shows up as wrong grey values. Pixel 0 is 1, pixel 36 is 253
  // and pixel 37 wraps to 4.
  for (uint32_t i = 0; i < w * h; ++i) b.data.push_back(uint8_t(i * 7 + 1));
  std::vector<uint32_t> offs, counts;
  for (uint32_t y = 0; y < h; y += rps) {
    // The strip data is taken to start at byte 8, right behind the TIFF header, with one byte a
    // pixel. Tests that move the data behind the directory must shift these offsets themselves.
    offs.push_back(8 + y * w);
    // The last strip holds what is left of the rows: 5 x 7 with 3 rows a strip gives counts of 15,
    // 15 and 5.
    counts.push_back((h - y < rps ? h - y : rps) * w);
  }
  // The order of this list matters to callers that work by position: index 5 is 278, index 6 is
  // 279, and cutting the list to 7 entries drops the two rationals at its end.
  b.entries = {{256, kShort, {w}}, {257, kLong, {h}}, {258, kShort, {8}}, {262, kShort, {1}},
               {273, kLong, offs}, {278, kShort, {rps}}, {279, kLong, counts},
               {282, kRational, {72, 1}}, {283, kRational, {72, 1}}};
  return b;
}

// Gives the first entry with the tag, or null, which the callers here dereference without a check.
// The pointer goes into b.entries, so a push_back may leave it dangling: look the entry up again
// afterwards.
Entry* find(TiffBuilder& b, uint16_t tag) {
  for (Entry& e : b.entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Output pixels are A, R, G, B bytes. For a grey picture the three colours are equal, so byte 1 of
// every four stands for the sample.
std::vector<uint8_t> greyOf(const Decoded& d) {
  std::vector<uint8_t> g;
  for (size_t i = 0; i < d.pixels.size(); i += 4) g.push_back(d.pixels[i + 1]);
  return g;
}

// The signature needs the byte order mark and 42 in that same order: "II" followed by 00 2A is
// refused. Two bytes are too few to tell, and the answer is flag 0 with QVB_OK, not an error.
TEST(TiffCodec, CheckIfTiffPeeksWithoutConsuming) {
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t flag;
  } cases[] = {{{0x49, 0x49, 0x2A, 0x00, 9}, 1}, {{0x4D, 0x4D, 0x00, 0x2A}, 1}, {{0x49, 0x49, 0x00, 0x2A}, 0},
               {{0x4D, 0x4D}, 0}};
  for (const Case& c : cases) {
    // The case is const while the buffer takes a pointer to writable bytes, hence the copy, which
    // has to outlive the stream.
    std::vector<uint8_t> bytes = c.bytes;
    DTBuffer buf{uint32_t(bytes.size()), bytes.data()};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    // Neither -1 here nor 99 below is an expected answer, so a call that leaves its output
    // untouched fails the test.
    int32_t flag = -1;
    EXPECT_EQ(qvbtiff_checkIfTiff(s, &flag), QVB_OK);
    EXPECT_EQ(flag, c.flag);
    uint32_t pos = 99;
    EXPECT_EQ(dtstream_tell(s, &pos), QVB_OK);
    EXPECT_EQ(pos, 0u);
    dtstream_destroy(s);
  }
}

// Strips land at k x rows per strip x row length in both byte orders; byte
// counts larger than a strip are cut at its expected bytes.
TEST(TiffCodec, StripsInBothOrders) {
  for (bool little : {true, false}) {
    // For 7 rows these give seven strips, three strips with a short last one, one exact strip, and
    // one strip whose row count goes past the picture.
    for (uint32_t rps : {1u, 3u, 7u, 100u}) {
      TiffBuilder b = grey8(5, 7, rps, little);
      const Decoded d = decodeWhole(b.build());
      ASSERT_EQ(d.create, QVB_OK);
      ASSERT_EQ(d.decode, QVB_OK);
      EXPECT_EQ(d.mode, 0x1000u);
      EXPECT_EQ(greyOf(d), b.data) << "rps " << rps;
    }
  }
  // Byte counts past the picture: every strip says 1000 bytes.
  TiffBuilder b = grey8(5, 7, 3);
  // Three rows of 5 pixels need 15 bytes, so a decoder that trusted the 1000 would write far past
  // its strip.
  for (uint32_t& c : find(b, 279)->values) c = 1000;
  // The padding keeps each claimed range inside the file: the last strip starts at 38 and would
  // end at 1038. The cut must therefore come from the strip size, not from the end of input. It
  // also lengthens b.data, so the check below compares with its first 35 bytes.
  b.data.resize(b.data.size() + 2000, 0x77);
  const Decoded d = decodeWhole(b.build());
  EXPECT_EQ(d.decode, QVB_OK);
  EXPECT_EQ(greyOf(d), std::vector<uint8_t>(b.data.begin(), b.data.begin() + 35));
}

// A control byte below 128 copies that many bytes plus one, one above 128 repeats the next byte
// 257 - n times, and 128 does nothing. In "runs", FE AA gives 257 - 254 = 3 times AA, then 02
// copies 1, 2, 3. In "run cut", 81 asks for 128 copies and 4 are kept. "short run" ends on a
// control byte with no value behind it.
TEST(TiffCodec, PackBitsRunsAndCuts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> strip;
    // Also the number of bytes the strip must unpack to, as the picture is one row of 8-bit grey.
    uint32_t width;
    std::vector<uint8_t> grey;
    DRESULT decode;
  } cases[] = {
      {"runs", {0xFE, 0xAA, 0x02, 0x01, 0x02, 0x03}, 6, {0xAA, 0xAA, 0xAA, 1, 2, 3}, QVB_OK},
      {"no-op control", {0x80, 0x00, 0x05, 0x80, 0xFF, 0x09}, 3, {5, 9, 9}, QVB_OK},
      // A run longer than the strip is cut at the strip's bytes.
      {"run cut", {0x81, 0x42}, 4, {0x42, 0x42, 0x42, 0x42}, QVB_OK},
      {"literal cut", {0x07, 1, 2, 3, 4, 5, 6, 7, 8}, 4, {1, 2, 3, 4}, QVB_OK},
      // Input that ends before the strip is complete: 18, what was read kept.
      {"short", {0x01, 9, 8}, 4, {9, 8, 0, 0}, QVB_E_UNEXPECTED_END},
      {"short run", {0x01, 9, 8, 0xFD}, 4, {9, 8, 0, 0}, QVB_E_UNEXPECTED_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffBuilder b;
    b.data = c.strip;
    // No rows per strip and no samples per pixel are given, so the case also leans on their
    // defaults. The byte count is the packed size, not the unpacked one.
    b.entries = {{256, kShort, {c.width}}, {257, kShort, {1}}, {258, kShort, {8}}, {259, kShort, {32773}},
                 {262, kShort, {1}}, {273, kLong, {8}}, {279, kLong, {uint32_t(c.strip.size())}}};
    const Decoded d = decodeWhole(b.build());
    ASSERT_EQ(d.create, QVB_OK);
    EXPECT_EQ(d.decode, c.decode);
    // After an unexpected end the picture can still be cut, unlike after other decode failures;
    // the pixels that were not reached are zero.
    EXPECT_EQ(d.region, QVB_OK);
    EXPECT_EQ(greyOf(d), c.grey);
  }
}

// Rows padded to a byte: a 13-pixel 1-bit row is 2 bytes; white-is-zero
// inverts every sample as it is written, rows no strip reaches stay zero.
TEST(TiffCodec, PaddedRowsAndWhiteIsZero) {
  TiffBuilder b;
  b.data = {0xF0, 0x08, 0x00, 0x00, 0xAA, 0xA8};  // rows: 1111000000001, 0..0, 1010101010101
  b.entries = {{256, kShort, {13}}, {257, kShort, {3}}, {262, kShort, {0}}, {273, kLong, {8}},
               {278, kShort, {3}}, {279, kLong, {6}}};  // no BitsPerSample: 1 bit
  const Decoded d = decodeWhole(b.build());
  ASSERT_EQ(d.decode, QVB_OK);
  EXPECT_EQ(d.mode, 0x200u);
  // These are the stored bits, so a '1' must come out as black. The last three bits of every
  // second byte are padding and must not show up as pixels.
  const char* rows[3] = {"1111000000001", "0000000000000", "1010101010101"};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 13; ++x)
      EXPECT_EQ(d.pixels[4 * (y * 13 + x) + 1], rows[y][x] == '1' ? 0 : 255) << y << "," << x;

  // White-is-zero 4 bits: the byte 0x0F becomes 0xF0.
  TiffBuilder g;
  g.data = {0x0F, 0x0F};
  // Three 4-bit pixels take 12 bits, which round up to the row length of 2 bytes checked below.
  g.entries = {{256, kShort, {3}}, {257, kShort, {1}}, {258, kShort, {4}}, {262, kShort, {0}},
               {273, kLong, {8}}, {279, kLong, {2}}};
  tifftest::OpenDecoder o(g.build());
  ASSERT_TRUE(o.ok());
  ASSERT_EQ(o.decode(), QVB_OK);
  // This looks at the decoder's own buffer, before any region is cut, and so shows that the
  // inversion belongs to decoding and not to the output step.
  EXPECT_EQ(o.dec()->pixels[0], 0xF0);
  EXPECT_EQ(o.dec()->header->rowLength, 2u);
  EXPECT_EQ(o.decode(), QVB_OK);  // the stored answer
}

// Colour maps: high bytes kept, a short map is read safely (entries past it
// are black), the mode and accessors follow the pixel type.
TEST(TiffCodec, ColourMapsAndExtraSamples) {
  TiffBuilder b;
  b.data = {0, 1, 2};
  // The map lists all reds, then all greens, then all blues, so 6 values make 2 colours. Colour 1
  // is 00FF, 8000, ABCD, which gives 00, 80, AB by the high bytes. Index 2 lies past the map and
  // becomes opaque black.
  b.entries = {{256, kShort, {3}}, {257, kShort, {1}}, {258, kShort, {8}}, {262, kShort, {3}},
               {273, kLong, {8}}, {279, kLong, {3}}, {320, kShort, {0xFFFF, 0x00FF, 0x1234, 0x8000, 0, 0xABCD}}};
  const Decoded d = decodeWhole(b.build());
  ASSERT_EQ(d.decode, QVB_OK);
  EXPECT_EQ(d.mode, 0x1001u);
  const std::vector<uint8_t> want = {255, 255, 0x12, 0, 255, 0, 0x80, 0xAB, 255, 0, 0, 0};
  EXPECT_EQ(d.pixels, want);

  struct Case {
    // Value 2 makes the fourth sample alpha and selects another mode. With 1 or 0 the sample is
    // dropped and the pixel is opaque.
    uint32_t extra;
    uint32_t mode;
  } cases[] = {{2, 0x1004}, {1, 0x8}, {0, 0x8}};
  for (const Case& c : cases) {
    TiffBuilder r;
    r.data = {10, 20, 30, 40};
    r.entries = {{256, kShort, {1}}, {257, kShort, {1}}, {258, kShort, {8, 8, 8, 8}}, {262, kShort, {2}},
                 {273, kLong, {8}}, {277, kShort, {4}}, {279, kLong, {4}}, {338, kShort, {c.extra}}};
    const Decoded x = decodeWhole(r.build());
    ASSERT_EQ(x.decode, QVB_OK);
    EXPECT_EQ(x.mode, c.mode);
    // Samples are stored as R, G, B and a fourth one, while the output puts alpha first: 10, 20,
    // 30, 40 turns into 40, 10, 20, 30 or 255, 10, 20, 30.
    const std::vector<uint8_t> px = {uint8_t(c.extra == 2 ? 40 : 255), 10, 20, 30};
    EXPECT_EQ(x.pixels, px);
  }
}

// A file whose directory comes first, cut inside its strips: 18, and the
// bytes before the cut decode as in the whole file.
TEST(TiffCodec, CutStripsKeepWhatWasRead) {
  TiffBuilder b = grey8(8, 6, 2);
  b.dataAfter = true;
  const uint32_t at = b.dataOffset();
  // Moves the offsets from a start of 8 to the real start: the second strip goes from 24 to at +
  // 16.
  for (uint32_t& o : find(b, 273)->values) o = o - 8 + at;
  const std::vector<uint8_t> file = b.build();
  ASSERT_EQ(greyOf(decodeWhole(file)), b.data);
  // Strips are 16 bytes here. The cuts fall before any data, inside the first row, exactly between
  // two strips, one byte into the second strip, and one byte before the end of the 48.
  for (uint32_t keep : {0u, 5u, 16u, 17u, 47u}) {
    std::vector<uint8_t> cut(file.begin(), file.begin() + at + keep);
    const Decoded d = decodeWhole(cut);
    ASSERT_EQ(d.create, QVB_OK);
    EXPECT_EQ(d.decode, QVB_E_UNEXPECTED_END) << keep;
    EXPECT_EQ(d.region, QVB_OK);
    std::vector<uint8_t> want(b.data.begin(), b.data.begin() + keep);
    want.resize(b.data.size(), 0);
    EXPECT_EQ(greyOf(d), want) << keep;
  }
  // Fewer strips than the picture needs: the rows left out stay zero, 18.
  TiffBuilder few = grey8(4, 4, 1);
  // Both lists shrink together, since differing lengths would already be refused at create. Two
  // rows of 4 pixels remain, which are the 8 bytes expected below.
  find(few, 273)->values.resize(2);
  find(few, 279)->values.resize(2);
  const Decoded d = decodeWhole(few.build());
  EXPECT_EQ(d.decode, QVB_E_UNEXPECTED_END);
  std::vector<uint8_t> want(few.data.begin(), few.data.begin() + 8);
  want.resize(16, 0);
  EXPECT_EQ(greyOf(d), want);
}

// Hostile and odd directories: each gives its code (or decodes safely).
TEST(TiffCodec, HostileDirectories) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits must be lambdas without captures.
    void (*edit)(TiffBuilder&);
    DRESULT create;
    // Compared when create succeeds; the 0 in the other rows is a filler.
    DRESULT decode;
  } cases[] = {
      {"width 2^31", [](TiffBuilder& b) { *find(b, 256) = {256, kLong, {0x80000000u}}; }, QVB_E_CORRUPT, 0},
      {"width 0", [](TiffBuilder& b) { find(b, 256)->values = {0}; }, QVB_E_CORRUPT, 0},
      {"huge picture", [](TiffBuilder& b) { *find(b, 256) = {256, kLong, {0x7FFFFFFFu}}; }, QVB_OK, QVB_E_NO_MEMORY},
      {"rows per strip 0", [](TiffBuilder& b) { find(b, 278)->values = {0}; }, QVB_E_CORRUPT, 0},
      {"rows per strip 2^32-1", [](TiffBuilder& b) { *find(b, 278) = {278, kLong, {0xFFFFFFFFu}}; }, QVB_OK, QVB_OK},
      {"no rows per strip", [](TiffBuilder& b) { b.entries.erase(b.entries.begin() + 5); }, QVB_OK, QVB_OK},
      {"counts differ", [](TiffBuilder& b) { find(b, 279)->values.push_back(4); }, QVB_E_CORRUPT, 0},
      {"byte counts all 0", [](TiffBuilder& b) { find(b, 279)->values = {0}; }, QVB_E_CORRUPT, 0},
      {"byte count past the file", [](TiffBuilder& b) { find(b, 279)->values = {0xFFFFFF00u}; }, QVB_OK, QVB_OK},
      {"byte-run count past the file", [](TiffBuilder& b) {
         b.entries.push_back({259, kShort, {32773}});
         find(b, 279)->values = {0xFFFFFF00u};
       }, QVB_OK, QVB_E_UNEXPECTED_END},
      {"offset past the file", [](TiffBuilder& b) { find(b, 273)->values = {0xFFFFFFF0u}; }, QVB_OK,
       QVB_E_UNEXPECTED_END},
      {"65,537 strips", [](TiffBuilder& b) { find(b, 273)->values.assign(65537, 8); }, QVB_E_CORRUPT, 0},
      {"65,536 strips", [](TiffBuilder& b) {
         // Both lists need the same length. One strip already covers the picture's three rows, so
         // the other 65,535 are surplus and must not disturb the result.
         find(b, 273)->values.assign(65536, 8);
         find(b, 279)->values.assign(65536, 12);
       }, QVB_OK, QVB_OK},
      {"duplicate tags", [](TiffBuilder& b) {
         // Three offsets against a single byte count would be refused. The case decodes because
         // the 273 entry pushed last brings back a list of one.
         b.entries.push_back({273, kShort, {8, 9, 10}});
         b.entries.push_back({279, kLong, {12}});
         b.entries.push_back({258, kShort, {8}});
         b.entries.push_back({320, kShort, {1, 2, 3}});
         b.entries.push_back({320, kShort, {1, 2, 3, 4, 5, 6}});
         b.entries.push_back({273, kLong, {8}});
       }, QVB_OK, QVB_OK},
      {"IFD past the end", [](TiffBuilder& b) { b.ifdOverride = 100000; }, QVB_E_CORRUPT, 0},
      {"IFD inside the header", [](TiffBuilder& b) { b.ifdOverride = 4; }, QVB_E_CORRUPT, 0},
      {"entry count past the file", [](TiffBuilder& b) { b.countOverride = 4000; }, QVB_E_CORRUPT, 0},
      {"list value past the file", [](TiffBuilder& b) { b.entries.push_back({273, kLong, {8, 8, 8}}); b.entries.back().count = 60000; }, QVB_E_CORRUPT, 0},
      {"4 bits per sample for 1 sample", [](TiffBuilder& b) { find(b, 258)->values = {8, 8, 8, 8}; }, QVB_E_CORRUPT, 0},
      {"5 bits per sample", [](TiffBuilder& b) { find(b, 258)->values = {8, 8, 8, 8, 8}; }, QVB_E_CORRUPT, 0},
      {"width as rational", [](TiffBuilder& b) { *find(b, 256) = {256, kRational, {8, 1}}; }, QVB_E_EMBEDDED_DATA, 0},
      {"compression as long", [](TiffBuilder& b) { b.entries.push_back({259, kLong, {1}}); }, QVB_E_EMBEDDED_DATA, 0},
      {"photometric count 2", [](TiffBuilder& b) { find(b, 262)->values = {1, 1}; }, QVB_E_EMBEDDED_DATA, 0},
      {"offsets as bytes", [](TiffBuilder& b) { find(b, 273)->type = 1; }, QVB_E_EMBEDDED_DATA, 0},
      {"tile width", [](TiffBuilder& b) { b.entries.push_back({322, kShort, {16}}); }, QVB_E_NOT_SUPPORTED, 0},
      {"LZW", [](TiffBuilder& b) { b.entries.push_back({259, kShort, {5}}); }, QVB_E_NOT_SUPPORTED, 0},
      {"planar 2", [](TiffBuilder& b) { b.entries.push_back({284, kShort, {2}}); }, QVB_E_NOT_SUPPORTED, 0},
      {"grey 2 bits", [](TiffBuilder& b) { find(b, 258)->values = {2}; }, QVB_E_NOT_SUPPORTED, 0},
      {"photometric 5", [](TiffBuilder& b) { find(b, 262)->values = {5}; }, QVB_E_NOT_SUPPORTED, 0},
      {"palette without map", [](TiffBuilder& b) { find(b, 262)->values = {3}; }, QVB_E_CORRUPT, 0},
      {"3-value colour map", [](TiffBuilder& b) {
         // A map of one colour is accepted. The length must be a multiple of 3, which 4 is not,
         // and 771 is 3 x 257, one colour more than an 8-bit index can reach.
         find(b, 262)->values = {3};
         b.entries.push_back({320, kShort, {0xFF00, 0x8000, 0x0100}});
       }, QVB_OK, QVB_OK},
      {"4-value colour map", [](TiffBuilder& b) {
         find(b, 262)->values = {3};
         b.entries.push_back({320, kShort, {1, 2, 3, 4}});
       }, QVB_E_CORRUPT, 0},
      {"771-value colour map", [](TiffBuilder& b) {
         find(b, 262)->values = {3};
         b.entries.push_back({320, kShort, std::vector<uint32_t>(771, 5)});
       }, QVB_E_CORRUPT, 0},
      {"no byte counts, one offset", [](TiffBuilder& b) { b.entries.erase(b.entries.begin() + 6); }, QVB_OK, QVB_OK},
      {"RGB of 2 samples", [](TiffBuilder& b) {
         // Bits per sample and sample count agree with each other here, so what is refused is RGB
         // with fewer than three samples.
         find(b, 262)->values = {2};
         find(b, 258)->values = {8, 8};
         b.entries.push_back({277, kShort, {2}});
       }, QVB_E_CORRUPT, 0},
      {"RGB of 16 bits", [](TiffBuilder& b) {
         find(b, 262)->values = {2};
         find(b, 258)->values = {16, 16, 16};
         b.entries.push_back({277, kShort, {3}});
       }, QVB_E_NOT_SUPPORTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first in the loop body, so it is destroyed after the builder, the file bytes and
    // the fed stream.
    qvtest::LeakCheck leaks;
    // The edits start from a valid picture of 4 x 3 in a single strip: one offset, 8, and one byte
    // count, 12.
    TiffBuilder b = grey8(4, 3, 3);
    c.edit(b);
    const std::vector<uint8_t> file = b.build();
    const Decoded d = decodeWhole(file);
    EXPECT_EQ(d.create, c.create);
    if (c.create == QVB_OK) {
      EXPECT_EQ(d.decode, c.decode);
      if (c.decode == QVB_OK) EXPECT_EQ(d.region, QVB_OK);
    }
    // The same answers through the starving stream.
    qvtest::StarveOptions opt;
    opt.pieceSize = 3;
    opt.randomSeed = 5;
    qvtest::StarvingStream fed(file, opt);
    const Decoded f = tifftest::decodeWith(fed.stream(), [&](DTStream*, auto&& call) { return fed.drive(call).result; });
    // Compared with the whole-file run instead of the table, so the pixels left by a failed or
    // partial decode must match as well.
    EXPECT_EQ(f.create, d.create);
    EXPECT_EQ(f.decode, d.decode);
    EXPECT_EQ(f.pixels, d.pixels);
  }
}

TEST(TiffCodec, RegionArguments) {
  tifftest::OpenDecoder o(grey8(9, 5, 2).build());
  ASSERT_TRUE(o.ok());
  const QvbTiffDecoder* dec = o.dec();
  std::vector<uint8_t> out(4096);
  const DTRect all = {0, 0, 9, 5};
  // The arguments are valid, so the refusal comes from the missing decode alone.
  EXPECT_EQ(qvbtiff_getRegionScaled(dec, out.data(), 36, &all, 1, 0x4), QVB_E_NOT_READY);
  ASSERT_EQ(o.decode(), QVB_OK);
  struct Case {
    // Counted in pixels of the reduced picture. At factor 2, 9 x 5 becomes 5 x 3, so (4, 2) is its
    // last pixel and x = 5 is outside.
    DTRect rect;
    // At least 4 bytes for every pixel of the rectangle's width: 36 for 9 pixels, which makes 35
    // too short.
    int32_t stride;
    uint32_t factor, mode;
    DRESULT result;
  } cases[] = {
      {{0, 0, 9, 5}, 36, 1, 0x4, QVB_OK},
      {{0, 0, 9, 5}, 35, 1, 0x4, QVB_E_BAD_ARG},
      {{0, 0, 9, 5}, 36, 1, 0x8, QVB_E_BAD_ARG},
      {{0, 0, 10, 5}, 40, 1, 0x4, QVB_E_BAD_ARG},
      {{0, 0, 5, 3}, 20, 2, 0x40, QVB_OK},   // ceil(9 / 2) x ceil(5 / 2)
      {{4, 2, 1, 1}, 4, 2, 0x4, QVB_OK},
      {{5, 0, 1, 1}, 4, 2, 0x4, QVB_E_BAD_ARG},
      {{0, 0, 1, 1}, 4, 128, 0x4, QVB_OK},
      {{0, 0, 1, 1}, 4, 0, 0x4, QVB_E_BAD_ARG},
      {{0, 0, 1, 1}, 4, 129, 0x4, QVB_E_BAD_ARG},
      {{-1, 0, 1, 1}, 4, 1, 0x4, QVB_E_BAD_ARG},
      {{0, 0, 0, 1}, 4, 1, 0x4, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvbtiff_getRegionScaled(dec, out.data(), c.stride, &c.rect, c.factor, c.mode), c.result)
        << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height << " f" << c.factor;
  // A sub-rectangle: picture pixel (4 + i) x 2, (2) x 2 at factor 2.
  const DTRect r = {2, 1, 2, 1};
  ASSERT_EQ(qvbtiff_getRegionScaled(dec, out.data(), 8, &r, 2, 0x4), QVB_OK);
  // Picture pixel (4, 2) has index 22 and value 22 x 7 + 1 = 155; the next one sampled is (6, 2),
  // index 24, value 169.
  EXPECT_EQ(out[1], uint8_t((2 * 9 + 4) * 7 + 1));
  EXPECT_EQ(out[5], uint8_t((2 * 9 + 6) * 7 + 1));
}

// The walk resumes at any byte: one byte a lock equals a whole run, for a
// layout with out-of-line values before and after the directory.
TEST(TiffCodec, ResumesAtAnyByte) {
  for (bool dataAfter : {false, true}) {
    TiffBuilder b = grey8(6, 5, 2, false);
    // 768 shorts take 1536 bytes, far more than fits in an entry, so the walk must leave the
    // directory for them and come back.
    b.entries.push_back({320, kShort, std::vector<uint32_t>(768, 0x1234)});  // ignored by grey
    b.dataAfter = dataAfter;
    if (dataAfter)
      for (uint32_t& o : find(b, 273)->values) o = o - 8 + b.dataOffset();
    const std::vector<uint8_t> file = b.build();
    const Decoded whole = decodeWhole(file);
    ASSERT_EQ(whole.decode, QVB_OK);
    qvtest::StarvingStream fed(file);
    // Collected over every driven call, since a later call that runs through would otherwise hide
    // an earlier stall.
    bool stalled = false;
    const Decoded f = tifftest::decodeWith(fed.stream(), [&](DTStream*, auto&& call) {
      const auto r = fed.drive(call);
      stalled = stalled || r.stalled;
      return r.result;
    });
    EXPECT_FALSE(stalled);
    EXPECT_EQ(f.create, QVB_OK);
    EXPECT_EQ(f.decode, QVB_OK);
    EXPECT_EQ(f.pixels, whole.pixels);
  }
}

// A stream that cannot seek: forward moves skip, a backward move gives 12.
TEST(TiffCodec, StreamThatCannotSeek) {
  struct Case {
    bool dataAfter;
    DRESULT decode;
  } cases[] = {{true, QVB_OK}, {false, QVB_E_NOT_AVAILABLE}};
  for (const Case& c : cases) {
    TiffBuilder b = grey8(4, 4, 4);
    // One strip means one offset and one byte count, so with the rationals gone no value needs a
    // move away from the directory.
    b.entries.resize(7);  // no rationals: every value fits its entry
    // With the data last, header, directory and strip are met in reading order. With the data
    // first, the directory lies behind the strip, and reaching the strip afterwards is a backward
    // move.
    b.dataAfter = c.dataAfter;
    if (c.dataAfter)
      for (uint32_t& o : find(b, 273)->values) o = o - 8 + b.dataOffset();
    const std::vector<uint8_t> file = b.build();
    qvtest::FeedOptions opt;
    opt.pieceSize = 3;
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    QvbTiffDecoder* dec = nullptr;
    DRESULT decode = QVB_OK;
    // The callback can run many times as bytes arrive. The decoder is kept outside it, so once
    // create has succeeded later runs go straight on with the decode.
    const qvtest::FeedResult r = qvtest::feedChunks(file, opt, [&](DTStream* s) {
      if (!dec) {
        const DRESULT cr = qvbtiff_createDecoder(crt, s, &dec);
        if (cr != QVB_OK) return cr;
      }
      // Kept apart from the feed result: the check below that both equal the expected code shows
      // that the failure came from decoding and not from create.
      decode = qvbtiff_decodeImage(crt, dec);
      return decode;
    });
    EXPECT_EQ(r.result, c.decode);
    EXPECT_EQ(decode, c.decode);
    // A failed decode keeps no half-written buffer: no region is cut.
    std::vector<uint8_t> px(64);
    const DTRect all = {0, 0, 4, 4};
    EXPECT_EQ(qvbtiff_getRegionScaled(dec, px.data(), 16, &all, 1, 0x4), c.decode == QVB_OK ? QVB_OK : QVB_E_NOT_READY);
    qvbtiff_destroyDecoder(dec);
    qvbcrt_destroy(crt);
  }
}

// Every allocation of create, decode and cut may fail: 6, nothing leaked.
TEST(TiffCodec, AllocationSweep) {
  TiffBuilder b = grey8(6, 5, 2);
  // Grey does not use the map, but its list is one more allocation that can fail and must be
  // released.
  b.entries.push_back({320, kShort, std::vector<uint32_t>(48, 7)});
  b.entries.push_back({258, kShort, {8}});  // a duplicate frees the old list
  const std::vector<uint8_t> file = b.build();
  for (bool starving : {false, true}) {
    qvtest::allocFailSweep([&]() -> DRESULT {
      Decoded d;
      if (starving) {
        qvtest::StarvingStream fed(file, {7, 0, 0});
        // The stream's own allocations are part of the sweep too, so its failure is reported with
        // the same code as one in the codec.
        if (!fed.ok()) return QVB_E_NO_MEMORY;
        d = tifftest::decodeWith(fed.stream(), [&](DTStream*, auto&& call) { return fed.drive(call).result; });
      } else {
        d = decodeWhole(file);
      }
      // The first failing step is reported, because the results of the steps after it say nothing
      // once it has failed.
      if (d.create != QVB_OK) return d.create;
      if (d.decode != QVB_OK) return d.decode;
      return d.region;
    });
  }
}

}  // namespace
