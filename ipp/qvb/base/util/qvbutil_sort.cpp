// In-place sort, binary search and byte-string comparison.
//
// The sort is an iterative quicksort (median of three, equal keys next to
// the pivot excluded from both parts, selection sort below 9 elements). The
// smaller part is always continued and the larger pushed, so the range stack
// never holds more than log2(count) entries; positions are signed byte
// offsets from the base so that cursors stepping one element before the
// range never form an invalid pointer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qvb/base/util/qvbutil.h"
#include "qvb/base/util/qvbutil_internal.h"
#include "qvf/base/qvberror.h"

namespace {

using Off = std::ptrdiff_t;

// Swaps through memcpy so elements need no alignment, and the ranges must not overlap. A width of
// 12 takes one 8-byte round and then four single bytes.
inline void swapBytes(std::uint8_t* __restrict a, std::uint8_t* __restrict b, std::size_t w) {
  while (w >= 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    std::memcpy(a, &y, 8);
    std::memcpy(b, &x, 8);
    a += 8;
    b += 8;
    w -= 8;
  }
  while (w--) {
    const std::uint8_t t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

class Sorter {
 public:
  Sorter(std::uint8_t* base, std::size_t width, util_compareFunc cmp)
      : base_(base), w_(Off(width)), cmp_(cmp) {}

  void sort(std::size_t count) {
    constexpr int kStack = 64;
    Off loStack[kStack], hiStack[kStack];
    int sp = 0;
    // lo and hi are both inclusive offsets, so count must be at least 1; a count of 0 would wrap
    // here.
    Off lo = 0, hi = Off(count - 1) * w_;
    for (;;) {
      const std::size_t size = std::size_t((hi - lo) / w_) + 1;
      if (size <= 8) {
        selectionSort(lo, hi);
      } else {
        Off loguy, higuy;
        partition(lo, hi, size, loguy, higuy);
        // The left part is lo..higuy and the right part loguy..hi. A part of one element or none
        // is neither pushed nor continued; if that is the smaller one, control drops to the pop
        // below, which takes back the larger part just pushed.
        if (higuy - lo < hi - loguy) {
          if (loguy < hi) push(loStack, hiStack, sp, loguy, hi);
          if (lo < higuy) {
            hi = higuy;
            continue;
          }
        } else {
          if (lo < higuy) push(loStack, hiStack, sp, lo, higuy);
          if (loguy < hi) {
            lo = loguy;
            continue;
          }
        }
      }
      if (sp == 0) return;
      --sp;
      lo = loStack[sp];
      hi = hiStack[sp];
    }
  }

 private:
  int cmp(Off p, Off q) const { return cmp_(base_ + p, base_ + q); }
  void swap(Off p, Off q) const {
    if (p != q) swapBytes(base_ + p, base_ + q, std::size_t(w_));
  }
  static void push(Off* los, Off* his, int& sp, Off lo, Off hi) {
    los[sp] = lo;
    his[sp] = hi;
    ++sp;
  }

  void selectionSort(Off lo, Off hi) const {
    while (hi > lo) {
      Off max = lo;
      for (Off p = lo + w_; p <= hi; p += w_)
        if (cmp(p, max) > 0) max = p;
      swap(max, hi);
      hi -= w_;
    }
  }

  // Needs at least three elements so that mid lies strictly between lo and hi. The pivot stays in
  // the array and is tracked by its offset. On return lo..higuy holds keys not above the pivot,
  // loguy..hi keys above it, and whatever lies between equals it. Nine equal keys leave higuy at
  // lo and loguy past hi, so both parts are finished at once.
  void partition(Off lo, Off hi, std::size_t size, Off& loguyOut, Off& higuyOut) const {
    Off mid = lo + Off(size / 2) * w_;
    if (cmp(lo, mid) > 0) swap(lo, mid);
    if (cmp(lo, hi) > 0) swap(lo, hi);
    if (cmp(mid, hi) > 0) swap(mid, hi);
    Off loguy = lo, higuy = hi;
    for (;;) {
      // The upward scan runs in two stages, before and after mid, so the pivot is never compared
      // with itself and loguy never stops on it.
      if (mid > loguy) {
        do loguy += w_;
        while (loguy < mid && cmp(loguy, mid) <= 0);
      }
      if (mid <= loguy) {
        do loguy += w_;
        while (loguy <= hi && cmp(loguy, mid) <= 0);
      }
      do higuy -= w_;
      while (higuy > mid && cmp(higuy, mid) > 0);
      if (higuy < loguy) break;
      swap(loguy, higuy);
      // The swap may have moved the pivot element; mid must follow it or later comparisons would
      // use another key.
      if (mid == higuy) mid = loguy;
    }
    higuy += w_;
    if (mid < higuy) {
      do higuy -= w_;
      while (higuy > mid && cmp(higuy, mid) == 0);
    }
    if (mid >= higuy) {
      do higuy -= w_;
      while (higuy > lo && cmp(higuy, mid) == 0);
    }
    loguyOut = loguy;
    higuyOut = higuy;
  }

  std::uint8_t* base_;
  Off w_;
  util_compareFunc cmp_;
};

}  // namespace

// Neither pointer may be null. Bytes compare unsigned, so 0x80 sorts after 'a' even where char is
// signed.
int32_t qv::util::compareStrings(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const unsigned char*>(a);
  const auto* q = reinterpret_cast<const unsigned char*>(b);
  while (*p == *q && *p != 0) {
    ++p;
    ++q;
  }
  return *p < *q ? -1 : *p > *q ? 1 : 0;
}

// Width 0 is refused because the sort divides by it.
void util_quickSort32(void* base, uint32_t count, uint32_t width, util_compareFunc compare) {
  if (width == 0 || count < 2 || !base || !compare) return;
  Sorter(static_cast<std::uint8_t*>(base), width, compare).sort(count);
}

void util_quickSort(void* base, uint32_t count, uint32_t width, util_compareFunc compare) {
  util_quickSort32(base, count, width, compare);
}

DRESULT util_binarySearch(const void* base, uint32_t count, uint32_t width, const void* key,
                          util_compareFunc compare, uint32_t* outIndex) {
  std::uint32_t mid = 0;
  if (count > 0) {
    const auto* p = static_cast<const std::uint8_t*>(base);
    std::uint32_t lo = 0, hi = count - 1;
    do {
      mid = lo + (hi - lo) / 2;
      const int c = compare(key, p + std::size_t(width) * mid);
      if (c == 0) {
        if (outIndex) *outIndex = mid;
        return QVB_OK;
      }
      if (c > 0) {
        lo = mid + 1;
      } else {
        // hi is unsigned: without this exit, mid - 1 would wrap to 0xFFFFFFFF and the loop would
        // run on.
        if (mid == 0) break;
        hi = mid - 1;
      }
    } while (lo <= hi);
  }
  // The last probe is not an insertion point: in {10, 20, 30} both 25 and 35 end with index 2.
  if (outIndex) *outIndex = mid;
  return QVB_E_NOT_FOUND;
}

int32_t util_strcmp(const char* a, const char* b) { return qv::util::compareStrings(a, b); }
