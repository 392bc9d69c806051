/* Screens: the record and its six-filter stream (rotate, adjust, sharpen,
 * colour, overlay, memory sink), the parameter setters, the placement of
 * the picture in the buffer, the background fill and the screen render.
 *
 * What is hard: "changed" has to mean changed. Every real parameter change
 * (switch-offs included) marks the session, while the placement pushes a
 * render makes itself mark it only when the placement moved, so a second
 * render of an unchanged screen does nothing. The placement is single
 * precision and truncated; this file is built without contraction of
 * multiply-adds so that x86-64 and ARM place the picture alike. Padded
 * screens never have their padding written: fills and checks work by rows. */
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "qvb/api/duvo_dso.h"
#include "qvb/api/duvo_info.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::api {

namespace {

// These are the modes duvo_createScreenEx accepts together with a caller's stride. Its size
// arithmetic is one row of whole pixels times the height, so a mode added here needs a pixel size
// that duvo_pixelByteSize can report.
constexpr int32_t kExModes[] = {4, 8, 32, 128, 256, 0x1004, 0x1400};
// Screens in these modes take two special paths: the background is rendered as a whole picture
// instead of one pixel being repeated, and duvo_renderScreen drops the pan cache on every render.
constexpr int32_t kYuvPlanarModes[] = {0x1118, 0x111A, 0x111C, 0x111D, 0x111E, 0x111F};
constexpr int32_t kRgb565 = 32;
constexpr int32_t kRgb565Dithered = 33;
constexpr int32_t kBgr565 = 0x1400;
constexpr int32_t kBgr565Dithered = 0x1401;

template <size_t N>
bool listed(const int32_t (&list)[N], int32_t v) {
  for (int32_t m : list)
    if (m == v) return true;
  return false;
}

bool validSide(int32_t v) { return v >= 1 && v <= DUVO_SCREEN_SIDE_LIMIT; }

// Quarter turns clockwise of a rotation code.
int32_t quarterTurns(int32_t code) {
  // Code 3 means no turn and codes 0, 1 and 2 mean three, one and two quarter turns, so codes
  // can't be added or subtracted directly. The mask keeps the index inside the table for any
  // input.
  constexpr int32_t kTurns[4] = {3, 1, 2, 0};
  return kTurns[code & 3];
}

// Turns the pan offset with the picture, so the same part stays in view after a rotation change.
// Going from code 3 to code 1 is one turn, and a pan of (10, 4) becomes (-4, 10). Adding 4 before
// the mask keeps the difference from going negative, and x and y are read first because both
// fields are overwritten.
void turnPan(IPLFAdjustParams& p, int32_t from, int32_t to) {
  const int32_t x = p.panX, y = p.panY;
  switch ((quarterTurns(to) - quarterTurns(from) + 4) & 3) {
    case 1: p.panX = -y; p.panY = x; break;
    case 2: p.panX = -x; p.panY = -y; break;
    case 3: p.panX = y; p.panY = -x; break;
    default: break;
  }
}

DRESULT createFilter(DTSession* s, IplConstructFn construct, MhaFilter** out) {
  return mha_createFilterDirect(s->graph, construct, 1, out);
}

// Removes the nodes and the stream from the graph; safe on a half-built screen.
void destroyNodes(DTScreen* sc) {
  // Order matters: the stream is disconnected, then emptied, then destroyed, and the filters go
  // last, when no stream refers to them. Each pointer is nulled, because a screen detached by its
  // session passes through here again in duvo_destroyScreen.
  if (sc->stream) {
    if (mha_streamIsConnected(sc->stream)) mha_disconnectStream(sc->stream);
    DTSession* s = sc->session;
    // The main stream may by now feed another screen, so it is disconnected only when it is the
    // input of this screen's stream. This needs sc->session, which is why detachScreen clears that
    // field after this call.
    if (s && s->mainStream && mha_streamIsConnected(s->mainStream) && mha_getStreamConnectionCount(sc->stream) > 0 &&
        mha_getInputStream(sc->stream, 0) == s->mainStream)
      mha_disconnectStream(s->mainStream);
    if (!mha_streamIsEmpty(sc->stream)) mha_removeAllFilters(sc->stream);
    mha_destroyStream(sc->stream);
    sc->stream = nullptr;
  }
  MhaFilter** nodes[] = {&sc->rotate, &sc->adjust, &sc->sharpen, &sc->colourAdjust, &sc->overlay, &sc->sink};
  for (MhaFilter** f : nodes) {
    mha_destroyFilter(*f);
    *f = nullptr;
  }
}

// Frees the pixel buffer only when the screen allocated it; a caller's buffer is left alone. The
// nodes must already be gone, as nothing here releases them.
void freeScreen(DTScreen* sc) {
  if (!sc->callerBuffer) util_destroyBuffer(sc->image.buffer);
  oslmem_free(sc);
}

// The session goes before the screen: the screen stays a shell.
void detachScreen(void* object) {
  // Callback handed to _sessionAttachScreen. The record and its buffer stay allocated: from here
  // on screenCheck answers QVB_E_NOT_READY, and the owner still has to call duvo_destroyScreen.
  auto* sc = static_cast<DTScreen*>(object);
  _dsoCleanup(sc);
  if (sc->session && sc->session->currentScreen == sc) sc->session->currentScreen = nullptr;
  destroyNodes(sc);
  sc->session = nullptr;
}

// Builds the filters and the stream of a screen whose image is set up.
DRESULT buildScreen(DTScreen* sc) {
  // The first failure stops the chain and is returned with whatever exists so far still in place;
  // newScreen does the unwinding.
  DTSession* s = sc->session;
  DRESULT r = mha_createStream(s->graph, &sc->stream);
  if (r == QVB_OK) r = createFilter(s, IPLFRotate90_Construct, &sc->rotate);
  if (r == QVB_OK) r = createFilter(s, IPLFAdjust_Construct, &sc->adjust);
  if (r == QVB_OK) r = createFilter(s, IPLFCustomSharp_Construct, &sc->sharpen);
  if (r == QVB_OK) r = createFilter(s, IPLFColorModes_Construct, &sc->colourAdjust);
  if (r == QVB_OK) r = createFilter(s, IPLFScreenOverlay_Construct, &sc->overlay);
  if (r == QVB_OK) r = createFilter(s, IPLSinkMemory_Construct, &sc->sink);
  if (r != QVB_OK) return r;
  // These four start switched off, leaving adjust and the sink as the working path. The setters
  // enable a filter when its parameter asks for something.
  mha_enableFilter(sc->rotate, 0);
  mha_enableFilter(sc->sharpen, 0);
  mha_enableFilter(sc->colourAdjust, 0);
  mha_enableFilter(sc->overlay, 0);

  sc->adjustParams = IPLFAdjustParams{1, 1, 100, 0, 0, s->samplingMode};
  sc->zoom = 1.0f;
  sc->sharpness.strength = 2;
  sc->rotation = kRotateNone;
  // Adjust goes in first and rotate is then put in front of it, which gives rotate, adjust,
  // sharpen, colour, overlay, sink. Swapping these two calls would make the adjust filter work on
  // the unturned picture.
  r = mha_insertFilter(sc->stream, sc->adjust, MHA_INSERT_FIRST);
  if (r == QVB_OK) r = mha_insertFilter(sc->stream, sc->rotate, MHA_INSERT_FIRST);
  if (r == QVB_OK) r = mha_insertFilter(sc->stream, sc->sharpen, MHA_INSERT_LAST);
  if (r == QVB_OK) r = mha_insertFilter(sc->stream, sc->colourAdjust, MHA_INSERT_LAST);
  if (r == QVB_OK) r = mha_insertFilter(sc->stream, sc->overlay, MHA_INSERT_LAST);
  if (r == QVB_OK) r = mha_insertFilter(sc->stream, sc->sink, MHA_INSERT_LAST);
  if (r != QVB_OK) return r;

  // The picture's rectangle starts as the whole buffer, and placeImage narrows it later. The data
  // pointer is a copy of the buffer's, so replacing the buffer means updating this field too, as
  // duvo_setScreenBuffer does.
  sc->sinkParams = IPLSinkMemoryParams{static_cast<uint32_t>(sc->image.width),
                                       static_cast<uint32_t>(sc->image.height),
                                       sc->image.scanline,
                                       sc->image.buffer->data,
                                       0,
                                       0,
                                       sc->image.width,
                                       sc->image.height,
                                       static_cast<uint32_t>(sc->image.mode)};
  std::memcpy(sc->background, s->background, 4);
  r = _dsoInitScreen(sc);
  if (r == QVB_OK) r = screenUpdateFilterParams(sc);
  // Attaching comes last, so the session learns of the screen once its nodes and parameters are
  // complete.
  if (r == QVB_OK) r = _sessionAttachScreen(s, sc, detachScreen);
  return r;
}

// Allocates the record and the buffer (or takes the caller's) and builds it.
DRESULT newScreen(DTSession* s, int32_t width, int32_t height, uint32_t stride, int32_t mode, uint64_t needed,
                  uint64_t ownSize, DTBuffer* buffer, uint32_t seenCounter, DTScreen** out) {
  // `needed` is the least a caller's buffer must hold and `ownSize` is what the screen allocates
  // itself; they differ for padded screens. The size limit exists because util_createBuffer is
  // given a 32-bit length, and it applies to a caller's buffer as well.
  if (buffer && (!buffer->data || buffer->size < needed)) return QVB_E_BAD_ARG;
  if (ownSize > UINT32_MAX) return QVB_E_BAD_ARG;
  auto* sc = static_cast<DTScreen*>(oslmem_alloc(sizeof(DTScreen)));
  if (!sc) return QVB_E_NO_MEMORY;
  // The cleanup after a failed build relies on this: a node that was never created is a null
  // pointer and not garbage.
  std::memset(static_cast<void*>(sc), 0, sizeof *sc);
  sc->callerBuffer = buffer ? 1 : 0;
  sc->image.buffer = buffer;
  if (!buffer) {
    const DRESULT r = util_createBuffer(static_cast<uint32_t>(ownSize), &sc->image.buffer);
    if (r != QVB_OK) {
      oslmem_free(sc);
      return r;
    }
  }
  sc->image.width = width;
  sc->image.height = height;
  sc->image.scanline = stride;
  sc->image.mode = mode;
  sc->session = s;
  sc->seenEffectCounter = seenCounter;
  // The buffer's content is unknown at this point, so the first placement that leaves part of it
  // uncovered has to paint the background even if the rectangle did not move.
  sc->fillPending = 1;
  const DRESULT r = buildScreen(sc);
  // The session lets go of the screen before the nodes and the record are freed, so it can't be
  // left with a dangling entry. A caller's buffer survives this path and stays the caller's.
  if (r != QVB_OK) {
    _sessionDetachScreen(s, sc);
    _dsoCleanup(sc);
    destroyNodes(sc);
    freeScreen(sc);
    return r;
  }
  *out = sc;
  return QVB_OK;
}

// Compares the picture's rectangle only. A change of buffer pointer or colour mode is not seen
// here, so code changing those must push the parameters itself.
bool sameSink(const IPLSinkMemoryParams& a, const IPLSinkMemoryParams& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Writes `pixel` (`bytes` long) over every row of the screen, padding untouched.
void fillRows(DTScreen* sc, const uint8_t* pixel, uint32_t bytes) {
  // The pointer advances by the scanline while only width times pixel size is written, so a
  // 400-byte row in a 512-byte scanline leaves 112 bytes alone. The row length is 64-bit to keep
  // the product from overflowing.
  uint8_t* row = sc->image.buffer->data;
  const uint64_t rowBytes = static_cast<uint64_t>(sc->image.width) * bytes;
  for (int32_t y = 0; y < sc->image.height; ++y, row += sc->image.scanline) {
    for (uint64_t i = 0; i < rowBytes; i += bytes) std::memcpy(row + i, pixel, bytes);
  }
}

// Packs the four stored bytes with the first one on top, whatever the machine's byte order: FF 10
// 20 30 becomes 0xFF102030.
uint32_t argbWord(const uint8_t* bg) {
  return (uint32_t(bg[0]) << 24) | (uint32_t(bg[1]) << 16) | (uint32_t(bg[2]) << 8) | bg[3];
}

// Renders one pixel of the colour in the screen's mode.
DRESULT onePixel(const uint8_t* bg, int32_t mode, uint8_t* pixel, uint32_t bytes) {
  // Goes through the normal raw render so that the colour conversion matches a full-size fill. The
  // buffer and image are stack records around the caller's pixel array, and the null iterator
  // makes the render finish before they go out of scope.
  DTSession* colour = nullptr;
  DRESULT r = duvo_newSessionWithColor(argbWord(bg), 1, 1, &colour);
  if (r != QVB_OK) return r;
  DTBuffer buffer{bytes, pixel};
  DTImage image{&buffer, 1, 1, bytes, mode, nullptr, nullptr};
  r = duvo_renderAsRawToBuffer(colour, &image, 1, nullptr);
  duvo_destroySession(colour);
  return r;
}

// The Part's route: a colour session of the screen's size rendered raw
// into the screen's image; one pixel repeated by rows where the image is
// padded (or 16-bit, whose two bytes are simply repeated).
DRESULT screenFillBackground(DTScreen* sc) {
  DRESULT r;
  const int32_t mode = sc->image.mode;
  const uint32_t bits = util_getPixelBitSize(mode);
  // Repeating a pixel works only when it fills whole bytes and all its data sits together, which
  // rules out sub-byte and planar modes.
  const bool packed = bits >= 8 && bits % 8 == 0 && !listed(kYuvPlanarModes, mode);
  if (packed && (mode == kRgb565 || mode == kRgb565Dithered || !util_isValidImage(&sc->image))) {
    uint8_t pixel[16] = {};
    const uint32_t bytes = bits / 8;
    if (bytes > sizeof pixel) return QVB_E_NOT_SUPPORTED;
    // The one-pixel render uses plain 565 for a dithered screen, so the value repeated over the
    // rows is the undithered colour.
    const int32_t fillMode = mode == kRgb565Dithered ? kRgb565 : mode;
    r = onePixel(sc->background, fillMode, pixel, bytes);
    if (r != QVB_OK) return r;
    fillRows(sc, pixel, bytes);
  } else {
    DTSession* colour = nullptr;
    r = duvo_newSessionWithColor(argbWord(sc->background), sc->image.width, sc->image.height, &colour);
    if (r != QVB_OK) return r;
    // The copy shares the screen's buffer, so the render writes straight into it. The two colour
    // word pointers are cleared on the copy and the screen's own image record keeps its values.
    DTImage image = sc->image;
    image.colorWord1 = image.colorWord2 = nullptr;
    r = duvo_renderAsRawToBuffer(colour, &image, 1, nullptr);
    duvo_destroySession(colour);
    if (r != QVB_OK) return r;
  }
  // Cleared only after a successful fill, so a failed one is tried again by a later render. The
  // fill has overwritten whatever the sink drew before, hence the reset of its bounding box and
  // pan cache.
  sc->fillPending = 0;
  return _invalidateScreenRenderBoundingBox(sc);
}

// screenUpdateFilterParams marks the session changed, so it must not run for an identical
// placement. The zoom compared here is the truncated percentage: 1.001 and 1.0 both give 100.
DRESULT pushIfMoved(DTScreen* sc, const IPLSinkMemoryParams& before, int32_t zoomBefore) {
  if (sameSink(before, sc->sinkParams) && zoomBefore == sc->adjustParams.zoom) return QVB_OK;
  return screenUpdateFilterParams(sc);
}

// Step 4 of a screen render: where the picture goes in the buffer.
DRESULT placeImage(DTScreen* sc, bool* skipInvalidate) {
  const IPLSinkMemoryParams before = sc->sinkParams;
  const int32_t zoomBefore = sc->adjustParams.zoom;
  const int32_t sw = sc->image.width, sh = sc->image.height;
  int32_t small = 0;
  DRESULT r = screenImageIsSmaller(sc, &small);
  if (r != QVB_OK) return r;
  *skipInvalidate = false;
  // A picture smaller than the screen on both sides is scaled from its own size and centred; it is
  // not fitted to the screen.
  if (small) {
    r = screenApplyZoom(sc, sc->zoom);
    if (r != QVB_OK) return r;
    // The count says on how many axes the zoomed picture overflows the screen. With 2 it covers
    // the whole buffer and no background is needed; with 0 or 1 a border can remain.
    const int32_t negatives = screenClampPlacement(sc);
    r = pushIfMoved(sc, before, zoomBefore);
    if (r == QVB_OK && negatives <= 1 && (sc->fillPending || !sameSink(before, sc->sinkParams)))
      r = screenFillBackground(sc);
    return r;
  }
  // With neither sharpening nor colour adjustment the sink gets the whole buffer and the zoom is
  // left to the adjust filter. This path does no background fill and tells the caller to keep the
  // pan cache.
  if (!mha_isEnabled(sc->sharpen) && !mha_isEnabled(sc->colourAdjust)) {
    sc->sinkParams.x = sc->sinkParams.y = 0;
    sc->sinkParams.width = sw;
    sc->sinkParams.height = sh;
    sc->adjustParams.zoom = static_cast<int32_t>(std::trunc(sc->zoom * 100.0f));
    *skipInvalidate = true;
    return pushIfMoved(sc, before, zoomBefore);
  }
  sc->adjustParams.zoom = static_cast<int32_t>(std::trunc(sc->zoom * 100.0f));
  int32_t iwi = 0, ihi = 0;
  r = screenCurrentSize(sc, &iwi, &ihi);
  if (r != QVB_OK) return r;
  // Both sizes are divisors below.
  if (iwi <= 0 || ihi <= 0) return QVB_E_EMPTY_VIEWPORT;
  const float iw = float(iwi), ih = float(ihi), z = sc->zoom;
  // Each side is what the picture would need if the other side filled the screen. A 600x300
  // picture on a 300x300 screen at zoom 1 gives hf = 300 / 600 * 300 = 150, so height 150 and y
  // 75, while wf = 600 exceeds 300 and the width stays 300 at x 0.
  const float hf = ((float(sw) * z) / iw) * ih;
  if (hf < float(sh)) {
    sc->sinkParams.height = int32_t(std::trunc(hf));
    sc->sinkParams.y = int32_t(std::trunc((float(sh) - hf) * 0.5f));
  } else {
    sc->sinkParams.height = sh;
    sc->sinkParams.y = 0;
  }
  const float wf = ((float(sh) * z) / ih) * iw;
  if (wf < float(sw)) {
    sc->sinkParams.width = int32_t(std::trunc(wf));
    sc->sinkParams.x = int32_t(std::trunc((float(sw) - wf) * 0.5f));
  } else {
    sc->sinkParams.width = sw;
    sc->sinkParams.x = 0;
  }
  // Truncation can take a very flat or narrow picture to zero: 16000x10 on a screen 100 wide gives
  // hf = 0.0625. One pixel is kept so that the sink's rectangle is never empty.
  if (sc->sinkParams.width < 1) sc->sinkParams.width = 1;
  if (sc->sinkParams.height < 1) sc->sinkParams.height = 1;
  r = pushIfMoved(sc, before, zoomBefore);
  if (r == QVB_OK) r = mha_updateScales(sc->stream);
  DTRect vp{};
  if (r == QVB_OK) r = mha_getViewport(sc->adjust, &vp);
  if (r != QVB_OK) return r;
  if (vp.width > 0 && vp.height > 0 && (vp.width != sc->sinkParams.width || vp.height != sc->sinkParams.height)) {
    sc->sinkParams.width = vp.width < sw ? vp.width : sw;
    sc->sinkParams.height = vp.height < sh ? vp.height : sh;
    sc->sinkParams.x = (sw - sc->sinkParams.width) / 2;
    sc->sinkParams.y = (sh - sc->sinkParams.height) / 2;
    r = pushIfMoved(sc, before, zoomBefore);
    if (r != QVB_OK) return r;
  }
  // A picture covering the whole screen needs no background, so a pending fill stays pending until
  // some area is left uncovered.
  if ((sc->fillPending || !sameSink(before, sc->sinkParams)) && (sc->sinkParams.width < sw || sc->sinkParams.height < sh))
    r = screenFillBackground(sc);
  return r;
}

// Runs a render iterator to its end and destroys it.
DRESULT runToEnd(DTIterator* it) {
  // The iterator answers QVB_OK while work remains and QVB_DONE at completion, which callers see
  // as QVB_OK; any other code ends the loop and is passed on. The iterator is destroyed in every
  // case, which also releases the session's current render.
  DRESULT r;
  do r = duvo_doNextIteration(it);
  while (r == QVB_OK);
  duvo_destroyIterator(it);
  return r == QVB_DONE ? QVB_OK : r;
}

}  // namespace

DRESULT screenCheck(const DTScreen* sc) {
  // A null screen is a bad argument, while a screen that outlived its session is reported as not
  // ready, so callers can tell the two apart.
  if (!sc) return QVB_E_BAD_ARG;
  if (!sc->session) return QVB_E_NOT_READY;
  return QVB_OK;
}

DRESULT screenCheckIdle(const DTScreen* sc) {
  // The setters start with this check because they change filters that a render in progress may be
  // reading.
  const DRESULT r = screenCheck(sc);
  if (r != QVB_OK) return r;
  return _sessionBusy(sc->session) ? QVB_E_WRONG_STATE : QVB_OK;
}

DRESULT screenUpdateFilterParams(DTScreen* sc) {
  // Pushes all six parameter blocks, whichever one changed, so a setter just edits its field and
  // calls this. The session is marked changed only when every filter accepted its block; after a
  // failure the earlier filters already hold the new values.
  IPLFRotate90Params rot{static_cast<uint8_t>(sc->rotation & 0xFF)};
  DRESULT r = mha_setParams(sc->rotate, &rot);
  if (r == QVB_OK) r = mha_setParams(sc->adjust, &sc->adjustParams);
  if (r == QVB_OK) r = mha_setParams(sc->sharpen, &sc->sharpness);
  if (r == QVB_OK) r = mha_setParams(sc->colourAdjust, &sc->rgbAdjust);
  if (r == QVB_OK) r = mha_setParams(sc->overlay, &sc->overlayParams);
  if (r == QVB_OK) r = mha_setParams(sc->sink, &sc->sinkParams);
  if (r == QVB_OK) _onSessionChanged(sc->session);
  return r;
}

DRESULT screenInvalidatePanCache(DTScreen* sc) { return IPLSinkMemory_InvalidatePanCache(mha_getIPLFilter(sc->sink)); }

void screenTurnedSize(const DTScreen* sc, int32_t* sw, int32_t* sh) {
  const bool swap = rotationSwaps(sc->rotation);
  *sw = swap ? sc->image.height : sc->image.width;
  *sh = swap ? sc->image.width : sc->image.height;
}

DRESULT screenCurrentSize(DTScreen* sc, int32_t* iw, int32_t* ih) {
  // Has a side effect: it makes this screen the session's current output, since scales are
  // computed for the connected stream. The size is read at the end of the main stream, before the
  // screen's rotate filter, so it is swapped here: 600x400 under a quarter turn is reported as
  // 400x600.
  DTSession* s = sc->session;
  DRESULT r = _switchOutputConfigScreen(s, sc);
  if (r == QVB_OK) r = mha_updateScales(sc->stream);
  if (r != QVB_OK) return r;
  MhaFilter* end = s->mainStream ? mha_getEndFilter(s->mainStream) : nullptr;
  if (!end) return QVB_E_NOT_READY;
  DTRect vp{};
  r = mha_getViewport(end, &vp);
  if (r != QVB_OK) return r;
  const bool swap = rotationSwaps(sc->rotation);
  *iw = swap ? vp.height : vp.width;
  *ih = swap ? vp.width : vp.height;
  return QVB_OK;
}

DRESULT screenImageIsSmaller(DTScreen* sc, int32_t* flag) {
  DTSize size{};
  const DRESULT r = duvo_getCurrentImageSize(sc->session, &size);
  // Both sides must be strictly smaller: 200x100 in a 300x100 screen does not count.
  if (r != QVB_OK) return r;
  *flag = size.width < sc->image.width && size.height < sc->image.height ? 1 : 0;
  return QVB_OK;
}

// Centres the picture at its own size times the zoom and leaves x or y negative where it
// overflows. For 200x100 at zoom 2 on a 300x200 screen, w is 400 and x is -50, so fx = 400 / 300
// and the adjust filter gets zoom 133. Call screenClampPlacement afterwards, because the sink's
// rectangle still reaches outside the buffer.
DRESULT screenApplyZoom(DTScreen* sc, float zoom) {
  int32_t iw = 0, ih = 0;
  const DRESULT r = screenCurrentSize(sc, &iw, &ih);
  if (r != QVB_OK) return r;
  const int32_t sw = sc->image.width, sh = sc->image.height;
  const int32_t w = int32_t(std::trunc(float(iw) * zoom));
  const int32_t h = int32_t(std::trunc(float(ih) * zoom));
  int32_t x = (sw - w) / 2;
  const int32_t y = (sh - h) / 2;
  // These two modes need an even left edge. Stepping down turns 7 into 6 and -3 into -4, so the
  // sign that marks an overflow is kept.
  if ((sc->image.mode == 0x1180 || sc->image.mode == 0x2060) && (x & 1)) --x;
  sc->sinkParams.x = x;
  sc->sinkParams.y = y;
  sc->sinkParams.width = w;
  sc->sinkParams.height = h;
  const float fx = x < 0 ? float(w) / float(sw) : 1.0f;
  const float fy = y < 0 ? float(h) / float(sh) : 1.0f;
  sc->adjustParams.zoom = int32_t(std::trunc(100.0f * (fx > fy ? fx : fy)));
  return QVB_OK;
}

// Must follow screenApplyZoom, which needs the negative offsets to work out the zoom. In its
// example x = -50 with width 400 becomes x = 0 with width 300, and the result is 1.
int32_t screenClampPlacement(DTScreen* sc) {
  int32_t negatives = 0;
  if (sc->sinkParams.x < 0) {
    sc->sinkParams.x = 0;
    sc->sinkParams.width = sc->image.width;
    ++negatives;
  }
  if (sc->sinkParams.y < 0) {
    sc->sinkParams.y = 0;
    sc->sinkParams.height = sc->image.height;
    ++negatives;
  }
  return negatives;
}

DRESULT _screenDisconnect(DTScreen* sc) {
  if (!sc) return QVB_OK;
  DTSession* s = sc->session;
  // The display object is stopped while the stream is still connected. If the disconnect below
  // then fails, the screen remains the session's current one.
  if (_dsoIsRunning(sc)) _dsoStop(sc);
  if (mha_getStreamConnectionCount(sc->stream) > 0) {
    const DRESULT r = mha_disconnectStream(mha_getInputStream(sc->stream, 0));
    if (r != QVB_OK) return r;
  }
  if (s) {
    if (s->currentScreen == sc) s->currentScreen = nullptr;
    _onSessionChanged(s);
  }
  return QVB_OK;
}

DRESULT _screenConnect(DTSession* s, DTScreen* sc) {
  // The main stream feeds one output at a time, so an existing connection is dropped before the
  // screen's stream is appended. The session's fields are set after the append succeeded, so they
  // never name a screen that is not connected.
  if (mha_streamIsConnected(s->mainStream)) {
    const DRESULT r = mha_disconnectStream(s->mainStream);
    if (r != QVB_OK) return r;
  }
  const DRESULT r = mha_appendStream(s->mainStream, sc->stream);
  if (r != QVB_OK) return r;
  s->currentScreen = sc;
  s->renderStream = sc->stream;
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT _switchOutputConfigScreen(DTSession* s, DTScreen* sc) {
  if (!s || !sc) return QVB_E_BAD_ARG;
  // Every size query comes through here, so an established connection must return without
  // reconnecting; otherwise _onSessionChanged would mark an unchanged screen for rendering.
  if (s->currentScreen == sc && s->renderStream == sc->stream) return QVB_OK;
  if (s->currentScreen) {
    const DRESULT r = _screenDisconnect(static_cast<DTScreen*>(s->currentScreen));
    if (r != QVB_OK) return r;
  }
  return _screenConnect(s, sc);
}

DRESULT _invalidateScreenRenderBoundingBox(DTScreen* sc) {
  if (!sc || !sc->sink) return QVB_E_BAD_ARG;
  const DRESULT r = screenInvalidatePanCache(sc);
  if (r != QVB_OK) return r;
  return IPLSinkMemory_invalidateRenderBoundingBox(mha_getIPLFilter(sc->sink));
}

DRESULT _setScreenRenderBoundingBox(DTScreen* sc, DTRect rect) {
  if (!sc || !sc->sink) return QVB_E_BAD_ARG;
  const DRESULT r = screenInvalidatePanCache(sc);
  if (r != QVB_OK) return r;
  return IPLSinkMemory_includeInRenderBoundingBox(mha_getIPLFilter(sc->sink), rect.x, rect.y, rect.width,
                                                  rect.height);
}

// The display object inside a render and a turn (duvo_dso.cpp).
DRESULT screenDsoStartInRender(DTScreen* sc) {
  const DRESULT r = _dsoSynchronizeScreen(sc);
  return r != QVB_OK ? r : _dsoStart(sc);
}
// While the display object carries out a turn, the screen's own rotate filter may be off.
// duvo_getScreenRotation therefore asks both.
bool screenDsoRotateEnabled(const DTScreen* sc) {
  return _dsoIsRunning(sc) && sc->dso.rotationMoved && mha_isEnabled(sc->dso.rotate);
}

}  // namespace qv::api

using namespace qv::api;

extern "C" {

DRESULT duvo_createScreen(DTSession* s, int32_t width, int32_t height, int32_t mode, DTBuffer* buffer,
                          DTScreen** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!_isValidSession(s) || !validSide(width) || !validSide(height) || !isValidOutputColorMode(mode))
    return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  const uint64_t size = util_calcMinimumByteSize(DTSize{width, height}, mode);
  if (size == 0) return QVB_E_BAD_ARG;
  // For these two modes the scanline comes from the width, one and a half bytes per pixel rounded
  // down: 101 gives 151. The other modes divide the total size by the height.
  const uint32_t stride = (mode == 0x111A || mode == 0x111C) ? (3u * uint32_t(width)) >> 1
                                                               : static_cast<uint32_t>(size / uint64_t(height));
  return newScreen(s, width, height, stride, mode, size, size, buffer, DTSESSION_EFFECT_COUNTER_WRAP, out);
}

DRESULT duvo_createScreenEx(DTSession* s, int32_t width, int32_t height, int32_t stride, int32_t mode,
                            DTBuffer* buffer, DTScreen** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!_isValidSession(s) || !validSide(width) || !validSide(height) || !listed(kExModes, mode))
    return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  // The products are 64-bit, so large sides and strides can't wrap. The sign of the stride is
  // tested before it is cast, and a row of 0 rejects a mode without a whole-byte pixel size.
  const uint64_t row = uint64_t(width) * uint64_t(duvo_pixelByteSize(mode));
  if (stride < 0 || uint64_t(stride) < row || row == 0) return QVB_E_BAD_ARG;
  // The memory sink addresses 16-bit rows by whole pixels.
  if (duvo_pixelByteSize(mode) == 2 && (stride & 1)) return QVB_E_BAD_ARG;
  // The last row needs no padding after it: 10 rows of 400 bytes at stride 512 need 9 * 512 + 400
  // = 5008 bytes from a caller, while the screen's own buffer takes the full 5120.
  const uint64_t needed = uint64_t(height - 1) * uint64_t(stride) + row;
  const uint64_t own = uint64_t(height) * uint64_t(stride);
  return newScreen(s, width, height, uint32_t(stride), mode, needed, own, buffer, 0, out);
}

void duvo_destroyScreen(DTScreen* sc) {
  if (!sc) return;
  // Null for a screen whose session was destroyed first; then only the screen's own resources are
  // left to release.
  DTSession* s = sc->session;
  if (s) {
    if (s->currentScreen == sc) {
      // A render of this screen in progress is aborted while its nodes live.
      if (_sessionBusy(s) && s->renderIterator.destroy && s->renderStream == sc->stream)
        s->renderIterator.destroy(s->renderIterator.object);
      // Moves the session to its standard output while this screen's stream still exists. The
      // session must be idle for that, hence the abort just before.
      if (!_sessionBusy(s)) switchOutputConfigStandard(s);
      if (s->currentScreen == sc) s->currentScreen = nullptr;
    }
    // Without this the session would later call detachScreen on a freed record.
    _sessionDetachScreen(s, sc);
  }
  _dsoCleanup(sc);
  destroyNodes(sc);
  freeScreen(sc);
}

DRESULT duvo_uthGetPanCacheStatus(DTScreen* sc, int32_t* status) {
  if (!sc || !status) return QVB_E_BAD_ARG;
  return IPLSinkMemory_GetPanCacheStatus(mha_getIPLFilter(sc->sink), status);
}

DRESULT duvo_uthSetPanCacheStatus(DTScreen* sc, int32_t status) {
  if (!sc) return QVB_E_BAD_ARG;
  return IPLSinkMemory_SetPanCacheStatus(mha_getIPLFilter(sc->sink), status != 0);
}

DRESULT duvo_setScreenBuffer(DTScreen* sc, DTBuffer* buffer) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  // The new buffer must be at least as large as the present one, because size, stride and mode
  // stay as they are.
  if (!buffer || !buffer->data || buffer->size == 0 || buffer->size < sc->image.buffer->size)
    return QVB_E_BAD_ARG;
  DTBuffer* old = sc->image.buffer;
  sc->image.buffer = buffer;
  sc->sinkParams.data = buffer->data;
  r = screenUpdateFilterParams(sc);
  // A refused push restores the old buffer in both places and pushes again, so the screen goes on
  // drawing into memory it still holds.
  if (r != QVB_OK) {
    sc->image.buffer = old;
    sc->sinkParams.data = old->data;
    screenUpdateFilterParams(sc);
    return r;
  }
  // The swap has taken effect by now. Both caches are dropped even if the first call fails, and an
  // error returned from here still leaves the new buffer in use.
  r = _dsoInvalidateScreenSync(sc);
  const DRESULT v = screenInvalidatePanCache(sc);
  if (r == QVB_OK) r = v;
  // The old buffer is freed only now, when no filter parameter points into it. From here on the
  // pixels belong to the caller, and the screen will not free them.
  if (!sc->callerBuffer) util_destroyBuffer(old);
  sc->callerBuffer = 1;
  sc->fillPending = 1;
  return r;
}

DRESULT duvo_getScreenImage(DTScreen* sc, DTImage* out) {
  // Answers for a detached screen too. The copy shares the screen's buffer pointer, so it goes
  // stale when the screen is destroyed or its buffer is replaced.
  if (!sc || !out) return QVB_E_BAD_ARG;
  *out = sc->image;
  return QVB_OK;
}

DRESULT duvo_getScreenSession(DTScreen* sc, DTSession** out) {
  if (!sc || !out) return QVB_E_BAD_ARG;
  *out = sc->session;
  return sc->session ? QVB_OK : QVB_E_NOT_READY;
}

DRESULT duvo_getCurrentScreen(DTSession* s, DTScreen** out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  *out = static_cast<DTScreen*>(s->currentScreen);
  return QVB_OK;
}

DRESULT duvo_getScreenSize(DTScreen* sc, DTSize* out) {
  if (!out) return QVB_E_BAD_ARG;
  const DRESULT r = screenCheck(sc);
  if (r != QVB_OK) return r;
  int32_t w = 0, h = 0;
  screenTurnedSize(sc, &w, &h);
  *out = DTSize{w, h};
  return QVB_OK;
}

DRESULT duvo_getScreenRotation(DTScreen* sc) {
  // The return value is a rotation code and not a status, so an unusable screen reads as unrotated
  // and not as an error.
  if (screenCheck(sc) != QVB_OK) return kRotateNone;
  return mha_isEnabled(sc->rotate) || screenDsoRotateEnabled(sc) ? sc->rotation : kRotateNone;
}

DRESULT duvo_setScreenRotation(DTScreen* sc, int32_t code) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (code < 0 || code > 3) return QVB_E_BAD_ARG;
  const int32_t old = sc->rotation;
  // The code alone is not enough: the call is skipped only if the rotate filter's on or off state
  // matches it as well.
  if (old == code && mha_isEnabled(sc->rotate) == (code != kRotateNone)) return QVB_OK;
  // A running display object holds the old turn and a snapshot of its axes.
  r = _dsoInvalidateScreenSync(sc);
  if (r != QVB_OK) return r;
  // Needs the old code, so it runs before sc->rotation is overwritten.
  turnPan(sc->adjustParams, old, code);
  sc->rotation = code;
  r = mha_enableFilter(sc->rotate, code != kRotateNone ? 1 : 0);
  if (r == QVB_OK) r = screenUpdateFilterParams(sc);
  const DRESULT v = screenInvalidatePanCache(sc);
  return r != QVB_OK ? r : v;
}

DRESULT duvo_setScreenSharpness(DTScreen* sc, int32_t level) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (level < 0) return QVB_E_BAD_ARG;
  // Level 0 switches the filter off and leaves the stored strength alone. If it was off already,
  // nothing is marked and the next render can still be skipped.
  if (level == 0) {
    if (!mha_isEnabled(sc->sharpen)) return QVB_OK;
    r = mha_enableFilter(sc->sharpen, 0);
    if (r == QVB_OK) _onSessionChanged(sc->session);
    return r;
  }
  if (!mha_isEnabled(sc->sharpen)) {
    r = mha_enableFilter(sc->sharpen, 1);
    if (r != QVB_OK) return r;
    _onSessionChanged(sc->session);
  }
  if (level > 4) return QVB_E_BAD_ARG;
  sc->sharpness.strength = static_cast<uint32_t>(level);
  return screenUpdateFilterParams(sc);
}

DRESULT duvo_setScreenRgbAdjust(DTScreen* sc, float red, float green, float blue) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  // The test is written as a negated range so that NaN, which fails both comparisons, is refused
  // too.
  for (float v : {red, green, blue})
    if (!(v >= -1.0f && v <= 1.0f)) return QVB_E_BAD_ARG;
  // Three zeros mean no adjustment, so the filter is switched off. The zeros are stored as well,
  // because later pushes send this block whether or not the filter is enabled.
  if (red == 0.0f && green == 0.0f && blue == 0.0f) {
    sc->rgbAdjust = IPLFColorModesParams{0.0f, 0.0f, 0.0f};
    if (!mha_isEnabled(sc->colourAdjust)) return QVB_OK;
    r = mha_enableFilter(sc->colourAdjust, 0);
    if (r == QVB_OK) _onSessionChanged(sc->session);
    return r;
  }
  r = mha_enableFilter(sc->colourAdjust, 1);
  if (r != QVB_OK) return r;
  sc->rgbAdjust = IPLFColorModesParams{red, green, blue};
  return screenUpdateFilterParams(sc);
}

DRESULT duvo_applyScreenDithering(DTScreen* sc, int32_t on) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  const uint64_t rowBytes = uint64_t(sc->image.width) * uint64_t(duvo_pixelByteSize(sc->image.mode));
  const uint64_t needed = uint64_t(sc->image.height - 1) * sc->image.scanline + rowBytes;
  if (!sc->image.buffer || !sc->image.buffer->data || sc->image.buffer->size < needed) return QVB_E_BAD_ARG;
  // Only the sink's mode changes; image.mode keeps the plain value, which is how switching off
  // finds its way back: 32 becomes 33 and then 32 again. For modes without a dithered partner the
  // call does nothing and succeeds.
  uint32_t mode = static_cast<uint32_t>(sc->image.mode);
  if (on && sc->image.mode == kRgb565) mode = kRgb565Dithered;
  if (on && sc->image.mode == kBgr565) mode = kBgr565Dithered;
  if (mode == sc->sinkParams.mode) return QVB_OK;
  sc->sinkParams.mode = mode;
  r = screenUpdateFilterParams(sc);
  const DRESULT v = screenInvalidatePanCache(sc);
  return r != QVB_OK ? r : v;
}

DRESULT duvo_renderScreen(DTScreen* sc, DTIterator** out) {
  if (out) *out = nullptr;
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  DTSession* s = sc->session;
  r = _switchOutputConfigScreen(s, sc);
  if (r != QVB_OK) return r;

  // The screen keeps its own copy of the colour to notice a change on the session. The change
  // marks the session, so a new colour alone is enough to cause a render.
  if (std::memcmp(sc->background, s->background, 4) != 0) {
    std::memcpy(sc->background, s->background, 4);
    _onSessionChanged(s);
    if (_dsoIsActive(sc->session)) {
      r = dsoSetBackgroundColor(sc);
      if (r != QVB_OK) return r;
    }
    DTSize size{};
    r = duvo_getCurrentImageSize(s, &size);
    if (r != QVB_OK) return r;
    if (size.width != sc->image.width && size.height != sc->image.height) {
      r = screenFillBackground(sc);
      if (r != QVB_OK) return r;
    }
  }
  // A different counter means the session's effects changed since this screen last rendered, so
  // cached pixels no longer match the picture.
  if (s->effectCounter != sc->seenEffectCounter) {
    sc->seenEffectCounter = s->effectCounter;
    r = screenInvalidatePanCache(sc);
    if (r != QVB_OK) return r;
  }
  if (listed(kYuvPlanarModes, sc->image.mode)) {
    r = screenInvalidatePanCache(sc);
    if (r != QVB_OK) return r;
  }
  bool skipInvalidate = false;
  r = placeImage(sc, &skipInvalidate);
  if (r != QVB_OK) return r;
  if (!skipInvalidate) {
    r = screenInvalidatePanCache(sc);
    if (r != QVB_OK) return r;
  }

  // This test must follow the placement and background steps, since they can mark the session
  // themselves. A caller who asked for an iterator still gets one, which finishes at its first
  // step, so the stepping loop needs no special case.
  if (!_sessionDirty(s)) {
    if (!out) return QVB_OK;
    return _startRenderIterator(s, sc->stream, kRenderModeFinish, out);
  }
  // Reached only when a real render follows, so an unchanged screen does not start the display
  // object.
  if (_dsoIsActive(sc->session) && !_dsoIsRunning(sc)) {
    r = screenDsoStartInRender(sc);
    if (r != QVB_OK) return r;
  }
  // Has to come after the pan cache invalidations above and before the iterator starts.
  r = IPLSinkMemory_enablePanCacheInPostRender(mha_getIPLFilter(sc->sink));
  if (r != QVB_OK) return r;
  DTIterator* it = nullptr;
  r = _startRenderIterator(s, sc->stream, kRenderModeRender, &it);
  if (r != QVB_OK) return r;
  // The caller now owns the iterator. Until it finishes or is destroyed the session counts as busy
  // and the setters answer QVB_E_WRONG_STATE.
  if (out) {
    *out = it;
    return QVB_OK;
  }
  return runToEnd(it);
}

}  // extern "C"
