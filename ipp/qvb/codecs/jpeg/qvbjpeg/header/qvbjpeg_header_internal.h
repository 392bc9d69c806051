// Helpers shared by the header record and the marker parsers (not exported).
#ifndef QVBJPEG_HEADER_INTERNAL_H
#define QVBJPEG_HEADER_INTERNAL_H

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"

namespace qvbjpeg_detail {

// Zigzag index of each natural (row-major) coefficient position.
inline constexpr uint8_t kZigzagOfNatural[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Walks the tables of a DHT payload of n bytes, checking each table's
// layout (counts, length, slot) before handing it on:
// use(table, symbols, slot, ac) with the 16 counts and the symbols at table.
// A table that is empty, too long or cut short is a bad segment, a slot
// above 3 corrupt; the first failure of use ends the walk.
template <class Use>
DRESULT forEachHuffmanTable(const uint8_t* p, uint32_t n, Use&& use) {
  uint32_t at = 0;
  while (at < n) {
    if (n - at < 17) return QVB_E_JPEG_BAD_SEGMENT;
    const uint8_t tcth = p[at];
    const uint8_t* t = p + at + 1;
    uint32_t symbols = 0;
    for (int i = 0; i < 16; ++i) symbols += t[i];
    if (symbols < 1 || symbols > 256) return QVB_E_JPEG_BAD_SEGMENT;
    if (n - at - 17 < symbols) return QVB_E_JPEG_BAD_SEGMENT;
    const uint32_t slot = tcth & 15;
    if (slot > 3) return QVB_E_CORRUPT;
    const DRESULT r = use(t, symbols, slot, (tcth >> 4) != 0);
    if (r != QVB_OK) return r;
    at += 17 + symbols;
  }
  return QVB_OK;
}

// Walks the 8-bit tables of a DQT payload of n bytes: use(zigzag, slot)
// with the 64 values in zigzag order. 16-bit tables are refused as an
// unsupported coding, a slot above 3 as corrupt.
template <class Use>
DRESULT forEachQuantTable(const uint8_t* p, uint32_t n, Use&& use) {
  uint32_t at = 0;
  while (at < n) {
    if (n - at < 65) return QVB_E_JPEG_BAD_SEGMENT;
    const uint8_t pqtq = p[at];
    if (pqtq >> 4) return QVB_E_UNSUPPORTED_CODING;
    const uint32_t slot = pqtq & 15;
    if (slot > 3) return QVB_E_CORRUPT;
    const DRESULT r = use(p + at + 1, slot);
    if (r != QVB_OK) return r;
    at += 65;
  }
  return QVB_OK;
}

// Reorders a table from zigzag into natural order; a zero value is corrupt.
inline DRESULT naturalFromZigzag(const uint8_t* zigzag, uint8_t natural[64]) {
  for (int i = 0; i < 64; ++i) {
    natural[i] = zigzag[kZigzagOfNatural[i]];
    if (!natural[i]) return QVB_E_CORRUPT;
  }
  return QVB_OK;
}

// Frees the MP entries and the MP unique-id list (each by its own length)
// and clears their fields.
void freeMpData(qvbjpegHeader* header);

}  // namespace qvbjpeg_detail

#endif
