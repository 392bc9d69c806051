// Integer and 16.16 fixed-point mathematics.
//
// What is delicate here: the fixed-point functions follow exact constants and
// rounding steps (the reduction of ixExp by ln2/2, the fifteen-term series of
// ixLn, the three-factor reciprocal of ixOneOver), and every step that may
// wrap or shift far is done in unsigned or 64-bit arithmetic so that extreme
// inputs give a defined, documented value instead of undefined behaviour.
#include "qvf/base/qvbmath.h"

#include <cmath>

#include "qvf/base/qvbadler32.h"

namespace {

constexpr std::int32_t kQ16One = 0x10000;
constexpr std::int64_t kQ16Ln2 = 45426;           // ln 2 in 16.16
constexpr std::int64_t kQ16HalfLn2 = 22713;       // ln 2 / 2 in 16.16
constexpr std::int64_t kQ16TwoOverLn2 = 189097;   // 2 / ln 2 in 16.16
constexpr std::uint64_t kQ16Sqrt2 = 92682;        // sqrt 2 in 16.16
constexpr std::int64_t kQ16InvLn2Frac = 29012;    // 1 / ln 2 - 1 in 16.16

// 65536 / k, truncated, for k = 2 .. 15: the series of -ln(1 - u).
constexpr std::int64_t kLnSeries[14] = {32768, 21845, 16384, 13107, 10922, 9362, 8192,
                                        7281,  6553,  5957,  5461,  5041,  4681, 4369};

constexpr std::uint32_t highBit(std::uint32_t x) { return x ? 31u - std::uint32_t(__builtin_clz(x)) : 0u; }

// 16.16 product, 64-bit, shifted right by 16 (floor) and truncated to 32 bits.
constexpr std::int32_t q16mul(std::int32_t a, std::int32_t b) {
  return std::int32_t(std::uint32_t(std::uint64_t((std::int64_t(a) * b) >> 16)));
}

// A 128-bit numerator.
struct U128 {
  std::uint64_t hi, lo;
};

}  // namespace

uint32_t qvbmath_ilog2(uint32_t x) { return highBit(x); }

uint32_t qvbmath_msb32(uint32_t x) { return x ? 1u << highBit(x) : 0u; }

uint32_t qvbmath_flp2(uint32_t x) { return qvbmath_msb32(x); }

uint32_t qvbmath_clp2(uint32_t x) {
  if (x == 0 || x > 0x80000000u) return 0;
  return x == 1 ? 1u : 1u << (highBit(x - 1) + 1);
}

uint32_t qvbmath_countBits(uint32_t x) { return std::uint32_t(__builtin_popcount(x)); }

uint32_t qvbmath_sqrt(uint32_t x) {
  // A double holds every 32-bit integer and its correctly rounded root; the
  // corrections cover the cases where rounding lands on the next integer.
  std::uint32_t r = std::uint32_t(std::sqrt(double(x)));
  if (r > 65535u) r = 65535u;
  while (std::uint64_t(r) * r > x) --r;
  while (r < 65535u && std::uint64_t(r + 1) * (r + 1) <= x) ++r;
  return r;
}

uint64_t qvbmath_shiftDivUL(uint64_t a, uint64_t b, uint32_t s) {
  if (b == 0) return UINT64_MAX;
  if (a == 0) return 0;
  if (s < 64 && (s == 0 || (a >> (64 - s)) == 0)) return (a << s) / b;
  // The numerator needs more than 64 bits: restoring division, bit by bit,
  // over the 128-bit value a * 2^s (s >= 128 always overflows).
  if (s >= 128) return UINT64_MAX;
  U128 n{};
  if (s >= 64) {
    n.hi = a << (s - 64);
    if ((a >> (64 - (s - 64) - 1) >> 1) != 0) return UINT64_MAX;
  } else {
    n.hi = a >> (64 - s);
    n.lo = a << s;
  }
  if (n.hi >= b) return UINT64_MAX;  // the quotient has more than 64 bits
  std::uint64_t rem = n.hi, q = 0;
  for (int i = 63; i >= 0; --i) {
    const bool carry = (rem >> 63) != 0;
    rem = (rem << 1) | ((n.lo >> i) & 1u);
    q <<= 1;
    if (carry || rem >= b) {
      rem -= b;
      q |= 1u;
    }
  }
  return q;
}

int32_t qvbmath_div(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return std::int32_t(0u - std::uint32_t(a));
  return a / b;
}

uint32_t qvbmath_udiv(uint32_t a, uint32_t b) { return b ? a / b : 0u; }

int32_t qvbmath_fEquals(uint32_t a, uint32_t b, uint32_t maxDistance) {
  // Sign-magnitude patterns mapped onto one ordered integer line.
  auto map = [](std::uint32_t p) -> std::int64_t {
    return (p & 0x80000000u) ? std::int64_t(0x80000000u) - std::int64_t(p) : std::int64_t(p);
  };
  std::int64_t d = map(a) - map(b);
  if (d < 0) d = -d;
  return d <= std::int64_t(maxDistance) ? 1 : 0;
}

uint32_t qvbmath_updateAdler32(uint32_t adler, const uint8_t* data, int32_t n) {
  if (n < 1 || !data) return adler;
  return qv::adler::update(adler, data, std::size_t(n));
}

uint32_t qvbmath_adlerChksum(uint32_t state, const uint8_t* data, uint32_t n) {
  std::uint32_t a = state & 0x7FFFu;
  std::uint32_t b = (state >> 15) & 0x7FFFu;
  std::uint32_t phase = state >> 30;
  if (!data) n = 0;
  const std::uint8_t* p = data;
  // Head: finish the current 4-byte group one byte at a time.
  while (n > 0 && phase != 0) {
    a += std::uint32_t(*p++) << ((phase & 1u) * 8u);
    --n;
    if (++phase == 4) {
      b += a;
      phase = 0;
    }
  }
  // Whole groups: both little-endian halfwords, then B += A. Sums stay exact
  // modulo 2^15 because only their low 15 bits are kept.
  while (n >= 4) {
    a += std::uint32_t(p[0] | (p[1] << 8)) + std::uint32_t(p[2] | (p[3] << 8));
    b += a;
    p += 4;
    n -= 4;
  }
  while (n > 0) {
    a += std::uint32_t(*p++) << ((phase & 1u) * 8u);
    --n;
    ++phase;
  }
  return (a & 0x7FFFu) | ((b & 0x7FFFu) << 15) | (phase << 30);
}

int32_t qvbmath_crossCorrelationDelay(const qvbmath_signal* a, const qvbmath_signal* b,
                                      int32_t maxLag) {
  // Only the samples both signals hold take part; a lag whose overlap is
  // empty has the sum 0. Sums wrap modulo 2^32 and compare as signed values.
  std::int64_t n = 0;
  if (a && b && a->samples && b->samples) n = a->count < b->count ? a->count : b->count;
  if (n < 0) n = 0;
  const std::int32_t* sa = n ? a->samples : nullptr;
  const std::int32_t* sb = n ? b->samples : nullptr;
  auto sumAt = [&](std::int64_t lag) -> std::int32_t {
    const std::int64_t d = lag < 0 ? -lag : lag;
    if (d >= n) return 0;
    std::uint32_t s = 0;
    const std::int32_t* x = lag > 0 ? sa + d : sa;
    const std::int32_t* y = lag < 0 ? sb + d : sb;
    for (std::int64_t i = 0; i < n - d; ++i) s += std::uint32_t(x[i]) * std::uint32_t(y[i]);
    return std::int32_t(s);
  };
  std::int64_t lo = -std::int64_t(maxLag), hi = std::int64_t(maxLag) - 1;
  if (maxLag < 1) lo = hi = 0;
  std::int32_t bestSum = -9999999;
  std::int64_t best = 0;
  auto visit = [&](std::int64_t lag) {
    const std::int32_t s = sumAt(lag);
    if (s > bestSum) {
      bestSum = s;
      best = lag;
    }
  };
  // Lags at or beyond the overlap all have the sum 0: only the first of each
  // run can win, so the runs are not walked.
  std::int64_t lag = lo;
  if (lag <= -n) {
    visit(lag);
    lag = -n + 1 > lo + 1 ? -n + 1 : lo + 1;
  }
  for (; lag <= hi && lag < n; ++lag) visit(lag);
  if (lag <= hi) visit(lag);
  return std::int32_t(best);
}

int32_t qvbmath_ixExp(int32_t x) {
  if (x == 0) return kQ16One;
  // k = floor(x * (2 / ln 2)) in units of ln2/2; r the remainder in [0, ln2/2).
  const std::int64_t k = (std::int64_t(x) * kQ16TwoOverLn2) >> 32;
  if (x < 0 && k < -30) return 0;
  const std::int64_t r = std::int64_t(x) - kQ16HalfLn2 * k;
  const std::int64_t p =
      kQ16One + r +
      ((((r * r + 32768) >> 16) * (((12505 * r + 32768) >> 16) + 32563) + 32768) >> 16);
  const std::uint64_t pt = std::uint64_t(p) * ((k & 1) ? kQ16Sqrt2 : std::uint64_t(kQ16One));
  const std::int64_t shift = (k >> 1) - 16;  // times 2^floor(k/2), over 2^16
  std::uint64_t v;
  if (shift >= 0)
    v = shift < 64 ? pt << shift : 0;
  else
    v = -shift < 64 ? pt >> -shift : 0;
  return std::int32_t(std::uint32_t(v));
}

int32_t qvbmath_ixLn(int32_t x) {
  if (x <= 0) return INT32_MIN;
  const std::int32_t e = std::int32_t(highBit(std::uint32_t(x))) - 15;
  const std::int64_t m = e >= 0 ? (std::int64_t(x) >> e) : (std::int64_t(x) << -e);
  const std::int64_t u = kQ16One - m;  // in (0, 0.5]
  std::int64_t s = u, pw = u;
  for (std::int64_t c : kLnSeries) {
    pw = (pw * u) >> 16;
    s += (pw * c) >> 16;
  }
  return std::int32_t(kQ16Ln2 * e - s);
}

int32_t qvbmath_ixPow(int32_t x, int32_t y) {
  if (y == 0) return kQ16One;
  if (x == 0) return 0;
  const std::int64_t e = (std::int64_t(y) * qvbmath_ixLn(x)) / 65536;  // toward zero
  return qvbmath_ixExp(std::int32_t(std::uint32_t(std::uint64_t(e))));
}

int32_t qvbmath_ixOneOver(int32_t x) {
  if (x <= 0) return INT32_MAX;
  // m = x scaled into (0.5, 1.0]; 1/m = (1 + d)(1 + d^2)(1 + d^4), d = 1 - m.
  const std::int32_t p = std::int32_t(highBit(std::uint32_t(x) - 1u));
  const std::int32_t sh = 15 - p;
  const std::uint32_t m =
      sh >= 0 ? std::uint32_t(std::uint64_t(std::uint32_t(x)) << sh) : std::uint32_t(x) >> -sh;
  const std::uint32_t d = std::uint32_t(kQ16One) - m;
  // (1 - m)^2 = 1 - m(2 - m) in 0.32 fixed point, where 1.0 wraps to 0.
  const std::uint32_t d2 = (0u - m * (0x20000u - m)) >> 16;
  const std::uint32_t d4 = (d2 * d2) >> 16;
  std::uint64_t q = (std::uint64_t(kQ16One + d) * (kQ16One + d2)) >> 16;
  q = (q * (kQ16One + d4)) >> 16;
  const std::uint64_t v = sh >= 0 ? q << sh : q >> -sh;
  return std::int32_t(std::uint32_t(v));
}

int32_t qvbmath_ixBias(int32_t b, int32_t t) {
  // -ln(b) / ln 2, the factor applied as the value plus 29012/65536 of it.
  const std::int64_t v = -std::int64_t(qvbmath_ixLn(b));
  const std::int64_t e = v + ((v * kQ16InvLn2Frac) >> 16);
  return qvbmath_ixPow(t, std::int32_t(std::uint32_t(std::uint64_t(e))));
}

int32_t qvbmath_ixGain(int32_t t, int32_t g, int32_t p) {
  const std::int32_t bias = std::int32_t(std::uint32_t(kQ16One) - std::uint32_t(g));
  if (t < p) return q16mul(p, qvbmath_ixBias(bias, q16mul(t, qvbmath_ixOneOver(p))));
  const std::int32_t oneMinusP = std::int32_t(std::uint32_t(kQ16One) - std::uint32_t(p));
  const std::int32_t oneMinusT = std::int32_t(std::uint32_t(kQ16One) - std::uint32_t(t));
  const std::int32_t curve =
      qvbmath_ixBias(bias, q16mul(oneMinusT, qvbmath_ixOneOver(oneMinusP)));
  return std::int32_t(std::uint32_t(kQ16One) - std::uint32_t(q16mul(oneMinusP, curve)));
}
