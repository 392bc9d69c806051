// The UTF-8 characters of a Java string for the length of one call.
//
// GetStringUTFChars answers null with an OutOfMemoryError pending when it
// cannot copy the string; the glue reports that as its own code, so the
// exception is cleared here and never reaches the next JNI call or Java.
#ifndef QV_GLUE_JNI_STRING_H
#define QV_GLUE_JNI_STRING_H

#include <jni.h>

namespace qv::glue {

class Utf8 {
 public:
  Utf8(JNIEnv* env, jstring text) : env_(env), text_(text) {
    if (!text) return;
    chars_ = env->GetStringUTFChars(text, nullptr);
    if (!chars_) env->ExceptionClear();
  }
  ~Utf8() {
    if (chars_) env_->ReleaseStringUTFChars(text_, chars_);
  }
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_ = nullptr;
};

}  // namespace qv::glue

#endif
