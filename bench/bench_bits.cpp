// Bit reader and Adler-32 throughput. The reader pulls 1- to 16-bit fields
// decoder-style over 16 MiB of stuffed entropy-like data through a buffer
// stream with 8,192-byte refills, against the same pulls from the unstuffed
// bytes in plain memory (the price of unstuffing and refills). Adler-32 in
// both forms against zlib's adler32 over 64 MiB. Prints MB/s, then one line
// per case: ratio <case> <ours_ms> <peer_ms> <ours/peer> (a time ratio:
// below 1, the library is faster).
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/util/qvbutil.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"
#include "bench/bench_support.h"

namespace {

using qvbench::bestOf;

// Volatile, so the store of each result counts as a side effect and the timed loops cannot be
// optimised away.
volatile std::uint32_t g_sink;

// Field widths like a Huffman decoder's: mostly short codes and magnitudes.
std::vector<std::uint8_t> fieldWidths() {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> w(4096);
  // Three draws in four give 1 to 8 bits, the rest 1 to 16. The width is never 0, which the shift
  // in the pull loops relies on.
  for (auto& x : w) x = std::uint8_t(1 + (rng() % 16 < 12 ? rng() % 8 : rng() % 16));
  return w;
}

// Works on local copies of index, word and bit count. They go back into r only around a refill,
// which reads and changes the struct, and are loaded again after it.
std::uint32_t pullReader(DTStream* s, std::uint64_t totalBits, const std::vector<std::uint8_t>& widths) {
  static inputStream r;
  inputStreamInit(&r, 1);
  inputStreamUpdateFromStream(&r, s, 8192);
  std::uint32_t sum = 0;
  std::uint64_t bits = 0;
  std::size_t k = 0;
  const std::uint8_t* d = r.data;
  std::uint32_t idx = r.index, word = r.word, count = r.count;
  while (bits < totalBits) {
    if (idx >= r.length && !r.endOfData) {
      r.index = idx, r.word = word, r.count = count;
      inputStreamUpdateFromStream(&r, s, 8192);
      d = r.data, idx = r.index, word = r.word, count = r.count;
    }
    // The mask wraps k at 4096, so the table must keep exactly that many entries.
    const std::uint32_t n = widths[k++ & 4095];
    if (count < n) {
      do {
        const std::uint8_t b = d[idx];
        // A 0xFF data byte is followed by a stuffed 0. Both are stepped over, but only the 0xFF
        // enters the word.
        idx += b == 0xFF ? 2 : 1;
        word = (word << 8) | b;
        // A load starts with fewer than 16 bits and stops at 25 or more, so count peaks at 24 + 8
        // = 32 and no unread bit is shifted out of the word.
        count += 8;
      } while (count < 25);
    }
    count -= n;
    // With 20 bits held and n = 5, count drops to 15 and the field is bits 15 to 19; the mask
    // removes the used bits above it. As n is at least 1, the shift stays below 32.
    sum += (word >> count) & bitsMask[n];
    bits += n;
  }
  return sum;
}

// The same loop as pullReader without the stuffing test and refills, so the time difference is
// their cost. Keep both in step.
std::uint32_t pullPlain(const std::vector<std::uint8_t>& d, std::uint64_t totalBits,
                        const std::vector<std::uint8_t>& widths) {
  std::uint32_t sum = 0, word = 0, count = 0, idx = 0;
  std::uint64_t bits = 0;
  std::size_t k = 0;
  while (bits < totalBits) {
    const std::uint32_t n = widths[k++ & 4095];
    if (count < n) {
      do {
        word = (word << 8) | d[idx++];
        count += 8;
      } while (count < 25);
    }
    count -= n;
    sum += (word >> count) & bitsMask[n];
    bits += n;
  }
  return sum;
}

}  // namespace

int main() {
  constexpr std::size_t kData = 16u << 20;
  std::mt19937 rng(5);
  std::vector<std::uint8_t> plain(kData + 64), stuffed;
  stuffed.reserve(kData + kData / 64);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    plain[i] = std::uint8_t(rng());
    if (i < kData) {
      stuffed.push_back(plain[i]);
      if (plain[i] == 0xFF) stuffed.push_back(0);
    }
  }
  const auto widths = fieldWidths();
  // Stopping 64 bits early leaves room for the last load, which reaches at most 31 bits past
  // totalBits.
  const std::uint64_t totalBits = std::uint64_t(kData) * 8 - 64;
  DTBuffer buf{std::uint32_t(stuffed.size()), stuffed.data()};
  const double tPlain = bestOf([&] { g_sink = pullPlain(plain, totalBits, widths); });
  // The stream is created anew in each run so that it starts at the first byte; its set-up is part
  // of the time.
  const double tReader = bestOf([&] {
    DTStream* s = nullptr;
    dtstream_createBufferStream(&buf, buf.size, &s);
    g_sink = pullReader(s, totalBits, widths);
    dtstream_destroy(s);
  });
  const double mb = double(kData) / 1e6;
  std::printf("%-44s %8.0f MB/s\n", "bit pulls, plain memory (reference)", mb / tPlain);
  std::printf("%-44s %8.0f MB/s\n", "bit reader, buffer stream, 8 KiB refills", mb / tReader);

  constexpr std::size_t kAdler = 64u << 20;
  std::vector<std::uint8_t> a(kAdler);
  for (auto& x : a) x = std::uint8_t(rng());
  const double tZlib = bestOf([&] { g_sink = std::uint32_t(adler32(1, a.data(), uInt(a.size()))); });
  const double tUtil = bestOf([&] {
    std::uint32_t adler = 1, budget = 5550;
    util_updateAdler32(&adler, a.data(), std::uint32_t(a.size()), &budget);
    g_sink = adler;
  });
  const double tIter = bestOf([&] {
    std::uint32_t sa, sb, budget, out;
    util_updateAdler32Begin(&sa, &sb, &budget);
    // 64 MiB is exactly 1,024 pieces of 65,536 bytes. Another size would need a shorter last
    // piece, or the final call would read past the end.
    for (std::size_t i = 0; i < a.size(); i += 65536)
      util_updateAdler32Iterate(&sa, &sb, a.data() + i, 65536, &budget);
    util_updateAdler32End(&sa, &sb, &budget, &out);
    g_sink = out;
  });
  const double tMath = bestOf([&] { g_sink = qvbmath_updateAdler32(1, a.data(), std::int32_t(a.size())); });
  const double mba = double(kAdler) / 1e6;
  std::printf("%-44s %8.0f MB/s\n", "zlib adler32 (reference)", mba / tZlib);
  std::printf("%-44s %8.0f MB/s\n", "util_updateAdler32", mba / tUtil);
  std::printf("%-44s %8.0f MB/s\n", "util_updateAdler32 begin/iterate/end", mba / tIter);
  std::printf("%-44s %8.0f MB/s\n", "qvbmath_updateAdler32", mba / tMath);
  std::printf("\n");
  qvbench::printRatio("bit_reader_vs_plain_memory", tReader, tPlain);
  qvbench::printRatio("util_updateAdler32_vs_zlib", tUtil, tZlib);
  qvbench::printRatio("util_updateAdler32_iterated_vs_zlib", tIter, tZlib);
  qvbench::printRatio("qvbmath_updateAdler32_vs_zlib", tMath, tZlib);
  return 0;
}
