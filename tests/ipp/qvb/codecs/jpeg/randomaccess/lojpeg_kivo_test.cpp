// The whole-image decode for the Kivo object against the codec's own
// sequential decoders (rows at every scale), the random-access decoder's
// measured data-unit lengths, lojpeg_compressBrevixIndex (index and check
// word byte for byte), zlib (checksum) and the plain scan (the index it
// makes rebuilds the scan's tables). Also: pictures without index, cut
// files, feeding byte by byte, caller tables and allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lojpeg_test_support.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_kivo.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/checksum_ref.h"

namespace {

using namespace qvtest;

// Every band the processor is given, plane by plane, row by row.
struct Rows {
  std::uint32_t scale = 1;
  int starts = 0, finishes = 0;
  std::vector<std::uint8_t> bytes;
  bool operator==(const Rows& o) const { return bytes == o.bytes; }
};

DRESULT rowsStart(void* ctx, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t* scale) {
  auto* r = static_cast<Rows*>(ctx);
  ++r->starts;
  *scale = r->scale;
  return QVB_OK;
}
DRESULT rowsProcess(void* ctx, QvbScanline* col) {
  auto* r = static_cast<Rows*>(ctx);
  const QvbScanlineComponents& comp = *col->components;
  const std::uint32_t w = std::uint32_t(col->planes.width), h = std::uint32_t(col->planes.height);
  for (std::uint32_t i = 0; i < comp.count; ++i) {
    const std::uint32_t pw = (w + comp.hRatio[i] - 1) / comp.hRatio[i], ph = (h + comp.vRatio[i] - 1) / comp.vRatio[i];
    for (std::uint32_t y = 0; y < ph; ++y) {
      const std::uint8_t* p = col->planes.plane[i].data + std::size_t(y) * col->planes.plane[i].stride;
      r->bytes.insert(r->bytes.end(), p, p + pw);
    }
  }
  return QVB_OK;
}
DRESULT rowsFinish(void* ctx) {
  ++static_cast<Rows*>(ctx)->finishes;
  return QVB_OK;
}
void rowsDestroy(void*) {}

struct Proc {
  QvbScanProc* p = nullptr;
  explicit Proc(Rows* rows) { qvbscanproc_create(rows, rowsDestroy, rowsProcess, rowsStart, rowsFinish, &p); }
  ~Proc() { qvbscanproc_destroy(p); }
};

// The codec's own decoders (baseline or progressive by the file).
Rows referenceRows(const std::vector<std::uint8_t>& bytes, std::uint32_t scale) {
  Rows rows;
  rows.scale = scale;
  Proc proc(&rows);
  ByteStream in(bytes);
  ParsedHeader h(bytes);
  EXPECT_NE(h.header, nullptr);
  QvbSeqDecoder* obj = nullptr;
  SeqdecJpegContext* base = nullptr;
  SeqdecJpegProgressiveContext* prog = nullptr;
  if (h.header && h.header->progressive) {
    EXPECT_EQ(seqdec_jpeg_progressive_create(in.get(), nullptr, &prog), QVB_OK);
    EXPECT_EQ(qvbseqdec_jpegCreate(proc.p, prog, prog->header, 1, 0, &obj), QVB_OK);
  } else {
    EXPECT_EQ(seqdec_jpeg_baseline_create(in.get(), nullptr, &base), QVB_OK);
    EXPECT_EQ(qvbseqdec_jpegCreate(proc.p, base, base->header, 1, 0, &obj), QVB_OK);
  }
  std::uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  while (obj && status == QVBSEQDEC_STATUS_AGAIN) obj->decode(obj, &status);
  EXPECT_EQ(status, QVBSEQDEC_STATUS_DONE);
  qvbseqdec_destroy(obj);
  seqdec_jpeg_baseline_destroy(base);
  seqdec_jpeg_progressive_destroy(prog);
  return rows;
}

struct Kivo {
  DRESULT result = QVB_E_BAD_ARG;
  std::uint32_t status = 0;
  Rows rows;
  std::vector<std::uint8_t> lengths;  // the recorded table
  std::vector<std::uint8_t> index;
  bool hasIndex = false;
  std::uint32_t check = 0, checksum = 0;
  std::uint32_t steps = 0, mcus = 0;  // decode calls made; MCUs of a baseline picture
};

SeqdecJpegSettings wantAll() {
  SeqdecJpegSettings s{};
  s.checksumWanted = 1;
  s.compressIndex = 1;
  return s;
}

// Runs the decoder to its end over a stream (the step called until it
// answers anything but 1537, or through `drive` for a starving stream).
template <class Drive>
Kivo runKivo(DTStream* stream, std::uint32_t scale, const SeqdecJpegSettings& settings, Drive&& drive) {
  Kivo k;
  k.rows.scale = scale;
  Proc proc(&k.rows);
  QvbSeqDecoder* obj = nullptr;
  k.result = drive([&](DTStream*) {
    DRESULT r = QVB_OK;
    if (!obj) {
      r = qvbsseqdec_createJpegDecoder_kivo(proc.p, stream, 8, &obj, &settings);
      if (r != QVB_OK) return r;
    }
    do {
      r = obj->decode(obj, &k.status);
      ++k.steps;
    } while (r == QVB_OK && k.status == QVBSEQDEC_STATUS_AGAIN);
    return r;
  });
  if (!obj) return k;
  SeqdecJpegSettings* s = nullptr;
  EXPECT_EQ(qvbseqdec_getJpegSettings(obj, &s), QVB_OK);
  k.checksum = s->checksum;
  k.check = s->checkWord;
  k.hasIndex = s->compressedIndexData != nullptr;
  if (k.hasIndex) k.index.assign(s->compressedIndexData, s->compressedIndexData + s->compressedIndexSize);
  oslmem_free(s->compressedIndexData);  // the caller's
  const auto* c = static_cast<const SeqdecJpegContext*>(obj->context);
  if (obj->baseline) k.mcus = c->mcusToDecode;
  if (obj->baseline && c->ownIndexBuffer && c->indexBuffer.data)
    k.lengths.assign(c->indexBuffer.data, c->indexBuffer.data + c->indexBuffer.size);
  qvbseqdec_destroy(obj);
  return k;
}

Kivo kivoWhole(const std::vector<std::uint8_t>& bytes, std::uint32_t scale,
               const SeqdecJpegSettings& settings = wantAll()) {
  ByteStream in(bytes);
  return runKivo(in.get(), scale, settings, [](auto&& step) { return step(nullptr); });
}

std::vector<std::string> kivoCorpus() { return indexCorpus({"50", "95"}, {"r0", "r1", "r3B"}, {"17", "1023"}); }

class KivoCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(KivoCorpus, RowsLengthsIndexAndChecksum) {
  QV_REQUIRE_FIXTURES(GetParam().c_str());
  const auto bytes = fixture(GetParam());
  for (std::uint32_t scale : {1u, 2u, 4u, 8u}) {
    const Kivo k = kivoWhole(bytes, scale);
    ASSERT_EQ(k.result, QVB_OK) << scale;
    EXPECT_EQ(k.status, QVBSEQDEC_STATUS_DONE);
    EXPECT_EQ(k.rows.finishes, 1);
    EXPECT_TRUE(k.rows == referenceRows(bytes, scale)) << "rows at 1/" << scale;
    // Bounded steps: 4,096 MCUs each, the rows the same as in one run.
    if (k.mcus) EXPECT_EQ(k.steps, std::max(1u, (k.mcus + 4095) / 4096)) << k.mcus << " MCUs at 1/" << scale;
    if (scale != 8) continue;
    // Lengths: the random-access decoder's measured ones.
    FixtureDecoder f(GetParam());
    ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
    const std::vector<std::uint8_t> table = unitLengthTable(f.decoder);
    ASSERT_TRUE(k.hasIndex);
    EXPECT_EQ(k.lengths, table);
    std::uint32_t sum = 0;
    ASSERT_EQ(lojpeg_getAdler32(f.decoder, LOJPEG_BREVIX_CHECKSUM_BYTES, &sum), QVB_OK);
    EXPECT_EQ(k.checksum, sum);
    const std::uint32_t first = qvbjpeg_getFirstMCUPos(f.decoder->base.header);
    EXPECT_EQ(k.checksum, adlerReference(bytes.data() + first, std::min<std::size_t>(1024, bytes.size() - first)));
    // The index: lojpeg_compressBrevixIndex's over the same table (where
    // it takes the picture), and it rebuilds the plain scan's tables.
    ByteStream in(bytes);
    DTBuffer lengths{std::uint32_t(table.size()), const_cast<std::uint8_t*>(table.data())}, index{0, nullptr};
    std::uint32_t check = 0, brevixSum = 0;
    DTSize size{};
    if (lojpeg_compressBrevixIndex(in.get(), &lengths, 0, &index, &check, &size, &brevixSum) == QVB_OK) {
      EXPECT_EQ(std::vector<std::uint8_t>(index.data, index.data + index.size), k.index);
      EXPECT_EQ(check, k.check);
      EXPECT_EQ(brevixSum, k.checksum);
    }
    oslmem_free(index.data);
    FixtureDecoder r(GetParam());
    const DTBuffer b{std::uint32_t(k.index.size()), const_cast<std::uint8_t*>(k.index.data())};
    lojpeg_setCompressedIndex(r.decoder, &b, k.check);
    ASSERT_EQ(lojpeg_prepareDecoder(r.decoder, nullptr), QVB_OK);
    EXPECT_NE(r.decoder->compressedIndexPresent, 0u) << "the index was dropped";
    EXPECT_TRUE(snapshot(r.decoder, QVB_OK) == snapshot(f.decoder, QVB_OK));
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KivoCorpus, ::testing::ValuesIn(kivoCorpus()), corpusTestName);

TEST(KivoNoIndex, SmallPicturesOptimisedTablesAndProgressive) {
  QV_REQUIRE_FIXTURES("idx_q50_420_r0_8.jpg", "idx_q50_grey_r0_17.jpg", "optimized.jpg", "prog420.jpg",
                      "prog_restart.jpg");
  // One MCU; a grey 17 x 17 picture of 9 MCUs does get one.
  EXPECT_FALSE(kivoWhole(fixture("idx_q50_420_r0_8.jpg"), 1).hasIndex);
  EXPECT_TRUE(kivoWhole(fixture("idx_q50_grey_r0_17.jpg"), 1).hasIndex);
  // Optimised tables do not define the 12 DC categories.
  const Kivo opt = kivoWhole(fixture("optimized.jpg"), 8);
  EXPECT_EQ(opt.result, QVB_OK);
  EXPECT_FALSE(opt.hasIndex);
  EXPECT_TRUE(opt.rows == referenceRows(fixture("optimized.jpg"), 8));
  // Progressive: the codec's progressive rows, a checksum, no index.
  for (const char* name : {"prog420.jpg", "prog_restart.jpg"}) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    for (std::uint32_t scale : {1u, 8u}) {
      const Kivo k = kivoWhole(bytes, scale);
      EXPECT_EQ(k.result, QVB_OK);
      EXPECT_EQ(k.status, QVBSEQDEC_STATUS_DONE);
      EXPECT_EQ(k.rows.finishes, 1);
      EXPECT_FALSE(k.hasIndex);
      EXPECT_TRUE(k.rows == referenceRows(bytes, scale));
      // The first 1,024 bytes of the file's first scan.
      std::size_t at = 2;
      while (at + 4 < bytes.size() && !(bytes[at] == 0xFF && bytes[at + 1] == 0xDA)) ++at;
      ASSERT_LT(at + 4, bytes.size());
      at += 2 + (std::size_t(bytes[at + 2]) << 8 | bytes[at + 3]);
      EXPECT_EQ(k.checksum, adlerReference(bytes.data() + at, std::min<std::size_t>(1024, bytes.size() - at)));
    }
    SeqdecJpegSettings none{};
    EXPECT_EQ(kivoWhole(bytes, 8, none).checksum, 1u) << "not wanted";
  }
}

TEST(KivoErrors, CutFileGives18OnceAndShortCallerTable3) {
  const char* name = "idx_q95_420_r1_1023.jpg";
  QV_REQUIRE_FIXTURES(name);
  auto bytes = fixture(name);
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
  const Kivo k = kivoWhole(cut, 8);
  EXPECT_EQ(k.result, QVB_E_UNEXPECTED_END);
  EXPECT_EQ(k.status, QVBSEQDEC_STATUS_ERROR);
  EXPECT_EQ(k.rows.finishes, 1);
  EXPECT_FALSE(k.hasIndex);

  // A caller's table: shorter than 2 bytes per data unit is refused; a
  // whole one is compressed as it is, never written into.
  const Kivo own = kivoWhole(bytes, 8);
  ASSERT_TRUE(own.hasIndex);
  std::vector<std::uint8_t> table = own.lengths;
  const std::vector<std::uint8_t> copy = table;
  SeqdecJpegSettings s = wantAll();
  s.callerBuffer = table.data();
  s.callerBufferSize = std::uint32_t(table.size() - 1);
  EXPECT_EQ(kivoWhole(bytes, 8, s).result, QVB_E_BAD_ARG);
  s.callerBufferSize = std::uint32_t(table.size());
  const Kivo caller = kivoWhole(bytes, 8, s);
  EXPECT_EQ(caller.result, QVB_OK);
  EXPECT_EQ(caller.index, own.index);
  EXPECT_EQ(table, copy);
  // Recording off (checksum only): no table, no index.
  SeqdecJpegSettings sumOnly{};
  sumOnly.checksumWanted = 1;
  const Kivo plain = kivoWhole(bytes, 8, sumOnly);
  EXPECT_FALSE(plain.hasIndex);
  EXPECT_TRUE(plain.lengths.empty());
  EXPECT_EQ(plain.checksum, own.checksum);
}

// The file through a chunk stream (it cannot seek back) from its first
// byte, in pieces of `piece` bytes, each added when the step asks for more.
Kivo kivoFed(const std::vector<std::uint8_t>& bytes, std::uint32_t scale, std::uint32_t piece) {
  DTStream* stream = nullptr;
  EXPECT_EQ(dtstream_createChunkStream(&stream), QVB_OK);
  std::vector<std::vector<std::uint8_t>> pieces;  // alive until the stream is gone
  std::size_t offset = 0;
  const Kivo k = runKivo(stream, scale, wantAll(), [&](auto&& step) {
    for (;;) {
      const DRESULT r = step(stream);
      if (r != QVB_E_STREAM_MORE_DATA) return r;
      if (offset == bytes.size()) {
        dtstream_endData(stream);
        continue;
      }
      const std::size_t n = std::min<std::size_t>(piece, bytes.size() - offset);
      pieces.emplace_back(bytes.begin() + std::ptrdiff_t(offset), bytes.begin() + std::ptrdiff_t(offset + n));
      DTBuffer b{std::uint32_t(n), pieces.back().data()};
      if (dtstream_addChunk(stream, &b) != QVB_OK) return QVB_E_STREAM_REFUSED;
      offset += n;
    }
  });
  dtstream_destroy(stream);
  return k;
}

// A header larger than the decoder's first window: comment segments of
// 60,000 bytes after SOI.
std::vector<std::uint8_t> withComments(std::vector<std::uint8_t> bytes, std::uint32_t count) {
  std::vector<std::uint8_t> com{0xFF, 0xFE, 0xEA, 0x62};  // 60,002: the length includes its two bytes
  com.resize(60004, 'c');
  for (std::uint32_t i = 0; i < count; ++i) bytes.insert(bytes.begin() + 2, com.begin(), com.end());
  return bytes;
}

// Fed from the first byte, header included: the same results as one run,
// for baseline and progressive pictures and a header that outgrows the
// decoder's first window.
TEST(KivoFed, ByteByByteEqualsWhole) {
  QV_REQUIRE_FIXTURES("idx_q50_444_r3B_17.jpg", "idx_q95_420_r1_1023.jpg", "prog420.jpg");
  const auto large = withComments(fixture("idx_q50_444_r3B_17.jpg"), 3);
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases{
      {"idx_q50_444_r3B_17.jpg", fixture("idx_q50_444_r3B_17.jpg")},
      {"idx_q95_420_r1_1023.jpg", fixture("idx_q95_420_r1_1023.jpg")},
      {"prog420.jpg", fixture("prog420.jpg")},
      {"180 KB of comments", large}};
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const bool progressive = name == "prog420.jpg";
    const Kivo whole = kivoWhole(bytes, 4);
    ASSERT_EQ(whole.result, QVB_OK);
    ASSERT_EQ(whole.hasIndex, !progressive);
    for (std::uint32_t piece : {1u, 700u}) {
      const Kivo k = kivoFed(bytes, 4, piece);
      EXPECT_EQ(k.result, QVB_OK) << piece;
      EXPECT_TRUE(k.rows == whole.rows) << piece;
      EXPECT_EQ(k.lengths, whole.lengths) << piece;
      EXPECT_EQ(k.index, whole.index) << piece;
      EXPECT_EQ(k.checksum, whole.checksum) << piece;
      EXPECT_EQ(k.rows.finishes, 1) << piece;
    }
  }
}

TEST(KivoMemory, AllocationFailuresLeakNothing) {
  QV_REQUIRE_FIXTURES("idx_q50_420_r1_17.jpg", "prog420.jpg");
  for (const char* name : {"idx_q50_420_r1_17.jpg", "prog420.jpg"}) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    ByteStream in(bytes);
    Rows rows;
    Proc proc(&rows);
    const SeqdecJpegSettings settings = wantAll();
    const std::uint32_t allocations = allocFailSweep([&] {
      dtstream_seek(in.get(), 0);
      QvbSeqDecoder* obj = nullptr;
      DRESULT r = qvbsseqdec_createJpegDecoder_kivo(proc.p, in.get(), 8, &obj, &settings);
      std::uint32_t status = QVBSEQDEC_STATUS_AGAIN;
      while (r == QVB_OK && status == QVBSEQDEC_STATUS_AGAIN) r = obj->decode(obj, &status);
      if (obj) {
        SeqdecJpegSettings* s = nullptr;
        if (qvbseqdec_getJpegSettings(obj, &s) == QVB_OK) oslmem_free(s->compressedIndexData);
      }
      qvbseqdec_destroy(obj);
      return r;
    });
    EXPECT_GT(allocations, 5u);
  }
}

// A header of 65,535 x 65,535 pixels: every entry refuses with 15 (or 6)
// before anything of that size is allocated.
TEST(HugeHeader, EveryEntryRefusesWithoutALargeAllocation) {
  QV_REQUIRE_FIXTURES("idx_q50_444_r0_17.jpg");
  auto bytes = fixture("idx_q50_444_r0_17.jpg");
  std::size_t sof = 0;
  for (std::size_t i = 2; i + 9 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      sof = i;
      break;
    }
  ASSERT_NE(sof, 0u);
  bytes[sof + 5] = bytes[sof + 6] = bytes[sof + 7] = bytes[sof + 8] = 0xFF;
  {
    ByteStream in(bytes);
    LojpegDecoder* d = nullptr;
    ASSERT_EQ(lojpeg_createDecoder(in.get(), nullptr, 0, &d), QVB_OK);
    EXPECT_EQ(lojpeg_prepareDecoder(d, nullptr), QVB_E_NOT_SUPPORTED);
    std::vector<std::uint8_t> blob(64, 0);
    blob[0] = 1;
    const DTBuffer b{std::uint32_t(blob.size()), blob.data()};
    EXPECT_EQ(lojpeg_setFullIndex(d, &b), QVB_E_NOT_SUPPORTED);
    DTBuffer out{0, nullptr};
    EXPECT_EQ(lojpeg_getFullIndex(d, &out), QVB_E_NOT_SUPPORTED);
    lojpeg_destroyDecoder(d);
  }
  ByteStream in(bytes);
  Rows rows;
  Proc proc(&rows);
  const SeqdecJpegSettings settings = wantAll();
  QvbSeqDecoder* obj = nullptr;
  const DRESULT r = qvbsseqdec_createJpegDecoder_kivo(proc.p, in.get(), 8, &obj, &settings);
  EXPECT_TRUE(r == QVB_E_NOT_SUPPORTED || r == QVB_E_NO_MEMORY) << r;
  EXPECT_EQ(obj, nullptr);
}

}  // namespace
