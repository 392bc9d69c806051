// The display object: a live effect re-rendered from the screen's snapshot
// must look like the same effect rendered through the whole pipeline (a
// second session with the display object off is the reference), stop must
// give the main stream back exactly, failures in the snapshot and the
// start must leave the session as it was, and each invalidation trigger
// must make the next render take a new snapshot.
//
// The effect is a node of this test that permutes the bytes of each pixel
// in the AYUV working mode (its only one, so both roads work in it), which
// commutes exactly with any resampling: the zoom-1 renders can be compared
// byte for byte. It is applied through xmif_insertFilter(..., 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qvb/api/duvo_dso.h"
#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/api/xmif.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvb/ipl/filters/iplfpixels.h"
#include "qvf/base/qvberror.h"
#include "tests/ipp/qvb/api/effects_kit.h"
#include "tests/support/alloc_sweep.h"

namespace {

using namespace qv::api;
using Bytes = std::vector<std::uint8_t>;

// ---- The test effect --------------------------------------------------------------------------

// 0 passes pixels through; 1 swaps bytes 2 and 3 of each pixel, 2 bytes 1 and 3.
struct SwapParams {
  std::uint32_t swap;
};

constexpr qv::ipl::KindSpec kSwapKind{.typeId = 0x5A3B0001u, .name = "TestSwap", .colourModeMask = IPL_MODE_AYUV4444};

DRESULT swapResponse(IPLFilter* f, IplPinRequest* out, IplPinRequest* pins) {
  const SwapParams* p = qv::ipl::paramsOf<SwapParams>(f);
  if (p && p->swap != 0) {
    const int a = p->swap == 1 ? 2 : 1;
    auto* px = reinterpret_cast<std::uint8_t*>(qv::ipl::pixelsOf(pins[0]));
    const std::size_t n = px ? qv::ipl::pixelCount(pins[0]) : 0;
    for (std::size_t i = 0; i < n; ++i) std::swap(px[i * 4 + a], px[i * 4 + 3]);
  }
  return IPLFilter_OnRenderResponse(f, out, pins);
}

IPLFilter* constructSwap() {
  return qv::ipl::constructNode(sizeof(IPLFilter), kSwapKind, [](IPLFilter* f) {
    f->Destruct = qv::ipl::destroyNode;
    f->SetParams = [](IPLFilter* n, const void* p) { return qv::ipl::storeParams<SwapParams>(n, p, SwapParams{0}); };
    f->OnRenderResponse = swapResponse;
  });
}

// A session-owned effect filter (destroyed with the session's filters).
DRESULT makeEffect(DTSession* s, std::uint32_t swap, MhaFilter** out) {
  DRESULT r = _createFilter(s, constructSwap, out);
  if (r != QVB_OK) return r;
  r = util_stackPush(s->userFilters, *out);
  if (r != QVB_OK) {
    mha_destroyFilter(*out);
    *out = nullptr;
    return r;
  }
  const SwapParams p{swap};
  return mha_setParams(*out, &p);
}

// An effect applied as the effect interface does it: one undoable step,
// the filter made and inserted by xmif_, live when `activate` is 1.
DRESULT applyEffect(DTSession* s, std::uint32_t swap, int32_t activate, MhaFilter** out) {
  DRESULT r = xmif_beginRevertableAction(s);
  if (r == QVB_OK) r = xmif_createFilter(s, constructSwap, out);
  SwapParams p{swap};
  if (r == QVB_OK) r = mha_setParams(*out, &p);
  if (r == QVB_OK) r = xmif_insertFilter(s, *out, activate);
  return r;
}

// A parameter change of the effect (it leaves the zoom-pan block first).
DRESULT setEffect(DTSession* s, MhaFilter* f, std::uint32_t swap) {
  SwapParams p{swap};
  return xmif_setFilterParams(s, f, &p, 0);
}

// ---- Pictures, sessions, comparisons ----------------------------------------------------------

constexpr int kScreenW = 1080, kScreenH = 810;

using Picture = qvtest::EffectPicture;

const Picture& picture() {
  static const Picture p(1600, 1000);  // wider than the screen: margins above and below
  return p;
}

// A session on the picture with one screen and the test effect.
struct Rig {
  DTSession* s = nullptr;
  DTScreen* sc = nullptr;
  MhaFilter* effect = nullptr;
  int screenW = kScreenW, screenH = kScreenH;
  DTBuffer bytes = picture().buffer;  // read by the session while it lives
  Rig() = default;
  // A small rig, for sweeps that render once per allocation.
  Rig(const Picture& pic, int w, int h) : screenW(w), screenH(h), bytes(pic.buffer) {}
  DRESULT open(bool live, std::uint32_t swap = 1, std::int32_t rotation = DUVO_ROTATE_NONE, float zoom = 1.0f,
               float panX = 0, float panY = 0, bool withEffect = true) {
    DRESULT r = duvo_newSessionWithBuffer(&bytes, DTIMAGEFORMAT_JPEG, &s);
    if (r == QVB_OK) r = duvo_createScreen(s, screenW, screenH, 0x4, nullptr, &sc);
    if (r == QVB_OK) r = duvo_setScreenRotation(sc, rotation);
    if (r == QVB_OK && zoom != 1.0f) r = duvo_setZoom(sc, zoom);
    if (r == QVB_OK && (panX != 0 || panY != 0)) r = duvo_setPan(sc, panX, panY);
    if (r == QVB_OK && withEffect) r = applyEffect(s, swap, live ? 1 : 0, &effect);
    return r;
  }
  DRESULT render() { return duvo_renderScreen(sc, nullptr); }
  Bytes pixels() const {
    const std::uint8_t* d = sc->image.buffer->data;
    return Bytes(d, d + std::size_t(sc->image.scanline) * sc->image.height);
  }
  bool running() const { return _dsoIsRunning(sc); }
  // The filters of the main stream, in order.
  std::vector<MhaFilter*> mainOrder() const {
    std::vector<MhaFilter*> out;
    for (MhaFilter* f = mha_getStartFilter(s->mainStream); f; f = mha_getNextFilter(f)) out.push_back(f);
    return out;
  }
  ~Rig() {
    duvo_destroyScreen(sc);
    duvo_destroySession(s);
  }
};

double psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 0) continue;  // alpha
    const double e = double(a[i]) - b[i];
    se += e * e;
    ++n;
  }
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// The main stream's state that a failure must leave alone.
struct MainState {
  std::vector<MhaFilter*> order;
  bool enabled;
  int32_t zoom, panX, panY;
  bool fedFromMain;
};

MainState mainState(const Rig& rig) {
  const bool fed = mha_getStreamConnectionCount(rig.sc->stream) > 0 &&
                   mha_getInputStream(rig.sc->stream, 0) == rig.s->mainStream;
  return MainState{rig.mainOrder(), mha_isEnabled(rig.effect) != 0, rig.s->outputZoom, rig.s->outputPanX,
                   rig.s->outputPanY, fed};
}

void expectSameMain(const MainState& a, const MainState& b) {
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.enabled, b.enabled);
  EXPECT_EQ(a.zoom, b.zoom);
  EXPECT_EQ(a.panX, b.panX);
  EXPECT_EQ(a.panY, b.panY);
  EXPECT_EQ(a.fedFromMain, b.fedFromMain);
}

// ---- Renders against the pipeline -------------------------------------------------------------

struct ViewCase {
  const char* name;
  std::int32_t rotation;
  float zoom, panX, panY;
  double minPsnr;  // 99: byte-equal
};

TEST(DisplayObject, RendersLikeThePipelineAndFollowsParameterChanges) {
  const ViewCase cases[] = {
      {"zoom 1, code 3", DUVO_ROTATE_NONE, 1.0f, 0, 0, 99},
      {"zoom 2.5 panned, code 3", DUVO_ROTATE_NONE, 2.5f, 0.4f, -0.7f, 40},
      {"zoom 1, code 1", DUVO_ROTATE_90, 1.0f, 0, 0, 40},
      {"zoom 1.7 panned, code 1", DUVO_ROTATE_90, 1.7f, -0.5f, 0.3f, 40},
      {"zoom 1, code 2", DUVO_ROTATE_180, 1.0f, 0, 0, 40},
      {"zoom 3 panned, code 0", DUVO_ROTATE_270, 3.0f, 0.2f, 0.9f, 40},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig live, plain;
    ASSERT_EQ(live.open(true, 1, c.rotation, c.zoom, c.panX, c.panY), QVB_OK);
    ASSERT_EQ(plain.open(false, 1, c.rotation, c.zoom, c.panX, c.panY), QVB_OK);
    ASSERT_EQ(live.render(), QVB_OK);
    ASSERT_EQ(plain.render(), QVB_OK);
    ASSERT_TRUE(live.running());
    EXPECT_FALSE(plain.running());
    EXPECT_EQ(mha_getHostStream(live.effect), live.sc->dso.stream);
    EXPECT_EQ(duvo_getScreenRotation(live.sc), c.rotation);
    const Bytes a = live.pixels(), b = plain.pixels();
    if (c.minPsnr >= 99) EXPECT_TRUE(a == b) << "PSNR " << psnr(a, b);
    else EXPECT_GE(psnr(a, b), c.minPsnr);

    // A parameter change renders from the same snapshot.
    const DTBuffer* snapshot = live.sc->dso.image.buffer;
    ASSERT_EQ(setEffect(live.s, live.effect, 2), QVB_OK);
    ASSERT_EQ(setEffect(plain.s, plain.effect, 2), QVB_OK);
    ASSERT_EQ(live.render(), QVB_OK);
    ASSERT_EQ(plain.render(), QVB_OK);
    EXPECT_TRUE(live.running());
    EXPECT_EQ(live.sc->dso.image.buffer, snapshot);
    const Bytes a2 = live.pixels(), b2 = plain.pixels();
    EXPECT_NE(a2, a);
    if (c.minPsnr >= 99) EXPECT_TRUE(a2 == b2) << "PSNR " << psnr(a2, b2);
    else EXPECT_GE(psnr(a2, b2), c.minPsnr);
  }
}

TEST(DisplayObject, OutputRendersWhileRunningKeepTheEffect) {
  Rig live, plain;
  ASSERT_EQ(live.open(true), QVB_OK);
  ASSERT_EQ(plain.open(false), QVB_OK);
  ASSERT_EQ(live.render(), QVB_OK);
  ASSERT_TRUE(live.running());
  const qvtest::RawRender a = qvtest::renderRaw(live.s, 400, 250);
  const qvtest::RawRender b = qvtest::renderRaw(plain.s, 400, 250);
  ASSERT_EQ(a.result, QVB_OK);
  ASSERT_EQ(b.result, QVB_OK);
  EXPECT_TRUE(a.bytes == b.bytes);
  EXPECT_FALSE(live.running());
  // Back on the screen, the display object starts again with the effect.
  ASSERT_EQ(live.render(), QVB_OK);
  ASSERT_EQ(plain.render(), QVB_OK);
  EXPECT_TRUE(live.running());
  EXPECT_TRUE(live.pixels() == plain.pixels());
}

// ---- Rewiring -------------------------------------------------------------------------------

TEST(DisplayObject, StartAndStopRewireAndMoveTheRotation) {
  for (const std::int32_t code : {DUVO_ROTATE_NONE, DUVO_ROTATE_90}) {
    SCOPED_TRACE(code);
    Rig rig;
    ASSERT_EQ(rig.open(true, 1, code), QVB_OK);
    // An earlier effect stays where it is, the live one comes back after it.
    MhaFilter* earlier = nullptr;
    ASSERT_EQ(makeEffect(rig.s, 0, &earlier), QVB_OK);
    ASSERT_EQ(mha_removeFilter(rig.s->mainStream, rig.effect), QVB_OK);
    ASSERT_EQ(mha_insertFilter(rig.s->mainStream, earlier, MHA_INSERT_BEFORE), QVB_OK);
    ASSERT_EQ(mha_insertFilter(rig.s->mainStream, rig.effect, MHA_INSERT_BEFORE), QVB_OK);
    const std::vector<MhaFilter*> before = rig.mainOrder();
    ASSERT_EQ(before.size(), 4u);  // bridge, earlier, live, bridge
    const int32_t undoOps = MHAURGetUndoOpCount(rig.s->graph->undo);

    ASSERT_EQ(rig.render(), QVB_OK);
    ASSERT_TRUE(rig.running());
    const DTDsoScreen& d = rig.sc->dso;
    EXPECT_EQ(mha_getPreviousFilter(rig.effect), d.source);
    EXPECT_EQ(mha_getNextFilter(rig.effect), d.rotate);
    EXPECT_EQ(mha_getInputStream(rig.sc->stream, 0), d.stream);
    EXPECT_FALSE(mha_streamIsConnected(rig.s->mainStream));
    EXPECT_FALSE(mha_isEnabled(rig.sc->adjust));
    const bool turned = code != DUVO_ROTATE_NONE;
    EXPECT_EQ(mha_isEnabled(rig.sc->rotate) != 0, false);
    EXPECT_EQ(mha_isEnabled(d.rotate) != 0, turned);
    EXPECT_EQ(d.rotationMoved, turned ? 1 : 0);
    EXPECT_EQ(duvo_getScreenRotation(rig.sc), code);

    ASSERT_EQ(_dsoStop(rig.sc), QVB_OK);
    EXPECT_FALSE(rig.running());
    EXPECT_EQ(rig.mainOrder(), before);
    EXPECT_EQ(mha_getInputStream(rig.sc->stream, 0), rig.s->mainStream);
    EXPECT_TRUE(mha_isEnabled(rig.sc->adjust));
    EXPECT_EQ(mha_isEnabled(rig.sc->rotate) != 0, turned);
    EXPECT_EQ(d.savedHost, nullptr);
    EXPECT_EQ(d.savedInput, nullptr);
    // Rewiring never enters the undo history.
    EXPECT_EQ(MHAURGetUndoOpCount(rig.s->graph->undo), undoOps);
  }
}

TEST(DisplayObject, CoordinateMappingsWhileRunningSeeThePipeline) {
  using Map = DRESULT (*)(DTScreen*, DTPoint*);
  const std::pair<const char*, Map> maps[] = {
      {"screen to current", duvo_coordScreenToCurrent},
      {"canvas to current", duvo_coordCanvasToCurrent},
      {"current to canvas", duvo_coordCurrentToCanvas},
      {"current to screen", duvo_coordCurrentToScreen},
  };
  Rig live, plain;
  ASSERT_EQ(live.open(true, 1, DUVO_ROTATE_90, 2.0f, 0.3f, -0.4f), QVB_OK);
  ASSERT_EQ(plain.open(false, 1, DUVO_ROTATE_90, 2.0f, 0.3f, -0.4f), QVB_OK);
  ASSERT_EQ(live.render(), QVB_OK);
  ASSERT_EQ(plain.render(), QVB_OK);
  for (const auto& [name, map] : maps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(live.running());
    DTPoint a{200, 150}, b{200, 150};
    ASSERT_EQ(map(live.sc, &a), QVB_OK);
    ASSERT_EQ(map(plain.sc, &b), QVB_OK);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_TRUE(live.running());  // started again on the same snapshot
  }
  ASSERT_EQ(live.render(), QVB_OK);
  EXPECT_GE(psnr(live.pixels(), plain.pixels()), 40);
}

TEST(DisplayObject, SwitchedOffOrReactivatedDoesNothing) {
  Rig rig;
  ASSERT_EQ(rig.open(false), QVB_OK);
  ASSERT_EQ(duvo_uthDisableDSO(rig.s), QVB_OK);
  EXPECT_EQ(_dsoActivate(rig.s, rig.effect), QVB_OK);
  EXPECT_FALSE(_dsoIsActive(rig.s));
  ASSERT_EQ(rig.render(), QVB_OK);
  EXPECT_FALSE(rig.running());
  EXPECT_EQ(mha_getHostStream(rig.effect), rig.s->mainStream);

  // Switching off a running display object stops it for good.
  Rig live;
  ASSERT_EQ(live.open(true), QVB_OK);
  ASSERT_EQ(live.render(), QVB_OK);
  ASSERT_TRUE(live.running());
  EXPECT_EQ(_dsoActivate(live.s, live.effect), QVB_OK);  // already active: no change
  EXPECT_TRUE(live.running());
  ASSERT_EQ(duvo_uthDisableDSO(live.s), QVB_OK);
  EXPECT_FALSE(live.running());
  EXPECT_FALSE(_dsoIsActive(live.s));
  EXPECT_EQ(mha_getHostStream(live.effect), live.s->mainStream);
}

// ---- Subscriptions --------------------------------------------------------------------------

struct Recorder {
  struct Start {
    DTSession* s;
    int32_t iw, ih, sw, sh, cw, ch;
    float zoom, px, py;
  };
  std::vector<Start> starts;
  std::vector<std::pair<DTSession*, DsoSubscription*>> stops;
  DRESULT startResult = QVB_OK;
  DRESULT stopResult = QVB_OK;
};

DRESULT recordStart(DTSession* s, int32_t iw, int32_t ih, int32_t sw, int32_t sh, int32_t cw, int32_t ch,
                    float zoom, float px, float py, void* data) {
  auto* r = static_cast<Recorder*>(data);
  r->starts.push_back({s, iw, ih, sw, sh, cw, ch, zoom, px, py});
  return r->startResult;
}

DRESULT recordStop(DTSession* s, void* data, DsoSubscription* record) {
  auto* r = static_cast<Recorder*>(data);
  r->stops.emplace_back(s, record);
  return r->stopResult;
}

TEST(DisplayObject, CallbacksReceiveTheViewAndTheirErrorsUndoTheStart) {
  Rig rig;
  ASSERT_EQ(rig.open(true, 1, DUVO_ROTATE_90, 2.0f, 0.5f, -0.25f), QVB_OK);
  Recorder first, second;
  const int keyA = 0, keyB = 0;
  ASSERT_EQ(_dsoAddEventSubscription(rig.s, &keyA, recordStart, recordStop, &first), QVB_OK);
  ASSERT_EQ(_dsoAddEventSubscription(rig.s, &keyB, recordStart, recordStop, &second), QVB_OK);
  DTRect canvas{};
  ASSERT_EQ(duvo_getScreenCanvasArea(rig.sc, &canvas), QVB_OK);
  DTSize current{};
  ASSERT_EQ(duvo_getCurrentImageSize(rig.s, &current), QVB_OK);

  ASSERT_EQ(rig.render(), QVB_OK);
  ASSERT_TRUE(rig.running());
  ASSERT_EQ(first.starts.size(), 1u);
  ASSERT_EQ(second.starts.size(), 1u);
  const Recorder::Start& st = first.starts[0];
  EXPECT_EQ(st.s, rig.s);
  EXPECT_EQ(st.iw, current.width);
  EXPECT_EQ(st.ih, current.height);
  EXPECT_EQ(st.sw, kScreenW);
  EXPECT_EQ(st.sh, kScreenH);
  EXPECT_EQ(st.cw, canvas.height);  // turned by code 1
  EXPECT_EQ(st.ch, canvas.width);
  EXPECT_FLOAT_EQ(st.zoom, 2.0f);
  EXPECT_NEAR(st.px, 0.5f, 1e-4);
  EXPECT_NEAR(st.py, -0.25f, 1e-4);

  ASSERT_EQ(_dsoStop(rig.sc), QVB_OK);
  ASSERT_EQ(first.stops.size(), 1u);
  EXPECT_EQ(first.stops[0].first, rig.s);
  EXPECT_EQ(first.stops[0].second->data, &first);
  EXPECT_EQ(first.stops[0].second->key, &keyA);

  // A refusing start callback ends the start with its result, undone.
  ASSERT_EQ(_dsoRemoveEventSubscription(rig.s, &keyA), QVB_OK);
  EXPECT_EQ(_dsoRemoveEventSubscription(rig.s, &keyA), QVB_OK);  // none left: -255 as well
  second.startResult = QVB_E_NOT_SUPPORTED;
  const MainState before = mainState(rig);
  EXPECT_EQ(_dsoStart(rig.sc), QVB_E_NOT_SUPPORTED);
  EXPECT_FALSE(rig.running());
  expectSameMain(mainState(rig), before);
  EXPECT_TRUE(mha_isEnabled(rig.sc->adjust));
  EXPECT_TRUE(mha_isEnabled(rig.sc->rotate));
  EXPECT_EQ(first.starts.size(), 1u);

  // A refusing stop callback is reported, but the graph is back all the same.
  second.startResult = QVB_OK;
  second.stopResult = QVB_E_NOT_SUPPORTED;
  ASSERT_EQ(_dsoStart(rig.sc), QVB_OK);
  EXPECT_EQ(_dsoStop(rig.sc), QVB_E_NOT_SUPPORTED);
  EXPECT_FALSE(rig.running());
  expectSameMain(mainState(rig), before);
}

// ---- Allocation failures ------------------------------------------------------------------

TEST(DisplayObject, AllocationFailureInSnapshotOrStartLeavesTheSessionAsItWas) {
  static const Picture small(320, 200);
  Bytes reference;
  {
    Rig plain(small, 216, 162);
    ASSERT_EQ(plain.open(false, 1, DUVO_ROTATE_NONE, 1.5f, 0.3f, 0.3f), QVB_OK);
    ASSERT_EQ(plain.render(), QVB_OK);
    reference = plain.pixels();
  }
  Recorder rec;
  const int key = 0;
  const std::uint32_t allocations = qvtest::allocFailRetrySweep(
      [&] {
        auto rig = std::make_unique<Rig>(small, 216, 162);
        EXPECT_EQ(rig->open(true, 1, DUVO_ROTATE_NONE, 1.5f, 0.3f, 0.3f), QVB_OK);
        // Settle the placement and the screen's connection beforehand, so the
        // armed render reaches the display object's own steps.
        EXPECT_EQ(_dsoAddEventSubscription(rig->s, &key, recordStart, recordStop, &rec), QVB_OK);
        DTRect canvas{};
        EXPECT_EQ(duvo_getScreenCanvasArea(rig->sc, &canvas), QVB_OK);
        return rig;
      },
      [&](Rig& rig) {
        const MainState before = mainState(rig);
        const DRESULT r = screenDsoStartInRender(rig.sc);
        if (r != QVB_OK) {
          EXPECT_FALSE(rig.running());
          expectSameMain(mainState(rig), before);
        }
        return r;
      },
      [&](Rig& rig) {
        ASSERT_EQ(rig.render(), QVB_OK);
        EXPECT_TRUE(rig.running());
        EXPECT_GE(psnr(rig.pixels(), reference), 40);
      });
  std::printf("allocations of a snapshot and start: %u\n", allocations);
  EXPECT_GT(allocations, 3u);
}

// (Screen creation, which builds the display object's stream, is swept by
// the screen tests.)
TEST(DisplayObject, SubscriptionsSurviveEveryAllocationFailure) {
  DTSession* s = nullptr;
  DTBuffer b = picture().buffer;
  ASSERT_EQ(duvo_newSessionWithBuffer(&b, DTIMAGEFORMAT_JPEG, &s), QVB_OK);
  const int keys[2] = {0, 0};
  // The list is made with the first subscription and stays with the session.
  ASSERT_EQ(_dsoAddEventSubscription(s, &keys[0], recordStart, recordStop, nullptr), QVB_OK);
  ASSERT_EQ(_dsoRemoveEventSubscription(s, &keys[0]), QVB_OK);
  const std::uint32_t allocations = qvtest::allocFailSweep([&] {
    DRESULT r = _dsoAddEventSubscription(s, &keys[0], recordStart, recordStop, nullptr);
    if (r == QVB_OK) r = _dsoRemoveEventSubscription(s, &keys[0]);
    return r;
  });
  EXPECT_GE(allocations, 1u);
  // Records left at the end go with the session (ASan sees a leak otherwise).
  ASSERT_EQ(_dsoAddEventSubscription(s, &keys[1], recordStart, recordStop, nullptr), QVB_OK);
  duvo_destroySession(s);
}

// ---- Invalidation and the zoom-pan block ----------------------------------------------------

// What a trigger hands over and the caller keeps: freed after the rig.
struct Leftovers {
  DTBuffer* buffer = nullptr;
  DTStream* stream = nullptr;
  ~Leftovers() {
    dtstream_destroy(stream);
    util_destroyBuffer(buffer);
  }
};

struct Trigger {
  const char* name;
  DRESULT (*run)(Rig&, Leftovers&);
};

TEST(DisplayObject, EachTriggerMakesTheNextRenderTakeANewSnapshot) {
  const Trigger triggers[] = {
      {"screen buffer", [](Rig& rig, Leftovers& keep) {
         DRESULT r = util_createBuffer(rig.sc->image.buffer->size, &keep.buffer);
         return r == QVB_OK ? duvo_setScreenBuffer(rig.sc, keep.buffer) : r;
       }},
      {"source image", [](Rig& rig, Leftovers& keep) {
         DRESULT r = dtstream_createBufferStream(&rig.bytes, 0, &keep.stream);
         return r == QVB_OK ? duvo_setSourceImage(rig.s, keep.stream, DTIMAGEFORMAT_JPEG) : r;
       }},
      {"event 1", [](Rig& rig, Leftovers&) { return duvo_signalSessionEvent(rig.s, 1); }},
      {"event 2", [](Rig& rig, Leftovers&) { return duvo_signalSessionEvent(rig.s, 2); }},
      // Not named by the triggers of the display object, but its snapshot
      // and moved turn belong to the old rotation.
      {"screen rotation", [](Rig& rig, Leftovers&) { return duvo_setScreenRotation(rig.sc, DUVO_ROTATE_90); }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    Recorder rec;
    const int key = 0;
    Leftovers keep, keepPlain;
    Rig rig, plain;
    ASSERT_EQ(rig.open(true), QVB_OK);
    ASSERT_EQ(plain.open(false), QVB_OK);
    ASSERT_EQ(_dsoAddEventSubscription(rig.s, &key, recordStart, recordStop, &rec), QVB_OK);
    ASSERT_EQ(rig.render(), QVB_OK);
    ASSERT_TRUE(rig.running());
    ASSERT_EQ(t.run(rig, keep), QVB_OK);
    ASSERT_EQ(t.run(plain, keepPlain), QVB_OK);
    EXPECT_FALSE(rig.running());
    EXPECT_FALSE(_dsoIsSynchronized(rig.sc));
    EXPECT_EQ(rec.stops.size(), 1u);
    EXPECT_EQ(mha_getHostStream(rig.effect), rig.s->mainStream);
    ASSERT_EQ(rig.render(), QVB_OK);
    EXPECT_TRUE(rig.running());
    EXPECT_EQ(rec.starts.size(), 2u);
    EXPECT_TRUE(_dsoIsSynchronized(rig.sc));
    ASSERT_EQ(plain.render(), QVB_OK);
    EXPECT_GE(psnr(rig.pixels(), plain.pixels()), 40);
  }
}

TEST(DisplayObject, ZoomAndPanSuspendTheEffectUntilItsNextChange) {
  using Move = DRESULT (*)(DTScreen*);
  const std::pair<const char*, Move> moves[] = {
      {"zoom", [](DTScreen* sc) { return duvo_setZoom(sc, 2.0f); }},
      {"pan", [](DTScreen* sc) { return duvo_setPan(sc, 0.5f, 0.5f); }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    Rig live, plain;
    ASSERT_EQ(live.open(true, 1, DUVO_ROTATE_NONE, 1.5f), QVB_OK);
    ASSERT_EQ(plain.open(false, 1, DUVO_ROTATE_NONE, 1.5f), QVB_OK);
    ASSERT_EQ(live.render(), QVB_OK);
    ASSERT_TRUE(live.running());

    ASSERT_EQ(move(live.sc), QVB_OK);
    ASSERT_EQ(move(plain.sc), QVB_OK);
    EXPECT_FALSE(live.running());
    EXPECT_FALSE(_dsoIsActive(live.s));
    EXPECT_EQ(live.s->dsoSuspendedFilter, live.effect);
    EXPECT_EQ(mha_getHostStream(live.effect), live.s->mainStream);
    ASSERT_EQ(live.render(), QVB_OK);
    ASSERT_EQ(plain.render(), QVB_OK);
    EXPECT_FALSE(live.running());  // through the pipeline while suspended
    EXPECT_TRUE(live.pixels() == plain.pixels());

    ASSERT_EQ(setEffect(live.s, live.effect, 2), QVB_OK);
    ASSERT_EQ(setEffect(plain.s, plain.effect, 2), QVB_OK);
    EXPECT_EQ(_dsoGetActiveFilter(live.s), live.effect);
    EXPECT_EQ(live.s->dsoSuspendedFilter, nullptr);
    ASSERT_EQ(live.render(), QVB_OK);
    ASSERT_EQ(plain.render(), QVB_OK);
    EXPECT_TRUE(live.running());
    EXPECT_GE(psnr(live.pixels(), plain.pixels()), 40);
  }
}

TEST(DisplayObject, UndoWhileRunningRemovesTheLiveEffect) {
  Bytes original;
  {
    Rig bare;
    ASSERT_EQ(bare.open(false, 0, DUVO_ROTATE_NONE, 1.0f, 0, 0, false), QVB_OK);
    ASSERT_EQ(bare.render(), QVB_OK);
    original = bare.pixels();
  }
  Rig rig;
  ASSERT_EQ(rig.open(true), QVB_OK);
  ASSERT_EQ(rig.render(), QVB_OK);
  ASSERT_TRUE(rig.running());
  ASSERT_EQ(duvo_undo(rig.s), QVB_OK);
  EXPECT_FALSE(rig.running());
  EXPECT_FALSE(_dsoIsActive(rig.s));
  EXPECT_EQ(rig.mainOrder().size(), 2u);  // the bridges
  ASSERT_EQ(rig.render(), QVB_OK);
  EXPECT_TRUE(rig.pixels() == original);
}

TEST(DisplayObject, TeardownWhileRunningGivesTheEffectBack) {
  {
    Rig rig;
    ASSERT_EQ(rig.open(true), QVB_OK);
    ASSERT_EQ(rig.render(), QVB_OK);
    ASSERT_TRUE(rig.running());
    duvo_destroyScreen(rig.sc);
    rig.sc = nullptr;
    EXPECT_EQ(mha_getHostStream(rig.effect), rig.s->mainStream);
    const qvtest::RawRender out = qvtest::renderRaw(rig.s, 160, 100);
    EXPECT_EQ(out.result, QVB_OK);
  }
  {
    // The session goes first: the screen stays a shell, nothing leaks (ASan).
    Rig rig;
    ASSERT_EQ(rig.open(true), QVB_OK);
    ASSERT_EQ(rig.render(), QVB_OK);
    duvo_destroySession(rig.s);
    rig.s = nullptr;
    EXPECT_EQ(rig.sc->dso.stream, nullptr);
    EXPECT_EQ(rig.render(), QVB_E_NOT_READY);
  }
}

}  // namespace
