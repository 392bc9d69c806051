/* The display object for live effect editing (see duvo_dso.h). */
#include "qvb/api/duvo_dso.h"

#include "qvb/api/duvo_screen_internal.h"
#include "qvf/base/qvberror.h"

namespace qv::api {

DRESULT _dsoInitScreen(DTScreen*) { return QVB_OK; }
void _dsoCleanup(DTScreen*) {}
bool _dsoIsActive(const DTSession* s) { return s && s->dsoActiveFilter != nullptr; }
MhaFilter* _dsoGetActiveFilter(const DTSession* s) { return s ? s->dsoActiveFilter : nullptr; }
bool _dsoIsRunning(const DTScreen*) { return false; }
bool _dsoIsSynchronized(const DTScreen*) { return false; }
DRESULT _dsoActivate(DTSession*, MhaFilter*) { return QVB_OK; }
DRESULT _dsoDeactivate(DTSession*) { return QVB_OK; }
DRESULT _dsoEnterZoomPanBlock(DTSession*) { return QVB_OK; }
DRESULT _dsoExitZoomPanBlock(DTSession*) { return QVB_OK; }
DRESULT _dsoInvalidateScreenSync(DTScreen*) { return QVB_OK; }
DRESULT _dsoSynchronizeScreen(DTScreen*) { return QVB_OK; }
DRESULT _dsoStart(DTScreen*) { return QVB_OK; }
DRESULT _dsoStop(DTScreen*) { return QVB_OK; }
DRESULT _dsoAddEventSubscription(DTSession*, const void*, DsoStartFn, DsoStopFn, void*) {
  return QVB_OK;
}
DRESULT _dsoRemoveEventSubscription(DTSession*, const void*) { return QVB_OK; }

}  // namespace qv::api

DRESULT dsoSetBackgroundColor(DTScreen*) { return QVB_OK; }
