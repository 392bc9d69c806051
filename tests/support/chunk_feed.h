// Drives a resumable reader over a chunk stream that is fed a few bytes at a
// time, so that every incremental reader can be checked fed whole and fed
// byte by byte, with identical results.
//
// Usage (a reader whose step answers 1537 when it needs more data):
//
//   auto decode = [&](uint32_t pieceSize) {
//     MyReader r;                                  // fresh state per run
//     auto fed = qvtest::feedChunks(bytes, {pieceSize},
//                                   [&](DTStream* s) { return r.step(s); });
//     EXPECT_FALSE(fed.stalled);
//     return std::make_pair(fed.result, r.output);
//   };
//   EXPECT_EQ(decode(qvtest::kWhole), decode(1));   // whole, then 1 byte at a time
//
// feedChunks:
// - kWhole (0): the data is added as one piece and the end is marked before
//   the first call of the step.
// - N > 0: the stream starts empty; the step is called, and every time it
//   answers 1537 the next N bytes are added (randomSeed != 0: random piece
//   sizes in [1, N]); once everything is added the end is marked (unless
//   FeedOptions::endData is false) and the step called again.
// - The step is called until it answers anything but 1537 (that is
//   FeedResult::result), or 1537 once more after the end was marked (then
//   `result` is 1537 and `stalled` is set), or when a piece is refused (the
//   step answered 1537 without consuming what it was given: `stalled`).
// - Each piece lives in its own heap block, which is overwritten with 0xA5
//   and freed as soon as the next piece is accepted: a reader that keeps a
//   pointer into an earlier piece reads garbage (and ASan reports it).
//
// driveSteps is the loop itself, shared with the seekable starving stream
// (starving_stream.h).
//
// Header-only (links with the dtstream module).
#ifndef QV_TESTS_CHUNK_FEED_H
#define QV_TESTS_CHUNK_FEED_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"

namespace qvtest {

inline constexpr std::uint32_t kWhole = 0;

struct FeedOptions {
  std::uint32_t pieceSize = kWhole;  // 0: everything at once
  std::uint32_t randomSeed = 0;      // != 0: random piece sizes in [1, pieceSize]
  bool endData = true;               // mark the end after the last piece
};

struct FeedResult {
  DRESULT result = QVB_OK;   // the step's last answer
  std::uint32_t calls = 0;   // calls of the step
  std::uint32_t pieces = 0;  // pieces accepted
  bool stalled = false;      // asked for more after the end, or refused a piece
};

using StreamStep = std::function<DRESULT(DTStream*)>;

namespace detail {
struct StreamDeleter {
  void operator()(DTStream* s) const { dtstream_destroy(s); }
};
}  // namespace detail

// What a feeder did when the step asked for more data.
enum class Fed { kMore, kStalled };

// The driver shared by every fed stream kind: calls the step until it
// answers anything but 1537; after each 1537 the feeder hands the stream
// more (kMore) or reports that the step refused what it was given, or asked
// for more after the end (kStalled). maxCalls != 0 bounds the calls (a step
// that keeps answering 1537 while taking data is a hang): hitting it sets
// `stalled` too.
// `out` carries the counts of earlier calls on the same stream.
inline FeedResult& driveSteps(DTStream* stream, const StreamStep& step, const std::function<Fed()>& feed,
                              FeedResult& out, std::uint32_t maxCalls = 0) {
  for (;;) {
    if (maxCalls && out.calls >= maxCalls) {
      out.stalled = true;
      return out;
    }
    ++out.calls;
    out.result = step(stream);
    if (out.result != QVB_E_STREAM_MORE_DATA) return out;
    if (feed() == Fed::kStalled) {
      out.stalled = true;
      return out;
    }
  }
}

inline FeedResult feedChunks(const std::vector<std::uint8_t>& data, FeedOptions opt,
                             const StreamStep& step) {
  FeedResult out;
  DTStream* raw = nullptr;
  if (dtstream_createChunkStream(&raw) != QVB_OK) {
    out.result = QVB_E_NO_MEMORY;
    out.stalled = true;
    return out;
  }
  std::unique_ptr<DTStream, detail::StreamDeleter> stream(raw);
  std::mt19937 rng(opt.randomSeed);
  std::unique_ptr<std::vector<std::uint8_t>> current;
  std::size_t offset = 0;
  bool ended = false;

  auto addNext = [&]() -> bool {
    std::size_t n = data.size() - offset;
    if (opt.pieceSize != kWhole) {
      std::uint32_t want = opt.pieceSize;
      if (opt.randomSeed) want = std::uniform_int_distribution<std::uint32_t>(1, opt.pieceSize)(rng);
      if (want < n) n = want;
    }
    auto next = std::make_unique<std::vector<std::uint8_t>>(data.begin() + offset,
                                                           data.begin() + offset + n);
    DTBuffer piece{static_cast<std::uint32_t>(n), next->empty() ? nullptr : next->data()};
    if (dtstream_addChunk(stream.get(), &piece) != QVB_OK) return false;
    if (current) std::memset(current->data(), 0xA5, current->size());
    current = std::move(next);
    offset += n;
    ++out.pieces;
    return true;
  };

  if (opt.pieceSize == kWhole) {
    if (!data.empty() && !addNext()) {
      out.stalled = true;
      return out;
    }
    if (opt.endData) dtstream_endData(stream.get());
    ended = true;
  }
  return driveSteps(
      stream.get(), step,
      [&]() {
        if (offset < data.size()) return addNext() ? Fed::kMore : Fed::kStalled;
        if (ended) return Fed::kStalled;
        if (opt.endData) dtstream_endData(stream.get());
        ended = true;
        return Fed::kMore;
      },
      out);
}

// The same data through a buffer stream (no 1537 ever): the reference run.
inline FeedResult feedBuffer(const std::vector<std::uint8_t>& data, const StreamStep& step) {
  FeedResult out;
  DTBuffer buffer{static_cast<std::uint32_t>(data.size()),
                  const_cast<std::uint8_t*>(data.empty() ? nullptr : data.data())};
  DTStream* raw = nullptr;
  if (dtstream_createBufferStream(&buffer, buffer.size, &raw) != QVB_OK) {
    out.result = QVB_E_NO_MEMORY;
    out.stalled = true;
    return out;
  }
  std::unique_ptr<DTStream, detail::StreamDeleter> stream(raw);
  out.calls = 1;
  out.result = step(stream.get());
  out.stalled = out.result == QVB_E_STREAM_MORE_DATA;
  return out;
}

}  // namespace qvtest

#endif
