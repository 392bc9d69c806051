// Bench-only natives of BenchOneShot.java: the one-shot load's library work
// made from C++ without the JNI wrapper (the same calls in the same order:
// format, Kivo look-up, session, prefetch off, size, fit into the turned
// box, screen on a caller's buffer, stepped render, row copy into a bitmap
// block, picture information), and the peers: TurboJPEG's 1/2 (or full) decode plus the plain
// bilinear resize that peers pay for. Each answers its time in nanoseconds,
// or -1 on a failure.
#include <jni.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/api/duvo.h"
#include "qvb/api/duvo_kivo.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvberror.h"

namespace {

using Clock = std::chrono::steady_clock;

jlong since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

std::vector<unsigned char> readAll(const char* path) {
  std::vector<unsigned char> bytes;
  if (FILE* f = std::fopen(path, "rb")) {
    unsigned char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  return bytes;
}

// The turned fit of the one-shot load (the glue's arithmetic).
DTSize fitTurned(DTSize s, int bw, int bh) {
  if ((bw / bh >= 1) != (s.width / s.height >= 1)) std::swap(bw, bh);
  if (s.width < bw && s.height < bh) return s;
  const float rw = float(bw) / float(s.width), rh = float(bh) / float(s.height);
  if (rw < rh) return {bw, std::max(1, int(double(float(s.height) * rw) + 0.5))};
  return {std::max(1, int(double(float(s.width) * rh) + 0.5)), bh};
}

// The load's work from C++: RGBA screen, 4 bytes a pixel.
jlong cppLoad(const char* path, int bw, int bh) {
  const auto t0 = Clock::now();
  int32_t type = 0;
  uint32_t has = 0;
  DTKivo* kivo = nullptr;
  DTSession* session = nullptr;
  if (duvo_getImageTypeFromHdrFile(path, &type) != QVB_OK) return -1;
  if (type == DTIMAGEFORMAT_JPEG && duvo_hasKivoFromFile(path, &has) == QVB_OK && has &&
      duvo_getKivoFromFile(path, &kivo) == QVB_OK &&
      duvo_kivoNewSessionWithFile(path, type, kivo, 1, &session) != QVB_OK)
    session = nullptr;
  if (!session && duvo_newSessionWithFile(path, type, &session) != QVB_OK) {
    duvo_destroyKivo(kivo);
    return -1;
  }
  duvo_uthSetPrefetchFlag(session, 0);
  DTSize size{};
  duvo_getSourceImageSize(session, &size);
  const DTSize fit = fitTurned(size, bw, bh);
  DTBuffer buffer{uint32_t(fit.width) * uint32_t(fit.height) * 4u, nullptr};
  buffer.data = static_cast<uint8_t*>(std::malloc(buffer.size));
  DTScreen* screen = nullptr;
  DTIterator* it = nullptr;
  jlong result = -1;
  if (duvo_createScreen(session, fit.width, fit.height, 0x1004, &buffer, &screen) == QVB_OK &&
      duvo_setScreenRotation(screen, DUVO_ROTATE_NONE) == QVB_OK && duvo_renderScreen(screen, &it) == QVB_OK) {
    DRESULT r = it ? QVB_OK : QVB_DONE;
    while (r == QVB_OK) r = duvo_doNextIteration(it);
    duvo_destroyIterator(it);
    DTImage shown{};
    if (r == QVB_DONE && duvo_getScreenImage(screen, &shown) == QVB_OK) {
      const size_t rowBytes = size_t(shown.width) * 4;
      auto* pixels = static_cast<uint8_t*>(std::malloc(rowBytes * shown.height));
      for (int y = 0; y < shown.height; ++y)
        std::memcpy(pixels + y * rowBytes, buffer.data + size_t(y) * shown.scanline, std::min<size_t>(rowBytes, shown.scanline));
      std::free(pixels);
      // The picture information LoadImage hands to its info object.
      DTImageInfo* info = nullptr;
      if (duvo_getSourceImageInfo(session, &info) == QVB_OK) {
        intptr_t v = 0;
        for (int32_t field : {1, 2, 3}) duvo_getImageInfoField(info, field, &v);
        duvo_destroyImageInfo(info);
      }
      result = since(t0);
    }
  }
  duvo_destroyScreen(screen);
  std::free(buffer.data);
  duvo_destroySession(session);
  duvo_destroyKivo(kivo);
  return result;
}

// TurboJPEG decode at 1/scale, then the bilinear resize to ow x oh.
jlong turboLoad(const char* path, int scale, int ow, int oh) {
  const auto t0 = Clock::now();
  std::vector<unsigned char> jpeg = readAll(path);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  jlong result = -1;
  if (tj && tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs) == 0) {
    const int sw = (w + scale - 1) / scale, sh = (h + scale - 1) / scale;
    std::vector<unsigned char> rgba(size_t(sw) * sh * 4), out(size_t(ow) * oh * 4);
    if (tjDecompress2(tj, jpeg.data(), jpeg.size(), rgba.data(), sw, 0, sh, TJPF_RGBA, 0) == 0) {
      qvbench::bilinear4(rgba.data(), sw, sh, out.data(), ow, oh);
      result = since(t0);
    }
  }
  if (tj) tjDestroy(tj);
  return result;
}

struct Utf {
  JNIEnv* env;
  jstring s;
  const char* c;
  Utf(JNIEnv* e, jstring str) : env(e), s(str), c(e->GetStringUTFChars(str, nullptr)) {}
  ~Utf() { env->ReleaseStringUTFChars(s, c); }
};

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_BenchOneShot_cppLoad(JNIEnv* env, jclass, jstring path, jint bw, jint bh) {
  Utf p(env, path);
  return cppLoad(p.c, bw, bh);
}

JNIEXPORT jlong JNICALL Java_BenchOneShot_turboLoad(JNIEnv* env, jclass, jstring path, jint scale, jint ow, jint oh) {
  Utf p(env, path);
  return turboLoad(p.c, scale, ow, oh);
}

// Writes `to`: `from` with a Kivo object for the box. The library's code.
JNIEXPORT jint JNICALL Java_BenchOneShot_addKivo(JNIEnv* env, jclass, jstring from, jstring to, jint bw, jint bh) {
  Utf in(env, from), out(env, to);
  DTKivoOptions* options = nullptr;
  DTKivo* kivo = nullptr;
  DRESULT r = duvo_kivoCreateOptions(&options);
  if (r == QVB_OK) r = duvo_createKivoFromFile(in.c, 1, uint32_t(bw), uint32_t(bh), options, &kivo, nullptr);
  if (r == QVB_OK) r = duvo_addKivoToJpegFile(in.c, out.c, kivo);
  duvo_destroyKivo(kivo);
  duvo_kivoDestroyOptions(options);
  return r;
}

}  // extern "C"
