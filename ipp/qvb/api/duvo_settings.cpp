/* Colour-mode checks, session settings and queries, and the tuning hooks.
 *
 * Two rules run through every call here. While a render is in progress
 * (flag 0x20), a call that would push parameters into a node or change a
 * decoder setting answers 8 and changes nothing, while a setting that is
 * only read at the next render is stored and marks the session changed.
 * Sizes are read without running the engine's scaling passes on the source,
 * which would disturb a render in progress. */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "qvb/api/duvo_screen_internal.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"

namespace qv::api {

namespace {

// Sorted, so that a lookup is a binary search.
constexpr int32_t kInputModes[] = {
    0x4,    0x8,    0x9,    0x10,   0x20,   0x21,   0x23,   0x40,   0x80,   0x100,  0x200,
    0x400,  0x800,  0x1000, 0x1003, 0x1004, 0x1006, 0x1100, 0x1110, 0x1112, 0x1118, 0x1119,
    0x111A, 0x111B, 0x111C, 0x111D, 0x111E, 0x111F, 0x1180, 0x1400, 0x1800, 0x2008, 0x2009,
    0x2010, 0x2020, 0x2040, 0x2060};

// Output-only modes are 0x22, 0x24, 0x1111 and 0x1401, input-only ones 0x9, 0x1003, 0x1006, 0x1119
// and 0x111B, so one list can't stand in for the other.
constexpr int32_t kOutputModes[] = {
    0x4,    0x8,    0x10,   0x20,   0x21,   0x22,   0x23,   0x24,   0x40,   0x80,   0x100,
    0x200,  0x400,  0x800,  0x1000, 0x1004, 0x1100, 0x1110, 0x1111, 0x1112, 0x1118, 0x111A,
    0x111C, 0x111D, 0x111E, 0x111F, 0x1180, 0x1400, 0x1401, 0x1800, 0x2008, 0x2009, 0x2010,
    0x2020, 0x2040, 0x2060};

// Asks for strictly ascending order, so a duplicate fails as well as a misplaced entry.
template <size_t N>
constexpr bool sorted(const int32_t (&list)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (list[i - 1] >= list[i]) return false;
  return true;
}
// A mode inserted out of order stops the build here; at run time the binary search could miss
// listed modes without any error.
static_assert(sorted(kInputModes) && sorted(kOutputModes), "mode lists are searched");

template <size_t N>
int32_t listed(const int32_t (&list)[N], int32_t mode) {
  return std::binary_search(std::begin(list), std::end(list), mode) ? 1 : 0;
}

constexpr int32_t kMinLog2Block = 3;
constexpr int32_t kMaxLog2Block = 10;
constexpr int32_t kMaxRenderQualityLevel = 2;
// Tolerance passed to qvbmath_fEquals along with the bit patterns of the two floats.
constexpr uint32_t kQualityUlps = 80;

// Copies the bytes, since reading a float through an integer pointer would break the aliasing
// rules.
uint32_t floatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The smallest render tile (log2 width, log2 height) of a sampling's MCU,
// and the tile it falls back to.
struct TileRule {
  uint32_t sampling;
  int32_t minLog2Width;
  int32_t log2Height;
  int32_t fallbackWidth;
  int32_t fallbackHeight;
};
// Sizes are log2: 0x221111 needs height 4 and width of at least 4 (16 x 16 pixels) and otherwise
// falls back to 7, 4, which is 128 x 16. The other rows fall back to 256 x 8.
constexpr TileRule kTileRules[] = {
    {0x110000, 3, 3, 8, 3},
    {0x111111, 3, 3, 8, 3},
    {0x211111, 4, 3, 8, 3},
    {0x221111, 4, 4, 7, 4},
};

}  // namespace

int32_t isValidInputColorMode(int32_t mode) { return listed(kInputModes, mode); }
int32_t isValidOutputColorMode(int32_t mode) { return listed(kOutputModes, mode); }
int32_t isValidOutputOption(int32_t option) { return option == 0 || option == 1 ? 1 : 0; }

}  // namespace qv::api

using namespace qv::api;

extern "C" {

// Splits the colour from the top byte down: 0x80FF0010 is stored as A 0x80, R 0xFF, G 0x00, B
// 0x10. Only the record is written, so no busy check is made.
DRESULT duvo_setBackgroundColor(DTSession* s, uint32_t argb) {
  if (!s) return QVB_E_BAD_ARG;
  s->background[0] = static_cast<uint8_t>(argb >> 24);
  s->background[1] = static_cast<uint8_t>(argb >> 16);
  s->background[2] = static_cast<uint8_t>(argb >> 8);
  s->background[3] = static_cast<uint8_t>(argb);
  _onSessionChanged(s);
  return QVB_OK;
}

// Takes a fraction and stores whole percent, cut off rather than rounded: 0.5 gives 50. NaN and
// infinities are refused first, because converting them to an integer is undefined.
DRESULT duvo_setJpegQuality(DTSession* s, float quality) {
  if (!s || !std::isfinite(quality)) return QVB_E_BAD_ARG;
  const bool isZero = qvbmath_fEquals(floatBits(quality), floatBits(0.0f), kQualityUlps) != 0;
  const bool isOne = qvbmath_fEquals(floatBits(quality), floatBits(1.0f), kQualityUlps) != 0;
  // The tolerance works in opposite directions at the two ends: a value that counts as zero is
  // refused even when slightly positive, while one slightly above 1.0 is accepted.
  if (quality < 0.0f || isZero || (quality > 1.0f && !isOne)) return QVB_E_BAD_ARG;
  // A value a little above 1.0 that counts as 1.0 still stores 100.
  const int32_t q = static_cast<int32_t>(std::trunc(quality * 100.0f));
  s->encoderSettings.quality = q > 100 ? 100 : q;
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT duvo_blendBackgroundColor(DTSession* s, int32_t on) {
  if (!s) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  // All flags are saved because the flag has to change before the source is updated:
  // baseapiUpdateSourceFilterParams reads the blending mode from it. When the source refuses, the
  // saved word puts flag and source back in step.
  const uint32_t before = s->flags;
  if (on == 0) _setSessionFlag(s, DTSESSION_NO_BLENDING);
  else _clearSessionFlag(s, DTSESSION_NO_BLENDING);
  const DRESULT r = baseapiUpdateSourceFilterParams(s);
  if (r != QVB_OK) {
    s->flags = before;
    return r;
  }
  return QVB_OK;
}

DRESULT duvo_getSourceRenderResult(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  return s->sourceRenderResult;
}

DRESULT duvo_getCurrentImageSize(DTSession* s, DTSize* out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  if (!s->renderStream || !s->mainStream) return QVB_E_NOT_READY;
  // The viewport read below depends on the scales of the render stream, so they are brought up to
  // date first. This pass is why the call is refused during a render.
  const DRESULT r = mha_updateScales(s->renderStream);
  if (r != QVB_OK) return r;
  MhaFilter* end = mha_getEndFilter(s->mainStream);
  if (!end) return QVB_E_NOT_READY;
  DTRect viewport{};
  const DRESULT v = mha_getViewport(end, &viewport);
  if (v != QVB_OK) return v;
  *out = DTSize{viewport.width, viewport.height};
  return QVB_OK;
}

// Has no busy check and so answers during a render too; without a source configuration it answers
// not ready.
DRESULT duvo_getSourceImageSize(DTSession* s, DTSize* out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  if (!s->sourceConfig) return QVB_E_NOT_READY;
  // The source node's viewport is set by its SetParams; no scaling pass runs.
  MhaFilter* end = mha_getEndFilter(s->sourceConfig->firstStream);
  if (!end) return QVB_E_NOT_READY;
  DTRect viewport{};
  const DRESULT r = mha_getViewport(end, &viewport);
  if (r != QVB_OK) return r;
  *out = DTSize{viewport.width, viewport.height};
  return QVB_OK;
}

// Both events put analysis callbacks back, drop the current DSO state and then mark the session
// changed. If the DSO call fails, its error is returned and the session is not marked, although
// the callbacks are already back.
DRESULT duvo_signalSessionEvent(DTSession* s, int32_t event) {
  if (!s) return QVB_E_BAD_ARG;
  if (event == DUVO_EVENT_IMAGE_CHANGED) {
    baseapiRestoreAnalyzeCallback(s->analysisCallbacks);
    const DRESULT r = dsoInvalidateCurrentSync(s);
    if (r != QVB_OK) return r;
    _onSessionChanged(s);
    return QVB_OK;
  }
  if (event == DUVO_EVENT_LAST_EFFECT_CHANGED) {
    // Only the newest entry is looked at; an empty stack or a node without the reanalyse flag
    // leaves the callbacks as they are, and the rest of the event still runs.
    auto* last = static_cast<DTSessionAnalysisEntry*>(util_stackPeek(s->analysisCallbacks));
    if (last && last->node && (last->node->flags & kNodeReanalyseFlag)) last->node->OnAnalyze = last->callback;
    const DRESULT r = dsoInvalidateCurrentSync(s);
    if (r != QVB_OK) return r;
    _onSessionChanged(s);
    auto* screen = static_cast<DTScreen*>(s->currentScreen);
    // Without a current screen there is no pan cache to drop, and the event has succeeded.
    return screen ? screenInvalidatePanCache(screen) : QVB_OK;
  }
  return QVB_E_BAD_ARG;
}

// Setting the mode already in use still marks the session changed, unlike the render quality and
// block size setters.
DRESULT duvo_uthSetSamplingMode(DTSession* s, int32_t mode) {
  if (!s || (mode != IPLFADJUST_METHOD_AVERAGE4 && mode != IPLFADJUST_METHOD_BILINEAR))
    return QVB_E_BAD_ARG;
  s->samplingMode = mode;
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT duvo_uthSetPrefetchFlag(DTSession* s, int32_t on) {
  if (!s) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  void* record = nullptr;
  // A source that doesn't offer the prefetch settings interface gives a wrong-state error, not a
  // bad argument.
  if (dtsessionsource_interfaceContext(s->source, DTDECODERSETTINGS_PREFETCH_IID, &record) != QVB_OK ||
      !record)
    return QVB_E_WRONG_STATE;
  const DRESULT r =
      dtdecodersettingsprefetch_enable(static_cast<const DTDecoderSettingsPrefetch*>(record), on);
  if (r == QVB_OK) _onSessionChanged(s);
  return r;
}

DRESULT duvo_uthSetRenderQuality(DTSession* s, int32_t level) {
  if (!s || level < 0 || level > kMaxRenderQualityLevel) return QVB_E_BAD_ARG;
  // Levels 0 to 2 are stored as 1 to 3, so the 0 of a zeroed record differs from every level and
  // the first call always takes effect. Repeating a level doesn't mark the session changed.
  if (s->renderQuality == level + 1) return QVB_OK;
  s->renderQuality = level + 1;
  _onSessionChanged(s);
  return QVB_OK;
}

// Both sides are log2 values from 3 to 10, that is 8 to 1024 pixels. An unchanged pair is accepted
// without marking the session changed.
DRESULT duvo_uthSetRenderBlockSize(DTSession* s, int32_t log2Width, int32_t log2Height) {
  if (!s || log2Width < kMinLog2Block || log2Width > kMaxLog2Block || log2Height < kMinLog2Block ||
      log2Height > kMaxLog2Block)
    return QVB_E_BAD_ARG;
  if (s->log2BlockWidth == log2Width && s->log2BlockHeight == log2Height) return QVB_OK;
  s->log2BlockWidth = log2Width;
  s->log2BlockHeight = log2Height;
  _onSessionChanged(s);
  return QVB_OK;
}

// Stores the chroma sampling and makes the render tile fit it. A sampling without a rule is
// refused before anything is stored.
DRESULT duvo_uthSetJpegColorspacing(DTSession* s, uint32_t sampling) {
  if (!s) return QVB_E_BAD_ARG;
  const TileRule* rule = nullptr;
  for (const TileRule& t : kTileRules)
    if (t.sampling == sampling) rule = &t;
  if (!rule) return QVB_E_BAD_ARG;
  if (s->encoderSettings.colorSpacing != sampling) {
    s->encoderSettings.colorSpacing = sampling;
    _onSessionChanged(s);
  }
  // The tile is kept when its height matches exactly and it is wide enough. With 0x211111 a tile
  // of 5, 3 stays, while 3, 3 is too narrow and becomes 8, 3; with 0x221111 a tile of 8, 3 has the
  // wrong height and becomes 7, 4.
  if (s->log2BlockHeight == rule->log2Height && s->log2BlockWidth >= rule->minLog2Width)
    return duvo_uthSetRenderBlockSize(s, s->log2BlockWidth, s->log2BlockHeight);
  return duvo_uthSetRenderBlockSize(s, rule->fallbackWidth, rule->fallbackHeight);
}

DRESULT duvo_uthSetLojpegCacheSize(DTSession* s, uint32_t size) {
  if (!s) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  DTSessionSourceLojpeg* source = baseapi_getLojpegSource(s);
  // A session on any other kind of source has no such cache and answers wrong state.
  if (!source) return QVB_E_WRONG_STATE;
  const DRESULT r = dtsessionsourcelojpeg_setCacheSize(source, size);
  if (r == QVB_OK) _onSessionChanged(s);
  return r;
}

// One number drives two settings. Mode 0 turns the preview off and 1 to 3 turn it on; the main
// decoder gets 0 for modes 0 and 1, then 1 for mode 2 and 2 for mode 3.
DRESULT duvo_uthSetJpegDecodeMode(DTSession* s, int32_t mode) {
  if (!s || mode < 0 || mode > 3) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  DTSessionSourceLojpeg* source = baseapi_getLojpegSource(s);
  if (!source) return QVB_E_WRONG_STATE;
  const DTKivoHandover* kivo = dtsessionsourcelojpeg_getInternalKivoHandle(source);
  const bool wantPreview = mode != 0;
  // The source is switched only when a preview decoder exists and its use really changes. The
  // session flag follows after success, so it never claims a switch that failed.
  if (kivo->previewDecoder && (kivo->usePreview != 0) != wantPreview) {
    const DRESULT r = dtsessionsourcelojpeg_setUseThumbnail(source, wantPreview ? 1 : 0);
    if (r != QVB_OK) return r;
    if (wantPreview) _setSessionFlag(s, DTSESSION_KIVO_PREVIEW);
    else _clearSessionFlag(s, DTSESSION_KIVO_PREVIEW);
  }
  LojpegDecoder* main = nullptr;
  dtsessionsourcelojpeg_getMainDecoder(source, &main);
  lojpeg_setDecodeMode(main, mode <= 1 ? 0u : static_cast<uint32_t>(mode - 1));
  // The pan cache belongs to the current screen: none yet.
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT duvo_uthSetKivoDecodeMode(DTSession* s, int32_t mode) {
  if (!s) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  DTSessionSourceLojpeg* source = baseapi_getLojpegSource(s);
  const DTKivoHandover* kivo = source ? dtsessionsourcelojpeg_getInternalKivoHandle(source) : nullptr;
  // Without a preview decoder there is nothing to set and the call succeeds. This comes before the
  // range check, so even an out-of-range mode is accepted here.
  if (!kivo || !kivo->previewDecoder) return QVB_OK;
  if (mode < 0 || mode > 3) return QVB_E_BAD_ARG;
  // Modes 0 and 1 give subsampling 0 and decode mode 0, mode 2 gives 1 and 1, mode 3 gives 1 and
  // 2. Subsampling is set first because it can fail, and then the decode mode stays untouched.
  const uint32_t subsampling = mode <= 1 ? 0u : 1u;
  const uint32_t decodeMode = mode <= 1 ? 0u : static_cast<uint32_t>(mode - 1);
  const DRESULT r = lojpeg_setSubsamplingMode(kivo->previewDecoder, subsampling);
  if (r != QVB_OK) return r;
  lojpeg_setDecodeMode(kivo->previewDecoder, decodeMode);
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT duvo_uthDisableDSO(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  // The zoom and pan block is left before the DSO is deactivated, and the off flag is set only
  // after both succeed.
  DRESULT r = _dsoExitZoomPanBlock(s);
  if (r == QVB_OK) r = _dsoDeactivate(s);
  if (r != QVB_OK) return r;
  _setSessionFlag(s, DTSESSION_DSO_OFF);
  return QVB_OK;
}

}  // extern "C"
