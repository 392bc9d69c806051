// The colour-mode table: one constexpr array, sorted by mode value, from
// which every colour-mode query and the plane layouts of bitmaps and images
// are derived. Internal to the library (C++ only).
//
// What is subtle: the plane-size rules take image sizes that bitmaps may
// carry beyond 16,384, so they work in 64 bits and saturate at INT32_MAX
// rather than wrap; "4-byte rows" comes in two kinds (the simple scanline
// of the packed 4:2:2 modes and yuv420sp32, and the plane rows of the
// minimum byte size, which only yuv420sp32 rounds).
#ifndef QV_DTCOLORMODE_TABLE_H
#define QV_DTCOLORMODE_TABLE_H

#include <array>
#include <cstdint>

#include "qvb/base/dtimage/dtcolormode.h"

namespace qv::colormode {

inline constexpr int32_t kMaxDim = 16384;

enum class Rule : uint8_t { none, full, halfW, halfH, half, evenW, mbLuma, mbChroma };

constexpr int32_t saturate(int64_t v) {
  return v < 0 ? 0 : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
}
constexpr int64_t nonneg(int32_t v) { return v < 0 ? 0 : v; }
constexpr int64_t halfUp(int64_t v) { return (v + 1) / 2; }
constexpr int64_t roundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

constexpr DTSize applyRule(Rule r, int32_t w32, int32_t h32) {
  const int64_t w = nonneg(w32), h = nonneg(h32);
  int64_t pw = 0, ph = 0;
  switch (r) {
    case Rule::none: break;
    case Rule::full: pw = w; ph = h; break;
    case Rule::halfW: pw = halfUp(w); ph = h; break;
    case Rule::halfH: pw = w; ph = halfUp(h); break;
    case Rule::half: pw = halfUp(w); ph = halfUp(h); break;
    case Rule::evenW: pw = roundUp(w, 2); ph = h; break;
    case Rule::mbLuma: pw = roundUp(w, 16); ph = roundUp(h, 16); break;
    case Rule::mbChroma: pw = roundUp(halfUp(w), 16); ph = roundUp(halfUp(h), 8); break;
  }
  return DTSize{saturate(pw), saturate(ph)};
}

// The rules as the functions a DTPlaneDesc carries.
template <Rule R>
DTSize ruleFn(int32_t w, int32_t h) {
  return applyRule(R, w, h);
}
inline constexpr DTPlaneSizeRule kRuleFns[] = {
    nullptr,          ruleFn<Rule::full>,  ruleFn<Rule::halfW>,  ruleFn<Rule::halfH>,
    ruleFn<Rule::half>, ruleFn<Rule::evenW>, ruleFn<Rule::mbLuma>, ruleFn<Rule::mbChroma>};

enum : uint8_t {
  kWordScanline = 1,   // simple scanline rounded up to whole 32-bit words
  kWordPlaneRows = 2,  // every plane row of the minimum byte size likewise
};

struct PlaneRow {
  uint8_t bits;
  uint16_t mode;
  Rule rule;
};

struct ModeRow {
  uint16_t mode;
  uint8_t bits;
  bool alpha;
  int8_t sub;
  uint16_t alias;
  uint8_t flags;
  uint8_t planeCount;
  PlaneRow planes[3];
};

// Row builders: the table below reads like the layout list.
constexpr ModeRow packed(uint16_t m, uint8_t bits, bool alpha = false) {
  return {m, bits, alpha, 0, m, 0, 1, {{bits, m, Rule::full}, {}, {}}};
}
constexpr ModeRow aliased(uint16_t m, uint8_t bits, uint16_t alias) {
  return {m, bits, false, 0, alias, 0, 1, {{bits, alias, Rule::full}, {}, {}}};
}
constexpr ModeRow packed422(uint16_t m) {
  return {m, 16, false, DT_SUBSAMPLING_422, m, kWordScanline, 1, {{16, m, Rule::evenW}, {}, {}}};
}
constexpr ModeRow semi(uint16_t m, uint8_t bits, int8_t sub, uint16_t chroma, Rule r,
                       uint16_t alias = 0, uint8_t flags = 0, Rule luma = Rule::full) {
  return {m, bits, false, sub, alias ? alias : m, flags, 2,
          {{8, plane_y, luma}, {16, chroma, r}, {}}};
}
constexpr ModeRow planar(uint16_t m, uint8_t bits, int8_t sub, Rule r) {
  return {m, bits, false, sub, m, 0, 3, {{8, plane_y, Rule::full}, {8, plane_u, r}, {8, plane_v, r}}};
}

inline constexpr bool A = true;

inline constexpr std::array<ModeRow, 65> kModes = {{
    packed(argb8888, 32, A),
    packed(rgb888, 24),
    packed(rgb161616, 48),
    packed(rgb444, 16),
    packed(rgb15, 15),
    packed(rgb565, 16),
    aliased(rgb565d, 16, rgb565),
    packed(argb8565, 24, A),
    aliased(rgb565fd, 16, rgb565),
    packed(rgba5658, 24, A),
    packed(ayuv4444, 32, A),
    packed(bgr888, 24),
    packed(bgra8888, 32, A),
    packed(gray1, 1),
    packed(gray2, 2),
    packed(gray4, 4),
    packed(gray8, 8),
    packed(color256, 8),
    packed(grayalpha88, 16, A),
    packed(gray16, 16),
    packed(rgba8888, 32, A),
    packed(grayalpha1616, 32, A),
    packed(rgba16161616, 64, A),
    packed(color1, 1),
    packed(rgbx32, 32),
    packed(bgr444, 16),
    packed(bgr15, 15),
    packed(bgr565g0, 16),
    packed(rgb666, 32),
    packed(rgb3553, 16),
    packed(a8r8g8b8, 32, A),
    planar(yuv422p, 16, DT_SUBSAMPLING_422, Rule::halfW),
    packed422(yuv422_vy2uy1),
    semi(yuv420sp, 12, DT_SUBSAMPLING_420, plane_uv, Rule::half),
    semi(yuv420sp32, 12, DT_SUBSAMPLING_420, plane_uv, Rule::half, yuv420sp,
         kWordScanline | kWordPlaneRows),
    semi(yvu420sp, 12, DT_SUBSAMPLING_420, plane_vu, Rule::half),
    semi(yuv422sp, 16, DT_SUBSAMPLING_422, plane_uv, Rule::halfW),
    semi(yvu422sp, 16, DT_SUBSAMPLING_422, plane_vu, Rule::halfW),
    planar(yuv420p, 12, DT_SUBSAMPLING_420, Rule::half),
    packed(abgr8888, 32, A),
    planar(yuv444p, 24, DT_SUBSAMPLING_444, Rule::full),
    planar(yuv422rp, 16, DT_SUBSAMPLING_440, Rule::halfH),
    semi(yuv420mb, 12, DT_SUBSAMPLING_420, plane_uv, Rule::mbChroma, 0, 0, Rule::mbLuma),
    packed422(yuv422_uy1vy2),
    packed(bgr565, 16),
    aliased(bgr565d, 16, bgr565),
    packed(rgb565g0, 16),
    packed(color2, 8),
    packed(rgb24x, 24),
    packed(rgb666_g4b4r6g2z6b2z8, 32),
    packed(rgb32x, 32),
    packed(argb6666, 24, A),
    packed(gbrgar264462, 24, A),
    packed(bgra6666, 24, A),
    packed(grbg3553, 16),
    packed(gbrg3553, 16),
    packed422(yuv422_y1uy2v),
    packed422(yuv422_y1y2uv),
    packed(plane_y, 8),
    packed(plane_u, 8),
    packed(plane_v, 8),
    packed(plane_uv, 16),
    packed(plane_vu, 16),
    packed(color4, 8),
    packed(color16, 8),
}};

constexpr bool sortedUnique() {
  for (size_t i = 1; i < kModes.size(); ++i)
    if (kModes[i - 1].mode >= kModes[i].mode) return false;
  return true;
}
static_assert(sortedUnique(), "the colour-mode table must be sorted by mode");

constexpr bool isValid(int32_t m) {
  return m >= 0 && m <= 0xFFFF && m != 0 && m != 1 && m != 0xFFFF && m != 0x2100;
}

// The row of a known mode, or null.
constexpr const ModeRow* find(int32_t m) {
  if (m <= 0 || m > 0xFFFF) return nullptr;
  size_t lo = 0, hi = kModes.size();
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kModes[mid].mode < m)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < kModes.size() && kModes[lo].mode == m ? &kModes[lo] : nullptr;
}

// Bytes of a row of `pixels` pixels of `bits` each, to whole bytes or to
// whole 32-bit words. 64-bit: callers check the range.
constexpr uint64_t rowBytes(uint64_t bits, uint64_t pixels, bool words) {
  const uint64_t b = bits * pixels;
  return words ? ((b + 31) & ~uint64_t{31}) / 8 : (b + 7) / 8;
}

}  // namespace qv::colormode

#endif
