// Grey levels of a reduced WBMP picture: each output pixel is the share of
// white in one factor x factor cell of the bit plane. Internal C++ header of
// the WBMP adapter.
#ifndef QV_WBMP_AVERAGE_H
#define QV_WBMP_AVERAGE_H

#include <cstdint>

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

namespace qv::wbmp {

// The largest reduction the averaging takes.
inline constexpr std::uint32_t kMaxAverageFactor = 4096;

// 255 times the number of set bits of each byte value.
struct WhiteSums {
  std::uint32_t v[256];
};
void buildWhiteSums(WhiteSums* sums);

// A bit plane: rows of rowBytes bytes, most significant bit first, 1 white.
struct BitPlane {
  const std::uint8_t* bits;
  std::uint32_t rowBytes;
  std::int32_t width;
  std::int32_t height;
  const WhiteSums* sums;
};

// Writes the reduced rectangle `rect` (pixels of the picture reduced by
// `factor`) into `out`, rows `stride` bytes apart, as bytes 255, v, v, v
// (yuv false) or 255, v, 128, 128 (yuv true). The rectangle is clipped to
// ceil(width / factor) x ceil(height / factor) first, so the last column and
// row may cover fewer source pixels; their averages are over the pixels they
// cover. 3 for a factor that is not a power of two up to 4,096, a negative
// origin, an empty rectangle or one wholly outside the reduced picture; 6
// when the row sums cannot be had; -255.
DRESULT averageRegion(const BitPlane& plane, const DTRect& rect, std::uint32_t factor, std::uint8_t* out,
                      std::uint32_t stride, bool yuv);

}  // namespace qv::wbmp

#endif
