// A seekable starving stream: a test stream kind over a whole file that
// answers 1537 before every piece it hands out, hands out at most N bytes a
// lock (1 by default; random sizes in [1, N] with a seed), and seeks like a
// buffer stream. Readers whose data lies behind their position (GIF frames,
// TIFF strips) need a stream that seeks; the chunk stream cannot. Driven by
// the same loop as feedChunks (chunk_feed.h):
//
//   qvtest::StarvingStream fed(bytes);              // 1 byte a lock
//   auto r = fed.drive([&](DTStream* s) { return reader.step(s); });
//   EXPECT_FALSE(r.stalled);                        // same check as feedChunks
//   ... more drive() calls over the same stream (seeks, later frames) ...
//
// Every piece is copied into its own heap block, which is overwritten with
// 0xA5 and freed at the release: a reader that keeps a pointer past its
// release reads garbage (and ASan reports it).
//
// Stall check: after a 1537 the driver grants the next piece. A step that
// answers 1537 again without having taken the granted piece, or having taken
// it without moving (no byte consumed, no seek, no byte handed out that no
// earlier lock reached), is stalled. The last clause matters for readers that
// lock windows with look-ahead: the stream front end gives the kind back the
// part of its last piece that the reader did not consume, so a step that
// consumed most of a window and asks for the next may end where it began. A
// step that keeps taking bytes and answering 1537 is bounded by
// StarveOptions::maxCalls.
//
// Each drive() judges only its own grants: a call that starts where the
// previous one left the stream (a frame whose data begins at the walk's end,
// or a reader that locks the bytes an earlier check only peeked at) first
// answers 1537 without having been granted anything, which is no stall. The
// bookkeeping of the previous drive's last grant is dropped at the start.
//
// Header-only (links with the dtstream module).
#ifndef QV_TESTS_STARVING_STREAM_H
#define QV_TESTS_STARVING_STREAM_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "support/chunk_feed.h"

namespace qvtest {

struct StarveOptions {
  std::uint32_t pieceSize = 1;   // most bytes one lock hands out
  std::uint32_t randomSeed = 0;  // != 0: random piece sizes in [1, pieceSize]
  std::uint32_t maxCalls = 0;    // != 0: calls of one drive() at most
};

class StarvingStream {
 public:
  explicit StarvingStream(std::vector<std::uint8_t> data, StarveOptions opt = {})
      : data_(std::move(data)), opt_(opt), rng_(opt.randomSeed) {
    if (opt_.pieceSize == 0) opt_.pieceSize = 1;
    static constexpr DTStreamOps kOps = {
        request, lock, release, skip, seek, tell, nullptr, nullptr, nullptr, nullptr, nullptr, remaining,
        nullptr, nullptr,
    };
    if (dtstream_create(&kOps, this, &stream_) != QVB_OK) stream_ = nullptr;
  }
  ~StarvingStream() {
    dtstream_destroy(stream_);
    dropPiece();
  }
  StarvingStream(const StarvingStream&) = delete;
  StarvingStream& operator=(const StarvingStream&) = delete;

  // False when the stream record could not be allocated.
  bool ok() const { return stream_ != nullptr; }
  DTStream* stream() const { return stream_; }
  std::uint32_t position() const { return position_; }

  // Runs a resumable call until it answers anything but 1537, granting one
  // piece after each 1537.
  FeedResult drive(const StreamStep& step) {
    FeedResult out;
    if (!stream_) {
      out.result = QVB_E_NO_MEMORY;
      out.stalled = true;
      return out;
    }
    granted_ = false;
    grantTaken_ = false;
    return driveSteps(
        stream_, step,
        [&]() {
          if (granted_ || (grantTaken_ && position_ == positionAtGrant_ && seeks_ == seeksAtGrant_ &&
                           reached_ == reachedAtGrant_))
            return Fed::kStalled;
          granted_ = true;
          grantTaken_ = false;
          positionAtGrant_ = position_;
          seeksAtGrant_ = seeks_;
          reachedAtGrant_ = reached_;
          ++out.pieces;
          return Fed::kMore;
        },
        out, opt_.maxCalls);
  }

 private:
  static StarvingStream* self(void* impl) { return static_cast<StarvingStream*>(impl); }

  static DRESULT request(void* impl, std::uint32_t n) {
    self(impl)->requested_ = n;
    return QVB_OK;
  }

  static DRESULT lock(void* impl, const std::uint8_t** data, std::uint32_t* length) {
    StarvingStream* s = self(impl);
    *data = nullptr;
    *length = 0;
    s->locked_ = 0;
    const std::uint32_t size = static_cast<std::uint32_t>(s->data_.size());
    if (s->position_ > size) s->position_ = size;
    if (s->requested_ == 0) return QVB_OK;
    // Once a lock has answered the end, the stream has all its data: later
    // locks are served without waiting for a grant (a short file probed
    // past its end, then read, ends with its code rather than stalling).
    if (!s->granted_ && !s->endAnswered_) return QVB_E_STREAM_MORE_DATA;
    s->granted_ = false;
    s->grantTaken_ = true;
    std::uint32_t piece = s->opt_.pieceSize;
    if (s->opt_.randomSeed) piece = std::uniform_int_distribution<std::uint32_t>(1, piece)(s->rng_);
    const std::uint32_t avail = size - s->position_;
    std::uint32_t n = s->requested_;
    DRESULT r = QVB_OK;
    if (n > piece && piece < avail) {
      n = piece;
      r = QVB_E_STREAM_MORE_DATA;
    } else if (n > avail) {
      n = avail;
      r = QVB_E_STREAM_END;
    }
    if (r == QVB_E_STREAM_END) s->endAnswered_ = true;
    s->dropPiece();
    if (n) {
      s->piece_ = std::make_unique<std::uint8_t[]>(n);
      s->pieceSize_ = n;
      std::memcpy(s->piece_.get(), s->data_.data() + s->position_, n);
      *data = s->piece_.get();
    }
    *length = n;
    s->locked_ = n;
    s->position_ += n;
    if (s->position_ > s->reached_) s->reached_ = s->position_;
    return r;
  }

  static void release(void* impl, std::uint32_t consumed) {
    StarvingStream* s = self(impl);
    if (consumed < s->locked_) s->position_ -= s->locked_ - consumed;
    s->locked_ = 0;
    s->dropPiece();
  }

  static DRESULT skip(void* impl, std::uint32_t n) {
    StarvingStream* s = self(impl);
    const std::uint32_t p = s->position_ + n;
    s->position_ = p < s->position_ ? UINT32_MAX : p;
    ++s->seeks_;
    return QVB_OK;
  }

  static DRESULT seek(void* impl, std::uint32_t position) {
    StarvingStream* s = self(impl);
    s->position_ = position;
    ++s->seeks_;
    return QVB_OK;
  }

  static DRESULT tell(void* impl, std::uint32_t* position) {
    *position = self(impl)->position_;
    return QVB_OK;
  }

  static void remaining(void* impl, std::uint32_t* n) {
    const StarvingStream* s = self(impl);
    *n = s->position_ < s->data_.size() ? static_cast<std::uint32_t>(s->data_.size()) - s->position_ : 0;
  }

  void dropPiece() {
    if (piece_) std::memset(piece_.get(), 0xA5, pieceSize_);
    piece_.reset();
    pieceSize_ = 0;
  }

  std::vector<std::uint8_t> data_;
  StarveOptions opt_;
  std::mt19937 rng_;
  DTStream* stream_ = nullptr;
  std::unique_ptr<std::uint8_t[]> piece_;
  std::uint32_t pieceSize_ = 0;
  std::uint32_t position_ = 0;
  std::uint32_t requested_ = 0;
  std::uint32_t locked_ = 0;
  bool granted_ = false;
  bool grantTaken_ = false;
  bool endAnswered_ = false;  // a lock has answered the end of the data
  std::uint32_t positionAtGrant_ = 0;
  std::uint32_t seeks_ = 0;
  std::uint32_t seeksAtGrant_ = 0;
  std::uint32_t reached_ = 0;  // farthest position a lock has handed out
  std::uint32_t reachedAtGrant_ = 0;
};

// One resumable call over a fresh starving stream of the data.
inline FeedResult feedStarving(const std::vector<std::uint8_t>& data, StarveOptions opt, const StreamStep& step) {
  StarvingStream fed(data, opt);
  return fed.drive(step);
}

}  // namespace qvtest

#endif
