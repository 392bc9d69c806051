// OS layer: stdio files and memory mapping, checked through the behaviour the
// flags cause and against the C library's view of the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmemorymappedfile.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

using qvtest::readFile;
using qvtest::scratchPath;
using qvtest::writeFile;

namespace {

// Each byte is the digit of its own offset, so the content of a read shows where it started.
const std::vector<std::uint8_t> kTen = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(OslMem, AllocResetZeroesAndReportsFailure) {
  qvtest::LeakCheck leaks;
  void* p = nullptr;
  ASSERT_EQ(oslmem_allocReset(64, &p), QVB_OK);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char*>(p)[i], 0);
  oslmem_free(p);
  // Freeing null is allowed and does nothing.
  oslmem_free(nullptr);
  qvtest::AllocHookGuard g;
  qv::testhook::failAllocation(1);
  // Starting from a non-null pointer proves that the failed call itself stores null, rather than
  // leaving p alone.
  p = reinterpret_cast<void*>(1);
  EXPECT_EQ(oslmem_allocReset(64, &p), QVB_E_NO_MEMORY);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(oslmem_allocReset(8, nullptr), QVB_E_BAD_ARG);
}

// Two threads decoding different pictures allocate at once: the live-block
// and byte counts (and so every leak check) must come back exactly.
TEST(OslMem, CountersStayExactUnderConcurrentAllocation) {
  // The counts are compared with this starting point, not with zero, since other blocks may
  // already be live.
  const std::ptrdiff_t blocks = qv::testhook::liveBlocks();
  const std::size_t bytes = qv::testhook::liveBytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50000; ++i) {
        // Sizes cycle from 16 to 64 bytes in steps of 8, shifted by the thread number. Threads
        // therefore often add and subtract different amounts at once, and a lost update would show
        // in the byte count.
        void* p = oslmem_alloc(size_t(16 + 8 * ((i + t) % 7)));
        oslmem_free(p);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(qv::testhook::liveBlocks(), blocks);
  EXPECT_EQ(qv::testhook::liveBytes(), bytes);
}

// Flags -> what the open does to an existing ten-byte file.
struct FlagCase {
  // As the cases show, the low bits choose reading (1), writing (2) or both (3), while 0x10 means
  // binary and 0x20 text. 0x1000 keeps the old contents only together with 3: 0x3 empties the file
  // and 0x1003 does not, but 0x1012 still does.
  std::uint32_t flags;
  bool readable;
  bool truncates;
};

TEST(OslFile, FlagsDecideTheOpenMode) {
  const FlagCase cases[] = {
      {0x11, true, false},   // rb
      {0x21, true, false},   // rt
      {0x31, true, false},   // rb (binary wins over text)
      {0x1011, true, false}, // rb
      {0x3, true, true},     // w+b
      {0x1003, true, false}, // r+b
      {0x12, false, true},   // wb
      {0x1012, false, true}, // wb
      {0x22, false, true},   // wt
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    qvtest::LeakCheck leaks;
    const std::string path = scratchPath("flags.bin");
    // Written afresh for each case, since a truncating mode leaves the file empty.
    writeFile(path, kTen);
    oslfile* f = nullptr;
    ASSERT_EQ(oslfile_open(path.c_str(), c.flags, &f), QVB_OK);
    std::uint8_t b[10] = {};
    const std::uint32_t got = oslfile_read(f, b, 10);
    // A mode that both reads and truncates (0x3) finds nothing to read, so neither of these two
    // checks applies to it; the size after closing covers it.
    if (c.readable && !c.truncates) EXPECT_EQ(got, 10u);
    if (!c.readable) EXPECT_EQ(got, 0u);
    oslfile_close(f);
    EXPECT_EQ(readFile(path).size(), c.truncates ? 0u : 10u);
    oslfile_remove(path.c_str());
  }
}

TEST(OslFile, SeekOriginsPositionAndSize) {
  qvtest::LeakCheck leaks;
  const std::string path = scratchPath("seek.bin");
  writeFile(path, kTen);
  oslfile* f = nullptr;
  ASSERT_EQ(oslfile_open(path.c_str(), 0x11, &f), QVB_OK);
  // The rows run in order on one handle, so each starts where the last one ended: the relative
  // seek goes from 3 to 5. The raw origins 0 and 7 both count from the start, and -1 from the end
  // of ten bytes gives 9.
  struct {
    std::int32_t offset, origin;
    std::uint32_t expect;
  } seeks[] = {{10, OSLFILE_SEEK_START, 10}, {4, 0, 4}, {3, 7, 3}, {2, OSLFILE_SEEK_CURRENT, 5},
               {-1, OSLFILE_SEEK_END, 9}};
  for (const auto& s : seeks) {
    ASSERT_EQ(oslfile_seek(f, s.offset, s.origin), QVB_OK);
    std::uint32_t pos = 0;
    ASSERT_EQ(oslfile_pos(f, &pos), QVB_OK);
    EXPECT_EQ(pos, s.expect);
  }
  // A target before the start of the file is an error, not a seek clamped to 0.
  EXPECT_EQ(oslfile_seek(f, -100, OSLFILE_SEEK_START), QVB_E_FILE_SEEK);
  ASSERT_EQ(oslfile_seek(f, 6, OSLFILE_SEEK_START), QVB_OK);
  // Asking for the size must not move the position, which the check for 6 below confirms.
  EXPECT_EQ(oslfile_size(f), 10u);
  std::uint32_t pos = 0;
  oslfile_pos(f, &pos);
  EXPECT_EQ(pos, 6u);
  std::uint8_t b[8];
  EXPECT_EQ(oslfile_eof(f), 0);
  // Only four bytes remain after offset 6. As usual with stdio, the end is reported once a read
  // has run into it, so eof is 0 before this call and 1 after.
  EXPECT_EQ(oslfile_read(f, b, 8), 4u);
  EXPECT_EQ(oslfile_eof(f), 1);
  EXPECT_EQ(std::memcmp(b, "6789", 4), 0);
  EXPECT_EQ(oslfile_flush(f), QVB_OK);
  oslfile_close(f);
  oslfile_remove(path.c_str());
}

TEST(OslFile, NullArgumentsAndMissingFiles) {
  qvtest::LeakCheck leaks;
  // A marker that must survive: a failed open leaves the caller's pointer untouched, unlike
  // oslmem_allocReset, which clears it.
  oslfile* f = reinterpret_cast<oslfile*>(0x1234);
  EXPECT_EQ(oslfile_open("/nonexistent/dir/file", 0x11, &f), QVB_E_FILE_OPEN);
  EXPECT_EQ(f, reinterpret_cast<oslfile*>(0x1234));
  std::uint8_t b[4];
  // Read and write return byte counts, so a null handle shows up as 0 and not as an error code.
  EXPECT_EQ(oslfile_read(nullptr, b, 4), 0u);
  EXPECT_EQ(oslfile_write(nullptr, b, 4), 0u);
  EXPECT_EQ(oslfile_remove(nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(oslfile_remove("/nonexistent/dir/file"), QVB_E_FILE_DELETE);
  oslfile_close(nullptr);
}

TEST(OslFile, CloneKeepsLongPathsAndRefusesWriters) {
  qvtest::LeakCheck leaks;
  // A path longer than 1,024 bytes made of repeated "./" still names the file.
  std::string base = scratchPath("clone.bin");
  const auto slash = base.rfind('/');
  // Keeps the slash, so that each "./" added after it refers to the same folder.
  std::string longPath = base.substr(0, slash + 1);
  while (longPath.size() < 1100) longPath += "./";
  longPath += base.substr(slash + 1);
  writeFile(base, kTen);
  oslfile* f = nullptr;
  ASSERT_EQ(oslfile_open(longPath.c_str(), 0x11, &f), QVB_OK);
  // Moves the original away from 0, so that a clone sharing or copying its position would be
  // noticed.
  oslfile_seek(f, 5, OSLFILE_SEEK_START);
  oslfile* c = nullptr;
  ASSERT_EQ(oslfile_clone(f, &c), QVB_OK);
  std::uint8_t b[10];
  EXPECT_EQ(oslfile_read(c, b, 10), 10u);  // the clone starts at the beginning
  EXPECT_EQ(b[0], '0');
  oslfile_close(c);
  oslfile_close(f);

  ASSERT_EQ(oslfile_open(base.c_str(), 0x12, &f), QVB_OK);
  EXPECT_EQ(oslfile_write(f, kTen.data(), 10), 10u);
  c = nullptr;
  // A handle opened for writing cannot be cloned, and the output pointer keeps its null.
  EXPECT_EQ(oslfile_clone(f, &c), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(c, nullptr);
  oslfile_close(f);
  // The size is read after the close, because stdio may hold written bytes in its buffer until
  // then.
  EXPECT_EQ(readFile(base).size(), 10u);
  oslfile_remove(base.c_str());
}

TEST(OslFile, OpenSurvivesEveryAllocationFailure) {
  const std::string path = scratchPath("sweep.bin");
  writeFile(path, kTen);
  qvtest::allocFailSweep([&] {
    oslfile* f = nullptr;
    const DRESULT r = oslfile_open(path.c_str(), 0x11, &f);
    if (r != QVB_OK) return r;
    oslfile* c = nullptr;
    const DRESULT rc = oslfile_clone(f, &c);
    // oslfile_close accepts null, so a failed clone that left c null needs no branch of its own,
    // and f is closed either way.
    oslfile_close(c);
    oslfile_close(f);
    return rc;
  });
  oslfile_remove(path.c_str());
}

TEST(OslMap, MappedBytesEqualTheFile) {
  qvtest::LeakCheck leaks;
  ASSERT_EQ(oslmemorymappedfile_platformSupported(), 1);
  const std::string path = qvtest::fixturePath("bytes_4096.bin");
  const auto expect = readFile(path);
  oslmemorymappedfile* m = nullptr;
  ASSERT_EQ(oslmemorymappedfile_memoryMapFile(path.c_str(), &m), QVB_OK);
  DTBuffer view{};
  ASSERT_EQ(oslmemorymappedfile_asBuffer(m, &view), QVB_OK);
  // This has to be an ASSERT: with unequal sizes the memcmp below could read past the end of the
  // shorter buffer.
  ASSERT_EQ(view.size, expect.size());
  EXPECT_EQ(std::memcmp(view.data, expect.data(), view.size), 0);
  EXPECT_EQ(oslmemorymappedfile_asBuffer(nullptr, &view), QVB_E_BAD_ARG);
  EXPECT_EQ(oslmemorymappedfile_asBuffer(m, nullptr), QVB_E_BAD_ARG);
  oslmemorymappedfile_unmapFile(m);
  oslmemorymappedfile_unmapFile(nullptr);
}

TEST(OslMap, FailuresLeaveNothingBehind) {
  qvtest::LeakCheck leaks;
  // mmap refuses a length of zero, so an empty file gets an error of its own, distinct from one
  // that cannot be opened.
  const std::string empty = scratchPath("empty.bin");
  writeFile(empty, {});
  const std::string dir = scratchPath("adir");
  ::mkdir(dir.c_str(), 0700);
  struct {
    const char* path;
    DRESULT expect;
  } cases[] = {{nullptr, QVB_E_BAD_ARG},
               {"/nonexistent/file", QVB_E_FILE_OPEN},
               {empty.c_str(), QVB_E_NOT_AVAILABLE},
               {dir.c_str(), QVB_E_FILE_OPEN}};
  for (const auto& c : cases) {
    // Set anew for each case; a failed mapping must leave the caller's pointer as it was.
    oslmemorymappedfile* m = reinterpret_cast<oslmemorymappedfile*>(0x99);
    EXPECT_EQ(oslmemorymappedfile_memoryMapFile(c.path, &m), c.expect) << (c.path ? c.path : "null");
    EXPECT_EQ(m, reinterpret_cast<oslmemorymappedfile*>(0x99));
  }
  // The file named here would fail on its own with QVB_E_NOT_AVAILABLE, so this shows that the
  // missing output pointer is reported first.
  EXPECT_EQ(oslmemorymappedfile_memoryMapFile(empty.c_str(), nullptr), QVB_E_BAD_ARG);
  const std::string path = qvtest::fixturePath("bytes_4096.bin");
  qvtest::allocFailSweep([&] {
    oslmemorymappedfile* m = nullptr;
    const DRESULT r = oslmemorymappedfile_memoryMapFile(path.c_str(), &m);
    // Runs after success and failure alike, since unmapping null is allowed.
    oslmemorymappedfile_unmapFile(m);
    return r;
  });
  oslfile_remove(empty.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
