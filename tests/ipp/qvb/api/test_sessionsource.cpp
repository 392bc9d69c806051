// Session sources: every kind against every operation, the lojpeg index
// preparation stepped over every JPEG kind (cut and broken files included),
// the sequential decoder's loan of the stream, the Kivo hand-over, and
// allocation-failure sweeps over every constructor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "qvb/api/dtsessionsource.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "tests/ipp/qvb/api/session_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/jpeg_oracle.h"
#include "tests/support/program_runner.h"

namespace {

using qvtest::BytesStream;

using qvtest::createDecoderOn;
using qvtest::lojpegContextOf;
const IPLSrcColorParams& kColour = qvtest::kColourPicture;

// src, names and the expectation tables of KindByOperation share one index, so a kind has the same
// position in each. The sources borrow the decoder, image and bitmap, hence the destructor frees
// the sources first; the two streams are members and go after its body. A test that stops early
// leaves null slots, which the destroy calls must accept.
struct Kinds {
  BytesStream jpeg, jpeg2;
  DTImage* image = nullptr;
  DTBitmap* bitmap = nullptr;
  DTDecoder* decoder = nullptr;
  DTSessionSource* src[5] = {};
  const char* names[5] = {"decoder", "image", "bitmap", "filter", "lojpeg"};
  ~Kinds() {
    for (auto* s : src) dtsessionsource_destroy(s);
    dtdecoder_destroy(decoder);
    util_destroyImage(image);
    dtbitmap_destroy(bitmap);
  }
};

TEST(SessionSource, KindByOperation) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  Kinds k;
  ASSERT_EQ(k.jpeg.open(bytes), QVB_OK);
  // Two streams over the same bytes, because the decoder and the lojpeg source each move their
  // stream's read position.
  ASSERT_EQ(k.jpeg2.open(bytes), QVB_OK);
  ASSERT_EQ(createDecoderOn(k.jpeg.stream, &k.decoder), QVB_OK);
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &k.image), QVB_OK);
  ASSERT_EQ(dtbitmap_create(8, 4, 0x4, &k.bitmap), QVB_OK);
  ASSERT_EQ(dtsessionsourcedecoder_create(k.decoder, &k.src[0]), QVB_OK);
  ASSERT_EQ(dtsessionsourceimage_create(k.image, &k.src[1]), QVB_OK);
  ASSERT_EQ(dtsessionsourcebitmap_create(k.bitmap, &k.src[2]), QVB_OK);
  ASSERT_EQ(dtsessionsourcefilter_create(IPLSrcColor_Construct, &kColour, &k.src[3]), QVB_OK);
  ASSERT_EQ(dtsessionsourcelojpeg_create(k.jpeg2.stream, &k.src[4]), QVB_OK);

  struct Row {
    DRESULT regionDec, blending, lojpegIid, propertyIid;
  };
  // getSeqDec with a null processor: 3 where the slot exists, 4 where not.
  const DRESULT seqDecNullProc[5] = {QVB_E_BAD_ARG, QVB_E_NOT_IMPLEMENTED, QVB_E_NOT_IMPLEMENTED,
                                     QVB_E_NOT_IMPLEMENTED, QVB_E_BAD_ARG};
  // Refusals come in two forms: a kind without the slot gives QVB_E_NOT_IMPLEMENTED, while a kind
  // that has an interface slot but does not know the id gives QVB_E_BAD_ARG. That is why the
  // filter source differs from the image source in the last two columns.
  const Row rows[5] = {
      {QVB_OK, QVB_OK, QVB_E_BAD_ARG, QVB_OK},
      {QVB_E_NOT_IMPLEMENTED, QVB_OK, QVB_E_BAD_ARG, QVB_OK},
      {QVB_E_NOT_IMPLEMENTED, QVB_OK, QVB_E_BAD_ARG, QVB_OK},
      {QVB_E_NOT_IMPLEMENTED, QVB_OK, QVB_E_NOT_IMPLEMENTED, QVB_E_NOT_IMPLEMENTED},
      {QVB_E_NOT_IMPLEMENTED, QVB_OK, QVB_OK, QVB_OK},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(k.names[i]);
    DTSessionSource* s = k.src[i];
    IPLFilter* node = nullptr;
    EXPECT_EQ(dtsessionsource_getFilter(s, &node), QVB_OK);
    EXPECT_NE(node, nullptr);
    EXPECT_EQ(dtsessionsource_getFilter(s, nullptr), QVB_E_BAD_ARG);
    // A marker that is not dereferenced: it starts non-null so that the null seen afterwards can
    // only come from the call itself, even on its failure paths.
    DTSeqDecoder* seq = reinterpret_cast<DTSeqDecoder*>(1);
    EXPECT_EQ(dtsessionsource_getSeqDec(s, nullptr, &seq), seqDecNullProc[i]);
    EXPECT_EQ(seq, nullptr);  // cleared before anything else
    DTRegionDecoder* region = nullptr;
    EXPECT_EQ(dtsessionsource_getRegionDec(s, &region), rows[i].regionDec);
    // All five kinds give QVB_E_BAD_ARG here, even the four without a region decoder, so the out
    // pointer is checked before the slot. getSeqDec differs: with a null processor, kinds without
    // the slot still report QVB_E_NOT_IMPLEMENTED.
    EXPECT_EQ(dtsessionsource_getRegionDec(s, nullptr), QVB_E_BAD_ARG);
    EXPECT_EQ(dtsessionsource_setBackgroundBlendingMode(s, 1), rows[i].blending);
    void* ctx = nullptr;
    EXPECT_EQ(dtsessionsource_interfaceContext(s, DTSESSIONSOURCELOJPEG_IID, &ctx), rows[i].lojpegIid);
    EXPECT_EQ(dtsessionsource_interfaceContext(s, DTIMAGEPROPERTY_IID, &ctx), rows[i].propertyIid);
  }
  // The image source's properties: format 8 and its colour mode.
  void* prop = nullptr;
  ASSERT_EQ(dtsessionsource_interfaceContext(k.src[1], DTIMAGEPROPERTY_IID, &prop), QVB_OK);
  DTStandardProperties sp{};
  ASSERT_EQ(dtimageproperty_getStandardProperties(static_cast<DTImageProperty*>(prop), &sp), QVB_OK);
  EXPECT_EQ(sp.format, 8u);
  EXPECT_EQ(sp.colorMode, 0x4u);
  EXPECT_EQ(sp.bitsPerPixel, 32u);
  // Null sources and bad tables.
  IPLFilter* node = nullptr;
  EXPECT_EQ(dtsessionsource_getFilter(nullptr, &node), QVB_E_BAD_ARG);
  EXPECT_EQ(dtsessionsource_setBackgroundBlendingMode(nullptr, 1), QVB_E_BAD_ARG);
  EXPECT_EQ(dtsessionsource_interfaceContext(nullptr, DTIMAGEPROPERTY_IID, nullptr), QVB_E_BAD_ARG);
  DTSessionSource* made = nullptr;
  // A table without the filter slot is refused. The other slots may be null, as the next test
  // shows by creating a source with that one alone.
  const DTSessionSourceOps noFilter{};
  EXPECT_EQ(dtsessionsource_create(&noFilter, 8, &made), QVB_E_BAD_ARG);
  EXPECT_EQ(dtsessionsource_create(nullptr, 8, &made), QVB_E_BAD_ARG);
  EXPECT_EQ(dtsessionsourcefilter_create(IPLSrcColor_Construct, nullptr, &made), QVB_E_BAD_ARG);
  EXPECT_EQ(dtsessionsourceimage_create(nullptr, &made), QVB_E_BAD_ARG);
  EXPECT_EQ(dtsessionsourcelojpeg_create(nullptr, &made), QVB_E_BAD_ARG);
  EXPECT_EQ(made, nullptr);
  dtsessionsource_destroy(nullptr);
}

TEST(SessionSource, ContextIsAlignedForAnyType) {
  DTSessionSource* s = nullptr;
  const DTSessionSourceOps ops{nullptr, [](DTSessionSource*, IPLFilter**) { return QVB_OK; },
                               nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(dtsessionsource_create(&ops, 24, &s), QVB_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s->context) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(dtdecoder_context(s), s->context);
  dtsessionsource_destroy(s);
}

QvbScanProc* nullScanProc() {
  // All members are zero, so this processor can be handed to getSeqDec but not used to decode. It
  // serves tests where the decoder is refused, or is made and destroyed without a decode.
  static QvbScanProc proc{};
  return &proc;
}

// ---- Index preparation ---------------------------------------------------------

struct PrepCase {
  const char* file;
  DRESULT last;        // the step that ends preparation
  bool estimateHolds;  // done within the decoder's step estimate plus two
};

TEST(SessionSourceLojpeg, PreparationSteppedToPreparedOnEveryKind) {
  const PrepCase cases[] = {
      {"sess_420.jpg", QVB_DONE, true},  {"sess_422.jpg", QVB_DONE, true},
      {"sess_444.jpg", QVB_DONE, true},  {"sess_grey.jpg", QVB_DONE, true},
      {"sess_rst4.jpg", QVB_DONE, true}, {"sess_1001.jpg", QVB_DONE, true},
      {"sess_cut60.jpg", QVB_E_UNEXPECTED_END, true},
      // The estimate counts the index scan, not the progressive transcode.
      {"sess_prog.jpg", QVB_DONE, false},
  };
  for (const PrepCase& c : cases) {
    SCOPED_TRACE(c.file);
    QV_FIXTURE_OR_SKIP(bytes, c.file);
    qvtest::LojpegSourceOn on;
    ASSERT_EQ(on.open(bytes), QVB_OK);
    DTSessionSourceLojpeg* lj = on.context;
    ASSERT_NE(lj, nullptr);
    EXPECT_EQ(dtsessionsourcelojpeg_getState(lj), DTSESSIONSOURCELOJPEG_CREATED);
    EXPECT_EQ(dtsessionsourcelojpeg_iteratePrepare(lj), QVB_E_WRONG_STATE);  // not started
    ASSERT_EQ(dtsessionsourcelojpeg_startPreparing(lj), QVB_OK);
    LojpegDecoder* dec = nullptr;
    ASSERT_EQ(dtsessionsourcelojpeg_getMainDecoder(lj, &dec), QVB_OK);
    // The estimate is read before any step is taken and allows two extra: an estimate of 10 would
    // let 12 steps pass. It is checked only for rows with estimateHolds.
    const uint32_t budget = lojpeg_getPrepareDecoderIterCount(dec) + 2;
    uint32_t steps = 0;
    DRESULT r = QVB_OK;
    // The step cap ends a preparation that stays in PREPARING for good, so the checks below fail
    // instead of the test hanging.
    while (dtsessionsourcelojpeg_getState(lj) == DTSESSIONSOURCELOJPEG_PREPARING && steps <= 10000) {
      r = dtsessionsourcelojpeg_iteratePrepare(lj);
      ++steps;
    }
    if (c.estimateHolds) EXPECT_LE(steps, budget);
    EXPECT_EQ(r, c.last);
    // This holds for the cut file as well: its last step returns QVB_E_UNEXPECTED_END, yet the
    // source counts as prepared. An error from a step is therefore not the same as the FAILED
    // state; ask the state, not the last result.
    EXPECT_EQ(dtsessionsourcelojpeg_isPrepared(lj), 1);
    EXPECT_TRUE(lojpeg_isDecoderPrepared(dec));
    EXPECT_EQ(dtsessionsourcelojpeg_iteratePrepare(lj), QVB_DONE);
    EXPECT_EQ(dtsessionsourcelojpeg_startPreparing(lj), QVB_OK);  // nothing more to do
  }
}

TEST(SessionSourceLojpeg, BrokenHuffmanTableIsRefusedAtCreation) {
  // The decoder checks the tables when it is made: no source, nothing left.
  QV_FIXTURE_OR_SKIP(bytes, "sess_badhuff.jpg");
  // Declared before in, so it is destroyed after it, and the stream's own memory is back by the
  // time the check is made.
  qvtest::LeakCheck leaks;
  BytesStream in;
  ASSERT_EQ(in.open(bytes), QVB_OK);
  DTSessionSource* s = reinterpret_cast<DTSessionSource*>(1);
  EXPECT_EQ(dtsessionsourcelojpeg_create(in.stream, &s), QVB_E_CORRUPT);
  EXPECT_EQ(s, nullptr);
}

TEST(SessionSourceLojpeg, FailedPreparationStaysFailed) {
  // A stored data-unit length stream that is not this picture's: the step
  // fails, the preparation is aborted, and the source refuses to start over.
  QV_FIXTURE_OR_SKIP(bytes, "sess_1001.jpg");
  BytesStream in, lengths;
  ASSERT_EQ(in.open(bytes), QVB_OK);
  // 64 zero bytes do not describe this picture's data units. The stream is set before
  // startPreparing, as the steps read it, and has to outlive the source, which is destroyed at the
  // end of the test before the locals go.
  ASSERT_EQ(lengths.open(std::vector<std::uint8_t>(64, 0)), QVB_OK);
  DTSessionSource* s = nullptr;
  ASSERT_EQ(dtsessionsourcelojpeg_create(in.stream, &s), QVB_OK);
  auto* lj = lojpegContextOf(s);
  ASSERT_NE(lj, nullptr);
  ASSERT_EQ(dtsessionsourcelojpeg_setBrevixIndex(lj, lengths.stream), QVB_OK);
  ASSERT_EQ(dtsessionsourcelojpeg_startPreparing(lj), QVB_OK);
  DRESULT r = QVB_OK;
  for (int i = 0; r == QVB_OK && i < 1000; ++i) r = dtsessionsourcelojpeg_iteratePrepare(lj);
  EXPECT_EQ(r, QVB_E_EMBEDDED_DATA);
  EXPECT_EQ(dtsessionsourcelojpeg_getState(lj), DTSESSIONSOURCELOJPEG_FAILED);
  // FAILED is final: neither starting nor stepping leaves it, and the sequential decoder is
  // refused too, so the caller needs a new source.
  EXPECT_EQ(dtsessionsourcelojpeg_startPreparing(lj), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtsessionsourcelojpeg_iteratePrepare(lj), QVB_E_WRONG_STATE);
  DTSeqDecoder* seq = nullptr;
  EXPECT_EQ(dtsessionsource_getSeqDec(s, nullScanProc(), &seq), QVB_E_WRONG_STATE);
  dtsessionsource_destroy(s);
}

// ---- The sequential decoder's loan of the stream ----------------------------------

TEST(SessionSourceLojpeg, SequentialDecoderBorrowsTheStreamOnce) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_1001.jpg");
  qvtest::LojpegSourceOn on;
  ASSERT_EQ(on.open(bytes), QVB_OK);
  DTSessionSource* s = on.source;
  DTSessionSourceLojpeg* lj = on.context;
  ASSERT_NE(lj, nullptr);
  DTStream* stream = on.in.stream;

  // An arbitrary position, set so that the end of the loan can be seen to restore it: whatever seq
  // does to the stream in between, tell must give 1234 again.
  ASSERT_EQ(dtstream_seek(stream, 1234), QVB_OK);
  DTSeqDecoder* seq = nullptr;
  ASSERT_EQ(dtsessionsource_getSeqDec(s, nullScanProc(), &seq), QVB_OK);
  DTSeqDecoder* second = nullptr;
  // The stream has one position and one reader at a time, so while it is lent both a second
  // decoder and the start of preparation are refused. Preparation succeeds further down because
  // destroying seq has ended the loan.
  EXPECT_EQ(dtsessionsource_getSeqDec(s, nullScanProc(), &second), QVB_E_WRONG_STATE);
  EXPECT_EQ(dtsessionsourcelojpeg_startPreparing(lj), QVB_E_WRONG_STATE);  // the stream is lent
  dtseqdec_destroy(seq);  // its release callback gives the stream back
  uint32_t pos = 0;
  ASSERT_EQ(dtstream_tell(stream, &pos), QVB_OK);
  EXPECT_EQ(pos, 1234u);

  // While preparing: 8.
  ASSERT_EQ(dtsessionsourcelojpeg_startPreparing(lj), QVB_OK);
  ASSERT_EQ(dtsessionsourcelojpeg_getState(lj), DTSESSIONSOURCELOJPEG_PREPARING);
  EXPECT_EQ(dtsessionsource_getSeqDec(s, nullScanProc(), &seq), QVB_E_WRONG_STATE);
}

TEST(SessionSourceLojpeg, SequentialDecodeMatchesLibjpegTurbo) {
  for (const char* file : {"sess_420.jpg", "sess_422.jpg", "sess_grey.jpg", "sess_1001.jpg"}) {
    SCOPED_TRACE(file);
    QV_FIXTURE_OR_SKIP(bytes, file);
    const qvtest::OracleImage want = qvtest::oracleDecode(bytes);
    if (!want.error.empty()) QV_MISSING_ORACLE("libjpeg-turbo: " << want.error);
    qvtest::LojpegSourceOn on;
    ASSERT_EQ(on.open(bytes), QVB_OK);
    DTImage* image = nullptr;
    ASSERT_EQ(util_createImage(nullptr, want.width, want.height, 0, 0x4, &image), QVB_OK);
    QvbScanProc* proc = nullptr;
    ASSERT_EQ(qvbimagescanproc_create(image, &proc), QVB_OK);
    DTSeqDecoder* seq = nullptr;
    ASSERT_EQ(dtsessionsource_getSeqDec(on.source, proc, &seq), QVB_OK);
    ASSERT_EQ(dtseqdec_prepare(seq), QVB_OK);
    const DRESULT r = dtseqdec_decode(seq, nullptr);
    EXPECT_TRUE(r == QVB_OK || r == QVB_DONE) << r;
    // seq writes through proc into image, so they are taken down in that order; the image is freed
    // last, after its pixels have been read.
    dtseqdec_destroy(seq);
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < want.height; ++y)
      for (int x = 0; x < want.width; ++x) {
        const std::uint8_t* px = image->buffer->data + std::size_t(y) * image->scanline + std::size_t(x) * 4;
        // The oracle gives one byte per pixel for a grey file, so one channel is taken. Otherwise
        // the range px + 1 to px + 4, end excluded, adds red, green and blue without the alpha at
        // px[0].
        if (want.components == 1) rgb.push_back(px[1]);
        else rgb.insert(rgb.end(), px + 1, px + 4);
      }
    ASSERT_EQ(rgb.size(), want.pixels.size());
    EXPECT_GE(qvtest::psnr(rgb.data(), want.pixels.data(), rgb.size()), 38.0);
    qvbscanproc_destroy(proc);
    util_destroyImage(image);
  }
}

TEST(SessionSourceLojpeg, SourceSizeIsThePictureSize) {
  QV_REQUIRE_PROGRAM("identify");
  for (const char* file : {"sess_420.jpg", "sess_prog.jpg", "sess_1001.jpg", "sess_cut60.jpg"}) {
    SCOPED_TRACE(file);
    QV_FIXTURE_OR_SKIP(bytes, file);
    const auto id = qvtest::runProgram({"identify", "-format", "%w %h", qvtest::fixturePath(file)});
    const std::string text(id.out.begin(), id.out.end());
    int w = 0, h = 0;
    // Both numbers must be read: if identify printed nothing, sscanf returns EOF and the test
    // stops before comparing with sizes of 0.
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &w, &h), 2) << text;
    qvtest::LojpegSourceOn on;
    ASSERT_EQ(on.open(bytes), QVB_OK);
    DTSession* s = nullptr;
    DTSessionSource* source = on.source;
    // Cleared so that on does not destroy the source a second time. The stream stays with on, as
    // the false argument says, and on outlives the session destroyed at the end of the loop body.
    on.source = nullptr;  // the session takes it
    ASSERT_EQ(qvtest::openTestSession(source, on.in.stream, false, &s), QVB_OK);
    DTSize size{};
    ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
    EXPECT_EQ(size.width, w);
    EXPECT_EQ(size.height, h);
    duvo_destroySession(s);
  }
}

// ---- Kivo hand-over -----------------------------------------------------------------

TEST(SessionSourceLojpeg, KivoHandOverReplacesWhatItHeldWithoutLeaking) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  QV_FIXTURE_OR_SKIP(preview, "sess_preview.jpg");
  qvtest::LeakCheck leaks;
  qvtest::LojpegSourceOn on;
  ASSERT_EQ(on.open(bytes), QVB_OK);
  DTSessionSourceLojpeg* lj = on.context;
  ASSERT_NE(lj, nullptr);
  // The second round hands over a new preview while the first is still held, so the source must
  // free the first one's decoder, stream and buffer; LeakCheck sees it if it does not.
  for (int round = 0; round < 2; ++round) {
    DTKivoHandover k{};
    ASSERT_EQ(qvtest::fillPreviewHandover(preview, &k), QVB_OK);
    k.usePreview = 1;
    ASSERT_EQ(dtsessionsourcelojpeg_setInternalKivoObject(lj, &k), QVB_OK);
    // p points into the node's live parameter block, not at a copy: it is read again after
    // setUseThumbnail without being fetched anew and shows the change.
    const auto* p = static_cast<const IPLSrcLojpegDecParams*>(dtsessionsourcelojpeg_getNodeParams(lj));
    EXPECT_EQ(p->preview, k.previewDecoder);
    ASSERT_EQ(dtsessionsourcelojpeg_setUseThumbnail(lj, 0), QVB_OK);
    EXPECT_EQ(p->preview, nullptr);
    EXPECT_EQ(dtsessionsourcelojpeg_getInternalKivoHandle(lj)->usePreview, 0u);
  }
  // A compressed index goes to the main decoder and into the node's block.
  DTKivoHandover withIndex{};
  ASSERT_EQ(util_createBuffer(16, &withIndex.mainIndex), QVB_OK);
  withIndex.checkWord = 0x12345678u;
  // The index buffer passes to the source on success, so the test does not free it. The record
  // carries no preview, so the node's preview is null afterwards.
  ASSERT_EQ(dtsessionsourcelojpeg_setInternalKivoObject(lj, &withIndex), QVB_OK);
  const auto* p = static_cast<const IPLSrcLojpegDecParams*>(dtsessionsourcelojpeg_getNodeParams(lj));
  EXPECT_EQ(p->callerWord, withIndex.mainIndex);
  EXPECT_EQ(p->callerCheck, 0x12345678u);
  EXPECT_EQ(p->preview, nullptr);
  // The decoder cannot forget the index it reads: a record without one is
  // refused, and its objects stay the caller's.
  DTKivoHandover noIndex{};
  ASSERT_EQ(qvtest::fillPreviewHandover(preview, &noIndex), QVB_OK);
  EXPECT_EQ(dtsessionsourcelojpeg_setInternalKivoObject(lj, &noIndex), QVB_E_WRONG_STATE);
  EXPECT_EQ(p->callerWord, withIndex.mainIndex);
  // The refused record still owns its parts, so they are freed here, each before what it reads
  // from: decoder, stream, buffer.
  lojpeg_destroyDecoder(noIndex.previewDecoder);
  dtstream_destroy(noIndex.previewStream);
  util_destroyBuffer(noIndex.previewBuffer);
}

// ---- Allocation failures ----------------------------------------------------------------

TEST(SessionSource, EveryConstructorSurvivesEveryAllocationFailure) {
  QV_FIXTURE_OR_SKIP(bytes, "sess_420.jpg");
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &image), QVB_OK);
  DTBitmap* bitmap = nullptr;
  ASSERT_EQ(dtbitmap_create(8, 4, 0x4, &bitmap), QVB_OK);
  BytesStream in;
  ASSERT_EQ(in.open(bytes), QVB_OK);
  DTDecoder* decoder = nullptr;
  ASSERT_EQ(createDecoderOn(in.stream, &decoder), QVB_OK);
  // The header is parsed ahead of the sweep, so each attempt starts from a decoder that is already
  // past that step.
  ASSERT_EQ(dtdecoder_parseHeader(decoder, nullptr, nullptr), QVB_OK);
  struct Maker {
    const char* name;
    std::function<DRESULT(DTSessionSource**)> make;
  };
  const Maker makers[] = {
      {"image", [&](DTSessionSource** o) { return dtsessionsourceimage_create(image, o); }},
      {"bitmap", [&](DTSessionSource** o) { return dtsessionsourcebitmap_create(bitmap, o); }},
      {"filter", [&](DTSessionSource** o) { return dtsessionsourcefilter_create(IPLSrcColor_Construct, &kColour, o); }},
      {"decoder", [&](DTSessionSource** o) { return dtsessionsourcedecoder_create(decoder, o); }},
      {"lojpeg", [&](DTSessionSource** o) {
         // The attempts share one stream and an earlier one may have moved it, so each starts
         // again at byte 0, where the JPEG begins.
         dtstream_seek(in.stream, 0);
         return dtsessionsourcelojpeg_create(in.stream, o);
       }},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    const uint32_t n = qvtest::sweepCreation<DTSessionSource>(m.make, dtsessionsource_destroy);
    EXPECT_GT(n, 0u);
  }
  dtdecoder_destroy(decoder);
  util_destroyImage(image);
  dtbitmap_destroy(bitmap);
}

}  // namespace
