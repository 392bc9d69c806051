// MCU converter selection and the generic converters: the selection table
// (colour type x sampling x output mode), the Part's fixed-point formulas
// over a table of samples (clamps, RGB565 truncation), and for the
// samplings the fixed-size converters do not cover, every pixel of every
// output mode against a per-pixel reference with canaries around the
// destination (AddressSanitizer catches reads outside the exact-size block).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lojpeg_test_support.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_convert.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvf/base/qvberror.h"

namespace {

enum Colour { kYcc, kRgb };

// A decoder record over a made-up header: geometry by the codec, layout
// and converter by the code under test.
struct Synthetic {
  qvbjpegHeader header{};
  std::unique_ptr<LojpegDecoder> d = std::make_unique<LojpegDecoder>();
  Synthetic(uint32_t components, uint32_t sampling, Colour colour, uint32_t mode = 64) {
    header.width = 100;
    header.height = 60;
    header.componentCount = components;
    header.samplingId = sampling;
    if (colour == kRgb) {
      header.componentIds[0] = 'r', header.componentIds[1] = 'g', header.componentIds[2] = 'b';
    } else {
      header.app0Flag = 1;
    }
    std::memset(d.get(), 0, sizeof(LojpegDecoder));
    d->base.header = &header;
    EXPECT_EQ(seqdec_jpeg_baseline_init(&d->base), QVB_OK);
    computeMcuBufferLayout(d.get());
    d->subsamplingMode = 1;
    select(mode);
  }
  void select(uint32_t mode) {
    d->outputColorMode = mode;
    setupColorConversionFunctions(d.get());
  }
};

TEST(LojpegConvert, SelectionTable) {
  struct Case {
    uint32_t components, sampling;
    Colour colour;
    uint32_t mode;
    PixconvMcuFunc expect;
  } cases[] = {
      {3, 0x111111, kYcc, 64, pixconv_MCU_YUV444ToAYUV4444},
      {3, 0x111111, kYcc, 4, pixconv_MCU_YUV444ToARGB8888},
      {3, 0x111111, kYcc, 0x100, pixconv_MCU_YUV444ToBGRA8888},
      {3, 0x111111, kYcc, 0x1004, pixconv_MCU_YUV444ToRGBA8888},
      {3, 0x111111, kYcc, 0x20, pixconv_MCU_YUV444ToRGB565FD},
      {1, 0x110000, kYcc, 64, pixconv_MCU_YUV400ToAYUV4444},
      {1, 0x220000, kYcc, 0x20, pixconv_MCU_YUV400ToRGB565FD},  // one component: always 8x8 grey
      {1, 0x110000, kYcc, 0x1004, pixconv_MCU_YUV400ToRGBA8888},
      {3, 0x211111, kYcc, 4, pixconv_MCU_YUV422ToARGB8888},
      {3, 0x211111, kYcc, 0x100, pixconv_MCU_YUV422ToBGRA8888},
      {3, 0x221111, kYcc, 64, pixconv_MCU_YUV420ToAYUV4444},
      {3, 0x221111, kYcc, 0x1004, pixconv_MCU_YUV420ToRGBA8888},
      {3, 0x221111, kYcc, 0x20, pixconv_MCU_YUV420ToRGB565FD},
      {3, 0x121111, kYcc, 64, lojpeg_mcuToAYUV4444Generic},
      {3, 0x121111, kYcc, 4, lojpeg_mcuToARGB8888Generic},
      {3, 0x411111, kYcc, 0x100, lojpeg_mcuToBGRA8888Generic},
      {3, 0x411111, kYcc, 0x1004, lojpeg_mcuToRGBA8888Generic},
      {3, 0x141111, kYcc, 0x20, lojpeg_mcuToRGB565FDGeneric},
      {3, 0x111111, kRgb, 64, pixconv_MCU_RGB444ToAYUV4444},
      {3, 0x111111, kRgb, 4, pixconv_MCU_YUV444ToAYUV4444},
      {3, 0x111111, kRgb, 0x100, mcuRgbToBGRA8888Generic},
      {3, 0x111111, kRgb, 0x1004, mcuRgbToRGBA8888Generic},
      {3, 0x111111, kRgb, 0x20, mcuRgbToRGB565Generic},
      {3, 0x211111, kRgb, 64, mcuRgbToAYUV4444Generic},
      {3, 0x211111, kRgb, 4, mcuRgbToARGB8888Generic},
      {3, 0x221111, kRgb, 0x20, mcuRgbToRGB565Generic},
  };
  for (const Case& c : cases) {
    Synthetic s(c.components, c.sampling, c.colour, c.mode);
    EXPECT_EQ(s.d->mcuConverter, c.expect) << std::hex << c.sampling << " mode " << c.mode << " colour " << c.colour;
    // A mode outside the five keeps the converter.
    s.select(0x1118);
    EXPECT_EQ(s.d->mcuConverter, c.expect);
  }
}

// The Part's formulas, worked out by hand: (Y, Cb, Cr) -> R, G, B and the
// truncated RGB565 word.
TEST(LojpegConvert, GenericFormulas) {
  struct Case {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
    uint16_t rgb565;
  } cases[] = {
      {0, 128, 128, 0, 0, 0, 0x0000},        {255, 128, 128, 255, 255, 255, 0xFFFF},
      {255, 128, 255, 255, 164, 255, 0xFD3F}, {0, 128, 0, 0, 91, 0, 0x02C0},
      {100, 50, 200, 201, 75, 0, 0xCA40},     {16, 240, 16, 0, 57, 214, 0x01DA},
      {200, 0, 255, 255, 153, 0, 0xFCC0},     {128, 255, 0, 0, 176, 255, 0x059F},
      {77, 128, 129, 78, 76, 77, 0x4A69},     {7, 128, 128, 7, 7, 7, 0x0020},  // red 7 truncates to 0
  };
  Synthetic s(3, 0x121111, kYcc);  // 8 x 16, Y 8x16, Cb and Cr 8x8
  for (const Case& c : cases) {
    std::vector<uint8_t> block(256);
    std::memset(block.data(), c.y, 128);
    std::memset(block.data() + 128, c.cb, 64);
    std::memset(block.data() + 192, c.cr, 64);
    uint8_t px[8 * 16 * 4];
    lojpeg_mcuToARGB8888Generic(block.data(), px, 32, s.d.get());
    EXPECT_EQ(px[0], 0xFF);
    EXPECT_EQ(px[1], c.r) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    EXPECT_EQ(px[2], c.g) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    EXPECT_EQ(px[3], c.b) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    lojpeg_mcuToRGB565FDGeneric(block.data(), px, 16, s.d.get());
    EXPECT_EQ(uint16_t(px[0] | px[1] << 8), c.rgb565) << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
    lojpeg_mcuToAYUV4444Generic(block.data(), px, 32, s.d.get());
    EXPECT_EQ(px[1] | px[2] << 8 | px[3] << 16, c.y | c.cb << 8 | c.cr << 16);
  }
}

// ---- every pixel of every mode ----

int clampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

void yccToRgb(int y, int cb, int cr, int out[3]) {
  out[0] = clampByte(y + ((cr * 91881 - 11728000) >> 16));
  out[1] = clampByte(y - ((cb * 22554 + cr * 46802 - 8844801) >> 16));
  out[2] = clampByte(y + ((cb * 116130 - 14831872) >> 16));
}

void rgbToYcc(int r, int g, int b, int out[3]) {
  out[0] = clampByte((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
  out[1] = clampByte((-11056 * r - 21712 * g + 32768 * b + 8421375) >> 16);
  out[2] = clampByte((32768 * r - 27440 * g - 5328 * b + 8421375) >> 16);
}

// The expected bytes of one pixel; samples[k] is component k's sample.
std::vector<uint8_t> expectedPixel(uint32_t mode, Colour colour, const int samples[3]) {
  int rgb[3], ycc[3];
  if (colour == kRgb) {
    std::memcpy(rgb, samples, sizeof rgb);
    rgbToYcc(rgb[0], rgb[1], rgb[2], ycc);
  } else {
    std::memcpy(ycc, samples, sizeof ycc);
    yccToRgb(ycc[0], ycc[1], ycc[2], rgb);
  }
  switch (mode) {
    case 64: return {0xFF, uint8_t(ycc[0]), uint8_t(ycc[1]), uint8_t(ycc[2])};
    case 4: return {0xFF, uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2])};
    case 0x100: return {uint8_t(rgb[2]), uint8_t(rgb[1]), uint8_t(rgb[0]), 0xFF};
    case 0x1004: return {uint8_t(rgb[0]), uint8_t(rgb[1]), uint8_t(rgb[2]), 0xFF};
    default: {
      const int v = (rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | (rgb[2] >> 3);
      return {uint8_t(v), uint8_t(v >> 8)};
    }
  }
}

// Runs the decoder's converter for `mode` on a random block of the exact
// size and checks every pixel and the canaries around them.
void checkOneMcu(LojpegDecoder* d, uint32_t mode, std::mt19937& rng) {
  d->outputColorMode = mode;
  setupColorConversionFunctions(d);
  const qvbjpegHeader* header = d->base.header;
  const uint32_t sampling = header->samplingId;
  const Colour colour = qvbjpeg_getJPGColorType(header) == QVBJPEG_COLOR_RGB ? kRgb : kYcc;
  const uint32_t w = d->base.mcuWidth, h = d->base.mcuHeight;
  // The block at its exact size, planes one after another in component
  // order, each (8 H) x (8 V) samples.
  uint32_t hf[3], vf[3], offset[3], total = 0;
  for (int k = 0; k < 3; ++k) {
    hf[k] = (sampling >> (20 - 8 * k)) & 15;
    vf[k] = (sampling >> (16 - 8 * k)) & 15;
    offset[k] = total;
    total += 64 * hf[k] * vf[k];
  }
  ASSERT_EQ(total, d->base.blocksPerMcu * 64);
  auto block = std::make_unique<uint8_t[]>(total);
  for (uint32_t i = 0; i < total; ++i) block[i] = uint8_t(rng());
  const uint32_t bpp = mode == 0x20 ? 2 : 4, stride = w * bpp + 12;
  const uint8_t canary = 0xA5;
  std::vector<uint8_t> dst(size_t(stride) * (h + 2), canary);
  uint8_t* const origin = dst.data() + stride;  // one canary row above
  d->mcuConverter(block.get(), origin, stride, d);
  for (uint32_t i = 0; i < stride; ++i) ASSERT_EQ(dst[i], canary) << "above, byte " << i;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      int samples[3];
      for (int k = 0; k < 3; ++k) {
        const uint32_t sx = x * 8 * hf[k] / w, sy = y * 8 * vf[k] / h;  // the sample covering the pixel
        samples[k] = block[offset[k] + sy * 8 * hf[k] + sx];
      }
      const std::vector<uint8_t> want = expectedPixel(mode, colour, samples);
      ASSERT_EQ(0, std::memcmp(origin + y * stride + x * bpp, want.data(), bpp)) << "pixel " << x << "," << y;
    }
    for (uint32_t i = w * bpp; i < stride; ++i) ASSERT_EQ(origin[y * stride + i], canary) << "row " << y;
  }
  for (uint32_t i = 0; i < stride; ++i) ASSERT_EQ(origin[h * stride + i], canary) << "below, byte " << i;
}

constexpr uint32_t kModes[] = {64, 4, 0x100, 0x1004, 0x20};

TEST(LojpegConvert, GenericPathsWriteExactlyOneMcu) {
  struct Case {
    uint32_t sampling;
    Colour colour;
  } cases[] = {{0x121111, kYcc}, {0x411111, kYcc}, {0x141111, kYcc}, {0x111111, kRgb},
               {0x211111, kRgb}, {0x221111, kRgb}, {0x121111, kRgb}};
  std::mt19937 rng(99);
  for (const Case& c : cases) {
    for (uint32_t mode : kModes) {
      SCOPED_TRACE(::testing::Message() << std::hex << c.sampling << " colour " << c.colour << " mode " << mode);
      Synthetic s(3, c.sampling, c.colour, mode);
      checkOneMcu(s.d.get(), mode, rng);
    }
  }
}

// The same over decoders of real files: cjpeg -rgb, -rgb -sample 2x1,
// -sample 1x2 and -sample 4x1.
TEST(LojpegConvert, FilesOfUncommonSamplings) {
  QV_REQUIRE_FIXTURES("hdr_rgb.jpg", "rgb422.jpg", "hdr_s12.jpg", "hdr_s41.jpg");
  std::mt19937 rng(5);
  for (const char* file : {"hdr_rgb.jpg", "rgb422.jpg", "hdr_s12.jpg", "hdr_s41.jpg"}) {
    qvtest::FixtureDecoder f(file);
    ASSERT_EQ(f.result, QVB_OK) << file;
    for (uint32_t mode : kModes) {
      SCOPED_TRACE(::testing::Message() << file << " mode " << mode);
      checkOneMcu(f.decoder, mode, rng);
    }
  }
}

// Component counts the YCbCr generic converters do not convert: the RGB
// orders write nothing; AYUV4444 takes what exists and 128 for the rest.
TEST(LojpegConvert, OtherComponentCounts) {
  Synthetic s(3, 0x121111, kYcc);
  std::vector<uint8_t> block(256, 9);
  std::memset(block.data() + 128, 50, 64);
  std::vector<uint8_t> dst(8 * 16 * 4, 0xA5);
  s.header.componentCount = 4;
  lojpeg_mcuToARGB8888Generic(block.data(), dst.data(), 32, s.d.get());
  lojpeg_mcuToRGB565FDGeneric(block.data(), dst.data(), 16, s.d.get());
  for (uint8_t v : dst) ASSERT_EQ(v, 0xA5);
  s.header.componentCount = 2;
  s.d->layoutComponents = 2;
  lojpeg_mcuToAYUV4444Generic(block.data(), dst.data(), 32, s.d.get());
  for (size_t p = 0; p < 8 * 16; ++p) {
    ASSERT_EQ(dst[4 * p + 1], 9);
    ASSERT_EQ(dst[4 * p + 2], 50);
    ASSERT_EQ(dst[4 * p + 3], 128);
  }
}

}  // namespace
