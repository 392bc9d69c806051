// The JPEG header record: its life, its accessors, the facts derived from it
// (colour type, quality estimate, stereo rectangles) and the probes that
// look at raw JPEG bytes without a record.
//
// What is hard: the probes run over bytes nobody has checked yet. Every walk
// is bounded by the buffer's size in 64-bit arithmetic, and every length
// from the file is checked before the position moves. The stereo rectangles
// come from a descriptor in the file and must stay inside the frame.
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslfile_limits.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kQuantTableBytes = 64;
constexpr uint32_t kDefaultJpsDescriptor = 0x201;  // stereo, side by side, no separation

// Byte size of a Huffman table block: 16 counts plus its symbols.
uint32_t huffmanTableSize(const uint8_t* table) {
  if (!table) return 0;
  uint32_t n = 16;
  for (int i = 0; i < 16; ++i) n += table[i];
  return n;
}

void setRect(int32_t* r, int32_t x, int32_t y, int32_t w, int32_t h) {
  r[0] = x;
  r[1] = y;
  r[2] = w;
  r[3] = h;
}

// Frees the buffers and then the array holding them. Entries may still be null when copyTables
// gives up halfway, so n is the array's full length and not the number of buffers created.
void destroyBufferArray(DTBuffer** array, uint32_t n) {
  if (!array) return;
  for (uint32_t i = 0; i < n; ++i) util_destroyBuffer(array[i]);
  oslmem_free(array);
}

// A zeroed array of n buffers, each a copy of tables[i] (size 0 when absent).
DRESULT copyTables(uint8_t* const* tables, const uint32_t* sizes, uint32_t n, DTBuffer*** out) {
  void* block = nullptr;
  // The array must start zeroed: if a later buffer cannot be created, the cleanup walks n entries
  // and has to find null in those not reached yet. The caller's pointer is set on success only.
  DRESULT r = oslmem_allocReset(sizeof(DTBuffer*) * n, &block);
  if (r != QVB_OK) return r;
  auto** array = static_cast<DTBuffer**>(block);
  for (uint32_t i = 0; i < n; ++i) {
    r = util_createBuffer(sizes[i], &array[i]);
    if (r != QVB_OK) {
      destroyBufferArray(array, n);
      return r;
    }
    if (sizes[i]) std::memcpy(array[i]->data, tables[i], sizes[i]);
  }
  *out = array;
  return QVB_OK;
}

// Stereo rectangles from a JPS descriptor; 15 for a type or layout not known
// or a separation that leaves no room for the views.
DRESULT stereoLayout(uint32_t d, int32_t W, int32_t H, DTJpegImageProperties* p) {
  const uint32_t type = d & 0xFF;
  const uint32_t layout = (d >> 8) & 0xFF;
  const int64_t s = d >> 24;
  setRect(p->leftEye, 0, 0, W, H);
  setRect(p->rightEye, 0, 0, W, H);
  p->interleaved = 0;
  p->anaglyph = 0;
  p->anaglyphLeftFirst = 0;
  // Type 0 is a single view: layout 0 shows the frame to both eyes, 1 empties the right rectangle
  // and 2 the left one. It returns before the swap flag is looked at.
  if (type == 0) {
    p->stereo = 0;
    if (layout == 1)
      setRect(p->rightEye, 0, 0, 0, 0);
    else if (layout == 2)
      setRect(p->leftEye, 0, 0, 0, 0);
    else if (layout != 0)
      return QVB_E_NOT_SUPPORTED;
    return QVB_OK;
  }
  if (type != 1) return QVB_E_NOT_SUPPORTED;
  p->stereo = 1;
  switch (layout) {
    case 1:  // line-interleaved
      setRect(p->leftEye, 0, 1, W, H > 0 ? H - 1 : 0);
      setRect(p->rightEye, 0, 0, W, H > 0 ? H - 1 : 0);
      p->interleaved = 1;
      break;
    case 2: {  // side by side: the left view sits at the right edge
      // The separation has to be smaller than the frame, or the view width would be zero or
      // negative. For W = 1920 and s = 16, w = (1920 - 16) >> 1 = 952: the right view covers
      // 0..951, the left 968..1919, and 16 columns remain between them. An odd remainder widens
      // that gap by one column, because the left view is placed from the right edge.
      if (s >= W) return QVB_E_NOT_SUPPORTED;
      const int32_t w = static_cast<int32_t>((W - s) >> 1);
      setRect(p->leftEye, W - w, 0, w, H);
      setRect(p->rightEye, 0, 0, w, H);
      break;
    }
    case 3: {  // over and under
      // The same split as side by side, on the height: the right view is at the top and the left
      // one ends at the bottom line.
      if (s >= H) return QVB_E_NOT_SUPPORTED;
      const int32_t h = static_cast<int32_t>((H - s) >> 1);
      setRect(p->leftEye, 0, H - h, W, h);
      setRect(p->rightEye, 0, 0, W, h);
      break;
    }
    case 4:
      p->anaglyph = 1;
      break;
    default:
      return QVB_E_NOT_SUPPORTED;
  }
  // Bit 18 reverses the order of the eyes. For separate views the finished rectangles are
  // exchanged, so the cases above need to handle one order only; an anaglyph has nothing to
  // exchange and records the order as a flag.
  if (d & (1u << 18)) {
    if (layout == 4) {
      p->anaglyphLeftFirst = 1;
    } else {
      int32_t t[4];
      std::memcpy(t, p->leftEye, sizeof t);
      std::memcpy(p->leftEye, p->rightEye, sizeof t);
      std::memcpy(p->rightEye, t, sizeof t);
    }
  }
  return QVB_OK;
}

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// Markers 0xD0..0xD8 (restart markers and SOI) carry no length field, so a walk must not read one
// after them. EOI, 0xD9, is not in the range; qvbjpeg_getJpegFileSize tests for it before calling
// this.
bool isStandalone(uint8_t m) { return m >= 0xD0 && m <= 0xD8; }

}  // namespace

namespace qvbjpeg_detail {

// Releases the multi-picture arrays and resets pointers and counts together, so the record stays
// consistent and a second call finds nothing left to free.
void freeMpData(qvbjpegHeader* h) {
  if (h->mpUniqueIds) {
    for (uint32_t i = 0; i < h->mpUniqueIdCount; ++i) oslmem_free(h->mpUniqueIds[i]);
    oslmem_free(h->mpUniqueIds);
  }
  h->mpUniqueIds = nullptr;
  h->mpUniqueIdCount = 0;
  oslmem_free(h->mpEntries);
  h->mpEntries = nullptr;
  h->mpEntryCount = 0;
}

}  // namespace qvbjpeg_detail

// --- Record life ------------------------------------------------------------

DRESULT qvbjpeg_createHeader(qvbjpegHeader** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* block = nullptr;
  // Destruction relies on the zeroed block: null table slots, zero counts and a clear exifNotOwned
  // describe an empty record that owns nothing yet.
  const DRESULT r = oslmem_allocReset(sizeof(qvbjpegHeader), &block);
  if (r != QVB_OK) return r;
  *out = static_cast<qvbjpegHeader*>(block);
  return QVB_OK;
}

void qvbjpeg_destroyHeader(qvbjpegHeader* header) {
  if (!header) return;
  for (auto* t : header->huffmanTables) oslmem_free(t);
  for (auto* t : header->quantTables) oslmem_free(t);
  if (header->comments) {
    for (uint32_t i = 0; i < header->commentCount; ++i) oslmem_free(header->comments[i].text);
    oslmem_free(header->comments);
  }
  qvbjpeg_detail::freeMpData(header);
  // A borrowed Exif block belongs to another record, and freeing it here would leave that record
  // with a dangling pointer.
  if (!header->exifNotOwned) oslmem_free(header->exifBlock);
  oslmem_free(header);
}

DRESULT qvbjpeg_setQuantizationTable(qvbjpegHeader* header, const uint8_t* table, uint32_t slot) {
  if (!header || !table || slot > 3) return QVB_E_BAD_ARG;
  // The copy is made before the old table is released. A failed allocation therefore leaves the
  // slot as it was, and the caller may pass the slot's current table as the source.
  auto* copy = static_cast<uint8_t*>(oslmem_alloc(kQuantTableBytes));
  if (!copy) return QVB_E_NO_MEMORY;
  std::memcpy(copy, table, kQuantTableBytes);
  oslmem_free(header->quantTables[slot]);
  header->quantTables[slot] = copy;
  return QVB_OK;
}

// --- Accessors --------------------------------------------------------------

uint16_t qvbjpeg_getHeaderWidth(const qvbjpegHeader* h) { return h->width; }
uint16_t qvbjpeg_getHeaderHeight(const qvbjpegHeader* h) { return h->height; }
// Any non-zero class means AC, so slot 1 of class 1 reads index 8 + 1 = 9. The slot is masked to
// 0..3, which makes slot 5 read slot 1. The pointer returned still belongs to the record and may
// be null.
uint8_t* qvbjpeg_getHeaderHuffmanTable(const qvbjpegHeader* h, uint32_t slot, uint32_t tableClass) {
  return h->huffmanTables[(tableClass ? QVBJPEG_AC_TABLE_BASE : 0) + (slot & 3)];
}
uint8_t qvbjpeg_getHeaderHuffmanTableSelector(const qvbjpegHeader* h, uint32_t component, uint32_t tableClass) {
  return tableClass ? h->acSelector[component & 3] : h->dcSelector[component & 3];
}
uint8_t* qvbjpeg_getHeaderQuantizationTable(const qvbjpegHeader* h, uint32_t slot) {
  return h->quantTables[slot & 3];
}
uint8_t qvbjpeg_getHeaderQuantizationTableSelector(const qvbjpegHeader* h, uint32_t component) {
  return h->quantSelector[component & 3];
}
// Returns the packed sampling factors, not a colour type; qvbjpeg_getJPGColorType gives that.
uint32_t qvbjpeg_getColorSpacing(const qvbjpegHeader* h) { return h->samplingId; }
uint32_t qvbjpeg_isProgressive(const qvbjpegHeader* h) { return h->progressive; }
uint32_t qvbjpeg_getFirstMCUPos(const qvbjpegHeader* h) { return h->firstMcuPos; }
uint32_t qvbjpeg_hasJpsHeader(const qvbjpegHeader* h) { return h->jpsFlag; }
uint32_t qvbjpeg_getJpsData(const qvbjpegHeader* h) { return h->jpsDescriptor; }
// Either output may be null. The size is reported as 0 when there is no block, whatever exifSize
// holds, and the block stays with its owner.
void qvbjpeg_getExifDataBlock(const qvbjpegHeader* h, uint8_t** outPointer, uint32_t* outSize) {
  if (outPointer) *outPointer = h->exifBlock;
  if (outSize) *outSize = h->exifBlock ? h->exifSize : 0;
}

// --- Derived facts ----------------------------------------------------------

uint32_t qvbjpeg_getNumberOfComponents(uint32_t samplingId) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n += ((samplingId >> (8 * i)) & 0xFF) != 0;
  return n;
}

int32_t getComponentIndex(const qvbjpegHeader* h, uint8_t identifier) {
  // The identifier array has four entries, so a larger component count must not drive the search
  // past it.
  const uint32_t n = h->componentCount < 4 ? h->componentCount : 4;
  for (uint32_t i = 0; i < n; ++i)
    if (h->componentIds[i] == identifier) return static_cast<int32_t>(i);
  return -1;
}

// With three components the APP0 flag decides first, then the Adobe transform, and the identifiers
// only when both markers are absent. With four, a missing Adobe marker gives the undecided type
// FOUR. Other counts, grey included, are reported as YCC.
uint32_t qvbjpeg_getJPGColorType(const qvbjpegHeader* h) {
  if (h->componentCount == 3) {
    if (h->app0Flag) return QVBJPEG_COLOR_YCC;
    if (h->adobeFlag) return h->adobeTransform == 0 ? QVBJPEG_COLOR_RGB : QVBJPEG_COLOR_YCC;
    // Identifiers in either case: encoders write "RGB" as well as "rgb".
    const uint8_t* id = h->componentIds;
    auto lower = [](uint8_t b) { return uint8_t(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b); };
    return (lower(id[0]) == 'r' && lower(id[1]) == 'g' && lower(id[2]) == 'b') ? QVBJPEG_COLOR_RGB
                                                                               : QVBJPEG_COLOR_YCC;
  }
  if (h->componentCount == 4) {
    if (!h->adobeFlag) return QVBJPEG_COLOR_FOUR;
    return h->adobeTransform == 0 ? QVBJPEG_COLOR_CMYK : QVBJPEG_COLOR_YCCK;
  }
  return QVBJPEG_COLOR_YCC;
}

uint32_t qvbjpeg_getDecoderQuality(const qvbjpegHeader* h) {
  int32_t sum = 0, tables = 0;
  for (const uint8_t* t : h->quantTables) {
    if (!t) continue;
    // Works back from the table's last entry to the scale percentage s, inverting t = (99 * s +
    // 50) / 100, and then from s to a quality. An entry of 50 gives s = 50 and quality 100 - 25 =
    // 75; an entry of 255 gives s = 257 and 5000 / 257 = 19. The result is the mean over the
    // tables present.
    const int32_t s = (int32_t(t[63]) * 100 - 50) / 99;
    sum += s <= 99 ? 100 - s / 2 : 5000 / s;
    ++tables;
  }
  return tables ? static_cast<uint32_t>(sum / tables) : 0;
}

// The result is built in a local record and copied out at the end, so a failure leaves the
// caller's record untouched. After success the caller owns both buffer arrays.
DRESULT qvbjpeg_getJpegProperties(const qvbjpegHeader* h, DTJpegImageProperties* record) {
  if (!h || !record) return QVB_E_BAD_ARG;
  DTJpegImageProperties p{};
  p.samplingId = h->samplingId;
  p.progressive = h->progressive;

  uint8_t* huff[6];
  uint32_t huffSizes[6];
  // Slots 0 to 2 of each class are exported, DC first and then AC; slot 3 is left out. An absent
  // table still takes its place as an empty buffer, so the index tells the slot.
  for (uint32_t i = 0; i < 3; ++i) {
    huff[i] = h->huffmanTables[i];
    huff[3 + i] = h->huffmanTables[QVBJPEG_AC_TABLE_BASE + i];
  }
  for (uint32_t i = 0; i < 6; ++i) huffSizes[i] = huffmanTableSize(huff[i]);
  uint8_t* quant[3] = {h->quantTables[0], h->quantTables[1], h->quantTables[2]};
  uint32_t quantSizes[3];
  for (uint32_t i = 0; i < 3; ++i) quantSizes[i] = quant[i] ? kQuantTableBytes : 0;

  DRESULT r = copyTables(huff, huffSizes, 6, &p.huffmanBuffers);
  if (r != QVB_OK) return r;
  r = copyTables(quant, quantSizes, 3, &p.quantBuffers);
  if (r != QVB_OK) {
    destroyBufferArray(p.huffmanBuffers, 6);
    return r;
  }
  p.huffmanBufferCount = 6;
  p.quantBufferCount = 3;

  // Without a JPS marker the views are still computed, from the default side-by-side descriptor.
  // Callers must look at jpsFlag to learn whether the file itself declared stereo.
  const uint32_t d = h->jpsFlag ? h->jpsDescriptor : kDefaultJpsDescriptor;
  p.jpsFlag = h->jpsFlag ? 1 : 0;
  r = stereoLayout(d, h->width, h->height, &p);
  // An unsupported descriptor fails the whole call, so the buffers already built have to be
  // released here.
  if (r != QVB_OK) {
    destroyBufferArray(p.huffmanBuffers, 6);
    destroyBufferArray(p.quantBuffers, 3);
    return r;
  }
  p.halfHeight = (d >> 16) & 1;
  p.halfWidth = (d >> 17) & 1;
  p.mpf = h->mpfFlag;
  *record = p;
  return QVB_OK;
}

DRESULT qvbjpeg_getStandardProperties(const qvbjpegHeader* h, DTStandardProperties* record) {
  if (!h || !record) return QVB_E_BAD_ARG;
  DTStandardProperties p{};
  p.format = 1;
  // Grey images come out as YCC and so get 24 bits per pixel, while the four-component types share
  // the default case with mode 0 and 32 bits. Alpha and interlaced keep their zero from the
  // initialiser.
  switch (qvbjpeg_getJPGColorType(h)) {
    case QVBJPEG_COLOR_YCC:
      p.colorMode = 0x2001;
      p.bitsPerPixel = 24;
      break;
    case QVBJPEG_COLOR_RGB:
      p.colorMode = 0x0008;
      p.bitsPerPixel = 24;
      break;
    default:
      p.colorMode = 0;
      p.bitsPerPixel = 32;
      break;
  }
  *record = p;
  return QVB_OK;
}

// --- Probes -----------------------------------------------------------------

DRESULT qvbjpeg_getImageDataOffset(const char* path, uint32_t* out) {
  if (!path || !out) return QVB_E_BAD_ARG;
  *out = 0;
  oslfile* f = nullptr;
  DRESULT r = oslfile_open(path, OSLFILE_READ | OSLFILE_BINARY, &f);
  if (r != QVB_OK) return r;
  // Closes the file on every return below, including the error paths inside the loop.
  struct Closer {
    oslfile* f;
    ~Closer() { oslfile_close(f); }
  } closer{f};
  // Positions and the result are 32-bit: larger files are refused.
  if (qv::osil::beyond32BitOffsets(f)) return QVB_E_FILE_OPEN;

  uint8_t b[4];
  if (oslfile_read(f, b, 2) != 2) return QVB_E_FILE_READ;
  if (b[0] != 0xFF || b[1] != 0xD8) return QVB_E_JPEG_NO_SOI;
  for (;;) {
    // Reads marker and length in one go, so a step that turns out to have no length must seek part
    // of the way back.
    if (oslfile_read(f, b, 4) != 4) return QVB_E_FILE_READ;
    if (b[0] != 0xFF) return QVB_E_CORRUPT;
    if (b[1] == 0xFF || isStandalone(b[1])) {
      // A fill byte, or a marker without a length: the next marker starts
      // at the next 0xFF (one byte on) or right after the marker.
      r = oslfile_seek(f, b[1] == 0xFF ? -3 : -2, OSLFILE_SEEK_CURRENT);
      if (r != QVB_OK) return r;
      continue;
    }
    const uint32_t len = be16(b + 2);
    if (len < 2) return QVB_E_CORRUPT;
    if (b[1] == 0xDA) {
      uint32_t pos = 0;
      r = oslfile_pos(f, &pos);
      if (r != QVB_OK) return r;
      // The length counts its own two bytes, which are already read, hence the - 2. With SOS at
      // offset 2 and a length of 12, the position is 6 and the data starts at 16. The sum is
      // 64-bit so that it cannot wrap before the comparison with the file size.
      const uint64_t end = uint64_t(pos) + len - 2;
      if (end > oslfile_size(f)) return QVB_E_FILE_READ;
      *out = static_cast<uint32_t>(end);
      return QVB_OK;
    }
    r = oslfile_seek(f, static_cast<int32_t>(len - 2), OSLFILE_SEEK_CURRENT);
    if (r != QVB_OK) return r;
  }
}

// Same walk as the path version, but the result is the offset just after the SOS marker bytes,
// where its length field begins; the path version returns the end of the whole SOS segment.
DRESULT qvbjpeg_getImageDataOffsetFromBuffer(const DTBuffer* buffer, uint32_t* out) {
  if (!buffer || !out || (buffer->size && !buffer->data)) return QVB_E_BAD_ARG;
  *out = 0;
  const uint8_t* d = buffer->data;
  const uint64_t size = buffer->size;
  if (size < 2 || d[0] != 0xFF || d[1] != 0xD8) return QVB_E_JPEG_NO_SOI;
  uint64_t p = 2;
  for (;;) {
    if (p + 1 >= size) return QVB_E_JPEG_END_IN_MARKERS;
    if (d[p] != 0xFF) return QVB_E_CORRUPT;
    const uint8_t m = d[p + 1];
    if (m == 0xFF) {
      p += 1;
      continue;
    }
    if (isStandalone(m)) {
      p += 2;
      continue;
    }
    if (p + 3 >= size) return QVB_E_JPEG_END_IN_MARKERS;
    const uint32_t len = be16(d + p + 2);
    if (len < 2) return QVB_E_CORRUPT;
    if (m == 0xDA) {
      *out = static_cast<uint32_t>(p + 2);
      return QVB_OK;
    }
    // The length excludes the two marker bytes, so they are added. A segment running past the
    // buffer is caught by the bounds check at the top of the next round, before anything is read.
    p += 2 + uint64_t(len);
  }
}

// Finds the byte count up to and including EOI, so data after the image is not counted: an EOI at
// offset 1000 gives 1002. Unlike the offset probes, it skips stray bytes between segments by
// searching for the next 0xFF.
DRESULT qvbjpeg_getJpegFileSize(const DTBuffer* buffer, uint32_t* out) {
  if (!buffer || !out || (buffer->size && !buffer->data)) return QVB_E_BAD_ARG;
  *out = 0;
  const uint8_t* d = buffer->data;
  const uint64_t size = buffer->size;
  if (size <= 9) return QVB_E_CORRUPT;
  if (d[0] != 0xFF || d[1] != 0xD8) return QVB_E_JPEG_NO_SOI;

  // Returns size when no 0xFF is left, which the callers' p >= size test turns into the matching
  // end code.
  auto nextFF = [&](uint64_t from) -> uint64_t {
    if (from >= size) return size;
    const void* hit = std::memchr(d + from, 0xFF, size - from);
    return hit ? uint64_t(static_cast<const uint8_t*>(hit) - d) : size;
  };

  // Marker phase: segments up to the first SOS.
  uint64_t p = 2;
  for (;;) {
    p = nextFF(p);
    while (p < size && d[p] == 0xFF) ++p;  // fill bytes; d[p] is the marker
    if (p >= size) return QVB_E_JPEG_END_IN_MARKERS;
    const uint8_t m = d[p++];
    if (m == 0xD9) {
      *out = static_cast<uint32_t>(p);
      return QVB_OK;
    }
    if (isStandalone(m)) continue;
    if (p + 2 > size) return QVB_E_JPEG_END_IN_MARKERS;
    // Jumping by length matters here: an Exif thumbnail is a JPEG with its own EOI, which would
    // otherwise end the walk too early. Since p already stands past the marker, the loop moves on
    // whatever the length says.
    const uint64_t next = p + be16(d + p);
    if (next > size) return QVB_E_JPEG_END_IN_MARKERS;
    p = next;
    if (m == 0xDA) break;
  }
  // Entropy phase: stuffed zeros and restart markers are data; other marker
  // segments between scans are passed over by their length.
  for (;;) {
    p = nextFF(p);
    while (p < size && d[p] == 0xFF) ++p;
    if (p >= size) return QVB_E_JPEG_END_IN_ENTROPY;
    const uint8_t m = d[p++];
    if (m == 0xD9) {
      *out = static_cast<uint32_t>(p);
      return QVB_OK;
    }
    // A 0xFF data byte is stored as 0xFF 0x00, so a zero here is image data and not a marker.
    // Further SOS segments of a progressive file take the length path below, and the search then
    // resumes in their data.
    if (m == 0x00 || isStandalone(m)) continue;
    if (p + 2 > size) return QVB_E_JPEG_END_IN_ENTROPY;
    const uint64_t next = p + be16(d + p);
    if (next > size) return QVB_E_JPEG_END_IN_ENTROPY;
    p = next;
  }
}
