/* Screens: a session's current picture shown in a pixel buffer of a fixed
 * size and colour mode, fitted, turned, zoomed (1x to 200x), panned,
 * sharpened and colour-adjusted, rendered tile by tile.
 *
 * Rotation codes: 3 none, 1 90 degrees clockwise, 2 180, 0 270; a new
 * screen starts at 3. The public pan is a pair of floats in -1 to 1; it
 * stays put across rotations. duvo_getScreenSize is in the picture's axes
 * (swapped for codes 0 and 1). While the session renders, every setter,
 * buffer swap, zoom, pan, canvas-area and coordinate call answers 8. A
 * screen whose session was destroyed first answers 5 to everything but
 * duvo_destroyScreen. */
#ifndef QV_DUVO_SCREEN_H
#define QV_DUVO_SCREEN_H

#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtiterator.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

typedef struct DTScreen DTScreen;

typedef struct DTPoint {
  int32_t x;
  int32_t y;
} DTPoint;

#define DUVO_ROTATE_270 0
#define DUVO_ROTATE_90 1
#define DUVO_ROTATE_180 2
#define DUVO_ROTATE_NONE 3
/* Largest screen side. */
#define DUVO_SCREEN_SIDE_LIMIT 16383

/* buffer may be null (the screen makes one); a caller's buffer stays the
 * caller's and must hold util_calcMinimumByteSize bytes. */
QV_API DRESULT duvo_createScreen(DTSession* session, int32_t width, int32_t height, int32_t colourMode,
                                 DTBuffer* buffer, DTScreen** out);
/* A padded screen: rows `stride` bytes apart, modes 4, 8, 32, 128, 256,
 * 0x1004, 0x1400. An own buffer holds height x stride bytes; a caller's at
 * least (height - 1) x stride + one row. Padding is never written. */
QV_API DRESULT duvo_createScreenEx(DTSession* session, int32_t width, int32_t height, int32_t stride,
                                   int32_t colourMode, DTBuffer* buffer, DTScreen** out);
/* Null accepted; a render of this screen in progress is aborted first. */
QV_API void duvo_destroyScreen(DTScreen* screen);
QV_API DRESULT duvo_setScreenBuffer(DTScreen* screen, DTBuffer* buffer);
QV_API DRESULT duvo_getScreenImage(DTScreen* screen, DTImage* out);
QV_API DRESULT duvo_getScreenSession(DTScreen* screen, DTSession** out);
QV_API DRESULT duvo_getCurrentScreen(DTSession* session, DTScreen** out);
QV_API DRESULT duvo_getScreenSize(DTScreen* screen, DTSize* out);
/* Tuning hooks of the screen sink's pan cache: the status is 1 while the
 * cache holds a picture it may move (neither invalid nor switched off);
 * setting 0 switches it off, anything else on. 3 for a null screen or out. */
QV_API DRESULT duvo_uthGetPanCacheStatus(DTScreen* screen, int32_t* status);
QV_API DRESULT duvo_uthSetPanCacheStatus(DTScreen* screen, int32_t status);

/* Returns the code itself (3 when the rotate filter is off), or 3 for a
 * null screen. */
QV_API DRESULT duvo_getScreenRotation(DTScreen* screen);
QV_API DRESULT duvo_setScreenRotation(DTScreen* screen, int32_t code);
/* 0 off, 1 to 4 on; 5 and above switch the filter on and answer 3. */
QV_API DRESULT duvo_setScreenSharpness(DTScreen* screen, int32_t level);
/* Each in -1 to 1; all 0 switches the colour filter off. */
QV_API DRESULT duvo_setScreenRgbAdjust(DTScreen* screen, float red, float green, float blue);
QV_API DRESULT duvo_applyScreenDithering(DTScreen* screen, int32_t on);

/* With a null iterator the screen is rendered completely: -255, or the
 * render's error. An unchanged session renders nothing (-255 at once, or
 * an iterator that finishes at its first step). */
QV_API DRESULT duvo_renderScreen(DTScreen* screen, DTIterator** iterator);

/* Zoom 1 to 200 (clamped above), pan -1 to 1 per axis. */
QV_API DRESULT duvo_getZoom(DTScreen* screen, float* zoom);
QV_API DRESULT duvo_setZoom(DTScreen* screen, float zoom);
QV_API DRESULT duvo_getPan(DTScreen* screen, float* x, float* y);
QV_API DRESULT duvo_setPan(DTScreen* screen, float x, float y);
QV_API DRESULT duvo_getZoomPoint(DTScreen* screen, float* zoom, DTPoint* point);
QV_API DRESULT duvo_setZoomPoint(DTScreen* screen, float zoom, DTPoint* point);
QV_API DRESULT duvo_setZoomRect(DTScreen* screen, DTRect* rect);
QV_API DRESULT duvo_getScreenCanvasArea(DTScreen* screen, DTRect* rect);
QV_API DRESULT duvo_coordScreenToCurrent(DTScreen* screen, DTPoint* point);
QV_API DRESULT duvo_coordCanvasToCurrent(DTScreen* screen, DTPoint* point);
QV_API DRESULT duvo_coordCurrentToCanvas(DTScreen* screen, DTPoint* point);
QV_API DRESULT duvo_coordCurrentToScreen(DTScreen* screen, DTPoint* point);

/* Gives the live-effect display object's snapshot source the screen's
 * background colour (a screen render does it when the colour changes). */
QV_API DRESULT dsoSetBackgroundColor(DTScreen* screen);

QV_END_DECLS

#ifdef __cplusplus
namespace qv::api {
DRESULT _invalidateScreenRenderBoundingBox(DTScreen* screen);
DRESULT _setScreenRenderBoundingBox(DTScreen* screen, DTRect rect);
}  // namespace qv::api
#endif

#endif
