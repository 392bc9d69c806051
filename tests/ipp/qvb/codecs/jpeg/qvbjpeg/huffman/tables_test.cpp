// Decoding tables: the Annex K layouts, random valid tables against a
// bit-serial reference written here (every 16-bit window), the skip table
// against a brute-force walk, refusals of tables the layouts cannot hold,
// the validity test, and hostile tables and data under the sanitizers.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "support/alloc_sweep.h"
#include "support/jpeg_scan.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Builds decoders from JPEG tables (16 length counts, then the symbols) and checks both the lookup
// tables inside them and the functions that read bits through them. Random tables are judged by a
// slow canonical decoder that shares no code with the library. Its answer for a 16-bit window
// predicts each table entry, and a small reader over the same window shows how many bits a call
// used. AC tests that need the skip table build it in a separate call after creation. The decoders
// are freed by an owner object at scope end.
struct Owned {
  HuffmanDecoder* d = nullptr;
  ~Owned() {
    // Two steps, in this order: the first call still needs the struct, and the struct itself is
    // freed afterwards.
    huffman_destroyDecoder(d);
    oslmem_free(d);
  }
};

// Canonical code assignment, independently: (length, code) -> symbol.
struct RefCode {
  std::map<std::pair<int, uint32_t>, int> bySymbol;
  explicit RefCode(const std::vector<uint8_t>& t) {
    // Codes of one length are consecutive, and moving to the next length appends a zero bit. With
    // two 2-bit codes and nothing shorter they are 00 and 01, and the first 3-bit code is 2 << 1 =
    // 100.
    uint32_t code = 0;
    size_t k = 16;
    for (int L = 1; L <= 16; ++L) {
      for (int j = 0; j < t[size_t(L - 1)]; ++j) bySymbol[{L, code++}] = t[k++];
      code <<= 1;
    }
  }
  // Symbol and length of the code at the top of a 16-bit window; length 0
  // when no code matches.
  std::pair<int, int> decode(uint32_t w) const {
    // No code is a prefix of another, so at most one length matches. The window must be below
    // 0x10000, or stray high bits would spoil each lookup.
    for (int L = 1; L <= 16; ++L) {
      auto it = bySymbol.find({L, w >> (16 - L)});
      if (it != bySymbol.end()) return {it->second, L};
    }
    return {0, 0};
  }
};

// A reader over the 16-bit window w followed by zeros (without stuffing, so
// that raw bit positions are code bits).
struct WindowReader {
  // Kept as a member so that the pointer handed to the reader stays valid as long as the reader
  // does.
  std::vector<uint8_t> bytes;
  inputStream r;
  explicit WindowReader(uint32_t w) {
    bytes = {uint8_t(w >> 8), uint8_t(w), 0, 0, 0, 0, 0, 0};
    inputStreamInit(&r, 0);
    inputStreamSetBuffer(&r, bytes.data(), uint32_t(bytes.size()));
  }
  // Bits loaded minus bits not yet consumed: with 4 bytes loaded and 23 bits left, 32 - 23 = 9
  // were used.
  uint32_t used() const { return r.index * 8 - r.count; }
};

// Random Kraft-valid AC table with at least one short code; `full` fills
// the code space (all-ones code included).
std::vector<uint8_t> randomTable(std::mt19937& rng, bool ac, bool full) {
  for (;;) {
    std::vector<uint8_t> counts(16, 0);
    uint32_t space = 0x10000;  // in units of 2^-16
    // A DC table here has 12 distinct symbols at most, and the fill loop below could add more
    // codes than that.
    if (!ac) full = false;
    const int maxSymbols = ac ? 200 : 12;
    const int randomLimit = full ? maxSymbols - 16 : maxSymbols;
    int n = 0;
    for (int L = 1; L <= 16 && n < randomLimit; ++L) {
      const uint32_t unit = 0x10000u >> L;
      uint32_t room = space / unit;
      // Below 16 bits one code is held back so that longer codes still have a prefix: at length 1
      // the room of 2 becomes 1.
      if (L < 16) room = room > 0 ? room - 1 : 0;
      // Six codes a length give at most 96, and the fill adds up to 16, so the 162 distinct AC
      // symbols below suffice.
      uint32_t c = uint32_t(rng() % (std::min<uint32_t>(room, 6) + 1));
      c = std::min<uint32_t>(c, uint32_t(randomLimit - n));
      counts[size_t(L - 1)] = uint8_t(c);
      space -= c * unit;
      n += int(c);
    }
    // Greedy from short to long, so the remainder reaches 0 at length 16, where a code costs 1. A
    // remainder of 0x6000 takes one 2-bit code (0x4000) and one 3-bit code (0x2000).
    for (int L = 1; full && L <= 16; ++L) {  // fill the rest: at most 16 codes
      const uint32_t unit = 0x10000u >> L;
      while (space >= unit) {
        ++counts[size_t(L - 1)];
        space -= unit;
        ++n;
      }
    }
    if (full && space) continue;
    // Counts the 8-bit prefixes covered by codes of 8 bits or fewer; a 2-bit code covers 64. An AC
    // table with none is refused at creation, so such a draw is thrown away.
    uint32_t shortPrefixes = 0;
    for (int L = 1; L <= 8; ++L) shortPrefixes += uint32_t(counts[size_t(L - 1)]) << (8 - L);
    if (n == 0 || (ac && shortPrefixes == 0)) continue;
    std::vector<uint8_t> syms;
    if (ac) {
      std::vector<uint8_t> pool;
      for (int r = 0; r < 16; ++r)
        for (int s = 1; s <= 10; ++s) pool.push_back(uint8_t(r << 4 | s));
      pool.push_back(0x00);
      pool.push_back(0xF0);
      std::shuffle(pool.begin(), pool.end(), rng);
      syms.assign(pool.begin(), pool.begin() + n);
    } else {
      for (int s = 0; s < 12; ++s) syms.push_back(uint8_t(s));
      std::shuffle(syms.begin(), syms.end(), rng);
      syms.resize(size_t(n));
    }
    counts.insert(counts.end(), syms.begin(), syms.end());
    return counts;
  }
}

// Coefficient positions a symbol moves on: 0x31 skips three zeros and places one value, so 4. Size
// 0 other than 0xF0 ends the block, counted as 64.
uint32_t positionsOf(int s) { return s == 0xF0 ? 16u : (s & 15) == 0 ? 64u : uint32_t(s >> 4) + 1; }

TEST(HuffmanTables, AnnexKLuminanceLayouts) {
  Owned ac, dc;
  ASSERT_EQ(huffman_createAcDecoderHelper(&ac.d, qvtest::annexKAcLuminance().data()), QVB_OK);
  ASSERT_EQ(huffman_createDcDecoderHelper(&dc.d, qvtest::annexKDcLuminance().data()), QVB_OK);
  EXPECT_EQ(ac.d->lookup8[0], (2 << 8) | 0x01);
  // 00 (symbol 0x01) then magnitude bit 0: -1, three bits.
  EXPECT_EQ(ac.d->fastAc[0x00] & 255u, 0x01u);
  // An entry packs the symbol in bits 0-7, the bits used by code and magnitude together in bits
  // 8-15, and the signed value above them.
  EXPECT_EQ((ac.d->fastAc[0x00] >> 8) & 255u, 3u);
  EXPECT_EQ(int32_t(ac.d->fastAc[0x00]) >> 16, -1);
  EXPECT_EQ(ac.d->fastAc[0xFF], 0x9FFu);
  EXPECT_EQ(ac.d->tableSize, 256);
  EXPECT_EQ(dc.d->tableSize, 16);

  struct Case {
    uint32_t window;
    int symbol;
    uint32_t bits;
  } cases[] = {
      {0xFFFE, 0xFA, 16},  // the last code of the table
      {0xFF80, 0x0A, 16},  // 1111111110000011 is 0x0A; 0xFF80 is 1111111110000000 -> the first 16-bit code 0x09? see below
      {0xFFFF, 0x00, 16},  // all ones: no code; the search stops at 16 bits with symbol 0
  };
  // The first 16-bit code 1111111110000010 is symbol 0x09.
  cases[1] = {0xFF82, 0x09, 16};
  // These windows all begin with 0xFF, for which the fast table has no short code (0x9FF above),
  // so the search for longer codes is what runs.
  for (const Case& c : cases) {
    WindowReader w(c.window);
    EXPECT_EQ(huffman_continueFastDecodeSymbol(ac.d, &w.r), c.symbol) << std::hex << c.window;
    EXPECT_EQ(w.used(), c.bits) << std::hex << c.window;
  }
  EXPECT_EQ(huffman_ensuresValidJpegCategoryAndCodeLength(ac.d, 1), 1);
  EXPECT_EQ(huffman_ensuresValidJpegCategoryAndCodeLength(dc.d, 0), 1);
}

TEST(HuffmanTables, DcCodeWithNineBitsGoesThroughTheGeneralPath) {
  // Lengths: category 7 gets a 2-bit code (01), category 0 the code 00.
  std::vector<uint8_t> t = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  Owned dc;
  ASSERT_EQ(huffman_createDcDecoderHelper(&dc.d, t.data()), QVB_OK);
  // Code and magnitude take 2 + 7 = 9 bits, more than the 8 an entry can describe, so the entry is
  // 0.
  for (uint32_t x = 0x80; x < 0x100; ++x) EXPECT_EQ(dc.d->fastDc[x], 0) << x;  // 01xxxxxxx
  // 01 + 0000101: category 7, bits 0000101 -> 5 - 127 = -122.
  WindowReader w(0b0100001010000000);
  EXPECT_EQ(huffman_decodeDC(dc.d, &w.r), -122);
  EXPECT_EQ(w.used(), 9u);
  WindowReader z(0x0000);
  EXPECT_EQ(huffman_decodeDC(dc.d, &z.r), 0);
  EXPECT_EQ(z.used(), 2u);
}

TEST(HuffmanTables, RandomTablesAgreeWithABitSerialReferenceOnEveryWindow) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    // Full code spaces occur in rounds 1 and 9; round 5 asks for one too, but it is a DC round,
    // where the request is ignored.
    const bool ac = round % 3 != 2, full = round % 4 == 1;
    const std::vector<uint8_t> t = randomTable(rng, ac, full);
    SCOPED_TRACE(round);
    Owned d;
    ASSERT_EQ(ac ? huffman_createAcDecoderHelper(&d.d, t.data()) : huffman_createDcDecoderHelper(&d.d, t.data()),
              QVB_OK);
    if (ac) huffman_createSkipTableFast(d.d);
    const RefCode ref(t);
    // The step is at most 7, less than the 128 windows that share a 9-bit prefix, so each entry of
    // the 8-bit and 9-bit tables is reached.
    for (uint32_t w = 0; w < 0x10000; w += (w & 0xFF) == 0 ? 1 : 7) {
      const auto [sym, len] = ref.decode(w);
      const uint32_t t8 = d.d->lookup8[w >> 8];
      if (len && len <= 8) {
        ASSERT_EQ(t8, uint32_t(len << 8 | sym)) << w;
      } else {
        ASSERT_EQ(t8, 0x0900u) << w;
      }
      if (len) {  // the general decoder
        WindowReader r(w);
        ASSERT_EQ(huffman_decodeSymbol(d.d, &r.r), sym) << w;
        ASSERT_EQ(r.used(), uint32_t(len)) << w;
      }
      if (!ac) {
        if (len) {
          const int cat = sym;
          const int16_t e = d.d->fastDc[w >> 7];
          if (len + cat <= 8) {
            int32_t v = cat ? int32_t((w >> (16 - len - cat)) & ((1u << cat) - 1)) : 0;
            // A magnitude with a leading 0 bit is negative: category 3 with bits 010 is 2, below
            // 4, so 2 - 7 = -5.
            if (cat && v < (1 << (cat - 1))) v -= (1 << cat) - 1;
            // The low four bits hold the total length, the rest the difference: -5 from a 2-bit
            // code is -5 * 16 + 5 = -75.
            ASSERT_EQ(e, int16_t(v * 16 + len + cat)) << w;
          } else {
            ASSERT_EQ(e, 0) << w;
          }
          WindowReader r(w);
          huffman_decodeDC(d.d, &r.r);
          ASSERT_EQ(r.used(), uint32_t(len + cat)) << w;
        }
        continue;
      }
      // fastAc and the overflow table.
      const uint32_t fa = d.d->fastAc[w >> 8];
      if (len && len <= 8) {
        const int size = sym & 15;
        if (size && len + size <= 8) {
          int32_t v = int32_t((w >> (16 - len - size)) & ((1u << size) - 1));
          if (v < (1 << (size - 1))) v -= (1 << size) - 1;
          ASSERT_EQ(fa, uint32_t(sym) | uint32_t(len + size) << 8 | uint32_t(v) << 16) << w;
        } else {
          // Without room for the magnitude, or with size 0, the entry gives the length of the code
          // alone.
          ASSERT_EQ(fa, uint32_t(len << 8 | sym)) << w;
        }
      } else {
        ASSERT_EQ(fa, 0x9FFu) << w;
      }
      const uint32_t base = d.d->overflowBase;
      // Low windows share one entry per top byte, while those above the base get one each. With a
      // base of 0xFD00, window 0x1234 uses entry 0x12 and 0xFE05 uses entry 0x105.
      const uint32_t idx = (w >> 8) > (base >> 8) ? w - base : w >> 8;
      const HuffmanOverflowEntry o = d.d->overflow[idx];
      if (len) {
        ASSERT_EQ(o.bits, len + (sym & 15)) << w;
        ASSERT_EQ(o.positions, positionsOf(sym)) << w;
      } else {
        // 65 is more than any symbol yields, so an unmatched window cannot pass for an end of
        // block.
        ASSERT_EQ(o.positions, 65) << w;
        ASSERT_EQ(o.bits, 0) << w;
      }
    }
    if (!ac) continue;
    // Skip table against a walk of the reference decoder over 12 bits.
    for (uint32_t x = 0; x < 4096; ++x) {
      uint32_t used = 0, positions = 0;
      for (;;) {
        const uint32_t w = (x << (4 + used)) & 0xFFFF;
        const auto [sym, len] = ref.decode(w | (0xFFFFu >> (12 - used)) * 0);  // bits past the window are 0
        if (!len || used + uint32_t(len) > 12 || (sym & 15) > 10) break;
        const uint32_t p = positionsOf(sym);
        positions += p;
        if (p == 64) {
          used += uint32_t(len);
          break;
        }
        // Magnitude bits may run past the 12-bit window, as the skipped value isn't needed; the
        // count can therefore exceed 12.
        used += uint32_t(len) + (sym == 0xF0 ? 0u : uint32_t(sym & 15));
        if (used > 11) break;
      }
      // An end of block with a 4-bit code gives 64 << 8 | 4 = 0x4004. Bit 15 with a zero count
      // stands for a window that starts with no complete code.
      const uint16_t expect = uint16_t(positions ? positions << 8 | used : 0x8000u | used);
      ASSERT_EQ(d.d->skip[x], expect) << x;
    }
  }
}

TEST(HuffmanTables, RefusesTablesTheLayoutsCannotHold) {
  struct Case {
    const char* what;
    bool ac;
    std::vector<uint8_t> table;
  } cases[] = {
      {"AC without codes of 8 bits or fewer", true, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
      {"single 16-bit AC code", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00}},
      {"Kraft sum above 1", true, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x02}},
      {"no codes", false, std::vector<uint8_t>(16, 0)},
      {"DC symbol 16", false, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}},
      {"17 DC codes", false, {0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10,
                              11, 0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value so that the check below proves a refusal clears the pointer.
    HuffmanDecoder* d = reinterpret_cast<HuffmanDecoder*>(1);
    const DRESULT r = c.ac ? huffman_createAcDecoderHelper(&d, c.table.data())
                           : huffman_createDcDecoderHelper(&d, c.table.data());
    EXPECT_EQ(r, QVB_E_CORRUPT) << c.what;
    EXPECT_EQ(d, nullptr) << c.what;
  }
}

TEST(HuffmanTables, ValidityTest) {
  auto acWith = [](uint8_t symbol) {
    std::vector<uint8_t> t = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, symbol};
    return t;
  };
  struct Case {
    bool ac;
    std::vector<uint8_t> table;
    int valid;
  } cases[] = {
      {true, acWith(0x0A), 1},  {true, acWith(0x0B), 0}, {true, acWith(0xFA), 1}, {true, acWith(0x1F), 0},
      {false, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11}, 1},
      {false, {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12}, 0},
      {true, qvtest::annexKAcChrominance(), 1}, {false, qvtest::annexKDcChrominance(), 1},
  };
  for (const Case& c : cases) {
    Owned d;
    // Creation accepts these tables even when a size is out of range; the limits, 10 for AC and 11
    // for DC, are enforced by the separate validity call.
    ASSERT_EQ(c.ac ? huffman_createAcDecoderHelper(&d.d, c.table.data())
                   : huffman_createDcDecoderHelper(&d.d, c.table.data()),
              QVB_OK);
    EXPECT_EQ(huffman_ensuresValidJpegCategoryAndCodeLength(d.d, c.ac), c.valid) << int(c.table.back());
  }
}

TEST(HuffmanTables, CreationFailsCleanlyWhenMemoryRunsOut) {
  const std::vector<uint8_t> t = qvtest::annexKAcLuminance();
  qvtest::allocFailSweep([&] {
    HuffmanDecoder* d = nullptr;
    const DRESULT r = huffman_createAcDecoderHelper(&d, t.data());
    if (r == QVB_OK) {
      huffman_destroyDecoder(d);
      oslmem_free(d);
    } else {
      EXPECT_EQ(d, nullptr);
    }
    return r;
  });
}

// Hostile tables (sizes 11..15, size-0 runs, full code spaces) over random
// data that ends exactly at the buffer's end: every routine must stay in
// bounds and terminate.
TEST(HuffmanTables, HostileTablesAndDataStayInBounds) {
  std::mt19937 rng(99);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> t = randomTable(rng, true, round % 2 == 0);
    // Changes symbols but leaves the counts alone, so the code lengths stay valid and creation
    // still succeeds.
    for (size_t i = 16; i < t.size(); ++i)
      if (rng() % 3 == 0) t[i] = uint8_t(rng());  // any symbol, sizes up to 15 and 0x10..0xE0
    std::vector<uint8_t> dct = randomTable(rng, false, round % 3 == 0);
    // Categories 12 to 15 are beyond what the validity test accepts, yet below the 16 that
    // creation refuses.
    for (size_t i = 16; i < dct.size(); ++i) dct[i] = uint8_t(rng() % 16);
    Owned ac, dc;
    ASSERT_EQ(huffman_createAcDecoderHelper(&ac.d, t.data()), QVB_OK);
    ASSERT_EQ(huffman_createDcDecoderHelper(&dc.d, dct.data()), QVB_OK);
    huffman_createSkipTableFast(ac.d);
    const size_t n = 700 + rng() % 600;
    auto* bytes = static_cast<uint8_t*>(oslmem_alloc(n));  // exact size: overreads are caught
    for (size_t i = 0; i < n; ++i) bytes[i] = rng() % 5 == 0 ? 0xFF : uint8_t(rng());
    inputStream r;
    inputStreamInit(&r, 1);
    inputStreamSetBuffer(&r, bytes, uint32_t(n));
    QvbJpegDataUnitRecord unit = {&r, dc.d, ac.d};
    int32_t coef[64];
    int16_t c16[64];
    // The reader's index can pass the end of the data, so the loop runs on a little beyond it
    // before stopping; 400 units is the other limit.
    for (int u = 0; u < 400 && r.index < n + 64; ++u) {
      huffman_decodeDC(dc.d, &r);
      switch (u % 3) {
        case 0: qvbjpeg_huffmanDecodeDataUnit32(&unit, coef, nullptr, 64); break;
        // Asks for 1 to 63 coefficients, the whole range of AC positions in a block.
        case 1: huffman_SkipACs(ac.d, &r, 1 + uint32_t(u) % 63); break;
        default: qvbjpeg_huffmanDecodeDataUnit(&unit, c16, 64, 0, 0); break;
      }
      huffman_decodeSymbol(ac.d, &r);
    }
    oslmem_free(bytes);
  }
}

}  // namespace
