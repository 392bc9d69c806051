// oslmem: the system allocator behind the library, with a test hook that
// fails a chosen allocation, a count of live blocks for leak checks, and an
// allocation ceiling that turns an unchecked size into a fuzzing finding.
// The counters are the only mutable globals of the library; they exist for
// tests and cost a few relaxed atomic updates per allocation. Relaxed atomics
// because two threads decoding different pictures allocate at once: the
// counts must stay exact, but nothing is ordered by them.
#include "qvf/osil/oslmem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

struct HookState {
  std::atomic<std::uint32_t> countdown{0};  // 0: disarmed
  std::atomic<bool> sticky{false};
  std::atomic<bool> failed{false};
  std::atomic<std::ptrdiff_t> live{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> ceiling{0};  // 0: none
};

HookState g_hook;

// The hook is armed by a test on one thread; the common case is one load.
bool shouldFail() {
  std::uint32_t k = g_hook.countdown.load(kRelaxed);
  while (k != 0) {
    const std::uint32_t next = k == 1 ? (g_hook.sticky.load(kRelaxed) ? 1u : 0u) : k - 1;
    if (g_hook.countdown.compare_exchange_weak(k, next, kRelaxed)) {
      if (k != 1) return false;
      g_hook.failed.store(true, kRelaxed);
      return true;
    }
  }
  return false;
}

}  // namespace

namespace qv::testhook {

void failAllocation(std::uint32_t k, bool sticky) {
  g_hook.sticky.store(sticky, kRelaxed);
  g_hook.failed.store(false, kRelaxed);
  g_hook.countdown.store(k, kRelaxed);
}

bool allocationFailed() { return g_hook.failed.load(kRelaxed); }

std::ptrdiff_t liveBlocks() { return g_hook.live.load(kRelaxed); }

std::size_t liveBytes() { return g_hook.bytes.load(kRelaxed); }
std::size_t peakBytes() { return g_hook.peak.load(kRelaxed); }
void resetPeakBytes() { g_hook.peak.store(g_hook.bytes.load(kRelaxed), kRelaxed); }
void setAllocationCeiling(std::size_t bytes) { g_hook.ceiling.store(bytes, kRelaxed); }

}  // namespace qv::testhook

void* oslmem_alloc(size_t size) {
  const std::size_t ceiling = g_hook.ceiling.load(kRelaxed);
  if (ceiling && size > ceiling) {
    std::fprintf(stderr, "oslmem: allocation of %zu bytes above the ceiling of %zu\n", size, ceiling);
    std::abort();
  }
  if (shouldFail()) return nullptr;
  // malloc(0) may give null or a unique block; a unique block keeps
  // "null means failure" true for every caller.
  void* p = std::malloc(size ? size : 1);
  if (p) {
    g_hook.live.fetch_add(1, kRelaxed);
    const std::size_t usable = malloc_usable_size(p);
    const std::size_t now = g_hook.bytes.fetch_add(usable, kRelaxed) + usable;
    std::size_t peak = g_hook.peak.load(kRelaxed);
    while (now > peak && !g_hook.peak.compare_exchange_weak(peak, now, kRelaxed)) {
    }
  }
  return p;
}

DRESULT oslmem_allocReset(size_t size, void** out) {
  if (!out) return QVB_E_BAD_ARG;
  void* p = oslmem_alloc(size);
  if (p) std::memset(p, 0, size);
  *out = p;
  return p ? QVB_OK : QVB_E_NO_MEMORY;
}

void oslmem_free(void* block) {
  if (!block) return;
  g_hook.live.fetch_sub(1, kRelaxed);
  g_hook.bytes.fetch_sub(malloc_usable_size(block), kRelaxed);
  std::free(block);
}
