// Scanline processors and image scan targets: the callback object, the
// scale choice, and whole pictures fed band by band through every target
// mode and every sampling, compared with a reference that reduces each band
// and samples it straightforwardly; padding by finish; refusals and
// allocation failures.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../pixconv_ref.h"
#include "support/alloc_sweep.h"
#include "qvb/ipl/pixconv/scanline/imagescanproc.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// ---------------------------------------------------------------------------
// The callback object

int gDestroyed = 0;
// Adds the value behind the context instead of counting calls, so the total proves both that the
// callback ran and that it received the right pointer.
void countDestroy(void* ctx) { gDestroyed += *static_cast<int*>(ctx); }
// This stub and the two after it are not called by the test; they give the object distinct
// addresses to store and compare.
DRESULT procA(void*, QvbScanline*) { return QVB_OK; }
DRESULT startA(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return QVB_OK; }
DRESULT finishA(void*) { return QVB_OK; }

TEST(ScanProc, KeepsCallbacksAndDestroysContext) {
  int weight = 3;
  QvbScanProc* p = nullptr;
  ASSERT_EQ(qvbscanproc_create(&weight, countDestroy, procA, startA, finishA, &p), QVB_OK);
  EXPECT_EQ(p->context, &weight);
  EXPECT_EQ(p->process, procA);
  EXPECT_EQ(p->start, startA);
  EXPECT_EQ(p->finish, finishA);
  EXPECT_EQ(p->destroy, countDestroy);
  gDestroyed = 0;
  qvbscanproc_destroy(p);
  // Exactly 3 means one call with the context of weight 3; a second call would have made it 6.
  EXPECT_EQ(gDestroyed, 3);
  qvbscanproc_destroy(nullptr);
  // The destroy callback is mandatory, even though the context here is a local variable that needs
  // no release.
  EXPECT_EQ(qvbscanproc_create(&weight, nullptr, procA, startA, finishA, &p), QVB_E_BAD_ARG);
  qvtest::allocFailSweep([&] {
    QvbScanProc* q = nullptr;
    const DRESULT r = qvbscanproc_create(&weight, countDestroy, procA, startA, finishA, &q);
    if (r != QVB_OK) EXPECT_EQ(q, nullptr);
    // Also reached after a failed creation, where q is null and destroy has to accept it.
    qvbscanproc_destroy(q);
    return r;
  });
}

// ---------------------------------------------------------------------------
// Targets over owned test memory

constexpr uint8_t kCanary = 0xA5;

// Pixel size of the interleaved modes. Planar targets are addressed through plane() instead, so
// the 4 returned for them is not used.
int bytesOf(int32_t mode) {
  return (mode == rgb565 || mode == rgb565d || mode == rgb565fd) ? 2 : 4;
}

struct Target {
  int32_t mode;
  int32_t w, h;
  // Owns the pixels that desc points into. Pass a Target by reference: a copied desc would still
  // point at the memory of the original.
  std::vector<uint8_t> mem;
  DTBitmap desc{};
  Target(int32_t m, int32_t width, int32_t height) : mode(m), w(width), h(height) {
    desc.mode = m;
    desc.width = w;
    desc.height = h;
    if (m == yuv420p) {
      // Chroma sizes round up, so 25 x 19 has 475 luma bytes followed by two planes of 13 x 10,
      // 735 bytes in all.
      const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
      mem.assign(size_t(w) * h + 2 * cw * ch, kCanary);
      desc.plane[0] = {uint32_t(w), mem.data()};
      desc.plane[1] = {uint32_t(cw), mem.data() + size_t(w) * h};
      desc.plane[2] = {uint32_t(cw), mem.data() + size_t(w) * h + cw * ch};
    } else {
      // The 8 extra bytes make the stride differ from the row length, so code that steps by width
      // instead of stride lands on the wrong pixels.
      const uint32_t stride = uint32_t(w * bytesOf(m) + 8);
      mem.assign(size_t(stride) * h, kCanary);
      desc.plane[0] = {stride, mem.data()};
    }
  }
  uint8_t* px(int x, int y) { return desc.plane[0].data + size_t(y) * desc.plane[0].stride + size_t(x) * bytesOf(mode); }
  uint8_t& plane(int p, int x, int y) { return desc.plane[p].data[size_t(y) * desc.plane[p].stride + x]; }
};

struct ProcDeleter {
  void operator()(QvbScanProc* p) const { qvbscanproc_destroy(p); }
};
using Proc = std::unique_ptr<QvbScanProc, ProcDeleter>;

// The processor writes into t's memory, so t must outlive the returned object. Tests declare the
// Target first, which makes it the last to be destroyed.
Proc makeProc(Target& t) {
  QvbScanProc* p = nullptr;
  EXPECT_EQ(qvbbitmapscanproc_create(&t.desc, &p), QVB_OK);
  return Proc(p);
}
ImageScanProcContext* ctx(const Proc& p) { return static_cast<ImageScanProcContext*>(p->context); }

// ---------------------------------------------------------------------------
// Scale choice

struct StartCase {
  uint32_t srcW, srcH, maxScale;
  int32_t mode, W, H;
  // The total reduction is decoder times factor: the decoder shrinks first, up to maxScale, and
  // the processor halves the rest. 4000 x 3000 to 250 x 188 is 16 in all, split 8 and 2, or 2 and
  // 8 when maxScale is 2.
  uint32_t decoder, factor;
  // True when the two reductions do not land on the target size and a resampling step has to
  // follow.
  bool fractional;
};

TEST(ImageScanTarget, ScaleChoice) {
  const StartCase cases[] = {
      {4000, 3000, 8, argb8888, 500, 375, 8, 1, false},
      {4000, 3000, 8, argb8888, 250, 188, 8, 2, false},
      {1001, 1001, 8, yuv420p, 502, 502, 2, 1, false},
      {1001, 1001, 8, yuv420p, 501, 501, 2, 1, false},   // unrounded candidate
      {1001, 1001, 8, yuv420p, 1001, 1001, 1, 1, false}, // same size, odd
      {1001, 777, 8, yuv420p, 1001, 777, 1, 1, false},
      {4000, 3000, 8, argb8888, 15, 12, 8, 16, true},    // beyond 128: reduce, then resample
      {4000, 3000, 2, argb8888, 250, 188, 2, 8, false},
      {640, 480, 8, argb8888, 100, 100, 4, 1, true},
      {50, 40, 8, argb8888, 80, 60, 1, 1, false},        // larger target
      {400, 300, 1, yuv420p, 25, 19, 1, 16, false},
      {400, 300, 6, rgb565, 25, 19, 4, 4, false},        // maxScale not a power of two
      // Pictures under 8 pixels on a side into their 1/8 size: the decoder's
      // 1/8 (DC only), not a finer scale point-sampled.
      {4095, 3, 8, argb8888, 512, 1, 8, 1, false},
      {3, 999, 8, argb8888, 1, 125, 8, 1, false},
      {3, 3, 8, argb8888, 1, 1, 8, 1, false},
      {2, 2, 8, argb8888, 1, 1, 8, 1, false},
      {1, 1, 8, argb8888, 1, 1, 8, 1, false},
      {4095, 3, 8, argb8888, 1024, 1, 4, 1, false},      // and 1/4
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.W << "x" << c.H);
    Target t(c.mode, c.W, c.H);
    Proc p = makeProc(t);
    uint32_t scale = 0;
    ASSERT_EQ(p->start(p->context, c.srcW, c.srcH, c.maxScale, 0x221111, &scale), QVB_OK);
    EXPECT_EQ(scale, c.decoder);
    EXPECT_EQ(ctx(p)->decoderScale, c.decoder);
    EXPECT_EQ(ctx(p)->factor, c.factor);
    // A zero hScale is the marker for no resampling, and checkInterleaved reads it the same way.
    // The other scale fields then hold one, which is 65536 in 16.16 fixed point.
    EXPECT_EQ(ctx(p)->hScale != 0, c.fractional);
    if (!c.fractional) {
      EXPECT_EQ(ctx(p)->hScaleInverse, 65536u);
      EXPECT_EQ(ctx(p)->vScaleF, 1.0f);
    } else {
      const float done = float(c.decoder * c.factor);
      // What remains after decoder and factor. For 640 x 480 into 100 x 100 done is 4, so hScale
      // is 1.6 in 16.16, truncated to 104857, and vScaleF is 1.2. The comparison is exact, so the
      // float operations must keep this order; regrouping them could change the last bits.
      EXPECT_EQ(ctx(p)->hScale, uint32_t(float(c.srcW) / float(c.W) / done * 65536.0f));
      EXPECT_EQ(ctx(p)->vScaleF, float(c.srcH) / float(c.H) / done);
    }
  }
  Target t(argb8888, 10, 10);
  Proc p = makeProc(t);
  uint32_t scale = 0;
  // A zero width, height or maximum scale is refused by start, not at creation, because the
  // processor learns of the source here.
  EXPECT_EQ(p->start(p->context, 0, 10, 8, 0, &scale), QVB_E_BAD_ARG);
  EXPECT_EQ(p->start(p->context, 10, 0, 8, 0, &scale), QVB_E_BAD_ARG);
  EXPECT_EQ(p->start(p->context, 10, 10, 0, 0, &scale), QVB_E_BAD_ARG);
}

// ---------------------------------------------------------------------------
// Whole pictures through a target

struct Yuv {
  // Plain ints, so that halve can add four samples without overflow.
  int y, u, v;
};

// One band's samples, reduced the reference way: every output sample is
// the truncated mean of the samples its 2 x 2 block has.
struct Grid {
  uint32_t w = 0, h = 0;
  std::vector<Yuv> px;  // used for the AYUV band
  std::vector<uint8_t> s;  // used for one plane
};

Grid halve(const Grid& g, bool pixels) {
  Grid o;
  // Rounds up so that an odd last column or row still yields an output sample.
  o.w = (g.w + 1) / 2;
  o.h = (g.h + 1) / 2;
  if (pixels) o.px.resize(size_t(o.w) * o.h); else o.s.resize(size_t(o.w) * o.h);
  for (uint32_t y = 0; y < o.h; ++y)
    for (uint32_t x = 0; x < o.w; ++x) {
      int n = 0, a = 0, b = 0, c = 0;
      for (uint32_t dy = 0; dy < 2; ++dy)
        for (uint32_t dx = 0; dx < 2; ++dx) {
          const uint32_t sx = 2 * x + dx, sy = 2 * y + dy;
          // At an odd edge a whole column or row of the block is missing, so n ends as 4, 2 or 1
          // and never 3. That is why a shift can replace the division below.
          if (sx >= g.w || sy >= g.h) continue;
          ++n;
          if (pixels) {
            const Yuv& p = g.px[size_t(sy) * g.w + sx];
            a += p.y, b += p.u, c += p.v;
          } else {
            a += g.s[size_t(sy) * g.w + sx];
          }
        }
      // No rounding term, unlike the reference for the scanline scaler: 1, 2, 2 and 2 sum to 7 and
      // give 1. The corner of an odd grid is copied as it is.
      const int sh = n == 4 ? 2 : n == 2 ? 1 : 0;
      if (pixels) o.px[size_t(y) * o.w + x] = {a >> sh, b >> sh, c >> sh};
      else o.s[size_t(y) * o.w + x] = uint8_t(a >> sh);
    }
  return o;
}

struct RefBand {
  int kind;  // 0: 4:2:0, 1: 4:4:4, 2: 4:2:2, 3: AYUV band
  Grid plane[3];
  Grid ayuv;
  // Luma size of the reduced band, which the checkers use to find the band of a row and to clamp
  // coordinates.
  uint32_t rw, rh;
  // Takes reduced luma coordinates and maps them to the chroma planes by kind. For x = 5, r = 3
  // the chroma sample is (2, 1) in 4:2:0, (2, 3) in 4:2:2 and (5, 3) in 4:4:4.
  Yuv at(uint32_t x, uint32_t r) const {
    if (kind == 3) return ayuv.px[size_t(r) * ayuv.w + x];
    const uint32_t cx = kind == 1 ? x : x >> 1, cy = kind == 0 ? r >> 1 : r;
    auto s = [&](int c, uint32_t xx, uint32_t yy) { return int(plane[c].s[size_t(yy) * plane[c].w + xx]); };
    return {s(0, x, r), s(1, cx, cy), s(2, cx, cy)};
  }
};

struct Feed {
  uint32_t code, srcW, srcH, maxScale;
};

// Feeds a random picture through the processor (the decoder's part: a
// collector of the picture width at the decoder scale, bands of max(16,
// MCU height) rows) and returns the reference bands.
std::vector<std::pair<int32_t, RefBand>> feed(QvbScanProc* p, const Feed& f, std::mt19937& rng, bool stopEarly = false,
                                              int bandsToSend = -1) {
  // start has to run first: the scale it returns sets the size of the collector, and the factor it
  // stores in the context sets how far the reference is reduced.
  uint32_t scale = 0;
  EXPECT_EQ(p->start(p->context, f.srcW, f.srcH, f.maxScale, f.code, &scale), QVB_OK);
  const ImageScanProcContext* c = static_cast<ImageScanProcContext*>(p->context);
  // Rounds up as the decoder's output size does: 37 source pixels at scale 2 become 19.
  const uint32_t picW = (f.srcW + scale - 1) / scale, picH = (f.srcH + scale - 1) / scale;
  const uint32_t vmax = std::max({(f.code >> 16) & 0xF, (f.code >> 8) & 0xF, f.code & 0xF});
  // An MCU with vertical factor 4 has 32 rows at scale 1 and 16 at scale 2, so 0x141111 is sent in
  // bands of 32 or 16 rows. The minimum of 16 covers the rest.
  const uint32_t band = std::max(16u, 8 * vmax / scale);
  QvbScanline* s = nullptr;
  EXPECT_EQ(qvbscanline_createYuvPlanar(f.code, picW, band, 0, &s), QVB_OK);
  std::vector<std::pair<int32_t, RefBand>> out;
  const QvbScanlineComponents* k = s->components;
  int sent = 0;
  for (uint32_t row = 0; row < picH; row += band) {
    // Tested before anything is sent, so 0 delivers no band at all, while the default of -1
    // delivers the whole picture.
    if (bandsToSend >= 0 && sent == bandsToSend) break;
    for (uint32_t cc = 0; cc < k->count; ++cc)
      for (uint32_t y = 0; y < (s->paddedHeight >> k->vShift[cc]); ++y)
        for (uint32_t x = 0; x < s->planes.plane[cc].stride; ++x)
          s->planes.plane[cc].data[y * s->planes.plane[cc].stride + x] = uint8_t(rng());
    // The position counts rows at the decoder scale, before the processor's own factor. The
    // checkers divide it by the factor to get the target row.
    s->rowPosition = int32_t(row);
    // Reference of this band, before the target reduces it in place.
    RefBand rb{};
    // The last band may be short: 21 rows arrive as 16 and then 5. The collector still holds
    // random bytes below them, which must not reach the target.
    const uint32_t gh = std::min(band, picH - row);
    const int32_t mode = s->planes.mode;
    // Grey, 4:4:0 and factor-4 samplings have no planar bitmap mode of their own and fall into
    // kind 3, where the samples are expanded to full-size pixels before reduction.
    rb.kind = mode == yuv420p ? 0 : mode == yuv444p ? 1 : mode == yuv422p ? 2 : 3;
    if (rb.kind == 3) {
      rb.ayuv.w = picW;
      rb.ayuv.h = gh;
      for (uint32_t y = 0; y < gh; ++y)
        for (uint32_t x = 0; x < picW; ++x) {
          auto smp = [&](uint32_t cc) {
            if (cc >= k->count) return 128;
            return int(s->planes.plane[cc].data[(y >> k->vShift[cc]) * s->planes.plane[cc].stride + (x >> k->hShift[cc])]);
          };
          // Index 9 lies beyond every component count, so smp returns the neutral 128 for both
          // chroma values of a grey picture.
          rb.ayuv.px.push_back({smp(0), smp(k->count < 3 ? 9 : 1), smp(k->count < 3 ? 9 : 2)});
        }
      // Doubling i up to the factor gives log2 of it passes, so factor 16 halves four times and
      // factor 1 leaves the band alone.
      for (uint32_t i = 1; i < c->factor; i <<= 1) rb.ayuv = halve(rb.ayuv, true);
      rb.rw = rb.ayuv.w;
      rb.rh = rb.ayuv.h;
    } else {
      for (int cc = 0; cc < 3; ++cc) {
        Grid& g = rb.plane[cc];
        // Rounds the plane width up, so 37 pixels have (37 + 1) >> 1 = 19 chroma samples. Each
        // plane is then halved at its own resolution, which can truncate differently from the
        // expanded pixels of kind 3.
        g.w = (picW + k->hRatio[cc] - 1) >> k->hShift[cc];
        g.h = (gh + k->vRatio[cc] - 1) >> k->vShift[cc];
        for (uint32_t y = 0; y < g.h; ++y)
          for (uint32_t x = 0; x < g.w; ++x) g.s.push_back(s->planes.plane[cc].data[y * s->planes.plane[cc].stride + x]);
        for (uint32_t i = 1; i < c->factor; i <<= 1) g = halve(g, false);
      }
      rb.rw = rb.plane[0].w;
      rb.rh = rb.plane[0].h;
    }
    out.push_back({int32_t(row), rb});
    EXPECT_EQ(p->process(p->context, s), QVB_OK) << "row " << row;
    ++sent;
  }
  // Without stopEarly finish is not called, so rows that got no band keep their canary and the
  // checkers can test for it. The flag does not itself limit the bands; bandsToSend does.
  if (stopEarly) EXPECT_EQ(p->finish(p->context), QVB_OK);
  // The collector stays with the feeder, which refills it for each band, so the processor has to
  // finish with its samples before process returns.
  qvbscanline_destroy(s);
  return out;
}

std::vector<uint8_t> expectBytes(int32_t mode, Yuv p, int d) {
  // The 7-bit formula serves the three RGB orders with 8 bits per channel. AYUV passes the samples
  // through, and d takes part in the 16-bit case alone.
  const pxref::Rgb c = pxref::q7(p.y, p.u, p.v);
  auto b = [](int v) { return uint8_t(v); };
  switch (mode) {
    case argb8888: return {255, b(c.r), b(c.g), b(c.b)};
    case bgra8888: return {b(c.b), b(c.g), b(c.r), 255};
    case rgba8888: return {b(c.r), b(c.g), b(c.b), 255};
    case ayuv4444: return {255, b(p.y), b(p.u), b(p.v)};
    default: {
      // The three 16-bit modes share one expectation: the dithered value with its low byte first
      // in memory.
      const uint16_t w = pxref::rowDither(p.y, p.u, p.v, d);
      return {b(w & 255), b(w >> 8)};
    }
  }
}

// Interleaved target: every target pixel against the reference bands.
void checkInterleaved(Target& t, const ImageScanProcContext* c, const std::vector<std::pair<int32_t, RefBand>>& bands) {
  const uint32_t f = c->factor;
  const bool scaled = c->hScale != 0;
  for (int32_t y = 0; y < t.h; ++y) {
    // The band that holds this target row's source row.
    const int64_t src = scaled ? int64_t(float(y) * c->vScaleF) : y;
    const RefBand* rb = nullptr;
    int64_t a = 0;
    for (const auto& [row, b] : bands) {
      // Converts the band's start to reduced rows: a band from row 48 at factor 2 starts at 24.
      // With resampling, src is such a reduced row as well, found by truncating y * vScaleF.
      const int64_t first = row / int64_t(f);
      if (src >= first && src < first + int64_t(b.rh)) rb = &b, a = first;
    }
    for (int32_t x = 0; x < t.w; ++x) {
      const uint8_t* got = t.px(x, y);
      std::vector<uint8_t> want;
      if (rb && scaled) {
        // The truncated 16.16 scale decides the column, so the multiplication must match it
        // exactly. With hScale 104857, x = 10 gives 1048570 >> 16 = 15, where an exact 1.6 would
        // pick 16. The 64-bit product avoids overflow on wide targets.
        uint32_t col = uint32_t((uint64_t(x) * c->hScale) >> 16);
        col = std::min(col, rb->rw - 1);
        const uint32_t r = uint32_t(std::clamp<int64_t>(src - a, 0, rb->rh - 1));
        // The dither matrix is indexed by target position, so the pattern continues across band
        // borders instead of restarting with each band.
        want = expectBytes(t.mode, rb->at(col, r), pxref::kMatrixA[y & 3][x & 3]);
      } else if (rb && uint32_t(x) < rb->rw) {
        want = expectBytes(t.mode, rb->at(uint32_t(x), uint32_t(src - a)), pxref::kMatrixA[y & 3][x & 3]);
      } else {
        // No picture data belongs here: the pixel lies right of the picture or in a row no band
        // covers. Since feed did not call finish, the bytes must be untouched.
        want.assign(size_t(bytesOf(t.mode)), kCanary);
      }
      ASSERT_EQ(std::vector<uint8_t>(got, got + want.size()), want) << "pixel " << x << "," << y;
    }
  }
}

struct PictureCase {
  uint32_t code, srcW, srcH, maxScale;
  int32_t W, H;
};

TEST(ImageScanTarget, InterleavedEveryModeAndSampling) {
  const PictureCase cases[] = {
      {0x221111, 37, 21, 8, 37, 21},     // same size, odd
      {0x211111, 70, 50, 8, 35, 25},     // decoder scale 2
      {0x111111, 70, 50, 1, 35, 25},     // factor 2 here
      {0x110000, 64, 64, 2, 16, 16},     // grey, decoder 2 x factor 2
      {0x121111, 33, 40, 8, 33, 40},     // 4:4:0
      {0x411111, 70, 20, 8, 70, 20},     // 4:1:1, 32-wide MCUs
      {0x141111, 30, 70, 8, 30, 70},     // 1x4, bands of 32 rows
      {0x141111, 60, 70, 2, 30, 35},     // 1x4 at scale 2
      {0x221111, 400, 300, 1, 25, 19},   // factor 16
      {0x221111, 96, 64, 1, 24, 16},     // factor 4
      {0x211111, 160, 96, 1, 20, 12},    // factor 8
      {0x221111, 640, 480, 8, 100, 100}, // fractional
      {0x111111, 200, 150, 8, 90, 70},   // fractional from 4:4:4
      {0x110000, 300, 200, 1, 17, 13},   // fractional after factor 8
      {0x221111, 4000, 3000, 8, 15, 12}, // beyond 128
      {0x221111, 50, 40, 8, 80, 60},     // larger target
  };
  const int32_t modes[] = {argb8888, bgra8888, rgba8888, ayuv4444, rgb565, rgb565d, rgb565fd};
  // One generator with a fixed seed runs through all cases, so a failure repeats, but adding or
  // reordering cases changes the data of those after it.
  std::mt19937 rng(1);
  for (const PictureCase& pc : cases)
    for (int32_t mode : modes) {
      SCOPED_TRACE(testing::Message() << std::hex << pc.code << std::dec << " " << pc.srcW << "x" << pc.srcH << " -> "
                                      << pc.W << "x" << pc.H << " mode " << std::hex << mode);
      Target t(mode, pc.W, pc.H);
      Proc p = makeProc(t);
      const auto bands = feed(p.get(), {pc.code, pc.srcW, pc.srcH, pc.maxScale}, rng);
      checkInterleaved(t, ctx(p), bands);
      // An ASSERT inside checkInterleaved returns from that helper only. This check stops the
      // test, so that one fault does not report again for every later case.
      if (testing::Test::HasFatalFailure()) return;
    }
}

// Planar 4:2:0 target: Y copied and padded, chroma on every even row.
void checkPlanar(Target& t, const ImageScanProcContext* c, const std::vector<std::pair<int32_t, RefBand>>& bands) {
  const uint32_t f = c->factor;
  const int32_t cw = (t.w + 1) / 2;
  for (int32_t y = 0; y < t.h; ++y) {
    const RefBand* rb = nullptr;
    int64_t a = 0;
    for (const auto& [row, b] : bands) {
      const int64_t first = row / int64_t(f);
      if (y >= first && y < first + int64_t(b.rh)) rb = &b, a = first;
    }
    // A luma row with no band must be untouched across its full width, since padding belongs to
    // finish.
    if (!rb) {
      for (int32_t x = 0; x < t.w; ++x) ASSERT_EQ(t.plane(0, x, y), kCanary) << x << "," << y;
      continue;
    }
    const uint32_t i = uint32_t(y - a);
    // Columns past the picture repeat its last luma sample, so a 100 wide picture fills a 500 wide
    // target. The interleaved targets leave such columns alone.
    for (int32_t x = 0; x < t.w; ++x)
      ASSERT_EQ(t.plane(0, x, y), rb->at(std::min(uint32_t(x), rb->rw - 1), i).y) << "Y " << x << "," << y;
    // One chroma row serves two luma rows and is taken from the even one, so its content depends
    // on the target row and not on the row within the band. At factor 16 a band is a single row,
    // and every second band adds no chroma.
    if (y & 1) continue;
    for (int32_t x = 0; x < cw; ++x) {
      int u, v;
      if (rb->kind == 3 || rb->kind == 1) {  // through the AYUV band: top-left pixel of each 2 x 2
        // The chroma is picked, not averaged: column x takes the pixel at 2x, clamped so that an
        // odd width repeats its last pixel.
        const Yuv p = rb->at(std::min(2 * uint32_t(x), rb->rw - 1), i);
        u = p.u, v = p.v;
      } else {
        const Grid& U = rb->plane[1];
        // A 4:2:0 band has one chroma row for two luma rows, hence i >> 1; a 4:2:2 band has one
        // for each. Both indices are clamped because the target may be wider than the picture and
        // reduced planes can be very small.
        const uint32_t cy = std::min(rb->kind == 0 ? i >> 1 : i, U.h - 1), cx = std::min(uint32_t(x), U.w - 1);
        u = U.s[size_t(cy) * U.w + cx];
        v = rb->plane[2].s[size_t(cy) * U.w + cx];
      }
      ASSERT_EQ(t.plane(1, x, y / 2), u) << "U " << x << "," << y / 2;
      ASSERT_EQ(t.plane(2, x, y / 2), v) << "V " << x << "," << y / 2;
    }
  }
}

TEST(ImageScanTarget, PlanarFourTwoZero) {
  const PictureCase cases[] = {
      {0x221111, 101, 77, 8, 101, 77},   // same size, odd width and height
      {0x221111, 1001, 33, 8, 1001, 33}, // the raw-render fast path's case
      {0x221111, 100, 40, 8, 500, 60},   // picture narrower than the target
      {0x211111, 100, 40, 8, 500, 60},
      {0x221111, 400, 300, 1, 25, 19},   // factor 16: single-row groups, odd y0
      {0x211111, 400, 300, 1, 25, 19},
      {0x221111, 1001, 1001, 8, 502, 502},
      {0x111111, 61, 45, 8, 61, 45},     // through the AYUV band
      {0x110000, 61, 45, 2, 31, 23},
      {0x121111, 61, 45, 8, 61, 45},
      {0x411111, 70, 33, 8, 70, 33},
      {0x141111, 70, 33, 8, 70, 33},
      {0x111111, 400, 300, 1, 25, 19},   // AYUV band at factor 16
  };
  std::mt19937 rng(2);
  for (const PictureCase& pc : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << pc.code << std::dec << " " << pc.srcW << "x" << pc.srcH << " -> "
                                    << pc.W << "x" << pc.H);
    Target t(yuv420p, pc.W, pc.H);
    Proc p = makeProc(t);
    const auto bands = feed(p.get(), {pc.code, pc.srcW, pc.srcH, pc.maxScale}, rng);
    checkPlanar(t, ctx(p), bands);
    if (testing::Test::HasFatalFailure()) return;
    // Every chroma sample of a picture that fills the target was written.
    const bool fills = pc.W <= int32_t((pc.srcW + ctx(p)->decoderScale * ctx(p)->factor - 1) / (ctx(p)->decoderScale * ctx(p)->factor));
    if (fills && pc.code != 0x110000) {
      size_t canaries = 0;
      // Starts behind the luma plane. Random chroma equals the canary about once in 256 bytes, so
      // a few hits are normal and the limit is a fiftieth of the whole buffer: 14 of 735 bytes for
      // 25 x 19.
      for (size_t i = size_t(pc.W) * pc.H; i < t.mem.size(); ++i) canaries += t.mem[i] == kCanary;
      EXPECT_LT(canaries, t.mem.size() / 50) << "chroma left unwritten";
    }
  }
}

TEST(ImageScanTarget, PlanarRefusesFractionalScaling) {
  Target t(yuv420p, 100, 100);
  Proc p = makeProc(t);
  uint32_t scale = 0;
  // start accepts the size, choosing scale 4 with a remaining 1.6 by 1.2. The refusal comes from
  // process, so a caller must check the result of the first band too.
  ASSERT_EQ(p->start(p->context, 640, 480, 8, 0x221111, &scale), QVB_OK);
  QvbScanline* s = nullptr;
  // The collector is 160 wide because that is 640 at the decoder scale of 4.
  ASSERT_EQ(qvbscanline_createYuvPlanar(0x221111, 160, 16, 0, &s), QVB_OK);
  EXPECT_EQ(p->process(p->context, s), QVB_E_NOT_IMPLEMENTED);
  qvbscanline_destroy(s);
}

// ---------------------------------------------------------------------------
// finish

TEST(ImageScanTarget, FinishPadsRowsNeverDelivered) {
  struct Pad {
    int32_t mode;
    std::vector<uint8_t> bytes;
  };
  // Mid grey in each layout, in memory order. The 16-bit bytes form 0x7BEF, which is 15, 31 and 15
  // in the three fields, without dithering.
  const Pad pads[] = {{argb8888, {0xFF, 0x80, 0x80, 0x80}}, {ayuv4444, {0xFF, 0x80, 0x80, 0x80}},
                      {bgra8888, {0x80, 0x80, 0x80, 0xFF}}, {rgba8888, {0x80, 0x80, 0x80, 0xFF}},
                      {rgb565, {0xEF, 0x7B}},               {rgb565d, {0xEF, 0x7B}},
                      {rgb565fd, {0xEF, 0x7B}}};
  std::mt19937 rng(4);
  for (const Pad& pad : pads) {
    SCOPED_TRACE(pad.mode);
    Target t(pad.mode, 40, 160);
    Proc p = makeProc(t);
    // Source and target have the same size and maxScale is 1, so each band covers 16 target rows.
    // Three bands end at row 48, where the padding has to begin.
    feed(p.get(), {0x221111, 40, 160, 1}, rng, true, 3);  // three of ten groups
    for (int32_t y = 0; y < 160; ++y)
      for (int32_t x = 0; x < 40; ++x) {
        const std::vector<uint8_t> got(t.px(x, y), t.px(x, y) + pad.bytes.size());
        if (y >= 48) ASSERT_EQ(got, pad.bytes) << x << "," << y;
        else ASSERT_NE(got, std::vector<uint8_t>(pad.bytes.size(), kCanary)) << x << "," << y;
      }
  }
  // Planar: Y 0x7F and every chroma row whose even luma row was not
  // written, odd heights included.
  for (int32_t groups : {0, 1, 2}) {
    Target t(yuv420p, 25, 19);
    Proc p = makeProc(t);
    feed(p.get(), {0x221111, 400, 300, 1}, rng, true, groups);  // factor 16: one row per group
    for (int32_t y = groups; y < 19; ++y)
      for (int32_t x = 0; x < 25; ++x) ASSERT_EQ(t.plane(0, x, y), 0x7F);
    // The 19 luma rows need 10 chroma rows, and the last of them belongs to luma row 18, which has
    // no partner below it.
    for (int32_t j = 0; j < 10; ++j)
      for (int32_t x = 0; x < 13; ++x) {
        // Chroma row j comes from luma row 2j. For 2 groups row 0 has picture data and padding
        // starts at row 1, whose luma row 2 was not delivered.
        if (2 * j >= groups) {
          ASSERT_EQ(t.plane(1, x, j), 0x80) << j;
          ASSERT_EQ(t.plane(2, x, j), 0x80) << j;
        } else {
          ASSERT_NE(t.plane(1, x, j), kCanary) << j;
        }
      }
  }
}

// A target larger than the picture: the picture at its top-left, the rest
// padded by finish.
TEST(ImageScanTarget, LargerTargetPaddedByFinish) {
  std::mt19937 rng(6);
  Target t(argb8888, 80, 60);
  Proc p = makeProc(t);
  // All bands are sent and then finish is called. The last one starts at row 32 with 8 real rows,
  // so rows 40 to 47 must get padding, not the collector's leftover bytes.
  feed(p.get(), {0x221111, 50, 40, 8}, rng, true);
  for (int32_t y = 0; y < 60; ++y)
    for (int32_t x = 0; x < 80; ++x) {
      const std::vector<uint8_t> got(t.px(x, y), t.px(x, y) + 4);
      // finish fills whole rows that no band reached. To the right of the picture, in rows 0 to
      // 39, an interleaved target keeps what it held before.
      if (y >= 40) ASSERT_EQ(got, (std::vector<uint8_t>{0xFF, 0x80, 0x80, 0x80})) << x << "," << y;
      else if (x >= 50) ASSERT_EQ(got, std::vector<uint8_t>(4, kCanary)) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// Creation

TEST(ImageScanTarget, CreationByMode) {
  const int32_t interleaved[] = {argb8888, rgb565, rgb565d, rgb565fd, ayuv4444, bgra8888, rgba8888};
  for (int32_t mode : interleaved) {
    Target t(mode, 8, 8);
    QvbScanProc* p = nullptr;
    EXPECT_EQ(qvbbitmapscanproc_create(&t.desc, &p), QVB_OK) << mode;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->process, imagescanproc_processInterleaved);
    EXPECT_EQ(p->finish, imagescanproc_finishInterleaved);
    qvbscanproc_destroy(p);
    DTImage* img = nullptr;
    ASSERT_EQ(util_createImage(nullptr, 8, 8, 0, mode, &img), QVB_OK);
    EXPECT_EQ(qvbimagescanproc_create(img, &p), QVB_OK) << mode;
    ASSERT_NE(p, nullptr);
    // The temporary Proc owns p until the end of this statement, so the processor is gone before
    // the image is destroyed and p must not be used afterwards.
    EXPECT_EQ(ctx(Proc(p))->target.plane[0].data, img->buffer->data);
    util_destroyImage(img);
  }
  // yuv420p image: planes placed from width and height.
  DTImage* img = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 9, 5, 0, yuv420p, &img), QVB_OK);
  QvbScanProc* p = nullptr;
  ASSERT_EQ(qvbimagescanproc_create(img, &p), QVB_OK);
  {
    // The inner scope destroys the processor before p is reused and before the image goes away.
    Proc owner(p);
    const DTBitmap& d = ctx(owner)->target;
    EXPECT_EQ(owner->process, imagescanproc_processYUV420P);
    EXPECT_EQ(d.plane[0].data, img->buffer->data);
    EXPECT_EQ(d.plane[0].stride, 9u);
    // The chroma planes follow the 9 x 5 = 45 luma bytes, each 5 x 3 = 15 bytes, so the second one
    // starts at 60.
    EXPECT_EQ(d.plane[1].data, img->buffer->data + 45);
    EXPECT_EQ(d.plane[2].data, img->buffer->data + 45 + 15);
    EXPECT_EQ(d.plane[1].stride, 5u);
  }
  // A yuv420p buffer too small for its planes.
  DTBuffer shortBuffer{9 * 5 + 2 * 15 - 1, img->buffer->data};
  // Shares everything with img except the buffer record, which claims 74 bytes where 45 + 2 * 15 =
  // 75 are needed. The pixel memory still belongs to img.
  DTImage shortImage = *img;
  shortImage.buffer = &shortBuffer;
  shortImage.scanline = util_getSimpleScanline(yuv420p, 9);
  // Shows that the general image check accepts this buffer, so the refusal on the next call comes
  // from the plane layout and not from that check.
  ASSERT_TRUE(util_isValidImage(&shortImage));
  EXPECT_EQ(qvbimagescanproc_create(&shortImage, &p), QVB_E_NOT_READY);
  util_destroyImage(img);

  ASSERT_EQ(util_createImage(nullptr, 8, 8, 0, color256, &img), QVB_OK);
  EXPECT_EQ(qvbimagescanproc_create(img, &p), QVB_E_PLANAR_SAMPLING);
  EXPECT_EQ(p, nullptr);
  util_destroyImage(img);
  Target pal(argb8888, 8, 8);
  pal.desc.mode = color256;
  EXPECT_EQ(qvbbitmapscanproc_create(&pal.desc, &p), QVB_E_PLANAR_SAMPLING);
  // Planar alone is not enough: 4:2:2 is refused as a target with the same error as a palette
  // mode.
  pal.desc.mode = yuv422p;
  EXPECT_EQ(qvbbitmapscanproc_create(&pal.desc, &p), QVB_E_PLANAR_SAMPLING);
  Target bad(argb8888, 8, 8);
  // A row of 8 pixels at 4 bytes needs 32 bytes.
  bad.desc.plane[0].stride = 16;  // shorter than a row
  EXPECT_EQ(qvbbitmapscanproc_create(&bad.desc, &p), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbimagescanproc_create(nullptr, &p), QVB_E_BAD_ARG);
}

// Every creation path, and the band made on first need, under allocation
// failure: 6 each time, nothing leaked, nothing written on failure.
TEST(ImageScanTarget, AllocationFailures) {
  for (int32_t mode : {argb8888, yuv420p}) {
    for (uint32_t code : {0x221111u, 0x110000u}) {
      // Target and collector are made outside the sweep, so the allocations inside it are those of
      // the processor itself.
      Target t(mode, 30, 20);
      QvbScanline* s = nullptr;
      ASSERT_EQ(qvbscanline_createYuvPlanar(code, 30, 16, 0, &s), QVB_OK);
      qvtest::allocFailSweep([&] {
        QvbScanProc* p = nullptr;
        DRESULT r = qvbbitmapscanproc_create(&t.desc, &p);
        if (r != QVB_OK) {
          EXPECT_EQ(p, nullptr);
          return r;
        }
        uint32_t scale = 0;
        r = p->start(p->context, 30, 20, 8, code, &scale);
        // process takes part because some memory is requested on the first band and not at
        // creation. It is skipped when start fails, so the first error is the one returned.
        if (r == QVB_OK) r = p->process(p->context, s);
        // Runs whether or not start and process succeeded, so a failure halfway must leave a
        // processor that can still be destroyed.
        qvbscanproc_destroy(p);
        return r;
      });
      qvbscanline_destroy(s);
    }
  }
  DTImage* img = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 9, 5, 0, yuv420p, &img), QVB_OK);
  // Repeats the sweep for creation from an image, which has its own entry point. The image is made
  // beforehand and released after the last run.
  qvtest::allocFailSweep([&] {
    QvbScanProc* p = nullptr;
    const DRESULT r = qvbimagescanproc_create(img, &p);
    qvbscanproc_destroy(p);
    return r;
  });
  util_destroyImage(img);
}

}  // namespace
