// The MCU decoders on whole pictures and on hand-made data units.
//
// Every MCU of every baseline fixture is decoded at 1, 1/2, 1/4 and 1/8 size
// through the decoder tables; the samples must equal our transforms applied
// to libjpeg-turbo's quantised coefficients exactly, and lie within the
// transform bounds of libjpeg-turbo's own decode (exact at 1/8). The indexed
// members, fed by the lengths the plain members record, must reproduce the
// plain output; the recorded lengths must not depend on the scale and must
// add up to each MCU's bits. Hostile data runs over memory without any
// margin, so that a read past the data shows under the address sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_mcu.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/jpeg_scan.h"
#include "support/paths.h"

#include <cstdio>

#include "support/jpeg_oracle.h"

namespace {

int log2Of(int scale) { return scale == 1 ? 0 : scale == 2 ? 1 : scale == 4 ? 2 : 3; }
uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A decoder context over one baseline scan, built here from the file's own
// tables (not by the library's set-up), with one plane per component.
struct Rig {
  std::unique_ptr<SeqdecJpegContext> ctx{new SeqdecJpegContext{}};
  std::vector<HuffmanDecoder*> decoders;
  uint8_t* data = nullptr;  // entropy data, own allocation
  uint32_t length = 0;
  int scale = 1, n = 8, nc = 0, mcusX = 0, mcusY = 0, restart = 0;
  int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
  std::vector<uint8_t> planes[4];
  DTBitmap bitmap{};
  std::vector<uint8_t> index;
  bool ok = false;

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() {
    for (HuffmanDecoder* d : decoders) huffman_destroyDecoder(d), oslmem_free(d);
    delete[] data;
  }

  HuffmanDecoder* make(const std::vector<uint8_t>& table, bool ac) {
    HuffmanDecoder* d = nullptr;
    if (table.empty()) return nullptr;
    if ((ac ? huffman_createAcDecoderHelper(&d, table.data()) : huffman_createDcDecoderHelper(&d, table.data())) !=
        QVB_OK)
      return nullptr;
    decoders.push_back(d);
    return d;
  }

  // Components given by tables and quantisers; entropy data copied into an
  // allocation of exactly length + margin bytes (the margin zero).
  void setUp(const std::vector<uint8_t>* dc, const std::vector<uint8_t>* ac, const uint8_t (*quant)[64],
             const uint8_t* entropy, uint32_t len, uint32_t margin) {
    SeqdecJpegContext* c = ctx.get();
    length = len;
    data = new uint8_t[size_t(len) + margin]();
    if (len) std::memcpy(data, entropy, len);
    inputStreamInit(&c->reader, 1);
    inputStreamSetBuffer(&c->reader, data, len);
    c->reader.limit = len + margin;
    c->reader.endOfData = 1;
    n = 8 / scale;
    uint32_t blocks = 0;
    int hmax = 1, vmax = 1;
    for (int i = 0; i < nc; ++i) hmax = std::max(hmax, h[i]), vmax = std::max(vmax, v[i]);
    for (int i = 0; i < nc; ++i) {
      SeqdecJpegComponent& r = c->components[i];
      HuffmanDecoder* d = make(dc[i], false);
      HuffmanDecoder* a = make(ac[i], true);
      if (!d || !a) return;
      // The DC quantiser folded into the fast DC table, where it fits.
      for (int16_t& e : d->fastDc) {
        if (e == 0) continue;
        const int32_t product = (int32_t(e) >> 4) * quant[i][0];
        e = product >= -2048 && product <= 2047 ? int16_t((product * 16) | (e & 15)) : int16_t(0);
      }
      r.unit = {&c->reader, d, a};
      std::memcpy(r.quant, quant[i], 64);
      qvbjpeg_preMultChenQuantization(r.quant, r.idct8x8);
      qvbjpeg_preMultChen4x4(r.quant, r.idct4x4);
      r.dcPredictor = SEQDEC_DC_PREDICTOR_START;
      const int bh = nc == 1 ? 1 : h[i], bv = nc == 1 ? 1 : v[i];
      for (int k = 0; k < bh * bv; ++k) c->blockList[blocks++] = uint8_t(i);
    }
    c->blocksPerMcu = blocks;
    for (int i = 0; i < nc; ++i) {
      const int bh = nc == 1 ? 1 : h[i], bv = nc == 1 ? 1 : v[i];
      const uint32_t stride = uint32_t(mcusX * bh * n);
      planes[i].assign(size_t(stride) * size_t(mcusY * bv * n), 0xEE);
      bitmap.plane[i].stride = stride;
      bitmap.plane[i].data = planes[i].data();
    }
    ok = true;
  }

  void point(int m) {
    SeqdecJpegContext* c = ctx.get();
    const int mx = m % mcusX, my = m / mcusX;
    uint32_t b = 0;
    for (int i = 0; i < nc; ++i) {
      const int bh = nc == 1 ? 1 : h[i], bv = nc == 1 ? 1 : v[i];
      for (int y = 0; y < bv; ++y)
        for (int x = 0; x < bh; ++x)
          c->blockDest[b++] = planes[i].data() + size_t((my * bv + y) * n) * bitmap.plane[i].stride +
                              size_t((mx * bh + x) * n);
    }
  }

  void recordInto(size_t bytes) {
    index.assign(bytes, 0);
    ctx->recordLengths = 1;
    ctx->indexBuffer = {uint32_t(bytes), index.data(), index.data()};
    ctx->lengthWrite = index.data();
    ctx->previousBitOffset = 0;
  }
  void readFrom(std::vector<uint8_t>& lengths) {
    ctx->recordLengths = 0;
    ctx->indexBuffer = {uint32_t(lengths.size()), lengths.data(), lengths.data()};
    ctx->lengthRead = lengths.data();
    ctx->unitStartBit = 0;
  }
  uint32_t bitOffset() const { return inputStreamGetBitOffset(&ctx->reader); }

  // The restart step of the sequential decoder: to the byte boundary, past
  // the marker, predictors back to 1028. False when no marker is there.
  bool restartAfter(int m) {
    if (!restart || (m + 1) % restart != 0 || m + 1 >= mcusX * mcusY) return true;
    const uint32_t byte = (bitOffset() + 7) / 8;
    if (byte + 1 >= length || data[byte] != 0xFF || (data[byte + 1] & 0xF8) != 0xD0) return false;
    inputStreamSeek(&ctx->reader, (byte + 2) * 8);
    for (int i = 0; i < nc; ++i) ctx->components[i].dcPredictor = SEQDEC_DC_PREDICTOR_START;
    return true;
  }

  // Decodes every MCU with fn; the bit offset after each MCU in ends.
  // Returns the number of MCUs decoded (stops at the first 0).
  int decodeAll(qvbjpegMcuDecoder fn, std::vector<uint32_t>* ends = nullptr) {
    const int mcus = mcusX * mcusY;
    for (int m = 0; m < mcus; ++m) {
      point(m);
      if (fn(ctx.get(), &bitmap, ctx->blocksPerMcu, nullptr) != 1) return m;
      if (ends) ends->push_back(bitOffset());
      if (!restartAfter(m)) return m;
    }
    return mcus;
  }
};

// Marker walk for what jpeg_scan.h leaves out: the quantisers (natural
// order) of the scan's components.
bool scanQuantisers(const std::vector<uint8_t>& f, const qvtest::BaselineScan& scan, uint8_t quant[4][64]) {
  uint8_t dqt[4][64] = {};
  int tq[256] = {};
  size_t p = 2;
  while (p + 4 <= f.size() && f[p] == 0xFF) {
    const int m = f[p + 1];
    const size_t len = size_t(f[p + 2]) << 8 | f[p + 3], body = p + 4, end = p + 2 + len;
    if (m == 0xDB) {
      for (size_t q = body; q + 65 <= end; q += 65) {
        if (f[q] >> 4) return false;  // 16-bit tables are not baseline here
        for (int k = 0; k < 64; ++k) dqt[f[q] & 3][deZigzagOrder[k]] = f[q + 1 + size_t(k)];
      }
    } else if (m == 0xC0 || m == 0xC1) {
      for (int i = 0; i < f[body + 5]; ++i) tq[f[body + 6 + 3 * size_t(i)]] = f[body + 8 + 3 * size_t(i)] & 3;
    } else if (m == 0xDA) {
      break;
    }
    p = end;
  }
  for (size_t i = 0; i < scan.comps.size(); ++i) std::memcpy(quant[i], dqt[tq[scan.comps[i].id]], 64);
  return true;
}

// Sets the rig up over a fixture file; the entropy data runs to the end of
// the file (EOI included, as a stream piece would hold it).
bool loadFixture(Rig& rig, const std::vector<uint8_t>& f, int scale, uint32_t margin = 1024) {
  const qvtest::BaselineScan scan = qvtest::parseBaseline(f);
  if (!scan.ok) return false;
  uint8_t quant[4][64];
  if (!scanQuantisers(f, scan, quant)) return false;
  rig.scale = scale;
  rig.nc = int(scan.comps.size());
  rig.restart = scan.restartInterval;
  std::vector<uint8_t> dc[4], ac[4];
  int hmax = 1, vmax = 1;
  for (int i = 0; i < rig.nc; ++i) {
    const auto& c = scan.comps[size_t(i)];
    rig.h[i] = c.h, rig.v[i] = c.v;
    hmax = std::max(hmax, c.h), vmax = std::max(vmax, c.v);
    dc[i] = scan.dht[0][c.dcTable];
    ac[i] = scan.dht[1][c.acTable];
  }
  if (rig.nc == 1) {
    rig.mcusX = (scan.width + 7) / 8, rig.mcusY = (scan.height + 7) / 8;
  } else {
    rig.mcusX = (scan.width + 8 * hmax - 1) / (8 * hmax), rig.mcusY = (scan.height + 8 * vmax - 1) / (8 * vmax);
  }
  rig.setUp(dc, ac, quant, f.data() + scan.dataStart, uint32_t(f.size() - scan.dataStart), margin);
  return rig.ok;
}

const char* const kCorpus[] = {"base420.jpg",   "base444.jpg",      "base422.jpg",       "grey.jpg",
                               "restart.jpg",   "optimized.jpg",    "hdr_q5.jpg",        "hdr_q50.jpg",
                               "hdr_q100.jpg",  "hdr_s12.jpg",      "hdr_s41.jpg",       "hdr_rgb.jpg",
                               "hdr_rst.jpg",   "hdr_cmyk.jpg",     "hdr_1x1.jpg",       "hdr_4095x3.jpg",
                               "bits_big.jpg",  "bits_q100_420.jpg", "bits_q100_rst.jpg", "bits_im444.jpg",
                               "bits_im_grey.jpg"};

using OracleComponent = qvtest::OracleCoefficients;

// The samples of one block from its coefficients, as each scale must give
// them: the transforms at 1 and 1/2, the DC +- first horizontal and vertical
// terms at 1/4, the DC at 1/8.
void expectedBlock(const OracleComponent& c, size_t block, int scale, uint8_t* out, int stride) {
  const int16_t* b = &c.coef[block * 64];
  int32_t k[64];
  for (int i = 0; i < 64; ++i) k[i] = b[i];
  const int32_t d = b[0] * c.quant[0] + SEQDEC_DC_PREDICTOR_START;
  k[0] = d;
  if (scale == 1) {
    uint16_t t[64];
    qvbjpeg_preMultChenQuantization(c.quant, t);
    qvbjpeg_idct8x8(k, t, out, stride);
  } else if (scale == 2) {
    uint32_t t[16];
    qvbjpeg_preMultChen4x4(c.quant, t);
    qvbjpeg_idct4x4(k, t, out, stride);
  } else if (scale == 4) {
    const int hh = b[1] * c.quant[1], vv = b[8] * c.quant[8];
    out[0] = clamp255((d + vv + hh) >> 3);
    out[1] = clamp255((d + vv - hh) >> 3);
    out[stride] = clamp255((d - vv + hh) >> 3);
    out[stride + 1] = clamp255((d - vv - hh) >> 3);
  } else {
    out[0] = clamp255(d >> 3);
  }
}

class McuCorpus : public ::testing::TestWithParam<const char*> {};

TEST_P(McuCorpus, EveryMcuAtEveryScale) {
  const std::vector<uint8_t> file = qvtest::readFile(qvtest::fixturePath(GetParam()));
  ASSERT_FALSE(file.empty()) << "missing fixture " << GetParam();
  std::vector<uint8_t> lengthsAtFull;
  for (int scale : {1, 2, 4, 8}) {
    SCOPED_TRACE("scale 1/" + std::to_string(scale));
    Rig rig;
    ASSERT_TRUE(loadFixture(rig, file, scale));
    const int mcus = rig.mcusX * rig.mcusY;
    rig.recordInto(size_t(mcus) * rig.ctx->blocksPerMcu * 2);
    std::vector<uint32_t> ends;
    ASSERT_EQ(rig.decodeAll(JPEG_mcuFunctions[log2Of(scale)], &ends), mcus);

    // One length per data unit; each MCU's lengths add up to its bits; the
    // same lengths at every scale (skipping ends where decoding ends).
    ASSERT_EQ(size_t(rig.ctx->lengthWrite - rig.index.data()), rig.index.size());
    uint32_t prev = 0;
    for (int m = 0; m < mcus; ++m) {
      uint32_t sum = 0;
      for (uint32_t b = 0; b < rig.ctx->blocksPerMcu; ++b) {
        const size_t at = (size_t(m) * rig.ctx->blocksPerMcu + b) * 2;
        sum += uint32_t(rig.index[at] | rig.index[at + 1] << 8);
      }
      ASSERT_EQ(sum, ends[size_t(m)] - prev) << "MCU " << m;
      prev = ends[size_t(m)];
    }
    if (scale == 1) lengthsAtFull = rig.index;
    else EXPECT_TRUE(rig.index == lengthsAtFull) << "recorded lengths depend on the scale";

    // The indexed members reproduce the plain output and predictors.
    if (scale >= 4) {
      Rig idx;
      ASSERT_TRUE(loadFixture(idx, file, scale));
      std::vector<uint8_t> lengths = rig.index;
      idx.readFrom(lengths);
      ASSERT_EQ(idx.decodeAll(IndexedJPEG_mcuFunctions[log2Of(scale)]), mcus);
      for (int c = 0; c < rig.nc; ++c) {
        EXPECT_TRUE(idx.planes[c] == rig.planes[c]) << "indexed output differs, component " << c;
        EXPECT_EQ(idx.ctx->components[c].dcPredictor, rig.ctx->components[c].dcPredictor);
      }
      EXPECT_EQ(idx.ctx->lengthRead, lengths.data() + lengths.size());
    }

    const std::vector<OracleComponent> oc = qvtest::oracleCoefficients(file);
    ASSERT_EQ(int(oc.size()), rig.nc);
    const int n = 8 / scale;
    for (int c = 0; c < rig.nc; ++c) {
      const uint32_t stride = rig.bitmap.plane[c].stride;
      std::vector<uint8_t> want(size_t(n * n));
      long bad = 0;
      for (int by = 0; by < oc[size_t(c)].blocksHigh; ++by)
        for (int bx = 0; bx < oc[size_t(c)].blocksWide; ++bx) {
          expectedBlock(oc[size_t(c)], size_t(by) * size_t(oc[size_t(c)].blocksWide) + size_t(bx), scale, want.data(), n);
          for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
              bad += rig.planes[c][size_t(by * n + y) * stride + size_t(bx * n + x)] != want[size_t(y * n + x)];
        }
      EXPECT_EQ(bad, 0) << "samples differ from the transforms of libjpeg-turbo's coefficients, component " << c;
    }

    // Luma (or grey) against libjpeg-turbo's decode at the same scale.
    const std::string name = GetParam();
    if (name != "hdr_rgb.jpg" && name != "hdr_cmyk.jpg") {
      const qvtest::OracleImage ref =
          qvtest::oracleDecode(file, rig.nc == 1 ? qvtest::OracleSpace::kGrey : qvtest::OracleSpace::kYcc, scale);
      ASSERT_TRUE(ref.error.empty()) << ref.error;
      std::vector<uint8_t> a, b;
      for (int y = 0; y < ref.height; ++y)
        for (int x = 0; x < ref.width; ++x) {
          a.push_back(rig.planes[0][size_t(y) * rig.bitmap.plane[0].stride + size_t(x)]);
          b.push_back(ref.pixels[(size_t(y) * size_t(ref.width) + size_t(x)) * size_t(ref.components)]);
        }
      const int maxDiff = qvtest::maxAbsDiff(a.data(), b.data(), a.size());
      const double psnr = qvtest::psnr(a.data(), b.data(), a.size());
      if (scale == 8) {
        EXPECT_EQ(maxDiff, 0);
      } else if (scale == 1) {
        EXPECT_LE(maxDiff, 2);
        EXPECT_GE(psnr, 54.0);
      } else {  // another filter than libjpeg-turbo's scaled transforms
        EXPECT_GE(psnr, 30.0);
      }
    }
  }
}

// The search passes over MCUs keeping the predictors: it stops where the
// decoders stop, with the same predictors, for any count inside the first
// restart interval.
TEST_P(McuCorpus, SearchStopsWhereDecodingStops) {
  const std::vector<uint8_t> file = qvtest::readFile(qvtest::fixturePath(GetParam()));
  ASSERT_FALSE(file.empty());
  Rig plain;
  ASSERT_TRUE(loadFixture(plain, file, 8));
  const int mcus = plain.mcusX * plain.mcusY;
  int k = std::max(1, mcus / 2);
  if (plain.restart) k = std::min(k, plain.restart);
  int32_t pred[4] = {};
  uint32_t end = 0;
  for (int m = 0; m < k; ++m) {
    plain.point(m);
    ASSERT_EQ(qvbjpeg_decodeMcuEighth(plain.ctx.get(), &plain.bitmap, plain.ctx->blocksPerMcu, nullptr), 1);
  }
  end = plain.bitOffset();
  for (int c = 0; c < plain.nc; ++c) pred[c] = plain.ctx->components[c].dcPredictor;

  Rig search;
  ASSERT_TRUE(loadFixture(search, file, 1));  // no skip tables built
  EXPECT_EQ(qvbjpeg_search(&search.ctx->reader, nullptr, search.ctx.get(), 0), QVB_OK);
  EXPECT_EQ(search.bitOffset(), 0u);
  EXPECT_EQ(qvbjpeg_search(&search.ctx->reader, nullptr, search.ctx.get(), uint32_t(k)), QVB_OK);
  EXPECT_EQ(search.bitOffset(), end);
  for (int c = 0; c < plain.nc; ++c) EXPECT_EQ(search.ctx->components[c].dcPredictor, pred[c]);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, McuCorpus, ::testing::ValuesIn(kCorpus), [](const auto& info) {
  std::string s = info.param;
  s = s.substr(0, s.find('.'));
  for (char& ch : s)
    if (ch == '.') ch = '_';
  return s;
});

// ---------------------------------------------------------------------------
// Hand-made data units: one grey component with the Annex K luminance
// tables and distinct quantisers.

struct Codes {
  uint16_t code[256] = {};
  uint8_t len[256] = {};
  explicit Codes(const std::vector<uint8_t>& t) {
    uint32_t code_ = 0;
    size_t s = 16;
    for (int l = 1; l <= 16; ++l) {
      for (int i = 0; i < t[size_t(l - 1)]; ++i, ++s) code[t[s]] = uint16_t(code_++), len[t[s]] = uint8_t(l);
      code_ <<= 1;
    }
  }
  std::string bits(int symbol) const {
    std::string r;
    for (int i = len[symbol] - 1; i >= 0; --i) r += char('0' + ((code[symbol] >> i) & 1));
    return r;
  }
};
const Codes& dcCodes() {
  static const Codes c(qvtest::annexKDcLuminance());
  return c;
}
const Codes& acCodes() {
  static const Codes c(qvtest::annexKAcLuminance());
  return c;
}
std::string magnitude(int v, int size) {
  const int raw = v < 0 ? v + (1 << size) - 1 : v;
  std::string r;
  for (int i = size - 1; i >= 0; --i) r += char('0' + ((raw >> i) & 1));
  return r;
}
// DC difference (category from its value) and AC (run, value) pairs, then EOB.
std::string unit(int dc, const std::vector<std::pair<int, int>>& ac, bool eob = true) {
  auto category = [](int v) {
    int s = 0;
    for (int a = v < 0 ? -v : v; a; a >>= 1) ++s;
    return s;
  };
  const int cd = category(dc);
  std::string r = dcCodes().bits(cd) + (cd ? magnitude(dc, cd) : "");
  for (auto [run, value] : ac) {
    const int s = category(value);
    r += acCodes().bits(run << 4 | s) + magnitude(value, s);
  }
  if (eob) r += acCodes().bits(0);
  return r;
}

uint8_t gQuant[1][64];
void makeGrey(Rig& rig, int scale, const std::vector<uint8_t>& entropy, uint32_t margin = 0, int mcus = 1) {
  for (int i = 0; i < 64; ++i) gQuant[0][i] = uint8_t(2 + i);
  const std::vector<uint8_t> dc[1] = {qvtest::annexKDcLuminance()};
  const std::vector<uint8_t> ac[1] = {qvtest::annexKAcLuminance()};
  rig.scale = scale;
  rig.nc = 1;
  rig.mcusX = mcus, rig.mcusY = 1;
  rig.setUp(dc, ac, gQuant, entropy.data(), uint32_t(entropy.size()), margin);
}

int32_t callScale(Rig& rig, int scale, int m = 0) {
  rig.point(m);
  return JPEG_mcuFunctions[log2Of(scale)](rig.ctx.get(), &rig.bitmap, rig.ctx->blocksPerMcu, nullptr);
}

TEST(McuUnits, DcOnlyBlockIsMidGreyAtEveryScale) {
  for (int scale : {1, 2, 4, 8}) {
    Rig rig;
    makeGrey(rig, scale, qvtest::packBits(unit(0, {}).c_str()));
    ASSERT_EQ(callScale(rig, scale), 1);
    const int n = 8 / scale;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) EXPECT_EQ(rig.planes[0][size_t(y) * rig.bitmap.plane[0].stride + size_t(x)], 128);
    EXPECT_EQ(rig.ctx->components[0].dcPredictor, SEQDEC_DC_PREDICTOR_START);
  }
}

// Quarter size: the first AC symbol's run decides which term it is.
TEST(McuUnits, QuarterTermsByRun) {
  const int32_t d = SEQDEC_DC_PREDICTOR_START + 3 * gQuant[0][0];
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> ac;
    int h, v;  // in units of the quantiser
  };
  for (int i = 0; i < 64; ++i) gQuant[0][i] = uint8_t(2 + i);
  const int q1 = gQuant[0][1], q8 = gQuant[0][8];
  const Case cases[] = {
      {"run 0 then run 0: both terms", {{0, 5}, {0, -7}, {3, 2}}, 5 * q1, -7 * q8},
      {"run 0 then run 1: horizontal only", {{0, -9}, {1, 4}}, -9 * q1, 0},
      {"run 1: vertical term", {{1, 6}, {0, 3}}, 0, 6 * q8},
      {"run 2: neither", {{2, 6}, {0, 3}}, 0, 0},
      {"run of sixteen first", {{15, 0}, {0, 1}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two blocks: the second proves the first one ended at the right bit.
    const std::string all = unit(3, c.ac) + unit(-1, {{0, 2}});
    Rig rig;
    makeGrey(rig, 4, qvtest::packBits(all.c_str()), 0, 2);
    ASSERT_EQ(callScale(rig, 4, 0), 1);
    ASSERT_EQ(callScale(rig, 4, 1), 1);
    const uint8_t* o = rig.planes[0].data();
    const uint32_t s = rig.bitmap.plane[0].stride;
    EXPECT_EQ(o[0], clamp255((d + c.v + c.h) >> 3));
    EXPECT_EQ(o[1], clamp255((d + c.v - c.h) >> 3));
    EXPECT_EQ(o[s], clamp255((d - c.v + c.h) >> 3));
    EXPECT_EQ(o[s + 1], clamp255((d - c.v - c.h) >> 3));
    const int32_t d2 = d - gQuant[0][0];
    EXPECT_EQ(o[2], clamp255((d2 + 2 * q1) >> 3));
    EXPECT_EQ(o[s + 3], clamp255((d2 - 2 * q1) >> 3));
  }
}

// Half size reads 25, 19 or 10 zigzag positions by decode mode and skips
// the rest; position 12 is (2,2), inside the 4x4 corner.
TEST(McuUnits, HalfDecodeModes) {
  const std::string all = unit(0, {{0, 1}, {10, 3}, {15, 0}, {4, 1}}) + unit(1, {});
  for (uint32_t mode : {0u, 1u, 2u}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Rig rig;
    makeGrey(rig, 2, qvtest::packBits(all.c_str()), 0, 2);
    rig.ctx->decodeMode = mode;
    ASSERT_EQ(callScale(rig, 2, 0), 1);
    ASSERT_EQ(callScale(rig, 2, 1), 1);
    int32_t k[64] = {};
    k[0] = SEQDEC_DC_PREDICTOR_START;
    k[1] = 1;                    // zigzag 1
    if (mode != 2) k[18] = 3;    // zigzag 12
    // zigzag 33 (natural 42) lies outside the corner: never seen
    uint32_t t4[16];
    qvbjpeg_preMultChen4x4(gQuant[0], t4);
    uint8_t want[16];
    qvbjpeg_idct4x4(k, t4, want, 4);
    const uint32_t s = rig.bitmap.plane[0].stride;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(rig.planes[0][size_t(y) * s + size_t(x)], want[y * 4 + x]);
    for (int y = 0; y < 4; ++y)
      for (int x = 4; x < 8; ++x)
        EXPECT_EQ(rig.planes[0][size_t(y) * s + size_t(x)], clamp255((SEQDEC_DC_PREDICTOR_START + gQuant[0][0]) >> 3));
  }
}

// A 4:2:0 MCU: six blocks, each through its own output pointer in block
// list order, each with its component's tables.
TEST(McuUnits, SixBlocksInBlockListOrder) {
  std::string bits;
  const int dcs[6] = {8, -4, 2, 1, -16, 32};
  for (int d : dcs) bits += unit(d, {});
  const std::vector<uint8_t> entropy = qvtest::packBits(bits.c_str());
  for (int scale : {1, 2, 4, 8}) {
    Rig rig;
    uint8_t quant[3][64];
    for (int c = 0; c < 3; ++c) std::memset(quant[c], 1 + c, 64);
    const std::vector<uint8_t> dc[3] = {qvtest::annexKDcLuminance(), qvtest::annexKDcLuminance(),
                                        qvtest::annexKDcLuminance()};
    const std::vector<uint8_t> ac[3] = {qvtest::annexKAcLuminance(), qvtest::annexKAcLuminance(),
                                        qvtest::annexKAcLuminance()};
    rig.scale = scale, rig.nc = 3, rig.mcusX = rig.mcusY = 1;
    rig.h[0] = rig.v[0] = 2;
    rig.setUp(dc, ac, quant, entropy.data(), uint32_t(entropy.size()), 0);
    ASSERT_EQ(rig.ctx->blocksPerMcu, 6u);
    ASSERT_EQ(callScale(rig, scale), 1);
    const int n = 8 / scale;
    int32_t pred = SEQDEC_DC_PREDICTOR_START;
    for (int b = 0; b < 4; ++b) {
      pred += dcs[b];
      const uint8_t* o = rig.planes[0].data() + size_t((b / 2) * n) * rig.bitmap.plane[0].stride + size_t((b % 2) * n);
      EXPECT_EQ(o[0], clamp255(pred >> 3)) << "luma block " << b;
    }
    EXPECT_EQ(rig.planes[1][0], clamp255((SEQDEC_DC_PREDICTOR_START + dcs[4] * 2) >> 3));
    EXPECT_EQ(rig.planes[2][0], clamp255((SEQDEC_DC_PREDICTOR_START + dcs[5] * 3) >> 3));
  }
}

// Overrun: a block may start while its first bit lies at most 512 bytes
// past the data length (the reader's 1,024-byte slack, less one data unit's
// worst case); the next block fails with 0. One byte per data unit here.
TEST(McuUnits, BlocksStartOnlyWithinTheSlack) {
  std::string bits;
  for (int i = 0; i < 1700; ++i) bits += unit(i % 2 ? -1 : 1, {});
  ASSERT_EQ(bits.size() % 8, 0u);
  const std::vector<uint8_t> entropy = qvtest::packBits(bits.c_str());
  for (int scale : {1, 2, 4, 8}) {
    SCOPED_TRACE("scale 1/" + std::to_string(scale));
    Rig rig;
    makeGrey(rig, scale, entropy, 0, 1);
    rig.ctx->reader.length = 1000;  // the rest is the look-ahead of the piece
    int m = 0;
    while (m < 1700) {
      rig.ctx->blockDest[0] = rig.planes[0].data();
      if (JPEG_mcuFunctions[log2Of(scale)](rig.ctx.get(), &rig.bitmap, 1, nullptr) != 1) break;
      ++m;
    }
    EXPECT_EQ(m, 1000 + 512 + 1);  // blocks at bytes 0 .. 1512
  }
  Rig rig;
  makeGrey(rig, 1, entropy, 0, 1);
  EXPECT_EQ(qvbjpeg_decodeMcuFull(rig.ctx.get(), &rig.bitmap, 0, nullptr), 1);  // no block: nothing to do
  rig.ctx->reader.length = 10;
  EXPECT_EQ(qvbjpeg_search(&rig.ctx->reader, nullptr, rig.ctx.get(), 1000), QVB_E_UNEXPECTED_END);
}

// Recording stops at the end of the index buffer; indexed decoding stops
// (0) when the stored lengths run out or point outside the data.
TEST(McuUnits, IndexBounds) {
  std::string bits;
  for (int i = 0; i < 8; ++i) bits += unit(i, {{0, 1}, {3, -2}});
  const std::vector<uint8_t> entropy = qvtest::packBits(bits.c_str());
  Rig rec;
  makeGrey(rec, 8, entropy, 0, 8);
  rec.recordInto(10);  // room for five lengths
  std::vector<uint8_t> guard(rec.index.size() + 8, 0xA5);
  rec.index.swap(guard);
  rec.ctx->indexBuffer = {10, rec.index.data(), rec.index.data()};
  rec.ctx->lengthWrite = rec.index.data();
  EXPECT_EQ(rec.decodeAll(qvbjpeg_decodeMcuEighth), 8);
  EXPECT_EQ(rec.ctx->lengthWrite, rec.index.data() + 10);
  for (size_t i = 10; i < rec.index.size(); ++i) EXPECT_EQ(rec.index[i], 0xA5);

  std::vector<uint8_t> five(rec.index.begin(), rec.index.begin() + 10);
  for (auto fn : {qvbjpeg_decodeMcuEighthIndexed, qvbjpeg_decodeMcuQuarterIndexed}) {
    const int scale = fn == qvbjpeg_decodeMcuEighthIndexed ? 8 : 4;
    Rig idx;
    makeGrey(idx, scale, entropy, 0, 8);
    idx.readFrom(five);
    EXPECT_EQ(idx.decodeAll(fn), 5);  // the sixth has no stored length
    Rig far;
    makeGrey(far, scale, entropy, 0, 8);
    std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF};
    far.readFrom(huge);
    EXPECT_EQ(far.decodeAll(fn), 0);  // a jump beyond the readable data
  }
}

// Damaged and truncated entropy data over memory without any margin: every
// decoder ends (1 or 0) without touching memory past the data.
TEST(McuUnits, HostileDataStaysInBounds) {
  const std::vector<uint8_t> file = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(file.empty());
  const qvtest::BaselineScan scan = qvtest::parseBaseline(file);
  ASSERT_TRUE(scan.ok);
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int trial = 0; trial < 24; ++trial) {
    std::vector<uint8_t> f = file;
    if (trial % 3 == 0) {
      f.resize(scan.dataStart + rnd() % (file.size() - scan.dataStart));
    } else {
      for (size_t i = scan.dataStart; i < f.size(); ++i)
        if (trial % 3 == 2 || rnd() % 16 == 0) f[i] = uint8_t(trial % 6 == 2 ? 0xFF : rnd());
    }
    for (int scale : {1, 2, 4, 8}) {
      Rig rig;
      ASSERT_TRUE(loadFixture(rig, f, scale, 0));
      const int mcus = rig.mcusX * rig.mcusY;
      rig.recordInto(size_t(mcus) * rig.ctx->blocksPerMcu * 2);
      rig.restart = 0;
      rig.decodeAll(JPEG_mcuFunctions[log2Of(scale)]);
      if (scale >= 4) {
        Rig idx;
        ASSERT_TRUE(loadFixture(idx, f, scale, 0));
        std::vector<uint8_t> lengths(rig.index.size());
        for (auto& b : lengths) b = uint8_t(rnd());
        idx.readFrom(lengths);
        idx.restart = 0;
        idx.decodeAll(IndexedJPEG_mcuFunctions[log2Of(scale)]);
      }
      Rig search;
      ASSERT_TRUE(loadFixture(search, f, scale, 0));
      const DRESULT r = qvbjpeg_search(&search.ctx->reader, nullptr, search.ctx.get(), uint32_t(mcus));
      EXPECT_TRUE(r == QVB_OK || r == QVB_E_UNEXPECTED_END) << r;
    }
  }
}

}  // namespace
