// Bitmaps: owned layouts, views over caller memory and over images, plane
// queries and their bounds, the checks, and the consistency of image sizes,
// bitmap plane sizes and minimum byte sizes over every mode.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

// The multi-plane modes whose images can also be seen as bitmaps. SizesAgreeAcrossModes expects a
// refusal for any other mode with more than one plane, so a mode that gains an image view must be
// added here. ImageViews pins three that are refused: yuv444p, yuv422rp and yuv420mb.
const int kPlanarImageModes[] = {yuv422p, yuv420sp, yuv420sp32, yvu420sp,
                                 yuv422sp, yvu422sp, yuv420p};

// Owned rows are rounded up to 4 bytes and the planes lie back to back in one block. For 17x9 the
// luma row of 17 becomes 20, giving 20 * 9 = 180 bytes; each chroma plane is 9x5 with stride 12,
// giving 60. The planes thus start at 0, 180 and 240, and the block ends at 300.
TEST(DTBitmap, OwnedLayout) {
  qvtest::LeakCheck leaks;
  DTBitmap* b = nullptr;
  ASSERT_EQ(dtbitmap_create(17, 9, yuv420p, &b), QVB_OK);
  EXPECT_EQ(b->mode, yuv420p);
  EXPECT_EQ(dtbitmap_getPlaneCount(b), 3);
  EXPECT_EQ(b->plane[0].stride, 20u);
  EXPECT_EQ(b->plane[1].stride, 12u);
  EXPECT_EQ(b->plane[2].stride, 12u);
  EXPECT_EQ(b->plane[1].data - b->plane[0].data, 180);
  EXPECT_EQ(b->plane[2].data - b->plane[0].data, 240);
  EXPECT_EQ(b->ownedMemory, b->plane[0].data);
  EXPECT_EQ(dtbitmaputil_getByteSize(b), 300u);
  // The padding after the last row is not counted: 4 * 12 + 9 = 57, not 60.
  EXPECT_EQ(dtbitmaputil_getPlaneByteSize(b, 1), 57u);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(b->plane[0].data[i], 0) << i;  // zero-filled
  EXPECT_TRUE(dtbitmaputil_isValidBitmap(b));

  DTBitmapPlane p{};
  dtbitmap_getPlane(&p, b, 2);
  EXPECT_EQ(p.data, b->plane[2].data);
  EXPECT_EQ(p.width, 9);
  EXPECT_EQ(p.height, 5);
  EXPECT_EQ(p.stride, 12u);
  EXPECT_EQ(p.mode, plane_v);
  EXPECT_TRUE(dtbitmaputil_isValidPlane(&p));
  dtbitmap_destroy(b);

  // The mode is stored as its alias, so rgb565fd reads back as rgb565. A row of 3 pixels takes 6
  // bytes and is rounded to 8.
  ASSERT_EQ(dtbitmap_create(3, 3, rgb565fd, &b), QVB_OK);
  EXPECT_EQ(dtbitmap_getColorMode(b), rgb565);
  EXPECT_EQ(b->plane[0].stride, 8u);
  const DTSize d = dtbitmap_getDims(b);
  EXPECT_EQ(d.width, 3);
  EXPECT_EQ(d.height, 3);
  dtbitmap_destroy(b);
  dtbitmap_destroy(nullptr);
}

TEST(DTBitmap, CreateRefusesBadAndHugeSizes) {
  qvtest::LeakCheck leaks;
  // A marker address that is never dereferenced. It tells an untouched output pointer from one set
  // to null, which a null start value could not do.
  DTBitmap* const sentinel = reinterpret_cast<DTBitmap*>(0x40);
  struct Case { int w, h, mode; DRESULT r; bool nulled; };
  // Bad modes and dimensions leave the output pointer alone, while sizes that do not fit set it to
  // null. 65536 x 65536 x 4 is 2^34, which would be 0 in 32 bits. At 46341 x 46341 a single
  // yuv444p plane of about 2.15e9 bytes still fits, but the sum of three does not, so the total
  // needs checking as well as each plane.
  const Case cases[] = {
      {4, 4, 0x2100, QVB_E_BAD_COLOR_MODE, false},
      {0, 4, argb8888, QVB_E_BAD_ARG, false},
      {4, -1, argb8888, QVB_E_BAD_ARG, false},
      // The plane sums would wrap in 32 bits: refused, never a small block.
      {65536, 65536, argb8888, QVB_E_NO_MEMORY, true},
      {INT32_MAX, INT32_MAX, yuv420mb, QVB_E_NO_MEMORY, true},
      {INT32_MAX, 1, rgba16161616, QVB_E_NO_MEMORY, true},
      {46341, 46341, yuv444p, QVB_E_NO_MEMORY, true},
  };
  for (const Case& c : cases) {
    DTBitmap* b = sentinel;
    EXPECT_EQ(dtbitmap_create(c.w, c.h, c.mode, &b), c.r) << c.w << "x" << c.h;
    EXPECT_EQ(b, c.nulled ? nullptr : sentinel);
  }
  EXPECT_EQ(dtbitmap_create(4, 4, argb8888, nullptr), QVB_E_BAD_ARG);
  // Beyond image limits but within 32 bits: allowed.
  DTBitmap* b = nullptr;
  // The width of 20000 is above the 16384 that images allow, so bitmaps are bounded by their byte
  // size only. The row is already a multiple of 4 and stays 20000.
  ASSERT_EQ(dtbitmap_create(20000, 2, gray8, &b), QVB_OK);
  EXPECT_EQ(b->plane[0].stride, 20000u);
  dtbitmap_destroy(b);
}

TEST(DTBitmap, SingleBlockViews) {
  qvtest::LeakCheck leaks;
  std::vector<uint8_t> px(400);
  DTBitmap* b = nullptr;
  // Stride 0 asks for the tight row, here 10 * 4 = 40 bytes. A view has a null ownedMemory, so
  // destroying it frees the record and leaves the pixels to the vector.
  ASSERT_EQ(dtbitmap_createFromData(px.data(), 10, 10, 0, argb8888, &b), QVB_OK);
  EXPECT_EQ(b->plane[0].stride, 40u);
  EXPECT_EQ(b->ownedMemory, nullptr);
  dtbitmap_destroy(b);

  struct Case { void* data; int w, h; uint32_t stride; int mode; DRESULT r; };
  // A stride must cover the whole row: 39 is one byte short of 40, and 79999 one short of 80000.
  // With stride 0 the row is computed, and INT32_MAX pixels of 8 bytes do not fit a 32-bit stride.
  // For yuv422_uy1vy2 the 5 pixels count as 6, so the row needs 12 bytes and 11 is refused.
  const Case cases[] = {
      {px.data(), 10, 10, 39, argb8888, QVB_E_BAD_ARG},
      {px.data(), 10, 10, 0, yuv420p, QVB_E_BAD_COLOR_MODE},
      {px.data(), 10, 10, 0, 2, QVB_E_BAD_COLOR_MODE},  // valid, no planes
      {px.data(), 10, 10, 0, 0xFFFF, QVB_E_BAD_COLOR_MODE},
      {nullptr, 10, 10, 0, argb8888, QVB_E_BAD_ARG},
      {px.data(), 0, 10, 0, argb8888, QVB_E_BAD_ARG},
      // The stride check holds beyond 16,384 pixels too.
      {px.data(), 20000, 1, 100, argb8888, QVB_E_BAD_ARG},
      {px.data(), 20000, 1, 79999, argb8888, QVB_E_BAD_ARG},
      {px.data(), INT32_MAX, 1, 0, rgba16161616, QVB_E_BAD_ARG},
      {px.data(), 5, 1, 11, yuv422_uy1vy2, QVB_E_BAD_ARG},  // rows of whole words: 12
  };
  for (const Case& c : cases) {
    // Unlike dtbitmap_create, this call nulls the output on each of these failures, bad arguments
    // included. The marker is set again for every case, so a null left by the previous one cannot
    // pass for a fresh one.
    b = reinterpret_cast<DTBitmap*>(0x50);
    EXPECT_EQ(dtbitmap_createFromData(c.data, c.w, c.h, c.stride, c.mode, &b), c.r)
        << c.w << " stride " << c.stride << " mode " << c.mode;
    EXPECT_EQ(b, nullptr);
  }
  // The call is given no length for the memory, so it accepts an 80000-byte row over a 400-byte
  // vector. Nothing here may read pixels through this view.
  ASSERT_EQ(dtbitmap_createFromData(px.data(), 20000, 1, 80000, argb8888, &b), QVB_OK);
  dtbitmap_destroy(b);
  EXPECT_EQ(dtbitmap_createFromData(px.data(), 1, 1, 0, argb8888, nullptr), QVB_E_BAD_ARG);

  // initFromData leaves the other slots alone.
  DTBitmap rec{};
  // A marker in a slot that a single-plane mode does not use.
  rec.plane[1].stride = 77;
  // A tight row over caller memory is not rounded to 4: 3 pixels give 6 bytes here, where the
  // owned rgb565 bitmap of the same width has 8.
  ASSERT_EQ(dtbitmaputil_initFromData(px.data(), 3, 3, 0, rgb565d, &rec), QVB_OK);
  EXPECT_EQ(rec.mode, rgb565);
  EXPECT_EQ(rec.plane[0].stride, 6u);
  EXPECT_EQ(rec.plane[1].stride, 77u);
}

TEST(DTBitmap, PlanarViewsAndCopies) {
  qvtest::LeakCheck leaks;
  std::vector<uint8_t> y(64), uv(64);
  uint8_t* planes[] = {y.data(), uv.data()};
  const uint32_t strides[] = {8, 8};
  DTBitmap* b = nullptr;
  // The record keeps the alias yuv420sp, not the mode passed in. Each chroma row holds 4 pairs of
  // 2 bytes, so a stride of 8 covers both planes exactly.
  ASSERT_EQ(dtbitmap_createFromDataPlanar(planes, strides, 8, 8, yuv420sp32, &b), QVB_OK);
  EXPECT_EQ(b->mode, yuv420sp);
  EXPECT_EQ(b->plane[1].data, uv.data());
  EXPECT_TRUE(dtbitmaputil_isValidBitmap(b));

  DTBitmap* c = nullptr;
  ASSERT_EQ(dtbitmaputil_createFromBitmap(b, &c), QVB_OK);
  // The plane array holds the data pointers, so equal bytes mean that the new record points at the
  // same pixels. Neither record owns them, which is why both can be destroyed.
  EXPECT_EQ(std::memcmp(c->plane, b->plane, sizeof b->plane), 0);
  EXPECT_EQ(c->ownedMemory, nullptr);
  EXPECT_TRUE(dtbitmaputil_isEqual(b, c));
  dtbitmap_destroy(c);
  dtbitmap_destroy(b);

  EXPECT_EQ(dtbitmap_createFromDataPlanar(nullptr, strides, 8, 8, yuv420sp, &b), QVB_E_BAD_ARG);
  EXPECT_EQ(dtbitmap_createFromDataPlanar(planes, nullptr, 8, 8, yuv420sp, &b), QVB_E_BAD_ARG);
  EXPECT_EQ(dtbitmap_createFromDataPlanar(planes, strides, 8, 8, 1, &b), QVB_E_BAD_COLOR_MODE);
  DTBitmap bad{};
  bad.mode = argb8888;
  bad.width = bad.height = 2;  // no plane data
  c = reinterpret_cast<DTBitmap*>(0x60);
  EXPECT_EQ(dtbitmaputil_createFromBitmap(&bad, &c), QVB_E_BAD_ARG);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(dtbitmaputil_createFromBitmap(nullptr, &c), QVB_E_BAD_ARG);
}

TEST(DTBitmap, PlaneQueriesRefuseOutOfRangeIndices) {
  qvtest::LeakCheck leaks;
  DTBitmap* b = nullptr;
  ASSERT_EQ(dtbitmap_create(16, 16, yuv420sp, &b), QVB_OK);
  // yuv420sp has two planes, so slot 3 exists in the record but lies past the plane count. A query
  // that checked only the array bounds would hand out this pointer.
  b->plane[3].data = reinterpret_cast<uint8_t*>(0x1234);  // must never be reported
  for (int i : {-1, -2, INT32_MIN, 2, 3, 4}) {
    EXPECT_EQ(dtbitmap_getPlaneOffset(b, i), nullptr) << i;
    EXPECT_EQ(dtbitmaputil_getPlaneByteSize(b, i), 0u) << i;
    EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, i, 0, 0), nullptr) << i;
    DTBitmapPlane p;
    // The fill shows that a refused index still writes the output: every byte must turn to zero,
    // so callers see a null data pointer rather than old contents.
    std::memset(&p, 0x33, sizeof p);
    dtbitmap_getPlane(&p, b, i);
    const DTBitmapPlane zero{};
    EXPECT_EQ(std::memcmp(&p, &zero, sizeof p), 0) << i;
  }
  b->plane[3].data = nullptr;
  EXPECT_EQ(dtbitmap_getPlaneOffset(nullptr, 0), nullptr);
  EXPECT_EQ(dtbitmap_getPlaneCount(nullptr), 0);
  EXPECT_EQ(dtbitmaputil_getByteSize(nullptr), 0u);

  // Offsets inside plane 1 (8 x 8 pairs, 2 bytes each, stride 16).
  EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, 1, 7, 7), b->plane[1].data + 7 * 16 + 14);
  // Coordinates count the plane's own elements, not image pixels. The bitmap is 16 wide, but plane
  // 1 has 8 pairs per row, so x = 8 is already outside.
  EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, 1, 8, 0), nullptr);
  EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, 1, 0, 8), nullptr);
  EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, 1, -1, 0), nullptr);
  dtbitmap_destroy(b);

  // For 1-bit pixels the query returns the start of the row whatever x is: x = 17 in row 1 still
  // gives offset 4, one stride, and not the byte that holds the bit. A caller has to add the
  // position within the row itself. The upper bound on x is still checked against the width.
  ASSERT_EQ(dtbitmap_create(20, 2, gray1, &b), QVB_OK);
  for (int x = 0; x < 20; ++x)
    EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, 0, x, 1), b->plane[0].data + 4) << x;
  EXPECT_EQ(dtbitmaputil_getPlaneOffsetAt(b, 0, 20, 1), nullptr);
  dtbitmap_destroy(b);
}

TEST(DTBitmap, Checks) {
  std::vector<uint8_t> px(1024);
  DTBitmap sp32{};
  uint8_t* planes[] = {px.data(), px.data() + 512};
  const uint32_t strides[] = {18, 20};
  ASSERT_EQ(dtbitmaputil_initFromDataPlanar(planes, strides, 17, 9, yuv420sp32, &sp32), QVB_OK);
  // Initialising stored the alias yuv420sp, under which 18 bytes are enough for 17 luma pixels.
  // With the mode put back, rows must also be multiples of 4, so 18 fails and 20 passes. Both
  // planes are held to this rule.
  sp32.mode = yuv420sp32;  // a record that keeps the word-row mode itself
  EXPECT_FALSE(dtbitmaputil_isValidBitmap(&sp32));
  sp32.plane[0].stride = 20;
  EXPECT_TRUE(dtbitmaputil_isValidBitmap(&sp32));
  sp32.plane[1].stride = 18;  // covers 9 pairs, not a multiple of 4
  EXPECT_FALSE(dtbitmaputil_isValidBitmap(&sp32));

  DTBitmap a{}, b{};
  ASSERT_EQ(dtbitmaputil_initFromData(px.data(), 4, 4, 12, rgb565, &a), QVB_OK);
  ASSERT_EQ(dtbitmaputil_initFromData(px.data() + 256, 4, 4, 12, rgb565, &b), QVB_OK);
  b.mode = rgb565fd;
  // The two records point 256 bytes apart and name the same layout by different modes, yet count
  // as equal: addresses are not compared, and modes are compared through their alias.
  EXPECT_TRUE(dtbitmaputil_isEqual(&a, &b));
  EXPECT_FALSE(dtbitmaputil_isEqual(&a, nullptr));
  // A stride of 10 still covers the 8-byte row, so the record stays usable and only the difference
  // in stride makes the two unequal.
  b.plane[0].stride = 10;
  EXPECT_FALSE(dtbitmaputil_isEqual(&a, &b));
  b.plane[0].stride = 12;
  b.height = 3;
  EXPECT_FALSE(dtbitmaputil_isEqual(&a, &b));
  b.height = 4;

  // Pixel-wise: the 8 bytes of each row count, the padding does not.
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 12; ++i) {
      // The two bitmaps get the same 8 pixel bytes per row but opposite padding bits, 0xAA against
      // 0x55, so a comparison that ran over the full stride of 12 would fail.
      px[r * 12 + i] = static_cast<uint8_t>(i < 8 ? r * 8 + i : 0xAA);
      px[256 + r * 12 + i] = static_cast<uint8_t>(i < 8 ? r * 8 + i : 0x55);
    }
  EXPECT_TRUE(dtbitmaputil_isEqualPixelWise(&a, &b));
  // Flips one bit in the last byte that counts, byte 7 of row 3. A comparison that stopped a row
  // or a byte early would miss it.
  px[256 + 3 * 12 + 7] ^= 1;
  EXPECT_FALSE(dtbitmaputil_isEqualPixelWise(&a, &b));

  DTBitmap invalid{};
  invalid.mode = 2;  // valid, undescribed: no planes, passes
  invalid.width = invalid.height = 1;
  EXPECT_TRUE(dtbitmaputil_isValidBitmap(&invalid));
  invalid.width = 0;
  EXPECT_FALSE(dtbitmaputil_isValidBitmap(&invalid));
  EXPECT_FALSE(dtbitmaputil_isValidBitmap(nullptr));

  struct PCase { DTBitmapPlane p; bool valid; };
  // Ten rgb565 pixels need exactly 20 bytes, so 19 is refused. The height of 16385 is one above
  // the image limit, which the plane check applies although dtbitmap_create does not.
  const PCase planeCases[] = {
      {{px.data(), 10, 2, 20, rgb565}, true},   {{px.data(), 0, 2, 20, rgb565}, false},
      {{px.data(), 10, 2, 19, rgb565}, false},  {{nullptr, 10, 2, 20, rgb565}, false},
      {{px.data(), 10, 16385, 20, rgb565}, false}, {{px.data(), 10, 2, 20, 0x2100}, false},
  };
  for (const PCase& c : planeCases) EXPECT_EQ(!!dtbitmaputil_isValidPlane(&c.p), c.valid);
  EXPECT_FALSE(dtbitmaputil_isValidPlane(nullptr));
}

TEST(DTBitmap, ImageViews) {
  qvtest::LeakCheck leaks;
  DTImage* img = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 16, 16, 0, yuv420p, &img), QVB_OK);
  DTBitmap v{};
  ASSERT_EQ(dtbitmaputil_initFromImage(img, &v), QVB_OK);
  uint8_t* base = img->buffer->data;
  EXPECT_EQ(v.plane[0].stride, 16u);
  EXPECT_EQ(v.plane[1].stride, 8u);
  EXPECT_EQ(v.plane[2].stride, 8u);
  EXPECT_EQ(v.plane[0].data, base);
  EXPECT_EQ(v.plane[1].data, base + 256);
  EXPECT_EQ(v.plane[2].data, base + 320);
  EXPECT_EQ(v.ownedMemory, nullptr);
  // The view does not keep the image alive. From here on v points into a freed buffer and serves
  // only as an output argument.
  util_destroyImage(img);

  struct Case { int w, h; int mode; uint32_t scanline, bufSize; DRESULT r; };
  // Sizes sit one byte below and exactly at what the view needs. yuv420p at 16x16 takes 256 + 64 +
  // 64 = 384. yuv420sp32 at 17x9 has 20-byte rows in both planes, 20 * 9 + 20 * 5 = 280. A bufSize
  // of 0 keeps the real size, as those cases fail on the mode alone.
  const Case cases[] = {
      {8, 8, yuv444p, 0, 0, QVB_E_BAD_COLOR_MODE},  {8, 8, yuv422rp, 0, 0, QVB_E_BAD_COLOR_MODE},
      {16, 16, yuv420mb, 0, 0, QVB_E_BAD_COLOR_MODE},
      // Buffers shorter than the view: refused (the record is made by hand).
      {16, 16, yuv420p, 24, 383, QVB_E_NOT_READY}, {10, 4, argb8888, 40, 159, QVB_E_NOT_READY},
      {10, 4, argb8888, 40, 160, QVB_OK},          {16, 16, yuv420p, 24, 384, QVB_OK},
      {17, 9, yuv420sp32, 32, 279, QVB_E_NOT_READY}, {17, 9, yuv420sp32, 32, 280, QVB_OK},
  };
  for (const Case& c : cases) {
    DTImage* im = nullptr;
    ASSERT_EQ(util_createImage(nullptr, c.w, c.h, c.scanline, c.mode, &im), QVB_OK);
    if (c.bufSize) im->buffer->size = c.bufSize;  // claims fewer bytes than it has
    DTBitmap* b = reinterpret_cast<DTBitmap*>(0x70);
    EXPECT_EQ(dtbitmap_createFromImage(im, &b), c.r) << c.mode << " size " << c.bufSize;
    if (c.r == QVB_OK) {
      EXPECT_LE(dtbitmaputil_getByteSize(b), c.bufSize);
      dtbitmap_destroy(b);
    } else {
      EXPECT_EQ(b, nullptr);
    }
    util_destroyImage(im);
  }
  DTBitmap* b = nullptr;
  EXPECT_EQ(dtbitmap_createFromImage(nullptr, &b), QVB_E_BAD_ARG);
  EXPECT_EQ(dtbitmaputil_initFromImage(nullptr, &v), QVB_E_BAD_ARG);
}

TEST(DTBitmap, ImageCopies) {
  qvtest::LeakCheck leaks;
  DTImage* img = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 5, 3, 16, rgb888, &img), QVB_OK);
  // The fill starts at 1, so a copy left zero-filled cannot match. The later comparison covers 3
  // rows of 16 bytes, including the padding byte after each 15-byte row.
  for (uint32_t i = 0; i < img->buffer->size; ++i) img->buffer->data[i] = static_cast<uint8_t>(i + 1);
  DTBitmap* b = nullptr;
  ASSERT_EQ(dtbitmaputil_createFromImageCopy(img, &b), QVB_OK);
  ASSERT_NE(b->ownedMemory, nullptr);
  EXPECT_EQ(b->plane[0].data, b->ownedMemory);
  EXPECT_EQ(b->plane[0].stride, 16u);
  EXPECT_EQ(std::memcmp(b->plane[0].data, img->buffer->data, 48), 0);
  dtbitmap_destroy(b);
  util_destroyImage(img);

  ASSERT_EQ(util_createImage(nullptr, 4, 4, 0, yuv420p, &img), QVB_OK);
  b = reinterpret_cast<DTBitmap*>(0x80);
  // A yuv420p image can be viewed as a bitmap, as ImageViews shows, but copying it is refused and
  // nulls the output.
  EXPECT_EQ(dtbitmaputil_createFromImageCopy(img, &b), QVB_E_BAD_COLOR_MODE);
  EXPECT_EQ(b, nullptr);
  util_destroyImage(img);
  EXPECT_EQ(dtbitmaputil_createFromImageCopy(nullptr, nullptr), QVB_E_BAD_ARG);
}

TEST(DTBitmap, ImagesOverBitmaps) {
  qvtest::LeakCheck leaks;
  DTBitmap* b = nullptr;
  ASSERT_EQ(dtbitmap_create(17, 9, yuv420p, &b), QVB_OK);
  DTImage* img = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 4, 4, 0, color1, &img), QVB_OK);
  ASSERT_EQ(dtbitmaputil_initImageWithBitmap(b, img), QVB_OK);  // frees the image's own block
  EXPECT_EQ(img->mode, yuv420p);
  EXPECT_EQ(img->width, 17);
  EXPECT_EQ(img->buffer->data, b->plane[0].data);
  EXPECT_EQ(img->buffer->size, 300u);
  // The scanline is the total size divided by the height, 300 / 9 = 33 in whole numbers, and not
  // the luma stride of 20.
  EXPECT_EQ(img->scanline, 300u / 9);
  EXPECT_EQ(img->colorWord1, nullptr);
  EXPECT_TRUE(util_isValidImage(img));
  // Seen back as a bitmap, the view stays inside the block.
  DTBitmap back{};
  // Only plane 0 is compared, because image views pack their rows without padding. They need 17 *
  // 9 + 2 * 9 * 5 = 243 of the 300 bytes, so the chroma planes start earlier than in the bitmap.
  ASSERT_EQ(dtbitmaputil_initFromImage(img, &back), QVB_OK);
  EXPECT_EQ(back.plane[0].data, b->plane[0].data);
  // A second call over the same pixels frees nothing.
  ASSERT_EQ(dtbitmaputil_initImageWithBitmap(b, img), QVB_OK);
  // Left in place, the pointer would be freed once with the image and again by dtbitmap_destroy.
  img->buffer->data = nullptr;  // the pixels are the bitmap's
  util_destroyImage(img);
  dtbitmap_destroy(b);

  // Planes that are not back to back cannot be one image buffer.
  std::vector<uint8_t> y(64), u(16), v(16);
  uint8_t* planes[] = {y.data(), u.data(), v.data()};
  const uint32_t strides[] = {8, 4, 4};
  DTBitmap sep{};
  ASSERT_EQ(dtbitmaputil_initFromDataPlanar(planes, strides, 8, 8, yuv420p, &sep), QVB_OK);
  ASSERT_EQ(util_createImage(nullptr, 4, 4, 0, argb8888, &img), QVB_OK);
  // A copy of the fields, pointers included. Comparing against it shows that a refused call has
  // neither swapped nor released the image's buffer record, but it does not look at the pixels.
  const DTImage before = *img;
  EXPECT_EQ(dtbitmaputil_initImageWithBitmap(&sep, img), QVB_E_BAD_COLOR_MODE);
  EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
  // A bitmap wider than an image may be: refused, the image unchanged.
  ASSERT_EQ(dtbitmap_create(16385, 1, gray8, &b), QVB_OK);
  EXPECT_EQ(dtbitmaputil_initImageWithBitmap(b, img), QVB_E_NOT_READY);
  EXPECT_EQ(std::memcmp(&before, img, sizeof before), 0);
  EXPECT_EQ(dtbitmaputil_initImageWithBitmap(nullptr, img), QVB_E_BAD_ARG);
  EXPECT_EQ(dtbitmaputil_initImageWithBitmap(b, nullptr), QVB_E_BAD_ARG);
  dtbitmap_destroy(b);
  util_destroyImage(img);
}

TEST(DTBitmap, ConvertChoosesByModeAndSize) {
  qvtest::LeakCheck leaks;
  DTBitmap *p = nullptr, *a = nullptr, *tall = nullptr;
  ASSERT_EQ(dtbitmap_create(16, 16, yuv420p, &p), QVB_OK);
  ASSERT_EQ(dtbitmap_create(16, 16, argb8888, &a), QVB_OK);
  ASSERT_EQ(dtbitmap_create(16, 17, yuv420mb, &tall), QVB_OK);
  EXPECT_EQ(dtbitmap_convertBitmap(p, a), QVB_E_BAD_COLOR_MODE);
  EXPECT_EQ(dtbitmap_convertBitmap(p, p), QVB_E_BAD_COLOR_MODE);
  // The modes differ here too, but the expected error is the one for arguments: heights 16 and 17
  // do not match. The two calls before it have equal sizes and fail on the modes, even when source
  // and target are the same bitmap.
  EXPECT_EQ(dtbitmap_convertBitmap(p, tall), QVB_E_BAD_ARG);
  EXPECT_EQ(dtbitmap_convertBitmap(nullptr, p), QVB_E_BAD_ARG);
  EXPECT_EQ(dtbitmap_convertBitmap(p, nullptr), QVB_E_BAD_ARG);
  dtbitmap_destroy(p);
  dtbitmap_destroy(a);
  dtbitmap_destroy(tall);
}

// Each lambda releases what it obtained on every path and returns the result code to the sweep.
// The pointers start as null and dtbitmap_destroy accepts null, so the clean-up needs no test for
// which step failed. The pixel vector is allocated outside, so it is not part of what is swept.
TEST(DTBitmap, ConstructorsSurviveEveryAllocationFailure) {
  std::vector<uint8_t> px(4096);
  qvtest::allocFailSweep([&] {
    DTBitmap* b = nullptr;
    const DRESULT r = dtbitmap_create(33, 17, yuv420mb, &b);
    dtbitmap_destroy(b);
    return r;
  });
  qvtest::allocFailSweep([&] {
    DTBitmap* b = nullptr;
    const DRESULT r = dtbitmap_createFromData(px.data(), 8, 8, 0, argb8888, &b);
    dtbitmap_destroy(b);
    return r;
  });
  qvtest::allocFailSweep([&] {
    uint8_t* planes[] = {px.data(), px.data() + 1024, px.data() + 2048};
    const uint32_t strides[] = {16, 8, 8};
    DTBitmap* b = nullptr;
    const DRESULT r = dtbitmap_createFromDataPlanar(planes, strides, 16, 16, yuv420p, &b);
    // Without b there is nothing to copy and nothing to release, so the lambda can return at once.
    if (r != QVB_OK) return r;
    DTBitmap* c = nullptr;
    const DRESULT r2 = dtbitmaputil_createFromBitmap(b, &c);
    dtbitmap_destroy(c);
    dtbitmap_destroy(b);
    return r2;
  });
  qvtest::allocFailSweep([&] {
    DTImage* img = nullptr;
    DRESULT r = util_createImage(nullptr, 7, 5, 0, rgb565, &img);
    if (r != QVB_OK) return r;
    DTBitmap *v = nullptr, *c = nullptr;
    r = dtbitmap_createFromImage(img, &v);
    // The copy is tried only after the view succeeded, so r keeps the first error while the
    // clean-up below runs in either case.
    if (r == QVB_OK) r = dtbitmaputil_createFromImageCopy(img, &c);
    dtbitmap_destroy(c);
    dtbitmap_destroy(v);
    util_destroyImage(img);
    return r;
  });
}

// For every known mode at random sizes: the minimum byte size equals the sum
// of the tight plane sizes; owned bitmaps hold at least that and their planes
// match the rules; created images hold it too, and for the modes that have an
// image view, the view lies inside the image buffer and maps back exactly.
TEST(DTBitmap, SizesAgreeAcrossModes) {
  qvtest::LeakCheck leaks;
  // The fixed seed makes a failure repeatable with the same standard library, and the trace
  // message below names the mode and size that failed.
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> dim(1, 64);
  for (int mode = 2; mode <= 0xFFFE; ++mode) {
    if (util_getPixelBitSize(mode) == 0) continue;
    DTPlaneDesc planes[4];
    const int n = util_getPlanes(mode, planes);
    for (int round = 0; round < 12; ++round) {
      // The first round is always 1x1, where rounding weighs most: a yuv420mb image of one pixel
      // already needs 512 bytes.
      const int w = round == 0 ? 1 : dim(rng), h = round == 0 ? 1 : dim(rng);
      SCOPED_TRACE(::testing::Message() << "mode 0x" << std::hex << mode << std::dec << " " << w << "x" << h);
      uint64_t tight = 0;
      for (int i = 0; i < n; ++i) {
        const DTSize ps = planes[i].planeSize(w, h);
        // Rows are rounded up to whole bytes, so 17 pixels of 1 bit take 3. The plane rules carry
        // no word rounding, so yuv420sp32 gets it separately on the next line.
        uint64_t row = (uint64_t{planes[i].bits} * ps.width + 7) / 8;
        if (mode == yuv420sp32) row = (row + 3) & ~uint64_t{3};
        tight += row * ps.height;
      }
      const uint32_t minimum = util_calcMinimumByteSize(DTSize{w, h}, mode);
      ASSERT_EQ(minimum, tight);

      DTBitmap* b = nullptr;
      ASSERT_EQ(dtbitmap_create(w, h, mode, &b), QVB_OK);
      ASSERT_EQ(dtbitmap_getPlaneCount(b), n);
      ASSERT_TRUE(dtbitmaputil_isValidBitmap(b));
      // Owned rows are padded to 4 bytes, so the size may exceed the minimum: yuv420p at 17x9
      // takes 300 bytes against 243.
      EXPECT_GE(dtbitmaputil_getByteSize(b), minimum);
      for (int i = 0; i < n; ++i) {
        DTBitmapPlane p{};
        dtbitmap_getPlane(&p, b, i);
        const DTSize ps = planes[i].planeSize(w, h);
        ASSERT_EQ(p.width, ps.width);
        ASSERT_EQ(p.height, ps.height);
        ASSERT_EQ(p.stride % 4, 0u);
        ASSERT_EQ(p.mode, planes[i].mode);
        // The last pixel of the plane lies inside the block.
        const uint8_t* last = dtbitmaputil_getPlaneOffsetAt(b, i, p.width - 1, p.height - 1);
        ASSERT_NE(last, nullptr);
        ASSERT_LT(static_cast<size_t>(last - b->plane[0].data), dtbitmaputil_getByteSize(b));
        // Needed beside the last-pixel check, which for pixels smaller than a byte sees only the
        // start of the last row. Offset plus plane size covers that row to its end.
        ASSERT_LE(static_cast<size_t>(p.data - b->plane[0].data) + dtbitmaputil_getPlaneByteSize(b, i),
                  dtbitmaputil_getByteSize(b));
      }

      DTImage* img = nullptr;
      ASSERT_EQ(util_createImage(nullptr, w, h, 0, mode, &img), QVB_OK);
      ASSERT_GE(img->buffer->size, minimum);
      ASSERT_TRUE(util_isValidImage(img));
      DTBitmap view{};
      const DRESULT r = dtbitmaputil_initFromImage(img, &view);
      bool planarView = false;
      for (int m : kPlanarImageModes) planarView |= m == mode;
      if (n == 1 || planarView) {
        ASSERT_EQ(r, QVB_OK);
        ASSERT_TRUE(dtbitmaputil_isValidBitmap(&view));
        for (int i = 0; i < n; ++i)
          ASSERT_LE(static_cast<size_t>(view.plane[i].data - img->buffer->data) +
                        dtbitmaputil_getPlaneByteSize(&view, i),
                    img->buffer->size);
        if (planarView) {  // packed planes: exactly the minimum size
          ASSERT_EQ(dtbitmaputil_getByteSize(&view), minimum);
          // An empty image on the stack: its buffer has no data, so the call below has no old
          // block to free. It is never destroyed, and the pixels stay with img.
          DTBuffer holder{0, nullptr};
          DTImage back{&holder, 0, 0, 0, 0, nullptr, nullptr};
          ASSERT_EQ(dtbitmaputil_initImageWithBitmap(&view, &back), QVB_OK);
          EXPECT_EQ(back.buffer->data, img->buffer->data);
          EXPECT_EQ(back.buffer->size, minimum);
          // The view of a yuv420sp32 image has the alias yuv420sp, whose
          // image rows are not word-rounded: only the others map back exactly.
          DTBitmap again{};
          EXPECT_EQ(dtbitmaputil_initFromImage(&back, &again), QVB_OK);
          if (mode != yuv420sp32) {
            EXPECT_TRUE(dtbitmaputil_isEqual(&view, &again));
            // isEqual ignores addresses, so the plane arrays are compared as well to prove that
            // the pointers match.
            EXPECT_EQ(std::memcmp(again.plane, view.plane, sizeof view.plane), 0);
          }
        }
      } else {
        ASSERT_EQ(r, QVB_E_BAD_COLOR_MODE);
      }
      util_destroyImage(img);
      dtbitmap_destroy(b);
    }
  }
}

}  // namespace
