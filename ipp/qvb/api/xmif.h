/* The effect-extension interface: the session services through which
 * effects are built. An effect registers itself while it is edited, creates
 * and inserts its filter into the main stream with undo records, sets its
 * parameters, and may block pan, zoom and undo meanwhile; the session also
 * keeps here the Exif, XMP and auxiliary blocks its JPEG encoder writes.
 *
 * Undo: an action opened by xmif_beginRevertableAction (a step mark) is
 * taken back whole by xmif_revertAction or a later duvo_undo. Every call
 * answers 3 for a null session. */
#ifndef QV_XMIF_H
#define QV_XMIF_H

#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/ipl/graph/mha.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* The session's record of the effect being edited (duvo_session_internal.h). */
struct DTSessionEffect;

/* Hooks around an application; they do nothing and answer -255. */
QV_API DRESULT xmif_onPreApplyEffect(DTSession* session);
QV_API DRESULT xmif_endRevertableAction(DTSession* session);
QV_API DRESULT xmif_onPostApplyEffect(DTSession* session);

QV_API DRESULT xmif_regAsCurrentEffect(DTSession* session, uint32_t typeId);
/* Null when no effect is registered (or for a null session). */
QV_API struct DTSessionEffect* xmif_getCurrentEffect(DTSession* session);
/* Null session accepted. */
QV_API void xmif_unregCurrentEffect(DTSession* session);

QV_API DRESULT xmif_blockPan(DTSession* session, int32_t on);
QV_API DRESULT xmif_blockZoom(DTSession* session, int32_t on);
QV_API DRESULT xmif_blockUndo(DTSession* session, int32_t on);

/* Records a step mark and answers its result. */
QV_API DRESULT xmif_beginRevertableAction(DTSession* session);
/* Takes the graph back to the last step mark. */
QV_API DRESULT xmif_revertAction(DTSession* session);

/* A new filter that the next undo of this action destroys; on failure
 * nothing is left. */
QV_API DRESULT xmif_createFilter(DTSession* session, IplConstructFn construct, MhaFilter** out);
/* Into the main stream after the last effect; activate non-zero makes the
 * display object show it live. */
QV_API DRESULT xmif_insertFilter(DTSession* session, MhaFilter* filter, int32_t activate);
/* Passes the block to the filter (which copies it). With `record` non-zero
 * the block must come from oslmem_alloc (or be null) and passes to the
 * session in every case: an undo record keeps it, a failure frees it. */
QV_API DRESULT xmif_setFilterParams(DTSession* session, MhaFilter* filter, void* params, int32_t record);
/* The filter shown live, else the last effect added; null unless its type
 * id is typeId. */
QV_API MhaFilter* xmif_getFilterIfCurrent(DTSession* session, uint32_t typeId);
/* The last effect of the type in the main stream, or null. */
QV_API MhaFilter* xmif_getFilterIfAdded(DTSession* session, uint32_t typeId);

/* Encoder blocks: a copy of the buffer's bytes, or none for a null buffer
 * (or one of size 0); 6 without memory (nothing changes), 8 while the
 * session renders. */
QV_API DRESULT xmif_setEXIFData(DTSession* session, const DTBuffer* buffer);
QV_API DRESULT xmif_setXMPData(DTSession* session, const DTBuffer* buffer);
QV_API DRESULT xmif_setAUXData(DTSession* session, const DTBuffer* buffer);

QV_END_DECLS

#ifdef __cplusplus
namespace qv::api {

/* _applyStdEffect modes. */
inline constexpr int32_t kEffectEditCurrent = 0;
inline constexpr int32_t kEffectNew = 1;
inline constexpr int32_t kEffectEditLast = 2;

/* Applies one effect (mode above) with `params` (oslmem block or null,
 * taken over in every case); the filter goes to *filter when it is given. */
DRESULT _applyStdEffect(DTSession* session, uint32_t typeId, IplConstructFn construct, MhaFilter** filter,
                        void* params, int32_t mode, int32_t activate);
DRESULT _genericBeginEffect(DTSession* session, uint32_t typeId, IplConstructFn construct, int32_t activate);
DRESULT _genericEndEffect(DTSession* session, uint32_t typeId);

/* The three session undo records; each is made with recording resumed just
 * around it. A record that cannot be added is freed and the error returned. */
DRESULT _addURFilterConstruct(DTSession* session, MhaFilter* filter, MhaStream* stream);
DRESULT addURAnalyzeCallback(DTSession* session);
/* Takes `params` over in every case (freed when the record cannot be made). */
DRESULT _addURFilterUpdate(DTSession* session, MhaFilter* filter, void* params);

/* Takes the last step back, with the undo block ignored (the revert of a
 * failed application). */
DRESULT _undoStep(DTSession* session);

/* Makes the Exif module hand its blocks to xmif_setEXIFData. */
void installExifHandOver();

}  // namespace qv::api
#endif

#endif
