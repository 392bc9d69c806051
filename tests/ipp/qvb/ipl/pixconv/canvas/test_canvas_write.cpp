// Canvas writers from ARGB8888 and AYUV4444: the packing of every layout
// against a reference written from the packing table, the YUV-to-RGB pins,
// grey and sub-byte packing, the palette search against brute force, the
// YUV targets' chroma cells, and ImageMagick raw dumps for the byte layouts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "canvas_ref.h"
#include "support/paths.h"
#include "support/program_runner.h"

using namespace canvasref;

namespace {

using Writer = void (*)(const void*, void*, const DTSize*, const DTRect*, int32_t);
using RefEncode = void (*)(uint8_t*, Px);

// Stores the low byte first whatever the host's byte order, so the 16-bit packers below can be
// written as words with bit 15 at the top of the second byte.
void put16(uint8_t* b, int v) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); }
void eArgb(uint8_t* b, Px p) { b[0] = p.a; b[1] = p.r; b[2] = p.g; b[3] = p.b; }
void eAbgr(uint8_t* b, Px p) { b[0] = p.a; b[1] = p.b; b[2] = p.g; b[3] = p.r; }
void eBgra(uint8_t* b, Px p) { b[0] = p.b; b[1] = p.g; b[2] = p.r; b[3] = p.a; }
void eRgba(uint8_t* b, Px p) { b[0] = p.r; b[1] = p.g; b[2] = p.b; b[3] = p.a; }
void eRgb(uint8_t* b, Px p) { b[0] = p.r; b[1] = p.g; b[2] = p.b; }
void eBgr(uint8_t* b, Px p) { b[0] = p.b; b[1] = p.g; b[2] = p.r; }
// Keeps the top six bits of each channel as one 24-bit run A, R, G, B, starting at the high end of
// the first byte. A 0x80, R 0xFF, G 0, B 0xFF gives 0x83, 0xF0, 0x3F: the two low bits of the
// first byte and the high nibble of the second both belong to red.
void eArgb6666(uint8_t* b, Px p) {
  b[0] = uint8_t((p.a & 0xFC) | (p.r >> 6));
  b[1] = uint8_t(((p.r & 0x3C) << 2) | (p.g >> 4));
  b[2] = uint8_t(((p.g & 0x0C) << 4) | (p.b >> 2));
}
// The same three bytes as eArgb6666 in reverse order. They are packed into a temporary first, so
// the A, R, G, B bit arithmetic exists only once.
void eGbrgar(uint8_t* b, Px p) {
  uint8_t t[3];
  eArgb6666(t, p);
  b[0] = t[2]; b[1] = t[1]; b[2] = t[0];
}
// The bit pattern of eArgb6666 with the channels taken in the order B, G, R, A, so red and alpha
// now straddle the later byte boundaries.
void eBgra6666(uint8_t* b, Px p) {
  b[0] = uint8_t((p.b & 0xFC) | (p.g >> 6));
  b[1] = uint8_t(((p.g & 0x3C) << 2) | (p.r >> 4));
  b[2] = uint8_t(((p.r & 0x0C) << 4) | (p.a >> 2));
}
// Red sits in bits 15 to 11, green in 10 to 5 and blue in 4 to 0. Low bits are cut, not rounded,
// so (7, 3, 7) packs to 0.
void eRgb565(uint8_t* b, Px p) { put16(b, ((p.r & 0xF8) << 8) | ((p.g & 0xFC) << 3) | (p.b >> 3)); }
void eBgr565(uint8_t* b, Px p) { put16(b, ((p.b & 0xF8) << 8) | ((p.g & 0xFC) << 3) | (p.r >> 3)); }
// This is the rgb565 word with its two bytes exchanged, which splits green: its top three bits
// land in bits 2 to 0 and its lower three in bits 15 to 13. Red stays whole in bits 7 to 3 and
// blue in 12 to 8.
void eGbrg(uint8_t* b, Px p) { put16(b, (p.r & 0xF8) | (p.g >> 5) | ((p.g & 0x1C) << 11) | ((p.b >> 3) << 8)); }
// The byte-exchanged form of bgr565, so only red and blue trade places compared with eGbrg.
void eGrbg(uint8_t* b, Px p) { put16(b, (p.b & 0xF8) | (p.g >> 5) | ((p.g & 0x1C) << 11) | ((p.r >> 3) << 8)); }
// Four bits per channel in bits 11 to 0. Bits 15 to 12 are written as zero and alpha is dropped,
// so a writer that leaves old canvas bits there fails the comparison.
void eRgb444(uint8_t* b, Px p) { put16(b, ((p.r >> 4) << 8) | (p.g & 0xF0) | (p.b >> 4)); }
void eBgr444(uint8_t* b, Px p) { put16(b, ((p.b >> 4) << 8) | (p.g & 0xF0) | (p.r >> 4)); }
// Green keeps only five bits here, in bits 10 to 6, and bit 5 carries the top bit of alpha. Black
// with alpha 0x80 is therefore 0x20, and white with alpha 0x7F is 0xFFDF.
void eRgb565g0(uint8_t* b, Px p) { put16(b, ((p.r & 0xF8) << 8) | ((p.g & 0xF8) << 3) | (p.b >> 3) | ((p.a >> 7) << 5)); }
void eBgr565g0(uint8_t* b, Px p) { put16(b, ((p.b & 0xF8) << 8) | ((p.g & 0xF8) << 3) | (p.r >> 3) | ((p.a >> 7) << 5)); }
// One 18-bit number stored low byte first: blue in bits 0 to 5, green in 6 to 11, red in 12 to 17.
// White gives FF FF 03 00, and the fourth byte must be written as zero rather than left alone.
void eRgb666(uint8_t* b, Px p) {
  b[0] = uint8_t(((p.g & 0x0C) << 4) | (p.b >> 2));
  b[1] = uint8_t(((p.r & 0x3C) << 2) | (p.g >> 4));
  b[2] = uint8_t(p.r >> 6);
  b[3] = 0;
}
// Blue is the split channel in this layout: its upper four bits share the first byte with the low
// green bits, and its lowest two sit alone in the third byte. A blue of 0x04 is 1 in six bits, so
// it sets nothing but the third byte, to 1.
void eRgb666z(uint8_t* b, Px p) {
  const int r6 = p.r >> 2, g6 = p.g >> 2, b6 = p.b >> 2;
  b[0] = uint8_t(((g6 & 0x0F) << 4) | (b6 >> 2));
  b[1] = uint8_t((r6 << 2) | (g6 >> 4));
  b[2] = uint8_t(b6 & 3);
  b[3] = 0;
}

// One writer and the packing expected of it. bpp is in bytes and drives both the stride and the
// pixel address, while ayuv decides whether the work pixel is converted to RGB before ref sees it.
struct Case {
  const char* name;
  Writer fn;
  int bpp;
  bool ayuv;
  RefEncode ref;  // null: the working word unchanged
};

// A new writer needs only a row here, provided it has the Writer signature and whole-byte pixels.
// Sub-byte, palette and YUV targets do not fit this scheme and have their own tests below.
const Case kCases[] = {
    {"argb8888_argb8888", CopyToCanvas_argb8888_argb8888, 4, false, nullptr},
    {"argb8888_abgr8888", CopyToCanvas_argb8888_abgr8888, 4, false, eAbgr},
    {"argb8888_bgra8888", CopyToCanvas_argb8888_bgra8888, 4, false, eBgra},
    {"argb8888_rgba8888", CopyToCanvas_argb8888_rgba8888, 4, false, eRgba},
    {"argb8888_rgb888", CopyToCanvas_argb8888_rgb888, 3, false, eRgb},
    {"argb8888_bgr888", CopyToCanvas_argb8888_bgr888, 3, false, eBgr},
    {"argb8888_argb6666", CopyToCanvas_argb8888_argb6666, 3, false, eArgb6666},
    {"argb8888_gbrgar264462", CopyToCanvas_argb8888_gbrgar264462, 3, false, eGbrgar},
    {"argb8888_bgra6666", CopyToCanvas_argb8888_bgra6666, 3, false, eBgra6666},
    {"argb8888_rgb565", CopyToCanvas_argb8888_rgb565, 2, false, eRgb565},
    {"argb8888_rgb565q", CopyToCanvas_argb8888_rgb565q, 2, false, eRgb565},
    {"argb8888_bgr565", CopyToCanvas_argb8888_bgr565, 2, false, eBgr565},
    {"argb8888_gbrg3553", CopyToCanvas_argb8888_gbrg3553, 2, false, eGbrg},
    {"argb8888_grbg3553", CopyToCanvas_argb8888_grbg3553, 2, false, eGrbg},
    {"argb8888_rgb444", CopyToCanvas_argb8888_rgb444, 2, false, eRgb444},
    {"argb8888_bgr444", CopyToCanvas_argb8888_bgr444, 2, false, eBgr444},
    {"ayuv4444_ayuv4444", CopyToCanvas_ayuv4444_ayuv4444, 4, true, nullptr},
    {"ayuv4444_argb8888", CopyToCanvas_ayuv4444_argb8888, 4, true, eArgb},
    {"ayuv4444_abgr8888", CopyToCanvas_ayuv4444_abgr8888, 4, true, eAbgr},
    {"ayuv4444_bgra8888", CopyToCanvas_ayuv4444_bgra8888, 4, true, eBgra},
    {"ayuv4444_rgba8888", CopyToCanvas_ayuv4444_rgba8888, 4, true, eRgba},
    {"ayuv4444_rgb888", CopyToCanvas_ayuv4444_rgb888, 3, true, eRgb},
    {"ayuv4444_bgr888", CopyToCanvas_ayuv4444_bgr888, 3, true, eBgr},
    {"ayuv4444_argb6666", CopyToCanvas_ayuv4444_argb6666, 3, true, eArgb6666},
    {"ayuv4444_gbrgar264462", CopyToCanvas_ayuv4444_gbrgar264462, 3, true, eGbrgar},
    {"ayuv4444_bgra6666", CopyToCanvas_ayuv4444_bgra6666, 3, true, eBgra6666},
    {"ayuv4444_rgb565", CopyToCanvas_ayuv4444_rgb565, 2, true, eRgb565},
    {"ayuv4444_bgr565", CopyToCanvas_ayuv4444_bgr565, 2, true, eBgr565},
    {"ayuv4444_rgb565g0", CopyToCanvas_ayuv4444_rgb565g0, 2, true, eRgb565g0},
    {"ayuv4444_bgr565g0", CopyToCanvas_ayuv4444_bgr565g0, 2, true, eBgr565g0},
    {"ayuv4444_rgb3553", CopyToCanvas_ayuv4444_rgb3553, 2, true, eGbrg},
    {"ayuv4444_grbg3553", CopyToCanvas_ayuv4444_grbg3553, 2, true, eGrbg},
    {"ayuv4444_rgb444", CopyToCanvas_ayuv4444_rgb444, 2, true, eRgb444},
    {"ayuv4444_bgr444", CopyToCanvas_ayuv4444_bgr444, 2, true, eBgr444},
    {"ayuv4444_rgb666", CopyToCanvas_ayuv4444_rgb666, 4, true, eRgb666},
    {"ayuv4444_rgb666_g4b4r6g2z6b2z8", CopyToCanvas_ayuv4444_rgb666_g4b4r6g2z6b2z8, 4, true, eRgb666z},
};

// A non-zero background lets a test notice stray zeros as well as stray pixel data outside the
// block.
constexpr uint8_t kFill = 0xCD;

// Byte 0 of a work pixel is alpha in both formats. Converting AYUV here means that one set of
// packers serves both sources, since they receive RGB in either case.
Px workPixel(const uint8_t* w, bool ayuv) { return ayuv ? rgbOfYuv(w[0], w[1], w[2], w[3]) : Px{w[0], w[1], w[2], w[3]}; }

}  // namespace

// Random work block at an odd origin: each canvas pixel equals the
// reference packing; bytes outside the block keep their content.
TEST(CanvasWrite, EveryLayoutPacksAndStaysInBlock) {
  const int W = 17, H = 7;
  // The block leaves a margin on every side: 3 columns left, 5 right, 2 rows above and 1 below. An
  // overrun in any direction thus lands in bytes that the final comparison covers.
  const DTSize aux{W, H};
  const DTRect rc{3, 2, 9, 4};
  const auto work = randomBytes(size_t(rc.width) * rc.height * 4, 31);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    // Six extra bytes per row keep the stride different from width times bpp. A writer that
    // derives its row step from the width drifts from the second row on, and one that writes into
    // the padding is caught too.
    const int stride = W * k.bpp + 6;
    // The expected canvas starts as a copy of the filled one, so whatever the loop below does not
    // pack is required to stay 0xCD.
    std::vector<uint8_t> canvas(size_t(stride) * H, kFill), want(canvas);
    k.fn(work.data(), canvas.data(), &aux, &rc, stride);
    for (int r = 0; r < rc.height; ++r)
      for (int c = 0; c < rc.width; ++c) {
        // Work rows follow each other without gaps at the block's width, whereas the canvas
        // address includes the origin and the stride. With bpp 2 the stride is 40, so the block's
        // first pixel goes to byte 2 * 40 + 3 * 2 = 86.
        const uint8_t* w = work.data() + 4 * (r * rc.width + c);
        uint8_t* at = want.data() + size_t(rc.y + r) * stride + size_t(rc.x + c) * k.bpp;
        if (k.ref) k.ref(at, workPixel(w, k.ayuv));
        else std::memcpy(at, w, 4);
      }
    // Comparing the whole buffer checks the packing and the untouched surroundings in one step.
    ASSERT_EQ(canvas, want);
  }
}

// Writers followed by the readers of the same layout: exact where nothing
// is dropped, truncated exactly as the catalogue says where bits are lost.
TEST(CanvasWrite, RoundTripsThroughReaders) {
  const DTSize aux{16, 4};
  const DTRect rc{0, 0, 16, 4};
  const auto work = randomBytes(16 * 4 * 4, 8);
  // Pairs a writer with the reader of the same layout. The reader takes two more arguments than
  // the writer: the byte stride of the work block and a sampling step.
  struct RT {
    Writer w;
    void (*r)(const void*, void*, uint32_t, const DTSize*, const DTRect*, uint8_t, int32_t);
    int bpp;
    uint32_t keepMask;  // bits of the work word that survive; A forced to 255 when not kept
  } trips[] = {
      {CopyToCanvas_argb8888_argb8888, CopyFromCanvas_argb8888_argb8888, 4, 0xFFFFFFFF},
      {CopyToCanvas_argb8888_rgba8888, CopyFromCanvas_rgba8888_argb8888, 4, 0xFFFFFFFF},
      {CopyToCanvas_argb8888_bgra8888, CopyFromCanvas_bgra8888_argb8888, 4, 0xFFFFFFFF},
      {CopyToCanvas_argb8888_rgb888, CopyFromCanvas_rgb888_argb8888, 3, 0xFFFFFF00},
      {CopyToCanvas_argb8888_bgr888, CopyFromCanvas_bgr888_argb8888, 3, 0xFFFFFF00},
      {CopyToCanvas_argb8888_argb6666, CopyFromCanvas_argb6666_argb8888, 3, 0xFCFCFCFC},
      {CopyToCanvas_argb8888_bgra6666, CopyFromCanvas_bgra6666_argb8888, 3, 0xFCFCFCFC},
      {CopyToCanvas_argb8888_gbrgar264462, CopyFromCanvas_gbrgar264462_argb8888, 3, 0xFCFCFCFC},
      {CopyToCanvas_ayuv4444_ayuv4444, CopyFromCanvas_ayuv4444_ayuv4444, 4, 0xFFFFFFFF},
  };
  // The six-bit layouts fit the same mask test as the eight-bit ones because their readers return
  // the missing two bits as zero: 0xFF comes back as 0xFC, not 0xFF.
  for (const RT& t : trips) {
    std::vector<uint8_t> canvas(16 * 4 * t.bpp), back(16 * 4 * 4);
    t.w(work.data(), canvas.data(), &aux, &rc, 16 * t.bpp);
    // The value 64 is a work row of 16 pixels at 4 bytes, and step 1 reads each canvas pixel once,
    // so pixel i of the result answers to pixel i of the input.
    t.r(canvas.data(), back.data(), 64, &aux, &rc, 1, 16 * t.bpp);
    for (int i = 0; i < 64; ++i) {
      uint32_t want = load32(work.data() + 4 * i) & t.keepMask;
      // Alpha occupies the low byte of the loaded word. The layouts without alpha clear it in the
      // mask, and their readers must then supply an opaque 255.
      if (!(t.keepMask & 0xFF)) want |= 0xFF;
      ASSERT_EQ(load32(back.data() + 4 * i), want) << i;
    }
  }
  // rgb565: the reader widens the truncated fields by replicating top bits.
  std::vector<uint8_t> c565(16 * 4 * 2), back(16 * 4 * 4);
  CopyToCanvas_argb8888_rgb565(work.data(), c565.data(), &aux, &rc, 32);
  CopyFromCanvas_rgb565_argb8888(c565.data(), back.data(), 64, &aux, &rc, 1, 32);
  for (int i = 0; i < 64; ++i) {
    const uint8_t* w = work.data() + 4 * i;
    // Repeats the truncation of the writer, then the expected word widens each field: five bits r
    // become r * 8 + r / 4, so 31 gives 248 + 7 = 255 and 16 gives 132. Green has six bits, so 63
    // gives 252 + 3 = 255.
    const int r = w[1] >> 3, g = w[2] >> 2, b = w[3] >> 3;
    ASSERT_EQ(load32(back.data() + 4 * i), word(255, r * 8 + r / 4, g * 4 + g / 16, b * 8 + b / 4));
  }
}

// Fixed results that do not pass through the reference packers or rgbOfYuv, so a mistake shared by
// reference and writer would still show. Y 0 and 255 map to full black and white, and Y 128, U 0,
// V 255 drives red above 255 and blue below 0, so both ends of the clamp are exercised.
TEST(CanvasWrite, ConversionAndPackingPins) {
  struct Pin {
    Writer fn;
    uint32_t work;
    uint32_t want;
    int bytes;
  } pins[] = {
      {CopyToCanvas_ayuv4444_rgb888, word(255, 255, 128, 128), 0xFFFFFF, 3},
      {CopyToCanvas_ayuv4444_rgb888, word(255, 0, 128, 128), 0x000000, 3},
      {CopyToCanvas_ayuv4444_rgb888, word(255, 76, 85, 255), 254, 3},
      {CopyToCanvas_ayuv4444_rgb888, word(255, 128, 0, 255), 255 | 81 << 8, 3},
      {CopyToCanvas_argb8888_rgb565, word(255, 7, 3, 7), 0, 2},
      {CopyToCanvas_argb8888_rgb565, word(255, 255, 255, 255), 0xFFFF, 2},
      {CopyToCanvas_argb8888_argb6666, word(0x80, 0xFF, 0x00, 0xFF), 0x3FF083, 3},
      {CopyToCanvas_ayuv4444_rgb565g0, word(0x80, 0, 128, 128), 0x20, 2},
      {CopyToCanvas_ayuv4444_rgb565g0, word(0x7F, 255, 128, 128), 0xFFDF, 2},
      {CopyToCanvas_ayuv4444_rgb666, word(255, 255, 128, 128), 0x3FFFF, 4},
  };
  const DTSize aux{1, 1};
  const DTRect rc{0, 0, 1, 1};
  for (const Pin& p : pins) {
    // Four output bytes hold the widest layout, and only the first p.bytes of them are compared.
    uint8_t work[4], out[4] = {};
    std::memcpy(work, &p.work, 4);
    p.fn(work, out, &aux, &rc, 4);
    uint32_t got = 0;
    // The first byte in memory becomes the lowest of the number, so the expected 0x3FF083 stands
    // for the bytes 83 F0 3F.
    for (int i = 0; i < p.bytes; ++i) got |= uint32_t(out[i]) << (8 * i);
    EXPECT_EQ(got, p.want) << std::hex << p.work;
  }
}

// ---- Grey and sub-byte packing ----------------------------------------------
TEST(CanvasWrite, GreyLevels) {
  const auto work = randomBytes(64 * 4, 12);
  const DTSize aux{64, 1};
  const DTRect rc{0, 0, 64, 1};
  uint8_t a8[64], y8[64];
  CopyToCanvas_argb8888_gray8(work.data(), a8, &aux, &rc, 64);
  CopyToCanvas_ayuv4444_gray8(work.data(), y8, &aux, &rc, 64);
  for (int i = 0; i < 64; ++i) {
    const uint8_t* w = work.data() + 4 * i;
    // The three weights add up to 65536, so white stays exactly 255. The bias is one less than
    // half, which rounds an exact half down. Pure red is (255 * 19595 + 32767) >> 16 = 76.
    ASSERT_EQ(a8[i], (19595u * w[1] + 38470u * w[2] + 7471u * w[3] + 32767u) >> 16);
    // Grey from AYUV is the Y byte itself; chroma and alpha must have no influence.
    ASSERT_EQ(y8[i], w[1]);
  }
  // The narrower depths keep the top bits of the grey level: 128 gives 1 and 127 gives 0 at one
  // bit, 200 gives 3 at two, and 0xB7 gives 0xB at four.
  struct G {
    Writer fn;
    uint32_t px;
    int want;
  } pins[] = {{CopyToCanvas_argb8888_gray8, word(255, 255, 0, 0), 76},
              {CopyToCanvas_argb8888_gray8, word(255, 255, 255, 255), 255},
              {CopyToCanvas_argb8888_gray1, word(255, 128, 128, 128), 1},
              {CopyToCanvas_argb8888_gray1, word(255, 127, 127, 127), 0},
              {CopyToCanvas_argb8888_gray2, word(255, 200, 200, 200), 200 >> 6},
              {CopyToCanvas_ayuv4444_gray4, word(255, 0xB7, 0, 0), 0xB},
              {CopyToCanvas_ayuv4444_gray1, word(255, 0x80, 0, 0), 1}};
  const DTSize one{1, 1};
  const DTRect rc1{0, 0, 1, 1};
  for (const G& g : pins) {
    // Must start at zero, because a sub-byte writer preserves the bits around its pixel and they
    // would show up in the comparison.
    uint8_t out = 0;
    // A pixel at column 0 lands in the lowest bits, so the output byte equals the level without
    // any shifting.
    g.fn(&g.px, &out, &one, &rc1, 1);
    EXPECT_EQ(out, g.want);
  }
}

// Sub-byte targets at every position within a byte, into bytes pre-filled
// with ones and with zeros: the block's pixels get their values, every
// other bit keeps its content (first pixel in the low bits).
TEST(CanvasWrite, SubByteWritesTouchOnlyTheirBits) {
  // d is the number of bits per pixel, from which the test derives the pixels per byte and the
  // mask.
  struct S {
    Writer fn;
    int d;
  } targets[] = {{CopyToCanvas_ayuv4444_gray1, 1}, {CopyToCanvas_ayuv4444_gray2, 2}, {CopyToCanvas_ayuv4444_gray4, 4},
                 {CopyToCanvas_argb8888_gray4, 4}};
  // Rows of 11 pixels take 11, 22 or 44 bits, none a multiple of 8. At least one end of each row
  // therefore falls inside a byte that the block shares with its surroundings.
  const auto work = randomBytes(11 * 2 * 4, 77);
  for (const S& s : targets) {
    for (int x = 0; x < 4; ++x) {
      // With zeros, a wrongly set neighbour bit shows; with ones, a wrongly cleared one does. The
      // mixed 0x5A also exposes neighbours that were moved or replaced.
      for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x5A)}) {
        const DTSize aux{32, 2};
        const DTRect rc{x, 0, 11, 2};
        const int stride = 8;
        std::vector<uint8_t> canvas(stride * 2, fill), want(canvas);
        s.fn(work.data(), canvas.data(), &aux, &rc, stride);
        const int n = 8 / s.d, mask = (1 << s.d) - 1;
        for (int r = 0; r < 2; ++r)
          for (int c = 0; c < rc.width; ++c) {
            const uint8_t* w = work.data() + 4 * (r * rc.width + c);
            // The ARGB target needs the weighted grey at full eight bits first, and only then is
            // it cut to four. For the AYUV targets the level is just Y.
            const int lum = s.fn == CopyToCanvas_argb8888_gray4
                                ? int((19595u * w[1] + 38470u * w[2] + 7471u * w[3] + 32767u) >> 16)
                                : w[1];
            // X is the pixel's canvas column and pos its lowest bit within the byte. At two bits
            // per pixel, x = 3 and c = 2 give X = 5: byte 1, bits 2 and 3.
            const int X = x + c, pos = s.d * (X % n);
            uint8_t& b = want[r * stride + X / n];
            // Clears the pixel's field before inserting the level; a plain OR would leave old ones
            // standing when the fill is 0xFF.
            b = uint8_t((b & ~(mask << pos)) | ((lum >> (8 - s.d)) << pos));
          }
        ASSERT_EQ(canvas, want) << "d " << s.d << " x " << x << " fill " << int(fill);
      }
    }
  }
}

// ---- Palettes -------------------------------------------------------------------
namespace {
// Scans all n entries for the smallest sum of absolute channel differences. The strict comparison
// keeps the lowest index among equals, a rule the searches under test must share. The start value
// exceeds the largest possible distance, 3 * 255 = 765, so entry 0 is accepted first.
uint32_t bruteNearest(int r, int g, int b, const uint8_t* pal, int n) {
  int best = 1 << 30;
  uint32_t bi = 0;
  for (int i = 0; i < n; ++i) {
    const int d = std::abs(r - pal[3 * i]) + std::abs(g - pal[3 * i + 1]) + std::abs(b - pal[3 * i + 2]);
    if (d < best) best = d, bi = uint32_t(i);
  }
  return bi;
}
}  // namespace

TEST(CanvasWrite, PaletteSearch) {
  // 256 entries of three bytes in R, G, B order. The 16-colour search gets the same table and must
  // look at its first 16 entries only.
  const auto pal = randomBytes(768, 3);
  const auto colours = randomBytes(3 * 500, 4);
  for (int i = 0; i < 500; ++i) {
    const uint8_t* c = colours.data() + 3 * i;
    ASSERT_EQ(find256ColorIndex(c[0], c[1], c[2], pal.data()), bruteNearest(c[0], c[1], c[2], pal.data(), 256));
    ASSERT_EQ(find16ColorIndex(c[0], c[1], c[2], pal.data()), bruteNearest(c[0], c[1], c[2], pal.data(), 16));
  }
  // Entries 3 and 7 both at distance 5, none nearer: the first wins.
  uint8_t tie[48];
  // Filler entries of 200 lie 190 + 180 + 170 = 540 away from the colour searched for, so they
  // cannot compete with the two near ones.
  std::memset(tie, 200, sizeof tie);
  const uint8_t e3[3] = {10, 20, 35}, e7[3] = {15, 20, 30};
  // Entries are three bytes wide, so entry 3 starts at byte 9 and entry 7 at byte 21.
  std::memcpy(tie + 9, e3, 3);
  std::memcpy(tie + 21, e7, 3);
  EXPECT_EQ(find16ColorIndex(10, 20, 30, tie), 3u);
  const uint8_t black[768] = {};
  // With identical entries everything ties, once at the largest possible distance and once at
  // zero. Index 0 must win both times.
  EXPECT_EQ(find256ColorIndex(255, 255, 255, black), 0u);
  EXPECT_EQ(find16ColorIndex(0, 0, 0, black), 0u);

  // The palette writers store the index (a byte, or a low-first nibble).
  const auto work = randomBytes(5 * 4, 9);
  const DTSize aux{5, 1};
  const DTRect rc{0, 0, 5, 1};
  // Five nibbles need three bytes; the high half of the last one belongs to no pixel and is not
  // checked.
  uint8_t c256[5], c16[3] = {}, y256[5];
  // The palette comes as an extra last argument, which is why these writers are called directly
  // instead of through a table of Writer pointers.
  CopyToCanvas_argb8888_color256(work.data(), c256, &aux, &rc, 5, pal.data());
  CopyToCanvas_argb8888_color16(work.data(), c16, &aux, &rc, 3, pal.data());
  CopyToCanvas_ayuv4444_color256(work.data(), y256, &aux, &rc, 5, pal.data());
  for (int i = 0; i < 5; ++i) {
    const uint8_t* w = work.data() + 4 * i;
    EXPECT_EQ(c256[i], bruteNearest(w[1], w[2], w[3], pal.data(), 256));
    // Even pixels use the low nibble and odd ones the high: pixel 3 is in the upper half of byte
    // 1.
    EXPECT_EQ((c16[i / 2] >> (4 * (i & 1))) & 15, int(bruteNearest(w[1], w[2], w[3], pal.data(), 16)));
    // The palette is RGB, so the AYUV writer has to convert the pixel before searching, and the
    // expected index is found the same way.
    const Px p = rgbOfYuv(w[0], w[1], w[2], w[3]);
    EXPECT_EQ(y256[i], bruteNearest(p.r, p.g, p.b, pal.data(), 256));
  }
}

// ---- Four planes ---------------------------------------------------------------
TEST(CanvasWrite, FourPlaneArgbRoundTripInsideBuffer) {
  const DTSize aux{6, 4};
  // The stride spans one row of all four planes together. Each plane gets a quarter of it, 6
  // bytes, which is exactly the width.
  const int stride = 24;
  std::vector<uint8_t> buf(size_t(stride) * aux.height, 0);
  const auto work = randomBytes(6 * 4 * 4, 41);
  const DTRect rc{0, 0, 6, 4};
  CopyToCanvas_ayuv4444_a8r8g8b8(work.data(), buf.data(), &aux, &rc, stride);
  // A plane is 6 * 4 = 24 bytes, so A, R, G and B start at 0, 24, 48 and 72. The last blue byte is
  // number 95, the end of the buffer, leaving no slack for a wrong plane offset.
  const int q = stride / 4, plane = q * aux.height;
  for (int i = 0; i < 24; ++i) {
    const uint8_t* w = work.data() + 4 * i;
    const Px p = rgbOfYuv(w[0], w[1], w[2], w[3]);
    const int at = (i / 6) * q + i % 6;
    ASSERT_EQ(buf[at], p.a);
    ASSERT_EQ(buf[plane + at], p.r);
    ASSERT_EQ(buf[2 * plane + at], p.g);
    ASSERT_EQ(buf[3 * plane + at], p.b);
  }
}

// ---- YUV targets ------------------------------------------------------------------
namespace {

// The number tells whether chroma is halved in rows as well (420) or in columns only (422). UYVY
// and YUYV mix Y and chroma in one plane, SP and VU interleave the chroma pair with U or V first,
// and P keeps two chroma planes.
enum class Yuv { UYVY, YUYV, SP422, VU422, P422, SP420, VU420, P420 };
using PlanesWriter = void (*)(const void*, uint8_t* const*, const DTRect*, const uint32_t*);

// Expected planes written from the description: Y at its place; for each
// chroma cell the block touches, the first block pixel inside the cell.
struct YuvCanvas {
  // One stride is used for luma and chroma alike, even where a chroma row needs fewer bytes.
  int W, H, stride;
  std::vector<uint8_t> y, c1, c2;  // packed layouts use y only
};

// Runs over the block twice, first placing every Y and then the chroma. cv must already hold the
// background, since bytes that the block does not reach are left as they are.
void refYuv(Yuv kind, YuvCanvas& cv, const std::vector<uint8_t>& work, const DTRect& rc) {
  const bool packed = kind == Yuv::UYVY || kind == Yuv::YUYV;
  const bool half = kind == Yuv::SP420 || kind == Yuv::VU420 || kind == Yuv::P420;
  // Takes canvas coordinates and returns the pixel in the block. With rc {3, 1, 5, 3}, canvas
  // pixel (4, 2) is the second pixel of the second row, at byte 4 * (5 + 1) = 24.
  auto wp = [&](int X, int j) { return work.data() + 4 * ((j - rc.y) * rc.width + (X - rc.x)); };
  for (int j = rc.y; j < rc.y + rc.height; ++j)
    for (int X = rc.x; X < rc.x + rc.width; ++X) {
      const uint8_t* p = wp(X, j);
      if (kind == Yuv::UYVY) cv.y[j * cv.stride + 2 * X + 1] = p[1];
      else if (kind == Yuv::YUYV) cv.y[j * cv.stride + 2 * X] = p[1];
      else cv.y[j * cv.stride + X] = p[1];
    }
  for (int j = rc.y; j < rc.y + rc.height; ++j) {
    if (half && j != rc.y && (j & 1)) continue;  // the cell row's first block row decides
    // For a block of rows 1 to 3 in a 420 layout, row 1 supplies chroma row 0, row 2 supplies row
    // 1, and row 3 is skipped.
    const int q = half ? j / 2 : j;
    for (int X = rc.x; X < rc.x + rc.width; ++X) {
      // The first column counts even when odd, because its cell begins outside the block. Columns
      // 3 to 7 thus take chroma from 3, 4 and 6, for cells 1, 2 and 3.
      if (X != rc.x && (X & 1)) continue;
      const int k = X / 2;
      const uint8_t* p = wp(X, j);
      if (packed) {
        // A four-byte group covers pixels 2k and 2k + 1. Both chroma bytes are written even if
        // just one of these pixels is in the block, so the neighbour outside changes colour but
        // keeps its Y.
        const int g = j * cv.stride + 4 * k;
        cv.y[g + (kind == Yuv::UYVY ? 0 : 1)] = p[2];
        cv.y[g + (kind == Yuv::UYVY ? 2 : 3)] = p[3];
      } else if (kind == Yuv::P422 || kind == Yuv::P420) {
        cv.c1[q * cv.stride + k] = p[2];
        cv.c2[q * cv.stride + k] = p[3];
      } else {
        // Interleaved layouts place both values in c1, so c2 has to come through unchanged.
        const bool vFirst = kind == Yuv::VU422 || kind == Yuv::VU420;
        cv.c1[q * cv.stride + 2 * k] = vFirst ? p[3] : p[2];
        cv.c1[q * cv.stride + 2 * k + 1] = vFirst ? p[2] : p[3];
      }
    }
  }
}

}  // namespace

// Every YUV target, with an even block (the sink's case: equal to the
// top-left pick of each 2 or 2x2 cell) and an odd block (chroma of every
// touched cell, from the block's first pixel in it; nothing else touched).
TEST(CanvasWrite, YuvTargetsChromaCells) {
  // Each row sets exactly one of the two writer pointers, and the loop picks the call by testing
  // packed.
  struct T {
    const char* name;
    Yuv kind;
    Writer packed;
    PlanesWriter planar;
  } targets[] = {
      {"uy1vy2", Yuv::UYVY, CopyToCanvas_ayuv4444_yuv422_uy1vy2, nullptr},
      {"y1uy2v", Yuv::YUYV, CopyToCanvas_ayuv4444_yuv422_y1uy2v, nullptr},
      {"yuv422sp", Yuv::SP422, nullptr, CopyToCanvas_ayuv4444_yuv422sp},
      {"yvu422sp", Yuv::VU422, nullptr, CopyToCanvas_ayuv4444_yvu422sp},
      {"yuv422p", Yuv::P422, nullptr, CopyToCanvas_ayuv4444_yuv422p},
      {"yuv420sp", Yuv::SP420, nullptr, CopyToCanvas_ayuv4444_yuv420sp},
      {"yvu420sp", Yuv::VU420, nullptr, CopyToCanvas_ayuv4444_yvu420sp},
      {"yuv420p", Yuv::P420, nullptr, CopyToCanvas_ayuv4444_yuv420p},
  };
  // The second block starts at an odd column and row. The third is a single pixel in the lower
  // right corner of its 2x2 cell, which still has to supply that cell's chroma.
  const DTRect rects[] = {{2, 2, 8, 4}, {3, 1, 5, 3}, {1, 3, 1, 1}};
  for (const T& t : targets) {
    for (const DTRect& rc : rects) {
      SCOPED_TRACE(std::string(t.name) + " x " + std::to_string(rc.x));
      const auto work = randomBytes(size_t(rc.width) * rc.height * 4, 50 + rc.x);
      // Chroma planes are allocated as large as the luma plane. Extra rows or columns written by
      // mistake then usually stay inside the buffer and appear as a difference.
      YuvCanvas got{14, 8, 32, std::vector<uint8_t>(32 * 8, kFill), std::vector<uint8_t>(32 * 8, kFill),
                    std::vector<uint8_t>(32 * 8, kFill)};
      YuvCanvas want = got;
      const DTSize aux{14, 8};
      if (t.packed) {
        t.packed(work.data(), got.y.data(), &aux, &rc, got.stride);
      } else {
        uint8_t* planes[3] = {got.y.data(), got.c1.data(), got.c2.data()};
        const uint32_t strides[3] = {32, 32, 32};
        t.planar(work.data(), planes, &rc, strides);
      }
      refYuv(t.kind, want, work, rc);
      ASSERT_EQ(got.y, want.y);
      ASSERT_EQ(got.c1, want.c1);
      ASSERT_EQ(got.c2, want.c2);
    }
  }
  // Two pixels (Y 10, U 20, V 30), (Y 40, U 50, V 60) to uy1vy2: 20 10 30 40.
  const uint8_t two[8] = {255, 10, 20, 30, 255, 40, 50, 60};
  uint8_t out[4];
  const DTSize aux{2, 1};
  const DTRect rc{0, 0, 2, 1};
  // The chroma of the second pixel, 50 and 60, is dropped. Averaging the pair would give 35 and 45
  // instead.
  CopyToCanvas_ayuv4444_yuv422_uy1vy2(two, out, &aux, &rc, 4);
  EXPECT_EQ(load32(out), word(20, 10, 30, 40));
}

// ---- ImageMagick oracle ------------------------------------------------------------

// ARGB work pixels of a random RGBA picture written to each byte layout
// must equal ImageMagick's raw dump of the picture in that layout.
TEST(CanvasWrite, ImageMagickRawDumps) {
  const std::string png = qvtest::scratchPath("canvas_write_oracle.png");
  // Fixed seeds make the noise repeatable, and alpha is generated separately from colour so that a
  // swapped alpha channel cannot pass unnoticed.
  magick("-size 19x5 xc: -seed 8 +noise Random -alpha set -channel A -seed 9 +noise Random +channel -depth 8 png:" + png + " && echo");
  const auto rgba = magick(png + " -depth 8 rgba:-");
  // The picture must dump to 19 * 5 * 4 = 380 bytes. Any other size is treated as the tool being
  // absent, before the data is used.
  if (rgba.size() != 19 * 5 * 4) QV_MISSING_ORACLE("convert not available");
  std::vector<uint8_t> work(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    // The dump is in R, G, B, A order while work pixels start with alpha, so alpha moves from the
    // last byte to the first.
    work[i] = rgba[i + 3];
    work[i + 1] = rgba[i];
    work[i + 2] = rgba[i + 1];
    work[i + 3] = rgba[i + 2];
  }
  const DTSize aux{19, 5};
  const DTRect rc{0, 0, 19, 5};
  struct O {
    const char* fmt;
    Writer fn;
    int bpp;
  } cases[] = {{"rgba", CopyToCanvas_argb8888_rgba8888, 4},
               {"bgra", CopyToCanvas_argb8888_bgra8888, 4},
               {"rgb", CopyToCanvas_argb8888_rgb888, 3},
               {"bgr", CopyToCanvas_argb8888_bgr888, 3}};
  for (const O& o : cases) {
    // Raw dumps have no header and no row padding, so the canvas uses a stride of exactly 19 * bpp
    // and the two vectors can be compared directly, size included.
    const auto truth = magick(png + " -depth 8 " + o.fmt + ":-");
    std::vector<uint8_t> canvas(19 * 5 * o.bpp);
    o.fn(work.data(), canvas.data(), &aux, &rc, 19 * o.bpp);
    EXPECT_EQ(canvas, truth) << o.fmt;
  }
}
