// The progressive-to-baseline transcode, against libjpeg-turbo: the
// re-encoded segments, joined bit for bit into one baseline file with the
// decoder's new header, must give libjpeg-turbo exactly the coefficients of
// the progressive original. The index is checked on the way: every MCU's
// stored offset is where a Huffman skip of the previous MCU lands, every
// stored length is the skip distance, DC entries follow the coefficients,
// and the segment buffers have the promised shapes. Last, the regions of
// a transcoded picture equal those of its baseline twin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lojpeg_test_support.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_transcode.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/jpeg_oracle.h"

namespace {

using namespace qvtest;

// Writes bits MSB first with 0x00 stuffed after every 0xFF.
class StuffingWriter {
 public:
  void bit(int b) {
    acc_ = std::uint8_t(acc_ << 1 | b);
    if (++n_ == 8) {
      out.push_back(acc_);
      if (acc_ == 0xFF) out.push_back(0);
      n_ = 0;
      acc_ = 0;
    }
  }
  void padOnes() {
    while (n_) bit(1);
  }
  std::vector<std::uint8_t> out;

 private:
  std::uint8_t acc_ = 0;
  int n_ = 0;
};

std::uint32_t readerBit(const inputStream* r) {
  return r->base * 8u + qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count);
}

struct Transcoded {
  std::vector<std::uint8_t> jpeg;  // header + joined segments + EOI
  std::size_t badOffsets = 0, badLengths = 0, badShapes = 0;
};

// Walks every segment MCU by MCU through the decoder's own seek and skip,
// and joins the segments' unstuffed bits into one baseline scan.
Transcoded join(LojpegDecoder* d) {
  Transcoded t;
  DTBuffer buf{0, nullptr};
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&buf, 0, &s), QVB_OK);
  EXPECT_EQ(qvbjpeg_outputHeader(s, d->base.header, nullptr, nullptr), QVB_OK);
  std::uint32_t written = 0;
  dtstream_tell(s, &written);
  t.jpeg.assign(buf.data, buf.data + written);
  dtstream_destroy(s);
  oslmem_free(buf.data);

  StuffingWriter w;
  inputStream* r = &d->base.reader;
  const std::uint32_t units = d->base.blocksPerMcu;
  for (std::uint32_t i = 0; i < d->segmentCount; ++i) {
    const LojpegSegment& seg = d->segments[i];
    const bool last = i + 1 == d->segmentCount;
    if (!seg.data || seg.position != 0 || (!last && seg.length != LOJPEG_TRANSCODE_FULL_BYTES) ||
        (i > 0 && seg.firstMcu != d->segments[i - 1].lastMcu + 1))
      ++t.badShapes;
    std::uint32_t end = 0;
    for (std::uint32_t m = seg.firstMcu; m <= seg.lastMcu; ++m) {
      if (lojpeg_seekToMcu(d, m) != QVB_OK) return t;
      const std::uint32_t at = readerBit(r);
      if ((m == seg.firstMcu ? at != 0 : at != end) || d->mcuOffsets[m] >= LOJPEG_TRANSCODE_SEGMENT_BITS)
        ++t.badOffsets;
      for (std::uint32_t u = 0; u < units; ++u) {
        const std::uint32_t bits = lojpeg_skipDataUnit(r, d->dataUnitComponents[u]);
        const std::uint8_t stored = d->lengths[std::size_t(m) * units + u];
        if (stored != 0 ? stored != bits : bits < 256) ++t.badLengths;
      }
      end = readerBit(r);
    }
    // The raw bits [0, end) of the segment, stuffing bytes dropped.
    for (std::uint32_t p = 0; p < end; ++p) {
      const std::uint32_t k = p >> 3;
      if (k > 0 && seg.data[k - 1] == 0xFF && seg.data[k] == 0) continue;
      w.bit((seg.data[k] >> (7 - (p & 7))) & 1);
    }
  }
  w.padOnes();
  t.jpeg.insert(t.jpeg.end(), w.out.begin(), w.out.end());
  t.jpeg.push_back(0xFF);
  t.jpeg.push_back(0xD9);
  return t;
}

// DC entries from the oracle's coefficients of the progressive original.
std::size_t badDcEntries(const LojpegDecoder* d, const std::vector<OracleCoefficients>& oc) {
  std::size_t bad = 0;
  const std::uint32_t count = d->base.header->componentCount;
  std::uint32_t du = 0;
  for (std::uint32_t my = 0; my < d->base.mcuRows; ++my)
    for (std::uint32_t mx = 0; mx < d->base.mcusPerRow; ++mx)
      for (std::uint32_t c = 0; c < count; ++c) {
        const std::uint32_t H = count == 1 ? 1 : d->base.hSampling[c], V = count == 1 ? 1 : d->base.vSampling[c];
        for (std::uint32_t v = 0; v < V; ++v)
          for (std::uint32_t h = 0; h < H; ++h, ++du) {
            const std::size_t row = my * V + v, col = mx * H + h;
            if (row >= std::size_t(oc[c].blocksHigh) || col >= std::size_t(oc[c].blocksWide)) continue;
            const int coef0 = oc[c].coef[(row * oc[c].blocksWide + col) * 64];
            int e = coef0 * oc[c].quant[0] + 1028;
            e = e < 0 ? 0 : e > 2047 ? 2047 : e;
            if (d->dcValues[du] != e) ++bad;
          }
      }
  return bad;
}

void expectSameCoefficients(const std::vector<OracleCoefficients>& a, const std::vector<OracleCoefficients>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t c = 0; c < a.size(); ++c) {
    EXPECT_EQ(a[c].blocksWide, b[c].blocksWide) << c;
    EXPECT_EQ(a[c].blocksHigh, b[c].blocksHigh) << c;
    EXPECT_EQ(0, std::memcmp(a[c].quant, b[c].quant, 64)) << c;
    EXPECT_TRUE(a[c].coef == b[c].coef) << "component " << c;
  }
}

class TranscodeCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(TranscodeCorpus, BaselineDataGivesTheOracleTheProgressiveCoefficients) {
  QV_REQUIRE_FIXTURES(GetParam().c_str());
  FixtureDecoder f(GetParam());
  ASSERT_EQ(f.result, QVB_OK);
  LojpegDecoder* d = f.decoder;
  EXPECT_EQ(lojpeg_getDecoderMcuSize(d), 0u);
  ASSERT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_OK);
  ASSERT_TRUE(lojpeg_isDecoderPrepared(d));
  EXPECT_EQ(lojpeg_getDecoderMcuSize(d), d->base.blocksPerMcu * 64u);
  EXPECT_EQ(d->prefetch, 1u);
  // Prepared stays prepared.
  EXPECT_EQ(lojpeg_startPrepareDecoder(d), QVB_OK);
  EXPECT_EQ(lojpeg_iterPrepareDecoder(d, nullptr), QVB_DONE);
  EXPECT_EQ(lojpeg_progressiveTranscode(d), QVB_OK);
  ASSERT_TRUE(lojpeg_isDecoderPrepared(d));

  const auto original = oracleCoefficients(f.bytes);
  ASSERT_FALSE(original.empty());
  const Transcoded t = join(d);
  EXPECT_EQ(t.badShapes, 0u);
  EXPECT_EQ(t.badOffsets, 0u);
  EXPECT_EQ(t.badLengths, 0u);
  EXPECT_EQ(badDcEntries(d, original), 0u);
  const auto rewritten = oracleCoefficients(t.jpeg);
  ASSERT_FALSE(rewritten.empty()) << "libjpeg-turbo refuses the joined baseline data";
  expectSameCoefficients(rewritten, original);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TranscodeCorpus,
                         ::testing::Values("prog420.jpg", "prog444.jpg", "prog422.jpg", "prog_grey.jpg",
                                           "prog_refine.jpg", "prog_single.jpg", "prog_restart.jpg",
                                           "prog_cjpeg.jpg", "prog_odd.jpg", "prog_s41.jpg", "prog_big.jpg",
                                           "prog_big_restart.jpg"),
                         [](const auto& info) {
                           std::string s = info.param.substr(0, info.param.size() - 4);
                           for (char& ch : s)
                             if (ch == '-' || ch == '.') ch = '_';
                           return s;
                         });

// The baseline twin jpegtran writes (standard tables, no restart markers)
// holds the very bits of the re-encoding: its entropy data equals the
// joined segments, and lojpeg's index of it has the same DC entries as the
// transcode's.
class TwinCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(TwinCorpus, BaselineTwinHasTheSameBitsAndDcTables) {
  const std::string twin = "twin_" + GetParam();
  QV_REQUIRE_FIXTURES(GetParam().c_str(), twin.c_str());
  FixtureDecoder p(GetParam()), b(twin);
  ASSERT_EQ(p.result, QVB_OK);
  ASSERT_EQ(b.result, QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(p.decoder, nullptr), QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(b.decoder, nullptr), QVB_OK);
  ASSERT_EQ(p.decoder->dataUnitCount, b.decoder->dataUnitCount);
  EXPECT_EQ(0, std::memcmp(p.decoder->dcValues, b.decoder->dcValues, p.decoder->dataUnitCount * 2u));
  // Lengths agree but for stuffing bytes near a unit's end: the writer
  // counts a stuffing byte with the unit that wrote the 0xFF, the reader's
  // offset with whichever unit had the byte loaded (it reads ahead).
  std::size_t otherLengths = 0;
  for (std::uint32_t u = 0; u < p.decoder->dataUnitCount; ++u) {
    const int diff = int(p.decoder->lengths[u]) - int(b.decoder->lengths[u]);
    const int a = p.decoder->lengths[u], c = b.decoder->lengths[u];
    const bool pastByte = (a == 0 && c >= 248) || (c == 0 && a >= 248);  // 256 and more store 0
    if (diff % 8 != 0 && !pastByte) ++otherLengths;
  }
  EXPECT_EQ(otherLengths, 0u);
  const Transcoded t = join(p.decoder);
  const std::uint32_t first = qvbjpeg_getFirstMCUPos(b.decoder->base.header);
  ASSERT_GT(b.bytes.size(), first + 2u);
  const std::vector<std::uint8_t> twinData(b.bytes.begin() + first, b.bytes.end() - 2);
  const std::size_t ours = t.jpeg.size() - 2;
  ASSERT_GE(ours, twinData.size());
  EXPECT_TRUE(std::equal(twinData.begin(), twinData.end(), t.jpeg.end() - 2 - twinData.size()))
      << "entropy data differs from the twin's";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TwinCorpus,
                         ::testing::Values("prog420.jpg", "prog422.jpg", "prog444.jpg", "prog_grey.jpg",
                                           "prog_refine.jpg", "prog_restart.jpg", "prog_odd.jpg", "prog_big.jpg"),
                         [](const auto& info) { return info.param.substr(0, info.param.size() - 4); });

// The region (x, y, w, h) at the scale as ARGB over a canvas of guard bytes.
std::vector<std::uint8_t> argbRegion(LojpegDecoder* d, DTRect rc, std::uint32_t scale, DRESULT* r) {
  std::vector<std::uint8_t> px(std::size_t(rc.width) * rc.height * 4, 0xA5);
  DTBitmap b{};
  b.mode = std::int32_t(LOJPEG_MODE_ARGB8888);
  b.width = rc.width;
  b.height = rc.height;
  b.plane[0].stride = std::uint32_t(rc.width * 4);
  b.plane[0].data = px.data();
  *r = lojpeg_getRegionScaledClipped(d, &rc, scale, &b);
  return px;
}

// Same coefficients, same pixels: the transcoded progressive picture and
// its baseline twin give byte-equal ARGB regions at every scale, for the
// whole picture and for seeded rectangles (partial MCUs, negative origins,
// past the edge). This reaches what the bit-level checks above cannot: the
// region decoder's seeks into the transcode's segments and its DC entries.
class TwinRegions : public ::testing::TestWithParam<std::string> {};

TEST_P(TwinRegions, TranscodedRegionsEqualTheBaselineTwinsAtEveryScale) {
  const std::string twin = "twin_" + GetParam();
  QV_REQUIRE_FIXTURES(GetParam().c_str(), twin.c_str());
  FixtureDecoder p(GetParam()), b(twin);
  ASSERT_EQ(p.result, QVB_OK);
  ASSERT_EQ(b.result, QVB_OK);
  for (FixtureDecoder* f : {&p, &b}) {
    ASSERT_EQ(lojpeg_prepareDecoder(f->decoder, nullptr), QVB_OK);
    ASSERT_EQ(lojpeg_setCacheSize(f->decoder, 64, 1), QVB_OK);
  }
  const int w = int(p.decoder->base.header->width), h = int(p.decoder->base.header->height);
  ASSERT_EQ(w, int(b.decoder->base.header->width));
  ASSERT_EQ(h, int(b.decoder->base.header->height));
  for (std::uint32_t s : {1u, 2u, 4u, 8u}) {
    SCOPED_TRACE("scale " + std::to_string(s));
    const int sw = int((std::uint32_t(w) + s - 1) / s), sh = int((std::uint32_t(h) + s - 1) / s);
    std::mt19937 rng{s * 97u + std::uint32_t(w)};
    std::vector<DTRect> rects = {{0, 0, sw, sh}, {-5, -3, 17, 11}, {sw - 1, sh - 1, 1, 1}, {sw - 9, sh - 6, 14, 9}};
    for (int k = 0; k < 20; ++k)
      rects.push_back({int(rng() % std::uint32_t(sw + 8)) - 6, int(rng() % std::uint32_t(sh + 8)) - 6,
                       1 + int(rng() % 48), 1 + int(rng() % 32)});
    for (const DTRect& rc : rects) {
      DRESULT rp = QVB_E_BAD_ARG, rb = QVB_E_BAD_ARG;
      const auto ours = argbRegion(p.decoder, rc, s, &rp);
      const auto theirs = argbRegion(b.decoder, rc, s, &rb);
      ASSERT_EQ(rp, QVB_OK);
      ASSERT_EQ(rb, QVB_OK);
      std::size_t first = 0;
      while (first < ours.size() && ours[first] == theirs[first]) ++first;
      ASSERT_EQ(first, ours.size()) << "rect " << rc.x << "," << rc.y << " " << rc.width << "x" << rc.height
                                    << ": first difference at pixel " << first / 4;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TwinRegions,
                         ::testing::Values("prog420.jpg", "prog422.jpg", "prog_grey.jpg", "prog_refine.jpg",
                                           "prog_odd.jpg", "prog_big.jpg"),
                         [](const auto& info) { return info.param.substr(0, info.param.size() - 4); });

TEST(Transcode, ManySegmentsAndOneSegmentEndTheirBuffersAsPromised) {
  QV_REQUIRE_FIXTURES("prog_big.jpg", "prog_odd.jpg");
  {
    FixtureDecoder f("prog_big.jpg");
    ASSERT_EQ(f.result, QVB_OK);
    ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
    EXPECT_GT(f.decoder->segmentCount, 3u);
    EXPECT_EQ(f.decoder->segments[f.decoder->segmentCount - 1].lastMcu, f.decoder->mcuCount - 1);
  }
  FixtureDecoder f("prog_odd.jpg");
  ASSERT_EQ(f.result, QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
  ASSERT_EQ(f.decoder->segmentCount, 1u);
  EXPECT_EQ(f.decoder->segments[0].firstMcu, 0u);
  EXPECT_EQ(f.decoder->segments[0].lastMcu, f.decoder->mcuCount - 1);
  EXPECT_EQ(f.decoder->mcuOffsets[0], 0u);
}

TEST(Transcode, StepsAreOneRowEachAndTheWholeCallMatchesThem) {
  QV_REQUIRE_FIXTURES("prog420.jpg");
  FixtureDecoder stepped("prog420.jpg"), whole("prog420.jpg");
  ASSERT_EQ(stepped.result, QVB_OK);
  ASSERT_EQ(whole.result, QVB_OK);
  LojpegDecoder* d = stepped.decoder;
  ASSERT_EQ(lojpeg_startPrepareDecoder(d), QVB_OK);
  DRESULT r;
  std::uint32_t steps = 0;
  while ((r = lojpeg_iterPrepareDecoder(d, nullptr)) == QVB_OK) ++steps;
  ASSERT_EQ(r, QVB_DONE);
  EXPECT_GE(steps, d->base.mcuRows);
  EXPECT_EQ(d->transcodePending, 0u);
  ASSERT_EQ(lojpeg_progressiveTranscode(whole.decoder), QVB_OK);
  EXPECT_EQ(whole.decoder->transcodePending, 0u);
  EXPECT_TRUE(lojpeg_isDecoderPrepared(whole.decoder));
  ASSERT_EQ(d->mcuCount, whole.decoder->mcuCount);
  ASSERT_EQ(d->segmentCount, whole.decoder->segmentCount);
  EXPECT_EQ(0, std::memcmp(d->mcuOffsets, whole.decoder->mcuOffsets, d->mcuCount * 2u));
  EXPECT_EQ(0, std::memcmp(d->dcValues, whole.decoder->dcValues, d->dataUnitCount * 2u));
  EXPECT_EQ(0, std::memcmp(d->lengths, whole.decoder->lengths, d->dataUnitCount));
  // A second whole transcode does nothing.
  EXPECT_EQ(lojpeg_progressiveTranscode(whole.decoder), QVB_OK);
}

// The index and segment bytes of a transcoded decoder.
struct Tables {
  std::vector<std::uint16_t> offsets;
  std::vector<std::int16_t> dc;
  std::vector<std::uint8_t> lengths;
  std::vector<std::vector<std::uint8_t>> segments;
  bool operator==(const Tables&) const = default;
};

Tables tablesOf(const LojpegDecoder* d) {
  Tables t;
  t.offsets.assign(d->mcuOffsets, d->mcuOffsets + d->mcuCount);
  t.dc.assign(d->dcValues, d->dcValues + d->dataUnitCount);
  t.lengths.assign(d->lengths, d->lengths + d->dataUnitCount);
  for (std::uint32_t i = 0; i < d->segmentCount; ++i) {
    const LojpegSegment& s = d->segments[i];
    t.segments.emplace_back(s.data, s.data + s.length);
    t.segments.back().push_back(std::uint8_t(s.firstMcu));
    t.segments.back().push_back(std::uint8_t(s.lastMcu));
  }
  return t;
}

// Through a chunk stream (no seeking): the header bytes in one piece, the
// decoder made over them, then the rest in pieces of `piece` bytes.
Tables transcodeChunked(const std::vector<std::uint8_t>& bytes, std::uint32_t piece, std::uint32_t* moreData) {
  Tables t;
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createChunkStream(&s), QVB_OK);
  qvbjpegHeader* h = nullptr;
  {
    ByteStream whole(bytes);
    EXPECT_EQ(qvbjpeg_createHeader(&h), QVB_OK);
    EXPECT_EQ(qvbjpeg_parseHeader(whole.get(), h, 0), QVB_OK);
  }
  const std::uint32_t first = qvbjpeg_getFirstMCUPos(h);
  qvbjpeg_destroyHeader(h);
  std::size_t at = first;
  DTBuffer head{first, const_cast<std::uint8_t*>(bytes.data())};
  EXPECT_EQ(dtstream_addChunk(s, &head), QVB_OK);
  LojpegDecoder* d = nullptr;
  EXPECT_EQ(lojpeg_createDecoder(s, nullptr, 0, &d), QVB_OK);
  if (!d) {
    dtstream_destroy(s);
    return t;
  }
  DRESULT r = lojpeg_startPrepareDecoder(d);
  *moreData = 0;
  for (std::uint32_t guard = 0; r == QVB_OK || r == QVB_E_STREAM_MORE_DATA; ++guard) {
    if (guard > 50u * 1000u * 1000u) break;
    r = lojpeg_iterPrepareDecoder(d, nullptr);
    if (r != QVB_E_STREAM_MORE_DATA) continue;
    ++*moreData;
    if (at < bytes.size()) {
      const std::size_t n = std::min<std::size_t>(piece, bytes.size() - at);
      DTBuffer next{std::uint32_t(n), const_cast<std::uint8_t*>(bytes.data() + at)};
      if (dtstream_addChunk(s, &next) != QVB_OK) break;
      at += n;
    } else {
      dtstream_endData(s);
    }
  }
  EXPECT_EQ(r, QVB_DONE) << "piece " << piece;
  if (r == QVB_DONE) t = tablesOf(d);
  lojpeg_destroyDecoder(d);
  dtstream_destroy(s);
  return t;
}

TEST(Transcode, ChunkFedOneByteOrFourKibibytesGivesTheWholeReadsTables) {
  QV_REQUIRE_FIXTURES("prog_refine.jpg", "prog_restart.jpg");
  for (const char* name : {"prog_refine.jpg", "prog_restart.jpg"}) {
    SCOPED_TRACE(name);
    FixtureDecoder f(name);
    ASSERT_EQ(f.result, QVB_OK);
    ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
    const Tables whole = tablesOf(f.decoder);
    std::uint32_t more = 0;
    EXPECT_TRUE(transcodeChunked(f.bytes, 1, &more) == whole) << "one byte at a time";
    EXPECT_GT(more, 100u);
    EXPECT_TRUE(transcodeChunked(f.bytes, 4096, &more) == whole) << "4 KiB pieces";
    EXPECT_GT(more, 0u);
  }
}

// A file cut inside its scans: what the stored scans hold is transcoded,
// and the joined baseline data still reads as a picture.
TEST(Transcode, FileCutInsideItsScansTranscodesWhatItHolds) {
  QV_REQUIRE_FIXTURES("prog420.jpg");
  auto bytes = fixture("prog420.jpg");
  bytes.resize(bytes.size() * 2 / 3);
  ByteStream s(bytes);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(s.get(), nullptr, 0, &d), QVB_OK);
  EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_OK);
  EXPECT_TRUE(lojpeg_isDecoderPrepared(d));
  const Transcoded t = join(d);
  EXPECT_EQ(t.badOffsets + t.badLengths + t.badShapes, 0u);
  EXPECT_FALSE(oracleCoefficients(t.jpeg).empty());
  lojpeg_destroyDecoder(d);
}

// Every scan of a progressive file told Al = 13: coefficients far beyond
// what baseline codes (AC past +-1,023, DC differences past +-2,047). The
// transcode clamps them and the re-encoding stays readable.
TEST(Transcode, HostileShiftsAreClampedAndStayDecodable) {
  QV_REQUIRE_FIXTURES("prog_single.jpg");
  auto bytes = fixture("prog_single.jpg");
  std::size_t patched = 0;
  for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] != 0xFF || bytes[i + 1] != 0xDA) continue;
    const std::size_t ns = bytes[i + 4];
    const std::size_t ahal = i + 5 + 2 * ns + 2;
    if (ahal >= bytes.size()) break;
    bytes[ahal] = 0x0D;
    ++patched;
  }
  ASSERT_GT(patched, 3u);
  ByteStream s(bytes);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(s.get(), nullptr, 0, &d), QVB_OK);
  EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_OK);
  if (lojpeg_isDecoderPrepared(d)) {
    const Transcoded t = join(d);
    EXPECT_EQ(t.badOffsets + t.badLengths + t.badShapes, 0u);
    EXPECT_FALSE(oracleCoefficients(t.jpeg).empty());
    for (std::uint32_t u = 0; u < d->dataUnitCount; ++u) {
      EXPECT_GE(d->dcValues[u], 0);
      EXPECT_LE(d->dcValues[u], 2047);
    }
  }
  lojpeg_destroyDecoder(d);
}

// The whole-call transcode cannot wait for data: a stream short of it ends
// the transcode with 14, and that answer stays.
TEST(Transcode, WholeCallOnAStreamShortOfDataFailsForGood) {
  QV_REQUIRE_FIXTURES("prog420.jpg");
  const auto bytes = fixture("prog420.jpg");
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&s), QVB_OK);
  DTBuffer half{std::uint32_t(bytes.size() / 2), const_cast<std::uint8_t*>(bytes.data())};
  ASSERT_EQ(dtstream_addChunk(s, &half), QVB_OK);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(s, nullptr, 0, &d), QVB_OK);
  EXPECT_EQ(lojpeg_progressiveTranscode(d), QVB_E_UNSUPPORTED_CODING);
  EXPECT_EQ(d->transcodePending, 0u);
  EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_E_UNSUPPORTED_CODING);
  EXPECT_EQ(lojpeg_progressiveIterateTranscode(d), QVB_E_UNSUPPORTED_CODING);
  EXPECT_EQ(lojpeg_progressiveTranscode(d), QVB_E_UNSUPPORTED_CODING);
  EXPECT_FALSE(lojpeg_isDecoderPrepared(d));
  lojpeg_destroyDecoder(d);
  dtstream_destroy(s);
}

TEST(Transcode, BaselineDecoderIsLeftAlone) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  FixtureDecoder f("base420.jpg");
  ASSERT_EQ(f.result, QVB_OK);
  EXPECT_EQ(lojpeg_progressiveTranscode(f.decoder), QVB_OK);
  EXPECT_EQ(f.decoder->state, LOJPEG_STATE_HEADER);
  EXPECT_EQ(lojpeg_progressiveIterateTranscode(f.decoder), QVB_E_WRONG_STATE);
  EXPECT_EQ(lojpeg_progressiveTranscode(nullptr), QVB_E_BAD_ARG);
  lojpeg_destroyTranscodeContext(nullptr);
}

// A failed transcode answers its code again and never claims an index.
TEST(Transcode, AllocationFailuresAreStickyAndLeakNothing) {
  QV_REQUIRE_FIXTURES("prog_refine.jpg");
  const auto bytes = fixture("prog_refine.jpg");
  allocFailSweep([&]() -> DRESULT {
    ByteStream s(bytes);
    if (s.result() != QVB_OK) return s.result();
    LojpegDecoder* d = nullptr;
    DRESULT r = lojpeg_createDecoder(s.get(), nullptr, 0, &d);
    if (r != QVB_OK) return r;
    r = lojpeg_prepareDecoder(d, nullptr);
    if (r != QVB_OK) {
      EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), r);
      EXPECT_EQ(lojpeg_startPrepareDecoder(d), r);
      EXPECT_EQ(lojpeg_iterPrepareDecoder(d, nullptr), r);
      EXPECT_FALSE(lojpeg_isDecoderPrepared(d));
    }
    lojpeg_destroyDecoder(d);
    return r;
  });
}

// Destroy, or abort and destroy, after every number of steps.
TEST(Transcode, DestroyOrAbortAfterAnyStepLeaksNothing) {
  QV_REQUIRE_FIXTURES("prog420.jpg");
  const auto bytes = fixture("prog420.jpg");
  {
    // What the first decoder made once for all (shared tables) is no leak.
    FixtureDecoder warm("prog420.jpg");
    ASSERT_EQ(lojpeg_prepareDecoder(warm.decoder, nullptr), QVB_OK);
  }
  LeakCheck leaks;
  std::uint32_t total = 0;
  for (std::uint32_t stop = 0;; ++stop) {
    for (bool abort : {false, true}) {
      ByteStream s(bytes);
      LojpegDecoder* d = nullptr;
      ASSERT_EQ(lojpeg_createDecoder(s.get(), nullptr, 0, &d), QVB_OK);
      ASSERT_EQ(lojpeg_startPrepareDecoder(d), QVB_OK);
      DRESULT r = QVB_OK;
      std::uint32_t n = 0;
      while (n < stop && (r = lojpeg_iterPrepareDecoder(d, nullptr)) == QVB_OK) ++n;
      total = n;
      if (abort) {
        lojpeg_abortPrepareDecoder(d);
        if (r == QVB_OK) {
          // Abandoned work starts again from the first scan.
          EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_OK);
          EXPECT_TRUE(lojpeg_isDecoderPrepared(d));
        }
      }
      lojpeg_destroyDecoder(d);
    }
    if (total < stop) break;
  }
  EXPECT_GT(total, 2u);
}

}  // namespace
