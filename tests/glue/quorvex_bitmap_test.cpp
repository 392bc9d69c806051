// QuorvexBitmap: sizes, reuse, the copy and swap rules, the validity checks,
// the 565 -> 5551 conversion over all 65,536 pixels, the transparent
// borders, the counters and the allocation-failure paths of the object and
// its buffer, and the natives behind the handle table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "glue/natives.h"
#include "glue/quorvex_bitmap.h"
#include "glue/quorvex_glue.h"
#include "platform/android_log.h"
#include "support/alloc_sweep.h"

namespace {

using android::QuorvexBitmap;
using Info = QuorvexBitmap::BitmapInfo;

// The texts logged under QUORVEXBITMAP at debug level since the last clear.
std::vector<std::string> bitmapLog() {
  std::vector<std::string> out;
  for (const auto& r : qvplatform::logRecords())
    if (r.tag == "QUORVEXBITMAP" && r.priority == 3) out.push_back(r.text);
  return out;
}

// Looks for one exact text anywhere in the log, so a test can check a message without fixing what
// else was logged around it.
bool bitmapLogged(const std::string& text) {
  for (const auto& t : bitmapLog())
    if (t == text) return true;
  return false;
}

// Creates a bitmap and destroys it at the end of the scope. It must not be copied, since both
// copies would destroy the same object. Tests pass the raw pointer b where a method takes another
// bitmap.
struct Owned {
  QuorvexBitmap* b = QuorvexBitmap::create();
  ~Owned() { QuorvexBitmap::destroy(b); }
  QuorvexBitmap* operator->() { return b; }
};

// Rows are rounded up to an even byte count: three RGB888 pixels take 9 bytes and get 10, a single
// one takes 3 and gets 4. The buffer is that row size times the height.
TEST(QuorvexBitmap, AllocationSizesAndReuse) {
  struct Case {
    std::uint32_t format;
    int w, h, scanline, bytes;
  } cases[] = {
      {QuorvexBitmap::kRGB565, 3, 2, 6, 12},
      {QuorvexBitmap::kRGB888, 3, 2, 10, 20},  // 9 rounded up to even
      {QuorvexBitmap::kARGB8888, 3, 2, 12, 24},
      {QuorvexBitmap::kRGB888, 1, 1, 4, 4},
  };
  for (const Case& c : cases) {
    Owned b;
    ASSERT_TRUE(b->allocateBitmap(c.format, c.w, c.h));
    const Info i = b->getBitmapInfo();
    EXPECT_EQ(i.scanlineBytes, c.scanline) << std::hex << c.format;
    EXPECT_EQ(i.bufferBytes, c.bytes) << std::hex << c.format;
    EXPECT_EQ(i.pixelFormat, c.format);
    EXPECT_TRUE(QuorvexBitmap::IsBitmapInfoValid(i));
  }
  Owned b;
  ASSERT_TRUE(b->allocateBitmap(QuorvexBitmap::kRGB565, 3, 2));
  std::uint8_t* first = b->getBitmapInfo().buffer;
  // Marks all 12 bytes, so the next call with equal values can be seen to keep both the address
  // and the contents.
  std::memset(first, 0x5A, 12);
  ASSERT_TRUE(b->allocateBitmap(QuorvexBitmap::kRGB565, 3, 2));
  EXPECT_EQ(b->getBitmapInfo().buffer, first) << "same values keep the buffer";
  EXPECT_EQ(first[11], 0x5A) << "and its pixels";
  ASSERT_TRUE(b->allocateBitmap(QuorvexBitmap::kRGB565, 4, 2));
  EXPECT_EQ(b->getBitmapInfo().bufferBytes, 16) << "another width reallocates";
  // The format is valid in each of these calls, so the refusal comes from the zero or negative
  // side alone.
  for (auto [w, h] : {std::pair{0, 2}, std::pair{3, 0}, std::pair{-1, 5}}) {
    qvplatform::clearLog();
    EXPECT_FALSE(b->allocateBitmap(QuorvexBitmap::kRGB565, w, h));
    EXPECT_TRUE(bitmapLogged("allocateBitmap NG - error parameter"));
  }
}

TEST(QuorvexBitmap, OversizeIsRefusedAsAFailedAllocation) {
  // Declared before the bitmap and therefore destroyed after it, so the check runs once the bitmap
  // is gone.
  qvtest::LeakCheck leaks;
  Owned b;
  // Starts with a real buffer, so the empty record further down shows that a refused size also
  // drops the old pixels and does not keep them.
  ASSERT_TRUE(b->allocateBitmap(QuorvexBitmap::kRGB565, 2, 2));
  qvplatform::clearLog();
  // 2^30 pixels of 4 bytes: 4 GiB, which int32 arithmetic would wrap to 0.
  EXPECT_FALSE(b->allocateBitmap(QuorvexBitmap::kARGB8888, 1 << 15, 1 << 15));
  EXPECT_TRUE(bitmapLogged("new buffer NG"));
  const Info i = b->getBitmapInfo();
  EXPECT_EQ(i.buffer, nullptr);
  EXPECT_EQ(i.width, 0);
  EXPECT_EQ(i.bufferBytes, 0);
  // Just above INT32_MAX: (0x7FFFFFFF / 2 + 1) x 1 pixels of 2 bytes.
  EXPECT_FALSE(b->allocateBitmap(QuorvexBitmap::kRGB565, 0x40000000, 1));
}

TEST(QuorvexBitmap, SetBitmapCopyFromAndSwap) {
  std::vector<std::uint8_t> pixels(12);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Owned a, b;
  qvplatform::clearLog();
  // Three 2-byte pixels make a row of 6 and two rows need 12 bytes. The logged numbers are the
  // row, the needed size and the 11 given.
  EXPECT_FALSE(a->setBitmap(QuorvexBitmap::kRGB565, 3, 2, pixels.data(), 11)) << "one byte short";
  EXPECT_TRUE(bitmapLogged("setBitmap NG - buffer bytes error 6 12 11"));
  EXPECT_EQ(a->getBitmapInfo().buffer, nullptr) << "left empty";
  EXPECT_EQ(a->getBitmapInfo().width, 0);
  EXPECT_FALSE(a->setBitmap(0, 3, 2, pixels.data(), 12));
  EXPECT_FALSE(a->setBitmap(QuorvexBitmap::kRGB565, 3, 2, nullptr, 12));
  // The format is logged as eight hex digits. The text (nil) is how glibc prints a null pointer.
  EXPECT_TRUE(bitmapLogged("setBitmap NG - error parameter 00025650 3,2 (nil),12"));

  ASSERT_TRUE(a->setBitmap(QuorvexBitmap::kRGB565, 3, 2, pixels.data(), 12));
  ASSERT_TRUE(b->copyFrom(a.b));
  EXPECT_NE(b->getBitmapInfo().buffer, a->getBitmapInfo().buffer) << "a deep copy";
  EXPECT_EQ(std::memcmp(b->getBitmapInfo().buffer, pixels.data(), 12), 0);
  // Copying onto itself must succeed and keep the pixels; clearing the target first would destroy
  // the source as well.
  EXPECT_TRUE(a->copyFrom(a.b)) << "onto itself";
  EXPECT_EQ(std::memcmp(a->getBitmapInfo().buffer, pixels.data(), 12), 0);
  EXPECT_FALSE(a->copyFrom(nullptr));

  Owned c;
  ASSERT_TRUE(c->allocateBitmap(QuorvexBitmap::kRGB888, 5, 1));
  // Copies of both records, taken before the swap, since the bitmaps themselves change.
  const Info before_a = a->getBitmapInfo(), before_c = c->getBitmapInfo();
  a->swapBitmap(c.b);
  // The addresses have changed sides, so the swap exchanges the buffers with their formats and
  // sizes and copies no pixels.
  EXPECT_EQ(a->getBitmapInfo().buffer, before_c.buffer);
  EXPECT_EQ(a->getBitmapInfo().pixelFormat, QuorvexBitmap::kRGB888);
  EXPECT_EQ(c->getBitmapInfo().buffer, before_a.buffer);
  EXPECT_EQ(c->getBitmapInfo().width, 3);
  // A null partner leaves the bitmap as it was.
  a->swapBitmap(nullptr);
  EXPECT_EQ(a->getBitmapInfo().buffer, before_c.buffer);
}

TEST(QuorvexBitmap, ValidityChecksNameTheFirstFailure) {
  std::uint8_t buf[64] = {};
  // The smallest valid record: 3 pixels of 2 bytes give a row of 6, and 2 rows give 12 bytes. Each
  // case below spoils one value of it. The first two formats differ from kRGB565 only in the fifth
  // hex digit from the right.
  const Info good{QuorvexBitmap::kRGB565, 3, 2, 6, buf, 12};
  struct Case {
    Info info;
    const char* message;
  } cases[] = {
      {{0x15650, 3, 2, 6, buf, 12}, "Invalid pixel format - 00015650"},
      {{0x55650, 3, 2, 6, buf, 12}, "Invalid pixel format - 00055650"},
      {{QuorvexBitmap::kRGB565, 0, 2, 6, buf, 12}, "Invalid size - 0 2"},
      {{QuorvexBitmap::kRGB565, 3, -1, 6, buf, 12}, "Invalid size - 3 -1"},
      {{QuorvexBitmap::kRGB565, 3, 2, 5, buf, 12}, "Invalid scanline bytes - 5  00025650 3"},
      {{QuorvexBitmap::kRGB565, 3, 2, 6, nullptr, 12}, "Invalid buffer."},
      {{QuorvexBitmap::kRGB565, 3, 2, 6, buf, 11}, "Invalid buffer bytes - 11  6 2"},
  };
  EXPECT_TRUE(QuorvexBitmap::IsBitmapInfoValid(good));
  for (const Case& c : cases) {
    qvplatform::clearLog();
    EXPECT_FALSE(QuorvexBitmap::IsBitmapInfoValid(c.info)) << c.message;
    // The whole log must be this one text, so the check stops at its first failure.
    EXPECT_EQ(bitmapLog(), std::vector<std::string>{c.message});
  }
}

// Pixels of a 2-byte bitmap as values.
std::vector<std::uint16_t> pixelsOf(const Info& i) {
  // Steps from row to row by the scanline, so padding never enters the result. The memcpy reads
  // each pixel without asking for an aligned address.
  std::vector<std::uint16_t> out;
  for (int y = 0; y < i.height; ++y)
    for (int x = 0; x < i.width; ++x) {
      std::uint16_t p;
      std::memcpy(&p, i.buffer + y * i.scanlineBytes + x * 2, 2);
      out.push_back(p);
    }
  return out;
}

TEST(QuorvexBitmap, ConversionOfEvery565Pixel) {
  // 65,536 pixels as 256 x 256, with padded destination rows (scanline 600)
  // so that each record's own scanline is used.
  std::vector<std::uint16_t> src(65536);
  // Each pixel's value is its own position, so the loop below can work out the source pixel from
  // the index alone.
  for (std::uint32_t v = 0; v < 65536; ++v) src[v] = static_cast<std::uint16_t>(v);
  // A row holds 512 bytes of pixels and 88 of padding. The 0xEE fill shows any write into that
  // padding.
  std::vector<std::uint8_t> dst(256 * 600, 0xEE);
  const Info in{QuorvexBitmap::kRGB565, 256, 256, 512, reinterpret_cast<std::uint8_t*>(src.data()), 131072};
  Info out{QuorvexBitmap::kRGBA5551, 256, 256, 600, dst.data(), 256 * 600};
  ASSERT_TRUE(QuorvexBitmap::ConvertPixelFormatFromRGB565ToRGBA5551(&in, &out));
  for (std::uint32_t v = 0; v < 65536; ++v) {
    std::uint16_t q;
    // Value 257 sits in row 1, column 1, which is byte 600 + 2 = 602 of the destination.
    std::memcpy(&q, dst.data() + (v / 256) * 600 + (v % 256) * 2, 2);
    const unsigned r5 = v >> 11, g6 = (v >> 5) & 63, b5 = v & 31;
    ASSERT_EQ(q >> 11, r5) << v;               // red stays
    ASSERT_EQ((q >> 6) & 31, g6 >> 1) << v;    // green keeps its top 5 bits
    ASSERT_EQ((q >> 1) & 31, b5) << v;         // blue one bit up
    ASSERT_EQ(q & 1, 1) << v;                  // opaque
  }
  EXPECT_EQ(dst[512], 0xEE) << "row padding untouched";

  // Whole values as a cross-check of the bit fields: blue 0x001F moves up one bit to 0x003E and
  // gains the alpha bit, giving 0x003F.
  struct Named {
    std::uint16_t in, out;
  } named[] = {{0xFFFF, 0xFFFF}, {0x001F, 0x003F}, {0xF800, 0xF801}};
  for (const Named& n : named) {
    std::uint16_t s = n.in, d = 0;
    const Info a{QuorvexBitmap::kRGB565, 1, 1, 2, reinterpret_cast<std::uint8_t*>(&s), 2};
    Info b{QuorvexBitmap::kRGBA5551, 1, 1, 2, reinterpret_cast<std::uint8_t*>(&d), 2};
    ASSERT_TRUE(QuorvexBitmap::ConvertPixelFormatFromRGB565ToRGBA5551(&a, &b));
    EXPECT_EQ(d, n.out) << std::hex << n.in;
  }
}

TEST(QuorvexBitmap, ConversionRefusals) {
  std::uint16_t s[4] = {}, d[4] = {};
  // This and the next record form a valid pair with rows of 4 bytes and 8 bytes in all. The cases
  // replace one side or both, and equal sizes of 0 by 0 are still refused.
  const Info a{QuorvexBitmap::kRGB565, 2, 2, 4, reinterpret_cast<std::uint8_t*>(s), 8};
  const Info b{QuorvexBitmap::kRGBA5551, 2, 2, 4, reinterpret_cast<std::uint8_t*>(d), 8};
  struct Case {
    Info in, out;
    const char* message;
  } cases[] = {
      {{QuorvexBitmap::kRGBA5551, 2, 2, 4, a.buffer, 8}, b, "RGB565ToRGBA5551 pixel format NG - 00025551 00025551"},
      {a, {QuorvexBitmap::kRGB565, 2, 2, 4, b.buffer, 8}, "RGB565ToRGBA5551 pixel format NG - 00025650 00025650"},
      {a, {QuorvexBitmap::kRGBA5551, 1, 2, 4, b.buffer, 8}, "RGB565ToRGBA5551 size NG - 2,2 1,2"},
      {{QuorvexBitmap::kRGB565, 0, 0, 4, a.buffer, 8}, {QuorvexBitmap::kRGBA5551, 0, 0, 4, b.buffer, 8},
       "RGB565ToRGBA5551 size NG - 0,0 0,0"},
      // Buffers the checks of formats and sizes alone would let through.
      {a, {QuorvexBitmap::kRGBA5551, 2, 2, 4, nullptr, 8}, "Invalid buffer."},
      {a, {QuorvexBitmap::kRGBA5551, 2, 2, 4, b.buffer, 7}, "Invalid buffer bytes - 7  4 2"},
      {{QuorvexBitmap::kRGB565, 2, 2, 2, a.buffer, 8}, b, "Invalid scanline bytes - 2  00025650 2"},
  };
  // Not const, because the conversion takes its output record through a non-const pointer.
  for (Case& c : cases) {
    qvplatform::clearLog();
    EXPECT_FALSE(QuorvexBitmap::ConvertPixelFormatFromRGB565ToRGBA5551(&c.in, &c.out)) << c.message;
    EXPECT_TRUE(bitmapLogged(c.message)) << c.message;
  }
  Info out = b;
  EXPECT_FALSE(QuorvexBitmap::ConvertPixelFormatFromRGB565ToRGBA5551(&a, nullptr));
  EXPECT_FALSE(QuorvexBitmap::ConvertPixelFormatFromRGB565ToRGBA5551(nullptr, &out));
}

// Clearing touches only bit 0, the alpha bit of RGBA5551, and leaves the colour bits alone. Sides
// can be combined: top and right share the corner pixel, so five pixels change and not six. With
// all four sides only the centre keeps its alpha.
TEST(QuorvexBitmap, TransparentBordersOnThreeByThree) {
  // Which of the 9 pixels lose their alpha bit, per side bit.
  struct Case {
    std::uint32_t sides;
    const char* cleared;  // row-major, 'x' = alpha cleared
  } cases[] = {
      {0, "........."},
      {QuorvexBitmap::kBorderLeft, "x..x..x.."},
      {QuorvexBitmap::kBorderRight, "..x..x..x"},
      {QuorvexBitmap::kBorderTop, "xxx......"},
      {QuorvexBitmap::kBorderBottom, "......xxx"},
      {15, "xxxx.xxxx"},
      {QuorvexBitmap::kBorderTop | QuorvexBitmap::kBorderRight, "xxx..x..x"},
  };
  for (const Case& c : cases) {
    Owned b;
    ASSERT_TRUE(b->allocateBitmap(QuorvexBitmap::kRGBA5551, 3, 3));
    // The record is a copy but points at the bitmap's own buffer, so reading through it after the
    // call shows the changed pixels.
    Info i = b->getBitmapInfo();
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x) {
        // The final | 1 sets the alpha bit in all nine pixels, so each clearing is visible. The
        // product is cut to 16 bits: the second pixel is 0x10842, cut to 0x0842, and becomes
        // 0x0843. All nine values differ.
        const std::uint16_t p = static_cast<std::uint16_t>(0x8421 * (y * 3 + x + 1) | 1);
        std::memcpy(i.buffer + y * i.scanlineBytes + x * 2, &p, 2);
      }
    const std::vector<std::uint16_t> before = pixelsOf(i);
    ASSERT_TRUE(b->addTransparentBordersForAntiAliasing(c.sides));
    const std::vector<std::uint16_t> after = pixelsOf(i);
    for (int k = 0; k < 9; ++k) {
      const std::uint16_t expect = c.cleared[k] == 'x' ? (before[k] & ~1) : before[k];
      EXPECT_EQ(after[k], expect) << "sides " << c.sides << " pixel " << k;
    }
  }
  // RGB565 has no alpha bit to clear, so the format is refused even though the bitmap is valid.
  Owned rgb;
  ASSERT_TRUE(rgb->allocateBitmap(QuorvexBitmap::kRGB565, 3, 3));
  qvplatform::clearLog();
  EXPECT_FALSE(rgb->addTransparentBordersForAntiAliasing(1));
  EXPECT_TRUE(bitmapLogged("addTransparentBordersForAntiAliasing unsupported pixel format: 00025650"));
  Owned empty;
  EXPECT_FALSE(empty->addTransparentBordersForAntiAliasing(1));
  EXPECT_TRUE(bitmapLogged("addTransparentBordersForAntiAliasing invalid bitmap info"));
}

TEST(QuorvexBitmap, CountersFollowObjectsAndBuffers) {
  // The counters are shared by the whole process, so the test compares against their starting
  // values and not against 0.
  const int count = Quorvex_getBitmapCount();
  const auto bytes = QuorvexBitmap::BitmapBytes.load();
  const int arrays = android::g_newArrayCount.load();
  {
    Owned a;
    EXPECT_EQ(Quorvex_getBitmapCount(), count + 1);
    ASSERT_TRUE(a->allocateBitmap(QuorvexBitmap::kRGB888, 3, 2));
    // Two rows of 10 bytes, so the padding byte of each row is counted too.
    EXPECT_EQ(QuorvexBitmap::BitmapBytes.load(), bytes + 20);
    EXPECT_EQ(android::g_newArrayCount.load(), arrays + 1);
    ASSERT_TRUE(a->allocateBitmap(QuorvexBitmap::kRGB565, 3, 2));
    // The new buffer replaces the old one in the count: 12 bytes above the start, not 32, and
    // still one array.
    EXPECT_EQ(QuorvexBitmap::BitmapBytes.load(), bytes + 12);
    EXPECT_EQ(android::g_newArrayCount.load(), arrays + 1);
  }  // the destructor frees the buffer
  EXPECT_EQ(Quorvex_getBitmapCount(), count);
  EXPECT_EQ(QuorvexBitmap::BitmapBytes.load(), bytes);
  EXPECT_EQ(android::g_newArrayCount.load(), arrays);
}

TEST(QuorvexBitmap, AllocationFailuresOfObjectAndBuffer) {
  const int count = Quorvex_getBitmapCount();
  // Object and buffer through the class.
  qvtest::allocFailSweep([] {
    QuorvexBitmap* b = QuorvexBitmap::create();
    if (!b) return QVB_E_NO_MEMORY;
    const bool ok = b->allocateBitmap(QuorvexBitmap::kRGB565, 7, 3);
    // A failed allocation must leave the bitmap without buffer and width. Anything half kept gives
    // QVB_E_CORRUPT, so it does not pass for a plain allocation failure.
    const bool empty = !ok && b->getBitmapInfo().buffer == nullptr && b->getBitmapInfo().width == 0;
    QuorvexBitmap::destroy(b);
    return ok ? QVB_OK : empty ? QVB_E_NO_MEMORY : QVB_E_CORRUPT;
  });
  // The same through the natives and their handles.
  qvtest::allocFailSweep([] {
    // Cleared in each run, so a message from an earlier one cannot explain a zero handle in this
    // one.
    qvplatform::clearLog();
    const jint h = qv::glue::Quorvex_createQuorvexBitmap(nullptr, nullptr);
    if (h == 0) return bitmapLogged("Quorvex_createBitmap NG") ? QVB_E_NO_MEMORY : QVB_E_CORRUPT;
    qv::glue::Quorvex_destroyQuorvexBitmap(nullptr, nullptr, h);
    return QVB_OK;
  });
  // Back at the starting count: no object outlives either sweep, whichever allocation failed.
  EXPECT_EQ(Quorvex_getBitmapCount(), count);
}

TEST(QuorvexBitmap, NativesAnswerAsForZeroOnStaleHandles) {
  using namespace qv::glue;
  const int newCount = android::g_newCount.load();
  // These natives are called with a null environment and class, so the paths used here must work
  // without either of them.
  const jint a = Quorvex_createQuorvexBitmap(nullptr, nullptr);
  const jint b = Quorvex_createQuorvexBitmap(nullptr, nullptr);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(android::g_newCount.load(), newCount + 2);
  // A new bitmap has no size yet, so a live handle also answers 0 here.
  EXPECT_EQ(Quorvex_getQuorvexBitmapWidth(nullptr, nullptr, a), 0);
  EXPECT_EQ(Quorvex_copyFromQuorvexBitmap(nullptr, nullptr, a, 0), JNI_FALSE);
  Quorvex_destroyQuorvexBitmap(nullptr, nullptr, a);
  Quorvex_destroyQuorvexBitmap(nullptr, nullptr, a);
  EXPECT_EQ(android::g_newCount.load(), newCount + 1) << "the second destroy is a no-op";
  // From here on a is stale. Swap and clear with it must do nothing, and the getter must answer as
  // it does for handle 0.
  Quorvex_swapQuorvexBitmap(nullptr, nullptr, a, b);
  Quorvex_clearQuorvexBitmap(nullptr, nullptr, a);
  EXPECT_EQ(Quorvex_getQuorvexBitmapHeight(nullptr, nullptr, a), 0);
  EXPECT_EQ(Quorvex_copyFromQuorvexBitmap(nullptr, nullptr, b, a), JNI_FALSE);
  // A live handle copies onto itself successfully even though the bitmap has never been given a
  // buffer.
  EXPECT_EQ(Quorvex_copyFromQuorvexBitmap(nullptr, nullptr, b, b), JNI_TRUE);
  Quorvex_destroyQuorvexBitmap(nullptr, nullptr, b);
  EXPECT_EQ(android::g_newCount.load(), newCount);
}

}  // namespace
