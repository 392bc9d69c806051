// Throughput of the main canvas paths in megapixels per second, each beside
// a plain memcpy of the same output bytes (no peer library has these canvas
// formats: the copy is the floor every path is measured against). Ends with
// one line per case: ratio <case> <ours_ms> <copy_ms> <ours/copy>.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "bench_support.h"
#include "ipp/qvb/ipl/pixconv/canvas/canvas_ref.h"

using namespace canvasref;

namespace {

// The untimed first run touches the output pages and fills the caches, so first-use page faults
// stay out of the measurement.
double seconds(const std::function<void()>& body) {
  body();  // warm
  return qvbench::bestOf(body);
}

}  // namespace

int main() {
  const int W = 2048, H = 1536;
  const double mpix = double(W) * H / 1e6;
  const DTSize aux{W, H};
  const DTRect all{0, 0, W, H};
  auto argb = randomBytes(size_t(W) * H * 4, 1);
  std::vector<uint8_t> rgb565(size_t(W) * H * 2), out32(size_t(W) * H * 4), copy(size_t(W) * H * 4);
  std::vector<uint32_t> err(W + 1);
  // 4:2:0 chroma has a quarter as many U and V samples as luma each, interleaved in one plane:
  // half the luma bytes, with the same stride W.
  auto y = randomBytes(size_t(W) * H, 2), uv = randomBytes(size_t(W) * H / 2, 3);
  DTBitmap nv12{};
  nv12.mode = 0x111A;
  nv12.width = W;
  nv12.height = H;
  nv12.plane[0] = {uint32_t(W), y.data()};
  nv12.plane[1] = {uint32_t(W), uv.data()};
  struct Path {
    const char* name;
    size_t outBytes;
    std::function<void()> run;
  } paths[] = {
      {"ARGB->RGB565", rgb565.size(), [&] { CopyToCanvas_argb8888_rgb565(argb.data(), rgb565.data(), &aux, &all, W * 2); }},
      {"ARGB->RGB565 diffused", rgb565.size(), [&] {
         // All tiles of a run share this error buffer, so it is cleared first and every run does
         // the same work.
         std::fill(err.begin(), err.end(), 0u);
         // 2048 x 1536 divides into 16 x 96 whole tiles, so no tile needs clipping. Other
         // dimensions would.
         for (int j = 0; j < H; j += 16)
           for (int i = 0; i < W; i += 128) {
             const DTRect rc{i, j, 128, 16};
             CopyToCanvasWithDithering_argb8888_rgb565(argb.data() + (size_t(j) * W + i) * 4, &rc, err.data(), rgb565.data(), 0, W * 2);
           }
       }},
      {"RGBA->ARGB", out32.size(), [&] { CopyFromCanvas_rgba8888_argb8888(argb.data(), out32.data(), W * 4, &aux, &all, 1, W * 4); }},
      {"NV21->AYUV", out32.size(), [&] { CopyFromCanvas_yvu420sp_ayuv4444(&nv12, out32.data(), &all, 1); }},
      {"NV12->AYUV box n=2", out32.size() / 4, [&] {
         // Factor 2 turns the picture into 1024 x 768 output pixels, a quarter of the full count,
         // hence the quarter in outBytes.
         const DTRect half{0, 0, W / 2, H / 2};
         CopyFromCanvas_yuv420sp_ayuv4444(&nv12, out32.data(), &half, 2);
       }},
  };
  struct Row {
    std::string name;
    double ours, copy;
  };
  std::vector<Row> rows;
  for (const Path& p : paths) {
    const double t = seconds(p.run);
    const double tc = seconds([&] { std::memcpy(copy.data(), argb.data(), p.outBytes); });
    // The reduced path is recognised by its byte count alone: a new full-size path with one byte
    // per pixel would also be counted as a quarter picture.
    const double px = p.outBytes == out32.size() / 4 ? mpix / 4 : mpix;
    std::printf("%-24s %8.1f Mpix/s   memcpy of the output bytes %8.1f Mpix/s\n", p.name, px / t, px / tc);
    std::string name = p.name;
    // Spaces become underscores so that the case name stays one field of the ratio line.
    std::replace(name.begin(), name.end(), ' ', '_');
    rows.push_back({name, t, tc});
  }
  for (const Row& r : rows) std::printf("ratio %s %.3f %.3f %.3f\n", r.name.c_str(), r.ours * 1e3, r.copy * 1e3, r.ours / r.copy);
  return 0;
}
