// giflib as the independent oracle of the GIF tests, in process (on the
// host and the cross targets: tests/CMakeLists.txt links the target's own
// build of it). The whole file is read with
// DGifSlurp; every frame comes back with its rectangle as the file states it,
// its graphic control and its colour indices in display order.
#ifndef QV_TESTS_GIF_ORACLE_H
#define QV_TESTS_GIF_ORACLE_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

struct GifOracleFrame {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int localColors = 0;             // entries of the local table, 0 without one
  std::vector<std::uint8_t> localTable;  // RGB triples
  bool hasControl = false;         // a graphic control extension precedes the frame
  int disposal = 0;                // as stored (0 to 7)
  bool userInput = false;
  int delay = 0;                   // hundredths of a second
  int transparent = -1;            // -1: no transparency flag
  std::vector<std::uint8_t> indices;  // width x height, display order
};

struct GifOracle {
  std::string error;               // empty on success
  int screenWidth = 0, screenHeight = 0;
  int background = 0;
  int globalColors = 0;            // 0 without a global table
  std::vector<std::uint8_t> globalTable;
  std::vector<GifOracleFrame> frames;
};

// Decodes a whole GIF held in memory.
GifOracle oracleGifDecode(const std::vector<std::uint8_t>& gif);

}  // namespace qvtest

#endif
