// Transform timings: ns per 8x8 block of the inverse and forward
// transforms (SIMD as exported, and the plain kernels), the reduced inverse
// transforms, and as a reference line libjpeg-turbo's whole-picture decode
// of a 24-megapixel 4:2:0 photograph-like picture (accurate integer
// transform) expressed in ns per decoded block, entropy decoding included.
// The MCU decoders run over the same picture at each scale (plain and
// indexed members) and report MCUs per second and their ratio to
// libjpeg-turbo's decode at the same scale (above 1: faster).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_mcu.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct_kernels.h"

#include <jpeglib.h>

#include "bench/bench_support.h"

namespace {

// Must stay a power of two: the benchmarks wrap their block index with & (kBlocks - 1).
constexpr int kBlocks = 4096;  // a working set of distinct blocks

// Fixed input shared by the transform benchmarks. The seed is constant, so every run and every
// variant sees the same blocks.
struct Inputs {
  std::vector<int32_t> coef;
  std::vector<uint8_t> samples;
  uint16_t t8[64];
  uint32_t t4[16];
  uint16_t factors[64];
  Inputs() : coef(kBlocks * 64), samples(kBlocks * 64) {
    std::mt19937 rng(1);
    uint8_t q[64];
    // Quantiser steps rise along the diagonals from 2 at the first entry to 44 at the last, so
    // they fit a byte.
    for (int i = 0; i < 64; ++i) q[i] = static_cast<uint8_t>(2 + (i / 8 + i % 8) * 3);
    qvbjpeg_preMultChenQuantization(q, t8);
    qvbjpeg_preMultChen4x4(q, t4);
    // A reciprocal scaled by 32767 and divided by 8: step 2 gives 32767 / 16 = 2047 and step 44
    // gives 93, so all fit 16 bits.
    for (int i = 0; i < 64; ++i) factors[i] = static_cast<uint16_t>(32767 / (8 * q[i]));
    for (int b = 0; b < kBlocks; ++b) {
      for (int i = 0; i < 64; ++i) {
        // The amplitude limit falls with the index, from 201 at i = 0 to 4 at i = 63, and about
        // two thirds of the values are zero. The cast to signed comes before the subtraction so
        // that negative values come out right.
        const int span = 1 + 200 / (1 + i);
        coef[b * 64 + i] = rng() % 3 ? 0 : static_cast<int32_t>(rng() % (2 * span + 1)) - span;
        samples[b * 64 + i] = static_cast<uint8_t>(100 + (i % 8) * 5 + rng() % 20);
      }
      // Replaces the random first coefficient with one from 772 to 1283, so no block is entirely
      // zero.
      coef[b * 64] = 1028 + static_cast<int32_t>(rng() % 512) - 256;
    }
  }
};

const Inputs& inputs() {
  // Built on the first call. The benchmarks call this before their timed loop, which keeps the
  // construction out of the measurement.
  static const Inputs in;
  return in;
}

// The transform is a template argument, so the exported and the plain version run through an
// identical loop, each in its own instance.
template <void (*Fn)(const int32_t*, const uint16_t*, uint8_t*, int32_t)>
void BM_Idct8x8(benchmark::State& state) {
  const Inputs& in = inputs();
  uint8_t out[8 * 64];
  int b = 0;
  for (auto _ : state) {
    // Eight blocks lie side by side in a strip 64 bytes wide. The eighth starts at byte 56 and its
    // last row ends at 7 * 64 + 64 = 512, the size of out.
    Fn(&in.coef[b * 64], in.t8, out + (b & 7) * 8, 64);
    benchmark::DoNotOptimize(out);
    b = (b + 1) & (kBlocks - 1);
  }
  // Rate plus invert yields elapsed time divided by iterations, in seconds: a million blocks in
  // 0.01 s give 1e-8, which the console shows with an n suffix.
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <void (*Fn)(const uint8_t*, const uint16_t*, int16_t*, int32_t)>
void BM_Fdct8x8(benchmark::State& state) {
  const Inputs& in = inputs();
  int16_t out[64];
  int b = 0;
  for (auto _ : state) {
    Fn(&in.samples[b * 64], in.factors, out, 8);
    benchmark::DoNotOptimize(out);
    b = (b + 1) & (kBlocks - 1);
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Idct4x4(benchmark::State& state) {
  const Inputs& in = inputs();
  uint8_t out[4 * 16];
  int b = 0;
  for (auto _ : state) {
    qvbjpeg_idct4x4(&in.coef[b * 64], in.t4, out, 16);
    benchmark::DoNotOptimize(out);
    b = (b + 1) & (kBlocks - 1);
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_TEMPLATE(BM_Idct8x8, qvbjpeg_idct8x8)->Name("idct8x8");
BENCHMARK_TEMPLATE(BM_Idct8x8, qvdct::idct8x8Scalar)->Name("idct8x8_plain");
BENCHMARK_TEMPLATE(BM_Fdct8x8, qvbjpeg_fdct8x8)->Name("fdct8x8");
BENCHMARK_TEMPLATE(BM_Fdct8x8, qvdct::fdct8x8Scalar)->Name("fdct8x8_plain");
BENCHMARK(BM_Idct4x4)->Name("idct4x4");

// A 6000x4000 photograph-like picture (smooth gradients, edges, texture,
// noise) encoded 4:2:0 at quality 90 by libjpeg-turbo, made once.
const std::vector<uint8_t>& photograph() {
  static std::vector<uint8_t> jpeg;
  // An empty vector means not encoded yet. Once filled it never changes, so McuBench can keep
  // pointers into it.
  if (!jpeg.empty()) return jpeg;
  const int w = 6000, h = 4000;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  uint32_t s = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Unsigned arithmetic wraps modulo 2^32, so the noise is the same in every run.
      s = s * 1664525u + 1013904223u;
      const double fx = x / 97.0, fy = y / 131.0;
      // The top four bits give 0 to 15, so the noise runs from -8 to 7; all three channels get the
      // same value.
      const int n = static_cast<int>(s >> 28) - 8;
      const int r = static_cast<int>(128 + 90 * std::sin(fx) * std::cos(fy)) + n;
      // The checker of 300 x 200 cells adds 0 or 30 to green alone, which makes hard edges.
      const int g = static_cast<int>(128 + 80 * std::sin(fx * 0.7 + fy * 1.3)) + ((x / 300 + y / 200) % 2) * 30 + n;
      const int b = static_cast<int>(110 + 70 * std::cos(fx * 1.9 - fy * 0.4)) + n;
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // With the present amplitudes the values stay between 30 and 245, so the clamp only matters
      // if those are raised.
      p[0] = static_cast<uint8_t>(std::clamp(r, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(g, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(b, 0, 255));
    }
  jpeg = qvbench::libjpegEncode(rgb, w, h, 90);
  return jpeg;
}

// One decode of the photograph by libjpeg-turbo into YCbCr rows at
// 1/scale (accurate integer transform, plain upsampling); answers the
// picture's MCUs (16x16 at full size).
double peerDecode(const std::vector<uint8_t>& jpeg, int scale, std::vector<uint8_t>& rows) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), jpeg.size());
  jpeg_read_header(&d, TRUE);
  // These settings must stand between jpeg_read_header, which fills in defaults, and
  // jpeg_start_decompress, which fixes them.
  d.out_color_space = JCS_YCbCr;
  d.dct_method = JDCT_ISLOW;
  d.do_fancy_upsampling = FALSE;
  d.scale_num = 1;
  d.scale_denom = static_cast<unsigned>(scale);
  jpeg_start_decompress(&d);
  // output_width is valid only after the start call. One row is enough, as each scanline
  // overwrites the last.
  rows.resize(static_cast<size_t>(d.output_width) * 3);
  // Counted from the full-size dimensions, so the figure is the same at each scale: 375 x 250 =
  // 93,750 MCUs.
  const double mcus = 1.0 * ((d.image_width + 15) / 16) * ((d.image_height + 15) / 16);
  // All scanlines have to be read before jpeg_finish_decompress, which otherwise raises an error.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = rows.data();
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return mcus;
}

// libjpeg-turbo's decode of the photograph into YCbCr at 1/scale, reported
// per decoded block (6 blocks per 16x16 MCU): the reference line for the
// transforms' ns per block.
void BM_LibjpegTurboDecode(benchmark::State& state) {
  const std::vector<uint8_t>& jpeg = photograph();
  const int scale = static_cast<int>(state.range(0));
  std::vector<uint8_t> rows;
  double blocks = 0;
  for (auto _ : state) blocks = 6.0 * peerDecode(jpeg, scale, rows);
  state.counters["ns_per_block"] = benchmark::Counter(blocks * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["MCUs_per_s"] = benchmark::Counter(blocks / 6 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibjpegTurboDecode)->Name("libjpeg_turbo_decode_24mp_420")->Arg(1)->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMillisecond);

// libjpeg-turbo's MCUs per second at a scale, measured once.
double libjpegMcusPerSecond(int scale) {
  // Indexed by the scale itself, 1 to 8; zero marks a scale not measured yet.
  static double cache[9] = {};
  if (cache[scale] > 0) return cache[scale];
  const std::vector<uint8_t>& jpeg = photograph();
  std::vector<uint8_t> rows;
  double mcus = 0;
  const double s = qvbench::bestOf([&] { mcus = peerDecode(jpeg, scale, rows); }, 1);
  return cache[scale] = mcus / s;
}

// A decoder context over the photograph's scan (4:2:0, three components),
// set up here from its marker segments; samples go to one MCU row of planes.
struct McuBench {
  std::unique_ptr<SeqdecJpegContext> ctx{new SeqdecJpegContext{}};
  // Component i has its DC decoder at 2i and its AC decoder at 2i + 1; the destructor releases all
  // six.
  HuffmanDecoder* owned[6] = {};
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  int mcusX = 0, mcusY = 0, n = 8;
  std::vector<uint8_t> planes[3];
  DTBitmap bitmap{};
  std::vector<uint8_t> lengths;

  explicit McuBench(int scale) {
    const std::vector<uint8_t>& f = photograph();
    uint8_t dqt[4][64] = {};
    std::vector<uint8_t> dht[2][4];
    int tq[3] = {}, td[3] = {}, ta[3] = {}, h[3] = {}, v[3] = {}, width = 0, height = 0;
    // Starts after the two-byte start-of-image marker and walks segment by segment until the scan
    // header.
    size_t p = 2;
    while (p + 4 <= f.size() && f[p] == 0xFF) {
      const int m = f[p + 1];
      // The segment length includes its own two bytes but not the marker, hence p + 2 + len.
      const size_t len = size_t(f[p + 2]) << 8 | f[p + 3], body = p + 4, end = p + 2 + len;
      if (m == 0xDB) {
        // Each table is an id byte and 64 steps of 8 bits in zigzag order; 16-bit tables are not
        // handled. One segment may carry several tables.
        for (size_t q = body; q + 65 <= end; q += 65)
          for (int k = 0; k < 64; ++k) dqt[f[q] & 3][deZigzagOrder[k]] = f[q + 1 + size_t(k)];
      } else if (m == 0xC4) {
        for (size_t q = body; q < end;) {
          size_t cnt = 0;
          for (int i = 0; i < 16; ++i) cnt += f[q + 1 + size_t(i)];
          // Copies the 16 code counts and the symbols without the id byte. With 12 symbols a table
          // takes 1 + 16 + 12 = 29 bytes, and the next one starts there.
          dht[f[q] >> 4][f[q] & 3].assign(f.begin() + long(q) + 1, f.begin() + long(q + 17 + cnt));
          q += 17 + cnt;
        }
      } else if (m == 0xC0) {
        height = f[body + 1] << 8 | f[body + 2];
        width = f[body + 3] << 8 | f[body + 4];
        for (int i = 0; i < 3; ++i) {
          h[i] = f[body + 7 + 3 * size_t(i)] >> 4, v[i] = f[body + 7 + 3 * size_t(i)] & 15;
          tq[i] = f[body + 8 + 3 * size_t(i)] & 3;
        }
      } else if (m == 0xDA) {
        for (int i = 0; i < 3; ++i) td[i] = f[body + 2 + 2 * size_t(i)] >> 4, ta[i] = f[body + 2 + 2 * size_t(i)] & 3;
        // Entropy-coded data begins right after the scan header. The length runs to the end of the
        // file, so it includes the end-of-image marker.
        data = f.data() + end;
        length = uint32_t(f.size() - end);
        break;
      }
      p = end;
    }
    SeqdecJpegContext* c = ctx.get();
    // Side of a decoded block in samples: 8, 4, 2 or 1 for scales 1, 2, 4 and 8.
    n = 8 / scale;
    mcusX = (width + 15) / 16, mcusY = (height + 15) / 16;
    uint32_t blocks = 0;
    for (int i = 0; i < 3; ++i) {
      SeqdecJpegComponent& r = c->components[i];
      // Each component gets decoders of its own even where two name the same table, because the DC
      // entries are scaled below by that component's quantiser.
      huffman_createDcDecoderHelper(&owned[2 * i], dht[0][td[i]].data());
      huffman_createAcDecoderHelper(&owned[2 * i + 1], dht[1][ta[i]].data());
      std::memcpy(r.quant, dqt[tq[i]], 64);
      for (int16_t& e : owned[2 * i]->fastDc) {
        if (e == 0) continue;
        // An entry holds a signed value in its upper 12 bits and 4 more bits below, which are
        // kept. Value 5 with low bits 6 is 86; with a step of 3 it becomes 15 * 16 + 6 = 246. A
        // product outside 12 bits clears the entry to 0.
        const int32_t product = (int32_t(e) >> 4) * r.quant[0];
        e = product >= -2048 && product <= 2047 ? int16_t((product * 16) | (e & 15)) : int16_t(0);
      }
      huffman_createSkipTableFast(owned[2 * i + 1]);
      // All components share the one reader, since their blocks are interleaved in a single bit
      // stream.
      r.unit = {&c->reader, owned[2 * i], owned[2 * i + 1]};
      qvbjpeg_preMultChenQuantization(r.quant, r.idct8x8);
      qvbjpeg_preMultChen4x4(r.quant, r.idct4x4);
      // For 4:2:0 the list becomes 0, 0, 0, 0, 1, 2: four luma blocks, then one of each chroma.
      for (int k = 0; k < h[i] * v[i]; ++k) c->blockList[blocks++] = uint8_t(i);
      const uint32_t stride = uint32_t(mcusX * h[i] * n);
      planes[i].assign(size_t(stride) * size_t(v[i] * n), 0);
      bitmap.plane[i].stride = stride;
      bitmap.plane[i].data = planes[i].data();
    }
    c->blocksPerMcu = blocks;
  }
  ~McuBench() {
    // The decoder's contents are released before the memory of the decoder itself; the other order
    // would use freed memory.
    for (HuffmanDecoder* d : owned) huffman_destroyDecoder(d), oslmem_free(d);
  }

  // The whole picture, MCU by MCU (the file holds no restart markers).
  bool run(qvbjpegMcuDecoder fn) {
    // Every piece of decoding state is rewound here, so the same object can be run again from the
    // first MCU.
    SeqdecJpegContext* c = ctx.get();
    inputStreamInit(&c->reader, 1);
    inputStreamSetBuffer(&c->reader, data, length);
    for (int i = 0; i < 3; ++i) c->components[i].dcPredictor = SEQDEC_DC_PREDICTOR_START;
    c->lengthRead = lengths.data();
    c->unitStartBit = 0;
    c->lengthWrite = lengths.data();
    c->previousBitOffset = 0;
    for (int my = 0; my < mcusY; ++my)
      for (int mx = 0; mx < mcusX; ++mx) {
        uint32_t b = 0;
        for (int i = 0; i < 3; ++i) {
          // Fixed 2 x 2 luma and 1 x 1 chroma blocks; their order has to match blockList. At full
          // size, MCU 3 puts its second luma block at column (3 * 2 + 1) * 8 = 56. Since the
          // planes hold one MCU row, each row overwrites the one before.
          const int bh = i ? 1 : 2, bv = i ? 1 : 2;
          for (int y = 0; y < bv; ++y)
            for (int x = 0; x < bh; ++x)
              c->blockDest[b++] = planes[i].data() + size_t(y * n) * bitmap.plane[i].stride + size_t((mx * bh + x) * n);
        }
        if (fn(c, &bitmap, c->blocksPerMcu, nullptr) != 1) return false;
      }
    return true;
  }
  // Prepares the index for the indexed decoders and must run before them. It reserves two bytes
  // per block, 93,750 * 6 * 2 = 1,125,000 in all, and lengths must not be resized later because
  // indexBuffer points into it. Recording is switched off again afterwards so that timed runs do
  // not record.
  void record() {
    lengths.assign(size_t(mcusX) * size_t(mcusY) * ctx->blocksPerMcu * 2, 0);
    ctx->indexBuffer = {uint32_t(lengths.size()), lengths.data(), lengths.data()};
    ctx->recordLengths = 1;
    run(JPEG_mcuFunctions[3]);
    ctx->recordLengths = 0;
  }
};

void BM_McuDecode(benchmark::State& state) {
  const int slot = static_cast<int>(state.range(0)), scale = 1 << slot;
  const bool indexed = state.range(1) != 0;
  McuBench b(scale);
  if (indexed) b.record();
  const qvbjpegMcuDecoder fn = (indexed ? IndexedJPEG_mcuFunctions : JPEG_mcuFunctions)[slot];
  for (auto _ : state) {
    if (!b.run(fn)) {
      state.SkipWithError("MCU decoder failed");
      break;
    }
    benchmark::DoNotOptimize(b.planes[0].data());
  }
  const double mcus = double(b.mcusX) * b.mcusY;
  state.counters["MCUs_per_s"] = benchmark::Counter(mcus * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["libjpeg_turbo_MCUs_per_s"] = libjpegMcusPerSecond(scale);
  // As a rate, this is divided by the elapsed time, giving our MCUs per second over the peer's.
  // The peer is measured outside the timed loop and cached.
  state.counters["ratio_vs_libjpeg_turbo"] = benchmark::Counter(
      mcus * static_cast<double>(state.iterations()) / libjpegMcusPerSecond(scale), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_McuDecode)->Name("mcu_decode_24mp_420")->ArgNames({"log2scale", "indexed"})
    ->Args({0, 0})->Args({1, 0})->Args({2, 0})->Args({3, 0})->Args({2, 1})->Args({3, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Ends with one line per MCU-decoder case against libjpeg-turbo's decode at
// the same scale: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qvbench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\n");
  for (const auto& [name, seconds] : rep.seconds) {
    const std::string prefix = "mcu_decode_24mp_420/log2scale:";
    if (name.rfind(prefix, 0) != 0) continue;
    // In a name such as log2scale:2/indexed:1, atoi stops at the slash and returns 2. The peer's
    // name carries the denominator instead, hence 1 << 2 = 4.
    const int slot = std::atoi(name.c_str() + prefix.size());
    const auto peer = rep.seconds.find("libjpeg_turbo_decode_24mp_420/" + std::to_string(1 << slot));
    // If a benchmark filter left the peer out, no ratio is printed. substr(4) drops the leading
    // mcu_ from the case name.
    if (peer != rep.seconds.end()) qvbench::printRatio(name.substr(4), seconds, peer->second);
  }
  benchmark::Shutdown();
  return 0;
}
