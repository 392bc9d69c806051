// The transforms' tables and plain kernels, and the exported entry points
// (which pick the SIMD kernels of qvbjpeg_dct_hardware_specific.cpp when the
// build has them).
//
// What is hard: the results are defined bit for bit, so every intermediate
// value is a 16-bit lane value, wrapped or saturated exactly where the
// butterflies say, and the plain kernels here are the reference the SIMD
// ones must equal. The tables fold the butterflies' prescaling into the
// quantisers; the scale factors below are the ones that make the 8-point
// butterfly an exact inverse transform (512 x {sqrt2, cos(pi/16),
// cos(pi/8), cos(3pi/16), 1/sqrt2, 1.20268, 1.08239, 1.01959}). The 4x4
// table is computed in 64 bits and kept in 32-bit entries: q x a_i x a_j
// reaches 2^32 for coarse quantisers.
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct_kernels.h"

namespace qvdct {

namespace {

// Prescale of the 8-point butterfly's inputs, units of 1/512.
constexpr int32_t kIdct8Scale[8] = {724, 502, 473, 426, 362, 616, 554, 522};
// Prescale of the 4-point butterfly's inputs, units of 1/8192.
constexpr int64_t kIdct4Scale[4] = {8192, 5351, 4096, 6269};

}  // namespace

void idct8x8Scalar(const int32_t* coef, const uint16_t* table, uint8_t* out, int32_t stride) {
  int16_t x[8][8];  // x[row][column] of the dequantised block
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) {
      const int32_t c = static_cast<int16_t>(coef[8 * r + k]);
      const int32_t t = static_cast<int16_t>(table[8 * k + r]);
      x[r][k] = sat16((c * t) >> kIdct8DequantShift);
    }
  }
  int16_t y[8][8];
  for (int r = 0; r < 8; ++r) bfly8<WrapOps>(x[r], y[r]);
  for (int col = 0; col < 8; ++col) {
    int16_t in[8], o[8];
    for (int r = 0; r < 8; ++r) in[r] = y[r][col];
    bfly8<WrapOps>(in, o);
    for (int r = 0; r < 8; ++r) out[r * stride + col] = clampByte(o[r] >> kOutShift);
  }
}

void idct4x4Scalar(const int32_t* coef, const uint32_t* table, uint8_t* out, int32_t stride) {
  int16_t x[4][4];
  for (int r = 0; r < 4; ++r) {
    for (int k = 0; k < 4; ++k) {
      const int64_t c = static_cast<int16_t>(coef[8 * r + k]);
      x[r][k] = sat16((c * table[4 * k + r]) >> kIdct4DequantShift);
    }
  }
  int16_t y[4][4];
  for (int r = 0; r < 4; ++r) bfly4<SatOps>(x[r], y[r]);
  for (int col = 0; col < 4; ++col) {
    const int16_t in[4] = {y[0][col], y[1][col], y[2][col], y[3][col]};
    int16_t o[4];
    bfly4<SatOps>(in, o);
    for (int r = 0; r < 4; ++r) out[r * stride + col] = clampByte(o[r] >> kOutShift);
  }
}

void fdct8x8Scalar(const uint8_t* samples, const uint16_t* factors, int16_t* coef, int32_t stride) {
  int16_t v[8][8];  // v[vertical frequency][column]
  for (int col = 0; col < 8; ++col) {
    int16_t in[8], o[8];
    for (int r = 0; r < 8; ++r) in[r] = samples[r * stride + col];
    fbfly8<WrapOps>(in, o);
    for (int r = 0; r < 8; ++r) v[r][col] = o[r];
  }
  int16_t h[8][8];
  for (int r = 0; r < 8; ++r) fbfly8<WrapOps>(v[r], h[r]);
  h[0][0] = wrap16(h[0][0] - kFdctDcShift);
  for (int vf = 0; vf < 8; ++vf) {
    for (int u = 0; u < 8; ++u) coef[8 * vf + u] = rqmul(h[vf][u], static_cast<int16_t>(factors[8 * u + vf]));
  }
}

}  // namespace qvdct

using namespace qvdct;

void qvbjpeg_preMultChenQuantization(const uint8_t quant[64], uint16_t table[64]) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const int32_t e = (quant[i + 8 * j] * kIdct8Scale[i] * kIdct8Scale[j] + 2048) >> 12;
      table[8 * i + j] = static_cast<uint16_t>(e);  // at most 255 x 724 x 724 / 4096 < 32768
    }
  }
  table[0] = kIdct8DcEntry;
}

void qvbjpeg_preMultChen4x4(const uint8_t quant[64], uint32_t table[16]) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      const int64_t e = (quant[i + 8 * j] * kIdct4Scale[i] * kIdct4Scale[j] + 65536) >> 17;
      table[4 * i + j] = static_cast<uint32_t>(e);  // at most 130560
    }
  }
  table[0] = kIdct4DcEntry;
}

void qvbjpeg_idct8x8(const int32_t coef[64], const uint16_t table[64], uint8_t* out, int32_t stride) {
#ifdef QVDCT_HAVE_SIMD
  idct8x8Simd(coef, table, out, stride);
#else
  idct8x8Scalar(coef, table, out, stride);
#endif
}

void qvbjpeg_idct4x4(const int32_t coef[64], const uint32_t table[16], uint8_t* out, int32_t stride) {
#ifdef QVDCT_HAVE_SIMD
  idct4x4Simd(coef, table, out, stride);
#else
  idct4x4Scalar(coef, table, out, stride);
#endif
}

void qvbjpeg_idct2x2(const int32_t coef[64], const uint8_t quant[64], uint8_t* out, int32_t stride) {
  // Products of 16-bit coefficients and 8-bit quantisers: sums stay in 32 bits.
  const int32_t a = static_cast<int16_t>(coef[0]) * quant[0];
  const int32_t b = static_cast<int16_t>(coef[1]) * quant[1];
  const int32_t d = static_cast<int16_t>(coef[8]) * quant[8];
  const int32_t e = static_cast<int16_t>(coef[9]) * quant[9];
  const int32_t s0 = a + d, s1 = a - d, t0 = b + e, t1 = b - e;
  out[0] = clampByte((s0 + t0) >> 3);
  out[1] = clampByte((s0 - t0) >> 3);
  out[stride] = clampByte((s1 + t1) >> 3);
  out[stride + 1] = clampByte((s1 - t1) >> 3);
}

namespace {

// round(16384 x c(u) x cos((2x + 1) u pi / 16)) for x = 0..3, c(0) =
// 1 / (2 sqrt 2), c(u) = 1 / 2: the other half of each row follows from
// the cosines' symmetry (even u: mirrored, odd u: negated mirror).
// (Constants of 2^20 in 64-bit sums moved no more than 0.1 % of the
// coefficients: what is left are exact ties.)
constexpr int32_t kFdctCos[8][4] = {
    {5793, 5793, 5793, 5793},   {8035, 6811, 4551, 1598},   {7568, 3135, -3135, -7568},
    {6811, -1598, -8035, -4551}, {5793, -5793, -5793, 5793}, {4551, -8035, 1598, 6811},
    {3135, -7568, 7568, -3135}, {1598, -4551, 6811, -8035},
};

// One 8-point transform through sums and differences of mirrored inputs:
// out[u] = the sum over x of row u of kFdctCos times in[x].
inline void exact8(const int32_t* in, int32_t step, int32_t* out) {
  int32_t s[4], d[4];
  for (int x = 0; x < 4; ++x) {
    s[x] = in[x * step] + in[(7 - x) * step];
    d[x] = in[x * step] - in[(7 - x) * step];
  }
  for (int u = 0; u < 8; ++u) {
    const int32_t* c = kFdctCos[u];
    const int32_t* v = (u & 1) ? d : s;
    out[u] = c[0] * v[0] + c[1] * v[1] + c[2] * v[2] + c[3] * v[3];
  }
}

}  // namespace

void qvbjpeg_fdct8x8Exact(const uint8_t* samples, const uint8_t quant[64], int16_t coef[64], int32_t stride) {
  // Bounds: level-shifted samples |v| <= 128 and |cosine| <= 8192, so a row
  // sum stays below 2^23 (512 x 2^14); kept with five fraction bits (>> 9)
  // its magnitude is at most 2^14, and a column sum at most 8 x 8192 x 2^14
  // = 2^30.
  int32_t in[64], rows[64];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) in[8 * y + x] = int32_t(samples[y * stride + x]) - 128;
  for (int y = 0; y < 8; ++y) {
    int32_t t[8];
    exact8(in + 8 * y, 1, t);
    for (int u = 0; u < 8; ++u) rows[8 * y + u] = (t[u] + 256) >> 9;
  }
  for (int u = 0; u < 8; ++u) {
    int32_t t[8];
    exact8(rows + u, 8, t);
    for (int v = 0; v < 8; ++v) {
      // t: the coefficient x 2^5 x 2^14; to 32nds, then divided by the
      // quantiser with rounding half away from zero.
      const int32_t parts = (t[v] + 8192) >> 14;
      const int32_t q32 = 32 * int32_t(quant[8 * v + u]);
      const int32_t m = parts < 0 ? -parts : parts;
      const int32_t c = (m + q32 / 2) / q32;
      coef[8 * v + u] = int16_t(parts < 0 ? -c : c);
    }
  }
}

void qvbjpeg_fdct8x8(const uint8_t* samples, const uint16_t factors[64], int16_t coef[64], int32_t stride) {
#ifdef QVDCT_HAVE_SIMD
  fdct8x8Simd(samples, factors, coef, stride);
#else
  fdct8x8Scalar(samples, factors, coef, stride);
#endif
}
