// Adler-32 core shared by the checksum entry points of qvbmath and util
// (internal, C++ only). The sums are kept in 32-bit words and reduced lazily:
// after at most kAdlerRun bytes they are folded with 2^16 = 15 (mod 65521).
// Two folds bring any 32-bit word below 65761, and from there kAdlerRun bytes
// of 0xFF cannot overflow B (65760 + 5550 * 65760 + 255 * 5550 * 5551 / 2 <
// 2^32), so every caller can carry folded sums across calls safely.
#ifndef QVBADLER32_H
#define QVBADLER32_H

#include <cstddef>
#include <cstdint>

namespace qv::adler {

inline constexpr std::uint32_t kMod = 65521;
inline constexpr std::uint32_t kRun = 5550;

constexpr std::uint32_t fold(std::uint32_t x) { return (x >> 16) * 15u + (x & 0xFFFFu); }
// Any word folded twice is below 65761, i.e. below 2 * kMod.
constexpr std::uint32_t fold2(std::uint32_t x) { return fold(fold(x)); }
constexpr std::uint32_t reduce(std::uint32_t x) {
  x = fold2(x);
  return x >= kMod ? x - kMod : x;
}

// Adds n bytes to the sums without folding: n must stay within kRun of the
// last fold. Eight bytes per step: B gains 8A plus the bytes weighted 8..1.
inline void addRun(std::uint32_t& aIo, std::uint32_t& bIo, const std::uint8_t* __restrict p,
                   std::size_t n) {
  std::uint32_t a = aIo, b = bIo;
  while (n >= 8) {
    b += 8u * a + 8u * p[0] + 7u * p[1] + 6u * p[2] + 5u * p[3] + 4u * p[4] + 3u * p[5] +
         2u * p[6] + p[7];
    a += std::uint32_t(p[0]) + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
    p += 8;
    n -= 8;
  }
  while (n--) {
    a += *p++;
    b += a;
  }
  aIo = a;
  bIo = b;
}

// The standard Adler-32 of `adler` continued over n bytes.
inline std::uint32_t update(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = fold2(adler & 0xFFFFu), b = fold2(adler >> 16);
  while (n > 0) {
    const std::size_t k = n < kRun ? n : kRun;
    addRun(a, b, p, k);
    a = fold2(a);
    b = fold2(b);
    p += k;
    n -= k;
  }
  return (reduce(b) << 16) | reduce(a);
}

}  // namespace qv::adler

#endif
