// nativeBegin, nativeRelease and the small configuration natives.
//
// The JNI trap in nativeBegin: a failed FindClass or GetFieldID leaves an
// exception pending, and no further JNI call (not even the next FindClass)
// is legal until it is cleared. Every lookup is therefore checked; a missing
// class or field is cleared, logged, and ends nativeBegin, leaving the later
// references as they were.
//
// work_mutex is statically initialised: nativeBegin does not create it and
// nativeRelease does not destroy it, since re-creating or destroying a mutex
// that another thread may hold is undefined.
#include <array>

#include "glue/glue_log.h"
#include "glue/glue_state.h"
#include "glue/natives.h"

namespace qv::glue {

namespace {

LogMask g_logMask;

struct FieldSpec {
  std::atomic<jfieldID> JavaRefs::*slot;
  const char* name;
  const char* signature;
};

struct ClassSpec {
  std::atomic<jclass> JavaRefs::*slot;
  const char* path;
  const char* shortName;  // as the failure message names it
  std::array<FieldSpec, 8> fields;
  int fieldCount;
};

// In the order of lookup: classes, and the fields of each.
std::array<ClassSpec, 4> classSpecs() {
  return {{
      {&JavaRefs::bitmapClass, "android/graphics/Bitmap", "Bitmap",
       {{{&JavaRefs::bitmapNative, "mNativeBitmap", "I"},
         {&JavaRefs::bitmapWidth, "mWidth", "I"},
         {&JavaRefs::bitmapHeight, "mHeight", "I"}}},
       3},
      {&JavaRefs::imageInfoClass, kImageInfoClassPath, "KelmoImage",
       {{{&JavaRefs::infoNative, "mNative", "I"},
         {&JavaRefs::infoCorrupt, "bCorrupt", "Z"},
         {&JavaRefs::infoGif, "bGif", "Z"},
         {&JavaRefs::infoGifFrame, "gifFrame", "I"},
         {&JavaRefs::infoOtherDecoder, "bOtherDecoder", "Z"},
         {&JavaRefs::infoWidth, "width", "I"},
         {&JavaRefs::infoHeight, "height", "I"},
         {&JavaRefs::infoVideo, "bVideo", "Z"}}},
       8},
      {&JavaRefs::rectClass, "android/graphics/Rect", "Rect",
       {{{&JavaRefs::rectLeft, "left", "I"},
         {&JavaRefs::rectTop, "top", "I"},
         {&JavaRefs::rectRight, "right", "I"},
         {&JavaRefs::rectBottom, "bottom", "I"}}},
       4},
      {&JavaRefs::fdClass, "java/io/FileDescriptor", "FileDescriptor",
       {{{&JavaRefs::fdDescriptor, kFdFieldName, "I"}}},
       1},
  }};
}

// One class and its fields; false (logged, exception cleared) when any is
// missing.
bool cacheClass(JNIEnv* env, JavaRefs& refs, const ClassSpec& spec) {
  jclass local = env->FindClass(spec.path);
  if (!local) {
    env->ExceptionClear();
    logMasked(g_logMask, kTagLib, kLogError, "Quorvex_nativeBegin: find jclass %s fail", spec.shortName);
    return false;
  }
  jclass global = static_cast<jclass>(env->NewGlobalRef(local));
  if (!global) {
    env->ExceptionClear();
    env->DeleteLocalRef(local);
    logMasked(g_logMask, kTagLib, kLogError, "Quorvex_nativeBegin: find jclass %s fail", spec.shortName);
    return false;
  }
  (refs.*spec.slot).store(global, std::memory_order_release);
  bool ok = true;
  for (int i = 0; i < spec.fieldCount && ok; ++i) {
    const FieldSpec& f = spec.fields[static_cast<std::size_t>(i)];
    jfieldID id = env->GetFieldID(local, f.name, f.signature);
    if (!id) {
      env->ExceptionClear();
      logMasked(g_logMask, kTagLib, kLogError, "Quorvex_nativeBegin: find field %s fail", f.name);
      ok = false;
    } else {
      (refs.*f.slot).store(id, std::memory_order_release);
    }
  }
  env->DeleteLocalRef(local);
  return ok;
}

}  // namespace

void Quorvex_nativeBegin(JNIEnv* env, jobject) {
  JavaRefs& refs = javaRefs();
  for (const ClassSpec& spec : classSpecs()) {
    if (!cacheClass(env, refs, spec)) return;
  }
  logMasked(g_logMask, kTagLib, kLogInfo, "Quorvex_nativeBegin: setup global ref success");
}

void Quorvex_nativeRelease(JNIEnv*, jobject) {}

void Quorvex_Reset(JNIEnv*, jobject, jint) {}

void Quorvex_AbortHQDecode(JNIEnv*, jobject) { requestCancel(CancelFlag::kDecodeHQ); }
void Quorvex_AbortLoadImage(JNIEnv*, jobject) { requestCancel(CancelFlag::kLoadImage); }
void Quorvex_AbortHQDecodeStream(JNIEnv*, jobject) { requestCancel(CancelFlag::kDecodeHQStream); }

void Quorvex_OnConfigChange(JNIEnv*, jobject, jint width, jint height) { setDisplayBox(width, height); }

void Quorvex_setDefaultBitmapColorDepth(JNIEnv*, jobject, jint depth) {
  if (!setDepth(depth))
    logMasked(g_logMask, kTagLib, kLogDebug, "[QuorvexIter] set color mode failed. Not support %d", depth);
}

}  // namespace qv::glue
