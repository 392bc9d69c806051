// Exif APP1 reading: finds the segment, checks the TIFF header, reads IFD0,
// its Exif, Interoperability and GPS sub-directories, IFD1 and its own, and
// copies the JPEG or strip thumbnail into the thumbnail data entry.
//
// What is hard: every number here comes from the file. Counts times element
// sizes are formed in 64 bits and refused above the room the block has;
// offsets are checked in subtraction form (offset <= T, bytes <= T - offset)
// so that an offset near 2^32 cannot wrap; a directory pointer that repeats
// an offset already read is ignored, so pointer loops read each directory
// once. Any failure frees the whole tree: the caller sees the code only.
#include <cstring>

#include "qvb/metadata/exif/exif_block.h"
#include "qvb/metadata/exif/qvbexif_app1.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

using namespace qv::exif;

constexpr uint32_t kMinBufferSize = 18;    // a buffer shorter holds no segment
constexpr uint32_t kMarkerTailRoom = 20;   // the FF E1 pair starts this far before the end
constexpr uint32_t kTiffStart = 10;        // marker, length, "Exif" 0 0
constexpr uint32_t kIdentifierBytes = 8;   // length field and "Exif" 0 0, counted in L
constexpr uint32_t kMinSegmentLength = 16; // room for the TIFF header
constexpr uint32_t kMaxEntries = 150;
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kMinOffset = 8;         // past the TIFF header

// The state of one read: the TIFF data, its order and size, and the
// directory offsets read so far (IFD0, IFD1 and six sub-directories).
struct Reader {
  const uint8_t* tiff;
  uint32_t order;
  uint32_t size;  // T
  ExifTree* tree;
  uint32_t read[8];
  uint32_t readCount;

  bool wasRead(uint32_t offset) const {
    for (uint32_t i = 0; i < readCount; ++i)
      if (read[i] == offset) return true;
    return false;
  }
};

// Reads the directory at offset; *next gets its next-IFD offset.
DRESULT readDirectory(Reader& r, uint32_t offset, uint32_t ifd, uint32_t sub, uint32_t pointers[3],
                      uint32_t* next) {
  if (uint64_t(offset) + 2 > r.size) return QVB_E_EXIF_OFFSET;
  const uint8_t* cursor = r.tiff + offset;
  const DRESULT res =
      EXIF_readIFD(r.tiff, r.order, &cursor, &pointers[0], &pointers[1], &pointers[2], r.tree, ifd, sub, r.size);
  if (res != QVB_OK) return res;
  r.read[r.readCount++] = offset;
  if (next) *next = load32(cursor, r.order);
  return QVB_OK;
}

// The Exif, Interoperability and GPS sub-directories of one IFD, in that
// order, each when its pointer is set and repeats no other directory's.
DRESULT readSubDirectories(Reader& r, uint32_t ifd, uint32_t pointers[3], uint32_t ifdNext) {
  // pointers[]: 0 Exif, 1 GPS, 2 Interoperability (EXIF_readIFD's order).
  static constexpr struct {
    uint32_t slot, sub;
  } kSteps[3] = {{0, EXIF_SUB_EXIF}, {2, EXIF_SUB_INTEROP}, {1, EXIF_SUB_GPS}};
  for (const auto& step : kSteps) {
    const uint32_t p = pointers[step.slot];
    bool skip = p == 0 || p == ifdNext || r.wasRead(p);
    for (uint32_t other = 0; other < 3; ++other)
      if (other != step.slot && pointers[other] == p) skip = true;
    if (skip) continue;
    const DRESULT res = readDirectory(r, p, ifd, step.sub, pointers, nullptr);
    if (res != QVB_OK) return res;
  }
  return QVB_OK;
}

DRESULT readJpegThumbnail(Reader& r) {
  const uint8_t* offsetBlock = findBlock(r.tree, EXIF_KEY(EXIF_IFD1, 0, kTagJpegOffset));
  const uint8_t* lengthBlock = findBlock(r.tree, EXIF_KEY(EXIF_IFD1, 0, kTagJpegLength));
  if (!offsetBlock || !lengthBlock) return QVB_E_EXIF_NO_ENTRY;
  const uint32_t offset = integerElement(offsetBlock, 0);
  const uint32_t length = integerElement(lengthBlock, 0);
  if (offset > r.size || length > r.size - offset) return QVB_E_EMBEDDED_DATA;
  if (length == 0) return QVB_OK;
  uint8_t* block = allocBlock(length, EXIF_TYPE_BYTE);
  if (!block) return QVB_E_NO_MEMORY;
  std::memcpy(blockValues(block), r.tiff + offset, length);
  return storeBlock(r.tree, EXIF_THUMBNAIL_KEY, block);
}

DRESULT readStripThumbnail(Reader& r) {
  const uint8_t* counts = findBlock(r.tree, EXIF_KEY(EXIF_IFD1, 0, kTagStripByteCounts));
  const uint8_t* offsets = findBlock(r.tree, EXIF_KEY(EXIF_IFD1, 0, kTagStripOffsets));
  if (!counts || !offsets) return QVB_E_EXIF_NO_ENTRY;
  const uint32_t strips = blockCount(counts);
  if (blockCount(offsets) != strips || !isStripType(counts) || !isStripType(offsets)) return QVB_E_EXIF_STRIPS;
  uint64_t total = 0;
  for (uint32_t i = 0; i < strips; ++i) {
    const uint32_t at = integerElement(offsets, i);
    const uint32_t n = integerElement(counts, i);
    if (at > r.size || n > r.size - at) return QVB_E_EXIF_OFFSET;
    total += n;
  }
  if (total > r.size) return QVB_E_EXIF_OFFSET;
  if (total == 0) return QVB_OK;
  uint8_t* block = allocBlock(uint32_t(total), EXIF_TYPE_BYTE);
  if (!block) return QVB_E_NO_MEMORY;
  uint8_t* to = blockValues(block);
  for (uint32_t i = 0; i < strips; ++i) {
    const uint32_t n = integerElement(counts, i);
    std::memcpy(to, r.tiff + integerElement(offsets, i), n);
    to += n;
  }
  return storeBlock(r.tree, EXIF_THUMBNAIL_KEY, block);
}

DRESULT readThumbnail(Reader& r) {
  const uint8_t* compression = findBlock(r.tree, EXIF_KEY(EXIF_IFD1, 0, kTagCompression));
  if (!compression) return QVB_OK;
  switch (integerElement(compression, 0)) {
    case kCompressionJpeg: return readJpegThumbnail(r);
    case kCompressionNone: return readStripThumbnail(r);
    default: return QVB_E_EXIF_THUMB_CODING;
  }
}

DRESULT readTree(Reader& r, uint32_t ifd0, uint32_t segmentLength) {
  uint32_t pointers[3] = {0, 0, 0};
  uint32_t next0 = 0;
  DRESULT res = readDirectory(r, ifd0, EXIF_IFD0, EXIF_SUB_IFD, pointers, &next0);
  if (res == QVB_OK) res = readSubDirectories(r, EXIF_IFD0, pointers, next0);
  if (res != QVB_OK) return res;
  const bool ifd1 = next0 >= kMinOffset && next0 < segmentLength - 14 && (next0 & 1) == 0 && !r.wasRead(next0) &&
                    next0 != pointers[0] && next0 != pointers[1] && next0 != pointers[2];
  if (!ifd1) return QVB_OK;
  uint32_t pointers1[3] = {0, 0, 0};
  uint32_t next1 = 0;
  res = readDirectory(r, next0, EXIF_IFD1, EXIF_SUB_IFD, pointers1, &next1);
  if (res == QVB_OK) res = readSubDirectories(r, EXIF_IFD1, pointers1, next1);
  if (res == QVB_OK) res = readThumbnail(r);
  return res;
}

}  // namespace

uint32_t EXIF_readTwoBytes(const uint8_t* bytes, uint32_t byteOrder) { return load16(bytes, byteOrder); }
uint32_t EXIF_readFourBytes(const uint8_t* bytes, uint32_t byteOrder) { return load32(bytes, byteOrder); }

uint32_t EXIF_readValueOffset(const uint8_t* field, uint32_t byteOrder, uint32_t type, uint32_t count) {
  const uint64_t bytes = uint64_t(count) * EXIF_typeSize(type);
  if (bytes == 0 || bytes > 4) return load32(field, byteOrder);
  uint8_t packed[4] = {0, 0, 0, 0};
  convertElements(packed, kLittleEndian, field, byteOrder, count, type);
  return load32(packed, kLittleEndian);
}

DRESULT EXIF_readIFD(const uint8_t* tiff, uint32_t byteOrder, const uint8_t** cursor, uint32_t* exifPointer,
                     uint32_t* gpsPointer, uint32_t* interopPointer, ExifTree* tree, uint32_t ifd, uint32_t sub,
                     uint32_t tiffSize) {
  if (!tiff || !cursor || !*cursor || !tree || *cursor < tiff) return QVB_E_BAD_ARG;
  const uint64_t offset = uint64_t(*cursor - tiff);
  const uint64_t size = tiffSize;
  if (offset + 2 > size) return QVB_E_EXIF_OFFSET;
  const uint32_t n = load16(*cursor, byteOrder);
  if (n > kMaxEntries || uint64_t(n) * kEntryBytes + 14 > size || offset + 2 + kEntryBytes * n + 4 > size)
    return QVB_E_EXIF_ENTRY_COUNT;
  // The room after a directory: the largest value this one can hold.
  const uint64_t room = size - 14 - uint64_t(kEntryBytes) * n;
  const uint8_t* entry = *cursor + 2;
  for (uint32_t i = 0; i < n; ++i, entry += kEntryBytes) {
    const uint32_t tag = load16(entry, byteOrder);
    const uint32_t type = load16(entry + 2, byteOrder);
    const uint32_t count = load32(entry + 4, byteOrder);
    const uint8_t* field = entry + 8;
    const uint32_t elementSize = EXIF_typeSize(type);
    if (elementSize == 0 || count == 0) continue;  // unknown type or no value: not stored
    if (count > size) return QVB_E_EXIF_VALUE_SIZE;
    const uint64_t bytes = uint64_t(count) * elementSize;
    const uint8_t* values = field;
    if (bytes > 4) {
      // Only a value outside the entry needs room after the directory: a
      // block of one directory with inline values only is valid.
      if (bytes > room) return QVB_E_EXIF_VALUE_SIZE;
      const uint32_t at = load32(field, byteOrder);
      if (at < kMinOffset || at > size || bytes > size - at) return QVB_E_EXIF_OFFSET;
      values = tiff + at;
    }
    // count <= T < 65,536: it fits the block's 16-bit count.
    uint8_t* block = allocBlock(count, type);
    if (!block) return QVB_E_NO_MEMORY;
    convertElements(blockValues(block), kLittleEndian, values, byteOrder, count, type);
    if (storeBlock(tree, EXIF_KEY(ifd, sub, tag), block) != QVB_OK) return QVB_E_NO_MEMORY;
    uint32_t* noted = tag == kTagExifPointer ? exifPointer
                      : tag == kTagGpsPointer ? gpsPointer
                      : tag == kTagInteropPointer ? interopPointer
                                                  : nullptr;
    if (noted) *noted = EXIF_readValueOffset(field, byteOrder, type, count);
  }
  *cursor = entry;
  return QVB_OK;
}

int32_t exif_isExif(const DTBuffer* buffer, uint32_t* outOffset) {
  if (!buffer || !buffer->data || buffer->size < kMinBufferSize) return 0;
  const uint8_t* d = buffer->data;
  const uint32_t size = buffer->size;
  for (uint32_t i = 0; i + kMarkerTailRoom <= size; ++i) {
    if (d[i] != 0xFF || d[i + 1] != 0xE1) continue;
    // Only the first FF E1 pair is considered.
    const uint32_t length = load16(d + i + 2, kBigEndian);
    if (uint64_t(i) + 2 + length > size || std::memcmp(d + i + 4, kExifId, sizeof kExifId) != 0) return 0;
    if (outOffset) *outOffset = i;
    return 1;
  }
  return 0;
}

DRESULT exif_isExifBuffer(const DTBuffer* buffer, int32_t* outFlag) {
  if (!buffer || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = exif_isExif(buffer, nullptr);
  return QVB_OK;
}

DRESULT exif_readApp1(const DTBuffer* buffer, ExifTree** out) {
  if (!buffer || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  uint32_t marker = 0;
  if (!exif_isExif(buffer, &marker)) return QVB_E_EXIF_NO_APP1;
  const uint32_t length = load16(buffer->data + marker + 2, kBigEndian);
  if (length < kIdentifierBytes) return QVB_E_EXIF_NO_APP1;
  if (length < kMinSegmentLength) return QVB_E_EXIF_TIFF_HEADER;
  const uint8_t* tiff = buffer->data + marker + kTiffStart;
  uint32_t order = 0;
  if (tiff[0] == 'I' && tiff[1] == 'I' && load16(tiff + 2, kLittleEndian) == 42)
    order = kLittleEndian;
  else if (tiff[0] == 'M' && tiff[1] == 'M' && load16(tiff + 2, kBigEndian) == 42)
    order = kBigEndian;
  else
    return QVB_E_EXIF_TIFF_HEADER;
  const uint32_t ifd0 = load32(tiff + 4, order);
  if (ifd0 < kMinOffset || ifd0 > length - 14 || (ifd0 & 1)) return QVB_E_EXIF_OFFSET;

  ExifTree* tree = nullptr;
  if (map_create(&tree) != QVB_OK) return QVB_E_NO_MEMORY;
  tree->byteOrder = order;
  Reader r{tiff, order, length - kIdentifierBytes, tree, {}, 0};
  const DRESULT res = readTree(r, ifd0, length);
  if (res != QVB_OK) {
    EXIF_deallocateDatabase(tree);
    return res;
  }
  *out = tree;
  return QVB_OK;
}
