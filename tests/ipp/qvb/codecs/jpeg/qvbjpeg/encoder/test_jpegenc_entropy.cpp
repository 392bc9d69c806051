// Entropy coder: categories and extra bits, exact bit strings of the run,
// ZRL and EOB cases, DC beyond the fast table, table completion, the
// finish padding, the completion check, the preparation under memory
// failure, and the oracle round trips: random blocks and every block of the
// corpus, coded behind a written header, must come back from
// libjpeg-turbo's jpeg_read_coefficients exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "support/alloc_sweep.h"
#include "enc_test_util.h"
#include "support/paths.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"

#include <jpeglib.h>

using enctest::Bytes;

namespace {

// An encoder prepared over a memory stream with the bit writer bound.
struct Coding {
  enctest::Encoder enc;
  enctest::MemOut out;
  LojpegEncoder* cell = nullptr;
  explicit Coding(std::uint32_t w = 8, std::uint32_t h = 8, std::uint32_t sampling = 0x110000, int q = 75,
                  bool writeHeader = false) {
    EXPECT_EQ(enc.configure(w, h, q, sampling), QVB_OK);
    EXPECT_EQ(lojpeg_initEncoder(enc.e), QVB_OK);
    if (writeHeader) EXPECT_EQ(qvbjpeg_outputHeader(out.s, enc.h(), nullptr, nullptr), QVB_OK);
    EXPECT_EQ(init_output_bitstream(&enc.e->writer, out.s), QVB_OK);
    cell = enc.e;
  }
  // The bits written so far (stuffing removed), pending bits included.
  std::string bits() const {
    const output_bitstream& w = enc.e->writer;
    std::string s;
    for (std::uint32_t i = 0; i < w.index; ++i) {
      for (int b = 7; b >= 0; --b) s += char('0' + ((w.window[i] >> b) & 1));
      if (w.window[i] == 0xFF) ++i;
    }
    for (int b = int(w.pending) - 1; b >= 0; --b) s += char('0' + ((w.accumulator >> b) & 1));
    return s;
  }
  DRESULT finish() {
    qvbcrt* crt = nullptr;
    EXPECT_EQ(qvbcrt_create(&crt), QVB_OK);
    const DRESULT r = lojpegEncoderFinish(&cell, crt, nullptr);
    qvbcrt_destroy(crt);
    return r;
  }
};

std::string bin(std::uint32_t v, int n) {
  std::string s;
  for (int b = n - 1; b >= 0; --b) s += char('0' + ((v >> b) & 1));
  return s;
}

// Standard luminance codes used below.
const std::string kDc0 = "00", kEob = "1010", kZrl = "11111111001";

TEST(JpegEntropy, CategoriesAndExtraBits) {
  struct Case {
    int32_t v;
    std::uint32_t cat;
  } cases[] = {{0, 0}, {1, 1}, {-1, 1}, {2, 2}, {3, 2}, {-255, 8}, {200, 8}, {1023, 10}, {-1024, 11},
               {16384, 15}, {32767, 15}, {-32768, 16}, {65536 + 5, 3}, {-65536 - 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(lojpegGetHuffmanCategory(c.v), c.cat) << c.v;
}

TEST(JpegEntropy, BitStringsOfRunsZrlEobAndLargeDc) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> zz;  // zigzag position, value (position 0: DC)
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"DC only: DC and EOB", {}, kDc0 + kEob},
      {"-1 and 1", {{1, -1}, {2, 1}}, kDc0 + "00" + "0" + "00" + "1" + kEob},
      {"-255 at run 0", {{1, -255}}, kDc0 + "1111110110" + "00000000" + kEob},
      {"16 zeros: ZRL then run 0", {{17, 1}}, kDc0 + kZrl + "00" + "1" + kEob},
      {"35 zeros: two ZRLs then run 3", {{36, -1}}, kDc0 + kZrl + kZrl + "111010" + "0" + kEob},
      {"last position 63: three ZRLs, run 14, no EOB", {{63, 1}}, kDc0 + kZrl + kZrl + kZrl + "1111111111101011" + "1"},
      {"DC +200 outside the fast table", {{0, 200}}, "111110" + bin(200, 8) + kEob},
      {"DC -200", {{0, -200}}, "111110" + bin(55, 8) + kEob},
      {"AC beyond +-1023 coded as +-1023",
       {{1, 5000}, {2, -32768}, {3, 1024}},
       kDc0 + "1111111110000011" + bin(1023, 10) + "1111111110000011" + bin(0, 10) + "1111111110000011" +
           bin(1023, 10) + kEob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int form = 0; form < 3; ++form) {
      Coding k;
      int16_t nat16[64] = {};
      int32_t nat32[64] = {}, zz32[64] = {};
      for (auto [pos, v] : c.zz) {
        nat16[deZigzagOrder[pos]] = int16_t(v);
        nat32[deZigzagOrder[pos]] = v;
        zz32[pos] = v;
      }
      LojpegComponentCoder* cc = &k.enc.e->coders[0];
      if (form == 0) lojpeg_huffmanEncodeDataUnit16(k.enc.e, cc, nat16);
      if (form == 1) lojpeg_huffmanEncodeDataUnit(k.enc.e, cc, nat32);
      if (form == 2) lojpeg_huffmanEncodeDataUnitNonZigZag(k.enc.e, cc, zz32);
      EXPECT_EQ(k.bits(), c.expect) << "form " << form;
    }
  }
}

TEST(JpegEntropy, OutputCoefficientAppendsCodeAndExtraBits) {
  Coding k;
  output_bitstream* w = &k.enc.e->writer;
  lojpeg_outputCoefficient(k.enc.e->acEncoders[0], w, -1, 3);
  lojpeg_otuputCoeffiecient(k.enc.e->acEncoders[0], w, 2, 0);
  EXPECT_EQ(k.bits(), "111010" "0" "01" "10");
}

TEST(JpegEntropy, FinishPadsWithOnesAndEndsWithEoi) {
  struct Case {
    std::uint32_t pending, acc;
    Bytes expect;
  } cases[] = {{0, 0, {0xFF, 0xD9}},
               {3, 0b101, {0xBF, 0xFF, 0xD9}},
               {7, 0b0000001, {0x03, 0xFF, 0xD9}},
               {7, 0x7F, {0xFF, 0x00, 0xFF, 0xD9}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pending);
    Coding k(0, 0);
    k.enc.e->writer.pending = c.pending;
    k.enc.e->writer.accumulator = 0xFFFFFF00u | c.acc;  // stale high bits must not leak
    ASSERT_EQ(k.finish(), QVB_OK);
    EXPECT_EQ(k.out.bytes(), c.expect);
  }
}

TEST(JpegEntropy, FinishRefusesAPictureWithMissingOrExtraDataUnits) {
  Coding k(16, 8);  // two data units
  int16_t zero[64] = {};
  lojpeg_huffmanEncodeDataUnit16(k.enc.e, &k.enc.e->coders[0], zero);
  EXPECT_EQ(k.finish(), QVB_E_WRONG_STATE);
  lojpeg_huffmanEncodeDataUnit16(k.enc.e, &k.enc.e->coders[0], zero);
  EXPECT_EQ(k.finish(), QVB_OK);
  Coding m(8, 8);
  lojpeg_huffmanEncodeDataUnit16(m.enc.e, &m.enc.e->coders[0], zero);
  lojpeg_huffmanEncodeDataUnit16(m.enc.e, &m.enc.e->coders[0], zero);
  EXPECT_EQ(m.finish(), QVB_E_WRONG_STATE);
}

// Sets a DC table into slot 0 of a fresh encoder and completes it.
struct Completion {
  enctest::Encoder enc;
  DRESULT run(const Bytes& table, bool ac = false) {
    void* m = nullptr;
    EXPECT_EQ(oslmem_allocReset(272, &m), QVB_OK);
    std::memcpy(m, table.data(), table.size());
    enc.h()->huffmanTables[ac ? QVBJPEG_AC_TABLE_BASE : 0] = static_cast<std::uint8_t*>(m);
    return lojpeg_completeHuffmanTables(enc.e);
  }
  const std::uint8_t* t(bool ac = false) { return enc.h()->huffmanTables[ac ? QVBJPEG_AC_TABLE_BASE : 0]; }
};

Bytes dcTable(std::vector<std::uint8_t> counts, std::vector<std::uint8_t> symbols) {
  counts.resize(16);
  Bytes b(counts.begin(), counts.end());
  b.insert(b.end(), symbols.begin(), symbols.end());
  return b;
}

TEST(JpegEntropy, CompletingHuffmanTables) {
  {  // The standard tables stay as they are.
    enctest::Encoder enc;
    ASSERT_EQ(qvbjpeg_setDefaultHuffmanTables(enc.h()), QVB_OK);
    const std::uint8_t* before = enc.h()->huffmanTables[QVBJPEG_AC_TABLE_BASE];
    ASSERT_EQ(lojpeg_completeHuffmanTables(enc.e), QVB_OK);
    EXPECT_EQ(enc.h()->huffmanTables[QVBJPEG_AC_TABLE_BASE], before);
    EXPECT_EQ(0, std::memcmp(enc.h()->huffmanTables[0], huffman_dc_luminance, 28));
  }
  {  // One code of length 2 and five of length 3: six more of length 6.
    Completion c;
    ASSERT_EQ(c.run(dcTable({0, 1, 5}, {0, 1, 2, 3, 4, 5})), QVB_OK);
    EXPECT_EQ(c.t()[5], 6);
    EXPECT_EQ(Bytes(c.t() + 16, c.t() + 28), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  }
  {  // Eight codes of length 4 leave room for four of length 3, which would
     // end on the reserved all-ones code: they get length 4.
    Completion c;
    ASSERT_EQ(c.run(dcTable({0, 0, 0, 8}, {0, 1, 2, 3, 4, 5, 6, 7})), QVB_OK);
    EXPECT_EQ(c.t()[2], 0);
    EXPECT_EQ(c.t()[3], 12);
    HuffmanEncoder* e = nullptr;
    ASSERT_EQ(huffman_createEncoder(c.t(), c.t() + 16, 16, &e), QVB_OK);
    for (int s = 0; s < 12; ++s) EXPECT_NE(e->code[s], (1u << e->codeLength[s]) - 1) << s;
    huffman_destroyEncoder(e);
    oslmem_free(e);
  }
  {  // A full code space, and one with fewer free codes than missing symbols.
    Completion c;
    EXPECT_EQ(c.run(dcTable({2}, {0, 1})), QVB_E_HUFFMAN_NO_ROOM);
    Completion d;  // codes of lengths 1 to 16: one unit left, 146 symbols missing
    Bytes t(16, 1);
    for (int i = 1; i <= 16; ++i) t.push_back(std::uint8_t(i));
    EXPECT_EQ(d.run(t, true), QVB_E_HUFFMAN_NO_ROOM);
  }
  {  // An AC table with only EOB gets the other 161 symbols.
    Completion c;
    ASSERT_EQ(c.run(dcTable({1}, {0x00}), true), QVB_OK);
    std::uint32_t n = 0;
    for (int i = 0; i < 16; ++i) n += c.t(true)[i];
    EXPECT_EQ(n, 162u);
    EXPECT_EQ(c.t(true)[16 + 1], 0x01);
    EXPECT_EQ(c.t(true)[16 + 161], 0xFA);
  }
}

TEST(JpegEntropy, PreparationRefusesWhatItCannotCode) {
  {
    enctest::Encoder enc;
    ASSERT_EQ(enc.configure(16, 16, 75, 0x221111), QVB_OK);
    enc.h()->quantTables[1][5] = 0;  // installed without a check
    EXPECT_EQ(lojpeg_initEncoder(enc.e), QVB_E_BAD_ARG);
  }
  {
    enctest::Encoder enc;
    ASSERT_EQ(enc.configure(16, 16, 75, 0x221111), QVB_OK);
    enc.h()->acSelector[2] = 3;  // an empty slot
    EXPECT_EQ(lojpeg_initEncoder(enc.e), QVB_E_BAD_ARG);
  }
  {
    enctest::Encoder enc;
    ASSERT_EQ(enc.configure(16, 16, 75, 0x441111 | 0x2200), QVB_OK);  // 16 + 4 + 1 blocks
    EXPECT_EQ(lojpeg_initEncoder(enc.e), QVB_E_NOT_SUPPORTED);
  }
}

TEST(JpegEntropy, PreparationGeometryAndFastTables) {
  enctest::Encoder enc;
  ASSERT_EQ(enc.configure(33, 17, 75, 0x211111), QVB_OK);
  ASSERT_EQ(lojpeg_initEncoder(enc.e), QVB_OK);
  LojpegEncoder* e = enc.e;
  EXPECT_EQ(e->mcuWidth, 16);
  EXPECT_EQ(e->mcuHeight, 8);
  EXPECT_EQ(e->mcuColumns, 3);
  EXPECT_EQ(e->mcuRows, 3);
  EXPECT_EQ(e->blocksPerMcu, 4u);
  EXPECT_EQ(Bytes(reinterpret_cast<std::uint8_t*>(e->blockOffsets), reinterpret_cast<std::uint8_t*>(e->blockOffsets + 4)),
            Bytes({0, 0, 8, 0, 128, 0, 192, 0}));
  EXPECT_EQ(e->coders[0].rowPitch, 16u);
  EXPECT_EQ(e->coders[1].rowPitch, 8u);
  EXPECT_EQ(e->coders[2].acEncoder, e->acEncoders[1]);
  // Factor of position (row 0, column 1) at index 8: (11812 / q + 1) / 2.
  const std::uint8_t q1 = e->header.quantTables[0][1];
  EXPECT_EQ(e->quantFactors[0][8], (11812 / q1 + 1) / 2);
  // DC fast entry of d = -1: code 010, bit 0 -> 4 bits 0100.
  EXPECT_EQ(e->dcFast[0][127], (4u << 12) | 0b0100);
  // AC: run 0 value 1 -> 00 1; run 1, value 0 -> no code; value 127 -> too long.
  EXPECT_EQ(e->acFast[0][0 + 8 * 129], (3u << 12) | 0b001);
  EXPECT_EQ(e->acFast[0][1 + 8 * 128], 0);
  EXPECT_EQ(e->acFast[0][0 + 8 * 255], 0);
  EXPECT_EQ(e->downsampling[1][2], 1);  // f
  EXPECT_EQ(e->downsampling[1][3], 2);  // g
  EXPECT_EQ(e->downsampling[1][5], 1);  // log2(2)
}

TEST(JpegEntropy, PreparationUnderMemoryFailureLeaksNothing) {
  qvtest::allocFailSweep([] {
    enctest::Encoder enc;
    if (!enc.e) return QVB_E_NO_MEMORY;
    DRESULT r = enc.configure(64, 48, 90, 0x221111);
    if (r == QVB_OK) r = lojpeg_initEncoder(enc.e);
    return r;
  });
}


struct ErrorMgr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
void onError(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ErrorMgr*>(cinfo->err)->jump, 1); }

// All coefficients of a JPEG, component by component, in the block layout
// of the coefficient arrays (rounded up to whole MCUs), natural order.
struct Coefficients {
  int components = 0;
  std::vector<int> wBlocks, hBlocks, hs, vs;
  std::vector<std::vector<std::int16_t>> blocks;  // 64 per block
  bool ok = false;
};
Coefficients readCoefficients(const Bytes& jpeg) {
  Coefficients out;
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = onError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return out;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&cinfo, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&cinfo);
  out.components = cinfo.num_components;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& ci = cinfo.comp_info[c];
    const int w = int(cinfo.MCUs_per_row) * ci.h_samp_factor;
    const int h = int(cinfo.total_iMCU_rows) * ci.v_samp_factor;
    out.wBlocks.push_back(w);
    out.hBlocks.push_back(h);
    out.hs.push_back(ci.h_samp_factor);
    out.vs.push_back(ci.v_samp_factor);
    std::vector<std::int16_t> all;
    for (int row = 0; row < h; ++row) {
      JBLOCKARRAY r = (*cinfo.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&cinfo), arrays[c],
                                                       JDIMENSION(row), 1, FALSE);
      for (int col = 0; col < w; ++col) all.insert(all.end(), r[0][col], r[0][col] + 64);
    }
    out.blocks.push_back(std::move(all));
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out.ok = true;
  return out;
}

// Random quantised blocks with the value mix of real pictures and the
// extremes: small values, long runs, and the largest baseline magnitudes.
void randomBlock(std::mt19937& rng, int32_t* nat, int32_t& dc) {
  std::uniform_int_distribution<int> kind(0, 9), pos(1, 63), small(-3, 3), wide(-1023, 1023), dcStep(-2047, 2047);
  std::fill(nat, nat + 64, 0);
  const int k = kind(rng);
  dc = k == 0 ? std::uniform_int_distribution<int>(-1023, 1023)(rng)
              : std::max(-1023, std::min(1023, dc + dcStep(rng) / (k < 5 ? 64 : 1)));
  nat[0] = dc;
  const int count = k < 3 ? std::uniform_int_distribution<int>(0, 63)(rng) : std::uniform_int_distribution<int>(0, 6)(rng);
  for (int i = 0; i < count; ++i) nat[deZigzagOrder[pos(rng)]] = k == 9 ? wide(rng) : (k & 1 ? small(rng) : wide(rng) / 8);
  if (k == 4) nat[deZigzagOrder[63]] = wide(rng) | 1;
}

TEST(JpegEntropyOracle, HundredThousandRandomBlocksDecodeExactly) {
  constexpr std::uint32_t kCols = 400, kRows = 250;  // 100,000 blocks, grey
  Coding k(8 * kCols, 8 * kRows, 0x110000, 90, true);
  LojpegEncoder* e = k.enc.e;
  std::mt19937 rng(1234);
  std::vector<std::int16_t> expect;
  expect.reserve(64 * kCols * kRows);
  int32_t dc = 0;
  for (std::uint32_t b = 0; b < kCols * kRows; ++b) {
    if (b % 6 == 0) ASSERT_EQ(output_check_buffer(&e->writer), QVB_OK);
    int32_t nat[64];
    randomBlock(rng, nat, dc);
    switch (b % 3) {
      case 0: {
        int16_t n16[64];
        for (int i = 0; i < 64; ++i) n16[i] = int16_t(nat[i]);
        lojpeg_huffmanEncodeDataUnit16(e, &e->coders[0], n16);
        break;
      }
      case 1:
        lojpeg_huffmanEncodeDataUnit(e, &e->coders[0], nat);
        break;
      default: {
        int32_t zz[64];
        for (int i = 0; i < 64; ++i) zz[i] = nat[deZigzagOrder[i]];
        lojpeg_huffmanEncodeDataUnitNonZigZag(e, &e->coders[0], zz);
      }
    }
    expect.insert(expect.end(), nat, nat + 64);
  }
  ASSERT_EQ(k.finish(), QVB_OK);
  const Coefficients got = readCoefficients(k.out.bytes());
  ASSERT_TRUE(got.ok);
  ASSERT_EQ(got.blocks[0].size(), expect.size());
  for (std::size_t i = 0; i < expect.size(); ++i)
    ASSERT_EQ(got.blocks[0][i], expect[i]) << "block " << i / 64 << " coefficient " << i % 64;
}

TEST(JpegEntropyOracle, HostileValuesAreClampedAndThePredictorFollows) {
  Coding k(24, 8, 0x110000, 90, true);
  LojpegEncoder* e = k.enc.e;
  int32_t a[64] = {}, b[64] = {}, c[64] = {};
  a[0] = 100000, a[1] = 5000, a[8] = -70000 + 65536 * 0;  // 32-bit form: AC by low 16 bits, then clamped
  lojpeg_huffmanEncodeDataUnit(e, &e->coders[0], a);
  b[0] = -40000;  // zigzag form: DC difference in 16-bit arithmetic
  b[2] = -2000;
  lojpeg_huffmanEncodeDataUnitNonZigZag(e, &e->coders[0], b);
  const int16_t pred2 = e->coders[0].dcPredictor;
  int16_t n16[64] = {};
  n16[0] = 10;  // more than 2047 below the predictor: two steps needed
  lojpeg_huffmanEncodeDataUnit16(e, &e->coders[0], n16);
  (void)c;
  ASSERT_EQ(k.finish(), QVB_OK);
  const Coefficients got = readCoefficients(k.out.bytes());
  ASSERT_TRUE(got.ok);
  const auto& g = got.blocks[0];
  EXPECT_EQ(g[0], 2047);
  EXPECT_EQ(g[1], 1023);
  EXPECT_EQ(g[8], int16_t(-70000) < -1023 ? -1023 : std::max<int>(-1023, std::min<int>(1023, int16_t(-70000))));
  const int d16 = int16_t(int16_t(-40000) - 2047);
  EXPECT_EQ(g[64], 2047 + std::max(-2047, std::min(2047, d16)));
  EXPECT_EQ(g[64 + deZigzagOrder[2]], -1023);
  EXPECT_EQ(pred2, g[64]);
  EXPECT_EQ(g[128], pred2 + std::max(-2047, 10 - pred2));
}

// Sample planes of a picture coded through the MCU-row operation must
// decode to the coefficients of the forward transform of each block.
TEST(JpegEntropyOracle, McuRowsCodeEveryBlockInScanOrder) {
  for (std::uint32_t sampling : {0x221111u, 0x211111u, 0x111111u, 0x110000u}) {
    SCOPED_TRACE(sampling);
    const std::uint32_t cols = 5, rows = 3;
    enctest::Encoder probe;
    ASSERT_EQ(probe.configure(8, 8, 85, sampling), QVB_OK);
    ASSERT_EQ(lojpeg_initEncoder(probe.e), QVB_OK);
    const std::uint32_t mw = probe.e->mcuWidth, mh = probe.e->mcuHeight;
    Coding k(cols * mw, rows * mh, sampling, 85, true);
    LojpegEncoder* e = k.enc.e;
    std::mt19937 rng(sampling);
    const std::uint32_t n = e->header.componentCount;
    std::vector<Bytes> planes(n);
    std::vector<std::uint32_t> pw(n), ph(n);
    for (std::uint32_t c = 0; c < n; ++c) {
      pw[c] = cols * e->coders[c].rowPitch;
      ph[c] = rows * 8 * (e->coders[c].blocksPerMcu / (e->coders[c].rowPitch / 8));
      planes[c].resize(pw[c] * ph[c]);
      for (auto& v : planes[c]) v = std::uint8_t(rng() & 0xFF);
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < n; ++c) e->coders[c].rowPitch = std::uint16_t(pw[c]);
      if (n == 3) {
        const std::uint32_t rh0 = ph[0] / rows, rh1 = ph[1] / rows;
        ASSERT_EQ(lojpegEncoderEncodeRows(&k.cell, planes[0].data() + r * rh0 * pw[0],
                                          planes[1].data() + r * rh1 * pw[1], planes[2].data() + r * rh1 * pw[2], cols),
                  QVB_OK);
      } else {  // grey: the generic path reads MCU buffers
        Bytes mcus(64 * cols);
        for (std::uint32_t m = 0; m < cols; ++m)
          for (int y = 0; y < 8; ++y) std::memcpy(&mcus[64 * m + 8 * y], &planes[0][(r * 8 + y) * pw[0] + 8 * m], 8);
        e->coders[0].rowPitch = 8;
        ASSERT_EQ(lojpegEncoderEncodeRows(&k.cell, mcus.data(), nullptr, nullptr, cols), QVB_OK);
      }
    }
    ASSERT_EQ(k.finish(), QVB_OK);
    const Coefficients got = readCoefficients(k.out.bytes());
    ASSERT_TRUE(got.ok);
    for (std::uint32_t c = 0; c < n; ++c) {
      for (int by = 0; by < got.hBlocks[c]; ++by) {
        for (int bx = 0; bx < got.wBlocks[c]; ++bx) {
          int16_t want[64];
          qvbjpeg_fdct8x8(&planes[c][by * 8 * pw[c] + bx * 8], e->quantFactors[c], want, int32_t(pw[c]));
          const std::int16_t* have = &got.blocks[c][64 * (by * got.wBlocks[c] + bx)];
          ASSERT_EQ(0, std::memcmp(want, have, 128)) << "component " << c << " block " << bx << "," << by;
        }
      }
    }
  }
}

// Every block of the corpus pictures, read with libjpeg-turbo, coded again
// in zigzag order with the pictures' own tables, decodes to the same values.
TEST(JpegEntropyOracle, CorpusBlocksRoundTrip) {
  const char* files[] = {"base420.jpg", "base422.jpg", "base444.jpg", "grey.jpg", "optimized.jpg",
                         "bits_q100_420.jpg", "bits_im444.jpg", "bits_im_grey.jpg"};
  int tested = 0;
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const Bytes jpeg = qvtest::readFile(qvtest::fixturePath(name));
    if (jpeg.empty()) continue;
    const Coefficients in = readCoefficients(jpeg);
    ASSERT_TRUE(in.ok);
    DTBuffer buf{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&buf, 0, &s), QVB_OK);
    qvbjpegHeader* src = nullptr;
    ASSERT_EQ(qvbjpeg_createHeader(&src), QVB_OK);
    ASSERT_EQ(qvbjpeg_parseHeader(s, src, 0), QVB_OK);
    dtstream_destroy(s);
    enctest::Encoder enc;
    ASSERT_EQ(qvbjpeg_cloneEncoderHeadersFromDecoder(enc.h(), src), QVB_OK);
    qvbjpeg_destroyHeader(src);
    // Tables that cannot take the missing symbols (optimised ones fill the
    // code space) are refused; such pictures are coded with the standard
    // tables, as the transcoder does.
    const DRESULT own = lojpeg_initEncoder(enc.e);
    if (own == QVB_E_HUFFMAN_NO_ROOM) {
      ASSERT_EQ(qvbjpeg_setDefaultHuffmanTables(enc.h()), QVB_OK);
      ASSERT_EQ(lojpeg_initEncoder(enc.e), QVB_OK);
    } else {
      ASSERT_EQ(own, QVB_OK);
    }
    enctest::MemOut out;
    ASSERT_EQ(qvbjpeg_outputHeader(out.s, enc.h(), nullptr, nullptr), QVB_OK);
    LojpegEncoder* e = enc.e;
    ASSERT_EQ(init_output_bitstream(&e->writer, out.s), QVB_OK);
    const int mcols = in.wBlocks[0] / in.hs[0], mrows = in.hBlocks[0] / in.vs[0];
    ASSERT_EQ(mcols, e->mcuColumns);
    ASSERT_EQ(mrows, e->mcuRows);
    for (int my = 0; my < mrows; ++my) {
      for (int mx = 0; mx < mcols; ++mx) {
        ASSERT_EQ(output_check_buffer(&e->writer), QVB_OK);
        for (int c = 0; c < in.components; ++c) {
          for (int v = 0; v < in.vs[c]; ++v) {
            for (int h = 0; h < in.hs[c]; ++h) {
              const std::int16_t* b = &in.blocks[c][64 * ((my * in.vs[c] + v) * in.wBlocks[c] + mx * in.hs[c] + h)];
              int32_t zz[64];
              for (int i = 0; i < 64; ++i) zz[i] = b[deZigzagOrder[i]];
              lojpeg_huffmanEncodeDataUnitNonZigZag(e, &e->coders[c], zz);
            }
          }
        }
      }
    }
    LojpegEncoder* cell = e;
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    ASSERT_EQ(lojpegEncoderFinish(&cell, crt, nullptr), QVB_OK);
    qvbcrt_destroy(crt);
    const Coefficients back = readCoefficients(out.bytes());
    ASSERT_TRUE(back.ok);
    ASSERT_EQ(back.blocks.size(), in.blocks.size());
    for (std::size_t c = 0; c < in.blocks.size(); ++c) EXPECT_EQ(back.blocks[c], in.blocks[c]) << "component " << c;
    ++tested;
  }
  EXPECT_GE(tested, 4) << "fixtures missing";
}


// ---- room for the worst MCU -----------------------------------------------

// Output stream whose every window is a fresh allocation of exactly the
// size locked, so a write past a window's end is caught by the address
// sanitizer; the windows' written bytes are gathered in order. Once
// `every` is set, every every-th fresh lock is refused (1537, nothing
// locked) and the lock right after a refusal is granted.
struct ExactWindows {
  Bytes data;
  std::unique_ptr<std::uint8_t[]> window;
  std::uint32_t every = 0, locks = 0, refusals = 0;
  bool refusedLast = false;
  DTStream* stream = nullptr;
  static DRESULT writeLock(void* impl, std::uint32_t n, std::uint8_t** d, std::uint32_t* length) {
    auto* t = static_cast<ExactWindows*>(impl);
    *d = nullptr;
    *length = 0;
    if (t->every && !t->refusedLast && ++t->locks % t->every == 0) {
      t->refusedLast = true;
      ++t->refusals;
      return QVB_E_STREAM_MORE_DATA;
    }
    t->refusedLast = false;
    t->window.reset(new std::uint8_t[n]);
    *d = t->window.get();
    *length = n;
    return QVB_OK;
  }
  static void writeRelease(void* impl, std::uint32_t written) {
    auto* t = static_cast<ExactWindows*>(impl);
    t->data.insert(t->data.end(), t->window.get(), t->window.get() + written);
    t->window.reset();
  }
  static DRESULT ok(void*) { return QVB_OK; }
  static DRESULT skip(void*, std::uint32_t) { return QVB_E_NOT_IMPLEMENTED; }
  static DRESULT tell(void* impl, std::uint32_t* pos) {
    *pos = std::uint32_t(static_cast<ExactWindows*>(impl)->data.size());
    return QVB_OK;
  }
  static void remaining(void*, std::uint32_t* n) { *n = 0; }
  ExactWindows() {
    static const DTStreamOps ops = {nullptr, nullptr, nullptr, skip,     nullptr, tell,      writeLock,
                                    writeRelease, ok, ok,      nullptr, remaining, nullptr, nullptr};
    EXPECT_EQ(dtstream_create(&ops, this, &stream), QVB_OK);
  }
  ~ExactWindows() { dtstream_destroy(stream); }
  ExactWindows(const ExactWindows&) = delete;
  ExactWindows& operator=(const ExactWindows&) = delete;
};

// A Huffman table (16 counts, then the symbols) that gives the `hot`
// symbols the longest codes and nearly all one-bits: every other symbol
// takes a shorter code, filling the code space below, so the hot ones come
// last at length 16, just under the reserved all-ones code.
Bytes hotTable(const std::vector<std::uint8_t>& all, const std::vector<std::uint8_t>& hot) {
  std::vector<std::uint8_t> cold;
  for (std::uint8_t s : all)
    if (std::find(hot.begin(), hot.end(), s) == hot.end()) cold.push_back(s);
  std::uint32_t space = 65535 - std::uint32_t(hot.size());  // in units of 2^-16
  std::vector<std::uint32_t> lengths;
  if (space & 1) lengths.push_back(16), --space;
  for (std::uint32_t len = 1; len <= 15; ++len)
    if (space & (1u << (16 - len))) lengths.push_back(len);
  while (lengths.size() < cold.size()) {  // split the shortest code in two
    auto it = std::min_element(lengths.begin(), lengths.end());
    EXPECT_LT(*it, 15u);
    ++*it;
    lengths.push_back(*it);
  }
  EXPECT_EQ(lengths.size(), cold.size());
  std::sort(lengths.begin(), lengths.end());
  Bytes t(16, 0);
  for (std::uint32_t len : lengths) ++t[len - 1];
  t[15] = std::uint8_t(t[15] + hot.size());
  t.insert(t.end(), cold.begin(), cold.end());
  t.insert(t.end(), hot.begin(), hot.end());
  return t;
}

void replaceTable(qvbjpegHeader* h, std::uint32_t slot, const Bytes& t) {
  oslmem_free(h->huffmanTables[slot]);
  void* m = oslmem_alloc(t.size());
  ASSERT_NE(m, nullptr);
  std::memcpy(m, t.data(), t.size());
  h->huffmanTables[slot] = static_cast<std::uint8_t*>(m);
}

// MCUs made as large as coding allows: hostile tables (the ones a cloned
// file header may carry) give the symbols in use codes of nearly all
// one-bits, and transform factors of full magnitude, signed per
// coefficient, push the values up to the positive clamp, whose extra bits
// are all ones as well, so most bytes are 0xFF and double.
struct WorstEncode {
  static constexpr std::uint32_t kCols = 16, kRows = 4;
  enctest::Encoder enc;
  std::uint8_t block[3][64] = {};   // one sample block per component
  std::uint16_t factors[3][64] = {};
  std::uint32_t units = 0, headerBytes = 0, retries = 0;
  DRESULT result = QVB_OK;

  // Codes kCols x kRows MCUs of `sampling` into `out` behind a header; past
  // the header, every refuseEvery-th lock is refused and served by calling
  // again for the same MCU, as the encoder object does.
  void run(std::uint32_t sampling, ExactWindows& out, std::uint32_t refuseEvery = 0) {
    ASSERT_EQ(enc.configure(8, 8, 100, 0x221111), QVB_OK);
    std::vector<std::uint8_t> acAll = {0x00, 0xF0};
    for (std::uint32_t r = 0; r < 16; ++r)
      for (std::uint32_t s = 1; s <= 10; ++s) acAll.push_back(std::uint8_t(r * 16 + s));
    // DC: one code per length 1..11 for categories 1..11, then category 0
    // (the difference of repeated blocks) as 111111111110.
    Bytes dc(16, 0);
    for (int i = 0; i < 12; ++i) dc[i] = 1;
    for (std::uint8_t s = 1; s <= 11; ++s) dc.push_back(s);
    dc.push_back(0);
    const Bytes ac = hotTable(acAll, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A});
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      replaceTable(enc.h(), slot, dc);
      replaceTable(enc.h(), QVBJPEG_AC_TABLE_BASE + slot, ac);
    }
    enc.h()->samplingId = sampling;
    ASSERT_EQ(lojpeg_initEncoder(enc.e), QVB_OK);
    LojpegEncoder* e = enc.e;
    units = e->blocksPerMcu;
    e->header.width = std::uint16_t(kCols * e->mcuWidth);
    e->header.height = std::uint16_t(kRows * e->mcuHeight);
    e->mcuColumns = kCols;
    e->mcuRows = kRows;
    const std::uint32_t n = e->header.componentCount;
    std::mt19937 rng(sampling);
    for (std::uint32_t c = 0; c < n; ++c) {
      for (auto& v : block[c]) v = (rng() & 1) ? 255 : 0;
      for (auto& f : factors[c]) f = 32767;
      int16_t probe[64];
      qvbjpeg_fdct8x8(block[c], factors[c], probe, 8);
      for (std::uint32_t k = 0; k < 64; ++k)  // factors are transposed
        if (probe[k] < 0) factors[c][8 * (k & 7) + (k >> 3)] = std::uint16_t(-32767);
      e->coders[c].quantFactors = factors[c];
      e->coders[c].fineQuant = nullptr;  // the factors above, not the header's table, drive the coder
    }
    ASSERT_EQ(qvbjpeg_outputHeader(out.stream, enc.h(), nullptr, nullptr), QVB_OK);
    headerBytes = std::uint32_t(out.data.size());
    ASSERT_EQ(init_output_bitstream(&e->writer, out.stream), QVB_OK);
    out.every = refuseEvery;
    // The fixed 4:2:0 path reads planes (the same block at every place);
    // the others read MCUs in the MCU buffer layout.
    const bool planar = sampling == 0x221111u;
    std::vector<Bytes> planes(n);
    Bytes mcu(64 * units);
    if (planar) {
      for (std::uint32_t c = 0; c < n; ++c) {
        const std::uint32_t side = c == 0 ? 16 : 8, pitch = kCols * side;
        planes[c].resize(pitch * side);
        for (std::uint32_t y = 0; y < side; ++y)
          for (std::uint32_t x = 0; x < pitch; ++x) planes[c][y * pitch + x] = block[c][8 * (y & 7) + (x & 7)];
        e->coders[c].rowPitch = std::uint16_t(pitch);
      }
    } else {
      for (std::uint32_t c = 0, b = 0; c < n; ++c)
        for (std::uint32_t u = 0; u < e->coders[c].blocksPerMcu; ++u, ++b)
          for (std::uint32_t r = 0; r < 8; ++r)
            std::memcpy(&mcu[e->blockOffsets[b] + r * e->coders[c].rowPitch], &block[c][8 * r], 8);
    }
    for (std::uint32_t m = 0; m < kCols * kRows; ++m) {
      const std::uint32_t x = m % kCols;
      const DRESULT r = serve([&] {
        return planar ? lojpegEncoderEncodeRows(&e, planes[0].data() + 16 * x, planes[1].data() + 8 * x,
                                                planes[2].data() + 8 * x, 1)
                      : lojpegEncoderEncodeRows(&e, mcu.data(), nullptr, nullptr, 1);
      });
      ASSERT_EQ(r, QVB_OK) << "MCU " << m;
    }
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    result = serve([&] { return lojpegEncoderFinish(&e, crt, nullptr); });
    qvbcrt_destroy(crt);
  }

  template <class Op>
  DRESULT serve(Op op) {
    DRESULT r;
    int guard = 0;
    while ((r = op()) == QVB_E_STREAM_MORE_DATA && ++guard < 1000) ++retries;
    return r;
  }
};

// Over many MCUs the room asked before each must keep every byte inside its
// window (exact allocations: the sanitizer sees any overrun), stay within
// the worst case, and the file must decode to the coded values. The
// ten-unit MCUs need more than the writer's usual 2,048 bytes of room.
TEST(JpegEntropy, WorstCaseMcusStayInsideTheWindow) {
  for (std::uint32_t sampling : {0x221111u, 0x222212u}) {  // 6 units (fixed path), 10 units (generic path)
    SCOPED_TRACE(sampling);
    WorstEncode w;
    ExactWindows out;
    w.run(sampling, out);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(w.result, QVB_OK);
    const std::size_t perMcu = (out.data.size() - w.headerBytes) / (WorstEncode::kCols * WorstEncode::kRows);
    EXPECT_LE(perMcu, w.units * 418u);
    if (w.units == 10) EXPECT_GT(perMcu, OUTPUT_BITSTREAM_MARGIN + 256) << "MCUs too small to test the room";
    const Coefficients back = readCoefficients(out.data);
    ASSERT_TRUE(back.ok);
    for (std::uint32_t c = 0; c < w.enc.e->header.componentCount; ++c) {
      // AC values clamped to +-1023; the DC predictor moves by at most
      // 2,047 a block towards the transform's DC.
      int16_t want[64];
      qvbjpeg_fdct8x8(w.block[c], w.factors[c], want, 8);
      const int dc = want[0];
      for (auto& v : want) v = int16_t(std::max(-1023, std::min(1023, int(v))));
      ASSERT_EQ(back.blocks[c].size(),
                64u * WorstEncode::kCols * WorstEncode::kRows * w.enc.e->coders[c].blocksPerMcu);
      int predictor = 0;
      for (std::size_t b = 0; b < back.blocks[c].size() / 64; ++b) {
        predictor += std::max(-2047, std::min(2047, dc - predictor));
        want[0] = int16_t(predictor);
        ASSERT_EQ(0, std::memcmp(want, &back.blocks[c][64 * b], 128)) << "component " << c << " block " << b;
      }
    }
  }
}

// A refused lock while making room ends the call before anything of the
// MCU is coded, so calling again codes each MCU once: the bytes equal those
// of an output that never refuses (the ten-unit MCUs once traded windows
// after their sixth unit, and a refusal there coded those units twice).
TEST(JpegEntropy, RefusedLockBeforeAnMcuCodesItOnce) {
  for (std::uint32_t sampling : {0x221111u, 0x222212u}) {
    WorstEncode plain;
    ExactWindows a;
    plain.run(sampling, a);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(plain.result, QVB_OK);
    for (std::uint32_t every : {2u, 3u, 5u}) {
      SCOPED_TRACE(testing::Message() << sampling << " refusing every " << every);
      WorstEncode throttled;
      ExactWindows b;
      throttled.run(sampling, b, every);
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(throttled.result, QVB_OK);
      EXPECT_GT(b.refusals, 0u);
      EXPECT_EQ(throttled.retries, b.refusals);
      EXPECT_TRUE(a.data == b.data);
    }
  }
}

}  // namespace
