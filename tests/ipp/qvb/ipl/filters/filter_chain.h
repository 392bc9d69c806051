// A chain for filter tests: a coordinate source (each pixel names its place,
// qvtest::testPixel), the filters under test, an optional test scaling
// point at downscale d after them, and the capture sink; rendered in small
// tiles so that every filter meets several tiles and clipped edges. Also the
// ImageMagick oracle over raw RGBA bytes of 32-bit words.
#ifndef QV_TESTS_IPL_FILTER_CHAIN_H
#define QV_TESTS_IPL_FILTER_CHAIN_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplpins.h"
#include "support/alloc_sweep.h"
#include "support/ipl_test_nodes.h"
#include "support/program_runner.h"

namespace qvtest {

// Every allocation of a kind's Construct failed in turn: null each time and
// nothing left behind.
inline void expectConstructSweep(IplConstructFn construct) {
  allocFailSweep([construct] {
    IPLFilter* f = construct();
    if (!f) return QVB_E_NO_MEMORY;
    f->Destruct(f);
    return QVB_OK;
  });
}

// A picture of 32-bit working words.
struct Words {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> px;
  std::uint32_t at(int x, int y) const { return px[std::size_t(y) * std::size_t(width) + x]; }
  bool operator==(const Words&) const = default;
};

inline Words coordinatePicture(int w, int h) {
  Words p{w, h, std::vector<std::uint32_t>(std::size_t(w) * std::size_t(h))};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p.px[std::size_t(y) * std::size_t(w) + x] = testPixel(x, y);
  return p;
}

// A source filled by `fill(x, y)` words instead of coordinates.
struct ChainSetup {
  int width = 0;               // source size
  int height = 0;
  int downscale = 0;           // > 0: a test scaling point after the filters
  std::uint32_t sinkMask = IPL_MODE_MASK_32BIT;  // 64 alone: the AYUV working mode
  std::uint32_t tileLog2W = 3; // 8 x 4 tiles
  std::uint32_t tileLog2H = 2;
};

// A source node serving a picture of working words (the caller's; it must
// outlive the node). Null when memory is short.
namespace detail {
struct PictureNode {
  IPLFilter head;
  const Words* picture;
};
inline DRESULT pictureResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest*) {
  const Words& p = *reinterpret_cast<PictureNode*>(f)->picture;
  auto* px = reinterpret_cast<std::uint32_t*>(out ? out->data : nullptr);
  for (int y = 0; px && y < out->rect.height; ++y)
    for (int x = 0; x < out->rect.width; ++x) {
      const int sx = out->rect.x + x, sy = out->rect.y + y;
      px[std::size_t(y) * std::size_t(out->rect.width) + x] =
          sx >= 0 && sy >= 0 && sx < p.width && sy < p.height ? p.at(sx, sy) : 0u;
    }
  return QVB_OK;
}
}  // namespace detail

inline IPLFilter* makePictureSource(const Words* picture) {
  qv::ipl::KindSpec spec;
  spec.typeId = 0x7E570003u;
  spec.name = "Test picture source";
  spec.kind = IPL_KIND_SOURCE;
  spec.colourModeMask = IPL_MODE_MASK_32BIT;
  spec.numInputPins = 0;
  spec.defaults = qv::ipl::DefaultParams::kNone;
  static const Words* pending;
  pending = picture;
  IPLFilter* f = qv::ipl::constructNode(sizeof(detail::PictureNode), spec, [](IPLFilter* n) {
    reinterpret_cast<detail::PictureNode*>(n)->picture = pending;
    n->Destruct = detail::destruct;
    n->OnRenderResponse = detail::pictureResponse;
  });
  if (f) f->viewport = DTRect{0, 0, picture->width, picture->height};
  return f;
}


// Renders source -> filters... -> [scaling point] -> sink. The filters are
// borrowed: connected here, disconnected before return. The result of the
// render goes to *result.
// With `picture`, a picture source of that content instead (its size wins).
inline Words renderChain(const ChainSetup& s, std::initializer_list<IPLFilter*> filters,
                         DRESULT* result = nullptr, TestResponse source = TestResponse::kCoordinates,
                         std::uint32_t fillWord = 0, const Words* picture = nullptr) {
  TestNodeState src;
  src.label = "source";
  src.response = source;
  src.fillWord = fillWord;
  src.sourceViewport = DTRect{0, 0, s.width, s.height};
  TestNodeState point;
  point.label = "point";
  point.scaleBy = s.downscale;
  CaptureState cap;
  IPLFilter* srcNode = picture ? makePictureSource(picture) : makeTestFilter(&src, 0, IPL_MODE_MASK_32BIT);
  IPLFilter* pointNode = s.downscale > 0 ? makeTestFilter(&point, 1, IPL_MODE_MASK_32BIT) : nullptr;
  IPLFilter* sink = makeCaptureSink(&cap, s.sinkMask);
  IplEngine* e = nullptr;
  Words out;
  if (srcNode && sink && ipl_createEngine(&e) == QVB_OK) {
    IPLFilter* prev = srcNode;
    for (IPLFilter* f : filters) {
      EXPECT_EQ(ipl_connectPins(prev, f, 0), QVB_OK);
      prev = f;
    }
    if (pointNode) {
      EXPECT_EQ(ipl_connectPins(prev, pointNode, 0), QVB_OK);
      prev = pointNode;
    }
    EXPECT_EQ(ipl_connectPins(prev, sink, 0), QVB_OK);
    const DRESULT r = ipl_render(e, sink, s.tileLog2W, s.tileLog2H, IPL_ENGINE_QUALITY_ROUND);
    if (result) *result = r;
    else EXPECT_EQ(r, QVB_OK);
    out = Words{cap.width, cap.height, cap.pixels};
    ipl_disconnectAllFilters(sink);
  }
  ipl_destroyEngine(e);
  destroyNodes({srcNode, pointNode, sink});
  return out;
}

// The words' bytes as ImageMagick raw RGBA, put through `ops`, read back.
inline Words imageMagick(const Words& in, const std::vector<std::string>& ops, int outW, int outH) {
  std::vector<std::uint8_t> bytes(in.px.size() * 4);
  std::memcpy(bytes.data(), in.px.data(), bytes.size());
  std::vector<std::string> argv{"convert", "-size",
                                std::to_string(in.width) + "x" + std::to_string(in.height),
                                "-depth", "8", "rgba:-"};
  argv.insert(argv.end(), ops.begin(), ops.end());
  argv.insert(argv.end(), {"+repage", "-depth", "8", "rgba:-"});
  const ProgramResult r = runProgram(argv, bytes);
  Words out{outW, outH, {}};
  EXPECT_EQ(r.exitCode, 0) << r.err;
  out.px.resize(r.out.size() / 4);
  std::memcpy(out.px.data(), r.out.data(), out.px.size() * 4);
  return out;
}

}  // namespace qvtest

#endif
