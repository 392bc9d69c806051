// Allocation-failure sweep: runs a block with the k-th allocation failing,
// for k = 1, 2, ... until the block completes without meeting a failure.
// Every failing run must return the expected error and leave no block live.
#ifndef QV_TESTS_ALLOC_SWEEP_H
#define QV_TESTS_ALLOC_SWEEP_H

#include <gtest/gtest.h>

#include <cstdint>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace qvtest {

// Disarms the hook when a test leaves early.
struct AllocHookGuard {
  ~AllocHookGuard() { qv::testhook::failAllocation(0); }
};

// `body` creates, uses and destroys what it tests and returns the first
// result that is not success (or QVB_OK). The sweep ends at the first k
// whose run meets no failure; that run must succeed. Returns the number of
// allocations the block makes.
template <class Body>
std::uint32_t allocFailSweep(Body&& body, DRESULT expected = QVB_E_NO_MEMORY,
                             std::uint32_t maxK = 10000) {
  AllocHookGuard guard;
  for (std::uint32_t k = 1; k <= maxK; ++k) {
    const auto live = qv::testhook::liveBlocks();
    qv::testhook::failAllocation(k);
    const DRESULT r = body();
    const bool failed = qv::testhook::allocationFailed();
    qv::testhook::failAllocation(0);
    EXPECT_EQ(qv::testhook::liveBlocks(), live) << "leak with allocation " << k << " failing";
    if (!failed) {
      EXPECT_EQ(r, QVB_OK) << "the run without failures did not succeed";
      return k - 1;
    }
    EXPECT_EQ(r, expected) << "allocation " << k << " failing";
    if (::testing::Test::HasFailure()) return k;
  }
  ADD_FAILURE() << "sweep did not converge";
  return maxK;
}

// The sweep for a call that must leave its object usable: for each k,
// `make()` builds a fresh object (a pointer-like owner, no failure armed),
// `attempt(obj)` runs with the k-th allocation failing, and after a failure
// `again(obj)` runs unarmed and checks that the object works as if the
// failed call had never happened. Ends like allocFailSweep; nothing may
// stay live once the object is gone.
template <class Make, class Attempt, class Again>
std::uint32_t allocFailRetrySweep(Make&& make, Attempt&& attempt, Again&& again,
                                  DRESULT expected = QVB_E_NO_MEMORY, std::uint32_t maxK = 10000) {
  AllocHookGuard guard;
  for (std::uint32_t k = 1; k <= maxK; ++k) {
    SCOPED_TRACE(::testing::Message() << "allocation " << k << " failing");
    const auto live = qv::testhook::liveBlocks();
    bool failed = false;
    {
      auto object = make();
      qv::testhook::failAllocation(k);
      const DRESULT r = attempt(*object);
      failed = qv::testhook::allocationFailed();
      qv::testhook::failAllocation(0);
      if (failed) {
        EXPECT_EQ(r, expected);
        again(*object);
      } else {
        EXPECT_EQ(r, QVB_OK) << "the run without failures did not succeed";
      }
    }
    EXPECT_EQ(qv::testhook::liveBlocks(), live) << "leak";
    if (!failed) return k - 1;
    if (::testing::Test::HasFailure()) return k;
  }
  ADD_FAILURE() << "sweep did not converge";
  return maxK;
}

// Counts live oslmem blocks over a scope.
class LeakCheck {
 public:
  LeakCheck() : start_(qv::testhook::liveBlocks()) {}
  ~LeakCheck() { EXPECT_EQ(qv::testhook::liveBlocks(), start_) << "oslmem blocks leaked"; }

 private:
  std::ptrdiff_t start_;
};

}  // namespace qvtest

#endif
