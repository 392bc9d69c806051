// The GIF codec fed piece by piece: creation through the chunk stream, whole,
// one byte at a time and in random pieces, gives identical records; every
// frame decoded over the seekable starving stream equals its buffer-stream
// decode; frame data behind a chunk stream gives 1538. Allocation sweeps
// over creation and frame decoding leak nothing, and neither does dropping
// the registry after any number of fed bytes.
#include <gtest/gtest.h>

#include "gif_test_util.h"
#include "support/alloc_sweep.h"
#include "support/starving_stream.h"

namespace {

const char* const kFedFiles[] = {
    "py_ext_all.gif", "py_stray.gif",       "py_screen0.gif",     "py_gce_sizes.gif", "py_cut.gif",
    "py_cut_second.gif", "py_lzw_deferred.gif", "py_lzw_noend_short.gif", "py_lzw_size12.gif", "gs_O3.gif",
    "im_interlace.gif",  "py_badsig.gif",   "py_noimage.gif",
};

TEST(GifFeed, CreationGivesTheSameRecordsWholeBytewiseAndInRandomPieces) {
  for (const char* name : kFedFiles) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    const gift::GifOut ref = gift::runWhole(bytes, false);
    for (qvtest::FeedOptions opt : {qvtest::FeedOptions{qvtest::kWhole}, qvtest::FeedOptions{1},
                                    qvtest::FeedOptions{97, 5}, qvtest::FeedOptions{3000, 6}}) {
      qvtest::LeakCheck leaks;
      qvbcrt* crt = nullptr;
      ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
      QvbGifDecoder* d = nullptr;
      const auto fed = qvtest::feedChunks(bytes, opt, [&](DTStream* s) { return qvbgif_createDecoder(crt, s, &d); });
      EXPECT_FALSE(fed.stalled) << opt.pieceSize;
      EXPECT_EQ(fed.result, ref.create) << opt.pieceSize;
      EXPECT_EQ(d ? gift::describe(d) : std::string(), ref.records) << opt.pieceSize;
      qvbgif_destroyDecoder(d);
      qvbcrt_destroy(crt);
    }
  }
}

TEST(GifFeed, FramesOverTheStarvingStreamEqualTheBufferStreamDecode) {
  for (const char* name : kFedFiles) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    const gift::GifOut ref = gift::runWhole(bytes);
    for (qvtest::StarveOptions opt : {qvtest::StarveOptions{1}, qvtest::StarveOptions{7},
                                      qvtest::StarveOptions{500, 9}}) {
      qvtest::LeakCheck leaks;
      qvtest::StarvingStream fed(bytes, opt);
      ASSERT_TRUE(fed.ok());
      const gift::GifOut got = gift::runGif([&](const qvtest::StreamStep& step) {
        const auto r = fed.drive(step);
        EXPECT_FALSE(r.stalled);
        return r.result;
      });
      EXPECT_EQ(got.create, ref.create) << opt.pieceSize;
      EXPECT_EQ(got.records, ref.records) << opt.pieceSize;
      EXPECT_TRUE(got.frames == ref.frames) << "frames differ, pieces of " << opt.pieceSize;
    }
  }
}

// A frame whose descriptor is the last thing in the file: its data starts
// where the walk left the stream, at the end. Fed one byte a lock, the frame
// start answers 1537 before its first lock like every other call and then
// ends with 1539, as it does whole (a fuzz finding once judged this a stall).
TEST(GifFeed, FrameDataStartingAtTheEndOfTheFileEndsAsItDoesWhole) {
  const std::vector<std::uint8_t> bytes = {
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x05, 0x00, 0x05, 0x00, 0x91, 0x00, 0x00, 0xd7, 0x71, 0x49, 0x42, 0x8e,
      0xf7, 0x41, 0x2f, 0xde, 0x18, 0x7b, 0x73, 0x2c, 0x00, 0x00, 0x00, 0x00, 0xa9, 0x6b, 0x05, 0x00, 0x3b};
  const gift::GifOut ref = gift::runWhole(bytes);
  ASSERT_EQ(ref.create, QVB_OK);
  ASSERT_EQ(ref.frames.size(), 1u);
  EXPECT_EQ(ref.frames[0].start, QVB_E_STREAM_END);
  for (qvtest::StarveOptions opt : {qvtest::StarveOptions{1}, qvtest::StarveOptions{3}, qvtest::StarveOptions{64}}) {
    qvtest::LeakCheck leaks;
    qvtest::StarvingStream fed(bytes, opt);
    ASSERT_TRUE(fed.ok());
    const gift::GifOut got = gift::runGif([&](const qvtest::StreamStep& step) {
      const auto r = fed.drive(step);
      EXPECT_FALSE(r.stalled) << opt.pieceSize;
      return r.result;
    });
    EXPECT_TRUE(got == ref) << "pieces of " << opt.pieceSize;
  }
}

TEST(GifFeed, FrameDataBehindAChunkStreamGives1538) {
  GIF_FIXTURE(bytes, "py_ext_all.gif");
  qvtest::LeakCheck leaks;
  qvbcrt* crt = nullptr;
  ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
  QvbGifDecoder* d = nullptr;
  DRESULT start = 0;
  const auto fed = qvtest::feedChunks(bytes, {64}, [&](DTStream* s) {
    if (!d) {
      const DRESULT r = qvbgif_createDecoder(crt, s, &d);
      if (r != QVB_OK) return r;
    }
    start = qvbgif_startLzwDecoding(crt, d, 1);
    return start;
  });
  EXPECT_FALSE(fed.stalled);
  EXPECT_EQ(start, QVB_E_STREAM_BEHIND);
  // A frame not started cannot be decoded.
  uint8_t px[4];
  uint32_t remaining = 4;
  EXPECT_EQ(qvbgif_lzwDecode(crt, d, px, &remaining), QVB_E_WRONG_STATE);
  qvbgif_destroyDecoder(d);
  qvbcrt_destroy(crt);
}

// Creation, every frame's start, decode and deinterlacing, with the k-th
// allocation failing: 6 and no block left, whichever k.
TEST(GifFeed, AllocationSweepsOverCreationAndFrameDecoding) {
  for (const char* name : {"py_ext_all.gif", "gs_O3.gif"}) {
    SCOPED_TRACE(name);
    GIF_FIXTURE(bytes, name);
    std::vector<uint8_t> copy = bytes;
    DTBuffer buf{uint32_t(copy.size()), copy.data()};
    const uint32_t allocations = qvtest::allocFailSweep([&]() -> DRESULT {
      qvbcrt* crt = nullptr;
      if (DRESULT r = qvbcrt_create(&crt); r != QVB_OK) return r;
      DTStream* s = nullptr;
      DRESULT r = dtstream_createBufferStream(&buf, buf.size, &s);
      QvbGifDecoder* d = nullptr;
      if (r == QVB_OK) r = qvbgif_createDecoder(crt, s, &d);
      for (uint32_t i = 0; r == QVB_OK && i < qvbgif_getNumberOfFrames(d); ++i) {
        std::vector<uint8_t> px(size_t(qvbgif_getFrameWidth(d, i)) * qvbgif_getFrameHeight(d, i) * 4);
        uint32_t remaining = qvbgif_getFrameWidth(d, i) * qvbgif_getFrameHeight(d, i);
        r = qvbgif_startLzwDecoding(crt, d, i);
        if (r == QVB_OK) r = qvbgif_lzwDecode(crt, d, px.data(), &remaining);
        if (r == QVB_OK && qvbgif_getImageType(d, i)) r = qvbgif_deinterlaceImage(d, i, px.data());
      }
      qvbgif_destroyDecoder(d);
      dtstream_destroy(s);
      qvbcrt_destroy(crt);
      return r;
    });
    EXPECT_GT(allocations, 5u);
  }
}

// Abandoning the work after any number of steps: destroying the registry
// (with the stream and whatever decoder exists) frees everything, during
// creation (one byte a piece) and during every frame's decoding.
TEST(GifFeed, RegistryDestroyedAfterAnyNumberOfFedBytesLeaksNothing) {
  GIF_FIXTURE(bytes, "py_ext_all.gif");
  for (uint32_t stop = 1; stop < bytes.size() + 2; stop += 1) {
    qvtest::LeakCheck leaks;
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    QvbGifDecoder* d = nullptr;
    uint32_t calls = 0;
    qvtest::feedChunks(bytes, {1}, [&](DTStream* s) {
      if (++calls > stop) return QVB_E_WRONG_STATE;  // abandon here
      return qvbgif_createDecoder(crt, s, &d);
    });
    qvbgif_destroyDecoder(d);
    qvbcrt_destroy(crt);
  }
  // Frame decoding over the starving stream, abandoned after k pieces.
  for (uint32_t stop = 1; stop < 1200; stop += 13) {
    qvtest::LeakCheck leaks;
    qvtest::StarvingStream fed(bytes, {3});
    qvbcrt* crt = nullptr;
    ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
    QvbGifDecoder* d = nullptr;
    ASSERT_EQ(fed.drive([&](DTStream* s) { return qvbgif_createDecoder(crt, s, &d); }).result, QVB_OK);
    uint32_t calls = 0;
    std::vector<uint8_t> px(40 * 30 * 4);
    for (uint32_t i = 0; i < qvbgif_getNumberOfFrames(d) && calls <= stop; ++i) {
      uint32_t remaining = qvbgif_getFrameWidth(d, i) * qvbgif_getFrameHeight(d, i);
      auto abandonable = [&](auto call) {
        return fed.drive([&](DTStream*) { return ++calls > stop ? QVB_E_WRONG_STATE : call(); }).result;
      };
      if (abandonable([&] { return qvbgif_startLzwDecoding(crt, d, i); }) != QVB_OK) break;
      if (abandonable([&] { return qvbgif_lzwDecode(crt, d, px.data(), &remaining); }) != QVB_OK) break;
    }
    qvbgif_destroyDecoder(d);
    qvbcrt_destroy(crt);
  }
}

}  // namespace
