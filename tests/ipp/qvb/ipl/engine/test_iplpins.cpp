// Pins and wiring: the edge cases of the wiring functions, every refusal of
// ipl_connectPins (nothing written), the link invariant and flag 0x10 after
// every step of seeded random connect and disconnect sequences, and the
// completeness checks the engine relies on before it renders.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qvb/ipl/engine/iplfilter.h"
#include "qvb/ipl/engine/iplpins.h"
#include "qvf/base/qvberror.h"

namespace {

// Nodes on the stack: a head with its defaults and a given pin count.
struct Node {
  IPLFilter f;
  explicit Node(int32_t pins = 1, int32_t kind = IPL_KIND_FILTER) {
    // The whole record is zeroed before the setup calls, so a field they leave alone reads as zero
    // and not as leftover stack bytes.
    std::memset(&f, 0, sizeof f);
    IPLFilter_Construct(&f);
    IPLFilter_PostMemberFunctionSetup(&f);
    // Pin count and kind are written after the setup calls, so the values given here win over the
    // defaults.
    f.numInputPins = pins;
    f.kind = kind;
  }
  // Lets a test write &node where an IPLFilter* is wanted. Linked nodes hold pointers into each
  // other's records, so a Node must not be copied or moved once it is connected.
  IPLFilter* operator&() { return &f; }
};

Node source() { return Node(0, IPL_KIND_SOURCE); }

// The links of one node, for "nothing written" comparisons.
struct Links {
  IPLFilter* inputs[2];
  IPLFilter* consumer;
  IplPinRequest* consumerPin;
  int32_t pinIndex;
  // Flags are part of the snapshot, so a refused call that only marks a node as changed also
  // counts as a write.
  uint32_t flags;
  bool operator==(const Links&) const = default;
};

Links linksOf(const IPLFilter* n) {
  return {{n->inputs[0], n->inputs[1]}, n->consumer, n->consumerPin, n->pinIndex, n->flags};
}

// The invariant over a set of nodes, and no cycle along consumer links.
void expectInvariant(const std::vector<IPLFilter*>& nodes) {
  for (IPLFilter* n : nodes) {
    // Goes over every slot, not just the first numInputPins, so a link stored beyond the node's
    // pin count is found too.
    for (int32_t k = 0; k < IPL_MAX_INPUT_PINS; ++k) {
      IPLFilter* p = n->inputs[k];
      if (!p) continue;
      EXPECT_LT(k, n->numInputPins);
      EXPECT_EQ(p->consumer, n);
      EXPECT_EQ(p->pinIndex, k);
      EXPECT_EQ(p->consumerPin, &n->pins[k]);
    }
    if (n->consumer) {
      // These two stop the helper because the index is used on the next line. They leave only this
      // function, not the test that called it.
      ASSERT_GE(n->pinIndex, 0);
      ASSERT_LT(n->pinIndex, IPL_MAX_INPUT_PINS);
      EXPECT_EQ(n->consumer->inputs[n->pinIndex], n);
    } else {
      EXPECT_EQ(n->pinIndex, -1);
      EXPECT_EQ(n->consumerPin, nullptr);
    }
    // A walk that never repeats makes at most nodes.size() - 1 steps, so with 4 nodes a fifth step
    // proves a loop. This holds only if the list contains every node reachable through consumer
    // links.
    size_t steps = 0;
    for (const IPLFilter* c = n->consumer; c; c = c->consumer)
      ASSERT_LE(++steps, nodes.size()) << "cycle through consumer links";
  }
}

TEST(IplPins, EdgeCasesOfWiring) {
  // First free pin of a two-pin node.
  Node c(2), p, q;
  // Pin 1 is filled before pin 0, so the free pin reported next must come from looking at the
  // slots, not from counting connections.
  EXPECT_EQ(ipl_connectPins(&p, &c, 1), QVB_OK);
  EXPECT_EQ(ipl_getFirstFreePin(&c), 0);
  EXPECT_EQ(ipl_connectPins(&q, &c, 0), QVB_OK);
  EXPECT_EQ(ipl_getFirstFreePin(&c), -1);
  EXPECT_EQ(ipl_getFilterOnPin(&c, 1), &p);
  EXPECT_EQ(ipl_getFilterOnPin(&c, 2), nullptr);
  EXPECT_EQ(ipl_getFilterOnPin(&c, -1), nullptr);
  EXPECT_TRUE(ipl_isConnectedOnPin(&p, &c, 1));
  EXPECT_FALSE(ipl_isConnectedOnPin(&p, &c, 0));
  EXPECT_EQ(ipl_getConnectionPin(&p), 1);
  EXPECT_TRUE(ipl_isConnected(&q, &c));
  EXPECT_TRUE(ipl_areConnected(&q, &c));
  EXPECT_FALSE(ipl_isConnected(&c, &q));
  Node s0 = source();
  // A node without pins gives the same -1 as a node whose pins are all taken.
  EXPECT_EQ(ipl_getFirstFreePin(&s0), -1);

  // checkGraph and isConnectedToSource on a chain source -> filter -> sink.
  Node src = source(), filter, sink(1, IPL_KIND_SINK);
  ASSERT_EQ(ipl_connectPins(&filter, &sink, 0), QVB_OK);
  EXPECT_FALSE(ipl_checkGraph(&sink));          // the filter's pin is empty
  EXPECT_FALSE(ipl_isConnectedToSource(&filter));
  EXPECT_FALSE(ipl_isConnectedToSource(&sink));
  ASSERT_EQ(ipl_connectPins(&src, &filter, 0), QVB_OK);
  EXPECT_TRUE(ipl_checkGraph(&sink));           // one-pin nodes all the way
  EXPECT_TRUE(ipl_isConnectedToSource(&sink));
  EXPECT_EQ(ipl_getFilterType(&sink), IPL_KIND_SINK);
}

TEST(IplPins, DisconnectAllFromAnyNodeOfAChain) {
  // Starting from each of the four positions in turn makes the call reach links both upstream and
  // downstream of the node it is given.
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    Node src = source(), a, b, sink(1, IPL_KIND_SINK);
    IPLFilter* chain[] = {&src, &a, &b, &sink};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipl_connectPins(chain[i], chain[i + 1], 0), QVB_OK);
    // Connecting sets the changed flag as well; clearing it here means the flag checked below can
    // only come from the disconnect.
    for (IPLFilter* n : chain) n->flags = 0;
    ipl_disconnectAllFilters(chain[start]);
    for (IPLFilter* n : chain) {
      EXPECT_EQ(n->consumer, nullptr);
      EXPECT_EQ(n->consumerPin, nullptr);
      EXPECT_EQ(n->pinIndex, -1);
      EXPECT_EQ(n->inputs[0], nullptr);
      EXPECT_EQ(n->flags, IPL_FLAG_CHANGED);
    }
  }
}

TEST(IplPins, ConnectRefusalsWriteNothing) {
  // A tree src -> a -> sink, and c -> b (two pins) -> d; two free nodes.
  Node src = source(), a, sink(1, IPL_KIND_SINK), b(2), c, d, loose(2), free0(0);
  ASSERT_EQ(ipl_connectPins(&src, &a, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(&a, &sink, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(&c, &b, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(&b, &d, 0), QVB_OK);
  const std::vector<IPLFilter*> all = {&src, &a, &sink, &b, &c, &d, &loose, &free0};

  struct Case {
    const char* what;
    IPLFilter* producer;
    IPLFilter* consumer;
    int32_t pin;
    DRESULT result;
  };
  // In the first row src already holds the only pin of a, so the lookup returns -1 and that value
  // goes straight into the call. The wrong-state rows all name a pin number that exists, and the
  // cycle rows use an empty pin and a producer without a consumer, so only the loop can cause the
  // refusal: b feeds d, and d into b would close it.
  const Case cases[] = {
      {"pin -1 of a full node", &loose, &a, ipl_getFirstFreePin(&a), QVB_E_BAD_ARG},
      {"pin numInputPins (1)", &loose, &sink, 1, QVB_E_BAD_ARG},
      {"pin numInputPins (2)", &loose, &b, 2, QVB_E_BAD_ARG},
      {"a node without pins", &loose, &free0, 0, QVB_E_BAD_ARG},
      {"null producer", nullptr, &b, 1, QVB_E_BAD_ARG},
      {"null consumer", &loose, nullptr, 0, QVB_E_BAD_ARG},
      {"occupied pin", &loose, &b, 0, QVB_E_WRONG_STATE},
      {"producer still connected", &a, &b, 1, QVB_E_WRONG_STATE},
      {"cycle: a node downstream of the consumer", &d, &b, 1, QVB_E_WRONG_STATE},
      {"cycle: a node into itself", &loose, &loose, 0, QVB_E_WRONG_STATE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<Links> before;
    // All eight nodes are recorded, not just the two named in the case, so a stray write to a
    // neighbour shows up as well.
    for (IPLFilter* n : all) before.push_back(linksOf(n));
    EXPECT_EQ(ipl_connectPins(k.producer, k.consumer, k.pin), k.result);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(linksOf(all[i]), before[i]) << i;
  }
  expectInvariant(all);
}

TEST(IplPins, DisconnectingFromTheWrongConsumerKeepsTheLink) {
  Node p, c, other;
  ASSERT_EQ(ipl_connectPins(&p, &c, 0), QVB_OK);
  ipl_disconnectPins(&p, &other);
  // A null consumer is treated like a wrong one: the link stays at both ends.
  ipl_disconnectPins(&p, nullptr);
  EXPECT_EQ(p.f.consumer, &c);
  EXPECT_EQ(c.f.inputs[0], &p);
  expectInvariant({&p, &c, &other});
  ipl_disconnectPins(&p, &c);
  EXPECT_EQ(c.f.inputs[0], nullptr);
  EXPECT_EQ(p.f.pinIndex, -1);
  expectInvariant({&p, &c, &other});
}

TEST(IplPins, DisconnectFilterCutsOnlyItsOwnLinks) {
  Node s1 = source(), s2 = source(), mix(2), sink(1, IPL_KIND_SINK), up;
  ASSERT_EQ(ipl_connectPins(&up, &s1, 0), QVB_E_BAD_ARG);  // a source has no pins
  ASSERT_EQ(ipl_connectPins(&s1, &mix, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(&s2, &mix, 1), QVB_OK);
  ASSERT_EQ(ipl_connectPins(&mix, &sink, 0), QVB_OK);
  EXPECT_TRUE(ipl_checkGraph(&sink));
  // The mixer has two inputs and one output, so this one call has to clear three links, each at
  // both of its ends.
  ipl_disconnectFilter(&mix);
  for (IPLFilter* n : {&s1.f, &s2.f, &mix.f}) EXPECT_EQ(n->consumer, nullptr);
  EXPECT_EQ(mix.f.inputs[0], nullptr);
  EXPECT_EQ(mix.f.inputs[1], nullptr);
  EXPECT_EQ(sink.f.inputs[0], nullptr);
  expectInvariant({&s1, &s2, &mix, &sink});
}

TEST(IplPins, CompletenessOfTwoPinNodes) {
  Node s1 = source(), s2 = source(), mix(2), sink(1, IPL_KIND_SINK);
  ASSERT_EQ(ipl_connectPins(&mix, &sink, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(&s1, &mix, 0), QVB_OK);
  EXPECT_FALSE(ipl_checkGraph(&sink));  // pin 1 empty: the engine would follow it
  // Differs from the completeness check above: the source on pin 0 is enough here, although pin 1
  // is still empty.
  EXPECT_TRUE(ipl_isConnectedToSource(&sink));
  ASSERT_EQ(ipl_connectPins(&s2, &mix, 1), QVB_OK);
  EXPECT_TRUE(ipl_checkGraph(&sink));
  // A pin whose node does not know this consumer is not complete, and a
  // pin count beyond the record is never complete.
  mix.f.inputs[1]->consumer = nullptr;
  EXPECT_FALSE(ipl_checkGraph(&sink));
  // The back link is restored first, so the next refusal can come only from the pin count.
  mix.f.inputs[1]->consumer = &mix;
  mix.f.numInputPins = 3;
  EXPECT_FALSE(ipl_checkGraph(&sink));
  mix.f.numInputPins = 2;
  // A kind-1 node is complete whatever its pins say.
  Node odd(1, IPL_KIND_SOURCE);
  EXPECT_TRUE(ipl_checkGraph(&odd));
  EXPECT_FALSE(ipl_checkGraph(nullptr));
}

TEST(IplPins, RandomSequencesKeepTheInvariant) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    // The generator's output is fixed by its seed, so a failing sequence can be replayed from the
    // seed in the trace.
    std::mt19937 rng(seed);
    std::vector<Node> store;
    store.reserve(9);
    const int32_t pinCounts[] = {0, 0, 1, 1, 1, 1, 2, 2, 1};
    for (int32_t n : pinCounts) store.emplace_back(n, n ? IPL_KIND_FILTER : IPL_KIND_SOURCE);
    std::vector<IPLFilter*> nodes;
    // Addresses are collected only after the vector is full, as later growth would move the
    // records and leave these pointers dangling.
    for (Node& n : store) nodes.push_back(&n.f);
    // Two picks can return the same node, so the sequences also try to connect a node to itself.
    auto pick = [&] { return nodes[rng() % nodes.size()]; };

    int connections = 0;
    for (int step = 0; step < 400; ++step) {
      for (IPLFilter* n : nodes) n->flags = 0;
      // Values 0 to 5 connect, 6 and 7 cut one link, and 8 cuts a node loose. A 9 takes the whole
      // graph apart in one draw out of four and otherwise does nothing, so links have time to
      // build up between teardowns.
      const uint32_t op = rng() % 10;
      IPLFilter* a = pick();
      IPLFilter* b = pick();
      if (op < 6) {
        // Gives -1 to 2: a draw of 0 becomes -1 and a draw of 3 becomes 2, so both ends lie
        // outside even a two-pin node.
        const int32_t pin = static_cast<int32_t>(rng() % 4) - 1;
        std::vector<Links> before;
        for (IPLFilter* n : nodes) before.push_back(linksOf(n));
        const DRESULT r = ipl_connectPins(a, b, pin);
        if (r == QVB_OK) {
          ++connections;
          EXPECT_EQ(b->inputs[pin], a);
          EXPECT_TRUE(a->flags & IPL_FLAG_CHANGED);
          EXPECT_TRUE(b->flags & IPL_FLAG_CHANGED);
        } else {
          EXPECT_TRUE(r == QVB_E_BAD_ARG || r == QVB_E_WRONG_STATE) << r;
          for (size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(linksOf(nodes[i]), before[i]);
        }
      } else if (op < 8) {
        // Uses either the node's real consumer, which may be null, or a random node that may not
        // be its consumer; the invariant must survive both.
        ipl_disconnectPins(a, rng() % 2 ? a->consumer : b);
      } else if (op < 9) {
        ipl_disconnectFilter(a);
        EXPECT_EQ(a->consumer, nullptr);
        for (IPLFilter* in : a->inputs) EXPECT_EQ(in, nullptr);
      } else if (rng() % 4 == 0) {
        ipl_disconnectAllFilters(a);
        EXPECT_TRUE(a->flags & IPL_FLAG_CHANGED);
      }
      expectInvariant(nodes);
      for (IPLFilter* n : nodes) {
        // A node that ipl_checkGraph accepts has every pin filled.
        if (ipl_checkGraph(n))
          for (int32_t k = 0; k < n->numInputPins && n->kind != IPL_KIND_SOURCE; ++k)
            EXPECT_NE(n->inputs[k], nullptr);
      }
      // Expectation failures do not stop a test by themselves; returning here ends it at the first
      // broken step, before later steps run on damaged links.
      if (::testing::Test::HasFailure()) return;
    }
    // Keeps a seed from passing just because nearly every connect was refused.
    EXPECT_GT(connections, 20);
  }
}

}  // namespace
