// Baseline sequential decoding of a 24-megapixel 4:2:0 photograph-like
// picture (made at start-up: smooth shapes, texture and noise, encoded at
// quality 90) at 1/1, 1/2, 1/4 and 1/8, next to libjpeg-turbo decoding the
// same file into the same layout: RGBA8888 at the scaled size (TurboJPEG's
// tjDecompress2 without fancy upsampling), and planar YUV (the library's
// row groups delivered to a processor that does nothing, against
// tjDecompressToYUVPlanes). Both sides decode into output buffers made
// before their timed loops. The row delivery's colour conversions of RGB,
// CMYK, YCCK and inverted CMYK files are measured on their own (one 4:4:4:4
// band of 4,000 x 16 samples). A plain timing loop (the two decoders run
// interleaved, median of 15) checks the 1/1 RGBA figure of the benchmark
// library. Ends with one line per case: ratio <case> <ours_ms> <peer_ms>
// <ours/peer> (a time ratio: below 1 is faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "bench/bench_support.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int kW = qvbench::kPhotoWidth, kH = qvbench::kPhotoHeight;

const std::vector<uint8_t>& photo() { return qvbench::photo24(); }

DRESULT planesStart(void* ctx, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t* scale) {
  *scale = *static_cast<uint32_t*>(ctx);
  return QVB_OK;
}
DRESULT planesProcess(void*, QvbScanline* col) {
  benchmark::DoNotOptimize(col->planes.plane[0].data[0]);
  return QVB_OK;
}

// One whole decode through the library; rgba: into an RGBA8888 bitmap of
// the scaled size, else planes only.
bool decodeOurs(uint32_t scale, bool rgba, std::vector<uint8_t>& pixels) {
  const std::vector<uint8_t>& j = photo();
  DTBuffer buf{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&buf, buf.size, &s) != QVB_OK) return false;
  SeqdecJpegContext* ctx = nullptr;
  QvbScanProc* proc = nullptr;
  QvbSeqDecoder* o = nullptr;
  DRESULT r = seqdec_jpeg_baseline_create(s, nullptr, &ctx);
  const uint32_t ow = (kW + scale - 1) / scale, oh = (kH + scale - 1) / scale;
  DTBitmap target;
  if (r == QVB_OK && rgba) {
    if (pixels.size() != size_t(ow) * oh * 4) r = QVB_E_BAD_ARG;  // made by the caller, outside any timing
    if (r == QVB_OK) r = dtbitmaputil_initFromData(pixels.data(), int32_t(ow), int32_t(oh), ow * 4, 0x1004, &target);
    if (r == QVB_OK) r = qvbbitmapscanproc_create(&target, &proc);
  } else if (r == QVB_OK) {
    r = qvbscanproc_create(&scale, [](void*) {}, planesProcess, planesStart, nullptr, &proc);
  }
  if (r == QVB_OK) r = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o);
  uint32_t status = 0;
  if (r == QVB_OK) r = o->decode(o, &status);
  qvbseqdec_destroy(o);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_baseline_destroy(ctx);
  dtstream_destroy(s);
  return r == QVB_OK && status == QVBSEQDEC_STATUS_DONE;
}

// The output buffer of a decode at the scale, prepared (and touched) like
// the peer's before any timing.
std::vector<uint8_t> outputBuffer(uint32_t scale, bool rgba) {
  const uint32_t ow = (kW + scale - 1) / scale, oh = (kH + scale - 1) / scale;
  return std::vector<uint8_t>(rgba ? size_t(ow) * oh * 4 : 0);
}

void ours(benchmark::State& st, uint32_t scale, bool rgba) {
  std::vector<uint8_t> pixels = outputBuffer(scale, rgba);
  photo();
  for (auto _ : st)
    if (!decodeOurs(scale, rgba, pixels)) st.SkipWithError("decode failed");
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}

#ifdef QV_HAVE_TURBOJPEG
void turbo(benchmark::State& st, int scale, bool rgba) {
  const std::vector<uint8_t>& j = photo();
  tjhandle t = tjInitDecompress();
  tjscalingfactor f{1, scale};
  const int ow = TJSCALED(kW, f), oh = TJSCALED(kH, f);
  std::vector<uint8_t> pixels(size_t(ow) * oh * 4);
  std::vector<uint8_t> planes[3];
  unsigned char* pp[3];
  int strides[3];
  for (int c = 0; c < 3; ++c) {
    strides[c] = tjPlaneWidth(c, ow, TJSAMP_420);
    planes[c].resize(size_t(strides[c]) * tjPlaneHeight(c, oh, TJSAMP_420));
    pp[c] = planes[c].data();
  }
  for (auto _ : st) {
    const int r = rgba ? tjDecompress2(t, j.data(), j.size(), pixels.data(), ow, ow * 4, oh, TJPF_RGBA,
                                       TJFLAG_FASTUPSAMPLE)
                       : tjDecompressToYUVPlanes(t, j.data(), j.size(), pp, ow, strides, oh, 0);
    if (r != 0) st.SkipWithError("libjpeg-turbo failed");
  }
  tjDestroy(t);
  st.SetItemsProcessed(st.iterations() * int64_t(kW) * kH);
}
#endif

// The delivery conversion of one band: colour type by the header's
// component count and Adobe transform.
void convertBand(benchmark::State& st, uint32_t components, uint32_t adobe, uint8_t transform) {
  constexpr uint32_t kBandW = 4000;
  qvbjpegHeader h{};
  h.componentCount = components;
  h.adobeFlag = adobe;
  h.adobeTransform = transform;
  QvbScanline* col = nullptr;
  if (qvbscanline_createYuvPlanar(components == 4 ? 0x11111111u : 0x111111u, kBandW, 16, 1, &col) != QVB_OK) {
    st.SkipWithError("collector");
    return;
  }
  std::mt19937 rng(5);
  for (uint32_t c = 0; c < components; ++c)
    for (uint32_t y = 0; y < 16; ++y)
      for (uint32_t x = 0; x < kBandW; ++x) col->planes.plane[c].data[y * col->planes.plane[c].stride + x] = uint8_t(rng());
  uint32_t scale = 1;
  QvbScanProc* proc = nullptr;
  qvbscanproc_create(&scale, [](void*) {}, planesProcess, planesStart, nullptr, &proc);
  for (auto _ : st) seqdecCallScanlineFunction(&h, col, proc);
  st.SetItemsProcessed(st.iterations() * int64_t(kBandW) * 16);
  qvbscanproc_destroy(proc);
  qvbscanline_destroy(col);
}

const int kScales[] = {1, 2, 4, 8};

#ifdef QV_HAVE_TURBOJPEG
// The 1/1 RGBA case without the benchmark library: buffers prepared alike,
// the two decoders interleaved, the median of 15 runs of each, in seconds.
void plainLoop(double* oursSeconds, double* peerSeconds) {
  using Clock = std::chrono::steady_clock;
  const std::vector<uint8_t>& j = photo();
  std::vector<uint8_t> mine = outputBuffer(1, true), theirs(size_t(kW) * kH * 4);
  tjhandle t = tjInitDecompress();
  std::vector<double> a, b;
  for (int i = 0; i < 15; ++i) {
    auto t0 = Clock::now();
    decodeOurs(1, true, mine);
    a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    tjDecompress2(t, j.data(), j.size(), theirs.data(), kW, kW * 4, kH, TJPF_RGBA, TJFLAG_FASTUPSAMPLE);
    b.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  tjDestroy(t);
  std::nth_element(a.begin(), a.begin() + 7, a.end());
  std::nth_element(b.begin(), b.begin() + 7, b.end());
  *oursSeconds = a[7];
  *peerSeconds = b[7];
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int s : kScales) {
    for (bool rgba : {true, false}) {
      const std::string kind = rgba ? "rgba" : "planes";
      benchmark::RegisterBenchmark(("ours/" + kind + "/1:" + std::to_string(s)).c_str(),
                                   [s, rgba](benchmark::State& st) { ours(st, uint32_t(s), rgba); })
          ->Unit(benchmark::kMillisecond);
#ifdef QV_HAVE_TURBOJPEG
      benchmark::RegisterBenchmark(("libjpeg-turbo/" + kind + "/1:" + std::to_string(s)).c_str(),
                                   [s, rgba](benchmark::State& st) { turbo(st, s, rgba); })
          ->Unit(benchmark::kMillisecond);
#endif
    }
  }
  benchmark::RegisterBenchmark("ours/convert/rgb", [](benchmark::State& st) { convertBand(st, 3, 1, 0); });
  benchmark::RegisterBenchmark("ours/convert/cmyk", [](benchmark::State& st) { convertBand(st, 4, 0, 0); });
  benchmark::RegisterBenchmark("ours/convert/ycck", [](benchmark::State& st) { convertBand(st, 4, 1, 2); });
  benchmark::RegisterBenchmark("ours/convert/inverted_cmyk", [](benchmark::State& st) { convertBand(st, 4, 1, 0); });
  std::printf("picture: %dx%d 4:2:0, %zu bytes\n", kW, kH, photo().size());
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
#ifdef QV_HAVE_TURBOJPEG
  double plainOurs = 0, plainPeer = 0;
  plainLoop(&plainOurs, &plainPeer);
  std::printf("\nplain loop, rgba/1:1, interleaved, median of 15: ours %.1f ms, libjpeg-turbo %.1f ms\n",
              plainOurs * 1e3, plainPeer * 1e3);
#endif
  std::printf("\n");
  for (int s : kScales)
    for (const char* kind : {"rgba", "planes"}) {
      const std::string tail = std::string(kind) + "/1:" + std::to_string(s);
      const auto a = rep.seconds.find("ours/" + tail), b = rep.seconds.find("libjpeg-turbo/" + tail);
      if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
      std::printf("ratio %s %.3f %.3f %.3f\n", tail.c_str(), a->second * 1e3, b->second * 1e3, a->second / b->second);
    }
#ifdef QV_HAVE_TURBOJPEG
  std::printf("ratio rgba/1:1/plain_loop %.3f %.3f %.3f\n", plainOurs * 1e3, plainPeer * 1e3, plainOurs / plainPeer);
#endif
  benchmark::Shutdown();
  return 0;
}
