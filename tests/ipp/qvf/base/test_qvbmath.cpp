// Integer and 16.16 fixed-point mathematics: exact helpers against brute
// force and libm, the checksums against zlib and a byte-wise model, and the
// extreme inputs that must stay defined.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "qvf/base/qvbmath.h"
#include "support/checksum_ref.h"

namespace {

// Raw value of 1.0 in 16.16. Dividing a raw number by it gives the real value (0x18000 / 65536 =
// 1.5), and multiplying converts back.
constexpr double kQ16 = 65536.0;

using qvtest::adlerReference;

// qvbmath_fEquals takes bit patterns, not floats. The memcpy reads them without breaking the
// aliasing rules; 1.0f becomes 0x3F800000.
std::uint32_t floatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(QvbMath, PowerOfTwoHelpers) {
  // Zero must give 0 from each helper, although it has no logarithm. For 0x80000001 the next power
  // of two would be 2^32, which does not fit in 32 bits, so clp2 is expected to be 0.
  struct Case {
    std::uint32_t x, ilog2, msb, flp2, clp2, bits;
  } const cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 0, 1, 1, 1, 1},
      {2, 1, 2, 2, 2, 1},
      {3, 1, 2, 2, 4, 2},
      {255, 7, 128, 128, 256, 8},
      {256, 8, 256, 256, 256, 1},
      {257, 8, 256, 256, 512, 2},
      {0x80000000u, 31, 0x80000000u, 0x80000000u, 0x80000000u, 1},
      {0x80000001u, 31, 0x80000000u, 0x80000000u, 0, 2},
      {0xFFFFFFFFu, 31, 0x80000000u, 0x80000000u, 0, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(qvbmath_ilog2(c.x), c.ilog2);
    EXPECT_EQ(qvbmath_msb32(c.x), c.msb);
    EXPECT_EQ(qvbmath_flp2(c.x), c.flp2);
    EXPECT_EQ(qvbmath_clp2(c.x), c.clp2);
    EXPECT_EQ(qvbmath_countBits(c.x), c.bits);
  }
}

// Every 32-bit input: r*r <= x < (r+1)^2, walked root by root. The full
// range runs on the host in optimised builds; elsewhere a stride plus the
// neighbourhood of every square.
TEST(QvbMath, SqrtIsExactEverywhere) {
#if defined(__SANITIZE_ADDRESS__) || defined(__arm__) || !defined(NDEBUG)
  const bool full = false;
#else
  const bool full = true;
#endif
  // hardware_concurrency() may return 0 when the count is unknown, so the inner min is raised to
  // at least one worker; zero workers would test nothing and still pass.
  const unsigned threads = full ? std::max(1u, std::min(16u, std::thread::hardware_concurrency())) : 1u;
  // Shared by the workers, hence atomic. They only count mismatches, and the single assertion on
  // the total follows the joins.
  std::atomic<std::uint64_t> bad{0};
  auto work = [&](unsigned t) {
    // Worker t takes the roots t, t + threads, t + 2 * threads and so on, so together the workers
    // cover 0..65535 with no root done twice.
    for (std::uint32_t r = t; r <= 65535u; r += threads) {
      const std::uint64_t first = std::uint64_t(r) * r;
      // The largest x whose root is still r: for r = 4 the range is 16..24. The product must be 64
      // bits wide, because for r = 65535 it is 2^32 before the 1 is taken off.
      const std::uint64_t last = std::uint64_t(r + 1) * (r + 1) - 1;
      if (full) {
        // x is 64 bits wide so that the loop can step past 0xFFFFFFFF and end; a 32-bit counter
        // would wrap to 0 and never leave the last root.
        for (std::uint64_t x = first; x <= last; ++x)
          if (qvbmath_sqrt(std::uint32_t(x)) != r) ++bad;
      } else {
        // For r = 0 both ends are 0, so first + 1 lies outside the range and last - 1 wraps to a
        // huge number. The range check on the next line drops such probes.
        for (std::uint64_t x : {first, first + 1, last - 1, last, (first + last) / 2})
          if (x >= first && x <= last && qvbmath_sqrt(std::uint32_t(x)) != r) ++bad;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  // Joining comes before the count is read, and before the vector is destroyed: destroying a
  // thread that is still joinable terminates the program.
  for (auto& th : pool) th.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(qvbmath_sqrt(24), 4u);
  EXPECT_EQ(qvbmath_sqrt(25), 5u);
  EXPECT_EQ(qvbmath_sqrt(0x7FFFFFFF), 46340u);
  EXPECT_EQ(qvbmath_sqrt(0xFFFFFFFFu), 65535u);
}

TEST(QvbMath, ShiftDivHoldsTheWholeNumerator) {
  // q is a * 2^s / b rounded down, or UINT64_MAX when that does not fit or b is 0. In the first
  // row 307200 / 76800 = 4, shifted up by 16.
  struct Case {
    std::uint64_t a, b;
    std::uint32_t s;
    std::uint64_t q;
  } const cases[] = {
      {640u * 480u, 320u * 240u, 16, 4u << 16},
      {7, 2, 0, 3},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 40, std::uint64_t(1) << 40},  // a * 2^40 needs 72 bits
      {3, 2, 63, (std::uint64_t(3) << 62)},                    // 3 * 2^63 / 2
      {1, 3, 64, 0x5555555555555555u},                         // 2^64 / 3
      {0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu, 63, std::uint64_t(1) << 63},
      {1, 1, 64, UINT64_MAX},  // 2^64 does not fit: saturates
      {5, 0, 3, UINT64_MAX},
      {0, 9, 100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.s);
    EXPECT_EQ(qvbmath_shiftDivUL(c.a, c.b, c.s), c.q);
  }
#if defined(__SIZEOF_INT128__)
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The random right shifts vary the operands' bit lengths, so small and large values both
    // occur. Setting the low bit keeps b from being zero.
    const std::uint64_t a = rng() >> (rng() % 64), b = (rng() >> (rng() % 64)) | 1u;
    const std::uint32_t s = std::uint32_t(rng() % 64);
    // a is below 2^64 and s at most 63, so the shifted numerator stays below 2^127 and the 128-bit
    // reference cannot overflow.
    const unsigned __int128 q = ((unsigned __int128)a << s) / b;
    const std::uint64_t want = q >> 64 ? UINT64_MAX : std::uint64_t(q);
    ASSERT_EQ(qvbmath_shiftDivUL(a, b, s), want) << a << " " << b << " " << s;
  }
#endif
}

TEST(QvbMath, DivisionEdges) {
  // Quotients are cut towards zero, not rounded down: 7 / -2 is -3.5 and gives -3.
  EXPECT_EQ(qvbmath_div(7, -2), -3);
  EXPECT_EQ(qvbmath_div(-7, 2), -3);
  EXPECT_EQ(qvbmath_div(5, -1), -5);
  EXPECT_EQ(qvbmath_div(INT32_MIN, -1), INT32_MIN);  // wraps, no trap
  EXPECT_EQ(qvbmath_div(INT32_MIN, 1), INT32_MIN);
  // The operand must be treated as unsigned; read as signed it would be -1, and -1 / 16 is 0.
  EXPECT_EQ(qvbmath_udiv(0xFFFFFFFFu, 16), 0x0FFFFFFFu);
}

TEST(QvbMath, FloatEqualityInUlps) {
  const float one = 1.0f;
  const float next = std::nextafter(one, 2.0f);
  // d is the largest distance that still counts as equal. In the last two rows each pattern lies
  // 0x7FFFFFFF steps from zero, on opposite sides, so they are 0xFFFFFFFE apart: that tolerance
  // accepts them and one less does not.
  struct Case {
    std::uint32_t a, b, d;
    int eq;
  } const cases[] = {
      {floatBits(0.0f), floatBits(-0.0f), 0, 1},
      {floatBits(one), floatBits(next), 0, 0},
      {floatBits(one), floatBits(next), 1, 1},
      {floatBits(-one), floatBits(-next), 1, 1},
      // smallest denormals on both sides of zero are 2 ulps apart
      {0x00000001u, 0x80000001u, 1, 0},
      {0x00000001u, 0x80000001u, 2, 1},
      // extreme opposite signs: distance 0xFF800000 * 2 does not overflow
      {floatBits(INFINITY), floatBits(-INFINITY), 0xFFFFFFFFu, 1},
      {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFEu, 1},
      {0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFDu, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b << " " << c.d);
    EXPECT_EQ(qvbmath_fEquals(c.a, c.b, c.d), c.eq);
    // Swapping the operands must not change the answer, which checks the distance in both
    // directions.
    EXPECT_EQ(qvbmath_fEquals(c.b, c.a, c.d), c.eq);
  }
}

TEST(QvbMath, Adler32MatchesReference) {
  std::mt19937 rng(11);
  std::vector<std::uint8_t> data(300000);
  for (auto& b : data) b = std::uint8_t(rng());
  // Bytes of 0xFF make both Adler sums grow as fast as they can, so a reduction modulo 65521 that
  // came too late would overflow here first.
  std::vector<std::uint8_t> ff(1 << 20, 0xFF);
  for (const auto* v : {&data, &ff}) {
    const std::uint32_t want = adlerReference(v->data(), v->size());
    // 1 is the starting value of Adler-32, with the low sum at 1 and the high sum at 0.
    EXPECT_EQ(qvbmath_updateAdler32(1, v->data(), std::int32_t(v->size())), want);
    // random splits continue the same checksum
    std::uint32_t s = 1;
    for (std::size_t i = 0; i < v->size();) {
      // A piece has 0 to 11999 bytes, cut to what is left. An empty piece must return the state
      // unchanged, and the loop then draws again.
      const std::size_t n = std::min<std::size_t>(v->size() - i, rng() % 12000);
      s = qvbmath_updateAdler32(s, v->data() + i, std::int32_t(n));
      i += n;
    }
    EXPECT_EQ(s, want);
  }
  // A count of zero or less hands back the state as given, even one that no real data produced.
  EXPECT_EQ(qvbmath_updateAdler32(0x12345678u, data.data(), 0), 0x12345678u);
  EXPECT_EQ(qvbmath_updateAdler32(0x12345678u, data.data(), -5), 0x12345678u);
}

// A byte-at-a-time model of the halfword checksum.
std::uint32_t adlerChksumModel(std::uint32_t state, const std::uint8_t* p, std::size_t n) {
  // The state packs three fields: a in bits 0 to 14, b in bits 15 to 29, and the position within a
  // group of four bytes in the top two bits.
  std::uint32_t a = state & 0x7FFF, b = (state >> 15) & 0x7FFF, phase = state >> 30;
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes at even positions count as the low half of a little-endian halfword and those at odd
    // positions as the high half, so {1, 2} adds 0x0201.
    a = (a + (std::uint32_t(p[i]) << ((phase & 1) ? 8 : 0))) & 0x7FFF;
    // b takes in a once per four bytes. The reset keeps phase within 0..3, which is what its two
    // bits can hold.
    if (++phase == 4) {
      b = (b + a) & 0x7FFF;
      phase = 0;
    }
  }
  return a | (b << 15) | (phase << 30);
}

TEST(QvbMath, HalfwordChecksumContinuesAcrossPieces) {
  std::mt19937 rng(3);
  // 5003 is 4 * 1250 + 3, so the data ends inside a group and the final state carries a phase of
  // 3.
  std::vector<std::uint8_t> data(5003);
  for (auto& b : data) b = std::uint8_t(rng());
  const std::uint32_t want = adlerChksumModel(0, data.data(), data.size());
  EXPECT_EQ(qvbmath_adlerChksum(0, data.data(), std::uint32_t(data.size())), want);
  for (int trial = 0; trial < 50; ++trial) {
    std::uint32_t s = 0;
    for (std::size_t i = 0; i < data.size();) {
      // Pieces of 0 to 8 bytes make calls start in the middle of a halfword or of a group, where
      // the phase kept in the state has to be honoured.
      const std::size_t n = std::min<std::size_t>(data.size() - i, rng() % 9);
      s = qvbmath_adlerChksum(s, data.data() + i, std::uint32_t(n));
      i += n;
    }
    ASSERT_EQ(s, want);
  }
  // phase after 3 bytes; the halfword 0x0201 goes into A
  const std::uint8_t three[] = {1, 2, 3};
  // 0x0201 + 3 = 0x0204 in a. b is still 0, because the fourth byte that would update it never
  // comes.
  EXPECT_EQ(qvbmath_adlerChksum(0, three, 3), (3u << 30) | 0x0204u);
}

// Tries each lag from -maxLag to maxLag - 1 and returns the one with the largest sum of products.
// The comparison is strict, so the lowest lag wins a tie. With an empty signal each sum is 0, and
// the result is -maxLag.
std::int32_t bruteDelay(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b,
                        int maxLag) {
  const long n = long(std::min(a.size(), b.size()));
  int lo = -maxLag, hi = maxLag - 1;
  if (maxLag < 1) lo = hi = 0;
  // A lag whose sum does not exceed this floor is never chosen; if none does, the answer stays 0.
  std::int32_t best = -9999999, lag = 0;
  for (long d = lo; d <= hi; ++d) {
    // Summing in unsigned arithmetic lets large samples wrap modulo 2^32, where signed overflow
    // would be undefined. The total is read as signed only for the comparison.
    std::uint32_t s = 0;
    for (long i = 0; i + std::labs(d) < n; ++i)
      s += d < 0 ? std::uint32_t(a[i]) * std::uint32_t(b[i - d])
                 : std::uint32_t(a[i + d]) * std::uint32_t(b[i]);
    if (std::int32_t(s) > best) {
      best = std::int32_t(s);
      lag = std::int32_t(d);
    }
  }
  return lag;
}

TEST(QvbMath, CrossCorrelationDelay) {
  std::mt19937 rng(5);
  std::vector<std::int32_t> a(40);
  for (auto& v : a) v = std::int32_t(rng() % 2001) - 1000;
  std::vector<std::int32_t> lagged(40, 0);
  for (int i = 2; i < 40; ++i) lagged[i] = a[i - 2];
  const qvbmath_signal sa{40, a.data()}, sl{40, lagged.data()};
  EXPECT_EQ(qvbmath_crossCorrelationDelay(&sa, &sa, 4), 0);
  // lagged[i + 2] equals a[i], and a negative lag d pairs a[i] with b[i - d], so the match lies at
  // d = -2.
  EXPECT_EQ(qvbmath_crossCorrelationDelay(&sa, &sl, 4), -2);
  // b shorter than a: only b's samples are read (ASan watches), maxLag far
  // beyond both, large samples that wrap
  std::vector<std::int32_t> big(25);
  for (auto& v : big) v = std::int32_t(rng());
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t na = rng() % 30, nb = rng() % 30;
    std::vector<std::int32_t> x(big.begin(), big.begin() + std::min<std::size_t>(na, 25));
    std::vector<std::int32_t> y(a.begin(), a.begin() + nb);
    // Gives -3 to 36: values below 1, where only lag 0 is tried, and values beyond the longest
    // signal of 29 samples.
    const int maxLag = int(rng() % 40) - 3;
    const qvbmath_signal px{std::int32_t(x.size()), x.data()}, py{std::int32_t(y.size()), y.data()};
    ASSERT_EQ(qvbmath_crossCorrelationDelay(&px, &py, maxLag), bruteDelay(x, y, maxLag))
        << x.size() << " " << y.size() << " " << maxLag;
  }
  const qvbmath_signal one{1, a.data()};
  // Brute force over the whole range would take about 2^32 steps. A limit of 50 serves as well for
  // a nonzero sample: lags without overlap sum to 0, while lag 0 gives its square.
  EXPECT_EQ(qvbmath_crossCorrelationDelay(&one, &one, INT32_MAX), bruteDelay({a[0]}, {a[0]}, 50));
}

TEST(QvbMath, FixedPointReciprocal) {
  // Both columns are raw 16.16. 3.0 gives 65536 / 3 = 21845.33, cut to 21845, and 1/16 gives 16.0.
  struct Case {
    std::int32_t x, want;
  } const cases[] = {
      {3 << 16, 21845}, {0x18000, 43690}, {2 << 16, 0x8000}, {0x1000, 16 << 16}, {0x10000, 0x10000},
  };
  for (const auto& c : cases) EXPECT_EQ(qvbmath_ixOneOver(c.x), c.want) << c.x;
  for (std::int32_t x = 0x100; x < (1 << 24); x += 997) {
    const double want = kQ16 / (x / kQ16);
    // three factors of the series leave a relative error below d^8 <= 1/256
    ASSERT_NEAR(qvbmath_ixOneOver(x), want, want / 256 + 2) << x;
  }
  EXPECT_EQ(qvbmath_ixOneOver(0), INT32_MAX);
}

TEST(QvbMath, FixedPointExpLnPowAgreeWithLibm) {
  EXPECT_EQ(qvbmath_ixExp(0), 0x10000);
  for (std::int32_t x = -20 << 16; x < (10 << 16) + 0x6000; x += 331) {
    const double want = std::exp(x / kQ16) * kQ16;
    ASSERT_NEAR(qvbmath_ixExp(x), want, want / 1024 + 2) << x / kQ16;
  }
  EXPECT_EQ(qvbmath_ixExp(-21 << 16), 0);  // k below -30
  // The step grows with x, so the samples are spread about evenly on a logarithmic scale. The
  // counter is 64 bits wide because the last step goes past INT32_MAX.
  for (std::int64_t x = 16; x <= INT32_MAX; x += 1 + x / 512) {
    const double want = std::log(double(x) / kQ16) * kQ16;
    ASSERT_NEAR(qvbmath_ixLn(std::int32_t(x)), want, 24) << x;
  }
  EXPECT_EQ(qvbmath_ixLn(0), INT32_MIN);
  for (std::int32_t x : {0x4000, 0x8000, 0x10000, 0x18000, 0x30000, 0x70000}) {
    for (std::int32_t y : {-0x20000, -0x8000, 0x4000, 0x10000, 0x1C000, 0x30000}) {
      const double want = std::pow(x / kQ16, y / kQ16) * kQ16;
      if (want > 30000 * kQ16) continue;
      EXPECT_NEAR(qvbmath_ixPow(x, y), want, want / 256 + 4) << x << " " << y;
    }
    EXPECT_EQ(qvbmath_ixPow(x, 0), 0x10000);
  }
  EXPECT_EQ(qvbmath_ixPow(0, 0x10000), 0);
  // A zero exponent takes precedence over a zero base, as in libm's pow.
  EXPECT_EQ(qvbmath_ixPow(0, 0), 0x10000);
}

TEST(QvbMath, BiasAndGainAtOneHalfAreNearIdentity) {
  for (std::int32_t t = 0x100; t < 0x10000; t += 0x333) {
    // The varying sample is the second argument of ixBias but the first of ixGain.
    EXPECT_NEAR(qvbmath_ixBias(0x8000, t), t, 48) << t;
    EXPECT_NEAR(qvbmath_ixGain(t, 0x8000, 0x8000), t, 64) << t;
  }
  // a bias of 0.25 squares t: 0.5 -> 0.25; a gain of 0.25 flattens the curve
  EXPECT_NEAR(qvbmath_ixBias(0x4000, 0x8000), 0x4000, 64);
  const double g = qvbmath_ixGain(0x4000, 0x4000, 0x8000) / kQ16;
  EXPECT_GT(g, 0.25);
  EXPECT_LT(g, 0.5);
}

// Inputs far outside the documented ranges must stay defined (UBSan).
TEST(QvbMath, ExtremeInputsAreDefined) {
  // INT32_MIN has no positive counterpart, so a plain negation of it would overflow; 1 and 2 are
  // the smallest steps above zero. The results are discarded, as only the execution matters.
  for (std::int32_t x : {INT32_MIN, INT32_MIN + 1, -1, 1, 2, 0x7FFF0000, INT32_MAX}) {
    (void)qvbmath_ixExp(x);
    (void)qvbmath_ixLn(x);
    (void)qvbmath_ixOneOver(x);
    (void)qvbmath_ixPow(x, INT32_MAX);
    (void)qvbmath_ixPow(INT32_MAX, x);
    (void)qvbmath_ixBias(x, x);
    (void)qvbmath_ixGain(x, x, x);
    (void)qvbmath_ixGain(x, INT32_MIN, 0x10000);
  }
  SUCCEED();
}

}  // namespace
