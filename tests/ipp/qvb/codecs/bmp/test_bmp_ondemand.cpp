// The on-demand path of 24-bit pictures (prefetch off): every region read
// from the stream equals the region cut from the whole decoded picture, at
// factors 1 to 8, odd widths, both orientations, rectangles clipped at every
// edge, over a buffer stream and the starving stream, and on a file that
// ends right after the last pixel of its last row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp_test_util.h"

namespace {

using bmpt::Bytes;
using bmpt::Feed;

// (H - 1) divisible by every factor 1..8, so that the sampled rows of the
// stored order and of the display order are the same rows.
constexpr std::int32_t kTallHeight = 841;

Bytes picture24(std::int32_t w, std::int32_t h, bool topDown) {
  bmpt::BmpSpec s;
  s.width = w, s.height = topDown ? -h : h;
  const std::size_t row = (std::size_t(w) * 3 + 3) & ~std::size_t(3);
  s.pixels.resize(row * std::size_t(h));
  std::uint32_t x = 12345;
  for (auto& b : s.pixels) b = std::uint8_t((x = x * 1103515245u + 12345u) >> 23);
  return bmpt::makeBmp(s);
}

// A region through the on-demand path, the rectangle given in display
// coordinates and turned to stored ones as the adapter does (ceil sizes).
Bytes onDemand(const Bytes& file, DTRect display, std::uint32_t f, Feed feed, DRESULT* result) {
  bmpt::Opened o;
  Bytes out(std::size_t(display.width) * display.height * 4, 0xEE);
  bool created = false, decoded = false;
  const auto run = bmpt::drive(file, feed, [&](DTStream* s) -> DRESULT {
    if (!created) {
      DRESULT r = qvbbmp_createDecoder(o.crt, s, &o.d);
      if (r != QVB_OK) return r;
      created = true;
      EXPECT_EQ(qvbbmp_setPrefetchFlag(o.d, 0), QVB_OK);
    }
    if (!decoded) {
      DRESULT r = qvbbmp_decodeImage(o.crt, o.d);  // reads nothing
      if (r != QVB_OK) return r;
      decoded = true;
      EXPECT_EQ(o.d->image, nullptr);
    }
    DTRect stored = display;
    if (!o.d->topDown) {
      const std::int32_t H = (o.d->height + std::int32_t(f) - 1) / std::int32_t(f);
      stored.y = H - display.y - display.height;
    }
    return qvbbmp_decodeRegionScaledClipped(o.crt, o.d, &stored, f, out.data());
  });
  EXPECT_FALSE(run.stalled);
  *result = run.result;
  return out;
}

Bytes prefetched(const Bytes& file, DTRect rect, std::uint32_t f) {
  bmpt::Opened o(file, true);
  EXPECT_EQ(o.result, QVB_OK);
  Bytes out(std::size_t(rect.width) * rect.height * 4, 0xEE);
  EXPECT_EQ(qvbbmp_getRegionScaled(o.d, &rect, f, QVBBMP_OUT_ARGB8888, out.data(), rect.width * 4), QVB_OK);
  return out;
}

TEST(BmpOnDemand, RegionsEqualTheDecodedPictureAtEveryFactor) {
  for (bool topDown : {false, true}) {
    for (std::int32_t w : {1, 13, 65}) {
      const Bytes file = picture24(w, kTallHeight, topDown);
      for (std::uint32_t f = 1; f <= 8; ++f) {
        const std::int32_t W = (w + std::int32_t(f) - 1) / std::int32_t(f);
        const std::int32_t H = (kTallHeight + std::int32_t(f) - 1) / std::int32_t(f);
        const std::vector<DTRect> rects = {
            {0, 0, W, H},                             // everything
            {W / 3, H / 3, (W + 1) / 2, 5},           // inside
            {W - 1, H - 3, 4, 6},                     // past the right and bottom edges
            {-2, -1, 3, 4},                           // past the left and top edges
            {0, H - 1, W, 1},                         // the last display row
            {0, 0, W, 1},                             // the first
        };
        for (const DTRect& r : rects) {
          SCOPED_TRACE((topDown ? "top-down" : "bottom-up") + std::string(" width ") + std::to_string(w) +
                       " factor " + std::to_string(f) + " rect " + std::to_string(r.x) + "," + std::to_string(r.y) +
                       " " + std::to_string(r.width) + "x" + std::to_string(r.height));
          DRESULT res = 0;
          const Bytes got = onDemand(file, r, f, Feed::kBuffer, &res);
          EXPECT_EQ(res, QVB_OK);
          EXPECT_EQ(got, prefetched(file, r, f));
        }
      }
    }
  }
}

TEST(BmpOnDemand, StarvingStreamGivesTheSameRegions) {
  const Bytes file = picture24(13, kTallHeight, false);
  for (std::uint32_t f : {1u, 3u, 8u}) {
    const DTRect r = {1, 2, 9, 7};
    DRESULT a = 0, b = 0;
    const Bytes whole = onDemand(file, r, f, Feed::kBuffer, &a);
    EXPECT_EQ(onDemand(file, r, f, Feed::kStarve1, &b), whole);
    EXPECT_EQ(a, QVB_OK);
    EXPECT_EQ(b, QVB_OK);
  }
}

TEST(BmpOnDemand, FileEndingRightAfterTheLastPixel) {
  // Width 13: rows of 39 pixel bytes and one padding byte; the file drops
  // the padding of its last stored row. The factors sample the last column.
  for (bool topDown : {false, true}) {
    Bytes file = picture24(13, kTallHeight, topDown);
    file.pop_back();
    bmpt::put32(file, 2, std::uint32_t(file.size()));
    for (std::uint32_t f : {1u, 2u, 3u, 4u, 6u}) {
      SCOPED_TRACE(std::string(topDown ? "top-down" : "bottom-up") + " factor " + std::to_string(f));
      const std::int32_t W = (13 + std::int32_t(f) - 1) / std::int32_t(f);
      const std::int32_t H = (kTallHeight + std::int32_t(f) - 1) / std::int32_t(f);
      const DTRect r = {0, 0, W, H};
      DRESULT res = 0;
      const Bytes got = onDemand(file, r, f, Feed::kBuffer, &res);
      EXPECT_EQ(res, QVB_OK);
      EXPECT_EQ(got, prefetched(picture24(13, kTallHeight, topDown), r, f));
    }
  }
}

TEST(BmpOnDemand, CutFileGivesEndOfDataAndTheRowsBefore) {
  Bytes file = picture24(5, 9, true);
  file.resize(file.size() - 10);  // the last row is cut: 6 of its 16 bytes are there
  DRESULT res = 0;
  const DTRect r = {0, 0, 5, 9};
  const Bytes got = onDemand(file, r, 1, Feed::kBuffer, &res);
  EXPECT_EQ(res, QVB_E_UNEXPECTED_END);
  const Bytes full = prefetched(picture24(5, 9, true), r, 1);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8 * 5 * 4), Bytes(full.begin(), full.begin() + 8 * 5 * 4));
}

}  // namespace
