// The size arithmetic of the one-shot loads and the high-quality decode:
// both fits into the display box, the 2592 cap and the screen it makes, the
// rotation codes, and panDelta's direction for each rotation code.
#include <gtest/gtest.h>

#include "glue/glue_fit.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_screen.h"
#include "qvb/api/duvo_session.h"
#include "qvf/base/qvberror.h"

namespace {

using namespace qv::glue;

constexpr DisplayBox kDefaultBox{320, 480};

struct FitCase {
  DTSize source;
  std::int32_t degree;
  DisplayBox box;
  DTSize turned;   // LoadImage and the stream loads
  DTSize upright;  // LoadImage2
};

TEST(GlueFit, BothFitsOverTheTable) {
  const FitCase cases[] = {
      {{640, 480}, 0, kDefaultBox, {427, 320}, {320, 240}},
      {{4000, 3000}, 0, kDefaultBox, {427, 320}, {320, 240}},
      {{4000, 3000}, 90, kDefaultBox, {320, 427}, {320, 426}},
      {{4000, 3000}, 270, kDefaultBox, {320, 427}, {320, 426}},
      {{4000, 3000}, -90, kDefaultBox, {320, 427}, {320, 426}},
      {{4000, 3000}, 180, kDefaultBox, {427, 320}, {320, 240}},
      {{4000, 3000}, 45, kDefaultBox, {427, 320}, {320, 240}},  // renders unrotated
      {{400, 300}, 90, kDefaultBox, {300, 400}, {320, 426}},    // the upright fit enlarges slightly
      {{200, 150}, 0, kDefaultBox, {200, 150}, {200, 150}},     // smaller: kept
      {{200, 150}, 90, kDefaultBox, {150, 200}, {150, 200}},
      {{480, 200}, 0, kDefaultBox, {480, 200}, {320, 133}},     // equal to the turned box's width
      {{320, 100}, 0, kDefaultBox, {320, 100}, {320, 100}},     // equal to the box's width: scale 1
      {{1, 1}, 0, kDefaultBox, {1, 1}, {1, 1}},
      {{16383, 1}, 0, kDefaultBox, {480, 1}, {320, 1}},        // a side of 0 becomes 1
      {{1, 16383}, 90, kDefaultBox, {480, 1}, {320, 1}},
      {{4000, 3000}, 0, {1080, 1920}, {1440, 1080}, {1080, 810}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source.width << "x" << c.source.height << " at " << c.degree << " in "
                                      << c.box.width << "x" << c.box.height);
    const DTSize t = fitTurnedBox(c.source, c.degree, c.box);
    EXPECT_EQ(t.width, c.turned.width);
    EXPECT_EQ(t.height, c.turned.height);
    const DTSize u = fitUprightBox(c.source, c.degree, c.box);
    EXPECT_EQ(u.width, c.upright.width);
    EXPECT_EQ(u.height, c.upright.height);
  }
}

TEST(GlueFit, HighQualityCapAndScreen) {
  struct Case {
    DTSize source;
    std::int32_t degree;
    DTSize screen;
  } cases[] = {
      {{1600, 1200}, 0, {1600, 1200}},
      {{1600, 1200}, 90, {1200, 1600}},
      {{1600, 1200}, -90, {1200, 1600}},
      {{1600, 1200}, 180, {1600, 1200}},
      {{2592, 2592}, 0, {2592, 2592}},
      {{2593, 2593}, 0, {2592, 2592}},
      {{4000, 3000}, 0, {2592, 1944}},
      {{3000, 4000}, 0, {1944, 2592}},
      {{4000, 3000}, 270, {1944, 2592}},
      {{16383, 1}, 0, {2592, 1}},
      {{1, 1}, 0, {1, 1}},
      {{4000, 3000}, 45, {0, 0}},  // refused by duvo_createScreen
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source.width << "x" << c.source.height << " at " << c.degree);
    const DTSize s = highQualityScreen(capHighQuality(c.source), c.degree);
    EXPECT_EQ(s.width, c.screen.width);
    EXPECT_EQ(s.height, c.screen.height);
  }
}

TEST(GlueFit, RotationCodes) {
  const std::pair<std::int32_t, std::int32_t> cases[] = {{0, 3},  {90, 1},   {180, 2}, {270, 0}, {45, 3},
                                                         {-90, 0}, {-270, 1}, {360, 3}, {-360, 3}};
  for (const auto& [degree, code] : cases) EXPECT_EQ(rotationCodeOf(degree), code) << degree;
}

class PanDeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(duvo_newSessionWithColor(0x808080FFu, 800, 600, &session_), QVB_OK);
    ASSERT_EQ(duvo_createScreen(session_, 400, 300, 0x1004, nullptr, &screen_), QVB_OK);
  }
  void TearDown() override {
    duvo_destroyScreen(screen_);
    duvo_destroySession(session_);
  }
  // The sign of the pan change for a drag, from the centre.
  std::pair<int, int> signs(std::int32_t dx, std::int32_t dy) {
    float x = 9, y = 9;
    EXPECT_EQ(duvo_setPan(screen_, 0.0f, 0.0f), QVB_OK);
    EXPECT_EQ(panDelta(screen_, dx, dy, &x, &y), QVB_OK);
    return {(x > 0) - (x < 0), (y > 0) - (y < 0)};
  }
  DTSession* session_ = nullptr;
  DTScreen* screen_ = nullptr;
};

TEST_F(PanDeltaTest, DirectionFollowsTheRotationCode) {
  ASSERT_EQ(duvo_setZoom(screen_, 2.0f), QVB_OK);
  struct Case {
    std::int32_t code;
    std::pair<int, int> right, down;  // drags of (+40, 0) and (0, +40)
  } cases[] = {
      {3, {1, 0}, {0, 1}},
      {2, {-1, 0}, {0, -1}},
      {1, {0, -1}, {1, 0}},  // a quarter turn: the drag moves the other axis
      {0, {0, 1}, {-1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(duvo_setScreenRotation(screen_, c.code), QVB_OK);
    EXPECT_EQ(signs(40, 0), c.right);
    EXPECT_EQ(signs(0, 40), c.down);
    const auto left = signs(-40, 0), up = signs(0, -40);
    EXPECT_EQ(left, std::make_pair(-c.right.first, -c.right.second));
    EXPECT_EQ(up, std::make_pair(-c.down.first, -c.down.second));
  }
}

TEST_F(PanDeltaTest, ClampsAtTheEdgesAndNeedsAZoom) {
  ASSERT_EQ(duvo_setZoom(screen_, 4.0f), QVB_OK);
  float x = 0, y = 0;
  ASSERT_EQ(panDelta(screen_, 100000, -100000, &x, &y), QVB_OK);
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(y, -1.0f);
  // The farthest drags the int range holds (the length of INT32_MIN has no
  // int of its own): clamped like any long drag.
  ASSERT_EQ(duvo_setPan(screen_, 0.0f, 0.0f), QVB_OK);
  ASSERT_EQ(panDelta(screen_, INT32_MIN, INT32_MIN, &x, &y), QVB_OK);
  EXPECT_EQ(x, -1.0f);
  EXPECT_EQ(y, -1.0f);
  ASSERT_EQ(panDelta(screen_, INT32_MAX, INT32_MAX, &x, &y), QVB_OK);
  EXPECT_EQ(x, 1.0f);
  EXPECT_EQ(y, 1.0f);
  // Unzoomed there is nothing to pan: the pan stays where it is.
  ASSERT_EQ(duvo_setZoom(screen_, 1.0f), QVB_OK);
  ASSERT_EQ(duvo_setPan(screen_, 0.25f, -0.5f), QVB_OK);
  float px = 0, py = 0;
  ASSERT_EQ(duvo_getPan(screen_, &px, &py), QVB_OK);
  ASSERT_EQ(panDelta(screen_, 50, 50, &x, &y), QVB_OK);
  EXPECT_EQ(x, px);
  EXPECT_EQ(y, py);
  EXPECT_EQ(panDelta(screen_, 1, 1, nullptr, &y), QVB_E_BAD_ARG);
  EXPECT_EQ(panDelta(nullptr, 1, 1, &x, &y), QVB_E_BAD_ARG);
}

}  // namespace
