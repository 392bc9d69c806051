// Helpers shared by the stream front end and the stream kinds (internal,
// not exported): saturating position sums, and the fillBuffer answer of a
// kind whose bytes already sit in memory.
#ifndef DTSTREAM_INTERNAL_H
#define DTSTREAM_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvf/osil/oslmem.h"

namespace qv::dtstream_detail {

// a + b, or UINT32_MAX where the sum would wrap: a hostile length then runs
// into the end of the stream instead of sending a position backwards.
inline uint32_t satAdd(uint32_t a, uint32_t b) {
  const uint32_t s = a + b;
  return s < a ? UINT32_MAX : s;
}

// Copies the `remaining` bytes at `from` for fillBuffer: into the caller's
// block (at most its size) when it has one, else into a new block of
// exactly `remaining` bytes handed to the caller. Returns the byte count,
// 0 when nothing remains, the caller's block is missing or memory is short.
inline uint32_t fillFromMemory(const uint8_t* from, uint32_t remaining, DTBuffer* target) {
  if (remaining == 0) return 0;
  if (target->size != 0) {
    if (!target->data) return 0;
    const uint32_t k = remaining < target->size ? remaining : target->size;
    std::memcpy(target->data, from, k);
    return k;
  }
  auto* block = static_cast<uint8_t*>(oslmem_alloc(remaining));
  if (!block) return 0;
  std::memcpy(block, from, remaining);
  target->data = block;
  target->size = remaining;
  return remaining;
}

}  // namespace qv::dtstream_detail

#endif
