// Safe file write: the destination is replaced whole or not at all, keeps its
// permission bits, and no temporary survives a commit, a discard or a failed
// write. Checked through the file system itself (stat, readlink, listing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslfile_testhook.h"
#include "qvf/osil/oslsafewrite.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

using qv::osl::SafeWrite;
using qvtest::readFile;
using qvtest::writeFile;

namespace {

namespace fs = std::filesystem;

// The two contents differ in length (9 and 12 bytes) as well as in text, so a partial or mixed
// result equals neither.
const std::vector<std::uint8_t> kOld = {'o', 'l', 'd', ' ', 'p', 'h', 'o', 't', 'o'};
const std::vector<std::uint8_t> kNew = {'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'};

// A fresh folder of its own, so that stray temporaries can be counted.
std::string freshFolder(const std::string& name) {
  const std::string dir = qvtest::scratchPath(name);
  // Clears what an earlier run may have left, which would upset the entry counts; a missing folder
  // is no error here.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The iterator skips "." and ".." but does list other names with a leading dot, so a hidden
// temporary is counted. The order is unspecified, so callers compare counts or lists of one name.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

// Reports a short write as QVB_E_FILE_WRITE. It neither commits nor discards, so w stays the
// caller's to finish in both cases.
DRESULT writeAll(SafeWrite* w, const std::vector<std::uint8_t>& bytes) {
  oslfile* f = qv::osl::safeWriteFile(w);
  const auto n = static_cast<std::uint32_t>(bytes.size());
  return oslfile_write(f, bytes.data(), n) == n ? QVB_OK : QVB_E_FILE_WRITE;
}

// Removes the hook when the test's scope ends, even if an ASSERT returns early; otherwise later
// tests would see short writes too.
struct WriteHookGuard {
  ~WriteHookGuard() { qv::testhook::setFileWriteHook(nullptr); }
};

TEST(SafeWrite, ReplacesKeepingPermissionBits) {
  const std::string dir = freshFolder("sw_modes");
  // 0400 has no write bit at all, yet such a file must still be replaced and come out read-only
  // again.
  for (unsigned mode : {0600u, 0640u, 0644u, 0755u, 0400u}) {
    SCOPED_TRACE(mode);
    const std::string dest = dir + "/photo.jpg";
    writeFile(dest, kOld);
    // Set explicitly because the umask limits the mode of a newly created file but not what chmod
    // sets.
    ASSERT_EQ(chmod(dest.c_str(), mode), 0);
    SafeWrite* w = nullptr;
    ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &w), QVB_OK);
    const std::string temp = qv::osl::safeWriteTempPath(w);
    // The temporary sits beside the destination and is never wider open.
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(dest).parent_path());
    EXPECT_EQ(fs::path(temp).filename().string()[0], '.') << "a scan may meet a visible temporary";
    EXPECT_EQ(modeOf(temp), mode);
    ASSERT_EQ(writeAll(w, kNew), QVB_OK);
    EXPECT_EQ(readFile(dest), kOld) << "destination touched before the commit";
    ASSERT_EQ(qv::osl::safeWriteCommit(w), QVB_OK);
    EXPECT_EQ(readFile(dest), kNew);
    EXPECT_EQ(modeOf(dest), mode);
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{"photo.jpg"});
    // Gives the owner back the write access that the 0400 round took away.
    chmod(dest.c_str(), 0600);
  }
}

TEST(SafeWrite, NewFileGetsThePlainCreatePermissions) {
  const std::string dir = freshFolder("sw_new");
  // The umask belongs to the whole process, so the old one is kept and put back. With 022, the
  // usual creation mode 0666 becomes 0644, the value expected below.
  const mode_t mask = umask(022);
  const std::string dest = dir + "/fresh.jpg";
  SafeWrite* w = nullptr;
  ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &w), QVB_OK);
  ASSERT_EQ(writeAll(w, kNew), QVB_OK);
  ASSERT_EQ(qv::osl::safeWriteCommit(w), QVB_OK);
  umask(mask);
  EXPECT_EQ(readFile(dest), kNew);
  EXPECT_EQ(modeOf(dest), 0644u);
  EXPECT_EQ(folderEntries(dir).size(), 1u);
}

TEST(SafeWrite, DiscardAndFailedWritesLeaveTheOriginal) {
  const std::string dir = freshFolder("sw_discard");
  const std::string dest = dir + "/photo.jpg";
  writeFile(dest, kOld);

  SafeWrite* w = nullptr;
  ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &w), QVB_OK);
  ASSERT_EQ(writeAll(w, kNew), QVB_OK);
  qv::osl::safeWriteDiscard(w);
  EXPECT_EQ(readFile(dest), kOld);
  // The one entry left is photo.jpg, so the temporary is gone.
  EXPECT_EQ(folderEntries(dir).size(), 1u);
  qv::osl::safeWriteDiscard(nullptr);

  // A full disk: the writer sees the short write and discards.
  WriteHookGuard hook;
  // The hook gets the requested count and returns the count to report: 12 bytes become 6, which
  // writeAll sees as a short write.
  qv::testhook::setFileWriteHook([](std::uint32_t n) { return n / 2; });
  ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &w), QVB_OK);
  EXPECT_EQ(writeAll(w, kNew), QVB_E_FILE_WRITE);
  qv::osl::safeWriteDiscard(w);
  EXPECT_EQ(readFile(dest), kOld);
  EXPECT_EQ(folderEntries(dir).size(), 1u);
}

TEST(SafeWrite, KillMidwayLeavesTheOriginal) {
  const std::string dir = freshFolder("sw_kill");
  const std::string dest = dir + "/photo.jpg";
  writeFile(dest, kOld);
  // The block runs in a child process, so the kill ends only that one, and the parent then
  // inspects the file. SIGKILL cannot be caught, so no clean-up code runs in the child.
  EXPECT_EXIT(
      {
        SafeWrite* w = nullptr;
        if (qv::osl::safeWriteBegin(dest.c_str(), &w) == QVB_OK) {
          writeAll(w, kNew);
          // Pushes the buffered bytes into the temporary, so that the process dies with new data
          // already written to a file and not merely held in memory.
          std::fflush(qv::osl::safeWriteFile(w)->fp);
        }
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Only the contents are checked, not the folder listing, since a killed process has no chance to
  // remove its temporary.
  EXPECT_EQ(readFile(dest), kOld);
}

TEST(SafeWrite, SymbolicLinkKeepsPointingAtTheReplacedTarget) {
  const std::string dir = freshFolder("sw_link");
  const std::string target = dir + "/real.jpg";
  const std::string link = dir + "/link.jpg";
  writeFile(target, kOld);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  // A relative target is resolved from the link's own folder, so it names the file beside the
  // link.
  ASSERT_EQ(symlink("real.jpg", link.c_str()), 0);
  SafeWrite* w = nullptr;
  ASSERT_EQ(qv::osl::safeWriteBegin(link.c_str(), &w), QVB_OK);
  ASSERT_EQ(writeAll(w, kNew), QVB_OK);
  ASSERT_EQ(qv::osl::safeWriteCommit(w), QVB_OK);
  // The new contents must go to the file behind the link; replacing the link itself would leave a
  // regular file here and the old data in the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readFile(target), kNew);
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(folderEntries(dir).size(), 2u);
}

TEST(SafeWrite, RefusesWhatCannotBeReplaced) {
  const std::string dir = freshFolder("sw_refuse");
  // Starts non-null to show that a refused begin stores null, where oslfile_open leaves the
  // pointer alone.
  SafeWrite* w = reinterpret_cast<SafeWrite*>(1);
  EXPECT_EQ(qv::osl::safeWriteBegin(nullptr, &w), QVB_E_BAD_ARG);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(qv::osl::safeWriteBegin("", &w), QVB_E_BAD_ARG);
  EXPECT_EQ(qv::osl::safeWriteBegin("x", nullptr), QVB_E_BAD_ARG);
  // A missing parent folder is an error and is not created.
  EXPECT_EQ(qv::osl::safeWriteBegin((dir + "/missing/x.jpg").c_str(), &w), QVB_E_FILE_OPEN);
  EXPECT_EQ(qv::osl::safeWriteBegin(dir.c_str(), &w), QVB_E_FILE_OPEN);  // a folder
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(qv::osl::safeWriteCommit(nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(qv::osl::safeWriteFile(nullptr), nullptr);
  EXPECT_TRUE(folderEntries(dir).empty());
}

// A name near the system's limit still leaves room for the temporary's.
TEST(SafeWrite, LongNamesAreReplacedToo) {
  const std::string dir = freshFolder("sw_long");
  // 250 + 4 = 254 characters, one short of the usual limit of 255. A temporary named by adding a
  // longer suffix to this name would not fit.
  const std::string dest = dir + "/" + std::string(250, 'n') + ".jpg";
  writeFile(dest, kOld);
  SafeWrite* w = nullptr;
  ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &w), QVB_OK);
  ASSERT_EQ(writeAll(w, kNew), QVB_OK);
  ASSERT_EQ(qv::osl::safeWriteCommit(w), QVB_OK);
  EXPECT_EQ(readFile(dest), kNew);
  EXPECT_EQ(folderEntries(dir).size(), 1u);
}

TEST(SafeWrite, TwoWritersOfOnePathDoNotShareATemporary) {
  const std::string dir = freshFolder("sw_two");
  const std::string dest = dir + "/photo.jpg";
  SafeWrite* a = nullptr;
  SafeWrite* b = nullptr;
  ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &a), QVB_OK);
  ASSERT_EQ(qv::osl::safeWriteBegin(dest.c_str(), &b), QVB_OK);
  EXPECT_STRNE(qv::osl::safeWriteTempPath(a), qv::osl::safeWriteTempPath(b));
  // Each writer stores different bytes, so the final contents tell whose data reached the
  // destination.
  ASSERT_EQ(writeAll(a, kOld), QVB_OK);
  ASSERT_EQ(writeAll(b, kNew), QVB_OK);
  ASSERT_EQ(qv::osl::safeWriteCommit(a), QVB_OK);
  // Discarding b after a's commit must remove only b's own temporary and leave the file that a has
  // just put in place.
  qv::osl::safeWriteDiscard(b);
  EXPECT_EQ(readFile(dest), kOld);
  EXPECT_EQ(folderEntries(dir).size(), 1u);
}

TEST(SafeWrite, EveryAllocationFailureLeavesNoFileBehind) {
  const std::string dir = freshFolder("sw_sweep");
  const std::string dest = dir + "/photo.jpg";
  writeFile(dest, kOld);
  qvtest::allocFailSweep([&]() -> DRESULT {
    SafeWrite* w = nullptr;
    DRESULT r = qv::osl::safeWriteBegin(dest.c_str(), &w);
    if (r != QVB_OK) return r;
    r = writeAll(w, kNew);
    if (r != QVB_OK) {
      qv::osl::safeWriteDiscard(w);
      return r;
    }
    // No discard follows a failed commit, so commit has to clean up after itself for the
    // single-entry check below to hold.
    return qv::osl::safeWriteCommit(w);
  });
  // The new contents show that the sweep also reached a run in which the commit went through.
  EXPECT_EQ(readFile(dest), kNew);
  EXPECT_EQ(folderEntries(dir).size(), 1u);
}

}  // namespace
