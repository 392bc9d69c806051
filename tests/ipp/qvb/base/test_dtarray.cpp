// The chunked object array: pushes and pops across chunk boundaries, copies
// out (clamped to the target), alignment of the objects for any type, use
// in caller memory, a random model check that objects never move once
// placed, and allocation failures that must leave the array as it was.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qvb/base/dtarray.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"

namespace {

// Locals are destroyed in reverse order, so an ArrayPtr declared after the LeakCheck releases its
// array first, also when a failed ASSERT leaves the test early.
struct ArrayDeleter {
  void operator()(dtarray* a) const { dtarray_destroy(a); }
};
using ArrayPtr = std::unique_ptr<dtarray, ArrayDeleter>;

// A failed create is only recorded, because ASSERT_EQ cannot be used in a function that returns a
// value.
ArrayPtr make(uint32_t count, uint32_t size, uint32_t growth) {
  dtarray* a = nullptr;
  EXPECT_EQ(dtarray_create(count, size, growth, &a), QVB_OK);
  return ArrayPtr(a);
}

// Lists how many objects each chunk holds, in order. The position of the walk is kept in the array
// itself, so beginIterator has to come first and two walks cannot overlap. Works only for 4-byte
// objects, since the byte size of each chunk is checked as n * 4.
std::vector<uint32_t> chunkCounts(dtarray* a) {
  std::vector<uint32_t> counts;
  dtarray_beginIterator(a);
  DTBuffer b;
  uint32_t n = 0;
  while (dtarray_nextChunk(a, &b, &n) == QVB_OK) {
    EXPECT_EQ(b.size, n * 4);
    counts.push_back(n);
  }
  // The call that ends the walk must also clear both outputs, so no stale chunk is left in them.
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.size, 0u);
  EXPECT_EQ(n, 0u);
  return counts;
}

TEST(DTArray, NineObjectsInTwoChunksPopInReverse) {
  qvtest::LeakCheck leaks;
  auto a = make(8, 4, 8);
  // Objects 0 to 7 fill the first chunk and object 8 opens the second.
  for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(dtarray_append(a.get(), 4, &i), QVB_OK);
  EXPECT_EQ(chunkCounts(a.get()), (std::vector<uint32_t>{8, 1}));
  EXPECT_EQ(dtarray_getNumObjects(a.get()), 9u);
  EXPECT_EQ(dtarray_getByteSize(a.get()), 36u);
  // The test reads i before the decrement, so the body sees 8 down to 0 and the unsigned index
  // never wraps inside it.
  for (uint32_t i = 9; i-- > 0;) {
    uint32_t v = 99;
    ASSERT_EQ(dtarray_pop(a.get(), &v), QVB_OK);
    EXPECT_EQ(v, i);
  }
  EXPECT_EQ(dtarray_getNumObjects(a.get()), 0u);
  // Starts non-null, so the null below proves that the failed peek wrote it.
  void* p = &p;
  EXPECT_EQ(dtarray_peek(a.get(), &p), QVB_E_NOT_FOUND);
  EXPECT_EQ(p, nullptr);
#ifdef NDEBUG
  EXPECT_EQ(dtarray_pop(a.get(), nullptr), QVB_E_NOT_FOUND);
#endif
}

TEST(DTArray, SizeMismatchAndBadArguments) {
  qvtest::LeakCheck leaks;
  auto a = make(8, 4, 8);
  const uint16_t small = 1;
  // The size passed with each call must equal the size given at creation. It has to be refused
  // before the source is read, as small is only 2 bytes long.
  EXPECT_EQ(dtarray_append(a.get(), 2, &small), QVB_E_BAD_ARG);
  EXPECT_EQ(dtarray_appendObjects(a.get(), 8, 1, &small), QVB_E_BAD_ARG);
  EXPECT_EQ(dtarray_reserve(a.get(), 2, 1), QVB_E_BAD_ARG);
  EXPECT_EQ(dtarray_getNumObjects(a.get()), 0u);
  // A count of zero succeeds even without a source.
  EXPECT_EQ(dtarray_appendObjects(a.get(), 4, 0, nullptr), QVB_OK);
  dtarray* b = reinterpret_cast<dtarray*>(&b);
  EXPECT_EQ(dtarray_create(8, 0, 8, &b), QVB_E_BAD_ARG);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(dtarray_create(8, 4, 8, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtarray_init(nullptr, 8, 4, 8), QVB_E_BAD_ARG);
  // The product is 2^32, one more than 32 bits can hold; the answer is 0 instead of a wrapped
  // size.
  EXPECT_EQ(dtarray_sizeOf(0x10000, 0x10000), 0u);
  dtarray_destroy(nullptr);
}

TEST(DTArray, TwentyObjectsInThreeChunksThenCopy) {
  qvtest::LeakCheck leaks;
  auto a = make(8, 4, 8);
  uint32_t in[20];
  for (uint32_t i = 0; i < 20; ++i) in[i] = 1000 + i;
  // One bulk append is split over the chunks: 8 objects, 8 objects, then the last 4.
  ASSERT_EQ(dtarray_appendObjects(a.get(), 4, 20, in), QVB_OK);
  EXPECT_EQ(chunkCounts(a.get()), (std::vector<uint32_t>{8, 8, 4}));
  uint32_t out[20] = {};
  DTBuffer buf{sizeof(out), reinterpret_cast<uint8_t*>(out)};
  ASSERT_EQ(dtarray_copyToBuffer(a.get(), 80, &buf), QVB_OK);
  EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
  DTBuffer cur;
  ASSERT_EQ(dtarray_getCurrentChunk(a.get(), &cur), QVB_OK);
  // The size is the capacity of the chunk, 8 * 4 = 32 bytes, although only 16 are in use. Its four
  // objects are 1016 to 1019, so index 3 is the last one.
  EXPECT_EQ(cur.size, 32u);
  EXPECT_EQ(reinterpret_cast<uint32_t*>(cur.data)[3], 1019u);
}

// The copy never writes past the target, nor reads past the objects.
TEST(DTArray, CopyToBufferClamps) {
  qvtest::LeakCheck leaks;
  auto a = make(2, 4, 2);
  const uint32_t in[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(dtarray_appendObjects(a.get(), 4, 5, in), QVB_OK);
  // The expected length is the smallest of n, bufSize and the 20 bytes stored. Chunks hold 8 bytes
  // here, so the 10-byte case ends in the second chunk, halfway through the third object.
  struct Case {
    uint32_t n, bufSize, copied;
  } cases[] = {{20, 24, 20}, {100, 24, 20}, {20, 10, 10}, {7, 24, 7}, {0, 24, 0}, {20, 0, 0}};
  for (const auto& c : cases) {
    // The vector is larger than any bufSize, so a write past the target lands in filler bytes and
    // is seen by the loop below.
    std::vector<uint8_t> out(32, 0xEE);
    // A null target is accepted when its size is 0; with a size of 4 it is refused, as checked
    // after the loop.
    DTBuffer buf{c.bufSize, c.bufSize ? out.data() : nullptr};
    ASSERT_EQ(dtarray_copyToBuffer(a.get(), c.n, &buf), QVB_OK);
    EXPECT_EQ(std::memcmp(out.data(), in, c.copied), 0) << c.n << "/" << c.bufSize;
    for (size_t i = c.copied; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << c.n << "/" << c.bufSize;
  }
  DTBuffer bad{4, nullptr};
  EXPECT_EQ(dtarray_copyToBuffer(a.get(), 4, &bad), QVB_E_BAD_ARG);
}

TEST(DTArray, GrowthZeroAndEmptyFirstChunk) {
  qvtest::LeakCheck leaks;
  // A growth of 0 acts as 1, so each append opens its own chunk. The empty first chunk does not
  // show up in the walk.
  auto a = make(0, 4, 0);
  for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(dtarray_append(a.get(), 4, &i), QVB_OK);
  EXPECT_EQ(chunkCounts(a.get()), (std::vector<uint32_t>{1, 1, 1}));
  void* p = nullptr;
  ASSERT_EQ(dtarray_object(a.get(), 2, &p), QVB_OK);
  EXPECT_EQ(*static_cast<uint32_t*>(p), 2u);
  EXPECT_EQ(dtarray_object(a.get(), 3, &p), QVB_E_NOT_FOUND);
  EXPECT_EQ(p, nullptr);
}

TEST(DTArray, ObjectsAreAlignedForAnyType) {
  qvtest::LeakCheck leaks;
  for (uint32_t size : {1u, 3u, 8u}) {
    auto a = make(1, size, 1);
    const uint8_t obj[8] = {};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(dtarray_append(a.get(), size, obj), QVB_OK);
    for (uint32_t i = 0; i < 3; ++i) {  // each object starts its own chunk
      void* p = nullptr;
      ASSERT_EQ(dtarray_object(a.get(), i, &p), QVB_OK);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    }
  }
}

TEST(DTArray, InitInCallerMemory) {
  qvtest::LeakCheck leaks;
  // The size covers the array's own data and a first chunk of four 8-byte objects, the 32 bytes
  // checked below.
  const size_t bytes = dtarray_sizeOf(4, 8);
  void* mem = oslmem_alloc(bytes);
  auto* a = static_cast<dtarray*>(mem);
  ASSERT_EQ(dtarray_init(mem, 4, 8, 4), QVB_OK);
  const uint64_t v[6] = {1, 2, 3, 4, 5, 6};
  // Four objects fit in the caller's block and the other two need a chunk of their own, which
  // deinit has to free.
  ASSERT_EQ(dtarray_appendObjects(a, 8, 6, v), QVB_OK);
  void* first = nullptr;
  dtarray_object(a, 0, &first);
  EXPECT_GT(static_cast<uint8_t*>(first), static_cast<uint8_t*>(mem));
  EXPECT_LE(static_cast<uint8_t*>(first) + 32, static_cast<uint8_t*>(mem) + bytes);
  // Deinit leaves the caller's block alone: the count is still read from it afterwards, and the
  // caller frees it.
  dtarray_deinit(a);
  EXPECT_EQ(dtarray_getNumObjects(a), 0u);
  oslmem_free(mem);
}

// Random appends, bulk appends, reserves and pops against a vector; every
// object keeps its address for as long as it is stored.
TEST(DTArray, ModelWithStableAddresses) {
  qvtest::LeakCheck leaks;
  auto a = make(3, 4, 5);
  std::vector<uint32_t> model;
  std::vector<void*> addr;
  // The fixed seed makes every run take the same steps.
  std::mt19937 rng(7);
  uint32_t next = 0;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 4);
    if (op == 0) {
      ASSERT_EQ(dtarray_append(a.get(), 4, &next), QVB_OK);
      model.push_back(next++);
    } else if (op == 1) {
      const uint32_t n = rng() % 13;
      std::vector<uint32_t> objs(n);
      for (auto& o : objs) o = next++;
      ASSERT_EQ(dtarray_appendObjects(a.get(), 4, n, objs.data()), QVB_OK);
      model.insert(model.end(), objs.begin(), objs.end());
    } else if (op == 2) {
      const uint32_t n = rng() % 7;
      // Reserved slots count as objects at once, so they can be reached by index and are filled in
      // place. The model grows with each one, which makes model.size() the index of the next slot
      // to fill.
      ASSERT_EQ(dtarray_reserve(a.get(), 4, n), QVB_OK);
      for (uint32_t i = 0; i < n; ++i) {
        void* p = nullptr;
        ASSERT_EQ(dtarray_object(a.get(), static_cast<uint32_t>(model.size()), &p), QVB_OK);
        std::memcpy(p, &next, 4);
        model.push_back(next++);
      }
    } else {
      for (uint32_t k = rng() % 9; k > 0 && !model.empty(); --k) {
        void* top = nullptr;
        ASSERT_EQ(dtarray_peek(a.get(), &top), QVB_OK);
        // addr was brought level with the model at the end of the previous step, so its last entry
        // belongs to the top object.
        EXPECT_EQ(top, addr.back());
        uint32_t v = 0;
        ASSERT_EQ(dtarray_pop(a.get(), &v), QVB_OK);
        ASSERT_EQ(v, model.back());
        model.pop_back();
        addr.pop_back();
      }
    }
    ASSERT_EQ(dtarray_getNumObjects(a.get()), model.size());
    // Records addresses only for objects added in this step. Pops have shortened addr, so a slot
    // that is used again gets a new entry.
    for (size_t i = addr.size(); i < model.size(); ++i) {
      void* p = nullptr;
      ASSERT_EQ(dtarray_object(a.get(), static_cast<uint32_t>(i), &p), QVB_OK);
      addr.push_back(p);
    }
    // The stride keeps this to at most 16 objects a step: with 100 stored it is 7, giving indexes
    // 0, 7, up to 98.
    for (size_t i = 0; i < model.size(); i += 1 + model.size() / 16) {
      void* p = nullptr;
      ASSERT_EQ(dtarray_object(a.get(), static_cast<uint32_t>(i), &p), QVB_OK);
      ASSERT_EQ(p, addr[i]) << "object " << i << " moved";
      ASSERT_EQ(*static_cast<uint32_t*>(p), model[i]);
    }
  }
  std::vector<uint32_t> all(model.size());
  DTBuffer buf{static_cast<uint32_t>(all.size() * 4), reinterpret_cast<uint8_t*>(all.data())};
  ASSERT_EQ(dtarray_copyToBuffer(a.get(), buf.size, &buf), QVB_OK);
  EXPECT_EQ(all, model);
}

// A failed growth leaves the array exactly as it was.
TEST(DTArray, AllocationFailureLeavesArrayUnchanged) {
  qvtest::allocFailSweep([] {
    dtarray* a = nullptr;
    DRESULT r = dtarray_create(2, 4, 3, &a);
    if (r != QVB_OK) {
      EXPECT_EQ(a, nullptr);
      return r;
    }
    // Each value is its index modulo 10, so the expected contents follow from the count alone.
    auto check = [&](uint32_t expected) {
      EXPECT_EQ(dtarray_getNumObjects(a), expected);
      std::vector<uint32_t> out(expected);
      DTBuffer buf{expected * 4, expected ? reinterpret_cast<uint8_t*>(out.data()) : nullptr};
      dtarray_copyToBuffer(a, expected * 4, &buf);
      for (uint32_t i = 0; i < expected; ++i) EXPECT_EQ(out[i], i % 10);
    };
    // Op 0 appends one object, 1 appends n in bulk, 2 pops up to three and 3 reserves n and fills
    // them. With no failure, held runs 1, 10, 7, 11, 13, 14, 11, 21.
    const struct {
      int op;
      uint32_t n;
    } ops[] = {{0, 1}, {1, 9}, {2, 0}, {1, 4}, {3, 2}, {0, 1}, {2, 0}, {1, 10}};
    uint32_t held = 0;
    for (const auto& o : ops) {
      if (o.op == 0) {
        const uint32_t v = held % 10;
        r = dtarray_append(a, 4, &v);
      } else if (o.op == 1) {
        std::vector<uint32_t> v(o.n);
        for (uint32_t i = 0; i < o.n; ++i) v[i] = (held + i) % 10;
        r = dtarray_appendObjects(a, 4, o.n, v.data());
      } else if (o.op == 2) {
        // The loop lowers held itself, and the continue skips the addition at the end.
        for (int k = 0; k < 3 && held; ++k, --held) dtarray_pop(a, nullptr);
        r = QVB_OK;
        continue;
      } else {
        r = dtarray_reserve(a, 4, o.n);
        if (r == QVB_OK) {
          for (uint32_t i = 0; i < o.n; ++i) {
            void* p = nullptr;
            dtarray_object(a, held + i, &p);
            const uint32_t v = (held + i) % 10;
            std::memcpy(p, &v, 4);
          }
        }
      }
      // Leaves before held is raised, so the check below demands that the failed call added
      // nothing, not even part of a bulk append.
      if (r != QVB_OK) break;
      held += o.n;
    }
    check(held);
    dtarray_destroy(a);
    return r;
  });
}

}  // namespace
