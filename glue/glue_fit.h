// The size arithmetic of the one-shot loads and the high-quality decode:
// the rotation code of a display angle, the two fits into the display box,
// the 2592-pixel cap, and panDelta (a finger drag turned into pan values).
//
// What is hard: the results are pinned to single-precision arithmetic as
// the gallery has always computed them (ratios and products in float, the
// turned fit adding 0.5 in double before truncation, the others truncating
// without rounding), so the file is built without FMA contraction and no
// step may be reordered. A side that would come out 0 (a 16,383 x 1
// panorama) becomes 1, which the screen accepts.
#ifndef QV_GLUE_FIT_H
#define QV_GLUE_FIT_H

#include <cstdint>

#include "glue/glue_state.h"
#include "qvb/api/duvo_screen.h"
#include "qvf/base/qvbgeom.h"

namespace qv::glue {

// Longest side of a high-quality decode.
inline constexpr std::int32_t kHqSideCap = 2592;

// A display angle with 360 added once when negative.
inline std::int32_t normalisedDegree(std::int32_t degree) { return degree < 0 ? degree + 360 : degree; }
inline bool isQuarterTurn(std::int32_t degree) {
  const std::int32_t d = normalisedDegree(degree);
  return d == 90 || d == 270;
}
// 0 -> 3 (none), 90 -> 1, 180 -> 2, 270 -> 0, any other angle 3.
std::int32_t rotationCodeOf(std::int32_t degree);

// LoadImage and the stream loads: the source turned by the angle, fitted
// into the box turned to the picture's orientation; never enlarged.
DTSize fitTurnedBox(DTSize source, std::int32_t degree, DisplayBox box);
// LoadImage2: the unrotated source fitted into the box as set (exchanged
// for a quarter turn), truncated without rounding.
DTSize fitUprightBox(DTSize source, std::int32_t degree, DisplayBox box);
// The high-quality decode's size: the long side capped at kHqSideCap.
DTSize capHighQuality(DTSize source);
// The high-quality screen: the capped size, exchanged for a quarter turn;
// 0 x 0 for an angle that is not a multiple of 90 (the screen refuses it).
DTSize highQualityScreen(DTSize capped, std::int32_t degree);

// New pan values for a drag of (dx, dy) canvas pixels on `screen`, clamped
// to [-1, 1]: the result of duvo_getPan, or the first failing call's code;
// 3 for a null output or a zoom not above 0 or not finite.
DRESULT panDelta(DTScreen* screen, std::int32_t dx, std::int32_t dy, float* panX, float* panY);

}  // namespace qv::glue

#endif
