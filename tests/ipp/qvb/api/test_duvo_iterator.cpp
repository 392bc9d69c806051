// The public iterator calls as one table: each call against a null iterator,
// a null out-parameter, a plain DTIterator (no public context: 5) and a
// public iterator whose callbacks record what reached them.
#include <gtest/gtest.h>

#include "qvb/api/duvo_iterator.h"
#include "qvb/base/qvbiterator.h"
#include "qvf/base/qvberror.h"

namespace {

struct Record {
  int steps = 0;
  int aborts = 0;
  int destroys = 0;
  int queries = 0;
};

DRESULT stepTwice(void* u) {
  auto* r = static_cast<Record*>(u);
  return ++r->steps < 2 ? QVB_OK : QVB_DONE;
}
DRESULT estimateSeven(void* u, uint32_t* out) {
  ++static_cast<Record*>(u)->queries;
  *out = 7;
  return QVB_OK;
}
DRESULT dataWord(void* u, uintptr_t* out) {
  ++static_cast<Record*>(u)->queries;
  *out = reinterpret_cast<uintptr_t>(u);  // a pointer-sized word
  return QVB_OK;
}
DRESULT abortRecord(void* u) {
  ++static_cast<Record*>(u)->aborts;
  return QVB_E_WRONG_STATE;
}
void destroyRecord(void* u) { ++static_cast<Record*>(u)->destroys; }

void plainDeinit(DTIterator*) {}
DRESULT plainStep(DTIterator*, int32_t*) { return QVB_DONE; }
constexpr DTIteratorOps kPlainOps = {plainDeinit, plainStep};

struct Case {
  const char* name;
  DRESULT (*call)(DTIterator*, bool nullOut);
  DRESULT nullIterator, nullOut, plain, publicResult;
};

DRESULT callData(DTIterator* it, bool nullOut) {
  uintptr_t w = 0;
  return duvo_getIterationData(it, nullOut ? nullptr : &w);
}
DRESULT callEstimate(DTIterator* it, bool nullOut) {
  uint32_t n = 0;
  return duvo_estimateIterationCount(it, nullOut ? nullptr : &n);
}
DRESULT callCount(DTIterator* it, bool nullOut) {
  uint32_t n = 0;
  return duvo_getCurIterationCount(it, nullOut ? nullptr : &n);
}
DRESULT callStep(DTIterator* it, bool) { return duvo_doNextIteration(it); }
DRESULT callAbort(DTIterator* it, bool) { return duvo_abortIterator(it); }
DRESULT callDestroy(DTIterator* it, bool) {
  duvo_destroyIterator(it);
  return QVB_OK;
}

// The plain and public columns: a step on the plain iterator finishes it;
// the public step is its first of two; destroy has no result.
const Case kCases[] = {
    {"doNextIteration", callStep, QVB_E_BAD_ARG, QVB_OK, QVB_DONE, QVB_OK},
    {"abortIterator", callAbort, QVB_E_BAD_ARG, QVB_E_WRONG_STATE, QVB_E_NOT_READY, QVB_E_WRONG_STATE},
    {"destroyIterator", callDestroy, QVB_OK, QVB_OK, QVB_OK, QVB_OK},
    {"getIterationData", callData, QVB_E_BAD_ARG, QVB_E_BAD_ARG, QVB_E_NOT_READY, QVB_OK},
    {"estimateIterationCount", callEstimate, QVB_E_BAD_ARG, QVB_E_BAD_ARG, QVB_E_NOT_READY, QVB_OK},
    {"getCurIterationCount", callCount, QVB_E_BAD_ARG, QVB_E_BAD_ARG, QVB_E_NOT_READY, QVB_OK},
};

TEST(DuvoIterator, EveryCallAgainstEveryKindOfIterator) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(nullptr, false), c.nullIterator);

    // A null out-parameter: 3 and no callback runs (calls without an out
    // just act on the iterator).
    Record rec;
    DTIterator* it = nullptr;
    ASSERT_EQ(qvbiterator_create(&it, stepTwice, estimateSeven, dataWord, abortRecord,
                                 destroyRecord, &rec),
              QVB_OK);
    const bool isDestroy = c.call == callDestroy;
    EXPECT_EQ(c.call(it, true), c.nullOut);
    if (c.nullOut == QVB_E_BAD_ARG) EXPECT_EQ(rec.queries, 0);
    if (!isDestroy) duvo_destroyIterator(it);
    EXPECT_EQ(rec.destroys, 1);

    DTIterator* plain = nullptr;
    ASSERT_EQ(dtiterator_create(&kPlainOps, 16, &plain), QVB_OK);
    EXPECT_EQ(c.call(plain, false), c.plain);
    if (!isDestroy) duvo_destroyIterator(plain);

    Record rec2;
    ASSERT_EQ(qvbiterator_create(&it, stepTwice, estimateSeven, dataWord, abortRecord,
                                 destroyRecord, &rec2),
              QVB_OK);
    EXPECT_EQ(c.call(it, false), c.publicResult);
    if (!isDestroy) duvo_destroyIterator(it);
    EXPECT_EQ(rec2.destroys, 1);
  }
}

TEST(DuvoIterator, ValuesReachTheCallerAndTheCountIncludesTheFinishingStep) {
  Record rec;
  DTIterator* it = nullptr;
  ASSERT_EQ(qvbiterator_create(&it, stepTwice, estimateSeven, dataWord, abortRecord,
                               destroyRecord, &rec),
            QVB_OK);
  uintptr_t word = 0;
  ASSERT_EQ(duvo_getIterationData(it, &word), QVB_OK);
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(&rec));
  uint32_t n = 0;
  ASSERT_EQ(duvo_estimateIterationCount(it, &n), QVB_OK);
  EXPECT_EQ(n, 7u);

  DRESULT r;
  while ((r = duvo_doNextIteration(it)) == QVB_OK) {
  }
  EXPECT_EQ(r, QVB_DONE);
  ASSERT_EQ(duvo_getCurIterationCount(it, &n), QVB_OK);
  EXPECT_EQ(n, 2u);  // one step with more to do, then the finishing one
  EXPECT_EQ(duvo_abortIterator(it), QVB_E_WRONG_STATE);
  EXPECT_EQ(rec.aborts, 1);
  duvo_destroyIterator(it);
  EXPECT_EQ(rec.destroys, 1);
}

}  // namespace
