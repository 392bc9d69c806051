// The resumable-call runtime: level records and their destroy order, block
// ownership, and a resumable reader driven whole and one byte at a time
// (same result), destroyed midway, failing, out of memory and nested past
// its level bound.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/base/qvbresume.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"

namespace {

struct CrtDeleter {
  void operator()(qvbcrt* c) const { qvbcrt_destroy(c); }
};
using CrtPtr = std::unique_ptr<qvbcrt, CrtDeleter>;

CrtPtr make() {
  qvbcrt* c = nullptr;
  EXPECT_EQ(qvbcrt_create(&c), QVB_OK);
  return CrtPtr(c);
}

std::vector<int> gDestroyed;
void recordDestroy(void* r) { gDestroyed.push_back(*static_cast<int*>(r)); }

TEST(Qvbcrt, CreateIsZeroedAtLevelMinusOne) {
  auto c = make();
  EXPECT_EQ(c->level, -1);
  for (int l = 0; l < QVBCRT_LEVELS; ++l) {
    EXPECT_EQ(c->labels[l], 0);
    EXPECT_EQ(c->saved[l], 0u);
    EXPECT_EQ(c->resources[l], nullptr);
    EXPECT_EQ(c->destroy[l], nullptr);
  }
  EXPECT_EQ(qvbcrt_create(nullptr), QVB_E_BAD_ARG);
  qvbcrt_destroy(nullptr);
  qvtest::allocFailSweep([] {
    qvbcrt* c = reinterpret_cast<qvbcrt*>(&c);
    const DRESULT r = qvbcrt_create(&c);
    if (r != QVB_OK) EXPECT_EQ(c, nullptr);
    qvbcrt_destroy(r == QVB_OK ? c : nullptr);
    return r;
  });
}

// Which levels' destroy functions run, and in which order.
TEST(Qvbcrt, DestroyInnermostFirstSkippingEmptyAndRemoved) {
  int ids[QVBCRT_LEVELS] = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    const char* name;
    std::vector<int> owned;         // levels given a resource and destroy
    std::vector<int> removed;       // levels whose ownership is removed again
    std::vector<int> resourceOnly;  // levels with a resource but no destroy
    std::vector<int> destroyOnly;   // levels with a destroy but no resource
    std::vector<int> expected;
  } cases[] = {
      {"levels 0 and 2", {0, 2}, {}, {}, {}, {2, 0}},
      {"removed at 1", {0, 1, 2}, {1}, {}, {}, {2, 0}},
      {"half-filled levels", {3}, {}, {1}, {5}, {3}},
      {"all levels", {0, 1, 2, 3, 4, 5, 6, 7}, {}, {}, {}, {7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& tc : cases) {
    gDestroyed.clear();
    qvbcrt* c = nullptr;
    ASSERT_EQ(qvbcrt_create(&c), QVB_OK);
    for (int l : tc.owned) {
      c->level = l;
      ASSERT_EQ(qvbcrt_takeOwnership(c, &ids[l], recordDestroy), QVB_OK);
    }
    for (int l : tc.removed) {
      c->level = l;
      ASSERT_EQ(qvbcrt_removeOwnership(c), QVB_OK);
    }
    for (int l : tc.resourceOnly) {
      c->level = l;
      qvbcrt_takeOwnership(c, &ids[l], nullptr);
    }
    for (int l : tc.destroyOnly) {
      c->level = l;
      qvbcrt_takeOwnership(c, nullptr, recordDestroy);
    }
    c->level = 5;  // the level index does not limit destroy
    qvbcrt_destroy(c);
    EXPECT_EQ(gDestroyed, tc.expected) << tc.name;
  }
}

TEST(Qvbcrt, GenericDestroyerFreesBlocks) {
  qvtest::LeakCheck leaks;
  auto c = make();
  c->level = 4;
  qvbcrt_takeOwnership(c.get(), oslmem_alloc(100), qvbcrt_genericDestroyer);
  c->level = 1;
  qvbcrt_takeOwnership(c.get(), oslmem_alloc(10), qvbcrt_genericDestroyer);
}

#ifdef NDEBUG  // debug builds assert on these misuses
TEST(Qvbcrt, OwnershipOutsideALevelIsRefused) {
  auto c = make();
  int x = 0;
  for (int level : {-1, 8, 1000, -7}) {
    c->level = level;
    EXPECT_EQ(qvbcrt_takeOwnership(c.get(), &x, recordDestroy), QVB_E_WRONG_STATE) << level;
    EXPECT_EQ(qvbcrt_removeOwnership(c.get()), QVB_E_WRONG_STATE) << level;
  }
  for (int l = 0; l < QVBCRT_LEVELS; ++l) EXPECT_EQ(c->resources[l], nullptr);
  EXPECT_EQ(qvbcrt_takeOwnership(nullptr, &x, recordDestroy), QVB_E_WRONG_STATE);
  c->level = -1;
}
#endif

// ---------------------------------------------------------------------------
// A toy resumable function three levels deep over a byte stream.
//
// The data is a sequence of records {length byte, that many bytes}; top()
// reads three records through mid() (which owns a buffer for the record)
// and leaf() (which reads the bytes one by one) and returns the sum of all
// payload bytes. A length of 255 is corrupt data.

struct LeafState {
  uint32_t got;
};

DRESULT leaf(qvbcrt* crt, DTStream* in, uint8_t* dst, uint32_t n) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  LeafState* st = nullptr;
  if (DRESULT r = f.state(&st); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  for (; st->got < n; ++st->got) QVB_AWAIT(f, dtstream_readUInt8(in, dst + st->got));
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

struct MidState {
  uint8_t length;
  uint8_t* payload;
};

void destroyMidState(void* p) {
  auto* st = static_cast<MidState*>(p);
  oslmem_free(st->payload);
  oslmem_free(st);
}

DRESULT mid(qvbcrt* crt, DTStream* in, uint32_t* sum) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  MidState* st = nullptr;
  if (DRESULT r = f.state(&st, destroyMidState); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  QVB_AWAIT(f, dtstream_readUInt8(in, &st->length));
  if (st->length == 255) return f.finish(QVB_E_CORRUPT);
  st->payload = static_cast<uint8_t*>(oslmem_alloc(st->length + 1u));
  if (!st->payload) return f.finish(QVB_E_NO_MEMORY);
  QVB_AWAIT(f, leaf(crt, in, st->payload, st->length));
  QVB_RESUME_END(f);
  *sum = 0;
  for (uint32_t i = 0; i < st->length; ++i) *sum += st->payload[i];
  return f.finish(QVB_OK);
}

struct TopState {
  uint32_t record;
  uint32_t part;
  uint32_t total;
};

DRESULT top(qvbcrt* crt, DTStream* in, uint32_t* total) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  TopState* st = nullptr;
  if (DRESULT r = f.state(&st); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  for (; st->record < 3; ++st->record) {
    QVB_AWAIT(f, mid(crt, in, &st->part));
    st->total += st->part;
  }
  QVB_RESUME_END(f);
  *total = st->total;
  return f.finish(QVB_OK);
}

const std::vector<uint8_t> kThreeRecords = {3, 10, 20, 30, 0, 4, 1, 2, 3, 200};
constexpr uint32_t kThreeRecordsSum = 10 + 20 + 30 + 1 + 2 + 3 + 200;

bool frameIsClean(const qvbcrt* c) {
  for (int l = 0; l < QVBCRT_LEVELS; ++l)
    if (c->labels[l] || c->saved[l] || c->resources[l] || c->destroy[l]) return false;
  return c->level == -1;
}

struct ToyRun {
  DRESULT result;
  uint32_t total;
  bool operator==(const ToyRun&) const = default;
};

// Runs top() over the data fed in pieces; the level must be back at -1
// after every call, suspension or not.
ToyRun runToy(const std::vector<uint8_t>& data, qvtest::FeedOptions opt, uint32_t* calls = nullptr) {
  qvtest::LeakCheck leaks;
  auto c = make();
  ToyRun run{QVB_OK, 0};
  auto fed = qvtest::feedChunks(data, opt, [&](DTStream* s) {
    const DRESULT r = top(c.get(), s, &run.total);
    EXPECT_EQ(c->level, -1) << "the level must come down on every return";
    if (r == QVB_E_STREAM_MORE_DATA) EXPECT_NE(c->labels[0], 0) << "the label is kept";
    return r;
  });
  EXPECT_FALSE(fed.stalled);
  if (fed.result != QVB_E_STREAM_MORE_DATA) EXPECT_TRUE(frameIsClean(c.get()));
  if (calls) *calls = fed.calls;
  run.result = fed.result;
  return run;
}

TEST(ResumeFrame, WholeAndByteByByteGiveTheSameResult) {
  uint32_t calls = 0;
  const ToyRun whole = runToy(kThreeRecords, {qvtest::kWhole});
  EXPECT_EQ(whole, (ToyRun{QVB_OK, kThreeRecordsSum}));
  EXPECT_EQ(runToy(kThreeRecords, {1}, &calls), whole);
  EXPECT_EQ(calls, kThreeRecords.size() + 1);
  EXPECT_EQ(runToy(kThreeRecords, {4, /*randomSeed=*/9}), whole);
  // Cut short: the end of the data arrives inside the second record.
  const std::vector<uint8_t> cut(kThreeRecords.begin(), kThreeRecords.begin() + 6);
  EXPECT_EQ(runToy(cut, {qvtest::kWhole}).result, QVB_E_STREAM_END);
  EXPECT_EQ(runToy(cut, {1}).result, QVB_E_STREAM_END);
}

// Abandoned after every possible number of fed bytes: destroying the record
// frees the states and the payload buffers of all three levels.
TEST(ResumeFrame, DestroyedMidwayFreesEverything) {
  for (size_t fed = 0; fed < kThreeRecords.size(); ++fed) {
    qvtest::LeakCheck leaks;
    qvbcrt* c = nullptr;
    ASSERT_EQ(qvbcrt_create(&c), QVB_OK);
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createChunkStream(&s), QVB_OK);
    uint32_t total = 0;
    ASSERT_EQ(top(c, s, &total), QVB_E_STREAM_MORE_DATA);
    for (size_t k = 0; k < fed; ++k) {
      uint8_t byte = kThreeRecords[k];
      DTBuffer piece{1, &byte};
      ASSERT_EQ(dtstream_addChunk(s, &piece), QVB_OK);
      ASSERT_EQ(top(c, s, &total), QVB_E_STREAM_MORE_DATA) << fed;
    }
    EXPECT_EQ(c->level, -1);
    qvbcrt_destroy(c);
    dtstream_destroy(s);
  }
}

// A failure deep inside clears every level and frees at once; the same
// record then starts afresh.
TEST(ResumeFrame, FailureClearsAllLevels) {
  qvtest::LeakCheck leaks;
  auto c = make();
  const std::vector<uint8_t> corrupt = {1, 7, 2, 8, 9, 255, 1};
  uint32_t total = 0;
  auto fed = qvtest::feedChunks(corrupt, {1}, [&](DTStream* s) { return top(c.get(), s, &total); });
  EXPECT_EQ(fed.result, QVB_E_CORRUPT);
  EXPECT_TRUE(frameIsClean(c.get()));
  fed = qvtest::feedChunks(kThreeRecords, {2}, [&](DTStream* s) { return top(c.get(), s, &total); });
  EXPECT_EQ(fed.result, QVB_OK);
  EXPECT_EQ(total, kThreeRecordsSum);
}

TEST(ResumeFrame, AllocationFailureSweep) {
  qvtest::allocFailSweep([] {
    qvbcrt* c = nullptr;
    DRESULT r = qvbcrt_create(&c);
    if (r != QVB_OK) return r;
    uint32_t total = 0;
    r = qvtest::feedBuffer(kThreeRecords, [&](DTStream* s) { return top(c, s, &total); }).result;
    if (r == QVB_OK) EXPECT_EQ(total, kThreeRecordsSum);
    if (r != QVB_OK) EXPECT_TRUE(frameIsClean(c));
    qvbcrt_destroy(c);
    return r;
  });
}

// Nesting deeper than the record's levels is refused without touching it.
DRESULT recurse(qvbcrt* crt, int depth, int* reached) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  *reached = f.level();
  if (depth == 0) return f.finish(QVB_OK);
  return f.finish(recurse(crt, depth - 1, reached));
}

TEST(ResumeFrame, LevelsAreBounded) {
  auto c = make();
  int reached = -1;
  EXPECT_EQ(recurse(c.get(), 7, &reached), QVB_OK);
  EXPECT_EQ(reached, 7);
  EXPECT_EQ(recurse(c.get(), 8, &reached), QVB_E_WRONG_STATE);
  EXPECT_EQ(c->level, -1);
  EXPECT_EQ(recurse(nullptr, 0, &reached), QVB_E_BAD_ARG);
  c->level = 9;  // a corrupted index
  EXPECT_EQ(recurse(c.get(), 0, &reached), QVB_E_WRONG_STATE);
  c->level = -1;
}

}  // namespace
