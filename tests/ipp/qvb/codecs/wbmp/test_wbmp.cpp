// WBMP codec: ImageMagick's WBMP files against its own grey reading, the
// header forms of the format (one- and two-byte integers, the ignored top
// bit, refused types, zero sizes), a cut file that keeps its partial row,
// and identical results fed whole and one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/wbmp/qvbwbmp.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/chunk_feed.h"
#include "support/paths.h"
#include "support/program_runner.h"
#include "support/starving_stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What one run leaves behind. The defaulted comparison covers each field, the stalled flag
// included, so one EXPECT_EQ of two runs proves the same codes, size and plane bytes.
struct Result {
  DRESULT create = 0;
  DRESULT decode = 0;
  std::int32_t width = 0, height = 0;
  Bytes plane;
  bool stalled = false;
  bool operator==(const Result&) const = default;
};

enum class Feed { kBuffer, kChunk1, kStarve1 };

// Decodes the file through one resumable step. The feeders may call step again after
// QVB_E_STREAM_MORE_DATA, so created, d and the plane live outside it and carry the progress from
// call to call.
Result run(const Bytes& file, Feed feed) {
  Result out;
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return out;
  QvbWbmpDecoder* d = nullptr;
  bool created = false;
  auto step = [&](DTStream* s) -> DRESULT {
    if (!created) {
      const DRESULT r = qvbwbmp_createDecoder(crt, s, &d);
      // A wait for bytes is not a result: it returns before created is set, so the next call tries
      // the create again and only the final code is recorded.
      if (r == QVB_E_STREAM_MORE_DATA) return r;
      out.create = r;
      created = true;
      if (r != QVB_OK) return r;
      DTSize size{};
      EXPECT_EQ(qvbwbmp_getImageDimensions(d, &size), QVB_OK);
      out.width = size.width, out.height = size.height;
      // Rows take whole bytes, so a width of 10 needs (10 + 7) / 8 = 2 bytes a row. The plane is
      // sized and zeroed once, before the first decode call, so rows already written survive a
      // wait for more data.
      out.plane.assign(std::size_t((size.width + 7) / 8) * size.height, 0);
    }
    const DRESULT r = qvbwbmp_decodeImage(crt, d, out.plane.data());
    // When the create fails this line is never reached, and decode keeps its initial 0 under each
    // feed.
    if (r != QVB_E_STREAM_MORE_DATA) out.decode = r;
    return r;
  };
  qvtest::FeedResult fed;
  if (feed == Feed::kChunk1) {
    fed = qvtest::feedChunks(file, {1}, step);
  } else if (feed == Feed::kStarve1) {
    fed = qvtest::feedStarving(file, {}, step);
  } else {
    DTBuffer buf = {std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
    DTStream* s = nullptr;
    EXPECT_EQ(dtstream_createBufferStream(&buf, std::uint32_t(file.size()), &s), QVB_OK);
    fed.result = step(s);
    dtstream_destroy(s);
  }
  out.stalled = fed.stalled;
  // The decoder goes back through oslmem_free, not a destroy call, and before the crt it was made
  // with.
  oslmem_free(d);
  qvbcrt_destroy(crt);
  return out;
}

// The plane as one grey byte per pixel (1 = white).
Bytes toGrey(const Result& r) {
  Bytes g;
  // The leftmost pixel sits in the top bit: x = 9 reads byte 1 of the row, shifted right by 7 - 1
  // = 6. Padding bits are never visited.
  const std::size_t row = std::size_t(r.width + 7) / 8;
  for (std::int32_t y = 0; y < r.height; ++y)
    for (std::int32_t x = 0; x < r.width; ++x)
      g.push_back((r.plane[std::size_t(y) * row + std::size_t(x) / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
  return g;
}

TEST(Wbmp, ImageMagickFilesEqualItsGreyReading) {
  QV_REQUIRE_PROGRAM("convert");
  // 8 and 9 lie on both sides of a full row byte, 127 and 128 on both sides of the step from a
  // one-byte to a two-byte width.
  for (std::int32_t w : {1, 8, 9, 127, 128, 16000}) {
    SCOPED_TRACE("width " + std::to_string(w));
    const std::string path = qvtest::scratchPath("wbmp_" + std::to_string(w) + ".wbmp");
    const std::string size = std::to_string(w) + "x5";
    const auto made = qvtest::runProgram(
        {"convert", "-size", size, "pattern:checkerboard", "-swirl", "90", "-monochrome", "WBMP:" + path});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const Bytes file = qvtest::readFile(path);
    const Result whole = run(file, Feed::kBuffer);
    ASSERT_EQ(whole.create, QVB_OK);
    EXPECT_EQ(whole.decode, QVB_OK);
    EXPECT_EQ(whole.width, w);
    EXPECT_EQ(whole.height, 5);
    const auto grey = qvtest::runProgram({"convert", path, "-depth", "8", "gray:-"});
    ASSERT_EQ(grey.exitCode, 0) << grey.err;
    EXPECT_EQ(toGrey(whole), grey.out);
    EXPECT_EQ(run(file, Feed::kChunk1), whole);
  }
}

// The width bytes give 127 x 128 + 127 = 16383, which leaves one padding bit in each row. The
// plane must equal the file bytes exactly, so that bit has to arrive unmasked: byte 2047 of the
// data is 249, with its lowest bit set.
TEST(Wbmp, WidestPictureWrittenByTheTest) {
  // 16,383 pixels (ImageMagick's policy refuses it): 0xFF 0x7F, rows of 2,048 bytes.
  Bytes file = {0, 0, 0xFF, 0x7F, 2};
  for (int i = 0; i < 2 * 2048; ++i) file.push_back(std::uint8_t(i * 7));
  const Result whole = run(file, Feed::kBuffer);
  ASSERT_EQ(whole.decode, QVB_OK);
  EXPECT_EQ(whole.width, 16383);
  EXPECT_EQ(whole.plane, Bytes(file.begin() + 5, file.end()));
  EXPECT_EQ(run(file, Feed::kStarve1), whole);
}

// Each size byte gives seven bits, and a set top bit in the first says that a second follows: 0x81
// 0x00 is 1 x 128 + 0 = 128. The cut case ends on 0x80, which promises a byte that the file does
// not hold.
TEST(Wbmp, HeaderForms) {
  struct Case {
    const char* name;
    Bytes header;
    DRESULT create;
    std::int32_t width, height;
  };
  const Case cases[] = {
      {"two-byte width", {0, 0, 0x81, 0x00, 0x40}, QVB_OK, 128, 64},
      {"top bit of the second byte ignored", {0, 0, 0xFF, 0xFF, 0x01}, QVB_OK, 16383, 1},
      {"one-byte sizes", {0, 0, 10, 2}, QVB_OK, 10, 2},
      {"type 1", {1, 0, 10, 2}, QVB_E_NOT_SUPPORTED, 0, 0},
      {"extension headers", {0, 0x80, 10, 2}, QVB_E_NOT_SUPPORTED, 0, 0},
      {"zero width", {0, 0, 0, 2}, QVB_E_CORRUPT, 0, 0},
      {"zero height in two bytes", {0, 0, 3, 0x80, 0x00}, QVB_E_CORRUPT, 0, 0},
      {"cut in the height", {0, 0, 0x81, 0x00, 0x80}, QVB_E_UNEXPECTED_END, 0, 0},
      {"empty", {}, QVB_E_UNEXPECTED_END, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = c.header;
    // Only accepted headers get pixel data, 16 x 64 = 1024 bytes for the first case. The refused
    // ones must fail on the header alone, and their expected sizes stay 0 because run() reads the
    // size only after a good create.
    if (c.create == QVB_OK) file.resize(file.size() + std::size_t((c.width + 7) / 8) * c.height, 0x5A);
    const Result whole = run(file, Feed::kBuffer);
    EXPECT_EQ(whole.create, c.create);
    EXPECT_EQ(whole.width, c.width);
    EXPECT_EQ(whole.height, c.height);
    EXPECT_EQ(run(file, Feed::kChunk1), whole);
  }
}

// Three of the four plane bytes are present. The third must be kept although its row is
// incomplete, and the fourth stays 0.
TEST(Wbmp, CutFileKeepsItsPartialRow) {
  // 10 x 2: rows of two bytes; the file holds the first row and one byte.
  const Bytes file = {0, 0, 10, 2, 0xAB, 0xC0, 0x5D};
  for (Feed feed : {Feed::kBuffer, Feed::kChunk1, Feed::kStarve1}) {
    const Result r = run(file, feed);
    EXPECT_EQ(r.create, QVB_OK);
    EXPECT_EQ(r.decode, QVB_E_UNEXPECTED_END);
    EXPECT_EQ(r.plane, Bytes({0xAB, 0xC0, 0x5D, 0}));
    EXPECT_FALSE(r.stalled);
  }
}

TEST(Wbmp, CheckAndMemory) {
  const Bytes file = {0, 0, 9, 1, 0xFF, 0x80};
  DTBuffer buf = {std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, std::uint32_t(file.size()), &s), QVB_OK);
  // Starts at a value that is neither 0 nor 1, so the check passes only if the call writes the
  // flag.
  uint32_t flag = 7;
  EXPECT_EQ(qvbwbmp_checkIfWbmp(s, &flag), QVB_OK);
  EXPECT_EQ(flag, 1u);
  dtstream_destroy(s);
  // Each pass builds the whole path from nothing and returns the first failing code. Once the crt
  // exists, failures fall through to the common cleanup, where d and st are still null if their
  // step was not reached.
  qvtest::allocFailSweep([&]() -> DRESULT {
    qvbcrt* crt = nullptr;
    if (DRESULT r = qvbcrt_create(&crt); r != QVB_OK) return r;
    DTStream* st = nullptr;
    DRESULT r = dtstream_createBufferStream(&buf, std::uint32_t(file.size()), &st);
    QvbWbmpDecoder* d = nullptr;
    if (r == QVB_OK) r = qvbwbmp_createDecoder(crt, st, &d);
    std::uint8_t plane[2] = {};
    if (r == QVB_OK) r = qvbwbmp_decodeImage(crt, d, plane);
    uint32_t depth = 0;
    if (r == QVB_OK && qvbwbmp_getImageInfo(d, &depth) == QVB_OK) EXPECT_EQ(depth, 1u);
    oslmem_free(d);
    dtstream_destroy(st);
    qvbcrt_destroy(crt);
    return r;
  });
}

}  // namespace
