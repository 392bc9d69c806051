// Test-side reference of the pixel converters: the colour formulas written
// out literally (not through the library's helpers), and an owning bitmap
// fixture with canary-filled planes.
#ifndef QV_TEST_PIXCONV_REF_H
#define QV_TEST_PIXCONV_REF_H

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"

namespace pxref {

inline int clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// 16-bit formula on raw samples.
inline Rgb q16(int y, int cb, int cr) {
  return {clamp((y * 65536 + 91881 * cr - 11728000) >> 16),
          clamp((y * 65536 - 46802 * cr - 22554 * cb + 8910335) >> 16),
          clamp((y * 32768 + 58065 * cb - 7415936) >> 15)};
}
// 7-bit formula, raw-sample form of the offsets.
inline Rgb q7(int y, int u, int v) {
  const int dr = (179 * v - 22848) >> 7, dg = (44 * u + 91 * v - 17216) >> 7, db = (226 * u - 28864) >> 7;
  return {clamp(y + dr), clamp(y - dg), clamp(y + db)};
}
inline uint16_t w565(int r5, int g6, int b5) { return static_cast<uint16_t>(r5 << 11 | g6 << 5 | b5); }
inline uint16_t plain565(Rgb c) { return w565(c.r >> 3, c.g >> 2, c.b >> 3); }
// MCU colour dither (centring term in the offsets).
inline uint16_t mcuDither(int y, int cb, int cr, int d) {
  const int cbc = cb - 128, crc = cr - 128;
  const int dr = (179 * crc - 448) >> 7, dg = (91 * crc + 44 * cbc + 320) >> 7, db = (226 * cbc - 448) >> 7;
  return w565(clamp(y + dr + d) >> 3, clamp(y - dg + (d >> 1)) >> 2, clamp(y + db + d) >> 3);
}
inline uint16_t mcuGreyDither(int y, int d) {
  const int r5 = (y + d) >> 3, g6 = (y + (d >> 1)) >> 2;
  return w565(r5 > 31 ? 31 : r5, g6 > 63 ? 63 : g6, r5 > 31 ? 31 : r5);
}
// Row / scaled dither from YUV.
inline uint16_t rowDither(int y, int u, int v, int d) {
  const int cbc = u - 128, crc = v - 128;
  const int dr = (179 * crc + 64) >> 7, dg = (44 * cbc + 91 * crc + 64) >> 7, db = (226 * cbc + 64) >> 7;
  return w565(clamp(y + dr + d - 7) >> 3, clamp(y - dg + (d >> 1) - 3) >> 2, clamp(y + db + d - 7) >> 3);
}
inline uint16_t rgbDither(int r, int g, int b, int d) {
  return w565(clamp(r + d - 4) >> 3, clamp(g + (d >> 1) - 2) >> 2, clamp(b + d - 4) >> 3);
}

constexpr int kMatrixA[4][4] = {{15, 3, 12, 0}, {7, 11, 4, 8}, {13, 1, 14, 2}, {5, 9, 6, 10}};
constexpr int kMatrixB[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

constexpr uint8_t kCanary = 0xA5;

// An owning bitmap: planes of given sizes and strides, filled with random
// bytes (sources) or the canary (destinations).
struct Bitmap {
  DTBitmap bm{};
  std::vector<std::vector<uint8_t>> planes;
  Bitmap(int32_t mode, int32_t w, int32_t h, std::vector<std::pair<uint32_t, uint32_t>> strideRows) {
    bm.mode = mode;
    bm.width = w;
    bm.height = h;
    planes.resize(strideRows.size());
    for (size_t i = 0; i < strideRows.size(); ++i) {
      planes[i].assign(static_cast<size_t>(strideRows[i].first) * strideRows[i].second, kCanary);
      bm.plane[i].stride = strideRows[i].first;
      bm.plane[i].data = planes[i].data();
    }
  }
  void randomize(std::mt19937& rng) {
    for (auto& p : planes)
      for (auto& b : p) b = static_cast<uint8_t>(rng());
  }
  uint8_t* at(int plane, size_t x, size_t y) { return planes[plane].data() + y * bm.plane[plane].stride + x; }
  DTBitmap* ptr() { return &bm; }
};

}  // namespace pxref

#endif
