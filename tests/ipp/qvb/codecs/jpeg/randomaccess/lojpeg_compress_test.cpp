// The index compressor, read back by a reader written here from the stream
// format (canonical Huffman codes built from the T.81 Annex K tables or the
// file's own tables, no shared code with the writer): the exact numbers of
// the Part's grey and 4:2:0 examples, the zero padding, the check word,
// long runs of extreme differences across the output buffer's growth, the
// refusals, data-driven runs with a threshold, and the whole compression of
// a file with its checksum against zlib.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "lojpeg_test_support.h"
#include "support/alloc_sweep.h"
#include "support/checksum_ref.h"
#include "support/jpeg_scan.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// ---- the test's reader ----

class Canonical {
 public:
  explicit Canonical(const std::vector<uint8_t>& spec) {
    uint32_t code = 0;
    size_t k = 16;
    for (uint32_t len = 1; len <= 16; ++len, code <<= 1)
      for (uint32_t i = 0; i < spec[len - 1]; ++i) codes_[{len, code++}] = spec[k++];
  }
  // -1 when no code matches within 16 bits.
  template <class Bits>
  int decode(Bits& bits) const {
    uint32_t code = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
      code = code << 1 | bits.bit();
      const auto it = codes_.find({len, code});
      if (it != codes_.end()) return it->second;
    }
    return -1;
  }

 private:
  std::map<std::pair<uint32_t, uint32_t>, int> codes_;
};

struct Bits {
  const std::vector<uint8_t>& bytes;
  size_t position = 0;  // bits read
  uint32_t bit() {
    const size_t byte = position >> 3;
    const uint32_t b = byte < bytes.size() ? (bytes[byte] >> (7 - (position & 7))) & 1u : 0u;
    ++position;
    return b;
  }
  uint32_t take(uint32_t n) {
    uint32_t v = 0;
    while (n--) v = v << 1 | bit();
    return v;
  }
};

int32_t readNumber(Bits& bits, const Canonical& table) {
  const int s = table.decode(bits);
  EXPECT_GE(s, 0) << "no code at bit " << bits.position;
  if (s <= 0) return 0;
  int32_t v = int32_t(bits.take(uint32_t(s)));
  if (v < (1 << (s - 1))) v -= (1 << s) - 1;
  return v;
}

uint32_t runUnits(int32_t header) { return header >= 0 ? uint32_t(2 * header) : uint32_t(-2 * header - 1); }

// Rebuilds the lengths the way a decoder does: run headers per group, the
// toggle flipped by each, differences in coded runs; in skipped runs the
// decoder measures the data units in the picture, which `picture` stands
// for here.
struct Rebuilt {
  std::vector<uint32_t> lengths;
  std::vector<int32_t> headers;
  size_t coded = 0;
  size_t endBit = 0;
};

Rebuilt rebuild(const std::vector<uint8_t>& index, uint32_t unitsPerMcu, uint32_t mcus,
                const std::vector<const Canonical*>& tables, const std::vector<uint32_t>& picture) {
  Rebuilt out;
  out.lengths.assign(size_t(mcus) * unitsPerMcu, 0);
  Bits bits{index};
  const uint32_t groups = unitsPerMcu == 1 ? 1 : 3;
  const uint32_t luma = unitsPerMcu == 1 ? 1 : unitsPerMcu - 2;
  uint32_t toggle[3] = {1, 1, 1}, run[3] = {0, 0, 0}, previous[3] = {0, 0, 0};
  auto header = [&](uint32_t g) {
    const int32_t h = readNumber(bits, *tables[g]);
    out.headers.push_back(h);
    run[g] = runUnits(h);
    toggle[g] ^= 1;
  };
  for (uint32_t g = 0; g < groups; ++g) header(g);
  uint32_t mcu = 0;
  for (int idle = 0; mcu < mcus && idle < 4;) {
    for (uint32_t g = 0; g < groups; ++g)
      if (run[g] == 0) header(g);
    uint32_t batch = mcus - mcu;
    for (uint32_t g = 0; g < groups; ++g) batch = std::min(batch, run[g] / (g == 0 ? luma : 1));
    idle = batch == 0 ? idle + 1 : 0;
    for (uint32_t i = 0; i < batch; ++i, ++mcu) {
      for (uint32_t g = 0; g < groups; ++g) {
        const uint32_t n = g == 0 ? luma : 1, first = mcu * unitsPerMcu + (g == 0 ? 0 : luma + g - 1);
        for (uint32_t u = 0; u < n; ++u) {
          uint32_t length;
          if (toggle[g] == 1) {
            length = uint32_t(int32_t(previous[g]) + readNumber(bits, *tables[g]));
            ++out.coded;
          } else {
            length = picture[first + u];
          }
          out.lengths[first + u] = previous[g] = length;
          --run[g];
        }
      }
    }
  }
  EXPECT_EQ(mcu, mcus) << "the runs did not cover the picture";
  out.endBit = bits.position;
  return out;
}

// After the last number: zero bits up to 4 bytes past the last whole byte.
void expectPadding(const std::vector<uint8_t>& index, size_t endBit) {
  EXPECT_EQ(index.size(), endBit / 8 + 4);
  Bits rest{index, endBit};
  while (rest.position < index.size() * 8) ASSERT_EQ(rest.bit(), 0u) << "bit " << rest.position - 1;
}

// ---- a picture of given geometry and lengths ----

struct Picture {
  std::vector<uint8_t> lum = qvtest::annexKDcLuminance(), chroma = qvtest::annexKDcChrominance();
  Canonical lumCodes{lum}, chromaCodes{chroma};
  qvbjpegHeader header{};
  Picture(uint16_t width, uint16_t height, uint32_t components, uint32_t sampling) {
    header.width = width;
    header.height = height;
    header.componentCount = components;
    header.samplingId = sampling;
    header.huffmanTables[0] = lum.data();
    header.huffmanTables[1] = chroma.data();
    header.dcSelector[1] = header.dcSelector[2] = 1;
  }
  std::vector<const Canonical*> tables() const { return {&lumCodes, &chromaCodes, &chromaCodes}; }
};

std::vector<uint8_t> table16(const std::vector<uint32_t>& lengths) {
  std::vector<uint8_t> t;
  for (uint32_t v : lengths) t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8)});
  return t;
}

struct Compressed {
  DRESULT result = QVB_E_BAD_ARG;
  std::vector<uint8_t> index;
  uint32_t check = 0;
  bool outputFreed = false;
};

Compressed compress(const qvbjpegHeader& h, const std::vector<uint8_t>& table, uint32_t threshold = 0) {
  Compressed out;
  const DTBuffer descriptor{uint32_t(table.size()), const_cast<uint8_t*>(table.data())};
  LojpegIndexCompressor* c = nullptr;
  out.result = lojpegCreateIndexCompressor(&h, &descriptor, threshold, &c);
  if (out.result != QVB_OK) return out;
  out.result = lojpegCompressIndex(c);
  if (out.result == QVB_OK) {
    out.index.assign(c->output.data, c->output.data + c->output.size);
    out.check = c->checkWord;
  }
  out.outputFreed = c->output.data == nullptr;
  lojpegDestroyIndexCompressor(c);
  return out;
}

TEST(LojpegCompress, GreyTenMcus) {
  Picture p(80, 8, 1, 0x110000);
  const std::vector<uint32_t> lengths = {30, 31, 25, 40, 40, 12, 100, 7, 300, 2};
  const Compressed c = compress(p.header, table16(lengths));
  ASSERT_EQ(c.result, QVB_OK);
  // Header 0 (an empty skipped run), header 5 (10 data units), then the
  // differences, the first from 0.
  const std::vector<int32_t> expect = {0, 5, 30, 1, -6, 15, 0, -28, 88, -93, 293, -298};
  Bits bits{c.index};
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(readNumber(bits, p.lumCodes), expect[i]) << "number " << i;
  expectPadding(c.index, bits.position);
  EXPECT_EQ(c.check, (7u << 16) | 300u);
}

TEST(LojpegCompress, FourTwoZeroTwoThousandMcus) {
  Picture p(800, 640, 3, 0x221111);  // 50 x 40 MCUs
  std::mt19937 rng(7);
  std::vector<uint32_t> lengths(2000 * 6);
  uint32_t walk = 200;
  for (auto& v : lengths) {
    walk = uint32_t(std::max<int>(0, int(walk) + int(rng() % 601) - 300));  // steps beyond +-127 too
    v = walk % 2000;
  }
  const Compressed c = compress(p.header, table16(lengths));
  ASSERT_EQ(c.result, QVB_OK);
  const Rebuilt r = rebuild(c.index, 6, 2000, p.tables(), lengths);
  // Three empty skipped runs; luminance in runs of at most 1,023 MCUs
  // (4,092 data units: header 2,046); chroma in one run of 2,000 units.
  EXPECT_EQ(r.headers, (std::vector<int32_t>{0, 0, 0, 2046, 1000, 1000, 0, 1954}));
  EXPECT_EQ(r.lengths, lengths);
  EXPECT_EQ(r.coded, lengths.size());
  expectPadding(c.index, r.endBit);
  EXPECT_EQ(c.check, lengths[lengths.size() - 3] << 16 | lengths[lengths.size() - 2]);
}

// Every difference of a grey run of 4,092 units costs 20 bits; eight such
// runs outgrow the first 64 KiB of output in the middle of a run.
TEST(LojpegCompress, ExtremeDifferencesAcrossTheBufferGrowth) {
  Picture p(4092 * 8, 64, 1, 0x110000);
  std::vector<uint32_t> lengths(4092 * 8);
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = (i & 1) ? 2047 : 0;
  const Compressed c = compress(p.header, table16(lengths));
  ASSERT_EQ(c.result, QVB_OK);
  EXPECT_GT(c.index.size(), 65536u);
  const Rebuilt r = rebuild(c.index, 1, uint32_t(lengths.size()), p.tables(), lengths);
  EXPECT_EQ(r.lengths, lengths);
  expectPadding(c.index, r.endBit);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(r.headers[1 + 2 * i], 2046) << i;
}

TEST(LojpegCompress, Refusals) {
  qvtest::LeakCheck leaks;
  Picture p(80, 8, 1, 0x110000);
  std::vector<uint32_t> lengths(10, 100);
  lengths[4] = 100 + 2048;  // a difference beyond category 11
  Compressed c = compress(p.header, table16(lengths));
  EXPECT_EQ(c.result, QVB_E_NOT_SUPPORTED);
  EXPECT_TRUE(c.outputFreed);
  lengths[4] = 100 + 2047;
  EXPECT_EQ(compress(p.header, table16(lengths)).result, QVB_OK);
  // The table must hold two bytes per data unit.
  std::vector<uint8_t> shortTable = table16(lengths);
  shortTable.pop_back();
  EXPECT_EQ(compress(p.header, shortTable).result, QVB_E_BAD_ARG);
  // A DC table without a code for a category the data needs.
  std::vector<uint8_t> noEleven = qvtest::annexKDcLuminance();
  noEleven.back() = 12;  // symbol 11 replaced
  Picture q(80, 8, 1, 0x110000);
  q.header.huffmanTables[0] = noEleven.data();
  EXPECT_EQ(compress(q.header, table16(lengths)).result, QVB_E_NOT_SUPPORTED);
  // Fewer than three data units: a check word that disables the check.
  Picture tiny(8, 16, 1, 0x110000);
  const Compressed t = compress(tiny.header, table16({5, 6}));
  ASSERT_EQ(t.result, QVB_OK);
  EXPECT_EQ(t.check, 0xFFFFFFFFu);
}

// With a threshold the runs follow the data: MCUs holding a unit shorter
// than it are skipped (the decoder measures them), the others coded. Every
// layout and threshold must round-trip through the reader.
TEST(LojpegCompress, ThresholdRuns) {
  struct Layout {
    uint16_t width, height;
    uint32_t components, sampling, units;
  } layouts[] = {{80, 96, 1, 0x110000, 1}, {80, 96, 3, 0x111111, 3}, {160, 96, 3, 0x211111, 4},
                 {160, 192, 3, 0x221111, 6}};
  std::mt19937 rng(3);
  for (const Layout& l : layouts) {
    for (uint32_t threshold : {0u, 1u, 20u, 300u, 70000u}) {
      SCOPED_TRACE(::testing::Message() << "units " << l.units << " threshold " << threshold);
      Picture p(l.width, l.height, l.components, l.sampling);
      const uint32_t mcus = 120;
      std::vector<uint32_t> lengths(mcus * l.units);
      for (size_t i = 0; i < lengths.size(); ++i)
        lengths[i] = (i / 37) % 3 == 0 ? 5 + rng() % 10 : 40 + rng() % 300;
      const Compressed c = compress(p.header, table16(lengths), threshold);
      ASSERT_EQ(c.result, QVB_OK);
      const Rebuilt r = rebuild(c.index, l.units, mcus, p.tables(), lengths);
      EXPECT_EQ(r.lengths, lengths);
      if (threshold == 0) EXPECT_EQ(r.coded, lengths.size());
      if (threshold == 20) {
        EXPECT_LT(r.coded, lengths.size());
        EXPECT_GT(r.coded, lengths.size() / 3);
      }
      expectPadding(c.index, r.endBit);
    }
  }
}

TEST(LojpegCompress, AllocationFailures) {
  Picture p(800, 640, 3, 0x221111);
  const std::vector<uint8_t> table = table16(std::vector<uint32_t>(12000, 77));
  qvtest::allocFailSweep([&] { return compress(p.header, table).result; });
}

// ---- the whole compression of a file ----

std::vector<uint32_t> plausibleLengths(size_t n) {
  std::mt19937 rng(11);
  std::vector<uint32_t> v(n);
  for (auto& x : v) x = 8 + rng() % 240;
  return v;
}

TEST(LojpegCompress, BrevixIndexOfAFile) {
  QV_REQUIRE_FIXTURES("base420.jpg");
  const std::vector<uint8_t> bytes = qvtest::fixture("base420.jpg");
  const qvtest::BaselineScan scan = qvtest::parseBaseline(bytes);
  ASSERT_TRUE(scan.ok);
  const uint32_t mcus = ((scan.width + 15) / 16) * ((scan.height + 15) / 16);
  const std::vector<uint32_t> lengths = plausibleLengths(size_t(mcus) * 6);
  const std::vector<uint8_t> table = table16(lengths);
  const DTBuffer t{uint32_t(table.size()), const_cast<uint8_t*>(table.data())};
  qvtest::LeakCheck leaks;
  qvtest::ByteStream s(bytes);
  DTBuffer index{};
  uint32_t check = 0, checksum = 0;
  DTSize size{};
  ASSERT_EQ(lojpeg_compressBrevixIndex(s.get(), &t, 0, &index, &check, &size, &checksum), QVB_OK);
  EXPECT_EQ(checksum, qvtest::adlerReference(bytes.data() + scan.dataStart, 1024));
  EXPECT_EQ(size.width, scan.width);
  EXPECT_EQ(size.height, scan.height);
  EXPECT_EQ(check, lengths[lengths.size() - 3] << 16 | lengths[lengths.size() - 2]);
  const std::vector<uint8_t> got(index.data, index.data + index.size);
  oslmem_free(index.data);  // the caller's
  std::vector<Canonical> codes;
  for (const auto& comp : scan.comps) codes.emplace_back(scan.dht[0][comp.dcTable]);
  const Rebuilt r = rebuild(got, 6, mcus, {&codes[0], &codes[1], &codes[2]}, lengths);
  EXPECT_EQ(r.lengths, lengths);
  expectPadding(got, r.endBit);
}

TEST(LojpegCompress, BrevixIndexRefusals) {
  QV_REQUIRE_FIXTURES("optimized.jpg", "hdr_1x1.jpg", "base420.jpg", "prog420.jpg", "hdr_cmyk.jpg");
  struct Case {
    const char* file;
    int tableShortBy;
    DRESULT result;
  } cases[] = {
      {"optimized.jpg", 0, QVB_E_BAD_ARG},        // DC tables of fewer codes
      {"hdr_1x1.jpg", 0, QVB_E_BAD_ARG},          // too small
      {"base420.jpg", 1, QVB_E_BAD_ARG},          // short table
      {"prog420.jpg", 0, QVB_E_NOT_SUPPORTED},
      {"hdr_cmyk.jpg", 0, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    qvtest::LeakCheck leaks;
    const std::vector<uint8_t> bytes = qvtest::fixture(c.file);
    ASSERT_FALSE(bytes.empty());
    std::vector<uint8_t> table = table16(std::vector<uint32_t>(227 * 149, 30));  // enough for all but the short one
    if (c.tableShortBy) table.resize(15 * 10 * 6 * 2 - c.tableShortBy);
    const DTBuffer t{uint32_t(table.size()), table.data()};
    qvtest::ByteStream s(bytes);
    DTBuffer index{};
    uint32_t check = 1, checksum = 0;
    DTSize size{};
    EXPECT_EQ(lojpeg_compressBrevixIndex(s.get(), &t, 0, &index, &check, &size, &checksum), c.result);
    EXPECT_EQ(index.data, nullptr);
    EXPECT_EQ(index.size, 0u);
  }
  const std::vector<uint8_t> bytes = qvtest::fixture("base420.jpg");
  const std::vector<uint8_t> table = table16(std::vector<uint32_t>(15 * 10 * 6, 40));
  const DTBuffer t{uint32_t(table.size()), const_cast<uint8_t*>(table.data())};
  qvtest::allocFailSweep([&] {
    qvtest::ByteStream s(bytes);
    if (s.result() != QVB_OK) return s.result();
    DTBuffer index{};
    uint32_t check = 0, checksum = 0;
    DTSize size{};
    const DRESULT r = lojpeg_compressBrevixIndex(s.get(), &t, 0, &index, &check, &size, &checksum);
    oslmem_free(index.data);
    return r;
  });
}

}  // namespace
