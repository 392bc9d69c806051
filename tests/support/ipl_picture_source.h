// A source node over a test-owned picture of 32-bit working words: at
// d = 1 each block is copied word for word from the picture (the engine
// clips every request to the picture), so filter tests see exactly the
// pixels they put in, with no colour conversion between; at 1/d each pixel
// is the rounded average of its d x d square. Shared by the filter tests and
// the resampling benchmark.
#ifndef QV_TESTS_IPL_PICTURE_SOURCE_H
#define QV_TESTS_IPL_PICTURE_SOURCE_H

#include <algorithm>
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

// Pixel (x, y) of the picture at 1/d: the rounded average of its d x d
// square, cut at the picture's edge (d = 1: the pixel itself).
inline std::uint32_t scaledPixel(const PictureState& s, int d, int x, int y) {
  if (d == 1) return s.at(x, y);
  const int x0 = x * d, y0 = y * d;
  const int x1 = std::min(x0 + d, s.width), y1 = std::min(y0 + d, s.height);
  std::uint32_t sum[4] = {0, 0, 0, 0};
  for (int j = y0; j < y1; ++j)
    for (int i = x0; i < x1; ++i)
      for (int k = 0; k < 4; ++k) sum[k] += (s.at(i, j) >> (8 * k)) & 255u;
  const std::uint32_t n = std::uint32_t((x1 - x0) * (y1 - y0));
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= ((sum[k] + n / 2) / n) << (8 * k);
  return v;
}

namespace detail {
struct PictureNode {
  IPLFilter head;
  PictureState* state;
};
inline DRESULT pictureResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest*) {
  const PictureState* s = reinterpret_cast<PictureNode*>(f)->state;
  if (!out || !out->data) return QVB_OK;
  const DTRect r = out->rect;
  const int d = f->consumerPin ? int(std::max<std::uint32_t>(f->consumerPin->invScale >> 16, 1)) : 1;
  if (r.x < 0 || r.y < 0 || int64_t(r.x + r.width - 1) * d >= s->width ||
      int64_t(r.y + r.height - 1) * d >= s->height)
    return QVB_E_BAD_ARG;  // never asked outside the picture
  auto* px = reinterpret_cast<std::uint32_t*>(out->data);
  if (d == 1) {
    for (int y = 0; y < r.height; ++y)
      std::memcpy(px + std::size_t(y) * std::size_t(r.width),
                  &s->pixels[std::size_t(r.y + y) * std::size_t(s->width) + std::size_t(r.x)],
                  std::size_t(r.width) * 4);
    return QVB_OK;
  }
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      px[std::size_t(y) * std::size_t(r.width) + x] = scaledPixel(*s, d, r.x + x, r.y + y);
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
