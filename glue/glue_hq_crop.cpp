// The high-quality decodes (DecodeHQImage from a path, DecodeHQImageStream
// from a descriptor) and the three crops (path, descriptor, Java bitmap).
//
// What is hard: each operation builds its own session and screen and must
// release all of it on every exit, including a cancel, which always answers
// 31. The decoded picture replaces the Java bitmap's pixels only when the
// new Skia bitmap is complete and the Java bitmap still has pixels (a
// recycled one is left alone). Crop rectangles and sizes come from Java:
// they are checked before anything is sized from them, in 64 bits, and
// clipped to the picture. A crop of a Java bitmap reads its pixels in
// place, locked, through an image record that owns only an emptied buffer
// record, so that releasing it never frees the bitmap's pixels.
#include <algorithm>

#include "glue/glue_fit.h"
#include "glue/glue_oneshot.h"
#include "glue/java_input.h"
#include "glue/natives.h"
#include "platform/GraphicsJNI.h"
#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_info.h"
#include "qvb/api/duvo_open.h"
#include "qvf/base/qvberror.h"

namespace qv::glue {

namespace {

LogMask g_logMask;

void logError(const char* fmt, DRESULT r) { logMasked(g_logMask, kTagLib, kLogError, fmt, r); }

enum class HqSource { kPath, kDescriptor };

// The high-quality decode on an open session: 31 for a
// cancel, -254 when the picture was decoded (and installed unless the Java
// bitmap was recycled), otherwise the failing call's code.
DRESULT decodeHighQuality(JNIEnv* env, jobject bitmap, Image* image, jint degree, const DepthConfig& depth,
                          CancelFlag flag, HqSource source) {
  DTSize size{};
  DRESULT r = duvo_getSourceImageSize(image->session, &size);
  if (r != QVB_OK) {
    logError("decode_thead: Can't get Image Size %x\n", r);
    return r;
  }
  const DTSize screenSize = highQualityScreen(capHighQuality(size), degree);
  r = createScreenInto(image, screenSize.width, screenSize.height, depth);
  if (r != QVB_OK) {
    logError("decode_thead: duvo_createScreen fail %d", r);
    return r;
  }
  if (consumeCancel(flag)) return QVB_E_RENDER_UNFINISHED;
  r = duvo_setScreenRotation(image->screen, rotationCodeOf(degree));
  if (r != QVB_OK) logError("decode_thead: duvo_setScreenRotation fail %d", r);
  DTIterator* it = nullptr;
  r = duvo_renderScreen(image->screen, &it);
  if (r != QVB_OK) {
    logError("decode_thead: duvo_renderScreen failed %d\n", r);
    return r;
  }
  logMasked(g_logMask, kTagLib, kLogDebug, "**************** start load HQ image ***************");
  const DRESULT last = runIterator(it, flag);
  if (last != QVB_DONE) return last;

  DTImage shown{};
  if ((r = duvo_getScreenImage(image->screen, &shown)) != QVB_OK) return r;
  const std::int32_t w = shown.width > 0 ? shown.width : screenSize.width;
  const std::int32_t h = shown.height > 0 ? shown.height : screenSize.height;
  SkBitmap* fresh = newSkiaBitmap(depth, w, h);
  if (!fresh) return QVB_E_NO_MEMORY;
  copyRows(fresh, image->buffer.data, shown.scanline, h);  // Java cannot see it yet: no lock
  SkBitmap* old = GraphicsJNI::getNativeBitmap(env, bitmap);
  const bool live = old && (old->getPixels() || old->pixelRef());
  if (old) logMasked(g_logMask, kTagLib, kLogDebug, "bitmap pixels from Java %d", live ? 0 : 1);
  if (live) {
    old->setPixels(nullptr, nullptr);
    delete old;
    GraphicsJNI::setNativeBitmap(env, bitmap, fresh);
    env->SetIntField(bitmap, field(javaRefs().bitmapWidth), w);
    env->SetIntField(bitmap, field(javaRefs().bitmapHeight), h);
  } else {
    if (source == HqSource::kDescriptor)
      logMasked(g_logMask, kTagLib, kLogDebug, "Released HQ bitmap because the Java bitmap has been recycled");
    fresh->setPixels(nullptr, nullptr);
    delete fresh;
  }
  return QVB_DONE;
}

// DoCrop's common part: takes over the session and destroys it.
jobject cropToBitmap(JNIEnv* env, DTSession* session, DTSize out, DTRect rect) {
  const DepthConfig depth = depthSnapshot();
  Image work;
  work.session = session;
  jobject result = nullptr;
  const char* failed = nullptr;
  DRESULT r = createScreenInto(&work, out.width, out.height, depth);
  if (r != QVB_OK) failed = "duvo_createScreen";
  if (!failed && (r = duvo_doCrop(session, rect.x, rect.y, rect.width, rect.height)) != QVB_OK) failed = "duvo_doCrop";
  if (!failed && (out.width > rect.width || out.height > rect.height)) {
    const float zoom = static_cast<float>(std::max(out.width, out.height)) /
                       static_cast<float>(std::max(rect.width, rect.height));
    if (zoom != 1.0f && (r = duvo_setZoom(work.screen, zoom)) != QVB_OK) failed = "duvo_setZoom";
  }
  if (!failed && (r = duvo_renderScreen(work.screen, nullptr)) != QVB_OK) failed = "duvo_renderScreen";
  if (failed) {
    logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", failed, r);
  } else {
    DTImage shown{};
    SkBitmap* bm = duvo_getScreenImage(work.screen, &shown) == QVB_OK ? newSkiaBitmap(depth, out.width, out.height)
                                                                       : nullptr;
    if (bm) {
      bm->lockPixels();
      copyRows(bm, work.buffer.data, shown.scanline, out.height);
      bm->unlockPixels();
      result = GraphicsJNI::createBitmap(env, bm, true, nullptr, -1);
      if (!result) delete bm;
    }
  }
  releaseImage(&work);
  return result;
}

// PreCrop: the rectangle and the output size checked, then the crop.
// Takes over the session.
jobject preCrop(JNIEnv* env, jobject rect, DTSession* session, jint width, jint height) {
  const JavaRefs& j = javaRefs();
  const jfieldID fl = field(j.rectLeft), ft = field(j.rectTop), fr = field(j.rectRight), fb = field(j.rectBottom);
  if (!rect || !fl || !ft || !fr || !fb) {
    duvo_destroySession(session);
    return nullptr;
  }
  const jint left = env->GetIntField(rect, fl), top = env->GetIntField(rect, ft);
  const jint right = env->GetIntField(rect, fr), bottom = env->GetIntField(rect, fb);
  if (left < 0 || top < 0 || right <= left || bottom <= top) {
    logMasked(g_logMask, kTagLib, kLogError, "crop rectangle isn't correct");
    duvo_destroySession(session);
    return nullptr;
  }
  // A rectangle reaching past the picture is clipped to it (the crop
  // filter would fill the rest with background); one wholly outside is
  // refused like a bad rectangle.
  DTSize source{};
  const DRESULT sized = duvo_getSourceImageSize(session, &source);
  if (sized != QVB_OK || left >= source.width || top >= source.height) {
    if (sized != QVB_OK) logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_getSourceImageSize", sized);
    else logMasked(g_logMask, kTagLib, kLogError, "crop rectangle isn't correct");
    duvo_destroySession(session);
    return nullptr;
  }
  const DTRect area{left, top, std::min(right, source.width) - left, std::min(bottom, source.height) - top};
  DTSize out = width > 0 && height >= 1 ? DTSize{width, height} : DTSize{area.width, area.height};
  if (out.width > DUVO_SCREEN_SIDE_LIMIT || out.height > DUVO_SCREEN_SIDE_LIMIT) {
    logMasked(g_logMask, kTagLib, kLogError, "crop rectangle isn't correct");
    duvo_destroySession(session);
    return nullptr;
  }
  return cropToBitmap(env, session, out, area);
}

}  // namespace

jint Quorvex_DecodeHQImage(JNIEnv* env, jobject, jobject bitmap, jstring path, jint degree) {
  const CancelFlag flag = CancelFlag::kDecodeHQ;
  clearCancel(flag);
  const DepthConfig depth = depthSnapshot();
  if (!bitmap) return QVB_E_BAD_ARG;
  if (!bitmapFieldsReady()) return QVB_E_NOT_READY;
  char name[kPathBuffer];
  if (!takePath(env, path, name)) {
    logMasked(g_logMask, kTagLib, kLogError, "Quorvex_DecodeHQImage:  Filename NULL or size too long\n");
    return QVB_E_RENDER_UNFINISHED;
  }
  clearCancel(flag);
  Image* image = newImage();
  if (!image) return QVB_E_NO_MEMORY;
  DRESULT r = openFromPath(name, image, kHqOpenMessages, g_logMask, &flag);
  if (r == QVB_OK) r = decodeHighQuality(env, bitmap, image, degree, depth, flag, HqSource::kPath);
  deleteImage(image);
  return r;
}

jint Quorvex_DecodeHQImageStream(JNIEnv* env, jobject, jobject bitmap, jobject fd, jint degree) {
  const CancelFlag flag = CancelFlag::kDecodeHQStream;
  const DepthConfig depth = depthSnapshot();
  if (!bitmap || !fd) return QVB_E_BAD_ARG;
  if (!bitmapFieldsReady()) return QVB_E_NOT_READY;
  JavaInput input;
  DRESULT r = input.readDescriptor(env, fd);
  if (r != QVB_OK) return r;
  DTBuffer* buffer = nullptr;
  if ((r = input.makeBuffer(&buffer)) != QVB_OK) {
    logError("Quorvex_LoadImageFromStream:  duvo_createBuffer fail %x\n", r);
    return r;
  }
  clearCancel(flag);
  Image* image = newImage();
  if (!image) return QVB_E_NO_MEMORY;
  r = openFromMemory(buffer, image, kHqOpenMessages, g_logMask, &flag);
  if (r == QVB_OK) {
    r = decodeHighQuality(env, bitmap, image, degree, depth, flag, HqSource::kDescriptor);
    // After the render began, everything but a finished decode is 31.
    if (r == QVB_DONE) r = QVB_OK;
    else if (image->screen) r = QVB_E_RENDER_UNFINISHED;
  }
  deleteImage(image);
  return r;
}

jobject Quorvex_DoCropByFile(JNIEnv* env, jobject, jstring path, jobject rect, jint width, jint height) {
  if (!path || !rect) return nullptr;
  char name[kPathBuffer];
  if (!takePath(env, path, name)) {
    logMasked(g_logMask, kTagLib, kLogError, "Quorvex_DoCropByFile:  Filename NULL or size too long\n");
    return nullptr;
  }
  std::int32_t type = 0;
  duvo_getImageTypeFromHdrFile(name, &type);  // an unknown format stays 0
  DTSession* session = nullptr;
  const DRESULT r = duvo_newSessionWithFile(name, type, &session);
  if (r != QVB_OK) {
    logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_newSessionWithFile", r);
    return nullptr;
  }
  return preCrop(env, rect, session, width, height);
}

jobject Quorvex_DoCropByFd(JNIEnv* env, jobject, jobject fd, jobject rect, jint width, jint height) {
  if (!fd || !rect) return nullptr;
  JavaInput input;
  if (input.readDescriptor(env, fd) != QVB_OK) return nullptr;
  DTBuffer* buffer = nullptr;
  DRESULT r = input.makeBuffer(&buffer);
  if (r != QVB_OK) {
    logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_createBuffer", r);
    return nullptr;
  }
  std::int32_t type = 0;
  duvo_getImageTypeFromHdrMem(buffer, &type);
  DTSession* session = nullptr;
  if ((r = duvo_newSessionWithBuffer(buffer, type, &session)) != QVB_OK) {
    logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_newSessionWithBuffer", r);
    return nullptr;
  }
  return preCrop(env, rect, session, width, height);
}

jobject Quorvex_DoCropBySource(JNIEnv* env, jobject, jobject source, jobject rect, jint width, jint height) {
  if (!source || !rect) return nullptr;
  SkBitmap* native = GraphicsJNI::getNativeBitmap(env, source);
  if (!native || !native->getPixels()) return nullptr;  // none, or recycled
  std::int32_t mode;
  switch (native->config()) {
    case SkBitmap::kRGB565Config: mode = 0x20; break;
    case SkBitmap::kARGB8888Config: mode = 0x1004; break;
    default: return nullptr;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(native->rowBytes()) * static_cast<std::uint64_t>(native->height());
  if (size == 0 || size > UINT32_MAX) return nullptr;
  native->lockPixels();
  jobject result = nullptr;
  DTBuffer* buffer = nullptr;
  DTImage* image = nullptr;
  DRESULT r = duvo_createBuffer(0, &buffer);
  if (r != QVB_OK) {
    logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_createBuffer", r);
  } else {
    buffer->data = static_cast<std::uint8_t*>(native->getPixels());
    buffer->size = static_cast<std::uint32_t>(size);
    r = duvo_createImage(buffer, native->width(), native->height(), static_cast<std::uint32_t>(native->rowBytes()),
                         mode, &image);
    if (r != QVB_OK) {
      logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_createImage", r);
      image = nullptr;
      buffer->data = nullptr;
      buffer->size = 0;
      duvo_destroyBuffer(buffer);  // the image did not take it
    } else {
      DTSession* session = nullptr;
      r = duvo_newSessionWithRaw(image, &session);
      if (r != QVB_OK) logMasked(g_logMask, kTagLib, kLogError, "%s : fail %d", "duvo_newSessionWithRaw", r);
      else result = preCrop(env, rect, session, width, height);
      // The image owns the buffer record, which must not free the pixels.
      buffer->data = nullptr;
      buffer->size = 0;
      duvo_destroyImage(image);
    }
  }
  native->unlockPixels();
  return result;
}

}  // namespace qv::glue
