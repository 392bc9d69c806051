// Entropy-decoding throughput on a 24-megapixel 4:2:0 photograph-like
// picture (quality 90), in MB/s of entropy-coded data: full decoding of
// every data unit (huffman_decodeDC + qvbjpeg_huffmanDecodeDataUnit32),
// skip-only (DC + huffman_SkipACs(63), the 1/8-scale path), and as the peer
// libjpeg-turbo's jpeg_read_coefficients of the same file (entropy decoding
// only). Run with --benchmark_counters_tabular=true; the ratio to the peer
// is printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "tests/support/jpeg_scan.h"

namespace {

constexpr int kW = 6000, kH = 4000;

std::vector<uint8_t> encodePhoto() {
  std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
  std::mt19937 rng(1234);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double u = x / double(kW), v = y / double(kH);
      const double shape = std::sin(u * 9.0 + std::cos(v * 7.0) * 2.0) * std::cos(v * 5.0 - u * 3.0);
      const double texture = std::sin(x * 0.31) * std::sin(y * 0.27) * 18.0;
      const int n = int(rng() % 17) - 8;
      uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
      p[0] = uint8_t(std::clamp(120 + shape * 90 + texture + n, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(110 + std::sin(u * 4 + v * 6) * 70 + texture * 0.7 + n, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(100 + v * 120 - shape * 40 + n, 0.0, 255.0));
    }
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kW;
  c.image_height = kH;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &rgb[size_t(c.next_scanline) * kW * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> jpeg(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return jpeg;
}

struct Photo {
  std::vector<uint8_t> file;
  qvtest::BaselineScan scan;
  HuffmanDecoder* dc[4] = {};
  HuffmanDecoder* ac[4] = {};
  Photo() : file(encodePhoto()), scan(qvtest::parseBaseline(file)) {
    for (int s = 0; s < 4; ++s) {
      if (!scan.dht[0][s].empty()) huffman_createDcDecoderHelper(&dc[s], scan.dht[0][s].data());
      if (!scan.dht[1][s].empty()) {
        huffman_createAcDecoderHelper(&ac[s], scan.dht[1][s].data());
        huffman_createSkipTableFast(ac[s]);
      }
    }
  }
  double entropyBytes() const { return double(file.size() - scan.dataStart); }
};

const Photo& photo() {
  static const Photo p;
  return p;
}

double gOurs = 0, gSkip = 0, gPeer = 0;

template <bool kSkip>
void walk(benchmark::State& state) {
  const Photo& p = photo();
  const auto& comps = p.scan.comps;
  const uint32_t mcus = uint32_t((kW + 15) / 16) * uint32_t((kH + 15) / 16);
  alignas(16) int32_t coef[64] = {};
  for (auto _ : state) {
    inputStream r;
    inputStreamInit(&r, 1);
    inputStreamSetBuffer(&r, p.file.data() + p.scan.dataStart, uint32_t(p.entropyBytes()));
    int32_t pred = 0;
    for (uint32_t m = 0; m < mcus; ++m)
      for (const auto& c : comps) {
        QvbJpegDataUnitRecord unit = {&r, p.dc[c.dcTable], p.ac[c.acTable]};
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

void BM_EntropyDecodeFull(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  walk<false>(state);
  gOurs = double(state.iterations()) /
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
void BM_EntropySkipOnly(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  walk<true>(state);
  gSkip = double(state.iterations()) /
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_PeerReadCoefficients(benchmark::State& state) {
  const Photo& p = photo();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, p.file.data(), static_cast<unsigned long>(p.file.size()));
    jpeg_read_header(&cinfo, TRUE);
    benchmark::DoNotOptimize(jpeg_read_coefficients(&cinfo));
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
  }
  gPeer = double(state.iterations()) /
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.entropyBytes()));
}

BENCHMARK(BM_EntropyDecodeFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntropySkipOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerReadCoefficients)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gPeer > 0) {
    const double mb = photo().entropyBytes() / 1e6;
    std::printf("entropy data %.1f MB; full decode %.0f MB/s, skip-only %.0f MB/s, libjpeg-turbo %.0f MB/s\n", mb,
                gOurs * mb, gSkip * mb, gPeer * mb);
    std::printf("ratio to libjpeg-turbo: full %.2f, skip-only %.2f\n", gOurs / gPeer, gSkip / gPeer);
  }
  benchmark::Shutdown();
  return 0;
}
