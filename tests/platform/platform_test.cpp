// The platform stand-ins: the log and its capture file, the mask
// initialiser, native registration, the Skia bitmap with its counters and
// failure knob, and the Java bitmap bridge over the fake JNI environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/GraphicsJNI.h"
#include "platform/SkBitmap.h"
#include "platform/android_log.h"
#include "platform/jni_help.h"
#include "support/fake_jni.h"

namespace {

// Checks the platform layer from the caller's side: what the log calls leave in memory and in the
// capture file, and how bitmaps and native registration behave when they succeed and when they
// fail. The JNI tests build their own FakeJni, make classes, fields or constructors unavailable,
// and then read its counters for leaked local references and for calls made while an exception was
// pending. Log records and the bitmap counters are shared by the whole process, so tests clear the
// log first or compare counts with a baseline taken at their start.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AndroidLog, RecordsAndCaptureFileLines) {
  // The process id keeps test processes that run at the same time from writing to one file.
  const std::string path = testing::TempDir() + "qv_log_capture_" + std::to_string(getpid()) + ".txt";
  // The whole file is compared at the end, so leftover content must not be there when logging
  // starts.
  std::remove(path.c_str());
  setenv("QV_LOG_CAPTURE", path.c_str(), 1);
  unsetenv("QV_LOG_MASK");
  qvplatform::clearLog();
  __android_log_print(ANDROID_LOG_ERROR, "Tag", "a %d\\b\n", 5);
  __android_log_print(ANDROID_LOG_INFO, nullptr, "no tag");
  // Starting from 0x80 shows that the initialiser clears this bit as well as setting others.
  // Without an override the result is 0x1E, which is 0x02 + 0x04 + 0x08 + 0x10.
  unsigned char mask = 0x80;
  EXPECT_EQ(__zynlog_init_mask("Tag", -1, &mask), 0x1E) << "all four levels, 0x80 clear";
  // The override is read at each call, not once per process: 0xFF loses its top bit and gives
  // 0x7F, and the later "4" is taken as it is.
  setenv("QV_LOG_MASK", "0xFF", 1);
  EXPECT_EQ(__zynlog_init_mask(nullptr, -1, &mask), 0x7F) << "the override, 0x80 clear";
  setenv("QV_LOG_MASK", "4", 1);
  EXPECT_EQ(__zynlog_init_mask("T", -1, &mask), 4);
  unsetenv("QV_LOG_MASK");
  unsetenv("QV_LOG_CAPTURE");

  const auto recs = qvplatform::logRecords();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].priority, ANDROID_LOG_ERROR);
  // The record in memory keeps the raw text, with one backslash and a real newline; only the
  // capture file escapes them.
  EXPECT_EQ(recs[0].text, "a 5\\b\n");
  EXPECT_FALSE(recs[1].hasTag);
  const auto inits = qvplatform::maskInitRecords();
  ASSERT_EQ(inits.size(), 3u);
  EXPECT_EQ(inits[0].mask, &mask);
  EXPECT_FALSE(inits[1].hasTag);

  // The capture file holds the mask's address as text, so the expected lines need the same %p
  // formatting.
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<void*>(&mask));
  const std::string a(addr);
  // Fields are separated by tabs and a null tag is written as (null). Backslash and newline are
  // escaped, so a message that ends in a newline still takes one line of the file.
  EXPECT_EQ(readFile(path), "L\t6\tTag\ta 5\\\\b\\n\nL\t4\t(null)\tno tag\nM\tTag\t" + a + "\nM\t(null)\t" + a +
                                "\nM\tT\t" + a + "\n");
  std::remove(path.c_str());
}

TEST(JniHelp, RegistersOrFailsWithTheExceptionCleared) {
  qvtest::FakeJni jni;
  jni.addClass("a/B", {});
  static const JNINativeMethod m[] = {{const_cast<char*>("f"), const_cast<char*>("()V"), nullptr}};
  EXPECT_EQ(jniRegisterNativeMethods(jni.env(), "a/B", m, 1), 0);
  EXPECT_EQ(jni.cls("a/B")->registered.size(), 1u);
  // The class reference that FindClass handed out must have been deleted by the helper.
  EXPECT_EQ(jni.liveLocalRefs, 0);
  qvplatform::clearLog();
  // FindClass fails here and leaves an exception pending, which the helper has to clear before it
  // returns -1.
  EXPECT_EQ(jniRegisterNativeMethods(jni.env(), "a/Missing", m, 1), -1);
  EXPECT_FALSE(jni.pending);
  // The class is found this time, but the fake refuses a negative count, so the failure comes from
  // RegisterNatives.
  EXPECT_EQ(jniRegisterNativeMethods(jni.env(), "a/B", m, -1), -1);
  EXPECT_EQ(jni.callsWithPendingException, 0);
  // The two failing calls leave one record between them.
  EXPECT_EQ(qvplatform::logRecords().size(), 1u);
}

TEST(SkBitmapStandIn, ConfigurationsPixelsAndCounters) {
  // The counters cover the whole process, so the checks below are relative to these values.
  const int bitmaps = qvplatform::liveSkBitmaps(), refs = qvplatform::liveSkPixelRefs();
  struct Case {
    SkBitmap::Config config;
    int w, h, rowBytes;
    // Row size after setConfig. A 3 pixel row needs 3 * 2 = 6 bytes in RGB565 and 3 * 4 = 12 in
    // ARGB8888. A requested 16 is kept as padding, while 8 is too small and becomes 12. The
    // refused case has a valid row of 65536 * 4 = 1 << 18 bytes; times 32768 rows that makes 1 <<
    // 33.
    int expectRow;
    bool allocates;
  } cases[] = {
      {SkBitmap::kRGB565Config, 3, 2, 0, 6, true},     {SkBitmap::kARGB8888Config, 3, 2, 0, 12, true},
      {SkBitmap::kARGB8888Config, 3, 2, 16, 16, true}, {SkBitmap::kARGB8888Config, 3, 2, 8, 12, true},
      {SkBitmap::kNoConfig, 3, 2, 0, 0, false},        {SkBitmap::kRGB565Config, 0, 2, 0, 0, false},
      {SkBitmap::kARGB8888Config, 1 << 16, 1 << 15, 0, 1 << 18, false},  // 8 GiB: refused
  };
  for (const Case& c : cases) {
    SkBitmap b;
    b.setConfig(c.config, c.w, c.h, c.rowBytes);
    EXPECT_EQ(b.rowBytes(), c.expectRow);
    EXPECT_EQ(b.allocPixels(nullptr, nullptr), c.allocates) << c.w << "x" << c.h;
    EXPECT_EQ(b.getPixels() != nullptr, c.allocates);
    EXPECT_EQ(b.pixelRef() != nullptr, c.allocates);
    if (c.allocates) {
      EXPECT_EQ(b.getAddr(0, 0), b.getPixels());
      // One row down and two pixels across: 6 + 2 * 2 = 10 bytes for RGB565, 16 + 2 * 4 = 24 for
      // the padded ARGB8888 case.
      EXPECT_EQ(static_cast<char*>(b.getAddr(2, 1)) - static_cast<char*>(b.getPixels()),
                c.expectRow + 2 * b.bytesPerPixel());
      // Column 3 is the first one outside a width of 3; coordinates out of range give null, not an
      // address in the padding or the next row.
      EXPECT_EQ(b.getAddr(3, 0), nullptr);
      EXPECT_EQ(b.getAddr(0, -1), nullptr);
      // Each pass destroys its bitmap, so the count is one above the baseline in every allocating
      // case and does not add up.
      EXPECT_EQ(qvplatform::liveSkPixelRefs(), refs + 1);
    }
  }
  EXPECT_EQ(qvplatform::liveSkBitmaps(), bitmaps);
  EXPECT_EQ(qvplatform::liveSkPixelRefs(), refs);

  SkBitmap b;
  b.setConfig(SkBitmap::kRGB565Config, 4, 4);
  EXPECT_TRUE(b.isOpaque());
  qvplatform::failPixelAllocations(1);
  EXPECT_FALSE(b.allocPixels());
  EXPECT_TRUE(b.allocPixels()) << "the knob fails only the asked number";
  b.pixelRef()->setImmutable();
  EXPECT_TRUE(b.pixelRef()->isImmutable());
  b.lockPixels();
  b.unlockPixels();
  // Setting null pixels also drops the pixel ref, which the live count below confirms.
  b.setPixels(nullptr, nullptr);
  EXPECT_EQ(b.getPixels(), nullptr);
  EXPECT_EQ(b.pixelRef(), nullptr);
  EXPECT_EQ(qvplatform::liveSkPixelRefs(), refs);
  char external[32];
  b.setPixels(external);
  // RGB565 takes two bytes per pixel, so x = 1 lies two bytes into the caller's buffer.
  EXPECT_EQ(b.getAddr(1, 0), external + 2);
  EXPECT_EQ(b.pixelRef(), nullptr) << "external pixels have no pixel ref";
}

TEST(GraphicsJNIStandIn, NativeBitmapFieldRoundTrip) {
  qvtest::FakeJni jni;
  jni.addClass("android/graphics/Bitmap", {{"mNativeBitmap", "I"}, {"mWidth", "I"}, {"mHeight", "I"}});
  jni.addClass("x/NoField", {});
  jobject javaBitmap = jni.newObject("android/graphics/Bitmap");
  // The fake's field IDs are addresses of its Field entries, and these are also the keys of an
  // object's stored values.
  const jfieldID field = jni.fieldOf("android/graphics/Bitmap", "mNativeBitmap");
  const int registered = qvplatform::registeredNativeBitmaps();

  // A field that was never written reads as 0, which means no bitmap.
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), javaBitmap), nullptr);
  SkBitmap a, b;
  GraphicsJNI::setNativeBitmap(jni.env(), javaBitmap, &a);
  EXPECT_NE(jni.object(javaBitmap).ints[reinterpret_cast<const qvtest::FakeJni::Field*>(field)], 0);
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), javaBitmap), &a);
  GraphicsJNI::setNativeBitmap(jni.env(), javaBitmap, &b);
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), javaBitmap), &b);
  // A pointer wider than 4 bytes does not fit the int field, so an id from a registry is stored
  // instead. Replacing a by b must leave one entry, not two.
  if (sizeof(void*) > 4) EXPECT_EQ(qvplatform::registeredNativeBitmaps(), registered + 1) << "the old id is released";
  GraphicsJNI::setNativeBitmap(jni.env(), javaBitmap, nullptr);
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), javaBitmap), nullptr);
  EXPECT_EQ(qvplatform::registeredNativeBitmaps(), registered);
  if (sizeof(void*) > 4) {
    jni.object(javaBitmap).ints[reinterpret_cast<const qvtest::FakeJni::Field*>(field)] = 12345;
    EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), javaBitmap), nullptr) << "an unknown id is no bitmap";
  }
  // Looking up the field fails on this class and raises an exception; the checks at the end show
  // that it was cleared before the next JNI call.
  jobject other = jni.newObject("x/NoField");
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), other), nullptr);
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), nullptr), nullptr);
  EXPECT_EQ(jni.callsWithPendingException, 0);
  EXPECT_FALSE(jni.pending);
  // Every class reference obtained along the way was deleted; objects made directly through the
  // fake are not counted.
  EXPECT_EQ(jni.liveLocalRefs, 0);
}

TEST(GraphicsJNIStandIn, CreateBitmapTakesTheSkiaBitmapOnlyOnSuccess) {
  qvtest::FakeJni jni;
  jni.addClass("android/graphics/Bitmap", {{"mNativeBitmap", "I"}, {"mWidth", "I"}, {"mHeight", "I"}});
  SkBitmap native;
  native.setConfig(SkBitmap::kRGB565Config, 7, 5);
  jobject made = GraphicsJNI::createBitmap(jni.env(), &native, true, nullptr, -1);
  ASSERT_NE(made, nullptr);
  auto& ints = jni.object(made).ints;
  using Field = qvtest::FakeJni::Field;
  EXPECT_EQ(ints[reinterpret_cast<const Field*>(jni.fieldOf("android/graphics/Bitmap", "mWidth"))], 7);
  EXPECT_EQ(ints[reinterpret_cast<const Field*>(jni.fieldOf("android/graphics/Bitmap", "mHeight"))], 5);
  EXPECT_EQ(GraphicsJNI::getNativeBitmap(jni.env(), made), &native);
  // Detaches the bitmap, which is a local of this test, before it is offered again in the failing
  // calls.
  GraphicsJNI::setNativeBitmap(jni.env(), made, nullptr);
  // The class is still found, but looking up its constructor now fails. Removing the class
  // afterwards makes the earlier step, FindClass, fail.
  jni.cls("android/graphics/Bitmap")->constructible = false;
  EXPECT_EQ(GraphicsJNI::createBitmap(jni.env(), &native, true, nullptr, -1), nullptr);
  jni.removeClass("android/graphics/Bitmap");
  EXPECT_EQ(GraphicsJNI::createBitmap(jni.env(), &native, true, nullptr, -1), nullptr);
  EXPECT_EQ(jni.callsWithPendingException, 0);
  EXPECT_FALSE(jni.pending);
  EXPECT_EQ(jni.liveLocalRefs, 1) << "only the returned bitmap is a live local reference";
}

}  // namespace
