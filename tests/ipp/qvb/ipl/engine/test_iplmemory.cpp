// The engine pool and the buffer operations: reuse without system
// allocations (shown by the allocator hook), the large request that returns
// idle buffers, best fit, exhaustion, a render begun twice, oversized
// blocks; then fill, paste and mirror in the 32-bit modes (with clear-alpha)
// and, separately, the planar 4:2:2 operations that no graph reaches yet.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvb/ipl/engine/iplmemory.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

using qv::testhook::allocationFailed;
using qv::testhook::failAllocation;
using qv::testhook::liveBlocks;

struct Pool {
  IplMemory* p = nullptr;
  Pool() { EXPECT_EQ(ipl_createMemory(&p), QVB_OK); }
  ~Pool() { ipl_destroyMemory(p); }
  int32_t alloc(size_t size) {
    IplMemoryEntry* e = nullptr;
    const DRESULT r = iplAlloc(p, size, &e);
    return r == QVB_OK ? e->inUse : -static_cast<int32_t>(r);
  }
};

IplPinRequest request(int32_t x, int32_t y, int32_t w, int32_t h) {
  IplPinRequest r{};
  r.rect = DTRect{x, y, w, h};
  r.block = -1;
  return r;
}

TEST(IplPool, ExactSizeReuseMakesNoSystemAllocation) {
  qvtest::LeakCheck leaks;
  qvtest::AllocHookGuard guard;
  Pool pool;
  const int32_t first = pool.alloc(4096);
  ASSERT_GE(first, 0);
  iplFree(pool.p, first);
  failAllocation(1);
  EXPECT_EQ(pool.alloc(4096), first);
  EXPECT_FALSE(allocationFailed());
  failAllocation(0);
  iplFree(pool.p, first);

  // Tiles of a render: each tile takes blocks of the same sizes (three
  // full-width edges and a last-column size every fourth tile). After the
  // first tile of each size no allocation may happen at all.
  const size_t full[] = {128 * 16 * 4, 128 * 16 * 4, 130 * 18 * 4};
  const size_t last[] = {44 * 16 * 4, 44 * 16 * 4, 46 * 18 * 4};
  auto tile = [&](const size_t* sizes) {
    int32_t held[3];
    for (int i = 0; i < 3; ++i) held[i] = pool.alloc(sizes[i]);
    for (int i = 2; i >= 0; --i) {
      if (held[i] < 0) return false;
      iplFree(pool.p, held[i]);
    }
    return true;
  };
  ipl_initMemory(pool.p);
  ASSERT_TRUE(tile(full));
  ASSERT_TRUE(tile(last));
  const auto live = liveBlocks();
  failAllocation(1, /*sticky=*/true);
  for (int t = 0; t < 12; ++t) EXPECT_TRUE(tile(full)) << t;
  EXPECT_FALSE(allocationFailed());
  failAllocation(0);
  EXPECT_EQ(liveBlocks(), live);
}

TEST(IplPool, OrderOfReuse) {
  Pool pool;
  const size_t sizes[] = {64, 32, 48, 32, 100};
  for (size_t s : sizes) ASSERT_GE(pool.alloc(s), 0);
  for (int32_t i : {4, 3, 2, 1, 0}) iplFree(pool.p, i);  // entry 0 freed last
  struct Step {
    size_t size;
    int32_t entry;
  };
  const Step steps[] = {
      {64, 0},  // the entry freed last, exact size
      {30, 3},  // best fit 32: of the two, the later
      {32, 1},  // the remaining exact size
      {48, 2},
      {40, 4},  // only 100 is left
  };
  for (const Step& s : steps) EXPECT_EQ(pool.alloc(s.size), s.entry) << s.size;
  // The entry freed last is not preferred when its size differs.
  iplFree(pool.p, 2);  // 48
  iplFree(pool.p, 1);  // 32, freed last
  EXPECT_EQ(pool.alloc(48), 2);
}

TEST(IplPool, LargeRequestReturnsIdleBuffersAndTakesTheLowestEntry) {
  qvtest::LeakCheck leaks;
  Pool pool;
  for (size_t s : {10, 20, 30, 40}) ASSERT_GE(pool.alloc(s), 0);
  iplFree(pool.p, 3);
  iplFree(pool.p, 1);
  const auto live = liveBlocks();
  EXPECT_EQ(pool.alloc(50), 1);
  EXPECT_EQ(liveBlocks(), live - 1);  // two idle buffers freed, one new
  const IplMemoryEntry* e = pool.p->entries;
  EXPECT_EQ(e[1].size, 50u);
  EXPECT_EQ(e[3].buffer, nullptr);
  EXPECT_EQ(e[3].size, 0u);
  EXPECT_EQ(e[3].inUse, -1);
  EXPECT_NE(e[0].buffer, nullptr);  // blocks in use are left alone
  EXPECT_NE(e[2].buffer, nullptr);
}

TEST(IplPool, Failures) {
  qvtest::LeakCheck leaks;
  qvtest::AllocHookGuard guard;
  Pool pool;
  for (int i = 0; i < IPL_MEMORY_ENTRIES; ++i) ASSERT_EQ(pool.alloc(8), i);
  const auto live = liveBlocks();
  EXPECT_EQ(pool.alloc(8), -QVB_E_NO_MEMORY);  // the 17th
  EXPECT_EQ(liveBlocks(), live);

  // The system allocator failing: the entry stays free and empty.
  ipl_initMemory(pool.p);
  failAllocation(1);
  EXPECT_EQ(pool.alloc(8), -QVB_E_NO_MEMORY);
  EXPECT_EQ(pool.p->entries[0].buffer, nullptr);
  EXPECT_EQ(pool.p->entries[0].size, 0u);
  EXPECT_EQ(pool.p->entries[0].inUse, -1);
  failAllocation(0);
  EXPECT_EQ(pool.alloc(8), 0);

  // Oversized blocks give 6 before the allocator is asked; negative sides 3.
  struct Case {
    DTRect rect;
    DRESULT nonPlanar, planar;
  };
  const Case cases[] = {
      {{0, 0, INT32_MAX, INT32_MAX}, QVB_E_NO_MEMORY, QVB_E_NO_MEMORY},
      {{0, 0, 32768, 32769}, QVB_E_NO_MEMORY, QVB_E_NO_MEMORY},  // 4 GiB and 2 GiB
      {{0, 0, INT32_MAX, 0}, QVB_OK, QVB_E_NO_MEMORY},  // a stride past 31 bits
      {{0, 0, -1, 4}, QVB_E_BAD_ARG, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases) {
    for (int planar = 0; planar < 2; ++planar) {
      ipl_initMemory(pool.p);
      IplPinRequest r = request(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
      const DRESULT want = planar ? c.planar : c.nonPlanar;
      if (want != QVB_OK) failAllocation(1);
      const IplBufferOps& ops = planar ? interfaceYUV422P : interfaceNonPlanar;
      EXPECT_EQ(ops.allocate(pool.p, &r), want) << c.rect.width << "x" << c.rect.height;
      EXPECT_FALSE(allocationFailed());
      failAllocation(0);
    }
  }
  IplMemoryEntry* e = nullptr;
  EXPECT_EQ(iplAlloc(pool.p, size_t{1} << 31, &e), QVB_E_NO_MEMORY);
}

TEST(IplPool, RenderBegunTwiceLeaksNothing) {
  qvtest::LeakCheck leaks;
  IplMemory* pool = nullptr;
  qvtest::allocFailSweep([&] {
    const DRESULT r = ipl_createMemory(&pool);
    if (r == QVB_OK) ipl_destroyMemory(pool);
    return r;
  });
  ASSERT_EQ(ipl_createMemory(&pool), QVB_OK);
  const auto empty = liveBlocks();
  IplMemoryEntry* e = nullptr;
  for (size_t s : {100, 200, 300}) ASSERT_EQ(iplAlloc(pool, s, &e), QVB_OK);
  iplFree(pool, 1);
  ipl_initMemory(pool);  // a second render begins without the first ending
  EXPECT_EQ(liveBlocks(), empty);
  for (const IplMemoryEntry& en : pool->entries) {
    EXPECT_EQ(en.buffer, nullptr);
    EXPECT_EQ(en.inUse, -1);
  }
  EXPECT_EQ(pool->lastFreed, -1);
  for (size_t s : {100, 400}) ASSERT_EQ(iplAlloc(pool, s, &e), QVB_OK);
  ipl_freeMemory(pool);
  EXPECT_EQ(liveBlocks(), empty);
  ipl_destroyMemory(pool);
  ipl_destroyMemory(nullptr);
}

// ---- 32-bit working modes -------------------------------------------------

TEST(IplBufferOps, TablesInTheirOrder) {
  EXPECT_EQ(interfaceNonPlanar.allocate, iplEngineNonPlanarAlloc);
  EXPECT_EQ(interfaceNonPlanar.fill, iplEngineNonPlanarFill);
  EXPECT_EQ(interfaceNonPlanar.copy, iplEngineNonPlanarCopy);
  EXPECT_EQ(interfaceNonPlanar.mirrorBorder, iplEngineNonPlanarOp4);
  EXPECT_EQ(interfaceYUV422P.allocate, iplEngineYuvPlanarAlloc);
  EXPECT_EQ(interfaceYUV422P.fill, iplEngineYuvPlanarFill);
  EXPECT_EQ(interfaceYUV422P.copy, iplEngineYuvPlanarCopy);
  EXPECT_EQ(interfaceYUV422P.mirrorBorder, iplEngineYuvPlanarOp4);
}

// A 32-bit pixel with bytes (a, b, c, d) in memory order.
uint32_t px(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

uint32_t at(const IplPinRequest& r, int col, int row) {
  uint32_t v;
  std::memcpy(&v, r.data + (size_t(row) * r.rect.width + col) * 4, 4);
  return v;
}

TEST(IplBufferOps, NonPlanarFillAndPaste) {
  qvtest::LeakCheck leaks;
  Pool pool;
  IplPinRequest dst = request(10, 20, 4, 3);
  IplPinRequest src = request(11, 21, 2, 2);
  ASSERT_EQ(iplEngineNonPlanarAlloc(pool.p, &dst), QVB_OK);
  ASSERT_EQ(iplEngineNonPlanarAlloc(pool.p, &src), QVB_OK);
  EXPECT_EQ(dst.block, 0);
  EXPECT_EQ(src.block, 1);
  EXPECT_EQ(dst.planes[0].data, nullptr);
  const uint32_t bg = px(0xFF, 1, 2, 3);
  iplEngineNonPlanarFill(&dst, bg);
  for (int i = 0; i < 4; ++i) {
    const uint32_t p = px(uint8_t(0x10 + i), 0x20, 0x30, 0x40);
    std::memcpy(src.data + 4 * i, &p, 4);
  }
  iplEngineNonPlanarCopy(&src, &dst);
  const uint32_t want[3][4] = {
      {bg, bg, bg, bg},
      {bg, px(0x10, 0x20, 0x30, 0x40), px(0x11, 0x20, 0x30, 0x40), bg},
      {bg, px(0x12, 0x20, 0x30, 0x40), px(0x13, 0x20, 0x30, 0x40), bg},
  };
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(at(dst, c, r), want[r][c]) << c << "," << r;
  // A source reaching outside the destination is not pasted.
  src.rect.x = 13;
  iplEngineNonPlanarFill(&dst, bg);
  iplEngineNonPlanarCopy(&src, &dst);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(at(dst, c, r), bg);
}

// Block 5 x 12 at (100, 50); the valid area is columns 1..2, rows 7..9.
// Seven rows above come from rows 7, 8, 9, 7, 8, 9, 7 (nearest first), two
// below from 9 and 8; the column left from 1, the two right from 2 and 1.
constexpr int kRowSource[12] = {7, 9, 8, 7, 9, 8, 7, 7, 8, 9, 9, 8};
constexpr int kColSource[5] = {1, 1, 2, 2, 1};

TEST(IplBufferOps, NonPlanarMirrorBorder) {
  qvtest::LeakCheck leaks;
  for (int clearAlpha = 0; clearAlpha < 2; ++clearAlpha) {
    SCOPED_TRACE(clearAlpha);
    Pool pool;
    IplPinRequest r = request(100, 50, 5, 12);
    ASSERT_EQ(iplEngineNonPlanarAlloc(pool.p, &r), QVB_OK);
    iplEngineNonPlanarFill(&r, px(9, 9, 9, 9));
    auto valid = [](int c, int row) { return px(0xF0, uint8_t(row), uint8_t(c), 0x5A); };
    for (int row = 7; row <= 9; ++row)
      for (int c = 1; c <= 2; ++c) {
        const uint32_t p = valid(c, row);
        std::memcpy(r.data + (size_t(row) * 5 + c) * 4, &p, 4);
      }
    iplEngineNonPlanarOp4(101, 57, 2, 3, clearAlpha, &r);
    for (int row = 0; row < 12; ++row) {
      for (int c = 0; c < 5; ++c) {
        const bool inside = row >= 7 && row <= 9 && c >= 1 && c <= 2;
        uint32_t want = valid(kColSource[c], kRowSource[row]);
        if (clearAlpha && !inside) want = px(0, uint8_t(kRowSource[row]), uint8_t(kColSource[c]), 0x5A);
        EXPECT_EQ(at(r, c, row), want) << c << "," << row;
      }
    }
  }
}

TEST(IplBufferOps, MirrorAreaIsCutToTheBlock) {
  Pool pool;
  IplPinRequest r = request(0, 0, 3, 3);
  ASSERT_EQ(iplEngineNonPlanarAlloc(pool.p, &r), QVB_OK);
  iplEngineNonPlanarFill(&r, 7);
  std::memset(r.data + 4 * 4, 1, 4);  // pixel (1, 1)
  // An area that reaches outside: only its part inside the block counts,
  // and nothing outside the 36 bytes is touched (ASan).
  iplEngineNonPlanarOp4(1, 1, 100, 100, 0, &r);
  EXPECT_EQ(at(r, 0, 0), at(r, 1, 1));
  iplEngineNonPlanarOp4(5, 5, 2, 2, 0, &r);    // wholly outside: nothing
  iplEngineNonPlanarOp4(0, 0, 0, 3, 0, &r);    // empty: nothing
  EXPECT_EQ(at(r, 0, 0), at(r, 1, 1));
}

// ---- Planar YUV 4:2:2 (no graph selects it yet) ----------------------------

TEST(IplPlanar, GeometryOfWidthFive) {
  Pool pool;
  IplPinRequest r = request(0, 0, 5, 3);
  ASSERT_EQ(iplEngineYuvPlanarAlloc(pool.p, &r), QVB_OK);
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.planes[0].stride, 8);
  EXPECT_EQ(r.planes[1].stride, 4);  // chroma width 3
  EXPECT_EQ(r.planes[2].stride, 4);
  EXPECT_EQ(r.planes[1].data - r.planes[0].data, 8 * 3);
  EXPECT_EQ(r.planes[2].data - r.planes[1].data, 4 * 3);
  EXPECT_EQ(r.planes[3].data, nullptr);
  EXPECT_EQ(pool.p->entries[r.block].size, size_t{8 * 3 + 2 * 4 * 3});
}

TEST(IplPlanar, FillPasteAndMirror) {
  qvtest::LeakCheck leaks;
  Pool pool;
  IplPinRequest dst = request(0, 0, 6, 2);
  IplPinRequest src = request(2, 1, 3, 1);
  ASSERT_EQ(iplEngineYuvPlanarAlloc(pool.p, &dst), QVB_OK);
  ASSERT_EQ(iplEngineYuvPlanarAlloc(pool.p, &src), QVB_OK);
  iplEngineYuvPlanarFill(&dst, px(0xFF, 16, 128, 129));
  for (int i = 0; i < 8 * 2; ++i) EXPECT_EQ(dst.planes[0].data[i], 16);  // padding included
  for (int i = 0; i < 4 * 2; ++i) {
    EXPECT_EQ(dst.planes[1].data[i], 128);
    EXPECT_EQ(dst.planes[2].data[i], 129);
  }
  const uint8_t y[3] = {1, 2, 3}, u[2] = {40, 41}, v[2] = {50, 51};
  std::memcpy(src.planes[0].data, y, 3);
  std::memcpy(src.planes[1].data, u, 2);
  std::memcpy(src.planes[2].data, v, 2);
  iplEngineYuvPlanarCopy(&src, &dst);
  const uint8_t wantY[8] = {16, 16, 1, 2, 3, 16, 16, 16};
  const uint8_t wantU[4] = {128, 40, 41, 128};  // 2 bytes at chroma x 1
  const uint8_t wantV[4] = {129, 50, 51, 129};
  EXPECT_EQ(std::memcmp(dst.planes[0].data + 8, wantY, 8), 0);
  EXPECT_EQ(std::memcmp(dst.planes[1].data + 4, wantU, 4), 0);
  EXPECT_EQ(std::memcmp(dst.planes[2].data + 4, wantV, 4), 0);

  // Mirror row 1, columns 2..4, into the whole block: row 0 repeats row 1;
  // luma columns 1, 0 take 2, 3 and column 5 takes 4; chroma columns 1..2
  // are valid, column 0 takes 1 and column 3 takes 2.
  iplEngineYuvPlanarOp4(2, 1, 3, 1, 1, &dst);
  const uint8_t mirroredY[6] = {2, 1, 1, 2, 3, 3};
  const uint8_t mirroredU[3] = {40, 40, 41};
  for (int row = 0; row < 2; ++row) {
    EXPECT_EQ(std::memcmp(dst.planes[0].data + 8 * row, mirroredY, 6), 0) << row;
    EXPECT_EQ(std::memcmp(dst.planes[1].data + 4 * row, mirroredU, 3), 0) << row;
  }
}

}  // namespace
