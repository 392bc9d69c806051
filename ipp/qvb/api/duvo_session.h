/* The public session calls: destruction, the session settings and queries,
 * and the tuning hooks (duvo_uth...). A session is the object every public
 * imaging call works on; the record itself is internal (duvo_session_internal.h).
 *
 * Colours cross this interface as 0xAARRGGBB and are kept as the bytes
 * A, R, G, B. While a session renders (flag 0x20), calls that edit the graph,
 * push parameters into nodes or change a decoder setting answer 8 and change
 * nothing; settings read at the next render are stored and mark the session
 * changed. */
#ifndef QV_DUVO_SESSION_H
#define QV_DUVO_SESSION_H

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

typedef struct DTSession DTSession;

/* Session events. */
#define DUVO_EVENT_IMAGE_CHANGED 1
#define DUVO_EVENT_LAST_EFFECT_CHANGED 2

/* Null accepted, and any half-built session. */
QV_API void duvo_destroySession(DTSession* session);

QV_API DRESULT duvo_setBackgroundColor(DTSession* session, uint32_t argb);
/* quality in (0, 1]: stores trunc(quality x 100); 3 otherwise (NaN included). */
QV_API DRESULT duvo_setJpegQuality(DTSession* session, float quality);
QV_API DRESULT duvo_blendBackgroundColor(DTSession* session, int32_t on);
QV_API DRESULT duvo_getSourceRenderResult(DTSession* session);
QV_API DRESULT duvo_getCurrentImageSize(DTSession* session, DTSize* out);
QV_API DRESULT duvo_getSourceImageSize(DTSession* session, DTSize* out);
QV_API DRESULT duvo_signalSessionEvent(DTSession* session, int32_t event);

QV_API DRESULT duvo_uthSetSamplingMode(DTSession* session, int32_t mode);
QV_API DRESULT duvo_uthSetPrefetchFlag(DTSession* session, int32_t on);
QV_API DRESULT duvo_uthSetRenderQuality(DTSession* session, int32_t level);
QV_API DRESULT duvo_uthSetRenderBlockSize(DTSession* session, int32_t log2Width, int32_t log2Height);
QV_API DRESULT duvo_uthSetJpegColorspacing(DTSession* session, uint32_t sampling);
QV_API DRESULT duvo_uthSetLojpegCacheSize(DTSession* session, uint32_t size);
QV_API DRESULT duvo_uthSetJpegDecodeMode(DTSession* session, int32_t mode);
QV_API DRESULT duvo_uthSetKivoDecodeMode(DTSession* session, int32_t mode);
QV_API DRESULT duvo_uthDisableDSO(DTSession* session);

QV_END_DECLS

#endif
