// Error-diffusion writers: the word-parallel implementation against a
// per-channel scalar reimplementation of the carry rule (no word tricks),
// on random blocks and on sequences of blocks sharing one error row; the
// documented edge cases; and the mean error of a gradient.
#include <gtest/gtest.h>

#include <cmath>

#include "canvas_ref.h"

using namespace canvasref;

namespace {

using Diffuser = void (*)(const void*, const DTRect*, uint32_t*, void*, int32_t, int32_t);

struct Rgb {
  int r, g, b;
};

Rgb colourOf(const uint8_t* w, bool ayuv) {
  if (!ayuv) return {w[1], w[2], w[3]};
  const int y = w[1], u = w[2] - 128, v = w[3] - 128;
  return {clamp(y + (179 * v + 63) / 128), clamp(y - (91 * v + 44 * u + 63) / 128), clamp(y + (226 * u + 63) / 128)};
}

// Per channel: add the carry with saturation, keep the top bits, carry
// floor((error above-right + 2 * own error) / 4) to the right.
void refDiffuse(const uint8_t* work, const DTRect& rc, std::vector<uint32_t>& err, std::vector<uint8_t>& canvas,
                int offset, int stride, bool ayuv, bool bgr) {
  for (int r = 0; r < rc.height; ++r) {
    int cr = 0, cg = 0, cb = 0;
    for (int c = 0; c < rc.width; ++c) {
      const int X = rc.x + c;
      const Rgb p = colourOf(work + 4 * (r * rc.width + c), ayuv);
      const int R = std::min(p.r + cr, 255), G = std::min(p.g + cg, 255), B = std::min(p.b + cb, 255);
      const int v = bgr ? ((B >> 3) << 11) | ((G >> 2) << 5) | (R >> 3) : ((R >> 3) << 11) | ((G >> 2) << 5) | (B >> 3);
      uint8_t* at = canvas.data() + 2 * (X + offset / 2) + size_t(rc.y + r) * stride;
      at[0] = uint8_t(v);
      at[1] = uint8_t(v >> 8);
      const int er = R & 7, eg = G & 3, eb = B & 7;
      const uint32_t above = err[X + 1];
      const int ar = (above >> 8) & 7, ag = (above >> 16) & 3, ab = (above >> 24) & 7;
      err[X] = uint32_t(er) << 8 | uint32_t(eg) << 16 | uint32_t(eb) << 24;
      cr = (ar + 2 * er) / 4;
      cg = (ag + 2 * eg) / 4;
      cb = (ab + 2 * eb) / 4;
    }
  }
}

struct Member {
  const char* name;
  Diffuser fn;
  bool ayuv, bgr;
};
const Member kMembers[] = {{"argb_rgb565", CopyToCanvasWithDithering_argb8888_rgb565, false, false},
                           {"argb_bgr565", CopyToCanvasWithDithering_argb8888_bgr565, false, true},
                           {"ayuv_rgb565", CopyToCanvasWithDithering_ayuv4444_rgb565, true, false},
                           {"ayuv_bgr565", CopyToCanvasWithDithering_ayuv4444_bgr565, true, true}};

}  // namespace

// A sequence of blocks over one 40 x 12 target (side by side, below, at a
// plane offset), random pixels biased towards saturation: bit for bit equal
// to the scalar reference, canvas and error row alike.
TEST(CanvasDither, WordVersionEqualsPerChannelReference) {
  const int W = 40, H = 12, stride = 2 * W + 8, offset = 4;
  const DTRect blocks[] = {{0, 0, 17, 5}, {17, 0, 23, 5}, {0, 5, 40, 4}, {5, 9, 30, 3}, {0, 9, 1, 1}};
  for (const Member& m : kMembers) {
    SCOPED_TRACE(m.name);
    std::vector<uint32_t> err(W + 1, 0), refErr(W + 1, 0);
    std::vector<uint8_t> canvas(stride * H + 8, 0), refCanvas(canvas);
    uint32_t seed = 5;
    for (const DTRect& rc : blocks) {
      auto work = randomBytes(size_t(rc.width) * rc.height * 4, seed++);
      for (size_t i = 0; i < work.size(); i += 7) work[i] |= 0xF8;  // near 255
      m.fn(work.data(), &rc, err.data(), canvas.data(), offset, stride);
      refDiffuse(work.data(), rc, refErr, refCanvas, offset, stride, m.ayuv, m.bgr);
      ASSERT_EQ(canvas, refCanvas);
      ASSERT_EQ(err, refErr);
    }
  }
}

TEST(CanvasDither, DocumentedCases) {
  // Every pixel (7, 3, 7): first stored 0 with error (7, 3, 7); the second
  // receives 3, 1, 3 -> (10, 4, 10), stored R 1, G 1, B 1.
  const uint8_t work[8] = {255, 7, 3, 7, 255, 7, 3, 7};
  const DTRect rc{0, 0, 2, 1};
  std::vector<uint32_t> err(3, 0);
  uint8_t out[4];
  CopyToCanvasWithDithering_argb8888_rgb565(work, &rc, err.data(), out, 0, 4);
  EXPECT_EQ(out[0] | out[1] << 8, 0);
  EXPECT_EQ(err[0], 0x07030700u);
  EXPECT_EQ(out[2] | out[3] << 8, (1 << 11) | (1 << 5) | 1);
  // R 254 with a carry of 5 saturates to 255: field 31, error 7.
  const uint8_t sat[8] = {255, 7, 0, 0, 255, 254, 0, 0};
  std::vector<uint32_t> e2 = {0, 0, 0x00000300};  // above-right R error 3: carry (3 + 14) / 4 = 4
  CopyToCanvasWithDithering_argb8888_rgb565(sat, &rc, e2.data(), out, 0, 4);
  EXPECT_EQ((out[2] | out[3] << 8) >> 11, 31);
  EXPECT_EQ((e2[1] >> 8) & 7, 7u);
  // First pixel of a row equals the plain writer.
  uint8_t plain[2];
  const DTRect one{0, 0, 1, 1};
  const DTSize aux{1, 1};
  const uint8_t px[4] = {255, 201, 99, 37};
  std::vector<uint32_t> e3 = {0x07030700, 0x07030700};
  CopyToCanvasWithDithering_argb8888_rgb565(px, &one, e3.data(), out, 0, 2);
  CopyToCanvas_argb8888_rgb565(px, plain, &aux, &one, 2);
  EXPECT_EQ(out[0] | out[1] << 8, plain[0] | plain[1] << 8);
  // The 7-bit conversion: Y 0, U 128, V 0 gives R 0, G 90, B 0.
  const uint8_t yuv[4] = {255, 0, 128, 0};
  std::vector<uint32_t> e4(2, 0);
  CopyToCanvasWithDithering_ayuv4444_rgb565(yuv, &one, e4.data(), out, 0, 2);
  EXPECT_EQ(out[0] | out[1] << 8, (90 >> 2) << 5);
  // Empty block: nothing written, error row unchanged.
  const DTRect none{0, 0, 0, 1};
  std::vector<uint32_t> e5 = {1, 2};
  CopyToCanvasWithDithering_ayuv4444_bgr565(yuv, &none, e5.data(), out, 0, 2);
  EXPECT_EQ(e5, (std::vector<uint32_t>{1, 2}));
}

// A slow grey gradient: error diffusion keeps the mean reconstruction error
// within half a quantisation level, and below plain truncation's.
TEST(CanvasDither, GradientMeanError) {
  const int W = 256, H = 32;
  std::vector<uint8_t> work(W * H * 4);
  for (int j = 0; j < H; ++j)
    for (int i = 0; i < W; ++i) {
      const int g = 40 + i / 3;
      uint8_t* p = work.data() + 4 * (j * W + i);
      p[0] = 255, p[1] = p[2] = p[3] = uint8_t(g);
    }
  std::vector<uint32_t> err(W + 1, 0);
  std::vector<uint8_t> dith(W * H * 2), plain(W * H * 2);
  const DTSize aux{W, H};
  for (int j = 0; j < H; j += 16)
    for (int i = 0; i < W; i += 128) {
      const DTRect rc{i, j, 128, 16};
      std::vector<uint8_t> tile(128 * 16 * 4);
      for (int r = 0; r < 16; ++r) std::memcpy(&tile[r * 512], &work[((j + r) * W + i) * 4], 512);
      CopyToCanvasWithDithering_argb8888_rgb565(tile.data(), &rc, err.data(), dith.data(), 0, W * 2);
      CopyToCanvas_argb8888_rgb565(tile.data(), plain.data(), &aux, &rc, W * 2);
    }
  double dErr = 0, pErr = 0;
  for (int k = 0; k < W * H; ++k) {
    const int orig = work[4 * k + 1];
    dErr += ((dith[2 * k + 1] >> 3) * 8 - orig) / 8.0;
    pErr += ((plain[2 * k + 1] >> 3) * 8 - orig) / 8.0;
  }
  dErr /= W * H;
  pErr /= W * H;
  EXPECT_LE(std::fabs(dErr), 0.5);
  EXPECT_LT(std::fabs(dErr), std::fabs(pErr));
}
