// Helpers shared by the header record and the marker parsers (not exported).
#ifndef QVBJPEG_HEADER_INTERNAL_H
#define QVBJPEG_HEADER_INTERNAL_H

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"

namespace qvbjpeg_detail {

// Zigzag index of each natural (row-major) coefficient position.
inline constexpr uint8_t kZigzagOfNatural[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Frees the MP entries and the MP unique-id list (each by its own length)
// and clears their fields.
void freeMpData(qvbjpegHeader* header);

}  // namespace qvbjpeg_detail

#endif
