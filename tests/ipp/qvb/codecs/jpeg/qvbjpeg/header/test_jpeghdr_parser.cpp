// The marker parser on hand-made byte arrays: one case per result code,
// the hostile inputs (truncations, corruptions, MPF loops and huge counts),
// what each segment leaves in the record, and allocation failures.
#include <gtest/gtest.h>

#include <cstring>

#include "support/alloc_sweep.h"
#include "hdr_test_util.h"
#include "support/jpeg_scan.h"
#include "support/paths.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_tables.h"
#include "qvf/osil/oslmem.h"

using namespace hdrtest;

namespace {

// Each entry is component id, sampling factors (horizontal in the high nibble, vertical in the low
// one) and quantisation selector.
const std::vector<Comp> kYcc420 = {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}};

// Everything a baseline scan needs except the SOS itself. Only slot 0 of each table kind is
// defined, so scans added to it must select table 0.
Jpeg yccPrefix(const std::vector<Comp>& comps = kYcc420) {
  Jpeg j;
  j.dqt(0).dht(0x00, stdDcLuma()).dht(0x10, smallAc()).sof(0xC0, 33, 17, comps);
  return j;
}

// Takes the builder by value, so the caller's copy is not extended. Components are numbered 1 to n
// with selector byte 0x00; an n below the frame's count yields a partial scan.
Bytes withSos(Jpeg j, std::size_t n = 1) {
  std::vector<std::pair<std::uint8_t, std::uint8_t>> c;
  for (std::size_t i = 0; i < n; ++i) c.push_back({std::uint8_t(i + 1), 0x00});
  j.sos(c).entropyAndEoi();
  return j.bytes;
}

// Pads the counts to 16 and appends the symbols without checking that they match, so malformed
// tables can be built. {0, 1} with {12} gives one code of length 2 for symbol 12, 17 bytes in all.
Bytes dhtPayloadCounts(std::vector<std::uint8_t> counts, std::vector<std::uint8_t> symbols) {
  counts.resize(16, 0);
  counts.insert(counts.end(), symbols.begin(), symbols.end());
  return counts;
}

struct ErrorCase {
  const char* name;
  Bytes bytes;
  DRESULT code;
};

// Each case has its own block and a fresh builder, and aims to break a single rule so that the
// expected code can come from that rule alone. Legal input the parser does not take gives
// QVB_E_UNSUPPORTED_CODING, distinct from the corruption codes.
std::vector<ErrorCase> errorCases() {
  std::vector<ErrorCase> v;
  v.push_back({"empty", {}, QVB_E_JPEG_NO_SOI});
  // An SOI later in the data does not help: it must be the first two bytes.
  v.push_back({"no SOI", {0xFF, 0xD9, 0xFF, 0xD8}, QVB_E_JPEG_NO_SOI});
  {
    Jpeg j;
    j.sof(0xC0, 8, 8, {{1, 0x11, 0}, {2, 0x11, 0}});
    v.push_back({"two components", withSos(j), QVB_E_JPEG_COMPONENTS});
  }
  {
    // Factors 1 to 4 are legal in JPEG, so 3 is reported as unsupported, whereas 5 and 0 below are
    // corrupt.
    Jpeg j = greyPrefix(16, 8, 0x31);
    v.push_back({"factor 3 (legal, not taken)", withSos(j), QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j;
    j.sof(0xC0, 8, 8, {{1, 0x11, 0}}, 12);
    v.push_back({"precision 12", withSos(j), QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j;
    j.sof(0xC3, 8, 8, {{1, 0x11, 0}});
    v.push_back({"lossless frame", withSos(j), QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j;
    j.sof(0xC9, 8, 8, {{1, 0x11, 0}});
    v.push_back({"arithmetic frame", withSos(j), QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j;
    j.raw({0xFF, 0x01, 0x00, 0x04, 0, 0});
    v.push_back({"byte below 0xC0 as marker", j.bytes, QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j;
    // A segment length includes its own two bytes, so 1 is impossible.
    j.raw({0xFF, 0xE5, 0x00, 0x01});
    v.push_back({"length below 2", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    j.raw({0xFF, 0xD0, 0x00, 0x01});
    v.push_back({"length test after RST", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // 21 payload bytes plus the length field make 23, just over the limit.
    j.seg(0xC0, Bytes(21, 1));
    v.push_back({"SOF longer than 22", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // The payload holds the precision and the height but ends before the width and the component
    // count.
    j.seg(0xC0, {8, 0, 8});
    v.push_back({"SOF too short for its count", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    j.sof(0xC0, 0, 8, {{1, 0x11, 0}});
    v.push_back({"zero width", withSos(j), QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    j.sof(0xC0, 8, 0, {{1, 0x11, 0}});
    v.push_back({"zero height", withSos(j), QVB_E_CORRUPT});
  }
  {
    Jpeg j = greyPrefix(16, 8, 0x15);
    v.push_back({"factor 5", withSos(j), QVB_E_CORRUPT});
  }
  {
    Jpeg j = greyPrefix(16, 8, 0x01);
    v.push_back({"factor 0", withSos(j), QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    j.sof(0xC0, 8, 8, {{1, 0x11, 4}});
    v.push_back({"quantisation selector 4", withSos(j), QVB_E_CORRUPT});
  }
  {
    // One component needs a length of 3 + 8 = 11; these ten bytes plus the length field make 12.
    Bytes p{8, 0, 8, 0, 8, 1, 1, 0x11, 0, 0};  // one extra byte
    Jpeg j;
    j.seg(0xC0, p);
    v.push_back({"SOF length not 3N+8", withSos(j), QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    // Baseline DC symbols are bit counts from 0 to 11, so 12 is the first one out of range.
    Bytes t = dhtPayloadCounts({0, 1}, {12});
    j.dht(0x00, t);
    v.push_back({"DC symbol 12", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // The low nibble of an AC symbol is the coefficient size, at most 10 in baseline; 0x0B is run
    // 0, size 11.
    j.dht(0x10, dhtPayloadCounts({0, 1}, {0x0B}));
    v.push_back({"AC symbol size 11", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // Three codes of length 1 cannot exist: 3 x 1/2 = 1.5 exceeds the full code space.
    j.dht(0x00, dhtPayloadCounts({3}, {0, 1, 2}));
    v.push_back({"Kraft sum over", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    // Two codes of length 2 fill only half of the code space, so the repeated symbol is the sole
    // reason to refuse the table.
    j.dht(0x00, dhtPayloadCounts({0, 2}, {3, 3}));
    v.push_back({"repeated symbol", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    j.dht(0x00, dhtPayloadCounts({}, {}));
    v.push_back({"no codes", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    Bytes p{0x00};
    Bytes t = stdDcLuma();
    p.insert(p.end(), t.begin(), t.end());
    p.push_back(0x10);  // a remainder shorter than a table
    j.seg(0xC4, p);
    v.push_back({"DHT remainder", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    Bytes p{0x00};
    Bytes t = stdDcLuma();
    // The segment ends two symbols early, but four more bytes follow in the stream. The code must
    // therefore come from the segment's own length, not from the data running out.
    p.insert(p.end(), t.begin(), t.end() - 2);  // symbols run past the segment
    j.seg(0xC4, p).raw({0xFF, 0xD9, 0xFF, 0xD9});
    v.push_back({"DHT symbols past the segment", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    j.dht(0x04, stdDcLuma());
    v.push_back({"DHT slot 4", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // High nibble 1 announces 16-bit values, low nibble 0 the slot; 128 bytes are then 64 full
    // values, so the segment is well formed.
    Bytes p{0x10};
    p.insert(p.end(), 128, 1);
    j.seg(0xDB, p);
    v.push_back({"16-bit DQT", j.bytes, QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j;
    // One 8-bit table takes 2 length bytes, 1 selector byte and 64 values, 67 together; this
    // segment has 66.
    j.seg(0xDB, Bytes(64, 1));
    v.push_back({"DQT shorter than 67", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    // A complete table for slot 0 comes first, and the ten bytes after it are too few for another.
    Bytes p(65, 1);
    p[0] = 0;
    p.insert(p.end(), 10, 1);
    j.seg(0xDB, p);
    v.push_back({"DQT remainder", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    Bytes p(65, 1);
    p[0] = 0;
    p[20] = 0;
    j.seg(0xDB, p);
    v.push_back({"DQT zero value", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    Bytes p(65, 1);
    p[0] = 5;
    j.seg(0xDB, p);
    v.push_back({"DQT slot 5", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // A restart interval is two bytes, so the only valid length is 4.
    j.seg(0xDD, {0, 1, 2});
    v.push_back({"DRI length 5", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  {
    Jpeg j;
    // The identifier with its terminator is 5 bytes; padding to 12 makes a length of 14, below the
    // 16 of a full JFIF segment.
    Bytes p = str("JFIF", true);
    p.resize(12, 0);
    j.seg(0xE0, p);
    v.push_back({"JFIF of 14 bytes", j.bytes, QVB_E_JPEG_BAD_SEGMENT});
  }
  v.push_back({"SOS of one component of three (legal, not taken)", withSos(yccPrefix(), 1), QVB_E_UNSUPPORTED_CODING});
  {
    Jpeg j = yccPrefix();
    // The length is 6 + 2 x 2 = 10 and agrees with the count of two, so nothing is malformed and
    // the scan is merely not supported.
    j.seg(0xDA, {2, 1, 0, 2, 0, 0, 63, 0});  // two of three components, consistent
    v.push_back({"SOS of two components of three (legal, not taken)", j.bytes, QVB_E_UNSUPPORTED_CODING});
  }
  {
    Jpeg j = yccPrefix();
    // The length of 8 would suit one component, so the zero count byte is what gets refused.
    j.seg(0xDA, {0, 0, 63, 0, 0, 0});  // count zero
    v.push_back({"SOS of no component", j.bytes, QVB_E_JPEG_BAD_SOS});
  }
  {
    Jpeg j = yccPrefix();
    // Ten payload bytes give length 12, right for three components, while the count byte says two.
    j.seg(0xDA, {2, 1, 0, 2, 0, 3, 0, 0, 63, 0});  // length for three, count two
    v.push_back({"SOS count byte disagrees", j.bytes, QVB_E_JPEG_BAD_SOS});
  }
  {
    Jpeg j = greyPrefix();
    // The high nibble selects the DC table and the low one the AC table; slots run from 0 to 3.
    j.sos({{1, 0x40}});
    v.push_back({"SOS DC selector 4", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j = greyPrefix();
    j.sos({{1, 0x01}});
    v.push_back({"SOS names a missing AC table", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    // SOF may name a quantisation table that has not arrived yet; the check that it exists is made
    // at the SOS.
    j.dht(0x00, stdDcLuma()).dht(0x10, smallAc()).sof(0xC0, 8, 8, {{1, 0x11, 0}});
    v.push_back({"SOS without quantisation table", withSos(j), QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    j.dqt(0).dht(0x00, stdDcLuma()).dht(0x10, smallAc()).sos({{1, 0x00}});
    v.push_back({"SOS before SOF", j.bytes, QVB_E_CORRUPT});
  }
  {
    Jpeg j = greyPrefix();
    j.sof(0xC0, 8, 8, {{1, 0x11, 0}});
    v.push_back({"second SOF", withSos(j), QVB_E_CORRUPT});
  }
  {
    Jpeg j;
    Bytes p = str("_JPSJPS_");
    // After the identifier comes a length of 4, but only one byte of the four-byte descriptor
    // follows. This gives the end-of-data code rather than QVB_E_JPEG_BAD_SEGMENT.
    p.insert(p.end(), {0, 4, 0});
    j.seg(0xE3, p);
    v.push_back({"JPS too short", j.bytes, QVB_E_JPEG_END_IN_MARKERS});
  }
  {
    Bytes b = minimalGrey();
    b.resize(40);
    v.push_back({"ends inside a segment", b, QVB_E_JPEG_END_IN_MARKERS});
  }
  {
    Jpeg j = greyPrefix();
    v.push_back({"ends before SOS", j.bytes, QVB_E_JPEG_END_IN_MARKERS});
  }
  {
    Jpeg j;
    // The segment claims 65535 bytes and delivers ten, so skipping it by its length leaves the
    // stream.
    j.segLen(0xE4, 0xFFFF, Bytes(10, 0));
    v.push_back({"skip past the end", j.bytes, QVB_E_JPEG_END_IN_MARKERS});
  }
  return v;
}

TEST(JpegParser, EachFailureHasItsCode) {
  for (const auto& c : errorCases()) {
    // Made anew for each case, so that a block lost on an error path is tied to the input that
    // caused it.
    qvtest::LeakCheck leaks;
    EXPECT_EQ(parse(c.bytes), c.code) << c.name;
  }
}

TEST(JpegParser, MinimalBaselineRecordsTheFrame) {
  const Bytes b = minimalGrey();
  qvbjpegHeader* h = nullptr;
  uint32_t pos = 0;
  ASSERT_EQ(parse(b, &h, 0, &pos), QVB_OK);
  EXPECT_EQ(h->width, 16);
  EXPECT_EQ(h->height, 8);
  EXPECT_EQ(h->componentCount, 1u);
  EXPECT_EQ(h->componentIds[0], 1);
  EXPECT_EQ(h->samplingId, 0x110000u);
  EXPECT_EQ(h->progressive, 0u);
  // The first entropy-coded byte follows the SOS segment; the stream is there.
  EXPECT_EQ(h->firstMcuPos, b.size() - 7);
  EXPECT_EQ(pos, h->firstMcuPos);
  EXPECT_EQ(h->startPosition, 0u);
  EXPECT_EQ(h->readWindowSize, 16384u);
  ASSERT_NE(h->huffmanTables[0], nullptr);
  // The table is stored as it stood in the segment: 16 counts and 12 symbols are 28 bytes. The AC
  // table below has three symbols, hence 19.
  EXPECT_EQ(std::memcmp(h->huffmanTables[0], stdDcLuma().data(), 28), 0);
  ASSERT_NE(h->huffmanTables[QVBJPEG_AC_TABLE_BASE], nullptr);
  EXPECT_EQ(std::memcmp(h->huffmanTables[QVBJPEG_AC_TABLE_BASE], smallAc().data(), 19), 0);
  ASSERT_NE(h->quantTables[0], nullptr);
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, SamplingIds) {
  // The id packs the factors a nibble each after dividing out a common power of two: 2x2 for all
  // three components becomes 0x111111, and 4x4 with 2x2 chroma becomes 0x221111. A fourth
  // component takes the top byte.
  struct Case {
    std::vector<Comp> comps;
    uint32_t id;
  } cases[] = {
      {{{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}}, 0x221111},
      {{{1, 0x21, 0}, {2, 0x11, 0}, {3, 0x11, 0}}, 0x211111},
      {{{1, 0x12, 0}, {2, 0x11, 0}, {3, 0x11, 0}}, 0x121111},
      {{{1, 0x41, 0}, {2, 0x11, 0}, {3, 0x11, 0}}, 0x411111},
      {{{1, 0x22, 0}, {2, 0x22, 0}, {3, 0x22, 0}}, 0x111111},
      {{{1, 0x44, 0}, {2, 0x22, 0}, {3, 0x22, 0}}, 0x221111},
      {{{1, 0x11, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x11, 0}}, 0x11111111},
      {{{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}, {4, 0x22, 0}}, 0x22221111},
      // One component: the MCU is one block whatever the declared factors.
      {{{1, 0x11, 0}}, 0x110000},
      {{{1, 0x22, 0}}, 0x110000},
      {{{1, 0x12, 0}}, 0x110000},
      {{{1, 0x41, 0}}, 0x110000},
      {{{1, 0x14, 0}}, 0x110000},
  };
  for (const auto& c : cases) {
    qvbjpegHeader* h = nullptr;
    // The scan must list all components of the frame, since a partial one is refused as
    // unsupported.
    ASSERT_EQ(parse(withSos(yccPrefix(c.comps), c.comps.size()), &h), QVB_OK);
    EXPECT_EQ(h->samplingId, c.id) << std::hex << c.id;
    // The component count can be read back from the id alone: a single component leaves the low 16
    // bits clear.
    EXPECT_EQ(qvbjpeg_getNumberOfComponents(h->samplingId), c.comps.size());
    qvbjpeg_destroyHeader(h);
  }
}

TEST(JpegParser, FillBytesJunkAndStandaloneMarkersArePassedOver) {
  Jpeg j;
  j.raw({0xFF, 0xFF, 0xFF});  // fill before the first marker
  j.dqt(0);
  j.raw({0x00, 0x12, 0x34});  // junk between segments
  j.raw({0xFF, 0xD0, 0xFF, 0xD9});  // RST0, EOI
  j.dht(0x00, stdDcLuma()).dht(0x10, smallAc());
  // SOF1, the extended sequential frame, is accepted like SOF0.
  j.raw({0xFF, 0xFF}).sof(0xC1, 8, 8, {{1, 0x11, 0}});
  // The payload is all 0xFF, so a reader that searched it for markers instead of using the length
  // would take it for fill bytes.
  j.seg(0xED, Bytes(5, 0xFF));  // unknown APP13 skipped by its length
  j.sos({{1, 0x00}});
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(j.bytes, &h), QVB_OK);
  // No entropy data follows the SOS, so the recorded position equals the file size and parsing
  // still succeeds.
  EXPECT_EQ(h->firstMcuPos, j.bytes.size());
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, ApplicationSegments) {
  Jpeg j;
  Bytes jfxx = str("JFXX", true);
  jfxx.push_back(0x10);
  j.seg(0xE0, jfxx);                     // 8 bytes: sets the APP0 flag
  j.seg(0xE1, str("http://ns", true));   // not Exif: skipped
  j.seg(0xE1, {'E', 'x', 'i', 'f', 0});  // 7 bytes: too short to keep
  // The two Exif payloads differ in size, 10 against 8 bytes, so the size alone shows which one
  // was kept.
  Bytes exif1 = str("Exif", true);
  exif1.insert(exif1.end(), {0, 'M', 'M', 0, 42});
  Bytes exif2 = str("Exif", true);
  exif2.insert(exif2.end(), {0, 'I', 'I'});
  j.seg(0xE1, exif1).seg(0xE1, exif2);
  Bytes jps = str("_JPSJPS_");
  put16(jps, 4);
  put32(jps, 0x00040201);
  j.seg(0xE3, jps);
  Bytes adobe = str("Adobe");
  // The last byte is the colour transform; the 12 payload bytes and the length field give the full
  // 14-byte Adobe segment.
  adobe.insert(adobe.end(), {0, 100, 0, 0, 0, 0, 2});
  j.seg(0xEE, adobe);
  // The empty comment in the middle leaves no record, which is why the count below is 2 and
  // "world!" has index 1.
  j.seg(0xFE, str("hello")).seg(0xFE, {}).seg(0xFE, str("world!"));
  j.seg(0xDD, {0x01, 0x02});
  Jpeg g = greyPrefix();
  // greyPrefix starts with its own SOI; the first two bytes are dropped because the outer builder
  // has already written one.
  j.raw(Bytes(g.bytes.begin() + 2, g.bytes.end())).sos({{1, 0x00}});

  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(j.bytes, &h), QVB_OK);
  EXPECT_EQ(h->app0Flag, 1u);
  uint8_t* exif = nullptr;
  uint32_t exifSize = 0;
  qvbjpeg_getExifDataBlock(h, &exif, &exifSize);
  ASSERT_EQ(exifSize, exif1.size());  // the first Exif segment wins
  EXPECT_EQ(std::memcmp(exif, exif1.data(), exifSize), 0);
  EXPECT_EQ(qvbjpeg_hasJpsHeader(h), 1u);
  EXPECT_EQ(qvbjpeg_getJpsData(h), 0x00040201u);
  EXPECT_EQ(h->adobeFlag, 1u);
  EXPECT_EQ(h->adobeTransform, 2);
  ASSERT_EQ(h->commentCount, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->comments[0].text), h->comments[0].length), "hello");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->comments[1].text), h->comments[1].length), "world!");
  // The interval is stored high byte first: 01 02 reads as 258.
  EXPECT_EQ(h->restartInterval, 0x0102);
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, ShortSegmentsSetNoFlags) {
  Jpeg j;
  j.seg(0xE0, {'J', 'F', 'I', 'F'});  // shorter than 7 bytes
  Bytes adobe = str("Adobe");
  // Eight payload bytes and the length field make 10, too short to reach the transform byte. Such
  // a segment is passed over and parsing goes on, unlike the 14-byte JFIF one in errorCases, which
  // is refused.
  adobe.insert(adobe.end(), {0, 100, 0});  // 10-byte APP14
  j.seg(0xEE, adobe);
  j.seg(0xE3, str("_JPS"));
  Jpeg g = greyPrefix();
  j.raw(Bytes(g.bytes.begin() + 2, g.bytes.end())).sos({{1, 0x00}});
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(j.bytes, &h), QVB_OK);
  EXPECT_EQ(h->app0Flag, 0u);
  EXPECT_EQ(h->adobeFlag, 0u);
  EXPECT_EQ(h->jpsFlag, 0u);
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, CommentsAreCapped) {
  Jpeg j;
  // Each comment is the letter for its index modulo 26, which lets a stored comment be matched to
  // its place in the file.
  for (uint32_t i = 0; i < QVBJPEG_MAX_COMMENTS + 10; ++i) j.seg(0xFE, {uint8_t('a' + i % 26)});
  Jpeg g = greyPrefix();
  j.raw(Bytes(g.bytes.begin() + 2, g.bytes.end())).sos({{1, 0x00}});
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(j.bytes, &h), QVB_OK);
  // Comments past the limit are ignored without an error, so a file with many of them still opens.
  ASSERT_EQ(h->commentCount, QVBJPEG_MAX_COMMENTS);
  // 27 % 26 is 1, hence 'b': the comments that are kept are the earliest, in file order.
  EXPECT_EQ(h->comments[27].text[0], 'b');
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, ProgressiveStopsAfterTheFrame) {
  Jpeg j;
  // Six payload bytes are enough for a baseline file's Exif block to be kept, so the null block
  // below is due to the progressive frame and not to the segment's size.
  Bytes exif = str("Exif", true);
  exif.push_back(0);
  j.seg(0xE1, exif).dqt(0).sof(0xC2, 64, 48, kYcc420);
  const size_t afterFrame = j.bytes.size();
  // A first DC scan with spectral range 0 to 0. It is there to show that the parser leaves these
  // bytes unread.
  j.dht(0x00, stdDcLuma()).sos({{1, 0x00}, {2, 0x00}, {3, 0x00}}, 0, 0, 0x01);
  qvbjpegHeader* h = nullptr;
  uint32_t pos = 0;
  ASSERT_EQ(parse(j.bytes, &h, 0, &pos), QVB_OK);
  EXPECT_EQ(qvbjpeg_isProgressive(h), 1u);
  EXPECT_EQ(h->exifBlock, nullptr);
  EXPECT_EQ(h->firstMcuPos, afterFrame);
  EXPECT_EQ(pos, afterFrame);
  EXPECT_EQ(h->huffmanTables[0], nullptr);  // tables after SOF2 are the scans' business
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, KeepTablesLeavesTheRecordsTables) {
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(minimalGrey(), &h), QVB_OK);
  // The values are copied because the record's own table could be overwritten in place; the
  // pointer kept for the DC table shows that it was not replaced.
  const std::vector<uint8_t> q0(h->quantTables[0], h->quantTables[0] + 64);
  const uint8_t* dc0 = h->huffmanTables[0];

  Jpeg other;  // other tables, and a DHT whose content alone would be refused
  // `other` defines no AC table, so its SOS can pass only if it is checked against the tables
  // already in the record. The DC symbol 12 would give QVB_E_CORRUPT in a normal parse.
  other.dqt(0, 7).dht(0x00, dhtPayloadCounts({0, 1}, {12})).sof(0xC0, 16, 8, {{1, 0x11, 0}}).sos({{1, 0x00}});
  Bytes copy = other.bytes;
  // The buffer points into `copy`, which therefore has to outlive the stream.
  DTBuffer buf{uint32_t(copy.size()), copy.data()};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  // The third argument 1 asks to keep the tables, and the record already filled by the first parse
  // is reused.
  EXPECT_EQ(qvbjpeg_parseHeader(s, h, 1), QVB_OK);
  dtstream_destroy(s);
  EXPECT_EQ(h->huffmanTables[0], dc0);
  EXPECT_EQ(std::vector<uint8_t>(h->quantTables[0], h->quantTables[0] + 64), q0);
  qvbjpeg_destroyHeader(h);
}

// --- MPF ---------------------------------------------------------------------

struct MpE {
  // One 12-byte IFD entry: tag and type of two bytes each, then count and value of four.
  uint16_t tag, type;
  uint32_t count, value;
  bool inData;  // value is an offset into the data area
};

// An APP2 "MPF" payload: byte-order mark, one IFD at offset 8, then data.
Bytes mpfPayload(bool little, const std::vector<MpE>& es, const Bytes& data, uint32_t next = 0,
                 uint32_t firstIfd = 8) {
  auto p16 = [&](Bytes& b, uint32_t v) { little ? putLe16(b, v) : put16(b, v); };
  auto p32 = [&](Bytes& b, uint32_t v) { little ? putLe32(b, v) : put32(b, v); };
  Bytes t = little ? Bytes{'I', 'I', '*', 0} : Bytes{'M', 'M', 0, '*'};
  p32(t, firstIfd);
  // Where the data area begins, counted from the byte-order mark: 8 header bytes, the 2-byte entry
  // count, 12 per entry and the 4-byte link to the next IFD. Three entries give 8 + 2 + 36 + 4 =
  // 50.
  const uint32_t dataStart = 8 + 2 + 12 * uint32_t(es.size()) + 4;
  p16(t, uint32_t(es.size()));
  for (const auto& e : es) {
    p16(t, e.tag);
    p16(t, e.type);
    p32(t, e.count);
    // The version is four characters, not a number, so it is written in reading order whatever the
    // byte order of the rest.
    if (e.tag == 0xB000 && !e.inData) {
      t.insert(t.end(), {uint8_t(e.value >> 24), uint8_t(e.value >> 16), uint8_t(e.value >> 8), uint8_t(e.value)});
    } else {
      // An inData value starts at the data area and is turned here into an offset from the
      // byte-order mark, as the format wants it.
      p32(t, e.inData ? dataStart + e.value : e.value);
    }
  }
  p32(t, next);
  t.insert(t.end(), data.begin(), data.end());
  Bytes payload = str("MPF", true);
  payload.insert(payload.end(), t.begin(), t.end());
  return payload;
}

Bytes withMpf(const Bytes& payload, size_t* mpfBase = nullptr) {
  Jpeg j;
  j.seg(0xE0, str("JFXX", true));
  // Offsets inside MPF data count from the byte-order mark, which lies behind the marker and
  // length (4 bytes) and the "MPF" identifier with its terminator (4 more). With SOI and the
  // 9-byte APP0 in front, that is 11 + 8 = 19.
  if (mpfBase) *mpfBase = j.bytes.size() + 4 + 4;
  j.seg(0xE2, payload);
  Jpeg g = greyPrefix();
  j.raw(Bytes(g.bytes.begin() + 2, g.bytes.end())).sos({{1, 0x00}});
  return j.bytes;
}

constexpr uint32_t kVersion0100 = ('0' << 24) | ('1' << 16) | ('0' << 8) | '0';

TEST(JpegParser, MpfBigEndianIndex) {
  Bytes data;
  put32(data, 0x20030000);  // entry 1: attribute, size, offset, dependents
  put32(data, 5000);
  put32(data, 0);
  put16(data, 2);
  put16(data, 0);
  put32(data, 0x00020002);
  put32(data, 3000);
  put32(data, 4800);
  put16(data, 0);
  put16(data, 0);
  // Tag 0xB001 gives the number of images and 0xB002 the entry list, whose count is in bytes: two
  // entries of 16 are 32.
  const Bytes p = mpfPayload(false, {{0xB000, 7, 4, kVersion0100, false}, {0xB001, 4, 1, 2, false},
                                     {0xB002, 7, 32, 0, true}},
                             data);
  size_t base = 0;
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(withMpf(p, &base), &h), QVB_OK);
  EXPECT_EQ(h->mpfFlag, 1u);
  EXPECT_EQ(h->mpfBase, base);
  EXPECT_EQ(h->mpImageCount, 2u);
  ASSERT_EQ(h->mpEntryCount, 2u);
  EXPECT_EQ(h->mpEntries[0].attribute, 0x20030000u);
  EXPECT_EQ(h->mpEntries[0].size, 5000u);
  EXPECT_EQ(h->mpEntries[0].dependent1, 2);
  EXPECT_EQ(h->mpEntries[1].size, 3000u);
  EXPECT_EQ(h->mpEntries[1].offset, 4800u);
  EXPECT_EQ(h->mpTagsPresent[0], (1u << 1) | (1u << 2));  // the version sets no bit
  EXPECT_EQ(h->mpTagsPresent[1], 0u);
  qvbjpeg_destroyHeader(h);
}

TEST(JpegParser, MpfLittleEndianIdsAndRationals) {
  Bytes data;
  // Two ids of 33 bytes with no terminator between them, 66 bytes in total; the rationals that
  // follow therefore start at 66 and 74 in the data area.
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 33; ++k) data.push_back(uint8_t('A' + i));
  const uint32_t ratAt = uint32_t(data.size());
  putLe32(data, 7);
  putLe32(data, 2);
  const uint32_t sratAt = uint32_t(data.size());
  putLe32(data, uint32_t(-3));
  putLe32(data, 4);
  const Bytes p = mpfPayload(true,
                             {{0xB001, 4, 1, 2, false},
                              {0xB003, 7, 66, 0, true},
                              {0xB101, 4, 1, 1, false},
                              {0xB202, 5, 1, ratAt, true},
                              {0xB205, 10, 1, sratAt, true},
                              {0xB20C, 10, 1, sratAt, true},
                              {0xB204, 3, 1, 9, false},    // wrong type: not taken
                              {0xB999, 4, 1, 9, false}},   // unknown tag: passed over
                             data);
  qvbjpegHeader* h = nullptr;
  ASSERT_EQ(parse(withMpf(p), &h), QVB_OK);
  EXPECT_EQ(h->mpfFlag, 1u);
  ASSERT_EQ(h->mpUniqueIdCount, 2u);
  // Read as a C string, so this also requires a terminator after the 33 characters in the record.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h->mpUniqueIds[1])), std::string(33, 'B'));
  EXPECT_EQ(h->mpIndividualNumber, 1u);
  EXPECT_EQ(h->panOverlapH[0], 7u);
  EXPECT_EQ(h->panOverlapH[1], 2u);
  EXPECT_EQ(h->convergenceAngle[0], -3);
  EXPECT_EQ(h->angles[1][1], 4);  // pitch
  // Tag 0xB204 arrived with type 3 instead of the 4 used for the other single numbers, so its 9 is
  // not taken.
  EXPECT_EQ(h->baseViewpointNumber, 0u);
  EXPECT_EQ(h->mpTagsPresent[0], (1u << 1) | (1u << 3));
  EXPECT_EQ(h->mpTagsPresent[1], 1u << 1);
  // The word is chosen by the tag's second hex digit and the bit by its low byte: 0xB202, 0xB205
  // and 0xB20C set bits 2, 5 and 12 of word 2. The mistyped 0xB204 and the unknown 0xB999 set
  // none.
  EXPECT_EQ(h->mpTagsPresent[2], (1u << 2) | (1u << 5) | (1u << 12));
  qvbjpeg_destroyHeader(h);
}

// Broken MPF data drops the MPF block only; the picture still parses.
TEST(JpegParser, BrokenMpfIsDroppedNotFatal) {
  struct Case {
    const char* name;
    Bytes payload;
    // The mpfFlag expected after parsing: 0 when the block is dropped, 1 when it is kept.
    uint32_t flag;
  };
  // Room for exactly one 16-byte entry. Some cases below target 32-bit arithmetic: 2^28 images of
  // 16 bytes are 2^32 bytes, which wraps to 0, and an offset of 0xFFFFFFFC plus the 8 bytes of a
  // rational wraps to 4. A bounds test on the wrapped result would let them through.
  Bytes bigData(16, 0);
  std::vector<Case> cases = {
      {"bad byte-order mark", [] { Bytes p = mpfPayload(false, {{0xB001, 4, 1, 1, false}}, {}); p[4] = 'X'; return p; }(), 0},
      {"bad version", mpfPayload(false, {{0xB000, 7, 4, 0x30313031, false}}, {}), 0},
      {"entries before the count", mpfPayload(false, {{0xB002, 7, 16, 0, true}}, bigData), 0},
      {"image count 2^28", mpfPayload(false, {{0xB001, 4, 1, 1u << 28, false}, {0xB002, 7, 0xFFFFFFF0u, 0, true}}, bigData), 0},
      {"entries past the segment", mpfPayload(false, {{0xB001, 4, 1, 1, false}, {0xB002, 7, 16, 0x7FFFFFF0u, false}}, bigData), 0},
      {"IFD offset past the segment", mpfPayload(false, {{0xB001, 4, 1, 1, false}}, {}, 0, 0xFFFFFFF0u), 0},
      {"zero entry count", [] { Bytes p = mpfPayload(false, {}, {}); return p; }(), 0},
      {"rational past the segment", mpfPayload(false, {{0xB206, 5, 1, 0xFFFFFFFCu, false}}, {}), 0},
      // A chain that points back at itself ends after two IFDs.
      {"cyclic IFD chain", mpfPayload(false, {{0xB001, 4, 1, 1, false}}, {}, 8), 1},
      {"truncated IFD", [] { Bytes p = mpfPayload(false, {{0xB001, 4, 1, 1, false}}, {}); p.erase(p.end() - 6, p.end()); return p; }(), 0},
  };
  for (const auto& c : cases) {
    qvtest::LeakCheck leaks;
    qvbjpegHeader* h = nullptr;
    ASSERT_EQ(parse(withMpf(c.payload), &h), QVB_OK) << c.name;
    EXPECT_EQ(h->mpfFlag, c.flag) << c.name;
    // Values read before the break must be cleared as well: in "entries past the segment" the
    // image count 1 has been seen by then and still has to end as 0.
    if (!c.flag) {
      EXPECT_EQ(h->mpEntries, nullptr) << c.name;
      EXPECT_EQ(h->mpImageCount, 0u) << c.name;
    }
    // The frame comes after the MPF segment, so a correct width shows that the parser resumed at
    // the right place.
    EXPECT_EQ(h->width, 16) << c.name;
    qvbjpeg_destroyHeader(h);
  }
}

// --- Hostile input -----------------------------------------------------------

Bytes richHeader() {
  // Holds one or more of each segment kind the parser records, and stops right after the SOS. With
  // no entropy data at the end, every shorter prefix is an incomplete header, which the truncation
  // test relies on.
  Jpeg j;
  Bytes jfif = str("JFIF", true);
  jfif.insert(jfif.end(), {1, 1, 0, 0, 1, 0, 1, 0, 0});
  j.seg(0xE0, jfif);
  Bytes exif = str("Exif", true);
  exif.insert(exif.end(), {0, 'M', 'M', 0, 42, 0, 0, 0, 8});
  j.seg(0xE1, exif);
  Bytes data;
  put32(data, 0x20030000);
  put32(data, 100);
  put32(data, 0);
  put32(data, 0);
  for (int k = 0; k < 33; ++k) data.push_back('Z');
  // The entry list takes the first 16 data bytes and the single 33-byte id starts at offset 16.
  j.seg(0xE2, mpfPayload(false, {{0xB000, 7, 4, kVersion0100, false}, {0xB001, 4, 1, 1, false},
                                 {0xB002, 7, 16, 0, true}, {0xB003, 7, 33, 16, true}},
                         data));
  Bytes jps = str("_JPSJPS_");
  put16(jps, 4);
  put32(jps, 0x201);
  j.seg(0xE3, jps);
  Bytes adobe = str("Adobe");
  adobe.insert(adobe.end(), {0, 100, 0, 0, 0, 0, 1});
  j.seg(0xEE, adobe);
  j.seg(0xFE, str("a comment")).seg(0xFE, str("another"));
  j.dqt(0).dqt(1, 2).seg(0xDD, {0, 4});
  j.sof(0xC0, 48, 32, kYcc420);
  j.dht(0x00, stdDcLuma()).dht(0x10, smallAc());
  j.sos({{1, 0x00}, {2, 0x00}, {3, 0x00}});
  return j.bytes;
}

TEST(JpegParser, EveryTruncationGivesAClearCode) {
  const Bytes full = richHeader();
  // The uncut header has to parse first, or the errors below would prove nothing about the cuts.
  ASSERT_EQ(parse(full), QVB_OK);
  for (size_t n = 0; n < full.size(); ++n) {
    qvtest::LeakCheck leaks;
    const Bytes cut(full.begin(), full.begin() + n);
    const DRESULT r = parse(cut);
    // Fewer than two bytes cannot hold the SOI; from there on each cut runs out of data. That
    // includes cuts within the MPF segment, where the leniency towards broken MPF data must not
    // hide the end of the file.
    EXPECT_EQ(r, n < 2 ? QVB_E_JPEG_NO_SOI : QVB_E_JPEG_END_IN_MARKERS) << "cut at " << n;
  }
}

TEST(JpegParser, CorruptedBytesNeverCrash) {
  const Bytes full = richHeader();
  for (size_t i = 0; i < full.size(); ++i) {
    // Zero, all ones, the top bit flipped and the value plus one, where 0xFF wraps to 0. A
    // replacement may equal the original byte, in which case the header just parses.
    for (uint8_t v : {uint8_t(0x00), uint8_t(0xFF), uint8_t(full[i] ^ 0x80), uint8_t(full[i] + 1)}) {
      qvtest::LeakCheck leaks;
      Bytes b = full;
      b[i] = v;
      qvbjpegHeader* h = nullptr;
      const DRESULT r = parse(b, &h);
      if (r == QVB_OK) {  // whatever passed must be usable by a decoder
        EXPECT_GE(h->componentCount, 1u);
        EXPECT_GT(h->width, 0);
        for (uint32_t c = 0; c < h->componentCount; ++c) {
          // These checks suit sequential frames, where the SOS has been verified. The replacements
          // turn the frame marker 0xC0 into 0x00, 0xFF, 0x40 or 0xC1, not into the progressive
          // 0xC2, which would return before any Huffman table is read.
          EXPECT_NE(h->huffmanTables[h->dcSelector[c]], nullptr);
          EXPECT_NE(h->huffmanTables[QVBJPEG_AC_TABLE_BASE + h->acSelector[c]], nullptr);
          EXPECT_NE(h->quantTables[h->quantSelector[c]], nullptr);
        }
      } else {
        // Error codes are positive, so a zero or negative result on failure is a fault in itself.
        EXPECT_GT(r, 0) << "byte " << i;
      }
      // Reached after success and failure alike, so whatever the parse left in `h` is released
      // before the leak check ends.
      qvbjpeg_destroyHeader(h);
    }
  }
}

TEST(JpegParser, RefusesArithmeticAnd12Bit) {
  for (const char* name : {"jpeg-peer/testimgari.jpg", "jpeg-peer/monkey12.jpg"}) {
    const Bytes b = qvtest::readFile(qvtest::testdataPath(name));
    ASSERT_FALSE(b.empty()) << name;
    EXPECT_EQ(parse(b), QVB_E_UNSUPPORTED_CODING) << name;
  }
}

TEST(JpegParser, AllocationFailures) {
  const Bytes full = richHeader();
  // richHeader is used because it makes the parser store tables, comments, an Exif block and MPF
  // lists in a single run.
  qvtest::allocFailSweep([&] { return parse(full); });
}

// --- One table at a time -----------------------------------------------------

TEST(JpegParser, SetHuffmanTable) {
  qvtest::LeakCheck leaks;
  uint8_t* set[QVBJPEG_TABLE_SET_SIZE] = {};
  const Bytes ac = smallAc();
  // The last two arguments are slot and class, 1 for AC. The table lands at QVBJPEG_AC_TABLE_BASE
  // + 2.
  ASSERT_EQ(qvbjpeg_setHuffmanTable(set, ac.data(), 2, 1), QVB_OK);
  ASSERT_NE(set[QVBJPEG_AC_TABLE_BASE + 2], nullptr);
  EXPECT_EQ(std::memcmp(set[QVBJPEG_AC_TABLE_BASE + 2], ac.data(), ac.size()), 0);
  const Bytes ac2 = dhtPayloadCounts({0, 2}, {0x00, 0x21});
  // The slot is occupied now; the leak check at the top fails the test if the replaced table is
  // not released.
  ASSERT_EQ(qvbjpeg_setHuffmanTable(set, ac2.data(), 2, 1), QVB_OK);  // replaces it
  EXPECT_EQ(std::memcmp(set[QVBJPEG_AC_TABLE_BASE + 2], ac2.data(), ac2.size()), 0);
  // The DC table contains symbol 11, which as an AC symbol means size 11 and is out of range.
  EXPECT_EQ(qvbjpeg_setHuffmanTable(set, stdDcLuma().data(), 2, 1), QVB_E_CORRUPT);  // DC symbols as AC
  // noCodes has only the 16 count bytes and nothing behind them, so the function must refuse it
  // without reading a symbol.
  const Bytes noCodes(16, 0), badSymbol = dhtPayloadCounts({0, 1}, {12});
  EXPECT_EQ(qvbjpeg_setHuffmanTable(set, noCodes.data(), 0, 0), QVB_E_JPEG_BAD_SEGMENT);
  EXPECT_EQ(qvbjpeg_setHuffmanTable(set, badSymbol.data(), 0, 0), QVB_E_CORRUPT);
  EXPECT_EQ(qvbjpeg_setHuffmanTable(set, ac.data(), 4, 0), QVB_E_CORRUPT);
  // Refused tables must leave their slot as it was, here still empty.
  EXPECT_EQ(set[0], nullptr);
  // The installed tables are copies owned by the caller, who releases them with oslmem_free.
  for (auto* t : set) oslmem_free(t);
}

// The exported standard tables against the test's own copy; each is a valid
// table of its class and is installed as given.
TEST(JpegParser, StandardTablesMatchAnIndependentCopy) {
  qvtest::LeakCheck leaks;
  const struct {
    const uint8_t* table;
    Bytes expected;
    bool ac;
  } kTables[] = {{huffman_dc_luminance, qvtest::annexKDcLuminance(), false},
                 {huffman_dc_chrominance, qvtest::annexKDcChrominance(), false},
                 {huffman_ac_luminance, qvtest::annexKAcLuminance(), true},
                 {huffman_ac_chrominance, qvtest::annexKAcChrominance(), true}};
  for (const auto& t : kTables) {
    ASSERT_EQ(std::memcmp(t.table, t.expected.data(), t.expected.size()), 0);
    uint8_t* set[QVBJPEG_TABLE_SET_SIZE] = {};
    // Slot 1 is used instead of 0, so an ignored slot number would show up in the lookup below.
    ASSERT_EQ(qvbjpeg_setHuffmanTable(set, t.table, 1, t.ac ? 1 : 0), QVB_OK);
    const uint8_t* got = set[(t.ac ? QVBJPEG_AC_TABLE_BASE : 0) + 1];
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, t.expected.data(), t.expected.size()), 0);
    for (auto* p : set) oslmem_free(p);
  }
}

TEST(JpegParser, CheckIfJpegDoesNotMoveTheStream) {
  struct Case {
    Bytes bytes;
    uint32_t flag;
    DRESULT r;
  } cases[] = {{minimalGrey(), 1, QVB_OK}, {{0xFF, 0xD8, 0x00, 0x00}, 0, QVB_OK}, {{0xFF, 0xD8}, 0, QVB_E_STREAM_END}};
  for (auto& c : cases) {
    DTBuffer buf{uint32_t(c.bytes.size()), c.bytes.data()};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
    // Neither start value is a valid answer, so a call that leaves its output unwritten is
    // noticed.
    uint32_t flag = 7, pos = 9;
    EXPECT_EQ(qvbjpeg_checkIfJpeg(s, &flag), c.r);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(dtstream_tell(s, &pos), QVB_OK);
    // The position has to be back at 0 in all three cases, including the one where the read hit
    // the end, so that a caller can go on to parse from the same stream.
    EXPECT_EQ(pos, 0u);
    dtstream_destroy(s);
  }
}

}  // namespace
