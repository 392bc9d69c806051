// The node record: the catalogue rows of the kinds built in this module (and
// of a probe kind that owns optional slots), the head's init values, what
// the default slots do to the head, the SetParams convention (a refused
// block never comes into force) and the Construct convention (defaults that
// fail give null without a leak, unless the kind accepts 3), with the
// allocation-failure sweeps over both.
#include <gtest/gtest.h>

#include <cstring>

#include "qvb/ipl/engine/iplfbridge.h"
#include "qvb/ipl/engine/iplfilter.h"
#include "qvb/ipl/engine/iplnode.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"
#include "support/ipl_catalogue.h"

namespace {

using qv::ipl::DefaultParams;
using qv::ipl::KindSpec;
using qvtest::slotBit;

// ---- A probe kind: a strength 0..4 (like the sharpener's) and a mode mask
// that its commit step copies into the node. -------------------------------

struct ProbeParams {
  uint32_t strength;
  uint32_t modeMask;
};
constexpr ProbeParams kProbeDefaults{2, IPL_MODE_MASK_32BIT};
constexpr ProbeParams kUnsetDefaults{0, IPL_MODE_ARGB8888};  // refused: strength 0

DRESULT checkProbe(IPLFilter*, ProbeParams* p) {
  return p->strength >= 1 && p->strength <= 4 ? QVB_OK : QVB_E_BAD_ARG;
}
void commitProbe(IPLFilter* f, const ProbeParams* p) { f->colourModeMask = p->modeMask; }

DRESULT Probe_SetParams(IPLFilter* f, const void* p) {
  return qv::ipl::storeParams<ProbeParams, checkProbe, commitProbe>(f, p, kProbeDefaults);
}
DRESULT Unset_SetParams(IPLFilter* f, const void* p) {
  return qv::ipl::storeParams<ProbeParams, checkProbe, commitProbe>(f, p, kUnsetDefaults);
}
DRESULT Probe_OnSetViewport(IPLFilter* f, int32_t, int32_t) {
  f->viewport = DTRect{0, 0, 7, 5};
  return QVB_OK;
}
DRESULT Probe_OnAnalyze(IPLFilter*, IplPinRequest*) { return QVB_OK; }
void Probe_Destruct(IPLFilter* f) { qv::ipl::destroyNode(f); }

struct ProbeRecord {
  IPLFilter head;
  uint32_t privateWord;
};

void installProbeSlots(IPLFilter* f) {
  f->Destruct = Probe_Destruct;
  f->SetParams = Probe_SetParams;
  f->OnSetViewport = Probe_OnSetViewport;
  f->OnAnalyze = Probe_OnAnalyze;
}

void installUnsetSlots(IPLFilter* f) {
  f->Destruct = Probe_Destruct;
  f->SetParams = Unset_SetParams;
}

IPLFilter* constructProbeLike(DefaultParams defaults, bool unsetDefaults) {
  KindSpec spec{.typeId = 0x12345678u, .name = "Probe", .kind = IPL_KIND_SINK,
                .colourModeMask = IPL_MODE_ARGB8888, .scalingPoint = 1, .mirrorEdges = 1,
                .inheritViewport = 0, .engineFlags = IPL_ENGINE_POW2_DOWNSCALE,
                .maxDownscale = 0xFFFFFF20u, .defaults = defaults};
  return qv::ipl::constructNode(sizeof(ProbeRecord), spec,
                                unsetDefaults ? installUnsetSlots : installProbeSlots);
}

IPLFilter* Probe_Construct() { return constructProbeLike(DefaultParams::kMustPass, false); }

uint32_t strengthOf(const IPLFilter* f) {
  return qv::ipl::paramsOf<ProbeParams>(f)->strength;
}

// ---- Catalogue ----------------------------------------------------------------

TEST(IplCatalogue, KindsOfThisModule) {
  using namespace qvtest;
  const IplKindRow rows[] = {
      {"bridge", IPLFBridge_Construct, 0x25B31B00u, "Bridge", IPL_KIND_FILTER, 0xFFFFu, 1, 0, 0,
       1, 0, 255, slotBit(kSlotDestruct)},
      // The probe's mask comes from its default block (commit), not from
      // its spec: SetParams has the last word.
      {"probe", Probe_Construct, 0x12345678u, "Probe", IPL_KIND_SINK, IPL_MODE_MASK_32BIT, 1, 1,
       1, 0, IPL_ENGINE_POW2_DOWNSCALE, 0x20,
       slotBit(kSlotDestruct) | slotBit(kSlotSetParams) | slotBit(kSlotOnSetViewport) |
           slotBit(kSlotOnAnalyze)},
  };
  for (const IplKindRow& row : rows) expectKindRow(row);
}

TEST(IplCatalogue, BridgeHasNoParametersAndPassesThrough) {
  qvtest::LeakCheck leaks;
  IPLFilter* b = IPLFBridge_Construct();
  ASSERT_NE(b, nullptr);
  void* params = &params;
  EXPECT_EQ(b->GetParams(b, &params, nullptr), QVB_OK);
  EXPECT_EQ(params, nullptr);
  EXPECT_EQ(b->flags, 0u);  // no SetParams ran
  uint8_t pixels[16] = {};
  IplPinRequest out{};
  b->pins[0].data = pixels;
  EXPECT_EQ(b->OnRenderResponse(b, &out, b->pins), QVB_OK);
  EXPECT_EQ(out.data, pixels);
  IPLFBridge_Destruct(nullptr);
  b->Destruct(b);
}

TEST(IplCatalogue, ConstructionSurvivesEveryAllocationFailure) {
  qvtest::allocFailSweep([] {
    IPLFilter* f = IPLFBridge_Construct();
    if (!f) return QVB_E_NO_MEMORY;
    f->Destruct(f);
    return QVB_OK;
  });
  // Record, then the parameter storage of the default SetParams.
  const uint32_t n = qvtest::allocFailSweep([] {
    IPLFilter* f = Probe_Construct();
    if (!f) return QVB_E_NO_MEMORY;
    const bool ok = f->params && strengthOf(f) == 2;
    f->Destruct(f);
    return ok ? QVB_OK : QVB_E_BAD_ARG;
  });
  EXPECT_EQ(n, 2u);
}

// ---- Head -----------------------------------------------------------------

TEST(IplFilterHead, InitValuesOfConstruct) {
  IPLFilter f;
  std::memset(&f, 0, sizeof f);
  ASSERT_EQ(IPLFilter_Construct(&f), QVB_OK);
  EXPECT_STREQ(f.name, "N/A");
  for (const char* t : f.metaText) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(f.params, nullptr);
  EXPECT_EQ(f.pinIndex, -1);
  EXPECT_EQ(f.renderResult, QVB_OK);
  EXPECT_EQ(f.quality, 1);
  EXPECT_EQ(f.analysisScale, IPL_SCALE_ONE);
  EXPECT_EQ(f.colourModeMask, IPL_MODE_ARGB8888);
  EXPECT_EQ(f.inheritViewport, 1);
  EXPECT_EQ(f.maxDownscale, 0xFFFFFFFFu);
  EXPECT_EQ(f.numInputPins, 1);
  EXPECT_EQ(f.kind, IPL_KIND_FILTER);
  for (const IplPinRequest& p : f.pins) {
    EXPECT_EQ(p.block, -1);
    EXPECT_EQ(p.scale, IPL_SCALE_ONE);
    EXPECT_EQ(p.invScale, IPL_SCALE_ONE);
    EXPECT_EQ(p.data, nullptr);
  }
  // Slots empty until PostMemberFunctionSetup; it keeps a slot already set.
  EXPECT_EQ(f.Destruct, nullptr);
  f.OnRenderRequest = [](IPLFilter*, IplPinRequest*) { return QVB_E_NOT_READY; };
  IPLFilter_PostMemberFunctionSetup(&f);
  EXPECT_EQ(f.OnRenderRequest(&f, f.pins), QVB_E_NOT_READY);
  EXPECT_EQ(f.OnTransformCoordinate, nullptr);
  EXPECT_EQ(f.OnSetViewport, nullptr);
  EXPECT_EQ(f.OnAnalyze, nullptr);
  // Empty, or holding the default: not provided, as the engine reads it.
  EXPECT_FALSE(qv::ipl::providesAnalyze(&f));
  f.OnAnalyze = IPLFilter_OnAnalyze;
  f.OnSetViewport = IPLFilter_OnSetViewport;
  f.OnTransformCoordinate = IPLFilter_OnTransformCoordinate;
  EXPECT_FALSE(qv::ipl::providesAnalyze(&f));
  EXPECT_FALSE(qv::ipl::providesSetViewport(&f));
  EXPECT_FALSE(qv::ipl::providesTransformCoordinate(&f));
  f.OnAnalyze = [](IPLFilter*, IplPinRequest*) { return QVB_OK; };
  EXPECT_TRUE(qv::ipl::providesAnalyze(&f));
}

TEST(IplFilterHead, DefaultSlotsActOnTheHead) {
  IPLFilter f;
  std::memset(&f, 0, sizeof f);
  IPLFilter_Construct(&f);
  IPLFilter_PostMemberFunctionSetup(&f);

  f.SetFlag(&f, 0x11);
  f.UnsetFlag(&f, 0x01);
  EXPECT_EQ(f.GetFlags(&f), 0x10u);
  f.SetInternalFlag(&f, IPL_IFLAG_PREANALYSED | IPL_IFLAG_PREPARED);
  f.UnsetInternalFlag(&f, IPL_IFLAG_PREANALYSED);
  EXPECT_EQ(f.GetInternalFlags(&f), IPL_IFLAG_PREPARED);
  EXPECT_EQ(f.flags, 0x10u);  // the two words stay apart

  int owner = 0;
  f.SetAuxData(&f, &owner);
  EXPECT_EQ(f.GetAuxData(&f), &owner);
  EXPECT_EQ(f.auxData, &owner);

  const IPLFilter* meta = f.GetMetaInfo(&f);
  EXPECT_STREQ(meta->name, "N/A");
  EXPECT_EQ(meta->metaText[2], nullptr);

  const uint8_t argb[4] = {0xFF, 1, 2, 3};
  EXPECT_EQ(f.SetBackgroundColor(&f, argb), QVB_OK);
  EXPECT_EQ(std::memcmp(f.background, argb, 4), 0);
  f.renderResult = QVB_E_CORRUPT;
  EXPECT_EQ(f.GetSourceRenderResult(&f), QVB_E_CORRUPT);
  EXPECT_EQ(f.GetData(&f, &owner, &owner), nullptr);

  // The defaults of the optional slots, called directly.
  const IplPoint p{-3, 9};
  IplPoint q{};
  EXPECT_EQ(IPLFilter_OnTransformCoordinate(&f, &p, &q), QVB_OK);
  EXPECT_EQ(q.x, -3);
  EXPECT_EQ(q.y, 9);
  EXPECT_EQ(IPLFilter_OnSetViewport(&f, 1, 0), QVB_OK);
  EXPECT_EQ(f.followsScale, 1);
  EXPECT_EQ(IPLFilter_OnAnalyze(&f, f.pins), QVB_OK);

  // Pass-through: pin 0's pointers go into the output request, nothing at
  // the root.
  uint8_t y[8], u[4], v[4];
  f.pins[0].planes[0] = IplPlane{y, 8};
  f.pins[0].planes[1] = IplPlane{u, 4};
  f.pins[0].planes[2] = IplPlane{v, 4};
  IplPinRequest out{};
  out.data = y;
  EXPECT_EQ(f.OnRenderResponse(&f, &out, f.pins), QVB_OK);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.planes[0].data, y);
  EXPECT_EQ(out.planes[2].data, v);
  EXPECT_EQ(f.OnRenderResponse(&f, nullptr, f.pins), QVB_OK);
}

// ---- SetParams convention -------------------------------------------------

TEST(IplSetParams, RefusedBlocksNeverComeIntoForce) {
  qvtest::LeakCheck leaks;
  IPLFilter* f = Probe_Construct();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(strengthOf(f), 2u);
  EXPECT_TRUE(f->flags & IPL_FLAG_CHANGED);
  const void* storage = f->params;

  struct Step {
    bool null;
    ProbeParams block;
    DRESULT result;
    uint32_t inForce;
    uint32_t mask;
    bool flagged;
  };
  const Step steps[] = {
      {false, {5, 0x40}, QVB_E_BAD_ARG, 2, IPL_MODE_MASK_32BIT, false},  // defaults stay
      {false, {3, 0x40}, QVB_OK, 3, 0x40, true},
      {false, {0, 0x04}, QVB_E_BAD_ARG, 3, 0x40, false},  // the previous block stays
      {false, {9, 0x04}, QVB_E_BAD_ARG, 3, 0x40, false},
      {true, {}, QVB_OK, 2, IPL_MODE_MASK_32BIT, true},  // null: the defaults
      {false, {4, 0x04}, QVB_OK, 4, 0x04, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.block.strength);
    f->flags = 0;
    ProbeParams caller = s.block;
    EXPECT_EQ(f->SetParams(f, s.null ? nullptr : &caller), s.result);
    caller.strength = 77;  // the node holds its own copy
    void* got = nullptr;
    EXPECT_EQ(f->GetParams(f, &got, nullptr), QVB_OK);
    EXPECT_EQ(got, storage);  // allocated once
    EXPECT_EQ(strengthOf(f), s.inForce);
    EXPECT_EQ(f->colourModeMask, s.mask);
    EXPECT_EQ((f->flags & IPL_FLAG_CHANGED) != 0, s.flagged);
  }
  f->Destruct(f);
}

TEST(IplSetParams, FirstCallRefusedInstallsTheDefaults) {
  qvtest::LeakCheck leaks;
  IPLFilter* f = constructProbeLike(DefaultParams::kNone, false);
  ASSERT_NE(f, nullptr);
  void* got = &got;
  f->GetParams(f, &got, nullptr);
  EXPECT_EQ(got, nullptr);  // GetParams before any SetParams
  const ProbeParams bad{7, 0x40};
  EXPECT_EQ(f->SetParams(f, &bad), QVB_E_BAD_ARG);
  ASSERT_NE(f->params, nullptr);
  EXPECT_EQ(strengthOf(f), 2u);
  EXPECT_EQ(f->colourModeMask, IPL_MODE_MASK_32BIT);
  EXPECT_FALSE(f->flags & IPL_FLAG_CHANGED);
  f->Destruct(f);

  // A first call whose storage cannot be allocated leaves the node without
  // parameters.
  f = constructProbeLike(DefaultParams::kNone, false);
  ASSERT_NE(f, nullptr);
  {
    qvtest::AllocHookGuard guard;
    qv::testhook::failAllocation(1);
    EXPECT_EQ(f->SetParams(f, nullptr), QVB_E_NO_MEMORY);
  }
  EXPECT_EQ(f->params, nullptr);
  f->Destruct(f);
}

TEST(IplSetParams, ConstructWithRefusedDefaults) {
  qvtest::LeakCheck leaks;
  // Most kinds fail construction when their defaults are refused...
  EXPECT_EQ(constructProbeLike(DefaultParams::kMustPass, true), nullptr);
  // (a kind that left Destruct to the default is freed all the same)...
  EXPECT_EQ(qv::ipl::constructNode(sizeof(ProbeRecord), KindSpec{},
                                   [](IPLFilter* f) { f->SetParams = Unset_SetParams; }),
            nullptr);
  // ...the colour source and the memory sinks accept 3: their defaults
  // have no size or target yet, and stay in force.
  IPLFilter* f = constructProbeLike(DefaultParams::kMayBeRefused, true);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(strengthOf(f), 0u);
  EXPECT_EQ(f->colourModeMask, IPL_MODE_ARGB8888);
  const ProbeParams good{1, 0x40};
  EXPECT_EQ(f->SetParams(f, &good), QVB_OK);
  EXPECT_EQ(strengthOf(f), 1u);
  f->Destruct(f);
  // Construction failing in SetParams for want of memory gives null too.
  qvtest::allocFailSweep([] {
    IPLFilter* n = constructProbeLike(DefaultParams::kMayBeRefused, true);
    if (!n) return QVB_E_NO_MEMORY;
    n->Destruct(n);
    return QVB_OK;
  });
}

}  // namespace
