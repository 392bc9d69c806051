// Iterators: the plain iterator's context and slots, single steps and timed
// runs (a run stops after the step that spends the budget), step errors
// passed through; the progress iterator's callbacks, its 99 % hold until
// the end, and allocation failures.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "qvb/base/dtiterator.h"
#include "qvb/base/qvbiterator.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

// A fake clock: every reading returns `now`; steps advance it by `perStep`.
struct FakeClock {
  uint32_t now = 0;
  uint32_t perStep = 0;
  int readings = 0;
};
FakeClock gClock;
uint32_t fakeClock(DTIterator*) {
  ++gClock.readings;
  return gClock.now;
}

// A plain iterator whose context counts steps and finishes after `steps`.
struct Work {
  uint32_t steps;    // total units to do
  uint32_t done;     // units done
  uint32_t calls;    // step calls
  uint32_t perCall;  // units per call while dtiterator_continue allows (0: one)
  DRESULT failWith;  // returned at the last unit instead of -254, when set
  int deinits;
};

DRESULT workStep(DTIterator* it, int32_t* value) {
  auto* w = static_cast<Work*>(dtiterator_context(it));
  ++w->calls;
  do {
    ++w->done;
    gClock.now += gClock.perStep;
    if (w->done >= w->steps) {
      *value = static_cast<int32_t>(w->done);
      return w->failWith ? w->failWith : QVB_DONE;
    }
  } while (w->perCall && dtiterator_continue(it));
  *value = static_cast<int32_t>(w->done);
  return QVB_OK;
}
void workDeinit(DTIterator* it) { ++static_cast<Work*>(dtiterator_context(it))->deinits; }
constexpr DTIteratorOps kWorkOps = {workDeinit, workStep};

struct IterDeleter {
  void operator()(DTIterator* it) const { dtiterator_destroy(it); }
};
using IterPtr = std::unique_ptr<DTIterator, IterDeleter>;

IterPtr makeWork(uint32_t steps, uint32_t perCall = 0) {
  DTIterator* it = nullptr;
  EXPECT_EQ(dtiterator_create(&kWorkOps, sizeof(Work), &it), QVB_OK);
  auto* w = static_cast<Work*>(dtiterator_context(it));
  w->steps = steps;
  w->perCall = perCall;
  return IterPtr(it);
}
Work* work(const IterPtr& it) { return static_cast<Work*>(dtiterator_context(it.get())); }

TEST(DTIterator, CreateGivesAZeroedAlignedContext) {
  qvtest::LeakCheck leaks;
  DTIterator* it = nullptr;
  ASSERT_EQ(dtiterator_create(&kWorkOps, 64, &it), QVB_OK);
  auto* ctx = static_cast<uint8_t*>(dtiterator_context(it));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(ctx + 64, reinterpret_cast<uint8_t*>(it) + dtiterator_sizeOf(&kWorkOps, 64));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(ctx[i], 0) << i;
  EXPECT_EQ(dtiterator_continue(it), 0);
  dtiterator_destroy(it);
  dtiterator_destroy(nullptr);
  EXPECT_EQ(dtiterator_context(nullptr), nullptr);
  EXPECT_EQ(dtiterator_continue(nullptr), 0);
}

TEST(DTIterator, RequiredArgumentsAndSlots) {
  const DTIteratorOps noStep = {workDeinit, nullptr};
  const DTIteratorOps noDeinit = {nullptr, workStep};
  DTIterator* it = reinterpret_cast<DTIterator*>(&it);
  EXPECT_EQ(dtiterator_create(&noStep, 8, &it), QVB_E_BAD_ARG);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(dtiterator_create(&noDeinit, 8, &it), QVB_E_BAD_ARG);
  EXPECT_EQ(dtiterator_create(nullptr, 8, &it), QVB_E_BAD_ARG);
  EXPECT_EQ(dtiterator_create(&kWorkOps, 8, nullptr), QVB_E_BAD_ARG);
  alignas(std::max_align_t) uint8_t mem[256];
  EXPECT_EQ(dtiterator_init(reinterpret_cast<DTIterator*>(mem), &noStep), QVB_E_BAD_ARG);
  EXPECT_EQ(dtiterator_init(nullptr, &kWorkOps), QVB_E_BAD_ARG);
  EXPECT_EQ(dtiterator_next(nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtiterator_run(nullptr, 0, nullptr, nullptr), QVB_E_BAD_ARG);
  auto w = makeWork(5);
  EXPECT_EQ(dtiterator_run(w.get(), 10, nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(work(w)->calls, 0u);
  qvtest::allocFailSweep([] {
    DTIterator* it = nullptr;
    const DRESULT r = dtiterator_create(&kWorkOps, 100, &it);
    if (r != QVB_OK) EXPECT_EQ(it, nullptr);
    dtiterator_destroy(it);
    return r;
  });
}

TEST(DTIterator, InitInCallerMemory) {
  alignas(std::max_align_t) uint8_t mem[256] = {};
  ASSERT_LE(dtiterator_sizeOf(&kWorkOps, sizeof(Work)), sizeof(mem));
  auto* it = reinterpret_cast<DTIterator*>(mem);
  ASSERT_EQ(dtiterator_init(it, &kWorkOps), QVB_OK);
  static_cast<Work*>(dtiterator_context(it))->steps = 2;
  EXPECT_EQ(dtiterator_next(it, nullptr), QVB_OK);
  EXPECT_EQ(dtiterator_next(it, nullptr), QVB_DONE);
  dtiterator_deinit(it);
  dtiterator_deinit(it);  // a second deinit does nothing
  EXPECT_EQ(dtiterator_context(it), nullptr);
  EXPECT_EQ(reinterpret_cast<Work*>(mem + (dtiterator_sizeOf(&kWorkOps, 0)))->deinits, 1);
}

// next: one step, one unit of work even for a step that loops on continue,
// also after a run installed a continue test that says yes.
TEST(DTIterator, NextRunsExactlyOneUnit) {
  auto v = makeWork(1000, /*perCall=*/1000);
  gClock = FakeClock{0, 4, 0};
  ASSERT_EQ(dtiterator_run(v.get(), 10, fakeClock, nullptr), QVB_OK);
  ASSERT_EQ(work(v)->done, 3u);
  int32_t value = -1;
  EXPECT_EQ(dtiterator_next(v.get(), &value), QVB_OK);
  EXPECT_EQ(value, 4);
  EXPECT_EQ(work(v)->calls, 2u);
  auto u = makeWork(2, 1000);
  ASSERT_EQ(dtiterator_run(u.get(), 0, nullptr, nullptr), QVB_DONE);
  EXPECT_EQ(work(u)->calls, 1u);
}

TEST(DTIterator, TimedRunsStopAfterTheStepThatSpendsTheBudget) {
  struct Case {
    uint32_t limit, perStep, startAt, units, perCall;
    DRESULT result;
    uint32_t calls, done;
  } cases[] = {
      // untimed: to the end whatever the clock
      {0, 1000000, 0, 50, 0, QVB_DONE, 50, 50},
      // 4 ms a step, 10 ms: steps end at 4, 8, 12 -> 3 steps
      {10, 4, 0, 100, 0, QVB_OK, 3, 3},
      {12, 4, 0, 100, 0, QVB_OK, 3, 3},
      {13, 4, 0, 100, 0, QVB_OK, 4, 4},
      // a step spending more than the budget still runs once
      {1, 50, 0, 100, 0, QVB_OK, 1, 1},
      // the clock wraps during the run
      {10, 4, 0xFFFFFFFAu, 100, 0, QVB_OK, 3, 3},
      // the work ends before the budget
      {1000, 4, 0, 5, 0, QVB_DONE, 5, 5},
      // 5,000,000 ms is clamped to one hour: 1,000 ms a step -> 3,600 steps
      {5000000, 1000, 0, 100000, 0, QVB_OK, 3600, 3600},
      // a step that asks continue itself does all its units in one call
      {10, 4, 0, 100, 1, QVB_OK, 1, 3},
  };
  for (const auto& c : cases) {
    auto w = makeWork(c.units, c.perCall);
    gClock = FakeClock{c.startAt, c.perStep, 0};
    int32_t value = -1;
    EXPECT_EQ(dtiterator_run(w.get(), c.limit, fakeClock, &value), c.result) << c.limit;
    EXPECT_EQ(work(w)->calls, c.calls) << c.limit << "/" << c.perStep;
    EXPECT_EQ(work(w)->done, c.done) << c.limit << "/" << c.perStep;
    EXPECT_EQ(value, static_cast<int32_t>(c.done));
    if (c.limit) EXPECT_EQ(w->timeLimit, std::min(c.limit, DTITERATOR_MAX_TIME_LIMIT));
    if (!c.limit) EXPECT_EQ(gClock.readings, 0) << "an untimed run reads no clock";
  }
}

TEST(DTIterator, StepErrorsPassThrough) {
  auto w = makeWork(4);
  work(w)->failWith = QVB_E_CORRUPT;
  int32_t value = 0;
  EXPECT_EQ(dtiterator_run(w.get(), 0, nullptr, &value), QVB_E_CORRUPT);
  EXPECT_EQ(work(w)->calls, 4u);
  EXPECT_EQ(value, 4);
  auto v = makeWork(1);
  work(v)->failWith = QVB_E_STREAM_MORE_DATA;
  EXPECT_EQ(dtiterator_next(v.get(), nullptr), QVB_E_STREAM_MORE_DATA);
}

// ---------------------------------------------------------------------------
// Public iterators.

struct Job {
  uint32_t total;      // steps until -254
  uint32_t steps;
  uint32_t estimate;   // reported by the estimate callback
  int destroyed;
  int aborted;
};
DRESULT jobStep(void* p) {
  auto* j = static_cast<Job*>(p);
  return ++j->steps >= j->total ? QVB_DONE : QVB_OK;
}
DRESULT jobEstimate(void* p, uint32_t* e) {
  *e = static_cast<Job*>(p)->estimate;
  return QVB_OK;
}
DRESULT jobData(void* p, uintptr_t* out) {
  *out = reinterpret_cast<uintptr_t>(p) ^ 1;
  return QVB_OK;
}
DRESULT jobAbort(void* p) {
  ++static_cast<Job*>(p)->aborted;
  return QVB_E_WRONG_STATE;
}
void jobDestroy(void* p) { ++static_cast<Job*>(p)->destroyed; }

TEST(QvbIterator, ProgressHoldsAt99UntilTheEnd) {
  qvtest::LeakCheck leaks;
  struct Case {
    bool withEstimate;
    std::vector<std::pair<uint32_t, int32_t>> checkpoints;  // step number -> progress
  } cases[] = {
      {true, {{1, 0}, {150, 75}, {300, 99}, {400, 99}, {401, 100}}},
      {false, {{1, 0}, {150, 0}, {400, 0}, {401, 100}}},
  };
  for (const auto& c : cases) {
    Job job{401, 0, 2, 0, 0};
    DTIterator* it = nullptr;
    ASSERT_EQ(qvbiterator_create(&it, jobStep, c.withEstimate ? jobEstimate : nullptr, nullptr,
                                 nullptr, jobDestroy, &job),
              QVB_OK);
    size_t next = 0;
    for (uint32_t n = 1; n <= 401; ++n) {
      int32_t progress = -1;
      ASSERT_EQ(dtiterator_next(it, &progress), n == 401 ? QVB_DONE : QVB_OK);
      if (next < c.checkpoints.size() && c.checkpoints[next].first == n) {
        EXPECT_EQ(progress, c.checkpoints[next].second) << "step " << n;
        ++next;
      }
    }
    uint32_t count = 0;
    EXPECT_EQ(qvbiterator_getIterationCount(it, &count), QVB_OK);
    EXPECT_EQ(count, 401u);
    qvbiterator_destroy(it);
    EXPECT_EQ(job.destroyed, 1);
  }
}

TEST(QvbIterator, CallbacksAndDefaults) {
  qvtest::LeakCheck leaks;
  Job job{3, 0, 7, 0, 0};
  DTIterator* it = nullptr;
  ASSERT_EQ(qvbiterator_create(&it, jobStep, jobEstimate, jobData, jobAbort, jobDestroy, &job),
            QVB_OK);
  uint32_t e = 0;
  EXPECT_EQ(qvbiterator_estimateCount(it, &e), QVB_OK);
  EXPECT_EQ(e, 7u);
  uintptr_t d = 0;
  EXPECT_EQ(qvbiterator_getData(it, &d), QVB_OK);
  EXPECT_EQ(d, reinterpret_cast<uintptr_t>(&job) ^ 1);
  EXPECT_EQ(qvbiterator_abort(it), QVB_E_WRONG_STATE);
  EXPECT_EQ(job.aborted, 1);
  EXPECT_EQ(qvbiterator_getInternalData(it), &job);
  EXPECT_EQ(qvbiterator_iterate(it), QVB_OK);
  EXPECT_EQ(job.steps, 1u);
  EXPECT_EQ(qvbiterator_iterate(nullptr), QVB_E_BAD_ARG);
  qvbiterator_destroy(it);
  EXPECT_EQ(job.destroyed, 1);
  qvbiterator_destroy(nullptr);

  // Only the step is required; the defaults answer 0 and -255.
  ASSERT_EQ(qvbiterator_create(&it, jobStep, nullptr, nullptr, nullptr, nullptr, &job), QVB_OK);
  e = d = 99;
  EXPECT_EQ(qvbiterator_estimateCount(it, &e), QVB_OK);
  EXPECT_EQ(qvbiterator_getData(it, &d), QVB_OK);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(d, 0u);
  EXPECT_EQ(qvbiterator_abort(it), QVB_OK);
  qvbiterator_destroy(it);
  EXPECT_EQ(job.destroyed, 1);

  DTIterator* none = reinterpret_cast<DTIterator*>(&none);
  EXPECT_EQ(qvbiterator_create(&none, nullptr, nullptr, nullptr, nullptr, jobDestroy, &job),
            QVB_E_BAD_ARG);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(qvbiterator_create(nullptr, jobStep, nullptr, nullptr, nullptr, nullptr, &job),
            QVB_E_BAD_ARG);
}

// Plain iterators are not public ones: recognised by their step function,
// whatever their context holds or however small it is.
DRESULT plainStep(DTIterator*, int32_t*) { return QVB_DONE; }
void plainDeinit(DTIterator*) {}

TEST(QvbIterator, PlainIteratorsAreRefused) {
  qvtest::LeakCheck leaks;
  const DTIteratorOps ops = {plainDeinit, plainStep};
  for (uint32_t size : {0u, 64u}) {
    DTIterator* it = nullptr;
    ASSERT_EQ(dtiterator_create(&ops, size, &it), QVB_OK);
    if (size) {  // a context that happens to start with the tag
      const uint32_t tag = QVBITERATOR_TAG;
      std::memcpy(dtiterator_context(it), &tag, 4);
    }
    uint32_t n = 0;
    uintptr_t d = 0;
    EXPECT_EQ(qvbiterator_getIterationCount(it, &n), QVB_E_NOT_READY) << size;
    EXPECT_EQ(qvbiterator_estimateCount(it, &n), QVB_E_NOT_READY);
    EXPECT_EQ(qvbiterator_getData(it, &d), QVB_E_NOT_READY);
    EXPECT_EQ(qvbiterator_abort(it), QVB_E_NOT_READY);
    EXPECT_EQ(qvbiterator_getInternalData(it), nullptr);
    qvbiterator_destroy(it);
  }
  uint32_t n = 0;
  EXPECT_EQ(qvbiterator_getIterationCount(nullptr, &n), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbiterator_getInternalData(nullptr), nullptr);
}

// A failed create leaves nothing behind and never calls the user's destroy.
TEST(QvbIterator, AllocationFailureSweep) {
  Job job{2, 0, 0, 0, 0};
  qvtest::allocFailSweep([&] {
    DTIterator* it = nullptr;
    job.destroyed = 0;
    const DRESULT r = qvbiterator_create(&it, jobStep, nullptr, nullptr, nullptr, jobDestroy, &job);
    if (r != QVB_OK) {
      EXPECT_EQ(it, nullptr);
      EXPECT_EQ(job.destroyed, 0);
      return r;
    }
    qvbiterator_destroy(it);
    EXPECT_EQ(job.destroyed, 1);
    return r;
  });
}

}  // namespace
