// Encoding tables: codes against the T.81 Annex K listings, stuffing, round
// trips from random tables to the decoder, optimal code lengths against an
// exhaustive search, the 16-bit length limit, and sorting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "support/alloc_sweep.h"
#include "support/jpeg_scan.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Encoder held in place: destroying releases its contents only. One made by huffman_createEncoder
// needs oslmem_free as well, as the sweep test below does.
struct Enc {
  HuffmanEncoder e{};
  ~Enc() { huffman_destroyEncoder(&e); }
};

// Reads a code written as binary digits, so "1011" gives 11. Leading zeros vanish, "00" and "0"
// both being 0, which is why the tests compare the code length separately.
uint32_t bits(const char* s) {
  uint32_t v = 0;
  for (; *s; ++s) v = v << 1 | uint32_t(*s == '1');
  return v;
}

TEST(HuffmanEncode, CodesEqualTheAnnexKListings) {
  struct Case {
    const char* table;
    uint32_t symbol;
    const char* code;
  } cases[] = {
      {"dcl", 0, "00"},   {"dcl", 1, "010"},    {"dcl", 11, "111111110"},
      {"dcc", 0, "00"},   {"dcc", 11, "11111111110"},
      {"acl", 0x00, "1010"}, {"acl", 0x01, "00"}, {"acl", 0x04, "1011"}, {"acl", 0x11, "1100"},
      {"acl", 0xF0, "11111111001"}, {"acl", 0x09, "1111111110000010"}, {"acl", 0xFA, "1111111111111110"},
      {"acc", 0x00, "00"}, {"acc", 0x01, "01"}, {"acc", 0xF0, "1111111010"}, {"acc", 0xFA, "1111111111111110"},
  };
  for (const Case& c : cases) {
    const std::string t = c.table;
    const std::vector<uint8_t> table = t == "dcl"   ? qvtest::annexKDcLuminance()
                                       : t == "dcc" ? qvtest::annexKDcChrominance()
                                       : t == "acl" ? qvtest::annexKAcLuminance()
                                                    : qvtest::annexKAcChrominance();
    Enc e;
    // A table is 16 counts, one per code length, followed by the symbols. The last argument is the
    // size of the alphabet, 16 for the DC tables and 256 for the AC ones.
    ASSERT_EQ(huffman_initEncoder(&e.e, table.data(), table.data() + 16, t[0] == 'd' ? 16 : 256), QVB_OK);
    EXPECT_EQ(e.e.codeLength[c.symbol], strlen(c.code)) << t << " " << c.symbol;
    EXPECT_EQ(e.e.code[c.symbol], bits(c.code)) << t << " " << c.symbol;
  }
}

TEST(HuffmanEncode, StuffingWithAndWithoutEscape) {
  // A full code space: 0, 10, ..., 1111110, 11111110, and symbol 7 gets 11111111.
  const std::vector<uint8_t> t = {1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 8, 7};
  Enc e;
  ASSERT_EQ(huffman_initEncoder(&e.e, t.data(), t.data() + 16, 16), QVB_OK);
  for (int escape = 0; escape < 2; ++escape) {
    uint8_t window[16] = {};
    output_bitstream w{};
    w.window = window;
    // With escaping the FF byte is followed by a stuffed 00 and the index moves to 2. The window
    // starts zeroed, so window[1] is 0 in both modes and only the index tells them apart.
    if (escape) {
      EXPECT_EQ(huffman_encodeSymbol(&e.e, &w, 7), 8u);
      EXPECT_EQ(huffman_encodeSymbol(&e.e, &w, 9), 0u);  // no code: nothing written
    } else {
      huffman_encodeSymbolWithoutEscape(&e.e, &w, 7);
    }
    EXPECT_EQ(window[0], 0xFF);
    EXPECT_EQ(w.index, escape ? 2u : 1u);
    EXPECT_EQ(window[1], 0);
  }
  // The table has nine codes and uses symbol 8, which doesn't fit an alphabet of 8.
  EXPECT_EQ(huffman_initEncoder(&e.e, t.data(), t.data() + 16, 8), QVB_E_BAD_ARG);
  const std::vector<uint8_t> bad = {0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 16};
  // Starts as a non-null dummy, so the check below shows that a refused table sets the pointer to
  // null.
  HuffmanEncoder* out = reinterpret_cast<HuffmanEncoder*>(1);
  EXPECT_EQ(huffman_createEncoder(bad.data(), bad.data() + 16, 16, &out), QVB_E_CORRUPT);  // DC symbol 16
  EXPECT_EQ(out, nullptr);
}

TEST(HuffmanEncode, CreateEncoderSweepsAllocationFailures) {
  const std::vector<uint8_t> t = qvtest::annexKAcLuminance();
  qvtest::allocFailSweep([&] {
    HuffmanEncoder* e = nullptr;
    const DRESULT r = huffman_createEncoder(t.data(), t.data() + 16, 256, &e);
    if (r == QVB_OK) {
      huffman_destroyEncoder(e);
      oslmem_free(e);
    }
    return r;
  });
}

// Random frequencies -> lengths -> table -> encoder; the decoder built from
// the same table reads the encoded symbols back.
TEST(HuffmanEncode, RandomTablesRoundTripThroughTheDecoder) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint32_t> freq(256, 0);
    // About a third of the symbols get no frequency. Even rounds draw from a small range, while
    // odd ones spread up to a million and so lead to more uneven lengths.
    for (int s = 0; s < 256; ++s)
      if (rng() % 3) freq[size_t(s)] = rng() % (round % 2 ? 1000000u : 20u);
    // Keeps at least one symbol in use, whatever the draw.
    freq[1] = 1;
    std::vector<uint8_t> lengths(256);
    ASSERT_EQ(huffman_createCodeLengths(freq.data(), lengths.data(), 256), QVB_OK);
    std::vector<uint8_t> table(16 + 256);
    huffman_createTablesFromCodeLengths(lengths.data(), table.data(), table.data() + 16, 256);
    Enc e, f;
    ASSERT_EQ(huffman_initEncoder(&e.e, table.data(), table.data() + 16, 256), QVB_OK);
    // Building from the lengths directly must assign the same codes as going through the counts
    // and symbols. Unused symbols are compared by length alone.
    ASSERT_EQ(huffman_createEncoderFromCodeLengths(&f.e, lengths.data(), 256), QVB_OK);
    for (int s = 0; s < 256; ++s) {
      ASSERT_EQ(e.e.codeLength[s], lengths[size_t(s)]);
      if (lengths[size_t(s)]) ASSERT_EQ(e.e.code[s], f.e.code[s]) << s;
    }
    HuffmanDecoder* d = nullptr;
    const DRESULT built = huffman_createAcDecoderHelper(&d, table.data());
    if (built == QVB_E_CORRUPT) continue;  // every code longer than 8 bits: refused by design
    ASSERT_EQ(built, QVB_OK);
    // Room for the worst case: 3000 codes of 16 bits are 6000 bytes, and stuffing can at most
    // double that.
    std::vector<uint8_t> out(1 << 16);
    output_bitstream w{};
    w.window = out.data();
    std::vector<uint32_t> sent;
    for (int i = 0; i < 3000; ++i) {
      const uint32_t s = rng() % 256;
      // A symbol without a code writes nothing, so recording it in sent would put the comparison
      // out of step.
      if (!lengths[s]) continue;
      huffman_encodeSymbol(&e.e, &w, s);
      sent.push_back(s);
    }
    huffman_encodeSymbol(&e.e, &w, sent[0]);  // pushes the last bits out
    inputStream r;
    inputStreamInit(&r, 1);
    inputStreamSetBuffer(&r, out.data(), w.index);
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(huffman_decodeSymbol(d, &r), sent[i]) << i;
    huffman_destroyDecoder(d);
    oslmem_free(d);
  }
}

uint64_t cost(const std::vector<uint32_t>& f, const std::vector<uint8_t>& l) {
  uint64_t c = 0;
  for (size_t i = 0; i < f.size(); ++i) c += uint64_t(f[i]) * l[i];
  return c;
}

// Exhaustive optimum: every assignment of lengths 1..n-1 with Kraft <= 1.
uint64_t bestCost(const std::vector<uint32_t>& f) {
  const size_t n = f.size();
  // A lone symbol still takes a one-bit code, so the general search, whose longest length is n -
  // 1, doesn't apply.
  if (n == 1) return f[0];
  uint64_t best = UINT64_MAX;
  std::vector<uint8_t> l(n, 1);
  for (;;) {
    double kraft = 0;
    for (uint8_t x : l) kraft += 1.0 / double(1u << x);
    if (kraft <= 1.0 + 1e-12) best = std::min(best, cost(f, l));
    // Counts through the length vectors like an odometer: a digit that passes n - 1 goes back to 1
    // and carries into the next. A carry out of the last digit ends the search. The effort is (n -
    // 1)^n, about 5.8 million vectors for the largest n used here, 8.
    size_t i = 0;
    while (i < n && ++l[i] > n - 1) l[i++] = 1;
    if (i == n) break;
  }
  return best;
}

TEST(HuffmanEncode, CodeLengthsAreOptimalAndLimited) {
  struct Case {
    std::vector<uint32_t> freq;
    std::vector<uint8_t> lengths;
  } fixed[] = {
      {{1, 1, 2, 4}, {3, 3, 2, 1}},
      {{0, 5, 0}, {0, 1, 0}},
      {{0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : fixed) {
    // Filled with 9 so that lengths of 0 have to be written and can't be left over.
    std::vector<uint8_t> l(c.freq.size(), 9);
    ASSERT_EQ(huffman_createCodeLengths(c.freq.data(), l.data(), uint32_t(l.size())), QVB_OK);
    EXPECT_EQ(l, c.lengths);
  }
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 2 + size_t(round) % 7;
    std::vector<uint32_t> f(n);
    // Frequencies start at 1 because bestCost gives every symbol a code. A zero would make the two
    // sides solve different problems.
    for (auto& x : f) x = 1 + rng() % (round % 2 ? 5u : 1000u);
    std::vector<uint8_t> l(n);
    ASSERT_EQ(huffman_createCodeLengths(f.data(), l.data(), uint32_t(n)), QVB_OK);
    double kraft = 0;
    for (uint8_t x : l) kraft += 1.0 / double(1u << x);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    // Compares the total cost and not the lengths, since different length sets can tie for the
    // optimum.
    EXPECT_EQ(cost(f, l), bestCost(f)) << round;
  }
  // Fibonacci frequencies make a 29-deep tree: limited to 16 bits.
  std::vector<uint32_t> fib(30);
  fib[0] = fib[1] = 1;
  for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  std::vector<uint8_t> l(fib.size());
  ASSERT_EQ(huffman_createCodeLengths(fib.data(), l.data(), uint32_t(l.size())), QVB_OK);
  uint32_t kraft = 0;
  for (uint8_t x : l) {
    EXPECT_GE(x, 1);
    EXPECT_LE(x, 16);
    // Kraft sum in units of 2^-16, exact for lengths up to 16: a 1-bit code adds 0x8000 and a
    // 16-bit one adds 1. A limited code may leave space unused, hence the upper bound instead of
    // equality.
    kraft += 0x10000u >> x;
  }
  EXPECT_LE(kraft, 0x10000u);
}

TEST(HuffmanEncode, TablesFromCodeLengthsAndSorting) {
  // Symbol 2 has the only 1-bit code and symbols 0 and 3 have 2 bits, so the counts are 1 and 2
  // and the symbols come out as 2, 0, 3. counts[i] is for length i + 1, equal lengths keep symbol
  // order, and symbol 1 drops out.
  const uint8_t lengths[4] = {2, 0, 1, 2};
  uint8_t counts[16], symbols[4] = {};
  huffman_createTablesFromCodeLengths(lengths, counts, symbols, 4);
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 2);
  EXPECT_EQ(counts[2], 0);
  EXPECT_EQ(symbols[0], 2);
  EXPECT_EQ(symbols[1], 0);
  EXPECT_EQ(symbols[2], 3);

  std::mt19937 rng(5);
  for (uint32_t n : {0u, 1u, 2u, 3u, 17u, 1000u, 20000u}) {
    std::vector<HuffmanPair> p(n);
    // Small key ranges force many duplicates, and the top bit on about half of them catches a
    // signed comparison. Above 100 entries the odd positions hold rising keys, mixing sorted and
    // random input.
    for (uint32_t i = 0; i < n; ++i) p[i] = {uint32_t(n > 100 && i % 2 ? i : rng() % 50 + (rng() % 2 ? 0x80000000u : 0u)), i};
    std::vector<uint32_t> keys;
    for (auto& x : p) keys.push_back(x.key);
    huffman_sortPairs(p.data(), n);
    std::sort(keys.begin(), keys.end());
    // Only keys are checked, so the order of pairs with equal keys is left open.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i].key, keys[i]);
  }
  std::vector<HuffmanPair> sorted(50000);  // already sorted: the recursion stays shallow
  for (uint32_t i = 0; i < sorted.size(); ++i) sorted[i] = {i, i};
  huffman_sortPairs(sorted.data(), uint32_t(sorted.size()));
  EXPECT_EQ(sorted.back().key, 49999u);
}

}  // namespace
