// The glue's configuration: the depth table and its snapshot, the display
// box in 16 bits, the cancel flags, and the logging rule of a file's mask.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "glue/glue_log.h"
#include "glue/glue_state.h"
#include "glue/natives.h"
#include "glue/quorvex_glue.h"
#include "platform/android_log.h"

namespace {

using namespace qv::glue;

// The rows run in order against process-wide state, so a refused depth is expected to show the
// values of the last accepted row: 24 follows 32 and keeps 6, 0x1004, 4, 1, while -16 follows 16
// and keeps 4, 0x21, 2, 0. Reordering rows changes what the refused ones must expect.
TEST(GlueConfig, DepthSwitchesTheFourGlobalsTogether) {
  struct Case {
    jint depth;
    bool accepted;
    int skia, duvo, pixel, flag;
  } cases[] = {
      {32, true, 6, 0x1004, 4, 1},
      {16, true, 4, 0x21, 2, 0},
      {32, true, 6, 0x1004, 4, 1},
      {24, false, 6, 0x1004, 4, 1},  // refused: nothing changes
      {0, false, 6, 0x1004, 4, 1},
      {16, true, 4, 0x21, 2, 0},
      {-16, false, 4, 0x21, 2, 0},
  };
  for (const Case& c : cases) {
    qvplatform::clearLog();
    Quorvex_setDefaultBitmapColorDepth(nullptr, nullptr, c.depth);
    EXPECT_EQ(DEFAULT_SKIA_CONFIG, c.skia) << c.depth;
    EXPECT_EQ(DEFAULT_DUVO_CONFIG, c.duvo) << c.depth;
    EXPECT_EQ(SCREEN_CACHE_ONE_PIXEL_SIZE, c.pixel) << c.depth;
    EXPECT_EQ(GENABLE_32BIT_BITMAP_CONFIG, c.flag) << c.depth;
    const DepthConfig s = depthSnapshot();
    EXPECT_EQ(s.skiaConfig, c.skia);
    EXPECT_EQ(s.duvoConfig, c.duvo);
    EXPECT_EQ(s.pixelBytes, c.pixel);
    EXPECT_EQ(s.is32Bit, c.flag == 1);
    const auto log = qvplatform::logRecords();
    if (c.accepted) {
      EXPECT_TRUE(log.empty());
    } else {
      // Fatal on purpose, since log[0] is read next.
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].priority, 3);
      EXPECT_EQ(log[0].tag, "QuorvexLib");
      EXPECT_EQ(log[0].text, "[QuorvexIter] set color mode failed. Not support " + std::to_string(c.depth));
    }
  }
}

// Each side is cut to a signed 16-bit value before it is judged: 40000 becomes 40000 - 65536 =
// -25536 and is unusable, while 65543 wraps to 7 and passes. A box is usable only when both stored
// sides are above zero.
TEST(GlueConfig, DisplayBoxKeepsTheLow16BitsSigned) {
  struct Case {
    jint w, h;
    int bw, bh;
    bool usable;
  } cases[] = {
      {320, 480, 320, 480, true},    {40000, 480, -25536, 480, false}, {0, 480, 0, 480, false},
      {800, -5, 800, -5, false},     {65536 + 7, 1, 7, 1, true},       {32767, 32767, 32767, 32767, true},
      {65535, 65536, -1, 0, false},
  };
  for (const Case& c : cases) {
    Quorvex_OnConfigChange(nullptr, nullptr, c.w, c.h);
    const DisplayBox b = displayBox();
    EXPECT_EQ(b.width, c.bw) << c.w;
    EXPECT_EQ(b.height, c.bh) << c.h;
    EXPECT_EQ(displayBoxUsable(b), c.usable) << c.w << "x" << c.h;
  }
  Quorvex_Reset(nullptr, nullptr, 12345);
  // Relies on the last row above, whose height 65536 was stored as 0.
  EXPECT_EQ(displayBox().height, 0) << "Reset changes nothing";
  // The box outlives this test, so a usable one is put back.
  Quorvex_OnConfigChange(nullptr, nullptr, 320, 480);
}

TEST(GlueConfig, CancelFlagsAreConsumedByOnePoll) {
  struct Case {
    void (*abort)(JNIEnv*, jobject);
    CancelFlag flag;
  } cases[] = {
      {Quorvex_AbortLoadImage, CancelFlag::kLoadImage},
      {Quorvex_AbortHQDecode, CancelFlag::kDecodeHQ},
      {Quorvex_AbortHQDecodeStream, CancelFlag::kDecodeHQStream},
  };
  for (const Case& c : cases) {
    // Also proves that nothing run earlier, including the previous row, left this flag set.
    EXPECT_FALSE(consumeCancel(c.flag));
    c.abort(nullptr, nullptr);
    // The other flags are polled while this one is still pending, so an abort that raised the
    // wrong flag, or several, shows here.
    for (const Case& other : cases)
      if (other.flag != c.flag) EXPECT_FALSE(consumeCancel(other.flag)) << "flags are separate";
    EXPECT_TRUE(consumeCancel(c.flag));
    EXPECT_FALSE(consumeCancel(c.flag)) << "consumed";
    // Raised again so that clearCancel has a pending request to drop without a poll.
    c.abort(nullptr, nullptr);
    clearCancel(c.flag);
    EXPECT_FALSE(consumeCancel(c.flag));
  }
}

// Release may come twice in a row, and the mutex must still lock and unlock afterwards.
TEST(GlueConfig, WorkMutexSurvivesRelease) {
  Quorvex_nativeRelease(nullptr, nullptr);
  Quorvex_nativeRelease(nullptr, nullptr);
  ASSERT_EQ(pthread_mutex_lock(&workMutex()), 0);
  ASSERT_EQ(pthread_mutex_unlock(&workMutex()), 0);
}

// A fresh file mask asks the initialiser once, with its own address, and
// then lets through exactly the levels whose bits the initialiser set.
TEST(GlueLog, MaskedLevelsAndOneInitialisationPerFile) {
  // The bits are 2 debug, 4 info, 8 warn and 16 error, so 0x94 (0x80 + 0x10 + 0x04) lets info and
  // error through.
  struct Case {
    const char* mask;
    bool debug, info, warn, error;
  } cases[] = {
      {"0", false, false, false, false}, {"0x1E", true, true, true, true}, {"2", true, false, false, false},
      {"0x4", false, true, false, false}, {"8", false, false, true, false}, {"16", false, false, false, true},
      {"0x94", false, true, false, true},  // the stand-in clears 0x80 itself
  };
  for (const Case& c : cases) {
    setenv("QV_LOG_MASK", c.mask, 1);
    // Empties the initialiser records too; the count of one below depends on it.
    qvplatform::clearLog();
    // A new mask for each row, because one already initialised would keep the earlier row's
    // levels.
    LogMask mask;
    for (int round = 0; round < 2; ++round) {
      logMasked(mask, kTagLib, kLogDebug, "d");
      logMasked(mask, kTagLib, kLogInfo, "i");
      logMasked(mask, nullptr, kLogWarn, "w");
      logMasked(mask, kTagLib, kLogError, "e%d", 6);
    }
    const auto inits = qvplatform::maskInitRecords();
    // Holds for mask "0" as well: a result with no level set still counts as initialised, so the
    // second round must not ask again.
    ASSERT_EQ(inits.size(), 1u) << c.mask;
    EXPECT_EQ(inits[0].mask, &mask.bits);
    EXPECT_EQ(inits[0].tag, "QuorvexLib");
    std::string seen;
    for (const auto& r : qvplatform::logRecords()) {
      seen += r.text;
      if (r.text == "w") EXPECT_FALSE(r.hasTag) << "a null tag stays null";
    }
    const std::string once = std::string(c.debug ? "d" : "") + (c.info ? "i" : "") + (c.warn ? "w" : "") + (c.error ? "e6" : "");
    // Both rounds must log the same levels in call order; 0x94 gives "ie6ie6".
    EXPECT_EQ(seen, once + once) << c.mask;
  }
  unsetenv("QV_LOG_MASK");
  qvplatform::clearLog();
  logUnmasked(kTagIter, kLogDebug, "x%s", "y");
  ASSERT_EQ(qvplatform::logRecords().size(), 1u);
  EXPECT_TRUE(qvplatform::maskInitRecords().empty()) << "unmasked messages ask no mask";
}

}  // namespace
