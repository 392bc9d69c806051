// The effect-extension interface (xmif_): the effect being edited, the block
// flags, revertable actions, creating, inserting and updating effect filters
// with their undo records, finding them again, and the Exif, XMP and
// auxiliary blocks that the session's JPEG encoder writes.
//
// What is hard: the order of each step's record against the change it
// undoes (a record is pushed once its change stands, so that a revert never
// undoes something that was not done), and the life of the encoder blocks:
// the session owns copies, and an output render holds pointers to them
// until it ends, so they are not replaced while the session renders.
#include <cstring>

#include "qvb/api/duvo_dso.h"
#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/api/xmif.h"
#include "qvb/metadata/exif/exif_loader.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::api {

namespace {

// The node flag that asks for the analysis of the last effect to run again
// after each of its parameter changes.
constexpr uint32_t kNodeReanalyseOnParamsFlag = 0x1u;

// The XMP namespace identifier of JPEG APP1 packets, without its zero.
constexpr char kXmpNamespace[] = "http://ns.adobe.com/xap/1.0/";
constexpr uint32_t kXmpNamespaceLength = sizeof kXmpNamespace - 1;
static_assert(kXmpNamespaceLength == 28);

DTScreen* currentScreen(DTSession* s) { return static_cast<DTScreen*>(s->currentScreen); }

// Replaces one (size, pointer) pair of the encoder settings by a copy of
// the buffer, or by none.
DRESULT replaceBlock(DTSession* s, const DTBuffer* buffer, uint32_t* size, const uint8_t** block) {
  if (!s) return QVB_E_BAD_ARG;
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  uint8_t* copy = nullptr;
  uint32_t n = 0;
  if (buffer && buffer->size > 0) {
    if (!buffer->data) return QVB_E_BAD_ARG;
    n = buffer->size;
    copy = static_cast<uint8_t*>(oslmem_alloc(n));
    if (!copy) return QVB_E_NO_MEMORY;
    std::memcpy(copy, buffer->data, n);
  }
  oslmem_free(const_cast<uint8_t*>(*block));
  *block = copy;
  *size = n;
  _onSessionChanged(s);
  return QVB_OK;
}

DRESULT setFlag(DTSession* s, void (*set)(DTSession*, int32_t), int32_t on) {
  if (!s) return QVB_E_BAD_ARG;
  set(s, on);
  return QVB_OK;
}

DRESULT handOverExif(DTSession* s, const DTBuffer* body) { return xmif_setEXIFData(s, body); }

}  // namespace

void installExifHandOver() { qv::exif::setExifDataHandOver(handOverExif); }

}  // namespace qv::api

using namespace qv::api;

extern "C" {

DRESULT xmif_onPreApplyEffect(DTSession* s) { return s ? QVB_OK : QVB_E_BAD_ARG; }
DRESULT xmif_endRevertableAction(DTSession* s) { return s ? QVB_OK : QVB_E_BAD_ARG; }
DRESULT xmif_onPostApplyEffect(DTSession* s) { return s ? QVB_OK : QVB_E_BAD_ARG; }

DRESULT xmif_regAsCurrentEffect(DTSession* s, uint32_t typeId) {
  if (!s) return QVB_E_BAD_ARG;
  s->effect.typeId = typeId;
  s->effect.owner = s;
  return QVB_OK;
}

DTSessionEffect* xmif_getCurrentEffect(DTSession* s) { return s && s->effect.owner ? &s->effect : nullptr; }

void xmif_unregCurrentEffect(DTSession* s) {
  if (s) s->effect = DTSessionEffect{};
}

DRESULT xmif_blockPan(DTSession* s, int32_t on) { return setFlag(s, _blockPan, on); }
DRESULT xmif_blockZoom(DTSession* s, int32_t on) { return setFlag(s, _blockZoom, on); }
DRESULT xmif_blockUndo(DTSession* s, int32_t on) { return setFlag(s, _blockUndo, on); }

DRESULT xmif_beginRevertableAction(DTSession* s) {
  if (!s || !s->graph) return QVB_E_BAD_ARG;
  mha_resumeUR(s->graph);
  const DRESULT r = mha_setUndoStep(s->graph);
  mha_suspendUR(s->graph);
  return r;
}

DRESULT xmif_revertAction(DTSession* s) {
  if (!s || !s->graph) return QVB_E_BAD_ARG;
  const DRESULT r = _undoStep(s);
  _onSessionChanged(s);
  return r;
}

DRESULT xmif_createFilter(DTSession* s, IplConstructFn construct, MhaFilter** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!s || !construct) return QVB_E_BAD_ARG;
  MhaFilter* f = nullptr;
  DRESULT r = _createFilter(s, construct, &f);
  if (r != QVB_OK) return r;
  r = _addURFilterConstruct(s, f, s->mainStream);
  if (r != QVB_OK) {
    mha_destroyFilter(f);
    return r;
  }
  *out = f;
  return QVB_OK;
}

DRESULT xmif_insertFilter(DTSession* s, MhaFilter* filter, int32_t activate) {
  if (!s || !filter || !s->mainStream) return QVB_E_BAD_ARG;
  // The entry first, then its record: a record without its entry would pop
  // the previous effect's entry on revert.
  auto* entry = static_cast<DTSessionAnalysisEntry*>(oslmem_alloc(sizeof(DTSessionAnalysisEntry)));
  if (!entry) return QVB_E_NO_MEMORY;
  IPLFilter* node = mha_getIPLFilter(filter);
  *entry = DTSessionAnalysisEntry{node, node->OnAnalyze};
  DRESULT r = util_stackPush(s->analysisCallbacks, entry);
  if (r != QVB_OK) {
    oslmem_free(entry);
    return r;
  }
  r = addURAnalyzeCallback(s);
  if (r != QVB_OK) {
    oslmem_free(util_stackPop(s->analysisCallbacks));
    return r;
  }
  if (_dsoIsActive(s)) {
    r = _dsoDeactivate(s);
    if (r != QVB_OK) return r;
  }
  if (activate) {
    r = _dsoActivate(s, filter);
    if (r != QVB_OK) return r;
  }
  mha_resumeUR(s->graph);
  r = mha_insertFilter(s->mainStream, filter, MHA_INSERT_BEFORE);
  mha_suspendUR(s->graph);
  _onSessionChanged(s);
  return r;
}

DRESULT xmif_setFilterParams(DTSession* s, MhaFilter* filter, void* params, int32_t record) {
  auto fail = [&](DRESULT r) {
    if (record) oslmem_free(params);
    return r;
  };
  if (!s || !filter) return fail(QVB_E_BAD_ARG);
  DRESULT r = _dsoExitZoomPanBlock(s);
  if (r != QVB_OK) return fail(r);
  r = mha_setParams(filter, params);
  if (r != QVB_OK) return fail(r);
  auto* top = static_cast<DTSessionAnalysisEntry*>(util_stackPeek(s->analysisCallbacks));
  if (top && top->node && (top->node->flags & kNodeReanalyseOnParamsFlag)) top->node->OnAnalyze = top->callback;
  if (record) r = _addURFilterUpdate(s, filter, params);
  _onSessionChanged(s);
  return r;
}

MhaFilter* xmif_getFilterIfCurrent(DTSession* s, uint32_t typeId) {
  if (!s || !s->mainStream) return nullptr;
  MhaFilter* f = _dsoIsActive(s) ? _dsoGetActiveFilter(s) : mha_getPreviousFilter(mha_getInsertPoint(s->mainStream));
  return f && mha_getTypeID(f) == typeId ? f : nullptr;
}

MhaFilter* xmif_getFilterIfAdded(DTSession* s, uint32_t typeId) {
  if (!s || !s->mainStream) return nullptr;
  if (DTScreen* sc = currentScreen(s); sc && _dsoIsRunning(sc)) _dsoStop(sc);
  for (MhaFilter* f = mha_getPreviousFilter(mha_getInsertPoint(s->mainStream)); f; f = mha_getPreviousFilter(f))
    if (mha_getTypeID(f) == typeId) return f;
  return nullptr;
}

// ---- Encoder blocks ---------------------------------------------------------

DRESULT xmif_setEXIFData(DTSession* s, const DTBuffer* buffer) {
  return s ? replaceBlock(s, buffer, &s->encoderSettings.exifSize, &s->encoderSettings.exif) : QVB_E_BAD_ARG;
}

DRESULT xmif_setXMPData(DTSession* s, const DTBuffer* buffer) {
  return s ? replaceBlock(s, buffer, &s->encoderSettings.xmpSize, &s->encoderSettings.xmp) : QVB_E_BAD_ARG;
}

DRESULT xmif_setAUXData(DTSession* s, const DTBuffer* buffer) {
  return s ? replaceBlock(s, buffer, &s->encoderSettings.auxSize, &s->encoderSettings.aux) : QVB_E_BAD_ARG;
}

DRESULT duvo_addXmpDataFromBuffer(DTSession* s, const DTBuffer* buffer) {
  if (!s) return QVB_E_BAD_ARG;
  if (!buffer) return xmif_setXMPData(s, nullptr);
  // JPEG XMP readers need the identifier's terminating zero too.
  if (!buffer->data || buffer->size < DUVO_XMP_SIZE_MIN || buffer->size > DUVO_XMP_SIZE_MAX ||
      std::memcmp(buffer->data, kXmpNamespace, kXmpNamespaceLength) != 0 || buffer->data[kXmpNamespaceLength] != 0)
    return QVB_E_BAD_ARG;
  return xmif_setXMPData(s, buffer);
}

DRESULT duvo_addAppBlocksToJpegHeaderFromBuffer(DTSession* s, const DTBuffer* buffer) {
  if (!s || (buffer && buffer->size == 0)) return QVB_E_BAD_ARG;
  return xmif_setAUXData(s, buffer);
}

}  // extern "C"
