// Macroblock-tiled YUV 4:2:0 copies: every byte lands where the tile layout
// puts it (checked against the layout formulas, written independently of
// the copy loops), round trips are exact, planar strides are ignored, and
// mismatched or invalid bitmaps are refused before anything is written.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvb/ipl/pixconv/pixconv_tiled.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

// Byte offsets of the tiled layout.
size_t lumaOffset(int w, int x, int y) {
  // Macroblocks follow each other in row order, 256 bytes each, and each is stored as two halves
  // of 8 columns by 16 rows, left half first. For w = 32, pixel (8, 1) is at 128 + 8 = 136.
  const int n = w / 16, m = y / 16, k = x / 16, r = y % 16, c = x % 16;
  return static_cast<size_t>(m * n + k) * 256 + 128 * (c / 8) + 8 * r + (c % 8);
}
// A chroma tile holds 8x8 U and V pairs in 128 bytes, again as two halves, here four pairs wide
// with 8 bytes per row. V of (7, 7) is at 64 + 56 + 6 + 1 = 127, the last byte.
size_t chromaOffset(int w, int i, int j, bool v) {  // chroma column i, row j
  const int n = w / 16, m = j / 8, k = i / 8, jj = j % 8, ii = i % 8;
  return static_cast<size_t>(m * n + k) * 128 + 64 * (ii / 4) + 8 * jj + 2 * (ii % 4) + (v ? 1 : 0);
}

// The codes wrap at 256, but the odd factors keep a row from repeating within 256 columns. Each
// plane has its own factors and offset, so mixed-up planes or swapped axes show as wrong values.
uint8_t lumaValue(int x, int y) { return static_cast<uint8_t>(x * 7 + y * 13 + 1); }
uint8_t uValue(int i, int j) { return static_cast<uint8_t>(i * 5 + j * 11 + 100); }
uint8_t vValue(int i, int j) { return static_cast<uint8_t>(i * 3 + j * 17 + 200); }

// A planar picture with tightly packed planes filled with position codes.
struct Planar {
  int w, h;
  // Owned by this struct and released in its destructor, so a test that leaves early through
  // ASSERT still frees the source.
  DTBitmap* b = nullptr;
  Planar(int w_, int h_) : w(w_), h(h_) {
    // A constructor cannot use the fatal ASSERT macros, which return from the enclosing function.
    EXPECT_EQ(dtbitmap_create(w, h, yuv420p, &b), QVB_OK);
    // Fills at y * w + x without consulting the strides, the same packed addressing the copies use
    // on the planar side.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b->plane[0].data[y * w + x] = lumaValue(x, y);
    for (int j = 0; j < h / 2; ++j)
      for (int i = 0; i < w / 2; ++i) {
        b->plane[1].data[j * (w / 2) + i] = uValue(i, j);
        b->plane[2].data[j * (w / 2) + i] = vValue(i, j);
      }
  }
  ~Planar() { dtbitmap_destroy(b); }
};

TEST(TiledCopy, EveryByteLandsWhereTheLayoutSays) {
  // Declared before any bitmap, so it is destroyed last, after the sources have been released.
  qvtest::LeakCheck leaks;
  for (auto [w, h] : {std::pair{16, 16}, {32, 16}, {48, 32}, {16, 48}, {80, 64}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Planar src(w, h);
    DTBitmap* dst = nullptr;
    ASSERT_EQ(dtbitmap_create(w, h, yuv420mb, &dst), QVB_OK);
    ASSERT_EQ(CopyBitmap_yuv420p_to_yuv420mb(src.b, dst), QVB_OK);
    const uint8_t* ty = dst->plane[0].data;
    const uint8_t* tc = dst->plane[1].data;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) ASSERT_EQ(ty[lumaOffset(w, x, y)], lumaValue(x, y)) << x << "," << y;
    for (int j = 0; j < h / 2; ++j)
      for (int i = 0; i < w / 2; ++i) {
        ASSERT_EQ(tc[chromaOffset(w, i, j, false)], uValue(i, j)) << i << "," << j;
        ASSERT_EQ(tc[chromaOffset(w, i, j, true)], vValue(i, j)) << i << "," << j;
      }
    dtbitmap_destroy(dst);
  }
}

TEST(TiledCopy, NamedPositions) {
  qvtest::LeakCheck leaks;
  {
    Planar src(16, 16);
    DTBitmap* dst = nullptr;
    ASSERT_EQ(dtbitmap_create(16, 16, yuv420mb, &dst), QVB_OK);
    // Goes through the general conversion entry point, which must reach the tiled copy for this
    // pair of modes.
    ASSERT_EQ(dtbitmap_convertBitmap(src.b, dst), QVB_OK);
    const uint8_t* c = dst->plane[1].data;
    EXPECT_EQ(c[0], uValue(0, 0));
    EXPECT_EQ(c[1], vValue(0, 0));
    EXPECT_EQ(c[8], uValue(0, 1));
    // Chroma column 4 opens the right half of the tile, 8 rows of 8 bytes after its start.
    EXPECT_EQ(c[64], uValue(4, 0));
    EXPECT_EQ(c[127], vValue(7, 7));
    EXPECT_EQ(dst->plane[0].data[8 * 3 + 5], lumaValue(5, 3));
    // 128 + 120 + 7 = 255, the last luma byte of the macroblock.
    EXPECT_EQ(dst->plane[0].data[128 + 8 * 15 + 7], lumaValue(15, 15));
    dtbitmap_destroy(dst);
  }
  {
    Planar src(32, 16);
    DTBitmap* dst = nullptr;
    ASSERT_EQ(dtbitmap_create(32, 16, yuv420mb, &dst), QVB_OK);
    ASSERT_EQ(CopyBitmap_yuv420p_to_yuv420mb(src.b, dst), QVB_OK);
    // Pixel (16, 0) starts the second macroblock, right after the 256 bytes of the first.
    EXPECT_EQ(dst->plane[0].data[256], lumaValue(16, 0));
    EXPECT_EQ(dst->plane[0].data[136], lumaValue(8, 1));
    dtbitmap_destroy(dst);
  }
  {
    Planar src(48, 32);
    DTBitmap* dst = nullptr;
    ASSERT_EQ(dtbitmap_create(48, 32, yuv420mb, &dst), QVB_OK);
    ASSERT_EQ(CopyBitmap_yuv420p_to_yuv420mb(src.b, dst), QVB_OK);
    // At three macroblocks per row, the second macroblock row starts at 3 * 256 = 768 in luma and
    // 3 * 128 = 384 in chroma.
    EXPECT_EQ(dst->plane[0].data[768], lumaValue(0, 16));
    EXPECT_EQ(dst->plane[1].data[384], uValue(0, 8));
    dtbitmap_destroy(dst);
  }
}

// Odd and even macroblock counts in both directions.
TEST(TiledCopy, RoundTripIsExact) {
  qvtest::LeakCheck leaks;
  for (auto [w, h] : {std::pair{16, 16}, {48, 16}, {16, 80}, {32, 32}, {112, 48}, {64, 96}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    Planar src(w, h);
    DTBitmap *tiled = nullptr, *back = nullptr;
    ASSERT_EQ(dtbitmap_create(w, h, yuv420mb, &tiled), QVB_OK);
    ASSERT_EQ(dtbitmap_create(w, h, yuv420p, &back), QVB_OK);
    ASSERT_EQ(dtbitmap_convertBitmap(src.b, tiled), QVB_OK);
    ASSERT_EQ(dtbitmap_convertBitmap(tiled, back), QVB_OK);
    EXPECT_TRUE(dtbitmaputil_isEqualPixelWise(src.b, back));
    // Compares the raw memory of both bitmaps in addition to their pixels, over the byte size of
    // the result.
    EXPECT_EQ(std::memcmp(src.b->ownedMemory, back->ownedMemory, dtbitmaputil_getByteSize(back)), 0);
    dtbitmap_destroy(tiled);
    dtbitmap_destroy(back);
  }
}

// The planar side is read and written as tightly packed, whatever the
// bitmap's strides say.
TEST(TiledCopy, PlanarStridesAreNotUsed) {
  qvtest::LeakCheck leaks;
  const int w = 32, h = 16;
  // Each buffer is larger than its packed plane, 1024 bytes against 512 for luma and 320 against
  // 128 for each chroma plane, and the filler marks what was not written.
  std::vector<uint8_t> y(64 * h, 0xEE), u(40 * h / 2, 0xEE), v(40 * h / 2, 0xEE);
  uint8_t* planes[] = {y.data(), u.data(), v.data()};
  const uint32_t strides[] = {64, 40, 40};
  DTBitmap* wide = nullptr;
  // The checks below read the vectors directly, so the bitmap has to refer to these buffers, and
  // they must outlive it.
  ASSERT_EQ(dtbitmap_createFromDataPlanar(planes, strides, w, h, yuv420p, &wide), QVB_OK);
  Planar src(w, h);
  DTBitmap* tiled = nullptr;
  ASSERT_EQ(dtbitmap_create(w, h, yuv420mb, &tiled), QVB_OK);
  ASSERT_EQ(CopyBitmap_yuv420p_to_yuv420mb(src.b, tiled), QVB_OK);
  ASSERT_EQ(CopyBitmap_yuv420mb_to_yuv420p(tiled, wide), QVB_OK);
  // Compares one packed run: the second row is expected at byte 32, not at the stride of 64.
  EXPECT_EQ(std::memcmp(y.data(), src.b->plane[0].data, w * h), 0);
  EXPECT_EQ(std::memcmp(u.data(), src.b->plane[1].data, w * h / 4), 0);
  EXPECT_EQ(std::memcmp(v.data(), src.b->plane[2].data, w * h / 4), 0);
  // Byte 512 is the first one after the packed luma. A copy that followed the stride would have
  // put row 8 there, since 8 * 64 = 512.
  EXPECT_EQ(y[w * h], 0xEE);  // nothing beyond the packed picture
  dtbitmap_destroy(wide);
  dtbitmap_destroy(tiled);
}

TEST(TiledCopy, RefusedBeforeWriting) {
  qvtest::LeakCheck leaks;
  struct Case { int sw, sh, dw, dh, dstMode; bool dropData; DRESULT r; };
  const Case cases[] = {
      {24, 16, 24, 16, yuv420mb, false, QVB_E_NOT_SUPPORTED},
      {16, 8, 16, 8, yuv420mb, false, QVB_E_NOT_SUPPORTED},
      {16, 16, 16, 16, yuv420mb, true, QVB_E_BAD_ARG},   // destination without plane data
      {32, 32, 16, 16, yuv420mb, false, QVB_E_BAD_ARG},  // smaller destination
      {16, 16, 32, 16, yuv420mb, false, QVB_E_BAD_ARG},
      {16, 16, 16, 16, argb8888, false, QVB_E_BAD_COLOR_MODE},  // other planes entirely
      {16, 16, 16, 16, yuv420p, false, QVB_E_BAD_COLOR_MODE},
  };
  for (const Case& c : cases) {
    Planar src(c.sw, c.sh);
    DTBitmap* dst = nullptr;
    // Creating a bitmap of 24x16 or 16x8 must succeed; the demand for whole macroblocks is made by
    // the copy functions.
    ASSERT_EQ(dtbitmap_create(c.dw, c.dh, c.dstMode, &dst), QVB_OK);
    // Only the chroma pointer is cleared, so the refusal depends on checking more than the first
    // plane.
    if (c.dropData) dst->plane[1].data = nullptr;
    EXPECT_EQ(CopyBitmap_yuv420p_to_yuv420mb(src.b, dst), c.r) << c.sw << "x" << c.sh;
    // and in the other direction, with the roles swapped where it applies
    if (c.dstMode == yuv420mb && !c.dropData) {
      // Swapping the roles must give the same code, whether the fault is the size itself or a
      // mismatch between the two bitmaps.
      EXPECT_EQ(CopyBitmap_yuv420mb_to_yuv420p(dst, src.b), c.r);
    }
    dtbitmap_destroy(dst);
  }
  // Null bitmaps are answered with an error code in both directions.
  EXPECT_EQ(CopyBitmap_yuv420p_to_yuv420mb(nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(CopyBitmap_yuv420mb_to_yuv420p(nullptr, nullptr), QVB_E_BAD_ARG);
}

}  // namespace
