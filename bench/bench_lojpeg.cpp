// The random-access decoder's index build over a 24-megapixel 4:2:0
// photograph-like picture (bench_support.h, quality 90), without and with
// prefetch, next to libjpeg-turbo's full decode of the same file into
// RGBA8888 (tjDecompress2). The index pass decodes DC codes and skips AC
// codes, so its goal is well under the full decode (<= 0.3x). Also printed:
// ms per step of 1,024 MCUs, the index and prefetch bytes, and the cost of
// a random seek with and without prefetch.
//
// Regions: 512 x 512 windows of the picture at a grid of positions, index
// ready, cache cold, prefetch off and on, RGBA8888, at 1, 1/2, 1/4 and 1/8,
// against libjpeg-turbo's best way to the same window (file in memory,
// header included: jpeg_crop_scanline, jpeg_skip_scanlines over the rows
// above, the window's rows read). Then after how many windows the index has
// paid for itself, and from which window size libjpeg-turbo's full decode
// of the picture is faster than our region.
//
// The progressive twin of the photograph (libjpeg's simple progression) is
// transcoded into baseline segments next to libjpeg-turbo's full decode of
// that file; the transcode's peak bytes from the allocator's hook are
// printed against the goal of 2.5x the file size + 1 MB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_transcode.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int kW = qvbench::kPhotoWidth, kH = qvbench::kPhotoHeight;

const std::vector<uint8_t>& photo() { return qvbench::photo24(); }
const std::vector<uint8_t>& progressivePhoto() {
  static const std::vector<uint8_t> jpeg =
      qvbench::libjpegEncode(qvbench::photoRgb(kW, kH), kW, kH, 90, true);
  return jpeg;
}

// A decoder over the picture, owning its stream.
struct Prepared {
  DTBuffer buffer{};
  DTStream* stream = nullptr;
  LojpegDecoder* decoder = nullptr;
  explicit Prepared(uint32_t prefetch, const std::vector<uint8_t>& j = photo()) {
    buffer = DTBuffer{uint32_t(j.size()), const_cast<uint8_t*>(j.data())};
    if (dtstream_createBufferStream(&buffer, buffer.size, &stream) != QVB_OK) return;
    if (lojpeg_createDecoder(stream, nullptr, prefetch, &decoder) != QVB_OK) decoder = nullptr;
  }
  ~Prepared() {
    lojpeg_destroyDecoder(decoder);
    dtstream_destroy(stream);
  }
};

void index(benchmark::State& st, uint32_t prefetch) {
  for (auto _ : st) {
    Prepared p(prefetch);
    if (!p.decoder || lojpeg_prepareDecoder(p.decoder, nullptr) != QVB_OK) st.SkipWithError("index failed");
  }
}

double g_transcodePeak = 0;

void transcodeProgressive(benchmark::State& st) {
  for (auto _ : st) {
    qv::testhook::resetPeakBytes();
    const size_t base = qv::testhook::liveBytes();
    Prepared p(0, progressivePhoto());
    if (!p.decoder || lojpeg_progressiveTranscode(p.decoder) != QVB_OK) st.SkipWithError("transcode failed");
    g_transcodePeak = double(qv::testhook::peakBytes() - base);
  }
  st.counters["peak_MB"] = g_transcodePeak / 1e6;
}

#ifdef QV_HAVE_TURBOJPEG
void turbo(benchmark::State& st, const std::vector<uint8_t>& j) {
  tjhandle t = tjInitDecompress();
  std::vector<uint8_t> pixels(size_t(kW) * kH * 4);
  for (auto _ : st)
    if (tjDecompress2(t, j.data(), j.size(), pixels.data(), kW, kW * 4, kH, TJPF_RGBA, 0) != 0)
      st.SkipWithError("libjpeg-turbo failed");
  tjDestroy(t);
}
#endif

// Figures of one stepped preparation and of random seeks.
void details() {
  for (uint32_t prefetch : {0u, 1u}) {
    Prepared p(prefetch);
    if (!p.decoder) return;
    LojpegDecoder* d = p.decoder;
    uint32_t steps = 0;
    const double s = qvbench::bestOf(
        [&] {
          steps = 0;
          lojpeg_startPrepareDecoder(d);
          while (lojpeg_iterPrepareDecoder(d, nullptr) == QVB_OK) ++steps;
        },
        1);
    ++steps;
    uint64_t prefetchBytes = 0;
    for (uint32_t i = 0; i < d->segmentCount; ++i)
      if (d->segments[i].data) prefetchBytes += d->segments[i].length + LOJPEG_PREFETCH_PADDING;
    const uint64_t indexBytes = uint64_t(d->mcuCount) * 2 + (uint64_t(d->dataUnitCount) + 1) * 2 +
                                d->dataUnitCount + uint64_t(d->segmentCapacity) * sizeof(LojpegSegment);
    std::mt19937 rng(7);
    constexpr int kSeeks = 20000;
    const double seek = qvbench::bestOf(
        [&] {
          for (int i = 0; i < kSeeks; ++i) lojpeg_seekToMcu(d, uint32_t(rng() % d->mcuCount));
        },
        3);
    std::printf("prefetch %u: %u steps (expected %u), %.3f ms per step, index %llu bytes, %u segments, "
                "prefetch copies %llu bytes, random seek %.2f us\n",
                prefetch, steps, (d->mcuCount + 1023) / 1024, s * 1e3 / steps, (unsigned long long)indexBytes,
                d->segmentCount, (unsigned long long)prefetchBytes, seek * 1e6 / kSeeks);
  }
}

// libjpeg-turbo's crop + skip decode of a window of the picture at 1/s.
double peerWindow(int x, int y, int w, int h, int s) {
  std::vector<uint8_t> out;
  return qvbench::bestOf([&] { qvbench::libjpegWindow(photo(), x, y, w, h, s, out); }, 3);
}

// Our region decode of the window, cache cold (the blocks are dropped).
double oursWindow(LojpegDecoder* d, int x, int y, int w, int h, int s, std::vector<uint8_t>& out) {
  out.resize(size_t(w) * h * 4);
  DTBitmap b{};
  b.mode = int32_t(LOJPEG_MODE_RGBA8888);
  b.width = w;
  b.height = h;
  b.plane[0] = {uint32_t(w) * 4u, out.data()};
  const DTRect rc{x, y, w, h};
  return qvbench::bestOf(
      [&] {
        lojpeg_setDecodeMode(d, 1);  // a decode-mode change drops the cached blocks
        lojpeg_setDecodeMode(d, 0);
        if (lojpeg_getRegionScaledClipped(d, &rc, uint32_t(s), &b) != QVB_OK) std::printf("region failed\n");
      },
      3);
}

void regions(double indexSeconds, double fullDecodeSeconds) {
  Prepared off(0), on(1);
  if (!off.decoder || !on.decoder) return;
  if (lojpeg_prepareDecoder(off.decoder, nullptr) != QVB_OK || lojpeg_prepareDecoder(on.decoder, nullptr) != QVB_OK)
    return;
  std::vector<uint8_t> out;
  double centre = 0, centrePeer = 0;
  for (int s : {1, 2, 4, 8}) {
    const int sw = (kW + s - 1) / s, sh = (kH + s - 1) / s, w = 512, h = 512;
    lojpeg_setCacheSizeInPixels(off.decoder, uint32_t(w) * h * 2, uint32_t(s));
    lojpeg_setCacheSizeInPixels(on.decoder, uint32_t(w) * h * 2, uint32_t(s));
    const struct {
      const char* name;
      int fx, fy;  // position in halves of the free range
    } grid[] = {{"top_left", 0, 0}, {"top_centre", 1, 0}, {"centre", 1, 1}, {"left_centre", 0, 1},
                {"bottom_centre", 1, 2}, {"bottom_right", 2, 2}};
    for (const auto& g : grid) {
      const int x = (sw - w) * g.fx / 2, y = (sh - h) * g.fy / 2;
      const double peer = peerWindow(x, y, w, h, s);
      for (int pf = 0; pf < 2; ++pf) {
        const double ours = oursWindow(pf ? on.decoder : off.decoder, x, y, w, h, s, out);
        std::printf("ratio region_1_%d_%s%s %.3f %.3f %.3f\n", s, g.name, pf ? "_prefetch" : "", ours * 1e3,
                    peer * 1e3, ours / peer);
        if (s == 1 && pf == 0 && g.fx == 1 && g.fy == 1) centre = ours, centrePeer = peer;
      }
    }
  }
  if (centrePeer > centre)
    std::printf("index pays for itself after %.1f centre windows at 1/1\n", indexSeconds / (centrePeer - centre));
  for (int w = 512; w <= kH; w *= 2) {
    const double ours = oursWindow(off.decoder, (kW - w) / 2, (kH - w) / 2, w, w, 1, out);
    std::printf("window %dx%d at the centre: ours %.2f ms, full decode %.2f ms\n", w, w, ours * 1e3,
                fullDecodeSeconds * 1e3);
    if (ours > fullDecodeSeconds) {
      std::printf("libjpeg-turbo's full decode is faster from %dx%d windows\n", w, w);
      break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("ours/index", [](benchmark::State& st) { index(st, 0); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/index_prefetch", [](benchmark::State& st) { index(st, 1); })
      ->Unit(benchmark::kMillisecond);
#ifdef QV_HAVE_TURBOJPEG
  benchmark::RegisterBenchmark("libjpeg-turbo/decode_rgba", [](benchmark::State& st) { turbo(st, photo()); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("libjpeg-turbo/decode_progressive_rgba",
                               [](benchmark::State& st) { turbo(st, progressivePhoto()); })
      ->Unit(benchmark::kMillisecond);
#endif
  benchmark::RegisterBenchmark("ours/transcode", transcodeProgressive)->Unit(benchmark::kMillisecond);
  std::printf("picture: %dx%d 4:2:0, %zu bytes; progressive %zu bytes\n", kW, kH, photo().size(),
              progressivePhoto().size());
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  details();
  const auto peer = rep.seconds.find("libjpeg-turbo/decode_rgba");
  for (const char* c : {"index", "index_prefetch"}) {
    const auto ours = rep.seconds.find(std::string("ours/") + c);
    if (ours == rep.seconds.end() || peer == rep.seconds.end()) continue;
    std::printf("ratio %s %.2f %.2f %.3f\n", c, ours->second * 1e3, peer->second * 1e3, ours->second / peer->second);
  }
  const auto idx = rep.seconds.find("ours/index");
  if (idx != rep.seconds.end() && peer != rep.seconds.end()) regions(idx->second, peer->second);
  const double file = double(progressivePhoto().size());
  std::printf("transcode peak %.1f MB, goal %.1f MB (2.5x file + 1 MB)\n", g_transcodePeak / 1e6,
              (2.5 * file + 1e6) / 1e6);
  const auto ours = rep.seconds.find("ours/transcode");
  const auto progPeer = rep.seconds.find("libjpeg-turbo/decode_progressive_rgba");
  if (ours != rep.seconds.end() && progPeer != rep.seconds.end())
    std::printf("ratio transcode %.2f %.2f %.3f\n", ours->second * 1e3, progPeer->second * 1e3,
                ours->second / progPeer->second);
  benchmark::Shutdown();
  return 0;
}
