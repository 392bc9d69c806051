// Sessions: the fixed pipeline of a new session for every source kind, a
// render through its output stream against the source's pixels (exact for
// colour and memory sources, against libjpeg-turbo for a JPEG), the source
// configuration of a node with two inputs, teardown order, the cleanup and
// ownership lists, and allocation-failure sweeps over session creation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "tests/ipp/qvb/api/session_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/ipl_test_nodes.h"
#include "tests/support/jpeg_oracle.h"

namespace {

using namespace qv::api;
using qvtest::BytesStream;

using qvtest::createDecoderOn;
const IPLSrcColorParams& kColour = qvtest::kColourPicture;

// Everything a session of one kind needs, made and freed around it.
struct KindSetup {
  const char* name;
  std::function<DRESULT(DTSession**)> open;
};

DRESULT openColour(DTSession** out) { return qvtest::openColourSession(out); }

// The image is borrowed: the session reads it and the tests free it themselves once the session is
// gone. When openTestSession fails, the source is not destroyed here, so that call has to have
// disposed of it.
DRESULT openImage(const DTImage* image, DTSession** out) {
  DTSessionSource* s = nullptr;
  const DRESULT r = dtsessionsourceimage_create(image, &s);
  return r != QVB_OK ? r : qvtest::openTestSession(s, nullptr, false, out);
}

// A lojpeg session that owns a buffer stream over the bytes (the buffer
// goes with the stream through the session's ownership list).
DRESULT openLojpeg(const std::vector<std::uint8_t>& bytes, DTSession** out) {
  DTBuffer* buffer = nullptr;
  DRESULT r = util_createBuffer(static_cast<uint32_t>(bytes.size()), &buffer);
  if (r != QVB_OK) return r;
  std::memcpy(buffer->data, bytes.data(), bytes.size());
  DTStream* stream = nullptr;
  // Ownership climbs one level per step: until a stream exists the buffer is freed directly, until
  // a source exists the stream is destroyed here too, and from openTestSession on the stream
  // belongs to that call because of its true argument.
  r = dtstream_createBufferStream(buffer, 0, &stream);
  if (r != QVB_OK) {
    util_destroyBuffer(buffer);
    return r;
  }
  DTSessionSource* s = nullptr;
  r = dtsessionsourcelojpeg_create(stream, &s);
  if (r == QVB_OK) r = qvtest::openTestSession(s, stream, true, out);
  else dtstream_destroy(stream);
  if (r == QVB_OK) r = _takeOwnership(*out, buffer, [](void* b) { util_destroyBuffer(static_cast<DTBuffer*>(b)); });
  if (r != QVB_OK) {
    // The check reads *out even when source creation failed and no session was opened, so the
    // caller must pass in a null *out. The session goes before the buffer because its source reads
    // the stream over those bytes.
    if (*out) duvo_destroySession(*out);  // its stream goes with it
    *out = nullptr;
    util_destroyBuffer(buffer);
  }
  return r;
}

// A decoder session: the decoder and its stream are entries of the
// cleanup list, inserted after the source, so they go after it.
DRESULT openDecoder(const std::vector<std::uint8_t>& bytes, DTSession** out) {
  auto* in = new BytesStream;
  DRESULT r = in->open(bytes);
  DTDecoder* decoder = nullptr;
  if (r == QVB_OK) r = createDecoderOn(in->stream, &decoder);
  DTSessionSource* s = nullptr;
  if (r == QVB_OK) r = dtsessionsourcedecoder_create(decoder, &s);
  if (r == QVB_OK) r = qvtest::openTestSession(s, nullptr, false, out);
  // Cleanup entries run in the order of insertion: first the source, which is already listed, then
  // the decoder, then the BytesStream it reads. Swapping the two inserts would delete the stream
  // while the decoder still exists.
  if (r == QVB_OK) r = baseapi_cleanupInsertFirst(&(*out)->cleanup, [](void* d) { dtdecoder_destroy(static_cast<DTDecoder*>(d)); }, decoder);
  if (r == QVB_OK) r = baseapi_cleanupInsertFirst(&(*out)->cleanup, [](void* i) { delete static_cast<BytesStream*>(i); }, in);
  if (r != QVB_OK) {
    dtdecoder_destroy(decoder);
    delete in;
  }
  return r;
}

// A session of every kind over the same JPEG bytes and image.
std::vector<KindSetup> everyKind(const std::vector<std::uint8_t>& jpeg, const DTImage* image) {
  // The lambdas hold jpeg by reference and image as a plain pointer, so both must outlive the
  // returned vector and each session opened through it. openColour needs neither.
  return {
      {"colour", openColour},
      {"image", [image](DTSession** o) { return openImage(image, o); }},
      {"lojpeg", [&jpeg](DTSession** o) { return openLojpeg(jpeg, o); }},
      {"decoder", [&jpeg](DTSession** o) { return openDecoder(jpeg, o); }},
  };
}

// ---- A new session ------------------------------------------------------------------

TEST(Session, NewSessionHasTheFixedPipelineForEveryKind) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &image), QVB_OK);
  for (const KindSetup& k : everyKind(jpeg, image)) {
    SCOPED_TRACE(k.name);
    qvtest::LeakCheck leaks;
    DTSession* s = nullptr;
    ASSERT_EQ(k.open(&s), QVB_OK);
    EXPECT_EQ(mha_getFilterCount(s->mainStream), 2);
    EXPECT_EQ(baseapi_userStreamIsUnmodified(s), 1);
    EXPECT_EQ(s->renderStream, s->outputStream);
    // Equality rather than a bit test: a new session is marked changed and has no other flag set,
    // so blending is on and no render is running.
    EXPECT_EQ(s->flags, DTSESSION_CHANGED);
    EXPECT_EQ(s->encoderSettings.quality, 90);
    EXPECT_EQ(s->encoderSettings.colorSpacing, 0x221111u);
    EXPECT_EQ(s->log2BlockWidth, 7);
    EXPECT_EQ(s->log2BlockHeight, 4);
    // Stored one above the public level: duvo_uthSetRenderQuality takes 0 to 2 and keeps 1 to 3,
    // so a new session starts at the highest level.
    EXPECT_EQ(s->renderQuality, 3);
    EXPECT_EQ(s->samplingMode, 3);
    EXPECT_EQ(s->sourceRenderResult, QVB_OK);
    // The source node heads the source configuration; the user filters
    // start at the first bridge.
    IPLFilter* node = nullptr;
    ASSERT_EQ(dtsessionsource_getFilter(s->source, &node), QVB_OK);
    EXPECT_EQ(mha_getIPLFilter(_getSessionSource(s)), node);
    EXPECT_EQ(_getSessionUserFilters(s), mha_getStartFilter(s->mainStream));
    EXPECT_EQ(mha_getStartFilter(s->outputStream), s->outputAdjust);
    EXPECT_EQ(mha_getFilterCount(s->outputStream), 2);
    EXPECT_EQ(mha_getEndFilter(s->outputStream), s->sinkEncoder);
    EXPECT_EQ(s->currentSink, nullptr);
    duvo_destroySession(s);
  }
  util_destroyImage(image);
  duvo_destroySession(nullptr);
}

// Renders the session's output stream into a w x h ARGB bitmap.
std::vector<std::uint8_t> renderSession(DTSession* s, int w, int h) {
  std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 4, 0);
  DTBitmap* bm = nullptr;
  // The bitmap writes straight into px: the rendered bytes are read from px after the bitmap is
  // destroyed. EXPECT is used because gtest's ASSERT macros need a void function, so a failed
  // creation returns an empty vector, which callers check for.
  EXPECT_EQ(dtbitmap_createFromData(px.data(), w, h, 0, 0x4, &bm), QVB_OK);
  if (!bm) return {};
  MhaFilter* sink = nullptr;
  EXPECT_EQ(mha_createFilterDirect(s->graph, IPLSinkBitmap_Construct, 1, &sink), QVB_OK);
  const IPLSinkBitmapParams bp{*bm, 0, 0, w, h, 0};
  EXPECT_EQ(mha_setParams(sink, &bp), QVB_OK);
  // Kept so that the session's own sink can go back after the render. Without the swap back, the
  // stream would still end in the test's sink when that sink is destroyed.
  MhaFilter* previous = mha_getEndFilter(s->outputStream);
  EXPECT_EQ(mha_replaceEndFilter(s->outputStream, sink), QVB_OK);
  const IPLFAdjustParams fit{1, 0, 0, 0, 0, s->samplingMode};
  EXPECT_EQ(mha_setParams(s->outputAdjust, &fit), QVB_OK);
  // Brackets the render together with _onSessionRender: the pair clears the changed mark when no
  // setting was altered in between, which is why _sessionDirty gives 0 afterwards.
  _onSessionRenderBegin(s);
  EXPECT_EQ(mha_render(s->outputStream), QVB_OK);
  _onSessionRender(s);
  // The session's own sink goes back, the test's sink goes.
  EXPECT_EQ(mha_replaceEndFilter(s->outputStream, previous), QVB_OK);
  mha_destroyFilter(sink);
  dtbitmap_destroy(bm);
  return px;
}

TEST(Session, RenderThroughTheOutputStreamGivesTheSourcePixels) {
  {
    SCOPED_TRACE("colour");
    DTSession* s = nullptr;
    ASSERT_EQ(openColour(&s), QVB_OK);
    const auto px = renderSession(s, 16, 8);
    ASSERT_FALSE(px.empty());
    for (std::size_t i = 0; i < px.size(); i += 4) {
      ASSERT_EQ(px[i + 1], 10) << i;
      ASSERT_EQ(px[i + 2], 20) << i;
      ASSERT_EQ(px[i + 3], 30) << i;
    }
    EXPECT_EQ(_sessionDirty(s), 0);
    duvo_destroySession(s);
  }
  {
    SCOPED_TRACE("memory");
    DTImage* image = nullptr;
    ASSERT_EQ(util_createImage(nullptr, 23, 9, 0, 0x4, &image), QVB_OK);
    // Bytes at multiples of 4 are alpha and stay opaque. The others follow i * 7 + 3 cut to 8
    // bits: byte 37 gives 262, stored as 6. Neighbouring pixels therefore differ, and a shift by
    // one pixel shows.
    for (uint32_t i = 0; i < image->scanline * 9u; ++i)
      image->buffer->data[i] = (i % 4 == 0) ? 255 : static_cast<uint8_t>(i * 7 + 3);
    DTSession* s = nullptr;
    ASSERT_EQ(openImage(image, &s), QVB_OK);
    const auto px = renderSession(s, 23, 9);
    ASSERT_EQ(px.size(), std::size_t(23 * 9 * 4));
    // Rows are compared one at a time since px is packed at 23 * 4 = 92 bytes a row while the
    // image steps by its own scanline, which may be longer.
    for (int y = 0; y < 9; ++y)
      ASSERT_EQ(std::memcmp(&px[std::size_t(y) * 23 * 4], image->buffer->data + y * image->scanline, 23 * 4), 0) << y;
    duvo_destroySession(s);
    util_destroyImage(image);
  }
  {
    SCOPED_TRACE("jpeg");
    QV_FIXTURE_OR_SKIP(jpeg, "sess_1001.jpg");
    const qvtest::OracleImage want = qvtest::oracleDecode(jpeg);
    if (!want.error.empty()) QV_MISSING_ORACLE("libjpeg-turbo: " << want.error);
    DTSession* s = nullptr;
    ASSERT_EQ(openLojpeg(jpeg, &s), QVB_OK);
    DTSize size{};
    ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
    EXPECT_EQ(size.width, 1001);
    EXPECT_EQ(size.height, 667);
    // Neither side is a multiple of the 8-sample JPEG block (1001 = 125 * 8 + 1, 667 = 83 * 8 +
    // 3), so the right and bottom edges come from partly used blocks.
    const auto px = renderSession(s, 1001, 667);
    ASSERT_EQ(px.size(), std::size_t(1001) * 667 * 4);
    std::vector<std::uint8_t> rgb(std::size_t(1001) * 667 * 3);
    for (std::size_t i = 0, j = 0; i < px.size(); i += 4, j += 3) {
      rgb[j] = px[i + 1];
      rgb[j + 1] = px[i + 2];
      rgb[j + 2] = px[i + 3];
    }
    ASSERT_EQ(want.pixels.size(), rgb.size());
    // JPEG decoders may round the inverse DCT and the chroma upsampling differently, so equality
    // is not asked for. 38 dB allows a root mean square error of about 3.2 levels out of 255.
    EXPECT_GE(qvtest::psnr(rgb.data(), want.pixels.data(), rgb.size()), 38.0);
    duvo_destroySession(s);
  }
}

// ---- The source configuration ---------------------------------------------------------

TEST(Session, NodeWithTwoInputsGivesTwoStreamsConnectedAtIt) {
  // Source tree: two colour sources feeding the two pins of a test filter.
  static qvtest::TestNodeState state;
  // Static because construct is passed as a plain function pointer and cannot capture. The pins
  // are connected inside it, once the node exists.
  static IPLFilter* upstream[2];
  upstream[0] = IPLSrcColor_Construct();
  upstream[1] = IPLSrcColor_Construct();
  ASSERT_EQ(upstream[0]->SetParams(upstream[0], &kColour), QVB_OK);
  ASSERT_EQ(upstream[1]->SetParams(upstream[1], &kColour), QVB_OK);
  const auto construct = []() -> IPLFilter* {
    IPLFilter* f = qvtest::makeTestFilter(&state, 2);
    if (f) {
      ipl_connectPins(upstream[0], f, 0);
      ipl_connectPins(upstream[1], f, 1);
    }
    return f;
  };
  DTSessionSource* src = nullptr;
  ASSERT_EQ(dtsessionsourcefilter_create(construct, &kColour, &src), QVB_OK);
  DTSession* s = nullptr;
  ASSERT_EQ(qvtest::openTestSession(src, nullptr, false, &s), QVB_OK);
  util_stack* streams = s->sourceConfig->streams;
  ASSERT_EQ(util_stackSize(streams), 2);
  auto* first = static_cast<MhaStream*>(util_stackGetAt(streams, 0));
  auto* second = static_cast<MhaStream*>(util_stackGetAt(streams, 1));
  EXPECT_EQ(first, s->sourceConfig->firstStream);
  // The first stream: pin-0 source, then the two-input node (its end).
  ASSERT_EQ(mha_getFilterCount(first), 2);
  EXPECT_EQ(mha_getIPLFilter(mha_getStartFilter(first)), upstream[0]);
  // The two-input node is listed once, in the stream that comes in through pin 0. The stream of
  // pin 1 holds just its source and refers to the node through its connection point.
  MhaFilter* joint = mha_getEndFilter(first);
  EXPECT_EQ(mha_getFilterCount(second), 1);
  EXPECT_EQ(mha_getIPLFilter(mha_getStartFilter(second)), upstream[1]);
  EXPECT_EQ(mhaGetConnectionPoint(second), joint);
  duvo_destroySession(s);
  // The filters wired to the pins are not among the things the session frees, so the test destroys
  // them, after the session whose node reads from them.
  upstream[0]->Destruct(upstream[0]);
  upstream[1]->Destruct(upstream[1]);
}

// ---- Teardown ---------------------------------------------------------------------------

std::vector<std::string>* gOrder;
void (*gStreamDestroy)(void*);

TEST(Session, DestroyTakesTheSourceBeforeTheStreamItReads) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  std::vector<std::string> order;
  gOrder = &order;
  DTBuffer* buffer = nullptr;
  ASSERT_EQ(util_createBuffer(static_cast<uint32_t>(jpeg.size()), &buffer), QVB_OK);
  std::memcpy(buffer->data, jpeg.data(), jpeg.size());
  DTStream* stream = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(buffer, 0, &stream), QVB_OK);
  gStreamDestroy = stream->ops.destroy;
  stream->ops.destroy = [](void* impl) {
    gOrder->push_back("stream");
    if (gStreamDestroy) gStreamDestroy(impl);
  };
  DTSessionSource* src = nullptr;
  ASSERT_EQ(dtsessionsourcelojpeg_create(stream, &src), QVB_OK);
  DTSession* s = nullptr;
  ASSERT_EQ(qvtest::openTestSession(src, stream, true, &s), QVB_OK);
  // The source's entry records, then destroys the source.
  s->cleanup.entries[0].destroy = [](void* o) {
    // Entry 0 is the source's entry in a session without further inserts, and its object pointer
    // is the DTSessionSource. The replacement has to do the real destroy as well as the recording.
    gOrder->push_back("source");
    dtsessionsource_destroy(static_cast<DTSessionSource*>(o));
  };
  ASSERT_EQ(_takeOwnership(s, buffer, [](void* b) {
              gOrder->push_back("owned");
              util_destroyBuffer(static_cast<DTBuffer*>(b));
            }),
            QVB_OK);
  duvo_destroySession(s);
  // Teardown works in three stages: the cleanup list, then the owned data, then the stream the
  // session was told to own.
  EXPECT_EQ(order, (std::vector<std::string>{"source", "owned", "stream"}));
}

TEST(Session, CleanupListRunsInInsertionOrderAndRefusesAFullList) {
  static std::vector<int> ran;
  ran.clear();
  DTSessionCleanup list{};
  static int ids[DTSESSION_CLEANUP_SLOTS];
  for (uint32_t i = 0; i < DTSESSION_CLEANUP_SLOTS; ++i) {
    ids[i] = int(i);
    ASSERT_EQ(baseapi_cleanupHasRoom(&list, 1), 1);
    ASSERT_EQ(baseapi_cleanupInsertFirst(&list, [](void* o) { ran.push_back(*static_cast<int*>(o)); }, &ids[i]),
              QVB_OK);
  }
  EXPECT_EQ(baseapi_cleanupHasRoom(&list, 1), 0);
  EXPECT_EQ(baseapi_cleanupInsertFirst(&list, nullptr, &ids[0]), QVB_E_NOT_READY);
  EXPECT_EQ(list.count, DTSESSION_CLEANUP_SLOTS);
  // An insert goes in at index 0 and pushes earlier entries up, and the list runs from the highest
  // index down. Index 3 of a full list of N therefore holds id N - 1 - 3: with 8 slots that would
  // be id 4, the one left out of want.
  list.entries[3].destroy = nullptr;  // an entry without a function is skipped
  baseapi_cleanupDestroyAll(&list);
  std::vector<int> want;
  for (int i = 0; i < int(DTSESSION_CLEANUP_SLOTS); ++i)
    if (i != int(DTSESSION_CLEANUP_SLOTS) - 1 - 3) want.push_back(i);
  EXPECT_EQ(ran, want);
  EXPECT_EQ(list.count, 0u);
}

TEST(Session, OwnershipAndEffectCounter) {
  qvtest::LeakCheck leaks;  // what the session takes it frees
  DTSession* s = nullptr;
  ASSERT_EQ(openColour(&s), QVB_OK);
  static int destroyed;
  destroyed = 0;
  static int a, b;
  ASSERT_EQ(_takeOwnership(s, &a, [](void*) { ++destroyed; }), QVB_OK);
  ASSERT_EQ(_takeOwnership(s, &b, [](void*) { ++destroyed; }), QVB_OK);
  // Releasing forgets the entry without calling its function, so of a and b only b is destroyed
  // and the count is 1.
  _releaseOwnership(s, &a);
  _releaseOwnership(s, &a);  // nothing left to release
  _destroyAllOwnedData(s);
  EXPECT_EQ(destroyed, 1);
  struct Row {
    uint32_t start, want;
  };
  // The counter is kept in 24 bits: 0xFFFFFF plus one gives 0x1000000, which wraps to 0.
  for (const Row& r : {Row{0, 1}, Row{0xFFFFFE, 0xFFFFFF}, Row{0xFFFFFF, 0}}) {
    s->effectCounter = r.start;
    _sessionIncreaseEffectCounter(s);
    EXPECT_EQ(_sessionGetEffectCounter(s), r.want) << r.start;
  }
  duvo_destroySession(s);
}

TEST(Session, DetachesWhatStillPointsAtItWhenDestroyedFirst) {
  DTSession* s = nullptr;
  ASSERT_EQ(openColour(&s), QVB_OK);
  static int detached;
  detached = 0;
  static int screenA, screenB;
  // Each callback adds its own amount, so the total tells who was called: 1 for screenA, 10 for
  // screenB, 100 for the render iterator. screenB is detached in time, which leaves 1 + 100 = 101.
  ASSERT_EQ(_sessionAttachScreen(s, &screenA, [](void*) { ++detached; }), QVB_OK);
  ASSERT_EQ(_sessionAttachScreen(s, &screenB, [](void*) { detached += 10; }), QVB_OK);
  _sessionDetachScreen(s, &screenB);  // destroyed by its caller first
  s->renderIterator = DTSessionOwnedRecord{&screenB, [](void*) { detached += 100; }};
  duvo_destroySession(s);
  EXPECT_EQ(detached, 101);
}

// ---- Allocation failures ----------------------------------------------------------------

TEST(Session, CreationOfEveryKindSurvivesEveryAllocationFailure) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 4, 0, 0x4, &image), QVB_OK);
  for (const KindSetup& k : everyKind(jpeg, image)) {
    SCOPED_TRACE(k.name);
    const uint32_t n = qvtest::sweepCreation<DTSession>(k.open, duvo_destroySession);
    // A sweep that reports 10 or fewer fails, so one that hardly got into session creation cannot
    // pass unnoticed.
    EXPECT_GT(n, 10u);
  }
  util_destroyImage(image);
}

}  // namespace
