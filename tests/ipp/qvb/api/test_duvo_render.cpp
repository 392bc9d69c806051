// Output rendering: the render iterator's lifecycle table; JPEG outputs
// checked by libjpeg-turbo and ImageMagick (size, quality, PSNR against
// ImageMagick's resize of the reference); buffer outputs (size word, bytes
// equal to a file render, too little room); file outputs (abort leaves the
// target, rendering over the session's own source); cut and hostile files;
// tile fitting to a caller's encoder; the sequential fast path against
// libjpeg-turbo and the pipeline fallbacks.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>
#include <memory>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplfbridge.h"
#include "tests/ipp/qvb/api/render_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/jpeg_oracle.h"

namespace {

using namespace qv::api;

// A session over a fixture file; null (and a visible skip) when missing.
DTSession* openFixture(const char* name, int32_t type = 1) {
  DTSession* s = nullptr;
  // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that returns
  // a value. Callers test the pointer for null themselves before going on.
  EXPECT_EQ(duvo_newSessionWithFile(qvtest::fixturePath(name).c_str(), type, &s), QVB_OK) << name;
  return s;
}

// jpeg is filled only when result is QVB_OK and is empty otherwise. A caller that compares just
// the bytes with a non-empty reference therefore notices a failed render too.
struct BufferRender {
  DRESULT result = QVB_OK;
  std::vector<uint8_t> jpeg;
};

// A JPEG render into a fresh buffer of `capacity` bytes, stepped or not.
BufferRender renderJpeg(DTSession* s, int w, int h, int option, bool stepped = false,
                        uint32_t capacity = 4000000) {
  BufferRender out;
  DTBuffer* buffer = nullptr;
  out.result = util_createBuffer(capacity, &buffer);
  if (out.result != QVB_OK) return out;
  // The stepped path keeps its iterator and drives it to the end, while the other passes a null
  // iterator and gets the whole render from one call.
  if (stepped) {
    DTIterator* it = nullptr;
    out.result = duvo_renderToBuffer(s, buffer, capacity, w, h, option, 1, &it);
    if (out.result == QVB_OK) {
      do out.result = duvo_doNextIteration(it);
      while (out.result == QVB_OK);
      // A finished iterator answers QVB_DONE where the unstepped call answers QVB_OK. Mapping one
      // to the other lets callers check both paths alike.
      if (out.result == QVB_DONE) out.result = QVB_OK;
    }
    // The iterator goes before the buffer it writes into is read and freed. If the render was
    // refused, it is still null here.
    duvo_destroyIterator(it);
  } else {
    out.result = duvo_renderToBuffer(s, buffer, capacity, w, h, option, 1, nullptr);
  }
  // After a successful render, size is the length of the JPEG and no longer the capacity the
  // buffer was created with.
  if (out.result == QVB_OK) out.jpeg.assign(buffer->data, buffer->data + buffer->size);
  util_destroyBuffer(buffer);
  return out;
}

// Steps until the iterator is past its preparation and `tiles` more steps.
DRESULT stepN(DTIterator* it, int n) {
  // Counts every step alike, preparation included, and stops early at an answer other than QVB_OK.
  // A QVB_OK result therefore also says that the iterator had not finished within n steps.
  DRESULT r = QVB_OK;
  for (int i = 0; i < n && r == QVB_OK; ++i) r = duvo_doNextIteration(it);
  return r;
}

// Steps until a step answers other than QVB_OK; returns that answer.
DRESULT stepToEnd(DTIterator* it) {
  DRESULT r;
  do r = duvo_doNextIteration(it);
  while (r == QVB_OK);
  return r;
}

// Temporaries of a target: the safe write makes them beside it as
// ".<name>" plus a mark. Only those are looked at, since other test
// programs write into the same folder at the same time.
std::set<std::string> temporariesOf(const std::string& target) {
  // Splits at the last slash, so the target must be a path with a folder: "/t/out.jpg" gives the
  // folder "/t" and the prefix ".out.jpg".
  const std::string folder = target.substr(0, target.rfind('/'));
  const std::string prefix = "." + target.substr(target.rfind('/') + 1);
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    // rfind with start position 0 can match at the beginning only, which makes it a test for the
    // prefix.
    while (dirent* e = readdir(d))
      if (std::string(e->d_name).rfind(prefix, 0) == 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The bytes of every DQT segment, in order.
std::vector<uint8_t> quantTables(const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out;
  // Starts behind the two bytes of the SOI marker. The walk ends at SOS (0xDA), because
  // entropy-coded data follows there and no longer a chain of segments.
  size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    // The length field counts its own two bytes but not the marker, so a segment spans 2 + n
    // bytes. FF DB 00 43 gives n = 67: 69 bytes are copied and i moves on by 69.
    const size_t n = (jpeg[i + 2] << 8) | jpeg[i + 3];
    // A table segment that runs past the end of the data is left out; i then lies beyond the end
    // and the loop stops.
    if (jpeg[i + 1] == 0xDB && i + 2 + n <= jpeg.size()) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + 2 + n);
    i += 2 + n;
  }
  return out;
}

// ---- Lifecycle -------------------------------------------------------------------------------

TEST(RenderLifecycle, Table) {
  // One session goes through all the cases in turn. After most of them the same render is repeated
  // and compared with the reference, so state left behind by an aborted, destroyed or failed
  // iterator shows up as different bytes.
  QV_FIXTURE_OR_SKIP(bytes, "sess_1001.jpg");
  qvtest::LeakCheck leaks;
  DTSession* s = openFixture("sess_1001.jpg");
  ASSERT_NE(s, nullptr);
  const BufferRender reference = renderJpeg(s, 200, 150, 1);
  ASSERT_EQ(reference.result, QVB_OK);

  // Stepped and unstepped renders give the same bytes.
  EXPECT_EQ(renderJpeg(s, 200, 150, 1, true).jpeg, reference.jpeg);

  DTBuffer* buffer = nullptr;
  ASSERT_EQ(util_createBuffer(4000000, &buffer), QVB_OK);
  DTIterator* a = nullptr;
  DTIterator* b = nullptr;

  // A second render while one lives: 8; the first is unharmed.
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 4000000, 200, 150, 1, 1, &a), QVB_OK);
  // Refused because the session is busy, although this render has a buffer of its own: the limit
  // is one live render per session, not per output.
  EXPECT_EQ(renderJpeg(s, 10, 10, 1).result, QVB_E_WRONG_STATE);
  EXPECT_EQ(duvo_renderToBuffer(s, buffer, 0, 10, 10, 1, 1, &b), QVB_E_WRONG_STATE);
  EXPECT_EQ(b, nullptr);
  // Abort during the tiles: a later step does nothing and answers 8.
  EXPECT_EQ(stepN(a, 3), QVB_OK);
  EXPECT_EQ(duvo_abortIterator(a), QVB_OK);
  EXPECT_EQ(duvo_doNextIteration(a), QVB_E_WRONG_STATE);
  duvo_destroyIterator(a);
  EXPECT_EQ(renderJpeg(s, 200, 150, 1).jpeg, reference.jpeg);

  // Destroy unfinished, then render again.
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 4000000, 200, 150, 1, 1, &a), QVB_OK);
  EXPECT_EQ(stepN(a, 2), QVB_OK);
  duvo_destroyIterator(a);
  EXPECT_EQ(renderJpeg(s, 200, 150, 1).jpeg, reference.jpeg);

  // Finish A, start B, destroy A, finish B: B's output is whole.
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 4000000, 200, 150, 1, 1, &a), QVB_OK);
  DRESULT r = stepToEnd(a);
  ASSERT_EQ(r, QVB_DONE);
  // The output is complete once the last step has answered QVB_DONE. The iterator has not been
  // destroyed yet at this point.
  EXPECT_EQ(std::vector<uint8_t>(buffer->data, buffer->data + buffer->size), reference.jpeg);
  DTBuffer* bufferB = nullptr;
  ASSERT_EQ(util_createBuffer(4000000, &bufferB), QVB_OK);
  // A finished iterator no longer holds the session, so the next render can start while the first
  // iterator still exists.
  ASSERT_EQ(duvo_renderToBuffer(s, bufferB, 4000000, 200, 150, 1, 1, &b), QVB_OK);
  EXPECT_EQ(stepN(b, 2), QVB_OK);
  // By now the session is busy on behalf of the second render. Destroying the first iterator must
  // not release the session or touch the output in progress, which the comparison at the end of
  // this block verifies.
  duvo_destroyIterator(a);
  // Steps a null iterator, and the assignment also drops the pointer that was just destroyed.
  EXPECT_EQ(duvo_doNextIteration(a = nullptr), QVB_E_BAD_ARG);
  r = stepToEnd(b);
  EXPECT_EQ(r, QVB_DONE);
  // Stepping a finished iterator is harmless and repeats QVB_DONE.
  EXPECT_EQ(duvo_doNextIteration(b), QVB_DONE);
  duvo_destroyIterator(b);
  EXPECT_EQ(std::vector<uint8_t>(bufferB->data, bufferB->data + bufferB->size), reference.jpeg);

  // A mode-1 iterator (an unchanged screen): its abort frees the session.
  ASSERT_EQ(_startRenderIterator(s, s->outputStream, kRenderModeFinish, &a), QVB_OK);
  EXPECT_EQ(renderJpeg(s, 10, 10, 1).result, QVB_E_WRONG_STATE);
  EXPECT_EQ(duvo_abortIterator(a), QVB_OK);
  // Runs while the aborted iterator still exists: here the abort alone has released the session,
  // without waiting for the destroy.
  EXPECT_EQ(renderJpeg(s, 200, 150, 1).jpeg, reference.jpeg);
  duvo_destroyIterator(a);

  // After an error every step gives that error (too little room).
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 500, 200, 150, 1, 1, &a), QVB_OK);
  r = stepToEnd(a);
  EXPECT_NE(r, QVB_DONE);
  EXPECT_EQ(duvo_doNextIteration(a), r);
  EXPECT_EQ(duvo_doNextIteration(a), r);
  duvo_destroyIterator(a);
  EXPECT_EQ(renderJpeg(s, 200, 150, 1).jpeg, reference.jpeg);

  // The session destroyed first: the iterator answers 5, frees only itself.
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 4000000, 200, 150, 1, 1, &a), QVB_OK);
  EXPECT_EQ(stepN(a, 2), QVB_OK);
  // The iterator outlives its session here, so it may no longer reach into it. Both calls below
  // must notice that, and the iterator still has to be destroyed by the caller.
  duvo_destroySession(s);
  EXPECT_EQ(duvo_doNextIteration(a), QVB_E_NOT_READY);
  EXPECT_EQ(duvo_abortIterator(a), QVB_E_NOT_READY);
  duvo_destroyIterator(a);
  util_destroyBuffer(buffer);
  util_destroyBuffer(bufferB);
}

// A cold JPEG session prepares its index step by step before any tile; an
// abort then stops at once and the next render prepares again.
TEST(RenderLifecycle, AbortDuringPreparation) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_1001.jpg");
  qvtest::LeakCheck leaks;
  DTSession* s = openFixture("sess_1001.jpg");
  ASSERT_NE(s, nullptr);
  DTSessionSourceLojpeg* lj = baseapi_getLojpegSource(s);
  ASSERT_NE(lj, nullptr);
  // The test needs a session that has never rendered, since a finished render leaves the index
  // prepared and there would be no preparation left to abort.
  ASSERT_FALSE(dtsessionsourcelojpeg_isPrepared(lj));
  DTBuffer* buffer = nullptr;
  ASSERT_EQ(util_createBuffer(1000000, &buffer), QVB_OK);
  DTIterator* it = nullptr;
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 1000000, 300, 200, 0, 1, &it), QVB_OK);
  // Asked before the first step, while the index is still missing.
  uint32_t estimate = 0;
  EXPECT_EQ(duvo_estimateIterationCount(it, &estimate), QVB_OK);
  EXPECT_GT(estimate, 2u);
  // One step is not enough to prepare this file, so the state is still PREPARING afterwards and
  // the abort falls in the middle of the work.
  EXPECT_EQ(duvo_doNextIteration(it), QVB_OK);
  EXPECT_EQ(dtsessionsourcelojpeg_getState(lj), DTSESSIONSOURCELOJPEG_PREPARING);
  EXPECT_EQ(duvo_abortIterator(it), QVB_OK);
  EXPECT_EQ(duvo_doNextIteration(it), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtsessionsourcelojpeg_getState(lj), DTSESSIONSOURCELOJPEG_PREPARING);  // no work after abort
  duvo_destroyIterator(it);
  // The interrupted preparation does not spoil the session: the next render brings it to an end by
  // itself and succeeds.
  const BufferRender again = renderJpeg(s, 300, 200, 0);
  EXPECT_EQ(again.result, QVB_OK);
  EXPECT_TRUE(dtsessionsourcelojpeg_isPrepared(lj));
  duvo_destroySession(s);
  util_destroyBuffer(buffer);
}

// ---- JPEG outputs --------------------------------------------------------------------------

TEST(RenderJpeg, SizesQualityAndPsnrAgainstImageMagick) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  if (!qvtest::programAvailable("convert") || !qvtest::programAvailable("identify")) {
    QV_MISSING_ORACLE("ImageMagick is not installed");
  }
  const std::string src = qvtest::fixturePath("sess_420.jpg");
  DTSession* s = openFixture("sess_420.jpg");
  ASSERT_NE(s, nullptr);
  // The order of the rows matters. The 640-wide rows fill tables640, which the 16383-wide rows
  // then use in place of `identify`. 16383 is also the largest width accepted; another test below
  // has 16384 refused.
  const struct {
    int w, h, option;
  } kCases[] = {{640, 480, 0}, {640, 480, 1}, {1, 1, 1}, {16383, 1, 1}, {16383, 1, 0}};
  std::vector<uint8_t> tables640;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " option " + std::to_string(c.option));
    const BufferRender out = renderJpeg(s, c.w, c.h, c.option);
    ASSERT_EQ(out.result, QVB_OK);
    const qvtest::OracleImage decoded = qvtest::oracleDecode(out.jpeg);
    ASSERT_TRUE(decoded.error.empty()) << decoded.error;
    EXPECT_EQ(decoded.width, c.w);
    EXPECT_EQ(decoded.height, c.h);
    const std::string path = qvtest::scratchPath("render_out.jpg");
    qvtest::writeFile(path, out.jpeg);
    if (c.w <= 16000) {  // ImageMagick's default policy refuses wider pictures
      // `identify` works out the quality from the quantisation tables, and the default of a
      // session must read as 90.
      const qvtest::ProgramResult q = qvtest::runProgram({"identify", "-format", "%Q", path});
      EXPECT_EQ(std::string(q.out.begin(), q.out.end()), "90");
      if (c.w == 640) tables640 = quantTables(out.jpeg);
    } else {
      EXPECT_EQ(quantTables(out.jpeg), tables640);  // the tables identify read as 90
    }
    if (c.w == 640) {
      // Stretched: the whole picture; fitted: 640 x 420 centred, compared
      // away from its edges.
      const int fitH = c.option == 0 ? 420 : 480;
      // The "!" makes ImageMagick take the size as given instead of keeping the proportions, and
      // "rgb:-" writes bare RGB bytes to standard output, hence the exact size check.
      const qvtest::ProgramResult ref = qvtest::runProgram(
          {"convert", src, "-filter", "Triangle", "-resize", "640x" + std::to_string(fitH) + "!", "-depth", "8",
           "rgb:-"});
      ASSERT_EQ(ref.out.size(), static_cast<size_t>(640) * fitH * 3);
      // Fitted, the picture starts at row (480 - 420) / 2 = 30.
      const int top = (480 - fitH) / 2;
      // Fitted, rows 30 and 31 share their JPEG blocks with the background above, and rows 448 and
      // 449 with the background below, so coding blurs them together. A margin of 4 compares rows
      // 34 to 445 and stays clear of both.
      const int margin = c.option == 0 ? 4 : 0;
      const size_t row = 640 * 3;
      std::vector<uint8_t> mine, theirs;
      for (int y = margin; y < fitH - margin; ++y) {
        mine.insert(mine.end(), decoded.pixels.begin() + (top + y) * row, decoded.pixels.begin() + (top + y + 1) * row);
        theirs.insert(theirs.end(), ref.out.begin() + y * row, ref.out.begin() + (y + 1) * row);
      }
      // The two resizers are not identical and our side has been through JPEG coding, so closeness
      // is asked for and not equality.
      EXPECT_GE(qvtest::psnr(mine.data(), theirs.data(), mine.size()), 30.0);
    }
  }
  // The quality is given as a fraction, 0.5 for 50. It is set on the session and applies to the
  // render that follows.
  ASSERT_EQ(duvo_setJpegQuality(s, 0.5f), QVB_OK);
  const BufferRender half = renderJpeg(s, 640, 480, 1);
  ASSERT_EQ(half.result, QVB_OK);
  const std::string path = qvtest::scratchPath("render_q50.jpg");
  qvtest::writeFile(path, half.jpeg);
  const qvtest::ProgramResult q = qvtest::runProgram({"identify", "-format", "%Q", path});
  EXPECT_EQ(std::string(q.out.begin(), q.out.end()), "50");
  duvo_destroySession(s);
}

TEST(RenderJpeg, BufferSizeWordBytesOfTheFileRenderAndTooLittleRoom) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  qvtest::LeakCheck leaks;
  DTSession* s = openFixture("sess_420.jpg");
  ASSERT_NE(s, nullptr);
  DTBuffer* buffer = nullptr;
  ASSERT_EQ(util_createBuffer(1000000, &buffer), QVB_OK);
  DTIterator* it = nullptr;
  ASSERT_EQ(duvo_renderToBuffer(s, buffer, 1000000, 320, 240, 0, 1, &it), QVB_OK);
  DRESULT r = stepToEnd(it);
  ASSERT_EQ(r, QVB_DONE);
  // Complete at -254, before the iterator goes.
  ASSERT_LT(buffer->size, 1000000u);
  ASSERT_GT(buffer->size, 1000u);
  const std::vector<uint8_t> jpeg(buffer->data, buffer->data + buffer->size);
  duvo_destroyIterator(it);
  // Destroying the iterator must not change the size again, for the caller may already have used
  // it.
  EXPECT_EQ(buffer->size, jpeg.size());
  // FF D9 is the JPEG end marker, so size ends exactly behind the last byte of the picture, with
  // no slack counted.
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);

  const std::string path = qvtest::scratchPath("render_file.jpg");
  // An unstepped render with the same size and options as the stepped one above, so the bytes must
  // match across both the kind of output and the way it is driven.
  ASSERT_EQ(duvo_renderToFile(s, path.c_str(), 320, 240, 0, 1, nullptr), QVB_OK);
  EXPECT_EQ(qvtest::readFile(path), jpeg);

  // Too little room: the stream's error, nothing written past the room.
  std::vector<uint8_t> block(3000, 0xA5);
  DTBuffer small{1000, block.data()};
  const DRESULT tooSmall = duvo_renderToBuffer(s, &small, 1000, 320, 240, 0, 1, nullptr);
  EXPECT_NE(tooSmall, QVB_OK);
  EXPECT_TRUE(std::all_of(block.begin() + 1000, block.end(), [](uint8_t v) { return v == 0xA5; }));
  EXPECT_LE(small.size, 1000u);
  // The caller's block must stay in place: a buffer with too little room is reported and not
  // swapped for a larger one.
  EXPECT_EQ(small.data, block.data());

  // Each call spoils one argument and must answer QVB_E_BAD_ARG: a width of 0, a width one past
  // the largest, an option other than 0 or 1, and a 3 in the argument after it.
  EXPECT_EQ(duvo_renderToBuffer(s, buffer, 0, 0, 240, 0, 1, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_renderToBuffer(s, buffer, 0, 16384, 240, 0, 1, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_renderToBuffer(s, buffer, 0, 32, 24, 2, 1, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_renderToBuffer(s, buffer, 0, 32, 24, 0, 3, nullptr), QVB_E_BAD_ARG);
  util_destroyBuffer(buffer);
  duvo_destroySession(s);
}

TEST(RenderJpeg, AbortedFileRenderLeavesTheTargetAndOwnSourceCanBeOverwritten) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_1001.jpg");
  qvtest::LeakCheck leaks;
  const std::string target = qvtest::scratchPath("render_target.jpg");
  // Not a JPEG at all, so even a few bytes written to the target would be noticed.
  const std::vector<uint8_t> original = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
  qvtest::writeFile(target, original);
  DTSession* s = openFixture("sess_1001.jpg");
  ASSERT_NE(s, nullptr);
  DTIterator* it = nullptr;
  ASSERT_EQ(duvo_renderToFile(s, target.c_str(), 1001, 667, 1, 1, &it), QVB_OK);
  // Twenty steps without QVB_DONE: the abort hits a render that is well under way but has not
  // finished.
  EXPECT_EQ(stepN(it, 20), QVB_OK);
  EXPECT_EQ(duvo_abortIterator(it), QVB_OK);
  duvo_destroyIterator(it);
  EXPECT_EQ(qvtest::readFile(target), original);
  // Checked once the iterator is gone. Neither an abort nor a plain destroy may leave the
  // temporary file beside the target.
  EXPECT_TRUE(temporariesOf(target).empty());
  // Destroyed unfinished: the same.
  ASSERT_EQ(duvo_renderToFile(s, target.c_str(), 1001, 667, 1, 1, &it), QVB_OK);
  EXPECT_EQ(stepN(it, 5), QVB_OK);
  duvo_destroyIterator(it);
  EXPECT_EQ(qvtest::readFile(target), original);
  EXPECT_TRUE(temporariesOf(target).empty());
  duvo_destroySession(s);

  // Over the session's own (mapped) source file.
  const std::string own = qvtest::scratchPath("render_own.jpg");
  // Works on a copy of the fixture, since the render overwrites the file it is reading from.
  qvtest::writeFile(own, bytes);
  ASSERT_EQ(duvo_newSessionWithFile(own.c_str(), 1, &s), QVB_OK);
  // The source has to stay readable until the last tile is written. This works because the output
  // is built in a temporary beside the target and does not go into the file itself.
  ASSERT_EQ(duvo_renderToFile(s, own.c_str(), 500, 333, 1, 1, nullptr), QVB_OK);
  const qvtest::OracleImage decoded = qvtest::oracleDecode(qvtest::readFile(own));
  EXPECT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.width, 500);
  EXPECT_EQ(qvtest::renderRaw(s, 100, 66).result, QVB_OK);  // the old picture still reads
  duvo_destroySession(s);
}

TEST(RenderJpeg, FileHandleAndCallersStreamAreWrittenInPlace) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  qvtest::LeakCheck leaks;
  DTSession* s = openFixture("sess_420.jpg");
  ASSERT_NE(s, nullptr);
  const BufferRender reference = renderJpeg(s, 120, 80, 0);
  ASSERT_EQ(reference.result, QVB_OK);
  const std::string path = qvtest::scratchPath("render_handle.jpg");
  oslfile* handle = nullptr;
  ASSERT_EQ(oslfile_open(path.c_str(), OSLFILE_WRITE | OSLFILE_BINARY, &handle), QVB_OK);
  // The handle belongs to the caller: the render writes through it and leaves it open, and the
  // test closes it. The file is read back only after that, when nothing can still be waiting in a
  // write buffer.
  EXPECT_EQ(duvo_renderToFileHandle(s, handle, 120, 80, 0, 1, nullptr), QVB_OK);
  oslfile_close(handle);
  EXPECT_EQ(qvtest::readFile(path), reference.jpeg);
  DTBuffer* grown = nullptr;  // a caller's stream that grows its buffer
  // Starts with no room at all, so every byte of the output depends on the stream enlarging the
  // buffer.
  ASSERT_EQ(util_createBuffer(0, &grown), QVB_OK);
  DTStream* stream = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(grown, 0, &stream), QVB_OK);
  EXPECT_EQ(duvo_render(s, stream, 120, 80, 0, 1, nullptr), QVB_OK);
  uint32_t written = 0;
  // After the render the stream's position is the length of the output; it is used here instead of
  // the buffer's own size.
  ASSERT_EQ(dtstream_tell(stream, &written), QVB_OK);
  EXPECT_EQ(std::vector<uint8_t>(grown->data, grown->data + written), reference.jpeg);
  dtstream_destroy(stream);
  util_destroyBuffer(grown);
  duvo_destroySession(s);
}

TEST(RenderRaw, BitmapGetsTheWholePicture) {
  qvtest::LeakCheck leaks;
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithColor(0xFF102030u, 40, 20, &s), QVB_OK);
  DTBitmap* bitmap = nullptr;
  ASSERT_EQ(dtbitmap_create(20, 10, 0x4, &bitmap), QVB_OK);
  ASSERT_EQ(duvo_renderToBitmap(s, bitmap, 1), QVB_OK);
  DTBitmapPlane plane{};
  dtbitmap_getPlane(&plane, bitmap, 0);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) {
      // Rows are found through the plane's stride, which may be larger than 20 * 4 bytes. Within a
      // pixel the colour 0xFF102030 lies as red 0x10, green 0x20 and blue 0x30 in bytes 1 to 3;
      // byte 0 is not compared.
      const uint8_t* p = plane.data + static_cast<size_t>(y) * plane.stride + x * 4;
      ASSERT_EQ(p[1], 0x10) << x << "," << y;
      ASSERT_EQ(p[2], 0x20);
      ASSERT_EQ(p[3], 0x30);
    }
  EXPECT_EQ(duvo_renderToBitmap(s, nullptr, 0), QVB_E_BAD_ARG);
  dtbitmap_destroy(bitmap);
  duvo_destroySession(s);
}

// ---- Cut and hostile files -------------------------------------------------------------------

TEST(RenderJpeg, CutFileRendersWithResult18AndHostileHeadersFail) {
  QV_FIXTURE_OR_SKIP(cut, "sess_cut60.jpg");
  QV_FIXTURE_OR_SKIP(whole, "sess_420.jpg");
  DTSession* s = openFixture("sess_cut60.jpg");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(renderJpeg(s, 200, 133, 1).result, QVB_OK);
  // The render itself succeeds with the part that is there. That the source ended early is told
  // only by this second call, so a caller who wants to know has to ask.
  EXPECT_EQ(duvo_getSourceRenderResult(s), QVB_E_UNEXPECTED_END);
  duvo_destroySession(s);

  // 65,535 x 65,535 in the frame header of a small file.
  std::vector<uint8_t> hostile = whole;
  // Looks for the first baseline frame header, FF C0. Behind the marker come two length bytes and
  // one precision byte, so the height is at i + 5 and i + 6 and the width at i + 7 and i + 8. The
  // loop condition keeps all of these inside the file.
  for (size_t i = 2; i + 9 < hostile.size(); ++i) {
    if (hostile[i] == 0xFF && hostile[i + 1] == 0xC0) {
      hostile[i + 5] = hostile[i + 6] = hostile[i + 7] = hostile[i + 8] = 0xFF;
      break;
    }
  }
  qvtest::BytesStream st;
  ASSERT_EQ(st.open(hostile), QVB_OK);
  DTSession* h = nullptr;
  const DRESULT opened = duvo_createSession(st.stream, 1, &h);
  // The file may be refused on opening, while rendering or through the source's result. Any of the
  // three will do, as long as one of them reports it.
  if (opened == QVB_OK) {
    const qvtest::RawRender raw = qvtest::renderRaw(h, 64, 64);
    const DRESULT result = raw.result == QVB_OK ? duvo_getSourceRenderResult(h) : raw.result;
    EXPECT_NE(result, QVB_OK);
    duvo_destroySession(h);
  }
}

// ---- Tile fit for a caller's encoder ------------------------------------------------------------

struct FitLimits {
  int32_t minW, maxW, minH, maxH;
  int32_t widest;  // widest tile seen
};
// Carries the limits into the callbacks and the widest tile back out. The callbacks receive the
// encoder alone, and this one is created without data of its own, so the test shares a global with
// them.
FitLimits gLimits;

// Hands over the limits of the current row. With both multiples at 1, just the smallest and
// largest sizes restrict the choice of tile.
DRESULT fitNegotiate(DTEncoder*, int32_t, int32_t, DTTileSpec* spec) {
  spec->minWidth = gLimits.minW;
  spec->maxWidth = gLimits.maxW;
  spec->minHeight = gLimits.minH;
  spec->maxHeight = gLimits.maxH;
  spec->widthMultiple = spec->heightMultiple = 1;
  return QVB_OK;
}
DRESULT fitBegin(DTEncoder*, int32_t, int32_t, DTTileSpec*) { return QVB_OK; }
// Discards the pixels and records the widest tile delivered, which shows the width really used and
// not merely the one stored in the session.
DRESULT fitTile(DTEncoder*, const DTEncoderTile* tile) {
  gLimits.widest = std::max<int32_t>(gLimits.widest, tile->width);
  return QVB_OK;
}
DRESULT fitEnd(DTEncoder*) { return QVB_OK; }
void fitDestroy(DTEncoder*) {}
// The smallest encoder the renderer can drive: it accepts every call and owns nothing, hence the
// empty destroy function.
const DTEncoderInterface kFitEncoder = {fitDestroy, fitNegotiate, fitBegin, fitTile, fitEnd, nullptr};

// Tiles are powers of two, 128 wide (log2 of 7) if the limits allow. A maximum of 64 or 100 brings
// them down to 64, a minimum of 200 or 256 up to 256. Between 200 and 250 there is no power of
// two, and 1 to 4 is refused as well.
TEST(RenderToEncoder, TileFitTable) {
  const struct {
    int32_t minW, maxW;
    DRESULT result;
    int32_t log2W;
  } kCases[] = {{8, 1024, QVB_OK, 7},   {8, 64, QVB_OK, 6},   {256, 32768, QVB_OK, 8}, {200, 32768, QVB_OK, 8},
                {200, 250, QVB_E_NOT_SUPPORTED, 7}, {1, 4, QVB_E_NOT_SUPPORTED, 7}, {8, 100, QVB_OK, 6}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.minW) + ".." + std::to_string(c.maxW));
    qvtest::LeakCheck leaks;
    DTSession* s = nullptr;
    ASSERT_EQ(duvo_newSessionWithColor(0xFF336699u, 600, 100, &s), QVB_OK);
    DTEncoder* encoder = nullptr;
    ASSERT_EQ(dtencoder_create(&kFitEncoder, 0, &encoder), QVB_OK);
    // The last value clears the widest tile, so that one row cannot pass on a tile seen by the row
    // before. Heights of 8 to 16 give a log2 of 4 in every row.
    gLimits = FitLimits{c.minW, c.maxW, 8, 16, 0};
    EXPECT_EQ(duvo_renderToEncoder(s, encoder, 600, 100, 1, nullptr), c.result);
    // After a refusal the width is still 7, so a failed fit does not leave a half-chosen tile size
    // in the session.
    EXPECT_EQ(s->log2BlockWidth, c.log2W);
    EXPECT_EQ(s->log2BlockHeight, 4);
    if (c.result == QVB_OK) {
      // The picture is wider than any tile of the table, so a full tile must occur. At 128 there
      // are four full tiles and a last one of 600 - 512 = 88.
      EXPECT_EQ(gLimits.widest, std::min(600, 1 << c.log2W));
    }
    // Holds for the refused rows as well; a session left busy would turn down every later render.
    EXPECT_EQ(_sessionBusy(s), 0);
    dtencoder_destroy(encoder);
    duvo_destroySession(s);
  }
}

// ---- The fast path -----------------------------------------------------------------------------

// Our raw render of mode `mode` as the oracle's components (RGB or YCC).
std::vector<uint8_t> comparable(const qvtest::RawRender& r, int w, int h, int32_t mode) {
  std::vector<uint8_t> out;
  switch (mode) {
    case 0x4: case 0x1004: return qvtest::rgbOf(r, w, h, mode);
    case 0x40:
      // Four bytes per pixel, of which the first is skipped; the other three are the components
      // the oracle gives in its YCC output.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 1; c < 4; ++c) out.push_back(r.bytes[static_cast<size_t>(y) * r.scanline + x * 4 + c]);
      return out;
    case 35:  // RGB565, expanded
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = &r.bytes[static_cast<size_t>(y) * r.scanline + x * 2];
          // The low byte comes first. Scaling by 255 / 31 and 255 / 63 spreads the short
          // components over the full range: 31 becomes 255 and 16 becomes 131.
          const unsigned v = p[0] | (p[1] << 8);
          out.push_back(static_cast<uint8_t>(((v >> 11) & 31) * 255 / 31));
          out.push_back(static_cast<uint8_t>(((v >> 5) & 63) * 255 / 63));
          out.push_back(static_cast<uint8_t>((v & 31) * 255 / 31));
        }
      return out;
    default:  // 0x111f: the Y plane
      for (int y = 0; y < h; ++y) {
        // The plane begins at yOffset and its rows are yStride apart. Taking w bytes of each
        // leaves out any padding, which the oracle's picture does not have.
        const auto row = r.bytes.begin() + r.yOffset + static_cast<size_t>(y) * r.yStride;
        out.insert(out.end(), row, row + w);
      }
      return out;
  }
}

// 2 x 2 means of a packed RGB picture.
std::vector<uint8_t> boxAverage(const std::vector<uint8_t>& rgb, int w, int h) {
  // An odd last row or column is dropped, so 227 x 149 gives 113 x 74 cells. Adding 2 before
  // dividing rounds to the nearest value: 10, 11, 11 and 11 sum to 43 and give 11, not 10.
  std::vector<uint8_t> out;
  for (int y = 0; y + 1 < h; y += 2)
    for (int x = 0; x + 1 < w; x += 2)
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int dx, int dy) { return rgb[(static_cast<size_t>(y + dy) * w + x + dx) * 3 + c]; };
        out.push_back(static_cast<uint8_t>((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) / 4));
      }
  return out;
}

// For the two YCC modes the oracle is asked for YCC directly, which keeps the rounding of a colour
// conversion out of the comparison. Mode 0x111f then keeps every third byte, the Y.
std::vector<uint8_t> oracleFor(const std::vector<uint8_t>& jpeg, int32_t mode) {
  const qvtest::OracleImage o =
      qvtest::oracleDecode(jpeg, mode == 0x40 || mode == 0x111f ? qvtest::OracleSpace::kYcc : qvtest::OracleSpace::kRgb);
  if (mode != 0x111f) return o.pixels;
  std::vector<uint8_t> y;
  for (size_t i = 0; i < o.pixels.size(); i += 3) y.push_back(o.pixels[i]);
  return y;
}

TEST(RenderRaw, FastPathMatchesLibjpegTurbo) {
  const char* kFixtures[] = {"sess_420.jpg", "sess_422.jpg", "sess_444.jpg", "sess_rst4.jpg", "sess_1001.jpg"};
  const int32_t kModes[] = {0x1004, 0x4, 0x40, 0x111f, 35};
  for (const char* name : kFixtures) {
    QV_FIXTURE_OR_SKIP(jpeg, name);
    const qvtest::OracleImage size = qvtest::oracleDecode(jpeg);
    for (int32_t mode : kModes) {
      SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
      // A new session for each mode, so that a currentSink left by an earlier render cannot decide
      // the check below.
      DTSession* s = openFixture(name);
      ASSERT_NE(s, nullptr);
      // Rendered at exactly the size of the source, a condition of the fast path: the same fixture
      // at another size goes through the pipeline in a later test.
      const qvtest::RawRender r = qvtest::renderRaw(s, size.width, size.height, mode);
      ASSERT_EQ(r.result, QVB_OK);
      EXPECT_EQ(s->currentSink, nullptr) << "the pipeline ran, not the sequential decoder";
      const std::vector<uint8_t> mine = comparable(r, size.width, size.height, mode);
      const std::vector<uint8_t> theirs = oracleFor(jpeg, mode);
      ASSERT_EQ(mine.size(), theirs.size());
      if (mode == 35) {
        // The ordered dither's pattern averages out over its 2 x 2 cells.
        const std::vector<uint8_t> a = boxAverage(mine, size.width, size.height);
        const std::vector<uint8_t> b = boxAverage(theirs, size.width, size.height);
        EXPECT_GE(qvtest::psnr(a.data(), b.data(), a.size()), 38.0);
      } else {
        // Stricter than the 30 dB used for resized pictures, since nothing is resampled here and
        // both sides decode the same coefficients.
        EXPECT_GE(qvtest::psnr(mine.data(), theirs.data(), mine.size()), 38.0);
      }
      EXPECT_EQ(duvo_getSourceRenderResult(s), QVB_OK);
      duvo_destroySession(s);
    }
  }
}

// The fast path decodes in bounded slices of MCUs, so a caller stepping a
// full-size decode can stop between frames; its estimate counts them.
TEST(RenderRaw, FastPathStepsAreBoundedSlicesOfTheDecode) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_1001.jpg");
  const qvtest::OracleImage size = qvtest::oracleDecode(jpeg);
  DTSession* s = openFixture("sess_1001.jpg");
  ASSERT_NE(s, nullptr);
  const qvtest::RawRender whole = qvtest::renderRaw(s, size.width, size.height);
  ASSERT_EQ(whole.result, QVB_OK);
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, size.width, size.height, 0, 0x4, &image), QVB_OK);
  DTIterator* it = nullptr;
  ASSERT_EQ(duvo_renderAsRawToBuffer(s, image, 1, &it), QVB_OK);
  ASSERT_NE(it, nullptr);
  uint32_t estimate = 0;
  // Taken before the first step, so it covers the whole render.
  ASSERT_EQ(duvo_estimateIterationCount(it, &estimate), QVB_OK);
  uint32_t steps = 0;
  DRESULT r = QVB_OK;
  while ((r = duvo_doNextIteration(it)) == QVB_OK) ++steps;
  EXPECT_EQ(r, QVB_DONE);
  // The loop counts just the steps that answered QVB_OK; this adds the last one, which answered
  // QVB_DONE.
  ++steps;
  EXPECT_EQ(s->currentSink, nullptr) << "the pipeline ran, not the sequential decoder";
  // 1001 x 667 at 4:2:0: 63 x 42 MCUs, three slices and the end.
  EXPECT_EQ(estimate, 4u);
  EXPECT_GE(steps, 3u);
  EXPECT_LE(steps, estimate + 1);
  // The buffers are compared as raw memory, which makes sense only if their rows are equally far
  // apart.
  ASSERT_EQ(image->scanline, whole.scanline);
  EXPECT_TRUE(std::equal(whole.bytes.begin(), whole.bytes.end(), image->buffer->data)) << "same picture when stepped";
  duvo_destroyIterator(it);
  util_destroyImage(image);
  duvo_destroySession(s);
}

TEST(RenderRaw, OtherSizesEffectsAndProgressiveTakeThePipeline) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  QV_FIXTURE_OR_SKIP(prog, "sess_prog.jpg");
  const qvtest::OracleImage whole = qvtest::oracleDecode(jpeg);
  DTSession* s = openFixture("sess_420.jpg");
  ASSERT_NE(s, nullptr);
  // Another size.
  qvtest::RawRender r = qvtest::renderRaw(s, 100, 70, 0x4);
  ASSERT_EQ(r.result, QVB_OK);
  // The pipeline renders through the session's bitmap sink and leaves it in currentSink, while the
  // fast path leaves null there. That is how these tests tell the two apart.
  EXPECT_EQ(s->currentSink, s->sinkBitmap);
  if (qvtest::programAvailable("convert")) {
    // 100 x 70 does not keep the proportions of 227 x 149, so the reference is forced to the same
    // stretched size with "!".
    const qvtest::ProgramResult ref = qvtest::runProgram(
        {"convert", qvtest::fixturePath("sess_420.jpg"), "-filter", "Triangle", "-resize", "100x70!", "-depth", "8", "rgb:-"});
    const std::vector<uint8_t> mine = qvtest::rgbOf(r, 100, 70, 0x4);
    ASSERT_EQ(ref.out.size(), mine.size());
    EXPECT_GE(qvtest::psnr(mine.data(), ref.out.data(), mine.size()), 30.0);
  }
  duvo_destroySession(s);

  // A filter in the main stream (a pass-through): the pipeline, same picture.
  s = openFixture("sess_420.jpg");
  ASSERT_NE(s, nullptr);
  MhaFilter* bridge = nullptr;
  ASSERT_EQ(_createFilter(s, IPLFBridge_Construct, &bridge), QVB_OK);
  // The filter is handed to the session, on its stack of user filters and in its main stream, and
  // the test does not destroy it itself.
  ASSERT_EQ(util_stackPush(s->userFilters, bridge), QVB_OK);
  ASSERT_EQ(mha_insertFilter(s->mainStream, bridge, MHA_INSERT_BEFORE), QVB_OK);
  // The source's own size and mode 0x4, which would take the fast path without the filter. The
  // filter alone forces the pipeline.
  r = qvtest::renderRaw(s, whole.width, whole.height, 0x4);
  ASSERT_EQ(r.result, QVB_OK);
  EXPECT_EQ(s->currentSink, s->sinkBitmap);
  std::vector<uint8_t> mine = qvtest::rgbOf(r, whole.width, whole.height, 0x4);
  EXPECT_GE(qvtest::psnr(mine.data(), whole.pixels.data(), mine.size()), 30.0);
  duvo_destroySession(s);

  // Progressive at its own size.
  s = openFixture("sess_prog.jpg");
  ASSERT_NE(s, nullptr);
  // Uses the dimensions of the other fixture, so sess_prog.jpg has to stay the same size as
  // sess_420.jpg.
  r = qvtest::renderRaw(s, whole.width, whole.height, 0x4);
  ASSERT_EQ(r.result, QVB_OK);
  EXPECT_EQ(s->currentSink, s->sinkBitmap);
  const qvtest::OracleImage progRef = qvtest::oracleDecode(prog);
  mine = qvtest::rgbOf(r, whole.width, whole.height, 0x4);
  EXPECT_GE(qvtest::psnr(mine.data(), progRef.pixels.data(), mine.size()), 30.0);
  duvo_destroySession(s);
}

TEST(RenderRaw, BufferTheCallMadeStaysOnlyAfterSuccess) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  qvtest::LeakCheck leaks;
  DTSession* s = openFixture("sess_420.jpg");
  ASSERT_NE(s, nullptr);
  for (const int w : {227, 64}) {  // fast path and pipeline
    DTImage* image = nullptr;
    ASSERT_EQ(util_createImage(nullptr, w, 149, 0, 0x4, &image), QVB_OK);
    // Takes away the buffer that came with the image, so the render has to make one, scanline *
    // 149 bytes long.
    util_destroyBuffer(image->buffer);
    image->buffer = nullptr;
    ASSERT_EQ(duvo_renderAsRawToBuffer(s, image, 1, nullptr), QVB_OK);
    ASSERT_NE(image->buffer, nullptr);
    EXPECT_EQ(image->buffer->size, image->scanline * 149u);
    // On success the new buffer belongs to the image and is freed with it; the LeakCheck would
    // notice if it were not.
    util_destroyImage(image);
  }
  // Refused: no buffer is left behind.
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 64, 64, 0, 0x4, &image), QVB_OK);
  DTIterator* it = nullptr;
  ASSERT_EQ(duvo_renderAsRawToBuffer(s, image, 1, &it), QVB_OK);
  // A plain copy of the struct with its buffer taken out. It is used only for calls that must be
  // refused, so it never owns anything and is not destroyed.
  DTImage bare = *image;
  bare.buffer = nullptr;
  EXPECT_EQ(duvo_renderAsRawToBuffer(s, &bare, 1, nullptr), QVB_E_WRONG_STATE);
  EXPECT_EQ(bare.buffer, nullptr);
  // Released before the scanline cases, which would otherwise be refused because of the busy
  // session and prove nothing about the scanline.
  duvo_destroyIterator(it);
  // A hostile scanline is refused before anything is allocated.
  bare.scanline = 0xFFFFFFF0u;
  EXPECT_EQ(duvo_renderAsRawToBuffer(s, &bare, 1, nullptr), QVB_E_BAD_ARG);
  // A row of 64 pixels at 4 bytes needs 256.
  bare.scanline = 4;  // shorter than a row
  EXPECT_EQ(duvo_renderAsRawToBuffer(s, &bare, 1, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(bare.buffer, nullptr);
  util_destroyImage(image);
  duvo_destroySession(s);
}

// A JPEG render through the caller's growing buffer stream.
BufferRender renderIntoStream(DTSession* s, int w, int h, int option) {
  BufferRender out;
  DTBuffer* grown = nullptr;
  DTStream* stream = nullptr;
  // Each step runs only if the one before succeeded. After a failed allocation stream or grown may
  // still be null when the destroy calls at the end receive them.
  out.result = util_createBuffer(0, &grown);
  if (out.result == QVB_OK) out.result = dtstream_createBufferStream(grown, 0, &stream);
  if (out.result == QVB_OK) out.result = duvo_render(s, stream, w, h, option, 1, nullptr);
  uint32_t written = 0;
  if (out.result == QVB_OK) out.result = dtstream_tell(stream, &written);
  if (out.result == QVB_OK) out.jpeg.assign(grown->data, grown->data + written);
  dtstream_destroy(stream);
  util_destroyBuffer(grown);
  return out;
}

// A JPEG render that fails at any allocation (the index preparation and the
// iterator's set-up included) leaves its session as it was: the next render
// of the same session succeeds with the bytes of a render that never failed.
TEST(RenderJpeg, ARenderFailedAtAnyAllocationLeavesTheSessionRendering) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  // Ties a session to a scope, so the sweep can make and drop one per run without knowing how a
  // session is destroyed.
  struct Session {
    DTSession* s = openFixture("sess_420.jpg");
    ~Session() { duvo_destroySession(s); }
  };
  auto fresh = [] { return std::make_unique<Session>(); };
  BufferRender reference;
  {
    Session ref;
    ASSERT_NE(ref.s, nullptr);
    reference = renderJpeg(ref.s, 60, 40, 0);
    ASSERT_EQ(reference.result, QVB_OK);
  }
  using Render = BufferRender (*)(DTSession*);
  const Render renders[] = {
      [](DTSession* s) { return renderJpeg(s, 60, 40, 0); },
      [](DTSession* s) { return renderJpeg(s, 60, 40, 0, true); },
      [](DTSession* s) { return renderIntoStream(s, 60, 40, 0); },
  };
  for (size_t i = 0; i < std::size(renders); ++i) {
    SCOPED_TRACE(i);
    const Render render = renders[i];
    // The sweep gets three parts: how to make a session, the render that is made to fail, and the
    // check on that same session afterwards.
    qvtest::allocFailRetrySweep(
        fresh, [&](Session& o) { return render(o.s).result; },
        [&](Session& o) {
          // A busy mark left by the failed render would make the retry below answer
          // QVB_E_WRONG_STATE.
          EXPECT_FALSE(_sessionBusy(o.s));
          const BufferRender again = render(o.s);
          ASSERT_EQ(again.result, QVB_OK);
          EXPECT_EQ(again.jpeg, reference.jpeg);
        });
  }
}

// Whole renders, from opening to destroying the session (the engine keeps
// buffers between renders of one session), at every failing allocation.
TEST(RenderRaw, EveryRenderSurvivesEveryAllocationFailure) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  const std::string path = qvtest::fixturePath("sess_420.jpg");
  auto inSession = [&](const std::function<DRESULT(DTSession*)>& body) {
    // body is captured by copy because the parameter refers to a temporary that is gone once
    // inSession returns. path is a local of the test and outlives the sweeps, so a reference is
    // enough.
    return [&, body]() -> DRESULT {
      DTSession* s = nullptr;
      DRESULT r = duvo_newSessionWithFile(path.c_str(), 1, &s);
      if (r == QVB_OK) r = body(s);
      // Also reached when opening failed, with s still null.
      duvo_destroySession(s);
      return r;
    };
  };
  // 227 x 149 is the source's own size and takes the fast path; a width of 64 needs resizing and
  // takes the pipeline.
  for (const int w : {227, 64}) {  // the fast path and the pipeline
    SCOPED_TRACE(w);
    qvtest::allocFailSweep(inSession([w](DTSession* s) { return qvtest::renderRaw(s, w, 149, 0x4).result; }));
  }
  qvtest::allocFailSweep(inSession([](DTSession* s) { return renderJpeg(s, 60, 40, 0, true, 100000).result; }));
  const std::string out = qvtest::scratchPath("sweep_out.jpg");
  // All runs write to the same target, so a failed run may be followed by one that finds a file
  // already there.
  qvtest::allocFailSweep(
      inSession([&](DTSession* s) { return duvo_renderToFile(s, out.c_str(), 60, 40, 1, 1, nullptr); }));
}

}  // namespace
