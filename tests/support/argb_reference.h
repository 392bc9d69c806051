// Reference views of ARGB8888 test output (A, R, G, B bytes, rows back to
// back), computed independently of the library: its AYUV4444 formulas (A
// kept, Y, U, V in 16.16 with the +0x807FFF chroma offset) and the
// top-left sample of each factor x factor cell, which is what the
// whole-picture codecs' reduced regions hold.
#ifndef QV_TESTS_ARGB_REFERENCE_H
#define QV_TESTS_ARGB_REFERENCE_H

#include <cstdint>
#include <vector>

#include "qvf/base/qvbgeom.h"

namespace qvtest {

inline std::vector<std::uint8_t> argbToAyuv(const std::vector<std::uint8_t>& argb) {
  std::vector<std::uint8_t> out(argb.size());
  for (std::size_t i = 0; i + 3 < argb.size(); i += 4) {
    const std::int32_t r = argb[i + 1], g = argb[i + 2], b = argb[i + 3];
    out[i] = argb[i];
    out[i + 1] = std::uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
    out[i + 2] = std::uint8_t((32768 * b - 11056 * r - 21712 * g + 0x807FFF) >> 16);
    out[i + 3] = std::uint8_t((32768 * r - 27440 * g - 5328 * b + 0x807FFF) >> 16);
  }
  return out;
}

// The top-left pixel of every factor x factor cell of a w x h picture.
inline std::vector<std::uint8_t> sampleTopLeft(const std::vector<std::uint8_t>& full, std::uint32_t w, std::uint32_t h,
                                               std::uint32_t factor) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = 0; y < h; y += factor)
    for (std::uint32_t x = 0; x < w; x += factor) {
      const std::size_t i = (std::size_t(y) * w + x) * 4;
      out.insert(out.end(), full.begin() + long(i), full.begin() + long(i + 4));
    }
  return out;
}

// The whole picture reduced by the factor (sizes rounded up).
inline DTRect reducedPicture(std::int32_t w, std::int32_t h, std::int32_t factor) {
  return DTRect{0, 0, (w + factor - 1) / factor, (h + factor - 1) / factor};
}

}  // namespace qvtest

#endif
