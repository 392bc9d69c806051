// The iteration record's natives: decodeBegin and the end of a decode that
// never finished, the accessors and setters, the loads and the stepped
// reads. Each checks its arguments and handle here and leaves the work to
// iteration_load.cpp and iteration_mpo.cpp.
//
// What is hard: the handle. Java may call any method with 0, an id it has
// freed or an id of another kind; each resolves through the handle table
// (0 gives -2, any other id that is no live record -3), the boolean getters
// answer false and getError tells why. Java strings are held for the call
// only and released on every path.
#include "glue/glue_state.h"
#include "glue/iteration_load.h"
#include "glue/iteration_record.h"
#include "glue/jni_string.h"
#include "glue/natives.h"
#include "platform/GraphicsJNI.h"

namespace qv::glue {

namespace {

// Runs `body(record)` for a live record, else answers the handle's code.
template <typename Body>
jint withRecord(jint h, Body&& body) {
  jint code = kIterOk;
  ITEROBJ* record = lookupRecord(h, &code);
  return record ? body(record) : code;
}

template <typename Body>
jboolean flagOf(jint h, Body&& body) {
  jint code = kIterOk;
  const ITEROBJ* record = lookupRecord(h, &code);
  return record && body(record) ? JNI_TRUE : JNI_FALSE;
}

// An MPO picture index: 0 <= index < the record's picture count.
bool validMpoIndex(const ITEROBJ* r, jint index) { return index >= 0 && index < mpoPhotoCount(r); }

}  // namespace

// ---- record life ----

jint Quorvex_decodeBegin(JNIEnv*, jobject) {
  ITEROBJ* record = createIterObj();
  return record ? static_cast<jint>(record->handle) : kStubHandle;
}

jobject Quorvex_decodeEnd(JNIEnv* env, jobject, jint h) {
  jint code = kIterOk;
  ITEROBJ* record = lookupRecord(h, &code);
  if (!record) return nullptr;
  if (record->state != kStateFinished) {
    releaseResource(env, record);
    return nullptr;
  }
  return finishDecodeToBitmap(env, record);
}

// ---- accessors ----

jint Quorvex_getError(JNIEnv*, jobject, jint h) {
  return withRecord(h, [](ITEROBJ* r) { return static_cast<jint>(r->state); });
}
jint Quorvex_getWidth(JNIEnv*, jobject, jint h) {
  return withRecord(h, [](ITEROBJ* r) { return r->width; });
}
jint Quorvex_getHeight(JNIEnv*, jobject, jint h) {
  return withRecord(h, [](ITEROBJ* r) { return r->height; });
}
jint Quorvex_getMPOPhotosCount(JNIEnv*, jobject, jint h) {
  return withRecord(h, [](ITEROBJ* r) { return r->source ? mpoPhotoCount(r) : kIterBadHandle; });
}
jint Quorvex_getMPOType(JNIEnv*, jobject, jint h) {
  jint code = kIterOk;
  const ITEROBJ* record = lookupRecord(h, &code);
  return record ? mpoKind(record) : 0;
}
jint Quorvex_getParallaxValue(JNIEnv*, jobject, jint h, jint index, jboolean flag) {
  jint code = kIterOk;
  const ITEROBJ* record = lookupRecord(h, &code);
  return record ? parallaxValue(record, index, flag != JNI_FALSE) : 0;
}
jboolean Quorvex_isJPSHalfHeight(JNIEnv*, jobject, jint h) {
  return flagOf(h, [](const ITEROBJ* r) { return r->halfHeight; });
}
jboolean Quorvex_isJPSHalfWidth(JNIEnv*, jobject, jint h) {
  return flagOf(h, [](const ITEROBJ* r) { return r->halfWidth; });
}
jboolean Quorvex_isProgressiveJpeg(JNIEnv*, jobject, jint h) {
  return flagOf(h, [](const ITEROBJ* r) { return r->progressive; });
}
jboolean Quorvex_isLoadFromExif(JNIEnv*, jobject, jint h) {
  return flagOf(h, [](const ITEROBJ* r) { return r->loadFromExifFirst; });
}

// ---- setters ----

jint Quorvex_setBitmapColorDepth(JNIEnv*, jobject, jint h, jint depth) {
  if (depth != 16 && depth != 24 && depth != 32) return kIterBadArg;
  return withRecord(h, [depth](ITEROBJ* r) {
    r->colorDepth = depth;
    return kIterOk;
  });
}
jint Quorvex_setDegree(JNIEnv*, jobject, jint h, jint degree) {
  return withRecord(h, [degree](ITEROBJ* r) {
    const auto d = static_cast<std::uint32_t>(degree);
    if (d > 360 || d % 90 != 0) return kIterBadArg;
    r->degree = degree;
    return kIterOk;
  });
}
jint Quorvex_setPreferSize(JNIEnv*, jobject, jint h, jint width, jint height) {
  return withRecord(h, [width, height](ITEROBJ* r) {
    if (width < -1 || height < -1) return kIterBadArg;
    r->preferWidth = width;
    r->preferHeight = height;
    return kIterOk;
  });
}
jint Quorvex_setScaleType(JNIEnv*, jobject, jint h, jint type) {
  return withRecord(h, [type](ITEROBJ* r) {
    if (static_cast<std::uint32_t>(type) > 2) return kIterBadArg;
    r->scaleType = type;
    return kIterOk;
  });
}
jint Quorvex_setLoadFromExifFirst(JNIEnv*, jobject, jint h, jboolean on) {
  return withRecord(h, [on](ITEROBJ* r) {
    r->loadFromExifFirst = on != JNI_FALSE;
    return kIterOk;
  });
}
jint Quorvex_setLoadFromKIVOFirst(JNIEnv*, jobject, jint h, jboolean on) {
  return withRecord(h, [on](ITEROBJ* r) {
    r->loadFromKivoFirst = on != JNI_FALSE;
    return kIterOk;
  });
}
jint Quorvex_setMPOMonoIndex(JNIEnv* env, jobject thiz, jint h, jint index) {
  return Quorvex_setMPOStereoIndexs(env, thiz, h, index, -1);
}
jint Quorvex_setMPOStereoIndexs(JNIEnv*, jobject, jint h, jint first, jint second) {
  return withRecord(h, [first, second](ITEROBJ* r) {
    if (!validMpoIndex(r, first) || (second != -1 && !validMpoIndex(r, second))) return kIterBadArg;
    r->mpoIndex[0] = first;
    r->mpoIndex[1] = second;
    // The list decodes into the record's own images, not the pixel buffer.
    r->usePixelBuffer = 0;
    return kIterOk;
  });
}
jint Quorvex_setJPSDecodePart(JNIEnv*, jobject, jint h, jint part) {
  return withRecord(h, [part](ITEROBJ* r) {
    r->stereoPart = part;
    return kIterOk;
  });
}
void Quorvex_setBufferSize(JNIEnv*, jobject, jint h, jint size) {
  withRecord(h, [size](ITEROBJ* r) {
    if (size >= kMinBufferSize && size <= kMaxBufferSize) r->bufferSize = size;
    return kIterOk;
  });
}
jint Quorvex_setUseQuorvexBitmap(JNIEnv*, jobject, jint h) {
  return withRecord(h, [](ITEROBJ* r) {
    if (r->mpoIndex[0] != -1) return kIterOk;
    // A running decode may be writing into the buffer's pixels.
    if (r->iterator) return kIterBadHandle;
    destroyBitmapImage(r);
    r->bitmap.free();
    r->usePixelBuffer = 1;
    return kIterOk;
  });
}

// ---- loads ----

jint Quorvex_loadFromFilePath(JNIEnv* env, jobject thiz, jint h, jstring path) {
  return Quorvex_loadFromFilePathIteration(env, thiz, h, path, JNI_FALSE);
}
jint Quorvex_loadFromFilePathIteration(JNIEnv* env, jobject, jint h, jstring path, jboolean iterate) {
  if (!path) return kIterBadArg;
  return withRecord(h, [env, path, iterate](ITEROBJ* r) {
    const Utf8 chars(env, path);
    if (!chars.get()) {
      env->ExceptionClear();
      return kIterNoMemory;
    }
    return loadPath(env, r, chars.get(), iterate != JNI_FALSE);
  });
}
jint Quorvex_loadFromFileDescriptor(JNIEnv* env, jobject, jint h, jobject fd, jboolean iterate) {
  if (!fd) return kIterFailed;
  return withRecord(h, [env, fd, iterate](ITEROBJ* r) {
    // A fresh look-up: the iteration natives need nothing from nativeBegin.
    jclass clazz = env->FindClass("java/io/FileDescriptor");
    jfieldID field = clazz ? env->GetFieldID(clazz, kFdFieldName, "I") : nullptr;
    if (clazz) env->DeleteLocalRef(clazz);
    if (!field) {
      env->ExceptionClear();
      return kIterFailed;
    }
    return loadDescriptor(env, r, env->GetIntField(fd, field), iterate != JNI_FALSE);
  });
}
jint Quorvex_loadFromInputStream(JNIEnv* env, jobject, jint h, jobject stream, jboolean iterate) {
  if (!stream) return kIterFailed;
  return withRecord(h, [env, stream, iterate](ITEROBJ* r) { return loadStream(env, r, stream, iterate != JNI_FALSE); });
}
jint Quorvex_loadFromBitmap(JNIEnv* env, jobject, jint h, jobject bitmap, jint width, jint height) {
  if (!bitmap) return kIterFailed;
  return withRecord(h, [env, bitmap, width, height](ITEROBJ* r) {
    SkBitmap* native = GraphicsJNI::getNativeBitmap(env, bitmap);
    return native ? loadBitmap(env, r, native, width, height) : kIterFailed;
  });
}

// ---- stepped reads ----

jint Quorvex_loadFilePathIterate(JNIEnv*, jobject, jint h, jlong budget) {
  return withRecord(h, [budget](ITEROBJ* r) { return stepPathRead(r, budget); });
}
jint Quorvex_loadFDIterate(JNIEnv*, jobject, jint h, jlong budget) {
  return withRecord(h, [budget](ITEROBJ* r) { return stepDescriptorRead(r, budget); });
}
jint Quorvex_loadInputStreamIterate(JNIEnv* env, jobject, jint h, jlong budget) {
  return withRecord(h, [env, budget](ITEROBJ* r) { return stepStreamRead(env, r, budget); });
}

}  // namespace qv::glue
