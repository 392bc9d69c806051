// Stored indexes of the random-access decoder: the full index blob (written,
// reloaded into a new decoder, hostile blobs refused with a decoder that can
// still scan), the checksums against zlib, and the rebuild from a compressed
// index against the plain scan (foreign and damaged indexes fall back to it).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "lojpeg_test_support.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/checksum_ref.h"
#include "support/chunk_feed.h"

namespace {

using namespace qvtest;

// Round-trips a stored index and compares what comes back with the tables of an ordinary scan,
// which snapshot or prepareWhole copies into an Index. blobOf and load carry the full blob from a
// writing decoder to a fresh one, while compressedIndexOf and rebuild do the same for the
// compressed index, which must be handed over before preparation starts. A refused or dropped
// index still ends in correct tables through the scan, so equality alone does not show which route
// ran. For the compressed index, compressedIndexPresent tells the two apart.
std::vector<std::string> blobCorpus() { return indexCorpus({"50"}, {"r0", "r1"}, {"17", "1023"}); }

// The result starts as an error, so a Blob that was never filled cannot pass for a written one.
struct Blob {
  std::vector<std::uint8_t> bytes;
  DRESULT result = QVB_E_BAD_ARG;
};

// Also prepares a decoder that has not been prepared yet: several tests pass a fresh one and read
// its tables straight afterwards. On failure bytes stays empty and only result tells why.
Blob blobOf(LojpegDecoder* d) {
  Blob b;
  DTBuffer out{0, nullptr};
  b.result = lojpeg_getFullIndex(d, &out);
  if (b.result == QVB_OK) b.bytes.assign(out.data, out.data + out.size);
  oslmem_free(out.data);
  return b;
}

// Little-endian, whatever the host. Each byte is widened to 32 unsigned bits before the shift,
// because shifting a promoted int by 24 could run into the sign bit.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + std::size_t(k)] = std::uint8_t(v >> (8 * k));
}

DRESULT load(LojpegDecoder* d, const std::vector<std::uint8_t>& blob) {
  // DTBuffer has no const form, hence the cast. It borrows the vector's memory, so the blob has to
  // stay alive and unresized during the call.
  const DTBuffer b{std::uint32_t(blob.size()), const_cast<std::uint8_t*>(blob.data())};
  return lojpeg_setFullIndex(d, &b);
}

// The whole picture at a scale as AYUV4444.
std::vector<std::uint8_t> picture(LojpegDecoder* d, std::uint32_t scale) {
  // Rounds up so that a partly covered last pixel counts: a width of 17 at scale 8 gives (17 + 7)
  // / 8 = 3. The rectangle below is in these scaled pixels, not in source pixels.
  const std::int32_t w = std::int32_t((d->base.header->width + scale - 1) / scale);
  const std::int32_t h = std::int32_t((d->base.header->height + scale - 1) / scale);
  std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 4u);
  const DTRect rect{0, 0, w, h};
  // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that has a
  // value. After a failure the caller still gets a buffer of the right size.
  EXPECT_EQ(lojpeg_getRegionScaled(d, px.data(), &rect, scale), QVB_OK);
  return px;
}

// ---- Full index blob ---------------------------------------------------------------

class BlobCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(BlobCorpus, ReloadGivesTheTablesAndThePicture) {
  QV_REQUIRE_FIXTURES(GetParam().c_str());
  FixtureDecoder writer(GetParam());
  ASSERT_EQ(writer.result, QVB_OK);
  const Blob blob = blobOf(writer.decoder);
  ASSERT_EQ(blob.result, QVB_OK);
  const LojpegDecoder* w = writer.decoder;
  const Index plain = snapshot(w, QVB_OK);
  // The layout is a 4-byte head, 24 bytes per segment, then 2 bytes per MCU and 2 per data unit.
  // This must be fatal, because the reads below index into the bytes.
  ASSERT_EQ(blob.bytes.size(), 4u + 24u * w->segmentCount + 2u * w->mcuCount + 2u * w->dataUnitCount);
  EXPECT_EQ(blob.bytes[0] | blob.bytes[1] << 8, int(w->segmentCount));
  EXPECT_EQ(get32(blob.bytes, 4), qvbjpeg_getFirstMCUPos(w->base.header));  // word 0 of record 0
  const auto reference1 = picture(writer.decoder, 1);
  const auto reference8 = picture(writer.decoder, 8);

  // The reader is new in each round, because a decoder that is already prepared refuses a blob.
  for (std::uint32_t prefetch : {0u, 1u}) {
    SCOPED_TRACE(prefetch);
    FixtureDecoder reader(GetParam(), prefetch);
    ASSERT_EQ(reader.result, QVB_OK);
    ASSERT_EQ(load(reader.decoder, blob.bytes), QVB_OK);
    EXPECT_TRUE(lojpeg_isDecoderPrepared(reader.decoder));
    Index loaded = snapshot(reader.decoder, QVB_OK);
    EXPECT_EQ(loaded.offsets, plain.offsets);
    EXPECT_EQ(loaded.lengths, plain.lengths);
    ASSERT_EQ(loaded.dc.size(), plain.dc.size());
    std::size_t badDc = 0;
    // Stops one short of the end, since snapshot copies dataUnitCount + 1 DC entries and the last
    // belongs to no unit.
    for (std::size_t u = 0; u + 1 < plain.dc.size(); ++u) {
      const int v = plain.dc[u];
      // The blob keeps a DC value without its low three bits, and loading fills them from the top
      // bits. So 1500 returns as 1496 | 5 = 1501, while 1028 returns unchanged as 1024 | 4.
      if (loaded.dc[u] != ((v >> 3 << 3) | (v >> 8))) ++badDc;
    }
    EXPECT_EQ(badDc, 0u);
    // The DC values were judged above and may differ, so they are levelled here. The comparison
    // that follows then covers everything else in the Index, including the segments and the
    // covered count.
    loaded.dc = plain.dc;
    EXPECT_TRUE(loaded == plain) << "segments differ";
    // Regions: DC values lose their low bits, which only 1/8 shows whole.
    EXPECT_EQ(picture(reader.decoder, 8), reference8) << "1/8";
    const auto full = picture(reader.decoder, 1);
    ASSERT_EQ(full.size(), reference1.size());
    int worst = 0;
    for (std::size_t i = 0; i < full.size(); ++i) worst = std::max(worst, std::abs(int(full[i]) - int(reference1[i])));
    // A reloaded DC value is off by 7 at most. An 8x8 inverse DCT spreads DC at one eighth per
    // sample, so that is 7/8 of a level, and rounding can turn it into one step.
    EXPECT_LE(worst, 1) << "1/1";
    // A loaded decoder writes the same blob again.
    EXPECT_EQ(blobOf(reader.decoder).bytes.size(), blob.bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BlobCorpus, ::testing::ValuesIn(blobCorpus()), corpusTestName);

constexpr const char* kSmall = "idx_q50_420_r1_17.jpg";
constexpr const char* kBig = "idx_q50_420_r0_1023.jpg";

// Each hostile blob is refused with 16, and the decoder then prepares by
// scanning to the plain tables.
TEST(BlobRefusals, HostileBlobsGive16AndTheDecoderStillScans) {
  QV_REQUIRE_FIXTURES(kBig);
  FixtureDecoder writer(kBig);
  const Blob blob = blobOf(writer.decoder);
  ASSERT_EQ(blob.result, QVB_OK);
  const Index plain = snapshot(writer.decoder, QVB_OK);
  const std::uint32_t s = writer.decoder->segmentCount;
  // The cases patch record 1 and the last record as well as record 0, so a picture with a single
  // segment would send those writes outside the records.
  ASSERT_GE(s, 2u);
  const std::size_t rec1 = 4 + 24;  // record 1
  struct Case {
    const char* what;
    // Offset 0 is special too: only the two count bytes are cleared there, and value is not used.
    std::size_t at;  // byte offset of a 32-bit word, or SIZE_MAX for a cut
    std::uint32_t value;
  };
  // Within a 24-byte record, the position is at 0, the bit adjustment at 4, the first MCU at 8,
  // the last MCU at 12 and the length at 20. Record 1 starts at 28, so its length sits at 48. Each
  // case changes one field and leaves the rest valid, so that the refusal can be traced to that
  // field.
  const Case cases[] = {
      {"one byte short", SIZE_MAX, 1},
      {"no segment", 0, 0},
      {"length 0", rec1 + 20, 0},
      {"length above 8192", rec1 + 20, 8193},
      {"length far beyond the slot", 4 + 20, 0x7FFFFFFF},
      {"bit adjustment 8", rec1 + 4, 8},
      {"chain broken", rec1 + 8, get32(blob.bytes, rec1 + 8) + 1},
      {"first MCU not 0", 4 + 8, 1},
      {"last MCU short", 4 + 24 * (s - 1) + 12, get32(blob.bytes, 4 + 24 * (s - 1) + 12) - 1},
      {"segment 9001 bytes on", rec1, get32(blob.bytes, 4) + 9001},
      {"segment before the previous", rec1, get32(blob.bytes, 4) - 1},
      {"first and last swapped", 4 + 8, get32(blob.bytes, 4 + 12) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bad = blob.bytes;
    // The cut is tested first, because SIZE_MAX is a mark and must never reach put32 as an offset.
    if (c.at == SIZE_MAX) bad.resize(bad.size() - c.value);
    else if (c.at == 0) bad[0] = bad[1] = 0;
    else put32(bad, c.at, c.value);
    for (std::uint32_t prefetch : {0u, 1u}) {
      FixtureDecoder reader(kBig, prefetch);
      EXPECT_EQ(load(reader.decoder, bad), QVB_E_CORRUPT);
      EXPECT_FALSE(lojpeg_isDecoderPrepared(reader.decoder));
      ASSERT_EQ(lojpeg_prepareDecoder(reader.decoder, nullptr), QVB_OK);
      // The DC values must match exactly here, which blob values with their refilled low bits
      // generally would not. Equality therefore also shows that nothing of the refused blob stayed
      // in the tables.
      EXPECT_TRUE(snapshot(reader.decoder, QVB_OK) == plain);
    }
  }
  // A longer blob is accepted, its surplus ignored.
  std::vector<std::uint8_t> longer = blob.bytes;
  longer.resize(longer.size() + 100, 0xEE);
  FixtureDecoder reader(kBig);
  EXPECT_EQ(load(reader.decoder, longer), QVB_OK);
  // Only the offsets are compared, since the DC values of a loaded blob are rounded and the whole
  // Index would not be equal.
  EXPECT_TRUE(snapshot(reader.decoder, QVB_OK).offsets == plain.offsets);
}

// A blob of a picture whose entropy data begins beyond 9,000 bytes (a large
// comment in front of it) cannot be loaded.
TEST(BlobRefusals, EntropyDataBeyond9000BytesGives16) {
  QV_REQUIRE_FIXTURES(kSmall);
  std::vector<std::uint8_t> bytes = fixture(kSmall);
  std::vector<std::uint8_t> comment = {0xFF, 0xFE, 0x27, 0x12};  // COM of 10,000 bytes with its length field
  comment.resize(4 + 9998, 'c');
  // Goes in behind the two-byte SOI marker, which has to stay first in a JPEG file. Everything
  // after it moves back, the entropy data included.
  bytes.insert(bytes.begin() + 2, comment.begin(), comment.end());
  ByteStream in(bytes);
  LojpegDecoder* w = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(in.get(), nullptr, 0, &w), QVB_OK);
  const Blob blob = blobOf(w);
  ASSERT_EQ(blob.result, QVB_OK);
  ASSERT_GT(get32(blob.bytes, 4), 9000u);
  lojpeg_destroyDecoder(w);
  ByteStream again(bytes);
  LojpegDecoder* r = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(again.get(), nullptr, 0, &r), QVB_OK);
  EXPECT_EQ(load(r, blob.bytes), QVB_E_CORRUPT);
  // The distance limit belongs to the blob alone: the same picture still prepares by scanning.
  EXPECT_EQ(lojpeg_prepareDecoder(r, nullptr), QVB_OK);
  lojpeg_destroyDecoder(r);
}

TEST(BlobRefusals, StatesAndProgressivePictures) {
  QV_REQUIRE_FIXTURES(kSmall, "prog420.jpg");
  FixtureDecoder writer(kSmall);
  const Blob blob = blobOf(writer.decoder);
  ASSERT_EQ(blob.result, QVB_OK);
  // Writing the blob has prepared this decoder, and tables in use are not replaced by a load.
  EXPECT_EQ(load(writer.decoder, blob.bytes), QVB_E_WRONG_STATE) << "already prepared";
  FixtureDecoder progressive("prog420.jpg");
  ASSERT_EQ(progressive.result, QVB_OK);
  EXPECT_EQ(load(progressive.decoder, blob.bytes), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(blobOf(progressive.decoder).result, QVB_E_NOT_SUPPORTED);
  ASSERT_EQ(lojpeg_prepareDecoder(progressive.decoder, nullptr), QVB_OK);  // transcoded
  // Being prepared is not enough: the transcoded picture's index is refused for writing just as it
  // was before the transcode.
  EXPECT_EQ(blobOf(progressive.decoder).result, QVB_E_NOT_SUPPORTED);
}

TEST(BlobRefusals, AllocationFailuresLeakNothing) {
  QV_REQUIRE_FIXTURES(kBig);
  FixtureDecoder writer(kBig);
  const Blob blob = blobOf(writer.decoder);
  ASSERT_EQ(blob.result, QVB_OK);
  const auto bytes = fixture(kBig);
  ByteStream in(bytes);
  // The body may run many times, so each run makes and destroys its own decoder and returns the
  // first error it meets. The stream and the blob are made outside and shared by the runs.
  const std::uint32_t allocations = allocFailSweep([&] {
    // An earlier run leaves the shared stream wherever it stopped, and the header has to be read
    // from the start.
    dtstream_seek(in.get(), 0);
    LojpegDecoder* d = nullptr;
    DRESULT r = lojpeg_createDecoder(in.get(), nullptr, 0, &d);
    if (r == QVB_OK) r = load(d, blob.bytes);
    if (r == QVB_OK) {
      Blob again = blobOf(d);
      r = again.result;
    }
    lojpeg_destroyDecoder(d);
    return r;
  });
  EXPECT_GT(allocations, 5u);
}

// ---- Checksums ---------------------------------------------------------------------------

TEST(Checksums, Adler32OfTheEntropyDataMatchesZlib) {
  QV_REQUIRE_FIXTURES(kBig, kSmall);
  for (const char* name : {kBig, kSmall}) {
    SCOPED_TRACE(name);
    FixtureDecoder f(name);
    ASSERT_EQ(f.result, QVB_OK);
    const std::uint32_t first = qvbjpeg_getFirstMCUPos(f.decoder->base.header);
    const std::size_t rest = f.bytes.size() - first;
    // An odd position that is neither the file's start nor the entropy data's, so a checksum call
    // that forgets to seek back is noticed.
    ASSERT_EQ(dtstream_seek(f.stream->get(), 5), QVB_OK);
    // The last two counts reach past the end of the file. The sum must then cover just the bytes
    // that exist, which is why the reference takes the smaller of n and rest.
    for (std::uint64_t n : {std::uint64_t(1), std::uint64_t(1024), std::uint64_t(rest + 10), std::uint64_t(0xFFFFFFFFu)}) {
      std::uint32_t sum = 0;
      ASSERT_EQ(lojpeg_getAdler32(f.decoder, std::uint32_t(n), &sum), QVB_OK) << n;
      EXPECT_EQ(sum, adlerReference(f.bytes.data() + first, std::min<std::size_t>(std::size_t(n), rest))) << n;
      std::uint32_t at = 0;
      ASSERT_EQ(dtstream_tell(f.stream->get(), &at), QVB_OK);
      EXPECT_EQ(at, 5u) << "position restored";
    }
    // The decoder still prepares over the same stream afterwards.
    EXPECT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
    // The length table's checksum, 5 and 0 before preparation.
    std::uint32_t sum = 7;
    EXPECT_EQ(lojpeg_getAdler32Index(f.decoder, &sum), QVB_OK);
    // The table holds one byte per data unit, so the unit count is also its size in bytes.
    EXPECT_EQ(sum, adlerReference(f.decoder->lengths, f.decoder->dataUnitCount));
    FixtureDecoder fresh(name);
    EXPECT_EQ(lojpeg_getAdler32Index(fresh.decoder, &sum), QVB_E_NOT_READY);
    // sum still held the checksum from above when the call was made, so the zero proves that a
    // failing call writes its output too.
    EXPECT_EQ(sum, 0u);
  }
}

TEST(Checksums, BrevixAndDecoderChecksumsAgree) {
  QV_REQUIRE_FIXTURES(kBig);
  FixtureDecoder f(kBig);
  ASSERT_EQ(lojpeg_prepareDecoder(f.decoder, nullptr), QVB_OK);
  // Needs the prepared decoder, because the lengths are measured by seeking to every MCU. The
  // table has two bytes per unit, unlike the decoder's own one-byte lengths.
  std::vector<std::uint8_t> table = unitLengthTable(f.decoder);
  ByteStream in(f.bytes);
  DTBuffer lengths{std::uint32_t(table.size()), table.data()}, index{0, nullptr};
  std::uint32_t check = 0, brevix = 0, ours = 0;
  DTSize size{};
  ASSERT_EQ(lojpeg_compressBrevixIndex(in.get(), &lengths, 0, &index, &check, &size, &brevix), QVB_OK);
  oslmem_free(index.data);
  // Both sums agree only over the same number of bytes, so the count must be the constant the
  // compressor uses.
  ASSERT_EQ(lojpeg_getAdler32(f.decoder, LOJPEG_BREVIX_CHECKSUM_BYTES, &ours), QVB_OK);
  EXPECT_EQ(ours, brevix);
}

// ---- Rebuild from the compressed index ---------------------------------------------------------

struct Compressed {
  std::vector<std::uint8_t> index;
  std::uint32_t check = 0;
  // Stays an error when the function below returns before compressing.
  DRESULT result = QVB_E_BAD_ARG;
};

Compressed compressedIndexOf(const std::vector<std::uint8_t>& bytes) {
  Compressed c;
  ByteStream in(bytes);
  LojpegDecoder* d = nullptr;
  if (lojpeg_createDecoder(in.get(), nullptr, 0, &d) != QVB_OK || lojpeg_prepareDecoder(d, nullptr) != QVB_OK) {
    lojpeg_destroyDecoder(d);
    return c;
  }
  // Has to be taken before the decoder is destroyed; from here on the table stands by itself.
  std::vector<std::uint8_t> table = unitLengthTable(d);
  lojpeg_destroyDecoder(d);
  // A second stream, so that compression starts at the beginning of the file and not where the
  // scan stopped.
  ByteStream again(bytes);
  DTBuffer lengths{std::uint32_t(table.size()), table.data()}, index{0, nullptr};
  std::uint32_t sum = 0;
  DTSize size{};
  c.result = lojpeg_compressBrevixIndex(again.get(), &lengths, 0, &index, &c.check, &size, &sum);
  if (c.result == QVB_OK) c.index.assign(index.data, index.data + index.size);
  oslmem_free(index.data);
  return c;
}

struct Rebuilt {
  Index index;
  bool kept = false;  // the compressed index was used (not dropped for the plain scan)
};

Rebuilt rebuild(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& index, std::uint32_t check,
                std::uint32_t prefetch, bool stepwise = false) {
  Rebuilt out;
  ByteStream in(bytes);
  LojpegDecoder* d = nullptr;
  out.index.result = lojpeg_createDecoder(in.get(), nullptr, prefetch, &d);
  if (out.index.result != QVB_OK) return out;
  const DTBuffer b{std::uint32_t(index.size()), const_cast<std::uint8_t*>(index.data())};
  // Must come before preparation, which is when the choice between the index and the plain scan is
  // made.
  lojpeg_setCompressedIndex(d, &b, check);
  DRESULT r;
  if (stepwise) {
    r = lojpeg_startPrepareDecoder(d);
    if (r == QVB_OK) r = lojpeg_iterPrepareDecoder(d, nullptr);
    while (r == QVB_OK) r = lojpeg_iterPrepareDecoder(d, nullptr);
    // Stepping ends with QVB_DONE where the single call ends with QVB_OK. Index compares the
    // result as well, so the two are brought together here.
    if (r == QVB_DONE) r = QVB_OK;
  } else {
    r = lojpeg_prepareDecoder(d, nullptr);
  }
  out.index = snapshot(d, r);
  // Read while the decoder still exists; snapshot does not record it.
  out.kept = d->compressedIndexPresent != 0;
  lojpeg_destroyDecoder(d);
  return out;
}

// 17 x 17 pictures of 2 x 2 or 2 x 1 MCUs are too small to carry an index.
bool carriesIndex(const std::string& sampling, const std::string& size) {
  // Size 17 stays in for 444 and grey, and every other size stays in for all samplings.
  return size != "17" || (sampling != "420" && sampling != "422");
}

std::vector<std::string> rebuildCorpus() {
  // 2 qualities x 4 samplings x 3 restart settings x 2 sizes make 48 names; carriesIndex drops 12
  // of them, which leaves 36.
  return indexCorpus({"50", "95"}, {"r0", "r1", "r3B"}, {"17", "1023"}, carriesIndex);
}

class RebuildCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(RebuildCorpus, RebuildGivesThePlainScansTables) {
  QV_REQUIRE_FIXTURES(GetParam().c_str());
  const auto bytes = fixture(GetParam());
  const Index plain = prepareWhole(bytes, 0);
  ASSERT_EQ(plain.result, QVB_OK);
  const Compressed c = compressedIndexOf(bytes);
  ASSERT_EQ(c.result, QVB_OK);
  for (std::uint32_t prefetch : {0u, 1u}) {
    SCOPED_TRACE(prefetch);
    const Rebuilt r = rebuild(bytes, c.index, c.check, prefetch);
    // Checked beside the tables, because a dropped index falls back to the scan and would give
    // equal tables too.
    EXPECT_TRUE(r.kept) << "the index was dropped";
    EXPECT_TRUE(r.index == plain) << firstDifference(r.index, plain);
  }
  // Through the entry of its own: on a decoder whose tables a refused blob
  // left allocated.
  ByteStream in(bytes);
  LojpegDecoder* d = nullptr;
  ASSERT_EQ(lojpeg_createDecoder(in.get(), nullptr, 0, &d), QVB_OK);
  EXPECT_EQ(lojpegRebuildIndex(d), QVB_E_WRONG_STATE) << "tables not allocated";
  FixtureDecoder writer(GetParam());
  std::vector<std::uint8_t> bad = blobOf(writer.decoder).bytes;
  // put32 writes bytes 12 to 15 below. This also stops the test if the blob could not be written,
  // as bytes is then empty.
  ASSERT_GT(bad.size(), 16u);
  put32(bad, 4 + 8, 1);  // segment 0 does not start at MCU 0
  // The refusal is wanted for its side effect: it leaves the tables allocated but unfilled, the
  // state the direct rebuild needs.
  ASSERT_EQ(load(d, bad), QVB_E_CORRUPT);
  const DTBuffer b{std::uint32_t(c.index.size()), const_cast<std::uint8_t*>(c.index.data())};
  lojpeg_setCompressedIndex(d, &b, c.check);
  EXPECT_EQ(lojpegRebuildIndex(d), QVB_OK);
  EXPECT_NE(d->compressedIndexPresent, 0u);
  EXPECT_TRUE(snapshot(d, QVB_OK) == plain);
  lojpeg_destroyDecoder(d);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RebuildCorpus, ::testing::ValuesIn(rebuildCorpus()), corpusTestName);

TEST(RebuildFallback, ForeignIndexFallsBackToThePlainScan) {
  const char* a = "idx_q50_420_r0_1023.jpg";
  const char* b = "idx_q95_420_r0_1023.jpg";
  QV_REQUIRE_FIXTURES(a, b);
  const auto bytesA = fixture(a), bytesB = fixture(b);
  const Index plainA = prepareWhole(bytesA, 0);
  const Compressed ofB = compressedIndexOf(bytesB);
  ASSERT_EQ(ofB.result, QVB_OK);
  for (std::uint32_t prefetch : {0u, 1u}) {
    // Index and check word belong together here but describe the other picture, so it is the
    // picture's own data that must expose the mismatch.
    const Rebuilt r = rebuild(bytesA, ofB.index, ofB.check, prefetch);
    EXPECT_FALSE(r.kept);
    EXPECT_TRUE(r.index == plainA);
  }
}

TEST(RebuildFallback, CheckWordDecidesAndAHalfAbove255DisablesIt) {
  const char* name = "idx_q50_grey_r0_1023.jpg";
  QV_REQUIRE_FIXTURES(name);
  const auto bytes = fixture(name);
  const Index plain = prepareWhole(bytes, 0);
  const Compressed c = compressedIndexOf(bytes);
  ASSERT_EQ(c.result, QVB_OK);
  // The check word is two 16-bit halves, and a half above 255 switches the check off. Both must
  // start within range, or the wrong word below would be ignored instead of rejected.
  ASSERT_LE(c.check >> 16, 255u);
  ASSERT_LE(c.check & 0xFFFFu, 255u);
  // Flips the lowest bit of each half. Both become wrong but stay at 255 or less (18 becomes 19,
  // 255 becomes 254), so the check remains active.
  const std::uint32_t wrong = c.check ^ 0x00010001u;
  Rebuilt r = rebuild(bytes, c.index, wrong, 0);
  EXPECT_FALSE(r.kept) << "a wrong check word drops the index";
  EXPECT_TRUE(r.index == plain);
  // Each value lifts one half to 256 and leaves the other wrong. From 0x00130025 come 0x01000025
  // and 0x00130100. That the index is kept shows that one such half disables the comparison of
  // both.
  for (std::uint32_t disabled : {0x01000000u | (wrong & 0xFFFFu), (wrong & 0xFFFF0000u) | 0x100u}) {
    r = rebuild(bytes, c.index, disabled, 0);
    EXPECT_TRUE(r.kept) << std::hex << disabled;
    EXPECT_TRUE(r.index == plain);
  }
}

// Damaged indexes (cut, bytes changed, junk) never crash and always end
// with the plain scan's tables.
TEST(RebuildFallback, DamagedIndexesEndWithThePlainTables) {
  QV_REQUIRE_FIXTURES("idx_q95_420_r1_1023.jpg", "idx_q50_grey_r3B_17.jpg");
  for (const char* name : {"idx_q95_420_r1_1023.jpg", "idx_q50_grey_r3B_17.jpg"}) {
    SCOPED_TRACE(name);
    const auto bytes = fixture(name);
    const Index plain = prepareWhole(bytes, 0);
    const Compressed c = compressedIndexOf(bytes);
    ASSERT_EQ(c.result, QVB_OK);
    // A fixed seed, so a failing case number stands for the same damage on every run.
    std::mt19937 rng(7);
    for (int k = 0; k < 60; ++k) {
      std::vector<std::uint8_t> bad = c.index;
      switch (k % 4) {
        // The new length runs from 1 to the full size, so the index is never empty but may come
        // out uncut.
        case 0: bad.resize(rng() % bad.size() + 1); break;
        case 1: bad[rng() % bad.size()] ^= std::uint8_t(1u << (rng() % 8)); break;
        case 2: for (auto& v : bad) v = std::uint8_t(rng()); break;
        default: bad.assign(std::size_t(rng() % 16 + 1), std::uint8_t(k & 1 ? 0x00 : 0xFF)); break;
      }
      // The case number also picks the mode: k = 6 gives random bytes, prefetch 0 and stepwise
      // preparation. kept is not checked, since some damage may leave the index usable.
      const Rebuilt r = rebuild(bytes, bad, c.check, k & 1, (k & 2) != 0);
      EXPECT_TRUE(r.index == plain) << "case " << k;
    }
  }
}

TEST(RebuildFed, ByteByByteEqualsAWholeRebuild) {
  const char* name = "idx_q50_444_r3B_17.jpg";
  QV_REQUIRE_FIXTURES(name, kBig);
  for (const char* n : {name, kBig}) {
    SCOPED_TRACE(n);
    const auto bytes = fixture(n);
    const Compressed c = compressedIndexOf(bytes);
    ASSERT_EQ(c.result, QVB_OK);
    Index whole = prepareWhole(bytes, 1);
    // prepareWhole ends with QVB_OK but the chunk-fed run steps until QVB_DONE, and Index compares
    // the result too.
    whole.result = QVB_DONE;
    const DTBuffer b{std::uint32_t(c.index.size()), const_cast<std::uint8_t*>(c.index.data())};
    for (std::uint32_t piece : {kWhole, 1u}) {
      bool kept = false;
      const Index x = prepareChunked(bytes, {piece, 0, true}, &b, c.check, &kept);
      EXPECT_TRUE(x == whole) << "piece " << piece;
      // Shows that waiting for more bytes, even after each single one, does not make the decoder
      // give up the index for a plain scan.
      EXPECT_TRUE(kept) << "piece " << piece;
    }
  }
}

}  // namespace
