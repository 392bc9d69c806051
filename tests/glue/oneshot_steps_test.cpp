// The shared steps of the one-shot operations without a JVM (so also on
// armhf): opening from a path and from memory, the Kivo fall-back, the
// cancel polls of the opening and of the render loop (a request made at a
// stopping point ends them with 31 and is consumed), the checked screen
// buffer, the row copy, and an allocation sweep over the whole sequence.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "glue/glue_fit.h"
#include "glue/glue_oneshot.h"
#include "glue/java_input.h"
#include "platform/android_log.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

namespace {

using namespace qv::glue;

LogMask g_testMask;
const DepthConfig kDepth32{32, 6, 0x1004, 4, true};
const DepthConfig kDepth16{16, 4, 0x21, 2, false};

// The sequence of a one-shot load up to the rendered screen.
DRESULT loadSteps(Image* image, const std::string& path, const DepthConfig& depth, const CancelFlag* flag) {
  DRESULT r = openFromPath(path.c_str(), image, kLoadOpenMessages, g_testMask, flag);
  if (r != QVB_OK) return r;
  DTSize size{};
  if ((r = duvo_getSourceImageSize(image->session, &size)) != QVB_OK) return r;
  const DTSize fit = fitTurnedBox(size, 0, {320, 480});
  if ((r = createScreenInto(image, fit.width, fit.height, depth)) != QVB_OK) return r;
  if (!flag) {  // rendered in one call, as LoadImage2 does
    r = duvo_renderScreen(image->screen, nullptr);
    return r == QVB_OK ? QVB_DONE : r;
  }
  DTIterator* it = nullptr;
  if ((r = duvo_renderScreen(image->screen, &it)) != QVB_OK) return r;
  return runIterator(it, *flag);
}

CancelFlag g_cancelAt = CancelFlag::kLoadImage;
StopPoint g_point = StopPoint::kOpened;
int g_visits = 0;
void requestAtPoint(StopPoint p) {
  if (p == g_point && ++g_visits == 1) requestCancel(g_cancelAt);
}

struct HookGuard {
  ~HookGuard() {
    setStopHook(nullptr);
    clearCancel(CancelFlag::kLoadImage);
    clearCancel(CancelFlag::kDecodeHQ);
  }
};

TEST(OneShotSteps, RendersAndCopiesRowsIntoABitmap) {
  for (const DepthConfig& depth : {kDepth32, kDepth16}) {
    Image* image = newImage();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(loadSteps(image, qvtest::fixturePath("rob17_420.jpg"), depth, nullptr), QVB_DONE);
    EXPECT_EQ(image->type, 1);
    DTImage shown{};
    ASSERT_EQ(duvo_getScreenImage(image->screen, &shown), QVB_OK);
    EXPECT_EQ(image->buffer.size, static_cast<std::uint32_t>(shown.width) * shown.height * depth.pixelBytes);
    SkBitmap* bm = newSkiaBitmap(depth, shown.width, shown.height);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(bm->config(), depth.skiaConfig);
    copyRows(bm, image->buffer.data, shown.scanline, shown.height);
    EXPECT_EQ(std::memcmp(bm->getPixels(), image->buffer.data, image->buffer.size), 0);
    delete bm;
    deleteImage(image);
  }
}

TEST(OneShotSteps, RowCopyTakesTheSmallerRowOfBothSides) {
  SkBitmap bm;
  bm.setConfig(SkBitmap::kARGB8888Config, 3, 2, 16);  // 12 bytes of pixels in 16-byte rows
  ASSERT_TRUE(bm.allocPixels());
  std::memset(bm.getPixels(), 0xEE, bm.getSize());
  std::uint8_t wide[2 * 20];
  for (int i = 0; i < 40; ++i) wide[i] = static_cast<std::uint8_t>(i);
  copyRows(&bm, wide, 20, 5);  // more rows asked than the bitmap has: its height holds
  const auto* p = static_cast<const std::uint8_t*>(bm.getPixels());
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[15], 15);  // a source row wider than the bitmap's: rowBytes bytes
  EXPECT_EQ(p[16], 20);
  std::memset(bm.getPixels(), 0xEE, bm.getSize());
  copyRows(&bm, wide, 8, 2);  // a narrower source row: its stride, the rest untouched
  EXPECT_EQ(p[7], 7);
  EXPECT_EQ(p[8], 0xEE);
  EXPECT_EQ(p[16], 8);
}

TEST(OneShotSteps, ARequestAtAStoppingPointCancelsWith31AndIsConsumed) {
  HookGuard guard;
  const std::string path = qvtest::fixturePath("rob17_420.jpg");
  for (StopPoint point : {StopPoint::kOpened, StopPoint::kRenderStep}) {
    for (CancelFlag flag : {CancelFlag::kLoadImage, CancelFlag::kDecodeHQ}) {
      g_cancelAt = flag;
      g_point = point;
      g_visits = 0;
      setStopHook(&requestAtPoint);
      const auto live = qv::testhook::liveBlocks();
      Image* image = newImage();
      EXPECT_EQ(loadSteps(image, path, kDepth32, &flag), QVB_E_RENDER_UNFINISHED) << static_cast<int>(point);
      EXPECT_FALSE(consumeCancel(flag)) << "the request was not consumed";
      deleteImage(image);
      EXPECT_EQ(qv::testhook::liveBlocks(), live);
    }
  }
  // An operation that polls no flag (LoadImage2) is not stopped, and the
  // request stays for the operation it was meant for.
  g_cancelAt = CancelFlag::kLoadImage;
  g_point = StopPoint::kOpened;
  g_visits = 0;
  Image* image = newImage();
  EXPECT_EQ(loadSteps(image, path, kDepth32, nullptr), QVB_DONE);
  EXPECT_TRUE(consumeCancel(CancelFlag::kLoadImage));
  deleteImage(image);
}

TEST(OneShotSteps, AKivoObjectThatDoesNotFitFallsBackToThePicture) {
  qvplatform::clearLog();
  Image* image = newImage();
  ASSERT_EQ(openFromPath(qvtest::fixturePath("kivo_two.jpg").c_str(), image, kLoadOpenMessages, g_testMask, nullptr),
            QVB_OK);
  EXPECT_NE(image->session, nullptr);
  bool loadKivo = false, fellBack = false;
  for (const auto& rec : qvplatform::logRecords()) {
    loadKivo |= rec.text == "Quorvex_LoadImage: load KIVO\n";
    fellBack |= rec.text.rfind("Quorvex_LoadImage:  duvo_kivoNewSessionWithFile", 0) == 0;
  }
  EXPECT_TRUE(loadKivo);
  EXPECT_TRUE(fellBack);
  EXPECT_NE(image->kivo, nullptr) << "the object stays in the record";
  deleteImage(image);
}

TEST(OneShotSteps, OpeningFromMemoryMatchesTheFileAndBadInputGivesACode) {
  const auto bytes = qvtest::readFile(qvtest::fixturePath("sess.png"));
  const std::string path = qvtest::scratchPath("oneshot_steps.png");
  qvtest::writeFile(path, bytes);
  JavaInput input;
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(input.readFd(fd), QVB_OK);
  ::close(fd);
  DTBuffer* buffer = nullptr;
  ASSERT_EQ(input.makeBuffer(&buffer), QVB_OK);
  Image* fromMemory = newImage();
  Image* fromFile = newImage();
  ASSERT_EQ(openFromMemory(buffer, fromMemory, kLoadOpenMessages, g_testMask, nullptr), QVB_OK);
  ASSERT_EQ(openFromPath(path.c_str(), fromFile, kLoadOpenMessages, g_testMask, nullptr), QVB_OK);
  EXPECT_EQ(fromMemory->type, fromFile->type);
  DTSize a{}, b{};
  EXPECT_EQ(duvo_getSourceImageSize(fromMemory->session, &a), QVB_OK);
  EXPECT_EQ(duvo_getSourceImageSize(fromFile->session, &b), QVB_OK);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  deleteImage(fromMemory);
  deleteImage(fromFile);
  ::unlink(path.c_str());

  Image* missing = newImage();
  EXPECT_NE(openFromPath(qvtest::scratchPath("absent.jpg").c_str(), missing, kLoadOpenMessages, g_testMask, nullptr),
            QVB_OK);
  deleteImage(missing);
  // A screen side of 0 (an angle that is not a quarter turn in the HQ path).
  Image* image = newImage();
  ASSERT_EQ(openFromPath(qvtest::fixturePath("rob17_420.jpg").c_str(), image, kHqOpenMessages, g_testMask, nullptr),
            QVB_OK);
  EXPECT_EQ(createScreenInto(image, 0, 0, kDepth32), QVB_E_BAD_ARG);
  deleteImage(image);
}

TEST(OneShotSteps, AllocationFailuresLeaveNothingBehind) {
  qv::testhook::failAllocation(0);
  const std::string path = qvtest::fixturePath("rob17_420.jpg");
  qvtest::AllocHookGuard guard;
  for (std::uint32_t k = 1; k < 5000; ++k) {
    const auto live = qv::testhook::liveBlocks();
    qv::testhook::failAllocation(k);
    Image* image = newImage();
    DRESULT r = image ? loadSteps(image, path, kDepth16, nullptr) : QVB_E_NO_MEMORY;
    deleteImage(image);
    const bool failed = qv::testhook::allocationFailed();
    qv::testhook::failAllocation(0);
    ASSERT_EQ(qv::testhook::liveBlocks(), live) << "leak with allocation " << k << " failing";
    if (!failed) {
      EXPECT_EQ(r, QVB_DONE);
      return;
    }
    EXPECT_NE(r, QVB_OK) << k;
  }
  ADD_FAILURE() << "the sweep did not end";
}

}  // namespace
