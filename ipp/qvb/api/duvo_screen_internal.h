/* The screen record, shared by the screen calls (creation, parameters,
 * rendering) and the view calls (zoom, pan, canvas area, coordinates).
 *
 * The parameter blocks live in the record and are pushed into the nodes
 * with mha_setParams, which copies them. A screen outlives its session
 * only as a shell: the session's detach callback destroys the nodes and
 * clears `session`, after which every call answers 5. */
#ifndef QV_DUVO_SCREEN_INTERNAL_H
#define QV_DUVO_SCREEN_INTERNAL_H

#include "qvb/api/duvo_dso.h"
#include "qvb/api/duvo_screen.h"
#include "qvb/api/duvo_session_internal.h"
#include "qvb/ipl/filters/iplfadjust.h"
#include "qvb/ipl/filters/iplfcolormodes.h"
#include "qvb/ipl/filters/iplfoverlay.h"
#include "qvb/ipl/filters/iplfrotate.h"
#include "qvb/ipl/filters/iplfsharp.h"
#include "qvb/ipl/graph/mha.h"
#include "qvb/ipl/sinks/iplsink.h"

struct DTScreen {
  DTImage image;
  int32_t callerBuffer;
  MhaStream* stream;
  MhaFilter* adjust;
  IPLFAdjustParams adjustParams;
  MhaFilter* sharpen;
  IPLFCustomSharpParams sharpness;
  MhaFilter* colourAdjust;
  IPLFColorModesParams rgbAdjust;
  MhaFilter* rotate;
  int32_t rotation;
  MhaFilter* sink;
  IPLSinkMemoryParams sinkParams;
  MhaFilter* overlay;
  IPLFScreenOverlayParams overlayParams;
  uint8_t background[4];
  DTSession* session;
  uint32_t seenEffectCounter;
  DTDsoScreen dso;  /* the display object of the screen */
  float zoom;
  int32_t fillPending;  /* the margins are not known to hold the background */
};

namespace qv::api {

inline constexpr int32_t kRotateNone = 3;
inline constexpr float kZoomMax = 200.0f;
inline constexpr int32_t kPanScale = 100000;

/* 3 for a null screen, 5 for a shell whose session is gone. */
DRESULT screenCheck(const DTScreen* screen);
/* screenCheck, then 8 while the session renders. */
DRESULT screenCheckIdle(const DTScreen* screen);
inline bool rotationSwaps(int32_t code) { return code == 0 || code == 1; }
DRESULT screenUpdateFilterParams(DTScreen* screen);
DRESULT screenInvalidatePanCache(DTScreen* screen);
DRESULT screenImageIsSmaller(DTScreen* screen, int32_t* flag);
DRESULT screenApplyZoom(DTScreen* screen, float zoom);
/* A placement overflowing the screen becomes the screen's width or height
 * on that axis (the sink takes no negative origin); the axes clamped. */
int32_t screenClampPlacement(DTScreen* screen);
/* The current image's size at the end of the main stream after a scaling
 * pass of the screen's stream, turned by the screen's rotation. */
DRESULT screenCurrentSize(DTScreen* screen, int32_t* iw, int32_t* ih);
/* The screen's buffer size turned by the rotation (the picture's axes). */
void screenTurnedSize(const DTScreen* screen, int32_t* sw, int32_t* sh);

DRESULT _switchOutputConfigScreen(DTSession* session, DTScreen* screen);
DRESULT _screenConnect(DTSession* session, DTScreen* screen);
DRESULT _screenDisconnect(DTScreen* screen);

/* The display object's start inside a render (a snapshot, then the start),
 * and whether its turn moved and is on. */
DRESULT screenDsoStartInRender(DTScreen* screen);
bool screenDsoRotateEnabled(const DTScreen* screen);

}  // namespace qv::api

#endif
