// Progressive decoding of a 24-megapixel 4:2:0 photograph-like picture
// (made at start-up, encoded progressive at quality 90 with libjpeg-turbo's
// standard scan script) at 1/1, 1/2, 1/4 and 1/8, next to libjpeg-turbo
// decoding the same file at the same scales into planar YCbCr (raw data, no
// colour conversion or upsampling). Our side: the scan store and the row
// decoder into a planar collector. Time per decode is what the benchmark
// reports; the peak heap of both sides (ours counted by the allocator's
// byte counter, libjpeg-turbo's measured through the C allocator's
// statistics while its decode is open) and the ratios are printed at the
// end.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include <jpeglib.h>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"
#include "bench/bench_support.h"

namespace {

constexpr int kW = 6000, kH = 4000;

const std::vector<uint8_t>& photo() {
  static const std::vector<uint8_t> f = qvbench::libjpegEncode(qvbench::photoRgb(kW, kH), kW, kH, 90, true);
  return f;
}

std::map<int, double> g_ourPeak, g_peerPeak;

// One whole decode with our decoder; false on failure.
bool decodeOurs(uint32_t scale) {
  const std::vector<uint8_t>& f = photo();
  DTBuffer b{static_cast<uint32_t>(f.size()), const_cast<uint8_t*>(f.data())};
  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&b, 0, &s) != QVB_OK) return false;
  SeqdecJpegProgressiveContext* ctx = nullptr;
  bool ok = seqdec_jpeg_progressive_create(s, nullptr, &ctx) == QVB_OK &&
            seqdec_jpeg_progressive_prepare(ctx, nullptr) == QVB_OK;
  QvbScanline* col = nullptr;
  const uint32_t band = ok ? jprog_collectorHeight(ctx, scale) : 16;
  ok = ok && qvbscanline_createYuvPlanar(ctx->header->samplingId, (kW + scale - 1) / scale, band, 0, &col) == QVB_OK;
  if (ok) {
    uint32_t perBand = std::max<uint32_t>(1, band * scale / ctx->mcuHeight);
    for (uint32_t row = 0; ok && row < ctx->mcuRows; row += perBand) {
      uint32_t y = 0;
      for (uint32_t i = 0; ok && i < perBand && row + i < ctx->mcuRows; ++i, y += ctx->mcuHeight / scale)
        ok = jprog_decodeMcuRow(&ctx->state, row + i, scale, ctx) == QVB_OK &&
             jprog_doIdct(&ctx->state, ctx, col, scale, row + i, y) == QVB_OK;
      benchmark::DoNotOptimize(col->buffer[0]);
    }
  }
  qvbscanline_destroy(col);
  seqdec_jpeg_progressive_destroy(ctx);
  dtstream_destroy(s);
  return ok;
}

// The C heap in use, mapped blocks (where large arrays live) included.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct PeerError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
void peerExit(j_common_ptr c) { std::longjmp(reinterpret_cast<PeerError*>(c->err)->jump, 1); }

// One whole decode with libjpeg-turbo into raw planes; the heap in use
// while the decode is open minus before it goes into *peak.
bool decodePeer(int scale, size_t* peak) {
  const std::vector<uint8_t>& f = photo();
  const size_t before = heapInUse();
  jpeg_decompress_struct c;
  PeerError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = peerExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_read_header(&c, TRUE);
  c.raw_data_out = TRUE;
  c.dct_method = JDCT_ISLOW;
  c.scale_num = 1;
  c.scale_denom = static_cast<unsigned>(scale);
  jpeg_start_decompress(&c);
  const int n = c.num_components;
  std::vector<std::vector<uint8_t>> store(n);
  std::vector<std::vector<JSAMPROW>> rows(n);
  std::vector<JSAMPARRAY> planes(n);
  for (int ci = 0; ci < n; ++ci) {
    const jpeg_component_info& comp = c.comp_info[ci];
    const size_t w = comp.width_in_blocks * comp.DCT_scaled_size, h = comp.v_samp_factor * comp.DCT_scaled_size;
    store[ci].resize(w * h);
    for (size_t r = 0; r < h; ++r) rows[ci].push_back(&store[ci][r * w]);
    planes[ci] = rows[ci].data();
  }
  size_t most = 0;
  while (c.output_scanline < c.output_height) {
    jpeg_read_raw_data(&c, planes.data(), static_cast<JDIMENSION>(c.max_v_samp_factor * c.min_DCT_scaled_size));
    if (most == 0) most = heapInUse();  // the whole-picture buffers exist from the first row on
    benchmark::DoNotOptimize(store[0][0]);
  }
  *peak = most > before ? most - before : 0;
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return true;
}

void BM_Ours(benchmark::State& state) {
  const uint32_t scale = static_cast<uint32_t>(state.range(0));
  photo();
  qv::testhook::resetPeakBytes();
  const size_t base = qv::testhook::liveBytes();
  for (auto _ : state)
    if (!decodeOurs(scale)) state.SkipWithError("decode failed");
  g_ourPeak[int(scale)] = double(qv::testhook::peakBytes() - base);
  state.counters["peak_MB"] = g_ourPeak[int(scale)] / 1e6;
  state.counters["entropy_MB"] = double(photo().size()) / 1e6;
}

void BM_Peer(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  photo();
  size_t peak = 0;
  for (auto _ : state)
    if (!decodePeer(scale, &peak)) state.SkipWithError("decode failed");
  g_peerPeak[scale] = double(peak);
  state.counters["peak_MB"] = double(peak) / 1e6;
}

BENCHMARK(BM_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Peer)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qvbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<int, double> ourTime, peerTime;  // seconds per decode by scale
  for (const auto& [name, seconds] : reporter.seconds) {
    const int scale = std::atoi(name.substr(name.find('/') + 1).c_str());
    (name.rfind("BM_Ours", 0) == 0 ? ourTime : peerTime)[scale] = seconds;
  }
  std::printf("\nprogressive %dx%d, %zu bytes of file\n", kW, kH, photo().size());
  std::printf("scale  time ours/peer  peak ours/peer (MB)\n");
  for (int s : {1, 2, 4, 8}) {
    if (!ourTime.count(s) || !peerTime.count(s)) continue;
    std::printf("1/%d    %.2f            %.1f / %.1f = %.3f\n", s, ourTime[s] / peerTime[s], g_ourPeak[s] / 1e6,
                g_peerPeak[s] / 1e6, g_peerPeak[s] > 0 ? g_ourPeak[s] / g_peerPeak[s] : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
