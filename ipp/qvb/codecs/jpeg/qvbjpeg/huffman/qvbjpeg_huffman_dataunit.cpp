// Data-unit decoding and AC coefficient skipping: the innermost loops of
// every JPEG decode.
//
// The common AC coefficient costs one fastAc read, one shift and one store
// (code and magnitude folded into the table entry); skipping resolves a
// 12-bit window of codes per read. The bit state lives in locals and goes
// back to the reader only around calls and at the end. What is hard: the
// loops read without bound checks, which is only sound while a data unit's
// worst case (QVBJPEG_UNIT_SLACK bytes) remains readable; each routine
// checks that once and otherwise runs the same code with checked loads that
// feed zeros. Runs may carry the zigzag position past 63: the 80-entry
// zigzag tables keep such writes inside the block. Size-0 symbols other
// than 0xF0 end the block, as the other decoders of JPEG data do.
#include <cstdint>
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/huffman/huffman_bits.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_seek.h"

using qv::huff::BitState;
using qv::huff::extendSign;

namespace {

constexpr std::uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                       12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                       35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                       58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct Zig {
  std::uint8_t de[80];
  std::uint8_t zz[80];
};
constexpr Zig makeZig() {
  Zig z{};
  for (int i = 0; i < 64; ++i) {
    z.de[i] = kNatural[i];
    z.zz[kNatural[i]] = std::uint8_t(i);
  }
  for (int i = 64; i < 72; ++i) z.de[i] = z.zz[i] = 63;
  for (int i = 72; i < 80; ++i) z.de[i] = z.zz[i] = 0;
  return z;
}
constexpr Zig kZig = makeZig();

template <bool kChecked>
inline void fillAbove(BitState& s, std::int32_t n) {
  while (s.count <= n) s.load<kChecked>();
}

template <bool kChecked>
std::uint32_t decodeAc32(const QvbJpegDataUnitRecord* unit, std::int32_t* __restrict coef, std::uint32_t count) {
  inputStream* const reader = unit->reader;
  const HuffmanDecoder* const ac = unit->ac;
  const std::uint32_t* const fastAc = ac->fastAc;
  const std::uint8_t* const dz = deZigzagOrder;
  BitState s(reader);
  std::uint32_t k = 1;
  while (k < count) {
    if (s.count <= 23) s.load<kChecked>();
    const std::uint32_t e = fastAc[s.peek(8)];
    const std::int32_t value = std::int32_t(e) >> 16;
    if (value != 0) {  // code and magnitude in 8 bits
      s.count -= std::int32_t((e >> 8) & 255u);
      k += (e >> 4) & 15u;
      coef[dz[k]] = value;
      ++k;
      continue;
    }
    const std::uint32_t sym = e & 255u;
    const std::int32_t L = std::int32_t((e >> 8) & 255u);
    if (sym == 0) {  // end of block
      s.count -= L;
      s.store(reader);
      return 64;
    }
    fillAbove<kChecked>(s, 24);
    if (L > 8) {  // code longer than 8 bits
      s.store(reader);
      const std::uint32_t t = huffman_continueFastDecodeSymbol(ac, reader);
      s = BitState(reader);
      const std::uint32_t size = t & 15u;
      if (size == 0) {
        if (t != 0xF0u) {
          s.store(reader);
          return 64;
        }
        k += 16;
        continue;
      }
      fillAbove<kChecked>(s, 15);
      const std::uint32_t v = s.peek(std::int32_t(size));
      s.count -= std::int32_t(size);
      k += t >> 4;
      coef[dz[k]] = extendSign(v, size);
      ++k;
      continue;
    }
    const std::uint32_t size = sym & 15u;
    if (size == 0) {
      s.count -= L;
      if (sym != 0xF0u) {
        s.store(reader);
        return 64;
      }
      k += 16;
      continue;
    }
    const std::int32_t total = L + std::int32_t(size);
    const std::uint32_t v = (s.word >> (s.count - total)) & bitsMask[size];
    s.count -= total;
    k += sym >> 4;
    coef[dz[k]] = extendSign(v, size);
    ++k;
  }
  s.store(reader);
  return k;
}

template <bool kChecked>
void skipAcs(const HuffmanDecoder* ac, inputStream* reader, std::uint32_t n) {
  BitState s(reader);
  const std::uint16_t* const skip = ac->skip;
  const HuffmanOverflowEntry* const overflow = ac->overflow;
  const std::uint32_t base = ac->overflowBase;
  std::int32_t r = -std::int32_t(n);
  while (r < 0) {
    if (s.count < 16) {
      s.load<kChecked>();
      s.load<kChecked>();
      while (s.count < 16) s.load<kChecked>();
    }
    const std::uint32_t e = skip[s.peek(12)];
    const std::int32_t positions = std::int32_t(e >> 8);
    r += positions;
    if (r < 0 && e != 0) {  // the whole window lies inside the n positions
      s.count -= std::int32_t(e & 255u);
      continue;
    }
    if (positions >= 64 && r <= 63 && e != 0x8000u) {  // ends with an end of block in range
      s.count -= std::int32_t(e & 255u);
      break;
    }
    // Runs past the n positions, or nothing resolved: one symbol at a time.
    r -= positions;
    const std::uint32_t w = s.peek(16);
    const std::uint32_t index = (w >> 8) > (base >> 8) ? w - base : w >> 8;
    const HuffmanOverflowEntry o = overflow[index];
    s.count -= o.bits;
    r += o.positions;
  }
  while (s.count < 0) s.load<kChecked>();
  s.store(reader);
}

template <bool kChecked>
void decodeUnit16(const QvbJpegDataUnitRecord* unit, std::int16_t* coef, std::uint32_t count) {
  inputStream* const reader = unit->reader;
  BitState s(reader);
  // DC: category code, magnitude bits dropped.
  if (s.count < 8) fillAbove<kChecked>(s, 8);
  std::uint32_t t = unit->dc->lookup8[s.peek(8)];
  std::uint32_t category;
  if ((t >> 8) == 9) {
    s.store(reader);
    category = huffman_continueFastDecodeSymbol(unit->dc, reader);
    s = BitState(reader);
  } else {
    s.count -= std::int32_t(t >> 8);
    category = t & 255u;
  }
  category &= 31u;
  if (category) {
    fillAbove<kChecked>(s, std::int32_t(category) - 1 < 24 ? std::int32_t(category) - 1 : 23);
    s.count -= std::int32_t(category);
    while (s.count < 0) s.load<kChecked>();
  }
  const HuffmanDecoder* const ac = unit->ac;
  std::uint32_t k = 1;
  while (k < count) {
    if (s.count < 8) fillAbove<kChecked>(s, 8);
    t = ac->lookup8[s.peek(8)];
    std::uint32_t sym;
    if ((t >> 8) == 9) {
      s.store(reader);
      sym = huffman_continueFastDecodeSymbol(ac, reader);
      s = BitState(reader);
    } else {
      s.count -= std::int32_t(t >> 8);
      sym = t & 255u;
    }
    const std::uint32_t size = sym & 15u;
    if (size == 0) {
      if (sym != 0xF0u) break;
      k += 16;
      continue;
    }
    if (s.count < std::int32_t(size)) fillAbove<kChecked>(s, std::int32_t(size));
    const std::uint32_t v = s.peek(std::int32_t(size));
    s.count -= std::int32_t(size);
    k += sym >> 4;
    coef[deZigzagOrder[k]] = std::int16_t(extendSign(v, size));
    ++k;
  }
  s.store(reader);
}

}  // namespace

const uint8_t deZigzagOrder[80] = {
#define Z(i) kZig.de[i], kZig.de[i + 1], kZig.de[i + 2], kZig.de[i + 3], kZig.de[i + 4], kZig.de[i + 5], \
             kZig.de[i + 6], kZig.de[i + 7]
    Z(0), Z(8), Z(16), Z(24), Z(32), Z(40), Z(48), Z(56), Z(64), Z(72)
#undef Z
};
const uint8_t zigzagOrder[80] = {
#define Z(i) kZig.zz[i], kZig.zz[i + 1], kZig.zz[i + 2], kZig.zz[i + 3], kZig.zz[i + 4], kZig.zz[i + 5], \
             kZig.zz[i + 6], kZig.zz[i + 7]
    Z(0), Z(8), Z(16), Z(24), Z(32), Z(40), Z(48), Z(56), Z(64), Z(72)
#undef Z
};

uint32_t qvbjpeg_huffmanDecodeDataUnit32(const QvbJpegDataUnitRecord* unit, int32_t coef[64], void* unused,
                                         uint32_t count) {
  std::memset(coef, 0, 64 * sizeof(int32_t));
  if (count > 64) count = 64;
  if (count <= 1) return count;
  return qv::huff::hasUnitSlack(unit->reader) ? decodeAc32<false>(unit, coef, count)
                                              : decodeAc32<true>(unit, coef, count);
}

void huffman_SkipACs(const HuffmanDecoder* ac, inputStream* reader, uint32_t n) {
  if (n == 0) return;
  if (n > 64) n = 64;
  if (qv::huff::hasUnitSlack(reader))
    skipAcs<false>(ac, reader, n);
  else
    skipAcs<true>(ac, reader, n);
}

uint32_t qvbjpeg_huffmanDecodeDataUnit(const QvbJpegDataUnitRecord* unit, int16_t coef[64], uint32_t count,
                                       uint32_t lengthBits, int32_t dcValue) {
  std::memset(coef, 0, 64 * sizeof(int16_t));
  if (count > 64) count = 64;
  inputStream* const reader = unit->reader;
  const std::uint32_t start = qvbjpeg_huffmanUltraFastGetBitOffset(reader->index, reader->word, reader->count);
  if (qv::huff::hasUnitSlack(reader))
    decodeUnit16<false>(unit, coef, count);
  else
    decodeUnit16<true>(unit, coef, count);
  coef[0] = std::int16_t(dcValue);
  return lojpeg_seekToNextDataUnit(unit, start, lengthBits);
}
