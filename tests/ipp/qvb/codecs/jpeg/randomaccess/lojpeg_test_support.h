// Shared pieces of the random-access decoder tests: a stream over the bytes
// of a fixture, and decoder creation over it.
#ifndef QV_TESTS_LOJPEG_TEST_SUPPORT_H
#define QV_TESTS_LOJPEG_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvf/base/qvberror.h"
#include "support/paths.h"
#include "support/chunk_feed.h"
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

// A header parsed over a plain stream, for decoders over test streams.
struct ParsedHeader {
  qvbjpegHeader* header = nullptr;
  explicit ParsedHeader(const std::vector<std::uint8_t>& bytes) {
    ByteStream in(bytes);
    if (qvbjpeg_createHeader(&header) == QVB_OK && qvbjpeg_parseHeader(in.get(), header, 0) != QVB_OK) {
      qvbjpeg_destroyHeader(header);
      header = nullptr;
    }
  }
  ~ParsedHeader() { qvbjpeg_destroyHeader(header); }
};

// Names of the index corpus of tests/fixtures/make_fixtures.sh
// (idx_q<quality>_<sampling>_<restarts>_<size>.jpg) for the qualities,
// restart settings and sizes given, every sampling; keep (sampling, size)
// may leave some out.
inline std::vector<std::string> indexCorpus(std::initializer_list<const char*> qualities,
                                            std::initializer_list<const char*> restarts,
                                            std::initializer_list<const char*> sizes,
                                            bool (*keep)(const std::string&, const std::string&) = nullptr) {
  std::vector<std::string> names;
  for (const char* q : qualities)
    for (const char* smp : {"420", "422", "444", "grey"})
      for (const char* rst : restarts)
        for (const char* sz : sizes)
          if (!keep || keep(smp, sz)) names.push_back(std::string("idx_q") + q + "_" + smp + "_" + rst + "_" + sz + ".jpg");
  return names;
}
// The test name of a corpus file: its name without "idx_" and ".jpg".
inline std::string corpusTestName(const ::testing::TestParamInfo<std::string>& info) {
  return info.param.substr(4, info.param.size() - 8);
}

// The index of a decoder as plain vectors (segment data pointers cleared).

struct Index {
  DRESULT result = QVB_E_BAD_ARG;
  std::vector<std::uint16_t> offsets;
  std::vector<std::int16_t> dc;
  std::vector<std::uint8_t> lengths;
  std::vector<LojpegSegment> segments;  // data pointers cleared
  std::uint32_t covered = 0;
  bool operator==(const Index& o) const {
    auto same = [](const LojpegSegment& a, const LojpegSegment& b) {
      return a.bitAdjust == b.bitAdjust && a.firstMcu == b.firstMcu && a.lastMcu == b.lastMcu &&
             a.position == b.position && a.length == b.length;
    };
    return result == o.result && offsets == o.offsets && dc == o.dc && lengths == o.lengths &&
           covered == o.covered && segments.size() == o.segments.size() &&
           std::equal(segments.begin(), segments.end(), o.segments.begin(), same);
  }
};

// Where two indexes first differ (for failure messages), or empty.
inline std::string firstDifference(const Index& a, const Index& b) {
  if (a.result != b.result) return "result " + std::to_string(a.result) + " vs " + std::to_string(b.result);
  for (std::size_t i = 0; i < a.offsets.size() && i < b.offsets.size(); ++i)
    if (a.offsets[i] != b.offsets[i]) return "offset of MCU " + std::to_string(i);
  for (std::size_t i = 0; i < a.dc.size() && i < b.dc.size(); ++i)
    if (a.dc[i] != b.dc[i]) return "DC of unit " + std::to_string(i);
  for (std::size_t i = 0; i < a.lengths.size() && i < b.lengths.size(); ++i)
    if (a.lengths[i] != b.lengths[i]) return "length of unit " + std::to_string(i);
  if (a.segments.size() != b.segments.size())
    return "segments " + std::to_string(a.segments.size()) + " vs " + std::to_string(b.segments.size());
  if (a.covered != b.covered) return "covered";
  return a == b ? std::string() : "segment fields";
}

inline Index snapshot(const LojpegDecoder* d, DRESULT result) {
  Index x;
  x.result = result;
  if (!d->mcuOffsets) return x;
  x.offsets.assign(d->mcuOffsets, d->mcuOffsets + d->mcuCount);
  x.dc.assign(d->dcValues, d->dcValues + d->dataUnitCount + 1);
  x.lengths.assign(d->lengths, d->lengths + d->dataUnitCount);
  x.segments.assign(d->segments, d->segments + d->segmentCount);
  for (auto& s : x.segments) s.data = nullptr;
  x.covered = d->coveredDataUnits;
  return x;
}

inline Index prepareWhole(const std::vector<std::uint8_t>& bytes, std::uint32_t prefetch, DTStream* lengths = nullptr) {
  ByteStream in(bytes);
  LojpegDecoder* d = nullptr;
  Index x;
  x.result = lojpeg_createDecoder(in.get(), nullptr, prefetch, &d);
  if (x.result != QVB_OK) return x;
  x = snapshot(d, lojpeg_prepareDecoder(d, lengths));
  lojpeg_destroyDecoder(d);
  return x;
}

// The entropy data through a chunk stream fed in pieces, prefetch on; with a
// compressed index handed over when one is given (*kept then tells whether
// the preparation kept it). A chunk stream cannot seek: the decoder is made
// over the entropy-coded data alone, with a header whose data position is
// 0, and the segment positions are shifted back by the real data position.
inline Index prepareChunked(const std::vector<std::uint8_t>& bytes, FeedOptions opt, const DTBuffer* index = nullptr,
                            std::uint32_t check = 0, bool* kept = nullptr) {
  ParsedHeader h(bytes);
  Index x;
  if (!h.header) return x;
  const std::uint32_t first = qvbjpeg_getFirstMCUPos(h.header);
  h.header->firstMcuPos = 0;
  const std::vector<std::uint8_t> data(bytes.begin() + first, bytes.end());
  LojpegDecoder* d = nullptr;
  bool started = false;
  const FeedResult out = feedChunks(data, opt, [&](DTStream* s) {
    DRESULT r = QVB_OK;
    if (!d) {
      r = lojpeg_createDecoder(s, h.header, 1, &d);
      if (r == QVB_OK && index) lojpeg_setCompressedIndex(d, index, check);
    }
    if (r == QVB_OK && !started) {
      r = lojpeg_startPrepareDecoder(d);
      started = r == QVB_OK;
    }
    while (r == QVB_OK) r = lojpeg_iterPrepareDecoder(d, nullptr);
    return r;
  });
  EXPECT_FALSE(out.stalled);
  if (!d) return x;
  x = snapshot(d, out.result);
  for (auto& seg : x.segments) seg.position += first;
  if (kept) *kept = d->compressedIndexPresent != 0;
  lojpeg_destroyDecoder(d);
  return x;
}

// The coded length of every data unit of a prepared decoder (16 bits,
// little-endian, two bytes per unit), measured by seeking to each MCU and
// skipping its units: the table the compressed index is made from.
inline std::vector<std::uint8_t> unitLengthTable(LojpegDecoder* d) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t m = 0; m < d->mcuCount; ++m) {
    if (lojpeg_seekToMcu(d, m) != QVB_OK) return {};
    for (std::uint32_t u = 0; u < d->base.blocksPerMcu; ++u) {
      const std::uint32_t bits = lojpeg_skipDataUnit(&d->base.reader, d->dataUnitComponents[u]);
      out.push_back(std::uint8_t(bits));
      out.push_back(std::uint8_t(bits >> 8));
    }
  }
  return out;
}

}  // namespace qvtest

#endif
