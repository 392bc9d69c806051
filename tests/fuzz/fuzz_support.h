// Shared code of the libFuzzer targets in tests/fuzz/.
//
// A target is one file tests/fuzz/fuzz_<name>.cpp that names, in two comment
// lines, the modules it links and the fixtures that seed it (globs over the
// folder tests/fixtures/make_fixtures.sh fills), and defines its body:
//
//   // fuzz-modules: gif
//   // fuzz-seeds: *.gif
//   // fuzz-max-len: 65536            (optional; default 65536)
//   #include "fuzz/fuzz_support.h"
//   QV_FUZZ_TARGET(in) {
//     MyDecoder* d = nullptr;
//     qvbcrt* crt = ...;
//     in.run([&](DTStream* s) { return my_createDecoder(crt, s, &d); });
//   }
//
// scripts/fuzz.sh builds every such file with clang (libFuzzer, ASan, UBSan;
// the CMake option QV_FUZZ) and runs each for a bounded time.
//
// The first input byte picks how the rest (the file) is read:
//   bit 0 clear: whole, through a buffer stream over an exact-size copy;
//   bit 0 set: fed through the seekable starving stream (1537 before every
//     piece), pieces of at most kPieceSizes[(b >> 1) & 7] bytes, random
//     sizes up to that when bit 4 is set.
// Input::run drives one resumable call to its end: a 1537 from a whole
// stream, a stall, or more calls than the input can justify (a hang) abort,
// which the fuzzer records. Every allocation above the ceiling (64 MiB by
// default) aborts as well: it means a size from the input went unchecked.
#ifndef QV_FUZZ_SUPPORT_H
#define QV_FUZZ_SUPPORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/starving_stream.h"

namespace qvfuzz {

inline constexpr std::size_t kAllocationCeiling = std::size_t(64) << 20;
inline constexpr std::uint32_t kPieceSizes[8] = {1, 1, 2, 3, 7, 64, 1000, 8192};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t mode = size ? data[0] : 0;
    if (size) bytes_.assign(data + 1, data + size);
    fed_ = (mode & 1) != 0;
    if (fed_) {
      qvtest::StarveOptions opt;
      opt.pieceSize = kPieceSizes[(mode >> 1) & 7];
      opt.randomSeed = (mode & 0x10) ? 0x51u + mode : 0;
      // Every byte needs at most two calls (a starved lock, then the piece);
      // a reader that reads its file twice and a margin stay under this.
      opt.maxCalls = static_cast<std::uint32_t>(8 * bytes_.size() + 4096);
      starving_ = std::make_unique<qvtest::StarvingStream>(bytes_, opt);
      stream_ = starving_->stream();
    } else {
      whole_ = std::make_unique<std::uint8_t[]>(bytes_.size() ? bytes_.size() : 1);
      if (!bytes_.empty()) std::copy(bytes_.begin(), bytes_.end(), whole_.get());
      buffer_ = {static_cast<std::uint32_t>(bytes_.size()), bytes_.empty() ? nullptr : whole_.get()};
      if (dtstream_createBufferStream(&buffer_, buffer_.size, &stream_) != QVB_OK) stream_ = nullptr;
      owned_ = true;
    }
  }
  ~Input() {
    if (owned_) dtstream_destroy(stream_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool fed() const { return fed_; }
  // The file (the input after its mode byte).
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  // The stream over the file; null only when memory ran out.
  DTStream* stream() const { return stream_; }

  // Drives one resumable call to its end and returns its last answer.
  DRESULT run(const qvtest::StreamStep& step) {
    if (!stream_) return QVB_E_NO_MEMORY;
    if (!fed_) {
      const DRESULT r = step(stream_);
      if (r == QVB_E_STREAM_MORE_DATA) finding("1537 from a whole stream");
      return r;
    }
    const qvtest::FeedResult r = starving_->drive(step);
    if (r.stalled) finding("the fed call stalled or did not end");
    return r.result;
  }
  // One call, not driven (for readers that are not resumable).
  DRESULT once(const qvtest::StreamStep& step) { return stream_ ? step(stream_) : QVB_E_NO_MEMORY; }

  [[noreturn]] static void finding(const char* what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what);
    std::abort();
  }

 private:
  std::vector<std::uint8_t> bytes_;
  bool fed_ = false;
  bool owned_ = false;
  std::unique_ptr<std::uint8_t[]> whole_;
  DTBuffer buffer_{};
  std::unique_ptr<qvtest::StarvingStream> starving_;
  DTStream* stream_ = nullptr;
};

// Runs a target body over one input with the allocation ceiling armed, and
// checks that the body left no oslmem block behind.
inline int runOne(const std::uint8_t* data, std::size_t size, void (*body)(Input&),
                  std::size_t ceiling = kAllocationCeiling) {
  if (size > (std::size_t(1) << 24)) return 0;
  qv::testhook::setAllocationCeiling(ceiling);
  const std::ptrdiff_t live = qv::testhook::liveBlocks();
  {
    Input in(data, size);
    body(in);
  }
  if (qv::testhook::liveBlocks() != live) Input::finding("oslmem blocks leaked");
  qv::testhook::setAllocationCeiling(0);
  return 0;
}

}  // namespace qvfuzz

#define QV_FUZZ_TARGET(input)                                                  \
  static void qvFuzzBody(::qvfuzz::Input& input);                              \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return ::qvfuzz::runOne(data, size, qvFuzzBody);                           \
  }                                                                            \
  static void qvFuzzBody(::qvfuzz::Input& input)

#endif
