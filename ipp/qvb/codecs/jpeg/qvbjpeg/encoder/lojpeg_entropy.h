/* The encoder's coding half beyond what lojpeg_encoder.h declares: Huffman
 * table completion, the category of a value, the data-unit coders for
 * quantised coefficients and the single-coefficient writer.
 *
 * Fast tables (LojpegEncoder dcFastTables / acFastTables): an entry holds
 * the bit count (code plus extra bits, at most 12) in its top 4 bits and the
 * bits in its low 12; 0 when the value has no prepared code (also for every
 * symbol without a code). DC index d + 128 for d in -128..127; AC index
 * r + 8 x (v + 128) for runs r 0..7 and values v -128..127.
 *
 * Every data-unit coder counts the data units it codes in the encoder's
 * dataUnitsCoded field (reset by lojpeg_initEncoder); lojpegEncoderFinish
 * refuses with 8 a picture whose count is not MCU columns x MCU rows x
 * blocks per MCU. */
#ifndef LOJPEG_ENTROPY_H
#define LOJPEG_ENTROPY_H

#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"

#ifdef __cplusplus
#define LOJPEG_ENTROPY_TABLE QV_API
#else
#define LOJPEG_ENTROPY_TABLE extern __attribute__((visibility("default")))
#endif
/* The forward transform's 64 scale factors, natural order. */
LOJPEG_ENTROPY_TABLE const uint16_t binDCTCoeffs[64];

QV_BEGIN_DECLS

#define LOJPEG_DC_FAST_ENTRIES 256u
#define LOJPEG_AC_FAST_ENTRIES 2048u
#define LOJPEG_FAST_MAX_BITS 12u

/* Adds the baseline symbols a header table lacks (DC 0..11; AC 0x00, 0xF0
 * and r x 16 + s for s 1..10), all at one code length chosen to leave the
 * reserved all-ones code unused. -255, 6, or 777 when there is no room. */
QV_API DRESULT lojpeg_completeHuffmanTables(LojpegEncoder* encoder);

/* Bit length of the magnitude of the low 16 bits of value (0..16). */
QV_API uint32_t lojpegGetHuffmanCategory(int32_t value);

/* Code 64 quantised coefficients: 16-bit natural order, 32-bit natural
 * order (AC by their low 16 bits, DC difference from the full value), or
 * 32-bit zigzag order (DC difference in 16-bit arithmetic). All clamp AC
 * values to +-1023 and DC differences to +-2047, the predictor following the
 * value coded, so the output stays decodable whatever the input. */
QV_API void lojpeg_huffmanEncodeDataUnit16(LojpegEncoder* encoder, LojpegComponentCoder* coder,
                                           const int16_t coefficients[64]);
QV_API void lojpeg_huffmanEncodeDataUnit(LojpegEncoder* encoder, LojpegComponentCoder* coder,
                                         const int32_t coefficients[64]);
QV_API void lojpeg_huffmanEncodeDataUnitNonZigZag(LojpegEncoder* encoder, LojpegComponentCoder* coder,
                                                  const int32_t coefficients[64]);

/* Appends the code of run x 16 + category(value), then its extra bits. */
QV_API void lojpeg_outputCoefficient(const HuffmanEncoder* encoder, output_bitstream* writer, int32_t value,
                                     uint32_t run);
QV_API void lojpeg_otuputCoeffiecient(const HuffmanEncoder* encoder, output_bitstream* writer, int32_t value,
                                      uint32_t run);

QV_END_DECLS

#endif
