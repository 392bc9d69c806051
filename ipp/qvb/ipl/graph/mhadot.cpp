// The Graphviz dump of a render graph: a debug facility that nothing in the
// library calls. It writes only the path its caller names.
//
// Two passes walk the pin links in the same pre-order (a node, then the
// subtree on pin 0, then the one on pin 1), so a counter started at the root
// in each pass gives the ids of the node lines and the link lines alike.
// Ids are 'a' to 'z' for the first 26 nodes, then "n26", "n27", ...; names
// are escaped so that a quote, a backslash or a control byte in a node's
// name cannot break the text.
#include <cstdio>
#include <cstring>

#include "qvb/ipl/engine/iplpins.h"
#include "qvb/ipl/graph/mha.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kLetterIds = 26;

void put(oslfile* f, const char* text) { oslfile_write(f, text, uint32_t(std::strlen(text))); }

void putId(oslfile* f, uint32_t index) {
  char id[16];
  if (index < kLetterIds) {
    id[0] = char('a' + index);
    id[1] = '\0';
  } else {
    std::snprintf(id, sizeof id, "n%u", unsigned(index));
  }
  put(f, id);
}

void putEscaped(oslfile* f, const char* name) {
  for (const char* p = name ? name : ""; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      const char pair[2] = {'\\', char(c)};
      oslfile_write(f, pair, 2);
    } else if (c == '\n') {
      put(f, "\\n");
    } else if (c < 0x20 || c == 0x7F) {
      put(f, "?");
    } else {
      oslfile_write(f, p, 1);
    }
  }
}

}  // namespace

void mhaScanFilter(IPLFilter* node, oslfile* file, uint32_t* counter) {
  putId(file, (*counter)++);
  put(file, " [label=\"");
  putEscaped(file, node->name);
  put(file, "\"];\n");
  IPLFilter* in0 = ipl_getFilterOnPin(node, 0);
  if (!in0) return;
  mhaScanFilter(in0, file, counter);
  if (IPLFilter* in1 = ipl_getFilterOnPin(node, 1)) mhaScanFilter(in1, file, counter);
}

void mhaScanConnection(IPLFilter* node, oslfile* file, uint32_t* counter) {
  const uint32_t own = *counter;
  for (int32_t pin = 0; pin < IPL_MAX_INPUT_PINS; ++pin) {
    IPLFilter* in = ipl_getFilterOnPin(node, pin);
    if (!in) break;
    putId(file, ++*counter);
    put(file, " -> ");
    putId(file, own);
    put(file, pin == 0 ? " [headlabel=\"0\"];\n" : " [headlabel=\"1\"];\n");
    mhaScanConnection(in, file, counter);
  }
}

void mhaGenerateDotGraph(IPLFilter* root, const char* path) {
  if (!root || !path) return;
  oslfile* f = nullptr;
  if (oslfile_open(path, OSLFILE_WRITE | OSLFILE_TEXT, &f) != QVB_OK || !f) return;
  put(f,
      "digraph qipla_graph {\n"
      "\n"
      "\tordering=in;\n"
      "\tnode [shape = \"box\" color=\"black\" width=\"1.0\" height=\"0.2\" fixedsize=\"true\" "
      "fontsize=\"7\" fontname=\"Verdana\" fontcolor=\"black\"];\n"
      "\tedge [dir=\"none\" arrowsize=\"0.5\" weight=\"1\" fontsize=\"6\" fontname=\"Verdana\"];\n"
      "\n");
  uint32_t counter = 0;
  mhaScanFilter(root, f, &counter);
  counter = 0;
  mhaScanConnection(root, f, &counter);
  put(f, "\n}\n");
  oslfile_close(f);
}
