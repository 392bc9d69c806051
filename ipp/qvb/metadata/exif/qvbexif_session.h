/* Exif sessions: the public handle on an Exif tree, opened on an APP1
 * segment in memory, on the APP1 segment of a JPEG file (by path or open
 * handle) or as a blank tree; copied, measured, rendered back in either byte
 * order, handed to an imaging session for the JPEG encoder. The generic entry
 * operations, and the thumbnail held in the tree: read out with its
 * description, replaced by a JPEG or an uncompressed one.
 *
 * Every operation returns 3 when a required argument is null. */
#ifndef QVBEXIF_SESSION_H
#define QVBEXIF_SESSION_H

#include "qvb/base/dtbuffer.h"
#include "qvb/metadata/exif/qvbexif_tree.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

QV_BEGIN_DECLS

/* One allocation, owned by the caller until exif_destroySession. */
typedef struct ExifSession {
  ExifTree* tree;     /* owned */
  uint32_t byteOrder; /* used by exif_renderSession: 1 "II", 2 "MM" */
} ExifSession;

/* The caller's record of the generic entry operations. On reading, values
 * points into the tree (low byte first) and stays valid until the entry
 * changes; it is null for a count of 0. */
typedef struct ExifDataItem {
  uint8_t ifd;     /* 0, 1 (or 255 for the thumbnail data) */
  uint32_t subIfd; /* 0 the IFD, 1 Exif, 2 Interoperability, 3 GPS */
  uint16_t tag;
  uint16_t count;
  uint8_t type; /* 1..12 */
  const uint8_t* values;
} ExifDataItem;

/* The description of an uncompressed thumbnail. */
typedef struct ExifThumbnailInfo {
  uint32_t width;
  uint32_t height;
  uint32_t bitsPerPixel; /* the sum of the three BitsPerSample values */
  uint32_t photometric;
  uint32_t samplesPerPixel;
} ExifThumbnailInfo;

/* The imaging session of the sessions layer; only passed through here. */
typedef struct DTSession DTSession;

/* ---- Sessions --------------------------------------------------------- */

/* Opening: on failure *out is null and the code is the reader's (1025 ...);
 * the file forms give 7 when the file cannot be opened, read or seeked. The
 * handle form puts the handle's position back. */
QV_API DRESULT exif_newSessionWithBuffer(const DTBuffer* app1, ExifSession** out);
QV_API DRESULT exif_newSessionWithFile(const char* path, ExifSession** out);
QV_API DRESULT exif_newSessionWithFileHandle(oslfile* handle, ExifSession** out);
/* ExifVersion 0210, the Interoperability index R98 and version 0100. */
QV_API DRESULT exif_newSessionWithBlank(ExifSession** out);
QV_API DRESULT exif_copySession(ExifSession** out, const ExifSession* source);
/* buffer->size: the capacity on entry, the bytes written on return (5 when
 * it is below exif_getExifBlockSize, nothing written). */
QV_API DRESULT exif_renderSession(ExifSession* session, DTBuffer* buffer);
/* 1 or 2, else 3. */
QV_API DRESULT exif_setEndian(ExifSession* session, uint32_t byteOrder);
/* The bytes exif_renderSession needs (may settle the sub-directory
 * pointers of the tree). */
QV_API DRESULT exif_getExifBlockSize(ExifSession* session, uint32_t* outSize);
/* Null is accepted. -255. */
QV_API DRESULT exif_destroySession(ExifSession* session);

/* Renders the block and hands it to the imaging session, which keeps a copy
 * for the next JPEG it writes. */
QV_API DRESULT exif_addExifHeaderFromSession(DTSession* imaging, ExifSession* session);
/* A body of 6 to 65,533 bytes beginning "Exif" 0 0 (else 3); null clears the
 * imaging session's block. */
QV_API DRESULT exif_addExifHeaderFromBuffer(DTSession* imaging, const DTBuffer* body);

/* ---- Generic entries -------------------------------------------------- */

/* Fills count, type and values of (ifd, subIfd, tag); 1028 when absent. */
QV_API DRESULT exif_getExifData(ExifSession* session, ExifDataItem* item);
/* IFD 0 or 1, sub-directory 0-3, type 1-12, values for a count; else 3. A
 * GPS entry creates the GPS pointer, an Interoperability entry sets the
 * Interoperability pointer. */
QV_API DRESULT exif_setExifData(ExifSession* session, const ExifDataItem* item);
/* Finds item->tag in the sub-directories 0..3 of item->ifd: fills subIfd,
 * count and type; 1028 when none holds it. */
QV_API DRESULT exif_checkExifData(ExifSession* session, ExifDataItem* item);
/* Deletes item->tag from the first sub-directory of item->ifd holding it;
 * 1033 when none. */
QV_API DRESULT exif_deleteExifData(ExifSession* session, const ExifDataItem* item);
/* Every entry of one directory (sub-directory 0-3, else 3); 1033 when empty. */
QV_API DRESULT exif_deleteExifsubIFD(ExifSession* session, uint32_t ifd, uint32_t subIfd);
/* The four directories of the IFD; 1033 when none had entries. */
QV_API DRESULT exif_deleteExifIFD(ExifSession* session, uint32_t ifd);

/* ---- Thumbnails ------------------------------------------------------- */

/* A copy of the thumbnail (free it with util_destroyBuffer) and, for an
 * uncompressed one, its description. 1038 and a null out when there is no
 * thumbnail or its description cannot be read. */
QV_API DRESULT exif_getThumbnailFromSession(ExifSession* session, DTBuffer** out, ExifThumbnailInfo* info);
/* 1 to 65,533 bytes (else 3): a JPEG without info, pixels with it. */
QV_API DRESULT exif_addThumbnailToSession(ExifSession* session, const DTBuffer* thumbnail,
                                          const ExifThumbnailInfo* info);

/* ---- Tree-level operations -------------------------------------------- */

/* A blank tree (see exif_newSessionWithBlank). */
QV_API DRESULT exif_createApp1(ExifTree** out);
/* The tree's byte order (1 or 2); 3 for a null tree. */
QV_API DRESULT exif_getEndianFormat(const ExifTree* tree, uint32_t* outOrder);
QV_API DRESULT exif_copyApp1(const ExifTree* source, ExifTree** out);

QV_API DRESULT exif_getApp1EXIFData(uint32_t ifd, uint32_t subIfd, uint32_t tag, uint16_t* outCount,
                                    uint8_t* outType, const uint8_t** outValues, const ExifTree* tree);
/* Stores count elements of type (low byte first); 6 leaves the tree as it
 * was. */
QV_API DRESULT exif_setApp1EXIFData(uint32_t ifd, uint32_t subIfd, uint32_t tag, uint32_t count, uint32_t type,
                                    const uint8_t* values, ExifTree* tree);
QV_API DRESULT exif_deleteApp1EXIFData(uint32_t ifd, uint32_t tag, ExifTree* tree);
QV_API DRESULT exif_deleteApp1IFDData(uint32_t ifd, uint32_t subIfd, ExifTree* tree);
QV_API DRESULT exif_checkTag(uint32_t ifd, uint32_t* outSubIfd, uint32_t tag, uint16_t* outCount,
                             uint8_t* outType, const ExifTree* tree);
/* The thumbnail data entry (1028 when absent) and the first value of
 * Compression in IFD1 (0 when absent). */
QV_API DRESULT exif_getThumbnail(const uint8_t** outData, uint32_t* outSize, uint32_t* outCompression,
                                 const ExifTree* tree);
QV_API DRESULT exif_setCompressedThumbnail(const uint8_t* data, uint32_t size, ExifTree* tree);
QV_API DRESULT exif_setUncompressedThumbnail(const uint8_t* pixels, uint32_t size, uint32_t width, uint32_t height,
                                             uint32_t bitsPerSample, uint32_t photometric,
                                             uint32_t samplesPerPixel, ExifTree* tree);

QV_END_DECLS

#endif
