/* The index of the random-access decoder: one pass over the entropy-coded
 * data of a baseline picture that records where every MCU begins (16-bit
 * bit offsets within segments of at most 8,192 bytes), the DC value of
 * every data unit (dequantised + 1,028, clamped to 0..2047) and its coded
 * length in bits (0 when 256 or more); then seeks to any MCU.
 *
 * Preparation runs in steps of 1,024 MCUs (start, step until the step
 * answers anything but -255, abort on cancel) or in one call. A step that
 * meets a stream short of data returns 1537 and is called again; it then
 * rescans the MCU it stopped at, so a preparation fed in pieces builds the
 * tables a whole one does. 18 means the data ended early: the index covers
 * the MCUs read, the rest carry the DC marker 0x7F7F, and it is usable.
 *
 * With a compressed index handed over, the scan is the rebuild (the DC
 * codes decoded, the rest jumped over by the stored lengths) until the
 * last MCU (the last three of one-unit MCUs), which the generic scan
 * measures and compares against the index's check word. A damaged or
 * foreign index (9, 16) is dropped inside the preparation, which starts
 * again with the generic scan: the result is always the plain scan's. */
#ifndef LOJPEG_INDEX_H
#define LOJPEG_INDEX_H

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

#define LOJPEG_STEP_MCUS 1024u
#define LOJPEG_SEGMENT_BYTES 8192u
/* Zero bytes behind a prefetch copy and behind a cache slot's segment. */
#define LOJPEG_PREFETCH_PADDING 512u
#define LOJPEG_SLOT_PADDING 1024u
/* DC entry of a data unit the scan never reached. */
#define LOJPEG_DC_MISSING 0x7F7F

/* Begins step-by-step preparation: state 3, -255; or a code (6, 14, 15 when
 * the tables would pass the index budget, 16, a stream code). */
QV_API DRESULT lojpeg_startPrepareDecoder(LojpegDecoder* decoder);
/* One step over the image data (lengths: the picture's data-unit length
 * stream, or null). -255 while work remains, -254 when the index is
 * complete, 18 when the data ended early, 1537 to be called again, other
 * codes on failure (the preparation is then over). */
QV_API DRESULT lojpeg_iterPrepareDecoder(LojpegDecoder* decoder, DTStream* lengths);
/* The whole preparation: -255 when done (also when already prepared), 18
 * when the data ended early, other codes on failure. */
QV_API DRESULT lojpeg_prepareDecoder(LojpegDecoder* decoder, DTStream* lengths);
/* Runs the preparation scan on a decoder whose tables are allocated (state
 * 2; else 8; 15 for a progressive picture): with a compressed index handed
 * over (lojpeg_setCompressedIndex) it is the rebuild, which decodes only
 * the DC codes and jumps over the rest by the stored lengths. An index
 * that does not belong to the picture or is damaged is dropped and the
 * plain scan runs instead. Results as lojpeg_prepareDecoder. */
QV_API DRESULT lojpegRebuildIndex(LojpegDecoder* decoder);
/* Abandons an unfinished preparation (state 3 only): state -1, the
 * stream's error cleared and the stream back where the decoder was made. */
QV_API void lojpeg_abortPrepareDecoder(LojpegDecoder* decoder);
/* MCUs >> 10: the steps to expect, for progress reports. */
QV_API uint32_t lojpeg_getPrepareDecoderIterCount(const LojpegDecoder* decoder);

/* Places the decoder's reader on the first bit of MCU m: -255; 16 when m is
 * not below the MCU count (or nothing is prepared), 5 when no segment holds
 * it, or the stream's code of a short segment load. */
QV_API DRESULT lojpeg_seekToMcu(LojpegDecoder* decoder, uint32_t m);
/* Skips one data unit by Huffman decoding; the bits it occupied. */
QV_API uint32_t lojpeg_skipDataUnit(inputStream* reader, const SeqdecJpegComponent* component);
/* One JPEG-coded value (category code, then its extra bits), signed; 0 for
 * category 0. */
QV_API int32_t lojpeg_inputCoefficient(const HuffmanDecoder* decoder, inputStream* reader);
/* Makes at least n bits (n <= 25) available in the reader's word. */
QV_API void lojpeg_fillBitBuffer(inputStream* reader, uint32_t n);

QV_END_DECLS

#endif
