// Shared by the bit reader and writer tests: an independent unstuffer (the
// reference for every bit and raw position), the entropy-coded segment of a
// JPEG file, and a decoder-style bit pull.
#ifndef QV_TESTS_BITS_UTIL_H
#define QV_TESTS_BITS_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvb/base/bitstream/inputstream.h"
#include "support/paths.h"

namespace bitstest {

// The data bytes as the reader sees them: the byte after every 0xFF is
// skipped (a stuffed 0x00, or a marker code). rawPos[k] is the offset of data
// byte k in the stuffed input; `marker[k]` tells that the skipped byte after
// it was not 0x00. Past the input, zero bytes at consecutive raw offsets.
struct Reference {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> rawPos;
  std::vector<std::uint8_t> marker;  // the skipped byte (0 for stuffing)
  std::uint32_t rawEnd = 0;          // raw offset just after the last data byte

  explicit Reference(const std::vector<std::uint8_t>& in, std::uint32_t zeroBytes = 8) {
    std::uint32_t i = 0;
    while (i < in.size()) {
      bytes.push_back(in[i]);
      rawPos.push_back(i);
      const bool ff = in[i] == 0xFF;
      marker.push_back(ff && i + 1 < in.size() ? in[i + 1] : 0);
      i += ff ? 2 : 1;
    }
    rawEnd = i;
    for (std::uint32_t k = 0; k < zeroBytes; ++k) {
      bytes.push_back(0);
      rawPos.push_back(rawEnd + k);
      marker.push_back(0);
    }
  }
  std::uint32_t bitCount() const { return std::uint32_t(bytes.size() * 8); }
  int bit(std::uint32_t j) const { return (bytes[j / 8] >> (7 - j % 8)) & 1; }
  std::uint32_t rawBit(std::uint32_t j) const { return rawPos[j / 8] * 8 + j % 8; }
};

// Pulls one bit the way the decoders do: refill the word to at least 25 bits
// when it runs low, reading data[index] with no bound check other than
// `readable` (bytes valid from data; beyond, the test loads zeros).
inline int pullBit(inputStream* r, std::uint64_t readable) {
  if (r->count < 16) {
    while (r->count < 25) {
      const std::uint8_t b = r->index < readable ? r->data[r->index] : 0;
      r->index += (b == 0xFF && r->stuffing) ? 2 : 1;
      r->word = (r->word << 8) | b;
      r->count += 8;
    }
  }
  --r->count;
  return int((r->word >> r->count) & 1u);
}

// The entropy-coded data of the first scan: from after the SOS segment up to
// the first marker that is neither stuffing nor a restart (EOI as a rule).
// (Kept out of line: GCC 12 misreads the inlined copy as a bad free.)
__attribute__((noinline)) inline std::vector<std::uint8_t> entropySegment(const std::vector<std::uint8_t>& jpeg,
                                                std::size_t* start = nullptr,
                                                std::size_t* end = nullptr) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (jpeg[i] != 0xFF) return {};
    const std::uint8_t m = jpeg[i + 1];
    const std::size_t len = std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (m == 0xDA) {
      const std::size_t s = i + 2 + len;
      std::size_t e = s;
      while (e + 1 < jpeg.size() &&
             !(jpeg[e] == 0xFF && jpeg[e + 1] != 0 && (jpeg[e + 1] < 0xD0 || jpeg[e + 1] > 0xD7)))
        ++e;
      if (start) *start = s;
      if (end) *end = e;
      return std::vector<std::uint8_t>(jpeg.begin() + std::ptrdiff_t(s), jpeg.begin() + std::ptrdiff_t(e));
    }
    i += 2 + len;
  }
  return {};
}

inline const std::vector<std::string>& entropyFixtures() {
  static const std::vector<std::string> names = {
      "base420.jpg",       "base444.jpg",       "grey.jpg",     "restart.jpg",
      "bits_q100_420.jpg", "bits_q100_rst.jpg", "bits_big.jpg", "bits_im444.jpg",
      "bits_im_grey.jpg"};
  return names;
}

}  // namespace bitstest

#endif
