// nativeBegin and JNI_OnLoad over the fake JNI environment: which classes
// and fields end up cached when one is missing, that no JNI call is made
// while an exception is pending, that local references are all deleted, and
// the load entry's results. Runs wherever the C++ tests run (armhf too).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "glue/glue_state.h"
#include "glue/natives.h"
#include "platform/android_log.h"
#include "support/fake_jni.h"

namespace {

using namespace qv::glue;
using qvtest::FakeJni;

// Runs the set-up and load entries against fake JNI environments and checks what they leave in the
// process-wide reference slots. A test declares the Java classes, may remove one class or field,
// calls the entry, and then compares the slots with the ids and global references that same
// environment gave out. Slots and log records outlive a single environment, so they are emptied
// before a run whose result depends on them.
constexpr const char* kBitmap = "android/graphics/Bitmap";
constexpr const char* kRect = "android/graphics/Rect";
constexpr const char* kFd = "java/io/FileDescriptor";

void addJavaClasses(FakeJni& jni) {
  jni.addClass(kBitmap, {{"mNativeBitmap", "I"}, {"mWidth", "I"}, {"mHeight", "I"}});
  jni.addClass(kImageInfoClassPath, {{"mNative", "I"},
                                     {"bCorrupt", "Z"},
                                     {"bGif", "Z"},
                                     {"gifFrame", "I"},
                                     {"bOtherDecoder", "Z"},
                                     {"width", "I"},
                                     {"height", "I"},
                                     {"bVideo", "Z"}});
  jni.addClass(kRect, {{"left", "I"}, {"top", "I"}, {"right", "I"}, {"bottom", "I"}});
  // Taken from the constant and not spelled out, because the name differs between host and
  // handset.
  jni.addClass(kFd, {{kFdFieldName, "I"}});
}

// Joins priority and text so that one comparison checks both. In Android logging 4 is info and 6
// is error.
std::vector<std::string> libLog() {
  std::vector<std::string> out;
  for (const auto& r : qvplatform::logRecords())
    if (r.tag == "QuorvexLib") out.push_back(std::to_string(r.priority) + " " + r.text);
  return out;
}

// How far a run got: which classes (and all their fields) hold this
// environment's references afterwards.
struct Cached {
  bool bitmap, info, rect, fd;
};

// Only empties the slots and makes no JNI call, so it does not matter that the environment behind
// the old references is already gone. A slot added to JavaRefs belongs in this list too, or its
// value carries over into the next case.
void clearJavaRefs() {
  JavaRefs& r = javaRefs();
  for (std::atomic<jclass>* c : {&r.bitmapClass, &r.imageInfoClass, &r.rectClass, &r.fdClass}) c->store(nullptr);
  for (std::atomic<jfieldID>* f :
       {&r.bitmapNative, &r.bitmapWidth, &r.bitmapHeight, &r.infoNative, &r.infoCorrupt, &r.infoGif, &r.infoGifFrame,
        &r.infoOtherDecoder, &r.infoWidth, &r.infoHeight, &r.infoVideo, &r.rectLeft, &r.rectTop, &r.rectRight,
        &r.rectBottom, &r.fdDescriptor})
    f->store(nullptr);
}

Cached cachedFrom(FakeJni& jni) {
  JavaRefs& r = javaRefs();
  auto is = [&](const std::atomic<jfieldID>& f, const char* cls, const char* name) {
    // The null test comes first: if fieldOf answers null for a removed field, an empty slot would
    // otherwise count as a match.
    return f.load() != nullptr && f.load() == jni.fieldOf(cls, name);
  };
  // A class counts as cached only when its global reference and all of its fields match, so one
  // missing field turns the whole group false even if others were stored.
  const bool bitmap = r.bitmapClass.load() == jni.globalRefOf(kBitmap) && is(r.bitmapNative, kBitmap, "mNativeBitmap") &&
                      is(r.bitmapWidth, kBitmap, "mWidth") && is(r.bitmapHeight, kBitmap, "mHeight");
  const char* i = kImageInfoClassPath;
  const bool info = r.imageInfoClass.load() == jni.globalRefOf(i) && is(r.infoNative, i, "mNative") &&
                    is(r.infoCorrupt, i, "bCorrupt") && is(r.infoGif, i, "bGif") && is(r.infoGifFrame, i, "gifFrame") &&
                    is(r.infoOtherDecoder, i, "bOtherDecoder") && is(r.infoWidth, i, "width") &&
                    is(r.infoHeight, i, "height") && is(r.infoVideo, i, "bVideo");
  const bool rect = r.rectClass.load() == jni.globalRefOf(kRect) && is(r.rectLeft, kRect, "left") &&
                    is(r.rectTop, kRect, "top") && is(r.rectRight, kRect, "right") && is(r.rectBottom, kRect, "bottom");
  const bool fd = r.fdClass.load() == jni.globalRefOf(kFd) && is(r.fdDescriptor, kFd, kFdFieldName);
  return {bitmap, info, rect, fd};
}

TEST(NativeBegin, MissingClassesAndFieldsEndTheSetUp) {
  struct Case {
    const char* missingClass;
    const char* fieldClass;
    const char* missingField;
    // Null where the text depends on kFdFieldName; the loop then builds it.
    const char* message;
    // The expected flags show the order of the set-up: Bitmap, image info, Rect, FileDescriptor.
    // The first miss ends it, so a missing Rect leaves the first two true and the last two false.
    Cached cached;
  } cases[] = {
      {nullptr, nullptr, nullptr, "4 Quorvex_nativeBegin: setup global ref success", {true, true, true, true}},
      {kBitmap, nullptr, nullptr, "6 Quorvex_nativeBegin: find jclass Bitmap fail", {false, false, false, false}},
      {kImageInfoClassPath, nullptr, nullptr, "6 Quorvex_nativeBegin: find jclass KelmoImage fail",
       {true, false, false, false}},
      {kRect, nullptr, nullptr, "6 Quorvex_nativeBegin: find jclass Rect fail", {true, true, false, false}},
      {kFd, nullptr, nullptr, "6 Quorvex_nativeBegin: find jclass FileDescriptor fail", {true, true, true, false}},
      {nullptr, kBitmap, "mWidth", "6 Quorvex_nativeBegin: find field mWidth fail", {false, false, false, false}},
      {nullptr, kImageInfoClassPath, "bVideo", "6 Quorvex_nativeBegin: find field bVideo fail",
       {true, false, false, false}},
      // The host JDK's FileDescriptor has no "descriptor", the handset's no "fd".
      {nullptr, kFd, kFdFieldName, nullptr, {true, true, true, false}},
  };
  for (const Case& c : cases) {
    // A failed set-up leaves the later slots as they were: they still hold
    // the previous case's ids, which a new fake environment may reuse by
    // address. Each case starts from empty slots.
    clearJavaRefs();
    FakeJni jni;
    addJavaClasses(jni);
    // Removal has to follow addJavaClasses, which declares the complete set.
    if (c.missingClass) jni.removeClass(c.missingClass);
    if (c.missingField) jni.removeField(c.fieldClass, c.missingField);
    qvplatform::clearLog();
    Quorvex_nativeBegin(jni.env(), nullptr);
    const std::string message =
        c.message ? c.message : std::string("6 Quorvex_nativeBegin: find field ") + kFdFieldName + " fail";
    // Compares the whole list, so a second message after the first failure would fail the test as
    // well.
    EXPECT_EQ(libLog(), std::vector<std::string>{message});
    EXPECT_EQ(jni.callsWithPendingException, 0) << message;
    EXPECT_FALSE(jni.pending) << "the exception is cleared: " << message;
    EXPECT_EQ(jni.liveLocalRefs, 0) << message;
    const Cached got = cachedFrom(jni);
    EXPECT_EQ(got.bitmap, c.cached.bitmap) << message;
    EXPECT_EQ(got.info, c.cached.info) << message;
    EXPECT_EQ(got.rect, c.cached.rect) << message;
    EXPECT_EQ(got.fd, c.cached.fd) << message;
  }
}

TEST(NativeBegin, SecondCallReplacesTheReferences) {
  FakeJni first;
  addJavaClasses(first);
  Quorvex_nativeBegin(first.env(), nullptr);
  ASSERT_TRUE(cachedFrom(first).fd);
  // The first environment is still alive here, so the two cannot share addresses, and a match with
  // the second one proves that the slots were replaced.
  FakeJni second;
  addJavaClasses(second);
  Quorvex_nativeBegin(second.env(), nullptr);
  const Cached c = cachedFrom(second);
  EXPECT_TRUE(c.bitmap && c.info && c.rect && c.fd);
  // One global reference for each of the four classes.
  EXPECT_EQ(second.globalRefs, 4);
}

TEST(JniOnLoad, RegistersTheTableOrReportsWhyNot) {
  qvplatform::clearLog();
  FakeJni jni;
  jni.addClass(kLibClassPath, {});
  // 0x10004 is JNI_VERSION_1_4, the version the load entry reports on success.
  EXPECT_EQ(JNI_OnLoad(jni.vm(), nullptr), 0x10004);
  const auto& reg = jni.cls(kLibClassPath)->registered;
  ASSERT_EQ(reg.size(), 63u);
  std::set<std::string> distinct;
  for (const JNINativeMethod& m : reg) {
    EXPECT_NE(m.fnPtr, nullptr) << m.name;
    // Java methods may be overloaded, so a name alone may repeat; only name and signature together
    // must be unique.
    distinct.insert(std::string(m.name) + m.signature);
  }
  EXPECT_EQ(distinct.size(), 63u) << "name and signature pairs are unique";
  EXPECT_EQ(std::string(reg[0].name), "nativeBegin");
  EXPECT_EQ(std::string(reg[62].name), "getQuorvexBitmapHeight");
  EXPECT_EQ(libLog(), std::vector<std::string>{"4 AFTER_VANTU4PLUS"});

  // No class is declared here, so the lookup for the registration fails, and the exception it
  // raises must not stay pending.
  FakeJni noClass;
  EXPECT_EQ(JNI_OnLoad(noClass.vm(), nullptr), -1) << "a failed registration fails the load";
  EXPECT_FALSE(noClass.pending);

  // Drops what the previous load logged, because the check below expects a single record.
  qvplatform::clearLog();
  FakeJni noEnv;
  noEnv.getEnvFails = true;
  EXPECT_EQ(JNI_OnLoad(noEnv.vm(), nullptr), -1);
  EXPECT_EQ(libLog(), std::vector<std::string>{"6 GetEnv failed!"});
}

}  // namespace
