// Small helpers shared by the stream tests: owned streams, buffer streams,
// pattern bytes, and a read of n bytes through request/lock/release.
#ifndef QV_TESTS_DTSTREAM_UTIL_H
#define QV_TESTS_DTSTREAM_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace sttest {

struct StreamDeleter {
  void operator()(DTStream* s) const { dtstream_destroy(s); }
};
using Stream = std::unique_ptr<DTStream, StreamDeleter>;

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = uint8_t(x >> 16);
  }
  return v;
}

struct Locked {
  DRESULT r;
  std::vector<uint8_t> bytes;
};

// Request n, lock, copy, release `consume` (all when -1).
inline Locked readN(DTStream* s, uint32_t n, int64_t consume = -1) {
  dtstream_readRequest(s, n);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  Locked out;
  out.r = dtstream_readLock(s, &p, &len);
  if (p && len) out.bytes.assign(p, p + len);
  if (out.r == QVB_OK || out.r == QVB_E_STREAM_END)
    dtstream_readRelease(s, consume < 0 ? len : uint32_t(consume));
  return out;
}

inline uint32_t tellOf(DTStream* s) {
  uint32_t p = 0xDEADBEEF;
  dtstream_tell(s, &p);
  return p;
}

// A buffer stream over b (limit as dtstream_createBufferStream takes it).
inline Stream bufferStream(DTBuffer* b, uint32_t limit = 0) {
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(b, limit, &s), QVB_OK);
  return Stream(s);
}

// A DTBuffer whose data block comes from oslmem (as written buffers must).
struct OwnedBuffer {
  DTBuffer b{0, nullptr};
  OwnedBuffer() = default;
  explicit OwnedBuffer(const std::vector<uint8_t>& bytes) {
    b.size = uint32_t(bytes.size());
    b.data = static_cast<uint8_t*>(oslmem_alloc(bytes.size()));
    if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), b.data);
  }
  ~OwnedBuffer() { oslmem_free(b.data); }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
};

}  // namespace sttest

#endif
