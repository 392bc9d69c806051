// The session-shaped tree of the graph-manager tests, built through mha
// calls: a source stream [S] appended to the main stream [B1, B2] (insert
// point B2), appended to the screen stream [A, K] whose end K is a capture
// sink. Spare filters E1..E4, S2 (a second source) and K2 (a second sink)
// wait unhosted. wiredOrder() wires the tree and walks the pins from K up.
#ifndef QV_TESTS_MHA_FIXTURE_H
#define QV_TESTS_MHA_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvb/ipl/engine/iplfbridge.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/graph/mha.h"
#include "support/alloc_sweep.h"
#include "support/ipl_test_nodes.h"

namespace qvtest {

class MhaTree : public ::testing::Test {
 public:
  static constexpr int kWidth = 40;
  static constexpr int kHeight = 24;

  void SetUp() override {
    ASSERT_EQ(mha_init(&g), QVB_OK);
    for (MhaStream** s : {&src, &main, &screen}) ASSERT_EQ(mha_createStream(g, s), QVB_OK);
    S = node("S", 0, TestResponse::kCoordinates);
    S2 = node("S2", 0, TestResponse::kFill);
    A = node("A");
    for (int i = 0; i < 4; ++i) E[i] = node(std::string("E").append(std::to_string(i + 1)));
    ASSERT_EQ(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &B1), QVB_OK);
    ASSERT_EQ(mha_createFilterDirect(g, IPLFBridge_Construct, 1, &B2), QVB_OK);
    labels[B1->ipl] = "B1";
    labels[B2->ipl] = "B2";
    wrappers.push_back(B1);
    wrappers.push_back(B2);
    K = sink("K", &capture);
    K2 = sink("K2", &capture2);
    ASSERT_EQ(mha_insertFilter(src, S, MHA_INSERT_LAST), QVB_OK);
    ASSERT_EQ(mha_insertFilter(main, B1, MHA_INSERT_LAST), QVB_OK);
    ASSERT_EQ(mha_insertFilter(main, B2, MHA_INSERT_LAST), QVB_OK);
    ASSERT_EQ(mha_setInsertPoint(main, B2), QVB_OK);
    ASSERT_EQ(mha_insertFilter(screen, A, MHA_INSERT_LAST), QVB_OK);
    ASSERT_EQ(mha_insertFilter(screen, K, MHA_INSERT_LAST), QVB_OK);
    ASSERT_EQ(mha_appendStream(src, main), QVB_OK);
    ASSERT_EQ(mha_appendStream(main, screen), QVB_OK);
  }

  void TearDown() override {
    // Streams first apart, then the filters, then the streams and the graph.
    for (MhaStream* s : {src, main, screen, extra})
      if (s && mha_streamIsConnected(s)) mha_disconnectStream(s);
    std::erase_if(wrappers, [](MhaFilter* f) { return f->host != nullptr; });
    for (MhaStream* s : {src, main, screen, extra})
      if (s) EXPECT_EQ(mha_destroyAllFilters(s), QVB_OK);
    for (MhaFilter* f : wrappers)  // the unhosted ones; destroyAllFilters took the rest
      if (!f->host) EXPECT_EQ(mha_destroyFilter(f), QVB_OK);
    for (MhaStream* s : {src, main, screen, extra}) mha_destroyStream(s);
    mha_destroy(g);
    for (IPLFilter* n : nodes) n->Destruct(n);
  }

  MhaFilter* wrapNode(IPLFilter* n, const std::string& label) {
    EXPECT_NE(n, nullptr);
    nodes.push_back(n);
    labels[n] = label;
    MhaFilter* f = nullptr;
    EXPECT_EQ(mha_createFilterFromIplfilter(n, &f), QVB_OK);
    wrappers.push_back(f);
    return f;
  }

  MhaFilter* node(const std::string& label, int pins = 1,
                  TestResponse response = TestResponse::kPassThrough) {
    states.push_back(std::make_unique<TestNodeState>());
    TestNodeState* st = states.back().get();
    st->label = label;
    st->response = response;
    st->fillWord = 0xFF123456u;
    st->sourceViewport = DTRect{0, 0, kWidth, kHeight};
    return wrapNode(makeTestFilter(st, pins, IPL_MODE_MASK_32BIT), label);
  }

  MhaFilter* sink(const std::string& label, CaptureState* cs) {
    return wrapNode(makeCaptureSink(cs), label);
  }

  // Forgets a wrapper the test destroyed itself.
  void forget(MhaFilter* f) { std::erase(wrappers, f); }

  std::string labelOf(const IPLFilter* n) const {
    auto it = labels.find(n);
    return it == labels.end() ? "?" : it->second;
  }

  // Wires the tree of `stream` and returns its nodes in data-flow order,
  // walked through pin 0 from the end node; "" and a failure on a pin 1
  // link, a disabled node reached, or an incomplete graph.
  std::string wiredOrder(MhaStream* stream, DRESULT* wire = nullptr) {
    const DRESULT r = mha_updateScales(stream);
    if (wire) *wire = r;
    if (r != QVB_OK) return std::string("wiring ").append(std::to_string(r));
    IPLFilter* root = mha_getEndFilter(stream)->ipl;
    EXPECT_EQ(ipl_checkGraph(root), 1);
    std::vector<std::string> order;
    for (IPLFilter* n = root; n; n = ipl_getFilterOnPin(n, 0)) {
      EXPECT_EQ(ipl_getFilterOnPin(n, 1), nullptr);
      auto* f = static_cast<MhaFilter*>(n->auxData);
      EXPECT_TRUE(f && mha_isEnabled(f)) << labelOf(n) << " is reachable but disabled";
      order.insert(order.begin(), labelOf(n));
    }
    std::string text;
    for (const std::string& s : order) text += (text.empty() ? "" : " ") + s;
    return text;
  }

  int undoCount() const { return MHAURGetUndoOpCount(g->undo); }

  qvtest::LeakCheck leaks;  // first member: checked after everything is gone
  MhaGraph* g = nullptr;
  MhaStream* src = nullptr;
  MhaStream* main = nullptr;
  MhaStream* screen = nullptr;
  MhaStream* extra = nullptr;  // a test's own stream, torn down with the rest
  MhaFilter *S = nullptr, *S2 = nullptr, *B1 = nullptr, *B2 = nullptr, *A = nullptr,
            *K = nullptr, *K2 = nullptr;
  MhaFilter* E[4] = {};
  CaptureState capture, capture2;
  std::vector<std::unique_ptr<TestNodeState>> states;
  std::vector<IPLFilter*> nodes;
  std::vector<MhaFilter*> wrappers;
  std::map<const IPLFilter*, std::string> labels;
};

}  // namespace qvtest

#endif
