// Image channel sets: the channel checks of createFromImages, the channel
// view (field order, index bounds), and that sets over caller memory never
// touch that memory, while failures leave the out-parameter alone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qvb/base/dtimage/dtimagechannels.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"

namespace {

// Tests sets of image channels, either allocated by the library or laid over memory the caller
// keeps. The fixture here builds three planes with matching descriptors; tests pass them to
// dtimagechannels_createFromImages intact or with one field spoiled, then read the set back
// through the query calls. Descriptors are compared with their data pointers included, which shows
// that a set refers to the caller's planes instead of copying them. Every set that was created is
// destroyed by the test, while the pixel memory stays with the vectors.
struct Yuv420 {
  std::vector<uint8_t> y, u, v;
  // The data pointers lead into the vectors above, so a copied Yuv420 would still describe the
  // planes of the original.
  DTImageChannel ch[3];
  Yuv420(int w, int h, int mode = yuv420p) {
    // Chroma sizes round up: 15x9 gives 8x5 for yuv420p, while other modes keep the full height,
    // so 8x9 for yuv422p. Strides are then rounded up to 4, so luma gets 16 and chroma 8.
    const int cw = (w + 1) / 2, chh = mode == yuv420p ? (h + 1) / 2 : h;
    const uint32_t ys = (w + 3) & ~3, cs = (cw + 3) & ~3;
    y.assign(ys * h, 1);
    u.assign(cs * chh, 2);
    v.assign(cs * chh, 3);
    ch[0] = {plane_y, w, h, ys, y.data()};
    ch[1] = {plane_u, cw, chh, cs, u.data()};
    ch[2] = {plane_v, cw, chh, cs, v.data()};
  }
};

TEST(ImageChannels, PlanarSetOverCallerMemory) {
  qvtest::LeakCheck leaks;
  for (int mode : {yuv420p, yuv422p}) {
    Yuv420 p(15, 9, mode);
    DTImageChannels* set = nullptr;
    ASSERT_EQ(dtimagechannels_createFromImages(15, 9, mode, p.ch, &set), QVB_OK);
    EXPECT_EQ(dtimagechannels_getNumChannels(set), 3);
    DTSize dims{};
    ASSERT_EQ(dtimagechannels_getDims(set, &dims), QVB_OK);
    EXPECT_EQ(dims.width, 15);
    EXPECT_EQ(dims.height, 9);
    int32_t m = 0;
    ASSERT_EQ(dtimagechannels_getColorMode(set, &m), QVB_OK);
    EXPECT_EQ(m, mode);
    for (int i = 0; i < 3; ++i) {
      DTImageChannel c{};
      ASSERT_EQ(dtimagechannels_getChannel(set, i, &c), QVB_OK);
      // A bytewise comparison covers every field at once, including the data pointer.
      EXPECT_EQ(std::memcmp(&c, &p.ch[i], sizeof c), 0) << "channel " << i;
    }
    DTImageChannel c;
    // Filled with a nonzero pattern first, so that zeros found afterwards can only have been
    // written by the call.
    std::memset(&c, 0xEE, sizeof c);
    ASSERT_EQ(dtimagechannels_getChannel(set, 3, &c), QVB_OK);  // beyond the count: zero
    const DTImageChannel zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
    dtimagechannels_destroy(set);
    // The channel memory is intact (and, under ASan, still addressable).
    for (uint8_t b : p.y) ASSERT_EQ(b, 1);
    // Runs after the destroy on purpose: had the set freed the planes, these reads would touch
    // released memory.
    for (uint8_t b : p.v) ASSERT_EQ(b, 3);
  }
  dtimagechannels_destroy(nullptr);
}

TEST(ImageChannels, ChannelMismatchesAreRefused) {
  qvtest::LeakCheck leaks;
  struct Case { const char* what; void (*spoil)(Yuv420&); };
  // Each row breaks one field of a valid 15x9 set. Luma stride 15 is long enough but odd, and 14
  // is even but too short, so the two rows test separate rules. Chroma stride 6 is below the
  // chroma width of 8.
  const Case cases[] = {
      {"chroma width", [](Yuv420& p) { p.ch[1].width = 7; }},
      {"chroma height", [](Yuv420& p) { p.ch[2].height = 4; }},
      {"luma width", [](Yuv420& p) { p.ch[0].width = 16; }},
      {"luma stride 15", [](Yuv420& p) { p.ch[0].stride = 15; }},
      {"luma stride 14", [](Yuv420& p) { p.ch[0].stride = 14; }},
      {"chroma stride 6", [](Yuv420& p) { p.ch[1].stride = 6; }},
      {"mode", [](Yuv420& p) { p.ch[2].mode = plane_u; }},
      {"data", [](Yuv420& p) { p.ch[1].data = nullptr; }},
  };
  for (const Case& c : cases) {
    Yuv420 p(15, 9);
    c.spoil(p);
    DTImageChannels* set = reinterpret_cast<DTImageChannels*>(0x20);
    EXPECT_EQ(dtimagechannels_createFromImages(15, 9, yuv420p, p.ch, &set), QVB_E_BAD_ARG) << c.what;
  }
  Yuv420 ok(15, 9);
  // 18 is not a multiple of 4, so the rounding used by the fixture is not a requirement.
  ok.ch[0].stride = 18;  // larger, even: fine
  DTImageChannels* set = nullptr;
  ASSERT_EQ(dtimagechannels_createFromImages(15, 9, yuv420p, ok.ch, &set), QVB_OK);
  dtimagechannels_destroy(set);
}

TEST(ImageChannels, PackedStridesAndModes) {
  qvtest::LeakCheck leaks;
  std::vector<uint8_t> px(64 * 4);
  struct Case { int mode; uint32_t stride; DRESULT r; };
  // For 10 pixels rgb565 needs 20 bytes, so 19 is too short and 21 fails only for being odd.
  // rgba8888 accepts 42, which is even but not a whole number of 4-byte pixels. bgr565 is refused
  // at the very stride that rgb565 accepts, so there the mode decides.
  const Case cases[] = {
      {rgb565, 20, QVB_OK},           {rgb565, 19, QVB_E_BAD_ARG},   {rgb565, 21, QVB_E_BAD_ARG},
      {argb8888, 40, QVB_OK},         {argb8888, 38, QVB_E_BAD_ARG}, {bgra8888, 40, QVB_OK},
      {ayuv4444, 44, QVB_OK},         {rgba8888, 42, QVB_OK},        {bgr565, 20, QVB_E_BAD_ARG},
      {rgb565fd, 20, QVB_E_BAD_ARG},  {gray8, 20, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases) {
    const DTImageChannel ch{c.mode, 10, 3, c.stride, px.data()};
    DTImageChannels* set = nullptr;
    EXPECT_EQ(dtimagechannels_createFromImages(10, 3, c.mode, &ch, &set), c.r)
        << c.mode << " stride " << c.stride;
    // Refused rows have no set to query or destroy.
    if (c.r != QVB_OK) continue;
    EXPECT_EQ(dtimagechannels_getNumChannels(set), 1);
    DTImageChannel got{};
    ASSERT_EQ(dtimagechannels_getChannel(set, 0, &got), QVB_OK);
    EXPECT_EQ(got.mode, c.mode);
    EXPECT_EQ(got.stride, c.stride);
    EXPECT_EQ(got.data, px.data());
    std::memset(&got, 0x11, sizeof got);
    // Index 1 is past the single channel but still within the accepted index range, so the call
    // succeeds and clears the output.
    ASSERT_EQ(dtimagechannels_getChannel(set, 1, &got), QVB_OK);
    EXPECT_EQ(got.data, nullptr);
    EXPECT_EQ(got.width, 0);
    dtimagechannels_destroy(set);
  }
  // Modes are refused before the channels are looked at.
  DTImageChannels* set = nullptr;
  EXPECT_EQ(dtimagechannels_createFromImages(10, 3, bgr565, nullptr, &set), QVB_E_BAD_ARG);
  // With an accepted mode, the null channel array itself is what gets refused.
  EXPECT_EQ(dtimagechannels_createFromImages(10, 3, rgb565, nullptr, &set), QVB_E_BAD_ARG);
}

TEST(ImageChannels, QueryArguments) {
  qvtest::LeakCheck leaks;
  DTImageChannels* set = nullptr;
  ASSERT_EQ(dtimagechannels_create(8, 8, argb8888, &set), QVB_OK);
  DTImageChannel c{};
  // The upper bound is fixed and does not follow the channel count: this set has one channel, yet
  // indexes up to 3 are answered with QVB_OK elsewhere in these tests and only 4 is an error. The
  // negative values guard against a check of the upper bound alone.
  for (int i : {4, -1, INT32_MIN}) EXPECT_EQ(dtimagechannels_getChannel(set, i, &c), QVB_E_BAD_ARG) << i;
  EXPECT_EQ(dtimagechannels_getChannel(set, 0, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimagechannels_getChannel(nullptr, 0, &c), QVB_E_BAD_ARG);
  DTSize d;
  int32_t m;
  EXPECT_EQ(dtimagechannels_getDims(nullptr, &d), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimagechannels_getDims(set, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimagechannels_getColorMode(nullptr, &m), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimagechannels_getColorMode(set, nullptr), QVB_E_BAD_ARG);
  // This query returns the count itself and has no result code, so a null set reads as 0 channels.
  EXPECT_EQ(dtimagechannels_getNumChannels(nullptr), 0);
  dtimagechannels_destroy(set);
}

TEST(ImageChannels, FailedCreationLeavesOutAlone) {
  DTImageChannels* const sentinel = reinterpret_cast<DTImageChannels*>(0x30);
  DTImageChannels* set = sentinel;
  EXPECT_EQ(dtimagechannels_create(8, 8, 0x2100, &set), QVB_E_BAD_COLOR_MODE);
  EXPECT_EQ(dtimagechannels_create(0, 8, argb8888, &set), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimagechannels_create(8, 8, argb8888, nullptr), QVB_E_BAD_ARG);
  // One comparison covers both failed calls that received &set. Unlike util_createImage, which
  // nulls its out-pointer on some failures, these leave it as it was.
  EXPECT_EQ(set, sentinel);
  qvtest::allocFailSweep([&] {
    // Reset on every run, because a successful run overwrites it.
    DTImageChannels* s = sentinel;
    const DRESULT r = dtimagechannels_create(9, 7, yuv420p, &s);
    if (r != QVB_OK) {
      EXPECT_EQ(s, sentinel);
      return r;
    }
    dtimagechannels_destroy(s);
    return r;
  });
  qvtest::allocFailSweep([&] {
    Yuv420 p(6, 4);
    DTImageChannels* s = nullptr;
    const DRESULT r = dtimagechannels_createFromImages(6, 4, yuv420p, p.ch, &s);
    // Called for both outcomes: after a failure s is still null, which the destroy function
    // accepts.
    dtimagechannels_destroy(s);
    return r;
  });
}

}  // namespace
