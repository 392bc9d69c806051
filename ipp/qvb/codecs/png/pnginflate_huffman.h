// Decode tables of the PNG inflater: canonical Huffman codes of RFC 1951
// turned into two-level lookup tables, built at run time for dynamic blocks
// and at compile time for the fixed codes.
//
// An entry is one 32-bit word:
//   bits 0-3   bits the entry consumes (the code's length; for a link the
//              root bits; in a subtable the length beyond the root)
//   bits 4-7   extra bits that follow the code (length and distance bases,
//              the repeat codes of the code-length code); for a link the
//              index bits of its subtable
//   bits 8-11  kind: literal, base (length or distance), end of block, link;
//              none is an invalid code (a symbol the format forbids, or a
//              bit pattern an incomplete code leaves unused)
//   bits 16-31 value: literal byte, base value, or the subtable's index
// so the hot loop learns everything a symbol means from one load.
//
// What is hard: incomplete codes are accepted, so the subtables are sized by
// the longest code under each root slot, and a table's capacity is the worst
// case over incomplete codes, not over complete ones. Invalid entries keep a
// bit count (the root or subtable bits) so that a cut stream asks for more
// input rather than reporting corrupt data on bits that are not there.
#ifndef PNGINFLATE_HUFFMAN_H
#define PNGINFLATE_HUFFMAN_H

#include <array>
#include <cstdint>

#include "qvf/base/qvberror.h"

namespace qvpng {

inline constexpr uint32_t kEntryLiteral = 0x100;
inline constexpr uint32_t kEntryBase = 0x200;
inline constexpr uint32_t kEntryEnd = 0x400;
inline constexpr uint32_t kEntryLink = 0x800;

constexpr uint32_t entryBits(uint32_t e) { return e & 15u; }
constexpr uint32_t entryExtra(uint32_t e) { return (e >> 4) & 15u; }
constexpr uint32_t entryValue(uint32_t e) { return e >> 16; }

inline constexpr uint32_t kMaxCodeBits = 15;
inline constexpr uint32_t kLitSymbols = 288;   // fixed code; dynamic blocks have at most 286
inline constexpr uint32_t kDistSymbols = 32;   // fixed code; dynamic blocks have at most 30
inline constexpr uint32_t kCodeLenSymbols = 19;
inline constexpr uint32_t kLitRootBits = 10;
inline constexpr uint32_t kDistRootBits = 8;
inline constexpr uint32_t kCodeLenRootBits = 7;  // code-length codes are at most 7 bits

// Capacity: the root plus, for each symbol that may own a root slot alone,
// the largest subtable (15 - root index bits).
constexpr uint32_t tableCapacity(uint32_t rootBits, uint32_t symbols) {
  return (1u << rootBits) + (rootBits < kMaxCodeBits ? symbols << (kMaxCodeBits - rootBits) : 0);
}
inline constexpr uint32_t kLitCapacity = tableCapacity(kLitRootBits, kLitSymbols);
inline constexpr uint32_t kDistCapacity = tableCapacity(kDistRootBits, kDistSymbols);
inline constexpr uint32_t kCodeLenCapacity = 1u << kCodeLenRootBits;

// RFC 1951: lengths of symbols 257 to 285 and distances of codes 0 to 29.
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                           33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic header gives the code-length code's lengths.
inline constexpr uint8_t kCodeLenOrder[kCodeLenSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// What each symbol means, less the bit count: the entry a code of it gets.
constexpr std::array<uint32_t, kLitSymbols> makeLitPayload() {
  std::array<uint32_t, kLitSymbols> p{};
  for (uint32_t s = 0; s < 256; ++s) p[s] = kEntryLiteral | (s << 16);
  p[256] = kEntryEnd;
  for (uint32_t s = 257; s < 286; ++s)
    p[s] = kEntryBase | (uint32_t(kLengthExtra[s - 257]) << 4) | (uint32_t(kLengthBase[s - 257]) << 16);
  return p;  // 286 and 287 stay invalid
}
constexpr std::array<uint32_t, kDistSymbols> makeDistPayload() {
  std::array<uint32_t, kDistSymbols> p{};
  for (uint32_t s = 0; s < 30; ++s)
    p[s] = kEntryBase | (uint32_t(kDistExtra[s]) << 4) | (uint32_t(kDistBase[s]) << 16);
  return p;  // 30 and 31 stay invalid
}
constexpr std::array<uint32_t, kCodeLenSymbols> makeCodeLenPayload() {
  std::array<uint32_t, kCodeLenSymbols> p{};
  for (uint32_t s = 0; s < kCodeLenSymbols; ++s) p[s] = kEntryLiteral | (s << 16);
  p[16] |= 2u << 4;  // repeat the previous length 3 + 2 bits times
  p[17] |= 3u << 4;  // 3 + 3 bits zeros
  p[18] |= 7u << 4;  // 11 + 7 bits zeros
  return p;
}
inline constexpr auto kLitPayload = makeLitPayload();
inline constexpr auto kDistPayload = makeDistPayload();
inline constexpr auto kCodeLenPayload = makeCodeLenPayload();

constexpr uint32_t reverseBits(uint32_t v, uint32_t n) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < n; ++i, v >>= 1) r = (r << 1) | (v & 1u);
  return r;
}

struct TableBuild {
  DRESULT result = QVB_OK;
  uint32_t rootBits = 0;  // index bits of the root (at most the maximum asked for)
  bool empty = false;     // every length was 0: all entries invalid
};

// Builds the table of the canonical code with the given lengths (each 0 to
// 15) into table[0 .. capacity). Over-subscribed lengths give 16;
// incomplete ones are accepted and their unused patterns stay invalid.
constexpr TableBuild buildTable(const uint8_t* lengths, uint32_t count, const uint32_t* payload,
                                uint32_t maxRootBits, uint32_t* table, uint32_t capacity) {
  TableBuild out;
  uint32_t perLength[kMaxCodeBits + 1] = {};
  for (uint32_t s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  uint32_t longest = 0;
  for (uint32_t l = kMaxCodeBits; l > 0; --l)
    if (perLength[l]) {
      longest = l;
      break;
    }
  if (longest == 0) {
    // No code at all: any one bit decodes to an invalid entry.
    table[0] = table[1] = 1;
    out.rootBits = 1;
    out.empty = true;
    return out;
  }
  int32_t left = 1;
  for (uint32_t l = 1; l <= kMaxCodeBits; ++l) {
    left = left * 2 - int32_t(perLength[l]);
    if (left < 0) {
      out.result = QVB_E_CORRUPT;
      return out;
    }
  }
  const uint32_t root = longest < maxRootBits ? longest : maxRootBits;
  const uint32_t rootSize = 1u << root;
  uint32_t next[kMaxCodeBits + 2] = {};
  for (uint32_t l = 1, code = 0; l <= kMaxCodeBits; ++l) {
    code = (code + perLength[l - 1]) << 1;
    next[l] = code;
  }

  // Pass 1: every symbol's code, reversed into reading order, and the
  // longest code under each root slot.
  uint16_t reversed[kLitSymbols] = {};
  uint8_t slotLongest[1u << kLitRootBits] = {};
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t l = lengths[s];
    if (!l) continue;
    reversed[s] = uint16_t(reverseBits(next[l]++, l));
    const uint32_t slot = reversed[s] & (rootSize - 1);
    if (l > root && l > slotLongest[slot]) slotLongest[slot] = uint8_t(l);
  }
  for (uint32_t i = 0; i < rootSize; ++i) table[i] = root;  // invalid until a code covers it
  uint16_t slotStart[1u << kLitRootBits] = {};
  uint32_t used = rootSize;
  for (uint32_t slot = 0; slot < rootSize; ++slot) {
    if (!slotLongest[slot]) continue;
    const uint32_t subBits = slotLongest[slot] - root;
    const uint32_t size = 1u << subBits;
    if (used + size > capacity) {  // cannot happen within the capacities above
      out.result = QVB_E_CORRUPT;
      return out;
    }
    table[slot] = kEntryLink | (subBits << 4) | (used << 16) | root;
    slotStart[slot] = uint16_t(used);
    for (uint32_t i = 0; i < size; ++i) table[used + i] = subBits;
    used += size;
  }

  // Pass 2: the entries, repeated over every pattern the unread bits leave.
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t l = lengths[s];
    if (!l) continue;
    const uint32_t rev = reversed[s];
    if (l <= root) {
      for (uint32_t j = rev; j < rootSize; j += 1u << l) table[j] = payload[s] | l;
    } else {
      const uint32_t slot = rev & (rootSize - 1);
      const uint32_t subSize = 1u << (slotLongest[slot] - root);
      const uint32_t base = slotStart[slot];
      for (uint32_t j = rev >> root; j < subSize; j += 1u << (l - root)) table[base + j] = payload[s] | (l - root);
    }
  }
  out.rootBits = root;
  return out;
}

// The fixed codes of RFC 1951, as tables built at compile time.
struct FixedTables {
  std::array<uint32_t, 1u << 9> lit{};
  std::array<uint32_t, 1u << 5> dist{};
  uint32_t litBits = 0;
  uint32_t distBits = 0;
};
constexpr FixedTables makeFixedTables() {
  FixedTables t;
  uint8_t lens[kLitSymbols] = {};
  for (uint32_t s = 0; s < kLitSymbols; ++s) lens[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  t.litBits = buildTable(lens, kLitSymbols, kLitPayload.data(), kLitRootBits, t.lit.data(), uint32_t(t.lit.size())).rootBits;
  uint8_t dl[kDistSymbols] = {};
  for (uint32_t s = 0; s < kDistSymbols; ++s) dl[s] = 5;
  t.distBits = buildTable(dl, kDistSymbols, kDistPayload.data(), kDistRootBits, t.dist.data(), uint32_t(t.dist.size())).rootBits;
  return t;
}

}  // namespace qvpng

#endif
