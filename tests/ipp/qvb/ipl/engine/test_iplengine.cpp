// The render engine through small graphs of test nodes: the tile grid and
// the call count, the downscale table at a scaling point and its limit, the
// working-mode choice, pruning and clipping (background, mirrored edges),
// pass-through ownership, analysis roots, the coordinate chain, the stale
// `pruned` regression, half-wired graphs, failures mid-render, the
// allocation sweep and the planar mode.
#include <gtest/gtest.h>

#include <vector>

#include "qvb/ipl/engine/iplengine.h"
#include "qvb/ipl/engine/iplfbridge.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"
#include "support/ipl_test_nodes.h"

// Node states are written with designated initialisers naming only what a
// test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using qvtest::CaptureState;
using qvtest::IplCall;
using qvtest::IplLog;
using qvtest::TestNodeState;
using qvtest::TestResponse;

// Owns the engine for one test. It is declared before the nodes or the graph struct, so the nodes
// are gone by the time the engine is destroyed.
struct EngineHolder {
  IplEngine* e = nullptr;
  EngineHolder() { EXPECT_EQ(ipl_createEngine(&e), QVB_OK); }
  ~EngineHolder() { ipl_destroyEngine(e); }
};

// Runs a render step by step; returns every result of ipl_renderBlock.
std::vector<DRESULT> renderSteps(IplEngine* e, IPLFilter* sink, uint32_t wl = 7, uint32_t hl = 4,
                                 int32_t quality = IPL_ENGINE_QUALITY_ROUND) {
  // The last entry is the result that stopped the loop, either QVB_OK or an error, and the entries
  // before it are QVB_IPL_MORE_BLOCKS. The bound of 100000 turns a render that never finishes into
  // a failed expectation instead of a hang, and the end is called whatever the outcome.
  std::vector<DRESULT> out;
  EXPECT_EQ(ipl_renderBegin(e, sink, wl, hl, quality), QVB_OK);
  for (int i = 0; i < 100000; ++i) {
    const DRESULT r = ipl_renderBlock(e);
    out.push_back(r);
    if (r != QVB_IPL_MORE_BLOCKS) break;
  }
  EXPECT_EQ(ipl_renderEnd(e), QVB_OK);
  return out;
}

// Connects nodes into a chain: nodes[0] feeds nodes[1] on pin 0, and so on.
void chain(std::initializer_list<IPLFilter*> nodes) {
  // The list runs from the source to the sink. ASSERT_EQ needs a function returning void, and a
  // failure here leaves only chain(), not the test that called it.
  IPLFilter* prev = nullptr;
  for (IPLFilter* n : nodes) {
    if (prev) ASSERT_EQ(ipl_connectPins(prev, n, 0), QVB_OK);
    prev = n;
  }
}

// Stricter than having no block in use: an entry that is free but still holds its buffer also
// counts as not empty. It therefore holds only once the engine has given the memory back.
bool poolEmpty(const IplEngine* e) {
  for (const IplMemoryEntry& en : e->pool->entries)
    if (en.buffer || en.inUse != -1) return false;
  return true;
}

// invScale is 16.16 fixed point, so the upper half is the whole divisor: 0x30000 gives 3. It is
// read from the pin that consumes the source, where the engine stores the result.
int downscaleOf(const IPLFilter* source) { return int(source->consumerPin->invScale >> 16); }

// ---- Tile grid and the number of calls ---------------------------------------

TEST(IplEngine, TilesGoRowByRowAndTheBlockCountEqualsTheCalls) {
  struct Case {
    int w, h;
    uint32_t wl, hl;
    int columns, rows, lastW, lastH;
  };
  // Tiles are 1 << wl by 1 << hl. For 300 x 40 with 7 and 4 they are 128 x 16, so the last column
  // has 300 - 256 = 44 pixels and the last row 40 - 32 = 8. When the size divides evenly, as in
  // the second and last cases, the last tile is a full one and no empty tile may follow.
  const Case cases[] = {
      {300, 40, 7, 4, 3, 3, 44, 8},   // the Part's case: 11 calls
      {128, 16, 7, 4, 1, 1, 128, 16},
      {1, 1, 7, 4, 1, 1, 1, 1},
      {129, 17, 7, 4, 2, 2, 1, 1},
      {64, 64, 3, 5, 8, 2, 8, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EngineHolder eh;
    TestNodeState src{.label = "src", .response = TestResponse::kFill, .fillWord = 0x12345678u,
                      .sourceViewport = {0, 0, c.w, c.h}};
    CaptureState cap;
    IPLFilter* s = qvtest::makeTestFilter(&src, 0);
    IPLFilter* sink = qvtest::makeCaptureSink(&cap);
    chain({s, sink});
    uint32_t count = 0;
    // The count is asked before any render is begun, so it has to be worked out from the graph,
    // and it must agree with the calls that renderSteps really makes.
    ASSERT_EQ(ipl_getBlockCount(eh.e, sink, c.wl, c.hl, 1, &count), QVB_OK);
    const auto steps = renderSteps(eh.e, sink, c.wl, c.hl);
    EXPECT_EQ(count, steps.size());
    // Two calls come before the first tile, the phase switch and the scaling pass. The last tile
    // itself answers QVB_OK, so no closing call is added.
    EXPECT_EQ(steps.size(), size_t(2 + c.columns * c.rows));
    for (size_t i = 0; i + 1 < steps.size(); ++i) EXPECT_EQ(steps[i], QVB_IPL_MORE_BLOCKS);
    EXPECT_EQ(steps.back(), QVB_OK);
    EXPECT_EQ(ipl_renderBlock(eh.e), QVB_E_NOT_READY) << "after the end no render is begun";
    std::vector<DTRect> expected;
    // Row by row, with x moving fastest. The capture must list the tiles in this very order, not
    // just cover the same area.
    for (int r = 0; r < c.rows; ++r)
      for (int k = 0; k < c.columns; ++k)
        expected.push_back(DTRect{k << c.wl, r << c.hl, k == c.columns - 1 ? c.lastW : 1 << c.wl,
                                  r == c.rows - 1 ? c.lastH : 1 << c.hl});
    ASSERT_EQ(cap.tiles.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(cap.tiles[i].x, expected[i].x);
      EXPECT_EQ(cap.tiles[i].y, expected[i].y);
      EXPECT_EQ(cap.tiles[i].width, expected[i].width);
      EXPECT_EQ(cap.tiles[i].height, expected[i].height);
    }
    for (uint32_t p : cap.pixels) ASSERT_EQ(p, 0x12345678u);
    EXPECT_TRUE(poolEmpty(eh.e));
    qvtest::destroyNodes({s, sink});
  }
}

// A 10 x 10 picture fits one tile, so the third call is the last that does work. Calls after it
// repeat QVB_OK until ipl_renderEnd, and only then, or before a begin, is the answer
// QVB_E_NOT_READY.
TEST(IplEngine, LastStepKeepsAnsweringDoneUntilTheEnd) {
  EngineHolder eh;
  TestNodeState src{.label = "src", .sourceViewport = {0, 0, 10, 10}};
  CaptureState cap;
  IPLFilter* s = qvtest::makeTestFilter(&src, 0);
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  chain({s, sink});
  EXPECT_EQ(ipl_renderBlock(eh.e), QVB_E_NOT_READY);
  ASSERT_EQ(ipl_renderBegin(eh.e, sink, 7, 4, 1), QVB_OK);
  EXPECT_EQ(ipl_renderBlock(eh.e), QVB_IPL_MORE_BLOCKS);
  EXPECT_EQ(ipl_renderBlock(eh.e), QVB_IPL_MORE_BLOCKS);
  EXPECT_EQ(ipl_renderBlock(eh.e), QVB_OK);
  EXPECT_EQ(ipl_renderBlock(eh.e), QVB_OK);
  EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK);
  // The end closes the render but leaves the root remembered in the engine.
  EXPECT_EQ(eh.e->lastRoot, sink);
  EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK) << "a second end is harmless";
  EXPECT_EQ(ipl_renderBegin(eh.e, sink, IPL_MAX_TILE_LOG2 + 1, 4, 1), QVB_E_BAD_ARG);
  qvtest::destroyNodes({s, sink});
}

// ---- The downscale at a scaling point ------------------------------------------

struct ScaleGraph {
  // A source, a scaling point that divides the size by k, and a sink that states no size of its
  // own. The states are members because the filters are built on their addresses, and the
  // destructor body destroys the nodes while those members still exist.
  TestNodeState src, sp;
  CaptureState cap;
  IPLFilter* s;
  IPLFilter* point;
  IPLFilter* sink;
  ScaleGraph(int w, int h, int k) {
    src = TestNodeState{.label = "src", .response = TestResponse::kFill, .fillWord = 0xFF00FF00u,
                        .sourceViewport = {0, 0, w, h}};
    sp = TestNodeState{.label = "sp", .scaleBy = k};
    s = qvtest::makeTestFilter(&src, 0);
    point = qvtest::makeTestFilter(&sp);
    sink = qvtest::makeCaptureSink(&cap);
    chain({s, point, sink});
  }
  ~ScaleGraph() { qvtest::destroyNodes({s, point, sink}); }
};

TEST(IplEngine, DownscaleTableAtTheScalingPoint) {
  struct Case {
    int w, h, k;
    int quality;
    bool pow2;
    int d;
  };
  // d is the divisor the source is asked to apply, r the ratio at the point. Without powers of two
  // the quality does not change these whole ratios. With them r = 3 falls between 2 and 4: quality
  // 1 goes up to 4, qualities 2 and 3 go down to 2.
  const Case cases[] = {
      // r = 4.0: 1000 x 800 into 250 x 200, d = 4 whatever the rule.
      {1000, 800, 4, 1, false, 4}, {1000, 800, 4, 2, false, 4}, {1000, 800, 4, 3, false, 4},
      {1000, 800, 4, 1, true, 4},  {1000, 800, 4, 2, true, 4},  {1000, 800, 4, 3, true, 4},
      // r = 3.0: 300 x 240 into 100 x 80.
      {300, 240, 3, 1, false, 3},  {300, 240, 3, 2, false, 3},  {300, 240, 3, 3, false, 3},
      {300, 240, 3, 1, true, 4},   {300, 240, 3, 2, true, 2},   {300, 240, 3, 3, true, 2},
      // A ratio whose square needs more than 32 bits: r saturates, d stops at 255.
      {16384, 16384, 16384, 1, false, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "/" << c.k << " q" << c.quality << " p" << c.pow2);
    EngineHolder eh;
    ScaleGraph g(c.w, c.h, c.k);
    // The power-of-two wish is set on the source, the node that has to deliver the reduced
    // picture, not on the scaling point.
    g.s->engineFlags = c.pow2 ? IPL_ENGINE_POW2_DOWNSCALE : 0;
    ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, c.quality), QVB_OK);
    EXPECT_EQ(downscaleOf(g.s), c.d);
    // The pin's scale is 65536 / d rounded up: for d = 3 it is 65538 / 3 = 21846, where plain
    // division would give 21845.
    EXPECT_EQ(g.point->pins[0].scale, (uint32_t(c.d) + 0xFFFFu) / uint32_t(c.d));
    if (c.d == 4) EXPECT_EQ(g.point->pins[0].scale, 0x4000u);
    // The source is asked for its picture divided by d; where that covers
    // the point's output (d = k) it fills the sink.
    const int sw = int((int64_t(c.w) * g.point->pins[0].scale + 0x8000) >> 16);
    EXPECT_EQ(g.s->scaledViewport.width, sw);
    // Where d is larger than k the source falls short: 300 pixels at d = 4 give 75 columns for a
    // sink of 100, and columns 75 to 99 must read 0. The 16384 case checks only the numbers, not
    // the pixels.
    for (int y = 0; y < g.cap.height && c.w < 4096; ++y)
      for (int x = 0; x < g.cap.width; ++x)
        ASSERT_EQ(g.cap.at(x, y), x < sw && y < g.s->scaledViewport.height ? 0xFF00FF00u : 0u);
  }
}

// The ratio is 4 throughout, so a smaller d can come only from a limit. The order of the calls
// matters: the limit of 2 on the source is met only after the point has been worked out, and shows
// in the next pass that does not start afresh.
TEST(IplEngine, DownscaleLimitComesFromTheRootDownToTheScalingPoint) {
  EngineHolder eh;
  ScaleGraph g(1000, 800, 4);
  g.s->maxDownscale = 2;  // upstream of the point: only later passes see it
  ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);
  EXPECT_EQ(downscaleOf(g.s), 4);
  ASSERT_EQ(ipl_runScalingLogic(eh.e, g.sink), QVB_OK);  // keeps the lowered limit
  EXPECT_EQ(downscaleOf(g.s), 2);
  ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);  // a render resets it
  EXPECT_EQ(downscaleOf(g.s), 4);

  // Lifts the source's limit out of the way, so that the sink's 3 is the only one that can act.
  g.s->maxDownscale = 255;
  g.sink->maxDownscale = 3;  // downstream: applies at once
  ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);
  EXPECT_EQ(downscaleOf(g.s), 3);
  // For a plain ratio of 3, quality 1 would go up to 4. Here 3 is a limit, so the power of two has
  // to be the one below it.
  g.s->engineFlags = IPL_ENGINE_POW2_DOWNSCALE;  // with powers of two: flp2(3)
  ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);
  EXPECT_EQ(downscaleOf(g.s), 2);
}

TEST(IplEngine, ScalingPointWithInheritingFollowerTakesItsSize) {
  // sink <- follower (pin 0, followsScale from the point) <- point <- src:
  // a follower of a node that sets inheritViewport takes the node's size.
  EngineHolder eh;
  // The three sizes differ on purpose: 400 x 200 at the source, 200 x 100 after the point and 50 x
  // 30 at the sink. The width of each node then tells which one it was taken from.
  TestNodeState src{.label = "src", .response = TestResponse::kFill, .fillWord = 7,
                    .sourceViewport = {0, 0, 400, 200}};
  TestNodeState sp{.label = "sp", .scaleBy = 2};
  TestNodeState fo{.label = "fo"};
  CaptureState cap{.wantWidth = 50, .wantHeight = 30};
  IPLFilter* s = qvtest::makeTestFilter(&src, 0);
  IPLFilter* p = qvtest::makeTestFilter(&sp);
  IPLFilter* f = qvtest::makeTestFilter(&fo);
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  chain({s, p, f, sink});
  // Only the sizes are under test, so the scaling pass runs alone and no tile is rendered.
  ASSERT_EQ(ipl_runScalingLogic(eh.e, sink), QVB_OK);
  EXPECT_EQ(p->viewport.width, 200);
  EXPECT_EQ(f->followsScale, 1);
  EXPECT_EQ(f->viewport.width, 50);  // the sink's size
  EXPECT_EQ(f->viewport.height, 30);
  EXPECT_EQ(p->viewport.width, 200) << "the scaling point keeps its own";
  qvtest::destroyNodes({s, p, f, sink});
}

// ---- Working mode ---------------------------------------------------------------------

TEST(IplEngine, WorkingModeIsTheFirstThatEveryNodeAccepts) {
  struct Case {
    uint32_t src, filter, sink;
    DRESULT result;
    uint32_t mode;
  };
  // 68 is 64 + 4. The first row shares both bits and 4 wins, the second leaves only 64, and in the
  // last the source and the sink share nothing. In the third row 0x1118 goes before 4 although the
  // sink's mask holds only its 0x1000 bit.
  const Case cases[] = {
      {68, 68, 68, QVB_OK, 4},
      {64, 68, 68, QVB_OK, 64},
      {0x1118 | 68, 0xFFFF, 0x1000 | 68, QVB_OK, 0x1118},
      {4, 0xFFFF, 64, QVB_E_ENGINE_COLOR_MODE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EngineHolder eh;
    TestNodeState src{.label = "src", .sourceViewport = {0, 0, 20, 20}};
    TestNodeState fil{.label = "f"};
    CaptureState cap;
    IPLFilter* s = qvtest::makeTestFilter(&src, 0, c.src);
    IPLFilter* f = qvtest::makeTestFilter(&fil, 1, c.filter);
    IPLFilter* sink = qvtest::makeCaptureSink(&cap, c.sink);
    chain({s, f, sink});
    // The render is stepped because the mode is chosen in the second call. A graph with no common
    // mode therefore passes the begin and the phase switch, and fails only at the scaling pass.
    ASSERT_EQ(ipl_renderBegin(eh.e, sink, 7, 4, 1), QVB_OK);
    EXPECT_EQ(ipl_renderBlock(eh.e), QVB_IPL_MORE_BLOCKS);  // phase switch
    const DRESULT r = ipl_renderBlock(eh.e);                // compute scaling
    if (c.result == QVB_OK) {
      EXPECT_EQ(r, QVB_IPL_MORE_BLOCKS);
      EXPECT_EQ(eh.e->workingMode, c.mode);
      EXPECT_EQ(f->colourMode, int32_t(c.mode));
    } else {
      EXPECT_EQ(r, c.result);
    }
    // The end is due after a failed step as well, and it reports QVB_OK because the error was
    // already handed out by the block call.
    EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK);
    qvtest::destroyNodes({s, f, sink});
  }
}

// ---- Prune, clip, mirror, pass-through ------------------------------------------------

struct EdgeGraph {
  // A source, a copying filter and a sink wider than the picture. With 128 x 16 tiles, column 0
  // lies fully inside the picture, column 1 (128 to 255) is cut at 200 and column 2 (256 to 299)
  // misses it, so one render shows a whole, a clipped and a pruned tile in each of its three rows.
  // The log and the states outlive the nodes, which the destructor body destroys first.
  IplLog log;
  TestNodeState src, fil;
  CaptureState cap;
  IPLFilter* s;
  IPLFilter* f;
  IPLFilter* sink;
  // A 200 x 40 picture inside a 300 x 40 sink.
  EdgeGraph() {
    src = TestNodeState{.label = "src", .log = &log, .response = TestResponse::kCoordinates,
                        .sourceViewport = {0, 0, 200, 40}};
    fil = TestNodeState{.label = "f", .log = &log, .response = TestResponse::kCopy};
    cap.wantWidth = 300;
    cap.wantHeight = 40;
    s = qvtest::makeTestFilter(&src, 0, 68);
    f = qvtest::makeTestFilter(&fil, 1, 68);
    sink = qvtest::makeCaptureSink(&cap);
    const uint8_t bg[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(s->background, bg, 4);
    chain({s, f, sink});
  }
  ~EdgeGraph() { qvtest::destroyNodes({s, f, sink}); }
  // Matches on the left edge only, so a count covers a whole tile column: one call for each row
  // makes 3.
  int callsOf(const std::string& node, const std::string& slot, int x) const {
    int n = 0;
    for (const IplCall& c : log)
      if (c.node == node && c.slot == slot && c.rect.x == x) ++n;
    return n;
  }
};

TEST(IplEngine, PrunedTilesCallNothingUpstreamAndComeBackAsBackground) {
  EngineHolder eh;
  EdgeGraph g;
  ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);
  const uint32_t bg = 0x44332211u;  // bytes A R G B in memory order
  // Column 2 (x 256..299) misses the picture: neither f nor src runs.
  EXPECT_EQ(g.callsOf("f", "Request", 256), 0);
  EXPECT_EQ(g.callsOf("src", "Response", 256), 0);
  EXPECT_EQ(g.callsOf("f", "Request", 0), 3);
  ASSERT_EQ(g.cap.tiles.size(), 9u);
  // Pruned tiles still reach the sink, marked as background, so all nine are delivered. Index i
  // counts row by row, hence i % 3 is the column.
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(g.cap.background[i], i % 3 == 2 ? 1 : 0) << i;
  // Column 1 is asked clipped (128..199) and delivered full size.
  EXPECT_EQ(g.callsOf("src", "Response", 128), 3);
  // The width asked for is 200 - 128 = 72. The sink is left out because its own response gets the
  // tile at the full 128.
  for (const IplCall& c : g.log)
    if (c.slot == "Response" && c.rect.x == 128 && c.node != "sink") EXPECT_EQ(c.rect.width, 72);
  EXPECT_EQ(g.cap.tiles[1].width, 128);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 300; ++x)
      ASSERT_EQ(g.cap.at(x, y), x < 200 ? qvtest::testPixel(x, y) : bg) << x << "," << y;
  EXPECT_TRUE(poolEmpty(eh.e));
}

// The wish is set on the sink, the consumer of the clipped tile. Column 200 repeats 199 and column
// 255 repeats 144, so the 72 valid columns are enough for the 56 missing ones.
TEST(IplEngine, ClippedEdgesAreMirroredWhenTheConsumerAsks) {
  for (int clearAlpha = 0; clearAlpha <= 1; ++clearAlpha) {
    EngineHolder eh;
    EdgeGraph g;
    g.sink->mirrorEdges = 1;
    g.sink->mirrorClearAlpha = clearAlpha;
    ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);
    for (int y = 0; y < 40; ++y) {
      for (int x = 128; x < 256; ++x) {
        // Column 200 + j mirrors column 199 - j (within the 72 valid ones).
        const int from = x < 200 ? x : 199 - (x - 200) % 72;
        uint32_t want = qvtest::testPixel(from, y);
        // Alpha is the first byte in memory and so the low byte of the word. Only mirrored pixels
        // lose it; the real ones left of 200 keep theirs.
        if (x >= 200 && clearAlpha) want &= 0xFFFFFF00u;
        ASSERT_EQ(g.cap.at(x, y), want) << x << "," << y << " clear " << clearAlpha;
      }
      // A tile outside the picture has no pixels to mirror, so it shows the background, with its
      // alpha byte 0x11 kept even when clearAlpha is set.
      ASSERT_EQ(g.cap.at(280, y), 0x44332211u) << "pruned tiles stay background";
    }
  }
}

TEST(IplEngine, PassThroughNodesAndBridgesTakeNoPoolBlock) {
  // Peak memory of a render with 0 and with 5 bridges (and a pass-through
  // filter with the default response) is the same; a copying filter costs
  // one more block, which shows that the measure sees blocks.
  auto peak = [](int bridges, bool copier) {
    EngineHolder eh;
    TestNodeState src{.label = "src", .response = TestResponse::kFill, .fillWord = 1,
                      .sourceViewport = {0, 0, 256, 32}};
    TestNodeState cp{.label = "copy", .response = TestResponse::kCopy};
    CaptureState cap;
    std::vector<IPLFilter*> nodes{qvtest::makeTestFilter(&src, 0)};
    for (int i = 0; i < bridges; ++i) nodes.push_back(IPLFBridge_Construct());
    if (copier) nodes.push_back(qvtest::makeTestFilter(&cp));
    nodes.push_back(qvtest::makeCaptureSink(&cap));
    for (size_t i = 1; i < nodes.size(); ++i) EXPECT_EQ(ipl_connectPins(nodes[i - 1], nodes[i], 0), QVB_OK);
    // Reserved ahead, so that the capture does not have to grow its pixel storage during the
    // measured render.
    cap.pixels.reserve(256 * 32);
    qv::testhook::resetPeakBytes();
    // The engine and the nodes are already allocated here. Subtracting the live bytes leaves only
    // what the render itself adds at its highest point.
    const size_t before = qv::testhook::liveBytes();
    EXPECT_EQ(ipl_render(eh.e, nodes.back(), 7, 4, 1), QVB_OK);
    const size_t p = qv::testhook::peakBytes() - before;
    for (uint32_t px : cap.pixels) EXPECT_EQ(px, 1u);
    for (IPLFilter* n : nodes) n->Destruct(n);
    return p;
  };
  const size_t none = peak(0, false);
  // Without this, two renders that both measured nothing would pass the equality below.
  EXPECT_GT(none, 0u);
  EXPECT_EQ(peak(5, false), none);
  EXPECT_GT(peak(0, true), none);
}

// ---- Regressions -----------------------------------------------------------------------

TEST(IplEngine, NodePrunedInTheLastTileStillLeadsTheNextViewportPass) {
  // A pruned mark left by the last tile must not make the next viewport pass skip the node, or
  // whatever is upstream of it would keep an old size. The inserted node shows this, since it has
  // no size until the pass reaches it through f.
  EngineHolder eh;
  EdgeGraph g;  // the last tile misses f's viewport: f ends pruned
  // Stepped by hand so that f's mark can be read after the last tile and before the end.
  ASSERT_EQ(ipl_renderBegin(eh.e, g.sink, 7, 4, 1), QVB_OK);
  while (ipl_renderBlock(eh.e) == QVB_IPL_MORE_BLOCKS) {
  }
  EXPECT_EQ(g.f->pruned, 1);
  EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK);
  // Insert a node between src and f, and render again.
  TestNodeState ins{.label = "inserted", .response = TestResponse::kCopy};
  IPLFilter* n = qvtest::makeTestFilter(&ins);
  // f takes its input on pin 0, so the old link is taken off before the new node is put there.
  ipl_disconnectPins(g.s, g.f);
  ASSERT_EQ(ipl_connectPins(g.s, n, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(n, g.f, 0), QVB_OK);
  ASSERT_EQ(ipl_render(eh.e, g.sink, 7, 4, 1), QVB_OK);
  EXPECT_EQ(n->viewport.width, 200);
  EXPECT_EQ(n->viewport.height, 40);
  EXPECT_EQ(g.cap.at(150, 20), qvtest::testPixel(150, 20));
  // The state ins is declared after g and dies before it, so its node has to be destroyed here.
  // The graph's destructor then destroys its own three nodes.
  ipl_disconnectPins(n, g.f);
  n->Destruct(n);
}

// Each entry point that walks the graph must notice the empty pin itself, because none of them can
// rely on another having run first. The refused begin leaves no render open: a block call is not
// ready, and an end has nothing to do.
TEST(IplEngine, HalfWiredGraphsAreRefused) {
  EngineHolder eh;
  TestNodeState fil{.label = "f"};
  CaptureState cap;
  IPLFilter* f = qvtest::makeTestFilter(&fil);
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  chain({f, sink});  // f's pin is empty
  uint32_t count = 0;
  IplPoint p{1, 2}, out{};
  EXPECT_EQ(ipl_renderBegin(eh.e, sink, 7, 4, 1), QVB_E_NOT_READY);
  EXPECT_EQ(ipl_getBlockCount(eh.e, sink, 7, 4, 1, &count), QVB_E_NOT_READY);
  EXPECT_EQ(ipl_runScalingLogic(eh.e, sink), QVB_E_NOT_READY);
  EXPECT_EQ(ipl_transformCoordinate(eh.e, sink, sink, f, &p, &out), QVB_E_NOT_READY);
  EXPECT_EQ(ipl_render(eh.e, sink, 7, 4, 1), QVB_E_NOT_READY);
  EXPECT_EQ(ipl_renderBlock(eh.e), QVB_E_NOT_READY);
  EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK);
  qvtest::destroyNodes({f, sink});
}

TEST(IplEngine, SlotFailingMidRenderStillRunsEveryPostRenderAndEmptiesThePool) {
  for (const char* slot : {"Response", "Request"}) {
    SCOPED_TRACE(slot);
    EngineHolder eh;
    IplLog log;
    TestNodeState src{.label = "src", .log = &log, .response = TestResponse::kFill,
                      .sourceViewport = {0, 0, 300, 40}};
    TestNodeState a{.label = "a", .log = &log, .response = TestResponse::kCopy};
    // Counted from 1, the third call of the slot in b fails. b gets one call of each slot per
    // tile, so two tiles are finished and the third breaks the render.
    TestNodeState b{.label = "b", .log = &log, .response = TestResponse::kCopy,
                    .failSlot = slot, .failCode = QVB_E_CORRUPT, .failAt = 3};
    CaptureState cap{.log = &log};
    IPLFilter* s = qvtest::makeTestFilter(&src, 0);
    IPLFilter* fa = qvtest::makeTestFilter(&a);
    IPLFilter* fb = qvtest::makeTestFilter(&b);
    IPLFilter* sink = qvtest::makeCaptureSink(&cap);
    chain({s, fa, fb, sink});
    // Leaves the render open after the error, unlike renderSteps. The log can then be cleared
    // before the end, and the PostRender entries found later all come from ipl_renderEnd.
    const auto steps = [&] {
      std::vector<DRESULT> r;
      EXPECT_EQ(ipl_renderBegin(eh.e, sink, 7, 4, 1), QVB_OK);
      DRESULT x;
      do r.push_back(x = ipl_renderBlock(eh.e));
      while (x == QVB_IPL_MORE_BLOCKS);
      return r;
    }();
    EXPECT_EQ(steps.size(), 5u);  // switch, scaling, 2 tiles, the failing third
    EXPECT_EQ(steps.back(), QVB_E_CORRUPT);
    log.clear();
    EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK);
    std::vector<std::string> post;
    for (const IplCall& c : log)
      if (c.slot == "PostRender") post.push_back(c.node);
    // The order runs from the root up to the source, and the failing node is not left out.
    EXPECT_EQ(post, (std::vector<std::string>{"sink", "b", "a", "src"}));
    EXPECT_TRUE(poolEmpty(eh.e));
    // The engine renders again, from scratch.
    b.failSlot.clear();
    EXPECT_EQ(ipl_render(eh.e, sink, 7, 4, 1), QVB_OK);
    // Nine and not eleven: the two tiles of the broken render do not remain in the capture.
    EXPECT_EQ(cap.tiles.size(), 9u);
    qvtest::destroyNodes({s, fa, fb, sink});
  }
}

// The failing node sits in the middle. The error must not stop the walk, so the last log entry is
// the source's PostRender, and the code still comes back from ipl_render.
TEST(IplEngine, PostRenderErrorIsReportedAfterEveryNodeRan) {
  EngineHolder eh;
  IplLog log;
  TestNodeState src{.label = "src", .log = &log, .sourceViewport = {0, 0, 8, 8}};
  TestNodeState a{.label = "a", .log = &log, .failSlot = "PostRender", .failCode = QVB_E_CORRUPT};
  CaptureState cap{.log = &log};
  IPLFilter* s = qvtest::makeTestFilter(&src, 0);
  IPLFilter* fa = qvtest::makeTestFilter(&a);
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  chain({s, fa, sink});
  EXPECT_EQ(ipl_render(eh.e, sink, 7, 4, 1), QVB_E_CORRUPT);
  EXPECT_EQ(log.back().node, "src");
  EXPECT_EQ(log.back().slot, "PostRender");
  qvtest::destroyNodes({s, fa, sink});
}

TEST(IplEngine, AllocationFailuresDuringARenderGiveSixAndLeakNothing) {
  // The graph mixes a scaling point, a copying filter, a bridge and a sink of 150 x 30 that is
  // larger than the halved picture of 100 x 20, so the failing allocation can fall in quite
  // different parts of a render.
  qvtest::allocFailSweep([] {
    IplEngine* e = nullptr;
    DRESULT r = ipl_createEngine(&e);
    if (r != QVB_OK) return r;
    TestNodeState src{.label = "src", .response = TestResponse::kCoordinates,
                      .sourceViewport = {0, 0, 200, 40}};
    TestNodeState sp{.label = "sp", .scaleBy = 2};
    TestNodeState cp{.label = "copy", .response = TestResponse::kCopy};
    CaptureState cap{.wantWidth = 150, .wantHeight = 30};
    IPLFilter* s = qvtest::makeTestFilter(&src, 0);
    IPLFilter* p = qvtest::makeTestFilter(&sp);
    IPLFilter* c = qvtest::makeTestFilter(&cp);
    IPLFilter* b = IPLFBridge_Construct();
    IPLFilter* sink = qvtest::makeCaptureSink(&cap);
    // A node may itself be the victim of the failed allocation. Wiring is skipped then, and the
    // code is the same as for a failure inside the render.
    if (!s || !p || !c || !b || !sink) {
      r = QVB_E_NO_MEMORY;
    } else {
      ipl_connectPins(s, p, 0);
      ipl_connectPins(p, c, 0);
      ipl_connectPins(c, b, 0);
      ipl_connectPins(b, sink, 0);
      r = ipl_render(e, sink, 6, 3, 1);
    }
    // Reached on success and on each failure after the engine was made, so the list may contain
    // null nodes. The engine goes last.
    qvtest::destroyNodes({s, p, c, b, sink});
    ipl_destroyEngine(e);
    return r;
  });
}

// ---- Analysis roots --------------------------------------------------------------------

TEST(IplEngine, AnalysisRootCostsItsTilesPlusTwoCallsAndTheCountSaysSo) {
  // The analysis is a render of its own with the node an as its root: 9 tiles and 2 extra calls on
  // top of the usual 2 + 9, which makes 22.
  EngineHolder eh;
  IplLog log;
  TestNodeState src{.label = "src", .log = &log, .response = TestResponse::kFill, .fillWord = 5,
                    .sourceViewport = {0, 0, 300, 40}};
  TestNodeState an{.label = "an", .log = &log, .analyze = true};
  CaptureState cap{.log = &log};
  IPLFilter* s = qvtest::makeTestFilter(&src, 0);
  IPLFilter* a = qvtest::makeTestFilter(&an);
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  chain({s, a, sink});
  uint32_t count = 0;
  ASSERT_EQ(ipl_getBlockCount(eh.e, sink, 7, 4, 1, &count), QVB_OK);
  const auto steps = renderSteps(eh.e, sink);
  EXPECT_EQ(steps.size(), 2u + 9u + (9u + 2u));
  EXPECT_EQ(count, steps.size());
  EXPECT_EQ(steps.back(), QVB_OK);
  int analyses = 0;
  // Each comparison adds 0 or 1; the analysis has to see each of the nine tiles once.
  for (const IplCall& c : log) analyses += c.node == "an" && c.slot == "Analyze";
  EXPECT_EQ(analyses, 9);
  EXPECT_EQ(a->analysing, 0);
  // The analysis tiles end at an. Only those of the final render arrive at the sink, so the
  // capture holds 9 and not 18.
  EXPECT_EQ(cap.tiles.size(), 9u);
  for (uint32_t p : cap.pixels) ASSERT_EQ(p, 5u);

  // Aborted inside the analysis: the root is a plain node again and every
  // node gets its OnPostRender.
  ASSERT_EQ(ipl_renderBegin(eh.e, sink, 7, 4, 1), QVB_OK);
  // Three calls are enough to be inside the analysis, with most of its tiles still to come.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ipl_renderBlock(eh.e), QVB_IPL_MORE_BLOCKS);
  EXPECT_EQ(a->analysing, 1);
  log.clear();
  EXPECT_EQ(ipl_renderEnd(eh.e), QVB_OK);
  EXPECT_EQ(a->analysing, 0);
  std::vector<std::string> post;
  for (const IplCall& c : log)
    if (c.slot == "PostRender") post.push_back(c.node);
  EXPECT_EQ(post, (std::vector<std::string>{"sink", "an", "src"}));
  EXPECT_TRUE(poolEmpty(eh.e));
  qvtest::destroyNodes({s, a, sink});
}

// ---- Coordinates -----------------------------------------------------------------------

TEST(IplEngine, TransformCoordinateWalksFromDownstreamToUpstream) {
  // The point is handed from node to node, each adding its offset: (5, 5) becomes (5, 105) in b,
  // passes mid unchanged, becomes (15, 105) in a and (16, 106) in src.
  EngineHolder eh;
  IplLog log;
  TestNodeState src{.label = "src", .log = &log, .sourceViewport = {0, 0, 64, 64},
                    .transform = true, .offset = {1, 1}};
  TestNodeState a{.label = "a", .log = &log, .transform = true, .offset = {10, 0}};
  TestNodeState mid{.label = "mid", .log = &log};  // no mapping of its own
  TestNodeState b{.label = "b", .log = &log, .transform = true, .offset = {0, 100}};
  CaptureState cap;
  IPLFilter* s = qvtest::makeTestFilter(&src, 0);
  IPLFilter* fa = qvtest::makeTestFilter(&a);
  IPLFilter* fm = qvtest::makeTestFilter(&mid);
  IPLFilter* fb = qvtest::makeTestFilter(&b);
  IPLFilter* sink = qvtest::makeCaptureSink(&cap);
  chain({s, fa, fm, fb, sink});
  const IplPoint p{5, 5};
  IplPoint out{};
  ASSERT_EQ(ipl_transformCoordinate(eh.e, sink, fb, s, &p, &out), QVB_OK);
  EXPECT_EQ(out.x, 16);
  EXPECT_EQ(out.y, 106);
  std::vector<std::string> seen;
  // Sizing the graph logs SetViewport calls that are not part of the walk, so they are dropped.
  // What remains shows each mapping node prepared, asked and closed before the next one upstream
  // starts, and mid, which has no mapping, not called at all.
  for (const IplCall& c : log)
    if (c.slot != "SetViewport") seen.push_back(c.node + "." + c.slot);
  EXPECT_EQ(seen, (std::vector<std::string>{"b.PreRender", "b.Transform", "b.PostRender",
                                            "a.PreRender", "a.Transform", "a.PostRender",
                                            "src.PreRender", "src.Transform",
                                            "src.PostRender"}));
  // The call leaves the engine's downscale limit at 1, so the sizes it worked with were not
  // reduced.
  EXPECT_EQ(eh.e->maxDownscale, 1u);
  // Upstream must lie on downstream's input chain.
  EXPECT_EQ(ipl_transformCoordinate(eh.e, sink, fa, fb, &p, &out), QVB_E_BAD_ARG);
  qvtest::destroyNodes({s, fa, fm, fb, sink});
}

// ---- Planar mode (unreachable with this system's kinds) -------------------------------

TEST(IplEngine, PlanarModeRendersPlanesAndFillsBackground) {
  // The source covers 100 of the sink's 200 columns. With 64 x 16 tiles the last two of the four
  // columns lie outside the picture, so background tiles have to be delivered as planes too.
  EngineHolder eh;
  TestNodeState src{.label = "src", .response = TestResponse::kFill,
                    .sourceViewport = {0, 0, 100, 20}};  // no pixel data: leaves the planes
  CaptureState cap{.wantWidth = 200, .wantHeight = 20};
  IPLFilter* s = qvtest::makeTestFilter(&src, 0, 0x1118);
  // Both nodes accept only 0x1118, which leaves the engine no packed mode to choose.
  IPLFilter* sink = qvtest::makeCaptureSink(&cap, 0x1118);
  const uint8_t bg[4] = {255, 255, 255, 255};
  std::memcpy(s->background, bg, 4);
  chain({s, sink});
  ASSERT_EQ(ipl_render(eh.e, sink, 6, 4, 1), QVB_OK);
  EXPECT_EQ(eh.e->workingMode, 0x1118u);
  EXPECT_EQ(cap.planarTiles, 8);  // 4 columns x 2 rows, every one planar
  // The white background has been converted to the working mode; its two low bytes, alpha and Y,
  // must both be 255.
  EXPECT_EQ(s->backgroundWorking & 0xFFu, 255u);
  EXPECT_EQ((s->backgroundWorking >> 8) & 0xFFu, 255u) << "white: Y 255";
  EXPECT_TRUE(poolEmpty(eh.e));
  qvtest::destroyNodes({s, sink});
}

}  // namespace
