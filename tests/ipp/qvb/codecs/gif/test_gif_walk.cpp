// The creation walk's own rules, beyond what giflib shows: graphic controls
// read by their block size, the frame cap, the signature probe, and the
// accessors' answers for frames without graphic control or out of range,
// and the decode-buffer limit on the deinterlacing copy.
#include <gtest/gtest.h>

#include <cstring>

#include "gif_test_util.h"
#include "support/alloc_sweep.h"

namespace {

TEST(GifWalk, GraphicControlsAreReadByTheirBlockSize) {
  GIF_FIXTURE(bytes, "py_gce_sizes.gif");
  gift::Opened g(bytes);
  ASSERT_EQ(g.create, QVB_OK);
  // All three frames are found: every control was skipped to its end.
  ASSERT_EQ(qvbgif_getNumberOfFrames(g.d), 3u);
  // A 6-byte control: its fields from the first 4 bytes.
  EXPECT_EQ(qvbgif_getDisposalMethod(g.d, 0), 2u);
  EXPECT_EQ(qvbgif_getTransparencyIndex(g.d, 0), 3);
  uint32_t delay = 0;
  EXPECT_EQ(qvbgif_getImageDelayTime(g.d, 0, &delay), QVB_OK);
  EXPECT_EQ(delay, 33u);
  // A 2-byte control is ignored and drops the pending one; an empty one is
  // no control either: no disposal, no transparency, the delay untouched.
  for (uint32_t i : {1u, 2u}) {
    EXPECT_EQ(qvbgif_getDisposalMethod(g.d, i), 0u);
    EXPECT_EQ(qvbgif_getTransparencyIndex(g.d, i), -1);
    delay = 77;
    EXPECT_EQ(qvbgif_getImageDelayTime(g.d, i, &delay), QVB_OK);
    EXPECT_EQ(delay, 77u);
    EXPECT_EQ(g.frame(i).decode, QVB_OK);
  }
  uint32_t total = 0;
  EXPECT_EQ(qvbgif_getTotalDelayTime(g.d, &total), QVB_OK);
  EXPECT_EQ(total, 33u);
  // Out of range.
  EXPECT_EQ(qvbgif_getImageDelayTime(g.d, 3, &delay), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbgif_getFrameWidth(g.d, 3), 0u);
  EXPECT_EQ(qvbgif_getColorMap(g.d, 3), nullptr);
  EXPECT_EQ(qvbgif_getTransparencyIndex(g.d, 3), -1);
  EXPECT_EQ(qvbgif_startLzwDecoding(g.crt, g.d, 3), QVB_E_BAD_ARG);
}

// More image descriptors than the cap: the walk stops there as at an early
// end, keeping the frames before it.
TEST(GifWalk, FrameCountIsCapped) {
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  const uint8_t frame[] = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};  // clear, 0, end
  for (uint32_t i = 0; i < QVBGIF_MAX_FRAMES + 5; ++i) f.insert(f.end(), frame, frame + sizeof frame);
  f.push_back(0x3B);
  gift::Opened g(f);
  ASSERT_EQ(g.create, QVB_OK);
  EXPECT_EQ(qvbgif_getNumberOfFrames(g.d), QVBGIF_MAX_FRAMES);
  const gift::FrameOut last = g.frame(QVBGIF_MAX_FRAMES - 1);
  EXPECT_EQ(last.decode, QVB_OK);
  EXPECT_EQ(last.indices, std::vector<uint8_t>{0});
}

// The deinterlacing copy is sized from the file's frame: above the decode
// buffer limit it is refused before anything is read or allocated.
TEST(GifWalk, DeinterlacingCopyAboveTheLimitIsRefused) {
  std::vector<uint8_t> f = {'G', 'I', 'F', '8', '9', 'a', 0x40, 0x9C, 0x30, 0x75, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  const uint8_t frame[] = {0x2C, 0, 0, 0, 0, 0x40, 0x9C, 0x30, 0x75, 0x40, 2, 2, 0x44, 0x01, 0, 0x3B};
  f.insert(f.end(), frame, frame + sizeof frame);  // 40,000 x 30,000, interlaced
  gift::Opened g(f);
  ASSERT_EQ(g.create, QVB_OK);
  ASSERT_EQ(qvbgif_getImageType(g.d, 0), 1u);
  qvtest::LeakCheck leaks;
  uint8_t few[16] = {};
  EXPECT_EQ(qvbgif_deinterlaceImage(g.d, 0, few), QVB_E_NO_MEMORY);
}

TEST(GifWalk, SignatureProbeConsumesNothing) {
  struct Case {
    const char* bytes;
    uint32_t flag;
  } cases[] = {{"GIF89a", 1}, {"GIF", 1}, {"GIX89a", 0}, {"GI", 0}, {"", 0}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.bytes, c.bytes + std::strlen(c.bytes));
    uint32_t flag = 9;
    const auto fed = qvtest::feedChunks(data, {1}, [&](DTStream* s) {
      const DRESULT r = qvbgif_checkIfGif(s, &flag);
      if (r != QVB_OK) return r;
      uint32_t at = 1;
      EXPECT_EQ(dtstream_tell(s, &at), QVB_OK);
      EXPECT_EQ(at, 0u);
      return r;
    });
    EXPECT_EQ(fed.result, QVB_OK) << c.bytes;
    EXPECT_EQ(flag, c.flag) << c.bytes;
  }
}

}  // namespace
