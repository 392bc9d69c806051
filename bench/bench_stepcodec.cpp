// The stepped decode and encode of the Java glue, against libjpeg-turbo in
// the same run.
//
// 1. decode_24mp_b<8|16>: the 24 MP photograph decoded stepwise into a
//    2592 x 1592 bitmap with decodeIterate at budgets of 8 and 16 ms: the
//    number of calls, the overshoot of a call past its budget (p50, p99),
//    the longest library step (goal under 16 ms, one display frame) and the
//    steps against duvo_estimateIterationCount; the whole stepped decode
//    against the same decode in one call (goal <= 1.05x).
// 2. decode_24mp_peer: the one-call decode against TurboJPEG's 1/2 decode
//    plus a bilinear resize to 2592 x 1592 (reported).
// 3. encode_12mp: a 4000 x 3000 ARGB bitmap written as a JPEG file through
//    encodeBegin / encodeIterate / encodeEnd against tjCompress2 of the same
//    pixels plus the write of the file (goal <= 1.2x), with sizes and PSNR.
//
// What is delicate: both sides start from the same bytes in memory (the
// peer's own encoding of the picture for the decode, the same pixels for
// the encode) and both encodes end with a closed file on the same disk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "glue/iteration_load.h"
#include "glue/iteration_record.h"
#include "glue/natives.h"
#include "glue/stepcodec.h"
#include "platform/SkBitmap.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_session.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

using namespace qv::glue;
using Clock = std::chrono::steady_clock;

constexpr int kOutWidth = 2592, kOutHeight = 1592;
constexpr int k12Width = 4000, k12Height = 3000;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// A record loaded from the file, at depth 32 and the default decode size.
jint loaded(const std::string& path) {
  ITEROBJ* rec = createIterObj();
  if (!rec || loadPath(nullptr, rec, path.c_str(), false) != kIterOk || rec->state != kStateReady) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  rec->colorDepth = 32;
  return static_cast<jint>(rec->handle);
}

ITEROBJ* recordOf(jint h) {
  jint code = 0;
  return lookupRecord(h, &code);
}

void finish(jint h) { delete finishDecodeToSkBitmap(nullptr, recordOf(h)); }

struct SteppedRun {
  double totalMs = 0;
  int calls = 0;
  std::vector<double> overshootMs;
};

SteppedRun stepped(const std::string& path, jlong budget) {
  const jint h = loaded(path);
  SteppedRun run;
  jint r = 0;
  do {
    const auto t0 = Clock::now();
    r = Quorvex_decodeIterate(nullptr, nullptr, h, budget);
    const double ms = msSince(t0);
    run.totalMs += ms;
    ++run.calls;
    if (r == 0) run.overshootMs.push_back(ms - double(budget));
  } while (r == 0);
  if (r != 1) std::fprintf(stderr, "stepped decode ended with %d\n", r);
  finish(h);
  return run;
}

// The library's steps timed one by one, and the estimate.
void librarySteps(const std::string& path) {
  const jint h = loaded(path);
  Quorvex_decodeIterate(nullptr, nullptr, h, 0);  // prepares, no step
  DTIterator* it = recordOf(h)->iterator;
  uint32_t estimate = 0;
  duvo_estimateIterationCount(it, &estimate);
  std::vector<double> steps;
  DRESULT r;
  do {
    const auto t0 = Clock::now();
    r = duvo_doNextIteration(it);
    steps.push_back(msSince(t0));
  } while (r == QVB_OK);
  std::printf("decode_24mp steps %zu estimate %u longest %.2f ms p99 %.2f ms (result %d)\n", steps.size(), estimate,
              percentile(steps, 1.0), percentile(steps, 0.99), r);
  recordOf(h)->state = r;
  finish(h);
}

double oneCall(const std::string& path) {
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    const jint h = loaded(path);
    const auto t0 = Clock::now();
    if (Quorvex_decodeIterate(nullptr, nullptr, h, 1 << 30) != 1) std::fprintf(stderr, "one-call decode failed\n");
    best = std::min(best, msSince(t0) / 1e3);
    finish(h);
  }
  return best;
}

double psnrRgba(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const int d = int(a[i]) - int(b[i]);
    se += d * d;
    ++n;
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace

int main() {
  const char* env = std::getenv("QV_BENCH_DIR");
  const std::string dir = env ? env : "/tmp";
  const std::string src = dir + "/qv_bench_step_" + std::to_string(getpid()) + ".jpg";
  qvbench::writeAll(src, qvbench::photo24());

  librarySteps(src);
  const double one = oneCall(src) * 1e3;
  for (jlong budget : {8, 16}) {
    SteppedRun best;
    for (int rep = 0; rep < 3; ++rep) {
      SteppedRun r = stepped(src, budget);
      if (rep == 0 || r.totalMs < best.totalMs) best = r;
    }
    std::printf("decode_24mp_b%lld calls %d overshoot p50 %.2f ms p99 %.2f ms stepped %.1f ms one call %.1f ms\n",
                (long long)budget, best.calls, percentile(best.overshootMs, 0.5), percentile(best.overshootMs, 0.99),
                best.totalMs, one);
    qvbench::printOwnRatio("decode_24mp_b" + std::to_string(budget), best.totalMs / 1e3, one / 1e3);
  }

  // The encode of a 12 MP bitmap.
  const std::vector<uint8_t> rgb = qvbench::photoRgb(k12Width, k12Height);
  SkBitmap bitmap;
  bitmap.setConfig(SkBitmap::kARGB8888Config, k12Width, k12Height);
  bitmap.allocPixels();
  auto* px = static_cast<uint8_t*>(bitmap.getPixels());
  for (size_t i = 0; i < size_t(k12Width) * k12Height; ++i) {
    px[i * 4] = rgb[i * 3], px[i * 4 + 1] = rgb[i * 3 + 1], px[i * 4 + 2] = rgb[i * 3 + 2], px[i * 4 + 3] = 255;
  }
  const std::string out = dir + "/qv_bench_step_out_" + std::to_string(getpid()) + ".jpg";
  double beginMs = 0, stepsMs = 0;
  const double oursEncode = qvbench::bestOf(
      [&] {
        auto t0 = Clock::now();
        const jint h = encodeBeginFromSkBitmap(&bitmap, out.c_str(), k12Width, k12Height);
        beginMs = msSince(t0);
        t0 = Clock::now();
        if (!h || Quorvex_encodeIterate(nullptr, nullptr, h, 1 << 30) != 2) std::fprintf(stderr, "encode failed\n");
        stepsMs = msSince(t0);
        Quorvex_encodeEnd(nullptr, nullptr, h);
      },
      3);
  std::printf("encode_12mp begin %.1f ms, steps and commit %.1f ms (last run)\n", beginMs, stepsMs);
  std::vector<uint8_t> ours;
  {
    FILE* f = std::fopen(out.c_str(), "rb");
    if (f) {
      std::fseek(f, 0, SEEK_END);
      ours.resize(size_t(std::ftell(f)));
      std::fseek(f, 0, SEEK_SET);
      if (std::fread(ours.data(), 1, ours.size(), f) != ours.size()) ours.clear();
      std::fclose(f);
    }
  }

#ifdef QV_HAVE_TURBOJPEG
  tjhandle d = tjInitDecompress();
  tjhandle c = tjInitCompress();
  const std::vector<uint8_t> jpeg24 = qvbench::photo24();
  std::vector<uint8_t> half(size_t(qvbench::kPhotoWidth / 2) * (qvbench::kPhotoHeight / 2) * 4),
      scaled(size_t(kOutWidth) * kOutHeight * 4);
  const double peerDecode = qvbench::bestOf(
      [&] {
        tjDecompress2(d, jpeg24.data(), (unsigned long)jpeg24.size(), half.data(), qvbench::kPhotoWidth / 2, 0,
                      qvbench::kPhotoHeight / 2, TJPF_RGBA, 0);
        qvbench::bilinear4(half.data(), qvbench::kPhotoWidth / 2, qvbench::kPhotoHeight / 2, scaled.data(), kOutWidth,
                           kOutHeight);
      },
      3);
  const std::string peerOut = dir + "/qv_bench_step_peer_" + std::to_string(getpid()) + ".jpg";
  unsigned long peerSize = 0;
  const double peerEncode = qvbench::bestOf(
      [&] {
        unsigned char* dst = nullptr;
        tjCompress2(c, px, k12Width, 0, k12Height, TJPF_RGBA, &dst, &peerSize, TJSAMP_420, 90, 0);
        FILE* f = std::fopen(peerOut.c_str(), "wb");
        if (!f || std::fwrite(dst, 1, peerSize, f) != peerSize) std::fprintf(stderr, "peer write failed\n");
        if (f) std::fclose(f);
        tjFree(dst);
      },
      3);
  unsigned char* peerJpeg = nullptr;
  tjCompress2(c, px, k12Width, 0, k12Height, TJPF_RGBA, &peerJpeg, &peerSize, TJSAMP_420, 90, 0);
  const std::vector<uint8_t> pixels(px, px + size_t(k12Width) * k12Height * 4);
  std::vector<uint8_t> back(pixels.size());
  tjDecompress2(d, ours.data(), (unsigned long)ours.size(), back.data(), k12Width, 0, k12Height, TJPF_RGBA, 0);
  const double oursPsnr = psnrRgba(back, pixels);
  tjDecompress2(d, peerJpeg, peerSize, back.data(), k12Width, 0, k12Height, TJPF_RGBA, 0);
  const double peerPsnr = psnrRgba(back, pixels);
  tjFree(peerJpeg);
  tjDestroy(d);
  tjDestroy(c);
  std::printf("encode_12mp ours %zu bytes %.2f dB, peer %lu bytes %.2f dB\n", ours.size(), oursPsnr, peerSize,
              peerPsnr);
  qvbench::printRatio("decode_24mp_peer", one / 1e3, peerDecode);
  qvbench::printRatio("encode_12mp", oursEncode, peerEncode);
  unlink(peerOut.c_str());
#else
  std::printf("TurboJPEG not found: ours only: one-call decode %.1f ms, encode %.1f ms (%zu bytes)\n", one,
              oursEncode * 1e3, ours.size());
#endif
  unlink(out.c_str());
  unlink(src.c_str());
  return 0;
}
