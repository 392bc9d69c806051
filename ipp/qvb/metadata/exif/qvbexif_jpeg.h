/* Exif straight from JPEG bytes, without building a tree: whether a file
 * holds an Exif APP1, the JPEG thumbnail of IFD1 with its orientation, the
 * picture's orientation of IFD0, and the insertion of an Exif APP1 body in
 * place of a JFIF header (into a new buffer, in place, or into a file through
 * the safe write: a failure leaves the file as it was).
 *
 * Every operation has two names, one implementation. 3 for a null required
 * argument. */
#ifndef QVBEXIF_JPEG_H
#define QVBEXIF_JPEG_H

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

QV_BEGIN_DECLS

typedef struct ExifJpegThumbnailInfo {
  uint32_t size;        /* bytes of the JPEG thumbnail; 0 when none */
  uint32_t offset;      /* from the APP1 marker */
  uint32_t orientation; /* of IFD1, 1-8; 0 when absent */
} ExifJpegThumbnailInfo;

/* Handed out by the extractors; freed by exif_destroyThumbnail. */
typedef struct ExifJpegThumbnail {
  uint8_t* data; /* a copy of the thumbnail JPEG */
  uint32_t size;
  uint32_t orientation; /* of IFD1, 1-8; 1 when absent */
} ExifJpegThumbnail;

/* Frees the record and its data and nulls *thumbnail; null accepted. */
QV_API void exif_destroyThumbnail(ExifJpegThumbnail** thumbnail);

/* The file's APP1 loaded as exif_newSessionWithFile does, and exif_isExif
 * over it: the flag. 2307 when the file cannot be read; the open failure's
 * code for a path. */
QV_API DRESULT exif_isExifFile(const char* path, int32_t* outFlag);
QV_API DRESULT exif_isExifFileHandle(oslfile* handle, int32_t* outFlag);

/* Over data that begins with the APP1 marker: the thumbnail's size (0 when
 * none), its offset from the marker and IFD1's orientation. 1025 not Exif,
 * 1026 bad TIFF header, 1038 truncated directory, 7 no IFD1. */
QV_API DRESULT exif_getJpegThumbnailInfo(const DTBuffer* app1, ExifJpegThumbnailInfo* out);
QV_API DRESULT qvbexif_getJpegThumbnailInfo(const DTBuffer* app1, ExifJpegThumbnailInfo* out);

/* The thumbnail of JPEG or APP1 data; 1025 without an Exif APP1, 7 without
 * a thumbnail. */
QV_API DRESULT exif_getJpegThumbnailFromMem(const DTBuffer* data, ExifJpegThumbnail** out);
/* The same as a DTBuffer (util_destroyBuffer) and the orientation; on
 * failure null and 0. */
QV_API DRESULT exif_getThumbnailFromBuffer(const DTBuffer* jpeg, DTBuffer** outThumbnail, uint16_t* outOrientation);

/* IFD0's orientation (1-8); 7 when absent or out of range, 1025, 1026. */
QV_API DRESULT exif_getImageOrientation(const DTBuffer* data, uint16_t* outOrientation);
QV_API DRESULT exif_checkOrientation(const DTBuffer* data, uint16_t* outOrientation);

/* The Exif body in place of the JFIF APP0 (and JFXX APP0s following it) and
 * any Exif APP1 after them. 16 for 9 bytes or fewer or data ending early, 769
 * not a JPEG, 15 an APP0 that is not JFIF or an MPF APP2, 14 neither header
 * (the file form keeps every segment then), 3 a body above 65,533 bytes,
 * 2 no room (nothing written past the room). */
QV_API DRESULT exif_addExifToJfifFile(const DTBuffer* jpeg, const DTBuffer* body, DTBuffer* out);
QV_API DRESULT exif_addExifHeaderToJfifFile(const DTBuffer* jpeg, const DTBuffer* body, DTBuffer* out);
/* In place: jpeg->size is the capacity; used 0 finds the JPEG's end. */
QV_API DRESULT exif_insertExifIntoJfifFile(DTBuffer* jpeg, const DTBuffer* body, uint32_t used, uint32_t* outLength);
QV_API DRESULT exif_insertExifHeaderIntoJfifFile(DTBuffer* jpeg, const DTBuffer* body, uint32_t used,
                                                 uint32_t* outLength);
/* Into a new or replaced file; 2308 leaves the destination as it was. */
QV_API DRESULT exif_writeExifAndJfifToFile(const DTBuffer* jpeg, const DTBuffer* body, const char* path);
QV_API DRESULT exif_writeExifHeaderToJfifToFile(const DTBuffer* jpeg, const DTBuffer* body, const char* path);

/* ---- Streams: a seekable stream (else 1538), put back at the position it
 * had, nothing left locked, on every path. ---- */
struct DTStream;

/* Whether one of the first two segments from the position is an APP1 (the
 * "Exif" identifier is not checked): flag, its offset and size. */
QV_API DRESULT exif_streamHasExif(struct DTStream* stream, int32_t* outFlag, uint32_t* outOffset, uint32_t* outSize);
QV_API DRESULT qvbexif_hasApp1(struct DTStream* stream, int32_t* outFlag, uint32_t* outOffset, uint32_t* outSize);
/* The thumbnail of the APP1 found from the position; 7 without one, 16 when
 * the stream ends inside it. */
QV_API DRESULT exif_getJpegThumbnail(struct DTStream* stream, ExifJpegThumbnail** out);
QV_API DRESULT exif_getJpegThumbnailFromFile(const char* path, ExifJpegThumbnail** out);
/* As exif_getThumbnailFromBuffer, from a file. */
QV_API DRESULT exif_getThumbnailFromFile(const char* path, DTBuffer** outThumbnail, uint16_t* outOrientation);

/* The FlashPix screen nail of the APP2 segments: its JPEG size (0 when none,
 * success), and its bytes copied into buffer (size: the capacity in, the
 * bytes copied out); 7 without one, 18 a broken continuation. */
QV_API DRESULT exif_streamGetScreenNailSize(struct DTStream* stream, uint32_t* outSize);
QV_API DRESULT qvbexif_streamGetScreenNailSize(struct DTStream* stream, uint32_t* outSize);
QV_API DRESULT exif_streamGetScreenNail(struct DTStream* stream, DTBuffer* buffer);
QV_API DRESULT qvbexif_streamGetScreenNail(struct DTStream* stream, DTBuffer* buffer);

QV_END_DECLS

#endif
