// The Graphviz dump: the golden text of a sink fed by one filter, byte for
// byte; and Graphviz's own parser (`dot -Tsvg`, the graphviz package) reads
// the dump of every test graph: the session tree, a name with quotes, a
// backslash, a newline and a control byte, and a 30-node chain whose ids
// run past 'z'.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "mha_fixture.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

std::string dumpOf(IPLFilter* root, const std::string& name) {
  const std::string path = qvtest::scratchPath("mha_" + name + ".dot");  // this process only
  std::remove(path.c_str());
  mhaGenerateDotGraph(root, path.c_str());
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// dot parses the text (read from stdin) and writes SVG.
void expectDotParses(const std::string& text) {
  auto r = qvtest::runProgram({"dot", "-Tsvg"}, std::vector<uint8_t>(text.begin(), text.end()));
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0) << r.err << "\n" << text;
  // Layout warnings (a label wider than the fixed box) are fine; errors not.
  EXPECT_EQ(r.err.find("rror"), std::string::npos) << r.err << text;
  const std::string svg(r.out.begin(), r.out.end());
  EXPECT_NE(svg.find("<svg"), std::string::npos);
}

constexpr const char* kHeader =
    "digraph qipla_graph {\n"
    "\n"
    "\tordering=in;\n"
    "\tnode [shape = \"box\" color=\"black\" width=\"1.0\" height=\"0.2\" fixedsize=\"true\" "
    "fontsize=\"7\" fontname=\"Verdana\" fontcolor=\"black\"];\n"
    "\tedge [dir=\"none\" arrowsize=\"0.5\" weight=\"1\" fontsize=\"6\" fontname=\"Verdana\"];\n"
    "\n";

TEST(MhaDot, GoldenSinkFedByOneFilter) {
  qvtest::LeakCheck leaks;
  qvtest::TestNodeState st{};
  qvtest::CaptureState cs;
  IPLFilter* b = qvtest::makeTestFilter(&st);
  IPLFilter* a = qvtest::makeCaptureSink(&cs);
  ASSERT_EQ(ipl_connectPins(b, a, 0), QVB_OK);
  const std::string text = dumpOf(a, "golden");
  qvtest::destroyNodes({a, b});
  EXPECT_EQ(text, std::string(kHeader) +
                      "a [label=\"Test capture sink\"];\n"
                      "b [label=\"Test filter\"];\n"
                      "b -> a [headlabel=\"0\"];\n"
                      "\n"
                      "}\n");
  QV_REQUIRE_PROGRAM("dot");
  expectDotParses(text);
}

TEST(MhaDot, UnwritablePathWritesNothing) {
  qvtest::TestNodeState st{};
  IPLFilter* n = qvtest::makeTestFilter(&st);
  mhaGenerateDotGraph(n, "/nonexistent-dir/x.dot");  // nothing to see, nothing to crash
  mhaGenerateDotGraph(n, nullptr);
  qvtest::destroyNodes({n});
}

using qvtest::MhaTree;

TEST_F(MhaTree, DumpOfTheSessionTreeParses) {
  ASSERT_EQ(mha_insertFilter(main, E[0], 1), QVB_OK);
  ASSERT_EQ(mha_updateScales(screen), QVB_OK);
  ASSERT_EQ(mha_removeFilter(screen, A), QVB_E_WRONG_STATE);  // A is a connection point
  const std::string text = dumpOf(K->ipl, "session");
  EXPECT_NE(text.find("a [label=\"Test capture sink\"];\n"), std::string::npos);
  // Pre-order ids: K a, A b, B2 c, E1 d, B1 e, S f.
  EXPECT_NE(text.find("e [label=\"Bridge\"];\nf [label=\"Test filter\"];\n"), std::string::npos);
  EXPECT_NE(text.find("f -> e [headlabel=\"0\"];\n"), std::string::npos);
  // Two pins: pin 0's subtree first, then pin 1's, with matching ids.
  qvtest::TestNodeState two{}, side{};
  IPLFilter* merge = qvtest::makeTestFilter(&two, 2);
  IPLFilter* up = qvtest::makeTestFilter(&side, 1);
  IPLFilter* s0 = qvtest::makeTestFilter(&side, 0);
  IPLFilter* s1 = qvtest::makeTestFilter(&side, 0);
  s1->name = "second";
  ASSERT_EQ(ipl_connectPins(up, merge, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(s0, up, 0), QVB_OK);
  ASSERT_EQ(ipl_connectPins(s1, merge, 1), QVB_OK);
  const std::string pins = dumpOf(merge, "pins");
  qvtest::destroyNodes({merge, up, s0, s1});
  EXPECT_NE(pins.find("d [label=\"second\"];\n"), std::string::npos) << pins;
  EXPECT_NE(pins.find("b -> a [headlabel=\"0\"];\nc -> b [headlabel=\"0\"];\n"
                      "d -> a [headlabel=\"1\"];\n"),
            std::string::npos)
      << pins;
  QV_REQUIRE_PROGRAM("dot");
  expectDotParses(pins);
  QV_REQUIRE_PROGRAM("dot");
  expectDotParses(text);
}

TEST(MhaDot, EscapedNamesAndLongIdsParse) {
  qvtest::LeakCheck leaks;
  constexpr int kNodes = 30;
  qvtest::TestNodeState st{};
  qvtest::CaptureState cs;
  std::vector<IPLFilter*> chain{qvtest::makeCaptureSink(&cs)};
  for (int i = 1; i < kNodes; ++i) {
    chain.push_back(qvtest::makeTestFilter(&st));
    ASSERT_EQ(ipl_connectPins(chain[i], chain[i - 1], 0), QVB_OK);
  }
  chain[1]->name = "say \"hi\"\nback\\slash\x01 end";
  const std::string text = dumpOf(chain[0], "escaped");
  for (IPLFilter* n : chain) n->Destruct(n);
  EXPECT_NE(text.find("b [label=\"say \\\"hi\\\"\\nback\\\\slash? end\"];\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("z [label="), std::string::npos);
  EXPECT_NE(text.find("n26 [label="), std::string::npos);
  EXPECT_NE(text.find("n29 -> n28 [headlabel=\"0\"];\n"), std::string::npos);
  EXPECT_NE(text.find("n26 -> z [headlabel=\"0\"];\n"), std::string::npos);
  for (char c : text) EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F)) << int(c);
  QV_REQUIRE_PROGRAM("dot");
  expectDotParses(text);
}

}  // namespace
