// The random-access decoder's index build over a 24-megapixel 4:2:0
// photograph-like picture (bench_support.h, quality 90), without and with
// prefetch, next to libjpeg-turbo's full decode of the same file into
// RGBA8888 (tjDecompress2). The index pass decodes DC codes and skips AC
// codes, so its goal is well under the full decode (<= 0.3x). Also printed:
// ms per step of 1,024 MCUs, the index and prefetch bytes, and the cost of
// a random seek with and without prefetch.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvf/base/qvberror.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

constexpr int kW = qvbench::kPhotoWidth, kH = qvbench::kPhotoHeight;

const std::vector<uint8_t>& photo() { return qvbench::photo24(); }

// A decoder over the picture, owning its stream.
struct Prepared {
  DTBuffer buffer{};
  DTStream* stream = nullptr;
  LojpegDecoder* decoder = nullptr;
  explicit Prepared(uint32_t prefetch) {
    const auto& j = photo();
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

#ifdef QV_HAVE_TURBOJPEG
void turbo(benchmark::State& st) {
  const auto& j = photo();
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("ours/index", [](benchmark::State& st) { index(st, 0); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("ours/index_prefetch", [](benchmark::State& st) { index(st, 1); })
      ->Unit(benchmark::kMillisecond);
#ifdef QV_HAVE_TURBOJPEG
  benchmark::RegisterBenchmark("libjpeg-turbo/decode_rgba", turbo)->Unit(benchmark::kMillisecond);
#endif
  std::printf("picture: %dx%d 4:2:0, %zu bytes\n", kW, kH, photo().size());
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  details();
  const auto peer = rep.seconds.find("libjpeg-turbo/decode_rgba");
  for (const char* c : {"index", "index_prefetch"}) {
    const auto ours = rep.seconds.find(std::string("ours/") + c);
    if (ours == rep.seconds.end() || peer == rep.seconds.end()) continue;
    std::printf("ratio %s %.2f %.2f %.3f\n", c, ours->second * 1e3, peer->second * 1e3, ours->second / peer->second);
  }
  benchmark::Shutdown();
  return 0;
}
