// Undo of the filter graph: recording starts at the first step mark; undo
// of a removal and of an enable; effect applications (step mark, custom
// construction record, insertion, parameter record) undone one step at a
// time with every custom callback counted; purges nested in undos and in
// purges (run under ASan); segments dropped with the objects they name;
// the first error of a step; and the allocation-failure sweep over
// creation, insertion, connection and step marks.
#include <gtest/gtest.h>

#include "mha_fixture.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"

namespace {

using qvtest::MhaTree;

constexpr const char* kInitialOrder = "S B1 B2 A K";

MhaUndoSegment* top(MhaGraph* g) {
  return static_cast<MhaUndoSegment*>(util_stackPeek(g->undo->undoStack));
}

TEST_F(MhaTree, RecordingStartsAtTheFirstStepMark) {
  EXPECT_EQ(undoCount(), 0);  // the whole set-up ran before any mark
  ASSERT_EQ(mha_insertFilter(main, E[0], 1), QVB_OK);
  EXPECT_EQ(undoCount(), 0);
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[1], 1), QVB_OK);
  ASSERT_EQ(undoCount(), 2);
  EXPECT_EQ(top(g)->kind, MHAUR_INSERT);
  EXPECT_EQ(top(g)->object, E[1]);
  EXPECT_EQ(top(g)->value, 1);
  // Suspended: nothing recorded; disabled: the history goes.
  mha_suspendUR(g);
  ASSERT_EQ(mha_enableFilter(E[1], 0), QVB_OK);
  EXPECT_EQ(undoCount(), 2);
  mha_resumeUR(g);
  mha_disableUndo(g);
  EXPECT_EQ(undoCount(), 0);
  EXPECT_EQ(mha_canUndo(g), 0);
  EXPECT_EQ(mha_setUndoStep(g), QVB_OK);
  EXPECT_EQ(undoCount(), 0);
  mha_enableUndo(g);
  EXPECT_EQ(mha_setUndoStep(g), QVB_OK);
  EXPECT_EQ(mha_canUndo(g), 1);
  EXPECT_EQ(mha_canRedo(g), 0);
  EXPECT_EQ(mha_redo(g), QVB_OK);  // nothing fills the redo stack
  EXPECT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(mha_undo(g), QVB_OK);  // empty: nothing to do
}

TEST_F(MhaTree, UndoOfARemovalPutsTheFilterBackAndLeavesTheInsertPoint) {
  ASSERT_EQ(mha_insertFilter(main, E[0], 1), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[1], 1), QVB_OK);  // B1 E1 E2 B2
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_removeFilter(main, E[1]), QVB_OK);
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_removeFilter(src, S), QVB_OK);  // the start filter: predecessor none
  ASSERT_EQ(mha_insertFilter(src, S2, 4), QVB_OK);
  EXPECT_EQ(wiredOrder(screen), "S2 B1 E1 B2 A K");
  ASSERT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(wiredOrder(screen), "S B1 E1 B2 A K");
  ASSERT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(wiredOrder(screen), "S B1 E1 E2 B2 A K");
  EXPECT_EQ(mha_getInsertPoint(main), B2);
  EXPECT_EQ(undoCount(), 0);
}

TEST_F(MhaTree, EnableSegmentUndoneAndRedoneSwapsTheState) {
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_enableFilter(B2, 0), QVB_OK);
  MhaUndoSegment* seg = top(g);
  ASSERT_EQ(seg->kind, MHAUR_ENABLE);
  EXPECT_EQ(seg->value, 1);
  EXPECT_EQ(MHAURUndoSegment(g->undo, seg), QVB_OK);
  EXPECT_EQ(mha_isEnabled(B2), 1);
  EXPECT_EQ(MHAURRedoSegment(g->undo, seg), QVB_OK);
  EXPECT_EQ(mha_isEnabled(B2), 0);  // the state after the recorded call
  EXPECT_EQ(wiredOrder(screen), "S B1 A K");
  EXPECT_EQ(g->undo->off, 0);
  EXPECT_EQ(undoCount(), 2);  // replays recorded nothing
}

// Counters of the custom callbacks, by record.
struct Counters {
  int undo = 0;
  int destroy = 0;
};

// word3: the Counters; word4: the graph's filter to destroy on undo (the
// construction record of an effect), or 0; word5: the result to return.
DRESULT countingUndo(MhaGraph*, MhaCustomURData* d, int32_t flag) {
  EXPECT_EQ(flag, 1);
  ++reinterpret_cast<Counters*>(d->word3)->undo;
  if (d->word4) EXPECT_EQ(mha_destroyFilter(reinterpret_cast<MhaFilter*>(d->word4)), QVB_OK);
  return d->word5 ? DRESULT(d->word5) : QVB_OK;
}

void countingDestroy(MhaGraph*, MhaCustomURData* d) {
  ++reinterpret_cast<Counters*>(d->word3)->destroy;
  mha_destroyCustomURData(d);
}

MhaCustomURData* custom(Counters* c, MhaFilter* destroyOnUndo = nullptr, DRESULT result = 0,
                        bool withDestroy = true) {
  MhaCustomURData* d = nullptr;
  EXPECT_EQ(mha_createCustomURData(countingUndo, nullptr, withDestroy ? countingDestroy : nullptr,
                                   reinterpret_cast<uintptr_t>(c),
                                   reinterpret_cast<uintptr_t>(destroyOnUndo), uintptr_t(result), &d),
            QVB_OK);
  return d;
}

// An effect applied the way the session does it in mode 1: step mark,
// construction record, insertion before the insert point, parameter record.
MhaFilter* applyEffect(MhaTree& t, Counters* construct, Counters* params) {
  MhaFilter* f = nullptr;
  EXPECT_EQ(mha_createFilterDirect(t.g, IPLFBridge_Construct, 1, &f), QVB_OK);
  t.labels[f->ipl] = std::string("FX").append(std::to_string(t.labels.size()));
  EXPECT_EQ(mha_setUndoStep(t.g), QVB_OK);
  EXPECT_EQ(mha_addCustomUndoOp(t.g, custom(construct, f)), QVB_OK);
  EXPECT_EQ(mha_insertFilter(t.main, f, MHA_INSERT_BEFORE), QVB_OK);
  EXPECT_EQ(mha_addCustomUndoOp(t.g, custom(params)), QVB_OK);
  return f;
}

TEST_F(MhaTree, EffectApplicationsUndoneOneStepAtATime) {
  Counters c1, p1, c2, p2;
  MhaFilter* fx1 = applyEffect(*this, &c1, &p1);
  MhaFilter* fx2 = applyEffect(*this, &c2, &p2);
  EXPECT_EQ(wiredOrder(screen), std::string("S B1 ") + labelOf(fx1->ipl) + " " + labelOf(fx2->ipl) + " B2 A K");
  ASSERT_EQ(mha_render(screen), QVB_OK);

  // The second effect goes; its construction record destroys its filter,
  // which drops only the segments naming it: the first step stays.
  ASSERT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(p2.undo, 1);
  EXPECT_EQ(c2.undo, 1);
  EXPECT_EQ(wiredOrder(screen), std::string("S B1 ") + labelOf(fx1->ipl) + " B2 A K");
  EXPECT_EQ(undoCount(), 4);
  ASSERT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(wiredOrder(screen), kInitialOrder);
  EXPECT_EQ(undoCount(), 0);
  for (const Counters* c : {&c1, &p1, &c2, &p2}) {
    EXPECT_EQ(c->undo, 1);
    EXPECT_EQ(c->destroy, 0);  // the undo path freed the records
  }
  ASSERT_EQ(mha_render(screen), QVB_OK);
}

TEST_F(MhaTree, PurgeCallsEachDestroyOnceAndFreesRecordsWithout) {
  Counters c1, p1, bare;
  applyEffect(*this, &c1, &p1);
  ASSERT_EQ(mha_addCustomUndoOp(g, custom(&bare, nullptr, 0, false)), QVB_OK);
  mha_purgeURStacks(g);  // LeakCheck of the sweep and ASan see the bare record
  EXPECT_EQ(c1.destroy, 1);
  EXPECT_EQ(p1.destroy, 1);
  EXPECT_EQ(bare.destroy, 0);
  EXPECT_EQ(c1.undo + p1.undo + bare.undo, 0);
  EXPECT_EQ(undoCount(), 0);
}

TEST_F(MhaTree, PurgesNestedInUndoAndInPurgeAreSafe) {
  // Step 1 inserts E1 and carries a custom record; step 2's custom undo
  // destroys the hosted E1, which purges both stacks in the middle of the
  // undo, step 1 and the rest of step 2 included.
  Counters step1, step2;
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[0], 1), QVB_OK);
  ASSERT_EQ(mha_addCustomUndoOp(g, custom(&step1)), QVB_OK);
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_addCustomUndoOp(g, custom(&step2, E[0])), QVB_OK);
  forget(E[0]);
  nodes.erase(std::find(nodes.begin(), nodes.end(), E[0]->ipl));
  IPLFilter* e1 = E[0]->ipl;
  E[0] = nullptr;
  ASSERT_EQ(mha_undo(g), QVB_OK);
  e1->Destruct(e1);
  EXPECT_EQ(step2.undo, 1);
  EXPECT_EQ(step1.destroy, 1);
  EXPECT_EQ(step1.undo, 0);
  EXPECT_EQ(undoCount(), 0);
  EXPECT_EQ(wiredOrder(screen), kInitialOrder);

  // A destroy callback that destroys a hosted filter purges again inside
  // the purge.
  struct Nested {
    static void destroy(MhaGraph*, MhaCustomURData* d) {
      ++reinterpret_cast<Counters*>(d->word3)->destroy;
      EXPECT_EQ(mha_destroyFilter(reinterpret_cast<MhaFilter*>(d->word4)), QVB_OK);
      mha_destroyCustomURData(d);
    }
  };
  MhaFilter* fx = nullptr;
  ASSERT_EQ(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &fx), QVB_OK);
  Counters outer, inner;
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_addCustomUndoOp(g, custom(&inner)), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, fx, 1), QVB_OK);
  MhaCustomURData* d = nullptr;
  ASSERT_EQ(mha_createCustomURData(countingUndo, nullptr, Nested::destroy,
                                   reinterpret_cast<uintptr_t>(&outer),
                                   reinterpret_cast<uintptr_t>(fx), 0, &d),
            QVB_OK);
  ASSERT_EQ(mha_addCustomUndoOp(g, d), QVB_OK);
  mha_purgeURStacks(g);
  EXPECT_EQ(outer.destroy, 1);
  EXPECT_EQ(inner.destroy, 1);
  EXPECT_EQ(undoCount(), 0);
  EXPECT_EQ(wiredOrder(screen), kInitialOrder);
}

TEST_F(MhaTree, DestroyedObjectsTakeTheirSegmentsWithThem) {
  // A filter removed and then destroyed (no host): the segments naming it
  // go, the step mark and the other segments stay undoable.
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_enableFilter(B2, 0), QVB_OK);
  MhaFilter* fx = nullptr;
  ASSERT_EQ(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &fx), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, fx, 1), QVB_OK);
  ASSERT_EQ(mha_setInsertPoint(main, fx), QVB_OK);
  ASSERT_EQ(mha_setInsertPoint(main, B2), QVB_OK);  // old point: fx
  ASSERT_EQ(mha_removeFilter(main, fx), QVB_OK);
  ASSERT_EQ(undoCount(), 6);
  ASSERT_EQ(mha_destroyFilter(fx), QVB_OK);
  EXPECT_EQ(undoCount(), 2);
  ASSERT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(mha_isEnabled(B2), 1);
  EXPECT_EQ(wiredOrder(screen), kInitialOrder);

  // A destroyed stream: its segments go.
  ASSERT_EQ(mha_createStream(g, &extra), QVB_OK);
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_insertFilter(extra, E[0], 4), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[1], 1), QVB_OK);
  ASSERT_EQ(mha_removeFilter(extra, E[0]), QVB_OK);
  mha_destroyStream(extra);
  extra = nullptr;
  EXPECT_EQ(undoCount(), 2);
  ASSERT_EQ(mha_undo(g), QVB_OK);
  EXPECT_EQ(E[1]->host, nullptr);

  // A hosted filter's destruction empties both stacks.
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[2], 1), QVB_OK);
  forget(E[2]);
  nodes.erase(std::find(nodes.begin(), nodes.end(), E[2]->ipl));
  IPLFilter* n = E[2]->ipl;
  ASSERT_EQ(mha_destroyFilter(E[2]), QVB_OK);
  n->Destruct(n);
  E[2] = nullptr;
  EXPECT_EQ(undoCount(), 0);
}

TEST_F(MhaTree, AStepUndoesWholeAndReturnsItsFirstError) {
  Counters a, b;
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  ASSERT_EQ(mha_addCustomUndoOp(g, custom(&a, nullptr, QVB_E_CORRUPT)), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[0], 1), QVB_OK);
  ASSERT_EQ(mha_addCustomUndoOp(g, custom(&b, nullptr, QVB_E_NOT_SUPPORTED)), QVB_OK);
  ASSERT_EQ(mha_insertFilter(main, E[1], 1), QVB_OK);
  EXPECT_EQ(mha_undo(g), QVB_E_NOT_SUPPORTED);  // b runs first (newest)
  EXPECT_EQ(a.undo, 1);
  EXPECT_EQ(b.undo, 1);
  EXPECT_EQ(undoCount(), 0);
  EXPECT_EQ(wiredOrder(screen), kInitialOrder);
}

// Every creation path with the k-th allocation failing: the right error,
// nothing leaked, and an insertion or connection whose record failed is
// taken back.
TEST(MhaAllocSweep, CreationInsertionConnectionAndStepMarks) {
  qvtest::allocFailSweep([]() -> DRESULT {
    MhaGraph* g = nullptr;
    DRESULT r = mha_init(&g);
    if (r != QVB_OK) return r;
    MhaStream *a = nullptr, *b = nullptr;
    MhaFilter *f1 = nullptr, *f2 = nullptr, *f3 = nullptr;
    auto step = [&](DRESULT x) {
      if (r == QVB_OK) r = x;
      return r == QVB_OK;
    };
    step(mha_createStream(g, &a));
    if (r == QVB_OK) step(mha_createStream(g, &b));
    if (r == QVB_OK) step(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &f1));
    if (r == QVB_OK) step(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &f2));
    if (r == QVB_OK) step(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &f3));
    if (r == QVB_OK) step(mha_insertFilter(a, f1, 4));  // before any mark: no record
    if (r == QVB_OK) step(mha_setUndoStep(g));
    if (r == QVB_OK) {
      const DRESULT x = mha_insertFilter(a, f2, 4);
      if (x != QVB_OK) {  // taken back
        EXPECT_EQ(f2->host, nullptr);
        EXPECT_EQ(mha_getFilterCount(a), 1);
      }
      step(x);
    }
    if (r == QVB_OK) step(mha_insertFilter(b, f3, 4));
    if (r == QVB_OK) {
      const DRESULT x = mha_appendStream(b, a);
      if (x != QVB_OK) {
        EXPECT_EQ(mha_streamIsConnected(b), 0);
        EXPECT_EQ(mha_getStreamConnectionCount(a), 0);
        EXPECT_EQ(f1->connections, 0);
      }
      step(x);
    }
    if (r == QVB_OK) {
      uint32_t n = 0;
      // Bridges without a source: the wiring runs (its stack can fail), the
      // engine then rejects the graph.
      const DRESULT x = mha_getRenderBlockCount(a, &n);
      step(x == QVB_E_NOT_READY ? QVB_OK : x);
    }
    if (r == QVB_OK) step(mha_undo(g));
    if (b && mha_streamIsConnected(b)) mha_disconnectStream(b);
    for (MhaFilter* f : {f1, f2, f3})
      if (f && !f->host) mha_destroyFilter(f);
    for (MhaStream* s : {a, b})
      if (s) mha_destroyAllFilters(s);
    mha_destroyStream(a);
    mha_destroyStream(b);
    mha_destroy(g);
    return r;
  });
}

}  // namespace
