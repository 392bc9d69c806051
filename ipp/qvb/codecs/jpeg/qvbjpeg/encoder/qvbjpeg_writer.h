/* Filling a JPEG header record for encoding and writing it out: the
 * standard Huffman and quantisation tables, quality scaling of the
 * quantisation tables, copying a parsed header's tables into an encoder's
 * header, and the general writer of a baseline header (SOI to SOS).
 *
 * The writer's byte layout is relied on by the encoder's own header routine
 * and by the templates of other subsystems: change nothing in it lightly. */
#ifndef QVBJPEG_WRITER_H
#define QVBJPEG_WRITER_H

#include "qvb/base/dtbuffer.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_tables.h" /* the standard Huffman tables */
#include "qvf/base/qvbdefs.h"

#ifdef __cplusplus
#define QVBJPEG_WRITER_TABLE QV_API
#else
#define QVBJPEG_WRITER_TABLE extern __attribute__((visibility("default")))
#endif

/* The base quantisation tables (quality 50), natural row-major order. */
QVBJPEG_WRITER_TABLE const uint8_t qvbjpeg_luminanceQuantBase[64];
QVBJPEG_WRITER_TABLE const uint8_t qvbjpeg_chrominanceQuantBase[64];

/* Flag word of the header record that marks its Exif block as borrowed
 * (set by the clone below; the record's owner must not free the block). */
#define QVBJPEG_EXIF_BORROWED(header) ((header)->exifNotOwned)

QV_BEGIN_DECLS

/* Replaces all eight Huffman slots by the standard tables: luminance in
 * slot 0, chrominance in slot 1; components 0, 1, 2 select 0, 1, 1.
 * -255, or 6 (the new slots are then left empty). */
QV_API DRESULT qvbjpeg_setDefaultHuffmanTables(qvbjpegHeader* header);

/* Installs the base tables scaled for quality (clamped to 0..100) in
 * quantisation slots 0 and 1; components 0, 1, 2 select 0, 1, 1.
 * -255, or 6 (selectors unchanged). */
QV_API DRESULT qvbjpeg_setEncoderQuality(qvbjpegHeader* header, int32_t quality);

/* Copies size, sampling, component count, tables and selectors of a parsed
 * header into destination; the destination borrows the source's Exif block
 * (marked with QVBJPEG_EXIF_BORROWED). -255 or the first failure. */
QV_API DRESULT qvbjpeg_cloneEncoderHeadersFromDecoder(qvbjpegHeader* destination, const qvbjpegHeader* source);

/* Writes SOI, Exif APP1 (or the Exif block as a whole segment, or JFIF
 * APP0), the XMP APP1, the auxiliary bytes, the comments, DQT, SOF0, DHT
 * and SOS. xmpBlock and auxBlock may be null. Results: -255; a stream
 * failure; 9 for an Exif block that does not check out or would not fit a
 * segment; 3 for XMP or comment data that would not fit a segment, or a
 * record without components (nothing written for 9 and 3); 4 for 4 or
 * more components (written up to DQT). */
QV_API DRESULT qvbjpeg_outputHeader(struct DTStream* stream, qvbjpegHeader* header, const DTBuffer* xmpBlock,
                                    const DTBuffer* auxBlock);

QV_END_DECLS

#endif
