// Colour-mode queries against an independent transcription of the layout
// list: bits, alpha, subsampling, alias and planes of every known mode, then
// the size rules and the neutral answers for invalid and unknown modes.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvf/base/qvberror.h"

namespace {

// Plane-size rules written out from their definitions.
enum R { FULL, HALFW, HALFH, HALF, EVENW, MBL, MBC };
// Computes the expected plane size from the definitions alone, so an error in the library's rules
// cannot hide in the expectation. Halves round up before any block rounding. At 33x17, MBL gives
// 48x32, and MBC first halves to 17x9 and then rounds to 32x16.
DTSize expectRule(R r, int w, int h) {
  auto up = [](int v, int m) { return (v + m - 1) / m * m; };
  switch (r) {
    case FULL: return {w, h};
    case HALFW: return {(w + 1) / 2, h};
    case HALFH: return {w, (h + 1) / 2};
    case HALF: return {(w + 1) / 2, (h + 1) / 2};
    case EVENW: return {up(w, 2), h};
    case MBL: return {up(w, 16), up(h, 16)};
    case MBC: return {up((w + 1) / 2, 16), up((h + 1) / 2, 8)};
  }
  return {0, 0};
}

// One expected plane. An interleaved chroma plane has 16 bits per element because an element is a
// pair. Zero bits mark a slot that the table leaves out.
struct P { int mode; unsigned bits; R rule; };
// An alias of 0 means that the mode is its own alias. The bits are those per image pixel over all
// planes: 0x111F has 8 for luma and 2 for each quarter-size chroma plane, 12 in total. For sub, 1
// halves chroma both ways, 2 in width, 4 in height, 3 is full-size chroma and 0 is a mode without
// subsampling.
struct Row {
  int mode; unsigned bits; bool alpha; int sub; int alias; int n; P planes[3];
};

// n = 1 with no plane listed: the mode (its alias), its bits, full.
constexpr Row kTable[] = {
    {0x0004, 32, true, 0, 0, 1, {}},       {0x0008, 24, false, 0, 0, 1, {}},
    {0x0009, 48, false, 0, 0, 1, {}},      {0x0010, 16, false, 0, 0, 1, {}},
    {0x0011, 15, false, 0, 0, 1, {}},      {0x0020, 16, false, 0, 0, 1, {}},
    {0x0021, 16, false, 0, 0x0020, 1, {}}, {0x0022, 24, true, 0, 0, 1, {}},
    {0x0023, 16, false, 0, 0x0020, 1, {}}, {0x0024, 24, true, 0, 0, 1, {}},
    {0x0040, 32, true, 0, 0, 1, {}},       {0x0080, 24, false, 0, 0, 1, {}},
    {0x0100, 32, true, 0, 0, 1, {}},       {0x0200, 1, false, 0, 0, 1, {}},
    {0x0400, 2, false, 0, 0, 1, {}},       {0x0800, 4, false, 0, 0, 1, {}},
    {0x1000, 8, false, 0, 0, 1, {}},       {0x1001, 8, false, 0, 0, 1, {}},
    {0x1002, 16, true, 0, 0, 1, {}},       {0x1003, 16, false, 0, 0, 1, {}},
    {0x1004, 32, true, 0, 0, 1, {}},       {0x1005, 32, true, 0, 0, 1, {}},
    {0x1006, 64, true, 0, 0, 1, {}},       {0x1007, 1, false, 0, 0, 1, {}},
    {0x1008, 32, false, 0, 0, 1, {}},      {0x1100, 16, false, 0, 0, 1, {}},
    {0x1101, 15, false, 0, 0, 1, {}},      {0x1110, 16, false, 0, 0, 1, {}},
    {0x1111, 32, false, 0, 0, 1, {}},      {0x1112, 16, false, 0, 0, 1, {}},
    {0x1114, 32, true, 0, 0, 1, {}},
    {0x1118, 16, false, 2, 0, 3, {{0x2101, 8, FULL}, {0x2102, 8, HALFW}, {0x2103, 8, HALFW}}},
    {0x1119, 16, false, 2, 0, 1, {{0x1119, 16, EVENW}}},
    {0x111A, 12, false, 1, 0, 2, {{0x2101, 8, FULL}, {0x2104, 16, HALF}}},
    {0x111B, 12, false, 1, 0x111A, 2, {{0x2101, 8, FULL}, {0x2104, 16, HALF}}},
    {0x111C, 12, false, 1, 0, 2, {{0x2101, 8, FULL}, {0x2105, 16, HALF}}},
    {0x111D, 16, false, 2, 0, 2, {{0x2101, 8, FULL}, {0x2104, 16, HALFW}}},
    {0x111E, 16, false, 2, 0, 2, {{0x2101, 8, FULL}, {0x2105, 16, HALFW}}},
    {0x111F, 12, false, 1, 0, 3, {{0x2101, 8, FULL}, {0x2102, 8, HALF}, {0x2103, 8, HALF}}},
    {0x1120, 32, true, 0, 0, 1, {}},
    {0x1121, 24, false, 3, 0, 3, {{0x2101, 8, FULL}, {0x2102, 8, FULL}, {0x2103, 8, FULL}}},
    {0x1122, 16, false, 4, 0, 3, {{0x2101, 8, FULL}, {0x2102, 8, HALFH}, {0x2103, 8, HALFH}}},
    {0x1124, 12, false, 1, 0, 2, {{0x2101, 8, MBL}, {0x2104, 16, MBC}}},
    {0x1180, 16, false, 2, 0, 1, {{0x1180, 16, EVENW}}},
    {0x1400, 16, false, 0, 0, 1, {}},      {0x1401, 16, false, 0, 0x1400, 1, {}},
    {0x1800, 16, false, 0, 0, 1, {}},      {0x2000, 8, false, 0, 0, 1, {}},
    {0x2001, 24, false, 0, 0, 1, {}},      {0x2002, 32, false, 0, 0, 1, {}},
    {0x2004, 32, false, 0, 0, 1, {}},      {0x2008, 24, true, 0, 0, 1, {}},
    {0x2009, 24, true, 0, 0, 1, {}},       {0x2010, 24, true, 0, 0, 1, {}},
    {0x2020, 16, false, 0, 0, 1, {}},      {0x2040, 16, false, 0, 0, 1, {}},
    {0x2060, 16, false, 2, 0, 1, {{0x2060, 16, EVENW}}},
    {0x2080, 16, false, 2, 0, 1, {{0x2080, 16, EVENW}}},
    {0x2101, 8, false, 0, 0, 1, {}},       {0x2102, 8, false, 0, 0, 1, {}},
    {0x2103, 8, false, 0, 0, 1, {}},       {0x2104, 16, false, 0, 0, 1, {}},
    {0x2105, 16, false, 0, 0, 1, {}},      {0x4000, 8, false, 0, 0, 1, {}},
    {0x8000, 8, false, 0, 0, 1, {}},
};
// Stops the build when a row is lost or added. The same count is expected from the library in
// UnlistedValuesAreNeutral, so a new mode means changing both.
static_assert(sizeof kTable / sizeof kTable[0] == 65);

// Returns null for a mode that is not in the table, which is how the range test below tells listed
// from unlisted values.
const Row* rowOf(int mode) {
  for (const Row& r : kTable)
    if (r.mode == mode) return &r;
  return nullptr;
}

TEST(ColorModeTable, EveryKnownModeMatchesTheLayoutList) {
  for (const Row& r : kTable) {
    SCOPED_TRACE(::testing::Message() << "mode 0x" << std::hex << r.mode);
    const int alias = r.alias ? r.alias : r.mode;
    EXPECT_TRUE(util_isValidColorMode(r.mode));
    EXPECT_EQ(util_getPixelBitSize(r.mode), r.bits);
    EXPECT_EQ(!!util_isAlphaColormode(r.mode), r.alpha);
    EXPECT_EQ(util_getSubSampling(r.mode), r.sub);
    EXPECT_EQ(util_getColorModeAlias(r.mode), alias);

    DTPlaneDesc planes[4];
    // The fill proves that the slots past the plane count are written as zero, not just left
    // alone.
    std::memset(planes, 0xA5, sizeof planes);
    ASSERT_EQ(util_getPlanes(r.mode, planes), r.n);
    for (int i = 0; i < 4; ++i) {
      if (i >= r.n) {
        EXPECT_EQ(planes[i].bits, 0u);
        EXPECT_EQ(planes[i].mode, 0);
        EXPECT_EQ(planes[i].planeSize, nullptr);
        continue;
      }
      // Rows without listed planes get one full-size plane that carries the alias, not the mode
      // asked for: 0x0021 expects a plane of mode 0x0020 with 16 bits.
      const P p = r.planes[i].bits ? r.planes[i] : P{alias, r.bits, FULL};
      EXPECT_EQ(planes[i].bits, p.bits) << "plane " << i;
      EXPECT_EQ(planes[i].mode, p.mode) << "plane " << i;
      ASSERT_NE(planes[i].planeSize, nullptr);
      // The sizes cover the smallest image, an exact block, one pixel past a block (17 and 33),
      // odd heights and the largest image allowed. The last also shows that the rounding does not
      // push a full-size image over its limit.
      for (auto [w, h] : {std::pair{1, 1}, {16, 16}, {17, 9}, {33, 17}, {64, 3}, {16384, 16384}}) {
        const DTSize got = planes[i].planeSize(w, h), want = expectRule(p.rule, w, h);
        EXPECT_EQ(got.width, want.width) << "plane " << i << " at " << w << "x" << h;
        EXPECT_EQ(got.height, want.height) << "plane " << i << " at " << w << "x" << h;
      }
    }

    DTColorModeDesc d;
    ASSERT_EQ(util_getColorModeDesc(r.mode, &d), QVB_OK);
    // The description keeps the mode that was asked for and gives the alias beside it: for 0x111B
    // these are 0x111B and 0x111A.
    EXPECT_EQ(d.mode, r.mode);
    EXPECT_EQ(d.alias, alias);
    EXPECT_EQ(d.bits, r.bits);
    EXPECT_EQ(d.subsampling, r.sub);
    EXPECT_EQ(d.planeCount, static_cast<uint32_t>(r.n));
    // Compares all four slots, the unused ones and the rule pointers included, so both queries
    // must return the very same size functions.
    EXPECT_EQ(std::memcmp(d.planes, planes, sizeof planes), 0);
    EXPECT_TRUE(util_isValidColorModeDesc(&d));
  }
}

// Over the whole 16-bit range (and beyond): exactly the 65 listed modes are
// known, exactly the 14 listed ones carry alpha, and everything else answers
// the neutral values.
TEST(ColorModeTable, UnlistedValuesAreNeutral) {
  // Written out apart from the table's alpha column, so a slip in one of the two lists shows up as
  // a disagreement.
  const std::set<int> alpha = {0x0004, 0x0022, 0x0024, 0x0040, 0x0100, 0x1002, 0x1004,
                               0x1005, 0x1006, 0x1114, 0x1120, 0x2008, 0x2009, 0x2010};
  int known = 0, withAlpha = 0;
  for (int m = -2; m <= 0x10001; ++m) {
    const bool listed = rowOf(m) != nullptr;
    // A non-zero bit size is what marks a mode as known. Listed modes are counted before the skip
    // below, so the totals cover the whole range.
    known += util_getPixelBitSize(m) != 0;
    withAlpha += !!util_isAlphaColormode(m);
    EXPECT_EQ(!!util_isAlphaColormode(m), alpha.count(m) == 1) << m;
    if (listed) continue;
    EXPECT_EQ(util_getPixelBitSize(m), 0u) << m;
    // Unknown modes answer -1 because 0 is already the answer of known modes without subsampling.
    EXPECT_EQ(util_getSubSampling(m), -1) << m;
    EXPECT_EQ(util_getColorModeAlias(m), 0) << m;
    EXPECT_EQ(util_getSimpleScanline(m, 16), 0u) << m;
    EXPECT_EQ(util_calcMinimumByteSize(DTSize{16, 16}, m), 0u) << m;
  }
  EXPECT_EQ(known, 65);
  EXPECT_EQ(withAlpha, 14);
}

TEST(ColorModeTable, Validity) {
  // 0x2100 is refused although it lies between valid values, so validity is more than a range
  // check.
  for (int m : {0, 1, 0xFFFF, 0x2100, -1, 0x10000, INT32_MIN, INT32_MAX})
    EXPECT_FALSE(util_isValidColorMode(m)) << m;
  // Valid does not mean known: 2 and 0xFFFE pass here but have no bit size, so callers that need a
  // layout must check that too.
  for (int m : {2, 0x2101, 0xFFFE, 0x1234}) EXPECT_TRUE(util_isValidColorMode(m)) << m;
  EXPECT_EQ(util_getPixelBitSize(2), 0u);
  EXPECT_EQ(util_getPixelBitSize(0xFFFE), 0u);
}

TEST(ColorModeTable, DescriptionOfInvalidAndUnknownModes) {
  DTColorModeDesc d;
  // An invalid mode must leave the output exactly as it was, and the fill makes any write visible.
  std::memset(&d, 0x5A, sizeof d);
  const DTColorModeDesc before = d;
  EXPECT_EQ(util_getColorModeDesc(0x2100, &d), QVB_E_BAD_COLOR_MODE);
  EXPECT_EQ(util_getColorModeDesc(-3, &d), QVB_E_BAD_COLOR_MODE);
  EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0);
  EXPECT_EQ(util_getColorModeDesc(yuv420p, nullptr), QVB_E_BAD_ARG);

  // A valid mode without a layout succeeds with an empty description, which the validity check
  // then rejects. Success alone therefore does not promise any planes.
  ASSERT_EQ(util_getColorModeDesc(2, &d), QVB_OK);
  EXPECT_EQ(d.mode, 2);
  EXPECT_EQ(d.planeCount, 0u);
  EXPECT_EQ(d.subsampling, -1);
  EXPECT_EQ(d.alias, 0);
  EXPECT_EQ(d.bits, 0u);
  EXPECT_FALSE(util_isValidColorModeDesc(&d));  // no planes

  DTPlaneDesc planes[4];
  EXPECT_EQ(util_getPlanes(yuv420p, nullptr), 0);
  std::memset(planes, 0x77, sizeof planes);
  EXPECT_EQ(util_getPlanes(0xFFFF, planes), 0);
  EXPECT_EQ(planes[0].bits, 0x77777777u);  // invalid mode: nothing written
  // Returns 0 like the invalid mode above, but this time all four slots are cleared. The count
  // alone does not tell a caller whether the array was written.
  EXPECT_EQ(util_getPlanes(2, planes), 0);
  const DTPlaneDesc zero[4] = {};
  EXPECT_EQ(std::memcmp(planes, zero, sizeof planes), 0);
}

TEST(ColorModeTable, DescriptionChecksEachField) {
  DTColorModeDesc good;
  ASSERT_EQ(util_getColorModeDesc(yuv420p, &good), QVB_OK);
  EXPECT_FALSE(util_isValidColorModeDesc(nullptr));
  // The lambdas capture nothing, so they convert to plain function pointers. Each spoils one field
  // of a good yuv420p description, whose last counted plane has index 2.
  struct Case { const char* what; void (*spoil)(DTColorModeDesc&); };
  const Case cases[] = {
      {"mode", [](DTColorModeDesc& d) { d.mode = 0x2100; }},
      {"alias", [](DTColorModeDesc& d) { d.alias = 0; }},
      {"count 0", [](DTColorModeDesc& d) { d.planeCount = 0; }},
      {"count 5", [](DTColorModeDesc& d) { d.planeCount = 5; }},
      {"bits 0", [](DTColorModeDesc& d) { d.planes[2].bits = 0; }},
      {"bits 65", [](DTColorModeDesc& d) { d.planes[1].bits = 65; }},
      {"plane mode", [](DTColorModeDesc& d) { d.planes[0].mode = 1; }},
      {"rule", [](DTColorModeDesc& d) { d.planes[2].planeSize = nullptr; }},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so a rejection can come only from the one field just
    // spoiled.
    DTColorModeDesc d = good;
    c.spoil(d);
    EXPECT_FALSE(util_isValidColorModeDesc(&d)) << c.what;
  }
  DTColorModeDesc d = good;
  d.bits = 0;          // not checked
  d.subsampling = 99;  // not checked
  d.planes[3].bits = 0xFFFF;  // beyond the plane count: not checked
  EXPECT_TRUE(util_isValidColorModeDesc(&d));
}

TEST(ColorModeSizes, SimpleScanline) {
  struct Case { int mode, width; uint32_t bytes; };
  // Bits are rounded up to whole bytes: 3 pixels of yuv420sp are 36 bits, so 5 bytes, and
  // yuv420sp32 rounds those on to 8. The packed 4:2:2 modes first make the width even, so 5 pixels
  // count as 6 and take 12 bytes. Widths outside 1 to 16384 give 0.
  const Case cases[] = {
      {gray1, 17, 3},          {rgb15, 16, 30},         {yuv422_uy1vy2, 1, 4},
      {yuv422_uy1vy2, 5, 12},  {yuv420sp32, 3, 8},      {argb8888, 16384, 65536},
      {argb8888, 16385, 0},    {argb8888, 0, 0},        {yuv420p, 16, 24},
      {yuv420sp, 3, 5},        {yuv422_vy2uy1, 3, 8},   {yuv422_y1uy2v, 2, 4},
      {yuv422_y1y2uv, 7, 16},  {rgba16161616, 16384, 131072},
      {gray4, 3, 2},           {color16, 3, 3},         {0x2100, 16, 0},
      {2, 16, 0},              {rgb888, -1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(util_getSimpleScanline(c.mode, c.width), c.bytes)
        << "mode 0x" << std::hex << c.mode << std::dec << " width " << c.width;
}

TEST(ColorModeSizes, MinimumByteSize) {
  struct Case { int mode, w, h; uint32_t bytes; };
  // Planes are rounded one by one and then added. yuv420p at 3x3 is 9 + 4 + 4 = 17. yuv422rp with
  // one row still needs a full chroma row in each plane, 3 * 16384 = 49152. yuv420mb at 17x9 is 32
  // * 16 + 16 * 8 * 2 = 768. The largest result, 0x80000000, does not fit a signed 32-bit integer,
  // so callers must keep it unsigned.
  const Case cases[] = {
      {yuv420p, 3, 3, 17},          {yuv420sp, 17, 9, 243},      {yuv420sp32, 1, 1, 8},
      {yuv420sp32, 17, 9, 280},     {yuv422rp, 16384, 1, 49152}, {yuv420mb, 1, 1, 512},
      {yuv420mb, 17, 9, 768},       {yuv420mb, 33, 17, 2560},    {yuv422_y1uy2v, 3, 3, 24},
      {gray1, 17, 9, 27},           {argb8888, 16385, 1, 0},     {yuv420p, 16385, 1, 0},
      {argb8888, 1, 0, 0},          {2, 16, 16, 0},              {0xFFFF, 16, 16, 0},
      {rgba16161616, 16384, 16384, 0x80000000u},
      {yuv420mb, 16384, 16384, 16384u * 16384 * 3 / 2},
      {yuv444p, 5, 3, 45},          {yuv422p, 5, 3, 33},         {yvu422sp, 5, 3, 33},
  };
  for (const Case& c : cases)
    EXPECT_EQ(util_calcMinimumByteSize(DTSize{c.w, c.h}, c.mode), c.bytes)
        << "mode 0x" << std::hex << c.mode << std::dec << " " << c.w << "x" << c.h;
}

TEST(ColorModeSizes, SubSamplingFactors) {
  struct Case { int code, plane, h, v; };
  // Only planes 1 and 2 are ever reduced. Plane 0, plane indices out of range and unknown codes
  // all answer 1 by 1, so a caller can divide by the factors without checking for zero.
  const Case cases[] = {
      {1, 0, 1, 1}, {1, 1, 2, 2}, {1, 2, 2, 2}, {1, 3, 1, 1}, {2, 1, 2, 1}, {2, 3, 1, 1},
      {3, 1, 1, 1}, {4, 2, 1, 2}, {4, 0, 1, 1}, {0, 1, 1, 1}, {-1, 1, 1, 1}, {9, 1, 1, 1},
      {1, -1, 1, 1},
  };
  for (const Case& c : cases) {
    const DTSubSamplingFactor f = util_getSubSamplingFactor(c.code, c.plane);
    EXPECT_EQ(f.horizontal, c.h) << c.code << "/" << c.plane;
    EXPECT_EQ(f.vertical, c.v) << c.code << "/" << c.plane;
  }
}

TEST(ColorModeSizes, ImageDims) {
  // Both limits are inclusive, and each side is checked by itself: one bad dimension is enough to
  // refuse the pair.
  EXPECT_TRUE(util_isValidImageDims(1, 1));
  EXPECT_TRUE(util_isValidImageDims(16384, 16384));
  EXPECT_FALSE(util_isValidImageDims(0, 5));
  EXPECT_FALSE(util_isValidImageDims(5, 16385));
  EXPECT_FALSE(util_isValidImageDims(-1, 5));
}

}  // namespace
