// Transforms: an independent model of the fixed-point arithmetic written
// from the formulas (64-bit values, explicit wrap and clamp at each step)
// must equal the library's kernels bit for bit, plain and SIMD, on random
// and extreme blocks; double-precision transforms bound the accuracy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct_kernels.h"

namespace {

// ---------------------------------------------------------------------------
// The model.

int64_t W(int64_t x) { return static_cast<int16_t>(static_cast<uint16_t>(x & 0xFFFF)); }
// Clamping and the wrap in W differ as soon as a value leaves 16 bits: 32768 becomes 32767 here
// and -32768 there. Which of the two a step uses is part of the arithmetic being modelled, so
// exchanging them breaks the bit-for-bit match on extreme blocks.
int64_t SAT(int64_t x) { return x < -32768 ? -32768 : (x > 32767 ? 32767 : x); }
// Same arithmetic as W, used where an input is cut to its low 16 bits and read as signed: 65535
// becomes -1 and a table entry of 0x8000 becomes -32768.
int64_t S16(int64_t x) { return W(x); }
// floor(2xk / 65536) clamped; >> on int64 is a floor division.
int64_t QM(int64_t x, int64_t k) { return SAT((2 * x * k) >> 16); }
// The added 32768 is half of the divisor, so this rounds to nearest where QM floors. For x = 100
// and k = 23170 the product 4634000 / 65536 is 70.7: QM gives 70, this gives 71. Clamping only
// matters when both factors are -32768, where the result would be 32768.
int64_t RQM(int64_t x, int64_t k) { return SAT((2 * x * k + 32768) >> 16); }
int64_t CLAMP8(int64_t x) { return x < 0 ? 0 : (x > 255 ? 255 : x); }

// One 8-point inverse pass, frequencies in and samples out. Every sum wraps instead of saturating,
// and the floors inside QM depend on the order of the steps, so an algebraically equal
// rearrangement would no longer match the kernels.
void modelBfly8(const int64_t* X, int64_t* y) {
  // QM multiplies by k / 32768, so these are signed fractions below one: 23170 is about 0.7071 and
  // 13572 about 0.4142.
  const int64_t K1 = -11585, K2 = -6269, K3 = 15136, K4 = 13572, K5 = 6517, K6 = 21894, K7 = 23170;
  // The halving and the next two differences build the pair X0/2 - X4 and X0/2 + X4 so that t1 +
  // t5 is again X0, losing no bit to the shift. X0 = 32767 wraps on the + 1 and gives h = -16384,
  // which the kernels must reproduce.
  int64_t h = W(X[0] + 1) >> 1;
  int64_t t1 = W(h - X[4]), t5 = W(X[0] - t1);
  int64_t t2 = W(X[2] - QM(X[6], K1)), t6 = W(QM(t2, K4) - X[6]);
  int64_t a0 = W(t5 + t2), a3 = W(t5 - t2), a1 = W(t1 + t6), a2 = W(t1 - t6);
  int64_t t3 = W(X[1] - QM(X[7], K2)), t4 = W(X[3] + QM(X[5], K3));
  int64_t t7 = W(QM(t3, K5) - X[7]), t8 = W(X[5] - QM(t4, K6));
  int64_t p = W(t3 + t4), q = W(t3 - t4), r = W(t7 + t8), s = W(t7 - t8);
  int64_t u = W(QM(q, K4) - s), v = W(q - QM(u, K7)), w = W(u + QM(v, K4));
  y[0] = W(a0 + p), y[1] = W(a1 + v), y[2] = W(a2 + w), y[3] = W(a3 + r);
  y[4] = W(a3 - r), y[5] = W(a2 - w), y[6] = W(a1 - v), y[7] = W(a0 - p);
}

// Coefficients are stored row by row but the table is transposed: c[8 * r + k] pairs with t[8 * k
// + r]. Rows are transformed first and columns second; since both passes round, the order shows in
// the result.
void modelIdct8(const int32_t* c, const uint16_t* t, uint8_t* out, int stride) {
  int64_t X[8][8], Y[8][8];
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 8; ++k) X[r][k] = SAT((S16(c[8 * r + k]) * S16(t[8 * k + r])) >> 4);
  for (int r = 0; r < 8; ++r) modelBfly8(X[r], Y[r]);
  for (int x = 0; x < 8; ++x) {
    int64_t col[8], o[8];
    for (int r = 0; r < 8; ++r) col[r] = Y[r][x];
    modelBfly8(col, o);
    // Clamping to 0..255 happens only here, after the floor shift by 4. Rounding is not added in
    // this place; it comes in with the DC coefficient, see codeBlock.
    for (int yy = 0; yy < 8; ++yy) out[yy * stride + x] = static_cast<uint8_t>(CLAMP8(o[yy] >> 4));
  }
}

// The 4-point pass saturates at each step where the 8-point one wraps. With X0 = 32767 the + 1
// stays at 32767 and halves to 16383. Its two multipliers are 12288 / 32768 = 0.375 and 14336 /
// 32768 = 0.4375.
void modelBfly4(const int64_t* X, int64_t* y) {
  const int64_t L1 = 12288, L2 = 14336;
  int64_t t1 = SAT((SAT(X[0] + 1) >> 1) - X[2]);
  int64_t t0 = SAT(X[0] - t1);
  int64_t t2 = SAT(X[1] + QM(X[3], L1));
  int64_t t3 = SAT(QM(t2, L2) - X[3]);
  y[0] = SAT(t0 + t2), y[1] = SAT(t1 + t3), y[2] = SAT(t1 - t3), y[3] = SAT(t0 - t2);
}

// Reads the low 4x4 corner of a block that is still 8 coefficients wide, with a transposed 4x4
// table. Table entries are used at their full 32 bits, as a coarse quantiser takes them beyond
// 65535; only the coefficient is cut to 16 bits.
void modelIdct4(const int32_t* c, const uint32_t* t, uint8_t* out, int stride) {
  int64_t X[4][4], Y[4][4];
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 4; ++k) X[r][k] = SAT((S16(c[8 * r + k]) * static_cast<int64_t>(t[4 * k + r])) >> 6);
  for (int r = 0; r < 4; ++r) modelBfly4(X[r], Y[r]);
  for (int x = 0; x < 4; ++x) {
    int64_t col[4] = {Y[0][x], Y[1][x], Y[2][x], Y[3][x]}, o[4];
    modelBfly4(col, o);
    for (int yy = 0; yy < 4; ++yy) out[yy * stride + x] = static_cast<uint8_t>(CLAMP8(o[yy] >> 4));
  }
}

// One 8-point forward pass, samples in and frequencies out, wrapping throughout. Sums and
// differences of mirrored samples feed the even and the odd outputs separately.
void modelFbfly8(const int64_t* R, int64_t* Y) {
  const int64_t K1 = -11585, K2 = -6269, K4 = 13572, K5 = 6517, K6 = 21894, K7 = 23170, K8 = -13572,
                K9 = -15136;
  int64_t s07 = W(R[0] + R[7]), d07 = W(R[0] - R[7]), s16 = W(R[1] + R[6]), d16 = W(R[1] - R[6]);
  int64_t s25 = W(R[2] + R[5]), d25 = W(R[2] - R[5]), s34 = W(R[3] + R[4]), d34 = W(R[3] - R[4]);
  int64_t e0 = W(s07 + s34), e1 = W(s07 - s34), e2 = W(s16 + s25), e3 = W(s16 - s25);
  int64_t f1 = W(QM(d16, K8) + d25), f2 = W(QM(f1, K7) + d16), f3 = W(QM(f2, K4) - f1);
  Y[0] = W(e0 + e2);
  // The outputs come in pairs, the second computed from the already rounded first: Y4 from Y0, Y2
  // from Y6, Y1 from Y7 and Y3 from Y5. Calculating them in index order would need values that do
  // not exist yet.
  Y[4] = W((W(Y[0] + 1) >> 1) - e2);
  Y[6] = W(QM(e1, K4) - e3);
  Y[2] = W(QM(Y[6], K1) + e1);
  int64_t g0 = W(d07 + f2), g1 = W(d07 - f2), g2 = W(d34 + f3), g3 = W(d34 - f3);
  Y[7] = W(QM(g0, K5) - g2);
  Y[1] = W(QM(Y[7], K2) + g0);
  Y[5] = W(QM(g1, K6) + g3);
  Y[3] = W(QM(Y[5], K9) + g1);
}

// Columns first, then rows, the reverse of the inverse model. Samples enter as 0..255 without a
// level shift, and the factor table is transposed like the inverse tables.
void modelFdct(const uint8_t* s, const uint16_t* f, int16_t* out, int stride) {
  int64_t V[8][8], H[8][8];
  for (int x = 0; x < 8; ++x) {
    int64_t col[8], o[8];
    for (int r = 0; r < 8; ++r) col[r] = s[r * stride + x];
    modelFbfly8(col, o);
    for (int r = 0; r < 8; ++r) V[r][x] = o[r];
  }
  for (int v = 0; v < 8; ++v) modelFbfly8(V[v], H[v]);
  // The level shift, done once on the DC: each pass sums eight samples, so a flat block of 128
  // reaches 64 x 128 = 8192 here and must come out as 0. The largest sum, 64 x 255 = 16320, still
  // fits 16 bits.
  H[0][0] = W(H[0][0] - 8192);
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) out[8 * v + u] = static_cast<int16_t>(RQM(H[v][u], S16(f[8 * u + v])));
}

// ---------------------------------------------------------------------------
// Double-precision references.

const double kPi = 3.14159265358979323846;
// The usual DCT weight of the zero frequency. In two dimensions the DC gets 0.5, which together
// with the division by 4 makes it eight times the mean level.
double C(int u) { return u == 0 ? std::sqrt(0.5) : 1.0; }

// Exact inverse DCT of dequantised coefficients F (natural order, DC without
// level shift); samples rounded and clamped.
void refIdct(const double* F, int n, int used, uint8_t* out) {
  // Only the lowest used x used frequencies enter, always from an 8-wide F, while the output is
  // packed n wide. The scale does not depend on n, so the mean level is the same at each size:
  // F[0] = 80 alone gives 0.5 x 80 / 4 + 128 = 138.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      double s = 0;
      for (int v = 0; v < used; ++v)
        for (int u = 0; u < used; ++u)
          s += C(u) * C(v) * F[8 * v + u] * std::cos((2 * x + 1) * u * kPi / (2 * n)) *
               std::cos((2 * y + 1) * v * kPi / (2 * n));
      out[y * n + x] = static_cast<uint8_t>(CLAMP8(std::lround(s / 4 + 128)));
    }
}

void refFdct(const uint8_t* s, double* F) {
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sum += (s[8 * y + x] - 128.0) * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
      F[8 * v + u] = C(u) * C(v) * sum / 4;
    }
}

// The standard luminance quantisation table scaled to a quality.
void qualityTable(int quality, uint8_t* q) {
  static const int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  // Integer percentage: quality 10 gives 500, turning 16 into 80, and quality 98 gives 4, turning
  // 16 into 1. The clamp below keeps entries in 1..255, so later divisions by q never meet a zero.
  // Quality itself must be above 0.
  const int s = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  for (int i = 0; i < 64; ++i) {
    const int v = (kLuma[i] * s + 50) / 100;
    q[i] = static_cast<uint8_t>(v < 1 ? 1 : (v > 255 ? 255 : v));
  }
}

// The encoder's forward factors for a quantisation table.
void forwardFactors(const uint8_t* q, uint16_t* f) {
  static const uint32_t kBin[64] = {
      8192,  11812, 12540, 13933, 16384, 9633,  10703, 11363, 11812, 17032, 18081, 20091, 23624,
      13890, 15433, 16384, 12540, 18081, 19195, 21328, 25080, 14745, 16384, 17393, 13933, 20091,
      21328, 23699, 27867, 16384, 18205, 19326, 16384, 23624, 25080, 27867, 32768, 19266, 21407,
      22725, 9633,  13890, 14745, 16384, 19266, 11327, 12586, 13361, 10703, 15433, 16384, 18205,
      21407, 12586, 13985, 14846, 11363, 16384, 17393, 19326, 22725, 13361, 14846, 15760};
  // Entry k goes to its transposed place, k = 1 to f[8], as modelFdct reads it. Dividing first and
  // halving with + 1 rounds the factor: 8192 with q = 3 gives 2730, then 1365, about 32768 / 24.
  // The largest factor, 32768 / 2 = 16384, stays positive when read as signed 16 bits.
  for (int k = 0; k < 64; ++k) f[8 * (k % 8) + k / 8] = static_cast<uint16_t>((kBin[k] / q[k] + 1) / 2);
}

// A photograph-like 8x8 block: gradient, an edge, texture and noise.
void naturalBlock(std::mt19937& rng, uint8_t* s) {
  std::uniform_real_distribution<double> U(0, 1);
  const double base = 20 + 215 * U(rng), gx = (U(rng) - 0.5) * 30, gy = (U(rng) - 0.5) * 30;
  // An edge is drawn for about three blocks in ten. The amplitude consumes a random number only in
  // that case, so changing the probability shifts all later draws from the same generator.
  const double edge = U(rng) < 0.3 ? (U(rng) - 0.5) * 200 : 0, ex = 8 * U(rng);
  const double tex = U(rng) * 25, fx = U(rng) * 2.5, fy = U(rng) * 2.5, noise = U(rng) * 8;
  std::normal_distribution<double> N(0, 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double v = base + gx * (x - 3.5) / 4 + gy * (y - 3.5) / 4 + (x > ex ? edge : 0) +
                 tex * std::sin(fx * x + fy * y) + noise * N(rng);
      s[8 * y + x] = static_cast<uint8_t>(CLAMP8(std::lround(v)));
    }
}

// ---------------------------------------------------------------------------
// Random inputs for the bit-exactness runs.

int32_t randomCoef(std::mt19937& rng, int kind, int index) {
  // Values at and beyond the 16-bit limits. 65535, 65536 and 98303 have the low halves -1, 0 and
  // 32767, so a kernel that saturates the 32-bit input instead of cutting it is caught.
  static const int32_t kEdge[] = {-32768, -32767, 32767, -1, 0, 1, 2047, 1028, -2048, 65535, 65536, 98303,
                                  INT32_MIN, INT32_MAX, -16384, 16383};
  switch (kind) {
    case 0: return static_cast<int32_t>(rng());
    case 1: return static_cast<int16_t>(rng());
    case 2: return kEdge[rng() % (sizeof kEdge / sizeof kEdge[0])];
    default: {  // sparse, decaying, like real data
      // The DC runs from -1024 to 3071, roughly centred on 1028 because it already carries the
      // level shift.
      if (index == 0) return static_cast<int32_t>(rng() % 4096) - 1024;
      if (rng() % 4 != 0) return 0;
      // The spread shrinks with the index: -513..513 at index 1, down to -17..17 at index 63.
      const int span = 1 + 1024 / (1 + index);
      return static_cast<int32_t>(rng() % (2 * span + 1)) - span;
    }
  }
}

void randomQuant(std::mt19937& rng, uint8_t* q) {
  // Three kinds of table: any quantiser from 1 to 255, the coarsest everywhere, or fine ones from
  // 1 to 16. Zero is never produced.
  const int mode = rng() % 3;
  for (int i = 0; i < 64; ++i)
    q[i] = static_cast<uint8_t>(mode == 0 ? 1 + rng() % 255 : mode == 1 ? 255 : 1 + rng() % 16);
}

void randomTable16(std::mt19937& rng, uint16_t* t) {
  const int mode = rng() % 3;
  uint8_t q[64];
  if (mode == 0) {
    randomQuant(rng, q);
    qvbjpeg_preMultChenQuantization(q, t);
    return;
  }
  // Entries from 0x8000 up are negative to the 8x8 transform. Real quantisers do not lead there,
  // but the kernels must still agree with the model on them.
  static const uint16_t kEdge[] = {0, 1, 0x7FFF, 0x8000, 0x8001, 0xFFFF, 128, 32633};
  for (int i = 0; i < 64; ++i) t[i] = mode == 1 ? static_cast<uint16_t>(rng()) : kEdge[rng() % 8];
}

constexpr int kRandomBlocks = 1000000;

TEST(Transforms, Idct8x8MatchesModelBitForBit) {
  std::mt19937 rng(11);
  int32_t c[64];
  uint16_t t[64];
  uint8_t want[64], got[64], plain[64], simd[64];
  for (int n = 0; n < kRandomBlocks; ++n) {
    const int kind = n % 4;
    for (int i = 0; i < 64; ++i) c[i] = randomCoef(rng, kind, i);
    // The table is renewed every 16 blocks while the coefficient kind changes with each block, so
    // every table meets all four kinds four times.
    if (n % 16 == 0) randomTable16(rng, t);
    modelIdct8(c, t, want, 8);
    qvbjpeg_idct8x8(c, t, got, 8);
    // The plain kernel, and the SIMD one where it is built, are called directly besides the public
    // function, so each is checked whichever of them the public function uses.
    qvdct::idct8x8Scalar(c, t, plain, 8);
    ASSERT_EQ(std::memcmp(want, plain, 64), 0) << "block " << n;
    ASSERT_EQ(std::memcmp(want, got, 64), 0) << "block " << n;
#ifdef QVDCT_HAVE_SIMD
    qvdct::idct8x8Simd(c, t, simd, 8);
    ASSERT_EQ(std::memcmp(want, simd, 64), 0) << "block " << n;
#endif
  }
}

TEST(Transforms, Idct4x4MatchesModelBitForBit) {
  std::mt19937 rng(12);
  int32_t c[64];
  uint32_t t[16];
  uint8_t q[64], want[16], got[16], plain[16], simd[16];
  for (int n = 0; n < kRandomBlocks; ++n) {
    for (int i = 0; i < 64; ++i) c[i] = randomCoef(rng, n % 4, i);
    if (n % 16 == 0) {
      // Out of 64 blocks, the tables set at 0 and 32 come from real quantisers, the one at 16
      // holds large entries and the one at 48 stays within 16 bits.
      if (n % 32 == 0) {
        randomQuant(rng, q);
        qvbjpeg_preMultChen4x4(q, t);
      } else if (n % 64 == 16) {
        // Three entries in four lie below 140000, which covers the largest a quantiser can give,
        // 99912; the rest take any 32-bit value.
        for (int i = 0; i < 16; ++i) t[i] = rng() % 4 ? rng() % 140000 : rng();
      } else {  // below 65536, edges included: the vector kernel's own range
        static const uint32_t kEdge[] = {0, 1, 32767, 32768, 65535, 512, 65534, 49151};
        for (int i = 0; i < 16; ++i) t[i] = rng() % 2 ? rng() % 65536 : kEdge[rng() % 8];
      }
    }
    modelIdct4(c, t, want, 4);
    qvbjpeg_idct4x4(c, t, got, 4);
    qvdct::idct4x4Scalar(c, t, plain, 4);
    ASSERT_EQ(std::memcmp(want, got, 16), 0) << "block " << n;
    ASSERT_EQ(std::memcmp(want, plain, 16), 0) << "block " << n;
#ifdef QVDCT_HAVE_SIMD
    qvdct::idct4x4Simd(c, t, simd, 4);
    ASSERT_EQ(std::memcmp(want, simd, 16), 0) << "block " << n;
#endif
  }
}

TEST(Transforms, Fdct8x8MatchesModelBitForBit) {
  std::mt19937 rng(13);
  uint8_t s[8 * 12];
  uint16_t f[64];
  int16_t want[64], got[64], plain[64], simd[64];
  for (int n = 0; n < kRandomBlocks; ++n) {
    const int kind = n % 4;
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 12; ++x)
        s[12 * y + x] = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? (rng() % 2 ? 255 : 0)
                                                                            : static_cast<uint8_t>(100 + rng() % 40);
    // The factor mode advances every 16 blocks while the sample kind changes every block, so all
    // combinations occur. A factor of 0x8000 counts as -32768, reaching the one product that RQM
    // has to clamp.
    if (n % 16 == 0) {
      for (int i = 0; i < 64; ++i) {
        const int mode = (n / 16) % 3;
        f[i] = mode == 0 ? static_cast<uint16_t>(rng()) : mode == 1 ? (rng() % 2 ? 0x8000 : 0x7FFF)
                                                                    : static_cast<uint16_t>(rng() % 4097);
      }
    }
    modelFdct(s, f, want, 12);
    qvbjpeg_fdct8x8(s, f, got, 12);
    qvdct::fdct8x8Scalar(s, f, plain, 12);
    ASSERT_EQ(std::memcmp(want, plain, sizeof want), 0) << "block " << n;
    ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "block " << n;
#ifdef QVDCT_HAVE_SIMD
    qvdct::fdct8x8Simd(s, f, simd, 12);
    ASSERT_EQ(std::memcmp(want, simd, sizeof want), 0) << "block " << n;
#endif
  }
}

TEST(Transforms, TablesFromQuantisers) {
  // Tables against their formulas, in 64 bits, for uniform and random tables.
  const int64_t S[8] = {724, 502, 473, 426, 362, 616, 554, 522};
  const int64_t A[4] = {8192, 5351, 4096, 6269};
  std::mt19937 rng(14);
  for (int n = 0; n < 300; ++n) {
    uint8_t q[64];
    // The first 255 rounds use uniform tables of 1 to 255, covering each quantiser value at every
    // position; the remaining 45 are random.
    for (int i = 0; i < 64; ++i) q[i] = static_cast<uint8_t>(n < 255 ? n + 1 : 1 + rng() % 255);
    uint16_t t8[64];
    uint32_t t4[16];
    qvbjpeg_preMultChenQuantization(q, t8);
    qvbjpeg_preMultChen4x4(q, t4);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        // The DC entry is a constant whatever q[0] is, because the DC arrives already dequantised.
        // The index swap between q[i + 8 * j] and t8[8 * i + j] is the transposition the
        // transforms count on.
        const int64_t e = i + j == 0 ? 128 : (q[i + 8 * j] * S[i] * S[j] + 2048) >> 12;
        ASSERT_EQ(t8[8 * i + j], e);
        // The 8x8 transform reads entries as signed, so none may reach 32768. The largest is (255
        // x 724 x 616 + 2048) >> 12 = 27765.
        ASSERT_LT(t8[8 * i + j], 32768);
      }
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        // The DC constant 512 goes with a shift by 6 and the 8x8 one, 128, with a shift by 4: both
        // scale the DC by 8.
        const int64_t e = i + j == 0 ? 512 : (q[i + 8 * j] * A[i] * A[j] + 65536) >> 17;
        ASSERT_EQ(t4[4 * i + j], e);
      }
  }
  uint8_t ones[64], coarse[64];
  std::memset(ones, 1, 64);
  std::memset(coarse, 255, 64);
  uint16_t t8[64];
  uint32_t t4[16];
  qvbjpeg_preMultChenQuantization(ones, t8);
  EXPECT_EQ(t8[0], 128);
  EXPECT_EQ(t8[1], 89);  // (502 x 724 + 2048) >> 12
  qvbjpeg_preMultChen4x4(coarse, t4);
  EXPECT_EQ(t4[0], 512u);
  // The product, about 13.1 thousand million, exceeds 32 bits, hence the 64-bit literal. The entry
  // is 99912.
  EXPECT_EQ(t4[3], (255ull * 8192 * 6269 + 65536) >> 17);  // beyond 16 bits: no wrap
  EXPECT_EQ(t4[15], (255ull * 6269 * 6269 + 65536) >> 17);
  EXPECT_GT(t4[3], 65535u);
}

TEST(Transforms, EdgeCases) {
  uint8_t q[64];
  std::memset(q, 1, 64);
  uint16_t t8[64];
  uint32_t t4[16];
  qvbjpeg_preMultChenQuantization(q, t8);
  qvbjpeg_preMultChen4x4(q, t4);
  int32_t c[64] = {};
  uint8_t out[64];

  // The predictor's start value alone is flat mid-grey at every size.
  c[0] = 1028;
  // Traced: 1028 x 128 >> 4 = 8224, halved by the row pass to 4112 and by the column pass to 2056,
  // and 2056 >> 4 = 128.
  qvbjpeg_idct8x8(c, t8, out, 8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 128);
  qvbjpeg_idct4x4(c, t4, out, 4);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(out[i], 128);
  qvbjpeg_idct2x2(c, q, out, 2);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(out[i], 128);

  // Sums far out of range clamp.
  c[0] = 8 * 400;
  // 3200 is scaled to 25600, which still fits 16 bits, and ends as 400 before the final clamp. So
  // this tests the clamp to 255 and not wrapping in between.
  qvbjpeg_idct8x8(c, t8, out, 8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 255);
  c[0] = -8 * 200;
  qvbjpeg_idct8x8(c, t8, out, 8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 0);

  // Only the low 16 bits of a coefficient count.
  std::mt19937 rng(15);
  for (int n = 0; n < 100; ++n) {
    int32_t a[64], b[64];
    for (int i = 0; i < 64; ++i) {
      a[i] = randomCoef(rng, 3, i);
      // Adds a multiple of 65536 between -100 and 99 times, leaving the low 16 bits alone. The
      // cast to int32_t makes the unsigned difference negative before it is multiplied.
      b[i] = a[i] + static_cast<int32_t>((rng() % 200) - 100) * 65536;
    }
    uint8_t oa[64], ob[64];
    qvbjpeg_idct8x8(a, t8, oa, 8);
    qvbjpeg_idct8x8(b, t8, ob, 8);
    ASSERT_EQ(std::memcmp(oa, ob, 64), 0);
    qvbjpeg_idct4x4(a, t4, oa, 4);
    qvbjpeg_idct4x4(b, t4, ob, 4);
    ASSERT_EQ(std::memcmp(oa, ob, 16), 0);
    qvbjpeg_idct2x2(a, q, oa, 2);
    qvbjpeg_idct2x2(b, q, ob, 2);
    ASSERT_EQ(std::memcmp(oa, ob, 4), 0);
  }

  // Forward transform of flat blocks.
  uint8_t flat[64];
  uint16_t f[64];
  int16_t co[64];
  std::memset(flat, 128, 64);
  for (auto& x : f) x = 32767;
  // A factor of 32767 is as near to one as the format allows, so the outputs are practically the
  // unscaled transform.
  qvbjpeg_fdct8x8(flat, f, co, 8);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(co[i], 0);
  std::memset(flat, 200, 64);
  qvbjpeg_fdct8x8(flat, f, co, 8);
  // 64 x 200 - 8192 = 4608, and the rounding in the last multiplication makes up for the factor
  // being slightly below one.
  EXPECT_EQ(co[0], 4608);
  for (int i = 1; i < 64; ++i) ASSERT_EQ(co[i], 0);
}

TEST(Transforms, StrideAndPlacement) {
  // Outputs land at out + y * stride and nothing else is touched.
  uint8_t q[64];
  std::memset(q, 3, 64);
  uint16_t t8[64];
  uint32_t t4[16];
  qvbjpeg_preMultChenQuantization(q, t8);
  qvbjpeg_preMultChen4x4(q, t4);
  std::mt19937 rng(16);
  int32_t c[64];
  for (int i = 0; i < 64; ++i) c[i] = randomCoef(rng, 3, i);
  c[0] += 1028;
  uint8_t dense[64], wide[8 * 21];
  qvbjpeg_idct8x8(c, t8, dense, 8);
  std::memset(wide, 0xAA, sizeof wide);
  // The odd stride gives the rows different alignments, and the 0xAA filling on both sides shows
  // any store wider than the 8 samples.
  qvbjpeg_idct8x8(c, t8, wide + 3, 21);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 21; ++x) {
      if (x >= 3 && x < 11) ASSERT_EQ(wide[21 * y + x], dense[8 * y + x - 3]);
      else ASSERT_EQ(wide[21 * y + x], 0xAA);
    }
  qvbjpeg_idct4x4(c, t4, dense, 4);
  std::memset(wide, 0xAA, sizeof wide);
  qvbjpeg_idct4x4(c, t4, wide + 1, 21);
  // All eight rows are examined, so a 4x4 transform writing below its fourth row is noticed too.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 21; ++x) {
      if (y < 4 && x >= 1 && x < 5) ASSERT_EQ(wide[21 * y + x], dense[4 * y + x - 1]);
      else ASSERT_EQ(wide[21 * y + x], 0xAA);
    }
}

// Dequantised coefficients (DC without level shift) and the block the
// library's inverse transforms take (DC dequantised plus 1028).
struct CodedBlock {
  // Both members describe the same quantised block: F feeds the double-precision reference, coef
  // feeds the transforms under test. Comparing them therefore measures the transform's error
  // alone, without the quantisation loss.
  double F[64];
  int32_t coef[64];
};

CodedBlock codeBlock(const uint8_t* s, const uint8_t* q) {
  double F[64];
  refFdct(s, F);
  CodedBlock b;
  for (int i = 0; i < 64; ++i) {
    const long c = std::lround(F[i] / q[i]);
    b.F[i] = static_cast<double>(c * q[i]);
    b.coef[i] = static_cast<int32_t>(c);
  }
  // AC coefficients stay quantised, since the tables contain their quantisers, but the DC must be
  // multiplied out here. 1028 is the level shift 8 x 128 plus 4, half a step for the final floor.
  // A flat block of 200 with q[0] = 16 gives 36 x 16 + 1028 = 1604, and 1604 / 8 = 200.5 ends as
  // 200.
  b.coef[0] = static_cast<int32_t>(b.coef[0] * q[0] + 1028);
  return b;
}

TEST(Transforms, InverseAccuracyAgainstDoubleReference) {
  struct Case {
    int quality;
    int max8, max4;
    double mean8, mean4;
  };
  // Half size is a 4-point transform of the low 4x4 frequencies whose two
  // multipliers are shift-friendly approximations; it is bounded loosely.
  // Measured: 8x8 max 1, mean below 0.14; 4x4 max 3, mean below 0.25.
  const Case cases[] = {{98, 1, 4, 0.2, 0.35}, {90, 1, 4, 0.2, 0.35}, {75, 1, 4, 0.2, 0.35},
                        {50, 1, 4, 0.2, 0.35}, {25, 1, 4, 0.2, 0.35}, {10, 1, 4, 0.2, 0.35},
                        {5, 1, 4, 0.2, 0.35}};
  // One generator runs through all qualities, so adding or reordering cases gives the later ones
  // different blocks and changes their measured figures.
  std::mt19937 rng(17);
  for (const Case& cs : cases) {
    uint8_t q[64];
    qualityTable(cs.quality, q);
    uint16_t t8[64];
    uint32_t t4[16];
    qvbjpeg_preMultChenQuantization(q, t8);
    qvbjpeg_preMultChen4x4(q, t4);
    int max8 = 0, max4 = 0;
    double sum8 = 0, sum4 = 0;
    const int blocks = 4000;
    for (int n = 0; n < blocks; ++n) {
      uint8_t s[64];
      naturalBlock(rng, s);
      const CodedBlock b = codeBlock(s, q);
      uint8_t want[64], got[64];
      refIdct(b.F, 8, 8, want);
      qvbjpeg_idct8x8(b.coef, t8, got, 8);
      for (int i = 0; i < 64; ++i) {
        const int d = std::abs(want[i] - got[i]);
        max8 = std::max(max8, d);
        sum8 += d;
      }
      refIdct(b.F, 4, 4, want);
      qvbjpeg_idct4x4(b.coef, t4, got, 4);
      for (int i = 0; i < 16; ++i) {
        const int d = std::abs(want[i] - got[i]);
        max4 = std::max(max4, d);
        sum4 += d;
      }
      // The 2x2 variant is exact up to rounding when (1,1) is zero.
      double F2[64];
      std::memcpy(F2, b.F, sizeof F2);
      // Index 9 is coefficient (1,1). It is cleared in the reference and in the input alike, so
      // both sides transform the same three coefficients.
      F2[9] = 0;
      int32_t c2[64];
      std::memcpy(c2, b.coef, sizeof c2);
      c2[0] = b.coef[0];
      c2[9] = 0;
      uint8_t q2[64];
      std::memcpy(q2, q, 64);
      q2[0] = 1;  // the DC arrives dequantised
      refIdct(F2, 2, 2, want);
      qvbjpeg_idct2x2(c2, q2, got, 2);
      for (int i = 0; i < 4; ++i) ASSERT_LE(std::abs(want[i] - got[i]), 1) << "quality " << cs.quality;
    }
    EXPECT_LE(max8, cs.max8) << "quality " << cs.quality;
    EXPECT_LE(max4, cs.max4) << "quality " << cs.quality;
    EXPECT_LE(sum8 / (64.0 * blocks), cs.mean8) << "quality " << cs.quality;
    EXPECT_LE(sum4 / (16.0 * blocks), cs.mean4) << "quality " << cs.quality;
    std::printf("quality %d: 8x8 max %d mean %.4f, 4x4 max %d mean %.4f\n", cs.quality, max8, sum8 / (64.0 * blocks),
                max4, sum4 / (16.0 * blocks));
  }
}

// The extreme blocks of the coefficient-range checks: 0/255 by the sign of
// a cosine pattern, u and v 0..7 in four phases.
constexpr int kExtremePatterns = 64 * 4;
void extremePattern(int pattern, uint8_t* s) {
  // The pattern number packs u + 8v + 64 x phase: 74 means u = 2, v = 1, phase 1. The phase is in
  // radians and shifts only the horizontal cosine.
  const int u = pattern % 8, v = (pattern / 8) % 8, phase = pattern / 64;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const double w = std::cos((2 * x + 1) * u * kPi / 16 + phase) * std::cos((2 * y + 1) * v * kPi / 16);
      s[8 * y + x] = w >= 0 ? 255 : 0;
    }
}

TEST(Transforms, ForwardAccuracyAgainstDoubleReference) {
  std::mt19937 rng(18);
  // Quality 95 has many quantisers of 2, where half-way values are common:
  // there the share is just above 95 %.
  for (int quality : {95, 90, 75, 50, 20}) {
    uint8_t q[64];
    qualityTable(quality, q);
    uint16_t f[64];
    forwardFactors(q, f);
    long exact = 0, total = 0, worst = 0;
    for (int n = 0; n < 4000; ++n) {
      uint8_t s[64];
      naturalBlock(rng, s);
      double F[64];
      refFdct(s, F);
      int16_t c[64];
      qvbjpeg_fdct8x8(s, f, c, 8);
      for (int i = 0; i < 64; ++i) {
        // Coefficients with a quantiser of 1 are left out of both the count and the total; at
        // quality 95, for example, a base entry of 10 becomes 1.
        // ExactForwardTransformOfFineQuantisers looks at that quantiser.
        if (q[i] < 2) continue;
        const long want = std::lround(F[i] / q[i]);
        exact += want == c[i];
        worst = std::max(worst, std::labs(want - c[i]));
        ++total;
      }
    }
    EXPECT_GE(static_cast<double>(exact) / total, quality > 90 ? 0.94 : 0.95) << "quality " << quality;
    EXPECT_LE(worst, 2) << "quality " << quality;
    std::printf("quality %d: %.4f exact, worst %ld\n", quality, double(exact) / total, worst);
  }
  // At q = 1 the extreme patterns stay within the 8-bit coefficient range.
  uint8_t ones[64];
  std::memset(ones, 1, 64);
  uint16_t f[64];
  forwardFactors(ones, f);
  int largest = 0;
  for (int pattern = 0; pattern < kExtremePatterns; ++pattern) {
    uint8_t s[64];
    extremePattern(pattern, s);
    int16_t c[64];
    qvbjpeg_fdct8x8(s, f, c, 8);
    // The DC is skipped because an all-black block gives -1024, beyond the limit checked for the
    // AC coefficients.
    for (int i = 1; i < 64; ++i) largest = std::max(largest, std::abs(int{c[i]}));
  }
  EXPECT_LE(largest, 1023);
  // The lower bound guards the test itself: without patterns that come close to the limit, the
  // upper bound would prove nothing.
  EXPECT_GE(largest, 1000);
  std::printf("largest AC at q = 1: %d\n", largest);
}

// The exact transform of fine quantisers: against the double reference it
// must be right nearly everywhere at q = 1 to 3 (the 16-bit transform is
// wrong on a quarter of them at q = 1; what the exact one misses are ties,
// where the reference's own rounding decides), never more than one step off, and keep its output within the
// coefficient range on the extreme patterns; the stride is honoured.
TEST(Transforms, ExactForwardTransformOfFineQuantisers) {
  std::mt19937 rng(31);
  for (int quant : {1, 2, 3}) {
    uint8_t q[64];
    std::memset(q, quant, 64);
    uint16_t f[64];
    forwardFactors(q, f);
    long exact = 0, fastExact = 0, total = 0, worst = 0;
    for (int n = 0; n < 4000; ++n) {
      uint8_t s[64];
      naturalBlock(rng, s);
      double F[64];
      refFdct(s, F);
      int16_t c[64], fast[64];
      // The exact transform takes the quantisers themselves, not the prepared forward factors, and
      // both transforms see the same block so that their shares can be compared.
      qvbjpeg_fdct8x8Exact(s, q, c, 8);
      qvbjpeg_fdct8x8(s, f, fast, 8);
      for (int i = 0; i < 64; ++i) {
        const long want = std::lround(F[i] / q[i]);
        exact += want == c[i];
        fastExact += want == fast[i];
        worst = std::max(worst, std::labs(want - c[i]));
        ++total;
      }
    }
    const double share = double(exact) / total, fastShare = double(fastExact) / total;
    std::printf("quantiser %d: exact transform %.4f right, 16-bit %.4f\n", quant, share, fastShare);
    EXPECT_GE(share, 0.975) << "quantiser " << quant;
    EXPECT_GT(share, fastShare) << "quantiser " << quant;
    EXPECT_LE(worst, 1) << "quantiser " << quant;
  }
  uint8_t ones[64];
  std::memset(ones, 1, 64);
  int largest = 0;
  for (int pattern = 0; pattern < kExtremePatterns; ++pattern) {
    uint8_t s[64];
    extremePattern(pattern, s);
    double F[64];
    refFdct(s, F);
    int16_t c[64];
    qvbjpeg_fdct8x8Exact(s, ones, c, 8);
    for (int i = 0; i < 64; ++i) {
      EXPECT_LE(std::labs(std::lround(F[i]) - c[i]), 1) << "pattern " << pattern << " coefficient " << i;
      if (i) largest = std::max(largest, std::abs(int{c[i]}));
    }
  }
  EXPECT_LE(largest, 1023);
  // A block inside a wider picture: the same coefficients as packed.
  uint8_t packed[64], wide[8 * 24];
  naturalBlock(rng, packed);
  std::memset(wide, 0x55, sizeof wide);
  // The block sits at column 8 of a 24-wide picture filled with 0x55, so reading with a wrong
  // stride would pull in foreign samples and change the coefficients.
  for (int y = 0; y < 8; ++y) std::memcpy(wide + 24 * y + 8, packed + 8 * y, 8);
  int16_t a[64], b[64];
  qvbjpeg_fdct8x8Exact(packed, ones, a, 8);
  qvbjpeg_fdct8x8Exact(wide + 8, ones, b, 24);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
