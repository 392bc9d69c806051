// Internal side of the PNG inflater, for the PNG codec of this module: the
// window modulus of the delivery contract.
#ifndef PNGINFLATE_INTERNAL_H
#define PNGINFLATE_INTERNAL_H

#include <cstdint>

#include "qvb/codecs/png/pnginflate.h"

namespace qvpng {

// The window size for pieces of deliverySize bytes: 32,768 while a piece
// plus the longest back-reference (258 bytes) fits, else the smallest power
// of two not below deliverySize + 258. The window never shrinks, so the
// inflater's size is this for the largest delivery size asked so far.
constexpr uint64_t kWindowMin = 32768;
constexpr uint64_t kMaxMatch = 258;
constexpr uint64_t windowSizeFor(uint64_t deliverySize) {
  uint64_t w = kWindowMin;
  while (w < deliverySize + kMaxMatch) w <<= 1;
  return w;
}

// The inflater's current window size: start indices of delivered pieces
// continue modulo this value. 0 for null.
uint32_t pngInflaterWindowSize(const PngInflater* inflater);

}  // namespace qvpng

#endif
