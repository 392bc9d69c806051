// The feeding harnesses themselves (chunk feed, seekable starving stream) and
// the program runner: a small resumable reader (length-prefixed records)
// gives the same result fed whole, byte by byte and in random pieces, a
// reader that keeps asking after the end or refuses what it was given is
// reported stalled, and the starving stream seeks like a buffer stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qvb/base/dtstream/dtstream_peek.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"
#include "support/program_runner.h"
#include "support/starving_stream.h"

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

TEST(StarvingStream, SameRecordsStarvedBeforeEveryPieceAndAfterASeek) {
  qvtest::LeakCheck leaks;
  const auto data = sample();
  RecordReader ref;
  ASSERT_EQ(qvtest::feedBuffer(data, [&](DTStream* s) { return ref.step(s); }).result, QVB_DONE);
  struct Case {
    qvtest::StarveOptions opt;
    bool bytewise;
  } cases[] = {{{1, 0, 0}, true}, {{5, 0, 0}, false}, {{300, 0, 0}, false}, {{64, 77, 0}, false}};
  for (const auto& c : cases) {
    qvtest::StarvingStream fed(data, c.opt);
    ASSERT_TRUE(fed.ok());
    RecordReader r;
    auto run = fed.drive([&](DTStream* s) { return r.step(s); });
    EXPECT_FALSE(run.stalled);
    EXPECT_EQ(run.result, QVB_DONE);
    EXPECT_EQ(r.records, ref.records) << c.opt.pieceSize;
    // One byte a lock: every byte needed a piece of its own, and every piece
    // came after a 1537.
    if (c.bytewise) EXPECT_EQ(run.pieces, data.size());
    // Seeking back re-reads the same records through the same stream.
    RecordReader again;
    ASSERT_EQ(dtstream_seek(fed.stream(), 0), QVB_OK);
    run = fed.drive([&](DTStream* s) { return again.step(s); });
    EXPECT_EQ(run.result, QVB_DONE);
    EXPECT_EQ(again.records, ref.records);
  }
}

TEST(StarvingStream, CutDataEndsWith1539AndRefusedPiecesStall) {
  auto data = sample();
  data.resize(data.size() - 5);
  RecordReader r;
  auto fed = qvtest::feedStarving(data, {3}, [&](DTStream* s) { return r.step(s); });
  EXPECT_EQ(fed.result, QVB_E_STREAM_END);
  EXPECT_FALSE(fed.stalled);

  // Answering 1537 without locking, or after a peek that consumes nothing.
  fed = qvtest::feedStarving(data, {}, [](DTStream*) { return QVB_E_STREAM_MORE_DATA; });
  EXPECT_TRUE(fed.stalled);
  fed = qvtest::feedStarving(data, {4}, [](DTStream* s) {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    dtstream_readRequest(s, 2);
    if (dtstream_readLock(s, &p, &n) == QVB_OK) dtstream_readRelease(s, 0);
    return QVB_E_STREAM_MORE_DATA;
  });
  EXPECT_TRUE(fed.stalled);
  // A reader that consumes and keeps asking is bounded by maxCalls.
  fed = qvtest::feedStarving(data, {1, 0, 50}, [](DTStream* s) {
    uint8_t b = 0;
    const DRESULT r = dtstream_readUInt8(s, &b);
    return r == QVB_OK ? QVB_E_STREAM_MORE_DATA : r;
  });
  EXPECT_TRUE(fed.stalled);
  EXPECT_EQ(fed.calls, 50u);
}

// Several drives over one stream: each is judged by its own grants, so a
// call that starts where the previous one left the stream is no stall.
TEST(StarvingStream, ADriveThatStartsWhereTheLastEndedIsNotStalled) {
  qvtest::LeakCheck leaks;
  const auto data = sample();
  RecordReader ref;
  ASSERT_EQ(qvtest::feedBuffer(data, [&](DTStream* s) { return ref.step(s); }).result, QVB_DONE);
  for (const qvtest::StarveOptions opt : {qvtest::StarveOptions{1}, qvtest::StarveOptions{4}}) {
    qvtest::StarvingStream fed(data, opt);
    ASSERT_TRUE(fed.ok());
    // A check that peeks at the first bytes, then a reader of the same bytes.
    auto run = fed.drive([](DTStream* s) {
      const uint8_t* p = nullptr;
      uint32_t n = 0;
      dtstream_readRequest(s, 2);
      const DRESULT r = dtstream_readLock(s, &p, &n);
      if (r != QVB_E_STREAM_MORE_DATA) dtstream_readRelease(s, 0);
      return r;
    });
    EXPECT_FALSE(run.stalled) << opt.pieceSize;
    EXPECT_EQ(run.result, QVB_OK);
    RecordReader r;
    run = fed.drive([&](DTStream* s) { return r.step(s); });
    EXPECT_FALSE(run.stalled) << opt.pieceSize;
    EXPECT_EQ(run.result, QVB_DONE);
    EXPECT_EQ(r.records, ref.records);
    // Past the last record: a read at the end of the data ends with 1539,
    // and so does the next one, in a drive of its own.
    for (int k = 0; k < 2; ++k) {
      run = fed.drive([](DTStream* s) {
        uint8_t b = 0;
        return dtstream_readUInt8(s, &b);
      });
      EXPECT_FALSE(run.stalled) << opt.pieceSize << " read " << k;
      EXPECT_EQ(run.result, QVB_E_STREAM_END);
      dtstream_abort(fed.stream());
    }
  }
}

// A probe that meets the end of the data (an empty or short file), then a
// reader asking for more in the same call: the end is answered again at
// once, so the reader ends with its code instead of looking stalled.
TEST(StarvingStream, TheEndOnceAnsweredIsAnsweredAgainAtOnce) {
  for (const std::vector<uint8_t>& data : {std::vector<uint8_t>{}, std::vector<uint8_t>{7}}) {
    const auto fed = qvtest::feedStarving(data, {1}, [](DTStream* s) {
      uint8_t head[2] = {};
      uint32_t got = 0;
      if (const DRESULT r = qv::stream::peekBytes(s, head, 2, &got); r != QVB_OK) return r;
      uint8_t b[4] = {};
      return qv::stream::readExact(s, b, 4);
    });
    EXPECT_FALSE(fed.stalled) << data.size() << " bytes";
    EXPECT_EQ(fed.result, QVB_E_STREAM_END) << data.size() << " bytes";
  }
}

TEST(ProgramRunner, ArgumentsStdinStdoutAndExitCodes) {
  QV_REQUIRE_PROGRAM("cat");
  std::vector<uint8_t> input(200000);
  for (size_t i = 0; i < input.size(); ++i) input[i] = uint8_t(i * 31 + (i >> 9));
  auto r = qvtest::runProgram({"cat"}, input);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, input);
  // An argument with spaces and a glob reaches the program as one word.
  r = qvtest::runProgram({"printf", "%s|", "a b", "*"});
  EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "a b|*|");
  EXPECT_EQ(qvtest::runProgram({"false"}).exitCode, 1);
  EXPECT_FALSE(qvtest::runProgram({"qv-no-such-program-here"}).started);
  EXPECT_FALSE(qvtest::programAvailable("qv-no-such-program-here"));
}

}  // namespace
