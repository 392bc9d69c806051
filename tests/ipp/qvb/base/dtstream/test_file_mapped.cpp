// File and memory-mapped streams: reads equal the file's bytes through
// windows of every size, writes (one big lock, random pieces, a seek-back
// patch) give exactly the expected file, the writing/reading switch, clones,
// fillBuffer, the fallbacks of the mapped stream, and copies across kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream_testhook.h"
#include "stream_test_util.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

using namespace sttest;

namespace {

// EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function and need
// it to be void. A failed creation marks the test as failed, but the caller still gets a Stream
// built from whatever pointer is in s.
Stream openFile(const std::string& path, uint32_t flags, uint32_t window) {
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createFileStreamEx(path.c_str(), flags, window, &s), QVB_OK);
  return Stream(s);
}

// Writes n bytes as a series of lock, copy, respond and release rounds. A lock may hand out fewer
// bytes than asked for, so src and n move on by len, not by the request. The first error ends the
// loop and is returned; the rounds before it have already been released. With n equal to 0 the
// stream is not touched. Nothing is flushed here, so a caller that wants the last partial window
// in the file must call dtstream_writeFlush itself.
DRESULT writeAll(DTStream* s, const uint8_t* src, uint32_t n) {
  uint8_t* w = nullptr;
  uint32_t len = 0;
  while (n) {
    const DRESULT r = dtstream_writeLock(s, n, &w, &len);
    if (r != QVB_OK) return r;
    std::memcpy(w, src, len);
    // Responds with len, not n: answering with more than was locked is an error that the release
    // then reports.
    dtstream_writeRespond(s, len);
    const DRESULT rr = dtstream_writeRelease(s);
    if (rr != QVB_OK) return rr;
    src += len;
    n -= len;
  }
  return QVB_OK;
}

constexpr uint32_t kWrite = OSLFILE_WRITE | OSLFILE_BINARY;
constexpr uint32_t kRead = OSLFILE_READ | OSLFILE_BINARY;

TEST(FileStream, ReadsTheFileThroughEveryWindow) {
  const auto data = pattern(100000, 5);
  const auto path = qvtest::scratchPath("fs_read.bin");
  qvtest::writeFile(path, data);
  // Request lengths run from 1 to 3 * window + 50, so each size sees requests that fit the window
  // and requests that exceed it: 1 to 53 bytes for a window of 1, and 1 to 98,354 bytes for
  // 32,768.
  for (uint32_t window : {1u, 7u, 4096u, 32768u}) {
    for (bool mapped : {false, true}) {
      DTStream* raw = nullptr;
      // The mapped stream takes no window. In this pass the loop variable just seeds the generator
      // and scales the request lengths.
      if (mapped) ASSERT_EQ(dtstream_createMemFileStream(path.c_str(), &raw), QVB_OK);
      else ASSERT_EQ(dtstream_createFileStreamEx(path.c_str(), kRead, window, &raw), QVB_OK);
      Stream s(raw);
      // Seeding with the window makes a failure repeatable and gives the file pass and the mapped
      // pass the same series of request lengths.
      std::mt19937 rng(window);
      std::vector<uint8_t> got;
      for (;;) {
        const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 3 * window + 50)(rng);
        auto r = readN(s.get(), n);
        // The bytes are kept before the status is looked at, because the last read returns the
        // file's tail together with QVB_E_STREAM_END. Testing the status first would lose that
        // tail.
        got.insert(got.end(), r.bytes.begin(), r.bytes.end());
        if (r.r != QVB_OK) {
          EXPECT_EQ(r.r, QVB_E_STREAM_END);
          break;
        }
      }
      EXPECT_EQ(got, data) << window << (mapped ? " mapped" : " file");
    }
  }
  // 1,000-byte requests through a 32 KiB window: every lock points into the
  // window, even the one across its end (768 bytes moved, 32,000 read).
  auto s = openFile(path, kRead, 32768);
  const uint8_t* first = nullptr;
  for (int i = 0; i < 40; ++i) {
    dtstream_readRequest(s.get(), 1000);
    const uint8_t* p;
    uint32_t len;
    ASSERT_EQ(dtstream_readLock(s.get(), &p, &len), QVB_OK);
    // The first lock is made at offset 0 of a new stream, so its pointer serves as the start of
    // the window for the range check below.
    if (i == 0) first = p;
    EXPECT_TRUE(p >= first && p + 1000 <= first + 32768) << i;
    EXPECT_EQ(std::memcmp(p, data.data() + 1000 * i, 1000), 0);
    dtstream_readRelease(s.get(), 1000);
    // Requests 0 to 31 use up 32,000 bytes, so request 32 finds 768 bytes where it needs 1,000.
    // Once those are moved to the front, its pointer is the window's start again.
    if (i == 32) EXPECT_EQ(p, first);
  }
  // A request larger than the window enlarges it.
  dtstream_seek(s.get(), 50000);
  // 40,000 bytes are 7,232 more than the window holds, yet they must arrive as one successful
  // read.
  auto big = readN(s.get(), 40000);
  EXPECT_EQ(big.r, QVB_OK);
  EXPECT_EQ(big.bytes, std::vector<uint8_t>(data.begin() + 50000, data.begin() + 90000));
}

TEST(FileStream, ShortFileAndSeekLimits) {
  const auto path = qvtest::scratchPath("fs_short.bin");
  qvtest::writeFile(path, pattern(5));
  auto s = openFile(path, kRead, 64);
  // Asking for 10 of 5 bytes gives the end code and still hands out the 5. The next request gives
  // the same code with no bytes, so a caller has to look at the length as well as the code.
  auto a = readN(s.get(), 10);
  EXPECT_EQ(a.r, QVB_E_STREAM_END);
  EXPECT_EQ(a.bytes.size(), 5u);
  auto b = readN(s.get(), 10);
  EXPECT_EQ(b.r, QVB_E_STREAM_END);
  EXPECT_TRUE(b.bytes.empty());
  dtstream_abort(s.get());
  // 2 GiB and beyond cannot be sought to: a clean 2310, never a wrap.
  dtstream_seek(s.get(), 0x80000000u);
  EXPECT_EQ(readN(s.get(), 4).r, QVB_E_FILE_SEEK);
  // Seeks and skips are ignored while an error is held in the status, so each refused position is
  // cleared with an abort before the next one is set.
  dtstream_abort(s.get());
  // Taken as a signed 32-bit number this distance is -16, so a plain cast would step backwards
  // instead of being refused.
  dtstream_skip(s.get(), 0xFFFFFFF0u);
  EXPECT_EQ(readN(s.get(), 4).r, QVB_E_FILE_SEEK);
  dtstream_abort(s.get());
  // Bytes 1 to 4 are the last four of the five, so this read succeeds without touching the end. It
  // also shows that the stream still works after the two refusals.
  dtstream_seek(s.get(), 1);
  EXPECT_EQ(readN(s.get(), 4).r, QVB_OK);
}

TEST(FileStream, WritesGiveExactlyTheExpectedFile) {
  const auto data = pattern(100000, 9);
  // One lock of 70,000 bytes through a 32 KiB window.
  {
    const auto path = qvtest::scratchPath("fs_w1.bin");
    {
      // The inner block destroys the stream before the file is read back, so the comparison sees
      // what is left after closing.
      auto s = openFile(path, kWrite, 32768);
      uint8_t* w;
      uint32_t len;
      // The request is more than twice the window, but the lock has to return all 70,000 bytes in
      // one contiguous piece.
      ASSERT_EQ(dtstream_writeLock(s.get(), 70000, &w, &len), QVB_OK);
      ASSERT_EQ(len, 70000u);
      std::memcpy(w, data.data(), 70000);
      dtstream_writeRespond(s.get(), 70000);
      ASSERT_EQ(dtstream_writeRelease(s.get()), QVB_OK);
      ASSERT_EQ(dtstream_writeFlush(s.get()), QVB_OK);
    }
    EXPECT_EQ(qvtest::readFile(path), std::vector<uint8_t>(data.begin(), data.begin() + 70000));
  }
  // Random pieces, then a header patch after seeking back.
  {
    const auto path = qvtest::scratchPath("fs_w2.bin");
    std::vector<uint8_t> expect(data);
    const uint8_t patch[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    {
      auto s = openFile(path, kWrite, 4096);
      std::mt19937 rng(3);
      uint32_t done = 0;
      while (done < 100000) {
        // Pieces of up to 9,000 bytes against a window of 4,096 cover both writes that stay inside
        // a window and writes that span more than two. The min trims the last piece so that done
        // stops at exactly 100,000.
        uint32_t n = std::min<uint32_t>(std::uniform_int_distribution<uint32_t>(1, 9000)(rng), 100000 - done);
        ASSERT_EQ(writeAll(s.get(), data.data() + done, n), QVB_OK);
        done += n;
      }
      // 24 full windows make 98,304 bytes, so 1,696 of the bytes counted here lie in a window that
      // is not yet full. The position has to include them.
      EXPECT_EQ(tellOf(s.get()), 100000u);
      dtstream_seek(s.get(), 10);
      ASSERT_EQ(writeAll(s.get(), patch, 4), QVB_OK);
      // The patch leaves the position at 14. Without this second seek the next 300 bytes would
      // overwrite the data there instead of extending the file.
      dtstream_seek(s.get(), 100000);
      ASSERT_EQ(writeAll(s.get(), data.data(), 300), QVB_OK);
      ASSERT_EQ(dtstream_writeFlush(s.get()), QVB_OK);
    }
    // The patch replaces four bytes and the tail is appended, so the expected file has 100,300
    // bytes.
    std::memcpy(expect.data() + 10, patch, 4);
    expect.insert(expect.end(), data.begin(), data.begin() + 300);
    EXPECT_EQ(qvtest::readFile(path), expect);
  }
  // Destroy without flush leaves the last partial window out.
  {
    const auto path = qvtest::scratchPath("fs_w3.bin");
    {
      auto s = openFile(path, kWrite, 1000);
      // 2,500 bytes fill two windows of 1,000, which reach the file, and leave 500 in memory.
      // Destroying the stream drops those 500, so code that writes must call dtstream_writeFlush
      // first.
      ASSERT_EQ(writeAll(s.get(), data.data(), 2500), QVB_OK);
    }
    EXPECT_EQ(qvtest::readFile(path), std::vector<uint8_t>(data.begin(), data.begin() + 2000));
  }
}

TEST(FileStream, ReadBackAfterWritingSeesOnlyWrittenBytes) {
  const auto data = pattern(3000, 11);
  const auto path = qvtest::scratchPath("fs_rw.bin");
  auto s = openFile(path, OSLFILE_READ | OSLFILE_WRITE | OSLFILE_BINARY, 1024);
  // 1,500 bytes are one window of 1,024 and 476 more. No flush follows, so the switch to reading
  // has to take care of those 476 itself.
  ASSERT_EQ(writeAll(s.get(), data.data(), 1500), QVB_OK);
  auto past = readN(s.get(), 10);  // right after the written bytes: nothing
  EXPECT_EQ(past.r, QVB_E_STREAM_END);
  EXPECT_TRUE(past.bytes.empty());
  dtstream_abort(s.get());
  dtstream_seek(s.get(), 1000);
  // 600 bytes are asked for at 1,000 but the file ends at 1,500, so 500 come back with the end
  // code. They include the 476 that had not filled a window.
  auto back = readN(s.get(), 600);
  EXPECT_EQ(back.r, QVB_E_STREAM_END);
  EXPECT_EQ(back.bytes, std::vector<uint8_t>(data.begin() + 1000, data.begin() + 1500));
  dtstream_abort(s.get());
  // And writing again after reading.
  dtstream_seek(s.get(), 1500);
  ASSERT_EQ(writeAll(s.get(), data.data() + 1500, 1500), QVB_OK);
  ASSERT_EQ(dtstream_writeFlush(s.get()), QVB_OK);
  EXPECT_EQ(qvtest::readFile(path), data);
}

TEST(FileStream, CloneFillAndCreation) {
  const auto data = pattern(5000, 2);
  const auto path = qvtest::scratchPath("fs_clone.bin");
  qvtest::writeFile(path, data);
  auto s = openFile(path, kRead, 512);
  ASSERT_EQ(readN(s.get(), 100).r, QVB_OK);
  DTStream* c = nullptr;
  ASSERT_EQ(dtstream_clone(s.get(), &c), QVB_OK);
  Stream clone(c);
  // The original stands at 100 by now, but the clone starts at the beginning of the file with a
  // position of its own.
  EXPECT_EQ(readN(clone.get(), 10).bytes, std::vector<uint8_t>(data.begin(), data.begin() + 10));
  // fillBuffer reads from the stream's position (with a pending seek).
  dtstream_seek(s.get(), 4990);
  DTBuffer fresh{0, nullptr};
  // With size 0 and a null pointer, fillBuffer allocates a block for the remaining bytes, here
  // 5,000 - 4,990 = 10. The block belongs to the caller, who frees it with oslmem_free.
  EXPECT_EQ(dtstream_fillBuffer(s.get(), &fresh), 10u);
  ASSERT_EQ(fresh.size, 10u);
  EXPECT_EQ(std::memcmp(fresh.data, data.data() + 4990, 10), 0);
  oslmem_free(fresh.data);
  std::vector<uint8_t> four(4);
  DTBuffer t{4, four.data()};
  // A buffer that already has storage is filled up to its size. The bytes again start at 4,990, so
  // the earlier fill did not move the stream's position.
  EXPECT_EQ(dtstream_fillBuffer(s.get(), &t), 4u);
  EXPECT_EQ(std::memcmp(four.data(), data.data() + 4990, 4), 0);

  auto w = openFile(qvtest::scratchPath("fs_clone_w.bin"), kWrite, 512);
  EXPECT_EQ(dtstream_clone(w.get(), &c), QVB_E_NOT_IMPLEMENTED);

  // The non-null start value proves that a refused creation clears the output pointer. It is not
  // dereferenced.
  DTStream* out = reinterpret_cast<DTStream*>(1);
  EXPECT_EQ(dtstream_createFileStreamEx(nullptr, kRead, 512, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dtstream_createFileStreamEx(path.c_str(), kRead, 0, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(dtstream_createFileStream(nullptr, 512, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(dtstream_createFileStreamEx("/nonexistent/x", kRead, 512, &out), QVB_E_FILE_OPEN);
  qvtest::allocFailSweep([&] {
    DTStream* f = nullptr;
    const DRESULT r = dtstream_createFileStreamEx(path.c_str(), kRead, 512, &f);
    // Destroy runs whatever the result was, so a failed creation has to leave f null or valid.
    dtstream_destroy(f);
    return r;
  });
  // Over a caller's handle: the stream starts at the handle's position and
  // leaves the handle open.
  oslfile* h = nullptr;
  ASSERT_EQ(oslfile_open(path.c_str(), kRead, &h), QVB_OK);
  ASSERT_EQ(oslfile_seek(h, 20, OSLFILE_SEEK_START), QVB_OK);
  {
    DTStream* f = nullptr;
    ASSERT_EQ(dtstream_createFileStream(h, 64, &f), QVB_OK);
    // The stream ends with this block, before the handle is closed below, so the close works on a
    // handle that the stream has finished with.
    Stream fs(f);
    // The position is counted from the start of the file, not from where the stream was created.
    EXPECT_EQ(tellOf(fs.get()), 20u);
    EXPECT_EQ(readN(fs.get(), 3).bytes, std::vector<uint8_t>(data.begin() + 20, data.begin() + 23));
  }
  oslfile_close(h);
}

TEST(MappedStream, ReadsRemainingFallbackAndClones) {
  const auto data = pattern(9000, 4);
  const auto path = qvtest::scratchPath("ms.bin");
  qvtest::writeFile(path, data);
  DTStream* raw = nullptr;
  ASSERT_EQ(dtstream_createMemFileOrFileStream(path.c_str(), 4096, &raw), QVB_OK);
  Stream s(raw);
  uint32_t n = 0;
  EXPECT_EQ(dtstream_getRemainingChunkSize(s.get(), &n), QVB_OK);
  EXPECT_EQ(n, 9000u);
  dtstream_seek(s.get(), 8990);
  EXPECT_EQ(dtstream_getRemainingChunkSize(s.get(), &n), QVB_OK);
  EXPECT_EQ(n, 9000u);  // the whole size at any position
  auto tail = readN(s.get(), 20);
  EXPECT_EQ(tail.r, QVB_E_STREAM_END);
  EXPECT_EQ(tail.bytes, std::vector<uint8_t>(data.begin() + 8990, data.end()));
  uint8_t* w;
  uint32_t len;
  EXPECT_EQ(dtstream_writeLock(s.get(), 1, &w, &len), QVB_E_NOT_IMPLEMENTED);
  // The refused write lock leaves no sticky error: this seek and the fill after it work without an
  // abort.
  dtstream_seek(s.get(), 100);
  DTBuffer fresh{0, nullptr};
  // 9,000 - 100 bytes are left, and the caller owns the block that was allocated for them.
  EXPECT_EQ(dtstream_fillBuffer(s.get(), &fresh), 8900u);
  EXPECT_EQ(std::memcmp(fresh.data, data.data() + 100, 8900), 0);
  oslmem_free(fresh.data);

  // A clone keeps the mapping alive after the original is gone.
  DTStream* c = nullptr;
  ASSERT_EQ(dtstream_clone(s.get(), &c), QVB_OK);
  Stream clone(c);
  // The original goes first, so the read below depends on the clone alone. The clone also starts
  // at byte 0, although the original was sent to 100.
  s.reset();
  auto head = readN(clone.get(), 16);
  EXPECT_EQ(head.bytes, std::vector<uint8_t>(data.begin(), data.begin() + 16));

  qvtest::allocFailSweep([&] {
    DTStream* m = nullptr;
    DRESULT r = dtstream_createMemFileStream(path.c_str(), &m);
    if (r != QVB_OK) return r;
    DTStream* k = nullptr;
    // Both creations can fail in the sweep. If the clone fails, m must still be destroyed, and k
    // is passed to destroy as the failed call left it.
    r = dtstream_clone(m, &k);
    dtstream_destroy(m);
    dtstream_destroy(k);
    return r;
  });
}

TEST(MappedStream, FallsBackToAFileStream) {
  const auto empty = qvtest::scratchPath("ms_empty.bin");
  qvtest::writeFile(empty, {});
  DTStream* raw = nullptr;
  // An empty file has no bytes to map. The exact code is left open here; what counts is that the
  // combined creation below turns to a file stream.
  EXPECT_NE(dtstream_createMemFileStream(empty.c_str(), &raw), QVB_OK);
  ASSERT_EQ(dtstream_createMemFileOrFileStream(empty.c_str(), 4096, &raw), QVB_OK);
  {
    Stream s(raw);
    EXPECT_EQ(dtstream_canSeek(s.get()), 1);
    auto r = readN(s.get(), 4);
    EXPECT_EQ(r.r, QVB_E_STREAM_END);
    EXPECT_TRUE(r.bytes.empty());
  }
  EXPECT_EQ(dtstream_createMemFileOrFileStream("/nonexistent/y", 4096, &raw), QVB_E_FILE_OPEN);
  // raw still held the address of the stream destroyed above, so null here shows that the failed
  // call overwrote it.
  EXPECT_EQ(raw, nullptr);

  const auto path = qvtest::scratchPath("ms_unsupported.bin");
  qvtest::writeFile(path, pattern(100));
  qv::testhook::setMappingUnsupported(true);
  EXPECT_EQ(dtstream_createMemFileStream(path.c_str(), &raw), QVB_E_NOT_IMPLEMENTED);
  ASSERT_EQ(dtstream_createMemFileOrFileStream(path.c_str(), 64, &raw), QVB_OK);
  // The kind is chosen at creation, so the hook can be switched off before the stream is used.
  qv::testhook::setMappingUnsupported(false);
  Stream s(raw);
  uint8_t* w;
  uint32_t len;
  // A file stream (it has write operations), opened for reading only.
  EXPECT_NE(s->ops.writeLock, nullptr);
  EXPECT_EQ(readN(s.get(), 100).bytes, pattern(100));
  (void)w;
  (void)len;
}

TEST(StreamCopyAcrossKinds, ReproducesAFile) {
  const auto data = pattern(123457, 8);
  const auto path = qvtest::scratchPath("copy_src.bin");
  qvtest::writeFile(path, data);
  for (int srcKind = 0; srcKind < 3; ++srcKind) {
    // A block of 0 leaves the piece size to the copy. With 1,000 the last piece is a short one of
    // 457 bytes.
    for (uint32_t block : {0u, 1000u}) {
      DTStream* raw = nullptr;
      // The struct is declared before the stream that is built on its address, so it is destroyed
      // after it.
      DTBuffer in{uint32_t(data.size()), const_cast<uint8_t*>(data.data())};
      if (srcKind == 0) ASSERT_EQ(dtstream_createFileStreamEx(path.c_str(), kRead, 32768, &raw), QVB_OK);
      if (srcKind == 1) ASSERT_EQ(dtstream_createMemFileStream(path.c_str(), &raw), QVB_OK);
      if (srcKind == 2) ASSERT_EQ(dtstream_createBufferStream(&in, in.size, &raw), QVB_OK);
      Stream src(raw);
      const auto out = qvtest::scratchPath("copy_dst.bin");
      {
        auto dst = openFile(out, kWrite, 32768);
        // A count of 0 copies up to the end of the source. The destination is not flushed by the
        // test, although 123,457 bytes leave 25,153 in a partial 32 KiB window, so the copy has to
        // flush it.
        EXPECT_EQ(dtstream_copy(src.get(), dst.get(), 0, block), QVB_OK);
      }
      EXPECT_EQ(qvtest::readFile(out), data) << srcKind << "/" << block;
    }
  }
  // A file to a growing buffer, with a count.
  auto src = openFile(path, kRead, 4096);
  dtstream_seek(src.get(), 7);
  OwnedBuffer ob;
  DTStream* raw = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&ob.b, 0, &raw), QVB_OK);
  Stream dst(raw);
  // The count starts at the source's position, so bytes 7 to 50,006 are copied. Reaching the count
  // is a success even though the source has more.
  EXPECT_EQ(dtstream_copy(src.get(), dst.get(), 50000, 0), QVB_OK);
  EXPECT_EQ(tellOf(dst.get()), 50000u);
  EXPECT_EQ(std::memcmp(ob.b.data, data.data() + 7, 50000), 0);
}

}  // namespace
