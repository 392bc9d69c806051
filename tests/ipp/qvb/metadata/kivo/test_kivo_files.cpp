// Rewriting users' files: a killed process, a full disk midway, kept
// permissions, the same file as input and output (also through links).
// The original must come out byte for byte as it went in, with no
// temporary left behind by anything but a kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ipp/qvb/metadata/kivo/kivo_kit.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile_testhook.h"
#include "support/paths.h"

using namespace kivotest;

namespace {

namespace fs = std::filesystem;

std::uint32_t gWrites = 0;
std::uint32_t gFailAt = 0;

// Lets the first writes through, then one that reaches nothing (a full disk).
std::uint32_t failingWrite(std::uint32_t n) { return ++gWrites >= gFailAt ? 0 : n; }
// Lets the first write through and kills the process at the next one.
std::uint32_t killingWrite(std::uint32_t n) {
  if (++gWrites >= 2) raise(SIGKILL);
  return n;
}

struct HookGuard {
  explicit HookGuard(qv::testhook::FileWriteHook h) {
    gWrites = 0;
    qv::testhook::setFileWriteHook(h);
  }
  ~HookGuard() { qv::testhook::setFileWriteHook(nullptr); }
};

class KivoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    jpeg_ = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
    ASSERT_FALSE(jpeg_.empty());
    dir_ = qvtest::scratchPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    photo_ = dir_ + "/photo.jpg";
    qvtest::writeFile(photo_, jpeg_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::size_t entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  Bytes jpeg_;
  std::string dir_, photo_;
  const Bytes object_ = makeObject(200000, 4);  // several file-stream windows
  const DTKivo kivo_{std::uint32_t(object_.size()), const_cast<std::uint8_t*>(object_.data())};
};

TEST_F(KivoFiles, AKillDuringTheRewriteLeavesTheOriginal) {
  EXPECT_EXIT(
      {
        HookGuard hook(killingWrite);
        duvo_insertKivoIntoJpegFile(photo_.c_str(), &kivo_);
        std::_Exit(0);  // not reached: the hook kills at the second write
      },
      ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(qvtest::readFile(photo_), jpeg_);
}

TEST_F(KivoFiles, AFailedWriteReturnsItsCodeAndLeavesNothing) {
  for (std::uint32_t at : {1u, 3u}) {
    SCOPED_TRACE(at);
    gFailAt = at;
    {
      HookGuard hook(failingWrite);
      EXPECT_EQ(duvo_insertKivoIntoJpegFile(photo_.c_str(), &kivo_), QVB_E_FILE_WRITE);
    }
    EXPECT_EQ(qvtest::readFile(photo_), jpeg_);
    EXPECT_EQ(entries(), 1u) << "a temporary was left";
    // To a new path: no partial output appears; an old one stays.
    const std::string out = dir_ + "/out.jpg";
    {
      HookGuard hook(failingWrite);
      EXPECT_EQ(duvo_addKivoToJpegFile(photo_.c_str(), out.c_str(), &kivo_), QVB_E_FILE_WRITE);
    }
    EXPECT_FALSE(fs::exists(out));
    qvtest::writeFile(out, Bytes{1, 2, 3});
    {
      HookGuard hook(failingWrite);
      EXPECT_EQ(duvo_addKivoToJpegFile(photo_.c_str(), out.c_str(), &kivo_), QVB_E_FILE_WRITE);
    }
    EXPECT_EQ(qvtest::readFile(out), (Bytes{1, 2, 3}));
    fs::remove(out);
    EXPECT_EQ(entries(), 1u);
  }
}

TEST_F(KivoFiles, PermissionsAreKept) {
  for (unsigned mode : {0600u, 0640u, 0664u}) {
    SCOPED_TRACE(mode);
    qvtest::writeFile(photo_, jpeg_);
    ASSERT_EQ(chmod(photo_.c_str(), mode), 0);
    ASSERT_EQ(duvo_insertKivoIntoJpegFile(photo_.c_str(), &kivo_), QVB_OK);
    struct stat st {};
    ASSERT_EQ(stat(photo_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(qvtest::readFile(photo_), insertAt(jpeg_, insertionPoint(jpeg_), segmentsFor(object_)));
    EXPECT_EQ(entries(), 1u);
  }
}

// A file past 4 GiB has no 32-bit size: taken modulo 2^32 it would be
// rewritten cut short. (A sparse file: nothing is written to the disk.)
TEST_F(KivoFiles, AFileBeyondThirtyTwoBitSizesIsLeftAlone) {
  const std::uintmax_t size = (std::uintmax_t(1) << 32) + jpeg_.size();
  std::error_code ec;
  fs::resize_file(photo_, size, ec);
  if (ec) GTEST_SKIP() << "no sparse file here: " << ec.message();
  EXPECT_NE(duvo_insertKivoIntoJpegFile(photo_.c_str(), &kivo_), QVB_OK);
  EXPECT_EQ(fs::file_size(photo_), size);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(KivoFiles, TheSameFileAsInputAndOutputIsRefused) {
  const std::string soft = dir_ + "/soft.jpg", hard = dir_ + "/hard.jpg";
  ASSERT_EQ(symlink("photo.jpg", soft.c_str()), 0);
  ASSERT_EQ(link(photo_.c_str(), hard.c_str()), 0);
  const std::pair<std::string, std::string> pairs[] = {
      {photo_, photo_}, {photo_, soft}, {soft, photo_}, {photo_, hard}, {hard, soft},
      {photo_, dir_ + "/./photo.jpg"},
  };
  for (const auto& [in, out] : pairs) {
    SCOPED_TRACE(in + " -> " + out);
    EXPECT_EQ(duvo_addKivoToJpegFile(in.c_str(), out.c_str(), &kivo_), QVB_E_BAD_ARG);
    EXPECT_EQ(qvtest::readFile(photo_), jpeg_);
  }
  EXPECT_EQ(entries(), 3u);
  // Writing through a link to another file replaces the target, keeps the link.
  const std::string other = dir_ + "/other.jpg", toOther = dir_ + "/to_other.jpg";
  qvtest::writeFile(other, Bytes{9});
  ASSERT_EQ(symlink("other.jpg", toOther.c_str()), 0);
  ASSERT_EQ(duvo_addKivoToJpegFile(photo_.c_str(), toOther.c_str(), &kivo_), QVB_OK);
  EXPECT_TRUE(fs::is_symlink(toOther));
  EXPECT_EQ(qvtest::readFile(other), insertAt(jpeg_, insertionPoint(jpeg_), segmentsFor(object_)));
}

}  // namespace
