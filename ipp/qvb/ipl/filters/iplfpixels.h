// Pixel-block helpers shared by the filters of this folder: 32-bit working
// pixels of a pin's block, reversed in place by rows or whole.
#ifndef QV_IPLFPIXELS_H
#define QV_IPLFPIXELS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qvb/ipl/engine/iplfilter.h"

namespace qv::ipl {

inline std::uint32_t* pixelsOf(const IplPinRequest& r) {
  return reinterpret_cast<std::uint32_t*>(r.data);
}

inline std::size_t pixelCount(const IplPinRequest& r) {
  return static_cast<std::size_t>(r.rect.width) * static_cast<std::size_t>(r.rect.height);
}

// Pixel i swapped with pixel n - 1 - i: the block turned by 180 degrees.
inline void reverseBlock(const IplPinRequest& r) {
  std::uint32_t* p = pixelsOf(r);
  std::reverse(p, p + pixelCount(r));
}

}  // namespace qv::ipl

#endif
