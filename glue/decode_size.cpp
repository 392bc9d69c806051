// measureDecodeSize: the decode size of a stepped decode. Scale type 0
// takes the preferred size as it is (turned to the source's orientation),
// type 1 fits the picture inside it without enlarging, type 2 (and any
// other) covers it; 0 picks 2592 x 1592 (the long side first), -1 the
// source's side.
//
// What is hard: bit-identical results on both targets. The ratios are
// single precision and each side is rounded by adding 0.5 in double
// precision; CMake builds this file with -ffp-contract=off so that no
// multiply and add are fused.
#include "glue/decode_size.h"

namespace qv::glue {

namespace {

// A side rounded as the measure rounds it: + 0.5 in double, truncated. The
// float result is stored first so that its rounding happens before the add.
MeasureResult roundSide(float value, std::int32_t* out) {
  const double rounded = static_cast<double>(value) + 0.5;
  if (!(rounded < static_cast<double>(kDecodeSideLimit) + 1.0)) return MeasureResult::kTooLarge;
  *out = rounded < 1.0 ? 0 : static_cast<std::int32_t>(rounded);
  return MeasureResult::kOk;
}

}  // namespace

MeasureResult measureDecodeSize(DecodeSize* out, std::int32_t width, std::int32_t height,
                                std::int32_t* preferredWidth, std::int32_t* preferredHeight,
                                std::int32_t scaleType) {
  *out = DecodeSize{};
  if (width <= 0 || height <= 0) return MeasureResult::kEmpty;
  const bool landscape = width / height != 0;
  std::int32_t& pw = *preferredWidth;
  std::int32_t& ph = *preferredHeight;
  if (pw == 0) pw = landscape ? (width < kDefaultLongSide ? width : kDefaultLongSide)
                              : (width < kDefaultShortSide ? width : kDefaultShortSide);
  if (ph == 0) ph = landscape ? (height < kDefaultShortSide ? height : kDefaultShortSide)
                              : (height < kDefaultLongSide ? height : kDefaultLongSide);
  if (pw == -1 || (scaleType == 1 && pw > width)) pw = width;
  if (ph == -1 || (scaleType == 1 && ph > height)) ph = height;
  if (pw <= 0 || ph <= 0) return MeasureResult::kEmpty;

  DecodeSize size;
  if (scaleType == 0) {
    if ((pw / ph != 0) != landscape) {
      const std::int32_t t = pw;
      pw = ph;
      ph = t;
    }
    size = {pw, ph};
    if (size.width > kDecodeSideLimit || size.height > kDecodeSideLimit) return MeasureResult::kTooLarge;
  } else {
    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    const float fpw = static_cast<float>(pw), fph = static_cast<float>(ph);
    float sw, sh;
    if (width > pw || height > ph) {
      const float rw = fw / fpw, rh = fh / fph;
      const float r = scaleType == 1 ? (rw > rh ? rw : rh) : (rw < rh ? rw : rh);
      sw = fw / r;
      sh = fh / r;
    } else {
      const float rw = fpw / fw, rh = fph / fh;
      const float r = scaleType == 1 ? (rw < rh ? rw : rh) : (rw > rh ? rw : rh);
      sw = fw * r;
      sh = fh * r;
    }
    if (roundSide(sw, &size.width) != MeasureResult::kOk || roundSide(sh, &size.height) != MeasureResult::kOk)
      return MeasureResult::kTooLarge;
  }
  if (size.width <= 0 || size.height <= 0) return MeasureResult::kEmpty;
  *out = size;
  return MeasureResult::kOk;
}

}  // namespace qv::glue
