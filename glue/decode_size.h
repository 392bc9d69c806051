// The output size of a stepped decode (measureDecodeSize): from the source
// size, the preferred size set from Java and the scale type.
//
// What is hard: the sizes must come out the same on x86-64 and ARM, so the
// ratios are single precision, each side is rounded by adding 0.5 in double
// precision and truncating, and the file is built without fused
// multiply-adds. Preferred sizes come from Java unchecked, so a result is
// computed in double and judged before it is turned into an int.
#ifndef QV_GLUE_DECODE_SIZE_H
#define QV_GLUE_DECODE_SIZE_H

#include <cstdint>

namespace qv::glue {

// Sides of a decode target: 1 to 16,383 (the render's output limit).
inline constexpr std::int32_t kDecodeSideLimit = 16383;
// The preferred sides a 0 stands for: the long and the short side.
inline constexpr std::int32_t kDefaultLongSide = 2592;
inline constexpr std::int32_t kDefaultShortSide = 1592;

struct DecodeSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

enum class MeasureResult {
  kOk,        // out has two sides of 1 to 16,383
  kEmpty,     // a side of the source, the preferred size or the result is 0
  kTooLarge,  // a side of the result above 16,383
};

// `preferredWidth` and `preferredHeight` are read and updated in place:
// their defaults filled in and, with scale type 0, exchanged to the
// source's orientation (the centre crop of scale type 2 works with them).
MeasureResult measureDecodeSize(DecodeSize* out, std::int32_t width, std::int32_t height,
                                std::int32_t* preferredWidth, std::int32_t* preferredHeight,
                                std::int32_t scaleType);

}  // namespace qv::glue

#endif
