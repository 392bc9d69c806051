/* The compressed (Brevix) index of the random-access decoder: the coded
 * length of every data unit as small differences coded with the picture's
 * own DC Huffman tables. Only pictures whose DC tables define exactly the
 * twelve categories 0 to 11 can carry it. */
#ifndef LOJPEG_BREVIX_H
#define LOJPEG_BREVIX_H

#include "qvb/base/dtbuffer.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

struct LojpegIndexCompressor;

/* 1 when the DC table selected by every component (absent tables passed
 * over) defines exactly 12 codes, or the header has no components; else 0. */
QV_API int32_t lojpegCanCompressIndex(const qvbjpegHeader* header);

/* Bytes after SOS whose Adler-32 ties a compressed index to its picture. */
#define LOJPEG_BREVIX_CHECKSUM_BYTES 1024u

/* Compresses the caller's length table (two bytes per data unit) of the
 * baseline JPEG file that the stream holds from its position. Out: the
 * index {size, data} (the data becomes the caller's: oslmem_free), its
 * check word, the picture size and the Adler-32 of the first 1,024
 * entropy-coded bytes (fewer at the end of the data). -255; 3 when the DC
 * tables are not of 12 codes, the picture is not wider than 16 x H0 and
 * higher than 16 x V0 pixels, or the table is shorter than 2 bytes per data
 * unit; 15 for a progressive file, a data-unit layout the index cannot
 * describe, or a length difference beyond category 11; 6; the parser's or
 * the stream's code. Outputs other than size and checksum are written only
 * on success. */
QV_API DRESULT lojpeg_compressBrevixIndex(struct DTStream* stream, const DTBuffer* lengths, uint32_t threshold,
                                          DTBuffer* outIndex, uint32_t* outCheckWord, DTSize* outSize,
                                          uint32_t* outChecksum);

QV_END_DECLS

#endif
