// Colour conversion throughput: the planar 4:2:0 row converters (RGBA,
// dithered RGB565), packed AYUV4444 rows into RGBA and the 4:2:0 MCU
// converters against libjpeg-turbo's conversion of the same planes
// (TurboJPEG plane decoding, box upsampling), in one run, with the ratio
// printed at the end. Megapixels per second are the items counters.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qvb/ipl/pixconv/pixconv_mcu.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "bench/bench_support.h"

#ifdef QV_HAVE_TURBOJPEG
#include <turbojpeg.h>
#endif

namespace {

// Times the converters on one shared synthetic frame. Each benchmark prepares its input and output
// buffers first, so that its timed loop holds just the conversion and a barrier that keeps the
// result alive. The registrations at the end give every run a name; main runs them through a
// reporter and looks times up by those names to pair ours with the peer. 1920 x 1088 divides
// evenly into 16 x 16 MCUs (120 x 68) and 128 x 16 tiles (15 x 68), so no loop handles partial
// edges.
constexpr int kW = 1920, kH = 1088;

struct Frame {
  std::vector<uint8_t> y, u, v;
  Frame() : y(kW * kH), u(kW * kH / 4), v(kW * kH / 4) {
    // The fixed seed gives every run the same pixels, so timings compare on equal data.
    std::mt19937 rng(1);
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) y[r * kW + c] = static_cast<uint8_t>((c + r) / 12 + (rng() & 15));
    // Both chroma planes stay inside a byte without wrapping: u runs from 96 to at most 166, v
    // from 113 to at most 167.
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<uint8_t>(96 + (i % 64) + (rng() & 7));
      v[i] = static_cast<uint8_t>(160 - (i % 48) + (rng() & 7));
    }
  }
  // Each plane is a row stride and a pointer into this frame's vectors, so the bitmap is valid
  // only while the frame lives.
  DTBitmap bitmap() {
    DTBitmap b{};
    b.width = kW;
    b.height = kH;
    b.plane[0] = {kW, y.data()};
    b.plane[1] = {kW / 2, u.data()};
    b.plane[2] = {kW / 2, v.data()};
    return b;
  }
  // The frame cut into 4:2:0 MCU blocks of 384 bytes.
  std::vector<uint8_t> mcus() const {
    // Each block holds 256 luma bytes, then 64 of u and 64 of v, in raster order of the MCUs; the
    // mcus benchmark steps through them in that same order.
    std::vector<uint8_t> m;
    for (int my = 0; my < kH; my += 16)
      for (int mx = 0; mx < kW; mx += 16) {
        for (int r = 0; r < 16; ++r) m.insert(m.end(), &y[(my + r) * kW + mx], &y[(my + r) * kW + mx + 16]);
        for (const auto* p : {&u, &v})
          for (int r = 0; r < 8; ++r)
            m.insert(m.end(), &(*p)[(my / 2 + r) * (kW / 2) + mx / 2], &(*p)[(my / 2 + r) * (kW / 2) + mx / 2 + 8]);
      }
    return m;
  }
};

Frame& frame() {
  // Built on the first call and then shared; callers fetch it before their timed loop, so filling
  // it is not measured.
  static Frame f;
  return f;
}

// The whole frame through one planar row converter.
template <PixconvRowFunc Fn, int Bytes>
void rows(benchmark::State& st) {
  // Bytes must be the pixel size of Fn's output, since it sizes both the buffer and the row
  // stride.
  DTBitmap src = frame().bitmap();
  std::vector<uint8_t> out(kW * kH * Bytes);
  DTBitmap dst{};
  dst.width = kW;
  dst.height = kH;
  dst.plane[0] = {kW * Bytes, out.data()};
  for (auto _ : st) {
    Fn(&src, 0, 0, kW, kH, &dst);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kW * kH);
}

// The frame as packed AYUV4444 into RGBA8888.
void ayuvToRgba(benchmark::State& st) {
  Frame& f = frame();
  std::vector<uint8_t> ayuv(static_cast<size_t>(kW) * kH * 4), out(ayuv.size());
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      uint8_t* p = &ayuv[(static_cast<size_t>(r) * kW + c) * 4];
      p[0] = 255;
      p[1] = f.y[r * kW + c];
      // Each 2 x 2 group of pixels repeats one chroma sample: row 3, column 5 reads index 1 * 960
      // + 2 = 962.
      p[2] = f.u[r / 2 * (kW / 2) + c / 2];
      p[3] = f.v[r / 2 * (kW / 2) + c / 2];
    }
  DTBitmap src{}, dst{};
  src.width = dst.width = kW;
  src.height = dst.height = kH;
  src.plane[0] = {kW * 4, ayuv.data()};
  dst.plane[0] = {kW * 4, out.data()};
  for (auto _ : st) {
    pixconv_AYUV4444ToRGBA8888(&src, 0, 0, kW, kH, &dst);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kW * kH);
}

// The same frame in 128 x 16 tiles: the per-call cost of the pipeline's sink.
void rowsToRgbaTiles(benchmark::State& st) {
  Frame& f = frame();
  // One tile-sized buffer is overwritten by all 1,020 tiles of a frame.
  std::vector<uint8_t> out(128 * 16 * 4);
  DTBitmap dst{};
  dst.width = 128;
  dst.height = 16;
  dst.plane[0] = {128 * 4, out.data()};
  for (auto _ : st) {
    for (int ty = 0; ty < kH; ty += 16)
      for (int tx = 0; tx < kW; tx += 128) {
        DTBitmap src{};
        src.width = 128;
        src.height = 16;
        // The strides stay those of the whole frame while the pointers move to the tile: at tx
        // 128, ty 16 luma starts at 30,848 and chroma at 7,744.
        src.plane[0] = {kW, f.y.data() + ty * kW + tx};
        src.plane[1] = {kW / 2, f.u.data() + ty / 2 * (kW / 2) + tx / 2};
        src.plane[2] = {kW / 2, f.v.data() + ty / 2 * (kW / 2) + tx / 2};
        pixconv_YUV420PToRGBA8888(&src, 0, 0, 128, 16, &dst);
      }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kW * kH);
}

template <PixconvMcuFunc Fn, int Bytes>
void mcus(benchmark::State& st) {
  // Static, so each instantiation cuts the frame once even when the library calls the function
  // again to settle its iteration count.
  static const std::vector<uint8_t> blocks = frame().mcus();
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * Bytes);
  const uint32_t pitch = kW * Bytes;
  for (auto _ : st) {
    const uint8_t* b = blocks.data();
    for (int my = 0; my < kH; my += 16)
      for (int mx = 0; mx < kW; mx += 16, b += 384) Fn(b, out.data() + my * pitch + mx * Bytes, pitch, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * kW * kH);
}

#ifdef QV_HAVE_TURBOJPEG
template <int PixelFormat, int Bytes>
void turbo(benchmark::State& st) {
  Frame& f = frame();
  tjhandle h = tjInitDecompress();
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH * Bytes);
  const unsigned char* planes[3] = {f.y.data(), f.u.data(), f.v.data()};
  const int strides[3] = {kW, kW / 2, kW / 2};
  for (auto _ : st) {
    if (tjDecodeYUVPlanes(h, planes, strides, TJSAMP_420, out.data(), kW, kW * Bytes, kH, PixelFormat,
                          TJFLAG_FASTUPSAMPLE) != 0) {
      // The error text is read while the handle still exists; leaving the loop then lets tjDestroy
      // run on this path too.
      st.SkipWithError(tjGetErrorStr2(h));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(h);
  st.SetItemsProcessed(st.iterations() * kW * kH);
}
#endif

}  // namespace

BENCHMARK(rows<pixconv_YUV420PToRGBA8888, 4>)->Name("ours/rows420_to_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK(rows<pixconv_YUV420PToRGB565FD, 2>)->Name("ours/rows420_to_rgb565fd")->Unit(benchmark::kMillisecond);
BENCHMARK(ayuvToRgba)->Name("ours/ayuv_to_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK(rowsToRgbaTiles)->Name("ours/rows420_to_rgba_128x16")->Unit(benchmark::kMillisecond);
BENCHMARK(mcus<pixconv_MCU_YUV420ToARGB8888, 4>)->Name("ours/mcu420_to_argb")->Unit(benchmark::kMillisecond);
BENCHMARK(mcus<pixconv_MCU_YUV420ToRGB565FD, 2>)->Name("ours/mcu420_to_rgb565fd")->Unit(benchmark::kMillisecond);
#ifdef QV_HAVE_TURBOJPEG
BENCHMARK(turbo<TJPF_RGBA, 4>)->Name("libjpeg-turbo/yuv420_to_rgba")->Unit(benchmark::kMillisecond);
BENCHMARK(turbo<TJPF_ARGB, 4>)->Name("libjpeg-turbo/yuv420_to_argb")->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qvbench::RatioReporter rep;  // time per frame of every run, for ours / theirs
  benchmark::RunSpecifiedBenchmarks(&rep);
  const struct {
    // These strings must match the registered names exactly, or the pair is silently left out.
    // TurboJPEG has no RGB565 output, so those cases are set against a 32-bit one.
    const char *ours, *theirs;
  } pairs[] = {{"ours/rows420_to_rgba", "libjpeg-turbo/yuv420_to_rgba"},
               {"ours/rows420_to_rgba_128x16", "libjpeg-turbo/yuv420_to_rgba"},
               {"ours/rows420_to_rgb565fd", "libjpeg-turbo/yuv420_to_rgba"},
               {"ours/ayuv_to_rgba", "libjpeg-turbo/yuv420_to_rgba"},
               {"ours/mcu420_to_argb", "libjpeg-turbo/yuv420_to_argb"},
               {"ours/mcu420_to_rgb565fd", "libjpeg-turbo/yuv420_to_argb"}};
  std::printf("\nspeed relative to libjpeg-turbo (%dx%d 4:2:0 frame; > 1 is faster):\n", kW, kH);
  for (const auto& p : pairs) {
    const auto a = rep.seconds.find(p.ours), b = rep.seconds.find(p.theirs);
    // A run is missing when a filter excludes it or the build lacks TurboJPEG.
    if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
    // Peer time over ours: 2 ms against 3 ms prints 1.50x, with 1044.5 vs 696.3 Mpix/s.
    std::printf("  %-30s vs %-30s %6.2fx  (%.1f vs %.1f Mpix/s)\n", p.ours, p.theirs, b->second / a->second,
                kW * kH / a->second / 1e6, kW * kH / b->second / 1e6);
  }
  std::printf("\n");
  for (const auto& p : pairs) {
    const auto a = rep.seconds.find(p.ours), b = rep.seconds.find(p.theirs);
    // Adding 5 drops the "ours/" prefix from the case name. Here our time goes first, so below 1
    // is faster, the inverse of the table above.
    if (a != rep.seconds.end() && b != rep.seconds.end()) qvbench::printRatio(p.ours + 5, a->second, b->second);
  }
  benchmark::Shutdown();
  return 0;
}
