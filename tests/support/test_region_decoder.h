// A scripted region decoder for tests of the decoder wrappers and of whoever
// drives region decoders (the pipeline's region-decoder source): it paints
// a known pattern, answers "direct" only for the colour modes it is told,
// prepares in a given number of steps ending with a given code, and records
// every slot call in a state record that the test owns.
//
// Pixel (x, y) of the picture reduced by f is testRegionPixel(x * f, y * f):
// four bytes in memory order {255, b1, b2, b3}, written as such into
// ARGB8888 (A R G B) and AYUV4444 (A Y U V) targets alike, so that a test can
// compute any region at any factor without a decoder.
#ifndef QV_TESTS_TEST_REGION_DECODER_H
#define QV_TESTS_TEST_REGION_DECODER_H

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvf/base/qvberror.h"

namespace qvtest {

inline std::array<std::uint8_t, 4> testRegionPixel(std::int32_t fullX, std::int32_t fullY) {
  const auto x = static_cast<std::uint32_t>(fullX), y = static_cast<std::uint32_t>(fullY);
  return {255, static_cast<std::uint8_t>(x * 3 + y), static_cast<std::uint8_t>(x + y * 5),
          static_cast<std::uint8_t>((x ^ y) + 16)};
}

struct TestRegionScript {
  std::vector<std::int32_t> directModes{argb8888, ayuv4444};
  DRESULT prepareMake = QVB_OK;      // what the prepare slot answers
  std::uint32_t prepareSteps = 2;    // steps answering -255 before the last one
  DRESULT prepareLast = QVB_DONE;    // what the last step answers
  DRESULT storedResult = QVB_OK;     // getDecodeResult's answer after preparation
  DRESULT decodeAnswer = QVB_OK;     // decodeRegion's answer (pixels painted on -255 only)
  bool requirePrepared = true;       // decodeRegion answers 8 before preparation
  bool withPrepare = true;           // false: the table has no prepare slot
  bool withGetDecodeResult = true;
};

struct TestRegionState {
  TestRegionScript script;
  std::uint32_t prepareCalls = 0, stepCalls = 0, decodeCalls = 0, destroyCalls = 0,
                iteratorsAlive = 0;
  bool prepared = false;
  std::vector<std::int32_t> modesDecoded;  // the target mode of every decodeRegion call
  std::vector<const DTBitmap*> bitmapsDecoded;
};

namespace testregion {

struct Private {
  TestRegionState* state;
};

inline TestRegionState* stateOf(DTRegionDecoder* d) { return static_cast<Private*>(dtregiondec_context(d))->state; }

inline DRESULT step(void* data) {
  auto* s = static_cast<TestRegionState*>(data);
  ++s->stepCalls;
  if (s->stepCalls <= s->script.prepareSteps) return QVB_OK;
  if (s->script.prepareLast == QVB_DONE) s->prepared = true;
  return s->script.prepareLast;
}

inline void iteratorGone(void* data) { --static_cast<TestRegionState*>(data)->iteratorsAlive; }

inline void destroy(DTRegionDecoder* d) { ++stateOf(d)->destroyCalls; }

inline DRESULT prepare(DTRegionDecoder* d, DTIterator** iteratorOut) {
  TestRegionState* s = stateOf(d);
  ++s->prepareCalls;
  s->stepCalls = 0;
  const DRESULT r = qvbiterator_create(iteratorOut, step, nullptr, nullptr, nullptr, iteratorGone, s);
  if (r != QVB_OK) return r;
  ++s->iteratorsAlive;
  return s->script.prepareMake;
}

inline DRESULT decodeRegion(DTRegionDecoder* d, const DTRect* rect, std::int32_t f, DTBitmap* bitmap) {
  TestRegionState* s = stateOf(d);
  ++s->decodeCalls;
  s->modesDecoded.push_back(bitmap->mode);
  s->bitmapsDecoded.push_back(bitmap);
  if (s->script.requirePrepared && !s->prepared) return QVB_E_WRONG_STATE;
  if (s->script.decodeAnswer != QVB_OK) return s->script.decodeAnswer;
  for (std::int32_t y = 0; y < rect->height; ++y) {
    std::uint8_t* row = bitmap->plane[0].data + static_cast<std::size_t>(y) * bitmap->plane[0].stride;
    for (std::int32_t x = 0; x < rect->width; ++x) {
      const auto px = testRegionPixel((rect->x + x) * f, (rect->y + y) * f);
      std::memcpy(row + static_cast<std::size_t>(x) * 4, px.data(), 4);
    }
  }
  return QVB_OK;
}

inline DRESULT decodeResult(DTRegionDecoder* d) {
  TestRegionState* s = stateOf(d);
  return s->prepared ? s->script.storedResult : QVB_OK;
}

inline std::int32_t canDirect(DTRegionDecoder* d, std::int32_t mode) {
  for (std::int32_t m : stateOf(d)->script.directModes)
    if (m == mode) return 1;
  return 0;
}

}  // namespace testregion

// A region decoder of a width x height picture over `state`, which must
// outlive it. The table follows the script's withPrepare and
// withGetDecodeResult.
inline DRESULT createTestRegionDecoder(TestRegionState& state, std::int32_t width, std::int32_t height,
                                       DTRegionDecoder** out) {
  const DTRegionDecoderOps ops = {
      testregion::destroy,
      state.script.withPrepare ? testregion::prepare : nullptr,
      testregion::decodeRegion,
      state.script.withGetDecodeResult ? testregion::decodeResult : nullptr,
      testregion::canDirect,
  };
  const DRESULT r = dtregiondec_create(&ops, width, height, sizeof(testregion::Private), out);
  if (r == QVB_OK) static_cast<testregion::Private*>(dtregiondec_context(*out))->state = &state;
  return r;
}

// The pattern that a w x h region at (x, y), factor f, decodes to, as
// tightly packed 4-byte pixels.
inline std::vector<std::uint8_t> testRegionExpected(const DTRect& rect, std::int32_t f) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(rect.width) * rect.height * 4);
  for (std::int32_t y = 0; y < rect.height; ++y)
    for (std::int32_t x = 0; x < rect.width; ++x) {
      const auto px = testRegionPixel((rect.x + x) * f, (rect.y + y) * f);
      out.insert(out.end(), px.begin(), px.end());
    }
  return out;
}

}  // namespace qvtest

#endif
