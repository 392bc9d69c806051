// Buffer records: create, copy and destroy, empty buffers and bad sources,
// and allocation failures that must leave the output unwritten.
#include <gtest/gtest.h>

#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

TEST(DTBuffer, CreateCopyDestroy) {
  qvtest::LeakCheck leaks;
  DTBuffer* b = nullptr;
  ASSERT_EQ(util_createBuffer(16, &b), QVB_OK);
  EXPECT_TRUE(util_isValidBuffer(b));
  for (int i = 0; i < 16; ++i) b->data[i] = static_cast<uint8_t>(i * 7);
  DTBuffer* c = nullptr;
  ASSERT_EQ(util_createBufferCopy(b, &c), QVB_OK);
  ASSERT_EQ(c->size, 16u);
  // The copy has its own bytes, so both records are destroyed separately.
  EXPECT_NE(c->data, b->data);
  EXPECT_EQ(std::memcmp(c->data, b->data, 16), 0);
  util_destroyBuffer(c);
  util_destroyBuffer(b);
  util_destroyBuffer(nullptr);
}

TEST(DTBuffer, EmptyBuffersAndBadSources) {
  qvtest::LeakCheck leaks;
  DTBuffer* e = nullptr;
  // A size of 0 still yields a record that must be destroyed. It does not count as valid, yet it
  // can be copied.
  ASSERT_EQ(util_createBuffer(0, &e), QVB_OK);
  EXPECT_EQ(e->data, nullptr);
  EXPECT_FALSE(util_isValidBuffer(e));
  DTBuffer* c = nullptr;
  ASSERT_EQ(util_createBufferCopy(e, &c), QVB_OK);
  EXPECT_EQ(c->size, 0u);
  EXPECT_EQ(c->data, nullptr);
  util_destroyBuffer(c);
  util_destroyBuffer(e);
  EXPECT_FALSE(util_isValidBuffer(nullptr));

  // A size without data is refused, unlike the empty record above, where both are zero.
  DTBuffer lying{8, nullptr};
  // An arbitrary marker that is only compared, never followed. It must survive both refusals,
  // unlike the output of dtarray_create, which is set to null on a bad argument.
  c = reinterpret_cast<DTBuffer*>(0x77);
  EXPECT_EQ(util_createBufferCopy(&lying, &c), QVB_E_BAD_ARG);
  EXPECT_EQ(util_createBufferCopy(nullptr, &c), QVB_E_BAD_ARG);
  EXPECT_EQ(c, reinterpret_cast<DTBuffer*>(0x77));
  EXPECT_EQ(util_createBuffer(4, nullptr), QVB_E_BAD_ARG);
}

TEST(DTBuffer, AllocationFailuresLeaveOutUnwritten) {
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  DTBuffer src{5, bytes};
  qvtest::allocFailSweep([&] {
    DTBuffer* out = reinterpret_cast<DTBuffer*>(0x55);
    const DRESULT r = util_createBufferCopy(&src, &out);
    if (r != QVB_OK) {
      // After a failure out still holds the marker, so it must not be destroyed; returning here
      // keeps it away from util_destroyBuffer.
      EXPECT_EQ(out, reinterpret_cast<DTBuffer*>(0x55));
      return r;
    }
    util_destroyBuffer(out);
    return r;
  });
}

}  // namespace
