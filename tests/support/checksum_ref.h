// A byte-wise Adler-32 reference for the checksum tests: the definition
// with a modulo after every byte, slow and obviously right; zlib confirms
// it on every build.
#ifndef QV_TESTS_CHECKSUM_REF_H
#define QV_TESTS_CHECKSUM_REF_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace qvtest {

inline std::uint32_t adlerReference(const std::uint8_t* p, std::size_t n) {
  std::uint32_t a = 1, b = 0;
  for (std::size_t i = 0; i < n; ++i) {
    a = (a + p[i]) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t r = (b << 16) | a;
  EXPECT_EQ(r, std::uint32_t(adler32(1, p, uInt(n))));
  return r;
}

}  // namespace qvtest

#endif
