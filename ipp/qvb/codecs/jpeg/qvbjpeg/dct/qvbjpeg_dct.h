/* The codec's 8x8 discrete cosine transforms in 16-bit fixed point.
 *
 * Inverse transforms take 64 coefficients in natural order (8 x row +
 * column, row = vertical frequency) of which only the low 16 bits are used,
 * dequantise them through a premultiplied table and write clamped 8-bit
 * samples, row y at out + y * stride. The DC arrives dequantised with the
 * level shift and the rounding term folded in (a flat mid-grey block has
 * DC 1028), so the transforms add no level shift of their own.
 *
 * The results are exact: every build (plain or SIMD, any processor) gives
 * the same samples and coefficients bit for bit. */
#ifndef QVBJPEG_DCT_H
#define QVBJPEG_DCT_H

#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* Table of the 8x8 inverse transform from a quantisation table (u8[64],
 * natural order). Transposed: entry 8i + j belongs to the coefficient of
 * row j, column i. Every entry stays below 32768. */
QV_API void qvbjpeg_preMultChenQuantization(const uint8_t quant[64], uint16_t table[64]);

/* Table of the 4x4 inverse transform, transposed the same way (entry 4i + j
 * belongs to row j, column i). Entries are 32-bit: a coarse quantiser's
 * entry does not fit 16 bits. */
QV_API void qvbjpeg_preMultChen4x4(const uint8_t quant[64], uint32_t table[16]);

/* 8x8 samples from a whole block. */
QV_API void qvbjpeg_idct8x8(const int32_t coef[64], const uint16_t table[64], uint8_t* out, int32_t stride);

/* 4x4 samples (half size) from rows 0-3, columns 0-3 of the block. */
QV_API void qvbjpeg_idct4x4(const int32_t coef[64], const uint32_t table[16], uint8_t* out, int32_t stride);

/* 2x2 samples (quarter size) from coefficients 0, 1, 8 and 9, multiplied by
 * the same entries of the quantisation table. */
QV_API void qvbjpeg_idct2x2(const int32_t coef[64], const uint8_t quant[64], uint8_t* out, int32_t stride);

/* Forward transform of 8 rows of 8 samples (row y at samples + y * stride)
 * straight to quantised coefficients in natural order. factors: 64 x u16
 * read as signed Q15 multipliers, transposed (the factor of row v, column u
 * is entry 8u + v). */
QV_API void qvbjpeg_fdct8x8(const uint8_t* samples, const uint16_t factors[64], int16_t coef[64], int32_t stride);

/* The same output from a 32-bit transform (13-bit cosines, three fraction
 * bits kept between the passes) and a rounding division by the quantiser
 * (quant: 64 entries 1..255, natural order). Slower; the encoder uses it
 * for fine quantisers, where the 16-bit transform's error would be larger
 * than the quantisation's. */
QV_API void qvbjpeg_fdct8x8Exact(const uint8_t* samples, const uint8_t quant[64], int16_t coef[64], int32_t stride);

QV_END_DECLS

#endif
