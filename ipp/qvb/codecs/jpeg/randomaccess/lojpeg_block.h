// Internal pieces of block decoding shared with region decoding: the
// data-unit decoders (each skips the unit's DC difference, uses the given
// indexed DC, and answers whether it decoded the unit to its end, leaving
// the reader on the next unit) and the readiness test.
#ifndef LOJPEG_BLOCK_H
#define LOJPEG_BLOCK_H

#include <cstdint>

#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/ipl/pixconv/pixconv_mcu.h"

// 8 x 8 samples, `limit` zigzag positions decoded (DC included).
bool decodeDataUnitScale1(SeqdecJpegComponent* component, uint8_t* out, uint32_t limit, int32_t dc,
                          uint32_t rowLength, int32_t* coefficientScratch);
// 4 x 4 samples.
bool decodeDataUnitScale2(SeqdecJpegComponent* component, uint8_t* out, uint32_t limit, int32_t dc,
                          uint32_t rowLength, int32_t* coefficientScratch);
// 2 x 2 samples from the DC and the first horizontal and vertical terms.
bool decodeDataUnitScale4Ex(SeqdecJpegComponent* component, uint8_t* out, int32_t dc, uint32_t rowLength);

// Takes the entry holding a failed block's buffer out of the cache (its key
// no longer matches any block).
void forgetBlock(LojpegCache* cache, const uint8_t* buffer);

// lojpeg_decodeMcuBlockScaled keeping rows firstRow .. firstRow + rows - 1
// of the block (others may be written or not) through rowsForm, the row
// form of the decoder's MCU converter; null converts the whole block.
DRESULT decodeMcuBlockRows(LojpegDecoder* decoder, uint8_t* out, uint32_t stride, uint32_t block, uint32_t scale,
                           uint32_t firstRow, uint32_t rows, qvpix::McuRowsFunc rowsForm);
// Prepared (state 4 or more) with its index tables and a cache.
bool lojpegDecoderReady(const LojpegDecoder* decoder);

#endif
