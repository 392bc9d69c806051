// Exif APP1 writing: lays a tree out as an APP1 body ("Exif" 0 0, TIFF
// header, the eight directories in fixed order with their entries in key
// order, then the out-of-line values and the thumbnail), every offset
// computed here rather than taken from the tree.
//
// What is hard: three numbers must agree (the size measured, the offsets
// written into the directories, and where the values really land). They
// come from one walk over the sorted keys, run twice: once to measure
// (nothing written; it also finds where the strip thumbnail lands, which the
// StripOffsets entry needs before the walk reaches it) and once to write.
// The capacity is checked against the measured size before the first byte
// is written, and every store is bounded by it as well. Sub-directory
// pointers are decided by which directories have entries: pointers of empty
// ones are dropped and missing ones added, so every directory written is
// reachable.
#include <cstring>

#include "qvb/base/util/qvbutil.h"
#include "qvb/metadata/exif/exif_block.h"
#include "qvb/metadata/exif/qvbexif_app1.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

using namespace qv::exif;

constexpr uint32_t kIdBytes = 6;       // "Exif" 0 0 before the TIFF header
constexpr uint32_t kTiffHeader = 8;
constexpr uint32_t kDirOverhead = 6;   // entry count and next-IFD offset
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kMaxSegment = 65536;  // S: marker, length and body
constexpr uint32_t kMarkerAndLength = 4;
constexpr uint32_t kDirs = 8;

// The sub-directory a pointer tag names, or 0 for other tags.
uint32_t pointedSub(uint32_t tag) {
  switch (tag) {
    case kTagExifPointer: return EXIF_SUB_EXIF;
    case kTagInteropPointer: return EXIF_SUB_INTEROP;
    case kTagGpsPointer: return EXIF_SUB_GPS;
    default: return 0;
  }
}

bool hasEntries(const ExifTree* tree, uint32_t ifd, uint32_t sub) {
  const uint32_t prefix = EXIF_KEY(ifd, sub, 0);
  for (const ExifTreeNode* n = tree->head; n; n = n->next)
    if (n->block && EXIF_KEY_PREFIX(n->key) == prefix) return true;
  return false;
}

// Drops the pointer of every empty sub-directory and adds a LONG pointer
// (value 0; the writer fills it) for every non-empty one that has none in
// the IFD's four directories. The Interoperability pointer lives in the
// Exif directory, so it is settled first: adding it can make the Exif
// directory non-empty, dropping it can empty it. A pointer may also stand
// in another sub-directory that a removal empties, so passes repeat until
// one changes nothing: measuring and writing then see the same tree. Each
// pass that changes something removes a node or adds a missing pointer to a
// directory that stays non-empty, so this ends within a few passes.
DRESULT fixPointersOnce(ExifTree* tree, bool& changed) {
  static constexpr struct {
    uint32_t tag, sub, home;
  } kPointers[3] = {{kTagInteropPointer, EXIF_SUB_INTEROP, EXIF_SUB_EXIF},
                    {kTagExifPointer, EXIF_SUB_EXIF, EXIF_SUB_IFD},
                    {kTagGpsPointer, EXIF_SUB_GPS, EXIF_SUB_IFD}};
  for (uint32_t ifd = EXIF_IFD0; ifd <= EXIF_IFD1; ++ifd)
    for (const auto& p : kPointers) {
      if (!hasEntries(tree, ifd, p.sub)) {
        for (uint32_t sub = 0; sub <= EXIF_SUB_GPS; ++sub) {
          const ExifKey key = EXIF_KEY(ifd, sub, p.tag);
          while (map_find(tree, key, nullptr)) {
            map_find_and_delete_data(tree, key);
            map_delete(tree, key);
            changed = true;
          }
        }
        continue;
      }
      bool present = false;
      for (uint32_t sub = 0; sub <= EXIF_SUB_GPS; ++sub) present |= findBlock(tree, EXIF_KEY(ifd, sub, p.tag)) != nullptr;
      if (present) continue;
      uint8_t* block = allocBlock(1, EXIF_TYPE_LONG);
      if (!block) return QVB_E_NO_MEMORY;
      store32(blockValues(block), 0, kLittleEndian);
      if (storeBlock(tree, EXIF_KEY(ifd, p.home, p.tag), block) != QVB_OK) return QVB_E_NO_MEMORY;
      changed = true;
    }
  return QVB_OK;
}

DRESULT fixPointers(ExifTree* tree) {
  for (bool changed = true; changed;) {
    changed = false;
    const DRESULT r = fixPointersOnce(tree, changed);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

// Stores into the body through the cursor helpers; a null body measures.
// Every store is bounded by the capacity (the walk never needs it to be:
// the capacity was checked against the measured size).
struct Sink {
  uint8_t* tiff;      // null: measuring
  uint32_t capacity;  // bytes from tiff on
  bool overflow;

  uint8_t* at(uint64_t pos, uint32_t n) {
    if (!tiff) return nullptr;
    if (uint64_t(pos) + n > capacity) {
      overflow = true;
      return nullptr;
    }
    return tiff + pos;
  }
  void put16(uint64_t pos, uint32_t v, uint32_t order) {
    if (uint8_t* c = at(pos, 2)) lojpeg_writeTwoBytesToStream(&c, v, order);
  }
  void put32(uint64_t pos, uint32_t v, uint32_t order) {
    if (uint8_t* c = at(pos, 4)) lojpeg_writeFourBytesToStream(&c, v, order);
  }
  void putBytes(uint64_t pos, const uint8_t* src, uint32_t n) {
    if (uint8_t* c = at(pos, n)) lojpeg_writeToStream(&c, src, n);
  }
  void putElements(uint64_t pos, const uint8_t* values, uint32_t count, uint32_t type, uint32_t order) {
    if (uint8_t* c = at(pos, count * EXIF_typeSize(type))) convertElements(c, order, values, kLittleEndian, count, type);
  }
};

// The layout of one tree: the writable keys in order, the directories, the
// thumbnail and its compression, and what a walk found.
struct Layout {
  ExifTree* tree;
  uint32_t order;
  ExifKey* keys;  // the tree's key list, sorted, cut to the writable keys
  uint32_t keyCount;
  uint32_t dirCount[kDirs];
  uint32_t dirOffset[kDirs];  // 0 for a directory that is not written
  uint64_t dirEnd;            // first byte of the value area
  uint32_t compression;
  const uint8_t* thumb;       // thumbnail data block, or null
  uint32_t thumbAt;           // where the strips land (found by measuring)
  // Results of a walk.
  uint64_t valueEnd;   // the end of the body's TIFF part
  uint64_t valueEven;  // out-of-line bytes, each rounded up to even

  uint32_t thumbBytes() const { return thumb ? blockCount(thumb) : 0; }
  // Body bytes measured: what exif_getApp1Size reports.
  uint64_t measured() const { return kIdBytes + dirEnd + valueEven; }
};

struct Walk {
  Layout& l;
  Sink& sink;
  uint64_t pos;  // the value offset P

  // Claims n bytes of the value area; a zero byte (left from the clearing)
  // follows an odd length unless this is the last entry.
  // Offsets are 32-bit in the block; a layout whose offsets would not fit
  // is refused as too large before anything is written.
  uint32_t claim(uint32_t n, bool last) {
    const uint32_t at = uint32_t(pos);
    pos += n;
    if ((n & 1) && !last) ++pos;
    l.valueEven += (uint64_t(n) + 1) & ~uint64_t(1);
    return at;
  }

  void entryHeader(uint64_t& dp, uint32_t tag, uint32_t type, uint32_t count) {
    sink.put16(dp, tag, l.order);
    sink.put16(dp + 2, type, l.order);
    sink.put32(dp + 4, count, l.order);
    dp += 8;
  }

  // A value in the block's elements: inline in the field, or out of line.
  void value(uint64_t& dp, const uint8_t* values, uint32_t count, uint32_t type, bool last) {
    const uint32_t bytes = count * EXIF_typeSize(type);
    if (bytes > 4) {
      const uint32_t at = claim(bytes, last);
      sink.put32(dp, at, l.order);
      sink.putElements(at, values, count, type, l.order);
    } else {
      sink.putElements(dp, values, count, type, l.order);
    }
    dp += 4;
  }

  void longEntry(uint64_t& dp, uint32_t tag, uint32_t v) {
    entryHeader(dp, tag, EXIF_TYPE_LONG, 1);
    sink.put32(dp, v, l.order);
    dp += 4;
  }

  void thumbnailHere(bool last) {
    if (!l.thumb) return;
    const uint32_t at = claim(l.thumbBytes(), last);
    l.thumbAt = at;
    sink.putBytes(at, blockValues(l.thumb), l.thumbBytes());
  }

  void entry(uint64_t& dp, ExifKey key, const uint8_t* block, bool last) {
    const uint32_t ifd = EXIF_KEY_IFD(key);
    const uint32_t tag = EXIF_KEY_TAG(key);
    const bool thumbIfd = ifd == EXIF_IFD1 && EXIF_KEY_SUB(key) == EXIF_SUB_IFD;
    if (const uint32_t sub = pointedSub(tag)) {
      longEntry(dp, tag, l.dirOffset[ifd * 4 + sub]);
      return;
    }
    if (thumbIfd && l.compression == kCompressionJpeg && tag == kTagJpegOffset) {
      // Written at P, the thumbnail's offset; the bytes go there now.
      longEntry(dp, tag, uint32_t(pos));
      thumbnailHere(last);
      return;
    }
    if (thumbIfd && l.compression == kCompressionJpeg && tag == kTagJpegLength) {
      // From the thumbnail itself: a stale or user-set length cannot
      // misplace what follows.
      longEntry(dp, tag, l.thumbBytes());
      return;
    }
    if (thumbIfd && l.compression == kCompressionNone && tag == kTagStripOffsets) {
      stripOffsets(dp, block, last);
      return;
    }
    entryHeader(dp, tag, blockType(block), blockCount(block));
    value(dp, blockValues(block), blockCount(block), blockType(block), last);
    if (thumbIfd && l.compression == kCompressionNone && tag == kTagStripByteCounts) thumbnailHere(last);
  }

  // The offsets of strips that follow each other in the thumbnail data,
  // in the stored type (SHORT or LONG) and count.
  void stripOffsets(uint64_t& dp, const uint8_t* block, bool last) {
    const uint8_t* counts = findBlock(l.tree, EXIF_KEY(EXIF_IFD1, 0, kTagStripByteCounts));
    const uint32_t n = blockCount(block);
    const uint32_t type = blockType(block);
    const uint32_t size = EXIF_typeSize(type);
    uint8_t inline4[4] = {0, 0, 0, 0};
    const bool outOfLine = n * size > 4;
    const uint32_t at = outOfLine ? claim(n * size, last) : 0;
    entryHeader(dp, kTagStripOffsets, type, n);
    if (outOfLine) sink.put32(dp, at, l.order);
    uint32_t strip = l.thumbAt;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t one[4];
      if (size == 2)
        store16(one, strip, kLittleEndian);
      else
        store32(one, strip, kLittleEndian);
      if (outOfLine)
        sink.putElements(at + i * size, one, 1, type, l.order);
      else
        std::memcpy(inline4 + i * size, one, size);
      strip += integerElement(counts, i);
    }
    if (!outOfLine) sink.putElements(dp, inline4, n, type, l.order);
    dp += 4;
  }

  void run() {
    pos = l.dirEnd;
    l.valueEven = 0;
    uint32_t k = 0;
    for (uint32_t d = 0; d < kDirs; ++d) {
      // IFD0 is always written, empty when the tree has only IFD1 entries.
      if (d != 0 && l.dirCount[d] == 0) continue;
      uint64_t dp = l.dirOffset[d];
      sink.put16(dp, l.dirCount[d], l.order);
      dp += 2;
      for (uint32_t e = 0; e < l.dirCount[d]; ++e, ++k)
        entry(dp, l.keys[k], findBlock(l.tree, l.keys[k]), k + 1 == l.keyCount);
      sink.put32(dp, d == 0 && l.dirCount[4] ? l.dirOffset[4] : 0, l.order);
    }
    l.valueEnd = pos;
  }
};

void releaseKeys(ExifTree* tree) {
  oslmem_free(tree->keyList);
  tree->keyList = nullptr;
  tree->entryCounter = 0;
}

// Collects, sorts and checks the keys and measures the layout. On success
// the tree holds its key list (releaseKeys frees it).
DRESULT prepare(ExifTree* tree, uint32_t order, Layout& l) {
  std::memset(&l, 0, sizeof l);
  l.tree = tree;
  l.order = order;
  uint32_t nodes = 0;
  for (const ExifTreeNode* n = tree->head; n; n = n->next) nodes += n->block != nullptr;
  if (nodes == 0) return QVB_E_EXIF_NOTHING;
  releaseKeys(tree);
  tree->keyList = static_cast<ExifKey*>(oslmem_alloc(size_t(nodes) * sizeof(ExifKey)));
  if (!tree->keyList) return QVB_E_NO_MEMORY;
  map_visit(tree, EXIF_VISIT_KEYLIST);
  util_quickSort(tree->keyList, tree->entryCounter, sizeof(ExifKey), EXIF_compare);
  // Keep the keys of the eight directories, once each. The thumbnail data
  // is placed by its tags; other IFD numbers have no layout.
  l.keys = tree->keyList;
  for (uint32_t i = 0; i < tree->entryCounter; ++i) {
    const ExifKey key = tree->keyList[i];
    const int d = dirIndex(key);
    if (d < 0 || (l.keyCount && l.keys[l.keyCount - 1] == key)) continue;
    l.keys[l.keyCount++] = key;
    ++l.dirCount[d];
  }
  if (l.keyCount == 0) return QVB_E_EXIF_NOTHING;
  uint64_t at = kTiffHeader;
  for (uint32_t d = 0; d < kDirs; ++d) {
    if (d != 0 && l.dirCount[d] == 0) continue;
    l.dirOffset[d] = uint32_t(at);
    at += kDirOverhead + uint64_t(kEntryBytes) * l.dirCount[d];
  }
  l.dirEnd = at;

  const uint8_t* compression = findBlock(tree, EXIF_KEY(EXIF_IFD1, 0, kTagCompression));
  l.compression = compression ? integerElement(compression, 0) : 0;
  const uint8_t* thumb = findBlock(tree, EXIF_THUMBNAIL_KEY);
  l.thumb = thumb && blockCount(thumb) ? thumb : nullptr;
  if (l.compression == kCompressionJpeg && l.thumb && !findBlock(tree, EXIF_KEY(EXIF_IFD1, 0, kTagJpegOffset)))
    return QVB_E_EXIF_NO_ENTRY;
  if (l.compression == kCompressionNone) {
    const uint8_t* offsets = findBlock(tree, EXIF_KEY(EXIF_IFD1, 0, kTagStripOffsets));
    const uint8_t* counts = findBlock(tree, EXIF_KEY(EXIF_IFD1, 0, kTagStripByteCounts));
    if (offsets || counts || l.thumb) {
      if (!offsets || !counts) return QVB_E_EXIF_NO_ENTRY;
      if (blockCount(offsets) != blockCount(counts) || !isStripType(offsets) || !isStripType(counts))
        return QVB_E_EXIF_STRIPS;
      uint64_t total = 0;
      for (uint32_t i = 0; i < blockCount(counts); ++i) total += integerElement(counts, i);
      if (total != l.thumbBytes()) return QVB_E_EXIF_STRIPS;
    }
  } else if (l.compression != kCompressionJpeg) {
    l.thumb = nullptr;  // no tag places it
  }
  Sink measure{nullptr, 0, false};
  Walk{l, measure, 0}.run();
  return QVB_OK;
}

DRESULT measureTree(ExifTree* tree, uint32_t order, Layout& l) {
  const DRESULT r = prepare(tree, order, l);
  releaseKeys(tree);
  return r;
}

}  // namespace

int EXIF_compare(const void* a, const void* b) {
  const ExifKey x = *static_cast<const ExifKey*>(a);
  const ExifKey y = *static_cast<const ExifKey*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

DRESULT EXIF_getApp1Info(ExifTree* tree, uint32_t* outSegmentSize, ExifDirCounts* outCounts) {
  if (!tree || !outSegmentSize) return QVB_E_BAD_ARG;
  *outSegmentSize = 0;
  Layout l;
  const DRESULT r = measureTree(tree, kLittleEndian, l);
  if (r != QVB_OK) return r;
  if (outCounts) {
    ExifDirCounts counts{};
    const uint32_t acc = tree->sizeAccumulator;
    tree->counts = &counts;
    map_visit(tree, EXIF_VISIT_COUNTS);
    tree->counts = nullptr;
    tree->sizeAccumulator = acc;
    counts.valueBytes = l.valueEven;
    *outCounts = counts;
  }
  if (l.measured() + kMarkerAndLength > UINT32_MAX) return QVB_E_EXIF_NOTHING;
  *outSegmentSize = uint32_t(l.measured() + kMarkerAndLength);
  return QVB_OK;
}

DRESULT exif_getApp1Size(ExifTree* tree, uint32_t* outSize) {
  if (!tree || !outSize) return QVB_E_BAD_ARG;
  *outSize = 0;
  DRESULT r = fixPointers(tree);
  if (r != QVB_OK) return r;
  Layout l;
  r = measureTree(tree, kLittleEndian, l);
  if (r == QVB_OK && l.measured() > UINT32_MAX) r = QVB_E_EXIF_NOTHING;
  if (r == QVB_OK) *outSize = uint32_t(l.measured());
  return r;
}

DRESULT exif_writeApp1(uint8_t* buffer, ExifTree* tree, uint32_t byteOrder, uint32_t* size) {
  if (!size) return QVB_E_BAD_ARG;
  const uint32_t capacity = *size;
  *size = 0;
  if (!buffer || !tree || (byteOrder != kLittleEndian && byteOrder != kBigEndian)) return QVB_E_BAD_ARG;
  DRESULT r = fixPointers(tree);
  if (r != QVB_OK) return r;
  Layout l;
  r = prepare(tree, byteOrder, l);
  if (r == QVB_OK && l.measured() + kMarkerAndLength > kMaxSegment) r = QVB_E_EXIF_NOTHING;
  if (r == QVB_OK && capacity < l.measured()) r = QVB_E_NOT_READY;
  if (r != QVB_OK) {
    releaseKeys(tree);
    return r;
  }
  std::memset(buffer, 0, capacity);
  uint8_t* c = buffer;
  lojpeg_writeToStream(&c, kExifId, kIdBytes);
  const uint8_t mark = byteOrder == kLittleEndian ? 'I' : 'M';
  lojpeg_writeOneByteToStream(&c, mark);
  lojpeg_writeOneByteToStream(&c, mark);
  lojpeg_writeTwoBytesToStream(&c, 42, byteOrder);
  lojpeg_writeFourBytesToStream(&c, kTiffHeader, byteOrder);
  Sink sink{buffer + kIdBytes, capacity - kIdBytes, false};
  Walk{l, sink, 0}.run();
  releaseKeys(tree);
  if (sink.overflow) return QVB_E_NOT_READY;
  *size = uint32_t(kIdBytes + l.valueEnd);
  return QVB_OK;
}

DRESULT lojpeg_writeToStream(uint8_t** cursor, const void* source, uint32_t n) {
  if (n) std::memcpy(*cursor, source, n);
  *cursor += n;
  return QVB_OK;
}

DRESULT lojpeg_readFromStream(uint8_t** cursor, void* destination, uint32_t n) {
  if (n) std::memcpy(destination, *cursor, n);
  *cursor += n;
  return QVB_OK;
}

DRESULT lojpeg_writeFourBytesToStream(uint8_t** cursor, uint32_t value, uint32_t byteOrder) {
  store32(*cursor, value, byteOrder);
  *cursor += 4;
  return QVB_OK;
}

DRESULT lojpeg_writeTwoBytesToStream(uint8_t** cursor, uint32_t value, uint32_t byteOrder) {
  store16(*cursor, value, byteOrder);
  *cursor += 2;
  return QVB_OK;
}

DRESULT lojpeg_writeOneByteToStream(uint8_t** cursor, uint32_t value) {
  **cursor = uint8_t(value);
  *cursor += 1;
  return QVB_OK;
}
