// Index building and seeking of the random-access decoder, against two
// independent references: libjpeg-turbo's coefficients (every DC entry must
// be clamp(coef0 * q0 + 1028, 0, 2047)) and a plain bit-by-bit Huffman walk
// of the entropy data written here (MCU start positions, data-unit lengths,
// restart markers). The corpus crosses qualities, samplings, restart
// intervals and sizes up to pictures of several segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lojpeg_test_support.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "support/alloc_sweep.h"
#include "support/jpeg_oracle.h"
#include "support/jpeg_scan.h"
#include "support/chunk_feed.h"
#include "support/starving_stream.h"

namespace {

using namespace qvtest;

// ---- Independent walk of the entropy-coded data --------------------------------

struct Walk {
  // Taken after any restart marker has been passed, so mcuStart[m] equals mcuEnd[m - 1] except
  // where a marker and its padding lie between the two.
  std::vector<std::uint64_t> mcuStart;  // stream bit positions (stuffed bytes counted)
  std::vector<std::uint64_t> mcuEnd;    // end of the MCU's last data unit
  // Kept at full width here. The index under test has one byte per unit, so the comparison maps
  // anything above 255 to 0.
  std::vector<std::uint32_t> length;    // per data unit, bits
  std::vector<std::int16_t> dc;         // per data unit, clamped predictor
  std::uint32_t unitsPerMcu = 0;
};

// Reads the file bit by bit, highest bit first, sharing no code with the decoder under test.
// Between calls b_ is 0 to 7 and i_ never rests on a stuffed zero byte, because advanceByte steps
// over it together with its 0xFF.
class BitWalker {
 public:
  BitWalker(const std::vector<std::uint8_t>& f, std::size_t start) : f_(f), i_(start) {}
  // Example: at i_ = 10, b_ = 7 inside an 0xFF byte this gives 87. The next bit() moves to i_ =
  // 12, so it gives 96 and the stuffed byte is counted with the unit that read the 0xFF.
  std::uint64_t pos() const { return std::uint64_t(i_) * 8 + b_; }
  int bit() {
    // Past the end the bits read as 0 while the position still advances, so a walk over short data
    // ends instead of reading out of range.
    const int v = i_ < f_.size() ? (f_[i_] >> (7 - b_)) & 1 : 0;
    if (++b_ == 8) advanceByte();
    return v;
  }
  int bits(int n) {
    int v = 0;
    while (n--) v = v << 1 | bit();
    return v;
  }
  // Canonical Huffman decoding straight from the DHT layout: 16 counts, then the symbols. first is
  // the lowest code of the current length and index the number of symbols with shorter codes. With
  // counts 0, 1, 5 the code 00 gives symbol 0. For 010, length 3 starts at first = (0 + 1) << 1 =
  // 2 and index = 1, so code 2 gives symbol 1.
  int symbol(const std::vector<std::uint8_t>& t) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 16; ++len) {
      code = code << 1 | bit();
      const int count = t[std::size_t(len - 1)];
      if (code - first < count) return t[std::size_t(16 + index + code - first)];
      index += count;
      first = (first + count) << 1;
    }
    // No code of up to 16 bits matched. In an AC table the 0 then acts as end of block, which
    // stops the caller's loop.
    return 0;
  }
  void restart() {
    // With b_ at 0 the last bit() has already left its byte, so advancing again would lose a byte.
    // Otherwise the padding bits are dropped by moving to the next byte.
    if (b_) {
      b_ = 0;
      advanceByte();
    }
    // Steps over the two marker bytes without checking that they are a restart marker; a misplaced
    // one shows up as wrong positions afterwards.
    i_ += 2;
  }

 private:
  void advanceByte() {
    b_ = 0;
    i_ += (i_ < f_.size() && f_[i_] == 0xFF) ? 2 : 1;
  }
  // Held by reference, so the file bytes must outlive the walker.
  const std::vector<std::uint8_t>& f_;
  std::size_t i_;
  int b_ = 0;
};

// JPEG's signed value of n raw bits: a leading 0 bit means negative. For n = 3, v = 5 stays 5 and
// v = 2 becomes 2 - 8 + 1 = -5. The n == 0 case comes first because the shift by n - 1 would be
// undefined.
int extend(int v, int n) { return n == 0 ? 0 : v < (1 << (n - 1)) ? v - (1 << n) + 1 : v; }

// q0 influences only the dc values. Tests that need just positions and lengths pass ones and must
// not compare w.dc.
Walk walkEntropy(const std::vector<std::uint8_t>& f, const BaselineScan& s, const std::vector<int>& q0) {
  Walk w;
  const int n = int(s.comps.size());
  int hmax = 1, vmax = 1;
  std::vector<int> unitComp;
  for (const auto& c : s.comps) hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
  // A scan with a single component is not interleaved: its MCU is one block whatever sampling
  // factors the header gives.
  if (n == 1) hmax = vmax = 1;
  // Component of each data unit in coding order; 4:2:0 gives 0, 0, 0, 0, 1, 2.
  for (int c = 0; c < n; ++c)
    for (int k = 0; k < (n == 1 ? 1 : s.comps[std::size_t(c)].h * s.comps[std::size_t(c)].v); ++k) unitComp.push_back(c);
  // Partial MCUs at the right and bottom edges count as whole ones: 17 samples at hmax 2 give (17
  // + 15) / 16 = 2 MCUs across.
  const std::uint32_t mcus = std::uint32_t((s.width + 8 * hmax - 1) / (8 * hmax)) *
                             std::uint32_t((s.height + 8 * vmax - 1) / (8 * vmax));
  w.unitsPerMcu = std::uint32_t(unitComp.size());
  BitWalker r(f, s.dataStart);
  std::vector<int> pred(std::size_t(n), 1028);
  for (std::uint32_t m = 0; m < mcus; ++m) {
    w.mcuStart.push_back(r.pos());
    for (int c : unitComp) {
      const ScanComponent& sc = s.comps[std::size_t(c)];
      const std::uint64_t start = r.pos();
      const int cat = r.symbol(s.dht[0][sc.dcTable]);
      // The running predictor is never clamped, only the stored copy is. From 2040, differences of
      // +20 and -30 must store 2047 and then 2030; clamping the predictor itself would give 2017.
      pred[std::size_t(c)] += q0[std::size_t(c)] * extend(r.bits(cat), cat);
      // The high four bits of rs are a run of zeros, the low four the size of the value that
      // follows. 0x23 reads 3 bits and advances k by 3; 0xF0 reads none and advances by 16. A
      // block filled up to k = 64 has no end-of-block code, hence the loop bound.
      for (int k = 1; k < 64;) {
        const int rs = r.symbol(s.dht[1][sc.acTable]);
        if (rs == 0) break;
        r.bits(rs & 15);
        k += (rs >> 4) + 1;
      }
      // Includes stuffed bytes the unit passes over, but no restart padding or marker, since
      // restart() runs only between MCUs.
      w.length.push_back(std::uint32_t(r.pos() - start));
      w.dc.push_back(std::int16_t(std::clamp(pred[std::size_t(c)], 0, 2047)));
    }
    w.mcuEnd.push_back(r.pos());
    // No marker is expected after the last MCU, even when it completes an interval.
    if (s.restartInterval && (m + 1) % std::uint32_t(s.restartInterval) == 0 && m + 1 < mcus) {
      r.restart();
      // DC prediction starts afresh after each marker, for every component.
      std::fill(pred.begin(), pred.end(), 1028);
    }
  }
  return w;
}

// First quantisation entry of each component, from the header.
std::vector<int> headerQ0(const std::vector<std::uint8_t>& bytes) {
  ParsedHeader h(bytes);
  std::vector<int> q0;
  // An unreadable header yields an empty list, which the caller's size check against the scan's
  // components turns into a test failure.
  if (!h.header) return q0;
  for (std::uint32_t c = 0; c < h.header->componentCount; ++c)
    q0.push_back(h.header->quantTables[h.header->quantSelector[c] & 3u][0]);
  return q0;
}

// Adds the reader's bit offset within its loaded data to the stream byte position of that data,
// which makes positions comparable across segments.
std::uint64_t absoluteBit(const inputStream* r) {
  return std::uint64_t(r->base) * 8 + qvbjpeg_huffmanUltraFastGetBitOffset(r->index, r->word, r->count);
}

// Both MCU bounds are inclusive. The result points into x.segments and is null for an MCU that no
// segment covers.
const LojpegSegment* segmentOf(const Index& x, std::uint32_t m) {
  for (const auto& s : x.segments)
    if (m >= s.firstMcu && m <= s.lastMcu) return &s;
  return nullptr;
}

std::vector<std::string> corpus() {
  return indexCorpus({"50", "95"}, {"r0", "r1", "r3B"}, {"8", "17", "1023"});
}

// Checks a complete index against libjpeg-turbo and the walk.
void checkAgainstReferences(const std::string& name, const std::vector<std::uint8_t>& bytes, const Index& x) {
  SCOPED_TRACE(name);
  const BaselineScan scan = parseBaseline(bytes);
  ASSERT_TRUE(scan.ok);
  const std::vector<int> q0 = headerQ0(bytes);
  ASSERT_EQ(q0.size(), scan.comps.size());
  const Walk w = walkEntropy(bytes, scan, q0);
  ASSERT_EQ(x.offsets.size(), w.mcuStart.size());
  ASSERT_EQ(x.lengths.size(), w.length.size());
  // covered counts data units, not MCUs.
  EXPECT_EQ(x.covered, w.length.size());
  EXPECT_EQ(x.dc.back(), 0);  // the spare entry

  // DC entries against the oracle's coefficients (padding blocks of
  // interleaved MCUs lie outside its arrays and are not compared).
  const auto coefs = oracleCoefficients(bytes);
  ASSERT_EQ(coefs.size(), scan.comps.size());
  const int n = int(coefs.size());
  int hmax = 1, vmax = 1;
  for (const auto& c : scan.comps) hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
  const std::uint32_t mcusX = std::uint32_t((scan.width + 8 * hmax - 1) / (8 * hmax));
  std::size_t mismatches = 0, compared = 0;
  std::uint32_t du = 0;
  for (std::uint32_t m = 0; m < x.offsets.size(); ++m) {
    // A one-component picture is walked block by block, so its row length is the component's width
    // in blocks instead of mcusX.
    const std::uint32_t mx = n == 1 ? m % std::uint32_t(coefs[0].blocksWide) : m % mcusX;
    const std::uint32_t my = n == 1 ? m / std::uint32_t(coefs[0].blocksWide) : m / mcusX;
    for (int c = 0; c < n; ++c) {
      const int h = n == 1 ? 1 : scan.comps[std::size_t(c)].h, v = n == 1 ? 1 : scan.comps[std::size_t(c)].v;
      // du advances in the loop header, so it stays in step with the tables even when a padding
      // block is skipped by the continue below.
      for (int k = 0; k < h * v; ++k, ++du) {
        // Maps unit k of the MCU to the component's block grid: with h = v = 2, unit 3 of the MCU
        // at mx = 1, my = 0 is block (3, 1).
        const int bx = int(mx) * h + k % h, by = int(my) * v + k / h;
        const auto& oc = coefs[std::size_t(c)];
        // A picture 17 samples wide has 3 luma blocks across, while its two 4:2:0 MCUs code 4. The
        // fourth exists only in the entropy data.
        if (bx >= oc.blocksWide || by >= oc.blocksHigh) continue;
        const int want = std::clamp(oc.coef[(std::size_t(by) * std::size_t(oc.blocksWide) + std::size_t(bx)) * 64] *
                                        oc.quant[0] + 1028, 0, 2047);
        ++compared;
        if (x.dc[du] != want) ++mismatches;
      }
    }
  }
  // Guards against passing without a single comparison, in case every block had been skipped as
  // padding.
  EXPECT_GT(compared, 0u);
  EXPECT_EQ(mismatches, 0u);

  // Positions and lengths against the walk.
  std::size_t badStart = 0, badLength = 0, badDc = 0;
  for (std::uint32_t m = 0; m < x.offsets.size(); ++m) {
    const LojpegSegment* s = segmentOf(x, m);
    ASSERT_NE(s, nullptr) << "MCU " << m;
    // Offsets are relative to the MCU's segment, so the absolute bit needs the segment's byte
    // position and its bitAdjust as well.
    if (std::uint64_t(s->position) * 8 + x.offsets[m] + s->bitAdjust != w.mcuStart[m]) ++badStart;
  }
  for (std::size_t u = 0; u < w.length.size(); ++u) {
    // A stored length is one byte, and 0 stands for a unit too long for it: 255 is stored as 255,
    // 256 as 0.
    if (x.lengths[u] != (w.length[u] <= 255 ? w.length[u] : 0)) ++badLength;
    // Unlike the oracle comparison, this one also covers the padding blocks.
    if (x.dc[u] != w.dc[u]) ++badDc;
  }
  EXPECT_EQ(badStart, 0u);
  EXPECT_EQ(badLength, 0u);
  EXPECT_EQ(badDc, 0u);

  // Segment invariants.
  ASSERT_FALSE(x.segments.empty());
  EXPECT_EQ(x.segments.front().firstMcu, 0u);
  EXPECT_EQ(x.segments.front().position, scan.dataStart);
  EXPECT_EQ(x.segments.back().lastMcu, x.offsets.size() - 1);
  for (std::size_t i = 0; i < x.segments.size(); ++i) {
    const LojpegSegment& s = x.segments[i];
    EXPECT_GT(s.length, 0u);
    EXPECT_LE(s.length, LOJPEG_SEGMENT_BYTES);
    EXPECT_LE(s.firstMcu, s.lastMcu);
    // The segment holds its last MCU's last bit.
    EXPECT_LE(w.mcuEnd[s.lastMcu], (std::uint64_t(s.position) + s.length) * 8);
    if (i + 1 == x.segments.size()) continue;
    const LojpegSegment& t = x.segments[i + 1];
    EXPECT_EQ(t.firstMcu, s.lastMcu + 1);
    const std::uint32_t end = s.position + s.length;
    // An MCU can end in the middle of a byte. The next segment then begins with that same byte, so
    // neighbours either touch or share exactly one byte.
    EXPECT_TRUE(t.position == end || t.position + 1 == end) << "segment " << i;
  }
  if (x.offsets.size() == 1) {
    EXPECT_EQ(x.segments.size(), 1u);
    EXPECT_EQ(x.offsets[0], 0u);
  }
}

class IndexCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(IndexCorpus, MatchesOracleAndWalkWithAndWithoutPrefetch) {
  QV_REQUIRE_FIXTURES(GetParam().c_str());
  const auto bytes = fixture(GetParam());
  const Index plain = prepareWhole(bytes, 0);
  ASSERT_EQ(plain.result, QVB_OK);
  checkAgainstReferences(GetParam(), bytes, plain);
  EXPECT_TRUE(prepareWhole(bytes, 1) == plain) << "prefetch changes the tables";
}

// Every MCU: a seek and a Huffman skip of its units land where the next
// MCU's seek lands, and every stored length is the skip distance.
TEST_P(IndexCorpus, SeekAndSkipLandOnTheNextMcu) {
  QV_REQUIRE_FIXTURES(GetParam().c_str());
  for (std::uint32_t prefetch : {0u, 1u}) {
    FixtureDecoder f(GetParam(), prefetch);
    ASSERT_EQ(f.result, QVB_OK);
    ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
    LojpegDecoder* d = f.decoder;
    inputStream* r = &d->base.reader;
    const std::uint32_t interval = d->base.header->restartInterval;
    std::size_t bad = 0;
    std::uint64_t expected = 0;
    for (std::uint32_t m = 0; m < d->mcuCount; ++m) {
      ASSERT_EQ(lojpeg_seekToMcu(d, m), QVB_OK) << m;
      const std::uint64_t at = absoluteBit(r);
      // MCU 0 has no predecessor to predict its position, so the check starts at m = 1.
      if (m > 0 && at != expected) ++bad;
      std::uint64_t p = at;
      for (std::uint32_t u = 0; u < d->base.blocksPerMcu; ++u) {
        // Decodes through the unit and returns the bits consumed. Their sum p is checked against
        // the reader's own position after the MCU, so a wrong return value cannot hide behind a
        // correct seek.
        const std::uint32_t bits = lojpeg_skipDataUnit(r, d->dataUnitComponents[u]);
        const std::uint8_t stored = d->lengths[m * d->base.blocksPerMcu + u];
        if (stored != 0 && stored != bits) ++bad;
        p += bits;
      }
      if (p != absoluteBit(r)) ++bad;
      // Rounds up to a whole byte and adds the 16 bits of the marker: p = 1003 becomes 1008, then
      // 1024.
      if (interval && (m + 1) % interval == 0) p = ((p + 7) & ~std::uint64_t(7)) + 16;
      expected = p;
    }
    EXPECT_EQ(bad, 0u) << "prefetch " << prefetch;
    EXPECT_EQ(lojpeg_seekToMcu(d, d->mcuCount - 1), QVB_OK);
    // The first number past the picture is an error of its own kind, distinct from the
    // QVB_E_NOT_READY given for an MCU that a cut file does not reach.
    EXPECT_EQ(lojpeg_seekToMcu(d, d->mcuCount), QVB_E_CORRUPT);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IndexCorpus, ::testing::ValuesIn(corpus()), corpusTestName);

// The step, cache and cut tests rely on this picture's size: it must take more than three
// preparation steps and fill at least five segments.
constexpr const char* kBig = "idx_q95_420_r0_1023.jpg";
constexpr const char* kBigRestart = "idx_q95_420_r1_1023.jpg";

// ---- Steps, abort, destroy, memory --------------------------------------------

TEST(IndexSteps, StepCountAbortAndRestartGiveTheSameTables) {
  QV_REQUIRE_FIXTURES(kBig);
  // Declared before the decoder, so it is destroyed after the decoder has released its memory.
  LeakCheck leaks;  // restarts free the abandoned scans' segment copies
  const auto bytes = fixture(kBig);
  const Index whole = prepareWhole(bytes, 1);
  ASSERT_EQ(whole.result, QVB_OK);
  FixtureDecoder f(kBig, 1);
  ASSERT_EQ(f.result, QVB_OK);
  LojpegDecoder* d = f.decoder;
  const std::uint32_t mcus = d->base.mcusPerRow * d->base.mcuRows;
  // The reported count is rounded down, while the steps really taken are rounded up: 4,097 MCUs
  // report 4 and take 5.
  EXPECT_EQ(lojpeg_getPrepareDecoderIterCount(d), mcus >> 10);
  const std::uint32_t steps = (mcus + 1023) / 1024;
  ASSERT_GT(steps, 3u);
  // Abort after step k, then prepare: the tables of an uninterrupted run.
  for (std::uint32_t k = 0; k < steps; ++k) {
    // From the second round on, this starts on a decoder whose previous scan was abandoned, which
    // has to work without recreating it.
    ASSERT_EQ(lojpeg_startPrepareDecoder(d), QVB_OK);
    EXPECT_FALSE(lojpeg_isDecoderPrepared(d));
    for (std::uint32_t i = 0; i < k; ++i) ASSERT_EQ(lojpeg_iterPrepareDecoder(d, nullptr), QVB_OK);
    lojpeg_abortPrepareDecoder(d);
    EXPECT_EQ(d->state, LOJPEG_STATE_ABANDONED);
    uint32_t at = 0;
    ASSERT_EQ(dtstream_tell(f.stream->get(), &at), QVB_OK);
    // The abort puts the stream back to the first entropy-coded byte; without that the next start
    // would scan from the middle of the data.
    EXPECT_EQ(at, d->imageDataPosition);
    lojpeg_abortPrepareDecoder(d);  // outside state 3: nothing
    EXPECT_EQ(d->state, LOJPEG_STATE_ABANDONED);
  }
  ASSERT_EQ(lojpeg_startPrepareDecoder(d), QVB_OK);
  std::uint32_t more = 0;
  DRESULT r;
  while ((r = lojpeg_iterPrepareDecoder(d, nullptr)) == QVB_OK) ++more;
  EXPECT_EQ(r, QVB_DONE);
  // The step that completes the tables itself answers QVB_DONE, so one call fewer answers QVB_OK.
  EXPECT_EQ(more, steps - 1);
  EXPECT_TRUE(lojpeg_isDecoderPrepared(d));
  EXPECT_TRUE(snapshot(d, QVB_OK) == whole);
  EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_OK);  // already prepared
}

TEST(IndexSteps, DestroyAfterAnyStepLeaksNothing) {
  QV_REQUIRE_FIXTURES(kBig);
  // Up to three steps are run, and the picture takes more than three, so the decoder is destroyed
  // with its scan still unfinished. The lowest bit of k alternates prefetch.
  for (std::uint32_t k = 0; k < 4; ++k) {
    LeakCheck leaks;
    FixtureDecoder f(kBig, k & 1);
    ASSERT_EQ(f.result, QVB_OK);
    ASSERT_EQ(lojpeg_startPrepareDecoder(f.decoder), QVB_OK);
    for (std::uint32_t i = 0; i < k; ++i) ASSERT_EQ(lojpeg_iterPrepareDecoder(f.decoder, nullptr), QVB_OK);
  }
}

TEST(IndexSteps, AllocationSweepsOverStartAndPrepare) {
  QV_REQUIRE_FIXTURES(kBig);
  const auto bytes = fixture(kBig);
  for (std::uint32_t prefetch : {0u, 1u}) {
    // Everything is created inside the callback, so each run starts from a fresh stream and
    // decoder, and an allocation failure at any point has to come back as r.
    allocFailSweep([&] {
      ByteStream in(bytes);
      if (in.result() != QVB_OK) return in.result();
      LojpegDecoder* d = nullptr;
      DRESULT r = lojpeg_createDecoder(in.get(), nullptr, prefetch, &d);
      if (r == QVB_OK) r = lojpeg_startPrepareDecoder(d);
      if (r == QVB_OK) {
        do r = lojpeg_iterPrepareDecoder(d, nullptr);
        while (r == QVB_OK);
        // QVB_DONE is how stepping reports success; it is mapped so that the sweep sees an
        // ordinary success code.
        if (r == QVB_DONE) r = QVB_OK;
      }
      // Reached whatever r is, so a decoder left half prepared by a failed allocation is freed as
      // well.
      lojpeg_destroyDecoder(d);
      return r;
    });
    allocFailSweep([&] {
      ByteStream in(bytes);
      if (in.result() != QVB_OK) return in.result();
      LojpegDecoder* d = nullptr;
      DRESULT r = lojpeg_createDecoder(in.get(), nullptr, prefetch, &d);
      if (r == QVB_OK) r = lojpeg_prepareDecoder(d, nullptr);
      // Brings the seek into the sweep, so that whatever it allocates is made to fail too.
      if (r == QVB_OK) r = lojpeg_seekToMcu(d, d->mcuCount / 2);
      lojpeg_destroyDecoder(d);
      return r;
    });
  }
}

// ---- Truncated data ------------------------------------------------------------

TEST(IndexTruncated, CutsGiveUsableIndexAndMarkers) {
  QV_REQUIRE_FIXTURES(kBig, kBigRestart);
  for (const char* name : {kBig, kBigRestart}) {
    const auto bytes = fixture(name);
    const Index whole = prepareWhole(bytes, 0);
    ASSERT_EQ(whole.result, QVB_OK);
    const BaselineScan scan = parseBaseline(bytes);
    // Ones are enough here: only mcuEnd and unitsPerMcu of the walk are used, and neither depends
    // on the quantiser.
    std::vector<int> q0(scan.comps.size(), 1);
    const Walk w = walkEntropy(bytes, scan, q0);
    for (int percent : {30, 60, 90}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(percent));
      const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() * percent / 100));
      for (std::uint32_t prefetch : {0u, 1u}) {
        ByteStream in(cut);
        LojpegDecoder* d = nullptr;
        ASSERT_EQ(lojpeg_createDecoder(in.get(), nullptr, prefetch, &d), QVB_OK);
        const DRESULT r = lojpeg_prepareDecoder(d, nullptr);
        EXPECT_EQ(r, QVB_E_UNEXPECTED_END);
        // The error reports the missing data, yet the decoder counts as prepared and can seek
        // within the part that was there.
        EXPECT_EQ(d->state, LOJPEG_STATE_PREPARED);
        const Index x = snapshot(d, r);
        // The MCUs whose bits all lie before the cut are covered.
        std::uint32_t covered = 0;
        while (covered < w.mcuEnd.size() && w.mcuEnd[covered] <= cut.size() * 8) ++covered;
        EXPECT_EQ(x.covered, covered * w.unitsPerMcu);
        std::size_t bad = 0;
        // Covered units must equal those of the uncut file. Beyond them the DC entry must hold the
        // missing marker; the lengths there are not checked.
        for (std::size_t u = 0; u < x.lengths.size(); ++u) {
          if (u < x.covered ? x.dc[u] != whole.dc[u] || x.lengths[u] != whole.lengths[u]
                            : x.dc[u] != std::int16_t(LOJPEG_DC_MISSING))
            ++bad;
        }
        EXPECT_EQ(bad, 0u);
        ASSERT_FALSE(x.segments.empty());
        // The last segment ends at the last complete MCU, not at the one the cut runs through.
        EXPECT_EQ(x.segments.back().lastMcu + 1, covered);
        EXPECT_EQ(lojpeg_seekToMcu(d, covered - 1), QVB_OK);
        EXPECT_EQ(lojpeg_seekToMcu(d, covered), QVB_E_NOT_READY);
        lojpeg_destroyDecoder(d);
      }
    }
  }
}

// ---- Fed in pieces ------------------------------------------------------------

// Fed through the seekable starving stream (1537 before every piece): the
// decoder over the whole file, as in use.
Index prepareStarving(const std::vector<std::uint8_t>& bytes, std::uint32_t prefetch, StarveOptions opt) {
  // The header is parsed from the complete bytes, so the decoder can be created before the
  // starving stream has delivered anything.
  ParsedHeader h(bytes);
  Index x;
  if (!h.header) return x;
  StarvingStream fed(bytes, opt);
  LojpegDecoder* d = nullptr;
  x.result = lojpeg_createDecoder(fed.stream(), h.header, prefetch, &d);
  if (x.result != QVB_OK) return x;
  // The callback runs again each time more data arrives. Starting again would discard the
  // progress, so the flag is set once the start has succeeded, while a start that itself ran short
  // is repeated.
  bool started = false;
  const FeedResult out = fed.drive([&](DTStream*) {
    DRESULT r = QVB_OK;
    if (!started) {
      r = lojpeg_startPrepareDecoder(d);
      started = r == QVB_OK;
    }
    while (r == QVB_OK) r = lojpeg_iterPrepareDecoder(d, nullptr);
    return r;
  });
  EXPECT_FALSE(out.stalled);
  x = snapshot(d, out.result);
  lojpeg_destroyDecoder(d);
  return x;
}

TEST(IndexFed, ByteByByteAndRandomPiecesEqualAWholeRead) {
  QV_REQUIRE_FIXTURES(kBigRestart, "idx_q50_444_r3B_17.jpg");
  for (const char* name : {"idx_q50_444_r3B_17.jpg", kBigRestart}) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    Index whole = prepareWhole(bytes, 1);
    ASSERT_EQ(whole.result, QVB_OK);
    whole.result = QVB_DONE;  // a step ends with -254
    EXPECT_TRUE(prepareChunked(bytes, {kWhole, 0, true}) == whole) << "whole";
    EXPECT_TRUE(prepareChunked(bytes, {1, 0, true}) == whole) << "one byte at a time";
    EXPECT_TRUE(prepareChunked(bytes, {3000, 7, true}) == whole) << "random pieces";
    for (std::uint32_t prefetch : {0u, 1u}) {
      EXPECT_TRUE(prepareStarving(bytes, prefetch, {1, 0, 0}) == whole) << "starving, one byte, " << prefetch;
      EXPECT_TRUE(prepareStarving(bytes, prefetch, {3000, 11, 0}) == whole) << "starving, random, " << prefetch;
    }
  }
}

// ---- Length stream ---------------------------------------------------------------

std::vector<std::uint8_t> lengthStream(const Walk& w) {
  // Two bytes per data unit, low byte first: 300 bits become 0x2C, 0x01. Lengths above 255 are
  // therefore kept here, although the index stores them as 0.
  std::vector<std::uint8_t> out;
  for (std::uint32_t l : w.length) {
    out.push_back(std::uint8_t(l));
    out.push_back(std::uint8_t(l >> 8));
  }
  return out;
}

TEST(IndexLengthStream, TrueLengthsReproduceTheScanAndBadOnesAreRefused) {
  QV_REQUIRE_FIXTURES(kBig, kBigRestart, "idx_q50_grey_r3B_17.jpg");
  for (const char* name : {kBig, kBigRestart, "idx_q50_grey_r3B_17.jpg"}) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    const Index scanned = prepareWhole(bytes, 1);
    ASSERT_EQ(scanned.result, QVB_OK);
    const BaselineScan scan = parseBaseline(bytes);
    const Walk w = walkEntropy(bytes, scan, std::vector<int>(scan.comps.size(), 1));
    auto lengths = lengthStream(w);
    for (std::uint32_t prefetch : {0u, 1u}) {
      // Made anew for each run, because preparing reads the lengths from the stream.
      ByteStream ls(lengths);
      const Index x = prepareWhole(bytes, prefetch, ls.get());
      // Same DC values and lengths; segments may be cut elsewhere, but every
      // MCU lands at the same stream position.
      EXPECT_EQ(x.result, QVB_OK);
      EXPECT_EQ(x.dc, scanned.dc);
      EXPECT_EQ(x.lengths, scanned.lengths);
      std::size_t bad = 0;
      for (std::uint32_t m = 0; m < x.offsets.size(); ++m) {
        const LojpegSegment* s = segmentOf(x, m);
        // Tables built from lengths give the start from position and offset alone; no bitAdjust is
        // added here.
        if (!s || std::uint64_t(s->position) * 8 + x.offsets[m] != w.mcuStart[m]) ++bad;
      }
      EXPECT_EQ(bad, 0u);
    }
    // One length raised by 5,000 bits; a zero length; a short stream.
    auto raised = lengths;
    // Clearing the lowest bit lands on the low byte of an entry: a size of 1,006 gives 251, then
    // 250.
    const std::size_t at = (lengths.size() / 4) & ~std::size_t(1);
    // A length of 300 becomes 5,300, written back as 0xB4, 0x14. Every unit after it would then
    // start at the wrong bit.
    const std::uint32_t v = (raised[at] | raised[at + 1] << 8) + 5000u;
    raised[at] = std::uint8_t(v);
    raised[at + 1] = std::uint8_t(v >> 8);
    auto zero = lengths;
    zero[at] = zero[at + 1] = 0;
    // Two bytes fewer leave exactly the last data unit without a length.
    std::vector<std::uint8_t> shortStream(lengths.begin(), lengths.end() - 2);
    for (const auto* bad : {&raised, &zero, &shortStream}) {
      ByteStream ls(*bad);
      EXPECT_EQ(prepareWhole(bytes, 0, ls.get()).result, QVB_E_EMBEDDED_DATA);
    }
    // A refused length stream leaves the tables allocated (state 2): the
    // same decoder is then prepared by the scan, without new tables.
    {
      LeakCheck leaks;
      FixtureDecoder f(name, 1);
      ByteStream ls(raised);
      ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, ls.get()), QVB_E_EMBEDDED_DATA);
      EXPECT_EQ(f.decoder->state, LOJPEG_STATE_ALLOCATED);
      // Remembered to show that the second preparation reuses the same allocation.
      const std::uint16_t* tables = f.decoder->mcuOffsets;
      ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
      EXPECT_EQ(f.decoder->mcuOffsets, tables);
      EXPECT_TRUE(snapshot(f.decoder, QVB_OK) == scanned);
    }
  }
}

// ---- Refusals ------------------------------------------------------------------

TEST(IndexRefusals, InvalidHuffmanTableGives16) {
  QV_REQUIRE_FIXTURES("idx_q50_420_r0_17.jpg");
  auto bytes = fixture("idx_q50_420_r0_17.jpg");
  // The first AC table's last symbol becomes size 11 (beyond baseline).
  bool changed = false;
  for (std::size_t p = 2; p + 4 < bytes.size() && !changed; ++p) {
    if (bytes[p] != 0xFF || bytes[p + 1] != 0xC4) continue;
    // The segment length includes its own two bytes, so the tables end at p + 2 + len.
    const std::size_t len = std::size_t(bytes[p + 2]) << 8 | bytes[p + 3];
    std::size_t q = p + 4;
    while (q < p + 2 + len) {
      const int cls = bytes[q] >> 4;
      std::size_t count = 0;
      for (int i = 1; i <= 16; ++i) count += bytes[q + std::size_t(i)];
      if (cls == 1) {
        // A table is one class byte, 16 counts and then the symbols from q + 17, which puts the
        // last of count symbols at q + 16 + count.
        bytes[q + 16 + count] = 0x0B;
        changed = true;
        break;
      }
      // One DHT segment may hold several tables; this moves on to the next one's class byte.
      q += 17 + count;
    }
  }
  ASSERT_TRUE(changed);
  EXPECT_EQ(prepareWhole(bytes, 0).result, QVB_E_CORRUPT);
}

// ---- Loaded-segment cache --------------------------------------------------------

// A whole-data stream kind that counts seeks.
class CountingStream {
 public:
  explicit CountingStream(const std::vector<std::uint8_t>& data) : data_(data) {
    // The entries are positional and must follow the order of DTStreamOps. The table is static, so
    // it outlives each stream, and the object itself travels as the context pointer.
    static constexpr DTStreamOps kOps = {request, lock,    release, skip,    seek,    tell,    nullptr,
                                         nullptr, nullptr, nullptr, nullptr, remaining, nullptr, nullptr};
    dtstream_create(&kOps, this, &stream_);
  }
  ~CountingStream() { dtstream_destroy(stream_); }
  DTStream* get() const { return stream_; }
  std::uint32_t seeks = 0;

 private:
  static CountingStream* self(void* p) { return static_cast<CountingStream*>(p); }
  static DRESULT request(void* p, std::uint32_t n) {
    self(p)->requested_ = n;
    return QVB_OK;
  }
  static DRESULT lock(void* p, const std::uint8_t** data, std::uint32_t* length) {
    CountingStream* s = self(p);
    const std::uint32_t size = std::uint32_t(s->data_.size());
    // Skips and seeks are not bounded, so position_ may lie past the end; without the test the
    // unsigned subtraction would wrap to a huge count.
    const std::uint32_t avail = s->position_ < size ? size - s->position_ : 0;
    const std::uint32_t n = std::min(avail, s->requested_);
    *data = s->data_.data() + s->position_;
    *length = n;
    s->locked_ = n;
    s->position_ += n;
    // A short lock still hands out what is left: with 100 requested and 40 remaining, the caller
    // gets 40 bytes together with QVB_E_STREAM_END.
    return n < s->requested_ ? QVB_E_STREAM_END : QVB_OK;
  }
  static void release(void* p, std::uint32_t consumed) {
    CountingStream* s = self(p);
    // The lock has already advanced by all it gave out, so the unused part is handed back: 100
    // locked and 60 consumed moves back by 40.
    if (consumed < s->locked_) s->position_ -= s->locked_ - consumed;
    s->locked_ = 0;
  }
  static DRESULT skip(void* p, std::uint32_t n) {
    self(p)->position_ += n;
    return QVB_OK;
  }
  static DRESULT seek(void* p, std::uint32_t position) {
    // The cache test takes this count as its sign of loading: a segment that has to be read again
    // makes the decoder seek the stream.
    ++self(p)->seeks;
    self(p)->position_ = position;
    return QVB_OK;
  }
  static DRESULT tell(void* p, std::uint32_t* position) {
    *position = self(p)->position_;
    return QVB_OK;
  }
  static void remaining(void* p, std::uint32_t* n) {
    const CountingStream* s = self(p);
    *n = s->position_ < s->data_.size() ? std::uint32_t(s->data_.size()) - s->position_ : 0;
  }
  const std::vector<std::uint8_t>& data_;
  DTStream* stream_ = nullptr;
  std::uint32_t requested_ = 0, locked_ = 0, position_ = 0;
};

TEST(IndexCache, FourSegmentsStayLoadedFiveReload) {
  QV_REQUIRE_FIXTURES(kBig);
  const auto bytes = fixture(kBig);
  CountingStream in(bytes);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(in.get(), nullptr, 0, &d), QVB_OK);
  ASSERT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_OK);
  ASSERT_GE(d->segmentCount, 5u);
  // Three rounds over the first count segments, one seek to the first MCU of each, so every
  // segment is visited again after all the others.
  auto alternate = [&](std::uint32_t count) {
    for (std::uint32_t round = 0; round < 3; ++round)
      for (std::uint32_t s = 0; s < count; ++s) EXPECT_EQ(lojpeg_seekToMcu(d, d->segments[s].firstMcu), QVB_OK);
  };
  alternate(4);  // the first round loads them
  std::uint32_t before = in.seeks;
  alternate(4);
  EXPECT_EQ(in.seeks, before) << "four segments reloaded";
  before = in.seeks;
  alternate(5);
  // Only a lower bound is checked, which leaves open which segment is given up when the fifth is
  // loaded.
  EXPECT_GE(in.seeks, before + 5) << "five segments did not reload";
  lojpeg_destroyDecoder(d);
}

}  // namespace

namespace {

// A frame of 65,535 x 65,535 grey samples needs about 335 MB of tables:
// above the index budget, refused before anything is allocated for them.
TEST(IndexRefusals, TablesAboveTheBudgetGive15) {
  QV_REQUIRE_FIXTURES("idx_q50_grey_r0_8.jpg");
  auto bytes = qvtest::fixture("idx_q50_grey_r0_8.jpg");
  bool patched = false;
  for (std::size_t p = 2; p + 9 < bytes.size() && !patched; ++p)
    if (bytes[p] == 0xFF && bytes[p + 1] == 0xC0) {
      // In the frame header, offsets 5 and 6 hold the height and 7 and 8 the width, after the
      // marker, the length and the precision.
      for (std::size_t k = 5; k < 9; ++k) bytes[p + k] = 0xFF;
      patched = true;
    }
  ASSERT_TRUE(patched);
  qvtest::LeakCheck leaks;
  qvtest::ByteStream in(bytes);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(in.get(), nullptr, 0, &d), QVB_OK);
  // (65,535 + 7) / 8 = 8,192 blocks each way, so 67,108,864 MCUs and 65,536 steps. The count comes
  // from the header alone, before any table exists.
  EXPECT_EQ(lojpeg_getPrepareDecoderIterCount(d), (8192u * 8192u) >> 10);
  // Each MCU here is one unit with a 2-byte offset, a 2-byte DC value and a 1-byte length: 5 x
  // 67,108,864 = 335,544,320 bytes. Creation succeeds; it is the preparation that refuses.
  EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_E_NOT_SUPPORTED);
  EXPECT_FALSE(lojpeg_isDecoderPrepared(d));
  lojpeg_destroyDecoder(d);
}

}  // namespace
