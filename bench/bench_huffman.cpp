// Entropy-decoding throughput on a 24-megapixel 4:2:0 photograph-like
// picture (quality 90), in MB/s of entropy-coded data: full decoding of
// every data unit (huffman_decodeDC + qvbjpeg_huffmanDecodeDataUnit32),
// skip-only (DC + huffman_SkipACs(63), the 1/8-scale path), and as the peer
// libjpeg-turbo's jpeg_read_coefficients of the same file (entropy decoding
// only). Run with --benchmark_counters_tabular=true; the ratio to the peer
// is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "tests/support/jpeg_scan.h"
#include "bench/bench_support.h"

namespace {

// The encoder in Photo and the MCU count in walk both take these sizes, so they agree on how much
// the scan holds: 375 x 250 = 93750 MCUs of 16 x 16 pixels.
constexpr int kW = 6000, kH = 4000;

struct Photo {
  std::vector<uint8_t> file;
  qvtest::BaselineScan scan;
  HuffmanDecoder* dc[4] = {};
  HuffmanDecoder* ac[4] = {};
  // The scan is parsed from the encoded file, so file must stay declared before scan: members are
  // initialised in declaration order. Table slots the picture does not define keep null decoders.
  Photo()
      : file(qvbench::libjpegEncode(qvbench::photoRgb(kW, kH), kW, kH, 90)), scan(qvtest::parseBaseline(file)) {
    for (int s = 0; s < 4; ++s) {
      if (!scan.dht[0][s].empty()) huffman_createDcDecoderHelper(&dc[s], scan.dht[0][s].data());
      if (!scan.dht[1][s].empty()) {
        huffman_createAcDecoderHelper(&ac[s], scan.dht[1][s].data());
        // Built here, once per AC table, so that its cost stays outside the timed loops.
        huffman_createSkipTableFast(ac[s]);
      }
    }
  }
  // Counts from the first entropy-coded byte to the end of the file, so the closing marker is
  // included. Every benchmark reports this same figure, which keeps their MB/s comparable.
  double entropyBytes() const { return double(file.size() - scan.dataStart); }
};

// The first call encodes the picture and builds the tables; the benchmarks make that call before
// their timing loop starts.
const Photo& photo() {
  static const Photo p;
  return p;
}

template <bool kSkip>
void walk(benchmark::State& state) {
  const Photo& p = photo();
  const auto& comps = p.scan.comps;
  const uint32_t mcus = uint32_t((kW + 15) / 16) * uint32_t((kH + 15) / 16);
  alignas(16) int32_t coef[64] = {};
  for (auto _ : state) {
    // A new reader for each pass, so that every iteration starts again at the first entropy-coded
    // byte.
    inputStream r;
    inputStreamInit(&r, 1);
    inputStreamSetBuffer(&r, p.file.data() + p.scan.dataStart, uint32_t(p.entropyBytes()));
    // One running sum over all components, not a DC predictor for each; it only has to depend on
    // every decoded DC so that the work is kept.
    int32_t pred = 0;
    for (uint32_t m = 0; m < mcus; ++m)
      for (const auto& c : comps) {
        QvbJpegDataUnitRecord unit = {&r, p.dc[c.dcTable], p.ac[c.acTable]};
        // With 4:2:0 sampling this is 2 x 2 luma units and one for each chroma component, six per
        // MCU.
        for (int b = 0; b < c.h * c.v; ++b) {
          pred += huffman_decodeDC(unit.dc, &r);
          if constexpr (kSkip)
            huffman_SkipACs(unit.ac, &r, 63);
          else
            qvbjpeg_huffmanDecodeDataUnit32(&unit, coef, nullptr, 64);
        }
      }
    benchmark::DoNotOptimize(pred);
    benchmark::DoNotOptimize(coef[1]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.entropyBytes()));
}

void BM_EntropyDecodeFull(benchmark::State& state) { walk<false>(state); }
void BM_EntropySkipOnly(benchmark::State& state) { walk<true>(state); }

void BM_PeerReadCoefficients(benchmark::State& state) {
  const Photo& p = photo();
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before the create call, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, p.file.data(), static_cast<unsigned long>(p.file.size()));
    jpeg_read_header(&cinfo, TRUE);
    benchmark::DoNotOptimize(jpeg_read_coefficients(&cinfo));
    // Releases the coefficient arrays, which belong to cinfo; no output pass follows the read.
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.entropyBytes()));
}

BENCHMARK(BM_EntropyDecodeFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntropySkipOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerReadCoefficients)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qvbench::RatioReporter rep;  // time per pass of every run
  benchmark::RunSpecifiedBenchmarks(&rep);
  // Passes per second of a run, 0 where it did not run.
  const auto rate = [&](const char* name) {
    const auto it = rep.seconds.find(name);
    return it == rep.seconds.end() || it->second <= 0 ? 0.0 : 1.0 / it->second;
  };
  const double ours = rate("BM_EntropyDecodeFull"), skip = rate("BM_EntropySkipOnly"),
               peer = rate("BM_PeerReadCoefficients");
  if (peer > 0) {
    // Passes per second times megabytes per pass: 20 passes of a 12 MB scan would print as 240
    // MB/s.
    const double mb = photo().entropyBytes() / 1e6;
    std::printf("entropy data %.1f MB; full decode %.0f MB/s, skip-only %.0f MB/s, libjpeg-turbo %.0f MB/s\n", mb,
                ours * mb, skip * mb, peer * mb);
    std::printf("\n");
    qvbench::printRatio("entropy_decode_full", 1.0 / ours, 1.0 / peer);
    if (skip > 0) qvbench::printRatio("entropy_skip_only", 1.0 / skip, 1.0 / peer);
  }
  benchmark::Shutdown();
  return 0;
}
