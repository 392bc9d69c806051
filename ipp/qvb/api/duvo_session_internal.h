/* The session record and the helpers the session Parts share: flags,
 * cleanup list, ownership lists, analysis callbacks, construction of the
 * fixed pipeline and its teardown, and the source configuration.
 *
 * Pointer fields are real pointers; the record is allocated zeroed, and
 * every teardown step copes with a field still null, so a session can be
 * destroyed from any half-built state. */
#ifndef QV_DUVO_SESSION_INTERNAL_H
#define QV_DUVO_SESSION_INTERNAL_H

#include "qvb/api/dtsessionsource.h"
#include "qvb/api/duvo_session.h"
#include "qvb/base/dtiterator.h"
#include "qvb/base/util_stack.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/graph/mha.h"
#include "qvf/base/qvberror.h"

/* Session flags. */
#define DTSESSION_CHANGED 0x1u
#define DTSESSION_UNDO_BLOCKED 0x2u
#define DTSESSION_ZOOM_BLOCKED 0x4u
#define DTSESSION_PAN_BLOCKED 0x8u
#define DTSESSION_DSO_OFF 0x10u
#define DTSESSION_RENDERING 0x20u
#define DTSESSION_KIVO_PREVIEW 0x40u
#define DTSESSION_NO_BLENDING 0x100u

#define DTSESSION_CLEANUP_SLOTS 16u
#define DTSESSION_EFFECT_COUNTER_WRAP 0x1000000u

typedef void (*DTSessionDestroyFn)(void* object);

typedef struct DTSessionCleanupEntry {
  void* object;
  DTSessionDestroyFn destroy;
} DTSessionCleanupEntry;

typedef struct DTSessionCleanup {
  DTSessionCleanupEntry entries[DTSESSION_CLEANUP_SLOTS];
  uint32_t count;
} DTSessionCleanup;

/* Ownership record (_takeOwnership) and the detach record of an object that
 * points back at the session (screens, the current render iterator). */
typedef DTSessionCleanupEntry DTSessionOwnedRecord;

typedef struct DTSessionAnalysisEntry {
  IPLFilter* node;
  IplAnalyzeFn callback;
} DTSessionAnalysisEntry;

typedef struct DTSessionSourceConfig {
  MhaStream* firstStream;
  util_stack* streams;  /* every stream made for it, the first one at index 0 */
} DTSessionSourceConfig;

typedef struct DTSessionEffect {
  DTSession* owner;
  MhaFilter* filter;
  void* params;
  uint32_t typeId;
} DTSessionEffect;


struct DTSession {
  DTStream* sourceStream;
  int32_t ownsSourceStream;
  DRESULT sourceRenderResult;
  void* currentScreen;
  uint32_t effectCounter;
  MhaFilter* dsoActiveFilter;
  MhaFilter* dsoSuspendedFilter;
  util_stack* dsoSubscribers;
  MhaGraph* graph;
  util_stack* userFilters;
  util_stack* streams;
  DTSessionSourceConfig* sourceConfig;
  MhaFilter* sinkEncoder;
  MhaFilter* sinkBitmap;
  MhaFilter* currentSink;
  MhaFilter* outputAdjust;
  IPLFAdjustParams* outputAdjustParams;
  int32_t outputZoom;
  int32_t outputPanX;
  int32_t outputPanY;
  int32_t samplingMode;
  MhaStream* outputStream;
  MhaStream* mainStream;
  int32_t baseFilterCount;
  MhaStream* renderStream;
  int32_t log2BlockWidth;
  int32_t log2BlockHeight;
  int32_t renderQuality;
  uint8_t background[4];  /* A, R, G, B */
  DTSessionEffect effect;
  DTSessionCleanup cleanup;
  DTSessionSource* source;
  DTEncoderSettings encoderSettings;
  util_stack* analysisCallbacks;
  uint32_t flags;
  util_stack* ownedImages;
  util_stack* ownedData;
  /* Objects that point back at the session, detached when it goes first:
   * DTSessionOwnedRecord* of every screen, and the current render iterator. */
  util_stack* screens;
  DTSessionOwnedRecord renderIterator;
  /* Counts changes, so that a render clears "changed" only when nothing
   * changed while it ran. */
  uint32_t changeCount;
  uint32_t renderChangeMark;
};

namespace qv::api {

/* Flag helpers. */
inline void _setSessionFlag(DTSession* s, uint32_t bits) { s->flags |= bits; }
inline void _clearSessionFlag(DTSession* s, uint32_t bits) { s->flags &= ~bits; }
inline int32_t _checkSessionFlag(const DTSession* s, uint32_t bits) { return (s->flags & bits) ? 1 : 0; }
inline void _onSessionChanged(DTSession* s) {
  s->flags |= DTSESSION_CHANGED;
  ++s->changeCount;
}
/* Marks the start of a render: the changes counted from here on keep the
 * session changed when the render finishes. */
inline void _onSessionRenderBegin(DTSession* s) { s->renderChangeMark = s->changeCount; }
/* A finished render: clears "changed" unless something changed meanwhile. */
inline void _onSessionRender(DTSession* s) {
  if (s->changeCount == s->renderChangeMark) s->flags &= ~DTSESSION_CHANGED;
}
inline int32_t _sessionDirty(const DTSession* s) { return _checkSessionFlag(s, DTSESSION_CHANGED); }
inline void _setFlagTo(DTSession* s, uint32_t bit, int32_t on) {
  if (on) s->flags |= bit; else s->flags &= ~bit;
}
inline void _blockUndo(DTSession* s, int32_t on) { _setFlagTo(s, DTSESSION_UNDO_BLOCKED, on); }
inline void _blockZoom(DTSession* s, int32_t on) { _setFlagTo(s, DTSESSION_ZOOM_BLOCKED, on == 1); }
inline void _blockPan(DTSession* s, int32_t on) { _setFlagTo(s, DTSESSION_PAN_BLOCKED, on == 1); }
inline int32_t _isValidSession(const DTSession* s) { return s ? 1 : 0; }
inline int32_t _sessionBusy(const DTSession* s) { return _checkSessionFlag(s, DTSESSION_RENDERING); }

/* Construction and destruction. */
DTSession* _allocSession();
DRESULT _genericSessionConstruct(DTSession* session);
DRESULT _initQipla(DTSession* session);
void _destroyQipla(DTSession* session);
DRESULT _createStream(DTSession* session, MhaStream** out);
DRESULT _createFilter(DTSession* session, IplConstructFn construct, MhaFilter** out);
DRESULT _createOutputConfigurations(DTSession* session);
void _freeSession(DTSession* session);

void _sessionIncreaseEffectCounter(DTSession* session);
uint32_t _sessionGetEffectCounter(const DTSession* session);
MhaFilter* _getSessionSource(DTSession* session);
MhaFilter* _getSessionUserFilters(DTSession* session);

/* Ownership. */
DRESULT _takeDTImageOwnership(DTSession* session, DTImage* image);
DRESULT _takeOwnership(DTSession* session, void* object, DTSessionDestroyFn destroy);
void _releaseOwnership(DTSession* session, void* object);
void _destroyAllOwnedData(DTSession* session);

/* Objects that point back at the session: `detach` runs when the session is
 * destroyed before them. */
DRESULT _sessionAttachScreen(DTSession* session, void* screen, DTSessionDestroyFn detach);
void _sessionDetachScreen(DTSession* session, void* screen);

}  // namespace qv::api

QV_BEGIN_DECLS

/* Puts the entry first (it is destroyed last); 5 when the list is full
 * (nothing changes), 3 for a null list. */
QV_API DRESULT baseapi_cleanupInsertFirst(DTSessionCleanup* list, DTSessionDestroyFn destroy, void* object);
QV_API int32_t baseapi_cleanupHasRoom(const DTSessionCleanup* list, uint32_t n);
QV_API void baseapi_cleanupDestroyAll(DTSessionCleanup* list);

QV_API int32_t baseapi_userStreamIsUnmodified(DTSession* session);
QV_API void baseapi_setSrcStreamOwnership(DTSession* session, int32_t owns);
QV_API void baseapiRestoreAnalyzeCallback(util_stack* stack);

QV_API DRESULT baseapiCreateSourceConfig(DTSession* session, DTSessionSourceConfig** out);
QV_API void baseapiDestroySourceConfig(DTSessionSourceConfig* config);
QV_API DRESULT baseapiUpdateSourceFilterParams(DTSession* session);
QV_API DTSessionSourceLojpeg* baseapi_getLojpegSource(DTSession* session);
QV_API struct LojpegDecoder* baseapi_getLojpegDecoder(DTSession* session);

QV_END_DECLS

namespace qv::api {

/* Colour modes accepted from sources and for outputs, and output options. */
int32_t isValidInputColorMode(int32_t mode);
int32_t isValidOutputColorMode(int32_t mode);
int32_t isValidOutputOption(int32_t option);

/* The node flag whose analysis callback a "last effect changed" event
 * reinstalls. */
inline constexpr uint32_t kNodeReanalyseFlag = 0x8u;

/* Opens a stream with `open(&stream)` and a session on it with
 * `create(stream, &session)`: the session owns the stream and gets the
 * prefetch flag; the stream goes when no session is made. */
template <typename Open, typename Create>
DRESULT _sessionOnOpenedStream(int32_t prefetch, DTSession** out, Open open, Create create) {
  DTStream* stream = nullptr;
  DRESULT r = open(&stream);
  if (r != QVB_OK) return r;
  DTSession* s = nullptr;
  r = create(stream, &s);
  if (r != QVB_OK) {
    dtstream_destroy(stream);
    return r;
  }
  duvo_uthSetPrefetchFlag(s, prefetch);
  baseapi_setSrcStreamOwnership(s, 1);
  *out = s;
  return QVB_OK;
}

}  // namespace qv::api

#endif
