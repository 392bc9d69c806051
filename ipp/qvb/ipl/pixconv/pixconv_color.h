/* The colour arithmetic of the pixel converters, as named inline functions.
 *
 * Three YCbCr-to-RGB conversions live side by side and must not be mixed:
 *  - Q16: the 16-bit fixed-point JFIF integer conversion (MCU 4:2:0 to ARGB
 *    and its full-resolution twin);
 *  - Q7 floor: 7-bit coefficients with arithmetic (flooring) shifts, every
 *    intermediate within a signed 16-bit lane (every other RGB converter);
 *  - Q7 truncating: the same coefficients with divisions that truncate
 *    towards zero (the error-diffusion writers).
 * Each is expressed as three additive chroma offsets computed once per
 * chroma sample: R = clamp(Y + r), G = clamp(Y + g), B = clamp(Y + b).
 *
 * The ordered-dither RGB565 forms differ in their centring bias on purpose:
 * the MCU converters use -4/-2 (on top of the Q7 offsets), the row and
 * scaled converters -7/-3, the ARGB source -4/-2 on plain RGB, and the grey
 * MCU converter none. The 4:4:4 MCU converter alone uses matrix B. */
#ifndef QV_PIXCONV_COLOR_H
#define QV_PIXCONV_COLOR_H

#include <cstdint>

namespace qvpix {

constexpr int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }

struct RgbOffsets {
  int r, g, b;
};

struct Rgb {
  int r, g, b;
};

/* Q16 JFIF conversion: 91881 = 1.402, 46802 = 0.71414, 22554 = 0.34414 in
 * 16 fractional bits, 58065 = 1.772 in 15; rounding one half for R and B,
 * 32767/65536 for G. */
constexpr RgbOffsets chromaOffsetsQ16(int cb, int cr) {
  const int cbc = cb - 128, crc = cr - 128;
  return {(91881 * crc + 32768) >> 16, (-46802 * crc - 22554 * cbc + 32767) >> 16,
          (58065 * cbc + 16384) >> 15};
}

/* Q7 conversion with flooring shifts: 179, 91, 44, 226 over 128. */
constexpr RgbOffsets chromaOffsetsQ7(int cb, int cr) {
  const int cbc = cb - 128, crc = cr - 128;
  return {(179 * crc + 64) >> 7, -((91 * crc + 44 * cbc + 64) >> 7), (226 * cbc + 64) >> 7};
}

/* Q7 conversion with divisions truncating towards zero (rounding term 63). */
constexpr RgbOffsets chromaOffsetsQ7Trunc(int cb, int cr) {
  const int cbc = cb - 128, crc = cr - 128;
  return {(179 * crc + 63) / 128, -((91 * crc + 44 * cbc + 63) / 128), (226 * cbc + 63) / 128};
}

constexpr Rgb applyOffsets(int y, RgbOffsets o) {
  return {clamp255(y + o.r), clamp255(y + o.g), clamp255(y + o.b)};
}

constexpr Rgb yccToRgbQ16(int y, int cb, int cr) { return applyOffsets(y, chromaOffsetsQ16(cb, cr)); }
constexpr Rgb yccToRgbQ7(int y, int cb, int cr) { return applyOffsets(y, chromaOffsetsQ7(cb, cr)); }
constexpr Rgb yccToRgbQ7Trunc(int y, int cb, int cr) {
  return applyOffsets(y, chromaOffsetsQ7Trunc(cb, cr));
}

/* RGB to YCbCr in 16 fractional bits (8421375 = 128 * 65536 + 32767). */
struct Ycc {
  int y, cb, cr;
};
constexpr Ycc rgbToYcc(int r, int g, int b) {
  return {clamp255((19595 * r + 38470 * g + 7471 * b + 32767) >> 16),
          clamp255((-11056 * r - 21712 * g + 32768 * b + 8421375) >> 16),
          clamp255((32768 * r - 27440 * g - 5328 * b + 8421375) >> 16)};
}

constexpr uint16_t packRgb565(int r, int g, int b) {
  return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

/* 4x4 ordered-dither matrices, row-major. */
inline constexpr uint8_t kDitherA[4][4] = {{15, 3, 12, 0}, {7, 11, 4, 8}, {13, 1, 14, 2}, {5, 9, 6, 10}};
inline constexpr uint8_t kDitherB[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

/* Centring bias of a dither form: red and blue, green. */
struct DitherBias {
  int rb, g;
};
inline constexpr DitherBias kMcuDitherBias{-4, -2};
inline constexpr DitherBias kMcuGreyDitherBias{0, 0};
inline constexpr DitherBias kRowDitherBias{-7, -3};
inline constexpr DitherBias kRgbDitherBias{-4, -2};

/* The dithered pixel: red and blue take d (0..15), green d >> 1. */
constexpr uint16_t dither565(int y, RgbOffsets o, int d, DitherBias bias) {
  return packRgb565(clamp255(y + o.r + d + bias.rb), clamp255(y + o.g + (d >> 1) + bias.g),
                    clamp255(y + o.b + d + bias.rb));
}

/* The four named dither forms. */
constexpr uint16_t mcuDither565(int y, int cb, int cr, int d) {
  return dither565(y, chromaOffsetsQ7(cb, cr), d, kMcuDitherBias);
}
constexpr uint16_t mcuGreyDither565(int y, int d) {
  return dither565(y, RgbOffsets{0, 0, 0}, d, kMcuGreyDitherBias);
}
constexpr uint16_t rowDither565(int y, int cb, int cr, int d) {
  return dither565(y, chromaOffsetsQ7(cb, cr), d, kRowDitherBias);
}
constexpr uint16_t rgbDither565(int r, int g, int b, int d) {
  return packRgb565(clamp255(r + d + kRgbDitherBias.rb), clamp255(g + (d >> 1) + kRgbDitherBias.g),
                    clamp255(b + d + kRgbDitherBias.rb));
}

}  // namespace qvpix

#endif
