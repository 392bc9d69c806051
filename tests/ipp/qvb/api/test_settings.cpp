// Session settings and tuning hooks as one table (argument, result, stored
// value, whether the session is marked changed), the colour-mode lists, the
// busy rule while a render runs, the decode-mode switch onto a Kivo preview
// decoder, and the decoder source's background blending on an RGBA PNG.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "tests/ipp/qvb/api/session_kit.h"
#include "tests/support/alloc_sweep.h"
#include "tests/support/jpeg_oracle.h"
#include "tests/ipp/qvb/codecs/png/png_harness.h"

namespace {

using namespace qv::api;
using qvtest::BytesStream;

DRESULT openColour(DTSession** out) { return qvtest::openColourSession(out); }

// A lojpeg session over the caller's stream (which outlives it).
DRESULT openLojpeg(DTStream* stream, DTSession** out) {
  // The false argument leaves the stream with the caller, who must destroy the session first
  // because its source reads from that stream.
  DTSessionSource* s = nullptr;
  const DRESULT r = dtsessionsourcelojpeg_create(stream, &s);
  return r != QVB_OK ? r : qvtest::openTestSession(s, stream, false, out);
}

const IPLSrcLojpegDecParams* lojpegParams(DTSession* s) {
  return static_cast<const IPLSrcLojpegDecParams*>(dtsessionsourcelojpeg_getNodeParams(baseapi_getLojpegSource(s)));
}

float nextAfterOne() { return std::nextafter(1.0f, 2.0f); }

// One call on a shared session and what it must leave behind. Where want is an error and stored is
// set, stored looks for the value of an earlier row, which shows that the refused call did not
// overwrite it.
struct SettingCase {
  const char* name;
  std::function<DRESULT(DTSession*)> call;
  DRESULT want;
  bool changes;                           // marks the session changed
  std::function<bool(DTSession*)> stored;  // the stored value (null: not checked)
};

void runTable(DTSession* s, const std::vector<SettingCase>& cases) {
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before each row so that the mark afterwards is due to that call alone. The stored
    // values are not reset: a row starts from what the rows above it left, so moving or removing
    // one can break those below.
    _clearSessionFlag(s, DTSESSION_CHANGED);
    EXPECT_EQ(c.call(s), c.want);
    EXPECT_EQ(_sessionDirty(s), c.changes ? 1 : 0);
    if (c.stored) EXPECT_TRUE(c.stored(s));
  }
}

// A colour session has no lojpeg source, so the decode hooks answer QVB_E_WRONG_STATE. The
// argument is checked first: decode mode 4 gives QVB_E_BAD_ARG where mode 1 gives
// QVB_E_WRONG_STATE. duvo_uthSetKivoDecodeMode is the exception and returns QVB_OK, even for 9,
// when there is no preview to act on.
TEST(Settings, EverySettingAndHookOnAColourSession) {
  DTSession* s = nullptr;
  ASSERT_EQ(openColour(&s), QVB_OK);
  // Quality is stored as a percentage: 0.5 becomes 50, and zero, negative, NaN and infinite values
  // are refused. Render levels 0 to 2 are stored as 1 to 3. Block sides are given as logs, so 10
  // and 3 mean 1024 by 8 pixels; a width of 2 or a height of 11 is out of range. Repeating the
  // current level, block size or spacing does not mark the session changed, nor do the blending
  // and DSO switches.
  const std::vector<SettingCase> cases = {
      {"background", [](DTSession* x) { return duvo_setBackgroundColor(x, 0x11223344u); }, QVB_OK, true,
       [](DTSession* x) { return x->background[0] == 0x11 && x->background[1] == 0x22 && x->background[2] == 0x33 && x->background[3] == 0x44; }},
      {"quality 1.0", [](DTSession* x) { return duvo_setJpegQuality(x, 1.0f); }, QVB_OK, true,
       [](DTSession* x) { return x->encoderSettings.quality == 100; }},
      {"quality 1.0 + 1 ulp", [](DTSession* x) { return duvo_setJpegQuality(x, nextAfterOne()); }, QVB_OK, true,
       [](DTSession* x) { return x->encoderSettings.quality == 100; }},
      {"quality 0.5", [](DTSession* x) { return duvo_setJpegQuality(x, 0.5f); }, QVB_OK, true,
       [](DTSession* x) { return x->encoderSettings.quality == 50; }},
      {"quality 0.0", [](DTSession* x) { return duvo_setJpegQuality(x, 0.0f); }, QVB_E_BAD_ARG, false,
       [](DTSession* x) { return x->encoderSettings.quality == 50; }},
      {"quality -0.1", [](DTSession* x) { return duvo_setJpegQuality(x, -0.1f); }, QVB_E_BAD_ARG, false, nullptr},
      {"quality 1.5", [](DTSession* x) { return duvo_setJpegQuality(x, 1.5f); }, QVB_E_BAD_ARG, false, nullptr},
      {"quality NaN", [](DTSession* x) { return duvo_setJpegQuality(x, std::numeric_limits<float>::quiet_NaN()); },
       QVB_E_BAD_ARG, false, [](DTSession* x) { return x->encoderSettings.quality == 50; }},
      {"quality inf", [](DTSession* x) { return duvo_setJpegQuality(x, std::numeric_limits<float>::infinity()); },
       QVB_E_BAD_ARG, false, nullptr},
      {"blend off", [](DTSession* x) { return duvo_blendBackgroundColor(x, 0); }, QVB_OK, false,
       [](DTSession* x) { return _checkSessionFlag(x, DTSESSION_NO_BLENDING) == 1; }},
      {"blend on", [](DTSession* x) { return duvo_blendBackgroundColor(x, 1); }, QVB_OK, false,
       [](DTSession* x) { return _checkSessionFlag(x, DTSESSION_NO_BLENDING) == 0; }},
      {"sampling 2", [](DTSession* x) { return duvo_uthSetSamplingMode(x, 2); }, QVB_OK, true,
       [](DTSession* x) { return x->samplingMode == 2; }},
      {"sampling 1", [](DTSession* x) { return duvo_uthSetSamplingMode(x, 1); }, QVB_E_BAD_ARG, false,
       [](DTSession* x) { return x->samplingMode == 2; }},
      {"sampling 4", [](DTSession* x) { return duvo_uthSetSamplingMode(x, 4); }, QVB_E_BAD_ARG, false, nullptr},
      {"sampling 3", [](DTSession* x) { return duvo_uthSetSamplingMode(x, 3); }, QVB_OK, true,
       [](DTSession* x) { return x->samplingMode == 3; }},
      {"quality level 0", [](DTSession* x) { return duvo_uthSetRenderQuality(x, 0); }, QVB_OK, true,
       [](DTSession* x) { return x->renderQuality == 1; }},
      {"quality level 2", [](DTSession* x) { return duvo_uthSetRenderQuality(x, 2); }, QVB_OK, true,
       [](DTSession* x) { return x->renderQuality == 3; }},
      {"quality level 2 again", [](DTSession* x) { return duvo_uthSetRenderQuality(x, 2); }, QVB_OK, false, nullptr},
      {"quality level 3", [](DTSession* x) { return duvo_uthSetRenderQuality(x, 3); }, QVB_E_BAD_ARG, false, nullptr},
      {"quality level -1", [](DTSession* x) { return duvo_uthSetRenderQuality(x, -1); }, QVB_E_BAD_ARG, false, nullptr},
      {"block 7x4 unchanged", [](DTSession* x) { return duvo_uthSetRenderBlockSize(x, 7, 4); }, QVB_OK, false, nullptr},
      {"block 10x3", [](DTSession* x) { return duvo_uthSetRenderBlockSize(x, 10, 3); }, QVB_OK, true,
       [](DTSession* x) { return x->log2BlockWidth == 10 && x->log2BlockHeight == 3; }},
      {"block 2x4", [](DTSession* x) { return duvo_uthSetRenderBlockSize(x, 2, 4); }, QVB_E_BAD_ARG, false, nullptr},
      {"block 7x11", [](DTSession* x) { return duvo_uthSetRenderBlockSize(x, 7, 11); }, QVB_E_BAD_ARG, false,
       [](DTSession* x) { return x->log2BlockWidth == 10 && x->log2BlockHeight == 3; }},
      {"block 7x4", [](DTSession* x) { return duvo_uthSetRenderBlockSize(x, 7, 4); }, QVB_OK, true, nullptr},
      {"spacing 0x211111 on 7x4", [](DTSession* x) { return duvo_uthSetJpegColorspacing(x, 0x211111); }, QVB_OK, true,
       [](DTSession* x) { return x->encoderSettings.colorSpacing == 0x211111u && x->log2BlockWidth == 8 && x->log2BlockHeight == 3; }},
      {"spacing 0x110000 keeps 8x3", [](DTSession* x) { return duvo_uthSetJpegColorspacing(x, 0x110000); }, QVB_OK, true,
       [](DTSession* x) { return x->log2BlockWidth == 8 && x->log2BlockHeight == 3; }},
      {"spacing 0x221111 on 8x3", [](DTSession* x) { return duvo_uthSetJpegColorspacing(x, 0x221111); }, QVB_OK, true,
       [](DTSession* x) { return x->log2BlockWidth == 7 && x->log2BlockHeight == 4; }},
      {"spacing 0x221111 again", [](DTSession* x) { return duvo_uthSetJpegColorspacing(x, 0x221111); }, QVB_OK, false, nullptr},
      {"spacing 0x111111 on 7x4", [](DTSession* x) { return duvo_uthSetJpegColorspacing(x, 0x111111); }, QVB_OK, true,
       [](DTSession* x) { return x->log2BlockWidth == 8 && x->log2BlockHeight == 3; }},
      {"spacing 0x121111", [](DTSession* x) { return duvo_uthSetJpegColorspacing(x, 0x121111); }, QVB_E_BAD_ARG, false,
       [](DTSession* x) { return x->encoderSettings.colorSpacing == 0x111111u; }},
      // No lojpeg source, no prefetch interface.
      {"cache size", [](DTSession* x) { return duvo_uthSetLojpegCacheSize(x, 100); }, QVB_E_WRONG_STATE, false, nullptr},
      {"prefetch", [](DTSession* x) { return duvo_uthSetPrefetchFlag(x, 1); }, QVB_E_WRONG_STATE, false, nullptr},
      {"decode mode", [](DTSession* x) { return duvo_uthSetJpegDecodeMode(x, 1); }, QVB_E_WRONG_STATE, false, nullptr},
      {"decode mode 4", [](DTSession* x) { return duvo_uthSetJpegDecodeMode(x, 4); }, QVB_E_BAD_ARG, false, nullptr},
      {"kivo mode without preview", [](DTSession* x) { return duvo_uthSetKivoDecodeMode(x, 9); }, QVB_OK, false, nullptr},
      {"event 1", [](DTSession* x) { return duvo_signalSessionEvent(x, 1); }, QVB_OK, true, nullptr},
      {"event 2", [](DTSession* x) { return duvo_signalSessionEvent(x, 2); }, QVB_OK, true, nullptr},
      {"event 3", [](DTSession* x) { return duvo_signalSessionEvent(x, 3); }, QVB_E_BAD_ARG, false, nullptr},
      {"render result", [](DTSession* x) { return duvo_getSourceRenderResult(x); }, QVB_OK, false, nullptr},
      {"disable DSO", [](DTSession* x) { return duvo_uthDisableDSO(x); }, QVB_OK, false,
       [](DTSession* x) { return _checkSessionFlag(x, DTSESSION_DSO_OFF) == 1; }},
  };
  // The spacing rows depend on the block size left by the row before. On 7x4 blocks (128 x 16),
  // 0x211111 moves to 8x3 (256 x 8), the same 2048 pixels in another shape; 0x110000 leaves 8x3
  // alone; 0x221111 returns to 7x4; 0x111111 goes to 8x3 again. Run out of order, these checks
  // would fail.
  runTable(s, cases);
  DTSize size{};
  ASSERT_EQ(duvo_getCurrentImageSize(s, &size), QVB_OK);
  EXPECT_EQ(size.width, 16);
  EXPECT_EQ(size.height, 8);
  ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
  EXPECT_EQ(size.width, 16);
  EXPECT_EQ(size.height, 8);
  EXPECT_EQ(duvo_getCurrentImageSize(s, nullptr), QVB_E_BAD_ARG);
  duvo_destroySession(s);
}

TEST(Settings, CurrentSizeFollowsTheEffectsAndSourceSizeDoesNot) {
  DTSession* s = nullptr;
  ASSERT_EQ(openColour(&s), QVB_OK);
  // A crop between the bridges, as an effect is inserted.
  MhaFilter* crop = nullptr;
  ASSERT_EQ(mha_createFilterDirect(s->graph, IPLFCrop_Construct, 1, &crop), QVB_OK);
  // Left 2, top 1, then 5 x 3 pixels, which lies inside the 16 x 8 source (2 + 5 = 7, 1 + 3 = 4).
  const IPLFCropParams box{2, 1, 5, 3};
  ASSERT_EQ(mha_setParams(crop, &box), QVB_OK);
  ASSERT_EQ(mha_insertFilter(s->mainStream, crop, MHA_INSERT_BEFORE), QVB_OK);
  EXPECT_EQ(baseapi_userStreamIsUnmodified(s), 0);
  DTSize size{};
  ASSERT_EQ(duvo_getCurrentImageSize(s, &size), QVB_OK);
  EXPECT_EQ(size.width, 5);
  EXPECT_EQ(size.height, 3);
  // The two sizes are taken at different points: the current size follows the main stream with its
  // inserted filter, the source size comes from the source configuration ahead of it.
  ASSERT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
  EXPECT_EQ(size.width, 16);
  EXPECT_EQ(size.height, 8);
  // Removing hands the filter back without freeing it, so it is destroyed separately, and in this
  // order: the stream must not refer to it any more. With it gone the stream counts as unmodified
  // again.
  ASSERT_EQ(mha_removeFilter(s->mainStream, crop), QVB_OK);
  mha_destroyFilter(crop);
  EXPECT_EQ(baseapi_userStreamIsUnmodified(s), 1);
  // Without a source configuration (a half-built session): 5.
  DTSessionSourceConfig* config = s->sourceConfig;
  // Put back below so that duvo_destroySession finds the configuration and can free it.
  s->sourceConfig = nullptr;
  EXPECT_EQ(duvo_getSourceImageSize(s, &size), QVB_E_NOT_READY);
  s->sourceConfig = config;
  duvo_destroySession(s);
}

TEST(Settings, NullSessionGivesBadArgumentEverywhere) {
  DTSize size{};
  // The other arguments lie within the ranges the setters accept, so the null session is the one
  // reason for refusal. The calls run while the array is being filled, before the first check.
  const DRESULT results[] = {
      duvo_setBackgroundColor(nullptr, 0),   duvo_setJpegQuality(nullptr, 0.5f),
      duvo_blendBackgroundColor(nullptr, 1), duvo_getSourceRenderResult(nullptr),
      duvo_getCurrentImageSize(nullptr, &size), duvo_getSourceImageSize(nullptr, &size),
      duvo_signalSessionEvent(nullptr, 1),   duvo_uthSetSamplingMode(nullptr, 3),
      duvo_uthSetPrefetchFlag(nullptr, 1),   duvo_uthSetRenderQuality(nullptr, 1),
      duvo_uthSetRenderBlockSize(nullptr, 7, 4), duvo_uthSetJpegColorspacing(nullptr, 0x221111),
      duvo_uthSetLojpegCacheSize(nullptr, 1), duvo_uthSetJpegDecodeMode(nullptr, 0),
      duvo_uthSetKivoDecodeMode(nullptr, 0), duvo_uthDisableDSO(nullptr),
  };
  for (DRESULT r : results) EXPECT_EQ(r, QVB_E_BAD_ARG);
}

TEST(Settings, ColourModeLists) {
  struct Row {
    int32_t mode;
    int32_t input, output;
  };
  // Input and output are separate lists: 0x9 is valid as input but not as output, 0x22 the other
  // way round, 0x23 as both and 0x1007 as neither. Mode 0 is in neither list.
  const Row rows[] = {
      {0x4, 1, 1},    {0x9, 1, 0},    {0x22, 0, 1},   {0x24, 0, 1},   {0x23, 1, 1},
      {0x1003, 1, 0}, {0x1006, 1, 0}, {0x1007, 0, 0}, {0x1101, 0, 0}, {0x1111, 0, 1},
      {0x1118, 1, 1}, {0x1119, 1, 0}, {0x111B, 1, 0}, {0x111F, 1, 1}, {0x1401, 0, 1},
      {0x2060, 1, 1}, {0x2061, 0, 0}, {0x0, 0, 0},    {0x3, 0, 0},    {0x1800, 1, 1},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(isValidInputColorMode(r.mode), r.input) << std::hex << r.mode;
    EXPECT_EQ(isValidOutputColorMode(r.mode), r.output) << std::hex << r.mode;
  }
  EXPECT_EQ(isValidOutputOption(0), 1);
  EXPECT_EQ(isValidOutputOption(1), 1);
  EXPECT_EQ(isValidOutputOption(2), 0);
  EXPECT_EQ(isValidOutputOption(-1), 0);
}

// ---- While a render runs ------------------------------------------------------------------

TEST(Settings, BusySessionRefusesEditsAndStoresSettings) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  BytesStream in;
  ASSERT_EQ(in.open(jpeg), QVB_OK);
  DTSession* s = nullptr;
  ASSERT_EQ(openLojpeg(in.stream, &s), QVB_OK);
  // The flag alone makes the session busy; no render is under way, so the refusals can be checked
  // in one thread. flags and cache are read after it is set, to serve as the values that refused
  // calls must leave alone.
  _setSessionFlag(s, DTSESSION_RENDERING);
  const uint32_t flags = s->flags;
  const uint32_t cache = lojpegParams(s)->cacheKiB;
  DTSize size{};
  // Reading is refused too for the render result and the current size, whereas the source size
  // further down is still answered.
  const DRESULT refused[] = {
      duvo_blendBackgroundColor(s, 0), duvo_uthSetPrefetchFlag(s, 0), duvo_uthSetLojpegCacheSize(s, 5),
      duvo_uthSetJpegDecodeMode(s, 1), duvo_uthSetKivoDecodeMode(s, 1), duvo_getSourceRenderResult(s),
      duvo_getCurrentImageSize(s, &size),
  };
  for (DRESULT r : refused) EXPECT_EQ(r, QVB_E_WRONG_STATE);
  EXPECT_EQ(s->flags, flags);
  EXPECT_EQ(lojpegParams(s)->cacheKiB, cache);
  // Read at the next render: stored.
  _onSessionRenderBegin(s);
  EXPECT_EQ(duvo_setBackgroundColor(s, 0xFF0000FFu), QVB_OK);
  EXPECT_EQ(duvo_setJpegQuality(s, 0.7f), QVB_OK);
  EXPECT_EQ(duvo_uthSetSamplingMode(s, 2), QVB_OK);
  EXPECT_EQ(duvo_uthSetRenderQuality(s, 0), QVB_OK);
  EXPECT_EQ(duvo_uthSetRenderBlockSize(s, 5, 5), QVB_OK);
  EXPECT_EQ(duvo_uthSetJpegColorspacing(s, 0x111111), QVB_OK);
  EXPECT_EQ(s->background[3], 0xFF);
  EXPECT_EQ(s->encoderSettings.quality, 70);
  EXPECT_EQ(s->samplingMode, 2);
  EXPECT_EQ(s->renderQuality, 1);
  EXPECT_EQ(s->encoderSettings.colorSpacing, 0x111111u);
  // The block size was set to 5x5 first; the 0x111111 spacing then forces the height log to 3,
  // that is 8 rows, so the order of the two calls matters.
  EXPECT_EQ(s->log2BlockHeight, 3);
  // DTSize of the source is a read of its node: allowed.
  EXPECT_EQ(duvo_getSourceImageSize(s, &size), QVB_OK);
  // A change during the render keeps the session changed after it.
  _clearSessionFlag(s, DTSESSION_RENDERING);
  _onSessionRender(s);
  EXPECT_EQ(_sessionDirty(s), 1);
  _onSessionRenderBegin(s);
  _onSessionRender(s);
  EXPECT_EQ(_sessionDirty(s), 0);
  duvo_destroySession(s);
}

// ---- Lojpeg hooks and the Kivo preview -------------------------------------------------

TEST(Settings, LojpegHooksAndTheKivoPreviewSwitch) {
  QV_FIXTURE_OR_SKIP(jpeg, "sess_420.jpg");
  QV_FIXTURE_OR_SKIP(preview, "sess_preview.jpg");
  qvtest::LeakCheck leaks;
  BytesStream in;
  ASSERT_EQ(in.open(jpeg), QVB_OK);
  DTSession* s = nullptr;
  ASSERT_EQ(openLojpeg(in.stream, &s), QVB_OK);
  EXPECT_EQ(lojpegParams(s)->cacheKiB, DTSESSIONSOURCELOJPEG_DEFAULT_CACHE);
  ASSERT_EQ(duvo_uthSetLojpegCacheSize(s, 300), QVB_OK);
  EXPECT_EQ(lojpegParams(s)->cacheKiB, 300u);
  ASSERT_EQ(duvo_uthSetPrefetchFlag(s, 0), QVB_OK);
  EXPECT_EQ(duvo_uthSetKivoDecodeMode(s, 2), QVB_OK);  // no preview: nothing

  // The hand-over record as the Kivo reader fills it: a quarter-size
  // preview, its decoder, buffer and stream.
  DTKivoHandover k{};
  ASSERT_EQ(qvtest::fillPreviewHandover(preview, &k), QVB_OK);
  // The record is stored but not put to use: with usePreview at 0 the node's preview stays null
  // until a decode mode asks for it.
  k.usePreview = 0;
  DTSessionSourceLojpeg* src = baseapi_getLojpegSource(s);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(baseapi_getLojpegDecoder(s), lojpegParams(s)->main);
  ASSERT_EQ(dtsessionsourcelojpeg_setInternalKivoObject(src, &k), QVB_OK);
  EXPECT_EQ(lojpegParams(s)->preview, nullptr);

  // Mode 1 points the node at the preview decoder and raises the flag, mode 3 leaves a preview in
  // use as it is, and mode 0 clears both again. The preview is then unhooked, not freed: the
  // source still holds it until the session goes.
  ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 1), QVB_OK);
  EXPECT_EQ(_checkSessionFlag(s, DTSESSION_KIVO_PREVIEW), 1);
  EXPECT_EQ(lojpegParams(s)->preview, k.previewDecoder);
  ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 3), QVB_OK);  // already in use: stays
  EXPECT_EQ(lojpegParams(s)->preview, k.previewDecoder);
  ASSERT_EQ(duvo_uthSetJpegDecodeMode(s, 0), QVB_OK);
  EXPECT_EQ(_checkSessionFlag(s, DTSESSION_KIVO_PREVIEW), 0);
  EXPECT_EQ(lojpegParams(s)->preview, nullptr);
  // With a preview held, the mode is checked and 4 is refused. Without one, as in the table of the
  // colour session, even 9 passes because nothing is done with it.
  EXPECT_EQ(duvo_uthSetKivoDecodeMode(s, 4), QVB_E_BAD_ARG);
  _clearSessionFlag(s, DTSESSION_CHANGED);
  EXPECT_EQ(duvo_uthSetKivoDecodeMode(s, 3), QVB_OK);
  EXPECT_EQ(_sessionDirty(s), 1);
  duvo_destroySession(s);  // frees the preview decoder, its stream and buffer
}

// ---- Background blending of a decoder source ----------------------------------------------

DRESULT openPngDecoder(DTStream* stream, DTDecoder** out) {
  return qvtest::createDecoderOn(stream, out, dtpng_createDecoderFactory);
}

std::vector<std::uint8_t> renderArgb(DTSession* s, int w, int h) {
  // This drives the output stream directly and skips the begin and end callbacks that keep the
  // changed mark. The pixels land in px, which the bitmap wraps, so the vector has to exist first
  // and keep its size.
  std::vector<std::uint8_t> px(std::size_t(w) * std::size_t(h) * 4, 0);
  DTBitmap* bm = nullptr;
  EXPECT_EQ(dtbitmap_createFromData(px.data(), w, h, 0, 0x4, &bm), QVB_OK);
  const IPLSinkBitmapParams bp{*bm, 0, 0, w, h, 0};
  EXPECT_EQ(mha_setParams(s->sinkBitmap, &bp), QVB_OK);
  // The session's bitmap sink is left in place as the end filter, so a second call finds it there
  // and must not replace it with itself.
  if (mha_getEndFilter(s->outputStream) != s->sinkBitmap)
    EXPECT_EQ(mha_replaceEndFilter(s->outputStream, s->sinkBitmap), QVB_OK);
  const IPLFAdjustParams fit{1, 0, 0, 0, 0, 3};
  EXPECT_EQ(mha_setParams(s->outputAdjust, &fit), QVB_OK);
  mha_setRenderOptions(s->outputStream, s->log2BlockWidth, s->log2BlockHeight, s->renderQuality);
  // What a render does with the session's background.
  std::memcpy(s->outputStream->background, s->background, 4);
  // The source node needs the colour as well, because blending of a decoder source happens there,
  // under the blend switch in its parameters.
  mha_setBackgroundColor(_getSessionSource(s), s->background);
  EXPECT_EQ(mha_render(s->outputStream), QVB_OK);
  dtbitmap_destroy(bm);
  return px;
}

TEST(Settings, DecoderSourceBlendsTransparentPixelsOnlyWhenAskedAndOnlyWithAlpha) {
  QV_FIXTURE_OR_SKIP(rgba, "sess_rgba.png");
  QV_FIXTURE_OR_SKIP(opaque, "sess.png");
  const int w = 227, h = 149;
  for (int withAlpha = 1; withAlpha >= 0; --withAlpha) {
    SCOPED_TRACE(withAlpha ? "rgba" : "rgb");
    BytesStream in;
    ASSERT_EQ(in.open(withAlpha ? rgba : opaque), QVB_OK);
    DTDecoder* decoder = nullptr;
    const DRESULT made = openPngDecoder(in.stream, &decoder);
    if (made != QVB_OK) GTEST_SKIP() << "the PNG decoder object is not built yet (" << made << ")";
    DTSessionSource* src = nullptr;
    ASSERT_EQ(dtsessionsourcedecoder_create(decoder, &src), QVB_OK);
    DTSession* s = nullptr;
    ASSERT_EQ(qvtest::openTestSession(src, nullptr, false, &s), QVB_OK);
    ASSERT_EQ(duvo_setBackgroundColor(s, 0xFFFFFFFFu), QVB_OK);
    ASSERT_EQ(duvo_blendBackgroundColor(s, 1), QVB_OK);
    const auto blended = renderArgb(s, w, h);
    ASSERT_EQ(duvo_blendBackgroundColor(s, 0), QVB_OK);
    const auto plain = renderArgb(s, w, h);
    // Left half transparent in the RGBA picture.
    int whiteLeft = 0;
    // Half of the width is 227 / 2 = 113 columns; one less, 112, keeps the count off the edge
    // where the picture changes. In the RGBA picture all 149 * 112 = 16688 pixels must come out
    // white.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w / 2 - 1; ++x) {
        const std::uint8_t* p = &blended[(std::size_t(y) * w + x) * 4];
        whiteLeft += p[1] == 255 && p[2] == 255 && p[3] == 255;
      }
    // Blending off: libpng's colours, within the rounding of the region
    // source's AYUV working mode (RGB to YUV and back: at most 1).
    const auto want = pngtest::libpngArgb(withAlpha ? rgba : opaque);
    ASSERT_EQ(want.size(), plain.size());
    int worst = 0;
    for (std::size_t i = 0; i < plain.size(); i += 4)
      worst = std::max(worst, qvtest::maxAbsDiff(&plain[i + 1], &want[i + 1], 3));
    EXPECT_LE(worst, 1);
    if (withAlpha) {
      EXPECT_EQ(whiteLeft, h * (w / 2 - 1));
      EXPECT_NE(blended, plain);
    } else {
      EXPECT_EQ(blended, plain);  // no alpha: the blend flag never reaches the node
    }
    // The source inside the session borrows the decoder, so the session goes first. The stream in
    // is a local and outlives both.
    duvo_destroySession(s);
    dtdecoder_destroy(decoder);
  }
}

// A decoder object of a 16 x 8 mid-grey picture whose left half is
// transparent, with or without the alpha flag in its properties. Grey is
// {A, 128, 128, 128} in both 32-bit working modes.
struct AlphaPicture {
  // This flag and the property record live in the decoder's context block, which dtdecoder_create
  // sizes for them, so they go with the decoder.
  uint32_t alpha;
  DTImageProperty property;
};

constexpr int kAlphaW = 16, kAlphaH = 8;

// context is the AlphaPicture itself, put into property.context by the test, and the flag is read
// at the time of the call.
DRESULT alphaProperties(void* context, DTStandardProperties* out) {
  *out = DTStandardProperties{};
  out->format = 3;
  out->colorMode = 0x4;
  out->bitsPerPixel = 32;
  out->alpha = static_cast<AlphaPicture*>(context)->alpha;
  return QVB_OK;
}

// rect is in picture coordinates while the bitmap is written from its own first pixel, so
// transparency is worked out from rect->x + x. A rect at x = 6 of width 4 gives alpha 0, 0, 255,
// 255, as the border is at 8.
DRESULT alphaDecodeRegion(DTRegionDecoder*, const DTRect* rect, int32_t, DTBitmap* bitmap) {
  for (int32_t y = 0; y < rect->height; ++y) {
    uint8_t* row = bitmap->plane[0].data + std::size_t(y) * bitmap->plane[0].stride;
    for (int32_t x = 0; x < rect->width; ++x) {
      const uint8_t px[4] = {uint8_t(rect->x + x < kAlphaW / 2 ? 0 : 255), 128, 128, 128};
      std::memcpy(row + std::size_t(x) * 4, px, 4);
    }
  }
  return QVB_OK;
}

const DTRegionDecoderOps kAlphaRegionOps = {
    [](DTRegionDecoder*) {},
    [](DTRegionDecoder*, DTIterator** it) {
      // The first step already returns QVB_DONE: this decoder has nothing to prepare.
      return qvbiterator_create(it, [](void*) { return QVB_DONE; }, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    },
    alphaDecodeRegion, nullptr,
    [](DTRegionDecoder*, int32_t mode) { return mode == 0x4 || mode == 0x40 ? 1 : 0; }};

// The slots are positional. The region decoder and the size callback use the same two constants
// and have to agree, and the interface slot must answer DTIMAGEPROPERTY_IID, since the alpha flag
// is reached through that record.
const DTDecoderOps kAlphaDecoderOps = {
    [](DTDecoder*) {},
    [](DTDecoder*, DTIterator** it, void*) {
      return qvbiterator_create(it, [](void*) { return QVB_DONE; }, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    },
    nullptr,
    [](DTDecoder*, DTRegionDecoder** out) { return dtregiondec_create(&kAlphaRegionOps, kAlphaW, kAlphaH, 0, out); },
    [](DTDecoder* d, const char* id, void** out) {
      if (!dtinterfaceid_equals(id, DTIMAGEPROPERTY_IID)) return QVB_E_BAD_ARG;
      *out = &static_cast<AlphaPicture*>(dtdecoder_context(d))->property;
      return QVB_OK;
    },
    [](DTDecoder*, DTSize* size) {
      *size = DTSize{kAlphaW, kAlphaH};
      return QVB_OK;
    }};

TEST(Settings, BlendingReachesOnlyPicturesWithAlpha) {
  for (uint32_t alpha : {1u, 0u}) {
    SCOPED_TRACE(alpha ? "alpha" : "no alpha");
    DTDecoder* decoder = nullptr;
    ASSERT_EQ(dtdecoder_create(&kAlphaDecoderOps, sizeof(AlphaPicture), &decoder), QVB_OK);
    auto* pic = static_cast<AlphaPicture*>(dtdecoder_context(decoder));
    // The picture is filled in before the source is made, because the properties have to answer as
    // soon as the source or the session asks for them.
    pic->alpha = alpha;
    pic->property.getStandardProperties = alphaProperties;
    pic->property.context = pic;
    DTSessionSource* src = nullptr;
    ASSERT_EQ(dtsessionsourcedecoder_create(decoder, &src), QVB_OK);
    DTSession* s = nullptr;
    ASSERT_EQ(qvtest::openTestSession(src, nullptr, false, &s), QVB_OK);
    ASSERT_EQ(duvo_setBackgroundColor(s, 0xFFFFFFFFu), QVB_OK);
    IPLFilter* node = nullptr;
    ASSERT_EQ(dtsessionsource_getFilter(src, &node), QVB_OK);
    // A pointer into the node's live block: fetched once, it shows the switch to 0 after
    // duvo_blendBackgroundColor.
    const auto* params = static_cast<const IPLSrcDTRegionDecParams*>(node->params);
    EXPECT_EQ(params->blend, alpha);  // blending is on in a new session
    const auto blended = renderArgb(s, kAlphaW, kAlphaH);
    ASSERT_EQ(duvo_blendBackgroundColor(s, 0), QVB_OK);
    EXPECT_EQ(params->blend, 0u);
    const auto plain = renderArgb(s, kAlphaW, kAlphaH);
    for (int y = 0; y < kAlphaH; ++y)
      for (int x = 0; x < kAlphaW; ++x) {
        const std::uint8_t* b = &blended[(std::size_t(y) * kAlphaW + x) * 4];
        const std::uint8_t* p = &plain[(std::size_t(y) * kAlphaW + x) * 4];
        const bool clear = x < kAlphaW / 2;
        EXPECT_NEAR(p[1], 128, 1);  // unblended: the decoder's grey
        // It takes both the flag and a transparent pixel for blending to change anything. Without
        // the flag the left half still carries alpha 0 but stays at the decoder's grey; there and
        // in the opaque half, blended and plain must match in colour. Alpha, byte 0, is not
        // compared.
        if (alpha && clear) {
          EXPECT_EQ(b[1], 255);
          EXPECT_EQ(b[2], 255);
          EXPECT_EQ(b[3], 255);
        } else {
          EXPECT_EQ(std::memcmp(b + 1, p + 1, 3), 0) << x << "," << y;
        }
      }
    duvo_destroySession(s);
    dtdecoder_destroy(decoder);
  }
}

}  // namespace
