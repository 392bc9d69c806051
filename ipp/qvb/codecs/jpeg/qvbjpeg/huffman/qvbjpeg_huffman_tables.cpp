// Huffman decoding tables and the symbol decoders outside the hot loops.
//
// One DHT table becomes a HuffmanDecoder: 8-bit lookups for codes of at most
// 8 bits (with the AC coefficient folded in when code and magnitude fit),
// a 9-bit DC table with the difference folded in, a 12-bit skip table that
// resolves several AC symbols per read, and a 16-bit overflow table that
// resolves any single AC code with its magnitude length. What is hard: the
// layouts are read directly by other modules, the builder is exported and
// fed from files, so it validates what its fills rely on (counts, Kraft,
// DC symbols below 16, at least one short AC code for the overflow layout),
// and bit-serial decoding of corrupt data must stay inside the tables.
#include <cstdint>
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/huffman/huffman_bits.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

using qv::huff::BitState;

namespace {

constexpr std::uint16_t kLookupLong = 0x0900;  // lookup8: code longer than 8 bits or none
constexpr std::uint32_t kFastAcLong = 0x9FF;   // fastAc: consume 9, symbol 0xFF
constexpr HuffmanOverflowEntry kNoCode = {0, 65};

DRESULT createDecoder(HuffmanDecoder** out, const std::uint8_t* table, std::uint16_t tableSize) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!table) return QVB_E_BAD_ARG;
  std::uint32_t n = 0;
  for (int i = 0; i < 16; ++i) n += table[i];
  void* mem = nullptr;
  const DRESULT r = oslmem_allocReset(sizeof(HuffmanDecoder), &mem);
  if (r != QVB_OK || !mem) return QVB_E_NO_MEMORY;
  auto* dec = static_cast<HuffmanDecoder*>(mem);
  dec->tableSize = tableSize;
  dec->overflow = nullptr;
  const DRESULT b = huffman_buildDecoderTables(dec, table, table + 16, n & 0xFFFFu);
  if (b > 0) {
    huffman_destroyDecoder(dec);
    oslmem_free(dec);
    return b;
  }
  *out = dec;
  return QVB_OK;
}

// Bit-serial search from code length `first` with `code` holding the first
// (first - 1) bits read; `next` yields one bit at a time. Returns the symbol
// index, or -1 for an invalid code; *length receives the length examined.
template <typename NextBit>
int serialSearch(const HuffmanDecoder* dec, std::uint32_t code, int first, int last, NextBit next, int* length) {
  for (int L = first; L <= last; ++L) {
    code = (code << 1) | next();
    const std::uint32_t k = std::uint32_t(std::int32_t(code) - std::int32_t(dec->indexOffset[L]));
    *length = L;
    if (k >= dec->tableSize) return -1;
    if (dec->lengthOfIndex[k] == L) return int(k);
  }
  return -1;
}

inline void fillTo(BitState& s, std::int32_t atLeast) {
  while (s.count < atLeast) s.load<true>();
}

}  // namespace

DRESULT huffman_createDcDecoderHelper(HuffmanDecoder** out, const uint8_t* table) {
  return createDecoder(out, table, HUFFMAN_DC_TABLE_SIZE);
}

DRESULT huffman_createAcDecoderHelper(HuffmanDecoder** out, const uint8_t* table) {
  return createDecoder(out, table, HUFFMAN_AC_TABLE_SIZE);
}

DRESULT huffman_buildDecoderTables(HuffmanDecoder* dec, const uint8_t counts[16], const uint8_t* symbols,
                                   uint32_t n) {
  if (!dec || !counts || (n && !symbols)) return QVB_E_BAD_ARG;
  const std::uint32_t tableSize = dec->tableSize;
  const bool isAc = tableSize == HUFFMAN_AC_TABLE_SIZE;
  if (!isAc && tableSize != HUFFMAN_DC_TABLE_SIZE) return QVB_E_BAD_ARG;

  // What the fills below rely on.
  std::uint32_t total = 0, kraft = 0, prefixes = 0;
  for (int L = 1; L <= 16; ++L) {
    total += counts[L - 1];
    kraft += std::uint32_t(counts[L - 1]) << (16 - L);
    if (L <= 8) prefixes += std::uint32_t(counts[L - 1]) << (8 - L);
  }
  if (total != n || n == 0 || n > tableSize || kraft > 0x10000u) return QVB_E_CORRUPT;
  if (!isAc) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (symbols[i] >= HUFFMAN_DC_TABLE_SIZE) return QVB_E_CORRUPT;
  } else if (prefixes == 0) {
    return QVB_E_CORRUPT;  // the overflow layout needs one code of at most 8 bits
  }

  // 1-2: counts, symbols, lengths by symbol.
  dec->counts[0] = 0;
  std::memcpy(dec->counts + 1, counts, 16);
  std::memset(dec->symbols, 0, sizeof dec->symbols);
  std::memcpy(dec->symbols, symbols, n);
  std::memset(dec->lengthBySymbol, 0, sizeof dec->lengthBySymbol);
  std::uint32_t k = 0;
  for (int L = 1; L <= 16; ++L)
    for (int j = 0; j < dec->counts[L]; ++j) dec->lengthBySymbol[dec->symbols[k++]] = std::uint8_t(L);

  // 3-4: canonical first codes and index offsets.
  std::uint32_t nextCode[18] = {};
  std::uint32_t code = 0, shorter = 0;
  int maxLen = 0;
  dec->indexOffset[0] = 0;
  for (int L = 1; L <= 16; ++L) {
    nextCode[L] = code;
    dec->indexOffset[L] = std::uint16_t(code - shorter);
    code = (code + dec->counts[L]) << 1;
    shorter += dec->counts[L];
    if (dec->counts[L]) maxLen = L;
  }

  // 5: code length by symbol index.
  std::memset(dec->lengthOfIndex, 0, sizeof dec->lengthOfIndex);
  for (std::uint32_t s = 0; s < tableSize; ++s) {
    const int L = dec->lengthBySymbol[s];
    if (!L) continue;
    const std::uint32_t index = nextCode[L]++ - dec->indexOffset[L];
    dec->lengthOfIndex[index & 0xFFu] = std::uint16_t(L);
  }
  for (std::uint32_t i = n; i < tableSize; ++i) dec->lengthOfIndex[i] = std::uint16_t(maxLen + 1);

  // 6: 8-bit lookup.
  std::uint32_t pos = 0;
  k = 0;
  for (int L = 1; L <= 8; ++L)
    for (int j = 0; j < dec->counts[L]; ++j, ++k) {
      const std::uint16_t e = std::uint16_t((L << 8) | dec->symbols[k]);
      for (std::uint32_t c = 0; c < (1u << (8 - L)); ++c) dec->lookup8[pos++] = e;
    }
  while (pos < 256) dec->lookup8[pos++] = kLookupLong;

  if (isAc) {
    // 7a-b: overflow table.
    dec->overflowBase = std::uint16_t((prefixes - 1) << 8);
    const std::uint32_t entries = 0x10000u - dec->overflowBase;
    auto* of = static_cast<HuffmanOverflowEntry*>(oslmem_alloc(entries * sizeof(HuffmanOverflowEntry)));
    if (!of) return QVB_E_NO_MEMORY;
    dec->overflow = of;
    std::uint32_t o = 0;
    k = 0;
    for (int L = 1; L <= 16; ++L) {
      if (L == 9) {
        while (o < 256) of[o++] = kNoCode;
      }
      const int span = L <= 8 ? 8 - L : 16 - L;
      for (int j = 0; j < dec->counts[L]; ++j, ++k) {
        const std::uint32_t s = dec->symbols[k];
        const HuffmanOverflowEntry e = {std::uint8_t(L + (s & 15u)), std::uint8_t(qv::huff::positionsOf(s))};
        for (std::uint32_t c = 0; c < (1u << span); ++c) of[o++] = e;
      }
    }
    if (o < 256) o = 256;  // no long codes: the prefixes P..255 are filled below
    for (std::uint32_t i = prefixes; i < 256; ++i) of[i] = kNoCode;
    while (o < entries) of[o++] = kNoCode;

    // 7c: fast AC lookup with folded coefficient values.
    pos = 0;
    k = 0;
    for (int L = 1; L <= 8; ++L)
      for (int j = 0; j < dec->counts[L]; ++j, ++k) {
        const std::uint32_t s = dec->symbols[k];
        const std::uint32_t size = s & 15u;
        for (std::uint32_t c = 0; c < (1u << (8 - L)); ++c, ++pos) {
          if (size == 0 || std::uint32_t(L) + size > 8) {
            dec->fastAc[pos] = (std::uint32_t(L) << 8) | s;
          } else {
            const std::uint32_t v = (pos >> (8 - L - size)) & bitsMask[size];
            const std::int32_t value = qv::huff::extendSign(v, size);
            dec->fastAc[pos] = s | ((std::uint32_t(L) + size) << 8) | (std::uint32_t(value) << 16);
          }
        }
      }
    while (pos < 256) dec->fastAc[pos++] = kFastAcLong;
  } else {
    // 8: 9-bit DC lookup with the difference folded in.
    for (std::uint32_t x = 0; x < 512; ++x) {
      std::int32_t bit = 9;
      int L = 0;
      const int idx = serialSearch(
          dec, 0, 1, 8, [&] { return (x >> --bit) & 1u; }, &L);
      std::int16_t entry = 0;
      if (idx >= 0) {
        const std::uint32_t category = dec->symbols[idx];
        if (category < std::uint32_t(9 - L)) {
          std::int32_t v = 0;
          if (category) v = qv::huff::extendSign((x >> (9 - L - category)) & bitsMask[category], category);
          entry = std::int16_t(v * 16 + L + std::int32_t(category));
        }
      }
      dec->fastDc[x] = entry;
    }
  }
  return QVB_OK;
}

void huffman_destroyDecoder(HuffmanDecoder* dec) {
  if (!dec) return;
  oslmem_free(dec->overflow);
}

DRESULT huffman_createSkipTableFast(HuffmanDecoder* dec) {
  if (!dec || dec->tableSize != HUFFMAN_AC_TABLE_SIZE) return QVB_E_BAD_ARG;
  for (std::uint32_t x = 0; x < 4096; ++x) {
    std::uint32_t used = 0, positions = 0;
    for (;;) {
      // Decode the next code from bit 11 - used.
      std::uint32_t code = 0;
      int L = 0, found = -1;
      for (L = 1; used + std::uint32_t(L) <= 12; ++L) {
        code = (code << 1) | ((x >> (11 - used - std::uint32_t(L - 1))) & 1u);
        const std::uint32_t k = std::uint32_t(std::int32_t(code) - std::int32_t(dec->indexOffset[L]));
        if (k >= dec->tableSize) break;
        if (dec->lengthOfIndex[k] == L) {
          found = int(k);
          break;
        }
      }
      if (found < 0) break;
      const std::uint32_t s = dec->symbols[found];
      const std::uint32_t size = s & 15u;
      if (L > 16 || size > 10) break;
      const std::uint32_t p = qv::huff::positionsOf(s);
      positions += p;
      if (p == 64) {  // end of block
        used += std::uint32_t(L);
        break;
      }
      used += std::uint32_t(L) + (s == 0xF0u ? 0u : size);
      if (used > 11) break;
    }
    dec->skip[x] = std::uint16_t(positions ? (positions << 8) | used : 0x8000u | used);
  }
  return QVB_OK;
}

int32_t huffman_ensuresValidJpegCategoryAndCodeLength(const HuffmanDecoder* dec, uint32_t isAc) {
  if (!dec) return 0;
  const std::uint32_t mask = isAc ? 15u : 255u;
  const std::uint32_t limit = isAc ? 10u : 11u;
  for (std::uint32_t k = 0; k < dec->tableSize && k < 256; ++k)
    if ((dec->symbols[k] & mask) > limit) return 0;
  if (isAc) {
    if (!dec->overflow) return 0;
    const std::uint32_t entries = 0x10000u - dec->overflowBase;
    for (std::uint32_t i = 0; i < entries; ++i)
      if (dec->overflow[i].bits > limit + 16) return 0;
  } else {
    for (int i = 0; i < 256; ++i) {
      const std::uint32_t e = dec->lookup8[i];
      if ((e >> 8) > 16 || (e & mask) > limit) return 0;
    }
  }
  return 1;
}

uint8_t huffman_decodeSymbol(const HuffmanDecoder* dec, inputStream* reader) {
  BitState s(reader);
  if (s.count < 16) fillTo(s, 17);
  std::int32_t at = s.count;
  int L = 0;
  const int k = serialSearch(
      dec, 0, 1, 16, [&] { return (s.word >> --at) & 1u; }, &L);
  std::uint8_t symbol = 0;
  if (k >= 0) {
    s.count -= L;
    symbol = dec->symbols[k];
  }
  s.store(reader);
  return symbol;
}

uint8_t huffman_continueFastDecodeSymbol(const HuffmanDecoder* dec, inputStream* reader) {
  BitState s(reader);
  if (s.count < 16) fillTo(s, 17);
  const std::uint32_t w = s.peek(16);
  int L = 9;
  std::uint32_t k = 0;
  for (;; ++L) {
    k = std::uint32_t(std::int32_t(w >> (16 - L)) - std::int32_t(dec->indexOffset[L]));
    if (k >= dec->tableSize) {
      s.store(reader);
      return 0;
    }
    if (dec->lengthOfIndex[k] == L || L == 16) break;
  }
  s.count -= L;
  s.store(reader);
  return dec->symbols[k];
}

uint32_t huffman_peekBits(inputStream* reader, uint32_t n) {
  if (n > 24) n = 24;
  BitState s(reader);
  while (s.count <= std::int32_t(n)) s.load<true>();
  s.store(reader);
  return n ? s.peek(std::int32_t(n)) : 0u;
}

int32_t huffman_decodeDC(const HuffmanDecoder* dec, inputStream* reader) {
  BitState s(reader);
  if (s.count <= 8) fillTo(s, 10);
  const std::int32_t e = dec->fastDc[s.peek(9)];
  if (e != 0) {
    s.count -= e & 15;
    s.store(reader);
    return e >> 4;
  }
  const std::uint32_t t = dec->lookup8[s.peek(8)];
  std::uint32_t category;
  if ((t >> 8) != 9) {
    s.count -= std::int32_t(t >> 8);
    category = t & 255u;
  } else {
    std::uint32_t code = s.peek(8);
    s.count -= 8;
    if (s.count <= 8) fillTo(s, 9);
    int L = 0;
    const int k = serialSearch(
        dec, code, 9, 16,
        [&] {
          const std::uint32_t b = (s.word >> (s.count - 1)) & 1u;
          s.count -= 1;
          return b;
        },
        &L);
    if (k < 0) {
      s.store(reader);
      return 0;
    }
    category = dec->symbols[k];
  }
  if (category == 0) {
    s.store(reader);
    return 0;
  }
  if (category > 16) category = 16;
  if (s.count <= 16) fillTo(s, 17);
  const std::uint32_t v = s.peek(std::int32_t(category));
  s.count -= std::int32_t(category);
  s.store(reader);
  return qv::huff::extendSign(v, category);
}

uint32_t qvbjpeg_huffmanUltraFastGetBitOffset(uint32_t bytePos, uint32_t accumulator, uint32_t count) {
  std::uint32_t offset = bytePos * 8u - count;
  const std::uint32_t v = accumulator & bitOffsetMask[count > 32 ? 32 : count];
  if (v & 0x80808080u & (~v - 0x01010101u)) {
    for (int b = 0; b < 32; b += 8)
      if (((v >> b) & 0xFFu) == 0xFFu) offset -= 8;
  }
  return offset;
}
