// The bit reader against an independent unstuffer: every bit and every raw
// bit offset, from memory, from a buffer stream and through a starving chunk
// stream; seeks across stuffed bytes exhaustively on small inputs and past
// the end of exact-size memory (ASan); refills, overflow and slack.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bits_test_util.h"
#include "qvb/base/bitstream/inputstream.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using bitstest::pullBit;
using bitstest::Reference;

std::unique_ptr<inputStream> newReader() {
  auto r = std::make_unique<inputStream>();
  inputStreamInit(r.get(), 1);
  return r;
}

TEST(InputStream, Tables) {
  EXPECT_EQ(bitsMask[0], 0u);
  EXPECT_EQ(bitsMask[1], 1u);
  EXPECT_EQ(bitsMask[16], 0xFFFFu);
  EXPECT_EQ(bitsMask[31], 0x7FFFFFFFu);
  for (int n = 32; n <= 40; ++n) EXPECT_EQ(bitsMask[n], 0xFFFFFFFFu);
  const std::uint32_t want[] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
  for (int n = 0; n <= 32; ++n) EXPECT_EQ(bitOffsetMask[n], want[(n + 7) / 8]) << n;
}

TEST(InputStream, SeekCases) {
  auto r = newReader();
  const std::vector<std::uint8_t> a = {0x12, 0xFF, 0x00, 0x34, 0x56};
  inputStreamSetBuffer(r.get(), a.data(), std::uint32_t(a.size()));
  EXPECT_EQ(r->word, 0x12FF3456u);
  EXPECT_EQ(r->count, 32u);
  EXPECT_EQ(r->index, 5u);
  const std::vector<std::uint8_t> b = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
  inputStreamSetBuffer(r.get(), b.data(), std::uint32_t(b.size()));
  inputStreamSeek(r.get(), 12);
  EXPECT_EQ(r->word, 0xCDEF0123u);
  EXPECT_EQ(r->count, 28u);
  for (std::uint32_t p = 0; p < 64; ++p) {
    inputStreamSeek(r.get(), p);
    EXPECT_EQ(inputStreamGetBitOffset(r.get()), p);
  }
  // without stuffing the byte after 0xFF is data
  inputStreamInit(r.get(), 0);
  inputStreamSetBuffer(r.get(), a.data(), std::uint32_t(a.size()));
  EXPECT_EQ(r->word, 0x12FF0034u);
  EXPECT_EQ(r->index, 4u);
}

// Every input made of up to five tokens (stuffed 0xFF, a marker after 0xFF,
// plain bytes, 0xFE next to the 0xFF pattern), in an exact-size heap block:
// from every data bit and from raw positions past the end, each following
// bit and its raw offset match the reference.
TEST(InputStream, SeekAndReadAcrossStuffingExhaustively) {
  const std::vector<std::vector<std::uint8_t>> tokens = {
      {0xFF, 0x00}, {0x12}, {0xFE}, {0xFF, 0xD3}, {0x00}};
  auto r = newReader();
  std::vector<std::size_t> digits;
  std::uint64_t checked = 0;
  for (std::size_t len = 0; len <= 5; ++len) {
    digits.assign(len, 0);
    for (;;) {
      std::vector<std::uint8_t> in;
      for (std::size_t d : digits) in.insert(in.end(), tokens[d].begin(), tokens[d].end());
      // an exact heap block, so ASan sees any read past it
      std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[in.size() ? in.size() : 1]);
      if (!in.empty()) std::memcpy(mem.get(), in.data(), in.size());
      const Reference ref(in, 10);
      const std::uint32_t dataBits = std::uint32_t(ref.bytes.size() - 10) * 8;
      inputStreamSetBuffer(r.get(), in.empty() ? nullptr : mem.get(), std::uint32_t(in.size()));
      for (std::uint32_t j = 0; j < dataBits + 24; ++j) {
        inputStreamSeek(r.get(), ref.rawBit(j));
        for (std::uint32_t k = j; k < dataBits + 40; ++k) {
          ASSERT_EQ(inputStreamGetBitOffset(r.get()), ref.rawBit(k))
              << "input " << testing::PrintToString(in) << " from bit " << j << " at " << k;
          ASSERT_EQ(pullBit(r.get(), in.size()), ref.bit(k))
              << "input " << testing::PrintToString(in) << " from bit " << j << " at " << k;
          ++checked;
        }
      }
      std::size_t d = 0;
      while (d < len && ++digits[d] == tokens.size()) digits[d++] = 0;
      if (d == len) break;
    }
  }
  EXPECT_GT(checked, 1000000u);
}

// A reader that drains the entropy data through a stream: resumable (it
// answers 1537 when its chunk stream must be fed), refilling only after it
// has read up to a random amount into the look-ahead, as a block would.
struct Drain {
  const Reference& ref;
  std::uint32_t total;
  std::uint32_t want;
  std::mt19937 rng{99};
  std::unique_ptr<inputStream> r = std::make_unique<inputStream>();
  bool started = false, needLock = false;
  std::uint32_t j = 0, slack = 0, refills = 0;

  Drain(const Reference& reference, std::uint32_t dataBits, std::uint32_t w)
      : ref(reference), total(dataBits + 64), want(w) {}

  std::uint64_t readable() const {
    return r->data == r->buffer ? INPUTSTREAM_BUFFER_SIZE
                                : std::uint64_t(r->length) + INPUTSTREAM_LOOKAHEAD;
  }

  DRESULT step(DTStream* s) {
    DRESULT res = QVB_OK;
    if (!started) {
      started = true;
      inputStreamInit(r.get(), 1);
      res = inputStreamUpdateFromStream(r.get(), s, want);
    } else if (needLock) {
      res = inputStreamReadLock(r.get(), s);
    }
    needLock = res == QVB_E_STREAM_MORE_DATA;
    if (res != QVB_OK) return res;
    while (j < total) {
      if (!r->endOfData && r->index >= std::uint64_t(r->length) + slack) {
        slack = rng() % 1000;
        ++refills;
        res = inputStreamUpdateFromStream(r.get(), s, want);
        needLock = res == QVB_E_STREAM_MORE_DATA;
        if (res != QVB_OK) return res;
        continue;
      }
      const std::uint32_t off = inputStreamGetBitOffset(r.get());
      if (off != ref.rawBit(j)) {
        ADD_FAILURE() << "offset " << off << " != " << ref.rawBit(j) << " at bit " << j;
        return QVB_E_CORRUPT;
      }
      if (pullBit(r.get(), readable()) != ref.bit(j)) {
        ADD_FAILURE() << "bit " << j << " differs";
        return QVB_E_CORRUPT;
      }
      ++j;
    }
    return QVB_OK;
  }
};

TEST(InputStream, EntropyDataThreeWays) {
  int files = 0;
  for (const auto& name : bitstest::entropyFixtures()) {
    const auto jpeg = qvtest::readFile(qvtest::fixturePath(name));
    const auto seg = bitstest::entropySegment(jpeg);
    if (seg.empty()) continue;
    ++files;
    SCOPED_TRACE(name);
    const Reference ref(seg, 16);
    const std::uint32_t dataBits = std::uint32_t(ref.bytes.size() - 16) * 8;
    // from memory
    {
      auto r = newReader();
      inputStreamSetBuffer(r.get(), seg.data(), std::uint32_t(seg.size()));
      for (std::uint32_t j = 0; j < dataBits + 64; ++j) {
        ASSERT_EQ(inputStreamGetBitOffset(r.get()), ref.rawBit(j)) << j;
        ASSERT_EQ(pullBit(r.get(), seg.size()), ref.bit(j)) << j;
      }
    }
    // buffer stream, 8,192 bytes per refill
    {
      Drain d(ref, dataBits, 8192);
      const auto fed = qvtest::feedBuffer(seg, [&](DTStream* s) { return d.step(s); });
      EXPECT_EQ(fed.result, QVB_OK);
      EXPECT_EQ(d.j, d.total);
      EXPECT_EQ(d.refills > 0, seg.size() > 8192);
    }
    // chunk stream: random pieces, whole and 8,192-byte refills; one byte
    // at a time with the chunk stream's own piece sizes
    struct Feed {
      std::uint32_t piece, seed, want;
    } const feeds[] = {{4000, 7, 0}, {3000, 5, 8192}, {1, 0, 0}, {qvtest::kWhole, 0, 0}};
    for (const auto& f : feeds) {
      SCOPED_TRACE(testing::Message() << "piece " << f.piece << " want " << f.want);
      Drain d(ref, dataBits, f.want);
      qvtest::FeedOptions opt;
      opt.pieceSize = f.piece;
      opt.randomSeed = f.seed;
      const auto fed = qvtest::feedChunks(seg, opt, [&](DTStream* s) { return d.step(s); });
      EXPECT_EQ(fed.result, QVB_OK);
      EXPECT_FALSE(fed.stalled);
      EXPECT_EQ(d.j, d.total);
    }
  }
  if (files == 0) QV_MISSING_ORACLE("no JPEG fixtures");
}

std::vector<std::uint8_t> patternBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = (rng() % 7 == 0) ? 0xFF : std::uint8_t(rng());
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (v[i] == 0xFF) v[++i] = 0;
  return v;
}

struct StreamOwner {
  DTBuffer buf;
  DTStream* s = nullptr;
  explicit StreamOwner(std::vector<std::uint8_t>& bytes) : buf{std::uint32_t(bytes.size()), bytes.data()} {
    EXPECT_EQ(dtstream_createBufferStream(&buf, buf.size, &s), QVB_OK);
  }
  ~StreamOwner() { dtstream_destroy(s); }
  std::uint32_t tell() const {
    std::uint32_t p = 0;
    dtstream_tell(s, &p);
    return p;
  }
};

TEST(InputStream, LastShortPieceOverflowsAfterItsEnd) {
  auto bytes = patternBytes(100, 3);
  StreamOwner so(bytes);
  auto r = newReader();
  ASSERT_EQ(inputStreamUpdateFromStream(r.get(), so.s, 8192), QVB_OK);
  EXPECT_EQ(r->data, r->buffer);
  EXPECT_EQ(r->length, 100u);
  EXPECT_EQ(r->endOfData, 1u);
  for (std::size_t i = 100; i < INPUTSTREAM_BUFFER_SIZE; ++i) ASSERT_EQ(r->buffer[i], 0) << i;
  // overflow once the raw byte of the next unread bit is beyond byte 100
  std::uint32_t bits = 0;
  while (inputStreamGetBitOffset(r.get()) / 8 <= 100) {
    EXPECT_EQ(inputStreamCheckOverflow(r.get()), 0) << bits;
    pullBit(r.get(), INPUTSTREAM_BUFFER_SIZE);
    ++bits;
  }
  EXPECT_EQ(inputStreamGetBitOffset(r.get()), 101u * 8);
  EXPECT_EQ(inputStreamCheckOverflow(r.get()), 1);
}

TEST(InputStream, RefillNeverReleasesMoreThanLocked) {
  auto bytes = patternBytes(3000, 4);
  StreamOwner so(bytes);
  auto r = newReader();
  ASSERT_EQ(inputStreamUpdateFromStream(r.get(), so.s, 8192), QVB_OK);
  // a decoder that ran 2,000 bytes into the zero fill
  inputStreamSeek(r.get(), 5000 * 8);
  ASSERT_GT(inputStreamGetBitOffset(r.get()), 3000u * 8);
  const DRESULT res = inputStreamUpdateFromStream(r.get(), so.s, 8192);
  EXPECT_EQ(res, QVB_OK);
  EXPECT_EQ(so.tell(), 3000u);
  EXPECT_EQ(r->base, 3000u);  // the base does not drift past the data
  EXPECT_EQ(r->length, 0u);
  EXPECT_EQ(r->endOfData, 1u);
  EXPECT_EQ(inputStreamCheckOverflow(r.get()), 0);  // nothing read past the end yet
  for (int i = 0; i < 8; ++i) pullBit(r.get(), INPUTSTREAM_BUFFER_SIZE);
  EXPECT_EQ(inputStreamCheckOverflow(r.get()), 1);
}

TEST(InputStream, RefillKeepsThePartialByte) {
  // In-place pieces of a long buffer: stop inside a stuffed 0xFF byte and at
  // odd bit phases, refill, and continue against the reference.
  auto bytes = patternBytes(40000, 5);
  const Reference ref(bytes, 16);
  for (std::uint32_t stopBit : {9000u * 8 + 3, 9001u * 8, 12345u * 8 + 7}) {
    StreamOwner so(bytes);
    auto r = newReader();
    ASSERT_EQ(inputStreamUpdateFromStream(r.get(), so.s, 8192), QVB_OK);
    EXPECT_NE(r->data, r->buffer);  // in place
    EXPECT_EQ(r->length, 8192u);
    std::uint32_t j = 0;
    for (; ref.rawBit(j) < stopBit; ++j) {
      if (r->index >= r->length) ASSERT_EQ(inputStreamUpdateFromStream(r.get(), so.s, 8192), QVB_OK);
      ASSERT_EQ(pullBit(r.get(), r->length + INPUTSTREAM_LOOKAHEAD), ref.bit(j));
    }
    ASSERT_EQ(inputStreamUpdateFromStream(r.get(), so.s, 8192), QVB_OK);
    for (std::uint32_t k = 0; k < 20000; ++k, ++j) {
      if (r->index >= r->length && !r->endOfData)
        ASSERT_EQ(inputStreamUpdateFromStream(r.get(), so.s, 8192), QVB_OK);
      ASSERT_EQ(inputStreamGetBitOffset(r.get()), ref.rawBit(j)) << stopBit << " " << k;
      ASSERT_EQ(pullBit(r.get(), r->data == r->buffer ? INPUTSTREAM_BUFFER_SIZE
                                                       : r->length + INPUTSTREAM_LOOKAHEAD),
                ref.bit(j));
    }
  }
}

TEST(InputStream, SeeksNearAndPastTheEndReadNothingOutside) {
  auto r = newReader();
  for (std::size_t n = 1; n <= 9; ++n) {
    std::unique_ptr<std::uint8_t[]> mem(new std::uint8_t[n]);
    for (std::size_t i = 0; i < n; ++i) mem[i] = 0xFF;  // every byte a 0xFF
    inputStreamSetBuffer(r.get(), mem.get(), std::uint32_t(n));
    for (std::uint32_t p = 0; p < (n + 8) * 8; ++p) inputStreamSeek(r.get(), p);
    inputStreamSeek(r.get(), 0xFFFFFFFFu);
    EXPECT_EQ(r->word, 0u);
    EXPECT_EQ(r->count, 25u);
  }
  // a reader without data
  inputStreamInit(r.get(), 1);
  inputStreamSeek(r.get(), 100);
  EXPECT_EQ(r->word, 0u);
  EXPECT_EQ(r->index, 16u);
}

TEST(InputStream, OverrunSlackMovesAtMostTheBufferAndKeepsOffsets) {
  auto bytes = patternBytes(20000, 6);
  const Reference ref(bytes, 16);
  auto r = newReader();
  // near the end: the last bytes move, zeros follow, offsets continue
  inputStreamSetBuffer(r.get(), bytes.data(), std::uint32_t(bytes.size()));
  std::uint32_t j = 0;
  while (ref.rawBit(j) < 19990u * 8) ++j;
  inputStreamSeek(r.get(), ref.rawBit(j));
  const std::uint32_t before = inputStreamGetBitOffset(r.get());
  inputStreamBufferOverrunSlack(r.get(), 100);
  EXPECT_EQ(r->data, r->buffer);
  EXPECT_EQ(inputStreamGetBitOffset(r.get()), before);
  for (; j < ref.bitCount(); ++j) {
    ASSERT_EQ(inputStreamGetBitOffset(r.get()), ref.rawBit(j));
    ASSERT_EQ(pullBit(r.get(), INPUTSTREAM_BUFFER_SIZE), ref.bit(j));
  }
  // enough room: nothing moves
  inputStreamSetBuffer(r.get(), bytes.data(), std::uint32_t(bytes.size()));
  inputStreamBufferOverrunSlack(r.get(), 100);
  EXPECT_EQ(r->data, bytes.data());
  // more asked than the buffer holds: at most 8,192 bytes move
  inputStreamBufferOverrunSlack(r.get(), 30000);
  EXPECT_EQ(r->data, r->buffer);
  EXPECT_EQ(r->length, 8192u);
  // the index past the data: nothing to move, no underflow
  inputStreamSetBuffer(r.get(), bytes.data(), std::uint32_t(bytes.size()));
  inputStreamSeek(r.get(), 25000u * 8);
  inputStreamBufferOverrunSlack(r.get(), 10);
  EXPECT_EQ(r->length, 0u);
  EXPECT_EQ(r->buffer[0], 0);
}

}  // namespace
