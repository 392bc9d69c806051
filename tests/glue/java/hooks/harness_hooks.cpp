// Test-build natives of the Java harness (class qvtest.Hooks), linked into
// a test copy of the library: the allocator's failure hook and live count,
// the Skia stand-in's knob and counters, bitmaps made and read from Java,
// recycling, and the glue's stopping points, where an operation waits until
// a second Java thread has done its part.
#include <jni.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "glue/glue_oneshot.h"
#include "glue/handle_table.h"
#include "glue/quorvex_bitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "qvf/osil/oslmem.h"
#include "qvf/base/qvberror.h"
#include "platform/GraphicsJNI.h"
#include "platform/SkBitmap.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

struct Stop {
  std::mutex lock;
  std::condition_variable changed;
  int point = 0;       // armed point, 0 none
  int countdown = 0;   // visits left before the stop
  bool reached = false;
  bool released = false;
};
Stop g_stop;

void onStop(qv::glue::StopPoint point) {
  std::unique_lock<std::mutex> l(g_stop.lock);
  if (g_stop.point != static_cast<int>(point) || g_stop.reached) return;
  if (--g_stop.countdown > 0) return;
  g_stop.reached = true;
  g_stop.changed.notify_all();
  g_stop.changed.wait_for(l, std::chrono::seconds(20), [] { return g_stop.released; });
  g_stop.point = 0;
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_qvtest_Hooks_failAllocation(JNIEnv*, jclass, jint k, jboolean sticky) {
  qv::testhook::failAllocation(static_cast<std::uint32_t>(k), sticky);
}
JNIEXPORT jboolean JNICALL Java_qvtest_Hooks_allocationFailed(JNIEnv*, jclass) {
  return qv::testhook::allocationFailed() ? JNI_TRUE : JNI_FALSE;
}
JNIEXPORT jlong JNICALL Java_qvtest_Hooks_liveBlocks(JNIEnv*, jclass) { return qv::testhook::liveBlocks(); }
JNIEXPORT void JNICALL Java_qvtest_Hooks_failPixelAllocations(JNIEnv*, jclass, jint n) {
  qvplatform::failPixelAllocations(n);
}
JNIEXPORT jint JNICALL Java_qvtest_Hooks_liveSkBitmaps(JNIEnv*, jclass) { return qvplatform::liveSkBitmaps(); }
JNIEXPORT jint JNICALL Java_qvtest_Hooks_liveSkPixelRefs(JNIEnv*, jclass) { return qvplatform::liveSkPixelRefs(); }

// The native bitmap's configuration, row bytes and pixels (null without).
JNIEXPORT jint JNICALL Java_qvtest_Hooks_config(JNIEnv* env, jclass, jobject bitmap) {
  SkBitmap* b = GraphicsJNI::getNativeBitmap(env, bitmap);
  return b ? b->config() : -1;
}
JNIEXPORT jint JNICALL Java_qvtest_Hooks_rowBytes(JNIEnv* env, jclass, jobject bitmap) {
  SkBitmap* b = GraphicsJNI::getNativeBitmap(env, bitmap);
  return b ? b->rowBytes() : -1;
}
JNIEXPORT jbyteArray JNICALL Java_qvtest_Hooks_pixels(JNIEnv* env, jclass, jobject bitmap) {
  SkBitmap* b = GraphicsJNI::getNativeBitmap(env, bitmap);
  if (!b || !b->getPixels()) return nullptr;
  const jsize n = static_cast<jsize>(b->getSize());
  jbyteArray a = env->NewByteArray(n);
  if (a) env->SetByteArrayRegion(a, 0, n, static_cast<const jbyte*>(b->getPixels()));
  return a;
}
// Gives a Java bitmap a native one of the configuration and row bytes,
// filled from `bytes` (rowBytes x height); the old one is deleted.
JNIEXPORT void JNICALL Java_qvtest_Hooks_setBitmap(JNIEnv* env, jclass, jobject bitmap, jint config, jint width,
                                                   jint height, jint rowBytes, jbyteArray bytes) {
  if (SkBitmap* old = GraphicsJNI::getNativeBitmap(env, bitmap)) delete old;
  GraphicsJNI::setNativeBitmap(env, bitmap, nullptr);
  auto* b = new SkBitmap();
  b->setConfig(static_cast<SkBitmap::Config>(config), width, height, rowBytes);
  if (!b->allocPixels()) {
    delete b;
    return;
  }
  const jsize n = env->GetArrayLength(bytes);
  if (static_cast<std::size_t>(n) == b->getSize())
    env->GetByteArrayRegion(bytes, 0, n, static_cast<jbyte*>(b->getPixels()));
  GraphicsJNI::setNativeBitmap(env, bitmap, b);
}
// Drops the pixels of the native bitmap (what the runtime's recycle does).
JNIEXPORT void JNICALL Java_qvtest_Hooks_recycle(JNIEnv* env, jclass, jobject bitmap) {
  if (SkBitmap* b = GraphicsJNI::getNativeBitmap(env, bitmap)) b->setPixels(nullptr, nullptr);
}
// Deletes the native bitmap and clears the field (the end of a Java bitmap).
JNIEXPORT void JNICALL Java_qvtest_Hooks_dispose(JNIEnv* env, jclass, jobject bitmap) {
  if (SkBitmap* b = GraphicsJNI::getNativeBitmap(env, bitmap)) delete b;
  GraphicsJNI::setNativeBitmap(env, bitmap, nullptr);
}

// Writes `to`: the JPEG `from` with a Kivo object made for the box (the
// library's default options). The code of the first failing call.
JNIEXPORT jint JNICALL Java_qvtest_Hooks_addKivo(JNIEnv* env, jclass, jstring from, jstring to, jint boxW, jint boxH) {
  const char* in = env->GetStringUTFChars(from, nullptr);
  const char* out = env->GetStringUTFChars(to, nullptr);
  DTKivoOptions* options = nullptr;
  DTKivo* kivo = nullptr;
  DRESULT r = duvo_kivoCreateOptions(&options);
  if (r == QVB_OK)
    r = duvo_createKivoFromFile(in, 1, static_cast<std::uint32_t>(boxW), static_cast<std::uint32_t>(boxH), options,
                                &kivo, nullptr);
  if (r == QVB_OK) r = duvo_addKivoToJpegFile(in, out, kivo);
  duvo_destroyKivo(kivo);
  duvo_kivoDestroyOptions(options);
  env->ReleaseStringUTFChars(from, in);
  env->ReleaseStringUTFChars(to, out);
  return r;
}

// Arms a stop at the `visit`-th visit of a point (1 opened, 2 render step).
JNIEXPORT void JNICALL Java_qvtest_Hooks_armStop(JNIEnv*, jclass, jint point, jint visit) {
  std::lock_guard<std::mutex> l(g_stop.lock);
  g_stop.point = point;
  g_stop.countdown = visit;
  g_stop.reached = false;
  g_stop.released = false;
  qv::glue::setStopHook(&onStop);
}
// Waits until the operation stands at the armed point.
JNIEXPORT jboolean JNICALL Java_qvtest_Hooks_awaitStop(JNIEnv*, jclass, jint timeoutMs) {
  std::unique_lock<std::mutex> l(g_stop.lock);
  return g_stop.changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [] { return g_stop.reached; }) ? JNI_TRUE
                                                                                                         : JNI_FALSE;
}
JNIEXPORT void JNICALL Java_qvtest_Hooks_releaseStop(JNIEnv*, jclass) {
  std::lock_guard<std::mutex> l(g_stop.lock);
  g_stop.released = true;
  g_stop.point = 0;
  g_stop.changed.notify_all();
}

// The pixels of a QuorvexBitmap, its rows packed (width x bytes per pixel
// each); null for a handle that names no object or an empty one.
JNIEXPORT jbyteArray JNICALL Java_qvtest_Hooks_quorvexPixels(JNIEnv* env, jclass, jint h) {
  auto* b = static_cast<android::QuorvexBitmap*>(
      qv::glue::handles().get(static_cast<std::uint32_t>(h), qv::glue::HandleKind::kQuorvexBitmap));
  if (!b) return nullptr;
  const android::QuorvexBitmap::BitmapInfo info = b->getBitmapInfo();
  const std::size_t row =
      static_cast<std::size_t>(info.width) * android::QuorvexBitmap::bytesPerPixel(info.pixelFormat);
  if (!info.buffer || row == 0 || info.height <= 0) return nullptr;
  jbyteArray a = env->NewByteArray(static_cast<jsize>(row * static_cast<std::size_t>(info.height)));
  for (int y = 0; a && y < info.height; ++y)
    env->SetByteArrayRegion(a, static_cast<jsize>(row * y), static_cast<jsize>(row),
                            reinterpret_cast<const jbyte*>(info.buffer + static_cast<std::size_t>(y) * info.scanlineBytes));
  return a;
}
JNIEXPORT jint JNICALL Java_qvtest_Hooks_quorvexBytesPerPixel(JNIEnv*, jclass, jint h) {
  auto* b = static_cast<android::QuorvexBitmap*>(
      qv::glue::handles().get(static_cast<std::uint32_t>(h), qv::glue::HandleKind::kQuorvexBitmap));
  return b ? android::QuorvexBitmap::bytesPerPixel(b->getBitmapInfo().pixelFormat) : -1;
}

// Writes `to`: an MPO file of the JPEG files `from` through the library's
// MPO writer (the first picture the base of a disparity list). The code of
// the first failing call.
JNIEXPORT jint JNICALL Java_qvtest_Hooks_writeMpo(JNIEnv* env, jclass, jobjectArray from, jstring to) {
  const jsize n = env->GetArrayLength(from);
  std::vector<std::vector<std::uint8_t>> pictures(static_cast<std::size_t>(n));
  for (jsize k = 0; k < n; ++k) {
    auto* name = static_cast<jstring>(env->GetObjectArrayElement(from, k));
    const char* path = env->GetStringUTFChars(name, nullptr);
    if (std::FILE* f = std::fopen(path, "rb")) {
      std::uint8_t chunk[4096];
      for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        pictures[static_cast<std::size_t>(k)].insert(pictures[static_cast<std::size_t>(k)].end(), chunk, chunk + got);
      std::fclose(f);
    }
    env->ReleaseStringUTFChars(name, path);
    env->DeleteLocalRef(name);
  }
  DTMpoSession* mpo = nullptr;
  DRESULT r = dtmposession_create(&mpo);
  std::vector<DTBuffer> buffers(pictures.size());
  std::vector<DTStream*> streams(pictures.size(), nullptr);
  for (std::size_t k = 0; r == QVB_OK && k < pictures.size(); ++k) {
    buffers[k] = DTBuffer{static_cast<std::uint32_t>(pictures[k].size()), pictures[k].data()};
    r = dtstream_createBufferStream(&buffers[k], buffers[k].size, &streams[k]);
    if (r == QVB_OK) r = dtmposession_addSourceStream(mpo, streams[k]);
    if (r == QVB_OK)
      r = dtmposession_setIndividualImageAttribute(mpo, static_cast<std::uint32_t>(k), k == 0 ? 0x20020002u : 0x00020002u);
  }
  DTBuffer out{0, nullptr};
  DTStream* os = nullptr;
  if (r == QVB_OK) r = dtstream_createBufferStream(&out, 0, &os);
  if (r == QVB_OK) r = dtmposession_finalize(mpo, os, nullptr);
  std::uint32_t end = 0;
  if (r == QVB_OK) r = dtstream_tell(os, &end);
  if (r == QVB_OK) {
    const char* path = env->GetStringUTFChars(to, nullptr);
    std::FILE* f = std::fopen(path, "wb");
    if (!f || std::fwrite(out.data, 1, end, f) != end) r = QVB_E_FILE_WRITE;
    if (f && std::fclose(f) != 0) r = QVB_E_FILE_WRITE;
    env->ReleaseStringUTFChars(to, path);
  }
  dtstream_destroy(os);
  oslmem_free(out.data);
  dtmposession_destroy(mpo);
  for (DTStream* s : streams) dtstream_destroy(s);
  return r;
}

}  // extern "C"
