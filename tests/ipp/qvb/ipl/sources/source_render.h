// Renders of a decoder-backed source into an ARGB8888 (or AYUV) memory
// sink at downscale d: source -> scaling point by d (d > 1) -> memory sink
// of ceil(W / d) x ceil(H / d), any tile size. Shared by the lojpeg and
// region-decoder source tests.
#ifndef QV_TESTS_SOURCE_RENDER_H
#define QV_TESTS_SOURCE_RENDER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvf/base/qvberror.h"
#include "support/ipl_test_nodes.h"

namespace qvtest {

struct SourceRender {
  IplEngine* engine = nullptr;
  IPLFilter* source;
  TestNodeState pointState;
  IPLFilter* point = nullptr;
  IPLFilter* sink = nullptr;
  int width = 0, height = 0;       // the screen: ceil(W / d) x ceil(H / d)
  std::vector<std::uint32_t> screen;  // one word per pixel in the target mode's memory order

  // mode: the sink's target mode (4 ARGB8888 or 64 AYUV4444).
  SourceRender(IPLFilter* src, int d, std::uint32_t mode = 4) : source(src) {
    EXPECT_EQ(ipl_createEngine(&engine), QVB_OK);
    width = (src->viewport.width + d - 1) / d;
    height = (src->viewport.height + d - 1) / d;
    screen.assign(std::size_t(width) * std::size_t(height), 0x5EEDF00Du);
    sink = IPLSinkMemory_Construct();
    const IPLSinkMemoryParams sp{std::uint32_t(width), std::uint32_t(height), std::uint32_t(width) * 4,
                                 screen.data(), 0, 0, width, height, mode};
    EXPECT_EQ(sink->SetParams(sink, &sp), QVB_OK);
    if (d > 1) {
      pointState.label = "scale";
      pointState.scaleBy = d;
      point = makeTestFilter(&pointState);
      ipl_connectPins(src, point, 0);
      ipl_connectPins(point, sink, 0);
    } else {
      ipl_connectPins(src, sink, 0);
    }
  }
  ~SourceRender() {
    ipl_disconnectAllFilters(sink);
    destroyNodes({point, sink});
    ipl_destroyEngine(engine);
  }
  SourceRender(const SourceRender&) = delete;
  SourceRender& operator=(const SourceRender&) = delete;

  // The source's background, bytes A, R, G, B.
  void background(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const std::uint8_t argb[4] = {a, r, g, b};
    source->SetBackgroundColor(source, argb);
  }
  DRESULT run(std::uint32_t tileW = 7, std::uint32_t tileH = 4,
              std::int32_t quality = IPL_ENGINE_QUALITY_ROUND) {
    return ipl_render(engine, sink, tileW, tileH, quality);
  }
  // The downscale the engine handed the source.
  std::uint32_t downscale() const { return source->consumerPin->invScale >> 16; }
  std::uint32_t at(int x, int y) const { return screen[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
  // Byte k (memory order) of pixel (x, y).
  int byte(int x, int y, int k) const { return int((at(x, y) >> (8 * k)) & 0xFFu); }
};

}  // namespace qvtest

#endif
