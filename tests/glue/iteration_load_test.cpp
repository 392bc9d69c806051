// Loads of the iteration record below the Java layer: stepped path and
// descriptor reads over a table of file sizes, chunks and budgets (bytes,
// call counts and sizes against identify), files that grow or shrink
// between calls, Exif thumbnail first, MPO counts, kinds and maker-note
// parallax (checked against exiftool -MPF:all) with hostile variants,
// bitmaps with padded rows, the setter table over live, 0, stale and freed
// handles, and an allocation sweep over every load.
#include "glue/iteration_load.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "glue/iteration_record.h"
#include "glue/natives.h"
#include "platform/GraphicsJNI.h"
#include "platform/SkBitmap.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "support/alloc_sweep.h"
#include "support/fake_jni.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using namespace qv::glue;
using qvtest::fixturePath;
using qvtest::readFile;
using qvtest::scratchPath;
using qvtest::writeFile;

// A record released at the end of the scope.
struct Record {
  // The record is made by the member initialiser and released by the destructor, so a test that
  // leaves early through a failed ASSERT still frees it. Tests that count live objects need it
  // destroyed before they compare.
  ITEROBJ* r = createIterObj();
  ~Record() { releaseResource(nullptr, r); }
  ITEROBJ* operator->() const { return r; }
  // The native methods take the handle as a signed jint, while the functions under them take the
  // record pointer; the tests use both ways into the same record.
  jint handle() const { return static_cast<jint>(r->handle); }
};

// A missing file and an empty one both read as no bytes, so either counts as a missing fixture.
bool haveFixture(const std::string& name) { return !readFile(fixturePath(name)).empty(); }

// The name is pasted between string literals, so it has to be a literal itself and not a variable.
// The do/while wrapper makes the macro one statement that needs its semicolon.
#define REQUIRE_FIXTURE(name)                                                       \
  do {                                                                              \
    if (!haveFixture(name)) QV_MISSING_ORACLE("fixture " name " missing (tools?)"); \
  } while (0)

// identify's "%w %h %[interlace]" of a file.
std::string identify(const std::string& path) {
  // A failed run gives an empty string. Callers that rely on the answer assert that it isn't
  // empty, since a comparison with it would otherwise say nothing about the load.
  const auto r = qvtest::runProgram({"identify", "-format", "%w %h %[interlace]", path});
  return r.exitCode == 0 ? std::string(r.out.begin(), r.out.end()) : std::string();
}

// Builds the text in the format identify prints, for instance "40 30 JPEG" for a progressive
// picture and "40 30 None" for a baseline one, so the two can be compared as strings.
std::string described(const ITEROBJ* r) {
  return std::to_string(r->width) + " " + std::to_string(r->height) + (r->progressive ? " JPEG" : " None");
}

// Copies the bytes the record holds. No holder and a holder without data both give an empty
// vector, which is what a load of an empty file is compared with.
std::vector<std::uint8_t> heldBytes(const ITEROBJ* r) {
  if (!r->fileBytes || !r->fileBytes->data) return {};
  return {r->fileBytes->data, r->fileBytes->data + r->fileBytes->size};
}

// `jpeg` cut or padded with 0x5A to `size` bytes.
std::vector<std::uint8_t> sized(std::vector<std::uint8_t> jpeg, std::size_t size) {
  jpeg.resize(size, 0x5A);
  return jpeg;
}

// Runs a stepped read to its end; the number of calls, or -1 on a failure.
template <typename Step>
int stepToEnd(ITEROBJ* r, jlong budget, Step&& step, jint* last) {
  // kIterOk means that there is more to read, kIterLoadDone that the read is over, and any other
  // code is a failure. The limit on calls turns a read that never ends into a failed test instead
  // of a hang.
  for (int calls = 1; calls <= 100000; ++calls) {
    *last = step(r, budget);
    if (*last == kIterLoadDone) return calls;
    if (*last != kIterOk) return -1;
  }
  return -1;
}

// Runs each picture at six file sizes and three budgets, by path and by descriptor, and checks the
// number of calls, the bytes held and the size found. The sizes lie around the chunk limit, where
// a read that is off by one would lose or repeat a byte.
TEST(IterationLoad, SteppedPathAndDescriptorReadsOverSizesChunksAndBudgets) {
  REQUIRE_FIXTURE("iter_small_prog.jpg");
  if (!qvtest::programAvailable("identify")) QV_MISSING_ORACLE("identify (ImageMagick) not installed");
  struct Picture {
    const char* name;
    std::int32_t chunk;
  } pictures[] = {{"iter_small_prog.jpg", 4096}, {"iter_small.jpg", 4096}, {"base420.jpg", 131072}};
  for (const Picture& p : pictures) {
    const auto jpeg = readFile(fixturePath(p.name));
    // The picture has to fit into one byte less than a chunk. Then the sizes from c - 1 upwards
    // only add padding behind a whole picture, and just the sizes 0 and 1 cut it. base420.jpg gets
    // the larger chunk for this reason.
    ASSERT_LT(jpeg.size(), std::size_t(p.chunk) - 1) << p.name;
    const std::string expected = identify(fixturePath(p.name));
    ASSERT_FALSE(expected.empty());
    const std::size_t c = static_cast<std::size_t>(p.chunk);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, c - 1, c, c + 1, 3 * c}) {
      const auto bytes = sized(jpeg, size);
      const std::string path = scratchPath("iter_step.jpg");
      writeFile(path, bytes);
      const bool whole = size >= jpeg.size();
      for (jlong budget : {jlong{0}, jlong{1}, jlong{100}}) {
        SCOPED_TRACE(std::string(p.name) + " size " + std::to_string(size) + " budget " + std::to_string(budget));
        // With a budget of 0 a call reads one chunk, so this allows the full chunks, one call for
        // a partial chunk and one to find the end. For 4097 bytes in chunks of 4096 that is 1 + 2
        // = 3 calls. Larger budgets may need fewer, so it is only an upper bound.
        const int bound = static_cast<int>(size / c) + 2;
        {
          Record r;
          // The step functions read in chunks of this size, and it is set before the load prepares
          // its read.
          r->bufferSize = p.chunk;
          ASSERT_EQ(loadPath(nullptr, r.r, path.c_str(), true), kIterOk);
          // Preparing a stepped read already sets the ready state, so this state alone doesn't
          // tell that the bytes have arrived; the code returned by the last step does.
          EXPECT_EQ(r->state, kStateReady);
          jint last = 0;
          const int calls = stepToEnd(r.r, budget, stepPathRead, &last);
          EXPECT_EQ(last, kIterLoadDone);
          EXPECT_GE(calls, 1);
          EXPECT_LE(calls, bound);
          EXPECT_EQ(heldBytes(r.r), bytes);
          EXPECT_EQ(r->state, kStateReady);
          EXPECT_EQ(r->file, nullptr) << "the file is closed at the end";
          // A read that ends on a cut picture still counts as done and ready, since the bytes did
          // arrive. That no picture could be opened from them shows only in the width of 0.
          if (whole)
            EXPECT_EQ(described(r.r), expected);
          else
            EXPECT_EQ(r->width, 0);
          EXPECT_EQ(stepPathRead(r.r, budget), kIterFailed) << "nothing left to read";
        }
        {
          Record r;
          r->bufferSize = p.chunk;
          const int fd = open(path.c_str(), O_RDONLY);
          ASSERT_GE(fd, 0);
          // The descriptor stays the caller's: the test opens it, keeps it open through all the
          // steps and closes it itself afterwards.
          ASSERT_EQ(loadDescriptor(nullptr, r.r, fd, true), kIterOk);
          jint last = 0;
          const int calls = stepToEnd(r.r, budget, stepDescriptorRead, &last);
          EXPECT_EQ(last, kIterLoadDone);
          EXPECT_LE(calls, bound);
          EXPECT_EQ(heldBytes(r.r), bytes);
          if (whole) EXPECT_EQ(described(r.r), expected);
          close(fd);
        }
      }
      // At once: the same picture, by path and by descriptor.
      if (whole) {
        // Loading at once must give the same picture as stepping. Cut files are left out here,
        // because an immediate load opens the picture before it returns and has no separate code
        // for a finished read.
        Record byPath;
        EXPECT_EQ(loadPath(nullptr, byPath.r, path.c_str(), false), kIterOk);
        EXPECT_EQ(described(byPath.r), expected);
        EXPECT_EQ(byPath->state, kStateReady);
        Record byFd;
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(loadDescriptor(nullptr, byFd.r, fd, false), kIterOk);
        EXPECT_EQ(heldBytes(byFd.r), bytes);
        EXPECT_EQ(described(byFd.r), expected);
        close(fd);
      }
      unlink(path.c_str());
    }
  }
}

TEST(IterationLoad, AFileThatGrowsOrShrinksBetweenCallsStaysInsideTheAllocation) {
  REQUIRE_FIXTURE("iter_small.jpg");
  const auto jpeg = readFile(fixturePath("iter_small.jpg"));
  const auto bytes = sized(jpeg, 3 * 4096);
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor ? "descriptor" : "path");
    // Both step functions have the same signature, so one variable can stand for either and the
    // rest of the test is shared.
    auto step = descriptor ? stepDescriptorRead : stepPathRead;
    for (bool grows : {true, false}) {
      SCOPED_TRACE(grows ? "grows" : "shrinks");
      const std::string path = scratchPath("iter_resized.jpg");
      writeFile(path, bytes);
      Record r;
      r->bufferSize = 4096;
      const int fd = open(path.c_str(), O_RDONLY);
      ASSERT_EQ(descriptor ? loadDescriptor(nullptr, r.r, fd, true) : loadPath(nullptr, r.r, path.c_str(), true),
                kIterOk);
      // A budget of 0 stops after one chunk, so 4096 of the 12288 bytes are held when the file
      // changes under the read.
      EXPECT_EQ(step(r.r, 0), kIterOk) << "one chunk read";
      if (grows) {
        // The first 12288 bytes stay as they were and only the tail is new, so the held bytes can
        // still be compared with the original ones. A read that followed the new length would run
        // past the block sized at the load.
        auto longer = bytes;
        longer.resize(bytes.size() + 50000, 0x77);
        writeFile(path, longer);
      } else {
        // 5000 lies inside the second chunk: 904 more bytes can be read, and then the file ends
        // long before the expected 12288.
        ASSERT_EQ(truncate(path.c_str(), 5000), 0);
      }
      jint last = 0;
      // The count of calls is of no interest here; the last code tells the finished read from the
      // failed one.
      stepToEnd(r.r, 0, step, &last);
      if (grows) {
        // The read ends at the first length, with those bytes.
        EXPECT_EQ(last, kIterLoadDone);
        EXPECT_EQ(heldBytes(r.r), bytes);
        EXPECT_EQ(r->width, 40);
      } else {
        // A read of nothing before the end fails, kept as the state.
        EXPECT_EQ(last, kIterFailed);
        EXPECT_EQ(r->state, kIterFailed);
        EXPECT_EQ(step(r.r, 0), kIterFailed) << "the read is over";
      }
      close(fd);
      unlink(path.c_str());
    }
  }
}

TEST(IterationLoad, PathErrorsAndASecondLoadReleasingTheFirst) {
  REQUIRE_FIXTURE("iter_small.jpg");
  Record r;
  // The same missing path gives two codes: a stepped load reports a bad argument, and a load at
  // once reports a null handle. Callers can't rely on one code for both.
  EXPECT_EQ(loadPath(nullptr, r.r, "/no/such/dir/x.jpg", true), kIterBadArg);
  EXPECT_EQ(loadPath(nullptr, r.r, "/no/such/dir/x.jpg", false), kIterNullHandle) << "no size to be had";
  const std::string small = fixturePath("iter_small.jpg");
  const std::string prog = fixturePath("iter_small_prog.jpg");
  // This load is only prepared and never stepped, so the record still holds an open file and its
  // byte block when the next load arrives.
  ASSERT_EQ(loadPath(nullptr, r.r, small.c_str(), true), kIterOk);
  EXPECT_EQ(loadPath(nullptr, r.r, prog.c_str(), false), kIterOk) << "the prepared read is dropped";
  EXPECT_EQ(r->file, nullptr);
  EXPECT_EQ(r->fileBytes, nullptr);
  EXPECT_TRUE(r->progressive);
  EXPECT_STREQ(r->path, prog.c_str());
  // A load while an iterator runs is refused.
  static const DTIteratorOps ops = {[](DTIterator*) {}, [](DTIterator*, std::int32_t*) { return QVB_DONE; }};
  // The iterator is never stepped; that the record has one is enough for the load to be refused.
  ASSERT_EQ(dtiterator_create(&ops, 0, &r->iterator), QVB_OK);
  EXPECT_EQ(loadPath(nullptr, r.r, small.c_str(), false), kIterBadHandle);
  EXPECT_TRUE(r->progressive) << "nothing changed";
}

// The expected size comes from outside the library: exiftool cuts the thumbnail out of the fixture
// and identify measures it. A load that opened the main picture instead would show a different
// size.
TEST(IterationLoad, ExifThumbnailFirst) {
  REQUIRE_FIXTURE("iter_thumb.jpg");
  if (!qvtest::programAvailable("exiftool")) QV_MISSING_ORACLE("exiftool not installed");
  const auto thumb = qvtest::runProgram({"exiftool", "-b", "-ThumbnailImage", fixturePath("iter_thumb.jpg")});
  ASSERT_EQ(thumb.exitCode, 0);
  const std::string thumbPath = scratchPath("iter_thumb_out.jpg");
  writeFile(thumbPath, thumb.out);
  const std::string thumbSize = identify(thumbPath);
  unlink(thumbPath.c_str());
  ASSERT_FALSE(thumbSize.empty());
  struct Case {
    const char* file;
    bool stepped;
    bool fromExif;
  } cases[] = {{"iter_thumb.jpg", false, true},
               {"iter_thumb.jpg", true, true},
               {"base420.jpg", false, false},
               {"base420.jpg", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.stepped ? " stepped" : " at once"));
    Record r;
    // The flag is a request before the load and an answer after it: it stays set if the thumbnail
    // was used and is cleared if the file had none and the main picture was opened.
    r->loadFromExifFirst = true;
    const std::string path = fixturePath(c.file);
    ASSERT_EQ(loadPath(nullptr, r.r, path.c_str(), c.stepped), kIterOk);
    // Starting from the done code lets the loads at once pass the same check as the stepped ones,
    // which overwrite it.
    jint last = kIterLoadDone;
    if (c.stepped) stepToEnd(r.r, 100, stepPathRead, &last);
    EXPECT_EQ(last, kIterLoadDone);
    EXPECT_EQ(r->loadFromExifFirst, c.fromExif);
    EXPECT_EQ(described(r.r), c.fromExif ? thumbSize : identify(path));
  }
}

TEST(IterationLoad, KivoFirstOpensTheSessionFromTheKivoObject) {
  REQUIRE_FIXTURE("base420.jpg");
  // A picture carrying the library's own Kivo object, and one with a
  // foreign object that does not belong to it (the session then opens the
  // ordinary way).
  const std::string plain = fixturePath("base420.jpg");
  // Makes a 160 x 120 object from the picture and writes it into a copy of the file. After that
  // the copy carries it, so the object in memory can be destroyed before the loads.
  DTKivo* kivo = nullptr;
  ASSERT_EQ(duvo_createKivoFromFile(plain.c_str(), 1, 160, 120, nullptr, &kivo, nullptr), QVB_OK);
  const std::string withKivo = scratchPath("iter_kivo.jpg");
  ASSERT_EQ(duvo_addKivoToJpegFile(plain.c_str(), withKivo.c_str(), kivo), QVB_OK);
  duvo_destroyKivo(kivo);
  struct Case {
    std::string path;
    // kivoFirst is what the record asks for, fromObject whether the session must really come from
    // the object. They differ for the foreign object, which is found but can't serve.
    bool kivoFirst, fromObject;
  } cases[] = {{withKivo, false, false}, {withKivo, true, true}, {fixturePath("kivo_two.jpg"), true, false}};
  for (const Case& c : cases) {
    if (readFile(c.path).empty()) continue;
    for (bool stepped : {false, true}) {
      SCOPED_TRACE(c.path + (c.kivoFirst ? " kivo first" : "") + (stepped ? " stepped" : ""));
      Record r;
      r->loadFromKivoFirst = c.kivoFirst;
      ASSERT_EQ(loadPath(nullptr, r.r, c.path.c_str(), stepped), kIterOk);
      jint last = kIterLoadDone;
      if (stepped) stepToEnd(r.r, 100, stepPathRead, &last);
      ASSERT_EQ(last, kIterLoadDone);
      ASSERT_NE(r->source, nullptr);
      ASSERT_NE(r->source->session, nullptr);
      // The source keeps the object whenever it was asked for, even a foreign one. So its presence
      // doesn't prove where the session came from, and the session's preview flag is checked
      // separately.
      EXPECT_EQ(r->source->kivo != nullptr, c.kivoFirst);
      EXPECT_EQ((r->source->session->flags & DTSESSION_KIVO_PREVIEW) != 0, c.fromObject)
          << "the session comes from the object";
      EXPECT_GT(r->width, 0);
    }
  }
  unlink(withKivo.c_str());
}

// MPO files by path (at once and stepped) and by descriptor.
enum class MpoLoad { kPathAtOnce, kPathStepped, kDescriptor };

// The assertions return from this function only, so it has to be void, and a caller goes on after
// a failed load. The descriptor is closed as soon as the load returns, which works because that
// load isn't stepped.
void loadMpo(ITEROBJ* r, const std::string& path, MpoLoad how) {
  if (how == MpoLoad::kDescriptor) {
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(loadDescriptor(nullptr, r, fd, false), kIterOk);
    close(fd);
    return;
  }
  ASSERT_EQ(loadPath(nullptr, r, path.c_str(), how == MpoLoad::kPathStepped), kIterOk);
  jint last = kIterLoadDone;
  if (how == MpoLoad::kPathStepped) stepToEnd(r, 100, stepPathRead, &last);
  ASSERT_EQ(last, kIterLoadDone);
}

// Checks what the record tells about each file after all three ways of loading, since the count,
// kind and parallax must not depend on how the bytes came in.
TEST(IterationLoad, MpoCountKindAndParallax) {
  REQUIRE_FIXTURE("iter_mpo.mpo");
  if (!qvtest::programAvailable("exiftool")) QV_MISSING_ORACLE("exiftool not installed");
  // Confirms with exiftool that the fixture really holds two pictures of the disparity kind, so
  // that the table below rests on more than the library's own reading. The searched text includes
  // the tool's column padding, so its spaces matter.
  const auto mpf =
      qvtest::runProgram({"exiftool", "-s", "-MPF:NumberOfImages", "-MPF:MPImageType", fixturePath("iter_mpo.mpo")});
  const std::string mpfText(mpf.out.begin(), mpf.out.end());
  EXPECT_NE(mpfText.find("NumberOfImages                  : 2"), std::string::npos) << mpfText;
  EXPECT_NE(mpfText.find("Multi-frame Disparity"), std::string::npos) << mpfText;
  struct Case {
    const char* file;
    jint count, kind;
    // The outer index is the picture and the inner one the flag, so {{-83, 90}, {108, 9}} means
    // -83 for picture 0 without the flag and 9 for picture 1 with it.
    jint parallax[2][2];  // [picture][flag false, true]
  } cases[] = {
      {"iter_mpo.mpo", 2, 2, {{-83, 90}, {108, 9}}},      {"iter_mpo_pano.mpo", 2, 1, {{0, 0}, {0, 0}}},
      {"iter_mpo_angle.mpo", 2, 3, {{0, 0}, {0, 0}}},     {"iter_mpo_type0.mpo", 2, 0, {{0, 0}, {0, 0}}},
      {"iter_mpo_type10001.mpo", 2, 0, {{0, 0}, {0, 0}}}, {"iter_mpo_type10002.mpo", 2, 0, {{0, 0}, {0, 0}}},
      {"iter_mpo_offset.mpo", 2, 2, {{0, 0}, {0, 0}}},    {"iter_mpo_truncated.mpo", 2, 2, {{0, 0}, {0, 0}}},
      {"iter_mpo_pairend.mpo", 2, 2, {{0, 0}, {0, 0}}},   {"base420.jpg", 0, 0, {{0, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    for (MpoLoad how : {MpoLoad::kPathAtOnce, MpoLoad::kPathStepped, MpoLoad::kDescriptor}) {
      SCOPED_TRACE(std::string(c.file) + " load " + std::to_string(static_cast<int>(how)));
      Record r;
      loadMpo(r.r, fixturePath(c.file), how);
      // A loaded picture without a list counts 0 photos. That differs from a record with no
      // source, where the same call gives kIterBadHandle.
      EXPECT_EQ(Quorvex_getMPOPhotosCount(nullptr, nullptr, r.handle()), c.count);
      EXPECT_EQ(Quorvex_getMPOType(nullptr, nullptr, r.handle()), c.kind);
      for (jint picture : {0, 1}) {
        EXPECT_EQ(Quorvex_getParallaxValue(nullptr, nullptr, r.handle(), picture, JNI_FALSE), c.parallax[picture][0]);
        EXPECT_EQ(Quorvex_getParallaxValue(nullptr, nullptr, r.handle(), picture, JNI_TRUE), c.parallax[picture][1]);
      }
      // A picture outside the list gives 0, the same answer as a picture without a usable value,
      // so a caller can't tell the two apart from the result.
      EXPECT_EQ(Quorvex_getParallaxValue(nullptr, nullptr, r.handle(), 2, JNI_TRUE), 0) << "no third picture";
      EXPECT_EQ(Quorvex_getParallaxValue(nullptr, nullptr, r.handle(), -1, JNI_TRUE), 0);
      // The list setters: 0 <= index < count, the second may be -1; they
      // clear the pixel-buffer flag, which then stays clear.
      const jint h = r.handle();
      // Set by hand so that the refused calls below can be seen to leave it alone; only an
      // accepted index may clear it.
      r->usePixelBuffer = 1;
      // The count itself is the first index past the end. For the plain JPEG the count is 0, so
      // this also shows that index 0 is refused when there is no list.
      EXPECT_EQ(Quorvex_setMPOMonoIndex(nullptr, nullptr, h, c.count), kIterBadArg);
      EXPECT_EQ(Quorvex_setMPOStereoIndexs(nullptr, nullptr, h, 0, -2), kIterBadArg);
      EXPECT_EQ(Quorvex_setMPOMonoIndex(nullptr, nullptr, h, -1), kIterBadArg);
      EXPECT_EQ(r->usePixelBuffer, 1);
      if (c.count == 2) {
        // The indexes may come in either order, here the second picture first, and are stored as
        // given.
        EXPECT_EQ(Quorvex_setMPOStereoIndexs(nullptr, nullptr, h, 1, 0), kIterOk);
        EXPECT_EQ(r->mpoIndex[0], 1);
        EXPECT_EQ(r->mpoIndex[1], 0);
        EXPECT_EQ(r->usePixelBuffer, 0);
        EXPECT_EQ(Quorvex_setMPOMonoIndex(nullptr, nullptr, h, 1), kIterOk);
        // Choosing a single picture writes -1 as the second index, so nothing is left of the pair
        // chosen before.
        EXPECT_EQ(r->mpoIndex[1], -1);
        // The call reports success although the flag stays 0, so a caller can't read from the
        // result whether the pixel buffer will be used.
        EXPECT_EQ(Quorvex_setUseQuorvexBitmap(nullptr, nullptr, h), kIterOk);
        EXPECT_EQ(r->usePixelBuffer, 0) << "the list wins";
      }
    }
  }
  // A stereo part other than the whole picture still makes the MPO holder.
  Record part;
  part->stereoPart = 1;
  loadMpo(part.r, fixturePath("iter_mpo.mpo"), MpoLoad::kDescriptor);
  EXPECT_EQ(Quorvex_getMPOPhotosCount(nullptr, nullptr, part.handle()),
            part->source && sourceInfoField(part->source, kInfoMpo) ? 2 : 0);
}

TEST(IterationLoad, ParallaxOfHostileMakerNotes) {
  // Builds a block of head, the marker 0x11 0xB2, six zero bytes, a 4-byte offset and the two
  // 4-byte numbers. The offset counts from the start of the block: without a head the numbers
  // begin at 12 and the block is 20 bytes long, and a head of two bytes moves them to 14.
  auto note = [](std::vector<std::uint8_t> head, std::uint32_t offset, std::int32_t n, std::int32_t d) {
    std::vector<std::uint8_t> b = std::move(head);
    b.insert(b.end(), {0x11, 0xB2, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
    // The numbers are written low byte first, as the offset is. The cast to unsigned comes before
    // the shift, so that the bytes of a negative value such as INT32_MIN are well defined.
    for (std::int32_t v : {n, d})
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    return b;
  };
  // In the 20-byte block an offset of 13 needs bytes up to 21 and must be refused. 0xFFFFFFFC + 8
  // wraps to 4 in 32 bits, so a bounds check that adds in that width would accept it and read far
  // outside.
  struct Case {
    std::vector<std::uint8_t> bytes;
    jint expected;
  } cases[] = {
      {note({}, 12, 1, 2), 18},
      {note({0x11, 0x00}, 14, 1, 2), 18},       // a marker not followed by 0xB2 skips both bytes
      {note({}, 12, INT32_MAX, 1), INT32_MAX},  // clamped
      {note({}, 12, INT32_MIN, 1), INT32_MIN},
      {note({}, 12, 5, 0), 0},                        // denominator 0
      {note({}, 13, 1, 2), 0},                        // offset + 8 past the end
      {note({}, 0xFFFFFFFC, 1, 2), 0},                // wraps in 32 bits
      {{0x11, 0xB2, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 0},  // the offset cut short
      {{0x00, 0x11}, 0},                              // the marker is the last byte
      {{}, 0},
  };
  for (const Case& c : cases) {
    // Each case on its own heap block, so that a read past it is seen.
    std::vector<std::uint8_t> exact(c.bytes);
    // An empty note is passed as a null pointer with length 0, which has to give 0 without a read.
    EXPECT_EQ(
        parallaxFromMakerNote(exact.empty() ? nullptr : exact.data(), static_cast<std::uint32_t>(exact.size()), true),
        c.expected);
  }
  EXPECT_EQ(parallaxFromMakerNote(note({}, 12, 1, 2).data(), 24, false), 0) << "0x12 looked for";
}

// ---- bitmaps ----

struct BitmapJni {
  qvtest::FakeJni jni;
  // The native pointer sits in an int field of the Java object, so the class has to be declared
  // with it before an object is made and a bitmap attached.
  BitmapJni() { jni.addClass("android/graphics/Bitmap", {{"mNativeBitmap", "I"}, {"mWidth", "I"}, {"mHeight", "I"}}); }
  // Gives a Java bitmap that refers to b, which may be null to stand for a bitmap without native
  // pixels. A caller that passes a local bitmap sets the field back to null before that bitmap
  // goes out of scope.
  jobject wrap(SkBitmap* b) {
    jobject o = jni.newObject("android/graphics/Bitmap");
    GraphicsJNI::setNativeBitmap(jni.env(), o, b);
    return o;
  }
};

TEST(IterationLoad, BitmapsOf565And8888WithPaddedRows) {
  // The counts are taken before the inner block and compared after it. The block is needed because
  // the records and the fake environment must be gone by then; otherwise they would count as
  // leaks.
  const auto blocks = qv::testhook::liveBlocks();
  const int skBitmaps = qvplatform::liveSkBitmaps(), pixelRefs = qvplatform::liveSkPixelRefs();
  const std::int32_t records = android::g_newCount.load(), bitmaps = android::QuorvexBitmap::BitmapCount.load();
  {
    BitmapJni env;
    struct Case {
      SkBitmap::Config config;
      // A rowBytes of 0 lets the bitmap work out its own row length, 14 bytes for seven 565
      // pixels; 32 and 40 add padding. The load size may be smaller than the bitmap, such as 6 x 4
      // of 7 x 5, but a larger one, 0 or a negative side is refused.
      int width, height, rowBytes, loadWidth, loadHeight;
      jint expected;
    } cases[] = {
        {SkBitmap::kRGB565Config, 7, 5, 0, 7, 5, kIterOk},       {SkBitmap::kARGB8888Config, 7, 5, 0, 7, 5, kIterOk},
        {SkBitmap::kRGB565Config, 7, 5, 32, 6, 4, kIterOk},      {SkBitmap::kARGB8888Config, 7, 5, 40, 7, 5, kIterOk},
        {SkBitmap::kARGB8888Config, 7, 5, 0, 8, 5, kIterBadArg}, {SkBitmap::kRGB565Config, 7, 5, 0, 7, 6, kIterBadArg},
        {SkBitmap::kRGB565Config, 7, 5, 0, 0, 5, kIterBadArg},   {SkBitmap::kRGB565Config, 7, 5, 0, 7, -1, kIterBadArg},
        {SkBitmap::kNoConfig, 7, 5, 0, 7, 5, kIterBadArg},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.config) + " " + std::to_string(c.loadWidth) + "x" + std::to_string(c.loadHeight) +
                   " rows " + std::to_string(c.rowBytes));
      SkBitmap bitmap;
      bitmap.setConfig(c.config, c.width, c.height, c.rowBytes);
      if (c.config != SkBitmap::kNoConfig) {
        ASSERT_TRUE(bitmap.allocPixels());
        auto* p = static_cast<std::uint8_t*>(bitmap.getPixels());
        // The pattern changes from byte to byte and from one row to the next, so a copy that used
        // the wrong row length would not match by chance.
        for (std::size_t i = 0; i < bitmap.getSize(); ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
      }
      jobject object = env.wrap(&bitmap);
      Record r;
      EXPECT_EQ(Quorvex_loadFromBitmap(env.jni.env(), nullptr, r.handle(), object, c.loadWidth, c.loadHeight),
                c.expected);
      if (c.expected == kIterOk) {
        EXPECT_EQ(r->width, c.loadWidth);
        EXPECT_EQ(r->height, c.loadHeight);
        EXPECT_EQ(r->state, kStateReady);
        ASSERT_NE(r->source, nullptr);
        ASSERT_NE(r->source->session, nullptr);
        // A bitmap load puts its copy of the pixels in the first image slot, the one that MPO
        // pictures use as well.
        const DTImage* image = r->mpoImages[0];
        ASSERT_NE(image, nullptr);
        const int bpp = c.config == SkBitmap::kARGB8888Config ? 4 : 2;
        for (int y = 0; y < c.loadHeight; ++y) {
          // Each side steps by its own row length, and only the pixels loaded are compared: for
          // the 6 x 4 case 12 bytes of each 32-byte source row. The padding has no defined content
          // in the copy.
          EXPECT_EQ(std::memcmp(image->buffer->data + y * image->scanline,
                                static_cast<std::uint8_t*>(bitmap.getPixels()) + y * bitmap.rowBytes(),
                                std::size_t(c.loadWidth) * bpp),
                    0)
              << "row " << y;
        }
      } else {
        EXPECT_EQ(r->source, nullptr);
        EXPECT_EQ(r->state, 0) << "state unchanged";
      }
      // Detaches the bitmap, which is a local of this round, so that the Java object doesn't keep
      // a pointer to it.
      GraphicsJNI::setNativeBitmap(env.jni.env(), object, nullptr);
    }
    Record r;
    jobject none = env.wrap(nullptr);
    EXPECT_EQ(Quorvex_loadFromBitmap(env.jni.env(), nullptr, r.handle(), none, 1, 1), kIterFailed)
        << "no native bitmap";
    EXPECT_EQ(Quorvex_loadFromBitmap(env.jni.env(), nullptr, r.handle(), nullptr, 1, 1), kIterFailed);
    // Together these calls fix the order of the checks: the Java object first, then the handle,
    // then the native bitmap. A null object with handle 0 reports the object, while an object with
    // no native bitmap and handle 0 reports the handle.
    EXPECT_EQ(Quorvex_loadFromBitmap(env.jni.env(), nullptr, 0, nullptr, 1, 1), kIterFailed)
        << "the bitmap is checked first";
    EXPECT_EQ(Quorvex_loadFromBitmap(env.jni.env(), nullptr, 0, none, 1, 1), kIterNullHandle);
    // Most JNI functions must not be called while an exception is pending, so the fake counts such
    // calls, and the refusals above must not have made one.
    EXPECT_EQ(env.jni.callsWithPendingException, 0);
  }
  // Every record released: the library's blocks, the stand-in's bitmaps and
  // pixel blocks and the pixel buffer counters are back at their start.
  EXPECT_EQ(qv::testhook::liveBlocks(), blocks);
  EXPECT_EQ(qvplatform::liveSkBitmaps(), skBitmaps);
  EXPECT_EQ(qvplatform::liveSkPixelRefs(), pixelRefs);
  EXPECT_EQ(android::g_newCount.load(), records);
  EXPECT_EQ(android::QuorvexBitmap::BitmapCount.load(), bitmaps);
}

// ---- setters and handles ----

TEST(IterationLoad, SetterTable) {
  // Each setter or getter is called with a live record, with 0, and with handles that name no
  // record. The functions are stored as plain pointers, which works because the lambdas capture
  // nothing.
  struct Case {
    const char* what;
    jint (*call)(jint h);
    jint expected;
  } cases[] = {
      {"degree 90", [](jint h) { return Quorvex_setDegree(nullptr, nullptr, h, 90); }, kIterOk},
      {"degree 360", [](jint h) { return Quorvex_setDegree(nullptr, nullptr, h, 360); }, kIterOk},
      {"degree 45", [](jint h) { return Quorvex_setDegree(nullptr, nullptr, h, 45); }, kIterBadArg},
      {"degree -90", [](jint h) { return Quorvex_setDegree(nullptr, nullptr, h, -90); }, kIterBadArg},
      {"degree 450", [](jint h) { return Quorvex_setDegree(nullptr, nullptr, h, 450); }, kIterBadArg},
      {"depth 24", [](jint h) { return Quorvex_setBitmapColorDepth(nullptr, nullptr, h, 24); }, kIterOk},
      {"depth 8", [](jint h) { return Quorvex_setBitmapColorDepth(nullptr, nullptr, h, 8); }, kIterBadArg},
      {"prefer -1 -1", [](jint h) { return Quorvex_setPreferSize(nullptr, nullptr, h, -1, -1); }, kIterOk},
      {"prefer -2 5", [](jint h) { return Quorvex_setPreferSize(nullptr, nullptr, h, -2, 5); }, kIterBadArg},
      {"prefer 5 -2", [](jint h) { return Quorvex_setPreferSize(nullptr, nullptr, h, 5, -2); }, kIterBadArg},
      {"scale 2", [](jint h) { return Quorvex_setScaleType(nullptr, nullptr, h, 2); }, kIterOk},
      {"scale 3", [](jint h) { return Quorvex_setScaleType(nullptr, nullptr, h, 3); }, kIterBadArg},
      {"scale -1", [](jint h) { return Quorvex_setScaleType(nullptr, nullptr, h, -1); }, kIterBadArg},
      {"exif first", [](jint h) { return Quorvex_setLoadFromExifFirst(nullptr, nullptr, h, JNI_TRUE); }, kIterOk},
      {"kivo first", [](jint h) { return Quorvex_setLoadFromKIVOFirst(nullptr, nullptr, h, JNI_TRUE); }, kIterOk},
      {"jps part 7", [](jint h) { return Quorvex_setJPSDecodePart(nullptr, nullptr, h, 7); }, kIterOk},
      {"mono 0 without a source", [](jint h) { return Quorvex_setMPOMonoIndex(nullptr, nullptr, h, 0); }, kIterBadArg},
      {"stereo 0 1 without a source", [](jint h) { return Quorvex_setMPOStereoIndexs(nullptr, nullptr, h, 0, 1); },
       kIterBadArg},
      {"pixel buffer", [](jint h) { return Quorvex_setUseQuorvexBitmap(nullptr, nullptr, h); }, kIterOk},
      {"error", [](jint h) { return Quorvex_getError(nullptr, nullptr, h); }, 0},
      {"width", [](jint h) { return Quorvex_getWidth(nullptr, nullptr, h); }, 0},
      {"height", [](jint h) { return Quorvex_getHeight(nullptr, nullptr, h); }, 0},
      {"photo count without a source", [](jint h) { return Quorvex_getMPOPhotosCount(nullptr, nullptr, h); },
       kIterBadHandle},
      {"path step unprepared", [](jint h) { return Quorvex_loadFilePathIterate(nullptr, nullptr, h, 5); }, kIterFailed},
      {"fd step unprepared", [](jint h) { return Quorvex_loadFDIterate(nullptr, nullptr, h, 5); }, kIterFailed},
  };
  // A handle that was once valid. It is released before the table runs and has to be refused from
  // then on, even when new records reuse its slot.
  ITEROBJ* freed = createIterObj();
  const jint freedHandle = static_cast<jint>(freed->handle);
  releaseResource(nullptr, freed);
  // A live handle of another kind: the id exists in the table, so only the check of the kind can
  // refuse it.
  const jint bitmapHandle = Quorvex_createQuorvexBitmap(nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a fresh record, so a value set by one row can't change the answer of the next.
    Record r;
    EXPECT_EQ(c.call(r.handle()), c.expected);
    // This row gives kIterBadArg for any handle, because the range check comes before the lookup.
    // The other rows look at the handle first, even those with a bad argument: a degree of 45 on
    // handle 0 gives kIterNullHandle.
    const bool rangeFirst = std::strcmp(c.what, "depth 8") == 0;  // the depth is checked before the handle
    EXPECT_EQ(c.call(0), rangeFirst ? kIterBadArg : kIterNullHandle);
    for (jint other : {freedHandle, bitmapHandle, jint{-7}})
      EXPECT_EQ(c.call(other), rangeFirst ? kIterBadArg : kIterBadHandle);
  }
  // Getters that answer 0 or false for any handle that is no record.
  for (jint h : {jint{0}, freedHandle, bitmapHandle}) {
    // These results leave a caller no way to tell a dead handle from a plain picture, unlike the
    // calls in the table, which return an error code.
    EXPECT_EQ(Quorvex_getMPOType(nullptr, nullptr, h), 0);
    EXPECT_EQ(Quorvex_getParallaxValue(nullptr, nullptr, h, 0, JNI_TRUE), 0);
    EXPECT_FALSE(Quorvex_isJPSHalfHeight(nullptr, nullptr, h));
    EXPECT_FALSE(Quorvex_isJPSHalfWidth(nullptr, nullptr, h));
    EXPECT_FALSE(Quorvex_isProgressiveJpeg(nullptr, nullptr, h));
    EXPECT_FALSE(Quorvex_isLoadFromExif(nullptr, nullptr, h));
    Quorvex_setBufferSize(nullptr, nullptr, h, 4096);  // ignored
  }
  // Destroyed only after the last use above; earlier, it would be a second stale handle and the
  // check of the kind would go untested.
  Quorvex_destroyQuorvexBitmap(nullptr, nullptr, bitmapHandle);
  // Values land in the record; the buffer size keeps 1 KiB to 16 MiB.
  Record r;
  const jint h = r.handle();
  Quorvex_setDegree(nullptr, nullptr, h, 270);
  Quorvex_setPreferSize(nullptr, nullptr, h, 640, -1);
  Quorvex_setJPSDecodePart(nullptr, nullptr, h, 2);
  Quorvex_setLoadFromExifFirst(nullptr, nullptr, h, JNI_TRUE);
  EXPECT_EQ(r->degree, 270);
  EXPECT_EQ(r->preferWidth, 640);
  // The -1 is stored as it is and not turned into a size, since no picture is loaded yet that
  // could give one.
  EXPECT_EQ(r->preferHeight, -1);
  EXPECT_EQ(r->stereoPart, 2);
  // Before a load this getter returns the request just set, though nothing has been loaded; it
  // tells where the picture came from only after a load.
  EXPECT_TRUE(Quorvex_isLoadFromExif(nullptr, nullptr, h));
  struct Size {
    jint value, kept;
  } sizes[] = {{4096, 4096},
               {0, 4096},
               {-1, 4096},
               {1023, 4096},
               {1024, 1024},
               {16 << 20, 16 << 20},
               {(16 << 20) + 1, 16 << 20}};
  // The rows build on each other, as a refused value leaves the one before it in place: 0, -1 and
  // 1023 keep 4096 from the first row. The last row keeps 16 MiB from the row before it, so their
  // order matters.
  for (const Size& s : sizes) {
    Quorvex_setBufferSize(nullptr, nullptr, h, s.value);
    EXPECT_EQ(r->bufferSize, s.kept) << s.value;
  }
  // The pixel-buffer flag frees the buffer's pixels.
  ASSERT_TRUE(r->bitmap.allocateBitmap(android::QuorvexBitmap::kRGB565, 4, 4));
  // The pixels were allocated just before, so the null buffer below shows that setting the flag
  // freed them and not that there were none.
  EXPECT_EQ(Quorvex_setUseQuorvexBitmap(nullptr, nullptr, h), kIterOk);
  EXPECT_EQ(r->usePixelBuffer, 1);
  EXPECT_EQ(r->bitmap.getBitmapInfo().buffer, nullptr);
}

// ---- allocation sweep ----

TEST(IterationLoad, AllocationSweepOverEveryLoad) {
  REQUIRE_FIXTURE("iter_mpo.mpo");
  REQUIRE_FIXTURE("iter_thumb.jpg");
  const std::string mpo = fixturePath("iter_mpo.mpo");
  const std::string thumb = fixturePath("iter_thumb.jpg");
  // Taken before the sweeps and compared after the last one, so a record or pixel buffer lost on a
  // single failure path shows as a difference.
  const std::int32_t records = android::g_newCount.load();
  const std::int32_t bitmaps = android::QuorvexBitmap::BitmapCount.load();
  // The sweep works with the library's result codes. Both success codes become QVB_OK and the
  // out-of-memory code its counterpart; any other code is passed on as it is, so that a failed
  // allocation reported as something else stays visible.
  auto asResult = [](jint code) {
    return code == kIterOk || code == kIterLoadDone ? QVB_OK : code == kIterNoMemory ? QVB_E_NO_MEMORY : DRESULT(code);
  };
  struct Load {
    const char* what;
    std::string path;
    int kind;  // 0 path at once, 1 path stepped, 2 descriptor at once, 3 descriptor stepped
    bool exifFirst;
  } loads[] = {{"mpo path", mpo, 0, false},    {"mpo path stepped", mpo, 1, false},
               {"mpo fd", mpo, 2, false},      {"mpo fd stepped", mpo, 3, false},
               {"thumb path", thumb, 0, true}, {"thumb stepped", thumb, 1, true}};
  for (const Load& l : loads) {
    SCOPED_TRACE(l.what);
    // Each run makes, loads and releases its own record, so it starts from the same state
    // whichever allocation fails. Making the record can fail as well and is reported as out of
    // memory.
    const std::uint32_t allocations = qvtest::allocFailSweep([&]() -> DRESULT {
      ITEROBJ* r = createIterObj();
      if (!r) return QVB_E_NO_MEMORY;
      r->loadFromExifFirst = l.exifFirst;
      // The smallest chunk used in these tests, so that the stepped loads take as many steps as
      // possible and allocations between steps are covered.
      r->bufferSize = 4096;
      const int fd = l.kind >= 2 ? open(l.path.c_str(), O_RDONLY) : -1;
      jint code =
          l.kind >= 2 ? loadDescriptor(nullptr, r, fd, l.kind == 3) : loadPath(nullptr, r, l.path.c_str(), l.kind == 1);
      // Goes on while the steps succeed and a file or descriptor stream is still open. A finished
      // or failed step changes the code and ends the loop, and a load at once doesn't enter it.
      while (code == kIterOk && (l.kind == 1 || l.kind == 3) && (r->file || r->descriptorStream))
        code = l.kind == 1 ? stepPathRead(r, 1000) : stepDescriptorRead(r, 1000);
      // A load that claims success must be complete. If a failed allocation was swallowed and left
      // no size, or an MPO without its two pictures, the code becomes kIterFailed, which the sweep
      // can't take for success or for lack of memory.
      if (code == kIterOk || code == kIterLoadDone) {
        if (r->width <= 0) code = kIterFailed;
        if (!l.exifFirst && mpoPhotoCount(r) != 2) code = kIterFailed;
      }
      // Runs after failed loads too, so a record left half filled by any failure has to be
      // releasable. The descriptor is closed here on every path, as the load doesn't take it over.
      releaseResource(nullptr, r);
      if (fd >= 0) close(fd);
      return asResult(code);
    });
    // Guards the sweep itself: a load that gave up early would make few allocations and pass
    // without having tested much.
    EXPECT_GT(allocations, 10u) << "the load's sessions, holders and bytes";
  }
  // Bitmap loads.
  BitmapJni env;
  // The bitmap and the fake environment are made outside the sweep, so that only the allocations
  // of the record and its load are made to fail.
  SkBitmap bitmap;
  bitmap.setConfig(SkBitmap::kARGB8888Config, 9, 4);
  ASSERT_TRUE(bitmap.allocPixels());
  jobject object = env.wrap(&bitmap);
  const std::uint32_t allocations = qvtest::allocFailSweep([&]() -> DRESULT {
    ITEROBJ* r = createIterObj();
    if (!r) return QVB_E_NO_MEMORY;
    const jint code = Quorvex_loadFromBitmap(env.jni.env(), nullptr, static_cast<jint>(r->handle), object, 9, 4);
    releaseResource(nullptr, r);
    // A failed allocation of the copy or the session gives -5.
    return code == kIterOk ? QVB_OK : code == kIterNoMemory ? QVB_E_NO_MEMORY : DRESULT(code);
  });
  // The bound is lower than for the files, since a bitmap load reads no file and needs fewer
  // allocations.
  EXPECT_GT(allocations, 3u);
  GraphicsJNI::setNativeBitmap(env.jni.env(), object, nullptr);
  EXPECT_EQ(android::g_newCount.load(), records);
  EXPECT_EQ(android::QuorvexBitmap::BitmapCount.load(), bitmaps);
}

}  // namespace
