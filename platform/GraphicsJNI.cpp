// Java bitmap bridge of the stand-in runtime. On a 64-bit host a Java int
// cannot hold a pointer, so native bitmaps are kept in a small locked table
// and the field holds index + 1; a value that names no live entry reads as
// no bitmap. On a 32-bit target the field is the address itself.
#include "platform/GraphicsJNI.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace {

constexpr bool kPointerFitsInt = sizeof(void*) <= sizeof(jint);

struct BitmapIds {
  std::mutex lock;
  std::vector<SkBitmap*> slots;  // index + 1 is the id; null is free

  jint add(SkBitmap* b) {
    std::lock_guard<std::mutex> g(lock);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) {
        slots[i] = b;
        return static_cast<jint>(i + 1);
      }
    }
    if (slots.size() >= INT32_MAX - 1) return 0;
    slots.push_back(b);
    return static_cast<jint>(slots.size());
  }
  SkBitmap* get(jint id) {
    std::lock_guard<std::mutex> g(lock);
    if (id < 1 || static_cast<std::size_t>(id) > slots.size()) return nullptr;
    return slots[static_cast<std::size_t>(id) - 1];
  }
  void remove(jint id) {
    std::lock_guard<std::mutex> g(lock);
    if (id >= 1 && static_cast<std::size_t>(id) <= slots.size()) slots[static_cast<std::size_t>(id) - 1] = nullptr;
  }
  int count() {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (SkBitmap* b : slots) n += b != nullptr;
    return n;
  }
};

BitmapIds& ids() {
  static BitmapIds t;
  return t;
}

// The field id of Bitmap.mNativeBitmap for this object's class, or null
// (with the lookup's exception cleared).
jfieldID nativeField(JNIEnv* env, jobject bitmap) {
  if (!env || !bitmap) return nullptr;
  jclass clazz = env->GetObjectClass(bitmap);
  if (!clazz) return nullptr;
  jfieldID f = env->GetFieldID(clazz, "mNativeBitmap", "I");
  if (!f) env->ExceptionClear();
  env->DeleteLocalRef(clazz);
  return f;
}

SkBitmap* fromValue(jint v) {
  if (v == 0) return nullptr;
  if constexpr (kPointerFitsInt) return reinterpret_cast<SkBitmap*>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(v)));
  return ids().get(v);
}

}  // namespace

SkBitmap* GraphicsJNI::getNativeBitmap(JNIEnv* env, jobject bitmap) {
  jfieldID f = nativeField(env, bitmap);
  return f ? fromValue(env->GetIntField(bitmap, f)) : nullptr;
}

void GraphicsJNI::setNativeBitmap(JNIEnv* env, jobject bitmap, SkBitmap* native) {
  jfieldID f = nativeField(env, bitmap);
  if (!f) return;
  jint value = 0;
  if constexpr (kPointerFitsInt) {
    value = static_cast<jint>(reinterpret_cast<std::uintptr_t>(native));
  } else {
    if (jint old = env->GetIntField(bitmap, f)) ids().remove(old);
    if (native) value = ids().add(native);
  }
  env->SetIntField(bitmap, f, value);
}

jobject GraphicsJNI::createBitmap(JNIEnv* env, SkBitmap* bitmap, bool, jbyteArray, int) {
  if (!env || !bitmap) return nullptr;
  jclass clazz = env->FindClass("android/graphics/Bitmap");
  if (!clazz) {
    env->ExceptionClear();
    return nullptr;
  }
  jobject result = nullptr;
  jmethodID init = env->GetMethodID(clazz, "<init>", "()V");
  jfieldID w = init ? env->GetFieldID(clazz, "mWidth", "I") : nullptr;
  jfieldID h = w ? env->GetFieldID(clazz, "mHeight", "I") : nullptr;
  if (h) {
    result = env->NewObject(clazz, init);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      result = nullptr;
    }
  } else {
    env->ExceptionClear();
  }
  env->DeleteLocalRef(clazz);
  if (!result) return nullptr;
  env->SetIntField(result, w, bitmap->width());
  env->SetIntField(result, h, bitmap->height());
  setNativeBitmap(env, result, bitmap);
  return result;
}

namespace qvplatform {

int registeredNativeBitmaps() { return kPointerFitsInt ? 0 : ids().count(); }

}  // namespace qvplatform
