// Internal helpers of the Exif module: typed access to the value block's
// byte layout, and the conversion of elements between a block's byte order
// and the tree's low-byte-first form. Reader and writer convert through the
// same function, so a value read from either byte order and written in
// either comes out with the same bytes.
#ifndef QV_EXIF_BLOCK_H
#define QV_EXIF_BLOCK_H

#include <cstdint>

#include "qvb/metadata/exif/qvbexif_tree.h"

namespace qv::exif {

constexpr uint32_t kLittleEndian = 1;  // "II"
constexpr uint32_t kBigEndian = 2;     // "MM"
constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};

// Tags with a meaning for the layout: sub-directory pointers and the
// thumbnail's description in IFD1.
constexpr uint32_t kTagExifPointer = 0x8769;
constexpr uint32_t kTagGpsPointer = 0x8825;
constexpr uint32_t kTagInteropPointer = 0xA005;
constexpr uint32_t kTagCompression = 0x0103;
constexpr uint32_t kTagStripOffsets = 0x0111;
constexpr uint32_t kTagStripByteCounts = 0x0117;
constexpr uint32_t kTagJpegOffset = 0x0201;
constexpr uint32_t kTagJpegLength = 0x0202;
constexpr uint32_t kCompressionNone = 1;
constexpr uint32_t kCompressionJpeg = 6;

// The index of a key's directory among the eight, (IFD0, 0) ... (IFD1, 3);
// -1 for a key of another IFD or sub-directory.
inline int dirIndex(ExifKey key) {
  const uint32_t ifd = EXIF_KEY_IFD(key);
  const uint32_t sub = EXIF_KEY_SUB(key);
  return ifd <= EXIF_IFD1 && sub <= EXIF_SUB_GPS ? int(ifd * 4 + sub) : -1;
}

inline uint32_t load16(const uint8_t* p, uint32_t order) {
  return order == kLittleEndian ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : uint32_t(p[0]) << 8 | uint32_t(p[1]);
}
inline uint32_t load32(const uint8_t* p, uint32_t order) {
  return order == kLittleEndian
             ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
             : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store16(uint8_t* p, uint32_t v, uint32_t order) {
  if (order == kLittleEndian) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  } else {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
  }
}
inline void store32(uint8_t* p, uint32_t v, uint32_t order) {
  if (order == kLittleEndian) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  } else {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
  }
}

inline uint32_t blockCount(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8; }
inline uint32_t blockType(const uint8_t* b) { return b[2]; }
inline const uint8_t* blockValues(const uint8_t* b) { return b + EXIF_BLOCK_HEADER; }
inline uint8_t* blockValues(uint8_t* b) { return b + EXIF_BLOCK_HEADER; }
// count x element size: the bytes after the header.
inline uint32_t blockBytes(const uint8_t* b) { return blockCount(b) * EXIF_typeSize(blockType(b)); }
inline void setBlockHeader(uint8_t* b, uint32_t count, uint32_t type) {
  b[0] = uint8_t(count);
  b[1] = uint8_t(count >> 8);
  b[2] = uint8_t(type);
  b[3] = 0;
}

// A block of count elements of type, header filled, values not; null
// without memory. count must fit 16 bits.
uint8_t* allocBlock(uint32_t count, uint32_t type);

// Copies count elements of type from src (byte order srcOrder) to dst (byte
// order dstOrder): one-byte elements as they stand, SHORT-sized elements as
// 16-bit words, LONG-sized ones and the halves of rationals as 32-bit words,
// a DOUBLE as one 64-bit word.
void convertElements(uint8_t* dst, uint32_t dstOrder, const uint8_t* src, uint32_t srcOrder,
                     uint32_t count, uint32_t type);

// Stores the block under the key: an entry already present gets it and its
// old block is freed, else a node is added. The block is taken either way:
// 6 without memory frees it and leaves the tree unchanged.
DRESULT storeBlock(ExifTree* tree, ExifKey key, uint8_t* block);

// Element i of an integer block (BYTE, SHORT, LONG and their signed twins,
// UNDEFINED) as an unsigned number; 0 for other types or past the count.
uint32_t integerElement(const uint8_t* block, uint32_t i);

// Strip offsets and byte counts are SHORT or LONG.
inline bool isStripType(const uint8_t* block) {
  return blockType(block) == EXIF_TYPE_SHORT || blockType(block) == EXIF_TYPE_LONG;
}

// The block of the first node with the key, or null.
inline uint8_t* findBlock(const ExifTree* tree, ExifKey key) {
  uint8_t* b = nullptr;
  return map_find(tree, key, &b) ? b : nullptr;
}

}  // namespace qv::exif

#endif
