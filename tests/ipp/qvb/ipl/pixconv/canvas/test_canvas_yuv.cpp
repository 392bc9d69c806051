// YUV bitmap readers into AYUV4444: point sampling of every layout at
// several steps and origin parities against a reference addressing written
// from the layout descriptions, and the box average against brute force.
#include <gtest/gtest.h>

#include <string>

#include "canvas_ref.h"

using namespace canvasref;

namespace {

// Packed groups described as letters in memory order: Y = Y1, y = Y2.
struct PackedCase {
  // The position of a letter is the byte offset of that component within the four-byte group, so
  // the expected address needs no code per layout.
  const char* order;
  void (*fn)(const void*, void*, uint32_t, const DTSize*, const DTRect*, uint8_t, int32_t);
};
const PackedCase kPacked[] = {{"UYVy", CopyFromCanvas_yuv422_uy1vy2_ayuv4444},
                              {"YUyV", CopyFromCanvas_yuv422_y1uy2v_ayuv4444},
                              {"VyUY", CopyFromCanvas_yuv422_vy2uy1_ayuv4444},
                              {"YyUV", CopyFromCanvas_yuv422_y1y2uv_ayuv4444}};

// The search is case-sensitive, which keeps the two luma samples apart. A letter missing from the
// string would yield -1, so each order must contain all of Y, y, U and V.
int offsetOf(const char* order, char ch) { return int(std::string(order).find(ch)); }

}  // namespace

TEST(CanvasYuv, PackedLayoutsPointSampling) {
  const DTSize aux{24, 9};
  // 24 pixels take 48 bytes, and four bytes of padding separate the stride from the row length.
  // The farthest sample, at step 3, is column 15 of row 6, well inside the canvas.
  const int stride = 52;
  const auto canvas = randomBytes(size_t(stride) * aux.height, 61);
  for (const PackedCase& k : kPacked)
    for (int step = 1; step <= 3; ++step)
      for (int x = 0; x < 2; ++x) {
        SCOPED_TRACE(std::string(k.order) + " step " + std::to_string(step) + " x " + std::to_string(x));
        // The rectangle is in coordinates of the reduced picture, so its origin is multiplied by
        // the step too. x = 1 at step 3 starts at source column 3, not column 1.
        const DTRect rc{x, 1, 5, 2};
        std::vector<uint8_t> work(5 * 2 * 4);
        k.fn(canvas.data(), work.data(), 20, &aux, &rc, uint8_t(step), stride);
        for (int r = 0; r < 2; ++r)
          for (int c = 0; c < 5; ++c) {
            const int s = step * (x + c), t = step * (1 + r);
            // Two pixels share a group. Column 15 falls in group 7, at byte 28 of the row, and
            // being odd takes its luma from y, while U and V are the same for columns 14 and 15.
            const uint8_t* g = canvas.data() + t * stride + 4 * (s / 2);
            const int Y = g[offsetOf(k.order, (s & 1) ? 'y' : 'Y')];
            ASSERT_EQ(load32(work.data() + 4 * (r * 5 + c)), word(255, Y, g[offsetOf(k.order, 'U')], g[offsetOf(k.order, 'V')]));
          }
      }
  // Group 10 20 30 40 as V Y2 U Y1: pixel 0 Y 40, pixel 1 Y 20, U 30, V 10.
  const uint8_t grp[4] = {10, 20, 30, 40};
  const DTRect rc{0, 0, 2, 1};
  uint8_t out[8];
  CopyFromCanvas_yuv422_vy2uy1_ayuv4444(grp, out, 8, &aux, &rc, 1, 4);
  EXPECT_EQ(load32(out), word(255, 40, 30, 10));
  EXPECT_EQ(load32(out + 4), word(255, 20, 30, 10));
}

// Planar and semi-planar layouts, plane arrays and DTBitmap forms.
TEST(CanvasYuv, PlanarLayoutsPointSampling) {
  // The luma and chroma strides differ from each other and from the row width, so using one in
  // place of the other reads the wrong bytes.
  const int W = 24, H = 12, ys = 27, cs = 29;
  const auto yp = randomBytes(size_t(ys) * H, 1), c1 = randomBytes(size_t(cs) * H, 2), c2 = randomBytes(size_t(cs) * H, 3);
  using PlanesReader = void (*)(uint8_t* const*, const uint32_t*, void*, const DTRect*, uint8_t);
  // A null fn marks the layout whose reader takes a DTBitmap instead of plane and stride arrays.
  // The flags describe the chroma: halved in rows, interleaved in one plane, V before U.
  struct P {
    const char* name;
    PlanesReader fn;
    bool half, interleaved, vFirst;
  } cases[] = {{"yuv422p", CopyFromCanvas_yuv422p_ayuv4444, false, false, false},
               {"yuv420p", CopyFromCanvas_yuv420p_ayuv4444, true, false, false},
               {"yuv422sp", CopyFromCanvas_yuv422sp_ayuv4444, false, true, false},
               {"yvu422sp", CopyFromCanvas_yvu422sp_ayuv4444, false, true, true},
               {"yvu420sp", nullptr, true, true, true}};
  for (const P& k : cases)
    for (int step = 1; step <= 3; ++step)
      for (int x = 0; x < 2; ++x) {
        SCOPED_TRACE(std::string(k.name) + " step " + std::to_string(step) + " x " + std::to_string(x));
        const DTRect rc{x, 1, 5, 3};
        std::vector<uint8_t> work(5 * 3 * 4);
        // The reader's parameter type has mutable plane pointers, hence the casts on the constant
        // buffers.
        uint8_t* planes[3] = {const_cast<uint8_t*>(yp.data()), const_cast<uint8_t*>(c1.data()), const_cast<uint8_t*>(c2.data())};
        const uint32_t strides[3] = {ys, cs, cs};
        if (k.fn) {
          k.fn(planes, strides, work.data(), &rc, uint8_t(step));
        } else {
          DTBitmap bm{};
          bm.mode = 0x111C;
          bm.width = W;
          bm.height = H;
          bm.plane[0] = {uint32_t(ys), planes[0]};
          bm.plane[1] = {uint32_t(cs), planes[1]};
          CopyFromCanvas_yvu420sp_ayuv4444(&bm, work.data(), &rc, uint32_t(step));
        }
        for (int r = 0; r < 3; ++r)
          for (int c = 0; c < 5; ++c) {
            // Halving comes after the step is applied. At step 3 the second block row gives t = 6
            // and chroma row 3; halving the block row before multiplying would not give the same
            // rows.
            const int s = step * (x + c), t = step * (1 + r), ct = k.half ? t / 2 : t;
            int u, v;
            if (k.interleaved) {
              // Rounds the column down to the start of its pair: column 5 reads chroma bytes 4 and
              // 5.
              const uint8_t* pair = c1.data() + ct * cs + 2 * (s / 2);
              u = k.vFirst ? pair[1] : pair[0];
              v = k.vFirst ? pair[0] : pair[1];
            } else {
              u = c1[ct * cs + s / 2];
              v = c2[ct * cs + s / 2];
            }
            ASSERT_EQ(load32(work.data() + 4 * (r * 5 + c)), word(255, yp[t * ys + s], u, v)) << c << "," << r;
          }
      }
}

// Brute-force box average: cell [s, min(s+n, W)) x [t, min(t+n, H)), chroma
// cell (cw/2 or 1) x (ch/2 or 1) from (s/2, t/2), truncating means.
namespace {
uint32_t refBox(const DTBitmap& bm, int n, int X, int Y) {
  int s = n * X, t = n * Y;
  // A cell that starts beyond the picture is moved to the last column or row, so cw and ch below
  // are at least 1 and the divisions cannot be by zero.
  s = std::min(s, bm.width - 1);
  t = std::min(t, bm.height - 1);
  const int cw = std::min(n, bm.width - s), ch = std::min(n, bm.height - t);
  // Chroma extents are halved and rounded down, but never to zero. For n = 3 a full cell averages
  // nine Y values but takes a single chroma pair.
  const int ccw = std::max(cw / 2, 1), cch = std::max(ch / 2, 1);
  long ys = 0, us = 0, vs = 0;
  for (int j = 0; j < ch; ++j)
    for (int i = 0; i < cw; ++i) ys += bm.plane[0].data[(t + j) * bm.plane[0].stride + s + i];
  for (int j = 0; j < cch; ++j)
    for (int i = 0; i < ccw; ++i) {
      const uint8_t* p = bm.plane[1].data + (t / 2 + j) * bm.plane[1].stride + 2 * (s / 2 + i);
      us += p[0];
      vs += p[1];
    }
  return word(255, int(ys / (cw * ch)), int(us / (ccw * cch)), int(vs / (ccw * cch)));
}
}  // namespace

TEST(CanvasYuv, BoxAverageAgainstBruteForce) {
  const int W = 23, H = 17;
  // Odd dimensions round up for chroma: 23 x 17 needs 12 pairs in each of 9 rows, which also gives
  // the 24-byte stride.
  auto y = randomBytes(W * H, 70), uv = randomBytes(2 * 12 * 9, 71);
  DTBitmap bm{};
  bm.mode = 0x111A;
  bm.width = W;
  bm.height = H;
  bm.plane[0] = {uint32_t(W), y.data()};
  bm.plane[1] = {24u, uv.data()};
  for (int n = 1; n <= 9; ++n) {
    // The whole reduced picture (partial last cells) and an inner block.
    const int ow = (W + n - 1) / n, oh = (H + n - 1) / n;
    // At n = 4 the reduced picture is 6 x 5, with a last column only 3 pixels wide and a last row
    // 1 pixel high. The second block is then {3, 2, 3, 1}: it starts away from the origin but
    // still reaches the partial column.
    for (const DTRect rc : {DTRect{0, 0, ow, oh}, DTRect{ow / 2, oh / 2, ow - ow / 2, 1}}) {
      std::vector<uint8_t> work(size_t(rc.width) * rc.height * 4);
      CopyFromCanvas_yuv420sp_ayuv4444(&bm, work.data(), &rc, uint32_t(n));
      for (int r = 0; r < rc.height; ++r)
        for (int c = 0; c < rc.width; ++c)
          ASSERT_EQ(load32(work.data() + 4 * (r * rc.width + c)), refBox(bm, n, rc.x + c, rc.y + r))
              << "n " << n << " c " << c << " r " << r;
    }
  }
  // n = 2 over 1, 2, 3, 5 gives 2 (11/4 truncated).
  uint8_t y4[4] = {1, 2, 3, 5}, c2[2] = {128, 128};
  DTBitmap tiny{};
  tiny.width = 2;
  tiny.height = 2;
  tiny.plane[0] = {2, y4};
  tiny.plane[1] = {2, c2};
  const DTRect one{0, 0, 1, 1};
  uint8_t out[4];
  CopyFromCanvas_yuv420sp_ayuv4444(&tiny, out, &one, 2);
  EXPECT_EQ(out[1], 2);
  // A picture smaller than n, and a block past the picture: one defined
  // pixel each, nothing read outside the planes (ASan).
  for (uint32_t n : {3u, 4u, 8u, 100u}) {
    for (const DTRect rc : {DTRect{0, 0, 1, 1}, DTRect{2, 3, 2, 2}}) {
      std::vector<uint8_t> work(size_t(rc.width) * rc.height * 4);
      CopyFromCanvas_yuv420sp_ayuv4444(&tiny, work.data(), &rc, n);
      // Only the alpha of the first pixel is checked; the point of these calls is that they finish
      // without reading outside the two small planes.
      EXPECT_EQ(work[0], 255);
    }
  }
}

// n = 3, picture 100 wide, x = 33: the cell is column 99 only, chroma from
// column 49 with one sample.
TEST(CanvasYuv, BoxAverageLastPartialCell) {
  std::vector<uint8_t> y(100 * 3), uv(100 * 2);
  // Each Y equals its column number and each chroma byte of the first row its own offset, so the
  // result tells directly which samples were read.
  for (int i = 0; i < 300; ++i) y[i] = uint8_t(i % 100);
  for (int i = 0; i < 100; ++i) uv[i] = uint8_t(i);
  DTBitmap bm{};
  bm.width = 100;
  bm.height = 3;
  bm.plane[0] = {100, y.data()};
  bm.plane[1] = {100, uv.data()};
  const DTRect rc{33, 0, 1, 1};
  uint8_t out[4];
  CopyFromCanvas_yuv420sp_ayuv4444(&bm, out, &rc, 3);
  // The cell starts at 3 * 33 = 99 and is cut to one column. Chroma pair 99 / 2 = 49 occupies
  // bytes 98 and 99, which are the expected U and V.
  EXPECT_EQ(load32(out), word(255, 99, 98, 99));
}

TEST(CanvasYuv, Contiguous420sp32) {
  const DTSize aux{6, 5};  // rows of 8 bytes; chroma rows 3
  // Luma fills 8 * 5 = 40 bytes and the chroma rows follow at once, three of them because five
  // luma rows round up.
  auto buf = randomBytes(8 * 5 + 8 * 3, 88);
  const DTRect rc{0, 0, 3, 3};
  uint8_t work[36];
  // The final argument is 0 although rows are 8 bytes for a width of 6, so the reader has to work
  // out the row length and the chroma offset from aux.
  CopyFromCanvas_yuv420sp32_ayuv4444(buf.data(), work, 12, &aux, &rc, 2, 0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int s = 2 * c, t = 2 * r;
      // Block pixel c = 1, r = 2 samples column 2 of row 4, so its U is at 40 + 2 * 8 + 2 = 58 and
      // its V right after it.
      const uint8_t* ch = buf.data() + 40 + (t / 2) * 8 + (s & ~1);
      EXPECT_EQ(load32(work + 4 * (r * 3 + c)), word(255, buf[t * 8 + s], ch[0], ch[1]));
    }
}
