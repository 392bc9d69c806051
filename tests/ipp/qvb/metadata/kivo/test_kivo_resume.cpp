// The five resumable Kivo operations, fed one byte at a time through a
// chunk stream and writing to a stream that answers 1537 on every k-th
// write lock, must give exactly the bytes and results of a whole run.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipp/qvb/metadata/kivo/kivo_kit.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/metadata/kivo/kivo_segments.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"
#include "support/paths.h"
#include "support/starving_stream.h"

using namespace kivotest;

namespace {

// Reads what is left of the input into `tail` (1537 while more may come).
DRESULT drain(DTStream* in, Bytes* tail) {
  for (;;) {
    dtstream_readRequest(in, 4096);
    const std::uint8_t* p = nullptr;
    std::uint32_t len = 0;
    const DRESULT r = dtstream_readLock(in, &p, &len);
    if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
    tail->insert(tail->end(), p, p + len);
    dtstream_readRelease(in, len);
    if (r == QVB_E_STREAM_END) return QVB_OK;
  }
}

struct Outcome {
  DRESULT result = QVB_OK;
  Bytes written;   // what went to the output stream(s), in order
  Bytes object;    // a parsed object
  bool stalled = false;
  bool operator==(const Outcome& o) const {
    return result == o.result && written == o.written && object == o.object && stalled == o.stalled;
  }
};

// One pipeline of the five operations as a resumable step over the input:
// adding (insert point, insert, find, skip, rest) or reading (find, parse).
class Pipeline {
 public:
  enum Kind { kAdd, kRead };
  Pipeline(Kind kind, const Bytes& object, std::uint32_t stutter)
      : kind_(kind), object_(object), kivo_{std::uint32_t(object_.size()), object_.data()}, sink_(stutter) {
    EXPECT_EQ(qvbcrt_create(&crt_), QVB_OK);
  }
  ~Pipeline() {
    qvbcrt_destroy(crt_);
    duvo_destroyKivo(parsed_);
  }

  DRESULT step(DTStream* in) {
    for (;;) {
      DRESULT r = QVB_OK;
      if (kind_ == kAdd) {
        switch (stage_) {
          case 0: r = fmkrvFindInsertPointForKivo(crt_, in, sink_.stream()); break;
          case 1: r = fmkrvInsertKivo(crt_, &kivo_, sink_.stream()); break;
          case 2: r = fmkrvFindKivo(crt_, in, sink_.stream(), &found_); break;
          case 3: r = found_ ? fmkrvSkipKivo(crt_, in) : QVB_OK; break;
          case 4: r = drain(in, &tail_); break;
          default: return QVB_OK;
        }
      } else {
        switch (stage_) {
          case 0: r = fmkrvFindKivo(crt_, in, nullptr, &found_); break;
          case 1: r = found_ ? fmkrvParseKivo(crt_, in, &parsed_) : QVB_E_NOT_FOUND; break;
          default: return QVB_OK;
        }
      }
      // The writer asked for patience: the same call goes on at once.
      if (r == QVB_E_STREAM_MORE_DATA && sink_.takeRefusal()) continue;
      if (r != QVB_OK) return r;
      ++stage_;
    }
  }

  Outcome outcome(const qvtest::FeedResult& fed) const {
    Outcome o;
    o.result = fed.result;
    o.stalled = fed.stalled;
    o.written = sink_.bytes();
    o.written.insert(o.written.end(), tail_.begin(), tail_.end());
    if (parsed_) o.object.assign(parsed_->data, parsed_->data + parsed_->size);
    return o;
  }

 private:
  Kind kind_;
  Bytes object_;
  DTKivo kivo_;
  StutterSink sink_;
  qvbcrt* crt_ = nullptr;
  int stage_ = 0;
  std::uint32_t found_ = 0;
  DTKivo* parsed_ = nullptr;
  Bytes tail_;
};

Outcome run(Pipeline::Kind kind, const Bytes& input, const Bytes& object, std::uint32_t piece,
            std::uint32_t stutter, std::uint32_t seed = 0) {
  Pipeline p(kind, object, stutter);
  qvtest::FeedOptions opt;
  opt.pieceSize = piece;
  opt.randomSeed = seed;
  const auto fed = qvtest::feedChunks(input, opt, [&](DTStream* s) { return p.step(s); });
  // Adding reads the whole input: one piece per byte.
  if (kind == Pipeline::kAdd && piece == 1 && fed.result == QVB_OK) EXPECT_EQ(fed.pieces, input.size());
  return p.outcome(fed);
}

struct Input {
  std::string name;
  Bytes jpeg;
};

std::vector<Input> inputs() {
  const Bytes base = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  if (base.empty()) return {};
  const std::size_t ip = insertionPoint(base);
  const Bytes old = makeObject(65518 + 9, 5);  // two segments to skip
  return {
      {"plain", base},
      {"an old object", insertAt(base, ip, segmentsFor(old))},
      {"an old object behind a foreign APP4 and fill bytes",
       insertAt(base, ip, [&] {
         Bytes b = appSegment(0xE4, text("OTHERAPP4 data"));
         b.insert(b.end(), {0xFF, 0xFF});
         const Bytes s = segmentsFor(old);
         b.insert(b.end(), s.begin(), s.end());
         return b;
       }())},
  };
}

TEST(KivoResume, AddingByteByByteWithAStutteringWriterEqualsTheWholeRun) {
  const auto ins = inputs();
  ASSERT_FALSE(ins.empty());
  const Bytes object = makeObject(65518, 3);
  for (const Input& in : ins) {
    SCOPED_TRACE(in.name);
    const Outcome whole = run(Pipeline::kAdd, in.jpeg, object, qvtest::kWhole, 0);
    ASSERT_EQ(whole.result, QVB_OK);
    // The pipeline is what duvo_addKivo does.
    Bytes reference;
    {
      DTBuffer src{std::uint32_t(in.jpeg.size()), const_cast<std::uint8_t*>(in.jpeg.data())};
      DTBuffer dst{0, nullptr};
      DTStream *is = nullptr, *os = nullptr;
      ASSERT_EQ(dtstream_createBufferStream(&src, src.size, &is), QVB_OK);
      ASSERT_EQ(dtstream_createBufferStream(&dst, 0, &os), QVB_OK);
      const DTKivo k{std::uint32_t(object.size()), const_cast<std::uint8_t*>(object.data())};
      EXPECT_EQ(duvo_addKivo(&k, is, os), QVB_OK);
      std::uint32_t n = 0;
      dtstream_tell(os, &n);
      reference.assign(dst.data, dst.data + n);
      dtstream_destroy(is);
      dtstream_destroy(os);
      oslmem_free(dst.data);
    }
    EXPECT_EQ(whole.written, reference);
    for (std::uint32_t stutter : {0u, 2u, 3u, 7u}) {
      SCOPED_TRACE("write lock 1537 every " + std::to_string(stutter));
      EXPECT_TRUE(run(Pipeline::kAdd, in.jpeg, object, 1, stutter) == whole);
      EXPECT_TRUE(run(Pipeline::kAdd, in.jpeg, object, 97, stutter, 11) == whole);
    }
  }
}

TEST(KivoResume, ReadingByteByByteEqualsTheWholeRunAlsoWhenItFails) {
  const auto ins = inputs();
  ASSERT_FALSE(ins.empty());
  const Bytes base = ins[0].jpeg;
  const std::size_t ip = insertionPoint(base);
  const Bytes object = makeObject(140000, 8);
  const Bytes full(kSegData, 1);
  Bytes changingS = segment(65535, 2, 0, 65518, full);
  const Bytes second = segment(19, 2, 1, 65519, Bytes{1});
  changingS.insert(changingS.end(), second.begin(), second.end());
  const Input cases[] = {
      {"three segments", insertAt(base, ip, segmentsFor(object))},
      {"S changing", insertAt(base, ip, changingS)},
      {"L below 19", insertAt(base, ip, segment(18, 1, 0, 1, {}))},
      {"no object", base},
  };
  for (const Input& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = run(Pipeline::kRead, c.jpeg, {}, qvtest::kWhole, 0);
    EXPECT_TRUE(run(Pipeline::kRead, c.jpeg, {}, 1, 0) == whole);
    EXPECT_TRUE(run(Pipeline::kRead, c.jpeg, {}, 61, 0, 5) == whole);
    if (c.name == std::string("three segments")) {
      EXPECT_EQ(whole.result, QVB_OK);
      EXPECT_EQ(whole.object, object);
    }
  }
}

// The seekable starving stream (1537 before every piece): each reading
// operation on its own, from where it starts, so that its skips become
// seeks. (Two operations in one driven call would meet the stream's stall
// check: a peek that ends the first gives its last piece back, and the
// second locks it again.)
TEST(KivoResume, ReadingOperationsOverAStarvingSeekableStream) {
  const Bytes file = qvtest::readFile(qvtest::fixturePath("kivo_two.jpg"));
  const Bytes raw = qvtest::readFile(qvtest::fixturePath("kivo_raw.bin"));
  ASSERT_FALSE(file.empty());
  const std::size_t at = insertionPoint(file);
  const Bytes fromRun(file.begin() + std::ptrdiff_t(at), file.end());
  for (std::uint32_t piece : {1u, 7u, 8192u}) {
    SCOPED_TRACE(piece);
    qvtest::StarveOptions opt;
    opt.pieceSize = piece;
    opt.maxCalls = std::uint32_t(8 * file.size() + 4096);
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    {
      qvtest::StarvingStream fed(file, opt);
      std::uint32_t found = 0;
      const auto r = fed.drive([&](DTStream* s) { return fmkrvFindKivo(crt, s, nullptr, &found); });
      EXPECT_FALSE(r.stalled);
      EXPECT_EQ(r.result, QVB_OK);
      EXPECT_EQ(found, 1u);
      std::uint32_t pos = 0;
      dtstream_tell(fed.stream(), &pos);
      EXPECT_EQ(pos, at);
    }
    {
      qvtest::StarvingStream fed(fromRun, opt);
      DTKivo* k = nullptr;
      const auto r = fed.drive([&](DTStream* s) { return fmkrvParseKivo(crt, s, &k); });
      EXPECT_FALSE(r.stalled);
      ASSERT_EQ(r.result, QVB_OK);
      EXPECT_EQ(Bytes(k->data, k->data + k->size), raw);
      duvo_destroyKivo(k);
    }
    {
      qvtest::StarvingStream fed(fromRun, opt);
      const auto r = fed.drive([&](DTStream* s) { return fmkrvSkipKivo(crt, s); });
      EXPECT_FALSE(r.stalled);
      EXPECT_EQ(r.result, QVB_OK);
      std::uint32_t pos = 0;
      dtstream_tell(fed.stream(), &pos);
      EXPECT_EQ(pos, segmentsFor(raw).size());
    }
    qvbcrt_destroy(crt);
  }
}

// An operation abandoned halfway frees what it held with the record.
TEST(KivoResume, AbandonedOperationsLeakNothing) {
  const auto ins = inputs();
  ASSERT_FALSE(ins.empty());
  const Bytes with = insertAt(ins[0].jpeg, insertionPoint(ins[0].jpeg), segmentsFor(makeObject(100000)));
  for (std::size_t cut : {std::size_t(40), with.size() / 3, with.size() / 2}) {
    SCOPED_TRACE(cut);
    qvtest::LeakCheck leaks;
    Pipeline p(Pipeline::kRead, {}, 0);
    qvtest::FeedOptions opt;
    opt.pieceSize = 1000;
    opt.endData = false;
    const Bytes part(with.begin(), with.begin() + std::ptrdiff_t(cut));
    const auto fed = qvtest::feedChunks(part, opt, [&](DTStream* s) { return p.step(s); });
    EXPECT_EQ(fed.result, QVB_E_STREAM_MORE_DATA);
  }
}

}  // namespace
