// Internal side of the PNG codec, for its tests: the row unfiltering as a
// function of its own.
#ifndef QVBPNG_INTERNAL_H
#define QVBPNG_INTERNAL_H

#include <cstdint>

#include "qvf/base/qvbdefs.h"

namespace qvpng {

// Unfilters one row: the length filtered bytes are read at window indices
// (start + i) mod windowSize (a power of two; the filter type byte is not
// among them) and written to out. A null previous row stands for zeros.
// 16 for a filter type above 4, else -255.
DRESULT pngInverseFilterRow(uint8_t* out, uint8_t filterType, const uint8_t* window, uint32_t start,
                            const uint8_t* previousRow, uint32_t length, uint32_t bytesPerPixel,
                            uint32_t windowSize);

}  // namespace qvpng

#endif
