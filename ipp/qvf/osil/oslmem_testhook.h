// Test hooks of the allocator: fail the k-th allocation from now on, and
// count the blocks that are still live. Internal (not exported); the tests
// link the static modules and reach them directly.
#ifndef OSLMEM_TESTHOOK_H
#define OSLMEM_TESTHOOK_H

#include <cstddef>
#include <cstdint>

namespace qv::testhook {

// Arms the hook: allocation number k (1 = the next one) fails, and so does
// every later one while `sticky` is set. k = 0 disarms.
void failAllocation(std::uint32_t k, bool sticky = false);
// True when the armed hook has failed at least one allocation.
bool allocationFailed();
// Blocks handed out by oslmem and not yet freed.
std::ptrdiff_t liveBlocks();
// Bytes held by live blocks (as the system allocator sizes them), and the
// largest value since the last resetPeakBytes().
std::size_t liveBytes();
std::size_t peakBytes();
void resetPeakBytes();

// An allocation ceiling for fuzz targets: a single request of more than
// `bytes` means a size taken from input reached the allocator unchecked.
// The request is reported on stderr and the process aborts, so the fuzzer
// records the input. 0 removes the ceiling (the default).
void setAllocationCeiling(std::size_t bytes);

}  // namespace qv::testhook

#endif
