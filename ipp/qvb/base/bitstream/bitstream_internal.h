// Internals shared by the bit reader and the bit writer (not exported).
#ifndef BITSTREAM_INTERNAL_H
#define BITSTREAM_INTERNAL_H

#include <bit>
#include <cstdint>

#include "qvb/base/bitstream/inputstream.h"

namespace qv::bits {

// Bits to subtract from index * 8 - count for the 0xFF bytes among the
// bytes of the word that still hold unread bits (their stuffed byte is
// already behind the index).
std::uint32_t stuffedBits(std::uint32_t word, std::uint32_t count, bool stuffing);

constexpr std::uint32_t fromBigEndian(std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
  return v;
}

// Loads one byte into the reader's word: zeros beyond the readable data,
// the byte after 0xFF skipped when stuffing is on.
inline void loadByte(inputStream* r) {
  const std::uint8_t b = r->index < r->limit ? r->data[r->index] : 0;
  r->index += (b == 0xFF && r->stuffing) ? 2 : 1;
  r->word = (r->word << 8) | b;
  r->count += 8;
}

// Raw bit position of the reader's next unread bit within its current data
// (stuffed bytes counted); negative only for a reader not yet primed.
inline std::int64_t rawBitIndex(const inputStream* r) {
  return std::int64_t(r->index) * 8 - r->count - stuffedBits(r->word, r->count, r->stuffing != 0);
}

}  // namespace qv::bits

#endif
