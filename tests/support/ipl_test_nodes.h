// Test nodes for render-engine tests, shared by the engine, source, sink,
// filter and graph-manager programs:
//
//  - TestFilter: a filter (or, with pins = 0, a source) that records every
//    slot the engine calls on it into a shared log, with the rectangle it
//    was asked for and whether its input was background. Its response is
//    chosen per node: pass the input through (the default slot), copy the
//    input into its own block, or fill a colour word (a source). It can be
//    made to fail one slot, to provide OnAnalyze or OnTransformCoordinate
//    (adds an offset), and every head setting stays writable by the test.
//  - a scaling point (TestFilter with scaleBy = k): viewport = input / k,
//    rounded up, and pass-through pixels.
//  - TestCaptureSink: a sink of a given size (0 x 0: its input's) that
//    copies every tile it receives, in the working mode, into a picture
//    of 32-bit words, and records the tiles.
//
// The nodes hold a pointer to test-owned state (plain C++ objects that
// outlive the nodes); the record itself comes from the engine's
// construction pattern, so its allocation is swept with the rest.
#ifndef QV_TESTS_IPL_TEST_NODES_H
#define QV_TESTS_IPL_TEST_NODES_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplfilter.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvf/base/qvberror.h"

namespace qvtest {

// One call of a slot, as the log keeps it.
struct IplCall {
  std::string node;  // TestNodeState::label
  std::string slot;  // "PreRender", "Request", "Response", "PostRender", ...
  DTRect rect{};     // Request: the node's output request; Response: the block
  int inputBackground = 0;  // Response: pin 0's isBackground
};

using IplLog = std::vector<IplCall>;

enum class TestResponse : std::uint8_t {
  kPassThrough,  // the default slot: the input's block is handed on
  kCopy,         // copies pin 0 into the node's own block (same rectangle)
  kFill,         // fills the block with `fillWord` (for sources)
  kCoordinates,  // each pixel names its place: testPixel(x, y) (for sources)
};

// The word kCoordinates writes at (x, y) of the node's output: A = 255 in
// the first byte, x and y (below 4,096) in the other bits.
constexpr std::uint32_t testPixel(int x, int y) {
  return 0xFFu | std::uint32_t(x & 0xFFF) << 8 | std::uint32_t(y & 0xFFF) << 20;
}

struct TestNodeState {
  std::string label;
  IplLog* log = nullptr;
  TestResponse response = TestResponse::kPassThrough;
  std::uint32_t fillWord = 0;
  std::int32_t scaleBy = 0;         // > 0: a scaling point, viewport = input / scaleBy
  DTRect pointViewport{0, 0, 0, 0};   // scaling point: this viewport instead, when not empty
  DTRect sourceViewport{0, 0, 0, 0};  // pins == 0: the viewport set at construction
  bool analyze = false;             // provide OnAnalyze (records "Analyze")
  bool transform = false;           // provide OnTransformCoordinate
  IplPoint offset{0, 0};            // added by OnTransformCoordinate
  std::string failSlot;             // this slot returns failCode ...
  DRESULT failCode = QVB_E_NOT_SUPPORTED;
  int failAt = 1;                   // ... on its failAt-th call
  int calls = 0;                    // calls of failSlot so far
};

namespace detail {

struct TestNode {
  IPLFilter head;
  TestNodeState* state;
};

inline TestNodeState* stateOf(IPLFilter* f) { return reinterpret_cast<TestNode*>(f)->state; }

inline DRESULT logCall(IPLFilter* f, const char* slot, DTRect rect = {}, int bg = 0) {
  TestNodeState* s = stateOf(f);
  if (s->log) s->log->push_back(IplCall{s->label, slot, rect, bg});
  if (s->failSlot == slot && ++s->calls == s->failAt) return s->failCode;
  return QVB_OK;
}

inline DRESULT onPreRender(IPLFilter* f, IplPinRequest*, IplPinRequest*) {
  return logCall(f, "PreRender");
}
inline DRESULT onPostRender(IPLFilter* f) { return logCall(f, "PostRender"); }
inline DRESULT onPrepare(IPLFilter* f) { return logCall(f, "Prepare"); }
inline DRESULT onRequest(IPLFilter* f, IplPinRequest*) {
  return logCall(f, "Request", f->consumerPin ? f->consumerPin->rect : DTRect{});
}
inline DRESULT onAnalyze(IPLFilter* f, IplPinRequest* pin0) {
  return logCall(f, "Analyze", pin0->rect, pin0->isBackground);
}
inline DRESULT onTransform(IPLFilter* f, const IplPoint* p, IplPoint* out) {
  const DRESULT r = logCall(f, "Transform");
  out->x = p->x + stateOf(f)->offset.x;
  out->y = p->y + stateOf(f)->offset.y;
  return r;
}
inline DRESULT onSetViewport(IPLFilter* f, int32_t, int32_t) {
  TestNodeState* s = stateOf(f);
  if (s->scaleBy > 0 && f->numInputPins > 0) {
    const DTRect in = f->inputs[0]->viewport;
    f->viewport = DTRect{0, 0, (in.width + s->scaleBy - 1) / s->scaleBy,
                         (in.height + s->scaleBy - 1) / s->scaleBy};
    if (s->pointViewport.width > 0 && s->pointViewport.height > 0) f->viewport = s->pointViewport;
  }
  return logCall(f, "SetViewport");
}

inline DRESULT onResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest* pins) {
  TestNodeState* s = stateOf(f);
  const int bg = f->numInputPins > 0 ? pins[0].isBackground : 0;
  const DRESULT r = logCall(f, "Response", out ? out->rect : DTRect{}, bg);
  if (r >= 0 || !out) return r;
  switch (s->response) {
    case TestResponse::kPassThrough:
      return IPLFilter_OnRenderResponse(f, out, pins);
    case TestResponse::kCopy:
      if (out->data && pins[0].data)
        std::memcpy(out->data, pins[0].data,
                    std::size_t(out->rect.width) * std::size_t(out->rect.height) * 4);
      return QVB_OK;
    case TestResponse::kFill: {
      auto* px = reinterpret_cast<std::uint32_t*>(out->data);
      const std::size_t n = std::size_t(out->rect.width) * std::size_t(out->rect.height);
      for (std::size_t i = 0; px && i < n; ++i) px[i] = s->fillWord;
      return QVB_OK;
    }
    case TestResponse::kCoordinates: {
      auto* px = reinterpret_cast<std::uint32_t*>(out->data);
      for (int y = 0; px && y < out->rect.height; ++y)
        for (int x = 0; x < out->rect.width; ++x)
          px[std::size_t(y) * std::size_t(out->rect.width) + x] =
              testPixel(out->rect.x + x, out->rect.y + y);
      return QVB_OK;
    }
  }
  return QVB_OK;
}

inline void destruct(IPLFilter* f) { qv::ipl::destroyNode(f); }

}  // namespace detail

// A test filter with `pins` inputs (0: a source of state.sourceViewport),
// accepting `mask`. Null when memory is short.
inline IPLFilter* makeTestFilter(TestNodeState* state, std::int32_t pins = 1,
                                 std::uint32_t mask = IPL_MODE_MASK_ALL) {
  qv::ipl::KindSpec spec;
  spec.typeId = 0x7E570001u;
  spec.name = "Test filter";
  spec.kind = pins == 0 ? IPL_KIND_SOURCE : IPL_KIND_FILTER;
  spec.colourModeMask = mask;
  spec.numInputPins = pins;
  spec.scalingPoint = state->scaleBy > 0 ? 1 : 0;
  spec.defaults = qv::ipl::DefaultParams::kNone;
  static TestNodeState* pending;  // the installer takes no context
  pending = state;
  IPLFilter* f = qv::ipl::constructNode(sizeof(detail::TestNode), spec, [](IPLFilter* n) {
    reinterpret_cast<detail::TestNode*>(n)->state = pending;
    n->Destruct = detail::destruct;
    n->OnPreRender = detail::onPreRender;
    n->OnPostRender = detail::onPostRender;
    n->OnPrepare = detail::onPrepare;
    n->OnRenderRequest = detail::onRequest;
    n->OnRenderResponse = detail::onResponse;
    if (pending->analyze) n->OnAnalyze = detail::onAnalyze;
    if (pending->transform) n->OnTransformCoordinate = detail::onTransform;
    if (pending->scaleBy > 0) n->OnSetViewport = detail::onSetViewport;
  });
  if (f && pins == 0) f->viewport = state->sourceViewport;
  return f;
}

// Capture sink --------------------------------------------------------------

struct CaptureState {
  std::int32_t wantWidth = 0;  // the sink's size; 0 x 0: its input's viewport
  std::int32_t wantHeight = 0;
  std::int32_t width = 0;      // size captured by the last render
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;  // width x height working words, 0 before a render
  std::vector<DTRect> tiles;          // block rectangles in order
  std::vector<int> background;        // pin 0's isBackground per tile (after the fill)
  int planarTiles = 0;                // tiles that came as planes (data null, plane 0 set)
  IplLog* log = nullptr;
  std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + x]; }
};

namespace detail {

struct CaptureNode {
  IPLFilter head;
  CaptureState* state;
};

inline CaptureState* captureOf(IPLFilter* f) { return reinterpret_cast<CaptureNode*>(f)->state; }

inline DRESULT captureSetViewport(IPLFilter* f, int32_t, int32_t) {
  CaptureState* s = captureOf(f);
  if (s->wantWidth > 0 && s->wantHeight > 0) f->viewport = DTRect{0, 0, s->wantWidth, s->wantHeight};
  return QVB_OK;
}

inline DRESULT capturePreRender(IPLFilter* f, IplPinRequest*, IplPinRequest*) {
  CaptureState* s = captureOf(f);
  s->width = f->scaledViewport.width;
  s->height = f->scaledViewport.height;
  s->pixels.assign(std::size_t(s->width) * std::size_t(s->height), 0);
  s->tiles.clear();
  s->background.clear();
  if (s->log) s->log->push_back(IplCall{"sink", "PreRender", {}, 0});
  return QVB_OK;
}

inline DRESULT capturePostRender(IPLFilter* f) {
  CaptureState* s = captureOf(f);
  if (s->log) s->log->push_back(IplCall{"sink", "PostRender", {}, 0});
  return QVB_OK;
}

inline DRESULT captureResponse(IPLFilter* f, IplPinRequest*, IplPinRequest* pins) {
  CaptureState* s = captureOf(f);
  const IplPinRequest& p = pins[0];
  s->tiles.push_back(p.rect);
  s->background.push_back(p.isBackground);
  if (s->log) s->log->push_back(IplCall{"sink", "Response", p.rect, p.isBackground});
  const auto* src = reinterpret_cast<const std::uint32_t*>(p.data);
  if (!src && p.planes[0].data) ++s->planarTiles;
  if (!src) return QVB_OK;
  for (int y = 0; y < p.rect.height; ++y)
    for (int x = 0; x < p.rect.width; ++x) {
      const int cx = p.rect.x + x, cy = p.rect.y + y;
      if (cx >= 0 && cy >= 0 && cx < s->width && cy < s->height)
        s->pixels[std::size_t(cy) * std::size_t(s->width) + cx] =
            src[std::size_t(y) * std::size_t(p.rect.width) + x];
    }
  return QVB_OK;
}

}  // namespace detail

// A sink accepting `mask` that captures what it receives. Null when memory
// is short.
inline IPLFilter* makeCaptureSink(CaptureState* state, std::uint32_t mask = IPL_MODE_MASK_32BIT) {
  qv::ipl::KindSpec spec;
  spec.typeId = 0x7E570002u;
  spec.name = "Test capture sink";
  spec.kind = IPL_KIND_SINK;
  spec.colourModeMask = mask;
  spec.numInputPins = 1;
  spec.defaults = qv::ipl::DefaultParams::kNone;
  static CaptureState* pending;
  pending = state;
  return qv::ipl::constructNode(sizeof(detail::CaptureNode), spec, [](IPLFilter* n) {
    reinterpret_cast<detail::CaptureNode*>(n)->state = pending;
    n->Destruct = detail::destruct;
    n->OnSetViewport = detail::captureSetViewport;
    n->OnPreRender = detail::capturePreRender;
    n->OnPostRender = detail::capturePostRender;
    n->OnRenderResponse = detail::captureResponse;
  });
}

// Destroys nodes through their Destruct slot (null entries are skipped).
inline void destroyNodes(std::initializer_list<IPLFilter*> nodes) {
  for (IPLFilter* n : nodes)
    if (n) n->Destruct(n);
}

}  // namespace qvtest

#endif
