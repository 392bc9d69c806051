// Helpers shared by the source kinds (internal, C++).
#ifndef QV_IPLSRC_INTERNAL_H
#define QV_IPLSRC_INTERNAL_H

#include <algorithm>
#include <cstdint>

#include "qvb/ipl/engine/iplfilter.h"
#include "qvf/base/qvberror.h"

namespace qv::ipl {

// Results are errors from 0 up; success and the iteration codes are negative.
inline bool isError(DRESULT r) { return r >= 0; }

// The downscale d the engine asks of a source: the integer part of the
// request's invScale, kept within 1..255 (the engine's own bounds).
inline std::uint32_t requestDownscale(const IplPinRequest* request) {
  const std::uint32_t step = request ? request->invScale >> 16 : 1;
  return std::clamp<std::uint32_t>(step, 1, 255);
}

}  // namespace qv::ipl

#endif
