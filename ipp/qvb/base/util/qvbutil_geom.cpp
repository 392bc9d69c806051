// Aspect fitting and rectangle combinations.
//
// Caller values can be anywhere in the 32-bit range, so products and edges
// (x + width) are formed in 64 bits; rectangle fields that leave the 32-bit
// range saturate, and an aspect result that does not fit is refused.
#include <cstdint>

#include "qvb/base/util/qvbutil.h"
#include "qvf/base/qvberror.h"

namespace {

enum class Fit { kExpand, kShrink };

DRESULT fitToAspect(DTSize size, DTSize aspect, DTSize* out, Fit fit) {
  if (!out || size.width < 1 || size.height < 1 || aspect.width < 1 || aspect.height < 1)
    return QVB_E_BAD_ARG;
  const std::int64_t w = size.width, h = size.height;
  const std::int64_t t = h * aspect.width / aspect.height;
  std::int64_t rw, rh;
  if (fit == Fit::kExpand ? t >= w : t <= w) {
    rw = t;
    rh = h;
  } else {
    rw = w;
    rh = w * aspect.height / aspect.width;
  }
  if (rw > INT32_MAX || rh > INT32_MAX) return QVB_E_BAD_ARG;
  out->width = std::int32_t(rw);
  out->height = std::int32_t(rh);
  return QVB_OK;
}

constexpr std::int32_t saturate(std::int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : std::int32_t(v);
}

struct Span {
  std::int64_t start, end;
};

// Lower edge by max (overlap) or min (span); upper edge likewise.
constexpr Span overlap(std::int64_t s0, std::int64_t l0, std::int64_t s1, std::int64_t l1) {
  const std::int64_t e0 = s0 + l0, e1 = s1 + l1;
  return {s0 > s1 ? s0 : s1, e0 < e1 ? e0 : e1};
}
constexpr Span span(std::int64_t s0, std::int64_t l0, std::int64_t s1, std::int64_t l1) {
  const std::int64_t e0 = s0 + l0, e1 = s1 + l1;
  return {s0 < s1 ? s0 : s1, e0 > e1 ? e0 : e1};
}

std::int32_t classify(const DTRect* a, DTRect* out, Span h, Span v) {
  const std::int64_t w = h.end - h.start, hh = v.end - v.start;
  out->x = saturate(h.start);
  out->y = saturate(v.start);
  out->width = saturate(w);
  out->height = saturate(hh);
  if (w < 1 || hh < 1) return 1;
  return (out->x == a->x && out->y == a->y && out->width == a->width && out->height == a->height)
             ? 2
             : 0;
}

}  // namespace

DRESULT util_expandToAspect(DTSize size, DTSize aspect, DTSize* out) {
  return fitToAspect(size, aspect, out, Fit::kExpand);
}

DRESULT util_shrinkToAspect(DTSize size, DTSize aspect, DTSize* out) {
  return fitToAspect(size, aspect, out, Fit::kShrink);
}

int32_t util_rectUnion(const DTRect* a, const DTRect* b, DTRect* out) {
  return classify(a, out, overlap(a->x, a->width, b->x, b->width),
                  overlap(a->y, a->height, b->y, b->height));
}

int32_t util_rectFitHorizontal(const DTRect* a, const DTRect* b, DTRect* out) {
  return classify(a, out, span(a->x, a->width, b->x, b->width),
                  overlap(a->y, a->height, b->y, b->height));
}

int32_t util_rectFitVertical(const DTRect* a, const DTRect* b, DTRect* out) {
  return classify(a, out, overlap(a->x, a->width, b->x, b->width),
                  span(a->y, a->height, b->y, b->height));
}
