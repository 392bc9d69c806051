// oslmem: the system allocator behind the library, with a test hook that
// fails a chosen allocation, a count of live blocks for leak checks, and an
// allocation ceiling that turns an unchecked size into a fuzzing finding.
// The counters are the only mutable globals of the library; they exist for
// tests and cost one increment per allocation.
#include "qvf/osil/oslmem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

struct HookState {
  std::uint32_t countdown = 0;  // 0: disarmed
  bool sticky = false;
  bool failed = false;
  std::ptrdiff_t live = 0;
  std::size_t bytes = 0;
  std::size_t peak = 0;
  std::size_t ceiling = 0;  // 0: none
};

HookState g_hook;

bool shouldFail() {
  if (g_hook.countdown == 0) return false;
  if (g_hook.countdown == 1) {
    g_hook.failed = true;
    if (!g_hook.sticky) g_hook.countdown = 0;
    return true;
  }
  --g_hook.countdown;
  return false;
}

}  // namespace

namespace qv::testhook {

void failAllocation(std::uint32_t k, bool sticky) {
  g_hook.countdown = k;
  g_hook.sticky = sticky;
  g_hook.failed = false;
}

bool allocationFailed() { return g_hook.failed; }

std::ptrdiff_t liveBlocks() { return g_hook.live; }

std::size_t liveBytes() { return g_hook.bytes; }
std::size_t peakBytes() { return g_hook.peak; }
void resetPeakBytes() { g_hook.peak = g_hook.bytes; }
void setAllocationCeiling(std::size_t bytes) { g_hook.ceiling = bytes; }

}  // namespace qv::testhook

void* oslmem_alloc(size_t size) {
  if (g_hook.ceiling && size > g_hook.ceiling) {
    std::fprintf(stderr, "oslmem: allocation of %zu bytes above the ceiling of %zu\n", size, g_hook.ceiling);
    std::abort();
  }
  if (shouldFail()) return nullptr;
  // malloc(0) may give null or a unique block; a unique block keeps
  // "null means failure" true for every caller.
  void* p = std::malloc(size ? size : 1);
  if (p) {
    ++g_hook.live;
    g_hook.bytes += malloc_usable_size(p);
    if (g_hook.bytes > g_hook.peak) g_hook.peak = g_hook.bytes;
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
  --g_hook.live;
  g_hook.bytes -= malloc_usable_size(block);
  std::free(block);
}
