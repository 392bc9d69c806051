// Canvas readers into ARGB8888 and AYUV4444: every layout against a
// reference decoder written from the layout catalogue, at several steps and
// block origins; grey and palette addressing rules; ImageMagick raw dumps as
// the oracle of the byte layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "canvas_ref.h"
#include "support/paths.h"
#include "support/program_runner.h"

using namespace canvasref;

namespace {

using Reader = void (*)(const void*, void*, uint32_t, const DTSize*, const DTRect*, uint8_t, int32_t);
using RefDecode = Px (*)(const uint8_t*);

// The low byte comes first, so bytes 34 12 give 0x1234. The shift binds tighter than the or, so no
// brackets are needed.
int p16(const uint8_t* b) { return b[0] | b[1] << 8; }
// Widens 5 bits to 8 by repeating the top three bits below the value, so both ends of the range
// are reached: 0 stays 0, 16 gives 128 + 4 = 132, and 31 gives 248 + 7 = 255.
int w5(int v) { return v * 8 + v / 4; }
// The 6-bit counterpart repeats the top two bits: 32 gives 128 + 2 = 130, and 63 gives 252 + 3 =
// 255.
int w6(int v) { return v * 4 + v / 16; }

// Px is filled in the order A, R, G, B, so the index list in each decoder shows where the layout
// keeps that channel.
Px rArgb(const uint8_t* b) { return {b[0], b[1], b[2], b[3]}; }
Px rRgba(const uint8_t* b) { return {b[3], b[0], b[1], b[2]}; }
Px rBgra(const uint8_t* b) { return {b[3], b[2], b[1], b[0]}; }
Px rAbgr(const uint8_t* b) { return {b[0], b[3], b[2], b[1]}; }
// The fourth byte is never read, which lets one decoder serve both the 3-byte layout and the
// 4-byte one. Alpha is a constant 255.
Px rRgbX(const uint8_t* b) { return {255, b[0], b[1], b[2]}; }
Px rBgr(const uint8_t* b) { return {255, b[2], b[1], b[0]}; }
// Samples are 16 bits wide and only the first byte of each is used, which is the high byte of a
// big-endian sample. The low byte is dropped without rounding.
Px rRgb48(const uint8_t* b) { return {255, b[0], b[2], b[4]}; }
Px rRgba64(const uint8_t* b) { return {b[6], b[0], b[2], b[4]}; }
Px rRgb565(const uint8_t* b) { const int p = p16(b); return {255, w5(p >> 11), w6((p >> 5) & 63), w5(p & 31)}; }
// Bit 5 is both the alpha flag and the lowest bit of the 6-bit green, and it stays in green here.
// Pixel 0x0020 therefore decodes to alpha 255 and green w6(1) = 4.
Px rRgb565g0(const uint8_t* b) { Px q = rRgb565(b); q.a = (p16(b) & 0x20) ? 255 : 0; return q; }
// The AYUV readers of this layout are held to a different rule from the ARGB reader: the flag bit
// is taken out of green and the remaining five bits are widened. Pixel 0x0020 gives green 0
// instead of 4, and 0x07C0 gives green 255 with alpha 0.
Px rRgb565g0y(const uint8_t* b) {
  const int p = p16(b);
  return {(p & 0x20) ? 255 : 0, w5(p >> 11), w5((p >> 6) & 31), w5(p & 31)};
}
// The same five-bit green and flag bit as in rRgb565g0y, with red and blue exchanged.
Px rBgr565g0y(const uint8_t* b) {
  const int p = p16(b);
  return {(p & 0x20) ? 255 : 0, w5(p & 31), w5((p >> 6) & 31), w5(p >> 11)};
}
// Channels are cut out by plain shifts, so bits of the neighbouring field stay in the low
// positions instead of a repeated top. Pixel 0x001F gives red 248, green 31 >> 3 = 3 and blue 0.
// Red has no lower neighbour, so it never exceeds 248.
Px rBgr565(const uint8_t* b) { const int p = p16(b); return {255, (p << 3) & 255, (p >> 3) & 255, (p >> 8) & 255}; }
// Each channel is a byte-wide window on the word, with the 4-bit field on top and the next lower
// field beneath it. Pixel 0x00F0 gives red 15, green 240 and blue 0.
Px rRgb444(const uint8_t* b) { const int p = p16(b); return {255, (p >> 4) & 255, p & 255, (p << 4) & 255}; }
Px rBgr444(const uint8_t* b) { const int p = p16(b); return {255, (p << 4) & 255, p & 255, (p >> 4) & 255}; }
// Green is put together from both ends of the word: the low three bits become its top, the high
// five bits its bottom. Bits 11 and 12 also belong to the blue window, so 0x1800 gives green 3 and
// blue 192, while 0x0007 gives green 224.
Px rGbrg(const uint8_t* b) { const int p = p16(b); return {255, p & 0xF8, ((p << 5) | (p >> 11)) & 255, (p >> 5) & 0xF8}; }
Px rGrbg(const uint8_t* b) { const int p = p16(b); return {255, (p >> 5) & 0xF8, ((p << 5) | (p >> 11)) & 255, p & 0xF8}; }
// Splits 24 bits into four 6-bit fields, first byte first, and leaves each at the top of its byte
// with the low two bits zero. Full scale is therefore 252, not 255. Bytes 03 F0 00 show a field
// that crosses a byte boundary: red is 0xC0 | 0x3C = 252 and the other channels are 0.
Px a6666(int b0, int b1, int b2) {
  return {b0 & 0xFC, ((b0 << 6) | ((b1 & 0xF0) >> 2)) & 255, ((b1 << 4) | ((b2 & 0xC0) >> 4)) & 255, (b2 << 2) & 255};
}
Px rArgb6666(const uint8_t* b) { return a6666(b[0], b[1], b[2]); }
// The same fields as rArgb6666 once the three bytes are read in reverse order.
Px rGbrgar(const uint8_t* b) { return a6666(b[2], b[1], b[0]); }
// Here the bytes keep their order and the channels are reversed: the first 6-bit field is blue and
// the last is alpha. This is not the same as reversing the bytes, as rGbrgar does.
Px rBgra6666(const uint8_t* b) {
  return {(b[2] << 2) & 255, ((b[1] << 4) | ((b[2] & 0xC0) >> 4)) & 255, ((b[0] << 6) | ((b[1] & 0xF0) >> 2)) & 255,
          b[0] & 0xFC};
}
Px rGa88(const uint8_t* b) { return {b[1], b[0], b[0], b[0]}; }
// Both samples are 16 bits wide; bytes 1 and 3 are ignored.
Px rGa1616(const uint8_t* b) { return {b[2], b[0], b[0], b[0]}; }

// Selects how expected() turns a canvas pixel into the wanted output word. AyuvGrey uses the grey
// level directly as Y with neutral chroma 128, and Raw wants the four canvas bytes unchanged.
enum class Mode { Argb, Ayuv, AyuvGrey, Raw };

// One reader under test with the facts needed to predict its output. The step, origin and stride
// belong to the tests, not to the table.
struct Case {
  const char* name;
  Reader fn;
  // Bytes per canvas pixel; it also fixes the strides the tests pass in.
  int bpp;
  bool pitch;  // honours the pitch (form P)
  Mode mode;
  // Must not be null even for Mode::Raw, because expected() calls it before looking at the mode.
  RefDecode ref;
};

// A new reader added here is picked up by the layout, 16-bit and empty-block tests. Two rows may
// share a decoder, as rgb3553 and gbrg3553 do into AYUV, and one layout may need two: rgb565g0
// treats its green bit differently for ARGB and for AYUV.
const Case kCases[] = {
    {"argb8888_argb8888", CopyFromCanvas_argb8888_argb8888, 4, true, Mode::Raw, rArgb},
    {"rgba8888_argb8888", CopyFromCanvas_rgba8888_argb8888, 4, true, Mode::Argb, rRgba},
    {"bgra8888_argb8888", CopyFromCanvas_bgra8888_argb8888, 4, true, Mode::Argb, rBgra},
    {"rgbe8888_argb8888", CopyFromCanvas_rgbe8888_argb8888, 4, true, Mode::Argb, rRgbX},
    {"rgb888_argb8888", CopyFromCanvas_rgb888_argb8888, 3, true, Mode::Argb, rRgbX},
    {"bgr888_argb8888", CopyFromCanvas_bgr888_argb8888, 3, true, Mode::Argb, rBgr},
    {"rgb161616_argb8888", CopyFromCanvas_rgb161616_argb8888, 6, true, Mode::Argb, rRgb48},
    {"rgba16161616_argb8888", CopyFromCanvas_rgba16161616_argb8888, 8, true, Mode::Argb, rRgba64},
    {"rgb565_argb8888", CopyFromCanvas_rgb565_argb8888, 2, true, Mode::Argb, rRgb565},
    {"rgb565q_argb8888", CopyFromCanvas_rgb565q_argb8888, 2, false, Mode::Argb, rRgb565},
    {"rgb565g0_argb8888", CopyFromCanvas_rgb565g0_argb8888, 2, false, Mode::Argb, rRgb565g0},
    {"bgr565_argb8888", CopyFromCanvas_bgr565_argb8888, 2, false, Mode::Argb, rBgr565},
    {"rgb444_argb8888", CopyFromCanvas_rgb444_argb8888, 2, false, Mode::Argb, rRgb444},
    {"bgr444_argb8888", CopyFromCanvas_bgr444_argb8888, 2, false, Mode::Argb, rBgr444},
    {"gbrg3553_argb8888", CopyFromCanvas_gbrg3553_argb8888, 2, false, Mode::Argb, rGbrg},
    {"grbg3553_argb8888", CopyFromCanvas_grbg3553_argb8888, 2, false, Mode::Argb, rGrbg},
    {"argb6666_argb8888", CopyFromCanvas_argb6666_argb8888, 3, false, Mode::Argb, rArgb6666},
    {"gbrgar264462_argb8888", CopyFromCanvas_gbrgar264462_argb8888, 3, false, Mode::Argb, rGbrgar},
    {"bgra6666_argb8888", CopyFromCanvas_bgra6666_argb8888, 3, false, Mode::Argb, rBgra6666},
    {"grayalpha88_argb", CopyFromCanvas_grayalpha88_argb, 2, true, Mode::Argb, rGa88},
    {"grayalpha1616_argb", CopyFromCanvas_grayalpha1616_argb, 4, true, Mode::Argb, rGa1616},
    {"argb8888_ayuv4444", CopyFromCanvas_argb8888_ayuv4444, 4, true, Mode::Ayuv, rArgb},
    {"ayuv4444_ayuv4444", CopyFromCanvas_ayuv4444_ayuv4444, 4, true, Mode::Raw, rArgb},
    {"abgr8888_ayuv4444", CopyFromCanvas_abgr8888_ayuv4444, 4, false, Mode::Ayuv, rAbgr},
    {"rgba8888_ayuv4444", CopyFromCanvas_rgba8888_ayuv4444, 4, true, Mode::Ayuv, rRgba},
    {"bgra8888_ayuv4444", CopyFromCanvas_bgra8888_ayuv4444, 4, true, Mode::Ayuv, rBgra},
    {"rgbe8888_ayuv4444", CopyFromCanvas_rgbe8888_ayuv4444, 4, true, Mode::Ayuv, rRgbX},
    {"rgba16161616_ayuv4444", CopyFromCanvas_rgba16161616_ayuv4444, 8, true, Mode::Ayuv, rRgba64},
    {"rgb888_ayuv4444", CopyFromCanvas_rgb888_ayuv4444, 3, true, Mode::Ayuv, rRgbX},
    {"bgr888_ayuv4444", CopyFromCanvas_bgr888_ayuv4444, 3, true, Mode::Ayuv, rBgr},
    {"rgb161616_ayuv4444", CopyFromCanvas_rgb161616_ayuv4444, 6, true, Mode::Ayuv, rRgb48},
    {"rgb565_ayuv4444", CopyFromCanvas_rgb565_ayuv4444, 2, true, Mode::Ayuv, rRgb565},
    {"rgb565q_ayuv4444", CopyFromCanvas_rgb565q_ayuv4444, 2, false, Mode::Ayuv, rRgb565},
    {"rgb565g0_ayuv4444", CopyFromCanvas_rgb565g0_ayuv4444, 2, false, Mode::Ayuv, rRgb565g0y},
    {"bgr565g0_ayuv4444", CopyFromCanvas_bgr565g0_ayuv4444, 2, false, Mode::Ayuv, rBgr565g0y},
    {"bgr565_ayuv4444", CopyFromCanvas_bgr565_ayuv4444, 2, false, Mode::Ayuv, rBgr565},
    {"rgb3553_ayuv4444", CopyFromCanvas_rgb3553_ayuv4444, 2, false, Mode::Ayuv, rGbrg},
    {"gbrg3553_ayuv4444", CopyFromCanvas_gbrg3553_ayuv4444, 2, false, Mode::Ayuv, rGbrg},
    {"grbg3553_ayuv4444", CopyFromCanvas_grbg3553_ayuv4444, 2, false, Mode::Ayuv, rGrbg},
    {"rgb444_ayuv4444", CopyFromCanvas_rgb444_ayuv4444, 2, false, Mode::Ayuv, rRgb444},
    {"bgr444_ayuv4444", CopyFromCanvas_bgr444_ayuv4444, 2, false, Mode::Ayuv, rBgr444},
    {"argb6666_ayuv4444", CopyFromCanvas_argb6666_ayuv4444, 3, false, Mode::Ayuv, rArgb6666},
    {"gbrgar264462_ayuv4444", CopyFromCanvas_gbrgar264462_ayuv4444, 3, false, Mode::Ayuv, rGbrgar},
    {"bgra6666_ayuv4444", CopyFromCanvas_bgra6666_ayuv4444, 3, false, Mode::Ayuv, rBgra6666},
    {"grayalpha88_ayuv", CopyFromCanvas_grayalpha88_ayuv, 2, true, Mode::AyuvGrey, rGa88},
    {"grayalpha1616_ayuv", CopyFromCanvas_grayalpha1616_ayuv, 4, true, Mode::AyuvGrey, rGa1616},
};

// Decodes one canvas pixel with the case's reference and packs it as the reader should have stored
// it, in a form that compares directly with load32 of the output.
uint32_t expected(const Case& k, const uint8_t* px) {
  const Px p = k.ref(px);
  switch (k.mode) {
    case Mode::Argb: return argbWord(p);
    case Mode::Ayuv: return ayuvWord(p);
    case Mode::AyuvGrey: return word(p.a, p.r, 128, 128);
    case Mode::Raw: return load32(px);
  }
  // Reached only if mode holds a value outside the enum.
  return 0;
}

// Marker for output bytes that a reader must leave alone. It is nonzero so that a stray zero write
// shows up too.
constexpr uint8_t kFill = 0xCD;

}  // namespace

// Random canvases, odd block origins, steps 1..3, a pitch with a gap: each
// output word equals the reference decode of canvas pixel (s(x+c), s(y+r));
// form P honours the pitch and leaves the gap alone, form K packs rows.
TEST(CanvasRead, EveryLayoutAtStepsAndOrigins) {
  // Large enough for the farthest sample: at step 3 the last column is 3 * (1 + 8) = 27 and the
  // last row is 3 * (1 + 2) = 9.
  const DTSize aux{37, 11};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // The 6 extra bytes separate stride from width * bpp, so a reader that derives the row start
    // from the width lands on the wrong bytes.
    const int stride = aux.width * k.bpp + 6;
    const auto canvas = randomBytes(size_t(stride) * aux.height, 7u + k.bpp);
    for (int step = 1; step <= 3; ++step) {
      // The origin column is 3, 2 and 1 for steps 1, 2 and 3. The rectangle is in output pixels
      // and is multiplied by the step to reach the canvas, so at step 2 the first column read is 4
      // and the first row is 2.
      const DTRect rc{3 - step + 1, 1, 9, 3};
      const uint32_t pitch = rc.width * 4 + 8;
      // Sized for the pitched form. The packed form needs less and fills only the front.
      std::vector<uint8_t> work(pitch * rc.height, kFill);
      k.fn(canvas.data(), work.data(), pitch, &aux, &rc, uint8_t(step), stride);
      // With width 9 the pitched rows start 44 bytes apart, the packed ones 36 bytes apart.
      const uint32_t rowBytes = k.pitch ? pitch : rc.width * 4;
      for (int r = 0; r < rc.height; ++r) {
        for (int c = 0; c < rc.width; ++c) {
          const uint8_t* px = canvas.data() + size_t(step * (rc.y + r)) * stride + size_t(step * (rc.x + c)) * k.bpp;
          ASSERT_EQ(load32(work.data() + r * rowBytes + 4 * c), expected(k, px)) << "step " << step << " c " << c << " r " << r;
        }
        // The last 8 bytes of a pitched row are the gap. Packed rows have none, so there is
        // nothing to check for them.
        if (k.pitch)
          for (uint32_t g = rc.width * 4; g < pitch; ++g) ASSERT_EQ(work[r * pitch + g], kFill);
      }
    }
  }
}

// All 65,536 values of every 16-bit layout against the catalogue formula.
TEST(CanvasRead, SixteenBitLayoutsExhaustive) {
  // Pixel number v holds the value v, low byte first, so the pixel index in a failure message is
  // also the failing pixel value.
  std::vector<uint8_t> canvas(65536 * 2);
  for (int v = 0; v < 65536; ++v) {
    canvas[2 * v] = uint8_t(v);
    canvas[2 * v + 1] = uint8_t(v >> 8);
  }
  const DTSize aux{256, 256};
  const DTRect rc{0, 0, 256, 256};
  std::vector<uint8_t> work(65536 * 4);
  for (const Case& k : kCases) {
    // grayalpha88 also takes two bytes per pixel, but they are two separate samples and not one
    // packed word.
    if (k.bpp != 2 || k.ref == rGa88) continue;
    SCOPED_TRACE(k.name);
    // Pitch 1024 and stride 512 are exactly 256 pixels of output and input, so pitched and packed
    // readers produce the same layout and one index works for both.
    k.fn(canvas.data(), work.data(), 1024, &aux, &rc, 1, 512);
    for (int v = 0; v < 65536; ++v) ASSERT_EQ(load32(work.data() + 4 * v), expected(k, canvas.data() + 2 * v)) << v;
  }
}

// The word rows of rgba8888 and bgra8888 into AYUV (the single-precision
// form on x86, 32-bit lanes elsewhere) against the integer formula for
// every R, G, B: one row of 65,536 pixels per red level, alpha varying too.
TEST(CanvasRead, WordRowsToAyuvEveryColour) {
  // A single long row keeps the work inside the row loop and lets the index i carry green and
  // blue.
  const DTSize aux{65536, 1};
  const DTRect rc{0, 0, 65536, 1};
  std::vector<uint8_t> canvas(65536 * 4), work(65536 * 4);
  for (const Case& k : kCases) {
    if (k.fn != CopyFromCanvas_rgba8888_ayuv4444 && k.fn != CopyFromCanvas_bgra8888_ayuv4444) continue;
    SCOPED_TRACE(k.name);
    const bool rgba = k.fn == CopyFromCanvas_rgba8888_ayuv4444;
    for (int r = 0; r < 256; ++r) {
      for (int i = 0; i < 65536; ++i) {
        uint8_t* px = canvas.data() + 4 * i;
        // Green and blue are the high and low byte of i; red sits in byte 0 or byte 2 depending on
        // the layout. For r = 1 and i = 0x0203 the rgba bytes are 01 02 03 04 and the bgra bytes
        // 03 02 01 04. Alpha is (i + r) mod 256, so it differs from pixel to pixel and a misplaced
        // alpha is noticed.
        px[rgba ? 0 : 2] = uint8_t(r), px[1] = uint8_t(i >> 8), px[rgba ? 2 : 0] = uint8_t(i), px[3] = uint8_t(i + r);
      }
      k.fn(canvas.data(), work.data(), 65536 * 4, &aux, &rc, 1, 65536 * 4);
      for (int i = 0; i < 65536; ++i)
        ASSERT_EQ(load32(work.data() + 4 * i), expected(k, canvas.data() + 4 * i)) << r << " " << i;
    }
  }
}

// Catalogue pins and conversion pins: the neighbour-bit widenings, the
// alpha bit of rgb565g0, and RGB-to-YUV of white, black, red and blue.
TEST(CanvasRead, Pins) {
  // Literal expectations, mostly independent of the decoders above, so that an error shared by a
  // reader and its reference still fails here.
  struct Pin {
    Reader fn;
    uint16_t pixel;
    uint32_t want;
  } pins[] = {
      {CopyFromCanvas_rgb565_argb8888, 0xFFFF, word(255, 255, 255, 255)},
      {CopyFromCanvas_bgr565_argb8888, 0xFFFF, word(255, 248, 255, 255)},
      {CopyFromCanvas_bgr565_argb8888, 0x001F, word(255, 248, 3, 0)},
      {CopyFromCanvas_rgb565g0_argb8888, 0x0020, word(255, 0, 4 * 1 + 0, 0)},
      {CopyFromCanvas_rgb565g0_argb8888, 0x0000, word(0, 0, 0, 0)},
      {CopyFromCanvas_rgb444_argb8888, 0x0F00, word(255, 240, 0, 0)},
      {CopyFromCanvas_rgb444_argb8888, 0x00F0, word(255, 15, 240, 0)},
      {CopyFromCanvas_rgb565g0_ayuv4444, 0x07C0, ayuvWord({0, 0, 255, 0})},
      {CopyFromCanvas_rgb565g0_ayuv4444, 0x0020, word(255, 0, 128, 128)},
      {CopyFromCanvas_rgb565_ayuv4444, 0xFFFF, word(255, 255, 128, 128)},
      {CopyFromCanvas_rgb565_ayuv4444, 0x0000, word(255, 0, 128, 128)},
      {CopyFromCanvas_rgb565_ayuv4444, 0xF800, word(255, 76, 85, 255)},
      {CopyFromCanvas_rgb565_ayuv4444, 0x001F, word(255, 29, 255, 107)},
  };
  const DTSize aux{1, 1};
  const DTRect rc{0, 0, 1, 1};
  for (const Pin& p : pins) {
    // Stored low byte first, to match p16.
    const uint8_t px[2] = {uint8_t(p.pixel), uint8_t(p.pixel >> 8)};
    uint8_t out[4];
    p.fn(px, out, 4, &aux, &rc, 1, 2);
    EXPECT_EQ(load32(out), p.want) << std::hex << p.pixel;
  }
}

// RGB to YUV never leaves 0..255 without a clamp: every R, G, B (sampled
// on a lattice that includes the extremes) stays in range after >> 16.
TEST(CanvasRead, YuvConversionRangeWithoutClamp) {
  // Steps 5 and 3 both divide 255, so 0 and 255 are reached on all three axes. The formulas are
  // linear, hence their extremes lie at those corners.
  for (int r = 0; r < 256; r += 5)
    for (int g = 0; g < 256; g += 5)
      for (int b = 0; b < 256; b += 3) {
        // The negative weights sum to -32768, the same size as the positive one. The lowest value
        // is 8421375 - 32768 * 255 = 65535, which shifts to 0, and the highest is 8421375 + 32768
        // * 255 = 16777215, which shifts to exactly 255. Changing a weight or the constant can
        // break either end.
        const int u = -11056 * r - 21712 * g + 32768 * b + 8421375;
        const int v = 32768 * r - 27440 * g - 5328 * b + 8421375;
        // Checked before the shift, so a small negative value is reported as itself.
        ASSERT_GE(u, 0);
        ASSERT_LT(u >> 16, 256);
        ASSERT_GE(v, 0);
        ASSERT_LT(v >> 16, 256);
      }
}

// A zero or negative width or height must end the call before the first write, for all layouts in
// the table and for one grey reader.
TEST(CanvasRead, EmptyBlockWritesNothing) {
  const uint8_t canvas[16] = {};
  uint8_t work[16];
  std::memset(work, kFill, sizeof work);
  const DTSize aux{4, 1};
  // Zero width, zero height, and a negative width with a positive height; the last catches a loop
  // count converted to unsigned.
  for (const DTRect rc : {DTRect{0, 0, 0, 1}, DTRect{0, 0, 1, 0}, DTRect{0, 0, -3, 2}}) {
    for (const Case& k : kCases) k.fn(canvas, work, 16, &aux, &rc, 1, 16);
    // Called separately because it takes a depth as well and does not fit the Reader signature.
    // The last three arguments are step, depth and stride.
    CopyFromCanvas_gray_argb_rev(canvas, work, 16, &aux, &rc, 1, 1, 1);
  }
  for (uint8_t b : work) EXPECT_EQ(b, kFill);
}

// ---- Grey ----------------------------------------------------------------
namespace {

using DepthReader = void (*)(const void*, void*, uint32_t, const DTSize*, const DTRect*, uint8_t, uint8_t, int32_t);

// Reference grey level of canvas pixel index i (row-major pixel numbering).
int refLevel(const std::vector<uint8_t>& cv, long i, int d, bool highFirst) {
  // Whole-byte depths have no bit order, so highFirst is not consulted; depth 16 takes the first
  // byte of the sample.
  if (d == 8) return cv[i];
  if (d == 16) return cv[2 * i];
  // There are n pixels in a byte and slot is the position within it. For depth 2 and pixel 1, the
  // high-first shift is 2 * (4 - 1 - 1) = 4 and the low-first shift is 2.
  const int n = 8 / d;
  const int slot = int(i % n);
  const int pos = highFirst ? d * (n - 1 - slot) : d * slot;
  const int v = (cv[i / n] >> pos) & ((1 << d) - 1);
  // The levels are not evenly spaced. In the 4-bit table, indices up to 7 give 16 * v and from 8
  // on 16 * (v + 1), with the last held at 255, so 7 is 112 and 8 is 144.
  static const int t2[4] = {0, 64, 128, 255};
  static const int t4[16] = {0, 16, 32, 48, 64, 80, 96, 112, 144, 160, 176, 192, 208, 224, 240, 255};
  return d == 1 ? 255 * v : d == 2 ? t2[v] : t4[v];
}

}  // namespace

// Both bit orders at every depth, steps 1 and 3, odd origin; the _rev
// members also with the stride-0 rule (rows of aux.width pixels from the
// canvas start, whatever y is).
TEST(CanvasRead, GreyDepthsOrdersAndStrideZero) {
  // rev selects high bits first and is passed straight to refLevel; ayuv selects the expected
  // word.
  struct G {
    DepthReader fn;
    bool rev, ayuv;
  } readers[] = {{CopyFromCanvas_gray_argb, false, false},
                 {CopyFromCanvas_gray_ayuv, false, true},
                 {CopyFromCanvas_gray_argb_rev, true, false},
                 {CopyFromCanvas_gray_ayuv_rev, true, true}};
  // Far larger than the sampled rows need, because the pixel index may run beyond the nominal row.
  // At depth 16 a 12-byte stride holds 6 samples, yet step 3 reaches column 21 and simply
  // continues into later rows.
  const auto canvas = randomBytes(4096, 99);
  for (const G& g : readers) {
    for (int d : {1, 2, 4, 8, 16}) {
      // Depth 16 is exercised on the _rev readers only, and so is stride 0 below.
      if (d == 16 && !g.rev) continue;
      for (int step : {1, 3}) {
        for (int stride : {12, 0}) {
          if (stride == 0 && !g.rev) continue;
          const DTSize aux{29, 9};
          const DTRect rc{1, 2, 7, 2};
          std::vector<uint8_t> work(rc.width * rc.height * 4);
          g.fn(canvas.data(), work.data(), rc.width * 4, &aux, &rc, uint8_t(step), uint8_t(d), stride);
          // Row length in pixels, not bytes: a stride of 12 gives 96, 48, 24, 12 and 6 pixels at
          // depths 1, 2, 4, 8 and 16.
          const long rowLen = d == 16 ? stride / 2 : (d == 8 ? stride : stride * 8 / d);
          for (int r = 0; r < rc.height; ++r)
            for (int c = 0; c < rc.width; ++c) {
              // With stride 0 rc.y drops out and rows follow each other without padding, so a row
              // can start in the middle of a byte. At step 1, row 1, column 0 the index is 1 + 29
              // = 30, which at depth 1 is slot 6 of byte 3.
              const long i = stride == 0 ? long(step) * (rc.x + c) + long(step) * r * aux.width
                                         : long(step) * (rc.x + c) + long(step) * (rc.y + r) * rowLen;
              const int lv = refLevel(canvas, i, d, g.rev);
              const uint32_t want = g.ayuv ? word(255, lv, 128, 128) : word(255, lv, lv, lv);
              ASSERT_EQ(load32(work.data() + 4 * (r * rc.width + c)), want)
                  << "d " << d << " step " << step << " stride " << stride << " c " << c << " r " << r;
            }
        }
      }
    }
  }
}

TEST(CanvasRead, GreyPinsAndUnsupportedDepth) {
  // Pins the module's own table on both sides of its uneven step.
  EXPECT_EQ(gray4bpp[7], 112);
  EXPECT_EQ(gray4bpp[8], 144);
  // A single set bit tells the two orders apart: low-first shows it at pixel 0, high-first at
  // pixel 7.
  const uint8_t one[1] = {0x01};
  const DTSize aux{8, 1};
  const DTRect rc{0, 0, 8, 1};
  uint8_t low[32], high[32];
  CopyFromCanvas_gray_argb(one, low, 32, &aux, &rc, 1, 1, 1);
  CopyFromCanvas_gray_argb_rev(one, high, 32, &aux, &rc, 1, 1, 1);
  for (int i = 0; i < 8; ++i) {
    // Byte 0 of an output pixel is alpha; byte 1 is the first colour byte.
    EXPECT_EQ(low[4 * i + 1], i == 0 ? 255 : 0);
    EXPECT_EQ(high[4 * i + 1], i == 7 ? 255 : 0);
  }
  // stride 0, aux width 5: output row 1 starts at pixel index 5 (bit 2 of byte 0).
  const uint8_t bits[2] = {0x04, 0x00};
  const DTSize aux5{5, 3};
  // y = 9 lies outside the 3-row canvas on purpose, to show that it has no influence when the
  // stride is 0.
  const DTRect rc2{0, 9, 1, 2};
  uint8_t two[8];
  CopyFromCanvas_gray_argb_rev(bits, two, 4, &aux5, &rc2, 1, 1, 0);
  EXPECT_EQ(two[1], 0);
  EXPECT_EQ(two[5], 255);
  // Depths 3 and 0 are not supported and must return without touching the output.
  uint8_t untouched[4] = {1, 2, 3, 4};
  CopyFromCanvas_gray_argb(one, untouched, 4, &aux, &rc, 1, 3, 1);
  CopyFromCanvas_gray_ayuv_rev(one, untouched, 4, &aux, &rc, 1, 0, 1);
  EXPECT_EQ(load32(untouched), word(1, 2, 3, 4));
}

// ---- Palettes --------------------------------------------------------------
// 8-bit and 4-bit indices through a short palette: entries inside it give
// their colour, indices past it opaque black; the transparent index gives
// the all-zero ARGB word and (A 0, Y 0, U 128, V 128) in AYUV.
TEST(CanvasRead, PalettesShortAndTransparent) {
  const uint8_t palette[14] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 200, 100, 0, 7, 7};  // 4 whole entries
  // Index 4 points at the two leftover palette bytes and 255 far past the end; both must come out
  // as opaque black.
  const uint8_t idx8[6] = {0, 1, 3, 4, 255, 2};
  const DTSize aux{6, 1};
  const DTRect rc{0, 0, 6, 1};
  uint8_t a[24], y[24];
  // Reference lookup. Its limit of 4 is the count of whole entries, 14 / 3 rounded down, and must
  // follow the palette if that changes.
  auto entry = [&](int i) -> Px { return i < 4 ? Px{255, palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]} : Px{255, 0, 0, 0}; };
  CopyFromCanvas_color256_argb8888(idx8, a, 24, &aux, &rc, 1, 6, palette, sizeof palette);
  CopyFromCanvas_color256_ayuv4444(idx8, y, 24, &aux, &rc, 1, 6, palette, sizeof palette);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(load32(a + 4 * i), argbWord(entry(idx8[i]))) << i;
    EXPECT_EQ(load32(y + 4 * i), ayuvWord(entry(idx8[i]))) << i;
  }
  // Index 3 is an ordinary colour in the calls above and is now the transparent one. It stands at
  // pixel 2, hence the offset 8 below.
  CopyFromCanvas_color256_argb8888_transparency(idx8, a, 24, &aux, &rc, 1, 6, palette, sizeof palette, 3);
  CopyFromCanvas_color256_ayuv4444_transparency(idx8, y, 24, &aux, &rc, 1, 6, palette, sizeof palette, 3);
  EXPECT_EQ(load32(a + 8), 0u);
  EXPECT_EQ(load32(y + 8), word(0, 0, 128, 128));
  // A pixel with another index keeps its colour.
  EXPECT_EQ(load32(a + 4), argbWord(entry(1)));

  // Nibbles 0x31, 0x54: low-first reads 1, 3, 4, 5; high-first 3, 1, 5, 4.
  const uint8_t idx4[2] = {0x31, 0x54};
  const DTSize aux4{4, 1};
  const DTRect rc4{0, 0, 4, 1};
  // Indices 4 and 5 lie past the palette, so half of these pixels also check the black fallback
  // for nibbles.
  const int lowFirst[4] = {1, 3, 4, 5}, highFirst[4] = {3, 1, 5, 4};
  CopyFromCanvas_color16_argb8888(idx4, a, 16, &aux4, &rc4, 1, 2, palette, sizeof palette);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load32(a + 4 * i), argbWord(entry(lowFirst[i])));
  CopyFromCanvas_color16_argb8888_rev(idx4, a, 16, &aux4, &rc4, 1, 2, palette, sizeof palette);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load32(a + 4 * i), argbWord(entry(highFirst[i])));
  CopyFromCanvas_color16_ayuv4444_rev(idx4, y, 16, &aux4, &rc4, 1, 2, palette, sizeof palette);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load32(y + 4 * i), ayuvWord(entry(highFirst[i])));
  CopyFromCanvas_color16_ayuv4444(idx4, y, 16, &aux4, &rc4, 1, 2, palette, sizeof palette);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load32(y + 4 * i), ayuvWord(entry(lowFirst[i])));
}

// The alpha-table reader: alpha from the table below its length, else 255;
// colour only for entries inside the palette (the rest keep the buffer's
// colour bytes); 2-bit indices high bits first; depth 3 reads index 0.
TEST(CanvasRead, AlphaTablePalette) {
  const uint8_t palette[6] = {1, 2, 3, 4, 5, 6};  // two entries
  const uint8_t alpha[3] = {11, 22, 33};
  const uint8_t idx[1] = {0x1B};  // 2-bit indices 0, 1, 2, 3
  const DTSize aux{4, 1};
  const DTRect rc{0, 0, 4, 1};
  uint8_t a[16], y[16];
  // Prefilled so that colour bytes the reader does not write can be recognised.
  std::memset(a, kFill, 16);
  std::memset(y, kFill, 16);
  // After the rectangle come step, depth and stride, then the palette and the alpha table, each
  // with its length in bytes.
  copyFromCanvas_color_argb8888_rev(idx, a, 16, &aux, &rc, 1, 2, 1, palette, 6, alpha, 3);
  copyFromCanvas_color_ayuv4444_rev(idx, y, 16, &aux, &rc, 1, 2, 1, palette, 6, alpha, 3);
  // The two lengths act independently. Index 1 has colour and alpha, index 2 only an alpha entry,
  // and index 3 neither, so it gets the default alpha 255 over untouched colour bytes.
  EXPECT_EQ(load32(a + 0), word(11, 1, 2, 3));
  EXPECT_EQ(load32(a + 4), word(22, 4, 5, 6));
  EXPECT_EQ(load32(a + 8), word(33, kFill, kFill, kFill));
  EXPECT_EQ(load32(a + 12), word(255, kFill, kFill, kFill));
  EXPECT_EQ(load32(y + 4), ayuvWord({22, 4, 5, 6}));
  EXPECT_EQ(load32(y + 8), word(33, kFill, kFill, kFill));
  // A palette size that is not a multiple of 3 does not expose a partial entry.
  copyFromCanvas_color_argb8888_rev(idx, a, 16, &aux, &rc, 1, 2, 1, palette, 5, alpha, 0);
  // An alpha table of length 0 gives 255 throughout. The buffer is not refilled between calls, so
  // colour bytes left alone by a call still show earlier values.
  EXPECT_EQ(load32(a + 0), word(255, 1, 2, 3));
  EXPECT_EQ(load32(a + 4), word(255, 4, 5, 6));
  // Depth 3: every pixel is index 0.
  copyFromCanvas_color_argb8888_rev(idx, a, 16, &aux, &rc, 1, 3, 1, palette, 6, alpha, 3);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(load32(a + 4 * i), word(11, 1, 2, 3));
}

// ---- Planes and helpers ------------------------------------------------------
// a8r8g8b8: four planes of pitch stride/4 and aux.height rows inside one
// buffer of height x stride bytes (ASan checks the bound).
TEST(CanvasRead, FourPlaneArgbStaysInsideBuffer) {
  // The stride of 24 covers one row of all four planes: each plane is 6 * 5 = 30 bytes and the
  // buffer exactly 120, so a plane offset that is too large soon leaves it.
  const DTSize aux{6, 5};
  const int stride = 4 * aux.width;
  std::vector<uint8_t> buf(size_t(stride) * aux.height);
  const int q = stride / 4, plane = q * aux.height;
  // Each byte gets a distinct value: x stays below 7, j * 7 + x is at most 33 and so below 50, and
  // the maximum of 183 does not wrap. A wrong plane, row or column therefore always changes the
  // sample.
  for (int j = 0; j < aux.height; ++j)
    for (int x = 0; x < aux.width; ++x)
      for (int k = 0; k < 4; ++k) buf[k * plane + j * q + x] = uint8_t(k * 50 + j * 7 + x);
  // At step 2 this reads columns 0, 2, 4 and rows 0, 2.
  const DTRect rc{0, 0, 3, 2};
  uint8_t work[24];
  CopyFromCanvas_a8r8g8b8_ayuv4444(buf.data(), work, 12, &aux, &rc, 2, stride);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) {
      const int x = 2 * c, j = 2 * r;
      // Plane k = 0 is alpha, followed by red, green and blue.
      auto at = [&](int k) { return buf[k * plane + j * q + x]; };
      EXPECT_EQ(load32(work + 4 * (r * 3 + c)), ayuvWord({at(0), at(1), at(2), at(3)}));
    }
}

TEST(CanvasRead, ContiguousYuv420ToArgb) {
  const DTSize aux{5, 3};  // odd: chroma planes 3 x 2
  // Chroma sizes round up, (5 + 1) / 2 and (3 + 1) / 2, so the last odd column and row still have
  // a sample.
  const int cw = 3, ch = 2;
  auto buf = randomBytes(size_t(aux.width * aux.height + 2 * cw * ch), 5);
  const DTRect rc{0, 0, 5, 3};
  uint8_t work[60];
  // The final 0 is the stride; the planes lie tightly packed by the canvas size.
  CopyFromCanvas_yuv420p_argb8888(buf.data(), work, 20, &aux, &rc, 1, 0);
  for (int t = 0; t < 3; ++t)
    for (int s = 0; s < 5; ++s) {
      // U starts at 15 and V at 15 + 6 = 21. The last pixel, s = 4 and t = 2, reads Y at 14, U at
      // 20 and V at 26, the final byte of the buffer.
      const int Y = buf[t * 5 + s], U = buf[15 + (t / 2) * cw + s / 2], V = buf[15 + cw * ch + (t / 2) * cw + s / 2];
      EXPECT_EQ(load32(work + 4 * (t * 5 + s)), argbWord(rgbOfYuv(255, Y, U, V))) << s << "," << t;
    }
}

TEST(CanvasRead, GreyIntoAlphaHelpers) {
  // The grey picture has its level in byte 1 of each pixel and zeros elsewhere, so a helper
  // reading another byte would give alpha 0. The source alphas 1 and 5 must be replaced.
  uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, grey[8] = {0, 77, 0, 0, 0, 99, 0, 0}, dst[8];
  const DTSize two{2, 1};
  Pixconv_axxx_gray_axxx(src, grey, dst, &two);
  EXPECT_EQ(load32(dst), word(77, 2, 3, 4));
  EXPECT_EQ(load32(dst + 4), word(99, 6, 7, 8));

  const uint8_t g4[2] = {0x8F, 0x07};  // 4-bit low-first: 15, 8, 7, 0
  uint8_t work[16] = {};
  const DTRect rc{0, 0, 4, 1};
  const DTSize aux{4, 1};
  // The last three arguments are step, depth and stride. The levels go through the uneven 4-bit
  // table, hence 144 for index 8.
  Merge_gray_axxx(g4, work, &aux, &rc, 1, 4, 2);
  const int want[4] = {255, 144, 112, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(work[4 * i], want[i]);
    // The grey goes into alpha alone; the first colour byte stays as it was.
    EXPECT_EQ(work[4 * i + 1], 0);
  }
}

// The mask reader at step 1: alpha 0 where the centre bit and the bit below
// are clear, the colour word's alpha otherwise; the last mask row reads no
// bit past the buffer.
TEST(CanvasRead, MaskToAlpha) {
  // The size is exactly the two mask bytes, so looking below the last row would leave the buffer.
  DTBuffer buffer{2, nullptr};
  uint8_t bits[2] = {0x05, 0x02};  // row 0: bits 0, 2; row 1: bit 1 (scanline 1 byte)
  buffer.data = bits;
  uint32_t colour1 = word(200, 1, 2, 3), colour2 = word(100, 4, 5, 6);
  DTImage mask{&buffer, 8, 2, 1, 0x1007, &colour1, &colour2};
  const DTRect rc{0, 0, 4, 2};
  uint8_t work[32];
  CopyFromCanvas_color1_alfa(&mask, work, &rc, 1, 1);
  // Pixel 1 of row 0 is clear itself but has bit 1 set below it, so it keeps alpha 200; pixel 3 is
  // clear in both rows and gets 0. Row 1 has nothing beneath it, so only its own bit counts.
  const int wantA[8] = {200, 200, 200, 0, 0, 200, 0, 0};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(work[4 * i], wantA[i]) << i;
    // The shift drops alpha. The colour bytes are written even where alpha is 0.
    EXPECT_EQ(load32(work + 4 * i) >> 8, colour1 >> 8);
  }
  // The last argument picks the colour: 1 takes the first, 0 the second.
  CopyFromCanvas_color1_alfa(&mask, work, &rc, 1, 0);
  EXPECT_EQ(load32(work), colour2);
}

// ---- ImageMagick oracle --------------------------------------------------------

// A random RGBA picture dumped by ImageMagick in each byte order and depth;
// every reader must give the 8-bit RGBA dump's values (A 255 for layouts
// without alpha; 16-bit samples by their high byte).
TEST(CanvasRead, ImageMagickRawDumps) {
  const std::string png = qvtest::scratchPath("canvas_oracle.png");
  // Fixed seeds make the picture repeatable, and alpha gets noise of its own so that it cannot be
  // mistaken for a colour channel.
  magick("-size 23x7 xc: -seed 4 +noise Random -alpha set -channel A -seed 5 +noise Random +channel -depth 8 png:" + png + " && echo");
  const auto truth = magick(png + " -depth 8 rgba:-");
  // A dump of the wrong size is taken to mean that the tool is not there, so this check must come
  // before truth is indexed.
  if (truth.size() != 23 * 7 * 4) QV_MISSING_ORACLE("convert not available");
  const DTSize aux{23, 7};
  const DTRect rc{0, 0, 23, 7};
  // args is appended to the picture's path; alpha says whether the layout carries one or 255 is
  // expected.
  struct O {
    const char* args;
    Reader fn;
    int bpp;
    bool alpha;
  } cases[] = {
      {" -depth 8 rgba:-", CopyFromCanvas_rgba8888_argb8888, 4, true},
      {" -depth 8 bgra:-", CopyFromCanvas_bgra8888_argb8888, 4, true},
      {" -depth 8 rgb:-", CopyFromCanvas_rgb888_argb8888, 3, false},
      {" -depth 8 bgr:-", CopyFromCanvas_bgr888_argb8888, 3, false},
      {" -depth 16 -endian MSB rgb:-", CopyFromCanvas_rgb161616_argb8888, 6, false},
      {" -depth 16 -endian MSB rgba:-", CopyFromCanvas_rgba16161616_argb8888, 8, true},
  };
  for (const O& o : cases) {
    SCOPED_TRACE(o.args);
    const auto raw = magick(png + o.args);
    // Guards the reads below and confirms that the dump has no row padding, as the stride of 23 *
    // bpp assumes.
    ASSERT_EQ(raw.size(), size_t(23 * 7 * o.bpp));
    std::vector<uint8_t> work(23 * 7 * 4);
    o.fn(raw.data(), work.data(), 23 * 4, &aux, &rc, 1, 23 * o.bpp);
    for (int i = 0; i < 23 * 7; ++i) {
      const uint8_t* t = truth.data() + 4 * i;
      // The 16-bit dumps can be held to the same 8-bit values, because an 8-bit v widens to v *
      // 257: 200 becomes 0xC8C8, whose high byte is 200 again.
      ASSERT_EQ(load32(work.data() + 4 * i), word(o.alpha ? t[3] : 255, t[0], t[1], t[2])) << i;
    }
  }
  const auto grey8 = magick(png + " -colorspace gray -depth 8 gray:-");
  const auto grey16 = magick(png + " -colorspace gray -depth 16 -endian MSB gray:-");
  ASSERT_EQ(grey8.size(), size_t(23 * 7));
  ASSERT_EQ(grey16.size(), size_t(23 * 7 * 2));
  std::vector<uint8_t> w8(23 * 7 * 4), w16(23 * 7 * 4), wl(23 * 7 * 4);
  // At depth 8 both bit orders must agree, as a pixel fills its byte. 92 is the output pitch 23 *
  // 4, and 46 the 16-bit stride 23 * 2.
  CopyFromCanvas_gray_argb_rev(grey8.data(), w8.data(), 92, &aux, &rc, 1, 8, 23);
  CopyFromCanvas_gray_argb(grey8.data(), wl.data(), 92, &aux, &rc, 1, 8, 23);
  CopyFromCanvas_gray_ayuv_rev(grey16.data(), w16.data(), 92, &aux, &rc, 1, 16, 46);
  for (int i = 0; i < 23 * 7; ++i) {
    const int g = grey8[i], g16hi = grey16[2 * i];
    ASSERT_EQ(load32(w8.data() + 4 * i), word(255, g, g, g));
    ASSERT_EQ(load32(wl.data() + 4 * i), word(255, g, g, g));
    ASSERT_EQ(load32(w16.data() + 4 * i), word(255, g16hi, 128, 128));
    // The 8-bit dump is rounded while the high byte is cut off, so the two may differ by one:
    // 0x3FFF rounds to 64, but its high byte is 63.
    ASSERT_LE(std::abs(g16hi - g), 1);
  }
}
