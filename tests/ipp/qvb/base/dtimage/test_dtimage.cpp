// DTImage: creation rules, the buffer-size guards (64-bit products, a given
// buffer that is too short), colour words of mask images, ownership of a
// given buffer on every result, and the validity check.
#include <gtest/gtest.h>

#include <cstring>

#include "qvb/base/dtimage/dtimage.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

// Checks image creation, validation and destruction as one contract. Most tests run a table of
// cases through util_createImage, compare the result code and the out-pointer, then hand each
// created image to util_destroyImage, which also releases its buffer and colour words. The
// expected sizes all follow from height x scanline, so each table states that product indirectly.
// Leak checks around the creating tests turn a wrong owner into a failure, and the validity test
// builds its images on the stack, where nothing may be destroyed.
TEST(DTImage, ComputedScanlines) {
  qvtest::LeakCheck leaks;
  struct Case { int w, h, mode; uint32_t scanline, size; };
  // Scanline 0 asks for a computed one, rounded up to 4 bytes in the planar and packed rows:
  // yuv420p at width 3 needs 36 bits, so 5 bytes, so 8, and 3 rows give 24. The yuv420mb row
  // expects 512 bytes even for a single pixel.
  const Case cases[] = {
      {16, 16, yuv420p, 24, 384}, {3, 3, yuv420p, 8, 24},   {10, 10, argb8888, 40, 400},
      {17, 9, yuv420sp32, 32, 288}, {5, 1, gray1, 4, 4},    {1, 1, yuv420mb, 512, 512},
  };
  for (const Case& c : cases) {
    DTImage* img = nullptr;
    ASSERT_EQ(util_createImage(nullptr, c.w, c.h, 0, c.mode, &img), QVB_OK);
    EXPECT_EQ(img->scanline, c.scanline) << c.mode;
    ASSERT_NE(img->buffer, nullptr);
    EXPECT_EQ(img->buffer->size, c.size) << c.mode;
    EXPECT_EQ(img->mode, c.mode);
    EXPECT_TRUE(util_isValidImage(img)) << c.mode;
    EXPECT_EQ(img->colorWord1, nullptr);
    EXPECT_EQ(img->colorWord2, nullptr);
    util_destroyImage(img);
  }
  util_destroyImage(nullptr);
}

TEST(DTImage, ArgumentErrors) {
  qvtest::LeakCheck leaks;
  // A made-up address that is only compared, never dereferenced. It separates an out-pointer that
  // was set to null from one that was left alone.
  DTImage* const sentinel = reinterpret_cast<DTImage*>(0x10);
  // outNulled is stated per row because the result code does not decide it: QVB_E_BAD_ARG appears
  // with both outcomes. The two oversized products are 2^34 and 2^32, and both would become 0 in
  // 32 bits.
  struct Case { int w, h; uint32_t scanline; int mode; DRESULT r; bool outNulled; };
  const Case cases[] = {
      {10, 10, 20, argb8888, QVB_E_BAD_ARG, true},  // 400 bytes needed, 200 given
      {16384, 16384, 0, 0, QVB_E_BAD_ARG, false},
      {16, 16, 65537, 0, QVB_E_BAD_ARG, false},
      {16, 16, 0, 0xFFFF, QVB_E_BAD_COLOR_MODE, false},
      {16, 16, 0, 1, QVB_E_BAD_COLOR_MODE, false},
      {16, 16, 0, 0x2100, QVB_E_BAD_COLOR_MODE, false},
      {16, 16, 0, -5, QVB_E_BAD_COLOR_MODE, false},
      {0, 16, 0, 0xFFFF, QVB_E_BAD_ARG, false},  // dimensions before the mode
      {16385, 16, 0, argb8888, QVB_E_BAD_ARG, false},
      // height x scanline beyond 32 bits: refused, never wrapped
      {16, 16, 0x40000000u, argb8888, QVB_E_NOT_READY, true},
      {16384, 16384, 0x40000u, gray8, QVB_E_NOT_READY, true},
  };
  for (const Case& c : cases) {
    DTImage* img = sentinel;
    EXPECT_EQ(util_createImage(nullptr, c.w, c.h, c.scanline, c.mode, &img), c.r)
        << c.w << "x" << c.h << " scanline " << c.scanline << " mode " << c.mode;
    EXPECT_EQ(img, c.outNulled ? nullptr : sentinel);
  }
  EXPECT_EQ(util_createImage(nullptr, 16, 16, 0, argb8888, nullptr), QVB_E_BAD_ARG);
}

TEST(DTImage, RawImages) {
  qvtest::LeakCheck leaks;
  DTImage* img = nullptr;
  // Mode 0 is sized by scanline alone: 16384 rows of 4 bytes give 65536, although the width is far
  // larger than 4. The validity check must likewise not compare the row length with the width for
  // this mode.
  ASSERT_EQ(util_createImage(nullptr, 16384, 16384, 4, 0, &img), QVB_OK);
  EXPECT_EQ(img->buffer->size, 65536u);
  EXPECT_TRUE(util_isValidImage(img));
  util_destroyImage(img);
}

TEST(DTImage, MaskImagesCarryTwoZeroedColourWords) {
  qvtest::LeakCheck leaks;
  DTImage* img = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 9, 2, 0, color1, &img), QVB_OK);
  ASSERT_NE(img->colorWord1, nullptr);
  ASSERT_NE(img->colorWord2, nullptr);
  // Two separate words are required; a shared one would let a write to one colour change the
  // other.
  EXPECT_NE(img->colorWord1, img->colorWord2);
  EXPECT_EQ(*img->colorWord1, 0u);
  EXPECT_EQ(*img->colorWord2, 0u);
  EXPECT_EQ(img->scanline, 4u);
  util_destroyImage(img);
}

// A buffer passed in is attached only when it holds height x scanline bytes;
// otherwise it stays the caller's (the leak check sees it freed exactly once).
TEST(DTImage, GivenBuffers) {
  qvtest::LeakCheck leaks;
  struct Case { int w, h; uint32_t scanline; int mode; uint32_t size; DRESULT r; };
  // The QVB_E_NOT_READY rows are one byte below the exact size in the row beside them, e.g. 10
  // rows x 44 = 440, so 439 fails. The 4000-byte rows show that ample space does not excuse a
  // scanline below 40 or a bad mode.
  const Case cases[] = {
      {16, 16, 0, yuv420p, 383, QVB_E_NOT_READY}, {16, 16, 0, yuv420p, 384, QVB_OK},
      {10, 10, 44, argb8888, 439, QVB_E_NOT_READY}, {10, 10, 44, argb8888, 440, QVB_OK},
      {7, 3, 7, 0, 20, QVB_E_NOT_READY},           {7, 3, 7, 0, 21, QVB_OK},
      {10, 10, 20, argb8888, 4000, QVB_E_BAD_ARG}, {10, 10, 0, 0x2100, 4000, QVB_E_BAD_COLOR_MODE},
      {16, 16, 0, color1, 63, QVB_E_NOT_READY}, {16, 16, 0, color1, 64, QVB_OK},
  };
  for (const Case& c : cases) {
    DTBuffer* buf = nullptr;
    // Each row needs a fresh buffer, since a successful creation takes the previous one over.
    ASSERT_EQ(util_createBuffer(c.size, &buf), QVB_OK);
    DTImage* img = nullptr;
    ASSERT_EQ(util_createImage(buf, c.w, c.h, c.scanline, c.mode, &img), c.r) << c.size;
    if (c.r == QVB_OK) {
      EXPECT_EQ(img->buffer, buf);
      EXPECT_TRUE(util_isValidImage(img));
      util_destroyImage(img);  // frees buf with it
    } else {
      EXPECT_EQ(img, nullptr);
      // After a refusal the caller still owns buf, so it has to be freed here; on success the same
      // call would free it twice.
      util_destroyBuffer(buf);
    }
  }
}

TEST(DTImage, CreationSurvivesEveryAllocationFailure) {
  // The modes take different allocation paths: color1 also needs its two colour words, and mode 0
  // needs an explicit scanline, hence the 12 passed for it below.
  for (int mode : {0, int{argb8888}, int{color1}, int{yuv420p}}) {
    qvtest::allocFailSweep([&] {
      DTImage* img = nullptr;
      const DRESULT r = util_createImage(nullptr, 12, 5, mode ? 0 : 12, mode, &img);
      if (r != QVB_OK) {
        EXPECT_EQ(img, nullptr);
        return r;
      }
      util_destroyImage(img);
      return r;
    });
  }
}

TEST(DTImage, ValidityCheck) {
  uint8_t pixels[64] = {};
  DTBuffer buf{64, pixels};
  // The baseline fits exactly, 4 rows x 16 bytes = 64, so taking one byte from the buffer or from
  // the scanline is enough to make it invalid.
  const DTImage good{&buf, 4, 4, 16, argb8888, nullptr, nullptr};
  EXPECT_TRUE(util_isValidImage(&good));
  EXPECT_FALSE(util_isValidImage(nullptr));
  struct Case { const char* what; void (*spoil)(DTImage&, DTBuffer&); bool valid; };
  const Case cases[] = {
      {"no buffer", [](DTImage& i, DTBuffer&) { i.buffer = nullptr; }, false},
      {"no data", [](DTImage&, DTBuffer& b) { b.data = nullptr; }, false},
      {"empty", [](DTImage&, DTBuffer& b) { b.size = 0; }, false},
      {"width 0", [](DTImage& i, DTBuffer&) { i.width = 0; }, false},
      {"height 16385", [](DTImage& i, DTBuffer&) { i.height = 16385; }, false},
      {"mode", [](DTImage& i, DTBuffer&) { i.mode = 0x2100; }, false},
      {"row too short", [](DTImage& i, DTBuffer&) { i.scanline = 15; }, false},
      {"buffer short", [](DTImage&, DTBuffer& b) { b.size = 63; }, false},
      {"raw", [](DTImage& i, DTBuffer&) { i.mode = 0; i.scanline = 1; }, true},
      // 16 x 0x10000001 wraps to 16 in 32 bits
      {"wrapping product", [](DTImage& i, DTBuffer&) { i.height = 16; i.scanline = 0x10000001u; }, false},
  };
  for (const Case& c : cases) {
    DTImage img = good;
    DTBuffer b = buf;
    // The copied image still points at the shared buf; without this line, changes to b would go
    // unseen by the check.
    img.buffer = &b;
    c.spoil(img, b);
    // The double negation reduces the returned value to true or false before it is compared with a
    // bool.
    EXPECT_EQ(!!util_isValidImage(&img), c.valid) << c.what;
  }
}

}  // namespace
