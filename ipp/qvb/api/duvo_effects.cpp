// The user's effects (crop, elliptic crop, flip, quarter-turn rotation), the
// framework that applies them as single undoable steps, the session's three
// custom undo records and the undo calls.
//
// What is hard is taking a failed application back exactly. A new effect
// leaves, in this order, a step mark, the filter-construction record, the
// analysis-entry record, the insertion (kind 6) and the parameter-update
// record; undo replays them backwards to the mark, which removes the filter
// from the main stream, drops its analysis entry and destroys it. Every
// record is pushed only once what it undoes is in place (the analysis entry
// before its record), the mark's own result is checked (without it the
// revert would take the user's previous step too), and the revert ignores
// the undo block, which only guards the user's undo. Effects answer 8 while
// the session renders: the engine walks the graph they rewire.
#include <cstring>

#include "qvb/api/duvo_dso.h"
#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/api/xmif.h"
#include "qvb/ipl/filters/iplfcrop.h"
#include "qvb/ipl/filters/iplfflip.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::api {

namespace {

// ---- Undo records ---------------------------------------------------------
// Words of a record: word3, word4, word5 of MhaCustomURData.

template <class T>
T* wordAs(uintptr_t w) {
  return reinterpret_cast<T*>(w);
}

// Adds a custom record with recording resumed just around it; a record that
// cannot be added is freed.
DRESULT addRecord(DTSession* s, MhaURCallback undo, MhaURDestroyCallback destroy, uintptr_t w3, uintptr_t w4,
                  uintptr_t w5) {
  MhaCustomURData* data = nullptr;
  DRESULT r = mha_createCustomURData(undo, nullptr, destroy, w3, w4, w5, &data);
  if (r != QVB_OK) return r;
  mha_resumeUR(s->graph);
  r = mha_addCustomUndoOp(s->graph, data);
  mha_suspendUR(s->graph);
  if (r != QVB_OK) mha_destroyCustomURData(data);
  return r;
}

// Filter construction: word3 the filter, word4 its stream, word5 the session.
// The undo destroys the filter; it has left the stream by then (its
// insertion was undone first), and is taken out first should it still be
// there, so that no purge of the stacks runs in the middle of an undo.
void destroyConstructed(MhaFilter* f) {
  if (MhaStream* host = mha_getHostStream(f)) mha_removeFilter(host, f);
  mha_destroyFilter(f);
}

DRESULT undoConstruct(MhaGraph*, MhaCustomURData* data, int32_t) {
  if (auto* f = wordAs<MhaFilter>(data->word3)) destroyConstructed(f);
  data->word3 = 0;
  return QVB_OK;
}

// A purge while the filter is still in a stream (the record is dropped, the
// effect stays): the session keeps the filter and destroys it with itself.
void destroyConstructRecord(MhaGraph*, MhaCustomURData* data) {
  auto* f = wordAs<MhaFilter>(data->word3);
  auto* s = wordAs<DTSession>(data->word5);
  if (f) {
    if (!mha_getHostStream(f)) mha_destroyFilter(f);
    else if (!s || !s->userFilters || util_stackPush(s->userFilters, f) != QVB_OK) destroyConstructed(f);
  }
  mha_destroyCustomURData(data);
}

// Analysis entry: word3 the session's analysisCallbacks stack.
void popAnalysisEntry(MhaCustomURData* data) {
  if (auto* stack = wordAs<util_stack>(data->word3)) oslmem_free(util_stackPop(stack));
}

DRESULT undoAnalysis(MhaGraph*, MhaCustomURData* data, int32_t) {
  popAnalysisEntry(data);
  return QVB_OK;
}

void destroyAnalysisRecord(MhaGraph*, MhaCustomURData* data) {
  popAnalysisEntry(data);
  mha_destroyCustomURData(data);
}

// Parameter update: word3 the filter, word4 the parameter block.
DRESULT undoUpdate(MhaGraph*, MhaCustomURData* data, int32_t) {
  oslmem_free(wordAs<void>(data->word4));
  data->word4 = 0;
  return QVB_OK;
}

void destroyUpdateRecord(MhaGraph*, MhaCustomURData* data) {
  oslmem_free(wordAs<void>(data->word4));
  mha_destroyCustomURData(data);
}

// ---- Helpers --------------------------------------------------------------

DRESULT checkIdle(const DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  return _sessionBusy(s) ? QVB_E_WRONG_STATE : QVB_OK;
}

// A new effect filter with its parameters, in mode 1 and in the creating
// branches of modes 0 and 2: create and insert; failures revert the action.
DRESULT createAndInsert(DTSession* s, IplConstructFn construct, int32_t activate, MhaFilter** out) {
  DRESULT r = xmif_createFilter(s, construct, out);
  if (r == QVB_OK) r = xmif_insertFilter(s, *out, activate);
  if (r != QVB_OK) {
    *out = nullptr;
    xmif_revertAction(s);
  }
  return r;
}

bool effectIs(DTSession* s, uint32_t typeId) {
  const DTSessionEffect* e = xmif_getCurrentEffect(s);
  return e && e->typeId == typeId && e->filter;
}

// The one-byte parameter block of a live edit: allocated before the edit
// begins, so that a begin without memory registers nothing.
DRESULT beginByteEffect(DTSession* s, uint32_t typeId, IplConstructFn construct) {
  DRESULT r = checkIdle(s);
  if (r != QVB_OK) return r;
  if (xmif_getCurrentEffect(s)) return QVB_E_WRONG_STATE;
  auto* block = static_cast<uint8_t*>(oslmem_alloc(1));
  if (!block) return QVB_E_NO_MEMORY;
  *block = 0;
  r = _genericBeginEffect(s, typeId, construct, 0);
  if (r != QVB_OK) {
    oslmem_free(block);
    return r;
  }
  s->effect.params = block;
  return QVB_OK;
}

DRESULT setByteEffect(DTSession* s, uint32_t typeId, uint8_t value) {
  const DRESULT r = checkIdle(s);
  if (r != QVB_OK) return r;
  if (!effectIs(s, typeId) || !s->effect.params) return QVB_E_WRONG_STATE;
  *static_cast<uint8_t*>(s->effect.params) = value;
  return xmif_setFilterParams(s, s->effect.filter, s->effect.params, 0);
}

DRESULT endEffect(DTSession* s, uint32_t typeId) {
  const DRESULT r = checkIdle(s);
  return r != QVB_OK ? r : _genericEndEffect(s, typeId);
}

// Crop origins are held within +-2^30: every picture lies far inside, so a
// rectangle beyond shows the same background, and the filters' request and
// ellipse arithmetic (origin plus tile coordinates) stays within 32 bits
// for an origin read from a file.
constexpr int32_t kCropOriginLimit = 1 << 30;

int32_t heldOrigin(int32_t v) {
  return v > kCropOriginLimit ? kCropOriginLimit : v < -kCropOriginLimit ? -kCropOriginLimit : v;
}

// A crop block {x, y, w, h} applied as a new effect.
DRESULT applyRectEffect(DTSession* s, uint32_t typeId, IplConstructFn construct, int32_t x, int32_t y,
                        int32_t w, int32_t h) {
  auto* block = static_cast<IPLFCropParams*>(oslmem_alloc(sizeof(IPLFCropParams)));
  if (!block) return QVB_E_NO_MEMORY;
  *block = IPLFCropParams{heldOrigin(x), heldOrigin(y), w, h};
  return _applyStdEffect(s, typeId, construct, nullptr, block, kEffectNew, 0);
}

bool sideOk(int32_t v, int32_t minimum) { return v >= minimum && v <= DUVO_CROP_SIDE_MAX; }

}  // namespace

// ---- Records ----------------------------------------------------------------

DRESULT _addURFilterConstruct(DTSession* s, MhaFilter* filter, MhaStream* stream) {
  return addRecord(s, undoConstruct, destroyConstructRecord, reinterpret_cast<uintptr_t>(filter),
                   reinterpret_cast<uintptr_t>(stream), reinterpret_cast<uintptr_t>(s));
}

DRESULT addURAnalyzeCallback(DTSession* s) {
  return addRecord(s, undoAnalysis, destroyAnalysisRecord, reinterpret_cast<uintptr_t>(s->analysisCallbacks), 0,
                   0);
}

DRESULT _addURFilterUpdate(DTSession* s, MhaFilter* filter, void* params) {
  const DRESULT r = addRecord(s, undoUpdate, destroyUpdateRecord, reinterpret_cast<uintptr_t>(filter),
                              reinterpret_cast<uintptr_t>(params), 0);
  if (r != QVB_OK) oslmem_free(params);
  return r;
}

// ---- Framework --------------------------------------------------------------

DRESULT _applyStdEffect(DTSession* s, uint32_t typeId, IplConstructFn construct, MhaFilter** filterOut,
                        void* params, int32_t mode, int32_t activate) {
  DRESULT r = xmif_onPreApplyEffect(s);
  if (r != QVB_OK) {
    oslmem_free(params);
    return r;
  }
  MhaFilter* f = nullptr;
  if (mode == kEffectNew || mode == kEffectEditLast) {
    // A step of its own: a new filter, or the last one of the kind.
    r = xmif_beginRevertableAction(s);
    if (r == QVB_OK && mode == kEffectEditLast) f = xmif_getFilterIfAdded(s, typeId);
    if (r == QVB_OK && !f) r = createAndInsert(s, construct, activate, &f);
    if (r != QVB_OK) {
      oslmem_free(params);
      return r;
    }
    r = xmif_setFilterParams(s, f, params, 1);
    if (r == QVB_OK) r = xmif_endRevertableAction(s);
    if (r != QVB_OK) {
      xmif_revertAction(s);
      return r;
    }
  } else if (mode == kEffectEditCurrent) {
    f = xmif_getFilterIfCurrent(s, typeId);
    const bool created = !f;
    if (created) {
      xmif_blockUndo(s, 0);
      r = xmif_beginRevertableAction(s);
      if (r == QVB_OK) r = createAndInsert(s, construct, activate, &f);
      if (r == QVB_OK) r = xmif_endRevertableAction(s);
      if (r != QVB_OK) {
        oslmem_free(params);
        return r;
      }
    }
    r = xmif_setFilterParams(s, f, params, 1);
    // The update of an existing filter opened no step of its own: a revert
    // would take the user's previous step back.
    if (r != QVB_OK) {
      if (created) xmif_revertAction(s);
      return r;
    }
  } else {
    oslmem_free(params);
    return QVB_E_BAD_ARG;
  }
  _sessionIncreaseEffectCounter(s);
  _onSessionChanged(s);
  r = xmif_onPostApplyEffect(s);
  if (r != QVB_OK) return r;
  if (filterOut) *filterOut = f;
  return QVB_OK;
}

DRESULT _genericBeginEffect(DTSession* s, uint32_t typeId, IplConstructFn construct, int32_t activate) {
  if (xmif_getCurrentEffect(s)) return QVB_E_WRONG_STATE;
  DRESULT r = xmif_regAsCurrentEffect(s, typeId);
  if (r != QVB_OK) return r;
  r = _applyStdEffect(s, typeId, construct, &s->effect.filter, s->effect.params, kEffectNew, activate);
  if (r != QVB_OK) {
    xmif_unregCurrentEffect(s);  // a failed begin leaves no effect registered
    return r;
  }
  return xmif_blockUndo(s, 1);
}

DRESULT _genericEndEffect(DTSession* s, uint32_t typeId) {
  const DTSessionEffect* e = xmif_getCurrentEffect(s);
  if (!e || e->typeId != typeId) return QVB_E_WRONG_STATE;
  if (_dsoIsActive(s)) {
    const DRESULT r = _dsoDeactivate(s);
    if (r != QVB_OK) return r;
  }
  oslmem_free(s->effect.params);
  s->effect.params = nullptr;
  xmif_unregCurrentEffect(s);
  return xmif_blockUndo(s, 0);
}

DRESULT _undoStep(DTSession* s) {
  DRESULT r = _dsoExitZoomPanBlock(s);
  if (r != QVB_OK) return r;
  r = _dsoDeactivate(s);
  if (r != QVB_OK) return r;
  r = mha_undo(s->graph);
  _sessionIncreaseEffectCounter(s);
  _onSessionChanged(s);
  return r;
}

}  // namespace qv::api

using namespace qv::api;

extern "C" {

// ---- Effects ------------------------------------------------------------------

DRESULT duvo_doCrop(DTSession* s, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!s) return QVB_E_BAD_ARG;
  if (!sideOk(width, DUVO_CROP_SIDE_MIN) || !sideOk(height, DUVO_CROP_SIDE_MIN)) return QVB_E_BAD_ARG;
  const DRESULT r = checkIdle(s);
  return r != QVB_OK ? r : applyRectEffect(s, IPLFCROP_TYPE_ID, IPLFCrop_Construct, x, y, width, height);
}

DRESULT duvo_doEllipticCrop(DTSession* s, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!s) return QVB_E_BAD_ARG;
  if (!sideOk(width, DUVO_ELLIPTIC_CROP_SIDE_MIN) || !sideOk(height, DUVO_ELLIPTIC_CROP_SIDE_MIN))
    return QVB_E_BAD_ARG;
  DRESULT r = checkIdle(s);
  if (r != QVB_OK) return r;
  // Only its error counts: a rectangle beyond the picture shows background.
  DTSize source{};
  r = duvo_getSourceImageSize(s, &source);
  if (r != QVB_OK) return r;
  return applyRectEffect(s, IPLFCIRCULARCROP_TYPE_ID, IPLFCircularCrop_Construct, x < 0 ? 0 : x, y < 0 ? 0 : y,
                         width, height);
}

DRESULT duvo_beginFlip(DTSession* s) { return beginByteEffect(s, IPLFFLIP_TYPE_ID, IPLFFlip_Construct); }

DRESULT duvo_setFlip(DTSession* s, int32_t flags) {
  if (!s || flags < 0 || flags > (DUVO_FLIP_VERTICAL | DUVO_FLIP_HORIZONTAL)) return QVB_E_BAD_ARG;
  return setByteEffect(s, IPLFFLIP_TYPE_ID, uint8_t(flags & (IPLFFLIP_VERTICAL | IPLFFLIP_HORIZONTAL)));
}

DRESULT duvo_endFlip(DTSession* s) { return endEffect(s, IPLFFLIP_TYPE_ID); }

DRESULT duvo_beginRotate(DTSession* s) {
  return beginByteEffect(s, IPLFROTATE90_TYPE_ID, IPLFRotate90_Construct);
}

DRESULT duvo_setRotate(DTSession* s, int32_t code) {
  if (!s || code < IPLFROTATE90_270 || code > IPLFROTATE90_NONE) return QVB_E_BAD_ARG;
  return setByteEffect(s, IPLFROTATE90_TYPE_ID, uint8_t(code));
}

DRESULT duvo_endRotate(DTSession* s) { return endEffect(s, IPLFROTATE90_TYPE_ID); }

// ---- Undo ---------------------------------------------------------------------

DRESULT duvo_canUndo(DTSession* s, int32_t* flag) {
  if (!s || !flag) return QVB_E_BAD_ARG;
  *flag = s->graph && mha_canUndo(s->graph) && !_checkSessionFlag(s, DTSESSION_UNDO_BLOCKED) ? 1 : 0;
  return QVB_OK;
}

DRESULT duvo_undo(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  if (_checkSessionFlag(s, DTSESSION_UNDO_BLOCKED | DTSESSION_RENDERING)) return QVB_E_WRONG_STATE;
  if (!s->graph) return QVB_E_NOT_READY;
  return _undoStep(s);
}

DRESULT duvo_undoAll(DTSession* s) {
  if (!s) return QVB_E_BAD_ARG;
  // Blocked: undoing nothing is not a success.
  if (_checkSessionFlag(s, DTSESSION_UNDO_BLOCKED | DTSESSION_RENDERING)) return QVB_E_WRONG_STATE;
  for (;;) {
    int32_t flag = 0;
    DRESULT r = duvo_canUndo(s, &flag);
    if (r != QVB_OK) return r;
    if (!flag) return QVB_OK;
    r = duvo_undo(s);
    if (r != QVB_OK) return r;
  }
}

}  // extern "C"
