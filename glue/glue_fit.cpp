// The fits, the cap and panDelta, in the exact arithmetic of glue_fit.h
// (compiled with -ffp-contract=off; see CMakeLists.txt).
#include "glue/glue_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "qvb/api/duvo_session.h"
#include "qvf/base/qvberror.h"

namespace qv::glue {

namespace {

// A side that truncation brought to 0 is kept at 1.
std::int32_t atLeastOne(std::int32_t v) { return v < 1 ? 1 : v; }
std::int32_t truncated(float v) { return atLeastOne(static_cast<std::int32_t>(v)); }
// 2.5 becomes 3, and 0.3 becomes 0, which is then raised to 1.
std::int32_t roundedHalfUp(float v) { return atLeastOne(static_cast<std::int32_t>(static_cast<double>(v) + 0.5)); }
// A square counts as landscape; a height of 0 or less does not, which also keeps the division
// defined.
bool isLandscape(std::int32_t w, std::int32_t h) { return h > 0 && w / h >= 1; }

}  // namespace

std::int32_t rotationCodeOf(std::int32_t degree) {
  switch (normalisedDegree(degree)) {
    case 90: return DUVO_ROTATE_90;
    case 180: return DUVO_ROTATE_180;
    case 270: return DUVO_ROTATE_270;
    default: return DUVO_ROTATE_NONE;
  }
}

// Turns the picture first, then the box to the picture's orientation, and scales by the smaller
// ratio. 4000x3000 at 90 degrees is 3000x4000, a 1920x1080 box becomes 1080x1920, the ratios are
// 0.36 and 0.48, and the result is 1080x1440.
DTSize fitTurnedBox(DTSize source, std::int32_t degree, DisplayBox box) {
  std::int32_t w = source.width, h = source.height;
  if (isQuarterTurn(degree)) std::swap(w, h);
  std::int32_t bw = box.width, bh = box.height;
  if (isLandscape(bw, bh) != isLandscape(w, h)) std::swap(bw, bh);
  // A picture with one side equal to the box goes on to the ratios, where the smaller one is then
  // at most 1, so it is not enlarged either.
  if (w < bw && h < bh) return {w, h};
  const float rw = static_cast<float>(bw) / static_cast<float>(w);
  const float rh = static_cast<float>(bh) / static_cast<float>(h);
  if (rw < rh) {
    const float height = static_cast<float>(h) * rw;
    return {bw, roundedHalfUp(height)};
  }
  const float width = static_cast<float>(w) * rh;
  return {roundedHalfUp(width), bh};
}

// Unlike fitTurnedBox, the box keeps its orientation and sides are truncated. A quarter turn is
// fitted unturned against the exchanged box sides, then exchanged at the end: 4000x3000 at 90
// degrees in 1080x1920 is fitted as 1440x1080 and returned as 1080x1440.
DTSize fitUprightBox(DTSize source, std::int32_t degree, DisplayBox box) {
  const std::int32_t w = source.width, h = source.height;
  const std::int32_t bw = box.width, bh = box.height;
  const bool quarter = isQuarterTurn(degree);
  if (w < bw && h < bh) return quarter ? DTSize{h, w} : DTSize{w, h};
  if (quarter) {
    const float r1 = static_cast<float>(bh) / static_cast<float>(w);
    const float r2 = static_cast<float>(bw) / static_cast<float>(h);
    DTSize fitted;
    if (r1 < r2) {
      const float height = static_cast<float>(h) * r1;
      fitted = {bh, truncated(height)};
    } else {
      const float width = static_cast<float>(w) * r2;
      fitted = {truncated(width), bw};
    }
    return {fitted.height, fitted.width};
  }
  const float rw = static_cast<float>(bw) / static_cast<float>(w);
  const float rh = static_cast<float>(bh) / static_cast<float>(h);
  if (rw >= rh) {
    const float width = static_cast<float>(w) * rh;
    return {truncated(width), bh};
  }
  const float height = static_cast<float>(h) * rw;
  return {bw, truncated(height)};
}

DTSize capHighQuality(DTSize source) {
  std::int32_t w = source.width, h = source.height;
  const float cap = static_cast<float>(kHqSideCap);
  // A square above the cap fails w > h and is reduced by the second branch, to the cap on both
  // sides.
  if (w > h && w > kHqSideCap) {
    const float scale = static_cast<float>(w) / cap;
    h = truncated(static_cast<float>(h) / scale);
    w = kHqSideCap;
  } else if (h > kHqSideCap) {
    const float scale = static_cast<float>(h) / cap;
    w = truncated(static_cast<float>(w) / scale);
    h = kHqSideCap;
  }
  return {w, h};
}

DTSize highQualityScreen(DTSize capped, std::int32_t degree) {
  switch (normalisedDegree(degree)) {
    case 0:
    case 180: return capped;
    case 90:
    case 270: return {capped.height, capped.width};
    default: return {0, 0};
  }
}

// *panX and *panY are written after the last call has succeeded, so an early return leaves them
// untouched.
DRESULT panDelta(DTScreen* screen, std::int32_t dx, std::int32_t dy, float* panX, float* panY) {
  if (!screen || !panX || !panY) return QVB_E_BAD_ARG;
  DTSize ss{}, is{};
  DTSession* session = nullptr;
  float z = 0.0f;
  DRESULT r = duvo_getScreenSize(screen, &ss);
  if (r != QVB_OK) return r;
  const std::int32_t code = duvo_getScreenRotation(screen);
  if ((r = duvo_getScreenSession(screen, &session)) != QVB_OK) return r;
  if ((r = duvo_getCurrentImageSize(session, &is)) != QVB_OK) return r;
  if ((r = duvo_getZoom(screen, &z)) != QVB_OK) return r;
  // The zoom and the screen width are divisors below; the negated comparison also refuses a NaN
  // zoom.
  if (!(z > 0.0f) || !std::isfinite(z) || ss.width < 1 || ss.height < 1) return QVB_E_BAD_ARG;

  const float iw = static_cast<float>(is.width), ih = static_cast<float>(is.height);
  const float aspect = static_cast<float>(ss.height) / static_cast<float>(ss.width);
  float rangeX, rangeY;
  // The ranges are the image pixels left outside the view. A 4000x3000 image on a 1000x1000 screen
  // at zoom 2 compares 4 with 3 and takes the second branch: rangeX is 2000, and rangeY is 3000 -
  // 2000 = 1000.
  if (is.width / ss.width <= is.height / ss.height) {
    rangeY = ih * (z - 1.0f) / z;
    rangeX = iw - (ih / z) / aspect;
  } else {
    rangeX = iw * (z - 1.0f) / z;
    rangeY = ih - (iw / z) * aspect;
  }

  // A drag of INT32_MIN has no length in an int: one pixel less keeps the
  // negations below defined.
  dx = std::max(dx, -INT32_MAX);
  dy = std::max(dy, -INT32_MAX);
  // Two points are mapped and subtracted, so a constant offset in the mapping drops out and the
  // drag's length in image pixels remains.
  DTPoint origin{0, 0};
  DTPoint far{dx < 0 ? -dx : dx, dy < 0 ? -dy : dy};
  if ((r = duvo_coordCanvasToCurrent(screen, &origin)) != QVB_OK) return r;
  if ((r = duvo_coordCanvasToCurrent(screen, &far)) != QVB_OK) return r;
  const float diffX = static_cast<float>(far.x - origin.x);
  const float diffY = static_cast<float>(far.y - origin.y);

  std::int32_t a, b;
  switch (code) {
    case DUVO_ROTATE_90: a = dy, b = -dx; break;
    case DUVO_ROTATE_180: a = -dx, b = -dy; break;
    case DUVO_ROTATE_270: a = -dy, b = dx; break;
    default: a = dx, b = dy; break;
  }
  // The far point was built from absolute lengths, so the direction comes back from the signs of a
  // and b. For dx = 10 at 180 degrees, a is -10 and lengthX is -diffX, which the next step turns
  // back to diffX.
  float lengthX = a >= 1 ? diffX : -diffX;
  float lengthY = b >= 1 ? diffY : -diffY;
  if (code == DUVO_ROTATE_270 || code == DUVO_ROTATE_180) lengthX = -lengthX;
  if (code == DUVO_ROTATE_90 || code == DUVO_ROTATE_180) lengthY = -lengthY;

  float x = 0.0f, y = 0.0f;
  r = duvo_getPan(screen, &x, &y);
  if (r != QVB_OK) return r;
  // Pan runs from -1 to 1, so the full range is worth 2: a length of 500 in a range of 2000 adds
  // 0.5. An axis with no range keeps its pan and avoids a division by zero.
  const float deltaX = rangeX > 0.0f ? 2.0f * lengthX / rangeX : 0.0f;
  const float deltaY = rangeY > 0.0f ? 2.0f * lengthY / rangeY : 0.0f;
  *panX = std::fmin(1.0f, std::fmax(-1.0f, x + deltaX));
  *panY = std::fmin(1.0f, std::fmax(-1.0f, y + deltaY));
  return r;
}

}  // namespace qv::glue
