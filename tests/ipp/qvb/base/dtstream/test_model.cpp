// Seeded model check: random sequences of request/lock/release, skips,
// seeks, origins, typed reads and readBytes over the chunk, buffer, file and
// mapped streams, compared byte for byte and position for position with a
// flat array. The chunk stream is fed pieces of random sizes whenever it
// answers 1537, which exercises gathering, partial releases inside gathered
// bytes and requests that grow the gathering buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream_test_util.h"
#include "support/paths.h"

using namespace sttest;

namespace {

enum Kind { kChunk, kBuffer, kFile, kMapped };

struct Subject {
  Kind kind;
  const std::vector<uint8_t>* data;
  Stream s;
  // chunk feeding
  size_t fed = 0;
  bool ended = false;
  std::mt19937* rng = nullptr;
  uint32_t maxPiece = 1;
  DTBuffer piece{};

  // Adds the next piece (or marks the end); false when nothing is left.
  bool feed() {
    if (kind != kChunk) return false;
    if (fed < data->size()) {
      size_t n = std::uniform_int_distribution<uint32_t>(1, maxPiece)(*rng);
      n = std::min(n, data->size() - fed);
      piece = DTBuffer{uint32_t(n), const_cast<uint8_t*>(data->data() + fed)};
      EXPECT_EQ(dtstream_addChunk(s.get(), &piece), QVB_OK);
      fed += n;
      return true;
    }
    if (!ended) {
      EXPECT_EQ(dtstream_endData(s.get()), QVB_OK);
      ended = true;
      return true;
    }
    return false;
  }
};

struct Model {
  uint64_t pos = 0;  // absolute, saturating at 0xFFFFFFFF
  uint64_t origin = 0;
  std::vector<uint64_t> origins;
  uint64_t size;
  uint64_t avail(uint64_t n) const { return pos >= size ? 0 : std::min<uint64_t>(n, size - pos); }
};

void note(std::string& trace, const char* tag, uint64_t v) {
  trace += tag;
  trace += std::to_string(v);
}

const char* kindName(Kind k) {
  static const char* names[] = {"chunk", "buffer", "file", "mapped"};
  return names[k];
}

// One random sequence; returns false on the first mismatch.
void runSequence(Kind kind, const std::vector<uint8_t>& data, const std::string& path, uint32_t seed) {
  std::mt19937 rng(seed);
  auto rnd = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  Subject sub{kind, &data, nullptr};
  sub.rng = &rng;
  sub.maxPiece = rnd(0, 1) ? rnd(1, 16) : rnd(1, 5000);
  DTStream* raw = nullptr;
  DTBuffer whole{uint32_t(data.size()), const_cast<uint8_t*>(data.data())};
  switch (kind) {
    case kChunk: ASSERT_EQ(dtstream_createChunkStream(&raw), QVB_OK); break;
    case kBuffer: ASSERT_EQ(dtstream_createBufferStream(&whole, whole.size, &raw), QVB_OK); break;
    case kFile: {
      const uint32_t windows[] = {1, 7, 4096, 32768};
      ASSERT_EQ(dtstream_createFileStreamEx(path.c_str(), OSLFILE_READ, windows[rnd(0, 3)], &raw), QVB_OK);
      break;
    }
    case kMapped: ASSERT_EQ(dtstream_createMemFileStream(path.c_str(), &raw), QVB_OK); break;
  }
  sub.s.reset(raw);
  DTStream* s = raw;
  const bool seekable = kind != kChunk;
  Model m;
  m.size = data.size();
  std::string trace;

  // Locks again while the chunk stream wants more.
  auto lockFed = [&](const uint8_t** p, uint32_t* len) {
    DRESULT r;
    while ((r = dtstream_readLock(s, p, len)) == QVB_E_STREAM_MORE_DATA) {
      EXPECT_EQ(*len, 0u);
      if (!sub.feed()) return r;
    }
    return r;
  };
  // What a read of n bytes must give: the result and the length.
  auto expectRead = [&](uint64_t n, DRESULT r, uint32_t len) {
    const uint64_t a = m.avail(n);
    if (kind == kFile && m.pos > uint64_t(INT32_MAX) && r == QVB_E_FILE_SEEK) return true;
    EXPECT_EQ(r, a == n ? QVB_OK : QVB_E_STREAM_END) << trace;
    EXPECT_EQ(len, a) << trace;
    return r == (a == n ? QVB_OK : QVB_E_STREAM_END) && len == a;
  };

  // Buffer and mapped streams apply a seek beyond the end as the end.
  auto clampAtLock = [&] {
    if (kind == kBuffer || kind == kMapped) m.pos = std::min<uint64_t>(m.pos, m.size);
  };
  const int ops = int(rnd(10, 60));
  for (int op = 0; op < ops && !::testing::Test::HasFailure(); ++op) {
    const uint32_t what = rnd(0, 99);
    if (what < 45) {  // request / lock / release
      uint32_t n = rnd(0, 9) == 0 ? rnd(0, 40000) : rnd(0, 300);
      note(trace, " L", n);
      clampAtLock();
      dtstream_readRequest(s, n);
      const uint8_t* p = nullptr;
      uint32_t len = 0;
      const DRESULT r = lockFed(&p, &len);
      if (!expectRead(n, r, len)) return;
      if (r == QVB_E_FILE_SEEK) {
        dtstream_abort(s);
        continue;
      }
      if (len) ASSERT_EQ(std::memcmp(p, data.data() + m.pos, len), 0) << trace;
      if (rnd(0, 9) == 0) {
        dtstream_abort(s);
        note(trace, "a", 0);
      } else {
        const uint32_t consumed = rnd(0, 3) == 0 ? rnd(0, len) : len;
        dtstream_readRelease(s, consumed);
        m.pos += consumed;
        note(trace, "r", consumed);
      }
    } else if (what < 55) {  // skip
      const uint32_t n = rnd(0, 49) == 0 ? 0xFFFFFFF0u : rnd(0, 500);
      note(trace, " S", n);
      EXPECT_EQ(dtstream_skip(s, n), QVB_OK) << trace;
      m.pos = std::min<uint64_t>(m.pos + n, 0xFFFFFFFFu);
    } else if (what < 62) {  // seek
      const uint32_t q = rnd(0, uint32_t(data.size() + 100));
      if (m.origin + q > 0xFFFFFFFFu) continue;  // beyond 32-bit positions
      note(trace, " K", q);
      const DRESULT r = dtstream_seek(s, q);
      if (seekable) {
        EXPECT_EQ(r, QVB_OK);
        m.pos = std::min<uint64_t>(m.origin + q, 0xFFFFFFFFu);
      } else {
        EXPECT_EQ(r, QVB_E_NOT_AVAILABLE);
        dtstream_abort(s);
      }
    } else if (what < 70) {  // tell
      uint32_t t = 0;
      ASSERT_EQ(dtstream_tell(s, &t), QVB_OK) << trace;
      ASSERT_EQ(t, uint32_t(m.pos - m.origin)) << trace << " tell";
    } else if (what < 76) {  // push / pop
      if (rnd(0, 1) && !m.origins.empty()) {
        note(trace, " P-", 0);
        ASSERT_EQ(dtstream_popOrigin(s), QVB_OK);
        m.origin = m.origins.back();
        m.origins.pop_back();
      } else {
        // An origin past the end of a buffer would be moved back by the
        // next lock; the model leaves that corner out.
        if ((kind == kBuffer || kind == kMapped) && m.pos > m.size) continue;
        note(trace, " P+", 0);
        ASSERT_EQ(dtstream_pushOrigin(s), QVB_OK);
        m.origins.push_back(m.origin);
        m.origin = m.pos;
      }
    } else if (what < 90) {  // typed reads
      clampAtLock();
      const uint32_t k = 1u << rnd(0, 2);
      const bool big = rnd(0, 1);
      dtstream_setByteOrder(s, big ? 2 : 1);
      note(trace, " T", k);
      uint32_t v = 0;
      DRESULT r;
      for (;;) {
        if (k == 1) {
          uint8_t x = 0;
          r = dtstream_readUInt8(s, &x);
          v = x;
        } else if (k == 2) {
          uint16_t x = 0;
          r = dtstream_readUInt16(s, &x);
          v = x;
        } else {
          r = dtstream_readUInt32(s, &v);
        }
        if (r != QVB_E_STREAM_MORE_DATA || !sub.feed()) break;
      }
      const uint64_t a = m.avail(k);
      if (a < k) {
        if (!(kind == kFile && r == QVB_E_FILE_SEEK)) EXPECT_EQ(r, QVB_E_STREAM_END) << trace;
        dtstream_abort(s);
        continue;
      }
      ASSERT_EQ(r, QVB_OK) << trace;
      uint32_t want = 0;
      for (uint32_t i = 0; i < k; ++i) {
        const uint32_t b = data[m.pos + i];
        want |= big ? b << (8 * (k - 1 - i)) : b << (8 * i);
      }
      ASSERT_EQ(v, want) << trace;
      m.pos += k;
    } else {  // readBytes
      clampAtLock();
      const uint32_t n = rnd(1, 700);
      note(trace, " B", n);
      std::vector<uint8_t> dst(n);
      uint32_t count = 0;
      DRESULT r;
      while ((r = dtstream_readBytes(s, dst.data(), n, &count)) == QVB_E_STREAM_MORE_DATA && sub.feed()) {
      }
      if (r == QVB_E_FILE_SEEK && kind == kFile) {
        dtstream_abort(s);
        continue;
      }
      const uint64_t a = m.avail(n);
      ASSERT_EQ(r, a == n ? QVB_OK : QVB_E_STREAM_END) << trace;
      ASSERT_EQ(count, a) << trace;
      ASSERT_EQ(std::memcmp(dst.data(), data.data() + m.pos, a), 0) << trace;
      m.pos += a;
      if (a == 0) dtstream_abort(s);  // the empty piece stays locked
    }
  }
}

class StreamModel : public ::testing::TestWithParam<Kind> {};

TEST_P(StreamModel, RandomSequencesMatchAFlatArray) {
  const Kind kind = GetParam();
  const uint32_t sizes[] = {1, 37, 5000, 70001};
  int sequences = 0;
  for (uint32_t size : sizes) {
    const auto data = pattern(size, size);
    std::string name = "model_";
    name += kindName(kind);
    name += std::to_string(size);
    const std::string path = qvtest::scratchPath(name);
    if (kind == kFile || kind == kMapped) qvtest::writeFile(path, data);
    const int runs = size > 10000 ? 500 : 1000;
    for (int i = 0; i < runs && !HasFailure(); ++i, ++sequences)
      runSequence(kind, data, path, size * 7919u + uint32_t(i));
  }
  EXPECT_GE(sequences, 3500);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamModel, ::testing::Values(kChunk, kBuffer, kFile, kMapped),
                         [](const auto& info) { return std::string(kindName(info.param)); });

}  // namespace
