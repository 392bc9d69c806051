// The planar collector: geometry for every sampling (factor-4 MCUs
// included), conversions to 4:2:0 and to AYUV4444 against sample-level
// references, and the scaler driven with synthetic bands against a
// whole-picture reference reduction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "support/alloc_sweep.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Lets a unique_ptr own the collector, so it is released even when an ASSERT leaves a test early.
// unique_ptr skips the deleter for null, which is why the null call to destroy has its own check
// below.
struct CollectorDeleter {
  void operator()(QvbScanline* s) const { qvbscanline_destroy(s); }
};
using Collector = std::unique_ptr<QvbScanline, CollectorDeleter>;

// EXPECT_EQ records a failed creation but carries on, so the caller can receive an empty
// Collector. The geometry test therefore checks the pointer with ASSERT_TRUE before reading any
// field.
Collector make(uint32_t code, uint32_t w, uint32_t h, uint32_t second = 0) {
  QvbScanline* s = nullptr;
  EXPECT_EQ(qvbscanline_createYuvPlanar(code, w, h, second, &s), QVB_OK) << std::hex << code;
  return Collector(s);
}

// Coordinates count samples of component c, not picture pixels. The returned reference serves both
// to read expected values and to plant test data, and y is widened first so that the product with
// the stride is formed in size_t.
uint8_t& at(QvbScanline* s, int c, uint32_t x, uint32_t y) {
  return s->planes.plane[c].data[size_t{y} * s->planes.plane[c].stride + x];
}
// The padded size is shifted down by the component's subsampling. For 0x221111 at 100 x 16 the
// padded 112 x 16 gives 8 rows and 56 columns of chroma.
uint32_t planeRows(const QvbScanline* s, int c) { return s->paddedHeight >> s->components->vShift[c]; }
uint32_t planeCols(const QvbScanline* s, int c) { return s->paddedWidth >> s->components->hShift[c]; }

// Fills the padding as well as the picture. The 4:4:4 conversion depends on it: at width 31 the
// last chroma mean takes source columns 30 and 31, and column 31 is padding.
void randomize(QvbScanline* s, std::mt19937& rng) {
  for (uint32_t c = 0; c < s->components->count; ++c)
    for (uint32_t y = 0; y < planeRows(s, static_cast<int>(c)); ++y)
      for (uint32_t x = 0; x < planeCols(s, static_cast<int>(c)); ++x) at(s, static_cast<int>(c), x, y) = static_cast<uint8_t>(rng());
}

// ---------------------------------------------------------------------------
// Geometry

struct GeomCase {
  // The code holds one hex digit pair per component, horizontal factor first, with component 0 in
  // bits 16 to 23 and later ones below it. A fourth component sits in the top byte, so 0x22111111
  // gives 2 x 2 to component 3.
  uint32_t code, w, h;
  uint32_t count, paddedW, paddedH;
  int32_t mode;
  // Entries past count stay zero. The case with count 0 relies on this, because its expected
  // stride is still read from strides[0].
  uint32_t strides[4], rows[4];
};

TEST(ScanlineCollector, GeometryForEverySampling) {
  const GeomCase cases[] = {
      {0x221111, 100, 16, 3, 112, 16, yuv420p, {112, 56, 56}, {16, 8, 8}},
      {0x211111, 100, 16, 3, 112, 16, yuv422p, {112, 56, 56}, {16, 16, 16}},
      {0x111111, 33, 16, 3, 48, 16, yuv444p, {48, 48, 48}, {16, 16, 16}},
      {0x110000, 17, 16, 1, 32, 16, QVB_SCANLINE_MODE_OWN, {32}, {16}},
      {0x121111, 16, 16, 3, 16, 16, QVB_SCANLINE_MODE_OWN, {16, 16, 16}, {16, 8, 8}},
      // Factor 4: full-scale MCUs are 32 wide (4:1:1) or 32 tall (1x4).
      {0x411111, 40, 16, 3, 64, 16, QVB_SCANLINE_MODE_OWN, {64, 16, 16}, {16, 16, 16}},
      {0x141111, 40, 16, 3, 48, 32, QVB_SCANLINE_MODE_OWN, {48, 48, 48}, {32, 8, 8}},
      {0x421111, 8, 32, 3, 32, 32, QVB_SCANLINE_MODE_OWN, {32, 8, 8}, {32, 16, 16}},
      {0x22111111, 20, 16, 4, 32, 16, QVB_SCANLINE_MODE_OWN, {16, 16, 16, 32}, {8, 8, 8, 16}},
      {0x002211, 20, 16, 0, 32, 16, QVB_SCANLINE_MODE_OWN, {}, {}},  // component 0 without factors
  };
  for (const GeomCase& g : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << g.code);
    // The last argument 1 requests the second plane set, which the loop below compares with the
    // first at the same offsets.
    Collector s = make(g.code, g.w, g.h, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->components->count, g.count);
    EXPECT_EQ(s->components->samplingCode, g.code);
    EXPECT_EQ(s->paddedWidth, g.paddedW);
    EXPECT_EQ(s->paddedHeight, g.paddedH);
    EXPECT_EQ(s->planes.mode, g.mode);
    // The bitmap keeps the requested size while the padding shows up just in paddedWidth,
    // paddedHeight and the strides: width 100 stays 100 although the rows are 112 samples long.
    EXPECT_EQ(s->planes.width, static_cast<int32_t>(g.w));
    EXPECT_EQ(s->planes.height, static_cast<int32_t>(g.h));
    EXPECT_EQ(s->stride, g.strides[0]);
    size_t total = 0;
    for (uint32_t c = 0; c < g.count; ++c) {
      EXPECT_EQ(s->planes.plane[c].stride, g.strides[c]) << c;
      EXPECT_EQ(planeRows(s.get(), static_cast<int>(c)), g.rows[c]) << c;
      // Planes back to back in one buffer; the second set mirrors them.
      EXPECT_EQ(s->planes.plane[c].data, s->buffer + total);
      EXPECT_EQ(s->second.plane[c].data, static_cast<uint8_t*>(s->second.ownedMemory) + total);
      EXPECT_EQ(s->second.plane[c].stride, g.strides[c]);
      total += size_t{g.strides[c]} * g.rows[c];
    }
    // After the loop total is the size of the whole buffer, for example 112 * 16 + 2 * 56 * 8 =
    // 2688 bytes. A new collector must hold the neutral 128 throughout, which the grey conversion
    // later uses as chroma.
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(s->buffer[i], 128) << i;
    // A full-scale MCU row of blocks fits: every block of every component,
    // at 8 x 8 samples per block, lands inside its plane.
    for (uint32_t c = 0; c < g.count; ++c) {
      // Decodes the factors from the code itself, independently of the shifts the library stored.
      // For 0x411111 component 0 has hc = 4, so its 64 columns must be a multiple of 32. With
      // count 0 the loop does not run, so hc is never zero in the modulo.
      const uint32_t hc = (g.code >> (c == 3 ? 28 : 20 - 8 * c)) & 0xF;
      const uint32_t vc = (g.code >> (c == 3 ? 24 : 16 - 8 * c)) & 0xF;
      EXPECT_EQ(planeCols(s.get(), static_cast<int>(c)) % (8 * hc), 0u) << c;
      EXPECT_GE(planeRows(s.get(), static_cast<int>(c)), 8 * vc) << c;
    }
  }
}

TEST(ScanlineCollector, RefusesWhatItCannotHold) {
  // Starts from a non-null value so that the null check after the first refusal proves the call
  // cleared the output pointer.
  QvbScanline* s = reinterpret_cast<QvbScanline*>(1);
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x311111, 16, 16, 0, &s), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(s, nullptr);
  // The unsupported 3 is the vertical factor of component 1 here, so checking component 0 alone
  // would not be enough.
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x221311, 16, 16, 0, &s), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x521111, 16, 16, 0, &s), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x221111, 0, 16, 0, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x221111, 16, 0, 0, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x221111, 16, 16, 0, nullptr), QVB_E_BAD_ARG);
  // Rounding this width up to a multiple of 8 no longer fits in 32 bits. The expected answer is an
  // allocation error, not a bad argument and not a small wrapped size.
  EXPECT_EQ(qvbscanline_createYuvPlanar(0x111111, 0xFFFFFFFFu, 16, 0, &s), QVB_E_NO_MEMORY);
  qvbscanline_destroy(nullptr);
}

TEST(ScanlineCollector, AllocationFailures) {
  // Runs the sweep without and with the second plane set, since the latter has memory of its own
  // to release when a later step fails.
  for (uint32_t second : {0u, 1u}) {
    qvtest::allocFailSweep([&] {
      QvbScanline* s = nullptr;
      const DRESULT r = qvbscanline_createYuvPlanar(0x221111, 100, 16, second, &s);
      if (r != QVB_OK) {
        EXPECT_EQ(s, nullptr);
        // Has to leave before the scaler is made, because there is no target collector to build it
        // on.
        return r;
      }
      QvbScanlineScaler* sc = nullptr;
      const DRESULT r2 = qvbscanline_createScaler(s, 2, &sc);
      if (r2 != QVB_OK) EXPECT_EQ(sc, nullptr);
      // Runs on success and on failure alike, so sc may be null here. Both objects are released
      // before the result goes back to the sweep.
      oslmem_free(sc);
      qvbscanline_destroy(s);
      return r2;
    });
  }
}

// ---------------------------------------------------------------------------
// Conversion to 4:2:0

TEST(ScanlineConvert, SharesPlanesOfFourTwoZeroAndFourTwoTwo) {
  Collector t = make(0x221111, 50, 16);
  Collector s420 = make(0x221111, 50, 16);
  // The source comes first and the target second. Sharing means the target's plane pointers now
  // lead into the source's buffer, so they are usable only while the source exists.
  qvbscanline_convert(s420.get(), t.get());
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(t->planes.plane[c].data, s420->planes.plane[c].data);
    EXPECT_EQ(t->planes.plane[c].stride, s420->planes.plane[c].stride);
  }
  Collector s422 = make(0x211111, 50, 16);
  // Reuses the same target, so this also checks that a new conversion replaces the pointers left
  // by the previous one.
  qvbscanline_convert(s422.get(), t.get());
  EXPECT_EQ(t->planes.mode, yuv420p);
  EXPECT_EQ(t->planes.plane[0].stride, s422->planes.plane[0].stride);
  for (int c = 1; c < 3; ++c) {
    EXPECT_EQ(t->planes.plane[c].data, s422->planes.plane[c].data);
    // At width 50 the chroma stride goes from 32 to 64, so 8 target rows step over the 16 source
    // rows and the odd ones are skipped without copying a sample.
    EXPECT_EQ(t->planes.plane[c].stride, 2 * s422->planes.plane[c].stride);  // row j = source row 2j
  }
  // Grey shares plane 0; chroma comes from the target's own neutral planes.
  Collector grey = make(0x110000, 50, 16);
  qvbscanline_convert(grey.get(), t.get());
  EXPECT_EQ(t->planes.plane[0].data, grey->planes.plane[0].data);
  for (int c = 1; c < 3; ++c) {
    // The padded target is 64 x 16, so its own chroma planes start at 1024 and 1280. The
    // conversion must point back to them after the earlier calls moved the pointers away, and the
    // last sample must still hold 128.
    EXPECT_EQ(t->planes.plane[c].data, t->buffer + (c == 1 ? 64 * 16 : 64 * 16 + 32 * 8));
    EXPECT_EQ(at(t.get(), c, 31, 7), 128);
  }
}

// 4:4:4, 4:4:0 and factor-4 samplings are written into the target's own
// planes: compare every real sample with a picture-position reference.
TEST(ScanlineConvert, WrittenSamplingsAgainstReference) {
  std::mt19937 rng(7);
  for (uint32_t code : {0x111111u, 0x121111u, 0x411111u, 0x141111u, 0x421111u}) {
    for (uint32_t w : {31u, 32u, 45u}) {
      SCOPED_TRACE(testing::Message() << std::hex << code << std::dec << " w " << w);
      // A vertical factor of 4 makes an MCU 32 rows tall, so those codes get a full one. The other
      // codes use 15 rows, which makes the chroma height round up to 8.
      const uint32_t h = (code == 0x141111u || code == 0x421111u) ? 32 : 15;
      Collector s = make(code, w, h);
      Collector t = make(0x221111, w, h);
      randomize(s.get(), rng);
      qvbscanline_convert(s.get(), t.get());
      const QvbScanlineComponents* k = s->components;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const uint8_t want = code == 0x111111u ? at(s.get(), 0, x, y) : at(s.get(), 0, x >> k->hShift[0], y >> k->vShift[0]);
          ASSERT_EQ(at(t.get(), 0, x, y), want) << x << "," << y;
        }
      for (int c = 1; c < 3; ++c)
        for (uint32_t y = 0; y < (h + 1) / 2; ++y)
          for (uint32_t x = 0; x < (w + 1) / 2; ++x) {
            int want;
            if (code == 0x111111u) {
              want = (at(s.get(), c, 2 * x, 2 * y) + at(s.get(), c, 2 * x + 1, 2 * y) + at(s.get(), c, 2 * x, 2 * y + 1) +
                      at(s.get(), c, 2 * x + 1, 2 * y + 1) + 2) >> 2;
            } else {
              // The source sample covering picture position (2x, 2y).
              want = at(s.get(), c, (2 * x) >> k->hShift[c], (2 * y) >> k->vShift[c]);
            }
            ASSERT_EQ(at(t.get(), c, x, y), want) << c << ":" << x << "," << y;
          }
    }
  }
}

TEST(ScanlineConvert, AveragesFourChromaSamples) {
  Collector s = make(0x111111, 16, 16);
  Collector t = make(0x221111, 16, 16);
  // Differs from the surrounding 128 in one 2 x 2 block of component 1, at columns 2 and 3 of rows
  // 4 and 5, which maps to chroma sample (1, 2). Without the rounding term the sum 46 would give
  // 11 instead of 12.
  at(s.get(), 1, 2, 4) = 10;
  at(s.get(), 1, 3, 4) = 11;
  at(s.get(), 1, 2, 5) = 12;
  at(s.get(), 1, 3, 5) = 13;
  qvbscanline_convert(s.get(), t.get());
  EXPECT_EQ(at(t.get(), 1, 1, 2), 12);  // (46 + 2) >> 2
  EXPECT_EQ(at(t.get(), 2, 1, 2), 128);
  // An interleaved mode converts nothing.
  Collector t2 = make(0x221111, 16, 16);
  // A shallow copy that borrows the buffers of s. It is a plain stack object and must not reach
  // qvbscanline_destroy, or the same memory would be released twice.
  QvbScanline fake = *s;
  fake.planes.mode = argb8888;
  qvbscanline_convert(&fake, t2.get());
  EXPECT_EQ(t2->planes.plane[0].data, t2->buffer);
  EXPECT_EQ(at(t2.get(), 1, 1, 2), 128);
}

// ---------------------------------------------------------------------------
// AYUV4444 output

TEST(ScanlineToAyuv, EverySampling) {
  std::mt19937 rng(3);
  for (uint32_t code : {0x221111u, 0x211111u, 0x111111u, 0x110000u, 0x121111u, 0x411111u, 0x141111u, 0x11111111u}) {
    SCOPED_TRACE(testing::Message() << std::hex << code);
    // The picture is smaller than the 40 x 40 bitmap in both directions, which leaves a right and
    // a bottom margin where a write past the picture would destroy the canary.
    const uint32_t w = 37, h = code == 0x141111u ? 32 : 16;
    Collector s = make(code, w, h);
    randomize(s.get(), rng);
    DTBitmap* bm = nullptr;
    ASSERT_EQ(dtbitmap_create(40, 40, ayuv4444, &bm), QVB_OK);
    std::vector<uint8_t> canary(bm->plane[0].stride * 40u, 0xA5);
    std::memcpy(bm->plane[0].data, canary.data(), canary.size());
    qvbscanline_copyScanlineToImage_yuvp_ayuv4444(&s->planes, s->components, bm);
    const QvbScanlineComponents* k = s->components;
    for (uint32_t y = 0; y < 40; ++y)
      for (uint32_t x = 0; x < 40; ++x) {
        const uint8_t* p = bm->plane[0].data + y * bm->plane[0].stride + 4 * x;
        if (x >= w || y >= h) {
          ASSERT_EQ(p[0], 0xA5);
          continue;
        }
        // Grey has no chroma planes, so U and V must come out as 128. With four components the
        // first three serve as Y, U and V and the fourth has no effect on the output.
        const bool grey = k->count < 3;
        ASSERT_EQ(p[0], 255);
        ASSERT_EQ(p[1], at(s.get(), 0, x >> k->hShift[0], y >> k->vShift[0]));
        ASSERT_EQ(p[2], grey ? 128 : at(s.get(), 1, x >> k->hShift[1], y >> k->vShift[1]));
        ASSERT_EQ(p[3], grey ? 128 : at(s.get(), 2, x >> k->hShift[2], y >> k->vShift[2]));
      }
    dtbitmap_destroy(bm);
  }
}

// ---------------------------------------------------------------------------
// Scaler

// Reference: the picture's planes reduced as a whole, each halving the
// rounded mean of pairs (a missing partner repeats its sample), first all
// horizontal halvings, then all vertical ones.
std::vector<std::vector<uint8_t>> reduceRef(const std::vector<uint8_t>& plane, uint32_t w, uint32_t h, uint32_t f) {
  std::vector<std::vector<uint8_t>> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y].assign(plane.begin() + y * w, plane.begin() + (y + 1) * w);
  // Halves s down to 2, so factor 8 makes three passes. The order of directions matters because
  // each pass rounds up: rows {0, 1} and {0, 3} give 1 and 2, then 2, while vertical first would
  // give 0 and 2, then 1.
  for (uint32_t s = f; s > 1; s >>= 1)
    for (auto& r : rows) {
      std::vector<uint8_t> n((r.size() + 1) / 2);
      // For an odd length the last index is clamped, so the sample is averaged with itself and
      // stays unchanged: (r + r + 1) >> 1 = r.
      for (size_t j = 0; j < n.size(); ++j) n[j] = static_cast<uint8_t>((r[2 * j] + r[std::min(2 * j + 1, r.size() - 1)] + 1) >> 1);
      r = n;
    }
  for (uint32_t s = f; s > 1; s >>= 1) {
    std::vector<std::vector<uint8_t>> n((rows.size() + 1) / 2);
    for (size_t i = 0; i < n.size(); ++i) {
      const auto& a = rows[2 * i];
      const auto& b = rows[std::min(2 * i + 1, rows.size() - 1)];
      n[i].resize(a.size());
      for (size_t x = 0; x < a.size(); ++x) n[i][x] = static_cast<uint8_t>((a[x] + b[x] + 1) >> 1);
    }
    rows = n;
  }
  return rows;
}

struct ScalerCase {
  // In each case targetWidth is width divided by factor without remainder, so real target columns
  // correspond to whole groups of source columns.
  uint32_t factor, width, targetWidth;
};

TEST(ScanlineScaler, BandsAgainstWholePictureReduction) {
  const ScalerCase cases[] = {{2, 100, 50}, {4, 100, 25}, {8, 200, 25}, {16, 400, 25}, {16, 64, 4}, {32, 256, 8}};
  std::mt19937 rng(11);
  for (const ScalerCase& sc : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << sc.factor << " width " << sc.width);
    const uint32_t f = sc.factor;
    Collector src = make(0x221111, sc.width, 16);
    Collector tgt = make(0x221111, sc.targetWidth, 16);
    QvbScanlineScaler* scaler = nullptr;
    // The scaler is tied to the target collector, and its finished rows are read from there below,
    // so tgt has to outlive it.
    ASSERT_EQ(qvbscanline_createScaler(tgt.get(), f, &scaler), QVB_OK);
    EXPECT_EQ(qvbscanline_isEmpty(scaler), 1);
    // The whole picture behind f bands of 16 rows, at the source's padded size.
    const uint32_t pw = src->paddedWidth, ph = 16 * f;
    std::vector<std::vector<uint8_t>> pic(3);
    for (int c = 0; c < 3; ++c) {
      const uint32_t cw = c ? pw / 2 : pw, chh = c ? ph / 2 : ph;
      pic[c].resize(size_t{cw} * chh);
      for (auto& b : pic[c]) b = static_cast<uint8_t>(rng());
    }
    for (uint32_t band = 0; band < f; ++band) {
      for (int c = 0; c < 3; ++c) {
        const uint32_t cw = c ? pw / 2 : pw, rows = c ? 8 : 16;
        for (uint32_t y = 0; y < rows; ++y)
          std::memcpy(&at(src.get(), c, 0, y), &pic[c][(band * rows + y) * size_t{cw}], cw);
      }
      const int32_t done = qvbscanline_addScanline(scaler, src.get());
      // The call reports 1 for the band that completes the target. At factor 4 the results are 0,
      // 0, 0, 1, and the scaler counts as empty again right after the last one.
      EXPECT_EQ(done, band + 1 == f ? 1 : 0) << band;
      EXPECT_EQ(qvbscanline_isEmpty(scaler), band + 1 == f ? 1 : 0);
    }
    const uint32_t tw = sc.targetWidth;
    for (int c = 0; c < 3; ++c) {
      const uint32_t cw = c ? pw / 2 : pw, chh = c ? ph / 2 : ph;
      const auto ref = reduceRef(pic[c], cw, chh, f);
      // For an odd target width this leaves out the half-covered last chroma column: width 25
      // compares 12 columns, not 13.
      const uint32_t rows = c ? 8 : 16, cols = c ? tw / 2 : tw;
      // Chroma of bands gathered across more than two bands is a running
      // mean, within one of the pairwise tree.
      const int tol = (c && f > 16) ? 1 : 0;
      for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < cols; ++x)
          ASSERT_NEAR(at(tgt.get(), c, x, y), ref[y][x], tol) << "plane " << c << " " << x << "," << y;
    }
    oslmem_free(scaler);
  }
}

TEST(ScanlineScaler, EdgesRepeatTheLastRealColumnAndRow) {
  std::mt19937 rng(5);
  // Halving 224 columns fills all 112 padded target columns with real data, although the target's
  // picture is 100 wide. Columns 100 to 111 match column 99 only if the scaler overwrites them
  // after reducing.
  Collector src = make(0x221111, 224, 16);
  Collector tgt = make(0x221111, 100, 13);
  QvbScanlineScaler* scaler = nullptr;
  ASSERT_EQ(qvbscanline_createScaler(tgt.get(), 2, &scaler), QVB_OK);
  randomize(src.get(), rng);
  EXPECT_EQ(qvbscanline_addScanline(scaler, src.get()), 0);
  EXPECT_EQ(qvbscanline_isEmpty(scaler), 0);
  randomize(src.get(), rng);
  EXPECT_EQ(qvbscanline_addScanline(scaler, src.get()), 1);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 100; x < 112; ++x) ASSERT_EQ(at(tgt.get(), 0, x, y), at(tgt.get(), 0, 99, y)) << x << "," << y;
  for (uint32_t y = 13; y < 16; ++y)
    for (uint32_t x = 0; x < 112; ++x) ASSERT_EQ(at(tgt.get(), 0, x, y), at(tgt.get(), 0, x, 12)) << x << "," << y;
  // The 100 x 13 picture has 50 x 7 real chroma samples, so columns 50 to 55 repeat column 49 and
  // row 7 repeats row 6.
  for (int c = 1; c < 3; ++c) {
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 50; x < 56; ++x) ASSERT_EQ(at(tgt.get(), c, x, y), at(tgt.get(), c, 49, y));
    for (uint32_t x = 0; x < 56; ++x) ASSERT_EQ(at(tgt.get(), c, x, 7), at(tgt.get(), c, x, 6));
  }
  oslmem_free(scaler);
  QvbScanlineScaler* bad = nullptr;
  // The factor has to be a power of two of at least 2; a factor of 1, which reduces nothing, is
  // refused as well.
  EXPECT_EQ(qvbscanline_createScaler(tgt.get(), 3, &bad), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbscanline_createScaler(tgt.get(), 1, &bad), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbscanline_createScaler(nullptr, 2, &bad), QVB_E_BAD_ARG);
}

}  // namespace
