/* Exif APP1 segments in memory: reading one into an Exif tree, and laying a
 * tree out again as an APP1 body ("Exif" 0 0, TIFF header, directories,
 * values, thumbnail) with every offset recomputed.
 *
 * Byte-order words: 1 little-endian ("II"), 2 big-endian ("MM"). */
#ifndef QVBEXIF_APP1_H
#define QVBEXIF_APP1_H

#include "qvb/base/dtbuffer.h"
#include "qvb/metadata/exif/qvbexif_tree.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* ---- Reading ---------------------------------------------------------- */

/* Reads the first APP1 segment of the buffer (found by scanning for FF E1)
 * into a new tree whose byteOrder is 1 or 2. On failure *out is null and
 * nothing stays allocated: 3 null argument, 1025 no Exif APP1 (or a segment
 * length below 8), 1026 bad TIFF header (or no room for one), 1027 thumbnail
 * compression neither 1 nor 6, 1028 a thumbnail tag missing, 1029 an IFD,
 * value or strip offset out of range, 1034 strip tags that disagree, 1036 a
 * directory of more than 150 entries or past the data, 1037 a value larger
 * than the room after the directory, 9 a JPEG thumbnail past the data, 6. */
QV_API DRESULT exif_readApp1(const DTBuffer* buffer, ExifTree** out);

/* 1 and the offset of the FF E1 marker when the buffer holds an Exif APP1
 * segment (the first FF E1 pair decides), else 0. */
QV_API int32_t exif_isExif(const DTBuffer* buffer, uint32_t* outOffset);
/* 3 for a null argument, else -255 with the flag of exif_isExif. */
QV_API DRESULT exif_isExifBuffer(const DTBuffer* buffer, int32_t* outFlag);

/* Reads the directory at *cursor (a pointer into the TIFF data tiff of
 * tiffSize bytes) into the tree under (ifd, sub); notes the Exif, GPS and
 * Interoperability pointers it holds; leaves *cursor at the next-IFD offset.
 * Codes as exif_readApp1. */
QV_API DRESULT EXIF_readIFD(const uint8_t* tiff, uint32_t byteOrder, const uint8_t** cursor,
                            uint32_t* exifPointer, uint32_t* gpsPointer, uint32_t* interopPointer,
                            ExifTree* tree, uint32_t ifd, uint32_t sub, uint32_t tiffSize);

/* The 4-byte value field of an entry as a 32-bit number: values of at most
 * 4 bytes packed first element lowest, else the offset. */
QV_API uint32_t EXIF_readValueOffset(const uint8_t* field, uint32_t byteOrder, uint32_t type,
                                     uint32_t count);
/* 16- and 32-bit reads: byte order 1 low byte first, any other high first. */
QV_API uint32_t EXIF_readTwoBytes(const uint8_t* bytes, uint32_t byteOrder);
QV_API uint32_t EXIF_readFourBytes(const uint8_t* bytes, uint32_t byteOrder);

/* ---- Writing ---------------------------------------------------------- */

/* Writes the tree as an APP1 body (without marker and length) in the byte
 * order (1 or 2, else 3). *size is the capacity on entry, the bytes written
 * on success. Before laying out, pointers of empty sub-directories are
 * dropped and missing ones added (the tree changes). 5 when the capacity is
 * below exif_getApp1Size (nothing written), 1031 no entry or a segment above
 * 65,536 bytes, 1028 a strip tag missing, 1034 strip tags that disagree
 * with each other or with the thumbnail, 6. */
QV_API DRESULT exif_writeApp1(uint8_t* buffer, ExifTree* tree, uint32_t byteOrder, uint32_t* size);

/* The bytes exif_writeApp1 needs for the tree: 14 + 12 x entries + 6 x
 * directories + out-of-line values each rounded up to even (the body
 * written is this, or one byte less when its last value is odd). Fixes the
 * sub-directory pointers like exif_writeApp1. 1031 when the tree has no
 * entry, other codes as exif_writeApp1. */
QV_API DRESULT exif_getApp1Size(ExifTree* tree, uint32_t* outSize);

/* The writer's summary of the tree as it stands (no pointer fix-up): the
 * directory and thumbnail counts and the value bytes, and S, the size of
 * the whole APP1 segment with marker and length (the body is S - 4). */
QV_API DRESULT EXIF_getApp1Info(ExifTree* tree, uint32_t* outSegmentSize, ExifDirCounts* outCounts);

/* Unsigned comparison of two ExifKey: -1, 0 or 1. */
QV_API int EXIF_compare(const void* a, const void* b);

/* Byte-cursor helpers: each writes or reads at *cursor and advances it. They
 * check no bound; the caller has. Byte order 1 low byte first, any other
 * high byte first. */
QV_API DRESULT lojpeg_writeToStream(uint8_t** cursor, const void* source, uint32_t n);
QV_API DRESULT lojpeg_readFromStream(uint8_t** cursor, void* destination, uint32_t n);
QV_API DRESULT lojpeg_writeFourBytesToStream(uint8_t** cursor, uint32_t value, uint32_t byteOrder);
QV_API DRESULT lojpeg_writeTwoBytesToStream(uint8_t** cursor, uint32_t value, uint32_t byteOrder);
QV_API DRESULT lojpeg_writeOneByteToStream(uint8_t** cursor, uint32_t value);

QV_END_DECLS

#endif
