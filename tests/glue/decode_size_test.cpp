// measureDecodeSize: the defaults (2592 x 1592, long side first), -1, the
// three scale types in both orientations, type 1 never enlarging, the
// preferred size handed back to the centre crop, and the refusals (a zero
// side anywhere, a side above 16,383).
#include <gtest/gtest.h>

#include "glue/decode_size.h"

namespace {

using qv::glue::DecodeSize;
using qv::glue::measureDecodeSize;
using qv::glue::MeasureResult;

// One row of the table: the source w x h, the preferred size pw x ph and the scale type go in;
// result, outW x outH and keptW x keptH must come out. The call gets the preferred size by pointer
// and may rewrite it, so a row states it twice, before and after.
struct Case {
  const char* what;
  int w, h, pw, ph, type;
  MeasureResult result;
  int outW, outH;
  int keptW, keptH;  // the preferred size after the call
};

TEST(DecodeSize, Table) {
  constexpr auto ok = MeasureResult::kOk, empty = MeasureResult::kEmpty, large = MeasureResult::kTooLarge;
  // Free sides are rounded to the nearest pixel: covering 320 x 320 from 4000 x 3000 scales by 320
  // / 3000, and 4000 becomes 426.67, so 427. Fitting 4000 x 10 into 100 x 100 scales by 1/40 and
  // leaves a height of 0.25, which rounds to 0 and is refused as empty.
  const Case cases[] = {
      {"landscape defaults", 4000, 3000, 0, 0, 0, ok, 2592, 1592, 2592, 1592},
      {"portrait defaults", 3000, 4000, 0, 0, 0, ok, 1592, 2592, 1592, 2592},
      {"defaults never above the source", 1000, 800, 0, 0, 0, ok, 1000, 800, 1000, 800},
      {"type 0 turns the preferred size", 3000, 4000, 320, 240, 0, ok, 240, 320, 240, 320},
      {"type 0 keeps a matching one", 4000, 3000, 320, 240, 0, ok, 320, 240, 320, 240},
      {"type 0 may enlarge", 100, 80, 500, 400, 0, ok, 500, 400, 500, 400},
      {"-1 is the source side", 4000, 3000, -1, -1, 0, ok, 4000, 3000, 4000, 3000},
      {"type 1 fits inside", 4000, 3000, 320, 320, 1, ok, 320, 240, 320, 320},
      {"type 1 portrait", 3000, 4000, 320, 320, 1, ok, 240, 320, 320, 320},
      {"type 1 defaults", 4000, 3000, 0, 0, 1, ok, 2123, 1592, 2592, 1592},
      {"type 1 never enlarges", 640, 480, 1000, 1000, 1, ok, 640, 480, 640, 480},
      {"type 1 one side smaller", 640, 480, 320, 1000, 1, ok, 320, 240, 320, 480},
      {"type 2 covers", 4000, 3000, 320, 320, 2, ok, 427, 320, 320, 320},
      {"type 2 portrait", 3000, 4000, 320, 240, 2, ok, 320, 427, 320, 240},
      {"type 2 enlarges to cover", 640, 480, 1280, 1280, 2, ok, 1707, 1280, 1280, 1280},
      {"type 2 exact", 4000, 3000, 320, 240, 2, ok, 320, 240, 320, 240},
      {"zero source width", 0, 100, 0, 0, 0, empty, 0, 0, 0, 0},
      {"zero source height", 100, 0, 0, 0, 1, empty, 0, 0, 0, 0},
      {"a side rounding to 0", 4000, 10, 100, 100, 1, empty, 0, 0, 100, 10},
      {"type 0 above the limit", 4000, 3000, 30000, 30000, 0, large, 0, 0, 30000, 30000},
      {"type 0 at the limit", 20000, 10000, 16383, 8000, 0, ok, 16383, 8000, 16383, 8000},
      {"type 2 above the limit", 100, 100, 16384, 200, 2, large, 0, 0, 16384, 200},
      {"type 2 from a huge preferred size", 3, 2, 2147483647, 1, 2, large, 0, 0, 2147483647, 1},
  };
  for (const Case& c : cases) {
    // The output starts at a value that no row expects, so a refusal has to write 0 x 0 itself;
    // leaving the struct untouched would fail the row.
    DecodeSize out{-7, -7};
    int pw = c.pw, ph = c.ph;
    EXPECT_EQ(measureDecodeSize(&out, c.w, c.h, &pw, &ph, c.type), c.result) << c.what;
    EXPECT_EQ(out.width, c.outW) << c.what;
    EXPECT_EQ(out.height, c.outH) << c.what;
    // The preferred size is compared only for a source with two positive sides; refusals for other
    // reasons are still checked, such as 100 x 100 kept as 100 x 10.
    if (c.w > 0 && c.h > 0) {
      EXPECT_EQ(pw, c.keptW) << c.what;
      EXPECT_EQ(ph, c.keptH) << c.what;
    }
  }
}

}  // namespace
