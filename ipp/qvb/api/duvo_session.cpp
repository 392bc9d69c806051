/* The session record: allocation, the fixed pipeline every session builds
 * (_initQipla), the cleanup and ownership lists, and destruction.
 *
 * What is hard is the order. The pipeline is source configuration, main
 * stream (bridge, user effects, bridge), output stream (Adjust, then the
 * output sink); teardown disconnects the streams before their connection
 * points are removed, destroys the graph's wrappers before the session
 * source that owns the nodes they wrap, and the source before the stream it
 * reads. Construction can stop at any step, so teardown tests every field. */
#include "qvb/api/duvo_session_internal.h"

#include "qvb/api/xmif.h"

#include <cstring>

#include "qvb/base/dtimage/dtimage.h"
#include "qvb/ipl/engine/iplfbridge.h"
#include "qvb/ipl/sinks/iplsink.h"
#include "qvb/ipl/sinks/iplsinkencoder.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::api {

namespace {

constexpr uint32_t kUserFilterRoom = 6;
constexpr uint32_t kStreamRoom = 2;
constexpr uint32_t kAnalysisRoom = 2;
constexpr int32_t kDefaultJpegQuality = 90;
constexpr uint32_t kDefaultColorSpacing = 0x221111;
constexpr int32_t kDefaultLog2BlockWidth = 7;
constexpr int32_t kDefaultLog2BlockHeight = 4;
constexpr int32_t kDefaultRenderQualityLevel = 2;

// Creates a filter and records it in userFilters; a filter whose push fails
// is destroyed.
DRESULT createUserFilter(DTSession* s, IplConstructFn construct, MhaFilter** out) {
  DRESULT r = _createFilter(s, construct, out);
  if (r != QVB_OK) return r;
  r = util_stackPush(s->userFilters, *out);
  if (r != QVB_OK) {
    mha_destroyFilter(*out);
    *out = nullptr;
  }
  return r;
}

// Pushes a record {object, fn} onto a list made on first use.
DRESULT pushRecord(util_stack** list, void* object, DTSessionDestroyFn fn) {
  if (!*list) {
    const DRESULT r = util_stackConstruct(0, list);
    if (r != QVB_OK) return r;
  }
  auto* rec = static_cast<DTSessionOwnedRecord*>(oslmem_alloc(sizeof(DTSessionOwnedRecord)));
  if (!rec) return QVB_E_NO_MEMORY;
  *rec = DTSessionOwnedRecord{object, fn};
  const DRESULT r = util_stackPush(*list, rec);
  if (r != QVB_OK) oslmem_free(rec);
  return r;
}

// Removes and frees the first record of object (nothing when there is none).
void removeRecord(util_stack* list, void* object) {
  if (!list) return;
  const int32_t n = util_stackSize(list);
  for (int32_t i = 0; i < n; ++i) {
    auto* rec = static_cast<DTSessionOwnedRecord*>(util_stackGetAt(list, i));
    if (rec->object == object) {
      util_stackRemove(list, rec);
      oslmem_free(rec);
      return;
    }
  }
}

// Pops every record, calls its function, frees it, then the list.
void runRecords(util_stack** list) {
  if (!*list) return;
  while (auto* rec = static_cast<DTSessionOwnedRecord*>(util_stackPop(*list))) {
    if (rec->destroy) rec->destroy(rec->object);
    oslmem_free(rec);
  }
  util_stackDestruct(*list);
  *list = nullptr;
}

void freeStackItems(util_stack* stack) {
  if (!stack) return;
  while (void* item = util_stackPop(stack)) oslmem_free(item);
  util_stackDestruct(stack);
}

}  // namespace

DTSession* _allocSession() {
  auto* s = static_cast<DTSession*>(oslmem_alloc(sizeof(DTSession)));
  if (!s) return nullptr;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  if (util_stackConstruct(kAnalysisRoom, &s->analysisCallbacks) != QVB_OK) {
    oslmem_free(s);
    return nullptr;
  }
  return s;
}

void _freeSession(DTSession* session) { oslmem_free(session); }

DRESULT _genericSessionConstruct(DTSession* s) {
  s->encoderSettings = DTEncoderSettings{};
  s->encoderSettings.quality = kDefaultJpegQuality;
  s->encoderSettings.colorSpacing = kDefaultColorSpacing;
  s->sourceRenderResult = QVB_OK;
  s->flags = 0;
  _onSessionChanged(s);
  installExifHandOver();
  return _initQipla(s);
}

DRESULT _createStream(DTSession* s, MhaStream** out) {
  DRESULT r = mha_createStream(s->graph, out);
  if (r != QVB_OK) return r;
  r = util_stackPush(s->streams, *out);
  if (r != QVB_OK) {
    mha_destroyStream(*out);
    *out = nullptr;
  }
  return r;
}

DRESULT _createFilter(DTSession* s, IplConstructFn construct, MhaFilter** out) {
  return mha_createFilterDirect(s->graph, construct, 1, out);
}

DRESULT _createOutputConfigurations(DTSession* s) {
  DRESULT r = createUserFilter(s, IPLSinkEncoder_Construct, &s->sinkEncoder);
  if (r == QVB_OK) r = createUserFilter(s, IPLSinkBitmap_Construct, &s->sinkBitmap);
  if (r == QVB_OK) r = createUserFilter(s, IPLFAdjust_Construct, &s->outputAdjust);
  if (r == QVB_OK) r = _createStream(s, &s->outputStream);
  if (r == QVB_OK) r = mha_insertFilter(s->outputStream, s->sinkEncoder, MHA_INSERT_FIRST);
  if (r == QVB_OK) r = mha_insertFilter(s->outputStream, s->outputAdjust, MHA_INSERT_FIRST);
  if (r == QVB_OK) r = mha_setInsertPoint(s->outputStream, s->outputAdjust);
  return r;
}

DRESULT _initQipla(DTSession* s) {
  DRESULT r = mha_init(&s->graph);
  if (r != QVB_OK) return r;
  mha_suspendUR(s->graph);
  if ((r = util_stackConstruct(kUserFilterRoom, &s->userFilters)) != QVB_OK) return r;
  if ((r = util_stackConstruct(kStreamRoom, &s->streams)) != QVB_OK) return r;

  if ((r = baseapiCreateSourceConfig(s, &s->sourceConfig)) != QVB_OK) return r;
  _onSessionChanged(s);
  if ((r = baseapiUpdateSourceFilterParams(s)) != QVB_OK) return r;

  if ((r = _createStream(s, &s->mainStream)) != QVB_OK) return r;
  MhaFilter* b1 = nullptr;
  MhaFilter* b2 = nullptr;
  if ((r = createUserFilter(s, IPLFBridge_Construct, &b1)) != QVB_OK) return r;
  if ((r = createUserFilter(s, IPLFBridge_Construct, &b2)) != QVB_OK) return r;
  if ((r = mha_insertFilter(s->mainStream, b1, MHA_INSERT_FIRST)) != QVB_OK) return r;
  if ((r = mha_insertFilter(s->mainStream, b2, MHA_INSERT_LAST)) != QVB_OK) return r;
  if ((r = mha_setInsertPoint(s->mainStream, b2)) != QVB_OK) return r;

  if ((r = _createOutputConfigurations(s)) != QVB_OK) return r;

  if ((r = mha_appendStream(s->sourceConfig->firstStream, s->mainStream)) != QVB_OK) return r;
  if ((r = mha_appendStream(s->mainStream, s->outputStream)) != QVB_OK) return r;

  s->renderStream = s->outputStream;
  s->baseFilterCount = mha_getFilterCount(s->mainStream);
  r = duvo_uthSetRenderBlockSize(s, kDefaultLog2BlockWidth, kDefaultLog2BlockHeight);
  if (r != QVB_OK) return r;
  r = duvo_uthSetRenderQuality(s, kDefaultRenderQualityLevel);
  if (r != QVB_OK) return r;
  s->outputZoom = s->outputPanX = s->outputPanY = 0;
  s->samplingMode = IPLFADJUST_METHOD_BILINEAR;
  return QVB_OK;
}

void _destroyQipla(DTSession* s) {
  if (s->sourceConfig) {
    if (mha_streamIsConnected(s->sourceConfig->firstStream))
      mha_disconnectStream(s->sourceConfig->firstStream);
    baseapiDestroySourceConfig(s->sourceConfig);
    s->sourceConfig = nullptr;
  }
  if (s->mainStream && mha_streamIsConnected(s->mainStream)) mha_disconnectStream(s->mainStream);
  if (s->streams) {
    while (auto* stream = static_cast<MhaStream*>(util_stackPop(s->streams))) {
      if (mha_streamIsConnected(stream)) mha_disconnectStream(stream);
      if (!mha_streamIsEmpty(stream)) mha_removeAllFilters(stream);
      mha_destroyStream(stream);
    }
    util_stackDestruct(s->streams);
    s->streams = nullptr;
  }
  s->mainStream = s->outputStream = s->renderStream = nullptr;
  if (s->userFilters) {
    while (auto* f = static_cast<MhaFilter*>(util_stackPop(s->userFilters))) mha_destroyFilter(f);
    util_stackDestruct(s->userFilters);
    s->userFilters = nullptr;
  }
  s->sinkEncoder = s->sinkBitmap = s->currentSink = s->outputAdjust = nullptr;
  oslmem_free(s->outputAdjustParams);
  s->outputAdjustParams = nullptr;
  mha_destroy(s->graph);
  s->graph = nullptr;
}

void _sessionIncreaseEffectCounter(DTSession* s) {
  if (++s->effectCounter >= DTSESSION_EFFECT_COUNTER_WRAP) s->effectCounter = 0;
}

uint32_t _sessionGetEffectCounter(const DTSession* s) { return s->effectCounter; }

MhaFilter* _getSessionSource(DTSession* s) {
  return s && s->sourceConfig ? mha_getStartFilter(s->sourceConfig->firstStream) : nullptr;
}

MhaFilter* _getSessionUserFilters(DTSession* s) {
  return s && s->mainStream ? mha_getStartFilter(s->mainStream) : nullptr;
}

DRESULT _takeDTImageOwnership(DTSession* s, DTImage* image) {
  if (!s || !image) return QVB_E_BAD_ARG;
  if (!s->ownedImages) {
    const DRESULT r = util_stackConstruct(0, &s->ownedImages);
    if (r != QVB_OK) return r;
  }
  return util_stackPush(s->ownedImages, image);
}

DRESULT _takeOwnership(DTSession* s, void* object, DTSessionDestroyFn destroy) {
  if (!s || !object) return QVB_E_BAD_ARG;
  return pushRecord(&s->ownedData, object, destroy);
}

void _releaseOwnership(DTSession* s, void* object) {
  if (s) removeRecord(s->ownedData, object);
}

void _destroyAllOwnedData(DTSession* s) { runRecords(&s->ownedData); }

DRESULT _sessionAttachScreen(DTSession* s, void* screen, DTSessionDestroyFn detach) {
  if (!s || !screen) return QVB_E_BAD_ARG;
  return pushRecord(&s->screens, screen, detach);
}

void _sessionDetachScreen(DTSession* s, void* screen) {
  if (s) removeRecord(s->screens, screen);
}

}  // namespace qv::api

using namespace qv::api;

extern "C" {

DRESULT baseapi_cleanupInsertFirst(DTSessionCleanup* list, DTSessionDestroyFn destroy, void* object) {
  if (!list) return QVB_E_BAD_ARG;
  if (list->count >= DTSESSION_CLEANUP_SLOTS) return QVB_E_NOT_READY;
  for (uint32_t i = list->count; i > 0; --i) list->entries[i] = list->entries[i - 1];
  list->entries[0] = DTSessionCleanupEntry{object, destroy};
  ++list->count;
  return QVB_OK;
}

int32_t baseapi_cleanupHasRoom(const DTSessionCleanup* list, uint32_t n) {
  return list && static_cast<uint64_t>(list->count) + n <= DTSESSION_CLEANUP_SLOTS ? 1 : 0;
}

void baseapi_cleanupDestroyAll(DTSessionCleanup* list) {
  if (!list) return;
  for (uint32_t i = list->count; i > 0; --i) {
    const DTSessionCleanupEntry& e = list->entries[i - 1];
    if (e.destroy) e.destroy(e.object);
  }
  std::memset(static_cast<void*>(list), 0, sizeof *list);
}

int32_t baseapi_userStreamIsUnmodified(DTSession* s) {
  return s && s->mainStream && mha_getFilterCount(s->mainStream) == s->baseFilterCount ? 1 : 0;
}

void baseapi_setSrcStreamOwnership(DTSession* s, int32_t owns) {
  if (s) s->ownsSourceStream = owns;
}

void baseapiRestoreAnalyzeCallback(util_stack* stack) {
  if (!stack) return;
  const int32_t n = util_stackSize(stack);
  for (int32_t i = 0; i < n; ++i) {
    auto* e = static_cast<DTSessionAnalysisEntry*>(util_stackGetAt(stack, i));
    if (e && e->node) e->node->OnAnalyze = e->callback;
  }
}

void duvo_destroySession(DTSession* s) {
  if (!s) return;
  // What still points at the session learns that it is gone.
  if (s->renderIterator.destroy) s->renderIterator.destroy(s->renderIterator.object);
  s->renderIterator = DTSessionOwnedRecord{};
  runRecords(&s->screens);
  freeStackItems(s->dsoSubscribers);
  _destroyQipla(s);
  baseapi_cleanupDestroyAll(&s->cleanup);
  s->source = nullptr;
  oslmem_free(const_cast<uint8_t*>(s->encoderSettings.aux));
  oslmem_free(const_cast<uint8_t*>(s->encoderSettings.xmp));
  oslmem_free(const_cast<uint8_t*>(s->encoderSettings.exif));
  oslmem_free(s->effect.params);  // a live edit never ended
  if (s->ownedImages) {
    while (auto* image = static_cast<DTImage*>(util_stackPop(s->ownedImages))) util_destroyImage(image);
    util_stackDestruct(s->ownedImages);
  }
  _destroyAllOwnedData(s);
  freeStackItems(s->analysisCallbacks);
  if (s->ownsSourceStream) dtstream_destroy(s->sourceStream);
  _freeSession(s);
}

}  // extern "C"
