// The chunk-feed harness itself: a small resumable reader (length-prefixed
// records) gives the same result fed whole, byte by byte and in random
// pieces, and a reader that keeps asking after the end is reported stalled.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"

namespace {

// Reads records {uint16 big-endian length, bytes} until a zero length.
struct RecordReader {
  int state = 0;
  uint16_t len = 0;
  std::vector<std::vector<uint8_t>> records;

  DRESULT step(DTStream* s) {
    dtstream_setByteOrder(s, 2);
    for (;;) {
      if (state == 0) {
        const DRESULT r = dtstream_readUInt16(s, &len);
        if (r != QVB_OK) return r;
        if (len == 0) return QVB_DONE;
        state = 1;
      }
      std::vector<uint8_t> rec(len);
      uint32_t got = 0;
      const DRESULT r = dtstream_readBytes(s, rec.data(), len, &got);
      if (r != QVB_OK) return r;
      records.push_back(rec);
      state = 0;
    }
  }
};

std::vector<uint8_t> sample() {
  std::vector<uint8_t> d;
  for (uint16_t n : {3, 0x120, 1, 7}) {
    d.push_back(uint8_t(n >> 8));
    d.push_back(uint8_t(n));
    for (uint16_t i = 0; i < n; ++i) d.push_back(uint8_t(i * 7 + n));
  }
  d.push_back(0);
  d.push_back(0);
  return d;
}

TEST(ChunkFeed, SameResultWholeBytewiseAndRandomPieces) {
  qvtest::LeakCheck leaks;
  const auto data = sample();
  auto run = [&](qvtest::FeedOptions opt) {
    RecordReader r;
    const auto fed = qvtest::feedChunks(data, opt, [&](DTStream* s) { return r.step(s); });
    EXPECT_FALSE(fed.stalled);
    EXPECT_EQ(fed.result, QVB_DONE);
    return r.records;
  };
  RecordReader ref;
  EXPECT_EQ(qvtest::feedBuffer(data, [&](DTStream* s) { return ref.step(s); }).result, QVB_DONE);
  ASSERT_EQ(ref.records.size(), 4u);
  EXPECT_EQ(run({qvtest::kWhole}), ref.records);
  EXPECT_EQ(run({1}), ref.records);
  EXPECT_EQ(run({5}), ref.records);
  EXPECT_EQ(run({64, 1234}), ref.records);
}

TEST(ChunkFeed, TruncatedDataEndsWith1539AndStallIsReported) {
  auto data = sample();
  data.resize(data.size() - 5);
  RecordReader r;
  auto fed = qvtest::feedChunks(data, {1}, [&](DTStream* s) { return r.step(s); });
  EXPECT_EQ(fed.result, QVB_E_STREAM_END);
  EXPECT_FALSE(fed.stalled);

  // Without the end mark, the reader waits for more after the last piece.
  RecordReader w;
  fed = qvtest::feedChunks(data, {3, 0, false}, [&](DTStream* s) { return w.step(s); });
  EXPECT_EQ(fed.result, QVB_E_STREAM_MORE_DATA);
  EXPECT_TRUE(fed.stalled);
}

}  // namespace
