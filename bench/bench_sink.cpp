// Memory sink throughput and the pan cache: a 1080 x 810 picture (memory
// source, RGB888) rendered in tiles of 128 x 16 into a screen buffer of
// ARGB8888, RGB565 plain, RGB565 with error diffusion and RGB565 with
// ordered dither. Each is printed in Mpixel/s and as a time ratio to one
// memcpy of the output bytes. Then a 10-pixel pan render of the RGB565
// screen (the cached pixels moved, one 11-pixel strip rendered), timed
// against a full render of the same graph and against one memmove of the
// buffer (goal: at most 2x that memmove).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr int kW = 1080, kH = 810;
constexpr uint32_t kTileW = 7, kTileH = 4;

struct Screen {
  IplEngine* engine = nullptr;
  IPLFilter* src = nullptr;
  IPLFilter* sink = nullptr;
  std::vector<uint8_t> buffer;
  Screen(std::vector<uint8_t>& rgb, uint32_t mode, int bytes) {
    buffer.assign(size_t(kW) * kH * bytes, 0);
    ipl_createEngine(&engine);
    src = IPLSrcMemory_Construct();
    const IPLSrcMemoryParams sp{kW, kH, rgb.data(), kW * 3, rgb888};
    src->SetParams(src, &sp);
    sink = IPLSinkMemory_Construct();
    const IPLSinkMemoryParams mp{kW, kH, uint32_t(kW * bytes), buffer.data(), 0, 0, kW, kH, mode};
    sink->SetParams(sink, &mp);
    ipl_connectPins(src, sink, 0);
  }
  ~Screen() {
    ipl_disconnectAllFilters(sink);
    src->Destruct(src);
    sink->Destruct(sink);
    ipl_destroyEngine(engine);
  }
  DRESULT render() { return ipl_render(engine, sink, kTileW, kTileH, 1); }
};

void line(const char* name, double ours, double peer) {
  std::printf("ratio %s %.3f %.3f %.3f\n", name, ours * 1e3, peer * 1e3, ours / peer);
}

}  // namespace

int main() {
  std::vector<uint8_t> rgb = qvbench::photoRgb(kW, kH);
  const double mpix = double(kW) * kH / 1e6;
  struct Case {
    const char* name;
    uint32_t mode;
    int bytes;
  };
  const Case cases[] = {{"sink_argb8888", argb8888, 4},
                        {"sink_rgb565", rgb565, 2},
                        {"sink_rgb565_diffusion", rgb565d, 2},
                        {"sink_rgb565_ordered", rgb565fd, 2}};
  for (const Case& c : cases) {
    Screen s(rgb, c.mode, c.bytes);
    std::vector<uint8_t> copy(s.buffer.size());
    const double ours = qvbench::bestOf([&] { s.render(); }, 15);
    const double peer = qvbench::bestOf(
        [&] {
          std::memcpy(copy.data(), s.buffer.data(), copy.size());
          benchmark::DoNotOptimize(copy.data());
        },
        15);
    std::printf("%s: %.1f Mpixel/s\n", c.name, mpix / ours);
    line(c.name, ours, peer);
  }
  // The pan: alternate +10 and -10 so that every render is a pan render.
  Screen s(rgb, rgb565, 2);
  IPLSinkMemory_enablePanCacheInPostRender(s.sink);
  s.render();
  int sign = 1;
  const double pan = qvbench::bestOf(
      [&] {
        IPLSinkMemory_SetPanDelta(s.sink, 10 * sign, 0);
        sign = -sign;
        s.render();
      },
      25);
  const double full = qvbench::bestOf(
      [&] {
        IPLSinkMemory_InvalidatePanCache(s.sink);
        s.render();
      },
      15);
  const double move = qvbench::bestOf(
      [&] {
        std::memmove(s.buffer.data() + 20, s.buffer.data(), s.buffer.size() - 20);
        benchmark::DoNotOptimize(s.buffer.data());
      },
      25);
  std::printf("pan of 10 pixels: %.3f ms, full render %.3f ms (%.1f%%), memmove %.3f ms\n",
              pan * 1e3, full * 1e3, 100.0 * pan / full, move * 1e3);
  line("pan10_vs_full_render", pan, full);
  line("pan10_vs_memmove", pan, move);
  return 0;
}
