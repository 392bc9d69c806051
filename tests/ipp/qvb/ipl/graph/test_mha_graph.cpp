// The graph manager: the session-shaped tree renders as the same graph wired
// by hand; a table of edit scripts against the order of the wired nodes
// walked through the pins (with undo restoring the order before each
// script); the structure refusals, which change nothing; lazy wiring that
// leaves an unchanged tree alone; the insert modes on a bare stream; the
// render drive, coordinate transform and meta-info pass-throughs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "mha_fixture.h"
#include "support/alloc_sweep.h"
#include "qvb/ipl/engine/iplengine.h"

namespace {

using qvtest::CaptureState;
using qvtest::MhaTree;
using qvtest::testPixel;

// Data-flow order from source to sink, in the form wiredOrder() returns it; the tests compare
// against it before and after edits.
constexpr const char* kInitialOrder = "S B1 B2 A K";

TEST_F(MhaTree, SessionTreeRendersAsTheSameGraphWiredByHand) {
  uint32_t blocks = 0;
  // Asked before the render starts, so the number can be held against the calls actually made.
  ASSERT_EQ(mha_getRenderBlockCount(screen, &blocks), QVB_OK);
  ASSERT_EQ(mha_renderBegin(screen), QVB_OK);
  EXPECT_EQ(screen->rendering, 1);
  uint32_t calls = 0;
  DRESULT r;
  // Each call but the last answers QVB_IPL_MORE_BLOCKS and the last one QVB_OK. Both kinds are
  // counted, so the total must equal the announced block count.
  do {
    r = mha_renderBlock(screen);
    ++calls;
  } while (r == QVB_IPL_MORE_BLOCKS);
  ASSERT_EQ(r, QVB_OK);
  // The last block ends the render by itself; no separate end call is made.
  EXPECT_EQ(screen->rendering, 0);
  EXPECT_EQ(calls, blocks);
  ASSERT_EQ(capture.width, kWidth);
  ASSERT_EQ(capture.height, kHeight);

  // The same kinds wired by hand with the pin functions, one engine.
  qvtest::TestNodeState s{}, a{};
  // Same response and viewport as the fixture's S, otherwise the two pictures could not be
  // compared.
  s.response = qvtest::TestResponse::kCoordinates;
  s.sourceViewport = DTRect{0, 0, kWidth, kHeight};
  CaptureState hand;
  IPLFilter* hs = qvtest::makeTestFilter(&s, 0, IPL_MODE_MASK_32BIT);
  IPLFilter* hb1 = IPLFBridge_Construct();
  IPLFilter* hb2 = IPLFBridge_Construct();
  IPLFilter* ha = qvtest::makeTestFilter(&a, 1, IPL_MODE_MASK_32BIT);
  IPLFilter* hk = qvtest::makeCaptureSink(&hand);
  // The first argument feeds the given pin of the second, so the chain is linked from the source
  // towards the sink.
  ASSERT_EQ(ipl_connectPins(hs, hb1, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(hb1, hb2, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(hb2, ha, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(ha, hk, 0), QVB_OK);
  IplEngine* e = nullptr;
  ASSERT_EQ(ipl_createEngine(&e), QVB_OK);
  // 7 and 4 are the tile-size logarithms a new stream starts with (see the insert mode test at the
  // end), so the tile counts below are comparable.
  EXPECT_EQ(ipl_render(e, hk, 7, 4, IPL_ENGINE_QUALITY_BIASED), QVB_OK);
  ipl_destroyEngine(e);
  qvtest::destroyNodes({hs, hb1, hb2, ha, hk});

  EXPECT_EQ(hand.pixels, capture.pixels);
  EXPECT_EQ(hand.tiles.size(), capture.tiles.size());
  // Checks the far corner against the known pattern, since two equally wrong pictures would pass
  // the comparison above.
  EXPECT_EQ(capture.at(kWidth - 1, kHeight - 1), testPixel(kWidth - 1, kHeight - 1));

  // The scaling logic leaves the end filter's viewport current.
  CaptureState* cs = &capture;
  // No edit happens here, so the tree is still wired; mha_updateScales has to pick up the sink's
  // new size all the same.
  cs->wantWidth = 16;
  cs->wantHeight = 8;
  ASSERT_EQ(mha_updateScales(screen), QVB_OK);
  DTRect vp{};
  ASSERT_EQ(mha_getViewport(K, &vp), QVB_OK);
  EXPECT_EQ(vp.width, 16);
  EXPECT_EQ(vp.height, 8);
}

// One edit script, run inside one undo step on the session tree.
struct EditCase {
  const char* name;
  // Receives the fixture as an argument because the lambdas capture nothing.
  std::function<void(MhaTree&)> script;
  const char* order;   // wired order after it, or "wiring 8" for a refused wiring
  const char* insertPoint;  // label of main's insert point after it (null: not checked)
};

// A failure is reported on this line and the script runs on; the SCOPED_TRACE of the loop tells
// which case it was.
void ok(DRESULT r) { EXPECT_EQ(r, QVB_OK); }

TEST_F(MhaTree, EditScriptsGiveTheWiredOrderAndUndoRestoresIt) {
  // Filters sit in main as [B1, B2] with B2 as insert point unless a script moves it. A result
  // such as wiring 8 is what wiredOrder() returns when mha_updateScales refuses: the edit itself
  // succeeded and only the wiring failed.
  const EditCase cases[] = {
      {"mode 1 twice lands before the insert point in arrival order",
       [](MhaTree& t) { ok(mha_insertFilter(t.main, t.E[0], 1)); ok(mha_insertFilter(t.main, t.E[1], 1)); },
       "S B1 E1 E2 B2 A K", "B2"},
      {"mode 2 twice lands after it in reverse order",
       [](MhaTree& t) { ok(mha_insertFilter(t.main, t.E[0], 2)); ok(mha_insertFilter(t.main, t.E[1], 2)); },
       "S B1 B2 E2 E1 A K", "B2"},
      {"mode 4 goes last", [](MhaTree& t) { ok(mha_insertFilter(t.main, t.E[0], 4)); },
       "S B1 B2 E1 A K", "B2"},
      {"insert point moved to B1, mode 2",
       [](MhaTree& t) { ok(mha_setInsertPoint(t.main, t.B1)); ok(mha_insertFilter(t.main, t.E[0], 2)); },
       "S B1 E1 B2 A K", "B1"},
      {"mode 3 before the connection point leaves it no free pin",
       [](MhaTree& t) { ok(mha_insertFilter(t.main, t.E[0], 3)); }, "wiring 8", "B2"},
      {"mode 7 counts as first", [](MhaTree& t) { ok(mha_insertFilter(t.main, t.E[0], 7)); },
       "wiring 8", "B2"},
      {"mode 1 without insert point goes first",
       [](MhaTree& t) { ok(mha_setInsertPoint(t.main, nullptr)); ok(mha_insertFilter(t.main, t.E[0], 1)); },
       "wiring 8", nullptr},
      {"a foreign insert point counts as none",
       [](MhaTree& t) { ok(mha_setInsertPoint(t.main, t.A)); ok(mha_insertFilter(t.main, t.E[0], 2)); },
       "wiring 8", "A"},
      {"remove from the middle",
       [](MhaTree& t) {
         // Main becomes B1 E1 E2 B2, and taking E1 out must join B1 to E2.
         ok(mha_insertFilter(t.main, t.E[0], 1)); ok(mha_insertFilter(t.main, t.E[1], 1));
         ok(mha_removeFilter(t.main, t.E[0]));
       },
       "S B1 E2 B2 A K", "B2"},
      {"removing the insert point moves it to the end filter",
       [](MhaTree& t) { ok(mha_insertFilter(t.main, t.E[0], 2)); ok(mha_removeFilter(t.main, t.B2)); },
       "S B1 E1 A K", "E1"},
      {"replace the source stream's only filter",
       [](MhaTree& t) { ok(mha_replaceFilter(t.S, t.S2)); }, "S2 B1 B2 A K", "B2"},
      {"replace the insert point: the new filter takes its place",
       [](MhaTree& t) {
         // E1 takes over B2's place and its role as insert point. The mode 1 insert that follows
         // proves it, because E2 lands in front of E1.
         ok(mha_replaceFilter(t.B2, t.E[0]));
         ok(mha_insertFilter(t.main, t.E[1], 1));
       },
       "S B1 E2 E1 A K", "E1"},
      {"replace in the middle",
       [](MhaTree& t) {
         // E3 must appear exactly where E1 stood, with E2 still behind it.
         ok(mha_insertFilter(t.main, t.E[0], 1)); ok(mha_insertFilter(t.main, t.E[1], 1));
         ok(mha_replaceFilter(t.E[0], t.E[2]));
       },
       "S B1 E3 E2 B2 A K", "B2"},
      {"replace the start filter of a stream that is no connection point",
       [](MhaTree& t) {
         // E1 goes behind S, so S is the start of its stream but not its end. No stream is
         // connected at S, which is why the replacement is allowed.
         ok(mha_insertFilter(t.src, t.E[0], 4)); ok(mha_replaceFilter(t.S, t.S2));
       },
       "S2 E1 B1 B2 A K", "B2"},
      {"replace the sink", [](MhaTree& t) { ok(mha_replaceEndFilter(t.screen, t.K2)); },
       "S B1 B2 A K2", "B2"},
      {"disable between two enabled filters",
       [](MhaTree& t) {
         // A disabled filter keeps its place in the stream; only the wiring passes over it, from
         // E1 straight to E3.
         for (int i = 0; i < 3; ++i) ok(mha_insertFilter(t.main, t.E[i], 1));
         ok(mha_enableFilter(t.E[1], 0));
       },
       "S B1 E1 E3 B2 A K", "B2"},
      {"disable two neighbours",
       [](MhaTree& t) {
         // The wiring has to bridge a gap of two, from B1 to E3, not just step over a single
         // neighbour.
         for (int i = 0; i < 3; ++i) ok(mha_insertFilter(t.main, t.E[i], 1));
         ok(mha_enableFilter(t.E[0], 0)); ok(mha_enableFilter(t.E[1], 0));
       },
       "S B1 E3 B2 A K", "B2"},
      {"disable the end filter of an input stream",
       [](MhaTree& t) { ok(mha_insertFilter(t.src, t.E[0], 4)); ok(mha_enableFilter(t.E[0], 0)); },
       "S B1 B2 A K", "B2"},
      {"disable main's end filter: its predecessor feeds the screen",
       [](MhaTree& t) { ok(mha_enableFilter(t.B2, 0)); }, "S B1 A K", "B2"},
      {"disable a connection point",
       [](MhaTree& t) { ok(mha_enableFilter(t.B1, 0)); }, "S B2 A K", "B2"},
      {"disable and enable again",
       [](MhaTree& t) { ok(mha_enableFilter(t.B2, 0)); ok(mha_enableFilter(t.B2, 1)); },
       kInitialOrder, "B2"},
      {"disconnect the source, connect another",
       [](MhaTree& t) {
         // B1 has to be free before another stream can connect there. The new stream goes into the
         // fixture's extra, so TearDown takes it apart and destroys it with the others.
         ok(mha_disconnectStream(t.src));
         if (!t.extra) ok(mha_createStream(t.g, &t.extra));
         ok(mha_insertFilter(t.extra, t.S2, 4));
         ok(mha_connectStream(t.main, t.B1, t.extra));
       },
       "S2 B1 B2 A K", "B2"},
      {"disconnect and append the main stream again",
       [](MhaTree& t) { ok(mha_disconnectStream(t.main)); ok(mha_appendStream(t.main, t.screen)); },
       kInitialOrder, "B2"},
  };
  // The cases share one tree and run in order, so each has to leave it as it found it.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An ASSERT, because later results mean nothing once an earlier case has left the tree
    // altered.
    ASSERT_EQ(wiredOrder(screen), kInitialOrder);
    // Opens a step that gathers the edits of the script, so that a single mha_undo takes all of
    // them back.
    ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
    c.script(*this);
    // The call wires the tree as well as reading it, so the undo below starts from a wired state
    // and must cause a rewiring.
    EXPECT_EQ(wiredOrder(screen), c.order);
    if (c.insertPoint) {
      ASSERT_NE(mha_getInsertPoint(main), nullptr);
      EXPECT_EQ(labelOf(mha_getInsertPoint(main)->ipl), c.insertPoint);
    }
    // Holds for scripts with a single edit too, such as the plain mode 4 insert.
    EXPECT_GT(undoCount(), 1);
    EXPECT_EQ(mha_undo(g), QVB_OK);
    EXPECT_EQ(undoCount(), 0) << "a replay recorded a segment";
    EXPECT_EQ(MHAURGetRedoOpCount(g->undo), 0);
    EXPECT_EQ(wiredOrder(screen), kInitialOrder);
    // The spares must be unhosted again, or the next case could not insert them.
    for (MhaFilter* f : {E[0], E[1], E[2], E[3], S2, K2}) EXPECT_EQ(f->host, nullptr);
    for (MhaFilter* f : wrappers) EXPECT_TRUE(mha_isEnabled(f));
    // Later scripts place filters relative to B2, so a point left at B1, A, E1 or null would shift
    // their results.
    main->insertPoint = B2;  // an undone removal leaves the insert point where it went
  }
}

// Every refusal gives its code and leaves the structure, the wiring and the
// undo history as they were.
TEST_F(MhaTree, StructureRefusalsChangeNothing) {
  struct Refusal {
    const char* name;
    std::function<DRESULT(MhaTree&)> call;
    // 8 where the structure forbids the call, 7 where the filter is not in the stream it is to be
    // removed from.
    DRESULT expected;
  };
  const Refusal refusals[] = {
      {"insert a hosted filter", [](MhaTree& t) { return mha_insertFilter(t.screen, t.B1, 4); }, 8},
      {"insert a filter twice", [](MhaTree& t) { return mha_insertFilter(t.main, t.B2, 1); }, 8},
      {"connect a connected stream", [](MhaTree& t) { return mha_appendStream(t.src, t.screen); }, 8},
      {"connect a stream into itself",
       [](MhaTree& t) { return mha_connectStream(t.src, t.S, t.src); }, 8},
      {"connect the root under a leaf of its tree",
       [](MhaTree& t) { return mha_connectStream(t.src, t.S, t.screen); }, 8},
      {"connect the root into its own tree",
       [](MhaTree& t) { return mha_connectStream(t.main, t.B2, t.screen); }, 8},
      {"connect at a filter of another stream",
       [](MhaTree& t) { return mha_connectStream(t.screen, t.B1, t.extra); }, 8},
      {"disconnect an unconnected stream", [](MhaTree& t) { return mha_disconnectStream(t.screen); }, 8},
      {"remove a connection point", [](MhaTree& t) { return mha_removeFilter(t.main, t.B1); }, 8},
      {"destroy a connection point", [](MhaTree& t) { return mha_destroyFilter(t.A); }, 8},
      {"replace a connection point", [](MhaTree& t) { return mha_replaceFilter(t.B1, t.E[0]); }, 8},
      {"replace by a hosted filter", [](MhaTree& t) { return mha_replaceFilter(t.B2, t.A); }, 8},
      {"remove a filter of another stream", [](MhaTree& t) { return mha_removeFilter(t.main, t.A); }, 7},
      {"remove an unhosted filter", [](MhaTree& t) { return mha_removeFilter(t.main, t.E[0]); }, 7},
  };
  // Created before the loop because one entry connects it. Being empty and unconnected, it leaves
  // the foreign filter B1 as the cause of that refusal.
  ASSERT_EQ(mha_createStream(g, &extra), QVB_OK);
  ASSERT_EQ(mha_setUndoStep(g), QVB_OK);
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(wiredOrder(screen), kInitialOrder);
    // Taken after the wiring check, so the comparison below covers the refused call and the wiring
    // check that follows it.
    const int before = undoCount();
    EXPECT_EQ(c.call(*this), c.expected);
    EXPECT_EQ(wiredOrder(screen), kInitialOrder);
    // The order alone would not show a disabled or half-removed filter, so the count, the insert
    // point and the connection counters are checked as well.
    EXPECT_EQ(mha_getFilterCount(main), 2);
    EXPECT_EQ(mha_getInsertPoint(main), B2);
    // B1 carries src and A carries main, one stream each.
    EXPECT_EQ(B1->connections, 1);
    EXPECT_EQ(A->connections, 1);
    EXPECT_EQ(undoCount(), before);
  }
  // Switching undo off also empties the history.
  mha_disableUndo(g);
  EXPECT_EQ(undoCount(), 0);
}

TEST_F(MhaTree, UnchangedTreeIsNotRewiredBetweenRenders) {
  ASSERT_EQ(mha_render(screen), QVB_OK);
  const std::vector<uint32_t> first = capture.pixels;
  // Counts the five nodes of the tree whose changed flag is set; the spares are not part of it.
  auto changedNodes = [&] {
    int n = 0;
    for (MhaFilter* f : {S, B1, B2, A, K})
      if (f->ipl->flags & IPL_FLAG_CHANGED) ++n;
    return n;
  };
  // The render's set-up cleared flag 0x10; any pin operation sets it again.
  EXPECT_EQ(changedNodes(), 0);
  uint32_t blocks = 0;
  // The block count and mha_updateScales both need a wired tree, yet neither may touch a pin when
  // nothing has changed.
  ASSERT_EQ(mha_getRenderBlockCount(screen, &blocks), QVB_OK);
  ASSERT_EQ(mha_updateScales(screen), QVB_OK);
  EXPECT_EQ(changedNodes(), 0) << "an unchanged tree was rewired";
  ASSERT_EQ(mha_render(screen), QVB_OK);
  EXPECT_EQ(capture.pixels, first);
  // An edit, even one undone by the next, does rewire.
  ASSERT_EQ(mha_enableFilter(B2, 0), QVB_OK);
  ASSERT_EQ(mha_enableFilter(B2, 1), QVB_OK);
  // The edit was made in main, but the mark is cleared on screen, the root from which the whole
  // tree is wired.
  EXPECT_EQ(screen->wired, 0);
  ASSERT_EQ(mha_updateScales(screen), QVB_OK);
  EXPECT_GT(changedNodes(), 0);
}

TEST_F(MhaTree, RenderAbortAndFailures) {
  EXPECT_EQ(mha_renderAbort(screen), QVB_OK);  // not rendering: nothing to do
  ASSERT_EQ(mha_renderBegin(screen), QVB_OK);
  // The picture takes more than one block, so the abort below hits a render that is really under
  // way.
  EXPECT_EQ(mha_renderBlock(screen), QVB_IPL_MORE_BLOCKS);
  EXPECT_EQ(mha_renderAbort(screen), QVB_OK);
  EXPECT_EQ(screen->rendering, 0);
  // The stream's flag and the engine's phase are separate state, and an abort has to reset both.
  EXPECT_EQ(g->engine->phase, IPL_PHASE_IDLE);
  // A wiring failure comes back unchanged from every entry point, and the
  // transform does not walk the half-wired graph.
  ASSERT_EQ(mha_insertFilter(main, E[0], MHA_INSERT_FIRST), QVB_OK);
  uint32_t blocks = 0;
  // The insert above succeeded although E1 now stands before B1, where src is connected. The
  // conflict shows up only when something needs the wiring.
  EXPECT_EQ(mha_getRenderBlockCount(screen, &blocks), QVB_E_WRONG_STATE);
  EXPECT_EQ(mha_renderBegin(screen), QVB_E_WRONG_STATE);
  // A failed begin must not leave the stream marked as rendering.
  EXPECT_EQ(screen->rendering, 0);
  EXPECT_EQ(mha_render(screen), QVB_E_WRONG_STATE);
  const IplPoint in{3, 4};
  IplPoint out{};
  EXPECT_EQ(mha_transformCoordinate(g, K, S, &in, &out), QVB_E_WRONG_STATE);
  // Nothing is left linked after the failed wiring.
  for (MhaFilter* f : {S, B1, B2, A, K, E[0]}) {
    // Both directions are checked, the consumer a node feeds and the node on its pin 0, since a
    // link cut on one side only would leave a stale pointer.
    EXPECT_EQ(f->ipl->consumer, nullptr) << labelOf(f->ipl);
    EXPECT_EQ(ipl_getFilterOnPin(f->ipl, 0), nullptr) << labelOf(f->ipl);
  }
  ASSERT_EQ(mha_removeFilter(main, E[0]), QVB_OK);
  // Removing E1 is enough to recover: the transform wires the tree on demand. No filter on the
  // path moves pixels, so (3, 4) comes out unchanged.
  EXPECT_EQ(mha_transformCoordinate(g, K, S, &in, &out), QVB_OK);
  EXPECT_EQ(out.x, 3);
  EXPECT_EQ(out.y, 4);
}

TEST_F(MhaTree, NeighboursAndPassThroughs) {
  // Neighbours are looked up within one stream. S feeds B1 and B2 feeds A, but both links cross a
  // stream border and so give null.
  EXPECT_EQ(mha_getPreviousFilter(B1), nullptr);
  EXPECT_EQ(mha_getNextFilter(B1), B2);
  EXPECT_EQ(mha_getNextFilter(B2), nullptr);
  EXPECT_EQ(mha_getPreviousFilter(E[0]), nullptr);
  EXPECT_EQ(mha_getStreamConnectionCount(main), 1);
  EXPECT_EQ(mha_getInputStream(main, 0), src);
  EXPECT_EQ(mha_getInputStream(main, 1), nullptr);
  EXPECT_EQ(mhaGetConnectionPoint(src), B1);
  EXPECT_EQ(mha_getFilterType(K), IPL_KIND_SINK);
  EXPECT_EQ(mha_getTypeID(B1), IPLFBRIDGE_TYPE_ID);
  // The back link from node to wrapper, which wiredOrder() relies on to ask whether a node it
  // reached is enabled.
  EXPECT_EQ(B1->ipl->auxData, B1);
  EXPECT_EQ(mha_getSourceRenderResult(S), QVB_OK);
  // The relayed connection point skips disabled filters.
  ASSERT_EQ(mha_enableFilter(B1, 0), QVB_OK);
  EXPECT_EQ(mhaGetValidConnectionPoint(src), nullptr);
  // Until this call there is no valid point; it then looks past the disabled B1 and settles on B2.
  mhaRelayConnectionPoint(src);
  EXPECT_EQ(mhaGetValidConnectionPoint(src), B2);
}

TEST_F(MhaTree, MetaInfoIsTerminatedAndNeverOverruns) {
  char buf[12];
  // Filling the buffer with # makes each written byte visible. All 12 bytes are returned, zeros
  // included, so a write beyond size shows up in the comparison.
  auto text = [&](MhaFilter* f, int index, uint32_t size) {
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(mha_getFilterMetaInfo(f, index, buf, size), buf);
    return std::string(buf, sizeof buf);
  };
  // The explicit length keeps the zero inside the string: six letters, the terminator, then five
  // untouched bytes.
  EXPECT_EQ(text(B1, 1, 8), std::string("Bridge\0######", 12));
  EXPECT_EQ(text(B1, 2, 8), std::string("\0###########", 12));  // null text: empty
  EXPECT_EQ(text(B1, 4, 8), std::string("\0###########", 12));
  // With size 4 the four letters use up the space and no terminator follows.
  EXPECT_EQ(text(A, 1, 4), "Test########");                   // size bytes, no more
  // An index outside the known texts leaves the buffer untouched, unlike a null text, which writes
  // a terminator.
  EXPECT_EQ(text(B1, 5, 8), "############");                  // no such text
  EXPECT_EQ(text(B1, 0, 8), "############");
}

// The insert modes on a stream of its own (no wiring involved).
TEST(MhaStreamModes, InsertModesPlaceByTheInsertPoint) {
  // Declared first and so destroyed last, after the locals below.
  qvtest::LeakCheck leaks;
  MhaGraph* g = nullptr;
  ASSERT_EQ(mha_init(&g), QVB_OK);
  MhaStream* s = nullptr;
  ASSERT_EQ(mha_createStream(g, &s), QVB_OK);
  // Defaults of a new stream: tiles of 128 x 16, from 1 << 7 and 1 << 4.
  EXPECT_EQ(s->log2TileWidth, 7);
  EXPECT_EQ(s->log2TileHeight, 4);
  EXPECT_EQ(s->quality, 2);
  EXPECT_EQ(mha_streamIsEmpty(s), 1);
  MhaFilter* f[6] = {};
  for (MhaFilter*& x : f) ASSERT_EQ(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &x), QVB_OK);
  // Spells the stream as digits, start filter first, each digit being the index into f.
  auto order = [&] {
    std::string o;
    for (int i = 0; i < mha_getFilterCount(s); ++i)
      for (int k = 0; k < 6; ++k)
        if (util_stackGetAt(s->filters, i) == f[k]) o += char('0' + k);
    return o;
  };
  ASSERT_EQ(mha_insertFilter(s, f[0], MHA_INSERT_AFTER), QVB_OK);   // no insert point: first
  ASSERT_EQ(mha_insertFilter(s, f[1], MHA_INSERT_BEFORE), QVB_OK);  // first too
  EXPECT_EQ(order(), "10");
  ASSERT_EQ(mha_insertFilter(s, f[2], MHA_INSERT_LAST), QVB_OK);
  ASSERT_EQ(mha_insertFilter(s, f[3], 0), QVB_OK);  // any other value: first
  // f2 went to the end, and f3, with a mode that is not defined, to the front of 10.
  EXPECT_EQ(order(), "3102");
  ASSERT_EQ(mha_setInsertPoint(s, f[0]), QVB_OK);
  ASSERT_EQ(mha_insertFilter(s, f[4], MHA_INSERT_BEFORE), QVB_OK);
  ASSERT_EQ(mha_insertFilter(s, f[5], MHA_INSERT_AFTER), QVB_OK);
  // f4 goes directly before f0 and f5 directly after it, which turns 3102 into 314052.
  EXPECT_EQ(order(), "314052");
  EXPECT_EQ(mha_getInsertPoint(s), f[0]);
  EXPECT_EQ(mha_getStartFilter(s), f[3]);
  EXPECT_EQ(mha_getEndFilter(s), f[2]);
  // Removing the insert point moves it to the end filter; emptying the
  // stream leaves none.
  ASSERT_EQ(mha_removeFilter(s, f[0]), QVB_OK);
  EXPECT_EQ(mha_getInsertPoint(s), f[2]);
  EXPECT_EQ(f[0]->host, nullptr);
  // Removing only takes the filters out of the stream. They stay alive, which is why f1 can be
  // inserted again below.
  EXPECT_EQ(mha_removeAllFilters(s), QVB_OK);
  EXPECT_EQ(mha_getInsertPoint(s), nullptr);
  EXPECT_EQ(mha_streamIsEmpty(s), 1);
  EXPECT_EQ(mha_replaceEndFilter(s, f[1]), QVB_OK);  // empty: inserted last
  EXPECT_EQ(order(), "1");
  EXPECT_EQ(mha_destroyAllFilters(s), QVB_OK);
  // f1 is left out because mha_destroyAllFilters has already destroyed it with the stream's
  // contents.
  for (int k : {0, 2, 3, 4, 5}) EXPECT_EQ(mha_destroyFilter(f[k]), QVB_OK);
  // A Construct that yields no node: 6, and the record is not kept.
  MhaFilter* none = reinterpret_cast<MhaFilter*>(1);
  EXPECT_EQ(mha_createFilterDirect(g, [] { return static_cast<IPLFilter*>(nullptr); }, 1, &none),
            QVB_E_NO_MEMORY);
  // The pointer started out non-null, so a null here proves that the failing call wrote it.
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(mha_destroyFilter(nullptr), QVB_OK);
  // The stream goes before the graph it was created in, the same order as in the fixture's
  // TearDown.
  mha_destroyStream(s);
  mha_destroy(g);
  mha_destroy(nullptr);
}

}  // namespace
