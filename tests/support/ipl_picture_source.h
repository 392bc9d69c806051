// A source node over a test-owned picture of 32-bit working words: each
// block is copied word for word from the picture (the engine clips every
// request to the picture), so filter tests see exactly the pixels they put
// in, with no colour conversion between. Shared by the filter tests and
// the resampling benchmark.
#ifndef QV_TESTS_IPL_PICTURE_SOURCE_H
#define QV_TESTS_IPL_PICTURE_SOURCE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvb/ipl/engine/iplfilter.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvf/base/qvberror.h"

namespace qvtest {

struct PictureState {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;  // width x height
  std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + x]; }
};

namespace detail {
struct PictureNode {
  IPLFilter head;
  PictureState* state;
};
inline DRESULT pictureResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest*) {
  const PictureState* s = reinterpret_cast<PictureNode*>(f)->state;
  if (!out || !out->data) return QVB_OK;
  const DTRect r = out->rect;
  if (r.x < 0 || r.y < 0 || r.x + r.width > s->width || r.y + r.height > s->height)
    return QVB_E_BAD_ARG;  // never asked outside the picture
  for (int y = 0; y < r.height; ++y)
    std::memcpy(out->data + std::size_t(y) * std::size_t(r.width) * 4, &s->pixels[std::size_t(r.y + y) * std::size_t(s->width) + std::size_t(r.x)],
                std::size_t(r.width) * 4);
  return QVB_OK;
}
}  // namespace detail

// Null when memory is short. The state must outlive the node.
inline IPLFilter* makePictureSource(PictureState* state) {
  qv::ipl::KindSpec spec;
  spec.typeId = 0x7E570003u;
  spec.name = "Test picture";
  spec.kind = IPL_KIND_SOURCE;
  spec.colourModeMask = IPL_MODE_MASK_32BIT;
  spec.numInputPins = 0;
  spec.defaults = qv::ipl::DefaultParams::kNone;
  static PictureState* pending;
  pending = state;
  IPLFilter* f = qv::ipl::constructNode(sizeof(detail::PictureNode), spec, [](IPLFilter* n) {
    reinterpret_cast<detail::PictureNode*>(n)->state = pending;
    n->OnRenderResponse = detail::pictureResponse;
    n->Destruct = [](IPLFilter* node) { qv::ipl::destroyNode(node); };
  });
  if (f) f->viewport = DTRect{0, 0, state->width, state->height};
  return f;
}

}  // namespace qvtest

#endif
