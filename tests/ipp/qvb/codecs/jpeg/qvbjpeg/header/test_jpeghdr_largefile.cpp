// Files of 4 GiB and more through every entry that takes a path: the
// library's positions and buffer sizes are 32-bit, so such a file must be
// refused with a code, never read with its size or offsets wrapped (a 5 GiB
// file would otherwise look like a 1 GiB one). The file is sparse: a small
// JPEG head, then a hole up to 5 GiB, so it costs no disk space.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslmemorymappedfile.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

// SOI, a comment, SOS: enough for the data-offset probe to answer if the
// size were not checked.
const std::vector<uint8_t> kHead = {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x04, 'h', 'i',
                                    0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0};

std::string sparseFile(const char* name, uint64_t size) {
  const std::string path = qvtest::scratchPath(name);
  qvtest::writeFile(path, kHead);
  if (::truncate(path.c_str(), off_t(size)) != 0) return std::string();
  return path;
}

TEST(LargeFiles, FiveGibibytesAreRefusedByEveryPathEntry) {
  const std::string path = sparseFile("sparse5g.jpg", uint64_t(5) << 30);
  if (path.empty()) QV_MISSING_ORACLE("the scratch file system has no sparse files of 5 GiB");
  qvtest::LeakCheck leaks;
  struct Entry {
    const char* name;
    std::function<DRESULT()> call;
  };
  const std::vector<Entry> entries = {
      {"qvbjpeg_getImageDataOffset",
       [&] {
         uint32_t off = 7;
         const DRESULT r = qvbjpeg_getImageDataOffset(path.c_str(), &off);
         EXPECT_EQ(off, 0u);
         return r;
       }},
      {"oslmemorymappedfile_memoryMapFile",
       [&] {
         oslmemorymappedfile* m = nullptr;
         const DRESULT r = oslmemorymappedfile_memoryMapFile(path.c_str(), &m);
         if (r == QVB_OK) oslmemorymappedfile_unmapFile(m);
         return r;
       }},
      {"dtstream_createFileStreamEx",
       [&] {
         DTStream* s = nullptr;
         const DRESULT r = dtstream_createFileStreamEx(path.c_str(), OSLFILE_READ, 4096, &s);
         EXPECT_EQ(s, nullptr);
         dtstream_destroy(s);
         return r;
       }},
      {"dtstream_createMemFileStream",
       [&] {
         DTStream* s = nullptr;
         const DRESULT r = dtstream_createMemFileStream(path.c_str(), &s);
         EXPECT_EQ(s, nullptr);
         dtstream_destroy(s);
         return r;
       }},
      {"dtstream_createMemFileOrFileStream",
       [&] {
         DTStream* s = nullptr;
         const DRESULT r = dtstream_createMemFileOrFileStream(path.c_str(), 4096, &s);
         EXPECT_EQ(s, nullptr);
         dtstream_destroy(s);
         return r;
       }},
  };
  for (const Entry& e : entries) EXPECT_NE(e.call(), QVB_OK) << e.name;

  // The OS layer itself: the size does not wrap, a position past 4 GiB is
  // refused, one below it is told exactly (64-bit seeks on every target).
  oslfile* f = nullptr;
  ASSERT_EQ(oslfile_open(path.c_str(), OSLFILE_READ | OSLFILE_BINARY, &f), QVB_OK);
  EXPECT_EQ(oslfile_size(f), UINT32_MAX);
  uint32_t pos = 0;
  ASSERT_EQ(oslfile_seek(f, 0, OSLFILE_SEEK_END), QVB_OK);
  EXPECT_EQ(oslfile_pos(f, &pos), QVB_E_FILE_SEEK);
  ASSERT_EQ(oslfile_seek(f, 0, OSLFILE_SEEK_START), QVB_OK);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(oslfile_seek(f, INT32_MAX, OSLFILE_SEEK_CURRENT), QVB_OK);
  ASSERT_EQ(oslfile_pos(f, &pos), QVB_OK);
  EXPECT_EQ(pos, 2u * INT32_MAX);
  oslfile_close(f);
  std::remove(path.c_str());
}

}  // namespace
