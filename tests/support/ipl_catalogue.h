// The catalogue check of pipeline node kinds: one row per kind (type id,
// name, kind, mask, settings, which slots the kind owns) checked against a
// freshly constructed node. Every kind's test program keeps a table of its
// rows and runs expectKindRow over it; slots a kind does not own must hold
// the IPLFilter_ default, except the three optional ones, which stay empty.
#ifndef QV_TESTS_IPL_CATALOGUE_H
#define QV_TESTS_IPL_CATALOGUE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "qvb/ipl/engine/iplfilter.h"
#include "support/alloc_sweep.h"

namespace qvtest {

// Slots in their record order.
enum IplSlot : int {
  kSlotDestruct, kSlotGetData, kSlotSetParams, kSlotGetParams, kSlotGetTypeID, kSlotSetAuxData,
  kSlotGetAuxData, kSlotGetMetaInfo, kSlotSetFlag, kSlotUnsetFlag, kSlotGetFlags,
  kSlotSetInternalFlag, kSlotUnsetInternalFlag, kSlotGetInternalFlags, kSlotOnTransformCoordinate,
  kSlotOnSetViewport, kSlotOnModifyViewport, kSlotOnPrepare, kSlotOnPreAnalyze, kSlotOnAnalyze,
  kSlotOnPostAnalyze, kSlotOnPreRender, kSlotOnRenderRequest, kSlotOnRenderResponse,
  kSlotOnPostRender, kSlotSetBackgroundColor, kSlotGetSourceRenderResult, kSlotCount
};

constexpr std::uint32_t slotBit(IplSlot s) { return 1u << s; }

struct IplSlotInfo {
  const char* name;
  void* (*get)(const IPLFilter*);
  void* fallback;  // the IPLFilter_ default
  bool optional;   // left empty by IPLFilter_PostMemberFunctionSetup
};

template <class Fn>
void* fnAddress(Fn f) {
  return reinterpret_cast<void*>(f);
}

#define QVTEST_IPL_SLOT(slot, opt) \
  IplSlotInfo { #slot, [](const IPLFilter* f) { return fnAddress(f->slot); }, \
                fnAddress(IPLFilter_##slot), opt }

inline const std::array<IplSlotInfo, kSlotCount>& iplSlots() {
  static const std::array<IplSlotInfo, kSlotCount> table = {
      QVTEST_IPL_SLOT(Destruct, false), QVTEST_IPL_SLOT(GetData, false),
      QVTEST_IPL_SLOT(SetParams, false), QVTEST_IPL_SLOT(GetParams, false),
      QVTEST_IPL_SLOT(GetTypeID, false), QVTEST_IPL_SLOT(SetAuxData, false),
      QVTEST_IPL_SLOT(GetAuxData, false), QVTEST_IPL_SLOT(GetMetaInfo, false),
      QVTEST_IPL_SLOT(SetFlag, false), QVTEST_IPL_SLOT(UnsetFlag, false),
      QVTEST_IPL_SLOT(GetFlags, false), QVTEST_IPL_SLOT(SetInternalFlag, false),
      QVTEST_IPL_SLOT(UnsetInternalFlag, false), QVTEST_IPL_SLOT(GetInternalFlags, false),
      QVTEST_IPL_SLOT(OnTransformCoordinate, true), QVTEST_IPL_SLOT(OnSetViewport, true),
      QVTEST_IPL_SLOT(OnModifyViewport, false), QVTEST_IPL_SLOT(OnPrepare, false),
      QVTEST_IPL_SLOT(OnPreAnalyze, false), QVTEST_IPL_SLOT(OnAnalyze, true),
      QVTEST_IPL_SLOT(OnPostAnalyze, false), QVTEST_IPL_SLOT(OnPreRender, false),
      QVTEST_IPL_SLOT(OnRenderRequest, false), QVTEST_IPL_SLOT(OnRenderResponse, false),
      QVTEST_IPL_SLOT(OnPostRender, false), QVTEST_IPL_SLOT(SetBackgroundColor, false),
      QVTEST_IPL_SLOT(GetSourceRenderResult, false),
  };
  return table;
}

#undef QVTEST_IPL_SLOT

struct IplKindRow {
  const char* label;
  IPLFilter* (*construct)();
  std::uint32_t typeId;
  const char* name;
  std::int32_t kind;
  std::uint32_t colourModeMask;
  std::int32_t numInputPins;
  std::int32_t scalingPoint;
  std::int32_t mirrorEdges;
  std::int32_t inheritViewport;
  std::uint32_t engineFlags;
  std::uint8_t maxDownscale;  // only the low byte of the field counts
  std::uint32_t ownSlots;     // slotBit() of every slot the kind provides
};

// Constructs the row's kind, checks it, destroys it through its Destruct
// slot and checks that nothing leaked.
inline void expectKindRow(const IplKindRow& row) {
  SCOPED_TRACE(row.label);
  LeakCheck leaks;
  IPLFilter* f = row.construct();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->typeId, row.typeId);
  EXPECT_EQ(f->GetTypeID(f), row.typeId);
  ASSERT_NE(f->name, nullptr);
  EXPECT_STREQ(f->name, row.name);
  EXPECT_EQ(f->kind, row.kind);
  EXPECT_EQ(f->colourModeMask, row.colourModeMask);
  EXPECT_EQ(f->numInputPins, row.numInputPins);
  EXPECT_EQ(f->scalingPoint, row.scalingPoint);
  EXPECT_EQ(f->mirrorEdges, row.mirrorEdges);
  EXPECT_EQ(f->mirrorClearAlpha, 0);
  EXPECT_EQ(f->inheritViewport, row.inheritViewport);
  EXPECT_EQ(f->engineFlags, row.engineFlags);
  EXPECT_EQ(f->maxDownscale & 0xFFu, row.maxDownscale);
  // A new node is unconnected.
  EXPECT_EQ(f->pinIndex, -1);
  EXPECT_EQ(f->consumer, nullptr);
  EXPECT_EQ(f->consumerPin, nullptr);
  for (int k = 0; k < IPL_MAX_INPUT_PINS; ++k) {
    EXPECT_EQ(f->inputs[k], nullptr);
    EXPECT_EQ(f->pins[k].block, -1);
    EXPECT_EQ(f->pins[k].scale, IPL_SCALE_ONE);
  }
  for (int s = 0; s < kSlotCount; ++s) {
    const IplSlotInfo& info = iplSlots()[s];
    SCOPED_TRACE(info.name);
    void* slot = info.get(f);
    if (row.ownSlots & slotBit(static_cast<IplSlot>(s))) {
      EXPECT_NE(slot, nullptr);
      EXPECT_NE(slot, info.fallback) << "the kind's own slot holds the default";
    } else if (info.optional) {
      EXPECT_EQ(slot, nullptr) << "optional slot filled";
    } else {
      EXPECT_EQ(slot, info.fallback) << "slot without its default";
    }
  }
  f->Destruct(f);
}

}  // namespace qvtest

#endif
