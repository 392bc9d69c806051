// Exif straight from JPEG bytes: the thumbnail and orientation by walking
// the raw directories, the file probe, and the insertion of an Exif body in
// place of a JFIF header.
//
// What is hard: these run on every file a user opens, on any bytes. Every
// offset, count and length from the data is checked in 64 bits against the
// TIFF size before it is used (32-bit offsets near 2^32 would wrap). The
// insertion rewrites users' pictures: the end of a JPEG in place is found by
// walking its segments (an FF D9 inside an Exif thumbnail is not the end),
// nothing is written until the output is known to fit, an MPO is refused
// (its later images and offsets would move), and the file form goes through
// the safe write, so a failure leaves the file as it was.
#include "qvb/metadata/exif/qvbexif_jpeg.h"

#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/metadata/exif/exif_block.h"
#include "qvb/metadata/exif/exif_loader.h"
#include "qvb/metadata/exif/qvbexif_app1.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslsafewrite.h"

using namespace qv::exif;

namespace {

// The ten bytes lie before the TIFF header. Offsets stored in Exif count from that header, so they
// gain this constant when they become offsets from the marker.
constexpr uint32_t kApp1Head = 10;  // FF E1, length, "Exif" 0 0
// The segment's length word counts its own two bytes, so the largest body gives 65533 + 2 = 65535,
// the most that 16 bits hold.
constexpr uint32_t kMaxBody = 65533;
constexpr uint32_t kTagOrientation = 0x0112;

// JPEG segment lengths are high byte first whatever byte order the TIFF data inside declares, so
// this takes no order argument.
uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Reads four bytes unchecked, so callers make sure of the room first. The number 42 must be stored
// in the order the letters announce; on a mismatch *order stays as it was.
bool tiffOrder(const uint8_t* t, uint32_t* order) {
  if (t[0] == 'I' && t[1] == 'I' && t[2] == 0x2A && t[3] == 0) {
    *order = kLittleEndian;
  } else if (t[0] == 'M' && t[1] == 'M' && t[2] == 0 && t[3] == 0x2A) {
    *order = kBigEndian;
  } else {
    return false;
  }
  return true;
}

// One 12-byte directory entry.
struct Entry {
  // value holds the data itself when it fits in four bytes, else an offset to it. Test type and
  // count before using it as a number.
  uint32_t tag, type, count, value;
};
Entry entryAt(const uint8_t* p, uint32_t order) {
  Entry e{EXIF_readTwoBytes(p, order), EXIF_readTwoBytes(p + 2, order), EXIF_readFourBytes(p + 4, order), 0};
  e.value = EXIF_readValueOffset(p + 8, order, e.type, e.count);
  return e;
}
// With exactly one SHORT the value sits inside the entry, so e.value is the number and not an
// offset.
bool isShort1(const Entry& e) { return e.type == EXIF_TYPE_SHORT && e.count == 1; }
bool isLong1(const Entry& e) { return e.type == EXIF_TYPE_LONG && e.count == 1; }

// Walks from IFD0 to IFD1 and takes the thumbnail's place and orientation from there. d must point
// at the FF E1 marker, and out->offset counts from d. QVB_OK with out->size 0 means that IFD1
// exists but describes no usable JPEG thumbnail; QVB_E_NOT_FOUND means that there is no IFD1.
DRESULT thumbnailInfo(const uint8_t* d, uint32_t size, ExifJpegThumbnailInfo* out) {
  *out = ExifJpegThumbnailInfo{};
  const DTBuffer buf{size, const_cast<uint8_t*>(d)};
  if (!exif_isExif(&buf, nullptr)) return QVB_E_EXIF_NO_APP1;
  if (size <= kApp1Head || size - kApp1Head < 8) return QVB_E_EXIF_NO_THUMB;
  const uint64_t t = size - kApp1Head;  // bounded by the data, not the length field
  const uint8_t* tiff = d + kApp1Head;
  uint32_t order = 0;
  if (!tiffOrder(tiff, &order)) return QVB_E_EXIF_TIFF_HEADER;
  const uint64_t o0 = EXIF_readFourBytes(tiff + 4, order);
  if (o0 + 2 >= t) return QVB_E_EXIF_NO_THUMB;
  // IFD0 is skipped, not read: its next-IFD offset follows the count word and the 12-byte entries.
  // With IFD0 at 8 and two entries, that is 8 + 2 + 24 = 34.
  const uint64_t next = o0 + 2 + 12 * uint64_t(EXIF_readTwoBytes(tiff + o0, order));
  if (next + 4 > t) return QVB_E_EXIF_NO_THUMB;
  const uint64_t o1 = EXIF_readFourBytes(tiff + next, order);
  if (o1 >= t) return QVB_E_EXIF_NO_THUMB;
  // A next-IFD offset of zero ends the chain of directories.
  if (o1 == 0) return QVB_E_NOT_FOUND;
  if (o1 + 2 >= t) return QVB_E_EXIF_NO_THUMB;
  const uint32_t n = EXIF_readTwoBytes(tiff + o1, order);
  if (n == 0) return QVB_OK;
  if (o1 + 14 >= t) return QVB_E_EXIF_NO_THUMB;
  bool jpeg = false, haveOffset = false;
  uint32_t offset = 0, length = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = o1 + 2 + 12 * uint64_t(i);
    // A directory that runs past the data fails the call even if the thumbnail tags were already
    // met; an orientation read before that stays in *out.
    if (at + 12 > t) return QVB_E_EXIF_NO_THUMB;
    const Entry e = entryAt(tiff + at, order);
    if (e.tag == kTagOrientation && isShort1(e) && e.value >= 1 && e.value <= 8) out->orientation = e.value;
    if (e.tag == kTagCompression && isShort1(e) && e.value == kCompressionJpeg) jpeg = true;
    // Zero is a possible value here, so haveOffset and not the number tells whether the tag was
    // seen. If the tag is repeated, the last one counts.
    if (e.tag == kTagJpegOffset && isLong1(e)) {
      offset = e.value;
      haveOffset = true;
    }
    if (e.tag == kTagJpegLength && isLong1(e) && e.value) length = e.value;
  }
  // All three tags are needed and the whole thumbnail must lie inside the data; otherwise size
  // stays 0 and the caller sees no thumbnail. A stored offset of 300 is reported as 310, counted
  // from the marker.
  if (jpeg && haveOffset && length && uint64_t(offset) + length <= t) {
    out->size = length;
    out->offset = offset + kApp1Head;
  }
  return QVB_OK;
}

// The Exif APP1 of JPEG or APP1 data: its marker's offset, or 1025.
DRESULT findApp1(const DTBuffer* data, uint32_t* at) {
  return exif_isExif(data, at) ? QVB_OK : QVB_E_EXIF_NO_APP1;
}

// Reads the picture's own orientation from IFD0, whereas thumbnailInfo reads the thumbnail's from
// IFD1. The first valid entry wins; one with a wrong type, count or range is passed over.
DRESULT orientation(const DTBuffer* data, uint16_t* out) {
  *out = 0;
  uint32_t at = 0;
  if (findApp1(data, &at) != QVB_OK) return QVB_E_EXIF_NO_APP1;
  const uint8_t* seg = data->data + at;
  const uint32_t length = be16(seg + 2);  // exif_isExif: the segment lies in the data
  if (length < 8) return QVB_E_EXIF_NO_APP1;
  // 16 is the length word (2), the identifier (6) and a TIFF header (8); anything shorter has no
  // complete header to read.
  if (length < 16) return QVB_E_EXIF_TIFF_HEADER;
  const uint8_t* tiff = seg + kApp1Head;
  uint32_t order = 0;
  if (!tiffOrder(tiff, &order)) return QVB_E_EXIF_TIFF_HEADER;
  // Here the segment's length field sets the limit, so bytes of later segments are not read as
  // entries. A length of 100 leaves 92 bytes of TIFF data.
  const uint64_t t = length - 8;
  const uint64_t o0 = EXIF_readFourBytes(tiff + 4, order);
  if (o0 + 2 > t) return QVB_E_NOT_FOUND;
  const uint32_t n = EXIF_readTwoBytes(tiff + o0, order);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t e = o0 + 2 + 12 * uint64_t(i);
    // A cut-off directory only ends the search; the entries before the cut have already been
    // tried.
    if (e + 12 > t) break;
    const Entry en = entryAt(tiff + e, order);
    if (en.tag == kTagOrientation && isShort1(en) && en.value >= 1 && en.value <= 8) {
      *out = uint16_t(en.value);
      return QVB_OK;
    }
  }
  return QVB_E_NOT_FOUND;
}

// ---- Insertion --------------------------------------------------------------

// Where the kept part of the JPEG begins once the JFIF/JFXX APP0s and an
// Exif APP1 after them are dropped. keepAll: a JPEG with neither header is
// kept whole (the file form) rather than refused with 14.
DRESULT planInsertion(const uint8_t* d, uint64_t size, bool keepAll, uint64_t* keepFrom) {
  if (size <= 9) return QVB_E_CORRUPT;
  if (d[0] != 0xFF || d[1] != 0xD8) return QVB_E_JPEG_NO_SOI;
  uint64_t pos = 2;
  // Extra FF bytes may stand before a marker. This stops on the last one, so for FF FF FF E0 d[pos
  // + 1] is E0.
  auto skipFill = [&] {
    while (pos + 1 < size && d[pos] == 0xFF && d[pos + 1] == 0xFF) ++pos;
  };
  // Segment at pos: FF, marker, length; its end, or 0 when it runs out.
  auto segmentEnd = [&]() -> uint64_t {
    if (pos + 4 > size || d[pos] != 0xFF) return 0;
    // The length counts itself but not the marker, hence the extra 2: a JFIF header at 2 with
    // length 16 ends at 2 + 2 + 16 = 20.
    const uint64_t end = pos + 2 + be16(d + pos + 2);
    return end <= size ? end : 0;
  };
  // A count of 5 for a four-letter name also compares its terminating zero byte.
  auto idIs = [&](const char* id, uint64_t n) { return pos + 4 + n <= size && std::memcmp(d + pos + 4, id, n) == 0; };
  bool dropped = false;
  skipFill();
  if (pos + 4 > size) return QVB_E_CORRUPT;
  if (d[pos] == 0xFF && d[pos + 1] == 0xE0) {
    // An APP0 at the start that is not JFIF is refused rather than dropped, since its content is
    // unknown here.
    if (!idIs("JFIF", 5)) return QVB_E_NOT_SUPPORTED;
    do {
      const uint64_t end = segmentEnd();
      if (!end) return QVB_E_CORRUPT;
      pos = end;
      // Fill bytes have to be skipped before the loop condition and the Exif test below, which
      // both expect the marker at pos.
      skipFill();
    } while (pos + 4 <= size && d[pos] == 0xFF && d[pos + 1] == 0xE0 && idIs("JFXX", 5));
    dropped = true;
  }
  if (pos + 4 <= size && d[pos] == 0xFF && d[pos + 1] == 0xE1 && idIs("Exif", 4)) {
    if (size - pos < 20) return QVB_E_CORRUPT;
    const uint64_t end = segmentEnd();
    if (!end) return QVB_E_CORRUPT;
    pos = end;
    dropped = true;
  }
  // With keepAll and no header dropped, pos is still just behind the SOI and any fill bytes; the
  // SOI itself is written anew by writeHeader.
  if (!dropped && !keepAll) return QVB_E_UNSUPPORTED_CODING;
  // An MPO: the MP entries give offsets of later images, which would move.
  for (uint64_t p = pos; p + 8 <= size && d[p] == 0xFF && d[p + 1] != 0xDA && d[p + 1] != 0xD9;) {
    // The loop condition guarantees eight bytes at p, which covers the four compared here, the
    // last being the zero after the letters.
    if (d[p + 1] == 0xE2 && std::memcmp(d + p + 4, "MPF", 4) == 0) return QVB_E_NOT_SUPPORTED;
    const uint64_t len = be16(d + p + 2);
    // A length below 2 cannot even count itself, so the scan stops there without refusing the
    // picture.
    if (len < 2) break;
    p += 2 + len;
  }
  *keepFrom = pos;
  return QVB_OK;
}

// An empty body may have a null data pointer. The size limit is what lets writeHeader put size + 2
// into two bytes.
DRESULT checkBody(const DTBuffer* body) {
  if (!body || (body->size && !body->data) || body->size > kMaxBody) return QVB_E_BAD_ARG;
  return QVB_OK;
}

// Writes 6 + body->size bytes: SOI, APP1 marker, length, body. A body of 1000 bytes gives length
// 1002, stored as 03 EA. The caller has checked the body and the room.
void writeHeader(uint8_t* out, const DTBuffer* body) {
  const uint32_t length = body->size + 2;
  const uint8_t head[6] = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
  std::memcpy(out, head, 6);
  if (body->size) std::memcpy(out + 6, body->data, body->size);
}

DRESULT destroyOnFailure(ExifJpegThumbnail* t, DRESULT r) {
  exif_destroyThumbnail(&t);
  return r;
}

}  // namespace

namespace qv::exif {

// Copies the bytes, then frees the record whether or not the buffer was created. On failure *out
// and *orientation are not written, so callers preset them.
DRESULT handOutThumbnail(ExifJpegThumbnail* t, DTBuffer** out, uint16_t* orientation) {
  DTBuffer* b = nullptr;
  const DRESULT r = util_createBuffer(t->size, &b);
  if (r == QVB_OK) {
    std::memcpy(b->data, t->data, t->size);
    *out = b;
    *orientation = uint16_t(t->orientation);
  }
  exif_destroyThumbnail(&t);
  return r;
}

}  // namespace qv::exif

void exif_destroyThumbnail(ExifJpegThumbnail** thumbnail) {
  if (!thumbnail || !*thumbnail) return;
  oslmem_free((*thumbnail)->data);
  oslmem_free(*thumbnail);
  *thumbnail = nullptr;
}

DRESULT exif_isExifFileHandle(oslfile* handle, int32_t* outFlag) {
  if (!handle || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = 0;
  DTBuffer* app1 = nullptr;
  const DRESULT r = loadApp1(handle, &app1);
  // Running out of memory keeps its own code; other loader failures become one read error. The
  // flag is already 0 by then.
  if (r == QVB_E_NO_MEMORY) return r;
  if (r != QVB_OK) return QVB_E_FILE_READ;
  *outFlag = exif_isExif(app1, nullptr);
  util_destroyBuffer(app1);
  return QVB_OK;
}

DRESULT exif_isExifFile(const char* path, int32_t* outFlag) {
  if (!path || !outFlag) return QVB_E_BAD_ARG;
  *outFlag = 0;
  oslfile* f = nullptr;
  const DRESULT open = oslfile_open(path, OSLFILE_READ | OSLFILE_BINARY, &f);
  if (open != QVB_OK) return open;
  const DRESULT r = exif_isExifFileHandle(f, outFlag);
  oslfile_close(f);
  return r;
}

DRESULT exif_getJpegThumbnailInfo(const DTBuffer* app1, ExifJpegThumbnailInfo* out) {
  // The data must begin with the marker itself; a whole JPEG is refused, unlike in
  // exif_getJpegThumbnailFromMem, which searches for the segment.
  if (!app1 || !out || !app1->data || app1->size < 2 || app1->data[0] != 0xFF || app1->data[1] != 0xE1)
    return QVB_E_BAD_ARG;
  return thumbnailInfo(app1->data, app1->size, out);
}
// A second exported name for the same code. The alias attribute needs its target defined in this
// translation unit under exactly that symbol name, so renaming the function means changing the
// string too.
extern "C" DRESULT qvbexif_getJpegThumbnailInfo(const DTBuffer*, ExifJpegThumbnailInfo*)
    __attribute__((alias("exif_getJpegThumbnailInfo")));

DRESULT exif_getJpegThumbnailFromMem(const DTBuffer* data, ExifJpegThumbnail** out) {
  if (!data || !out || (data->size && !data->data)) return QVB_E_BAD_ARG;
  *out = nullptr;
  uint32_t at = 0;
  if (findApp1(data, &at) != QVB_OK) return QVB_E_EXIF_NO_APP1;
  ExifJpegThumbnailInfo info{};
  // Passing the data from the marker on makes info.offset relative to at, which the copy below
  // adds back.
  DRESULT r = thumbnailInfo(data->data + at, data->size - at, &info);
  if (r != QVB_OK) return r;
  if (info.size == 0) return QVB_E_NOT_FOUND;
  auto* t = static_cast<ExifJpegThumbnail*>(oslmem_alloc(sizeof(ExifJpegThumbnail)));
  if (!t) return QVB_E_NO_MEMORY;
  *t = ExifJpegThumbnail{static_cast<uint8_t*>(oslmem_alloc(info.size)), info.size,
                         info.orientation ? info.orientation : 1};
  // The record already exists here, so it has to be freed as well when the pixel data gets no
  // memory.
  if (!t->data) return destroyOnFailure(t, QVB_E_NO_MEMORY);
  std::memcpy(t->data, data->data + at + info.offset, info.size);
  *out = t;
  return QVB_OK;
}

DRESULT exif_getThumbnailFromBuffer(const DTBuffer* jpeg, DTBuffer** outThumbnail, uint16_t* outOrientation) {
  if (!jpeg || !outThumbnail || !outOrientation) return QVB_E_BAD_ARG;
  *outThumbnail = nullptr;
  *outOrientation = 0;
  ExifJpegThumbnail* t = nullptr;
  const DRESULT r = exif_getJpegThumbnailFromMem(jpeg, &t);
  return r == QVB_OK ? handOutThumbnail(t, outThumbnail, outOrientation) : r;
}

DRESULT exif_getImageOrientation(const DTBuffer* data, uint16_t* outOrientation) {
  if (!data || !outOrientation || (data->size && !data->data)) return QVB_E_BAD_ARG;
  return orientation(data, outOrientation);
}
extern "C" DRESULT exif_checkOrientation(const DTBuffer*, uint16_t*) __attribute__((alias("exif_getImageOrientation")));

// out->size is the capacity on entry and the length on success. For a JPEG of 5000 bytes with keep
// at 20 and a body of 1000, need is 6 + 1000 + 4980 = 5986.
DRESULT exif_addExifToJfifFile(const DTBuffer* jpeg, const DTBuffer* body, DTBuffer* out) {
  if (!jpeg || !out || !out->data || (jpeg->size && !jpeg->data)) return QVB_E_BAD_ARG;
  DRESULT r = checkBody(body);
  if (r != QVB_OK) return r;
  uint64_t keep = 0;
  if ((r = planInsertion(jpeg->data, jpeg->size, false, &keep)) != QVB_OK) return r;
  const uint64_t need = 6 + uint64_t(body->size) + (jpeg->size - keep);
  if (need > out->size) return QVB_E_BUFFER_NO_ROOM;
  // The kept part moves first, because when both buffers share memory the header and body would
  // overwrite it.
  std::memmove(out->data + 6 + body->size, jpeg->data + keep, jpeg->size - keep);
  writeHeader(out->data, body);
  out->size = uint32_t(need);
  return QVB_OK;
}
extern "C" DRESULT exif_addExifHeaderToJfifFile(const DTBuffer*, const DTBuffer*, DTBuffer*)
    __attribute__((alias("exif_addExifToJfifFile")));

// jpeg->size is the capacity and is not changed; used is how much of it the picture fills, with 0
// asking for the end to be found. The new length is reported through outLength.
DRESULT exif_insertExifIntoJfifFile(DTBuffer* jpeg, const DTBuffer* body, uint32_t used, uint32_t* outLength) {
  if (!jpeg || !jpeg->data || !outLength) return QVB_E_BAD_ARG;
  DRESULT r = checkBody(body);
  if (r != QVB_OK) return r;
  if (used > jpeg->size) return QVB_E_BAD_ARG;
  if (used == 0) {
    if (jpeg->size <= 9) return QVB_E_CORRUPT;
    // Tested before the size lookup, whose failures all become QVB_E_CORRUPT, so that a missing
    // SOI keeps its own code.
    if (jpeg->data[0] != 0xFF || jpeg->data[1] != 0xD8) return QVB_E_JPEG_NO_SOI;
    // The end by the JPEG's own segments, never past the capacity.
    if (qvbjpeg_getJpegFileSize(jpeg, &used) != QVB_OK) return QVB_E_CORRUPT;
    if (used > jpeg->size) used = jpeg->size;
  }
  uint64_t keep = 0;
  if ((r = planInsertion(jpeg->data, used, false, &keep)) != QVB_OK) return r;
  const uint64_t need = 6 + uint64_t(body->size) + (used - keep);
  if (need > jpeg->size) return QVB_E_BUFFER_NO_ROOM;
  // Has to precede writeHeader: with keep at 20 and a body of 100 bytes, the header and body fill
  // bytes 0 to 105, where kept data still lies. The body must not be stored inside this buffer, as
  // the move could overwrite it.
  std::memmove(jpeg->data + 6 + body->size, jpeg->data + keep, used - keep);
  writeHeader(jpeg->data, body);
  *outLength = uint32_t(need);
  return QVB_OK;
}
extern "C" DRESULT exif_insertExifHeaderIntoJfifFile(DTBuffer*, const DTBuffer*, uint32_t, uint32_t*)
    __attribute__((alias("exif_insertExifIntoJfifFile")));

DRESULT exif_writeExifAndJfifToFile(const DTBuffer* jpeg, const DTBuffer* body, const char* path) {
  if (!jpeg || !path || (jpeg->size && !jpeg->data)) return QVB_E_BAD_ARG;
  DRESULT r = checkBody(body);
  if (r != QVB_OK) return r;
  uint64_t keep = 0;
  // keepAll is true, so a JPEG with neither JFIF nor Exif gets the body directly after its SOI.
  if ((r = planInsertion(jpeg->data, jpeg->size, true, &keep)) != QVB_OK) return r;
  uint8_t head[6];
  const DTBuffer none{0, nullptr};
  // head has room for six bytes, so it is built with an empty body and the real length is patched
  // in after; the body goes to the file straight from its own buffer.
  writeHeader(head, &none);
  head[4] = uint8_t((body->size + 2) >> 8);
  head[5] = uint8_t(body->size + 2);
  qv::osl::SafeWrite* w = nullptr;
  // Begun after all checks on the input, so a refused picture never starts a write. From here on
  // the handle must end in either a discard or a commit.
  if ((r = qv::osl::safeWriteBegin(path, &w)) != QVB_OK) return r;
  oslfile* f = qv::osl::safeWriteFile(w);
  const uint32_t rest = uint32_t(jpeg->size - keep);
  // Empty parts are skipped, as their data pointer may be null; a short write counts as a failure.
  const bool ok = oslfile_write(f, head, 6) == 6 && (body->size == 0 || oslfile_write(f, body->data, body->size) == body->size) &&
                  (rest == 0 || oslfile_write(f, jpeg->data + keep, rest) == rest);
  if (!ok) {
    qv::osl::safeWriteDiscard(w);
    return QVB_E_FILE_WRITE;
  }
  // The commit can still fail, so its code is the result of the whole call.
  return qv::osl::safeWriteCommit(w);
}
extern "C" DRESULT exif_writeExifHeaderToJfifToFile(const DTBuffer*, const DTBuffer*, const char*)
    __attribute__((alias("exif_writeExifAndJfifToFile")));
