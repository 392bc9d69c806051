/* The display object: live editing of one effect filter on a screen.
 *
 * Each screen carries a second stream (memory source over a snapshot,
 * rotate, adjust, sharpen, colour) built at screen creation. When a filter
 * is made active, the next screen render takes a snapshot of the current
 * image without that filter, fitted, zoomed and panned as the screen shows
 * it, moves the filter into the second stream right after the memory
 * source, and feeds the screen from there; a parameter change of the
 * effect then re-renders only the snapshot through the effect. Stopping
 * moves the filter back before the main stream's insert point and feeds the
 * screen from the main stream again.
 *
 * What is hard: every exit must leave the graph wired one way or the other
 * (a failed start undoes the steps already done), and the snapshot must put
 * back the active filter's enabled state and the session's output words
 * whatever happens. */
#ifndef QV_DUVO_DSO_H
#define QV_DUVO_DSO_H

#include "qvb/base/dtimage/dtimage.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/filters/iplfcolormodes.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "qvb/ipl/filters/iplfsharp.h"
#include "qvb/ipl/graph/mha.h"
#include "qvb/ipl/sources/iplsrc.h"
#include "qvf/base/qvbdefs.h"

typedef struct DTSession DTSession;
typedef struct DTScreen DTScreen;

/* The display-object fields of a screen (embedded in DTScreen). The
 * parameter blocks live here and are copied into the nodes. */
typedef struct DTDsoScreen {
  MhaStream* stream;
  MhaStream* savedHost;   /* while running: where the active filter came from */
  MhaStream* savedInput;  /* while running: the stream that fed the screen's */
  MhaFilter* source;      /* IPLSrcMemory over the snapshot */
  MhaFilter* adjust;
  MhaFilter* sharpen;
  MhaFilter* colourAdjust;
  MhaFilter* rotate;
  IPLSrcMemoryParams sourceParams;
  IPLFCustomSharpParams sharpness;
  IPLFColorModesParams rgbAdjust;
  IPLFRotate90Params rotation;
  IPLFAdjustParams adjustParams;
  DTImage image;          /* the snapshot, AYUV4444 (0x40) */
  int32_t running;
  int32_t rotationMoved;
} DTDsoScreen;

/* Start callback: (session, current image width, height, screen width,
 * height, canvas-area width, height, zoom, pan x, pan y, user data). */
typedef DRESULT (*DsoStartFn)(DTSession* session, int32_t imageWidth, int32_t imageHeight,
                              int32_t screenWidth, int32_t screenHeight, int32_t canvasWidth,
                              int32_t canvasHeight, float zoom, float panX, float panY,
                              void* data);
struct DsoSubscription;
/* Stop callback: (session, user data, the subscription record). */
typedef DRESULT (*DsoStopFn)(DTSession* session, void* data, struct DsoSubscription* record);

typedef struct DsoSubscription {
  const void* key;
  DsoStartFn start;
  DsoStopFn stop;
  void* data;
} DsoSubscription;

/* dsoSetBackgroundColor, the exported call, is declared in duvo_screen.h. */

namespace qv::api {

DRESULT _dsoInitScreen(DTScreen* screen);
void _dsoCleanup(DTScreen* screen);

bool _dsoIsActive(const DTSession* session);
MhaFilter* _dsoGetActiveFilter(const DTSession* session);
bool _dsoIsRunning(const DTScreen* screen);
bool _dsoIsSynchronized(const DTScreen* screen);

/* -255 without change when the display object is off (flag 0x10) or the
 * filter is already active. */
DRESULT _dsoActivate(DTSession* session, MhaFilter* filter);
DRESULT _dsoDeactivate(DTSession* session);
DRESULT _dsoEnterZoomPanBlock(DTSession* session);
DRESULT _dsoExitZoomPanBlock(DTSession* session);

/* Stops the display object when it runs and drops the snapshot, so the next
 * start takes a new one. */
DRESULT _dsoInvalidateScreenSync(DTScreen* screen);
/* The same for the session's current screen, when the display object is
 * active and a screen is current (source changes, session events). */
DRESULT dsoInvalidateCurrentSync(DTSession* session);
DRESULT _dsoSynchronizeScreen(DTScreen* screen);
DRESULT _dsoStart(DTScreen* screen);
DRESULT _dsoStop(DTScreen* screen);

DRESULT _dsoAddEventSubscription(DTSession* session, const void* key, DsoStartFn start,
                                 DsoStopFn stop, void* data);
/* -255 also when no record has the key. */
DRESULT _dsoRemoveEventSubscription(DTSession* session, const void* key);

}  // namespace qv::api

#endif
