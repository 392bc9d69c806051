// The Java-string guard: a failed copy leaves no exception pending, a
// successful one is released exactly once.
#include <gtest/gtest.h>

#include <cstddef>

#include "glue/jni_string.h"

namespace {

// Stands in for a JNI environment with just the three functions the string guard needs, and
// records what the guard does with them. The callbacks capture nothing, so they find their
// StringEnv by stepping back from the address of its env member. The tests set fail before
// building a guard, let the guard go out of scope, then read pending and released.
struct StringEnv {
  JNINativeInterface_ fns{};
  JNIEnv env{};
  bool fail = false;
  bool pending = false;
  int released = 0;
  static StringEnv& of(JNIEnv* e) {
    return *reinterpret_cast<StringEnv*>(reinterpret_cast<char*>(e) - offsetof(StringEnv, env));
  }
  StringEnv() {
    fns.GetStringUTFChars = [](JNIEnv* e, jstring, jboolean*) -> const char* {
      StringEnv& s = of(e);
      if (s.fail) {
        s.pending = true;  // OutOfMemoryError
        return nullptr;
      }
      return "/sdcard/out.jpg";
    };
    fns.ReleaseStringUTFChars = [](JNIEnv* e, jstring, const char*) { ++of(e).released; };
    fns.ExceptionClear = [](JNIEnv* e) { of(e).pending = false; };
    env.functions = &fns;
  }
};

TEST(JavaString, AFailedCopyIsClearedAndAGoodOneReleasedOnce) {
  // Any non-null value will do as a handle, since the fake functions never look at the string.
  jstring text = reinterpret_cast<jstring>(&text);
  {
    StringEnv s;
    { const qv::glue::Utf8 u(&s.env, text); ASSERT_STREQ(u.get(), "/sdcard/out.jpg"); }
    EXPECT_EQ(s.released, 1);
  }
  {
    StringEnv s;
    s.fail = true;
    { const qv::glue::Utf8 u(&s.env, text); EXPECT_EQ(u.get(), nullptr); }
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.released, 0);
  }
  {
    StringEnv s;
    { const qv::glue::Utf8 u(&s.env, nullptr); EXPECT_EQ(u.get(), nullptr); }
    EXPECT_EQ(s.released, 0);
  }
}

}  // namespace
