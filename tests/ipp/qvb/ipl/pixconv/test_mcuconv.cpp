// MCU block converters: every decoder-side member against a per-pixel
// reference of its formula, dither matrix and layout; the edge cases of the
// dithered members; the encoder-side rounding; and libjpeg-turbo's
// YCbCr-to-RGB of the same planes (box upsampling) as an oracle.
#include <gtest/gtest.h>

#include <random>

#include "pixconv_ref.h"
#include "qvb/ipl/pixconv/pixconv_mcu.h"
#include "support/jpeg_oracle.h"

namespace {

using namespace pxref;

// Plane layout of one block, luma first, then Cb, then Cr. k420 takes 256 + 64 + 64 bytes, k422
// 128 + 64 + 64, k444 three times 64, k400 only 64, and kFull three times 256.
enum class Shape { k420, k422, k444, k400, kFull };
// Names give the byte order in memory. kAyuv passes the samples through without colour conversion,
// and k565 is a 16-bit word stored low byte first.
enum class Out { kArgb, kBgra, kRgba, kAyuv, k565 };
// Decides the expected value only for the three 8-bit RGB outputs; the AYUV and 565 branches of
// expected() do not look at it.
enum class F { kQ16, kQ7 };

struct Member {
  const char* name;
  PixconvMcuFunc fn;
  Shape shape;
  Out out;
  F formula;
  // Read only for k565 outputs, where it selects kMatrixB in place of kMatrixA.
  bool matrixB;
};

// Stringizes the function name for failure messages and adds the enum scopes, so a table row names
// its function once and the two cannot drift apart.
#define M(fn, s, o, f, b) {#fn, fn, Shape::s, Out::o, F::f, b}
const Member kMembers[] = {
    M(pixconv_MCU_YUV420ToARGB8888, k420, kArgb, kQ16, false),
    M(pixconv_MCU_YUV420ToBGRA8888, k420, kBgra, kQ7, false),
    M(pixconv_MCU_YUV420ToRGBA8888, k420, kRgba, kQ7, false),
    M(pixconv_MCU_YUV420ToAYUV4444, k420, kAyuv, kQ7, false),
    M(pixconv_MCU_YUV420ToRGB565FD, k420, k565, kQ7, false),
    M(pixconv_MCU_YUV422ToARGB8888, k422, kArgb, kQ7, false),
    M(pixconv_MCU_YUV422ToBGRA8888, k422, kBgra, kQ7, false),
    M(pixconv_MCU_YUV422ToRGBA8888, k422, kRgba, kQ7, false),
    M(pixconv_MCU_YUV422ToAYUV4444, k422, kAyuv, kQ7, false),
    M(pixconv_MCU_YUV422ToRGB565FD, k422, k565, kQ7, false),
    M(pixconv_MCU_YUV444ToARGB8888, k444, kArgb, kQ7, false),
    M(pixconv_MCU_YUV444ToBGRA8888, k444, kBgra, kQ7, false),
    M(pixconv_MCU_YUV444ToRGBA8888, k444, kRgba, kQ7, false),
    M(pixconv_MCU_YUV444ToAYUV4444, k444, kAyuv, kQ7, false),
    M(pixconv_MCU_YUV444ToRGB565FD, k444, k565, kQ7, true),
    M(pixconv_MCU_YUV400ToARGB8888, k400, kArgb, kQ7, false),
    M(pixconv_MCU_YUV400ToBGRA8888, k400, kBgra, kQ7, false),
    M(pixconv_MCU_YUV400ToRGBA8888, k400, kRgba, kQ7, false),
    M(pixconv_MCU_YUV400ToAYUV4444, k400, kAyuv, kQ7, false),
    M(pixconv_MCU_YUV400ToRGB565FD, k400, k565, kQ7, false),
    M(pixconv_MCU_YUV420ToARGB8888SubsBest, kFull, kArgb, kQ16, false),
    M(pixconv_MCU_YUV420ToAYUV4444SubsBest, kFull, kAyuv, kQ16, false),
};
#undef M

// A 4:2:2 block is 16 wide but only 8 high, so width and height have to be looked up separately.
int width(Shape s) { return s == Shape::k420 || s == Shape::k422 || s == Shape::kFull ? 16 : 8; }
int height(Shape s) { return s == Shape::k420 || s == Shape::kFull ? 16 : 8; }
int bpp(Out o) { return o == Out::k565 ? 2 : 4; }

// Finds the three samples behind pixel (x, y), repeating chroma where it is subsampled. In a 4:2:0
// block pixel (5, 3) takes luma from byte 3 * 16 + 5 = 53, Cb from 256 + 1 * 8 + 2 = 266 and Cr
// from 320 + 10 = 330.
void samples(const uint8_t* blk, Shape s, int x, int y, int& Y, int& cb, int& cr) {
  const int w = width(s);
  Y = blk[y * w + x];
  switch (s) {
    case Shape::k420: cb = blk[256 + (y >> 1) * 8 + (x >> 1)]; cr = blk[320 + (y >> 1) * 8 + (x >> 1)]; break;
    case Shape::k422: cb = blk[128 + y * 8 + (x >> 1)]; cr = blk[192 + y * 8 + (x >> 1)]; break;
    case Shape::k444: cb = blk[64 + y * 8 + x]; cr = blk[128 + y * 8 + x]; break;
    case Shape::kFull: cb = blk[256 + y * 16 + x]; cr = blk[512 + y * 16 + x]; break;
    // Grey blocks carry no chroma, so the neutral value 128 stands in and the AYUV members are
    // expected to write it out.
    case Shape::k400: cb = cr = 128; break;
  }
}

// Expected bytes of one pixel.
std::vector<uint8_t> expected(const Member& m, const uint8_t* blk, int x, int y) {
  int Y = 0, cb = 128, cr = 128;
  samples(blk, m.shape, x, y, Y, cb, cr);
  const Rgb c = m.formula == F::kQ16 ? q16(Y, cb, cr) : q7(Y, cb, cr);
  // Narrows explicitly, since the braced vector initialisers below reject an int to uint8_t
  // conversion.
  auto b = [](int v) { return static_cast<uint8_t>(v); };
  switch (m.out) {
    case Out::kArgb: return {255, b(c.r), b(c.g), b(c.b)};
    case Out::kBgra: return {b(c.b), b(c.g), b(c.r), 255};
    case Out::kRgba: return {b(c.r), b(c.g), b(c.b), 255};
    case Out::kAyuv: return {255, b(Y), b(cb), b(cr)};
    case Out::k565: {
      // The 4x4 matrix is indexed by the position inside the block. Block sides are multiples of
      // four, so the pattern runs on without a break from one block to the next.
      const int d = (m.matrixB ? kMatrixB : kMatrixA)[y & 3][x & 3];
      // Grey has its own dither form and is not colour with neutral chroma: at Y = 0 it lifts a
      // pixel from entry 8 on, colour only from 12 on, as DitherEdgeCases pins.
      const uint16_t w = m.shape == Shape::k400 ? mcuGreyDither(Y, d) : mcuDither(Y, cb, cr, d);
      return {b(w & 255), b(w >> 8)};
    }
  }
  return {};
}

// Runs a member at a pitch wider than its rows and checks every pixel and
// that the gaps between rows keep their canary.
void checkMember(const Member& m, const std::vector<uint8_t>& blk, uint32_t pitchExtra) {
  const int w = width(m.shape), h = height(m.shape), bp = bpp(m.out);
  const uint32_t rowBytes = static_cast<uint32_t>(w * bp);
  // Leaves eight spare bytes after each row and keeps the pitch a multiple of four, for example 16
  // * 4 + 8 = 72.
  const uint32_t pitch = rowBytes + 8;
  std::vector<uint8_t> out(pitch * h, kCanary);
  // The extra goes to the converter only; the checks below still use the plain pitch. With an
  // extra of 3 the member is given 75 and must still place its rows 72 bytes apart.
  m.fn(blk.data(), out.data(), pitch + pitchExtra, nullptr);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const auto e = expected(m, blk.data(), x, y);
      const std::vector<uint8_t> got(out.begin() + y * pitch + x * bp, out.begin() + y * pitch + (x + 1) * bp);
      // A fatal failure returns from this helper only, so the caller's loop goes on to the next
      // member.
      ASSERT_EQ(got, e) << m.name << " at " << x << "," << y;
    }
    for (uint32_t k = rowBytes; k < pitch && y + 1 < h; ++k) ASSERT_EQ(out[y * pitch + k], kCanary) << m.name;
  }
}

TEST(McuConverters, EveryMemberMatchesItsReference) {
  std::mt19937 rng(1);
  // Sized for the largest layout, the full-resolution block of 3 * 256 bytes; the other shapes
  // read a prefix of it.
  std::vector<uint8_t> blk(768);
  for (int rep = 0; rep < 30; ++rep) {
    for (auto& b : blk) b = static_cast<uint8_t>(rng());
    // Extreme samples now and then, so the clamps are reached.
    if (rep % 3 == 0)
      for (auto& b : blk) b = (b & 1) ? 255 : 0;
    // All members get the same bytes, each reading them through its own plane layout.
    for (const auto& m : kMembers) checkMember(m, blk, 0);
  }
}

TEST(McuConverters, AyuvAndRgb565IgnoreTheLowPitchBits) {
  std::mt19937 rng(2);
  std::vector<uint8_t> blk(768);
  for (auto& b : blk) b = static_cast<uint8_t>(rng());
  for (const auto& m : kMembers) {
    // The extras are the largest values below one pixel: 3 for four-byte AYUV and 1 for two-byte
    // 565.
    if (m.out == Out::kAyuv) checkMember(m, blk, 3);
    if (m.out == Out::k565) checkMember(m, blk, 1);
  }
}

TEST(McuConverters, RgbBlockToAyuv) {
  std::mt19937 rng(3);
  // The input is planar RGB: 64 bytes of red, then 64 of green, then 64 of blue.
  std::vector<uint8_t> blk(192);
  for (auto& b : blk) b = static_cast<uint8_t>(rng());
  blk[0] = blk[64] = blk[128] = 255;  // white
  blk[1] = blk[65] = blk[129] = 0;    // black
  const uint32_t pitch = 40;
  std::vector<uint8_t> out(pitch * 8, kCanary);
  // Passes 42 while the rows are looked up 40 bytes apart, so the two low pitch bits have to be
  // dropped here too.
  pixconv_MCU_RGB444ToAYUV4444(blk.data(), out.data(), pitch + 2, nullptr);
  for (int i = 0; i < 64; ++i) {
    const int r = blk[i], g = blk[64 + i], b = blk[128 + i];
    // The luma weights add up to 65536, so white stays 255. Adding 32767, one less than half,
    // rounds an exact tie down.
    const int y = clamp((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
    // The constant 8421375 is 128 * 65536 + 32767, the chroma offset plus rounding. The weights
    // sum to zero, so any grey gives 128, and pure blue gives 16777215 >> 16 = 255.
    const int u = clamp((-11056 * r - 21712 * g + 32768 * b + 8421375) >> 16);
    const int v = clamp((32768 * r - 27440 * g - 5328 * b + 8421375) >> 16);
    const uint8_t* p = &out[(i / 8) * pitch + (i % 8) * 4];
    ASSERT_EQ(p[0], 255);
    ASSERT_EQ(p[1], y) << i;
    ASSERT_EQ(p[2], u) << i;
    ASSERT_EQ(p[3], v) << i;
  }
  // Repeats the two planted pixels with literal numbers, independent of the formulas above: bytes
  // 1 and 2 are Y and Cb of the white pixel, byte 5 is Y of the black one.
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[2], 128);
  EXPECT_EQ(out[5], 0);
}

// The 16-bit words of a uniform block through an RGB565FD member.
std::vector<uint16_t> uniform565(PixconvMcuFunc fn, int w, int h, uint8_t y, uint8_t c) {
  std::vector<uint8_t> blk(768, c);
  // Luma comes first in every layout, so overwriting the first w * h bytes leaves c in all chroma
  // samples, wherever the shape puts its planes.
  std::fill(blk.begin(), blk.begin() + w * h, y);
  std::vector<uint8_t> out(w * h * 2);
  fn(blk.data(), out.data(), static_cast<uint32_t>(w * 2), nullptr);
  std::vector<uint16_t> words(w * h);
  // Joins the bytes by hand, low byte first, so the result does not depend on the byte order of
  // the host.
  for (int i = 0; i < w * h; ++i) words[i] = static_cast<uint16_t>(out[2 * i] | out[2 * i + 1] << 8);
  return words;
}

TEST(McuConverters, DitherEdgeCases) {
  // Grey Y = 0: (1, 1, 1) where the matrix entry is 8 or more.
  auto g0 = uniform565(pixconv_MCU_YUV400ToRGB565FD, 8, 8, 0, 0);
  // Here i & 3 gives the column modulo four directly, because the row length 8 is itself a
  // multiple of four.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(g0[i], kMatrixA[(i / 8) & 3][i & 3] >= 8 ? w565(1, 1, 1) : 0) << i;
  // Grey Y = 255: white everywhere.
  for (uint16_t w : uniform565(pixconv_MCU_YUV400ToRGB565FD, 8, 8, 255, 0)) EXPECT_EQ(w, 0xFFFF);
  // Colour Y = 0, neutral chroma: (1, 1, 1) where the entry is 12 or more.
  auto c0 = uniform565(pixconv_MCU_YUV420ToRGB565FD, 16, 16, 0, 128);
  // Entry 12 is the first to reach a full step in every channel: 0 - 4 + 12 = 8 is one 5-bit
  // level, and 0 - 2 + 12 / 2 = 4 is one 6-bit level.
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(c0[i], kMatrixA[(i / 16) & 3][i & 3] >= 12 ? w565(1, 1, 1) : 0) << i;
  // Neutral grey through 4:4:4 (matrix B) and 4:2:0 (matrix A).
  auto b = uniform565(pixconv_MCU_YUV444ToRGB565FD, 8, 8, 128, 128);
  auto a = uniform565(pixconv_MCU_YUV420ToRGB565FD, 16, 16, 128, 128);
  // The first entry of matrix B is 0, giving (15, 31, 15). The first entry of matrix A is 15,
  // halved to 7 for green, giving (17, 33, 17), so a member using the wrong matrix shows up in its
  // first pixel.
  EXPECT_EQ(b[0], w565((128 - 4 + 0) >> 3, (128 - 2 + 0) >> 2, (128 - 4) >> 3));
  EXPECT_EQ(a[0], w565((128 - 4 + 15) >> 3, (128 - 2 + 7) >> 2, (128 - 4 + 15) >> 3));
  EXPECT_NE(a[0], b[0]);
}

TEST(McuConverters, Q16AndQ7MembersCanDisagreeByOneLevel) {
  // A uniform block where the two formulas part: each member keeps its own.
  int yv = -1, crv = -1;
  // Stops at the first pair where red differs. Cb stays at 128 because red depends on Y and Cr
  // alone. The inner break leaves one loop, and the test on yv ends the outer one.
  for (int y = 0; y < 256 && yv < 0; ++y)
    for (int cr = 0; cr < 256; ++cr)
      if (q16(y, 128, cr).r != q7(y, 128, cr).r) {
        yv = y;
        crv = cr;
        break;
      }
  // Without a pair found, the -1 markers would be stored as 255 and the test would go on with
  // meaningless samples.
  ASSERT_GE(yv, 0);
  // A 4:2:0 block of 256 + 64 + 64 bytes: Cb keeps the 128 from the constructor, while luma and
  // the Cr plane from byte 320 on are overwritten.
  std::vector<uint8_t> blk(384, 128);
  std::fill(blk.begin(), blk.begin() + 256, yv);
  std::fill(blk.begin() + 320, blk.end(), crv);
  uint8_t argb[16 * 16 * 4], bgra[16 * 16 * 4];
  pixconv_MCU_YUV420ToARGB8888(blk.data(), argb, 64, nullptr);
  pixconv_MCU_YUV420ToBGRA8888(blk.data(), bgra, 64, nullptr);
  // Red is byte 1 in ARGB and byte 2 in BGRA, so both lines and the difference below look at the
  // same channel.
  EXPECT_EQ(argb[1], q16(yv, 128, crv).r);
  EXPECT_EQ(bgra[2], q7(yv, 128, crv).r);
  EXPECT_EQ(std::abs(argb[1] - bgra[2]), 1);
}

TEST(McuConverters, EncoderBlocksRoundEachAverage) {
  std::mt19937 rng(4);
  struct Enc {
    PixconvMcuEncodeFunc fn;
    // sx and sy are 1 where chroma is halved in that direction, 0 where it is kept.
    int w, h, sx, sy;
    bool chroma;
  } encs[] = {{pixconv_MCU_AYUV4444ToYUV420, 16, 16, 1, 1, true},
              {pixconv_MCU_AYUV4444ToYUV422, 16, 8, 1, 0, true},
              {pixconv_MCU_AYUV4444ToYUV444, 8, 8, 0, 0, true},
              {pixconv_MCU_AYUV4444ToYUV400, 8, 8, 0, 0, false}};
  // Twelve bytes follow the 16 pixels of each row. They hold random data too, so an encoder that
  // ignored the pitch would read wrong samples.
  const uint32_t pitch = 16 * 4 + 12;
  std::vector<uint8_t> src(pitch * 16);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  // Component k of an AYUV pixel: 1 is Y, 2 is U and 3 is V.
  auto px = [&](int x, int y, int k) { return static_cast<int>(src[y * pitch + x * 4 + k]); };
  auto avg = [](int a, int b) { return (a + b + 1) >> 1; };
  for (const auto& e : encs) {
    std::vector<uint8_t> blk(384, kCanary);
    e.fn(src.data(), blk.data(), pitch);
    for (int y = 0; y < e.h; ++y)
      for (int x = 0; x < e.w; ++x) ASSERT_EQ(blk[y * e.w + x], px(x, y, 1));
    const size_t yArea = static_cast<size_t>(e.w * e.h);
    if (!e.chroma) {
      // The grey encoder may write its 64 luma bytes only; the byte right after them must keep its
      // canary.
      EXPECT_EQ(blk[yArea], kCanary);
      continue;
    }
    // The chroma planes are 8x8 for all three subsamplings, since the luma block grows with the
    // subsampling factor.
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        for (int k = 2; k <= 3; ++k) {
          auto h = [&](int row) { return e.sx ? avg(px(2 * i, row, k), px(2 * i + 1, row, k)) : px(i, row, k); };
          // Averages across first, then down, rounding up each time. U values 0, 0 / 0, 1 give row
          // averages 0 and 1 and then 1, while a single rounded mean (1 + 2) >> 2 would give 0.
          const int want = e.sy ? avg(h(2 * j), h(2 * j + 1)) : h(j);
          ASSERT_EQ(blk[yArea + (k - 2) * 64 + j * 8 + i], want) << i << "," << j;
        }
  }
  // U values 0, 1 / 0, 1 give Cb = 1: both row averages round up first.
  std::vector<uint8_t> tiny(pitch * 16, 0);
  // Byte 2 + 4 is U of the second pixel in the row.
  tiny[2 + 4] = 1;
  tiny[pitch + 2 + 4] = 1;
  std::vector<uint8_t> blk(384);
  pixconv_MCU_AYUV4444ToYUV420(tiny.data(), blk.data(), pitch);
  EXPECT_EQ(blk[256], 1);
}

// libjpeg-turbo decodes the same JPEG twice: as YCbCr (the planes, chroma
// replicated) and as RGB (its integer conversion, box upsampling). The MCUs
// cut from the planes must convert to its RGB exactly for the Q16 members
// and within one level for the Q7 ones.
struct OracleCase {
  const char* name;
  PixconvMcuFunc fn;
  int hs, vs;  // JPEG sampling of luma
  bool full;   // full-resolution block (4:4:4 JPEG)
  // Byte positions of red, green and blue within the member's four-byte output pixel.
  int rI, gI, bI;
  // True demands equality in every channel; false allows one level and checks the share of equal
  // values as well.
  bool exact;
};

TEST(McuConverters, AgreeWithLibjpegTurbo) {
  const OracleCase cases[] = {
      {"420 ARGB", pixconv_MCU_YUV420ToARGB8888, 2, 2, false, 1, 2, 3, true},
      {"SubsBest ARGB", pixconv_MCU_YUV420ToARGB8888SubsBest, 1, 1, true, 1, 2, 3, true},
      {"420 BGRA", pixconv_MCU_YUV420ToBGRA8888, 2, 2, false, 2, 1, 0, false},
      {"420 RGBA", pixconv_MCU_YUV420ToRGBA8888, 2, 2, false, 0, 1, 2, false},
      {"422 ARGB", pixconv_MCU_YUV422ToARGB8888, 2, 1, false, 1, 2, 3, false},
      {"422 RGBA", pixconv_MCU_YUV422ToRGBA8888, 2, 1, false, 0, 1, 2, false},
  };
  // Both sides are multiples of 16, so every MCU size used here divides the picture and no partial
  // block occurs.
  const int W = 64, H = 48;
  std::mt19937 rng(5);
  std::vector<uint8_t> rgb(W * H * 3);
  for (auto& b : rgb) b = static_cast<uint8_t>(rng());
  for (const auto& c : cases) {
    const auto jpeg = qvtest::oracleEncode(rgb, W, H, 3, 90, c.hs, c.vs);
    // Both decodes start from the same JPEG and are compared with each other only. The loss from
    // encoding therefore does not matter, and rgb is never a reference.
    const auto ycc = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kYcc);
    const auto ref = qvtest::oracleDecode(jpeg, qvtest::OracleSpace::kRgb);
    ASSERT_TRUE(ycc.error.empty() && ref.error.empty()) << ycc.error << ref.error;
    // The full-resolution members take 16x16 blocks, so four 8x8 units of the 4:4:4 picture are
    // joined into one block.
    const int mw = c.full ? 16 : 8 * c.hs, mh = c.full ? 16 : 8 * c.vs;
    const int sx = c.full ? 1 : c.hs, sy = c.full ? 1 : c.vs;
    long equal = 0, total = 0;
    for (int my = 0; my < H; my += mh)
      for (int mx = 0; mx < W; mx += mw) {
        std::vector<uint8_t> blk(768);
        // Cr follows Cb after 64 bytes when chroma is 8x8, giving 256 and 320 for 4:2:0 or 128 and
        // 192 for 4:2:2. In the full block Cb takes 256 bytes, so Cr starts at 512.
        const int cRow = c.full ? 16 : 8, cb = mw * mh, cr = c.full ? 512 : cb + 64;
        for (int y = 0; y < mh; ++y)
          for (int x = 0; x < mw; ++x) blk[y * mw + x] = ycc.pixels[((my + y) * W + mx + x) * 3];
        for (int y = 0; y < mh / sy; ++y)
          for (int x = 0; x < mw / sx; ++x) {
            // Chroma in the decoded picture is replicated, so the top left pixel of each group
            // gives back the stored sample. For 4:2:0, chroma (3, 2) of the first MCU is read at
            // pixel (6, 4).
            const size_t at = ((my + y * sy) * W + mx + x * sx) * 3;
            blk[cb + y * cRow + x] = ycc.pixels[at + 1];
            blk[cr + y * cRow + x] = ycc.pixels[at + 2];
          }
        std::vector<uint8_t> out(mw * mh * 4);
        c.fn(blk.data(), out.data(), static_cast<uint32_t>(mw * 4), nullptr);
        for (int y = 0; y < mh; ++y)
          for (int x = 0; x < mw; ++x) {
            const uint8_t* o = &out[(y * mw + x) * 4];
            const uint8_t* r = &ref.pixels[((my + y) * W + mx + x) * 3];
            const int got[3] = {o[c.rI], o[c.gI], o[c.bI]};
            for (int k = 0; k < 3; ++k) {
              const int diff = std::abs(got[k] - r[k]);
              if (c.exact) ASSERT_EQ(diff, 0) << c.name << " at " << mx + x << "," << my + y << " ch " << k;
              ASSERT_LE(diff, 1) << c.name;
              equal += diff == 0;
              ++total;
            }
          }
      }
    if (!c.exact) {
      const double frac = static_cast<double>(equal) / total;
      // The limits bracket the 84 to 89 % agreement found over all inputs in test_color.cpp. The
      // upper one matters as well: a member that used the Q16 formula would agree everywhere and
      // fail here.
      EXPECT_GT(frac, 0.80) << c.name;
      EXPECT_LT(frac, 0.97) << c.name;
    }
  }
}

}  // namespace
