/* The display object for live effect editing: the second stream of each
 * screen, the snapshot it renders from, and the rewiring that moves the
 * active effect between the main stream and that stream (see duvo_dso.h).
 *
 * What is hard: three kinds of state must agree on every exit. The graph:
 * a start that fails half-way puts back what it moved, and a stop carries
 * on through its steps so the main stream always ends up feeding the
 * screen again. The session's output words and the active filter's
 * enabled state, which the snapshot borrows, are put back whatever the
 * raw render answers. And none of this rewiring may enter the undo
 * history: it runs with recording off, whatever state the caller left. */
#include "qvb/api/duvo_dso.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::api {

namespace {

constexpr int32_t kSnapshotMode = 0x40;  // AYUV4444
constexpr uint32_t kSubscriberRoom = 4;

// Keeps the graph's undo recording off for the life of the guard.
class RecordingOff {
 public:
  explicit RecordingOff(MhaGraph* graph) : module_(graph ? graph->undo : nullptr) {
    if (module_) {
      was_ = module_->off;
      module_->off = 1;
    }
  }
  ~RecordingOff() {
    if (module_) module_->off = was_;
  }
  RecordingOff(const RecordingOff&) = delete;
  RecordingOff& operator=(const RecordingOff&) = delete;

 private:
  MhaUndoModule* module_;
  int32_t was_ = 0;
};

DTScreen* currentScreenOf(DTSession* s) { return static_cast<DTScreen*>(s->currentScreen); }

DRESULT invalidateCurrentPanCache(DTSession* s) {
  DTScreen* sc = currentScreenOf(s);
  return sc ? screenInvalidatePanCache(sc) : QVB_OK;
}

// Keeps the first error of a sequence of repair steps.
void keepFirst(DRESULT& first, DRESULT r) {
  if (first == QVB_OK) first = r;
}

void freeSnapshot(DTDsoScreen& d) {
  util_destroyBuffer(d.image.buffer);
  d.image.buffer = nullptr;
  d.sourceParams.data = nullptr;
}

// The screen's stored pan turned into the picture's axes for the output
// adjust of the snapshot render.
void outputPan(int32_t rotation, int32_t x, int32_t y, int32_t* ox, int32_t* oy) {
  switch (rotation) {
    case 0: *ox = -y; *oy = x; break;
    case 1: *ox = y; *oy = -x; break;
    case 2: *ox = -x; *oy = -y; break;
    default: *ox = x; *oy = y; break;
  }
}

// Calls the start callbacks with the view the snapshot was taken for.
DRESULT notifyStart(DTScreen* sc) {
  DTSession* s = sc->session;
  const int32_t n = util_stackSize(s->dsoSubscribers);
  if (n <= 0) return QVB_OK;
  DTSize image{};
  DRESULT r = duvo_getCurrentImageSize(s, &image);
  float panX = 0, panY = 0;
  if (r == QVB_OK) r = duvo_getPan(sc, &panX, &panY);
  if (r != QVB_OK) return r;
  const DTDsoScreen& d = sc->dso;
  for (int32_t i = 0; i < n; ++i) {
    auto* rec = static_cast<DsoSubscription*>(util_stackGetAt(s->dsoSubscribers, i));
    if (!rec || !rec->start) continue;
    r = rec->start(s, image.width, image.height, sc->image.width, sc->image.height,
                   int32_t(d.sourceParams.width), int32_t(d.sourceParams.height), sc->zoom, panX, panY,
                   rec->data);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

DRESULT notifyStop(DTSession* s) {
  const int32_t n = util_stackSize(s->dsoSubscribers);
  for (int32_t i = 0; i < n; ++i) {
    auto* rec = static_cast<DsoSubscription*>(util_stackGetAt(s->dsoSubscribers, i));
    if (!rec || !rec->stop) continue;
    const DRESULT r = rec->stop(s, rec->data, rec);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

// Feeds the screen's stream from `input` in place of `from`. A failed
// connection puts `from` back when asked (its slot is still free).
DRESULT refeedScreen(DTScreen* sc, MhaStream* from, MhaStream* input, bool rollBack) {
  const bool wasFed = from && mha_streamIsConnected(from);
  if (wasFed) {
    const DRESULT r = mha_disconnectStream(from);
    if (r != QVB_OK) return r;
  }
  if (!input) return QVB_OK;
  const DRESULT r = mha_appendStream(input, sc->stream);
  if (r != QVB_OK && wasFed && rollBack) mha_appendStream(from, sc->stream);
  return r;
}

// Moves `filter` from its stream into `to` before the insert point. When
// the insertion fails the filter goes back to its place (the stream it left
// keeps the room, so that cannot fail on memory).
DRESULT moveFilter(MhaFilter* filter, MhaStream* to) {
  MhaStream* from = mha_getHostStream(filter);
  if (!from) return QVB_E_NOT_READY;
  MhaFilter* next = mha_getNextFilter(filter);
  MhaFilter* const insertPoint = mha_getInsertPoint(from);
  DRESULT r = mha_removeFilter(from, filter);
  if (r != QVB_OK) return r;
  r = mha_insertFilter(to, filter, MHA_INSERT_BEFORE);
  if (r == QVB_OK) return QVB_OK;
  from->insertPoint = next;
  mha_insertFilter(from, filter, next ? MHA_INSERT_BEFORE : MHA_INSERT_LAST);
  from->insertPoint = insertPoint;
  return r;
}

}  // namespace

// ---- Set-up and clean-up ----------------------------------------------------------------------

DRESULT _dsoInitScreen(DTScreen* sc) {
  if (!sc || !sc->session) return QVB_E_BAD_ARG;
  DTSession* s = sc->session;
  DTDsoScreen& d = sc->dso;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  RecordingOff off(s->graph);
  DRESULT r = mha_createStream(s->graph, &d.stream);
  const std::pair<IplConstructFn, MhaFilter**> nodes[] = {
      {IPLSrcMemory_Construct, &d.source},       {IPLFRotate90_Construct, &d.rotate},
      {IPLFAdjust_Construct, &d.adjust},         {IPLFCustomSharp_Construct, &d.sharpen},
      {IPLFColorModes_Construct, &d.colourAdjust}};
  for (const auto& [construct, slot] : nodes)
    if (r == QVB_OK) r = mha_createFilterDirect(s->graph, construct, 1, slot);

  if (r == QVB_OK) {
    d.sharpness = sc->sharpness;
    d.rgbAdjust = sc->rgbAdjust;
    d.rotation = IPLFRotate90Params{static_cast<uint8_t>(sc->rotation & 0xFF)};
    d.adjustParams = IPLFAdjustParams{1, 1, 100, 0, 0, s->samplingMode};
    r = mha_setParams(d.sharpen, &d.sharpness);
  }
  if (r == QVB_OK) r = mha_setParams(d.colourAdjust, &d.rgbAdjust);
  if (r == QVB_OK) r = mha_setParams(d.rotate, &d.rotation);
  if (r == QVB_OK) r = mha_setParams(d.adjust, &d.adjustParams);
  if (r == QVB_OK) r = mha_enableFilter(d.sharpen, mha_isEnabled(sc->sharpen));
  if (r == QVB_OK) r = mha_enableFilter(d.colourAdjust, mha_isEnabled(sc->colourAdjust));
  if (r == QVB_OK) r = mha_enableFilter(d.rotate, mha_isEnabled(sc->rotate));
  if (r == QVB_OK) r = mha_insertFilter(d.stream, d.source, MHA_INSERT_FIRST);
  for (MhaFilter* f : {d.rotate, d.adjust, d.sharpen, d.colourAdjust})
    if (r == QVB_OK) r = mha_insertFilter(d.stream, f, MHA_INSERT_LAST);
  if (r == QVB_OK) r = mha_setInsertPoint(d.stream, d.rotate);
  if (r == QVB_OK) r = dsoSetBackgroundColor(sc);
  if (r != QVB_OK) _dsoCleanup(sc);
  return r;
}

void _dsoCleanup(DTScreen* sc) {
  if (!sc) return;
  DTDsoScreen& d = sc->dso;
  // A running display object holds the user's effect: it goes home first.
  if (d.running && sc->session) _dsoStop(sc);
  if (d.stream) {
    RecordingOff off(sc->session ? sc->session->graph : nullptr);
    if (mha_streamIsConnected(d.stream)) mha_disconnectStream(d.stream);
    if (!mha_streamIsEmpty(d.stream)) mha_removeAllFilters(d.stream);
    mha_destroyStream(d.stream);
  }
  for (MhaFilter* f : {d.source, d.rotate, d.adjust, d.sharpen, d.colourAdjust}) mha_destroyFilter(f);
  util_destroyBuffer(d.image.buffer);
  std::memset(static_cast<void*>(&d), 0, sizeof d);
}

// ---- State ------------------------------------------------------------------------------------

bool _dsoIsActive(const DTSession* s) { return s && s->dsoActiveFilter != nullptr; }
MhaFilter* _dsoGetActiveFilter(const DTSession* s) { return s ? s->dsoActiveFilter : nullptr; }
bool _dsoIsRunning(const DTScreen* sc) { return sc && sc->dso.running != 0; }
bool _dsoIsSynchronized(const DTScreen* sc) { return sc && sc->dso.image.buffer != nullptr; }

// ---- Activation and the zoom-pan block ------------------------------------------------------

DRESULT _dsoActivate(DTSession* s, MhaFilter* filter) {
  if (!s) return QVB_E_BAD_ARG;
  if (_checkSessionFlag(s, DTSESSION_DSO_OFF) || s->dsoActiveFilter == filter) return QVB_OK;
  const DRESULT r = _dsoDeactivate(s);
  if (r != QVB_OK) return r;
  s->dsoActiveFilter = filter;
  return QVB_OK;
}

DRESULT _dsoDeactivate(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  DTScreen* sc = currentScreenOf(s);
  if (_dsoIsRunning(sc)) {
    const DRESULT r = _dsoStop(sc);
    if (r != QVB_OK) return r;
  }
  s->dsoActiveFilter = nullptr;
  return QVB_OK;
}

DRESULT _dsoEnterZoomPanBlock(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (const DRESULT r = invalidateCurrentPanCache(s); r != QVB_OK) return r;
  MhaFilter* former = s->dsoActiveFilter;
  const DRESULT r = _dsoDeactivate(s);
  if (r != QVB_OK) return r;
  if (former) s->dsoSuspendedFilter = former;
  return QVB_OK;
}

DRESULT _dsoExitZoomPanBlock(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (const DRESULT r = invalidateCurrentPanCache(s); r != QVB_OK) return r;
  if (!s->dsoSuspendedFilter) return QVB_OK;
  const DRESULT r = _dsoActivate(s, s->dsoSuspendedFilter);
  if (r == QVB_OK) s->dsoSuspendedFilter = nullptr;
  return r;
}

// ---- Snapshot, start and stop -------------------------------------------------------------------

DRESULT _dsoInvalidateScreenSync(DTScreen* sc) {
  if (!sc) return QVB_E_BAD_ARG;
  DRESULT r = QVB_OK;
  if (_dsoIsRunning(sc)) r = _dsoStop(sc);
  freeSnapshot(sc->dso);
  return r;
}

DRESULT dsoInvalidateCurrentSync(DTSession* s) {
  if (!_dsoIsActive(s) || !s->currentScreen) return QVB_OK;
  return _dsoInvalidateScreenSync(currentScreenOf(s));
}

DRESULT _dsoSynchronizeScreen(DTScreen* sc) {
  DRESULT r = screenCheck(sc);
  if (r != QVB_OK) return r;
  DTSession* s = sc->session;
  DTDsoScreen& d = sc->dso;
  MhaFilter* active = s->dsoActiveFilter;
  if (!active) return QVB_E_NOT_READY;
  RecordingOff off(s->graph);

  DTRect canvas{};
  r = duvo_getScreenCanvasArea(sc, &canvas);
  if (r != QVB_OK) return r;
  if (rotationSwaps(sc->rotation)) std::swap(canvas.width, canvas.height);
  freeSnapshot(d);
  d.image = DTImage{nullptr, canvas.width, canvas.height,
                    util_calcMinimumByteSize(DTSize{canvas.width, 1}, kSnapshotMode), kSnapshotMode,
                    nullptr, nullptr};

  // The raw render borrows the output words and the active filter's state;
  // both are given back on every exit.
  const int32_t savedZoom = s->outputZoom, savedX = s->outputPanX, savedY = s->outputPanY;
  s->outputZoom = static_cast<int32_t>(std::trunc(sc->zoom * 100.0f));
  outputPan(sc->rotation, sc->adjustParams.panX, sc->adjustParams.panY, &s->outputPanX, &s->outputPanY);
  const bool wasEnabled = mha_isEnabled(active) != 0;
  r = mha_enableFilter(active, 0);
  if (r == QVB_OK) r = duvo_renderAsRawToBuffer(s, &d.image, 0, nullptr);
  if (wasEnabled) keepFirst(r, mha_enableFilter(active, 1));
  s->outputZoom = savedZoom;
  s->outputPanX = savedX;
  s->outputPanY = savedY;
  // The screen is fed by the main stream again whatever happened.
  keepFirst(r, _switchOutputConfigScreen(s, sc));
  if (r == QVB_OK && !d.image.buffer) r = QVB_E_NOT_READY;
  if (r == QVB_OK) {
    d.sourceParams = IPLSrcMemoryParams{static_cast<uint32_t>(d.image.width), static_cast<uint32_t>(d.image.height),
                                        d.image.buffer->data, d.image.scanline, kSnapshotMode};
    r = mha_setParams(d.source, &d.sourceParams);
  }
  if (r != QVB_OK) freeSnapshot(d);
  return r;
}

DRESULT _dsoStart(DTScreen* sc) {
  DRESULT r = screenCheck(sc);
  if (r != QVB_OK) return r;
  DTSession* s = sc->session;
  DTDsoScreen& d = sc->dso;
  MhaFilter* active = s->dsoActiveFilter;
  if (!active || d.running || !_dsoIsSynchronized(sc)) return QVB_E_WRONG_STATE;
  RecordingOff off(s->graph);

  // 1: the effect moves right behind the snapshot's source.
  MhaStream* host = mha_getHostStream(active);
  r = moveFilter(active, d.stream);
  if (r != QVB_OK) return r;
  d.savedHost = host;

  // 2: the display object's stream feeds the screen.
  MhaStream* input = mha_getStreamConnectionCount(sc->stream) > 0 ? mha_getInputStream(sc->stream, 0) : nullptr;
  r = refeedScreen(sc, input, d.stream, true);
  if (r == QVB_OK) {
    d.savedInput = input;

    // 3: the snapshot is fitted already; the rotation moves behind the effect.
    const bool turned = mha_isEnabled(sc->rotate) != 0;
    r = mha_enableFilter(sc->adjust, 0);
    if (r == QVB_OK && turned) r = mha_enableFilter(sc->rotate, 0);
    if (r == QVB_OK) {
      d.rotationMoved = turned ? 1 : 0;
      d.rotation = IPLFRotate90Params{static_cast<uint8_t>(sc->rotation & 0xFF)};
      r = mha_setParams(d.rotate, &d.rotation);
    }
    if (r == QVB_OK) r = mha_enableFilter(d.rotate, turned ? 1 : 0);

    // 4: the subscribers learn the view.
    if (r == QVB_OK) r = notifyStart(sc);
    if (r == QVB_OK) {
      d.running = 1;
      _onSessionChanged(s);
      return QVB_OK;
    }
    // Undo 3 and 2.
    mha_enableFilter(sc->adjust, 1);
    if (turned) mha_enableFilter(sc->rotate, 1);
    d.rotationMoved = 0;
    refeedScreen(sc, d.stream, input, false);
    d.savedInput = nullptr;
  }
  // Undo 1.
  moveFilter(active, host);
  d.savedHost = nullptr;
  return r;
}

DRESULT _dsoStop(DTScreen* sc) {
  if (!sc || !sc->session) return QVB_E_BAD_ARG;
  DTDsoScreen& d = sc->dso;
  if (!d.running) return QVB_OK;
  DTSession* s = sc->session;
  DRESULT r = QVB_OK;
  {
    RecordingOff off(s->graph);
    // Every step runs even after a failed one: the main stream must come back.
    keepFirst(r, refeedScreen(sc, d.stream, d.savedInput, false));
    d.savedInput = nullptr;
    keepFirst(r, mha_enableFilter(sc->adjust, 1));
    if (d.rotationMoved) {
      keepFirst(r, mha_enableFilter(sc->rotate, 1));
      d.rotationMoved = 0;
    }
    MhaFilter* active = s->dsoActiveFilter;
    if (active && d.savedHost && mha_getHostStream(active) == d.stream) keepFirst(r, moveFilter(active, d.savedHost));
    d.savedHost = nullptr;
  }
  d.running = 0;
  _onSessionChanged(s);
  keepFirst(r, notifyStop(s));
  return r;
}

// ---- Event subscriptions ----------------------------------------------------------------------

DRESULT _dsoAddEventSubscription(DTSession* s, const void* key, DsoStartFn start, DsoStopFn stop, void* data) {
  if (!s) return QVB_E_BAD_ARG;
  if (!s->dsoSubscribers) {
    const DRESULT r = util_stackConstruct(kSubscriberRoom, &s->dsoSubscribers);
    if (r != QVB_OK) return r;
  }
  auto* rec = static_cast<DsoSubscription*>(oslmem_alloc(sizeof(DsoSubscription)));
  if (!rec) return QVB_E_NO_MEMORY;
  *rec = DsoSubscription{key, start, stop, data};
  const DRESULT r = util_stackInsertLast(s->dsoSubscribers, rec);
  if (r != QVB_OK) oslmem_free(rec);
  return r;
}

DRESULT _dsoRemoveEventSubscription(DTSession* s, const void* key) {
  if (!s) return QVB_E_BAD_ARG;
  const int32_t n = util_stackSize(s->dsoSubscribers);
  for (int32_t i = 0; i < n; ++i) {
    auto* rec = static_cast<DsoSubscription*>(util_stackGetAt(s->dsoSubscribers, i));
    if (rec && rec->key == key) {
      util_stackRemove(s->dsoSubscribers, rec);
      oslmem_free(rec);
      return QVB_OK;
    }
  }
  return QVB_OK;
}

}  // namespace qv::api

using namespace qv::api;

DRESULT dsoSetBackgroundColor(DTScreen* sc) {
  if (!sc || !sc->dso.source) return QVB_E_BAD_ARG;
  return mha_setBackgroundColor(sc->dso.source, sc->background);
}
