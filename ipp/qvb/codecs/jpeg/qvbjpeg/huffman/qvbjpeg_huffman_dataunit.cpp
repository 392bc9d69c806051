// Data-unit decoding and AC coefficient skipping: the innermost loops of
// every JPEG decode, and the whole-unit scanner of the random-access index
// (DC difference and end position of each unit of an MCU in one bit state).
//
// The common AC coefficient costs one fastAc read, one shift and one store
// (code and magnitude folded into the table entry); skipping resolves a
// 12-bit window of codes per read. The bit state lives in locals for the
// whole unit, in a machine-word accumulator refilled several bytes at a
// time, and goes back to the reader (whose word holds at most 32 bits) at
// the end, handing back the whole bytes it did not need. What is hard: the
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

// The bit state of the two hot loops: a machine-word accumulator (64 bits
// on 64-bit hosts, 32 on 32-bit ARM) refilled 4 (or 2) bytes at a time when
// none of them is 0xFF. The reader's 32-bit word can hold at most 32
// unread bits, so store() hands back whole bytes above 32 (index steps back
// over them, and over the stuffed byte after each 0xFF among them).
using Acc = std::uintptr_t;
constexpr std::int32_t kAccBits = std::int32_t(8 * sizeof(Acc));
constexpr std::int32_t kChunkBits = kAccBits / 2;  // bits added by one refill
constexpr std::int32_t kRefillAt = kAccBits - kChunkBits;

template <bool kChecked>
struct FastBits : qv::huff::BitWindow<Acc> {
  using BitWindow::BitWindow;

  void store(inputStream* r) {
    while (count > 32) {
      const std::uint32_t b = std::uint32_t(word) & 255u;
      word >>= 8;
      count -= 8;
      index -= 1u + (std::uint32_t(b == 0xFFu) & stuff);
    }
    r->index = index;
    r->word = std::uint32_t(word);
    r->count = std::uint32_t(count);
  }

  inline void load() { BitWindow::template load<kChecked>(); }

  // Precondition: count <= kRefillAt. Afterwards count > kRefillAt.
  inline void refill() {
    if constexpr (!kChecked) {
      std::uint32_t x;
      if constexpr (kChunkBits == 32) {
        std::memcpy(&x, data + index, 4);
        x = __builtin_bswap32(x);
        const bool hasFF = ((~x - 0x01010101u) & x & 0x80808080u) != 0;
        if (!(hasFF && stuff)) {
          word = (word << kChunkBits) | x;
          count += kChunkBits;
          index += 4;
          return;
        }
      } else {
        x = std::uint32_t(data[index]) << 8 | data[index + 1];
        const bool hasFF = (((~x & 0xFFFFu) - 0x0101u) & x & 0x8080u) != 0;
        if (!(hasFF && stuff)) {
          word = (word << kChunkBits) | x;
          count += kChunkBits;
          index += 2;
          return;
        }
      }
    }
    do load();
    while (count <= kRefillAt);
  }

  // At least n readable bits (n <= 25).
  inline void ensure(std::int32_t n) {
    while (count < n) load();
  }
};

// A code longer than 8 bits, as huffman_continueFastDecodeSymbol resolves
// it: symbol 0 and nothing consumed when no code matches.
template <bool kChecked>
inline std::uint32_t longSymbol(const HuffmanDecoder* dec, FastBits<kChecked>& s) {
  s.ensure(16);
  const std::uint32_t w = s.peek(16);
  for (std::int32_t L = 9;; ++L) {
    const std::uint32_t k = std::uint32_t(std::int32_t(w >> (16 - L)) - std::int32_t(dec->indexOffset[L]));
    if (k >= dec->tableSize) return 0;
    if (dec->lengthOfIndex[k] == L || L == 16) {
      s.count -= L;
      return dec->symbols[k];
    }
  }
}

template <bool kChecked>
std::uint32_t decodeAc32(const QvbJpegDataUnitRecord* unit, std::int32_t* __restrict coef, std::uint32_t count) {
  inputStream* const reader = unit->reader;
  const HuffmanDecoder* const ac = unit->ac;
  const std::uint32_t* const fastAc = ac->fastAc;
  const std::uint8_t* const dz = deZigzagOrder;
  FastBits<kChecked> s(reader);
  std::uint32_t k = 1;
  while (k < count) {
    if (s.count <= kRefillAt) s.refill();
    const std::uint32_t e = fastAc[s.peek(8)];
    const std::int32_t value = std::int32_t(e) >> 16;
    if (__builtin_expect(value != 0, 1)) {  // code and magnitude in 8 bits
      s.count -= std::int32_t((e >> 8) & 255u);
      k += (e >> 4) & 15u;
      coef[dz[k]] = value;
      ++k;
      continue;
    }
    std::uint32_t sym = e & 255u;
    const std::int32_t L = std::int32_t((e >> 8) & 255u);
    if (L > 8) {  // code longer than 8 bits
      sym = longSymbol(ac, s);
    } else {
      s.count -= L;
    }
    const std::uint32_t size = sym & 15u;
    if (size == 0) {
      if (sym != 0xF0u) {  // end of block
        s.store(reader);
        return 64;
      }
      k += 16;
      continue;
    }
    s.ensure(std::int32_t(size));
    const std::uint32_t v = s.peek(std::int32_t(size));
    s.count -= std::int32_t(size);
    k += sym >> 4;
    coef[dz[k]] = extendSign(v, size);
    ++k;
  }
  s.store(reader);
  return k;
}

template <bool kChecked>
inline void skipAcsIn(FastBits<kChecked>& s, const HuffmanDecoder* ac, std::uint32_t n) {
  const std::uint16_t* const skip = ac->skip;
  const HuffmanOverflowEntry* const overflow = ac->overflow;
  const std::uint32_t base = ac->overflowBase;
  std::int32_t r = -std::int32_t(n);
  while (r < 0) {
    if (s.count < 16) {
      s.refill();
      while (s.count < 16) s.load();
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
  while (s.count < 0) s.load();
}

template <bool kChecked>
void skipAcs(const HuffmanDecoder* ac, inputStream* reader, std::uint32_t n) {
  FastBits<kChecked> s(reader);
  skipAcsIn(s, ac, n);
  s.store(reader);
}

// The raw bit position of the next unread bit, as
// qvbjpeg_huffmanUltraFastGetBitOffset gives it for the stored state: the
// bytes store() would hand back step the index back by two for each 0xFF
// (stuffing on), which is the same as counting the 0xFF bytes among all the
// bytes of the accumulator that hold unread bits. Needs count >= 0.
template <bool kChecked>
inline std::uint32_t rawPosition(const FastBits<kChecked>& s) {
  const std::uint32_t bytes = std::uint32_t(s.count + 7) >> 3;
  const Acc mask = bytes >= sizeof(Acc) ? ~Acc(0) : (Acc(1) << (8 * bytes)) - 1;
  const Acc v = s.word & mask;
  constexpr Acc kOnes = ~Acc(0) / 255u, kHigh = kOnes << 7;
  std::uint32_t offset = s.index * 8u - std::uint32_t(s.count);
  if ((~v - kOnes) & v & kHigh) {  // some byte of v may be 0xFF
    for (std::uint32_t b = 0; b < bytes; ++b)
      if (((v >> (8 * b)) & 0xFFu) == 0xFFu) offset -= 8;
  }
  return offset;
}

template <bool kChecked>
inline void scanUnit(FastBits<kChecked>& s, inputStream* reader, const QvbJpegDataUnitRecord* unit,
                     std::int32_t* diff, std::uint32_t* end) {
  const HuffmanDecoder* const dc = unit->dc;
  if (s.count <= kRefillAt) s.refill();
  const std::int32_t e = dc->fastDc[s.peek(9)];
  if (e != 0) {
    s.count -= e & 15;
    *diff = e >> 4;
  } else {  // a long code or magnitude: the general decoder on the reader
    s.store(reader);
    *diff = huffman_decodeDC(dc, reader);
    s = FastBits<kChecked>(reader);
  }
  skipAcsIn(s, unit->ac, 63);
  *end = rawPosition(s);
}

// Unchecked loads while a unit's worst case remains readable, checked ones
// (the same state under the other load flavour) for the units after that.
void scanUnitsIn(inputStream* reader, const QvbJpegDataUnitRecord* const* units, std::uint32_t n,
                 std::int32_t* diffs, std::uint32_t* ends) {
  FastBits<false> s(reader);
  std::uint32_t u = 0;
  for (; u < n && std::uint64_t(s.index) + QVBJPEG_UNIT_SLACK <= reader->limit; ++u)
    scanUnit(s, reader, units[u], diffs + u, ends + u);
  if (u == n) {
    s.store(reader);
    return;
  }
  FastBits<true> c(reader);
  static_cast<qv::huff::BitWindow<Acc>&>(c) = s;
  for (; u < n; ++u) scanUnit(c, reader, units[u], diffs + u, ends + u);
  c.store(reader);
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

namespace {
// Sixteen 16-byte stores: cheaper than a string-store memset for one block.
typedef std::int32_t ClearLanes __attribute__((vector_size(16), may_alias, aligned(4)));
inline void clearBlock(std::int32_t* coef) {
  ClearLanes* p = reinterpret_cast<ClearLanes*>(coef);
  const ClearLanes zero = {0, 0, 0, 0};
  // Written out: a loop here would be turned back into memset.
  p[0] = zero, p[1] = zero, p[2] = zero, p[3] = zero, p[4] = zero, p[5] = zero, p[6] = zero, p[7] = zero;
  p[8] = zero, p[9] = zero, p[10] = zero, p[11] = zero, p[12] = zero, p[13] = zero, p[14] = zero, p[15] = zero;
}
}  // namespace

uint32_t qvbjpeg_huffmanDecodeDataUnit32(const QvbJpegDataUnitRecord* unit, int32_t coef[64], void* unused,
                                         uint32_t count) {
  clearBlock(coef);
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

bool qv::huff::scanUnits(inputStream* reader, const QvbJpegDataUnitRecord* const* units, std::uint32_t n,
                         std::int32_t* diffs, std::uint32_t* ends) {
  if (!reader->stuffing) return false;
  scanUnitsIn(reader, units, n, diffs, ends);
  return true;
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
