/* The stored forms of a prepared index: the full index blob, a
 * self-contained little-endian block that a new decoder over the same
 * picture bytes loads instead of scanning, and the two checksums that tie
 * stored index data to its picture (Adler-32 of the first entropy-coded
 * bytes, Adler-32 of the data-unit length table).
 *
 * Blob layout (S segments, M MCUs, D data units of the decoder's picture):
 *   0        2      S (16-bit, never 0)
 *   2        2      0 (not read)
 *   4        24 S   segment records: position, bit adjustment, first MCU,
 *                   last MCU, position as recorded, byte length (32-bit each)
 *   4+24S    2 M    per-MCU bit offsets (16-bit)
 *   +2M      D      DC bytes: DC entry >> 3, read back as (b << 3) | (b >> 5)
 *   +D       D      data-unit length table
 * Blobs come from files: every record is checked before the decoder uses
 * it. Only pictures whose entropy data begins within 9,000 bytes (previews)
 * can be loaded. */
#ifndef LOJPEG_FULLINDEX_H
#define LOJPEG_FULLINDEX_H

#include "qvb/base/dtbuffer.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

#define LOJPEG_BLOB_HEADER_BYTES 4u
#define LOJPEG_BLOB_SEGMENT_BYTES 24u
/* Farthest a blob's segment may start from the one before it (and the
 * first one from the start of the stream). */
#define LOJPEG_BLOB_SEGMENT_DISTANCE 9000u
#define LOJPEG_BLOB_MAX_BIT_ADJUST 7u

/* Prepares the decoder when needed and writes its blob into a new buffer
 * ({size, data}: the data becomes the caller's, oslmem_free). -255; the
 * preparation's code (18 for a truncated picture: no blob); 15 for a
 * progressive picture (its segments are in memory, not in the stream) or
 * more than 65,535 segments; 6; 3 for null arguments. */
QV_API DRESULT lojpeg_getFullIndex(LojpegDecoder* decoder, DTBuffer* out);
/* Loads a blob (the caller's, not kept) into a decoder in state 1 or 2
 * (else 8) and marks it prepared (state 4). 15 for a progressive picture
 * or tables above the index budget; 16 for a blob that is short, has no
 * segment, or whose segments do not chain, do not cover every MCU, lie
 * more than 9,000 bytes apart, carry a bit adjustment above 7 or a length
 * of 0 or above 8,192 bytes: the decoder then stays in state 2 and can be
 * prepared by scanning. 6, 774, or 14 for other failures of the table
 * set-up. A decoder created with prefetch reads its segments on demand
 * through the loaded-segment cache after a load. */
QV_API DRESULT lojpeg_setFullIndex(LojpegDecoder* decoder, const DTBuffer* blob);
/* Adler-32 of the first count bytes of the entropy-coded data (fewer at
 * the end of the data): -255; 1539 when there is none; 3 for a stream that
 * cannot seek; 8 while a preparation holds the stream. The stream position
 * is restored and no lock is left held on every path. Progressive
 * pictures: the checksum of the progressive decoder's kept entropy bytes
 * (3 before it kept them). *out is 1 on failure. */
QV_API DRESULT lojpeg_getAdler32(LojpegDecoder* decoder, uint32_t count, uint32_t* out);
/* Adler-32 of the data-unit length table of a prepared decoder: -255; 5
 * (and 0) before preparation. */
QV_API DRESULT lojpeg_getAdler32Index(const LojpegDecoder* decoder, uint32_t* out);

QV_END_DECLS

#endif
