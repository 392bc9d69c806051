// Buffer and chunk stream kinds: reads at and past the end, the growth rule
// and the size limit of written buffers, zero-filled gaps after a write
// seek, remaining sizes, clones, fillBuffer, and the chunk stream's refusal
// rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream_test_util.h"
#include "support/alloc_sweep.h"

using namespace sttest;

namespace {

DRESULT writeN(DTStream* s, const uint8_t* src, uint32_t n, uint32_t* granted = nullptr) {
  uint8_t* w = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_writeLock(s, n, &w, &len);
  if (granted) *granted = len;
  if (r != QVB_OK) return r;
  std::memcpy(w, src, len);
  dtstream_writeRespond(s, len);
  return dtstream_writeRelease(s);
}

uint32_t remaining(DTStream* s) {
  uint32_t n = 12345;
  EXPECT_EQ(dtstream_getRemainingChunkSize(s, &n), QVB_OK);
  return n;
}

TEST(BufferStream, ReadsUpToTheEnd) {
  auto data = pattern(100);
  DTBuffer b{100, data.data()};
  auto s = bufferStream(&b, 100);
  auto a = readN(s.get(), 60);
  EXPECT_EQ(a.r, QVB_OK);
  auto c = readN(s.get(), 60);
  EXPECT_EQ(c.r, QVB_E_STREAM_END);
  EXPECT_EQ(c.bytes.size(), 40u);
  // A huge request gets the true remainder.
  dtstream_seek(s.get(), 10);
  auto h = readN(s.get(), 0xFFFFFFF0u);
  EXPECT_EQ(h.r, QVB_E_STREAM_END);
  EXPECT_EQ(h.bytes.size(), 90u);
  // Seeking past the end positions at the end.
  dtstream_seek(s.get(), 500);
  auto e = readN(s.get(), 1);
  EXPECT_EQ(e.r, QVB_E_STREAM_END);
  EXPECT_TRUE(e.bytes.empty());
  EXPECT_EQ(tellOf(s.get()), 100u);
  // Locks point into the buffer itself.
  dtstream_seek(s.get(), 5);
  dtstream_readRequest(s.get(), 5);
  const uint8_t* p;
  uint32_t len;
  ASSERT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_OK);
  EXPECT_EQ(p, data.data() + 5);
  dtstream_readRelease(s.get(), 5);
}

TEST(BufferStream, GrowthAndLimit) {
  auto data = pattern(20000);
  OwnedBuffer ob;
  auto s = bufferStream(&ob.b);
  EXPECT_EQ(remaining(s.get()), 16384u);
  ASSERT_EQ(writeN(s.get(), data.data(), 10), QVB_OK);
  EXPECT_EQ(ob.b.size, 16384u);
  ASSERT_EQ(writeN(s.get(), data.data() + 10, 19990), QVB_OK);
  EXPECT_EQ(ob.b.size, 32768u);
  EXPECT_EQ(tellOf(s.get()), 20000u);
  EXPECT_EQ(std::memcmp(ob.b.data, data.data(), 20000), 0);
  EXPECT_EQ(remaining(s.get()), 32768u);  // what one growth step gives

  // A 100-byte buffer with limit 100, written from 90 with n = 20.
  std::vector<uint8_t> fixed(100, 7);
  DTBuffer fb{100, fixed.data()};
  auto t = bufferStream(&fb, 100);
  dtstream_seek(t.get(), 90);
  uint32_t granted = 9;
  EXPECT_EQ(writeN(t.get(), data.data(), 20, &granted), QVB_E_STREAM_REFUSED);
  EXPECT_EQ(granted, 0u);
  EXPECT_EQ(writeN(t.get(), data.data(), 10), QVB_OK);  // what fits is fine
  EXPECT_EQ(std::memcmp(fixed.data() + 90, data.data(), 10), 0);

  // A limit between capacity and the request: nothing is handed out.
  OwnedBuffer lim;
  auto u = bufferStream(&lim.b, 1000);
  EXPECT_EQ(writeN(u.get(), data.data(), 1001, &granted), QVB_E_STREAM_REFUSED);
  EXPECT_EQ(writeN(u.get(), data.data(), 600), QVB_OK);
  EXPECT_EQ(lim.b.size, 1000u);  // growth stops at the limit
}

TEST(BufferStream, WriteSeekPastTheEndZeroFillsTheGap) {
  auto data = pattern(16);
  OwnedBuffer ob(pattern(8, 3));
  auto s = bufferStream(&ob.b);
  dtstream_seek(s.get(), 8);
  ASSERT_EQ(writeN(s.get(), data.data(), 4), QVB_OK);  // grows to 16384
  dtstream_seek(s.get(), 5000);
  ASSERT_EQ(writeN(s.get(), data.data(), 16), QVB_OK);
  EXPECT_EQ(tellOf(s.get()), 5016u);
  for (uint32_t i = 12; i < 5000; ++i) ASSERT_EQ(ob.b.data[i], 0) << i;
  // A seek far beyond the capacity, then a write that grows past it.
  dtstream_seek(s.get(), 40000);
  ASSERT_EQ(writeN(s.get(), data.data(), 16), QVB_OK);
  for (uint32_t i = 5016; i < 40000; ++i) ASSERT_EQ(ob.b.data[i], 0) << i;
  EXPECT_EQ(std::memcmp(ob.b.data + 40000, data.data(), 16), 0);
  // Writes that would wrap the position fail cleanly.
  dtstream_seek(s.get(), 0xFFFFFFF0u);
  uint32_t granted = 1;
  EXPECT_EQ(writeN(s.get(), data.data(), 32, &granted), QVB_E_STREAM_REFUSED);
  EXPECT_EQ(granted, 0u);
}

TEST(BufferStream, RemainingCloneAndFill) {
  auto data = pattern(40000);
  DTBuffer b{40000, data.data()};
  auto s = bufferStream(&b);
  EXPECT_EQ(remaining(s.get()), 40000u);
  dtstream_seek(s.get(), 40000);
  EXPECT_EQ(readN(s.get(), 1).r, QVB_E_STREAM_END);
  EXPECT_EQ(remaining(s.get()), 40000u);  // nothing to read: what it can take

  dtstream_seek(s.get(), 100);
  ASSERT_EQ(readN(s.get(), 4).r, QVB_OK);
  DTStream* c = nullptr;
  ASSERT_EQ(dtstream_clone(s.get(), &c), QVB_OK);
  Stream clone(c);
  EXPECT_EQ(readN(clone.get(), 4).bytes, std::vector<uint8_t>(data.begin(), data.begin() + 4));
  EXPECT_EQ(tellOf(s.get()), 104u);

  // fillBuffer copies from the position to the end of the data.
  dtstream_seek(s.get(), 39990);
  std::vector<uint8_t> small(4);
  DTBuffer t{4, small.data()};
  EXPECT_EQ(dtstream_fillBuffer(s.get(), &t), 4u);
  EXPECT_EQ(std::memcmp(small.data(), data.data() + 39990, 4), 0);
  DTBuffer fresh{0, nullptr};
  EXPECT_EQ(dtstream_fillBuffer(s.get(), &fresh), 10u);
  ASSERT_EQ(fresh.size, 10u);
  EXPECT_EQ(std::memcmp(fresh.data, data.data() + 39990, 10), 0);
  oslmem_free(fresh.data);
}

TEST(ChunkStream, RefusalRules) {
  auto data = pattern(8);
  DTStream* raw = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&raw), QVB_OK);
  Stream s(raw);
  DTBuffer piece{4, data.data()};
  EXPECT_EQ(dtstream_addChunk(nullptr, &piece), QVB_E_BAD_ARG);
  EXPECT_EQ(dtstream_addChunk(s.get(), nullptr), QVB_E_BAD_ARG);
  ASSERT_EQ(dtstream_addChunk(s.get(), &piece), QVB_OK);
  EXPECT_EQ(dtstream_addChunk(s.get(), &piece), QVB_E_STREAM_REFUSED);
  // While a lock is held the kind's position may still move back.
  dtstream_readRequest(s.get(), 4);
  const uint8_t* p;
  uint32_t len;
  ASSERT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_OK);
  EXPECT_EQ(p, data.data());  // direct: no copy
  EXPECT_EQ(dtstream_addChunk(s.get(), &piece), QVB_E_STREAM_LOCKED);
  EXPECT_EQ(dtstream_endData(s.get()), QVB_E_STREAM_LOCKED);
  dtstream_readRelease(s.get(), 4);
  EXPECT_EQ(dtstream_addChunk(s.get(), &piece), QVB_OK);
  EXPECT_EQ(remaining(s.get()), 4u);

  // Another kind is refused.
  DTBuffer b{8, data.data()};
  auto other = bufferStream(&b);
  EXPECT_EQ(dtstream_addChunk(other.get(), &piece), QVB_E_BAD_ARG);
  EXPECT_EQ(dtstream_endData(other.get()), QVB_E_BAD_ARG);
  EXPECT_EQ(dtstream_endData(nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(readN(other.get(), 8).bytes, data);  // untouched

  // No writes, no seeks.
  uint8_t* w;
  EXPECT_EQ(dtstream_writeLock(s.get(), 1, &w, &len), QVB_E_NOT_IMPLEMENTED);
  DTStream* c = nullptr;
  EXPECT_EQ(dtstream_clone(s.get(), &c), QVB_E_NOT_IMPLEMENTED);
}

}  // namespace
