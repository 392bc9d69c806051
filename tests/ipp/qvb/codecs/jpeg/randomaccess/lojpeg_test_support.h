// Shared pieces of the random-access decoder tests: a stream over the bytes
// of a fixture, and decoder creation over it.
#ifndef QV_TESTS_LOJPEG_TEST_SUPPORT_H
#define QV_TESTS_LOJPEG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvberror.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace qvtest {

// A read stream over bytes held by the test (the bytes outlive it).
class ByteStream {
 public:
  explicit ByteStream(const std::vector<std::uint8_t>& bytes)
      : buffer_{std::uint32_t(bytes.size()), const_cast<std::uint8_t*>(bytes.data())} {
    result_ = dtstream_createBufferStream(&buffer_, buffer_.size, &stream_);
  }
  ~ByteStream() { dtstream_destroy(stream_); }
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  DTStream* get() const { return stream_; }
  DRESULT result() const { return result_; }

 private:
  DTBuffer buffer_;
  DTStream* stream_ = nullptr;
  DRESULT result_;
};

inline std::vector<std::uint8_t> fixture(const std::string& name) { return readFile(fixturePath(name)); }

// The first of the fixtures that tests/fixtures/make_fixtures.sh did not
// make (its tools missing), or empty.
inline std::string missingFixture(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!std::ifstream(fixturePath(n))) return n;
  return {};
}

}  // namespace qvtest

// A fixture whose tools are missing: skip with the message, or fail in CI.
#define QV_REQUIRE_FIXTURES(...)                                                              \
  do {                                                                                       \
    const std::string missing_ = ::qvtest::missingFixture({__VA_ARGS__});                    \
    if (!missing_.empty()) QV_MISSING_ORACLE("fixture " << missing_ << " not made (cjpeg, jpegtran, ImageMagick)"); \
  } while (0)

namespace qvtest {

// A decoder over a fixture that owns its bytes and stream.
struct FixtureDecoder {
  std::vector<std::uint8_t> bytes;
  ByteStream* stream = nullptr;
  LojpegDecoder* decoder = nullptr;
  DRESULT result = QVB_E_BAD_ARG;

  explicit FixtureDecoder(const std::string& name, std::uint32_t prefetch = 0) : bytes(fixture(name)) {
    stream = new ByteStream(bytes);
    if (!bytes.empty()) result = lojpeg_createDecoder(stream->get(), nullptr, prefetch, &decoder);
  }
  ~FixtureDecoder() {
    lojpeg_destroyDecoder(decoder);  // before the stream: the decoder never owns it
    delete stream;
  }
  FixtureDecoder(const FixtureDecoder&) = delete;
  FixtureDecoder& operator=(const FixtureDecoder&) = delete;
};

}  // namespace qvtest

#endif
