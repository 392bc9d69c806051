// Shared pieces of the sequential decoder tests: a capturing scanline
// processor that assembles the delivered planes into whole-picture planes,
// decode drivers (buffer stream, chunk stream fed in pieces), and a small
// libjpeg encoder with explicit sampling, colour space and restarts.
#ifndef QV_TESTS_SEQDEC_TEST_UTIL_H
#define QV_TESTS_SEQDEC_TEST_UTIL_H

#include <cstdint>
#include <vector>

#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"

namespace seqdectest {

struct Capture {
  uint32_t scale = 1;          // answered by start
  DRESULT startResult = QVB_OK;
  uint32_t width = 0, height = 0, maxScale = 0, sampling = 0;
  int finishCalls = 0;
  int startCalls = 0;
  std::vector<int32_t> rowPositions;
  std::vector<int32_t> groupHeights;
  uint32_t components = 0;
  uint32_t planeW[4] = {0, 0, 0, 0}, planeH[4] = {0, 0, 0, 0};
  std::vector<uint8_t> planes[4];
  int32_t mode = 0;
};

// A processor over the capture (not owned: destroy does nothing to it).
QvbScanProc* makeCaptureProc(Capture* cap);

struct Decoded {
  DRESULT result = QVB_OK;
  uint32_t status = 0;
  uint32_t calls = 0;
  Capture cap;
};

// Whole data through a buffer stream; the context parses its own header.
Decoded decodeBuffer(const std::vector<uint8_t>& jpeg, uint32_t scale);
// Header parsed first, entropy data through a chunk stream fed pieceSize
// bytes at a time (0: whole).
Decoded decodeChunks(const std::vector<uint8_t>& jpeg, uint32_t scale, uint32_t pieceSize);

struct EncodeSpec {
  int width = 16, height = 16;
  int inComponents = 3;  // 1 grey, 3 RGB, 4 CMYK
  int jpegSpace = 3;     // J_COLOR_SPACE value
  int h[4] = {1, 1, 1, 1}, v[4] = {1, 1, 1, 1};
  int quality = 90;
  int restartInterval = 0;
  int restartRows = 0;
};
std::vector<uint8_t> encode(const std::vector<uint8_t>& pixels, const EncodeSpec& spec);
// A smooth pseudo-random picture of n components.
std::vector<uint8_t> testPicture(int width, int height, int components, uint32_t seed);
// Flat 16x16 tiles of pseudo-random colours (DC-only blocks).
std::vector<uint8_t> tilePicture(int width, int height, int components, uint32_t seed);

}  // namespace seqdectest

#endif
