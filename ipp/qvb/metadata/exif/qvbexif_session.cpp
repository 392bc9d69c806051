// Exif sessions: opening on buffers and files, copying, rendering, the
// hand-over to an imaging session, the generic entry records, and the
// thumbnail read-out and replacement.
//
// What is hard: the file loader meets files from every camera and editor,
// so no segment length is trusted: a length below 2 loads the marker alone
// (the reader refuses it), a segment running past the file loads what the
// file holds, and every position is computed in 64 bits from the file's
// start. Openers never hand out a half-made handle. A JPEG thumbnail given
// in comes with its own APP0/APP1 headers, whose lengths are checked against
// the data before they are cut away.
#include "qvb/metadata/exif/qvbexif_session.h"

#include <cstring>

#include "qvb/metadata/exif/exif_block.h"
#include "qvb/metadata/exif/exif_loader.h"
#include "qvb/metadata/exif/qvbexif_app1.h"
#include "qvb/metadata/exif/qvbexif_tags.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

using namespace qv::exif;

namespace {

// Used when loadFromStart finds no APP1 segment near the start. A file smaller than this is loaded
// whole.
constexpr uint32_t kFallbackBytes = 65533;  // what the reader's scan gets
constexpr uint32_t kMaxThumbnail = 65533;
constexpr uint32_t kMaxBody = 65533;
constexpr uint32_t kMinBody = 6;

constexpr uint32_t kTagImageWidth = 0x0100;
constexpr uint32_t kTagImageLength = 0x0101;
constexpr uint32_t kTagBitsPerSample = 0x0102;
constexpr uint32_t kTagPhotometric = 0x0106;
constexpr uint32_t kTagSamplesPerPixel = 0x0115;
constexpr uint32_t kTagRowsPerStrip = 0x0116;

// Tags of the other thumbnail kind, removed when one kind is stored.
constexpr uint16_t kStripOnlyTags[] = {0x0100, 0x0101, 0x0102, 0x0106, 0x0111, 0x0115, 0x0116, 0x0117, 0x011C, 0x0212};
// 0x0212 stands in both lists, so it is removed whichever kind of thumbnail is stored.
constexpr uint16_t kJpegOnlyTags[] = {0x0201, 0x0202, 0x0211, 0x0213, 0x0212};

// Null until setExifDataHandOver is called. While it is null, both exif_addExifHeader operations
// end with QVB_E_NOT_IMPLEMENTED.
SetExifDataFn gHandOver = nullptr;

// JPEG segment lengths are stored high byte first whatever the byte order of the Exif data inside:
// 0x01 0x2C gives 300. The caller must have two readable bytes at p.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// ---- File loader ----------------------------------------------------------

DRESULT seekTo(oslfile* f, uint64_t at) {
  // oslfile_seek is given a signed 32-bit offset, so a larger position is refused here instead of
  // turning negative in the cast.
  if (at > 0x7FFFFFFFu) return QVB_E_FILE_SEEK;
  return oslfile_seek(f, int32_t(at), OSLFILE_SEEK_START) == QVB_OK ? QVB_OK : QVB_E_FILE_SEEK;
}

// Reads up to n bytes at `at`; fewer when the file ends first.
DRESULT loadRange(oslfile* f, uint64_t at, uint64_t n, DTBuffer** out) {
  DRESULT r = seekTo(f, at);
  if (r != QVB_OK) return r;
  DTBuffer* buf = nullptr;
  // Narrowing n loses nothing: loadSegment asks for at most 2 + 65535 = 65537 bytes and the
  // fallback for at most 65533.
  r = util_createBuffer(uint32_t(n), &buf);
  if (r != QVB_OK) return r;
  const uint32_t got = n ? oslfile_read(f, buf->data, uint32_t(n)) : 0;
  // A short read is accepted only when the file has ended. Otherwise it counts as a read error and
  // the buffer is released, because *out has not been set yet.
  if (got < n && !oslfile_eof(f)) {
    util_destroyBuffer(buf);
    return QVB_E_FILE_READ;
  }
  // The size becomes the bytes really read. It can be 0, which openOnBuffer later reports as
  // QVB_E_EXIF_NO_APP1.
  buf->size = got;
  *out = buf;
  return QVB_OK;
}

// The segment at `at` whose length field is L: marker and length, then L - 2
// bytes (the marker and length alone when L < 2), cut at the file's end.
DRESULT loadSegment(oslfile* f, uint64_t at, uint32_t length, uint64_t fileSize, DTBuffer** out) {
  // The length field counts its own two bytes but not the two marker bytes, so a length of 16
  // means 18 bytes from the marker on.
  uint64_t n = length < 2 ? 4 : 2 + uint64_t(length);
  // With at = 2, length 1000 and a file of 500 bytes, n drops from 1002 to 498. The inner test
  // keeps the subtraction from wrapping when `at` lies past the end.
  if (at + n > fileSize) n = fileSize > at ? fileSize - at : 0;
  return loadRange(f, at, n, out);
}

// Tries APP1 directly after SOI, then APP1 after a single APP0, and otherwise loads the head of
// the file for the reader to search. The probing reads move the file position freely, since
// loadRange seeks again before it reads.
DRESULT loadFromStart(oslfile* f, DTBuffer** out) {
  const uint64_t fileSize = oslfile_size(f);
  DRESULT r = seekTo(f, 0);
  if (r != QVB_OK) return r;
  uint8_t head[6];
  // All six bytes are needed: SOI, the first marker and its length. A shorter or non-JPEG file
  // goes to the fallback and is not an error here.
  if (oslfile_read(f, head, 6) == 6 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    const uint32_t length = be16(head + 4);
    if (head[3] == 0xE1) return loadSegment(f, 2, length, fileSize, out);
    if (head[3] == 0xE0 && length >= 2) {
      // SOI and the APP0 marker take 4 bytes, and the length counts from there: an APP0 of length
      // 16 puts the next marker at offset 20.
      const uint64_t next = 4 + uint64_t(length);
      uint8_t seg[4];
      // A failed seek or read in this probe is not reported. Control falls through to the fallback
      // load, which meets the problem itself if it persists.
      if (next + 4 <= fileSize && seekTo(f, next) == QVB_OK && oslfile_read(f, seg, 4) == 4 && seg[0] == 0xFF &&
          seg[1] == 0xE1)
        return loadSegment(f, next, be16(seg + 2), fileSize, out);
    }
  }
  return loadRange(f, 0, fileSize < kFallbackBytes ? fileSize : kFallbackBytes, out);
}

// ---- Sessions -------------------------------------------------------------

ExifSession* newHandle() {
  auto* s = static_cast<ExifSession*>(oslmem_alloc(sizeof(ExifSession)));
  // Both fields get a value at once, since the failure paths of the openers pass a partly built
  // handle to exif_destroySession. Little-endian stands until an opener or exif_setEndian replaces
  // it; a blank session keeps it.
  if (s) *s = ExifSession{nullptr, kLittleEndian};
  return s;
}

DRESULT openOnBuffer(const DTBuffer* app1, ExifSession** out) {
  *out = nullptr;
  // An empty buffer is answered before anything is allocated, so the reader is never called with
  // zero bytes.
  if (app1->size == 0) return QVB_E_EXIF_NO_APP1;
  ExifSession* s = newHandle();
  if (!s) return QVB_E_NO_MEMORY;
  DRESULT r = exif_readApp1(app1, &s->tree);
  // The session starts with the byte order of the tree it was read from. From then on the two are
  // separate: exif_setEndian changes only the session's.
  if (r == QVB_OK) r = exif_getEndianFormat(s->tree, &s->byteOrder);
  if (r != QVB_OK) {
    exif_destroySession(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}

// The file forms: a loader failure is 7, a reader failure its own code.
DRESULT openOnFile(oslfile* f, ExifSession** out) {
  DTBuffer* app1 = nullptr;
  if (loadApp1(f, &app1) != QVB_OK) return QVB_E_NOT_FOUND;
  const DRESULT r = openOnBuffer(app1, out);
  // The buffer goes away on success too, so the session depends on exif_readApp1 leaving no
  // pointer into it in the tree.
  util_destroyBuffer(app1);
  return r;
}

void deleteKey(ExifTree* tree, ExifKey key) {
  // The data goes first, while the key can still find it, then the key itself. A tag that is not
  // in the tree is skipped, so callers can run through a whole list without checking.
  if (map_find_and_delete_data(tree, key)) map_delete(tree, key);
}

DRESULT setLongKey(ExifTree* tree, uint32_t ifd, uint32_t tag, uint32_t v) {
  uint8_t le[4];
  // Values in the tree are kept low byte first whatever order the session renders in. The local
  // array may go out of scope because exif_setApp1EXIFData copies it.
  store32(le, v, kLittleEndian);
  return exif_setApp1EXIFData(ifd, 0, tag, 1, EXIF_TYPE_LONG, le, tree);
}
DRESULT setShortsKey(ExifTree* tree, uint32_t tag, uint32_t count, uint32_t v) {
  // Room for three SHORTs, so count must not exceed 3. BitsPerSample uses all three, the other
  // callers one.
  uint8_t le[6];
  for (uint32_t i = 0; i < count; ++i) store16(le + 2 * i, v, kLittleEndian);
  return exif_setApp1EXIFData(EXIF_IFD1, 0, tag, count, EXIF_TYPE_SHORT, le, tree);
}

// Stores the thumbnail bytes: prefix (may be empty) then rest.
DRESULT storeThumbnail(ExifTree* tree, const uint8_t* prefix, uint32_t prefixSize, const uint8_t* rest,
                       uint32_t restSize) {
  // The type is BYTE, so the block's count equals its size in bytes; exif_setCompressedThumbnail
  // reads the stored length back that way. Allocation comes before any change to the thumbnail
  // entry.
  uint8_t* b = allocBlock(prefixSize + restSize, EXIF_TYPE_BYTE);
  if (!b) return QVB_E_NO_MEMORY;
  std::memcpy(blockValues(b), prefix, prefixSize);
  std::memcpy(blockValues(b) + prefixSize, rest, restSize);
  // Nothing here frees the block after this call, whatever it returns: ownership passes to
  // storeBlock.
  return storeBlock(tree, EXIF_THUMBNAIL_KEY, b);
}

// One tag of an uncompressed thumbnail's description: SHORT or LONG with at
// least `need` values, the 16-bit low part of each.
bool infoField(const ExifTree* tree, uint32_t tag, uint32_t need, uint32_t* sum) {
  const uint8_t* b = findBlock(tree, EXIF_KEY(EXIF_IFD1, 0, tag));
  if (!b || !isStripType(b) || blockCount(b) < need) return false;
  *sum = 0;
  // With need = 1 the sum is simply the value. For BitsPerSample, need = 3 turns 8, 8, 8 into 24
  // bits per pixel.
  for (uint32_t i = 0; i < need; ++i) *sum += integerElement(b, i) & 0xFFFFu;
  return true;
}

}  // namespace

namespace qv::exif {

DRESULT loadApp1(oslfile* file, DTBuffer** out) {
  if (!file || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  uint32_t saved = 0;
  if (oslfile_pos(file, &saved) != QVB_OK) return QVB_E_FILE_SEEK;
  DRESULT r = loadFromStart(file, out);
  // The seek stands first in the condition so that the caller's position is put back even after a
  // failed load. If only the restore fails, the loaded buffer is dropped and the call fails; an
  // earlier loader error keeps its own code.
  if (seekTo(file, saved) != QVB_OK && r == QVB_OK) {
    util_destroyBuffer(*out);
    *out = nullptr;
    r = QVB_E_FILE_SEEK;
  }
  return r;
}

void setExifDataHandOver(SetExifDataFn fn) { gHandOver = fn; }

}  // namespace qv::exif

// ---- Tree-level -------------------------------------------------------------

DRESULT exif_getEndianFormat(const ExifTree* tree, uint32_t* outOrder) {
  // Any stored order other than kBigEndian is reported as little-endian, so callers get one of the
  // two valid values.
  if (!tree || !outOrder) return QVB_E_BAD_ARG;
  *outOrder = tree->byteOrder == kBigEndian ? kBigEndian : kLittleEndian;
  return QVB_OK;
}

DRESULT exif_copyApp1(const ExifTree* source, ExifTree** out) {
  if (!source || !out) return QVB_E_BAD_ARG;
  return map_copy(source, out);
}

DRESULT exif_createApp1(ExifTree** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  ExifTree* t = nullptr;
  DRESULT r = map_create(&t);
  if (r != QVB_OK) return r;
  // Four characters each, with no closing zero.
  const uint8_t version[4] = {'0', '2', '1', '0'};
  const uint8_t interopVersion[4] = {'0', '1', '0', '0'};
  // Each assignment inside the condition runs only if the one before succeeded, so r holds the
  // code of the first failure. The tree stays local until the whole chain is through.
  if ((r = exif_setExifIdPointer(t, 0)) == QVB_OK && (r = exif_setExifInteropOffset(t, 0)) == QVB_OK &&
      (r = exif_setExifVersion(t, version)) == QVB_OK &&
      (r = exif_setInteroperabilityVersion(t, interopVersion)) == QVB_OK)
    r = exif_setInteroperabilityIndex(t, "R98");
  if (r != QVB_OK) {
    exif_deleteApp1(t);
    return r;
  }
  *out = t;
  return QVB_OK;
}

DRESULT exif_setCompressedThumbnail(const uint8_t* data, uint32_t size, ExifTree* tree) {
  if (!data || !tree || size == 0 || size > kMaxThumbnail) return QVB_E_BAD_ARG;
  // Tags describing pixel strips would contradict a JPEG, so they go before the new data is
  // stored.
  for (uint16_t tag : kStripOnlyTags) deleteKey(tree, EXIF_KEY(EXIF_IFD1, 0, tag));
  // The APP0/APP1 headers right after SOI (at most two) are cut away, each
  // only when its length lies inside the data.
  uint32_t at = 2;
  // For SOI, an APP0 of length 16 and an APP1 of length 1000, `at` moves from 2 to 20 to 1022. The
  // test for four remaining bytes comes before the marker and length are read.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xD8)
    for (int i = 0; i < 2 && uint64_t(at) + 4 <= size && data[at] == 0xFF && (data[at + 1] == 0xE0 || data[at + 1] == 0xE1);
         ++i) {
      const uint32_t length = be16(data + at + 2);
      // A header whose length is impossible stays in the data together with all that follows; one
      // already passed is still cut.
      if (length < 2 || uint64_t(at) + 2 + length > size) break;
      at += 2 + length;
    }
  // When something was cut, the two SOI bytes are joined to the rest: 5000 bytes with at = 20
  // store 2 + 4980 = 4982. Otherwise the data goes in whole, with a prefix of 0 bytes that still
  // needs a valid pointer for memcpy.
  DRESULT r = at > 2 ? storeThumbnail(tree, data, 2, data + at, size - at) : storeThumbnail(tree, data, 0, data, size);
  if (r != QVB_OK) return r;
  // The length is taken from the stored block because it may be smaller than size after the cut.
  // The block exists, as storeThumbnail has just succeeded.
  const uint32_t stored = blockCount(findBlock(tree, EXIF_THUMBNAIL_KEY));
  if ((r = exif_setJpegInterchangeFormat(tree, 0)) != QVB_OK) return r;
  if ((r = exif_setJpegInterchangeFormatLength(tree, stored)) != QVB_OK) return r;
  return exif_setThumbCompression(tree, kCompressionJpeg);
}

DRESULT exif_setUncompressedThumbnail(const uint8_t* pixels, uint32_t size, uint32_t width, uint32_t height,
                                      uint32_t bitsPerSample, uint32_t photometric, uint32_t samplesPerPixel,
                                      ExifTree* tree) {
  if (!pixels || !tree || size == 0 || size > kMaxThumbnail) return QVB_E_BAD_ARG;
  for (uint16_t tag : kJpegOnlyTags) deleteKey(tree, EXIF_KEY(EXIF_IFD1, 0, tag));
  DRESULT r = storeThumbnail(tree, pixels, 0, pixels, size);
  if (r == QVB_OK) r = exif_setStripByteCounts(tree, size);
  if (r == QVB_OK) r = exif_setStripOffsets(tree, 0);
  if (r == QVB_OK) r = exif_setThumbCompression(tree, kCompressionNone);
  if (r == QVB_OK) r = setLongKey(tree, EXIF_IFD1, kTagImageWidth, width);
  if (r == QVB_OK) r = setLongKey(tree, EXIF_IFD1, kTagImageLength, height);
  // The one value is written for three samples, so 8 becomes 8, 8, 8. exif_getThumbnailFromSession
  // adds them up again.
  if (r == QVB_OK) r = setShortsKey(tree, kTagBitsPerSample, 3, bitsPerSample);
  if (r == QVB_OK) r = setShortsKey(tree, kTagSamplesPerPixel, 1, samplesPerPixel);
  // RowsPerStrip equals the height, so the pixels form a single strip, in keeping with the single
  // strip byte count stored above.
  if (r == QVB_OK) r = setLongKey(tree, EXIF_IFD1, kTagRowsPerStrip, height);
  if (r == QVB_OK) r = setShortsKey(tree, kTagPhotometric, 1, photometric);
  return r;
}

// ---- Sessions -------------------------------------------------------------

DRESULT exif_newSessionWithBuffer(const DTBuffer* app1, ExifSession** out) {
  // Null data is accepted only with a size of 0, which then gives QVB_E_EXIF_NO_APP1 and not a bad
  // argument.
  if (!app1 || !out || (app1->size && !app1->data)) return QVB_E_BAD_ARG;
  return openOnBuffer(app1, out);
}

DRESULT exif_newSessionWithFile(const char* path, ExifSession** out) {
  if (!path || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  oslfile* f = nullptr;
  if (oslfile_open(path, OSLFILE_READ | OSLFILE_BINARY, &f) != QVB_OK) return QVB_E_NOT_FOUND;
  const DRESULT r = openOnFile(f, out);
  oslfile_close(f);
  return r;
}

DRESULT exif_newSessionWithFileHandle(oslfile* handle, ExifSession** out) {
  if (!handle || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  // The handle stays open and remains the caller's. Only the path form opens and closes a file
  // itself.
  return openOnFile(handle, out);
}

DRESULT exif_newSessionWithBlank(ExifSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  ExifSession* s = newHandle();
  if (!s) return QVB_E_NO_MEMORY;
  const DRESULT r = exif_createApp1(&s->tree);
  if (r != QVB_OK) {
    exif_destroySession(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}

DRESULT exif_copySession(ExifSession** out, const ExifSession* source) {
  if (!out || !source || !source->tree) return QVB_E_BAD_ARG;
  *out = nullptr;
  ExifSession* s = newHandle();
  if (!s) return QVB_E_NO_MEMORY;
  // The order comes from the source session and not from its tree, so a choice made with
  // exif_setEndian survives the copy.
  s->byteOrder = source->byteOrder;
  const DRESULT r = exif_copyApp1(source->tree, &s->tree);
  if (r != QVB_OK) {
    exif_destroySession(s);
    return r;
  }
  *out = s;
  return QVB_OK;
}

DRESULT exif_renderSession(ExifSession* session, DTBuffer* buffer) {
  if (!session || !session->tree || !buffer || !buffer->data) return QVB_E_BAD_ARG;
  // The session's order decides the output. buffer->size goes in as the capacity and comes back as
  // the bytes written.
  return exif_writeApp1(buffer->data, session->tree, session->byteOrder, &buffer->size);
}

DRESULT exif_setEndian(ExifSession* session, uint32_t byteOrder) {
  if (!session || (byteOrder != kLittleEndian && byteOrder != kBigEndian)) return QVB_E_BAD_ARG;
  // Nothing in the tree is converted; the new order takes effect when the session is next
  // rendered.
  session->byteOrder = byteOrder;
  return QVB_OK;
}

DRESULT exif_getExifBlockSize(ExifSession* session, uint32_t* outSize) {
  if (!session || !session->tree || !outSize) return QVB_E_BAD_ARG;
  return exif_getApp1Size(session->tree, outSize);
}

DRESULT exif_destroySession(ExifSession* session) {
  if (session) {
    exif_deleteApp1(session->tree);
    oslmem_free(session);
  }
  return QVB_OK;
}

DRESULT exif_addExifHeaderFromSession(DTSession* imaging, ExifSession* session) {
  if (!imaging || !session || !session->tree) return QVB_E_BAD_ARG;
  uint32_t size = 0;
  DRESULT r = exif_getApp1Size(session->tree, &size);
  if (r != QVB_OK) return r;
  // body.size starts as the capacity just measured, and exif_writeApp1 replaces it with the bytes
  // written.
  DTBuffer body{size, static_cast<uint8_t*>(oslmem_alloc(size))};
  if (!body.data) return QVB_E_NO_MEMORY;
  r = exif_writeApp1(body.data, session->tree, session->byteOrder, &body.size);
  // The body is freed right after this call, so the receiver must copy what it wants to keep.
  if (r == QVB_OK) r = gHandOver ? gHandOver(imaging, &body) : QVB_E_NOT_IMPLEMENTED;
  oslmem_free(body.data);
  return r;
}

DRESULT exif_addExifHeaderFromBuffer(DTSession* imaging, const DTBuffer* body) {
  if (!imaging) return QVB_E_BAD_ARG;
  // The size is checked before memcmp reads the identifier. A null body skips all these checks and
  // is passed on, as it means clearing.
  if (body && (!body->data || body->size < kMinBody || body->size > kMaxBody ||
               std::memcmp(body->data, kExifId, sizeof kExifId) != 0))
    return QVB_E_BAD_ARG;
  return gHandOver ? gHandOver(imaging, body) : QVB_E_NOT_IMPLEMENTED;
}

// ---- Generic entries --------------------------------------------------------

DRESULT exif_getExifData(ExifSession* session, ExifDataItem* item) {
  if (!session || !session->tree || !item) return QVB_E_BAD_ARG;
  // ifd, subIfd and tag of the item form the key. If the entry is absent, count, type and values
  // keep what they held before.
  return exif_getApp1EXIFData(item->ifd, item->subIfd, item->tag, &item->count, &item->type, &item->values,
                              session->tree);
}

DRESULT exif_setExifData(ExifSession* session, const ExifDataItem* item) {
  if (!session || !session->tree || !item) return QVB_E_BAD_ARG;
  // IFD 255 is refused here, so the thumbnail data cannot be replaced through the generic setter,
  // although exif_getExifData can read it.
  if (item->ifd > EXIF_IFD1 || item->subIfd > EXIF_SUB_GPS || item->type < 1 || item->type > 12 ||
      (item->count && !item->values))
    return QVB_E_BAD_ARG;
  ExifTree* t = session->tree;
  DRESULT r = QVB_OK;
  // The pointer is stored before the entry, and if that fails the entry is not stored. An
  // Interoperability pointer is set back to 0 every time, whereas a GPS pointer already present is
  // left alone.
  if (item->subIfd == EXIF_SUB_INTEROP) {
    r = exif_setExifInteropOffset(t, 0);
  } else if (item->subIfd == EXIF_SUB_GPS) {
    uint32_t v = 0;
    if (exif_getGPSIdPointer(t, &v) == QVB_E_EXIF_NO_ENTRY) r = exif_setGPSIdPointer(t, 0);
  }
  if (r != QVB_OK) return r;
  return exif_setApp1EXIFData(item->ifd, item->subIfd, item->tag, item->count, item->type, item->values, t);
}

DRESULT exif_checkExifData(ExifSession* session, ExifDataItem* item) {
  if (!session || !session->tree || !item) return QVB_E_BAD_ARG;
  // The subIfd given by the caller is not used for the search; it is overwritten with the
  // directory where the tag was found.
  return exif_checkTag(item->ifd, &item->subIfd, item->tag, &item->count, &item->type, session->tree);
}

DRESULT exif_deleteExifData(ExifSession* session, const ExifDataItem* item) {
  if (!session || !session->tree || !item) return QVB_E_BAD_ARG;
  // subIfd is ignored here as well: the first directory holding the tag loses it.
  return exif_deleteApp1EXIFData(item->ifd, item->tag, session->tree);
}

DRESULT exif_deleteExifsubIFD(ExifSession* session, uint32_t ifd, uint32_t subIfd) {
  if (!session || !session->tree || ifd > 255 || subIfd > EXIF_SUB_GPS) return QVB_E_BAD_ARG;
  return exif_deleteApp1IFDData(ifd, subIfd, session->tree);
}

DRESULT exif_deleteExifIFD(ExifSession* session, uint32_t ifd) {
  if (!session || !session->tree || ifd > 255) return QVB_E_BAD_ARG;
  bool any = false;
  for (uint32_t sub = 0; sub <= EXIF_SUB_GPS; ++sub) {
    const DRESULT r = exif_deleteApp1IFDData(ifd, sub, session->tree);
    // An empty directory is normal and only leaves `any` unchanged. Any other failure stops at
    // once, with the earlier directories already deleted.
    if (r == QVB_OK)
      any = true;
    else if (r != QVB_E_EXIF_NO_DELETE)
      return r;
  }
  return any ? QVB_OK : QVB_E_EXIF_NO_DELETE;
}

// ---- Thumbnails -------------------------------------------------------------

DRESULT exif_getThumbnailFromSession(ExifSession* session, DTBuffer** out, ExifThumbnailInfo* info) {
  if (!session || !session->tree || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  // Cleared up front, so each later failure leaves the caller zeros and not old values.
  if (info) *info = ExifThumbnailInfo{};
  const uint8_t* data = nullptr;
  uint32_t size = 0, compression = 0;
  if (exif_getThumbnail(&data, &size, &compression, session->tree) != QVB_OK) return QVB_E_EXIF_NO_THUMB;
  ExifThumbnailInfo got{};
  // The description is read only when the caller asks for it and the thumbnail is uncompressed;
  // for a JPEG, info comes back all zero. One unreadable field fails the call before any copy is
  // allocated.
  if (compression == kCompressionNone && info) {
    const ExifTree* t = session->tree;
    if (!infoField(t, kTagImageWidth, 1, &got.width) || !infoField(t, kTagImageLength, 1, &got.height) ||
        !infoField(t, kTagBitsPerSample, 3, &got.bitsPerPixel) ||
        !infoField(t, kTagPhotometric, 1, &got.photometric) ||
        !infoField(t, kTagSamplesPerPixel, 1, &got.samplesPerPixel))
      return QVB_E_EXIF_NO_THUMB;
  }
  DTBuffer* copy = nullptr;
  const DRESULT r = util_createBuffer(size, &copy);
  if (r != QVB_OK) return r;
  if (size) std::memcpy(copy->data, data, size);
  *out = copy;
  if (info) *info = got;
  return QVB_OK;
}

DRESULT exif_addThumbnailToSession(ExifSession* session, const DTBuffer* thumbnail, const ExifThumbnailInfo* info) {
  if (!session || !session->tree || !thumbnail || !thumbnail->data) return QVB_E_BAD_ARG;
  if (thumbnail->size == 0 || thumbnail->size > kMaxThumbnail) return QVB_E_BAD_ARG;
  // The presence of info alone decides how the bytes are treated; their content is not examined to
  // tell a JPEG from pixels.
  if (!info) return exif_setCompressedThumbnail(thumbnail->data, thumbnail->size, session->tree);
  // The division undoes the sum made on reading: 24 bits per pixel become 8 for each of the three
  // samples.
  return exif_setUncompressedThumbnail(thumbnail->data, thumbnail->size, info->width, info->height,
                                       info->bitsPerPixel / 3, info->photometric, info->samplesPerPixel,
                                       session->tree);
}
