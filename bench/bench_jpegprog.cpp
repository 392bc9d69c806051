// Progressive decoding of a 24-megapixel 4:2:0 photograph-like picture
// (made at start-up, encoded progressive at quality 90 with libjpeg-turbo's
// standard scan script) at 1/1, 1/2, 1/4 and 1/8, next to libjpeg-turbo
// decoding the same file at the same scales into planar YCbCr (raw data, no
// colour conversion or upsampling) to measure the peak heap of both sides
// (ours counted by the allocator's byte counter, libjpeg-turbo's measured
// through the C allocator's statistics while its decode is open). The
// times compared are those of the baseline benchmark's layout: the whole
// decode into an RGBA8888 bitmap of the scaled size (ours through the
// sequential decoder object and a bitmap scan target; libjpeg-turbo's
// tjDecompress2 without fancy upsampling), both output buffers made before
// timing, the two decoders run interleaved, the median of 9 runs each.
// Ends with one line per scale: ratio <case> <ours_ms> <peer_ms>
// <ours/peer> (a time ratio: below 1 is faster).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"
#include "bench/bench_support.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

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

// One whole decode into the RGBA8888 bitmap `pixels` (of the scaled size,
// made by the caller) through the decoder object.
bool decodeOursRgba(uint32_t scale, std::vector<uint8_t>& pixels) {
  const std::vector<uint8_t>& f = photo();
  DTBuffer b{static_cast<uint32_t>(f.size()), const_cast<uint8_t*>(f.data())};
  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&b, 0, &s) != QVB_OK) return false;
  SeqdecJpegProgressiveContext* ctx = nullptr;
  QvbScanProc* proc = nullptr;
  QvbSeqDecoder* o = nullptr;
  const uint32_t ow = (kW + scale - 1) / scale, oh = (kH + scale - 1) / scale;
  DTBitmap target;
  DRESULT r = pixels.size() == size_t(ow) * oh * 4 ? QVB_OK : QVB_E_BAD_ARG;
  if (r == QVB_OK) r = seqdec_jpeg_progressive_create(s, nullptr, &ctx);
  if (r == QVB_OK) r = dtbitmaputil_initFromData(pixels.data(), int32_t(ow), int32_t(oh), ow * 4, 0x1004, &target);
  if (r == QVB_OK) r = qvbbitmapscanproc_create(&target, &proc);
  if (r == QVB_OK) r = qvbseqdec_jpegCreate(proc, ctx, ctx->header, 1, 0, &o);
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  while (r == QVB_OK && status == QVBSEQDEC_STATUS_AGAIN) {
    if (o->preStep) o->preStep(o);
    r = o->decode(o, &status);
  }
  qvbseqdec_destroy(o);
  qvbscanproc_destroy(proc);
  seqdec_jpeg_progressive_destroy(ctx);
  dtstream_destroy(s);
  return r == QVB_OK && status == QVBSEQDEC_STATUS_DONE;
}

#ifdef QV_HAVE_TURBOJPEG
// Median seconds of 9 interleaved runs of each side at the scale.
bool timeRgba(int scale, double* oursSeconds, double* peerSeconds) {
  using Clock = std::chrono::steady_clock;
  const std::vector<uint8_t>& f = photo();
  tjhandle t = tjInitDecompress();
  tjscalingfactor sf{1, scale};
  const int ow = TJSCALED(kW, sf), oh = TJSCALED(kH, sf);
  std::vector<uint8_t> mine(size_t((kW + scale - 1) / scale) * ((kH + scale - 1) / scale) * 4);
  std::vector<uint8_t> theirs(size_t(ow) * oh * 4);
  std::vector<double> a, b;
  bool ok = true;
  for (int i = 0; i < 9 && ok; ++i) {
    auto t0 = Clock::now();
    ok = decodeOursRgba(uint32_t(scale), mine);
    a.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    ok = ok && tjDecompress2(t, f.data(), f.size(), theirs.data(), ow, ow * 4, oh, TJPF_RGBA, TJFLAG_FASTUPSAMPLE) == 0;
    b.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  tjDestroy(t);
  if (!ok) return false;
  std::nth_element(a.begin(), a.begin() + 4, a.end());
  std::nth_element(b.begin(), b.begin() + 4, b.end());
  *oursSeconds = a[4];
  *peerSeconds = b[4];
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qvbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nprogressive %dx%d, %zu bytes of file\n", kW, kH, photo().size());
  std::printf("scale  peak heap ours / peer (MB), raw planes\n");
  for (int sc : {1, 2, 4, 8}) {
    if (!g_ourPeak.count(sc) || !g_peerPeak.count(sc)) continue;
    std::printf("1/%d    %.1f / %.1f\n", sc, g_ourPeak[sc] / 1e6, g_peerPeak[sc] / 1e6);
  }
#ifdef QV_HAVE_TURBOJPEG
  std::printf("\nRGBA8888 decodes, interleaved, median of 9:\n");
  std::vector<std::string> lines;
  for (int sc : {1, 2, 4, 8}) {
    double ours = 0, peer = 0;
    if (!timeRgba(sc, &ours, &peer)) {
      std::printf("rgba/1:%d: decode failed\n", sc);
      continue;
    }
    char line[160];
    std::snprintf(line, sizeof line, "ratio rgba/1:%d %.3f %.3f %.3f", sc, ours * 1e3, peer * 1e3, ours / peer);
    lines.push_back(line);
  }
  std::printf("\n");
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
#endif
  benchmark::Shutdown();
  return 0;
}
