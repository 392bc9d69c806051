// Independent per-pixel references of the canvas layouts and conversions,
// written from the layout catalogue (bytes, bit fields, formulas) without
// the library's tables or templates.
#ifndef QV_TESTS_CANVAS_REF_H
#define QV_TESTS_CANVAS_REF_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <cstring>
#include <random>
#include <vector>

#include "qvb/ipl/pixconv/canvas/canvas.h"

namespace canvasref {

struct Px {
  int a, r, g, b;
  bool operator==(const Px& o) const { return a == o.a && r == o.r && g == o.g && b == o.b; }
};

inline uint32_t word(int b0, int b1, int b2, int b3) {
  return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
}
inline uint32_t argbWord(Px p) { return word(p.a, p.r, p.g, p.b); }

// RGB -> YUV of the readers.
inline uint32_t ayuvWord(Px p) {
  const int y = (19595 * p.r + 38470 * p.g + 7471 * p.b + 32767) >> 16;
  const int u = (-11056 * p.r - 21712 * p.g + 32768 * p.b + 8421375) >> 16;
  const int v = (32768 * p.r - 27440 * p.g - 5328 * p.b + 8421375) >> 16;
  return word(p.a, y, u, v);
}

inline int clamp(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// YUV -> RGB of the writers (16-bit).
inline Px rgbOfYuv(int a, int y, int u, int v) {
  return {a, clamp(y + ((91881 * v - 11728000) >> 16)), clamp(y - ((22554 * u + 46802 * v - 8844801) >> 16)),
          clamp(y + ((116130 * u - 14831872) >> 16))};
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Runs ImageMagick's convert with the arguments; its standard output.
inline std::vector<uint8_t> magick(const std::string& args) {
  std::vector<uint8_t> out;
  FILE* p = popen(("convert " + args + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

}  // namespace canvasref

#endif
