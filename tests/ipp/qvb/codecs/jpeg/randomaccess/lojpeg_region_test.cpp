// Region and block decoding of the random-access decoder, against
// libjpeg-turbo's decode of the same picture at the same scale (no fancy
// upsampling, accurate integer transform) and against crops of our own
// whole-picture region.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "support/jpeg_oracle.h"
#include "tests/ipp/qvb/codecs/jpeg/randomaccess/lojpeg_test_support.h"

namespace {

using qvtest::ByteStream;

// A picture with edges, gradients and noise, so every coefficient class
// shows; width and height odd to reach partial MCUs.
std::vector<uint8_t> picture(int w, int h, int seed) {
  std::mt19937 rng{uint32_t(seed)};
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
      const int n = int(rng() % 24);
      p[0] = uint8_t((x * 255) / w ^ ((y / 9) & 1 ? 0x40 : 0));
      p[1] = uint8_t(((x + y) * 3 + n) & 255);
      p[2] = uint8_t(((x / 13 + y / 7) & 1) ? 220 - n : 30 + n);
    }
  return rgb;
}

struct Decoder {
  std::vector<uint8_t> bytes;
  ByteStream* stream = nullptr;
  LojpegDecoder* d = nullptr;
  explicit Decoder(std::vector<uint8_t> b, uint32_t prefetch = 0) : bytes(std::move(b)) {
    stream = new ByteStream(bytes);
    EXPECT_EQ(lojpeg_createDecoder(stream->get(), nullptr, prefetch, &d), QVB_OK);
  }
  DRESULT prepare() {
    const DRESULT r = lojpeg_prepareDecoder(d, nullptr);
    if (r == QVB_OK || r == QVB_E_UNEXPECTED_END) lojpeg_setCacheSize(d, 64, 1);
    return r;
  }
  ~Decoder() {
    lojpeg_destroyDecoder(d);
    delete stream;
  }
};

struct Image {
  int w = 0, h = 0, bpp = 4;
  std::vector<uint8_t> px;
};

DTBitmap bitmapOver(Image& im, uint32_t mode) {
  DTBitmap b{};
  b.mode = int32_t(mode);
  b.width = im.w;
  b.height = im.h;
  b.plane[0].stride = uint32_t(im.w * im.bpp);
  b.plane[0].data = im.px.data();
  return b;
}

// The region (x, y, w, h) at the scale in the mode, over a canvas filled
// with a guard byte.
DRESULT region(LojpegDecoder* d, DTRect rc, uint32_t scale, uint32_t mode, Image* out, uint8_t guard = 0xA5) {
  out->w = rc.width;
  out->h = rc.height;
  out->bpp = mode == LOJPEG_MODE_RGB565 ? 2 : 4;
  out->px.assign(size_t(out->w) * out->h * out->bpp, guard);
  DTBitmap b = bitmapOver(*out, mode);
  return lojpeg_getRegionScaledClipped(d, &rc, scale, &b);
}

int scaled(int n, int s) { return (n + s - 1) / s; }

// Channel c of AYUV pixels (1 Y, 2 Cb, 3 Cr) and of the oracle's YCbCr.
std::vector<uint8_t> channel(const Image& im, int c) { return qvtest::channelOf(im.px.data(), size_t(im.w) * im.h, 4, c); }
std::vector<uint8_t> channel(const qvtest::OracleImage& o, int c) { return qvtest::channelOf(o, c); }

struct Sampled {
  const char* name;
  int h, v;
};
constexpr Sampled kSamplings[] = {{"420", 2, 2}, {"422", 2, 1}, {"444", 1, 1}, {"12", 1, 2}, {"41", 4, 1}};

// Y, Cb and Cr of the AYUV4444 region of the whole picture against the
// oracle: exact at 1/8 (both are the DC rounded), close at 1/1, above
// floors at 1/2 and 1/4 where we drop coefficients on purpose. At reduced
// scales the peer decodes subsampled chroma at a finer scale than luma, so
// chroma is compared there for 4:4:4 only.
TEST(LojpegRegion, WholePictureMatchesOracleAtEveryScale) {
  const int w = 203, h = 141;
  for (const Sampled& sm : kSamplings) {
    const auto jpeg = qvtest::oracleEncode(picture(w, h, 7), w, h, 3, 90, sm.h, sm.v);
    Decoder dec(jpeg);
    ASSERT_EQ(dec.prepare(), QVB_OK) << sm.name;
    for (int s : {1, 2, 4, 8}) {
      SCOPED_TRACE(std::string(sm.name) + " scale " + std::to_string(s));
      Image im;
      ASSERT_EQ(region(dec.d, {0, 0, scaled(w, s), scaled(h, s)}, uint32_t(s), LOJPEG_MODE_AYUV4444, &im), QVB_OK);
      const auto o = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kYcc, s);
      ASSERT_TRUE(o.error.empty()) << o.error;
      ASSERT_EQ(o.width, im.w);
      ASSERT_EQ(o.height, im.h);
      const bool subsampled = sm.h != 1 || sm.v != 1;
      for (int c = 0; c < 3; ++c) {
        if (c > 0 && s > 1 && subsampled) continue;
        const auto ours = channel(im, c + 1), peer = channel(o, c);
        const int diff = qvtest::maxAbsDiff(ours.data(), peer.data(), ours.size());
        const double db = qvtest::psnr(ours.data(), peer.data(), ours.size());
        if (s == 8) {
          EXPECT_LE(diff, 0) << "channel " << c;
        } else if (s == 1) {
          if (c == 0) EXPECT_LE(diff, 2);
          EXPECT_GE(db, c == 0 ? 54.0 : 50.0) << "channel " << c;
        } else {
          EXPECT_GE(db, s == 2 ? 30.0 : 25.0) << "channel " << c;
        }
      }
    }
  }
}

// Seeded rectangles (negative origins, odd sizes, aligned, one pixel, last
// row and column, past the scaled picture) equal crops of the whole
// picture's region in every interleaved mode; bytes outside the picture's
// part stay as they were.
TEST(LojpegRegion, RectanglesEqualCropsOfTheWholePicture) {
  const int w = 203, h = 141;
  const uint32_t modes[] = {LOJPEG_MODE_AYUV4444, LOJPEG_MODE_ARGB8888, LOJPEG_MODE_BGRA8888,
                            LOJPEG_MODE_RGBA8888, LOJPEG_MODE_RGB565};
  for (const Sampled& sm : {kSamplings[0], kSamplings[1], kSamplings[2], kSamplings[4]}) {
    Decoder dec(qvtest::oracleEncode(picture(w, h, 3), w, h, 3, 85, sm.h, sm.v));
    ASSERT_EQ(dec.prepare(), QVB_OK);
    for (int s : {1, 2, 4, 8, 16}) {
      if (s == 16 && sm.h == 4) continue;  // no DC-only path for 4:1:1
      const int sw = scaled(w, s), sh = scaled(h, s);
      for (uint32_t mode : modes) {
        SCOPED_TRACE(std::string(sm.name) + " scale " + std::to_string(s) + " mode " + std::to_string(mode));
        Image whole;
        ASSERT_EQ(region(dec.d, {0, 0, sw, sh}, uint32_t(s), mode, &whole), QVB_OK);
        std::mt19937 rng{uint32_t(s * 31 + mode)};
        std::vector<DTRect> rects = {{-5, -3, 17, 11},  {0, 0, 16, 16},      {sw - 1, sh - 1, 1, 1},
                                     {sw - 7, 2, 9, 5}, {3, sh - 4, 20, 9}, {1, 1, 1, 1}};
        for (int k = 0; k < 30; ++k)
          rects.push_back({int(rng() % (sw + 8)) - 6, int(rng() % (sh + 8)) - 6, 1 + int(rng() % 40),
                           1 + int(rng() % 30)});
        for (const DTRect& rc : rects) {
          Image im;
          ASSERT_EQ(region(dec.d, rc, uint32_t(s), mode, &im), QVB_OK);
          for (int y = 0; y < rc.height; ++y)
            for (int x = 0; x < rc.width; ++x) {
              const int px = rc.x + x, py = rc.y + y;
              const uint8_t* got = &im.px[(size_t(y) * rc.width + x) * im.bpp];
              const bool inside = px >= 0 && py >= 0 && px < sw && py < sh;
              for (int b = 0; b < im.bpp; ++b) {
                const uint8_t want = inside ? whole.px[(size_t(py) * sw + px) * im.bpp + b] : 0xA5;
                ASSERT_EQ(got[b], want) << "rect " << rc.x << "," << rc.y << " " << rc.width << "x" << rc.height
                                        << " at " << x << "," << y;
              }
            }
        }
      }
    }
  }
}

// Planar 4:2:2 output: Y equals the AYUV Y and the chroma planes equal
// the AYUV chroma of every second pixel, odd y and height included.
TEST(LojpegRegion, PlanarEqualsAyuv) {
  const int w = 203, h = 141;
  for (const Sampled& sm : {kSamplings[0], kSamplings[1]}) {
    Decoder dec(qvtest::oracleEncode(picture(w, h, 5), w, h, 3, 88, sm.h, sm.v));
    ASSERT_EQ(dec.prepare(), QVB_OK);
    for (int s : {1, 2, 8}) {
      const int sw = scaled(w, s), sh = scaled(h, s);
      Image whole;
      ASSERT_EQ(region(dec.d, {0, 0, sw, sh}, uint32_t(s), LOJPEG_MODE_AYUV4444, &whole), QVB_OK);
      for (const DTRect rc : std::initializer_list<DTRect>{{0, 0, sw, sh}, {4, 3, 21, 3}, {2, 5, 19, 12},
                                                           {0, 1, 16, 1}, {6, 7, 10, 10}, {1, 3, 15, 5}}) {
        SCOPED_TRACE(std::string(sm.name) + " scale " + std::to_string(s) + " rect " + std::to_string(rc.x) + "," +
                     std::to_string(rc.y));
        const int cw = (rc.width + 1) / 2;
        std::vector<uint8_t> y(size_t(rc.width) * rc.height, 1), u(size_t(cw) * rc.height, 1), v = u;
        DTBitmap b{};
        b.mode = int32_t(LOJPEG_MODE_YUV422P);
        b.width = rc.width;
        b.height = rc.height;
        b.plane[0] = {uint32_t(rc.width), y.data()};
        b.plane[1] = {uint32_t(cw), u.data()};
        b.plane[2] = {uint32_t(cw), v.data()};
        ASSERT_EQ(lojpeg_getRegionScaledClipped(dec.d, &rc, uint32_t(s), &b), QVB_OK);
        for (int r = 0; r < rc.height; ++r)
          for (int x = 0; x < rc.width; ++x) {
            const uint8_t* a = &whole.px[(size_t(rc.y + r) * sw + rc.x + x) * 4];
            ASSERT_EQ(y[size_t(r) * rc.width + x], a[1]) << r << "," << x;
            if (x % 2 == 0) {
              ASSERT_EQ(u[size_t(r) * cw + x / 2], a[2]) << r << "," << x;
              ASSERT_EQ(v[size_t(r) * cw + x / 2], a[3]) << r << "," << x;
            }
          }
      }
    }
  }
}

// Switching modes changes the converter both ways; a planar request on
// 4:4:4 is refused every time; bad scales, modes and states are refused.
TEST(LojpegRegion, ModesScalesAndRefusals) {
  const int w = 64, h = 48;
  Decoder dec(qvtest::oracleEncode(picture(w, h, 9), w, h, 3, 90, 1, 1));
  DTRect rc{0, 0, 32, 16};
  Image im;
  EXPECT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_ARGB8888, &im), QVB_E_NOT_READY);  // unprepared
  ASSERT_EQ(dec.prepare(), QVB_OK);
  Image argb, bgra, argb2, rgb565;
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_ARGB8888, &argb), QVB_OK);
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_BGRA8888, &bgra), QVB_OK);
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_RGB565, &rgb565), QVB_OK);
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_ARGB8888, &argb2), QVB_OK);
  EXPECT_EQ(argb.px, argb2.px);
  for (size_t i = 0; i < argb.px.size(); i += 4) {
    ASSERT_EQ(argb.px[i + 1], bgra.px[i + 2]);
    ASSERT_EQ(argb.px[i + 3], bgra.px[i + 0]);
    const uint16_t p = uint16_t(rgb565.px[i / 2] | rgb565.px[i / 2 + 1] << 8);
    ASSERT_NEAR(p >> 11, argb.px[i + 1] >> 3, 2);  // RGB565 is dithered
    ASSERT_NEAR((p >> 5) & 63, argb.px[i + 2] >> 2, 2);
    ASSERT_NEAR(p & 31, argb.px[i + 3] >> 3, 2);
  }
  for (int k = 0; k < 2; ++k) {
    std::vector<uint8_t> y(32 * 16), u(16 * 16), v(16 * 16);
    DTBitmap b{};
    b.mode = int32_t(LOJPEG_MODE_YUV422P);
    b.width = 32;
    b.height = 16;
    b.plane[0] = {32, y.data()};
    b.plane[1] = {16, u.data()};
    b.plane[2] = {16, v.data()};
    EXPECT_EQ(lojpeg_getRegionScaledClipped(dec.d, &rc, 1, &b), QVB_E_PLANAR_SAMPLING);
  }
  for (uint32_t s : {0u, 3u, 5u, 6u, 7u, 256u}) EXPECT_EQ(region(dec.d, rc, s, LOJPEG_MODE_ARGB8888, &im), QVB_E_BAD_ARG) << s;
  EXPECT_EQ(region(dec.d, rc, 1, 0x8888u, &im), QVB_E_NOT_SUPPORTED);
  DTBitmap small = bitmapOver(im, LOJPEG_MODE_ARGB8888);
  small.width = 8;
  EXPECT_EQ(lojpeg_getRegionScaledClipped(dec.d, &rc, 1, &small), QVB_E_BAD_ARG);
  const DTRect unclipped{-1, 0, 8, 8};  // the region functions take clipped rectangles only
  EXPECT_EQ(lojpeg_decodeRegion(dec.d, &unclipped, 1, &small), QVB_E_BAD_ARG);
  // The AYUV form selects its own converter whatever was asked last.
  std::vector<uint8_t> buf(32 * 16 * 4);
  Image ayuv;
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_AYUV4444, &ayuv), QVB_OK);
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_ARGB8888, &im), QVB_OK);
  ASSERT_EQ(lojpeg_getRegionScaled(dec.d, buf.data(), &rc, 1), QVB_OK);
  EXPECT_EQ(buf, ayuv.px);
}

// Blocks come from the cache once decoded, and 1/8 needs the index alone:
// with the entropy data overwritten both still give the same pixels.
TEST(LojpegRegion, CacheHitsAndEighthScaleReadNoEntropyData) {
  const int w = 160, h = 96;
  Decoder dec(qvtest::oracleEncode(picture(w, h, 11), w, h, 3, 92, 2, 2));
  ASSERT_EQ(dec.prepare(), QVB_OK);
  ASSERT_EQ(lojpeg_setCacheSize(dec.d, 200, 1), QVB_OK);
  Image first, eighth, again, eighth2;
  const DTRect rc{5, 7, 120, 70};
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_ARGB8888, &first), QVB_OK);
  ASSERT_EQ(region(dec.d, {0, 0, 20, 12}, 8, LOJPEG_MODE_ARGB8888, &eighth), QVB_OK);
  uint32_t start = 0;
  ASSERT_EQ(lojpeg_getImageDataPosition(dec.d, &start), QVB_OK);
  std::memset(dec.bytes.data() + start, 0, dec.bytes.size() - start - 2);
  ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_ARGB8888, &again), QVB_OK);
  EXPECT_EQ(first.px, again.px);
  ASSERT_EQ(lojpeg_setCacheSize(dec.d, 3, 8), QVB_OK);  // a new, empty cache
  ASSERT_EQ(region(dec.d, {0, 0, 20, 12}, 8, LOJPEG_MODE_ARGB8888, &eighth2), QVB_OK);
  EXPECT_EQ(eighth.px, eighth2.px);
}

// A truncated file: MCUs after the cut decode as flat 127 at every scale.
TEST(LojpegRegion, TruncatedFileGivesGreyAfterTheCut) {
  const int w = 128, h = 128;
  auto jpeg = qvtest::oracleEncode(picture(w, h, 13), w, h, 3, 90, 1, 1);
  jpeg.resize(jpeg.size() * 6 / 10);
  Decoder dec(jpeg);
  ASSERT_EQ(dec.prepare(), QVB_E_UNEXPECTED_END);
  for (int s : {1, 2, 4, 8}) {
    Image im;
    ASSERT_EQ(region(dec.d, {0, 0, scaled(w, s), scaled(h, s)}, uint32_t(s), LOJPEG_MODE_AYUV4444, &im), QVB_OK);
    const size_t last = (size_t(im.h - 1) * im.w + im.w - 1) * 4;
    EXPECT_EQ(im.px[last + 1], 127) << s;
    EXPECT_EQ(im.px[last + 2], 127) << s;
  }
}

// A decode-mode change shows at once (the cached blocks are dropped); a
// picture one MCU wide decodes at 1/2 from the MCU and the one below only.
TEST(LojpegRegion, DecodeModeAndOneMcuColumn) {
  Decoder dec(qvtest::oracleEncode(picture(96, 64, 17), 96, 64, 3, 95, 2, 2));
  ASSERT_EQ(dec.prepare(), QVB_OK);
  Image full, reduced, back;
  ASSERT_EQ(region(dec.d, {0, 0, 96, 64}, 1, LOJPEG_MODE_AYUV4444, &full), QVB_OK);
  lojpeg_setDecodeMode(dec.d, 2);
  ASSERT_EQ(region(dec.d, {0, 0, 96, 64}, 1, LOJPEG_MODE_AYUV4444, &reduced), QVB_OK);
  EXPECT_NE(full.px, reduced.px);
  lojpeg_setDecodeMode(dec.d, 0);
  ASSERT_EQ(region(dec.d, {0, 0, 96, 64}, 1, LOJPEG_MODE_AYUV4444, &back), QVB_OK);
  EXPECT_EQ(full.px, back.px);

  const auto narrow = qvtest::oracleEncode(picture(13, 70, 19), 13, 70, 3, 90, 2, 2);
  Decoder one(narrow);
  ASSERT_EQ(one.prepare(), QVB_OK);
  Image im;
  ASSERT_EQ(region(one.d, {0, 0, 7, 35}, 2, LOJPEG_MODE_AYUV4444, &im), QVB_OK);
  const auto o = qvtest::oracleDecode(narrow, qvtest::OracleSpace::kYcc, 2);
  ASSERT_EQ(o.width, 7);
  const auto ours = channel(im, 1), peer = channel(o, 0);
  EXPECT_GE(qvtest::psnr(ours.data(), peer.data(), ours.size()), 30.0);
}

// Best subsampling (4:2:0, chroma one scale step finer) is closer to
// libjpeg-turbo's fancy-upsampled decode than the default mode, at every
// reduced scale; other modes and scale 1 are not affected by it.
TEST(LojpegRegion, BestSubsamplingBeatsTheDefaultMode) {
  const int w = 203, h = 141;
  const auto jpeg = qvtest::oracleEncode(picture(w, h, 31), w, h, 3, 92, 2, 2);
  Decoder dec(jpeg);
  ASSERT_EQ(dec.prepare(), QVB_OK);
  for (int s : {2, 4, 8}) {
    const auto o = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kRgb, s, true);
    const DTRect rc{0, 0, scaled(w, s), scaled(h, s)};
    double db[2] = {};
    Image rgba[2];
    for (uint32_t mode : {1u, 0u}) {
      ASSERT_EQ(lojpeg_setSubsamplingMode(dec.d, mode), QVB_OK);
      Image im;
      ASSERT_EQ(region(dec.d, rc, uint32_t(s), LOJPEG_MODE_ARGB8888, &im), QVB_OK);
      std::vector<uint8_t> rgb;
      for (size_t i = 0; i < im.px.size(); i += 4) rgb.insert(rgb.end(), &im.px[i + 1], &im.px[i + 4]);
      db[mode] = qvtest::psnr(rgb.data(), o.pixels.data(), rgb.size());
      ASSERT_EQ(region(dec.d, rc, uint32_t(s), LOJPEG_MODE_RGBA8888, &rgba[mode]), QVB_OK);
    }
    EXPECT_GT(db[0], db[1]) << "scale " << s;
    EXPECT_EQ(rgba[0].px, rgba[1].px) << "RGBA keeps the default path, scale " << s;
    // The cut-out rectangle of a best-subsampling picture equals its crop.
    Image whole, part;
    ASSERT_EQ(region(dec.d, rc, uint32_t(s), LOJPEG_MODE_ARGB8888, &whole), QVB_OK);
    ASSERT_EQ(region(dec.d, {3, 5, 17, 9}, uint32_t(s), LOJPEG_MODE_ARGB8888, &part), QVB_OK);
    for (int y = 0; y < 9; ++y)
      ASSERT_EQ(0, std::memcmp(&part.px[size_t(y) * 17 * 4], &whole.px[(size_t(5 + y) * rc.width + 3) * 4], 17 * 4));
    ASSERT_EQ(lojpeg_setSubsamplingMode(dec.d, 1), QVB_OK);
  }
}

// RGB-coded pictures (cjpeg -rgb) and 1x2 / 4x1 samplings in the
// interleaved modes match libjpeg-turbo's RGB within 3 (RGB565 compared
// by its top bits, within its dither).
TEST(LojpegRegion, RgbCodedAndOddSamplingsMatchTheOracle) {
  QV_REQUIRE_FIXTURES("hdr_rgb.jpg", "hdr_s12.jpg", "hdr_s41.jpg");
  for (const char* name : {"hdr_rgb.jpg", "hdr_s12.jpg", "hdr_s41.jpg"}) {
    SCOPED_TRACE(name);
    Decoder dec(qvtest::fixture(name));
    ASSERT_EQ(dec.prepare(), QVB_OK);
    const auto o = qvtest::oracleDecode(dec.bytes, qvtest::OracleSpace::kRgb, 1);
    ASSERT_TRUE(o.error.empty()) << o.error;
    const DTRect rc{0, 0, o.width, o.height};
    struct Order {
      uint32_t mode;
      int r, g, b;
    };
    for (const Order& m : {Order{LOJPEG_MODE_ARGB8888, 1, 2, 3}, Order{LOJPEG_MODE_BGRA8888, 2, 1, 0},
                           Order{LOJPEG_MODE_RGBA8888, 0, 1, 2}}) {
      Image im;
      ASSERT_EQ(region(dec.d, rc, 1, m.mode, &im), QVB_OK);
      int worst = 0;
      for (size_t i = 0; i < size_t(o.width) * o.height; ++i) {
        const int idx[3] = {m.r, m.g, m.b};
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(im.px[i * 4 + idx[c]] - o.pixels[i * 3 + c]));
      }
      EXPECT_LE(worst, 3) << "mode " << m.mode;
    }
    Image im;
    ASSERT_EQ(region(dec.d, rc, 1, LOJPEG_MODE_RGB565, &im), QVB_OK);
    int worst = 0;
    for (size_t i = 0; i < size_t(o.width) * o.height; ++i) {
      const uint16_t p = uint16_t(im.px[i * 2] | im.px[i * 2 + 1] << 8);
      worst = std::max({worst, std::abs((p >> 11) - (o.pixels[i * 3] >> 3)),
                        std::abs(((p >> 5) & 63) - (o.pixels[i * 3 + 1] >> 2)), std::abs((p & 31) - (o.pixels[i * 3 + 2] >> 3))});
    }
    EXPECT_LE(worst, 2);
  }
}

// An index over bytes that were damaged afterwards (prefetch off, so the
// segments are read again): every scale gives -255 or 16, never a read
// outside the buffers (run under AddressSanitizer).
TEST(LojpegRegion, DamagedBytesUnderAnIndexAreContained) {
  const int w = 200, h = 120;
  Decoder dec(qvtest::oracleEncode(picture(w, h, 23), w, h, 3, 97, 2, 2));
  ASSERT_EQ(dec.prepare(), QVB_OK);
  uint32_t start = 0;
  ASSERT_EQ(lojpeg_getImageDataPosition(dec.d, &start), QVB_OK);
  std::mt19937 rng{29};
  for (size_t i = start; i + 2 < dec.bytes.size(); ++i)
    if (rng() % 3 == 0) dec.bytes[i] = uint8_t(rng() % 4 ? 0xFF : rng());
  for (int s : {1, 2, 4, 8}) {
    lojpeg_setDecodeMode(dec.d, uint32_t(s) % 3);  // drops what is cached
    Image im;
    const DRESULT r = region(dec.d, {0, 0, scaled(w, s), scaled(h, s)}, uint32_t(s), LOJPEG_MODE_ARGB8888, &im);
    EXPECT_TRUE(r == QVB_OK || r == QVB_E_CORRUPT) << s << ": " << r;
  }
}

}  // namespace
