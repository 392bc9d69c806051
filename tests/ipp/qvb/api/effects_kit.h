// Test kit of the effect tests: a structured JPEG picture made with the
// oracle encoder, a session over it, the state of a session's main stream
// and undo history, a source-size raw render, and ImageMagick applied to
// libjpeg-turbo's decode as the reference.
#ifndef QV_TESTS_API_EFFECTS_KIT_H
#define QV_TESTS_API_EFFECTS_KIT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/api/xmif.h"
#include "tests/ipp/qvb/api/render_kit.h"
#include "tests/support/jpeg_oracle.h"
#include "tests/support/program_runner.h"

namespace qvtest {

using Bytes = std::vector<std::uint8_t>;

// Smooth ramps with a ripple, so that every placement error shows.
inline Bytes effectPattern(int w, int h) { return rampPattern(w, h, 0.05, 0.07); }

// A JPEG (4:2:0, quality 92) of the pattern, with a buffer over it.
struct EffectPicture {
  int width, height;
  Bytes jpeg;
  DTBuffer buffer{};
  EffectPicture(int w, int h) : width(w), height(h), jpeg(oracleEncode(effectPattern(w, h), w, h, 3, 92)) {
    buffer = DTBuffer{std::uint32_t(jpeg.size()), jpeg.data()};
  }
};

struct EffectSession {
  DTSession* s = nullptr;
  explicit EffectSession(DTBuffer* b) {
    EXPECT_EQ(duvo_newSessionWithBuffer(b, DTIMAGEFORMAT_JPEG, &s), QVB_OK);
  }
  ~EffectSession() { duvo_destroySession(s); }
  EffectSession(const EffectSession&) = delete;
  EffectSession& operator=(const EffectSession&) = delete;
};

// The type ids of the main stream's filters in order, bridges included.
inline std::vector<std::uint32_t> mainStreamTypes(DTSession* s) {
  std::vector<std::uint32_t> types;
  for (MhaFilter* f = mha_getStartFilter(s->mainStream); f; f = mha_getNextFilter(f)) types.push_back(mha_getTypeID(f));
  return types;
}

// What an application that failed must leave as it was.
struct SessionState {
  std::vector<MhaFilter*> filters;
  std::int32_t undoOps = 0;
  std::int32_t analysisEntries = 0;
  std::int32_t canUndo = 0;
  bool effectRegistered = false;
  std::uint32_t flags = 0;
  bool operator==(const SessionState&) const = default;
};

inline SessionState stateOf(DTSession* s) {
  SessionState st;
  for (MhaFilter* f = mha_getStartFilter(s->mainStream); f; f = mha_getNextFilter(f)) st.filters.push_back(f);
  st.undoOps = MHAURGetUndoOpCount(s->graph->undo);
  st.analysisEntries = util_stackSize(s->analysisCallbacks);
  duvo_canUndo(s, &st.canUndo);
  st.effectRegistered = xmif_getCurrentEffect(s) != nullptr;
  st.flags = s->flags & ~DTSESSION_CHANGED;
  return st;
}

// The current image at its own size, RGB; empty on failure.
inline Bytes renderCurrent(DTSession* s, int* w = nullptr, int* h = nullptr) {
  DTSize size{};
  if (duvo_getCurrentImageSize(s, &size) != QVB_OK) return {};
  if (w) *w = size.width;
  if (h) *h = size.height;
  const RawRender r = renderRaw(s, size.width, size.height, 0x4, 1);
  return r.result == QVB_OK ? rgbOf(r, size.width, size.height, 0x4) : Bytes{};
}

inline Bytes ppmOf(const Bytes& rgb, int w, int h) {
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), rgb.begin(), rgb.end());
  return out;
}

// convert ppm:- <operations> +repage rgb:-; empty when it fails.
inline Bytes magick(const Bytes& rgb, int w, int h, const std::vector<std::string>& operations) {
  std::vector<std::string> argv = {"convert", "ppm:-"};
  argv.insert(argv.end(), operations.begin(), operations.end());
  argv.insert(argv.end(), {"+repage", "-depth", "8", "rgb:-"});
  const ProgramResult r = runProgram(argv, ppmOf(rgb, w, h));
  return r.exitCode == 0 ? r.out : Bytes{};
}

}  // namespace qvtest

#endif
