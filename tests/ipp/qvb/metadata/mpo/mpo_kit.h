// Test kit of the MPO tests: streams over bytes, sessions and outputs that
// clean up after themselves, the three ways of driving a finalize, an
// independent walk of the pictures of a multi-picture file and of a JPEG's
// header segments, and the exiftool runners.
#ifndef QV_TESTS_MPO_KIT_H
#define QV_TESTS_MPO_KIT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace mpotest {

using Bytes = std::vector<std::uint8_t>;

// A read-only stream over bytes it keeps.
struct Source {
  Bytes bytes;
  DTBuffer view{0, nullptr};
  DTStream* s = nullptr;
  explicit Source(Bytes b) : bytes(std::move(b)) {
    view = DTBuffer{std::uint32_t(bytes.size()), bytes.data()};
    EXPECT_EQ(dtstream_createBufferStream(&view, view.size, &s), QVB_OK);
  }
  ~Source() { dtstream_destroy(s); }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};
using SourcePtr = std::unique_ptr<Source>;
inline SourcePtr source(const Bytes& b) { return std::make_unique<Source>(b); }

// A memory output that grows as it is written.
struct Output {
  DTBuffer buf{0, nullptr};
  DTStream* s = nullptr;
  // `quiet`: a failure to create (an allocation sweep) is no test failure.
  explicit Output(bool quiet = false) {
    const DRESULT r = dtstream_createBufferStream(&buf, 0, &s);
    if (!quiet) EXPECT_EQ(r, QVB_OK);
  }
  ~Output() {
    dtstream_destroy(s);
    oslmem_free(buf.data);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // What was written: up to the stream's position.
  Bytes bytes() const {
    std::uint32_t end = 0;
    EXPECT_EQ(dtstream_tell(s, &end), QVB_OK);
    return Bytes(buf.data, buf.data + end);
  }
};

struct Session {
  DTMpoSession* s = nullptr;
  Session() { EXPECT_EQ(dtmposession_create(&s), QVB_OK); }
  explicit Session(DTMpoSession* adopt) : s(adopt) {}
  ~Session() { dtmposession_destroy(s); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// How a finalize is driven: in one call, one step at a time, or in time
// budgets of a few steps (a clock that moves 1 ms a reading).
enum class Drive { kOneCall, kStepped, kBudget };

struct DriveResult {
  DRESULT result = QVB_OK;
  std::uint32_t steps = 0;
};

inline std::uint32_t fakeClock(DTIterator*) {
  static std::uint32_t ms = 0;
  return ms++;
}

inline DriveResult finalize(DTMpoSession* s, DTStream* out, Drive how) {
  DriveResult d;
  if (how == Drive::kOneCall) {
    d.result = dtmposession_finalize(s, out, nullptr);
    return d;
  }
  DTIterator* it = nullptr;
  d.result = dtmposession_finalize(s, out, &it);
  if (d.result != QVB_OK) return d;
  DRESULT r;
  do {
    r = how == Drive::kStepped ? qvbiterator_iterate(it) : dtiterator_run(it, 3, fakeClock, nullptr);
  } while (r == QVB_OK);
  qvbiterator_getIterationCount(it, &d.steps);
  qvbiterator_destroy(it);
  d.result = r == QVB_DONE ? QVB_OK : r;
  return d;
}

// The whole file of a session, finalized into memory.
inline Bytes written(DTMpoSession* s, Drive how = Drive::kOneCall, DRESULT expect = QVB_OK) {
  Output out;
  EXPECT_EQ(finalize(s, out.s, how).result, expect);
  return out.bytes();
}

// A session read from the bytes (null with the code on failure).
inline DTMpoSession* readMpo(const Bytes& file, DRESULT* result = nullptr) {
  Source in(file);
  DTMpoSession* s = nullptr;
  const DRESULT r = dtmposession_createFromMpoStream(&s, in.s);
  if (result) {
    *result = r;
  } else {
    EXPECT_EQ(r, QVB_OK);
  }
  return s;
}

// Picture k's stream, read whole (length bytes) and rewound.
inline Bytes pictureBytes(DTMpoSession* s, std::uint32_t k, std::size_t length) {
  DTStream* st = nullptr;
  EXPECT_EQ(dtmposession_getStream(s, k, &st), QVB_OK);
  if (!st) return {};
  Bytes got(length);
  std::uint32_t m = 0;
  EXPECT_EQ(dtstream_readBytes(st, got.data(), std::uint32_t(length), &m), QVB_OK);
  EXPECT_EQ(dtstream_seek(st, 0), QVB_OK);
  return got;
}

inline Bytes fixtureBytes(const std::string& name) { return qvtest::readFile(qvtest::fixturePath(name)); }

#define MPO_REQUIRE_FIXTURE(bytes, name)                                              \
  do {                                                                                \
    const std::string p_ = qvtest::fixturePath(name);                                 \
    if (!std::ifstream(p_).good()) QV_MISSING_ORACLE("fixture " << (name) << " missing"); \
    bytes = qvtest::readFile(p_);                                                     \
  } while (0)

inline std::uint32_t be16(const Bytes& b, std::size_t at) { return std::uint32_t(b[at]) << 8 | b[at + 1]; }

// One marker segment of a JPEG header (SOI and APP0 included).
struct Segment {
  std::uint8_t marker;
  Bytes bytes;  // the whole segment, marker included
  bool operator==(const Segment& o) const { return marker == o.marker && bytes == o.bytes; }
};

// The segments of the JPEG at `from` up to and including SOS, read by
// their lengths (a test-side walk, independent of the library).
inline std::vector<Segment> headerSegments(const Bytes& f, std::size_t from = 0) {
  std::vector<Segment> out;
  std::size_t p = from;
  if (p + 2 > f.size() || f[p] != 0xFF || f[p + 1] != 0xD8) return out;
  out.push_back({0xD8, Bytes(f.begin() + long(p), f.begin() + long(p) + 2)});
  p += 2;
  while (p + 4 <= f.size() && f[p] == 0xFF) {
    const std::uint8_t m = f[p + 1];
    const std::size_t len = be16(f, p + 2);
    if (p + 2 + len > f.size()) break;
    out.push_back({m, Bytes(f.begin() + long(p), f.begin() + long(p + 2 + len))});
    p += 2 + len;
    if (m == 0xDA) break;
  }
  return out;
}

// Where one JPEG that begins at `from` ends (after its EOI): segments by
// their lengths, entropy-coded data up to a marker that is neither a
// stuffed byte nor a restart.
inline std::size_t jpegEnd(const Bytes& f, std::size_t from) {
  std::size_t p = from + 2;
  while (p + 2 <= f.size()) {
    if (f[p] != 0xFF) return 0;
    const std::uint8_t m = f[p + 1];
    if (m == 0xD9) return p + 2;
    if (m == 0xFF) {
      ++p;
      continue;
    }
    if (p + 4 > f.size()) return 0;
    p += 2 + be16(f, p + 2);
    if (m == 0xDA) {
      // Entropy-coded data: up to the next real marker.
      while (p + 1 < f.size() && !(f[p] == 0xFF && f[p + 1] != 0x00 && (f[p + 1] < 0xD0 || f[p + 1] > 0xD7))) ++p;
    }
  }
  return 0;
}

struct Picture {
  std::size_t start, length;
};

// The pictures of a multi-picture file: each JPEG's end, then the next SOI.
inline std::vector<Picture> walkPictures(const Bytes& f) {
  std::vector<Picture> out;
  std::size_t p = 0;
  while (p + 3 <= f.size() && f[p] == 0xFF && f[p + 1] == 0xD8 && f[p + 2] == 0xFF) {
    const std::size_t end = jpegEnd(f, p);
    if (!end) break;
    out.push_back({p, end - p});
    p = end;
  }
  return out;
}

inline Bytes slice(const Bytes& f, const Picture& p) {
  return Bytes(f.begin() + long(p.start), f.begin() + long(p.start + p.length));
}

// a[0, cut) + b + a[from, end), built by index (GCC 12 misreads
// vector::insert here).
inline Bytes splice(const Bytes& a, std::size_t cut, const Bytes& b, std::size_t from) {
  Bytes out(cut + b.size() + (a.size() - from));
  std::size_t o = 0;
  for (std::size_t i = 0; i < cut; ++i) out[o++] = a[i];
  for (std::uint8_t v : b) out[o++] = v;
  for (std::size_t i = from; i < a.size(); ++i) out[o++] = a[i];
  return out;
}

// The JPEG with a segment put right after its APP0.
inline Bytes withSegmentAfterApp0(const Bytes& jpeg, const Bytes& segment) {
  const std::size_t at = 4 + be16(jpeg, 4);
  return splice(jpeg, at, segment, at);
}

// exiftool's "-n -a -G1 -s" lines of the MPF groups: group, tag, value.
struct ExifLine {
  std::string group, tag, value;
};

inline std::vector<ExifLine> exifMpf(const std::string& path) {
  const qvtest::ProgramResult r = qvtest::runProgram({"exiftool", "-n", "-a", "-G1", "-s", "-MPF:all", path});
  std::vector<ExifLine> out;
  std::stringstream ss(std::string(r.out.begin(), r.out.end()));
  std::string line;
  while (std::getline(ss, line)) {
    const std::size_t close = line.find(']');
    const std::size_t colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    ExifLine l;
    l.group = line.substr(1, close - 1);
    std::string tag = line.substr(close + 1, colon - close - 1);
    tag.erase(0, tag.find_first_not_of(' '));
    tag.erase(tag.find_last_not_of(' ') + 1);
    l.tag = tag;
    l.value = line.substr(colon + 3);
    out.push_back(l);
  }
  return out;
}

inline std::string exifValue(const std::vector<ExifLine>& lines, const std::string& group, const std::string& tag) {
  for (const auto& l : lines)
    if (l.group == group && l.tag == tag) return l.value;
  return "(absent)";
}

inline Bytes exifMpImage(const std::string& path, int k) {
  return qvtest::runProgram({"exiftool", "-b", "-MPImage" + std::to_string(k), path}).out;
}

// The position operations of the test kinds below (T keeps pos_).
template <class T>
struct Positioned {
  static DRESULT skip(void* impl, std::uint32_t n) {
    static_cast<T*>(impl)->pos_ += n;
    return QVB_OK;
  }
  static DRESULT seek(void* impl, std::uint32_t p) {
    static_cast<T*>(impl)->pos_ = p;
    return QVB_OK;
  }
  static DRESULT tell(void* impl, std::uint32_t* p) {
    *p = static_cast<T*>(impl)->pos_;
    return QVB_OK;
  }
};

// An output kind over a vector: seekable or not, its flush answering 1537
// a number of times before it succeeds, its writes failing (2308) once
// `failAfter` bytes went out.
class TestOutput : Positioned<TestOutput> {
  friend Positioned<TestOutput>;

 public:
  struct Options {
    bool seekable = true;
    std::uint32_t flushStalls = 0;
    std::uint32_t failAfter = 0xFFFFFFFFu;
  };
  explicit TestOutput(Options o) : opt_(o) {
    static constexpr DTStreamOps kSeekable = {nullptr, nullptr, nullptr, skip,  seek,    tell,    lock,
                                              release, commit,  flush,   nullptr, remain, nullptr, nullptr};
    static constexpr DTStreamOps kForward = {nullptr, nullptr, nullptr, skip,  nullptr, tell,    lock,
                                             release, commit,  flush,   nullptr, remain, nullptr, nullptr};
    EXPECT_EQ(dtstream_create(o.seekable ? &kSeekable : &kForward, this, &stream_), QVB_OK);
  }
  TestOutput() : TestOutput(Options{}) {}
  ~TestOutput() { dtstream_destroy(stream_); }
  TestOutput(const TestOutput&) = delete;
  TestOutput& operator=(const TestOutput&) = delete;
  DTStream* stream() const { return stream_; }
  const Bytes& bytes() const { return data_; }
  std::uint32_t flushes() const { return flushes_; }

 private:
  static TestOutput* self(void* impl) { return static_cast<TestOutput*>(impl); }
  static DRESULT lock(void* impl, std::uint32_t n, std::uint8_t** data, std::uint32_t* len) {
    TestOutput* t = self(impl);
    if (t->sent_ >= t->opt_.failAfter) return QVB_E_FILE_WRITE;
    t->window_.assign(n, 0);
    *data = t->window_.data();
    *len = n;
    return QVB_OK;
  }
  static void release(void* impl, std::uint32_t written) {
    TestOutput* t = self(impl);
    if (t->data_.size() < std::size_t(t->pos_) + written) t->data_.resize(std::size_t(t->pos_) + written);
    std::memcpy(t->data_.data() + t->pos_, t->window_.data(), written);
    t->pos_ += written;
    t->sent_ += written;
  }
  static DRESULT commit(void*) { return QVB_OK; }
  static DRESULT flush(void* impl) {
    TestOutput* t = self(impl);
    ++t->flushes_;
    if (t->opt_.flushStalls > 0) {
      --t->opt_.flushStalls;
      return QVB_E_STREAM_MORE_DATA;
    }
    return QVB_OK;
  }
  static void remain(void*, std::uint32_t* n) { *n = 1u << 20; }

  Options opt_;
  DTStream* stream_ = nullptr;
  Bytes data_, window_;
  std::uint32_t pos_ = 0, sent_ = 0, flushes_ = 0;
};

// A seekable source over bytes that answers 1537 (nothing locked) on
// every third lock and hands out at most `piece` bytes a lock.
class HiccupSource : Positioned<HiccupSource> {
  friend Positioned<HiccupSource>;

 public:
  explicit HiccupSource(Bytes b, std::uint32_t piece = 1000) : bytes_(std::move(b)), piece_(piece) {
    static constexpr DTStreamOps kOps = {request, lockPiece, releasePiece, skip,   seek,    tell,   nullptr,
                                         nullptr, nullptr,   nullptr,      nullptr, remain, nullptr, nullptr};
    EXPECT_EQ(dtstream_create(&kOps, this, &stream_), QVB_OK);
  }
  ~HiccupSource() { dtstream_destroy(stream_); }
  HiccupSource(const HiccupSource&) = delete;
  HiccupSource& operator=(const HiccupSource&) = delete;
  DTStream* stream() const { return stream_; }
  std::uint32_t hiccups() const { return hiccups_; }

 private:
  static HiccupSource* self(void* impl) { return static_cast<HiccupSource*>(impl); }
  static DRESULT request(void* impl, std::uint32_t n) {
    self(impl)->want_ = n;
    return QVB_OK;
  }
  static DRESULT lockPiece(void* impl, const std::uint8_t** data, std::uint32_t* len) {
    HiccupSource* h = self(impl);
    if (++h->locks_ % 3 == 0) {
      ++h->hiccups_;
      *len = 0;
      return QVB_E_STREAM_MORE_DATA;
    }
    const std::uint32_t left = std::uint32_t(h->bytes_.size()) - std::min<std::uint32_t>(h->pos_, std::uint32_t(h->bytes_.size()));
    std::uint32_t n = std::min(h->want_, std::min(left, h->piece_));
    *data = h->bytes_.data() + h->pos_;
    *len = n;
    if (n == h->want_) return QVB_OK;
    return n == left ? QVB_E_STREAM_END : QVB_E_STREAM_MORE_DATA;
  }
  static void releasePiece(void* impl, std::uint32_t consumed) { self(impl)->pos_ += consumed; }
  static void remain(void* impl, std::uint32_t* n) {
    HiccupSource* h = self(impl);
    *n = h->pos_ < h->bytes_.size() ? std::uint32_t(h->bytes_.size()) - h->pos_ : 0;
  }

  Bytes bytes_;
  std::uint32_t piece_;
  DTStream* stream_ = nullptr;
  std::uint32_t pos_ = 0, want_ = 0, locks_ = 0, hiccups_ = 0;
};

}  // namespace mpotest

#endif
