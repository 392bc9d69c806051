// Opening sessions and telling image types: header detection against
// `file --mime-type`, whole and fed one byte at a time; probes that consume
// nothing; the extension table; the type table of duvo_createSession; the
// openers' failures and allocation sweeps; replacements that fail at any
// allocation and leave the old picture rendering unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/osil/oslmem_testhook.h"
#include "tests/ipp/qvb/api/render_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/chunk_feed.h"

namespace {

using namespace qv::api;
using qvtest::BytesStream;

// Pairs a fixture with the number the header probes must give for it. The same numbers are passed
// to duvo_createSession as its type argument.
struct TypeCase {
  const char* fixture;
  int32_t type;
};
const TypeCase kTypeCases[] = {
    {"sess_420.jpg", 1}, {"sess_prog.jpg", 1}, {"sess.png", 3}, {"sess.gif", 4},
    {"sess.bmp", 5},     {"sess.wbmp", 6},     {"sess.tif", 7},
};

// Turns the name `file` prints into a type number. BMP has two entries because it goes by either
// name. An unlisted name gives -1, which the caller takes as no verdict and not as a mismatch.
int32_t typeOfMime(const std::string& mime) {
  static const std::map<std::string, int32_t> kMimes = {
      {"image/jpeg", 1}, {"image/png", 3},  {"image/gif", 4},          {"image/bmp", 5},
      {"image/x-ms-bmp", 5}, {"image/vnd.wap.wbmp", 6}, {"image/tiff", 7}};
  const auto it = kMimes.find(mime);
  return it == kMimes.end() ? -1 : it->second;
}

// Each type is found from the path, checked against `file` where it is installed, and found again
// from a stream that grows by one byte. The table is the fixed reference for the first and the
// last.
TEST(ImageType, HeaderTypesAgreeWithFileWholeAndFedByteByByte) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(c.fixture);
    QV_FIXTURE_OR_SKIP(bytes, c.fixture);
    // Starts at 0, which no row expects, so a probe that answers QVB_OK without writing the type
    // still fails the comparison below.
    int32_t type = 0;
    EXPECT_EQ(duvo_getImageTypeFromHdrFile(qvtest::fixturePath(c.fixture).c_str(), &type), QVB_OK);
    EXPECT_EQ(type, c.type);
    const std::string mime = qvtest::mimeOf(qvtest::fixturePath(c.fixture));
    if (mime.empty()) {
      QV_MISSING_ORACLE("file is not installed");
    } else if (typeOfMime(mime) != -1) {  // some `file` builds call WBMP octet-stream
      EXPECT_EQ(typeOfMime(mime), type) << mime;
    }
    // One byte at a time: 1537 until the probes have their bytes, then the
    // same type.
    int32_t fedType = 0;
    // fedType is captured by reference and so holds the answer of the latest probe. Each retry
    // must see the bytes of earlier tries again, which is why a probe may not consume what it has
    // read.
    const qvtest::FeedResult fed =
        qvtest::feedChunks(bytes, {1}, [&](DTStream* s) { return duvo_getImageType(s, &fedType); });
    EXPECT_FALSE(fed.stalled);
    EXPECT_EQ(fed.result, QVB_OK);
    EXPECT_EQ(fedType, c.type);
  }
}

TEST(ImageType, ShortAndZeroLedHeaders) {
  // A first byte 0 is WBMP before any other probe runs (a WBMP header:
  // type 0, fixed header 0, width 8, height 1, one row).
  const std::vector<uint8_t> wbmp = {0, 0, 8, 1, 0xFF};
  BytesStream s;
  ASSERT_EQ(s.open(wbmp), QVB_OK);
  int32_t type = 0;
  EXPECT_EQ(duvo_getImageType(s.stream, &type), QVB_OK);
  EXPECT_EQ(type, 6);
  // An empty file and one holding just the first byte of a JPEG marker: neither has enough to name
  // a type. The exact error is left open, and only success is ruled out.
  for (const std::vector<uint8_t>& tiny : {std::vector<uint8_t>{}, std::vector<uint8_t>{0xFF}}) {
    SCOPED_TRACE(tiny.size());
    const std::string path = qvtest::scratchPath("tiny.bin");
    qvtest::writeFile(path, tiny);
    EXPECT_NE(duvo_getImageTypeFromHdrFile(path.c_str(), &type), QVB_OK);
  }
  // A null stream is a bad argument, while a path that cannot be opened is reported as a file
  // error and not as an unknown type.
  EXPECT_EQ(duvo_getImageType(nullptr, &type), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_getImageTypeFromHdrFile("/nonexistent/x.jpg", &type), QVB_E_FILE_OPEN);
}

// Two streams hold the same bytes and one of them is probed first. If the probe moved the read
// position, its session would start past the JPEG header and the two renders would differ.
TEST(ImageType, ProbingConsumesNothing) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  BytesStream probed, fresh;
  ASSERT_EQ(probed.open(bytes), QVB_OK);
  ASSERT_EQ(fresh.open(bytes), QVB_OK);
  int32_t type = 0;
  ASSERT_EQ(duvo_getImageType(probed.stream, &type), QVB_OK);
  DTSession* a = nullptr;
  DTSession* b = nullptr;
  // No seek stands between the probe and this call. Adding one would hide a probe that had moved
  // the position.
  ASSERT_EQ(duvo_createSession(probed.stream, type, &a), QVB_OK);
  ASSERT_EQ(duvo_createSession(fresh.stream, type, &b), QVB_OK);
  const qvtest::RawRender ra = qvtest::renderRaw(a, 100, 60);
  const qvtest::RawRender rb = qvtest::renderRaw(b, 100, 60);
  // Checked as well as the bytes, since two renders that both failed could compare equal.
  EXPECT_EQ(ra.result, QVB_OK);
  EXPECT_EQ(ra.bytes, rb.bytes);
  // The sessions go before the streams they read, which are locals and last until the end of the
  // test.
  duvo_destroySession(a);
  duvo_destroySession(b);
}

// Letter case does not matter and a bare ".JPG" counts, but the dot is required and the whole
// extension must match: "jpg" and "x.jpgx" are refused. A refusal also writes a type, 11.
TEST(ImageType, ExtensionTable) {
  const struct {
    const char* name;
    DRESULT result;
    int32_t type;
  } kCases[] = {
      {"a.jpg", QVB_OK, 1},   {"IMG.JPG", QVB_OK, 1},  {".JPG", QVB_OK, 1},    {"x.JPEG", QVB_OK, 1},
      {"x.jpe", QVB_OK, 1},   {"x.jfif", QVB_OK, 1},   {"x.mpo", QVB_OK, 1},   {"x.jps", QVB_OK, 2},
      {"x.png", QVB_OK, 3},   {"x.Gif", QVB_OK, 4},    {"x.bmp", QVB_OK, 5},   {"x.dib", QVB_OK, 5},
      {"x.wbmp", QVB_OK, 6},  {"x.tif", QVB_OK, 7},    {"x.tiff", QVB_E_NOT_SUPPORTED, 11},
      {"jpg", QVB_E_NOT_SUPPORTED, 11}, {"pg", QVB_E_NOT_SUPPORTED, 11}, {"", QVB_E_NOT_SUPPORTED, 11},
      {"x.jpgx", QVB_E_NOT_SUPPORTED, 11},
  };
  for (const auto& c : kCases) {
    // No row expects -7, so seeing 11 after a refusal proves that the function wrote the output
    // itself.
    int32_t type = -7;
    EXPECT_EQ(duvo_getImageTypeFromExt(c.name, &type), c.result) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  int32_t type = -7;
  // A null name is a bad argument, unlike the empty name in the table, yet the type is set to 11
  // in both cases.
  EXPECT_EQ(duvo_getImageTypeFromExt(nullptr, &type), QVB_E_BAD_ARG);
  EXPECT_EQ(type, 11);
}

// ---- Opening ---------------------------------------------------------------------------------

TEST(Open, CreateSessionTypeTable) {
  // The same JPEG bytes are opened under every type of the table, so the type alone decides the
  // result. Types 1 and 2 both open them, but just type 1 has a lojpeg source behind it.
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  const struct {
    int32_t type;
    DRESULT result;
    bool lojpeg;
  } kCases[] = {{0, QVB_E_BAD_ARG, false},        {1, QVB_OK, true},
                {2, QVB_OK, false},               {9, QVB_E_NOT_SUPPORTED, false},
                {11, QVB_E_BAD_ARG, false},       {12, QVB_E_BAD_ARG, false},
                {20, QVB_E_NOT_SUPPORTED, false}, {-1, QVB_E_NOT_SUPPORTED, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    // Declared ahead of the stream and therefore destroyed after it, so the stream's own memory is
    // gone again when the check ends.
    qvtest::LeakCheck leaks;
    BytesStream s;
    ASSERT_EQ(s.open(bytes), QVB_OK);
    // A non-null start value: the null expected after a refusal can then come only from the opener
    // clearing its output.
    DTSession* session = reinterpret_cast<DTSession*>(1);
    EXPECT_EQ(duvo_createSession(s.stream, c.type, &session), c.result);
    if (c.result != QVB_OK) {
      EXPECT_EQ(session, nullptr);
      continue;
    }
    EXPECT_EQ(baseapi_getLojpegSource(session) != nullptr, c.lojpeg);
    // The session borrows a stream handed to it by the caller. With ownsSourceStream at 0,
    // BytesStream stays the owner, and the session must be destroyed before it.
    EXPECT_EQ(session->sourceStream, s.stream);
    EXPECT_EQ(session->ownsSourceStream, 0);
    DTSize size{};
    EXPECT_EQ(duvo_getSourceImageSize(session, &size), QVB_OK);
    EXPECT_EQ(size.width, 227);  // not a stereo file: the JPS decoder shows it whole
    EXPECT_EQ(size.height, 149);
    EXPECT_EQ(qvtest::renderRaw(session, 40, 30).result, QVB_OK);
    duvo_destroySession(session);
  }
}

TEST(Open, MissingFileGivesTheStreamsErrorAndNoSession) {
  qvtest::LeakCheck leaks;
  DTStream* probe = nullptr;
  // The expected error is taken from the stream layer for the same path and is not written out
  // here, so the test holds whichever code that layer picks.
  const DRESULT expected = dtstream_createMemFileOrFileStream("/nonexistent/a.jpg", 32768, &probe);
  ASSERT_NE(expected, QVB_OK);
  DTSession* s = reinterpret_cast<DTSession*>(1);
  EXPECT_EQ(duvo_newSessionWithFile("/nonexistent/a.jpg", 1, &s), expected);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(duvo_newSessionWithFile(nullptr, 1, &s), QVB_E_BAD_ARG);
  // Type 12 is refused as an argument, so the answer is about the type and not about whether a
  // file "x" exists.
  EXPECT_EQ(duvo_newSessionWithFile("x", 12, &s), QVB_E_BAD_ARG);
  // A buffer of no bytes and a colour picture of width 0 are refused as arguments; neither gets as
  // far as a session.
  DTBuffer empty{0, nullptr};
  EXPECT_EQ(duvo_newSessionWithBuffer(&empty, 1, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_newSessionWithColor(0xFF000000u, 0, 4, &s), QVB_E_BAD_ARG);
}

// Every opener, swept over allocation failures: each failing run returns 6
// and leaves nothing behind; the last run gives a session that renders.
TEST(Open, EveryOpenerSurvivesEveryAllocationFailure) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  QV_FIXTURE_OR_SKIP(png, "sess.png");
  const std::string jpegPath = qvtest::fixturePath("sess_420.jpg");
  // Points into the vector's memory without copying it, so jpeg must stay alive and unchanged for
  // as long as the openers run.
  DTBuffer jpegBuffer{static_cast<uint32_t>(jpeg.size()), const_cast<uint8_t*>(jpeg.data())};
  // The image and the bitmap are made once, outside the sweeps, so that their own allocations are
  // not among those made to fail.
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &image), QVB_OK);
  DTBitmap* bitmap = nullptr;
  ASSERT_EQ(dtbitmap_createFromImage(image, &bitmap), QVB_OK);

  const std::vector<std::pair<const char*, std::function<DRESULT(DTSession**)>>> openers = {
      {"file", [&](DTSession** s) { return duvo_newSessionWithFile(jpegPath.c_str(), 1, s); }},
      {"file png", [&](DTSession** s) {
         return duvo_newSessionWithFile(qvtest::fixturePath("sess.png").c_str(), 3, s);
       }},
      {"buffer", [&](DTSession** s) { return duvo_newSessionWithBuffer(&jpegBuffer, 1, s); }},
      {"colour", [&](DTSession** s) { return duvo_newSessionWithColor(0xFF102030u, 9, 7, s); }},
      {"bitmap", [&](DTSession** s) { return duvo_newSessionWithBitmap(bitmap, s); }},
      {"raw", [&](DTSession** s) { return duvo_newSessionWithRaw(image, s); }},
  };
  for (const auto& [name, open] : openers) {
    SCOPED_TRACE(name);
    // The lambda must clean up after itself on both paths. A session is destroyed on success, and
    // on failure there must be none, since the sweep could not free one it never sees.
    qvtest::allocFailSweep([&]() -> DRESULT {
      DTSession* s = nullptr;
      DRESULT r = open(&s);
      if (r == QVB_OK) {
        EXPECT_NE(s, nullptr);
        duvo_destroySession(s);
      } else {
        EXPECT_EQ(s, nullptr);
      }
      return r;
    });
  }
  // From a decoder the caller keeps (made inside: the decoder caches the
  // region decoder a source asks it for).
  qvtest::allocFailSweep([&]() -> DRESULT {
    // Each step runs only while r is QVB_OK, so a failure early in the chain leaves decoder and s
    // null, and both destroy calls below are then given null. The session goes first because it
    // reads through the decoder.
    BytesStream st;
    DRESULT r = st.open(png);
    DTDecoder* decoder = nullptr;
    if (r == QVB_OK) r = duvo_createDecoderFromFormat(st.stream, 3, &decoder);
    DTSession* s = nullptr;
    if (r == QVB_OK) r = duvo_createSessionFromDecoder(decoder, &s);
    duvo_destroySession(s);
    dtdecoder_destroy(decoder);
    return r;
  });
  dtbitmap_destroy(bitmap);
  util_destroyImage(image);
}

// ---- Replacing the picture -------------------------------------------------------------------

TEST(Replace, FileReplacementFreesTheOldStreamAndReportsTheNewSize) {
  QV_FIXTURE_OR_SKIP(a, "sess_420.jpg");
  QV_FIXTURE_OR_SKIP(b, "sess_640.jpg");
  qvtest::LeakCheck leaks;
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(qvtest::fixturePath("sess_420.jpg").c_str(), 1, &s), QVB_OK);
  // Kept only to compare addresses. The session owned this stream, so the pointer must not be
  // followed once the replacement has succeeded.
  DTStream* old = s->sourceStream;
  ASSERT_EQ(duvo_setSourceImageFile(s, qvtest::fixturePath("sess_640.jpg").c_str(), 1), QVB_OK);
  EXPECT_NE(s->sourceStream, old);
  EXPECT_EQ(s->ownsSourceStream, 1);
  DTSize size{};
  ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
  EXPECT_EQ(size.width, 640);
  EXPECT_EQ(size.height, 480);
  // The new picture renders as a fresh session on it does.
  DTSession* fresh = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(qvtest::fixturePath("sess_640.jpg").c_str(), 1, &fresh), QVB_OK);
  // 64 x 48 is a tenth of 640 x 480. Comparing with a session that never held another picture
  // shows any state left over from the first one.
  const auto got = qvtest::renderRaw(s, 64, 48);
  EXPECT_EQ(got.result, QVB_OK);
  EXPECT_EQ(got.bytes, qvtest::renderRaw(fresh, 64, 48).bytes);
  // A raw replacement leaves no stream behind (the owned one goes).
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &image), QVB_OK);
  ASSERT_EQ(duvo_setSourceImageRaw(s, image), QVB_OK);
  EXPECT_EQ(s->sourceStream, nullptr);
  EXPECT_EQ(s->ownsSourceStream, 0);
  // The stream the session already owns, handed back: kept, still owned.
  ASSERT_EQ(duvo_setSourceImageFile(s, qvtest::fixturePath("sess_420.jpg").c_str(), 1), QVB_OK);
  DTStream* owned = s->sourceStream;
  // Rewinds so that the stream is handed over at the start of the JPEG header, as a newly opened
  // one would be.
  ASSERT_EQ(dtstream_seek(owned, 0), QVB_OK);
  // The old and the new stream are the same object here. Freeing the old one as a normal
  // replacement does would destroy the stream just installed, and the render below would read
  // freed memory.
  ASSERT_EQ(duvo_setSourceImage(s, owned, 1), QVB_OK);
  EXPECT_EQ(s->sourceStream, owned);
  EXPECT_EQ(s->ownsSourceStream, 1);
  EXPECT_EQ(qvtest::renderRaw(s, 32, 24).result, QVB_OK);
  duvo_destroySession(fresh);
  duvo_destroySession(s);
  util_destroyImage(image);
}

TEST(Replace, ArgumentsIndexAndBusy) {
  QV_FIXTURE_OR_SKIP(png, "sess.png");
  DTSession* s = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(qvtest::fixturePath("sess.png").c_str(), 3, &s), QVB_OK);
  // Three bytes that are no index. The first call refuses them by their content while the session
  // is idle.
  BytesStream idx;
  ASSERT_EQ(idx.open({1, 2, 3}), QVB_OK);
  EXPECT_EQ(duvo_setSourceImageIndex(s, idx.stream), QVB_E_UNSUPPORTED_CODING);
  EXPECT_EQ(duvo_setSourceImage(s, idx.stream, 9), QVB_E_BAD_ARG);  // known type, no decoder
  EXPECT_EQ(duvo_setSourceImage(s, idx.stream, 20), QVB_E_NOT_SUPPORTED);  // the hook
  EXPECT_EQ(duvo_setSourceColor(s, 0, 0, 1), QVB_E_BAD_ARG);
  // While a render lives, nothing is replaced.
  DTIterator* it = nullptr;
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 16, 16, 0, 0x4, &image), QVB_OK);
  // The session counts as busy from the moment the iterator is made: no step has run when the
  // calls below are refused.
  ASSERT_EQ(duvo_renderAsRawToBuffer(s, image, 1, &it), QVB_OK);
  EXPECT_EQ(duvo_setSourceColor(s, 0xFF00FF00u, 4, 4), QVB_E_WRONG_STATE);
  EXPECT_EQ(duvo_setSourceImageFile(s, qvtest::fixturePath("sess.png").c_str(), 3), QVB_E_WRONG_STATE);
  // The same call gave QVB_E_UNSUPPORTED_CODING above. Now the busy session is reported instead,
  // ahead of anything about the stream.
  EXPECT_EQ(duvo_setSourceImageIndex(s, idx.stream), QVB_E_WRONG_STATE);
  duvo_destroyIterator(it);
  // Destroying the unfinished iterator is enough to release the session; the very call refused
  // above now succeeds.
  EXPECT_EQ(duvo_setSourceColor(s, 0xFF00FF00u, 4, 4), QVB_OK);
  duvo_destroySession(s);
  util_destroyImage(image);
}

// A replacement failing at each of its allocations in turn: the session
// still renders the old picture byte for byte, and nothing leaks.
TEST(Replace, FailedReplacementLeavesTheOldPicture) {
  QV_FIXTURE_OR_SKIP(a, "sess_420.jpg");
  QV_FIXTURE_OR_SKIP(b, "sess.png");
  const std::string pathA = qvtest::fixturePath("sess_420.jpg");
  const std::string pathB = qvtest::fixturePath("sess.png");
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &image), QVB_OK);
  const std::vector<std::pair<const char*, std::function<DRESULT(DTSession*)>>> replacers = {
      {"file", [&](DTSession* s) { return duvo_setSourceImageFile(s, pathB.c_str(), 3); }},
      {"jpeg file", [&](DTSession* s) { return duvo_setSourceImageFile(s, pathA.c_str(), 1); }},
      {"colour", [&](DTSession* s) { return duvo_setSourceColor(s, 0xFF112233u, 5, 5); }},
      {"raw", [&](DTSession* s) { return duvo_setSourceImageRaw(s, image); }},
  };
  // The expected bytes come from a session of their own, destroyed before the live blocks are
  // counted below, so it does not enter that count.
  DTSession* ref = nullptr;
  ASSERT_EQ(duvo_newSessionWithFile(pathA.c_str(), 1, &ref), QVB_OK);
  const qvtest::RawRender expected = qvtest::renderRaw(ref, 50, 40);
  ASSERT_EQ(expected.result, QVB_OK);
  duvo_destroySession(ref);

  for (const auto& [name, replace] : replacers) {
    SCOPED_TRACE(name);
    const auto live = qv::testhook::liveBlocks();
    // k is the allocation that fails, counted from 1. With a replacement that makes three, k = 1,
    // 2 and 3 fail and k = 4 runs through unharmed, which ends the loop. The bound of 2000 just
    // stops a replacement that never gets through.
    for (uint32_t k = 1; k < 2000; ++k) {
      DTSession* s = nullptr;
      // A new session for each k, opened before the failure is armed, so that k counts the
      // replacement's allocations and not those of opening.
      ASSERT_EQ(duvo_newSessionWithFile(pathA.c_str(), 1, &s), QVB_OK);
      qv::testhook::failAllocation(k);
      const DRESULT r = replace(s);
      const bool failed = qv::testhook::allocationFailed();
      // Disarmed before anything else runs; otherwise the check render or the next session could
      // meet the failure meant for the replacement.
      qv::testhook::failAllocation(0);
      if (!failed) {
        EXPECT_EQ(r, QVB_OK);
        duvo_destroySession(s);
        break;
      }
      EXPECT_EQ(r, QVB_E_NO_MEMORY) << "allocation " << k;
      const qvtest::RawRender again = qvtest::renderRaw(s, 50, 40);
      EXPECT_EQ(again.result, QVB_OK) << "allocation " << k;
      EXPECT_EQ(again.bytes, expected.bytes) << "allocation " << k;
      duvo_destroySession(s);
      EXPECT_EQ(qv::testhook::liveBlocks(), live) << "allocation " << k;
      // Stops at the first bad k, as later ones would mostly repeat the message. HasFailure covers
      // the whole test, so a failure under one replacer also ends the next after a single failing
      // run.
      if (::testing::Test::HasFailure()) break;
    }
  }
  util_destroyImage(image);
}

TEST(Open, DecoderAndEncoderByFormat) {
  QV_FIXTURE_OR_SKIP(png, "sess.png");
  BytesStream s;
  ASSERT_EQ(s.open(png), QVB_OK);
  DTDecoder* d = reinterpret_cast<DTDecoder*>(1);
  EXPECT_EQ(duvo_createDecoderFromFormat(s.stream, 11, &d), QVB_E_BAD_ARG);
  // Type 9 is a known number without a decoder and type 11 is no valid request, hence two
  // different errors. baseapi_canCreateDTDecoder agrees with this: 1 for type 3 and 0 for type 9.
  EXPECT_EQ(baseapi_createDTDecoder(s.stream, 9, &d), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(baseapi_canCreateDTDecoder(3), 1);
  EXPECT_EQ(baseapi_canCreateDTDecoder(9), 0);
  DTEncoder* e = nullptr;
  // Type 3 can be decoded but not encoded, so an encoder is refused for it; of the two types
  // tried, type 1 gets one. Nothing is encoded into the stream here.
  EXPECT_EQ(duvo_createEncoderFromFormat(s.stream, 3, &e), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createEncoderFromFormat(s.stream, 1, &e), QVB_OK);
  dtencoder_destroy(e);
}

}  // namespace
