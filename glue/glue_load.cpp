// The one-shot loads: LoadImage (path, rendered step by step, cancellable),
// LoadImage2 (path, rendered in one call, upright fit), LoadImageWithStream
// (a Java InputStream) and LoadImageStream (a FileDescriptor), plus Release
// of a kept picture record.
//
// What is hard: the Java bitmap changes only on success. One depth snapshot
// taken at the start decides the screen mode, its bytes per pixel and the
// Skia configuration; the new Skia bitmap and its pixels exist before the
// old native bitmap is released; the copy runs row by row under work_mutex,
// sized by both sides. Every exit goes through handleError, which releases
// the record and marks the info. A cancel leaves the render loop at once
// with 31 (the abort's own result is not a success). A kept record is known
// to Java only as an id of the glue's handle table, so a stale or repeated
// Release does nothing.
#include <pthread.h>

#include "glue/glue_fit.h"
#include "glue/glue_oneshot.h"
#include "glue/handle_table.h"
#include "glue/java_input.h"
#include "glue/natives.h"
#include "platform/GraphicsJNI.h"
#include "qvb/api/duvo_info.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvf/base/qvberror.h"

namespace qv::glue {

namespace {

LogMask g_logMask;

constexpr std::int32_t kInfoFormat = 1, kInfoWidth = 2, kInfoHeight = 3, kInfoFrameCount = 13;

void logError(const char* fmt, DRESULT r) { logMasked(g_logMask, kTagLib, kLogError, fmt, r); }

// The field ids a load needs: those of the bitmap, and of the info when it
// is given. False when nativeBegin did not set them.
bool fieldsReady(jobject info) {
  if (!bitmapFieldsReady()) return false;
  if (!info) return true;
  const JavaRefs& j = javaRefs();
  return field(j.infoNative) && field(j.infoGif) && field(j.infoGifFrame) && field(j.infoOtherDecoder) &&
         field(j.infoWidth) && field(j.infoHeight) && field(j.infoVideo);
}

// The common exit of the loads.
DRESULT handleError(JNIEnv* env, jobject /*thiz*/, jobject info, Image* image, DRESULT result) {
  if (result == QVB_OK) return result;
  if (info) {
    if (jfieldID f = field(javaRefs().infoOtherDecoder)) env->SetBooleanField(info, f, JNI_TRUE);
  }
  deleteImage(image);
  return result;
}

// Prefetch off for JPEG and BMP, then the source size.
DRESULT prefetchAndSize(Image* image) {
  if (image->type == DTIMAGEFORMAT_JPEG || image->type == DTIMAGEFORMAT_BMP) {
    const DRESULT p = duvo_uthSetPrefetchFlag(image->session, 0);
    if (p != QVB_OK) logError("Quorvex_LoadImage:  duvo_uthSetPrefetchFlag %d\n", p);
  }
  DTSize size{};
  const DRESULT r = duvo_getSourceImageSize(image->session, &size);
  if (r != QVB_OK) {
    logError("Quorvex_LoadImage: Can't get Image Size %x\n", r);
    return r;
  }
  image->width = size.width;
  image->height = size.height;
  return QVB_OK;
}

// The screen of the fitted size, turned by the angle.
DRESULT makeScreen(Image* image, DTSize fitted, std::int32_t degree, const DepthConfig& depth) {
  DRESULT r = createScreenInto(image, fitted.width, fitted.height, depth);
  if (r != QVB_OK) {
    logError("Quorvex_LoadImage:  duvo_createScreen %d\n", r);
    return r;
  }
  r = duvo_setScreenRotation(image->screen, rotationCodeOf(degree));
  if (r != QVB_OK) logError("Quorvex_LoadImage: duvo_setScreenRotation failed %d", r);
  return QVB_OK;
}

// The screen's pixels into a new Skia bitmap that replaces the Java
// bitmap's. 6 (nothing changed) when the bitmap cannot be made.
DRESULT install(JNIEnv* env, jobject bitmap, Image* image, const DepthConfig& depth, bool logCopy) {
  DTImage shown{};
  DRESULT r = duvo_getScreenImage(image->screen, &shown);
  if (r != QVB_OK) return r;
  SkBitmap* fresh = newSkiaBitmap(depth, shown.width, shown.height);
  if (!fresh) return QVB_E_NO_MEMORY;
  if (SkBitmap* old = GraphicsJNI::getNativeBitmap(env, bitmap)) {
    old->setPixels(nullptr, nullptr);
    delete old;
  }
  env->SetIntField(bitmap, field(javaRefs().bitmapWidth), shown.width);
  env->SetIntField(bitmap, field(javaRefs().bitmapHeight), shown.height);
  GraphicsJNI::setNativeBitmap(env, bitmap, fresh);
  if (logCopy) logMasked(g_logMask, kTagLib, kLogDebug, "Quorvex_LoadImage: memory copy");
  fresh->lockPixels();
  pthread_mutex_lock(&workMutex());
  copyRows(fresh, image->buffer.data, shown.scanline, shown.height);
  pthread_mutex_unlock(&workMutex());
  fresh->unlockPixels();
  return QVB_OK;
}

// Width, height and GIF frames into the info; a failure is logged.
void writeInfo(JNIEnv* env, jobject info, Image* image) {
  if (!info) return;
  DTImageInfo* ii = nullptr;
  const DRESULT r = duvo_getSourceImageInfo(image->session, &ii);
  if (r != QVB_OK) {
    logError("duvo_getSourceImageInfo failed %d", r);
    return;
  }
  auto read = [ii](std::int32_t id) {
    intptr_t v = 0;
    return duvo_getImageInfoField(ii, id, &v) == QVB_OK ? static_cast<jint>(v) : 0;
  };
  const jint format = read(kInfoFormat);
  const jint frames = format == DTIMAGEFORMAT_GIF ? read(kInfoFrameCount) : 0;
  const JavaRefs& j = javaRefs();
  env->SetIntField(info, field(j.infoWidth), read(kInfoWidth));
  env->SetIntField(info, field(j.infoHeight), read(kInfoHeight));
  env->SetIntField(info, field(j.infoGifFrame), frames);
  env->SetBooleanField(info, field(j.infoGif), frames >= 2 ? JNI_TRUE : JNI_FALSE);
  duvo_destroyImageInfo(ii);
}

// LoadImage's stepped render, polling the cancel flag.
DRESULT renderStepped(Image* image) {
  DTIterator* it = nullptr;
  DRESULT r = duvo_renderScreen(image->screen, &it);
  if (r != QVB_OK) {
    logError("Quorvex_LoadImage: duvo_renderScreen failed %d\n", r);
    return r;
  }
  const DRESULT last = runIterator(it, CancelFlag::kLoadImage);
  if (last != QVB_DONE) {
    logError("Quorvex_LoadImage: duvo_renderScreen not complete %d\n", last);
    return QVB_E_RENDER_UNFINISHED;
  }
  return QVB_OK;
}

DRESULT renderWhole(Image* image) {
  const DRESULT r = duvo_renderScreen(image->screen, nullptr);
  if (r != QVB_OK) logError("Quorvex_LoadImage: duvo_renderScreen failed %d\n", r);
  return r;
}

enum class PathLoad { kStepped, kWhole };

jint loadPath(JNIEnv* env, jobject thiz, jstring path, jint degree, jobject bitmap, jobject info, PathLoad kind) {
  const DepthConfig depth = depthSnapshot();
  const DisplayBox box = displayBox();
  // An earlier request has no effect: the flag is cleared as the call
  // starts, so that an abort while the picture is being opened counts too
  // (it is polled once the session is open, then before every step).
  if (kind == PathLoad::kStepped) clearCancel(CancelFlag::kLoadImage);
  if (!bitmap) return handleError(env, thiz, info, nullptr, QVB_E_BAD_ARG);
  if (!fieldsReady(info)) return QVB_E_NOT_READY;
  if (!displayBoxUsable(box)) return handleError(env, thiz, info, nullptr, QVB_E_BAD_ARG);
  char name[kPathBuffer];
  if (!takePath(env, path, name)) {
    if (kind == PathLoad::kStepped)
      logMasked(g_logMask, kTagLib, kLogError, "Quorvex_LoadImage:  Filename NULL or size too long\n");
    else
      logMasked(g_logMask, kTagLib, kLogError, "Quorvex_LoadImage2:  Filename NULL or size too long\n");
    return handleError(env, thiz, info, nullptr, QVB_E_NOT_SUPPORTED);
  }
  if (info && env->GetBooleanField(info, field(javaRefs().infoVideo)))
    return handleError(env, thiz, info, nullptr, QVB_E_NOT_SUPPORTED);

  Image* image = newImage();
  if (!image) return handleError(env, thiz, info, nullptr, QVB_E_NO_MEMORY);
  const CancelFlag flag = CancelFlag::kLoadImage;
  DRESULT r = openFromPath(name, image, kLoadOpenMessages, g_logMask, kind == PathLoad::kStepped ? &flag : nullptr);
  if (r == QVB_OK) r = prefetchAndSize(image);
  if (r == QVB_OK) {
    const DTSize source{image->width, image->height};
    DTSize fitted;
    if (kind == PathLoad::kStepped) {
      if (isQuarterTurn(degree)) std::swap(image->width, image->height);
      fitted = fitTurnedBox(source, degree, box);
    } else {
      fitted = fitUprightBox(source, degree, box);
    }
    r = makeScreen(image, fitted, degree, depth);
  }
  if (r == QVB_OK) r = kind == PathLoad::kStepped ? renderStepped(image) : renderWhole(image);
  // The record's id is taken before the bitmap changes, so that running
  // out of ids cannot leave a replaced bitmap behind a failed load.
  std::uint32_t id = 0;
  if (r == QVB_OK && info && !(id = handles().add(image, HandleKind::kPicture))) r = QVB_E_NO_MEMORY;
  if (r == QVB_OK) {
    r = install(env, bitmap, image, depth, kind == PathLoad::kStepped);
    if (r != QVB_OK && id) handles().remove(id, HandleKind::kPicture);
  }
  if (r != QVB_OK) return handleError(env, thiz, info, image, r);
  writeInfo(env, info, image);
  if (info) {
    env->SetIntField(info, field(javaRefs().infoNative), static_cast<jint>(id));
  } else {
    deleteImage(image);  // nobody could release it
  }
  return QVB_OK;
}

// LoadImageWithStream and LoadImageStream after the read: the record over
// the bytes, the turned fit, one render, the install; the record is
// released before returning.
jint loadMemory(JNIEnv* env, jobject thiz, JavaInput& input, jint degree, jobject bitmap) {
  const DepthConfig depth = depthSnapshot();
  const DisplayBox box = displayBox();
  if (!displayBoxUsable(box)) return QVB_E_BAD_ARG;
  DTBuffer* buffer = nullptr;
  DRESULT r = input.makeBuffer(&buffer);
  if (r != QVB_OK) {
    logError("Quorvex_LoadImageFromStream:  duvo_createBuffer fail %x\n", r);
    return handleError(env, thiz, nullptr, nullptr, r);
  }
  Image* image = newImage();
  if (!image) return handleError(env, thiz, nullptr, nullptr, QVB_E_NO_MEMORY);
  r = openFromMemory(buffer, image, kLoadOpenMessages, g_logMask, nullptr);
  if (r == QVB_OK) r = prefetchAndSize(image);
  if (r == QVB_OK) {
    const DTSize source{image->width, image->height};
    if (isQuarterTurn(degree)) std::swap(image->width, image->height);
    r = makeScreen(image, fitTurnedBox(source, degree, box), degree, depth);
  }
  if (r == QVB_OK) r = renderWhole(image);
  if (r == QVB_OK) r = install(env, bitmap, image, depth, false);
  if (r != QVB_OK) return handleError(env, thiz, nullptr, image, r);
  deleteImage(image);
  return QVB_OK;
}

enum class JavaSource { kStream, kDescriptor };

// The two whole-input loads: a null argument gives the stream's -1 or 3.
jint loadJavaInput(JNIEnv* env, jobject thiz, JavaSource kind, jobject source, jint degree, jobject bitmap) {
  if (!source || !bitmap) return kind == JavaSource::kStream ? kJavaStreamFailed : QVB_E_BAD_ARG;
  if (!fieldsReady(nullptr)) return QVB_E_NOT_READY;
  JavaInput input;
  const DRESULT r = kind == JavaSource::kStream ? input.readStream(env, source) : input.readDescriptor(env, source);
  if (r != QVB_OK) return r;
  return loadMemory(env, thiz, input, degree, bitmap);
}

}  // namespace

jint Quorvex_LoadImage(JNIEnv* env, jobject thiz, jstring path, jint degree, jobject bitmap, jobject info) {
  return loadPath(env, thiz, path, degree, bitmap, info, PathLoad::kStepped);
}

jint Quorvex_LoadImage2(JNIEnv* env, jobject thiz, jstring path, jint degree, jobject bitmap, jobject info) {
  return loadPath(env, thiz, path, degree, bitmap, info, PathLoad::kWhole);
}

jint Quorvex_LoadImageWithStream(JNIEnv* env, jobject thiz, jobject stream, jint degree, jobject bitmap) {
  return loadJavaInput(env, thiz, JavaSource::kStream, stream, degree, bitmap);
}

jint Quorvex_LoadImageStream(JNIEnv* env, jobject thiz, jobject fd, jint degree, jobject bitmap) {
  return loadJavaInput(env, thiz, JavaSource::kDescriptor, fd, degree, bitmap);
}

void Quorvex_Release(JNIEnv*, jobject, jint handle) {
  if (handle == 0) return;
  deleteImage(static_cast<Image*>(handles().remove(static_cast<std::uint32_t>(handle), HandleKind::kPicture)));
}

}  // namespace qv::glue
