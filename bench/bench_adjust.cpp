// The Adjust filter's resampling through the render engine (test picture
// source at engine quality 3, so d = 1 and the filter does all of the
// scaling; 128 x 16 tiles as screens use), against two plain loops over the
// same pixels written here: a per-pixel bilinear (8-bit weights, per
// channel) and an area average over each output pixel's footprint. Outputs
// of 1 to 2 megapixels; reductions of 1.1 to 1.9 with both methods,
// magnifications of 1.5 to 4. Prints output Mpixel/s and, per case,
//   ratio <case> <ours_ms> <peer_ms> <ours/peer>
// against the bilinear loop (and <case>_vs_area against the area loop).
// ImageMagick's resize library is not linked (not installed as a library
// here).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_support.h"
#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "support/ipl_picture_source.h"
#include "support/ipl_test_nodes.h"

namespace {

std::vector<uint32_t> picture(int w, int h) {
  const std::vector<uint8_t> rgb = qvbench::photoRgb(w, h);
  std::vector<uint32_t> px(size_t(w) * h);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = 0xFFu | uint32_t(rgb[3 * i]) << 8 | uint32_t(rgb[3 * i + 1]) << 16 |
            uint32_t(rgb[3 * i + 2]) << 24;
  return px;
}

// The plain bilinear loop: per output pixel and channel, no tables.
void plainBilinear(const std::vector<uint32_t>& in, int iw, int ih, std::vector<uint32_t>& out,
                   int ow, int oh) {
  qvbench::bilinear4(reinterpret_cast<const uint8_t*>(in.data()), iw, ih, reinterpret_cast<uint8_t*>(out.data()),
                     ow, oh);
}

// The plain area average: every input pixel whose start falls in the
// output pixel's footprint, per channel.
void plainArea(const std::vector<uint32_t>& in, int iw, int ih, std::vector<uint32_t>& out, int ow,
               int oh) {
  for (int y = 0; y < oh; ++y) {
    const int ya = int(int64_t(y) * ih / oh), yb = std::max(ya + 1, int(int64_t(y + 1) * ih / oh));
    for (int x = 0; x < ow; ++x) {
      const int xa = int(int64_t(x) * iw / ow), xb = std::max(xa + 1, int(int64_t(x + 1) * iw / ow));
      uint32_t sum[4] = {0, 0, 0, 0};
      for (int j = ya; j < yb; ++j)
        for (int i = xa; i < xb; ++i) {
          const uint32_t p = in[size_t(j) * iw + i];
          for (int k = 0; k < 4; ++k) sum[k] += (p >> (8 * k)) & 255;
        }
      const uint32_t n = uint32_t((yb - ya) * (xb - xa));
      uint32_t v = 0;
      for (int k = 0; k < 4; ++k) v |= (sum[k] / n) << (8 * k);
      out[size_t(y) * ow + x] = v;
    }
  }
}

struct Case {
  const char* name;
  int ow, oh;
  double factor;  // input = output x factor
  int method;
};

}  // namespace

int main() {
  const Case cases[] = {
      {"reduce1.1_avg", 1440, 1080, 1.1, 2},  {"reduce1.1_bil", 1440, 1080, 1.1, 3},
      {"reduce1.5_avg", 1440, 1080, 1.5, 2},  {"reduce1.5_bil", 1440, 1080, 1.5, 3},
      {"reduce1.9_avg", 1200, 900, 1.9, 2},   {"reduce1.9_bil", 1200, 900, 1.9, 3},
      {"magnify1.5", 1440, 1080, 1.0 / 1.5, 2}, {"magnify4", 1600, 1200, 0.25, 2},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    const int iw = int(c.ow * c.factor + 0.5), ih = int(c.oh * c.factor + 0.5);
    qvtest::PictureState pic;
    pic.width = iw;
    pic.height = ih;
    pic.pixels = picture(iw, ih);
    qvtest::CaptureState cap;
    cap.wantWidth = c.ow;
    cap.wantHeight = c.oh;
    IplEngine* e = nullptr;
    if (ipl_createEngine(&e) != QVB_OK) return 1;
    IPLFilter* src = qvtest::makePictureSource(&pic);
    IPLFilter* adj = IPLFAdjust_Construct();
    IPLFilter* sink = qvtest::makeCaptureSink(&cap);
    const IPLFAdjustParams p{1, 0, 0, 0, 0, c.method};
    adj->SetParams(adj, &p);
    ipl_connectPins(src, adj, 0);
    ipl_connectPins(adj, sink, 0);
    const double ours = qvbench::bestOf([&] { ipl_render(e, sink, 7, 4, IPL_ENGINE_QUALITY_FINE); });
    std::vector<uint32_t> out(size_t(c.ow) * c.oh);
    const double bil = qvbench::bestOf([&] { plainBilinear(pic.pixels, iw, ih, out, c.ow, c.oh); });
    const double mp = double(c.ow) * c.oh / 1e6;
    std::printf("%-16s %dx%d -> %dx%d  ours %.1f Mpixel/s  bilinear loop %.1f Mpixel/s", c.name, iw,
                ih, c.ow, c.oh, mp / ours, mp / bil);
    char line[160];
    std::snprintf(line, sizeof line, "ratio %s %.3f %.3f %.3f", c.name, ours * 1e3, bil * 1e3,
                  ours / bil);
    lines.push_back(line);
    if (c.factor > 1) {
      const double area = qvbench::bestOf([&] { plainArea(pic.pixels, iw, ih, out, c.ow, c.oh); });
      std::printf("  area loop %.1f Mpixel/s", mp / area);
      std::snprintf(line, sizeof line, "ratio %s_vs_area %.3f %.3f %.3f", c.name, ours * 1e3,
                    area * 1e3, ours / area);
      lines.push_back(line);
    }
    std::printf("\n");
    ipl_disconnectAllFilters(sink);
    qvtest::destroyNodes({src, adj, sink});
    ipl_destroyEngine(e);
  }
  std::printf("ImageMagick resize: library not installed, not measured\n");
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}
