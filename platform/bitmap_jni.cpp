// The Java side of the Bitmap stand-in: what a program (the main job's Java
// example) needs to read a bitmap's pixels, as the runtime's Bitmap offers
// it: getRowBytes, getConfigCode and copyPixelsToBuffer into a direct
// buffer. Resolved by name from libqvplatform.so, which the library loads.
#include <jni.h>

#include <cstring>

#include "platform/GraphicsJNI.h"

extern "C" {

JNIEXPORT jint JNICALL Java_android_graphics_Bitmap_getRowBytes(JNIEnv* env, jobject self) {
  SkBitmap* b = GraphicsJNI::getNativeBitmap(env, self);
  return b ? b->rowBytes() : 0;
}

// 4 (RGB 565), 6 (ARGB 8888, bytes R G B A) or 0 without a native bitmap.
JNIEXPORT jint JNICALL Java_android_graphics_Bitmap_getConfigCode(JNIEnv* env, jobject self) {
  SkBitmap* b = GraphicsJNI::getNativeBitmap(env, self);
  return b ? b->config() : 0;
}

// Copies rowBytes x height bytes into a direct buffer; false when the
// bitmap has no pixels or the buffer is not direct or too small.
JNIEXPORT jboolean JNICALL Java_android_graphics_Bitmap_copyPixelsToBuffer(JNIEnv* env, jobject self, jobject dst) {
  SkBitmap* b = GraphicsJNI::getNativeBitmap(env, self);
  if (!b || !b->getPixels() || !dst) return JNI_FALSE;
  void* to = env->GetDirectBufferAddress(dst);
  const jlong capacity = env->GetDirectBufferCapacity(dst);
  if (!to || capacity < 0 || static_cast<std::size_t>(capacity) < b->getSize()) return JNI_FALSE;
  std::memcpy(to, b->getPixels(), b->getSize());
  return JNI_TRUE;
}

}  // extern "C"
