/* Small integer and 16.16 fixed-point mathematics shared by the whole
 * library: powers of two and bit counts (scale decisions), an exact integer
 * square root, a shifted 64-bit division, an ordered float comparison in
 * units in the last place, two checksums, a cross-correlation lag search and
 * the fixed-point exp / ln / pow / reciprocal family with the bias and gain
 * curves built on it.
 *
 * 16.16 values are signed 32-bit numbers whose low 16 bits are the fraction
 * (0x10000 is 1.0). */
#ifndef QVBMATH_H
#define QVBMATH_H

#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* A signal for qvbmath_crossCorrelationDelay. */
typedef struct qvbmath_signal {
  int32_t count;
  const int32_t* samples;
} qvbmath_signal;

QV_API uint32_t qvbmath_ilog2(uint32_t x);     /* floor(log2 x); 0 for 0 and 1 */
QV_API uint32_t qvbmath_msb32(uint32_t x);     /* value of the highest set bit; 0 for 0 */
QV_API uint32_t qvbmath_flp2(uint32_t x);      /* largest power of two <= x; 0 for 0 */
QV_API uint32_t qvbmath_clp2(uint32_t x);      /* smallest power of two >= x; 0 for 0 and x > 2^31 */
QV_API uint32_t qvbmath_countBits(uint32_t x); /* number of set bits */
QV_API uint32_t qvbmath_sqrt(uint32_t x);      /* floor(sqrt x), exact */

/* (a * 2^s) / b with the numerator held exactly (up to 128 bits); a quotient
 * that does not fit 64 bits saturates to UINT64_MAX. b = 0 gives UINT64_MAX. */
QV_API uint64_t qvbmath_shiftDivUL(uint64_t a, uint64_t b, uint32_t s);
/* a / b truncated toward zero; b = -1 gives -a with wrap-around, so the most
 * negative a gives itself. b = 0 gives 0. */
QV_API int32_t qvbmath_div(int32_t a, int32_t b);
QV_API uint32_t qvbmath_udiv(uint32_t a, uint32_t b); /* b = 0 gives 0 */

/* 1 when the floats whose bit patterns are a and b lie at most maxDistance
 * units in the last place apart (+0 and -0 are equal), else 0. */
QV_API int32_t qvbmath_fEquals(uint32_t a, uint32_t b, uint32_t maxDistance);

/* Adler-32 (RFC 1950) continued over n bytes; n < 1 returns adler. Start 1. */
QV_API uint32_t qvbmath_updateAdler32(uint32_t adler, const uint8_t* data, int32_t n);
/* The library's own checksum over 16-bit little-endian halfwords; the state
 * packs A (bits 0-14), B (bits 15-29) and the phase in the 4-byte group
 * (bits 30-31). A state of 0 starts a checksum. */
QV_API uint32_t qvbmath_adlerChksum(uint32_t state, const uint8_t* data, uint32_t n);

/* The lag in [-maxLag, maxLag - 1] with the largest sum of products of a and
 * b over their overlap (32-bit wrap-around sums; the first maximum wins). */
QV_API int32_t qvbmath_crossCorrelationDelay(const qvbmath_signal* a, const qvbmath_signal* b,
                                             int32_t maxLag);

/* 16.16 fixed point. */
QV_API int32_t qvbmath_ixExp(int32_t x);               /* e^x; callers keep x below ~10.4 */
QV_API int32_t qvbmath_ixLn(int32_t x);                /* ln x, x > 0 (INT32_MIN otherwise) */
QV_API int32_t qvbmath_ixPow(int32_t x, int32_t y);    /* x^y */
QV_API int32_t qvbmath_ixOneOver(int32_t x);           /* 1/x, x > 0 (INT32_MAX otherwise) */
QV_API int32_t qvbmath_ixBias(int32_t b, int32_t t);   /* t^(-log2 b) */
QV_API int32_t qvbmath_ixGain(int32_t t, int32_t g, int32_t p); /* gain curve, pivot p */

QV_END_DECLS

#endif
