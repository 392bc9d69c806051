// Cost of reading through each stream kind, against plain fread / memcpy:
// a 16 MiB file read in 4 KiB locks through the file stream (32 KiB window)
// and the mapped stream, a buffer stream, a chunk stream fed 4 KiB pieces
// with 6 KiB requests (every request gathered across pieces), and 32-bit
// typed reads. Prints each time, then one line per case: ratio <case>
// <ours_ms> <reference_ms> <ours/reference> (a time ratio: below 1, the
// library is faster).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"
#include "bench/bench_support.h"

namespace {

using qvbench::bestOf;

// Results are stored here because a volatile write must happen, which stops the compiler from
// dropping the loops that compute them.
volatile uint32_t g_sink;

// Touches only the first and last byte of each lock, so the time is mostly the stream's own. The
// final lock may carry data along with a status other than QVB_OK, so bytes are summed and
// released before the status ends the loop; `len` may also be 0, and then `p` is not read.
uint32_t drain(DTStream* s, uint32_t piece) {
  uint32_t sum = 0;
  for (;;) {
    dtstream_readRequest(s, piece);
    const uint8_t* p;
    uint32_t len;
    const DRESULT r = dtstream_readLock(s, &p, &len);
    if (len) sum += p[0] + p[len - 1];
    dtstream_readRelease(s, len);
    if (r != QVB_OK) break;
  }
  return sum;
}

struct Case {
  std::string name;
  double ours, reference;
};
std::vector<Case> g_cases;

// Times are in seconds and `mb` in millions of bytes.
void row(const char* what, double t, double ref, double mb) {
  std::printf("%-40s %8.2f ms %8.0f MB/s\n", what, t * 1e3, mb / t);
  // A reference row passes its own time as `ref`; equality marks it, and it gets no ratio line.
  if (t != ref) {
    std::string name = what;
    std::string tidy;
    for (char ch : name) {
      // Makes the name a single word for the ratio line: "buffer stream, 4 KiB locks" becomes
      // buffer_stream_4_KiB_locks.
      if (ch == ',') continue;
      tidy += ch == ' ' ? '_' : ch;
    }
    g_cases.push_back({tidy, t, ref});
  }
}

}  // namespace

int main() {
  // Must stay a multiple of 4096, since the memcpy and chunk cases step through the data in whole
  // blocks without a check for a short last one.
  constexpr uint32_t kSize = 16u << 20;
  std::vector<uint8_t> data(kSize);
  // The product wraps at 32 bits and its top byte is kept: i = 1 gives 0x9E, i = 2 gives 0x3C.
  for (uint32_t i = 0; i < kSize; ++i) data[i] = uint8_t(i * 2654435761u >> 24);
  const std::string path = "/tmp/bench_dtstream.bin";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(data.data(), 1, kSize, f);
    std::fclose(f);
  }
  const double mb = kSize / 1e6;
  std::vector<uint8_t> scratch(32768);

  const double tFread = bestOf([&] {
    FILE* f = std::fopen(path.c_str(), "rb");
    uint32_t sum = 0;
    size_t n;
    // Samples the same two bytes per 4 KiB as drain, so both sides do equal work on the data.
    while ((n = std::fread(scratch.data(), 1, 32768, f)) > 0)
      for (size_t o = 0; o < n; o += 4096) sum += scratch[o] + scratch[std::min(n, o + 4096) - 1];
    std::fclose(f);
    g_sink = sum;
  });
  const double tFile = bestOf([&] {
    DTStream* s = nullptr;
    // The window equals the fread buffer above. Opening and closing are timed on both sides.
    dtstream_createFileStreamEx(path.c_str(), OSLFILE_READ, 32768, &s);
    g_sink = drain(s, 4096);
    dtstream_destroy(s);
  });
  const double tMapped = bestOf([&] {
    DTStream* s = nullptr;
    dtstream_createMemFileStream(path.c_str(), &s);
    g_sink = drain(s, 4096);
    dtstream_destroy(s);
  });
  const double tMemcpy = bestOf([&] {
    uint32_t sum = 0;
    for (uint32_t o = 0; o < kSize; o += 4096) {
      std::memcpy(scratch.data(), data.data() + o, 4096);
      sum += scratch[0] + scratch[4095];
    }
    g_sink = sum;
  });
  const double tBuffer = bestOf([&] {
    DTBuffer b{kSize, data.data()};
    DTStream* s = nullptr;
    dtstream_createBufferStream(&b, kSize, &s);
    g_sink = drain(s, 4096);
    dtstream_destroy(s);
  });
  const double tChunk = bestOf([&] {
    DTStream* s = nullptr;
    dtstream_createChunkStream(&s);
    uint32_t fed = 0, sum = 0;
    for (;;) {
      // The first request takes 4096 + 2048 bytes from two pieces, the next the remaining 2048
      // plus a third piece, and so on. The last finds only 4096 bytes left.
      dtstream_readRequest(s, 6144);
      const uint8_t* p;
      uint32_t len;
      DRESULT r;
      // The lock is retried after each piece until it stops asking for more. Once everything is
      // fed, dtstream_endData lets the short last request finish.
      while ((r = dtstream_readLock(s, &p, &len)) == QVB_E_STREAM_MORE_DATA) {
        if (fed < kSize) {
          DTBuffer piece{4096, data.data() + fed};
          dtstream_addChunk(s, &piece);
          fed += 4096;
        } else {
          dtstream_endData(s);
        }
      }
      if (len) sum += p[0] + p[len - 1];
      dtstream_readRelease(s, len);
      if (r != QVB_OK) break;
    }
    g_sink = sum;
    dtstream_destroy(s);
  });
  const double tPlain32 = bestOf([&] {
    uint32_t sum = 0;
    // memcpy is the well-defined way to load a word from bytes.
    for (uint32_t o = 0; o + 4 <= kSize; o += 4) {
      uint32_t v;
      std::memcpy(&v, data.data() + o, 4);
      sum += v;
    }
    g_sink = sum;
  });
  const double tTyped32 = bestOf([&] {
    DTBuffer b{kSize, data.data()};
    DTStream* s = nullptr;
    dtstream_createBufferStream(&b, kSize, &s);
    // One call per value, 4,194,304 in all, until the stream reports its end.
    uint32_t sum = 0, v = 0;
    while (dtstream_readUInt32(s, &v) == QVB_OK) sum += v;
    g_sink = sum;
    dtstream_destroy(s);
  });

  std::printf("reading %u bytes (best of 5)\n", kSize);
  row("fread, 32 KiB buffer (reference)", tFread, tFread, mb);
  row("file stream, 32 KiB window, 4 KiB locks", tFile, tFread, mb);
  row("mapped stream, 4 KiB locks", tMapped, tFread, mb);
  row("memcpy of 4 KiB blocks (reference)", tMemcpy, tMemcpy, mb);
  row("buffer stream, 4 KiB locks", tBuffer, tMemcpy, mb);
  row("chunk stream, 4 KiB pieces, 6 KiB gathers", tChunk, tMemcpy, mb);
  row("plain 32-bit loads (reference)", tPlain32, tPlain32, mb);
  row("dtstream_readUInt32 on a buffer stream", tTyped32, tPlain32, mb);
  std::remove(path.c_str());
  std::printf("\n");
  for (const Case& c : g_cases) qvbench::printRatio(c.name, c.ours, c.reference);
  return 0;
}
