// The reader of Java input: the growth rule and its cap, the piece loop
// (failures leave nothing behind, pieces of any size give the same bytes),
// the descriptor read (length is a hint, a pipe gives 16, the descriptor
// stays open) and the buffer record lent the bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "glue/java_input.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

namespace {

using namespace qv::glue;

// Drives the Java input reader with fake piece sources and real descriptors, without a Java
// environment. A source announces a count through next and hands the bytes over in copy, and the
// collected bytes are compared with the ones it was built from. Descriptor tests go through
// scratch files and a pipe. Block counts taken before an operation and compared afterwards show
// whether a refusal or a destructor gave its memory back.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// The low byte of i * 131 repeats every 256 bytes. The i >> 9 term adds one for each further 512
// bytes, so data shifted by one such stretch no longer matches.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

// Pieces of a byte vector, `piece` at a time; optionally failing at piece
// `failAt` (1-based) or answering `bogus` as a count.
class VectorPieces final : public PieceSource {
 public:
  // Keeps a reference to the vector and not a copy, so the bytes must outlive the source.
  VectorPieces(const std::vector<std::uint8_t>& bytes, jint piece) : bytes_(bytes), piece_(piece) {}
  int failAt = 0;
  jint bogus = 0;
  int calls = 0;

  jint next() override {
    // Counted before the comparison, so the first call is piece 1 and the default failAt of 0
    // never matches.
    ++calls;
    if (calls == failAt) return last_ = bogus ? bogus : kPieceFailed;
    const std::size_t left = bytes_.size() - at_;
    last_ = static_cast<jint>(left < static_cast<std::size_t>(piece_) ? left : piece_);
    // An exhausted source answers -1 as the end mark, not 0. The position moves only in copy, so a
    // second next without a copy announces the same piece again.
    return last_ > 0 ? last_ : -1;
  }
  void copy(std::uint8_t* to, jint count) override {
    // The reader has to ask for exactly the count that next just announced.
    ASSERT_EQ(count, last_);
    std::memcpy(to, bytes_.data() + at_, static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  jint piece_;
  jint last_ = 0;
  std::size_t at_ = 0;
};

// An endless source of full pieces (each filled with its index).
class EndlessPieces final : public PieceSource {
 public:
  // Counted in copy, so a piece that was announced but never taken does not show up here.
  int pieces = 0;
  jint next() override { return kJavaReadChunk; }
  void copy(std::uint8_t* to, jint count) override {
    std::memset(to, ++pieces & 0xFF, static_cast<std::size_t>(count));
  }
};

// Rows that grow below the cap expect twice the old capacity plus 2 MiB: 0 gives 2, 2 gives 6 and
// 6 gives 14. A result of 0 means refusal, and SIZE_MAX checks that rounding up does not wrap
// round to a small capacity.
TEST(JavaInput, CapacityGrowsByTheRoundedTotalPlusAStep) {
  struct Case {
    std::size_t capacity, needed, expected;
  } cases[] = {
      {0, 1, 2 * kMiB},                      // the first piece
      {0, kMiB, 2 * kMiB},
      {2 * kMiB, 2 * kMiB, 2 * kMiB},        // fits: unchanged
      {2 * kMiB, 2 * kMiB + 1, 6 * kMiB},    // 2 + 2 (rounded total) + 2
      {6 * kMiB, 7 * kMiB, 14 * kMiB},       // 6 + 6 + 2: geometric
      {200 * kMiB, 201 * kMiB, kJavaInputCap},  // clipped at the cap
      {kJavaInputCap, kJavaInputCap, kJavaInputCap},
      {kJavaInputCap, kJavaInputCap + 1, 0},  // above the cap
      {0, SIZE_MAX, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(grownCapacity(c.capacity, c.needed), c.expected) << c.capacity << " " << c.needed;
}

TEST(JavaInput, PiecesOfAnySizeCollectTheSameBytes) {
  // The odd 333 bytes make the last piece a short one for each size tried. With 4097 bytes the
  // pieces also miss the round marks: 511 of them end at 2093567, so the 512th crosses 2 MiB.
  const auto bytes = pattern(5 * kMiB + 333);
  for (jint piece : {1 << 20, 65536, 4097}) {
    JavaInput in;
    VectorPieces src(bytes, piece);
    ASSERT_EQ(in.collect(src), QVB_OK) << piece;
    ASSERT_EQ(in.size(), bytes.size());
    EXPECT_EQ(std::memcmp(in.data(), bytes.data(), bytes.size()), 0) << piece;
  }
  // One byte per read, over a smaller input.
  const auto small = pattern(3000);
  JavaInput in;
  VectorPieces src(small, 1);
  ASSERT_EQ(in.collect(src), QVB_OK);
  ASSERT_EQ(in.size(), small.size());
  EXPECT_EQ(std::memcmp(in.data(), small.data(), small.size()), 0);
}

TEST(JavaInput, FailuresGiveTheStreamCodeAndKeepNothing) {
  const auto bytes = pattern(3 * kMiB);
  struct Case {
    int failAt;
    jint bogus;
  } cases[] = {{1, 0}, {3, 0}, {2, kJavaReadChunk + 1}};
  for (const Case& c : cases) {
    // Taken before the input exists and compared while it is still in scope, so the failed collect
    // itself has to free the blocks and cannot leave that to the destructor.
    const auto live = qv::testhook::liveBlocks();
    JavaInput in;
    VectorPieces src(bytes, kJavaReadChunk);
    src.failAt = c.failAt;
    src.bogus = c.bogus;
    EXPECT_EQ(in.collect(src), kJavaStreamFailed) << c.failAt;
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.data(), nullptr);
    EXPECT_EQ(qv::testhook::liveBlocks(), live);
  }
}

TEST(JavaInput, InputAboveTheCapIsRefused) {
  JavaInput in;
  EndlessPieces src;
  EXPECT_EQ(in.collect(src), kJavaStreamFailed);
  EXPECT_EQ(src.pieces, static_cast<int>(kJavaInputCap / kMiB));  // every piece up to the cap was taken
  EXPECT_EQ(in.data(), nullptr);
}

TEST(JavaInput, AllocationFailuresGiveTheStreamCode) {
  // By the growth table 9 MiB needs capacities of 2, 6 and 14 MiB, so the sweep can fail the first
  // block as well as later enlargements.
  const auto bytes = pattern(9 * kMiB);
  qvtest::allocFailSweep(
      [&] {
        // Input and source are built inside the lambda, so each run starts empty and at the first
        // byte.
        JavaInput in;
        VectorPieces src(bytes, kJavaReadChunk);
        return in.collect(src);
      },
      kJavaStreamFailed);
}

// Holds the scratch file step that the descriptor tests share. The tests unlink the returned path
// themselves.
class DescriptorTest : public ::testing::Test {
 protected:
  std::string writeScratch(const std::vector<std::uint8_t>& bytes) {
    const std::string path = qvtest::scratchPath("java_input.bin");
    qvtest::writeFile(path, bytes);
    return path;
  }
};

TEST_F(DescriptorTest, ReadsTheFileFromItsPositionAndLeavesItOpen) {
  const auto bytes = pattern(70000);
  const std::string path = writeScratch(bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  JavaInput in;
  ASSERT_EQ(in.readFd(fd), QVB_OK);
  ASSERT_EQ(in.size(), bytes.size());
  EXPECT_EQ(std::memcmp(in.data(), bytes.data(), bytes.size()), 0);
  // F_GETFD fails with -1 on a closed descriptor, so this asks whether it is open without moving
  // its position.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed";
  // From a partly read descriptor: what is left.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  // The same object is read into again: the new 69000 bytes replace the earlier 70000 and are not
  // added to them.
  ASSERT_EQ(in.readFd(fd), QVB_OK);
  ASSERT_EQ(in.size(), bytes.size() - 1000);
  EXPECT_EQ(std::memcmp(in.data(), bytes.data() + 1000, in.size()), 0);
  // At its end: nothing to read.
  EXPECT_EQ(in.readFd(fd), QVB_E_CORRUPT);
  ::close(fd);
  ::unlink(path.c_str());
}

TEST_F(DescriptorTest, EmptyFilesPipesAndBadDescriptorsAreRefused) {
  const std::string path = writeScratch({});
  const int empty = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(empty, 0);
  JavaInput in;
  EXPECT_EQ(in.readFd(empty), QVB_E_CORRUPT);
  ::close(empty);
  ::unlink(path.c_str());

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // Three bytes are waiting in the pipe, so the refusal cannot come from a lack of data.
  ASSERT_EQ(::write(pipeFds[1], "\xFF\xD8\xFF", 3), 3);
  EXPECT_EQ(in.readFd(pipeFds[0]), QVB_E_CORRUPT);  // a pipe has no length
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  // Above the cap (a sparse file): refused before anything is allocated.
  const std::string big = qvtest::scratchPath("java_input_big.bin");
  const int bigFd = ::open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(bigFd, 0);
  // Sets a length one byte above the cap without writing any data.
  ASSERT_EQ(::ftruncate(bigFd, static_cast<off_t>(kJavaInputCap) + 1), 0);
  const auto live = qv::testhook::liveBlocks();
  EXPECT_EQ(in.readFd(bigFd), QVB_E_NO_MEMORY);
  EXPECT_EQ(qv::testhook::liveBlocks(), live);
  ::close(bigFd);
  ::unlink(big.c_str());

  EXPECT_EQ(in.readFd(-1), QVB_E_BAD_ARG);
  // Two null arguments give the bad-argument code on the descriptor entry but the stream code on
  // the stream entry.
  EXPECT_EQ(in.readDescriptor(nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(in.readStream(nullptr, nullptr), kJavaStreamFailed);
}

TEST_F(DescriptorTest, TheBufferRecordIsLentTheBytesAndEmptiedOnRelease) {
  const auto bytes = pattern(4096);
  const std::string path = writeScratch(bytes);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The inner scope destroys the input without the test freeing record or bytes, so an unchanged
  // count afterwards shows that the destructor releases both.
  const auto live = qv::testhook::liveBlocks();
  {
    JavaInput in;
    ASSERT_EQ(in.readFd(fd), QVB_OK);
    DTBuffer* record = nullptr;
    ASSERT_EQ(in.makeBuffer(&record), QVB_OK);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->data, in.data());
    EXPECT_EQ(record->size, bytes.size());
    EXPECT_EQ(in.release(), nullptr) << "bytes lent to a record cannot be handed over";
  }
  EXPECT_EQ(qv::testhook::liveBlocks(), live);
  qvtest::allocFailSweep([&] {
    // Each run moves the file position to the end. Without the seek that follows, the next run
    // would find nothing to read and answer QVB_E_CORRUPT in place of the allocation code.
    JavaInput in;
    ::lseek(fd, 0, SEEK_SET);
    DRESULT r = in.readFd(fd);
    DTBuffer* record = nullptr;
    if (r == QVB_OK) r = in.makeBuffer(&record);
    return r;
  });
  JavaInput in;
  ::lseek(fd, 0, SEEK_SET);
  ASSERT_EQ(in.readFd(fd), QVB_OK);
  // With no record made, release hands the block over: the input is empty afterwards and the
  // caller must free it with oslmem_free.
  std::uint8_t* block = in.release();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(in.data(), nullptr);
  EXPECT_EQ(block[7], bytes[7]);
  oslmem_free(block);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
