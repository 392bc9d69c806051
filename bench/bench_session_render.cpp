// Session renders: what a gallery does with a photograph, against libjpeg-turbo in
// the same run.
//
// 1. raw_rgba_<mp>: a raw render at the source size into RGBA (the
//    sequential fast path) against tjDecompress2 to RGBA. Goal: <= 1.0x.
// 2. jpeg_1080p: a 1920 x 1080 q90 JPEG of the 12 MP picture (stretched)
//    through duvo_renderToBuffer, the index built beforehand, against
//    TurboJPEG's 1/2 decode, a bilinear resize and tjCompress2. Goal: <= 1.0x.
// 3. cold_<kind>: the same output from a fresh session on the 24 MP picture
//    (index built inside the render), baseline and progressive: the longest
//    and 99th-percentile step, the step count against the estimate. Goal:
//    longest step under 16 ms.
//
// What is delicate: the timed region of ours and of the peer must hold the
// same work (the files are in memory for both; sessions are opened outside
// the timing except in the cold case).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvf/base/qvberror.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int k12Width = 4000, k12Height = 3000;

DTSession* openBuffer(DTBuffer* buffer) {
  DTSession* s = nullptr;
  if (duvo_newSessionWithBuffer(buffer, 1, &s) != QVB_OK) {
    std::fprintf(stderr, "cannot open the picture\n");
    std::exit(1);
  }
  return s;
}

double rawRender(DTSession* s, int w, int h) {
  DTImage* image = nullptr;
  util_createImage(nullptr, w, h, 0, 0x1004, &image);
  const double t = qvbench::bestOf([&] {
    if (duvo_renderAsRawToBuffer(s, image, 1, nullptr) != QVB_OK) std::fprintf(stderr, "raw render failed\n");
  });
  util_destroyImage(image);
  return t;
}

void coldSteps(const char* name, std::vector<uint8_t> jpeg) {
  DTBuffer buffer{uint32_t(jpeg.size()), jpeg.data()};
  DTSession* s = openBuffer(&buffer);
  DTBuffer* out = nullptr;
  util_createBuffer(8u << 20, &out);
  DTIterator* it = nullptr;
  if (duvo_renderToBuffer(s, out, 8u << 20, 1920, 1080, 1, 1, &it) != QVB_OK) {
    std::fprintf(stderr, "%s: render failed\n", name);
    return;
  }
  uint32_t estimate = 0;
  duvo_estimateIterationCount(it, &estimate);
  std::vector<double> steps;
  DRESULT r;
  do {
    const auto t0 = std::chrono::steady_clock::now();
    r = duvo_doNextIteration(it);
    steps.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  } while (r == QVB_OK);
  duvo_destroyIterator(it);
  std::sort(steps.begin(), steps.end());
  const double p99 = steps[std::min(steps.size() - 1, size_t(double(steps.size()) * 0.99))];
  std::printf("cold_%s result %d steps %zu estimate %u longest %.2f ms p99 %.2f ms total %.1f ms\n", name, r,
              steps.size(), estimate, steps.back(), p99, [&] {
                double sum = 0;
                for (double v : steps) sum += v;
                return sum;
              }());
  util_destroyBuffer(out);
  duvo_destroySession(s);
}

}  // namespace

int main() {
  std::vector<uint8_t> jpeg12 =
      qvbench::libjpegEncode(qvbench::photoRgb(k12Width, k12Height), k12Width, k12Height, 90);
  std::vector<uint8_t> jpeg24 = qvbench::photo24();
  DTBuffer b12{uint32_t(jpeg12.size()), jpeg12.data()};
  DTBuffer b24{uint32_t(jpeg24.size()), jpeg24.data()};
  DTSession* s12 = openBuffer(&b12);
  DTSession* s24 = openBuffer(&b24);

  const double ours12 = rawRender(s12, k12Width, k12Height);
  const double ours24 = rawRender(s24, qvbench::kPhotoWidth, qvbench::kPhotoHeight);

  DTBuffer* out = nullptr;
  util_createBuffer(8u << 20, &out);
  duvo_renderToBuffer(s12, out, 8u << 20, 64, 48, 1, 1, nullptr);  // builds the index
  const double oursJpeg = qvbench::bestOf([&] {
    if (duvo_renderToBuffer(s12, out, 8u << 20, 1920, 1080, 1, 1, nullptr) != QVB_OK)
      std::fprintf(stderr, "jpeg render failed\n");
  });
  std::printf("jpeg_1080p: %u bytes\n", out->size);

#ifdef QV_HAVE_TURBOJPEG
  tjhandle d = tjInitDecompress();
  tjhandle c = tjInitCompress();
  auto tjRaw = [&](const std::vector<uint8_t>& jpeg, int w, int h) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    return qvbench::bestOf([&] {
      tjDecompress2(d, jpeg.data(), (unsigned long)jpeg.size(), rgba.data(), w, 0, h, TJPF_RGBA, TJFLAG_FASTUPSAMPLE);
    });
  };
  const double peer12 = tjRaw(jpeg12, k12Width, k12Height);
  const double peer24 = tjRaw(jpeg24, qvbench::kPhotoWidth, qvbench::kPhotoHeight);
  std::vector<uint8_t> half(size_t(k12Width / 2) * (k12Height / 2) * 4), scaled(size_t(1920) * 1080 * 4);
  const double peerJpeg = qvbench::bestOf([&] {
    tjDecompress2(d, jpeg12.data(), (unsigned long)jpeg12.size(), half.data(), k12Width / 2, 0, k12Height / 2,
                  TJPF_RGBA, 0);
    qvbench::bilinear4(half.data(), k12Width / 2, k12Height / 2, scaled.data(), 1920, 1080);
    unsigned char* dst = nullptr;
    unsigned long size = 0;
    tjCompress2(c, scaled.data(), 1920, 0, 1080, TJPF_RGBA, &dst, &size, TJSAMP_420, 90, 0);
    tjFree(dst);
  });
  tjDestroy(d);
  tjDestroy(c);
  std::printf("raw_rgba_12mp %.1f MP/s, raw_rgba_24mp %.1f MP/s\n", 12.0 / ours12, 24.0 / ours24);
  qvbench::printRatio("raw_rgba_12mp", ours12, peer12);
  qvbench::printRatio("raw_rgba_24mp", ours24, peer24);
  qvbench::printRatio("jpeg_1080p", oursJpeg, peerJpeg);
#else
  std::printf("TurboJPEG not found: ours only: raw 12 MP %.3f ms, 24 MP %.3f ms, 1080p JPEG %.3f ms\n",
              ours12 * 1e3, ours24 * 1e3, oursJpeg * 1e3);
#endif
  util_destroyBuffer(out);
  duvo_destroySession(s12);
  duvo_destroySession(s24);

  coldSteps("baseline", jpeg24);
  coldSteps("progressive",
            qvbench::libjpegEncode(qvbench::photoRgb(qvbench::kPhotoWidth, qvbench::kPhotoHeight),
                                   qvbench::kPhotoWidth, qvbench::kPhotoHeight, 90, true));
  return 0;
}
