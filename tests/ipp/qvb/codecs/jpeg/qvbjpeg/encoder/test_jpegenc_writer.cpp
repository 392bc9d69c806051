// Header writer, standard tables and quality scaling: byte layouts of a
// table of configurations, refusals of blocks that do not fit a segment,
// quality tables against cjpeg, the standard Huffman tables against the
// tables cjpeg writes, and the clone of a parsed header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/alloc_sweep.h"
#include "enc_test_util.h"
#include "support/paths.h"
#include "support/program_runner.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"

using enctest::Bytes;

namespace {

// Returns whatever reached the memory stream even when the writer fails; the result comes back
// separately so that tests can tell an empty refusal from a partial header. The result pointer
// must not be null.
Bytes writeHeader(qvbjpegHeader* h, const DTBuffer* xmp, const DTBuffer* aux, DRESULT* result) {
  enctest::MemOut out;
  *result = qvbjpeg_outputHeader(out.s, h, xmp, aux);
  return out.bytes();
}

// SOI followed by a whole APP0: length 16, the zero-terminated name JFIF, version 1.1, no density
// unit, density 1 by 1 and no thumbnail.
const std::uint8_t kJfif[20] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

TEST(JpegWriter, DefaultHeaderIs607BytesWithTheExpectedSegments) {
  enctest::Encoder enc;
  ASSERT_EQ(enc.configure(227, 149, 90, 0x221111), QVB_OK);
  DRESULT r;
  const Bytes b = writeHeader(enc.h(), nullptr, nullptr, &r);
  ASSERT_EQ(r, QVB_OK);
  // SOI 2, APP0 18, DQT 134, SOF0 19, DHT 420 and SOS 14 bytes, each segment counted with its two
  // marker bytes.
  ASSERT_EQ(b.size(), 607u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 20), Bytes(kJfif, kJfif + 20));
  const auto segs = enctest::segments(b);
  ASSERT_EQ(segs.size(), 5u);  // APP0, DQT, SOF0, DHT, SOS
  EXPECT_EQ(segs[1].marker, 0xDB);
  // Two length bytes and two tables of one id byte plus 64 values: 2 + 2 * 65.
  EXPECT_EQ(segs[1].length, 132u);
  // The payload starts four bytes after the segment's position, past marker and length. The second
  // table's id follows 65 bytes later.
  EXPECT_EQ(b[segs[1].at + 4], 0);
  EXPECT_EQ(b[segs[1].at + 4 + 65], 1);
  EXPECT_EQ(segs[2].marker, 0xC0);
  const Bytes sof(b.begin() + segs[2].at, b.begin() + segs[2].at + 19);
  // Height 149 comes before width 227, as the frame header demands. Then follow id, sampling
  // factors and quantiser for each component, with both chroma components on table 1.
  EXPECT_EQ(sof, (Bytes{0xFF, 0xC0, 0, 17, 8, 0, 149, 0, 227, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
  EXPECT_EQ(segs[3].marker, 0xC4);
  // Four tables with an id byte each: 2 + 2 * (1 + 28) + 2 * (1 + 178). The sizes 28 and 178 are
  // 16 code counts plus 12 DC or 162 AC symbols.
  EXPECT_EQ(segs[3].length, 418u);
  EXPECT_EQ(enc.h()->dcTableSizes[0], 28u);
  EXPECT_EQ(enc.h()->acTableSizes[1], 178u);
  // The scan header is the last thing written, so it can be taken from the end. Luma uses DC and
  // AC table 0, chroma table 1 of both, and the closing 0, 63, 0 cover the full coefficient range.
  const Bytes sos(b.end() - 14, b.end());
  EXPECT_EQ(sos, (Bytes{0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 0x3F, 0}));
}

// A table of configurations: each states what it changes and the segment
// markers and lengths it expects after SOI.
struct Config {
  const char* name;
  std::uint32_t sampling;
  // Empty means that the header gets no Exif block at all.
  Bytes exif;
  // At most 2, the number of entries in the list the test builds.
  int comments;
  bool dropQuant1;
  bool xmp;
  bool aux;
  DRESULT result;
  // The length is the segment's own field, which counts its two bytes but not the marker. Refused
  // cases leave this empty because the loop never reaches the comparison.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> expect;  // marker, length
};

TEST(JpegWriter, ConfigurationsGiveTheirSegments) {
  // A block that starts with Exif is bare payload: the writer adds marker and length, so 10 bytes
  // give length 12. An Exif segment takes the place of the JFIF one, as the expected lists show.
  Bytes exifPayload = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42};
  // A block with its own marker and length is copied as it stands; its length 8 covers the two
  // length bytes and six letters.
  Bytes wholeSegment = {0xFF, 0xE1, 0, 8, 'A', 'B', 'C', 'D', 'E', 'F'};
  Bytes badSegment = wholeSegment;
  // The field now claims one byte more than the block holds, which must be refused.
  badSegment[3] = 9;
  const std::vector<Config> cases = {
      {"grey", 0x110000, {}, 0, false, false, false, QVB_OK,
       {{0xE0, 16}, {0xDB, 132}, {0xC0, 11}, {0xC4, 418}, {0xDA, 8}}},
      {"exif payload", 0x221111, exifPayload, 0, false, false, false, QVB_OK,
       {{0xE1, 12}, {0xDB, 132}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}}},
      {"whole exif segment", 0x211111, wholeSegment, 0, false, false, false, QVB_OK,
       {{0xE1, 8}, {0xDB, 132}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}}},
      {"bad whole segment", 0x221111, badSegment, 0, false, false, false, QVB_E_EMBEDDED_DATA, {}},
      {"short non-Exif block", 0x221111, {0xFF, 0xE1, 0}, 0, false, false, false, QVB_E_EMBEDDED_DATA, {}},
      {"two comments", 0x111111, {}, 2, false, false, false, QVB_OK,
       {{0xE0, 16}, {0xFE, 7}, {0xFE, 8}, {0xDB, 132}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}}},
      {"empty quant slot", 0x221111, {}, 0, true, false, false, QVB_OK,
       {{0xE0, 16}, {0xDB, 67}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}}},
      {"xmp and aux", 0x221111, {}, 0, false, true, true, QVB_OK,
       {{0xE0, 16}, {0xE1, 7}, {0xEB, 4}, {0xDB, 132}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}}},
  };
  const Bytes xmpData = {'x', 'm', 'p', '!', '!'};
  // Already a complete segment, so its length stays 4, whereas the five XMP bytes are wrapped and
  // get length 7.
  const Bytes auxData = {0xFF, 0xEB, 0, 4, 1, 2};
  for (const Config& c : cases) {
    SCOPED_TRACE(c.name);
    enctest::Encoder enc;
    ASSERT_EQ(enc.configure(16, 16, 75, c.sampling), QVB_OK);
    // A named copy outside the if, because the header keeps only a pointer, which must stay valid
    // until the header is written.
    Bytes exif = c.exif;
    if (!exif.empty()) {
      enc.h()->exifBlock = exif.data();
      enc.h()->exifSize = std::uint32_t(exif.size());
    }
    Bytes texts[2] = {{'h', 'e', 'l', 'l', 'o'}, {'s', 'e', 'c', 'o', 'n', 'd'}};
    qvbjpegComment list[2] = {{5, texts[0].data()}, {6, texts[1].data()}};
    if (c.comments) {
      enc.h()->comments = list;
      enc.h()->commentCount = std::uint16_t(c.comments);
    }
    if (c.dropQuant1) {
      // The slot is cleared right after the free so that the header holds no dangling pointer. The
      // writer then skips it, leaving a DQT length of 2 + 65 = 67.
      oslmem_free(enc.h()->quantTables[1]);
      enc.h()->quantTables[1] = nullptr;
    }
    DTBuffer xmp{std::uint32_t(xmpData.size()), const_cast<std::uint8_t*>(xmpData.data())};
    DTBuffer aux{std::uint32_t(auxData.size()), const_cast<std::uint8_t*>(auxData.data())};
    DRESULT r;
    const Bytes b = writeHeader(enc.h(), c.xmp ? &xmp : nullptr, c.aux ? &aux : nullptr, &r);
    // The blocks are declared after enc and so destroyed before it. Detaching them here, ahead of
    // any check that can leave the test early, keeps the encoder's header from outliving what it
    // points at.
    enc.h()->exifBlock = nullptr;
    enc.h()->comments = nullptr;
    enc.h()->commentCount = 0;
    EXPECT_EQ(r, c.result);
    if (c.result != QVB_OK) {
      EXPECT_TRUE(b.empty()) << "nothing is written for a refused block";
      continue;
    }
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[1], 0xD8);
    const auto segs = enctest::segments(b);
    ASSERT_EQ(segs.size(), c.expect.size());
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].marker, c.expect[i].first) << "segment " << i;
      EXPECT_EQ(segs[i].length, c.expect[i].second) << "segment " << i;
    }
    // The last segment must end exactly where the output does, so stray trailing bytes fail too.
    EXPECT_EQ(segs.back().at + 2 + segs.back().length, b.size());
    // Segment 0 is APP0, so the first comment is segment 1, with its text after marker and length.
    if (c.comments) EXPECT_EQ(Bytes(b.begin() + segs[1].at + 4, b.begin() + segs[1].at + 9), texts[0]);
    if (!c.exif.empty() && c.exif[0] == 'E')
      EXPECT_EQ(Bytes(b.begin() + 6, b.begin() + 6 + c.exif.size()), c.exif);
    // The copied segment follows SOI directly, so all ten bytes, marker included, sit at offset 2.
    if (!c.exif.empty() && c.exif[0] == 0xFF) EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 12), c.exif);
  }
}

TEST(JpegWriter, BlocksTooLargeForASegmentAreRefusedBeforeAnyByte) {
  enctest::Encoder enc;
  ASSERT_EQ(enc.configure(16, 16, 75, 0x221111), QVB_OK);
  Bytes big(65534, 0);
  // The Exif prefix makes the writer treat the buffer as bare payload instead of a ready segment.
  std::memcpy(big.data(), "Exif", 4);
  DRESULT r;
  {  // 65,533 bytes still fit (length 65,535); 65,534 do not.
    enc.h()->exifBlock = big.data();
    enc.h()->exifSize = 65533;
    // The 20 bytes of SOI and JFIF give way to SOI, marker and length (6 bytes) plus the payload,
    // 66,126 in all.
    EXPECT_EQ(writeHeader(enc.h(), nullptr, nullptr, &r).size(), 607u - 20 + 65533 + 6);
    EXPECT_EQ(r, QVB_OK);
    enc.h()->exifSize = 65534;
    EXPECT_TRUE(writeHeader(enc.h(), nullptr, nullptr, &r).empty());
    EXPECT_EQ(r, QVB_E_EMBEDDED_DATA);
    // Taken off again so that the refusals below come from the block each of them sets.
    enc.h()->exifBlock = nullptr;
    enc.h()->exifSize = 0;
  }
  // With its two length bytes this needs 65,536, one more than a 16-bit field can hold. XMP and
  // comments report a bad argument, unlike Exif.
  DTBuffer xmp{65534, big.data()};
  EXPECT_TRUE(writeHeader(enc.h(), &xmp, nullptr, &r).empty());
  EXPECT_EQ(r, QVB_E_BAD_ARG);
  qvbjpegComment com{65534, big.data()};
  enc.h()->comments = &com;
  enc.h()->commentCount = 1;
  EXPECT_TRUE(writeHeader(enc.h(), nullptr, nullptr, &r).empty());
  EXPECT_EQ(r, QVB_E_BAD_ARG);
  enc.h()->comments = nullptr;
  enc.h()->commentCount = 0;
  // An unsupported component count is found only when the frame header is due, so here, unlike
  // with the size refusals, bytes have already gone out.
  enc.h()->componentCount = 4;
  const Bytes partial = writeHeader(enc.h(), nullptr, nullptr, &r);
  EXPECT_EQ(r, QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(partial.size(), 20u + 134u);  // JFIF and DQT only
}

// The rows follow cjpeg's rule: scale 5000 / q below 50, else 200 - 2q, then (base * scale + 50) /
// 100 held to 1..255. Quality 75 gives scale 50, so bases 16, 99 and 17 become 8, 50 and 9.
// Quality 10 gives scale 500, so 99 becomes 495 and is cut to 255. Values outside 1..100 act like
// the nearest end.
TEST(JpegWriter, QualityScaling) {
  struct Case {
    int quality;
    std::uint8_t lum0, lum63, chr0;
  } cases[] = {{75, 8, 50, 9}, {10, 80, 255, 85}, {50, 16, 99, 17}, {100, 1, 1, 1},
               {101, 1, 1, 1}, {1, 255, 255, 255}, {0, 255, 255, 255}, {-7, 255, 255, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    enctest::Encoder enc;
    ASSERT_EQ(qvbjpeg_setEncoderQuality(enc.h(), c.quality), QVB_OK);
    EXPECT_EQ(enc.h()->quantTables[0][0], c.lum0);
    EXPECT_EQ(enc.h()->quantTables[0][63], c.lum63);
    EXPECT_EQ(enc.h()->quantTables[1][0], c.chr0);
    EXPECT_EQ(enc.h()->quantSelector[0], 0);
    EXPECT_EQ(enc.h()->quantSelector[1], 1);
    EXPECT_EQ(enc.h()->quantSelector[2], 1);
  }
  // At quality 50 the scale is 100 per cent, so the tables must equal the base tables byte for
  // byte, in the same coefficient order.
  enctest::Encoder a, b;
  ASSERT_EQ(qvbjpeg_setEncoderQuality(a.h(), 50), QVB_OK);
  EXPECT_EQ(0, std::memcmp(a.h()->quantTables[0], qvbjpeg_luminanceQuantBase, 64));
  EXPECT_EQ(0, std::memcmp(a.h()->quantTables[1], qvbjpeg_chrominanceQuantBase, 64));
}

TEST(JpegWriter, DefaultTablesAndTheirSelectors) {
  enctest::Encoder enc;
  // A marker value in the fourth selector: the setter may assign only the first three, and the
  // comparison below expects the 3 to survive.
  enc.h()->dcSelector[3] = 3;
  ASSERT_EQ(qvbjpeg_setDefaultHuffmanTables(enc.h()), QVB_OK);
  for (std::uint32_t s = 2; s < 4; ++s) {
    EXPECT_EQ(enc.h()->huffmanTables[s], nullptr);
    EXPECT_EQ(enc.h()->huffmanTables[QVBJPEG_AC_TABLE_BASE + s], nullptr);
  }
  EXPECT_EQ(0, std::memcmp(enc.h()->huffmanTables[QVBJPEG_AC_TABLE_BASE + 1], huffman_ac_chrominance, 178));
  const std::uint8_t sel[4] = {0, 1, 1, 3};
  EXPECT_EQ(0, std::memcmp(enc.h()->dcSelector, sel, 4));
  // Compares three entries only; the fourth AC selector is not given a value here.
  EXPECT_EQ(0, std::memcmp(enc.h()->acSelector, sel, 3));
}

TEST(JpegWriter, TableSettersAndCloneFreeEverythingWhenMemoryRunsOut) {
  qvtest::allocFailSweep([] {
    qvbjpegHeader* h = nullptr;
    DRESULT r = qvbjpeg_createHeader(&h);
    if (r != QVB_OK) return r;
    r = qvbjpeg_setDefaultHuffmanTables(h);
    if (r == QVB_OK) r = qvbjpeg_setEncoderQuality(h, 80);
    qvbjpegHeader* d = nullptr;
    // Every later step runs only while the result is good, so the first failure falls through to
    // both destroy calls and is returned to the sweep. The second header may still be null by
    // then.
    if (r == QVB_OK) r = qvbjpeg_createHeader(&d);
    if (r == QVB_OK) r = qvbjpeg_cloneEncoderHeadersFromDecoder(d, h);
    qvbjpeg_destroyHeader(d);
    qvbjpeg_destroyHeader(h);
    return r;
  });
}

TEST(JpegWriter, CloneCopiesTablesAndBorrowsExif) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base422.jpg"));
  ASSERT_FALSE(jpeg.empty());
  DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&in, 0, &s), QVB_OK);
  qvbjpegHeader* src = nullptr;
  ASSERT_EQ(qvbjpeg_createHeader(&src), QVB_OK);
  ASSERT_EQ(qvbjpeg_parseHeader(s, src, 0), QVB_OK);
  dtstream_destroy(s);
  std::uint8_t exif[8] = {'E', 'x', 'i', 'f', 0, 0, 1, 2};
  // Replaces the parsed header's Exif pointer with a local array, so that the clone's pointer can
  // be compared with a known address.
  src->exifBlock = exif;
  src->exifSize = 8;
  enctest::Encoder enc;
  ASSERT_EQ(qvbjpeg_cloneEncoderHeadersFromDecoder(enc.h(), src), QVB_OK);
  EXPECT_EQ(enc.h()->width, src->width);
  EXPECT_EQ(enc.h()->samplingId, 0x211111u);
  EXPECT_EQ(enc.h()->componentCount, 3u);
  EXPECT_EQ(0, std::memcmp(enc.h()->quantTables[1], src->quantTables[1], 64));
  EXPECT_EQ(0, std::memcmp(enc.h()->huffmanTables[QVBJPEG_AC_TABLE_BASE], src->huffmanTables[QVBJPEG_AC_TABLE_BASE],
                           16 + 162));
  // The Huffman tables are equal in content but must be separate copies, since each header is
  // destroyed on its own. The Exif block is the opposite: same address, flagged as borrowed.
  EXPECT_NE(enc.h()->huffmanTables[0], src->huffmanTables[0]);
  EXPECT_EQ(enc.h()->exifBlock, exif);
  EXPECT_EQ(QVBJPEG_EXIF_BORROWED(enc.h()), 1u);
  // Both headers point at the local array, so both let go of it before they are destroyed.
  enc.h()->exifBlock = nullptr;
  src->exifBlock = nullptr;
  qvbjpeg_destroyHeader(src);
}

// The tables of one file's DQT and DHT segments: {Tq or Tc/Th, bytes}.
std::vector<Bytes> tablesOf(const Bytes& b, std::uint8_t marker) {
  std::vector<Bytes> out;
  for (const auto& seg : enctest::segments(b)) {
    if (seg.marker != marker) continue;
    std::size_t p = seg.at + 4;
    // The length field counts itself but not the marker, hence the 2.
    const std::size_t end = seg.at + 2 + seg.length;
    // Splits a segment that holds several tables, so files compare equal whether tables share a
    // segment or have one each.
    while (p < end) {
      // One id byte and 64 one-byte values, which holds for 8-bit quantiser tables only.
      std::size_t n = 65;
      if (marker == 0xC4) {
        n = 17;
        // The 16 counts after the id byte add up to the number of symbols: the standard DC table
        // has 12, so n becomes 17 + 12 = 29.
        for (int i = 0; i < 16; ++i) n += b[p + 1 + i];
      }
      out.emplace_back(b.begin() + p, b.begin() + p + n);
      p += n;
    }
  }
  return out;
}

std::string cjpegTo(int quality, const std::string& ppm) {
  char name[32];
  std::snprintf(name, sizeof name, "q%d.jpg", quality);
  const std::string out = qvtest::scratchPath(name);
  char q[16];
  std::snprintf(q, sizeof q, "%d", quality);
  // The baseline switch limits quantisers to 255, so cjpeg's tables stay 8-bit at low qualities,
  // as the writer's do and as the 65-byte step in tablesOf needs.
  std::string cmd = "cjpeg -baseline -quality ";
  cmd.append(q).append(" '").append(ppm).append("' > '").append(out).append("'");
  // An empty path stands for a failed run; the caller checks it before reading.
  return std::system(cmd.c_str()) == 0 ? out : std::string();
}

TEST(JpegWriterOracle, QualityTablesAndStandardHuffmanTablesEqualCjpegs) {
  if (std::system("cjpeg -version </dev/null >/dev/null 2>&1") != 0) QV_MISSING_ORACLE("no cjpeg");
  const std::string ppm = qvtest::scratchPath("tiny.ppm");
  Bytes p = {'P', '6', '\n', '8', ' ', '8', '\n', '2', '5', '5', '\n'};
  // 8 * 8 pixels of three bytes. The content is arbitrary, because the tables compared depend on
  // the quality and not on the picture.
  for (int i = 0; i < 192; ++i) p.push_back(std::uint8_t(i * 37));
  qvtest::writeFile(ppm, p);
  for (int q = 1; q <= 100; ++q) {
    SCOPED_TRACE(q);
    const std::string path = cjpegTo(q, ppm);
    ASSERT_FALSE(path.empty());
    const Bytes theirs = qvtest::readFile(path);
    enctest::Encoder enc;
    ASSERT_EQ(enc.configure(8, 8, q, 0x221111), QVB_OK);
    DRESULT r;
    const Bytes ours = writeHeader(enc.h(), nullptr, nullptr, &r);
    ASSERT_EQ(r, QVB_OK);
    EXPECT_EQ(tablesOf(ours, 0xDB), tablesOf(theirs, 0xDB));
    // The standard Huffman tables do not vary with quality, so one comparison is enough.
    if (q == 75) EXPECT_EQ(tablesOf(ours, 0xC4), tablesOf(theirs, 0xC4)) << "standard Huffman tables";
  }
}

}  // namespace
