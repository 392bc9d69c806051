// The decoder object model through mock operation tables: the refusals of
// the create functions (19 against 3), empty optional slots (4), the four
// cases of the iterator rule on each wrapper that follows it (no iterator
// left behind), the argument checks of dtregiondec_decodeRegion with the
// target untouched on every refusal, its AYUV4444 fallback (the mock never
// sees the target; the result equals the mock's own AYUV4444 output
// converted here), the processors kept by the decoder, the accessors, the
// registry and its stubs, and allocation-failure sweeps over creation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <vector>

#include "qvb/base/qvbiterator.h"
#include "qvb/base/util/qvbstr.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/ipl/pixconv/pixconv_rows.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/test_region_decoder.h"

namespace {

// ---------------------------------------------------------------------------
// A scripted iterator maker shared by the mock decoder and sequential decoder.

struct IterScript {
  // Even a failing answer is given with a live iterator in the out-parameter, which is what lets
  // the tests see whether a wrapper destroys it or leaves it behind.
  DRESULT make = QVB_OK;         // the slot's answer (after making the iterator)
  std::uint32_t steps = 2;       // steps answering -255 before the last one
  DRESULT last = QVB_DONE;       // the last step's answer
  std::uint32_t stepCalls = 0;
  std::int32_t alive = 0;        // iterators made and not yet destroyed
};

// The counter is raised before the comparison: with steps at 2, calls one and two answer QVB_OK
// and call three answers last. A wrapper that runs the iterator to its end therefore leaves
// stepCalls at 3.
DRESULT scriptedStep(void* data) {
  auto* s = static_cast<IterScript*>(data);
  return ++s->stepCalls <= s->steps ? QVB_OK : s->last;
}
// Handed to qvbiterator_create with the script as its data, so destroying an iterator takes back
// the increment made in makeScriptedIterator. An alive count above zero at the end of a test means
// that somebody kept an iterator.
void scriptedGone(void* data) { --static_cast<IterScript*>(data)->alive; }

DRESULT makeScriptedIterator(IterScript* s, DTIterator** out) {
  // Steps are counted for the latest iterator only, while alive runs on across iterators, because
  // a leak of an earlier one must still show.
  s->stepCalls = 0;
  const DRESULT r = qvbiterator_create(out, scriptedStep, nullptr, nullptr, nullptr, scriptedGone, s);
  if (r != QVB_OK) return r;
  // Raised only once creation has succeeded, so each increment belongs to an iterator that really
  // exists. The early return above passes on an allocation failure without touching the count.
  ++s->alive;
  return s->make;
}

// ---------------------------------------------------------------------------
// Mock decoder and sequential decoder.

struct MockScript {
  // Two scripts, so that iterators from parseHeader and those from a sequential decoder's decode
  // are answered and counted apart.
  IterScript header, decode;
  DRESULT seqAnswer = QVB_OK;    // getSeqDec: -255 makes a sequential decoder
  DRESULT prepareAnswer = QVB_DONE;
  std::uint32_t destroyCalls = 0, seqDestroyCalls = 0;
  // The pointers are recorded for comparison and not owned here; they may dangle once the decoder
  // or the test has destroyed the processors.
  std::vector<QvbScanProc*> processors;  // handed to getSeqDec, in order
};

// The mock's private data is just a pointer to a script owned by the test. The destroy slots write
// their counters through it, so the script has to outlive the decoder objects made from it.
struct MockPrivate {
  MockScript* script;
};
// Needs a non-null context, since it dereferences it at once. Objects created with a private size
// of 0 have none, which is why countDestroy tests the context first.
MockScript* scriptOf(void* context) { return static_cast<MockPrivate*>(context)->script; }
// Destroy slots also run on objects whose script was never set.
void countDestroy(void* context, std::uint32_t MockScript::*counter) {
  // Two cases are skipped: a null context (private size 0) and a null script (private bytes still
  // zero, as when a test calls the create function directly). Without both tests, destroying such
  // objects would dereference null.
  if (context && scriptOf(context)) ++(scriptOf(context)->*counter);
}

void mockSeqDestroy(DTSeqDecoder* d) { countDestroy(dtseqdec_context(d), &MockScript::seqDestroyCalls); }
// The processor is ignored: no pixels are produced, only a scripted iterator, so the tests see the
// wrapper's handling of iterators and nothing else.
DRESULT mockSeqDecode(DTSeqDecoder* d, QvbScanProc*, DTIterator** it) {
  return makeScriptedIterator(&scriptOf(dtseqdec_context(d))->decode, it);
}
DRESULT mockSeqPrepare(DTSeqDecoder* d) { return scriptOf(dtseqdec_context(d))->prepareAnswer; }
constexpr DTSeqDecoderOps kMockSeqOps = {mockSeqDestroy, mockSeqDecode, mockSeqPrepare};

// The script can be stored only after creation, because the create function allocates the private
// data. On failure the out-parameter is not read.
DRESULT createMockSeq(MockScript* s, QvbScanProc* p, DTSeqDecoder** out) {
  const DRESULT r = dtseqdec_create(&kMockSeqOps, sizeof(MockPrivate), p, out);
  if (r == QVB_OK) static_cast<MockPrivate*>(dtseqdec_context(*out))->script = s;
  return r;
}

void mockDestroy(DTDecoder* d) { countDestroy(dtdecoder_context(d), &MockScript::destroyCalls); }
DRESULT mockParseHeader(DTDecoder* d, DTIterator** it, void*) {
  return makeScriptedIterator(&scriptOf(dtdecoder_context(d))->header, it);
}
DRESULT mockGetSeqDec(DTDecoder* d, QvbScanProc* p, DTSeqDecoder** out) {
  MockScript* s = scriptOf(dtdecoder_context(d));
  // Recorded before the creation below, so a processor shows up in the list even when the call
  // goes on to fail.
  s->processors.push_back(p);
  // A failing slot may leave a half-made object behind: the wrapper frees it.
  const DRESULT r = createMockSeq(s, p, out);
  // A failed creation wins over the scripted answer. Otherwise seqAnswer is returned with a
  // finished object in the out-parameter, so setting it to an error plays a slot that fails late.
  return r != QVB_OK ? r : s->seqAnswer;
}
DRESULT mockGetSize(DTDecoder*, DTSize* size) {
  *size = {640, 480};
  return QVB_OK;
}

// The two empty slots are the ones for region decoders and interface lookup. Tests that need
// further gaps pass a table of their own to createMock.
constexpr DTDecoderOps kMockOps = {mockDestroy, mockParseHeader, mockGetSeqDec, nullptr, nullptr, mockGetSize};

// The table can be replaced, but its slots must still expect a MockPrivate as context, because
// that is the size asked for and the type written to.
DRESULT createMock(MockScript* s, DTDecoder** out, const DTDecoderOps& ops = kMockOps) {
  const DRESULT r = dtdecoder_create(&ops, sizeof(MockPrivate), out);
  if (r == QVB_OK) static_cast<MockPrivate*>(dtdecoder_context(*out))->script = s;
  return r;
}

// The caller owns the result and destroys it with qvbscanproc_destroy. The mocks store the pointer
// without calling through it, so nearly all its callbacks can be null.
QvbScanProc* makeDummyProcessor() {
  QvbScanProc* p = nullptr;
  EXPECT_EQ(qvbscanproc_create(nullptr, [](void*) {}, nullptr, nullptr, nullptr, &p), QVB_OK);
  return p;
}

// An address that is compared but not dereferenced. Being neither null nor a real object, it tells
// an out-parameter left alone from one that was set to null. A reinterpret_cast is not allowed in
// a constant expression, hence const and not constexpr.
DTDecoder* const kSentinelDecoder = reinterpret_cast<DTDecoder*>(uintptr_t{0x1234});

// ---------------------------------------------------------------------------

TEST(DecoderObjects, CreateRefusesBadTablesWith19AndNullArgumentsWith3) {
  // Declared first so that it is destroyed last, after the other locals of the test have gone.
  qvtest::LeakCheck leaks;
  struct Case {
    const char* what;
    DTDecoderOps ops;
    DRESULT expected;
  } cases[] = {
      {"no destroy", {nullptr, mockParseHeader, nullptr, nullptr, nullptr, mockGetSize}, QVB_E_BAD_OPS},
      {"no parseHeader", {mockDestroy, nullptr, nullptr, nullptr, nullptr, mockGetSize}, QVB_E_BAD_OPS},
      {"no getImageSize", {mockDestroy, mockParseHeader, mockGetSeqDec, nullptr, nullptr, nullptr}, QVB_E_BAD_OPS},
      {"required slots only", {mockDestroy, mockParseHeader, nullptr, nullptr, nullptr, mockGetSize}, QVB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DTDecoder* d = kSentinelDecoder;
    // The 8 private bytes are never given a script. In the accepted case mockDestroy therefore
    // finds a null script below and counts nothing.
    EXPECT_EQ(dtdecoder_create(&c.ops, 8, &d), c.expected);
    if (c.expected == QVB_OK) {
      ASSERT_NE(d, kSentinelDecoder);
      dtdecoder_destroy(d);
    } else {
      EXPECT_EQ(d, kSentinelDecoder) << "the out-parameter must stay untouched";
    }
  }
  DTDecoder* d = nullptr;
  EXPECT_EQ(dtdecoder_create(nullptr, 0, &d), QVB_E_BAD_ARG);
  EXPECT_EQ(dtdecoder_create(&kMockOps, 0, nullptr), QVB_E_BAD_ARG);

  // Region and sequential decoders refuse incomplete tables with 3.
  const DTRegionDecoderOps fullRegion = {[](DTRegionDecoder*) {}, nullptr,
                                         [](DTRegionDecoder*, const DTRect*, int32_t, DTBitmap*) { return QVB_OK; },
                                         nullptr, [](DTRegionDecoder*, int32_t) { return 0; }};
  // Each round clears one slot in a fresh copy of the table: destroy, then decodeRegion, then
  // canDecodeColorModeDirect. The refusal can thus be traced to that slot alone. The two slots
  // already null in the table are optional.
  for (int missing = 0; missing < 3; ++missing) {
    DTRegionDecoderOps ops = fullRegion;
    if (missing == 0) ops.destroy = nullptr;
    if (missing == 1) ops.decodeRegion = nullptr;
    if (missing == 2) ops.canDecodeColorModeDirect = nullptr;
    DTRegionDecoder* r = nullptr;
    EXPECT_EQ(dtregiondec_create(&ops, 10, 10, 0, &r), QVB_E_BAD_ARG) << missing;
    EXPECT_EQ(r, nullptr);
  }
  QvbScanProc* p = makeDummyProcessor();
  DTSeqDecoder* s = nullptr;
  const DTSeqDecoderOps noDecode = {mockSeqDestroy, nullptr, mockSeqPrepare};
  const DTSeqDecoderOps noDestroy = {nullptr, mockSeqDecode, mockSeqPrepare};
  // The first two calls pass a valid processor with an incomplete table, the third a complete
  // table without a processor, so each refusal has a single cause. The shared out-parameter must
  // still be null after all three.
  EXPECT_EQ(dtseqdec_create(&noDecode, 0, p, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(dtseqdec_create(&noDestroy, 0, p, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(dtseqdec_create(&kMockSeqOps, 0, nullptr, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(s, nullptr);
  qvbscanproc_destroy(p);

  // Factories check no slot.
  const DTDecoderFactoryOps empty = {nullptr, nullptr, nullptr};
  DTDecoderFactory* f = nullptr;
  // A table of nulls is accepted here, and the missing slots show only when they are called.
  // Private size 0 gives a null context.
  ASSERT_EQ(dtdecoderfactory_create(&empty, 0, &f), QVB_OK);
  EXPECT_EQ(dtdecoderfactory_context(f), nullptr);
  // Only has to be non-null: with empty slots nothing reads the stream. A null stream is answered
  // with QVB_E_BAD_ARG further down, which shows that arguments are checked before the slot is
  // looked up.
  DTStream* anyStream = reinterpret_cast<DTStream*>(uintptr_t{0x10});
  uint32_t flag = 7;
  EXPECT_EQ(dtdecoderfactory_canParse(f, anyStream, &flag), QVB_E_NOT_IMPLEMENTED);
  DTDecoder* made = kSentinelDecoder;
  EXPECT_EQ(dtdecoderfactory_createDecoder(f, anyStream, &made), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtdecoderfactory_canParse(f, nullptr, &flag), QVB_E_BAD_ARG);
  // The destroy slot is null as well, so destruction has to cope with an empty one.
  dtdecoderfactory_destroy(f);
  EXPECT_EQ(dtdecoderfactory_create(nullptr, 0, &f), QVB_E_BAD_ARG);
}

TEST(DecoderObjects, EmptyOptionalSlotsAnswer4AndNullRecords3) {
  qvtest::LeakCheck leaks;
  MockScript script;
  // Equal to kMockOps except that getSeqDec is empty too, which leaves only the required slots.
  const DTDecoderOps bare = {mockDestroy, mockParseHeader, nullptr, nullptr, nullptr, mockGetSize};
  DTDecoder* d = nullptr;
  ASSERT_EQ(createMock(&script, &d, bare), QVB_OK);
  QvbScanProc* p = makeDummyProcessor();
  DTSeqDecoder* s = nullptr;
  DTRegionDecoder* r = nullptr;
  void* iface = nullptr;
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 4, 4, 0, argb8888, &image), QVB_OK);
  EXPECT_EQ(dtdecoder_getSeqDecWithScanProc(d, p, &s), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtdecoder_getSeqDec(d, image, &s), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtdecoder_getRegionDec(d, &r), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtdecoder_interfaceContext(d, DTIMAGEPROPERTY_IID, &iface), QVB_E_NOT_IMPLEMENTED);
  // This decoder has no getSeqDec slot either, yet the answer is QVB_E_BAD_ARG and not
  // QVB_E_NOT_IMPLEMENTED: the argument check comes first, and callers can rely on that order.
  EXPECT_EQ(dtdecoder_getSeqDecWithScanProc(d, nullptr, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(dtdecoder_getSeqDec(d, nullptr, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(dtdecoder_getRegionDec(nullptr, &r), QVB_E_BAD_ARG);
  EXPECT_EQ(dtdecoder_interfaceContext(d, nullptr, &iface), QVB_E_BAD_ARG);
  EXPECT_EQ(dtdecoder_getImageSize(d, nullptr), QVB_E_BAD_ARG);
  DTSize size{};
  EXPECT_EQ(dtdecoder_getImageSize(d, &size), QVB_OK);
  EXPECT_EQ(size.width, 640);
  util_destroyImage(image);
  dtdecoder_destroy(d);
  EXPECT_EQ(script.destroyCalls, 1u);

  // A sequential decoder without prepare, a region decoder without prepare.
  const DTSeqDecoderOps noPrepare = {mockSeqDestroy, mockSeqDecode, nullptr};
  // Made without createMockSeq, so no script is stored. Only prepare and destroy may be called on
  // it, as mockSeqDecode would dereference the null script.
  ASSERT_EQ(dtseqdec_create(&noPrepare, sizeof(MockPrivate), p, &s), QVB_OK);
  EXPECT_EQ(dtseqdec_prepare(s), QVB_E_NOT_IMPLEMENTED);
  dtseqdec_destroy(s);
  qvtest::TestRegionState rs;
  rs.script.withPrepare = false;
  ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 8, 8, &r), QVB_OK);
  // Starts as a made-up non-null value, so that finding null afterwards proves the wrapper cleared
  // the out-parameter although it had no slot to call.
  DTIterator* it = reinterpret_cast<DTIterator*>(uintptr_t{0x20});
  EXPECT_EQ(dtregiondec_prepare(r, &it), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(dtregiondec_prepare(nullptr, nullptr), QVB_E_BAD_ARG);
  dtregiondec_destroy(r);
  qvbscanproc_destroy(p);

  // The property and prefetch records.
  DTImageProperty none{};
  DTStandardProperties sp{};
  DTBuffer* palette = nullptr;
  DTJpegImageProperties jp{};
  uint32_t total = 0, frames = 0;
  EXPECT_EQ(dtimageproperty_getStandardProperties(&none, &sp), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtimageproperty_getPalette(&none, &palette), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtimageproperty_getJpegProperties(&none, &jp), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtimageproperty_getAnimationProperties(&none, &total, &frames), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtimageproperty_getStandardProperties(nullptr, &sp), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimageproperty_getPalette(nullptr, &palette), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimageproperty_getJpegProperties(nullptr, &jp), QVB_E_BAD_ARG);
  EXPECT_EQ(dtimageproperty_getAnimationProperties(nullptr, &total, &frames), QVB_E_BAD_ARG);
  // These questions return a plain yes or no and have no room for an error code, so an empty slot
  // and a null record both count as no.
  EXPECT_EQ(dtimageproperty_hasPalette(&none), 0);
  EXPECT_EQ(dtimageproperty_hasPalette(nullptr), 0);
  EXPECT_EQ(dtimageproperty_hasJpegProperties(&none), 0);
  EXPECT_EQ(dtimageproperty_isAnimated(&none), 0);
  DTDecoderSettingsPrefetch noEnable{};
  EXPECT_EQ(dtdecodersettingsprefetch_enable(&noEnable, 1), QVB_E_NOT_IMPLEMENTED);
  EXPECT_EQ(dtdecodersettingsprefetch_enable(nullptr, 1), QVB_E_BAD_ARG);

  // Present slots get the record's context.
  int32_t seen = 0;
  DTImageProperty some{};
  // The comma operator stores 5 through the context and then returns 1. The stored value proves
  // that the slot was given the record's own context and not the record.
  some.hasPalette = [](void* c) { return *static_cast<int32_t*>(c) = 5, 1; };
  some.getAnimationProperties = [](void*, uint32_t* t, uint32_t* n) { return *t = 700, *n = 3, QVB_OK; };
  some.context = &seen;
  EXPECT_EQ(dtimageproperty_hasPalette(&some), 1);
  EXPECT_EQ(seen, 5);
  // Every slot except hasPalette and getAnimationProperties is zero in this record, so the 1 has
  // to rest on the animation slot and not on a flag of its own.
  EXPECT_EQ(dtimageproperty_isAnimated(&some), 1);
  EXPECT_EQ(dtimageproperty_getAnimationProperties(&some, &total, &frames), QVB_OK);
  EXPECT_EQ(total, 700u);
  EXPECT_EQ(frames, 3u);
  // The lambda copies the flag into seen. A 9 arriving there shows that the value is passed on as
  // given and not reduced to 0 or 1.
  DTDecoderSettingsPrefetch pf = {[](void* c, int32_t f) { return *static_cast<int32_t*>(c) = f, QVB_OK; }, &seen};
  EXPECT_EQ(dtdecodersettingsprefetch_enable(&pf, 9), QVB_OK);
  EXPECT_EQ(seen, 9);
}

// The four rows of the iterator rule, on each wrapper that follows it.
enum class Wrapper { kParseHeader, kSeqDecode, kRegionPrepare };

// One row sets what the slot answers (make), how its iterator ends (last) and whether the caller
// passes an out-parameter, then gives what the wrapper must return.
struct RuleCase {
  const char* what;
  DRESULT make, last;
  bool withOut;
  DRESULT expected;
  std::uint32_t expectedSteps;  // steps run by the wrapper itself
};

TEST(DecoderObjects, IteratorRuleHandsOutOrDestroysEveryIterator) {
  // A wrapper without an out-parameter runs the iterator itself only if the slot answered QVB_OK:
  // two QVB_OK steps plus the last one make 3, and a closing QVB_DONE is returned as QVB_OK. In
  // the final row the slot itself answers QVB_DONE, so no step is run, the iterator is destroyed
  // and the result is still QVB_OK.
  const RuleCase cases[] = {
      {"slot fails", QVB_E_NO_MEMORY, QVB_DONE, false, QVB_E_NO_MEMORY, 0},
      {"slot fails, out given", QVB_E_CORRUPT, QVB_DONE, true, QVB_E_CORRUPT, 0},
      {"out given", QVB_OK, QVB_DONE, true, QVB_OK, 0},
      {"no out, ends -254", QVB_OK, QVB_DONE, false, QVB_OK, 3},
      {"no out, ends in error", QVB_OK, QVB_E_UNEXPECTED_END, false, QVB_E_UNEXPECTED_END, 3},
      {"no out, slot answers another negative", QVB_DONE, QVB_DONE, false, QVB_OK, 0},
  };
  for (Wrapper w : {Wrapper::kParseHeader, Wrapper::kSeqDecode, Wrapper::kRegionPrepare}) {
    for (const RuleCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << "wrapper " << int(w) << ": " << c.what);
      qvtest::LeakCheck leaks;
      MockScript script;
      qvtest::TestRegionState rs;
      // For the region wrapper this pointer falls to script.decode, which that wrapper does not
      // use; its script and counters live in rs.
      IterScript* iter = w == Wrapper::kParseHeader ? &script.header : &script.decode;
      iter->make = c.make;
      iter->last = c.last;
      // The same answers are copied to the region mock. Since the cases share expectedSteps, its
      // default number of steps has to agree with the 2 in IterScript.
      rs.script.prepareMake = c.make;
      rs.script.prepareLast = c.last;
      DTDecoder* d = nullptr;
      ASSERT_EQ(createMock(&script, &d), QVB_OK);
      QvbScanProc* p = makeDummyProcessor();
      DTSeqDecoder* s = nullptr;
      ASSERT_EQ(dtdecoder_getSeqDecWithScanProc(d, p, &s), QVB_OK);
      DTRegionDecoder* r = nullptr;
      ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 16, 16, &r), QVB_OK);

      // A non-null start value again: after a failing slot the test wants null here, which only
      // holds if the wrapper has written it.
      DTIterator* it = reinterpret_cast<DTIterator*>(uintptr_t{0x30});
      DTIterator** out = c.withOut ? &it : nullptr;
      DRESULT got = 0;
      switch (w) {
        case Wrapper::kParseHeader: got = dtdecoder_parseHeader(d, out, nullptr); break;
        case Wrapper::kSeqDecode: got = dtseqdec_decode(s, out); break;
        case Wrapper::kRegionPrepare: got = dtregiondec_prepare(r, out); break;
      }
      EXPECT_EQ(got, c.expected);
      const std::int32_t alive = w == Wrapper::kRegionPrepare ? rs.iteratorsAlive : iter->alive;
      const std::uint32_t steps = w == Wrapper::kRegionPrepare ? rs.stepCalls : iter->stepCalls;
      EXPECT_EQ(steps, c.expectedSteps);
      if (c.withOut && c.expected == QVB_OK) {
        ASSERT_NE(it, nullptr);
        // On success with an out-parameter the iterator is unstepped and belongs to the caller,
        // who must run it and destroy it.
        EXPECT_EQ(alive, 1);
        DRESULT step;
        // QVB_OK means that more steps follow, so the loop runs until another answer comes. In the
        // one case that reaches this point the answer is QVB_DONE on the third step.
        do step = qvbiterator_iterate(it);
        while (step == QVB_OK);
        EXPECT_EQ(step, QVB_DONE);
        qvbiterator_destroy(it);
      } else {
        // Covers failures as well as iterators the wrapper ran itself. In the failing rows the
        // mock did make an iterator, so zero proves that the wrapper destroyed it and did not just
        // drop the pointer.
        EXPECT_EQ(alive, 0) << "an iterator was left behind";
        if (c.withOut) EXPECT_EQ(it, nullptr);
      }
      // The sequential decoder holds a pointer to the processor, so it is destroyed before it.
      // This processor was passed in by the test, and so the decoder does not free it.
      dtregiondec_destroy(r);
      dtseqdec_destroy(s);
      qvbscanproc_destroy(p);
      dtdecoder_destroy(d);
      EXPECT_EQ(rs.iteratorsAlive + script.header.alive + script.decode.alive, 0);
    }
  }
  EXPECT_EQ(dtdecoder_parseHeader(nullptr, nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtseqdec_decode(nullptr, nullptr), QVB_E_BAD_ARG);
}

TEST(DecoderObjects, SeqPrepareMapsNegativeAnswersToSuccess) {
  qvtest::LeakCheck leaks;
  MockScript script;
  QvbScanProc* p = makeDummyProcessor();
  DTSeqDecoder* s = nullptr;
  ASSERT_EQ(createMockSeq(&script, p, &s), QVB_OK);
  EXPECT_EQ(dtseqdec_prepare(s), QVB_OK);  // the slot answered -254
  // The script is read afresh on each call, so changing it is enough to have the same object
  // answer differently. Errors pass through unchanged, unlike the QVB_DONE above.
  script.prepareAnswer = QVB_E_CORRUPT;
  EXPECT_EQ(dtseqdec_prepare(s), QVB_E_CORRUPT);
  EXPECT_EQ(dtseqdec_prepare(nullptr), QVB_E_BAD_ARG);
  dtseqdec_destroy(s);
  EXPECT_EQ(script.seqDestroyCalls, 1u);
  qvbscanproc_destroy(p);
}

TEST(DecoderObjects, DecoderKeepsEveryScanProcessorItMadeUntilItDies) {
  qvtest::LeakCheck leaks;
  MockScript script;
  DTDecoder* d = nullptr;
  ASSERT_EQ(createMock(&script, &d), QVB_OK);
  DTImage* image = nullptr;
  ASSERT_EQ(util_createImage(nullptr, 8, 8, 0, argb8888, &image), QVB_OK);
  DTSeqDecoder* first = nullptr;
  DTSeqDecoder* second = nullptr;
  // No processor is passed: the decoder builds one around the image for each call. The mock's list
  // then shows two different ones.
  ASSERT_EQ(dtdecoder_getSeqDec(d, image, &first), QVB_OK);
  ASSERT_EQ(dtdecoder_getSeqDec(d, image, &second), QVB_OK);
  ASSERT_EQ(script.processors.size(), 2u);
  EXPECT_EQ(first->scanProcessor, script.processors[0]);
  EXPECT_NE(script.processors[0], script.processors[1]);
  // The first sequential decoder still writes through its processor.
  uint32_t scale = 0;
  // Used after the second getSeqDec on purpose. If the decoder kept just the latest processor and
  // freed the one before, this call would run on freed memory.
  QvbScanProc* early = first->scanProcessor;
  EXPECT_EQ(early->start(early->context, 8, 8, 8, 0x111111, &scale), QVB_OK);

  // A failing slot: the new processor and the half-made object go, the
  // out-parameter stays null and the error comes back.
  script.seqAnswer = QVB_E_CORRUPT;
  DTSeqDecoder* failed = nullptr;
  EXPECT_EQ(dtdecoder_getSeqDec(d, image, &failed), QVB_E_CORRUPT);
  EXPECT_EQ(failed, nullptr);
  // Both earlier sequential decoders are still alive, so the single destroy call belongs to the
  // half-made object from the failed request.
  EXPECT_EQ(script.seqDestroyCalls, 1u);

  // The sequential decoders point at processors owned by the decoder, so they go before it. The
  // image the processors were made for goes last.
  dtseqdec_destroy(first);
  dtseqdec_destroy(second);
  dtdecoder_destroy(d);
  util_destroyImage(image);
}

TEST(DecoderObjects, CreationAndGetSeqDecSweepAllocationFailures) {
  MockScript script;
  DTImage* image = nullptr;
  // Created outside the swept function, so that its own allocations are not among those made to
  // fail.
  ASSERT_EQ(util_createImage(nullptr, 8, 8, 0, argb8888, &image), QVB_OK);
  qvtest::allocFailSweep([&]() -> DRESULT {
    DTDecoder* d = nullptr;
    DRESULT r = createMock(&script, &d);
    // Nothing has been created when this fails, so there is nothing to release. From here on each
    // path runs down to the destroy calls.
    if (r != QVB_OK) return r;
    DTSeqDecoder* s = nullptr;
    r = dtdecoder_getSeqDec(d, image, &s);
    // Without an out-parameter the wrapper makes, steps and destroys the iterator itself, which
    // brings the iterator's allocation into the sweep.
    if (r == QVB_OK) r = dtdecoder_parseHeader(d, nullptr, nullptr);
    // Still null if getSeqDec failed; dtseqdec_destroy accepts that. Releasing without conditions
    // keeps every failure point free of leaks.
    dtseqdec_destroy(s);
    dtdecoder_destroy(d);
    return r;
  });
  qvtest::allocFailSweep([&]() -> DRESULT {
    // A fresh state for each run, so that a run which failed halfway cannot influence the next
    // one.
    qvtest::TestRegionState rs;
    DTRegionDecoder* r = nullptr;
    DRESULT e = qvtest::createTestRegionDecoder(rs, 64, 64, &r);
    if (e == QVB_OK) e = dtregiondec_prepare(r, nullptr);
    DTBitmap* target = nullptr;
    if (e == QVB_OK) e = dtbitmap_create(16, 16, bgra8888, &target);
    const DTRect rect = {0, 0, 16, 16};
    // At factor 2 the 64 x 64 picture is reduced to 32 x 32, so the 16 x 16 rectangle lies well
    // inside and only an allocation can make this fail.
    if (e == QVB_OK) e = dtregiondec_decodeRegion(r, &rect, 2, target);
    dtbitmap_destroy(target);
    dtregiondec_destroy(r);
    return e;
  });
  util_destroyImage(image);
}

TEST(DecoderObjects, ContextsPointAtZeroedPrivateData) {
  qvtest::LeakCheck leaks;
  MockScript script;
  DTDecoder* d = nullptr;
  ASSERT_EQ(dtdecoder_create(&kMockOps, 40, &d), QVB_OK);
  auto* priv = static_cast<unsigned char*>(dtdecoder_context(d));
  ASSERT_NE(priv, nullptr);
  // The private area must be aligned for any ordinary type, as each implementation casts the
  // context to a struct of its own.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(priv) % alignof(std::max_align_t), 0u);
  // The private data may not overlap the public record, so it has to begin at or after the
  // record's end.
  EXPECT_GE(priv, reinterpret_cast<unsigned char*>(d + 1));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(priv[i], 0) << i;
  static_cast<MockPrivate*>(dtdecoder_context(d))->script = &script;
  dtdecoder_destroy(d);
  ASSERT_EQ(dtdecoder_create(&kMockOps, 0, &d), QVB_OK);
  // Size 0 gives a null context and not a pointer to an empty area. mockDestroy then runs with
  // that null when this decoder is destroyed.
  EXPECT_EQ(dtdecoder_context(d), nullptr);
  // The answer is the private size alone, without the public record in front of it.
  EXPECT_EQ(dtdecoder_sizeOf(&kMockOps, 40), 40u);
  EXPECT_EQ(dtdecoder_context(nullptr), nullptr);
  EXPECT_EQ(dtdecoderfactory_context(nullptr), nullptr);
  EXPECT_EQ(dtregiondec_context(nullptr), nullptr);
  EXPECT_EQ(dtseqdec_context(nullptr), nullptr);
  dtdecoder_destroy(d);
  dtdecoder_destroy(nullptr);
  dtregiondec_destroy(nullptr);
  dtseqdec_destroy(nullptr);
  dtdecoderfactory_destroy(nullptr);

  qvtest::TestRegionState rs;
  DTRegionDecoder* r = nullptr;
  ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 300, 200, &r), QVB_OK);
  DTSize size{};
  EXPECT_EQ(dtregiondec_getImageSize(r, &size), QVB_OK);
  EXPECT_EQ(size.width, 300);
  EXPECT_EQ(size.height, 200);
  EXPECT_EQ(dtregiondec_getImageSize(r, nullptr), QVB_E_BAD_ARG);
  dtregiondec_destroy(r);
  EXPECT_EQ(rs.destroyCalls, 1u);
}

TEST(DecoderObjects, DecodeResultIsMinus255WithoutTheSlot) {
  qvtest::LeakCheck leaks;
  for (bool withSlot : {false, true}) {
    qvtest::TestRegionState rs;
    rs.script.withGetDecodeResult = withSlot;
    rs.script.storedResult = QVB_E_UNEXPECTED_END;
    DTRegionDecoder* r = nullptr;
    ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 8, 8, &r), QVB_OK);
    ASSERT_EQ(dtregiondec_prepare(r, nullptr), QVB_OK);
    // Neither QVB_OK (-255) nor the stored error is 0, so a result that was never written would be
    // noticed.
    DRESULT result = 0;
    EXPECT_EQ(dtregiondec_getDecodeResult(r, &result), QVB_OK);
    // The call itself succeeds in both rounds; the state of the picture comes back only through
    // the out-parameter. Without the slot the wrapper fills in QVB_OK.
    EXPECT_EQ(result, withSlot ? QVB_E_UNEXPECTED_END : QVB_OK);
    EXPECT_EQ(dtregiondec_getDecodeResult(r, nullptr), QVB_E_BAD_ARG);
    dtregiondec_destroy(r);
  }
}

// ---------------------------------------------------------------------------
// dtregiondec_decodeRegion.

struct Target {
  // The plane pointer in bitmap points into bytes. Moving a Target keeps the vector's storage and
  // so the pointer, but a copy would still point at the original's bytes.
  std::vector<uint8_t> bytes;
  DTBitmap bitmap{};
};

// A target of `mode` over `bytes` filled with 0xAB, the plane strides given.
Target makeTarget(int32_t mode, int32_t w, int32_t h, uint32_t stride, size_t offset = 0) {
  Target t;
  // The 16 bytes past the last row keep the 0xAB fill, so a comparison of the whole vector also
  // catches a write beyond the end. An 8 x 8 target with stride 32 and no offset gets 256 + 16 =
  // 272 bytes.
  t.bytes.assign(static_cast<size_t>(stride) * h + offset + 16, 0xAB);
  t.bitmap.mode = mode;
  t.bitmap.width = w;
  t.bitmap.height = h;
  t.bitmap.plane[0] = {stride, t.bytes.data() + offset};
  return t;
}

TEST(DecoderObjects, DecodeRegionRefusesBadArgumentsAndLeavesTheTargetUntouched) {
  qvtest::LeakCheck leaks;
  qvtest::TestRegionState rs;
  // Lets accepted cases reach the slot without a preparation, so that an error can only come from
  // the argument checks.
  rs.script.requirePrepared = false;
  DTRegionDecoder* r = nullptr;
  // The limits in the table follow from this size, rounded up after division. Factor 4 gives 250 x
  // 175: x = 242 with width 8 ends exactly at 250, while 243 ends at 251 and is refused. Factor
  // 128 gives 8 x 6.
  ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 1000, 700, &r), QVB_OK);
  // The 16-byte aligned storage of a vector's data keeps offsets meaningful.
  struct Case {
    const char* what;
    int32_t mode, bmW, bmH;
    uint32_t stride;
    // Shifts the plane address out of alignment: 2 bytes for a four-byte pixel format, 1 byte for
    // rgb565.
    size_t offset;
    // One case has x at 0x7FFFFFFF with width 8, where a 32-bit sum of the two would overflow. The
    // bounds check has to refuse it without relying on such a sum.
    DTRect rect;
    int32_t factor;
    DRESULT expected;
  } cases[] = {
      {"factor 3", argb8888, 8, 8, 32, 0, {0, 0, 8, 8}, 3, QVB_E_BAD_ARG},
      {"factor 0", argb8888, 8, 8, 32, 0, {0, 0, 8, 8}, 0, QVB_E_BAD_ARG},
      {"factor 256", argb8888, 8, 8, 32, 0, {0, 0, 1, 1}, 256, QVB_E_BAD_ARG},
      {"factor -2", argb8888, 8, 8, 32, 0, {0, 0, 1, 1}, -2, QVB_E_BAD_ARG},
      {"factor 128", argb8888, 8, 8, 32, 0, {0, 0, 8, 6}, 128, QVB_OK},
      {"factor 128, one row beyond ceil(700 / 128)", argb8888, 8, 8, 32, 0, {0, 0, 8, 7}, 128, QVB_E_BAD_ARG},
      {"negative x", argb8888, 8, 8, 32, 0, {-1, 0, 4, 4}, 1, QVB_E_BAD_ARG},
      {"negative y", argb8888, 8, 8, 32, 0, {0, -1, 4, 4}, 1, QVB_E_BAD_ARG},
      {"zero width", argb8888, 8, 8, 32, 0, {0, 0, 0, 4}, 1, QVB_E_BAD_ARG},
      {"negative height", argb8888, 8, 8, 32, 0, {0, 0, 4, -4}, 1, QVB_E_BAD_ARG},
      {"exactly the bitmap", bgra8888, 8, 8, 32, 0, {0, 0, 8, 8}, 1, QVB_OK},
      {"one column wider than the bitmap", bgra8888, 8, 8, 36, 0, {0, 0, 9, 8}, 1, QVB_E_BAD_ARG},
      {"one row higher than the bitmap", bgra8888, 8, 8, 32, 0, {0, 0, 8, 9}, 1, QVB_E_BAD_ARG},
      {"right edge of the reduced picture", argb8888, 8, 8, 32, 0, {242, 0, 8, 8}, 4, QVB_OK},
      {"beyond the reduced picture", argb8888, 8, 8, 32, 0, {243, 0, 8, 8}, 4, QVB_E_BAD_ARG},
      {"below the reduced picture", argb8888, 8, 8, 32, 0, {0, 170, 8, 8}, 4, QVB_E_BAD_ARG},
      {"x near INT32_MAX", argb8888, 8, 8, 32, 0, {0x7FFFFFFF, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x100 stride 4w + 2", bgra8888, 8, 8, 34, 0, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x100 stride below 4w", bgra8888, 8, 8, 28, 0, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x1004 address off by 2", rgba8888, 8, 8, 32, 2, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x40 stride wider than needed", ayuv4444, 8, 8, 48, 0, {0, 0, 8, 8}, 1, QVB_OK},
      {"0x20 odd stride", rgb565, 8, 8, 17, 0, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x20 stride below 2w", rgb565, 8, 8, 14, 0, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x20 odd address", rgb565, 8, 8, 16, 1, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x20 exact", rgb565, 8, 8, 16, 0, {0, 0, 8, 8}, 1, QVB_OK},
      {"0x1001 palette", color256, 8, 8, 8, 0, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
      {"0x1001 palette, generous stride", color256, 8, 8, 64, 0, {0, 0, 8, 8}, 1, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Target t = makeTarget(c.mode, c.bmW, c.bmH, c.stride, c.offset);
    const std::vector<uint8_t> before = t.bytes;
    const std::uint32_t calls = rs.decodeCalls;
    EXPECT_EQ(dtregiondec_decodeRegion(r, &c.rect, c.factor, &t.bitmap), c.expected);
    // A refusal has to come before any work: not a byte of the target, padding included, may
    // change and the region decoder may not be called. For accepted cases only the result code is
    // compared.
    if (c.expected != QVB_OK) {
      EXPECT_EQ(t.bytes, before) << "target touched";
      EXPECT_EQ(rs.decodeCalls, calls) << "the slot was called";
    }
  }
  Target t = makeTarget(argb8888, 8, 8, 32);
  const DTRect rect = {0, 0, 8, 8};
  EXPECT_EQ(dtregiondec_decodeRegion(nullptr, &rect, 1, &t.bitmap), QVB_E_BAD_ARG);
  EXPECT_EQ(dtregiondec_decodeRegion(r, nullptr, 1, &t.bitmap), QVB_E_BAD_ARG);
  EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, 1, nullptr), QVB_E_BAD_ARG);
  // A bitmap that is valid in every other respect, so the refusal is due to the missing plane
  // address.
  t.bitmap.plane[0].data = nullptr;
  EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, 1, &t.bitmap), QVB_E_BAD_ARG);
  dtregiondec_destroy(r);
}

TEST(DecoderObjects, PlanarTargetsNeedThreePlanesOfSufficientStrides) {
  qvtest::LeakCheck leaks;
  qvtest::TestRegionState rs;
  rs.script.requirePrepared = false;
  // Makes the planar mode a direct one, so that calls which pass the checks go to the slot and not
  // to a conversion.
  rs.script.directModes = {yuv422p};
  DTRegionDecoder* r = nullptr;
  ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 64, 64, &r), QVB_OK);
  // For width 9 the chroma rows need (9 + 1) / 2 = 5 bytes. The format halves the width only, so
  // all three planes have 8 rows.
  std::vector<uint8_t> y(9 * 8, 1), u(5 * 8, 2), v(5 * 8, 3);
  struct Case {
    const char* what;
    bool y, u, v;
    uint32_t ys, us, vs;
    DRESULT expected;
  } cases[] = {
      {"complete, odd width", true, true, true, 9, 5, 5, QVB_OK},
      {"no V plane", true, true, false, 9, 5, 5, QVB_E_BAD_ARG},
      {"no Y plane", false, true, true, 9, 5, 5, QVB_E_BAD_ARG},
      {"Y stride below w", true, true, true, 8, 5, 5, QVB_E_BAD_ARG},
      {"U stride below (w + 1) / 2", true, true, true, 9, 4, 5, QVB_E_BAD_ARG},
      {"V stride below (w + 1) / 2", true, true, true, 9, 5, 4, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DTBitmap b{};
    b.mode = yuv422p;
    b.width = 9;
    b.height = 8;
    b.plane[0] = {c.ys, c.y ? y.data() : nullptr};
    b.plane[1] = {c.us, c.u ? u.data() : nullptr};
    b.plane[2] = {c.vs, c.v ? v.data() : nullptr};
    const DTRect rect = {0, 0, 9, 8};
    const std::uint32_t calls = rs.decodeCalls;
    rs.script.decodeAnswer = QVB_E_CORRUPT;  // do not paint: only the checks matter
    // Passing the checks shows up as the mock's own QVB_E_CORRUPT, failing them as QVB_E_BAD_ARG.
    // The call counter below confirms which of the two happened.
    EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, 1, &b), c.expected == QVB_OK ? QVB_E_CORRUPT : c.expected);
    EXPECT_EQ(rs.decodeCalls, calls + (c.expected == QVB_OK ? 1u : 0u));
  }
  // Without the direct mode there is no converter: 15 before any decoding.
  rs.script.directModes = {ayuv4444};
  DTBitmap b{};
  b.mode = yuv422p;
  b.width = 9;
  b.height = 8;
  b.plane[0] = {9, y.data()};
  b.plane[1] = {5, u.data()};
  b.plane[2] = {5, v.data()};
  const DTRect rect = {0, 0, 9, 8};
  const std::uint32_t calls = rs.decodeCalls;
  const std::vector<uint8_t> before = y;
  // The mock is still set to answer QVB_E_CORRUPT, so this different code can only come from the
  // wrapper, before it calls the slot.
  EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, 1, &b), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(rs.decodeCalls, calls);
  EXPECT_EQ(y, before);
  dtregiondec_destroy(r);
}

TEST(DecoderObjects, FallbackDecodesIntoAyuvAndConvertsWithoutShowingTheTarget) {
  qvtest::LeakCheck leaks;
  qvtest::TestRegionState rs;
  rs.script.directModes = {};  // writes nothing directly: every target goes through the temporary
  DTRegionDecoder* r = nullptr;
  ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 200, 120, &r), QVB_OK);
  ASSERT_EQ(dtregiondec_prepare(r, nullptr), QVB_OK);
  const DTRect rect = {3, 5, 13, 7};
  const int32_t factor = 2;
  // What the mock paints for this rectangle, in tight rows of 13 * 4 = 52 bytes. It serves as the
  // input of the reference conversions.
  std::vector<uint8_t> working = qvtest::testRegionExpected(rect, factor);
  DTBitmap workingBitmap{};
  // Only a view over working, which must therefore stay alive and keep its size while the bitmap
  // is in use.
  ASSERT_EQ(dtbitmaputil_initFromData(working.data(), rect.width, rect.height, rect.width * 4, ayuv4444,
                                      &workingBitmap),
            QVB_OK);
  struct Case {
    int32_t mode;
    uint32_t bpp;
    PixconvRowFunc reference;  // null: the AYUV4444 bytes themselves
  } cases[] = {
      {argb8888, 4, pixconv_AYUV4444ToARGB8888}, {bgra8888, 4, pixconv_AYUV4444ToBGRA8888},
      {rgba8888, 4, pixconv_AYUV4444ToRGBA8888}, {rgb565, 2, pixconv_AYUV4444ToRGB565FD},
      {ayuv4444, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A target wider and higher than the rectangle, with a padded stride.
    const int32_t bw = rect.width + 3, bh = rect.height + 2;
    // With bw at 16 this is 72 bytes for the four-byte modes and 40 for rgb565, so a converter
    // that took the row length from the rectangle would write to the wrong places.
    const uint32_t stride = static_cast<uint32_t>(bw) * c.bpp + 8;
    Target t = makeTarget(c.mode, bw, bh, stride);
    // Starts with the same 0xAB fill as the target and receives only the 13 x 7 rectangle.
    // Comparing all bytes thus also proves that the extra columns, rows and stride padding were
    // left alone.
    Target expect = makeTarget(c.mode, bw, bh, stride);
    if (c.reference) {
      c.reference(&workingBitmap, 0, 0, rect.width, rect.height, &expect.bitmap);
    } else {
      for (int32_t y = 0; y < rect.height; ++y)
        std::memcpy(expect.bytes.data() + y * stride, working.data() + y * rect.width * 4, rect.width * 4);
    }
    // The region decoder is shared by all cases, so its logs are emptied to make the size of 1
    // below mean one decode per case.
    rs.bitmapsDecoded.clear();
    rs.modesDecoded.clear();
    EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, factor, &t.bitmap), QVB_OK);
    EXPECT_EQ(t.bytes, expect.bytes);
    ASSERT_EQ(rs.bitmapsDecoded.size(), 1u);
    EXPECT_NE(rs.bitmapsDecoded[0], &t.bitmap) << "the region decoder saw the target";
    EXPECT_EQ(rs.modesDecoded[0], ayuv4444);
  }
  // A failed decode into the temporary leaves the target untouched.
  rs.script.decodeAnswer = QVB_E_CORRUPT;
  Target t = makeTarget(bgra8888, rect.width, rect.height, rect.width * 4);
  const std::vector<uint8_t> before = t.bytes;
  // The error of the decode comes back unchanged, and no conversion of the half-filled temporary
  // may follow it.
  EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, factor, &t.bitmap), QVB_E_CORRUPT);
  EXPECT_EQ(t.bytes, before);
  dtregiondec_destroy(r);
}

TEST(DecoderObjects, DirectModesReachTheSlotWithTheTargetItself) {
  qvtest::LeakCheck leaks;
  qvtest::TestRegionState rs;
  rs.script.directModes = {argb8888};
  DTRegionDecoder* r = nullptr;
  ASSERT_EQ(qvtest::createTestRegionDecoder(rs, 64, 64, &r), QVB_OK);
  const DTRect rect = {1, 2, 5, 4};
  Target t = makeTarget(argb8888, 5, 4, 20);
  // The refusal comes from the region decoder and not from the argument checks: the call is logged
  // too, which is why two entries are expected below and the successful one has index 1.
  EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, 1, &t.bitmap), QVB_E_WRONG_STATE);  // not prepared
  ASSERT_EQ(dtregiondec_prepare(r, nullptr), QVB_OK);
  EXPECT_EQ(dtregiondec_decodeRegion(r, &rect, 1, &t.bitmap), QVB_OK);
  ASSERT_EQ(rs.bitmapsDecoded.size(), 2u);
  EXPECT_EQ(rs.bitmapsDecoded[1], &t.bitmap);
  const std::vector<uint8_t> expected = qvtest::testRegionExpected(rect, 1);
  // The stride of 20 is exactly 5 pixels, so the 80 expected bytes lie in one piece. Only that
  // many are compared, because the target has 16 further fill bytes behind them.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), t.bytes.begin()));
  dtregiondec_destroy(r);
}

// ---------------------------------------------------------------------------

TEST(DecoderObjects, InterfaceIdsCompareByContent) {
  const char* ids[] = {DTIMAGEPROPERTY_IID, DTDECODERSETTINGS_PREFETCH_IID, LOJPEG_HEADER_IID,
                       LOJPEG_DECODER_IID,  LOJPEG_ENCODER_IID,             DTSESSIONSOURCELOJPEG_IID,
                       GIF_DECODER_IID,     GIF_QVBDECODER_IID,             BMP_DECODER_IID,
                       WBMP_DECODER_IID,    TIFF_DECODER_IID,               PNG_DECODER_IID};
  // Runs parallel to ids: entry i must be the text of identifier i, so additions have to be made
  // to both arrays at the same place.
  const char* names[] = {"DTIMAGEPROPERTY_IID", "DTDECODERSETTINGS_PREFETCH_IID", "LOJPEG_HEADER_IID",
                         "LOJPEG_DECODER_IID",  "LOJPEG_ENCODER_IID",             "DTSESSIONSOURCELOJPEG_IID",
                         "GIF_DECODER_IID",     "GIF_QVBDECODER_IID",             "BMP_DECODER_IID",
                         "WBMP_DECODER_IID",    "TIFF_DECODER_IID",               "PNG_DECODER_IID"};
  for (size_t i = 0; i < std::size(ids); ++i) {
    char copy[64];
    // A copy at another address: comparing pointers would fail here, comparing text succeeds. The
    // longest name has 30 characters and fits the 64-byte buffer.
    std::strcpy(copy, names[i]);
    EXPECT_EQ(dtinterfaceid_equals(ids[i], copy), 1) << names[i];
    // Each pair is tried in both directions, so two identifiers that shared a text by mistake
    // would be found.
    for (size_t j = 0; j < std::size(ids); ++j)
      if (j != i) EXPECT_EQ(dtinterfaceid_equals(ids[i], ids[j]), 0) << names[i] << " " << names[j];
  }
  EXPECT_EQ(dtinterfaceid_equals(DTIMAGEPROPERTY_IID, nullptr), 0);
  // Two nulls are not equal to each other, so a missing identifier does not match anything.
  EXPECT_EQ(dtinterfaceid_equals(nullptr, nullptr), 0);
}

TEST(DecoderObjects, JpegPropertiesDeinitFreesBothArrays) {
  qvtest::LeakCheck leaks;
  DTJpegImageProperties p{};
  // The array comes from oslmem_alloc and its entries from util_createBuffer, because the deinit
  // function takes ownership of both and releases them.
  auto makeArray = [](uint32_t n, uint32_t size) {
    auto** a = static_cast<DTBuffer**>(oslmem_alloc(sizeof(DTBuffer*) * n));
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(util_createBuffer(size, &a[i]), QVB_OK);
    return a;
  };
  p.huffmanBuffers = makeArray(6, 40);
  p.huffmanBufferCount = 6;
  p.quantBuffers = makeArray(3, 64);
  p.quantBufferCount = 3;
  // Besides freeing, it must reset the pointers and counts; that is what leaves the second call
  // below with nothing to free.
  dtjpegimageproperties_deinit(&p);
  EXPECT_EQ(p.huffmanBuffers, nullptr);
  EXPECT_EQ(p.quantBuffers, nullptr);
  EXPECT_EQ(p.huffmanBufferCount, 0u);
  EXPECT_EQ(p.quantBufferCount, 0u);
  dtjpegimageproperties_deinit(&p);  // twice is harmless
  dtjpegimageproperties_deinit(nullptr);
}

TEST(DecoderObjects, RegistryHoldsSevenFormatsInOrderAndStubsAnswer15) {
  const int32_t order[] = {DTIMAGEFORMAT_JPEG, DTIMAGEFORMAT_JPS,  DTIMAGEFORMAT_BMP, DTIMAGEFORMAT_PNG,
                           DTIMAGEFORMAT_TIFF, DTIMAGEFORMAT_WBMP, DTIMAGEFORMAT_GIF};
  // An ASSERT and not an EXPECT, since the loop indexes formatToDecoder with the positions of this
  // list and must not run past a shorter table.
  ASSERT_EQ(std::size(order), size_t{DT_FORMAT_TO_DECODER_COUNT});
  for (size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(formatToDecoder[i].format, order[i]) << i;
    EXPECT_NE(formatToDecoder[i].createFactory, nullptr) << i;
  }
  struct Stub {
    const char* name;
    DTCreateDecoderFactoryFn create;
  } stubs[] = {{"png", dtpng_createDecoderFactory},   {"gif", dtgif_createDecoderFactory},
               {"bmp", dtbmp_createDecoderFactory},   {"wbmp", dtwbmp_createDecoderFactory},
               {"tiff", dttiff_createDecoderFactory}};
  for (const Stub& s : stubs) {
    // Non-null at the start, so the null expected from a stub must have been written by it.
    DTDecoderFactory* f = reinterpret_cast<DTDecoderFactory*>(uintptr_t{0x40});
    // Two outcomes are accepted: a working factory, which is destroyed again, or
    // QVB_E_NOT_SUPPORTED with the out-parameter cleared.
    const DRESULT r = s.create(&f);
    if (r == QVB_OK) {  // the real adapter has landed
      EXPECT_NE(f, nullptr) << s.name;
      dtdecoderfactory_destroy(f);
      continue;
    }
    EXPECT_EQ(r, QVB_E_NOT_SUPPORTED) << s.name;
    EXPECT_EQ(f, nullptr) << s.name;
  }
  DTImage* image = reinterpret_cast<DTImage*>(uintptr_t{0x50});
  // In contrast to the factory stubs, this function leaves its out-parameter as it was, so the
  // made-up address must still be there afterwards.
  EXPECT_EQ(duvo_extDecode(nullptr, 42, &image), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(image, reinterpret_cast<DTImage*>(uintptr_t{0x50}));
}

}  // namespace
