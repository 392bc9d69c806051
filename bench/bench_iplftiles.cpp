// Filter cost per tile: each geometric and pixel filter's render response
// run over 128 x 16 blocks (sharpening: 130 x 18 in), in both working
// modes, against a plain copy of the same block. Prints Mpixel/s and one
// ratio line per case (time of the filter over time of the copy; the goal
// for the quarter turns is at most 2, i.e. at least half the copy's speed).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/ipl/filters/iplfcolormodes.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/filters/iplfflip.h"
#include "qvb/ipl/filters/iplfoverlay.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "qvb/ipl/filters/iplfsharp.h"
#include "qvf/base/qvberror.h"

namespace {

// One timed run covers 2000 blocks of 2048 pixels, 4.096 million pixels.
constexpr int kW = 128, kH = 16, kBlocks = 2000;

// The input has room for one extra pixel on each side, the 130 x 18 block that sharpening reads.
// The other cases use only the first 2048 pixels.
std::vector<std::uint32_t> g_in((kW + 2) * (kH + 2)), g_out(kW * kH);

void randomise() {
  std::mt19937 rng(1);
  for (auto& v : g_in) v = rng();
}

double copyTime() {
  return qvbench::bestOf([] {
    for (int i = 0; i < kBlocks; ++i) {
      std::memcpy(g_out.data(), g_in.data(), sizeof(std::uint32_t) * kW * kH);
      benchmark::DoNotOptimize(g_out.data());
    }
  }, 20);
}

// Runs the pre-render step once, outside the timing, then times only the render response. Colour
// mode and parameters must already be set on the filter. The input is read tightly packed from the
// start of g_in, so inW x inH may not exceed its 2340 pixels.
double filterTime(IPLFilter* f, int inW, int inH, int outW, int outH) {
  IplPinRequest pins[IPL_MAX_INPUT_PINS] = {};
  pins[0].rect = DTRect{0, 0, inW, inH};
  pins[0].data = reinterpret_cast<std::uint8_t*>(g_in.data());
  pins[0].block = -1;
  pins[0].scale = IPL_SCALE_ONE;
  IplPinRequest out{};
  out.rect = DTRect{0, 0, outW, outH};
  out.data = reinterpret_cast<std::uint8_t*>(g_out.data());
  out.block = -1;
  f->OnPreRender(f, &out, pins);
  return qvbench::bestOf([&] {
    for (int i = 0; i < kBlocks; ++i) {
      // Set again for every block, so each response starts at the beginning of g_out even if the
      // previous one changed the request.
      out.data = reinterpret_cast<std::uint8_t*>(g_out.data());
      f->OnRenderResponse(f, &out, pins);
      benchmark::DoNotOptimize(g_out.data());
      benchmark::DoNotOptimize(g_in.data());
    }
  }, 20);
}

}  // namespace

int main() {
  randomise();
  // Sixteen rows of 16 bytes, one bit for each of the 128 pixels in a row. As 37 is odd, the 256
  // bytes take every value once, which mixes set and clear bits.
  std::vector<std::uint8_t> mask(kH * 16);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = std::uint8_t(i * 37);
  DTBuffer maskBuffer{std::uint32_t(mask.size()), mask.data()};
  // The overlay gets these by address, so they must outlive the render calls.
  std::uint32_t colour1 = 0x204080C0u, colour2 = 0x80808080u;

  for (const std::uint32_t mode : {std::uint32_t{IPL_MODE_ARGB8888}, std::uint32_t{IPL_MODE_AYUV4444}}) {
    // Measured again for each mode, so a filter is compared with a copy timed close to it.
    const double copy = copyTime();
    struct Case {
      std::string name;
      IPLFilter* filter;
      bool grown;
    };
    std::vector<Case> cases;
    // Hands the filter a pointer to the caller's parameters; those objects live in the same loop
    // body and so last until the cases have run.
    const auto add = [&](const char* name, IPLFilter* f, const void* params, bool grown = false) {
      f->SetParams(f, params);
      f->colourMode = std::int32_t(mode);
      cases.push_back({name, f, grown});
    };
    const IPLFRotate90Params r0{0}, r1{1}, r2{2};
    const IPLFFlipParams f1{1}, f2{2}, f3{3};
    const IPLFCropParams ellipse{0, 0, 256, 64};
    const IPLFCustomSharpParams s2{2};
    const IPLFColorModesParams cm{0.3f, -0.2f, 0.1f};
    IPLFScreenOverlayParams ov{};
    ov.image = DTImage{&maskBuffer, kW, kH, 16, IPLFSCREENOVERLAY_MASK, &colour1, &colour2};
    add("rotate_code0", IPLFRotate90_Construct(), &r0);
    add("rotate_code1", IPLFRotate90_Construct(), &r1);
    add("rotate_code2", IPLFRotate90_Construct(), &r2);
    add("flip_code1", IPLFFlip_Construct(), &f1);
    add("flip_code2", IPLFFlip_Construct(), &f2);
    add("flip_code3", IPLFFlip_Construct(), &f3);
    add("crop", IPLFCrop_Construct(), &ellipse);
    add("circular_crop", IPLFCircularCrop_Construct(), &ellipse);
    add("sharpen_2", IPLFCustomSharp_Construct(), &s2, true);
    add("colormodes", IPLFColorModes_Construct(), &cm);
    add("overlay_mask", IPLFScreenOverlay_Construct(), &ov);
    const char* modeName = mode == IPL_MODE_ARGB8888 ? "argb" : "ayuv";
    std::printf("copy %s: %.1f Mpixel/s\n", modeName, double(kW) * kH * kBlocks / copy / 1e6);
    for (Case& c : cases) {
      // These two codes swap the sides: a block 16 wide and 128 high comes out as 128 x 16. Code 2
      // keeps the shape, as the flips do. The output size is therefore the same in every case, and
      // so is the pixel count compared with the copy.
      const bool rotated = c.name == "rotate_code0" || c.name == "rotate_code1";
      const int inW = c.grown ? kW + 2 : (rotated ? kH : kW);
      const int inH = c.grown ? kH + 2 : (rotated ? kW : kH);
      const double t = filterTime(c.filter, inW, inH, kW, kH);
      std::printf("%s %s: %.1f Mpixel/s\n", c.name.c_str(), modeName,
                  double(kW) * kH * kBlocks / t / 1e6);
      // Both times are in milliseconds for all 2000 blocks; a filter at 6 ms against a copy at 4
      // ms gives 1.500.
      std::printf("ratio %s_%s %.3f %.3f %.3f\n", c.name.c_str(), modeName, t * 1e3, copy * 1e3,
                  t / copy);
      // Each filter is used for one case only; the next mode constructs its own set.
      c.filter->Destruct(c.filter);
    }
  }
  return 0;
}
