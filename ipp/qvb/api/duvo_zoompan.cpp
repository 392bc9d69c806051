/* The view calls of a screen: zoom, pan, zoom to a point or a rectangle,
 * the canvas area and the mappings of points between the screen, the
 * canvas and the session's current image.
 *
 * What is hard: the public pan is stored turned by the screen's rotation
 * and must come back unchanged through every code; caller values (points,
 * rectangles) go through 64-bit intermediates, non-finite floats are
 * refused, and the float zoom is clamped before it is truncated. Built
 * without contraction of multiply-adds, like the screen placement. */
#include <algorithm>
#include <cmath>

#include "qvb/api/duvo_dso.h"
#include "qvb/api/duvo_screen_internal.h"
#include "qvf/base/qvberror.h"

namespace qv::api {

namespace {

// Sizes one view calculation works with, in 64 bits so that products of two sides fit. The cover
// size is the smallest box of the screen's shape, up to integer rounding, that holds both the
// screen and the image; it is what zoom 1.0 shows.
struct ViewGeometry {
  int64_t iw, ih;  // current image (unrotated)
  int64_t sw, sh;  // screen, turned into the picture's axes
  int64_t cw, ch;  // cover size
};

DRESULT viewGeometry(DTScreen* sc, ViewGeometry* g) {
  // Makes this screen's output current before anything is measured, and so changes session state
  // even for callers that only read.
  DRESULT r = _switchOutputConfigScreen(sc->session, sc);
  if (r != QVB_OK) return r;
  DTSize size{};
  r = duvo_getCurrentImageSize(sc->session, &size);
  if (r != QVB_OK) return r;
  int32_t sw = 0, sh = 0;
  screenTurnedSize(sc, &sw, &sh);
  g->iw = size.width;
  g->ih = size.height;
  g->sw = sw;
  g->sh = sh;
  // First fits by height, then by width if that is too narrow. Image 4000 x 3000 on a 1080 x 1920
  // screen: height 3000 gives width 1687, below 4000, so the cover becomes 4000 x 7111. Both
  // screen sides are divisors and must not be zero.
  g->ch = std::max(g->sh, g->ih);
  g->cw = g->sw * g->ch / g->sh;
  if (g->cw < std::max(g->sw, g->iw)) {
    g->cw = std::max(g->sw, g->iw);
    g->ch = g->sh * g->cw / g->sw;
  }
  return QVB_OK;
}

bool finite(float v) { return std::isfinite(v); }

int32_t clampToInt(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The pan of one axis that centres the window of `visible` at `centre2`
// (twice the centre), as a fraction in 1/10000 steps.
float panFraction(int64_t centre2, int64_t extent, int64_t visible) {
  // -1 puts the window at the low edge, 0 in the middle, 1 at the high edge. Extent 4000, visible
  // 2000, centre 2500: (5000 - 4000) * 10000 / 2000 is 5000, so 0.5. Callers must ensure visible
  // is below extent, or the divisor is zero or negative, and must limit results beyond 1
  // themselves.
  return float(((centre2 - extent) * 10000) / (extent - visible)) / 10000.0f;
}

// Maps a point between two filters in place; the point is written only on success. A null filter,
// such as a missing main stream end, answers not ready.
DRESULT transform(DTScreen* sc, MhaFilter* from, MhaFilter* to, DTPoint* point) {
  if (!from || !to) return QVB_E_NOT_READY;
  DRESULT r = mha_updateScales(sc->stream);
  if (r != QVB_OK) return r;
  const IplPoint in{point->x, point->y};
  IplPoint out{};
  r = mha_transformCoordinate(sc->session->graph, from, to, &in, &out);
  if (r != QVB_OK) return r;
  *point = DTPoint{out.x, out.y};
  return QVB_OK;
}

// Runs a mapping with the display object stopped (while it runs, its stream
// stands in for the main stream and the screen's adjust is off), then
// starts it again on the same snapshot.
template <class Map>
DRESULT withDsoStopped(DTScreen* sc, Map&& map) {
  const bool restart = _dsoIsRunning(sc);
  if (restart) {
    const DRESULT r = _dsoStop(sc);
    if (r != QVB_OK) return r;
  }
  const DRESULT r = map();
  // The restart happens even when the mapping failed, so the display object isn't left stopped.
  // The mapping's error takes precedence over one from the restart.
  const DRESULT v = restart ? _dsoStart(sc) : QVB_OK;
  return r != QVB_OK ? r : v;
}

MhaFilter* mainEnd(DTScreen* sc) {
  return sc->session->mainStream ? mha_getEndFilter(sc->session->mainStream) : nullptr;
}

// The engine maps points upstream only: the canvas-to-current mapping is
// affine (a scale, a shift and a quarter turn), so three canvas points
// give it, and its inverse is solved here.
DRESULT currentToCanvas(DTScreen* sc, DTPoint* point) {
  DRESULT r = mha_updateScales(sc->stream);
  DTRect vp{};
  if (r == QVB_OK) r = mha_getViewport(sc->adjust, &vp);
  if (r != QVB_OK) return r;
  // The mapped points are whole pixels, so a long baseline keeps their rounding small in the
  // slopes; 16 is the floor for tiny canvases.
  const int32_t k = std::max(16, std::max(vp.width, vp.height));
  DTPoint q0{vp.x, vp.y}, qx{vp.x + k, vp.y}, qy{vp.x, vp.y + k};
  r = transform(sc, sc->adjust, mainEnd(sc), &q0);
  if (r == QVB_OK) r = transform(sc, sc->adjust, mainEnd(sc), &qx);
  if (r == QVB_OK) r = transform(sc, sc->adjust, mainEnd(sc), &qy);
  if (r != QVB_OK) return r;
  // The columns (a, c) and (b, d) tell how far the image point moves per canvas pixel in x and y.
  // A quarter turn shows up as a and d near zero.
  const double a = double(qx.x - q0.x) / k, b = double(qy.x - q0.x) / k;
  const double c = double(qx.y - q0.y) / k, d = double(qy.y - q0.y) / k;
  const double det = a * d - b * c;
  // A zero determinant means the three points fell on one line, so there is no inverse.
  if (det == 0 || !std::isfinite(det)) return QVB_E_EMPTY_VIEWPORT;
  const double ux = double(point->x) - q0.x, uy = double(point->y) - q0.y;
  // With q0 (100, 50), a = d = 2 and b = c = 0, image point (500, 250) gives canvas (200, 100),
  // counted from the viewport's origin. The clamp to 1e15 keeps llround within 64 bits before the
  // value is narrowed.
  const double cx = (d * ux - b * uy) / det, cy = (a * uy - c * ux) / det;
  *point = DTPoint{clampToInt(int64_t(std::llround(std::clamp(cx, -1e15, 1e15)))),
                   clampToInt(int64_t(std::llround(std::clamp(cy, -1e15, 1e15))))};
  return QVB_OK;
}

}  // namespace

}  // namespace qv::api

using namespace qv::api;

extern "C" {

DRESULT duvo_getZoom(DTScreen* sc, float* zoom) {
  if (!zoom) return QVB_E_BAD_ARG;
  const DRESULT r = screenCheck(sc);
  if (r != QVB_OK) return r;
  *zoom = sc->zoom;
  return QVB_OK;
}

DRESULT duvo_setZoom(DTScreen* sc, float zoom) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!finite(zoom) || zoom < 1.0f) return QVB_E_BAD_ARG;
  if (_checkSessionFlag(sc->session, DTSESSION_ZOOM_BLOCKED)) return QVB_E_WRONG_STATE;
  zoom = std::min(zoom, kZoomMax);
  // An unchanged zoom returns before the output is switched or a DSO block is entered.
  if (zoom == sc->zoom) return QVB_OK;
  r = _switchOutputConfigScreen(sc->session, sc);
  if (r == QVB_OK && _dsoIsActive(sc->session)) r = _dsoEnterZoomPanBlock(sc->session);
  if (r != QVB_OK) return r;
  int32_t small = 0;
  r = screenImageIsSmaller(sc, &small);
  if (r != QVB_OK) return r;
  // A smaller image is zoomed through its placement on the screen, which then has to be clamped
  // again. Otherwise the adjust filter does the zoom in whole percent: 2.5 becomes 250.
  if (small) {
    r = screenApplyZoom(sc, zoom);
    if (r != QVB_OK) return r;
    screenClampPlacement(sc);
  } else {
    sc->adjustParams.zoom = static_cast<int32_t>(std::trunc(zoom * 100.0f));
  }
  sc->zoom = zoom;
  // Both steps run even if the first fails, and the first error is the one reported.
  const DRESULT v = screenInvalidatePanCache(sc);
  r = screenUpdateFilterParams(sc);
  return v != QVB_OK ? v : r;
}

DRESULT duvo_getPan(DTScreen* sc, float* x, float* y) {
  if (!x || !y) return QVB_E_BAD_ARG;
  const DRESULT r = screenCheck(sc);
  if (r != QVB_OK) return r;
  const float sx = float(sc->adjustParams.panX) / float(kPanScale);
  const float sy = float(sc->adjustParams.panY) / float(kPanScale);
  // Exact inverse of the switch in duvo_setPan. With rotation 0, a public pan of (0.5, 0.25) is
  // stored as panX -0.25 and panY 0.5 times kPanScale, and reads back as x = panY, y = -panX.
  // Change both switches together.
  switch (sc->rotation) {
    case 0: *x = sy; *y = -sx; break;
    case 1: *x = -sy; *y = sx; break;
    case 2: *x = sx; *y = sy; break;
    default: *x = -sx; *y = -sy; break;
  }
  // No negative zero out of a zero pan.
  *x += 0.0f;
  *y += 0.0f;
  return QVB_OK;
}

DRESULT duvo_setPan(DTScreen* sc, float px, float py) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  // Written as a negated range test so that NaN, which fails every comparison, is refused as well.
  if (!(px >= -1.0f && px <= 1.0f && py >= -1.0f && py <= 1.0f)) return QVB_E_BAD_ARG;
  if (_checkSessionFlag(sc->session, DTSESSION_PAN_BLOCKED)) return QVB_E_WRONG_STATE;
  const int32_t a = static_cast<int32_t>(std::trunc(px * float(kPanScale)));
  const int32_t b = static_cast<int32_t>(std::trunc(py * float(kPanScale)));
  int32_t pan[2];
  switch (sc->rotation) {
    case 0: pan[0] = -b; pan[1] = a; break;
    case 1: pan[0] = b; pan[1] = -a; break;
    case 2: pan[0] = a; pan[1] = b; break;
    default: pan[0] = -a; pan[1] = -b; break;
  }
  // Compared after scaling and turning, so a change too small to alter the stored integers costs
  // nothing.
  if (pan[0] == sc->adjustParams.panX && pan[1] == sc->adjustParams.panY) return QVB_OK;
  if (_dsoIsActive(sc->session)) {
    r = _dsoEnterZoomPanBlock(sc->session);
    if (r != QVB_OK) return r;
  } else {
    // Without an active DSO, a sink holding a pan cache is told how far the picture moves. The new
    // pan is stored only after this succeeds, so an error leaves the stored pan as it was.
    IPLFilter* sink = mha_getIPLFilter(sc->sink);
    int32_t cached = 0;
    r = IPLSinkMemory_GetPanCacheStatus(sink, &cached);
    if (r != QVB_OK) return r;
    if (cached) {
      const int32_t even = sc->image.mode == 0x1180 || sc->image.mode == 0x2060 ? 1 : 0;
      int32_t delta[2] = {0, 0};
      r = IPLFAdjust_GetPanDelta(mha_getIPLFilter(sc->adjust), pan, delta, even);
      if (r == QVB_OK) r = IPLSinkMemory_SetPanDelta(sink, delta[0], delta[1]);
      if (r != QVB_OK) return r;
    }
  }
  sc->adjustParams.panX = pan[0];
  sc->adjustParams.panY = pan[1];
  return screenUpdateFilterParams(sc);
}

// Either output may be null; asking for the zoom alone skips the geometry and doesn't switch the
// output.
DRESULT duvo_getZoomPoint(DTScreen* sc, float* zoom, DTPoint* point) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (zoom) *zoom = sc->zoom;
  if (!point) return QVB_OK;
  ViewGeometry g{};
  r = viewGeometry(sc, &g);
  if (r != QVB_OK) return r;
  float px = 0, py = 0;
  duvo_getPan(sc, &px, &py);
  // Half of what lies outside the window, the furthest its centre can move. Image and cover width
  // 4000 at zoom 2 give 1000, so a pan of 0.5 puts the centre at 2000 + 500 = 2500. An axis that
  // is fully visible has no room to move and reports the image centre.
  const float mx = (float(g.iw) - float(g.cw) / sc->zoom) * 0.5f;
  const float my = (float(g.ih) - float(g.ch) / sc->zoom) * 0.5f;
  point->x = clampToInt(g.iw / 2 + (mx > 0 ? int64_t(std::trunc(px * mx)) : 0));
  point->y = clampToInt(g.ih / 2 + (my > 0 ? int64_t(std::trunc(py * my)) : 0));
  return QVB_OK;
}

DRESULT duvo_setZoomPoint(DTScreen* sc, float zoom, DTPoint* point) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!point || !finite(zoom) || zoom < 1.0f) return QVB_E_BAD_ARG;
  zoom = std::min(zoom, kZoomMax);
  ViewGeometry g{};
  r = viewGeometry(sc, &g);
  if (r != QVB_OK) return r;
  // Same whole percent as duvo_setZoom uses; a zoom of at least 1 keeps this divisor at 100 or
  // more.
  const int64_t z = int64_t(std::trunc(zoom * 100.0f));
  const int64_t vis[2] = {g.cw * 100 / z, g.ch * 100 / z};
  const int64_t ext[2] = {g.iw, g.ih};
  int64_t at[2] = {point->x, point->y};
  float pan[2] = {0, 0};
  // Each axis is handled alone: an axis that fits entirely is centred with pan 0. A window that
  // would leave the image is pushed to the edge; with extent 4000 and 2000 visible, point 100
  // gives -1.9, so the pan becomes -1 and the centre 1000.
  for (int i = 0; i < 2; ++i) {
    if (vis[i] < ext[i]) {
      pan[i] = panFraction(2 * at[i], ext[i], vis[i]);
    } else {
      at[i] = ext[i] / 2;
    }
    if (pan[i] < -1.0f) {
      at[i] = vis[i] / 2;
      pan[i] = -1.0f;
    } else if (pan[i] > 1.0f) {
      at[i] = ext[i] - vis[i] / 2;
      pan[i] = 1.0f;
    }
  }
  r = duvo_setZoom(sc, zoom);
  if (r != QVB_OK) return r;
  r = duvo_setPan(sc, pan[0], pan[1]);
  if (r != QVB_OK) return r;
  // Tells the caller the centre really used, and only once both zoom and pan were accepted.
  point->x = clampToInt(at[0]);
  point->y = clampToInt(at[1]);
  return QVB_OK;
}

DRESULT duvo_setZoomRect(DTScreen* sc, DTRect* rect) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!rect || rect->width < 1 || rect->height < 1) return QVB_E_BAD_ARG;
  ViewGeometry g{};
  r = viewGeometry(sc, &g);
  if (r != QVB_OK) return r;
  int64_t x = rect->x, y = rect->y, w = rect->width, h = rect->height;
  int64_t nw = w, nh = h;
  // Compares shapes by cross multiplication and grows the short side about its middle. On a 1080 x
  // 1920 screen, 400 x 100 at y 100 becomes 400 x 711 at y -205.
  if (h * g.sw <= w * g.sh) {
    nh = std::max<int64_t>(1, w * g.sh / g.sw);
    y += (h - nh) / 2;
  } else {
    nw = std::max<int64_t>(1, h * g.sw / g.sh);
    x += (w - nw) / 2;
  }
  float pan[2] = {0, 0};
  int64_t* pos[2] = {&x, &y};
  const int64_t size[2] = {nw, nh};
  const int64_t ext[2] = {g.iw, g.ih};
  // Writes x and y through the pointers. The pan comes from the requested centre before the
  // position is clamped into the image; a window at least as large as the image is centred on that
  // axis.
  for (int i = 0; i < 2; ++i) {
    if (size[i] < ext[i]) {
      pan[i] = panFraction((*pos[i] + size[i] / 2) * 2, ext[i], size[i]);
      *pos[i] = std::clamp<int64_t>(*pos[i], 0, ext[i] - size[i]);
    } else {
      *pos[i] = (ext[i] - size[i]) / 2;
    }
  }
  float zoom = float(g.cw) / float(nw);
  // The rectangle is wider than the cover, so the whole cover is shown, centred; its offset is
  // negative where it reaches past the image.
  if (zoom < 1.0f) {
    zoom = 1.0f;
    x = (g.iw - g.cw) / 2;
    y = (g.ih - g.ch) / 2;
    nw = g.cw;
    nh = g.ch;
    pan[0] = pan[1] = 0;
  }
  for (float& p : pan) p = std::clamp(p, -1.0f, 1.0f);
  r = duvo_setZoom(sc, zoom);
  if (r != QVB_OK) return r;
  r = duvo_setPan(sc, pan[0], pan[1]);
  if (r != QVB_OK) return r;
  *rect = DTRect{clampToInt(x), clampToInt(y), clampToInt(nw), clampToInt(nh)};
  return QVB_OK;
}

DRESULT duvo_getScreenCanvasArea(DTScreen* sc, DTRect* rect) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!rect) return QVB_E_BAD_ARG;
  r = _switchOutputConfigScreen(sc->session, sc);
  int32_t small = 0;
  if (r == QVB_OK) r = screenImageIsSmaller(sc, &small);
  if (r != QVB_OK) return r;
  const IPLSinkMemoryParams before = sc->sinkParams;
  const int32_t zoomBefore = sc->adjustParams.zoom;
  // Tries out the placement for the current zoom and returns the part inside the screen image. A
  // placement at x -100 with width 1200 in a 1000 wide image gives x 0, width 1000.
  if (small) {
    r = screenApplyZoom(sc, sc->zoom);
    if (r != QVB_OK) return r;
    const IPLSinkMemoryParams& p = sc->sinkParams;
    const int32_t x0 = std::max(0, p.x), y0 = std::max(0, p.y);
    const int32_t x1 = std::min<int64_t>(sc->image.width, int64_t(p.x) + p.width);
    const int32_t y1 = std::min<int64_t>(sc->image.height, int64_t(p.y) + p.height);
    *rect = DTRect{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
    // The placement is the render's to make; only the answer is kept.
    sc->sinkParams = before;
    sc->adjustParams.zoom = zoomBefore;
    return QVB_OK;
  }
  // A larger image fills the whole target, so the sink gets the full area. Parameters are pushed
  // only if that differs from before, and the scales must be updated before the viewport is read.
  sc->sinkParams.x = sc->sinkParams.y = 0;
  sc->sinkParams.width = sc->image.width;
  sc->sinkParams.height = sc->image.height;
  if (before.x != 0 || before.y != 0 || before.width != sc->image.width || before.height != sc->image.height) {
    r = screenUpdateFilterParams(sc);
    if (r != QVB_OK) return r;
  }
  r = mha_updateScales(sc->stream);
  if (r != QVB_OK) return r;
  return mha_getViewport(sc->adjust, rect);
}

DRESULT duvo_coordScreenToCurrent(DTScreen* sc, DTPoint* point) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!point) return QVB_E_BAD_ARG;
  return withDsoStopped(sc, [&] {
    const DRESULT c = _switchOutputConfigScreen(sc->session, sc);
    return c != QVB_OK ? c : transform(sc, mha_getEndFilter(sc->stream), mainEnd(sc), point);
  });
}

DRESULT duvo_coordCanvasToCurrent(DTScreen* sc, DTPoint* point) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!point) return QVB_E_BAD_ARG;
  return withDsoStopped(sc, [&] {
    DRESULT m = _switchOutputConfigScreen(sc->session, sc);
    if (m == QVB_OK) m = mha_updateScales(sc->stream);
    DTRect vp{};
    if (m == QVB_OK) m = mha_getViewport(sc->adjust, &vp);
    if (m != QVB_OK) return m;
    // Canvas points count from the viewport's origin while the graph wants its own coordinates, so
    // the origin is added, in 64 bits to avoid overflow.
    DTPoint p{clampToInt(int64_t(point->x) + vp.x), clampToInt(int64_t(point->y) + vp.y)};
    m = transform(sc, sc->adjust, mainEnd(sc), &p);
    if (m == QVB_OK) *point = p;
    return m;
  });
}

DRESULT duvo_coordCurrentToCanvas(DTScreen* sc, DTPoint* point) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!point) return QVB_E_BAD_ARG;
  if (!mha_getHostStream(sc->adjust) || !mainEnd(sc)) return QVB_E_NOT_READY;
  // This mapping doesn't switch the output itself, so it works only for the screen that is already
  // current.
  if (sc->session->currentScreen != sc) return QVB_E_WRONG_STATE;
  return withDsoStopped(sc, [&] { return currentToCanvas(sc, point); });
}

DRESULT duvo_coordCurrentToScreen(DTScreen* sc, DTPoint* point) {
  DRESULT r = screenCheckIdle(sc);
  if (r != QVB_OK) return r;
  if (!point) return QVB_E_BAD_ARG;
  const int64_t w = sc->image.width, h = sc->image.height;
  // Maps two opposite screen corners into the image and interpolates between them to get the
  // reverse direction.
  DTPoint p0{0, 0};
  DTPoint p1{int32_t(w), int32_t(h)};
  r = duvo_coordScreenToCurrent(sc, &p0);
  if (r == QVB_OK) r = duvo_coordScreenToCurrent(sc, &p1);
  if (r != QVB_OK) return r;
  const int64_t dx = int64_t(p1.x) - p0.x, dy = int64_t(p1.y) - p0.y;
  if (dx == 0 || dy == 0) return QVB_E_EMPTY_VIEWPORT;
  const int64_t x = point->x, y = point->y;
  // After a quarter turn the screen's x follows the image's y. Unturned, a 1000 wide screen whose
  // corners map to x 500 and 2500 puts image x 1500 at 1000 * 1000 / 2000 = 500. Reversed corners
  // give a negative span, and the signs cancel.
  if (rotationSwaps(duvo_getScreenRotation(sc))) {
    point->x = clampToInt(w * (y - p0.y) / dy);
    point->y = clampToInt(h * (x - p0.x) / dx);
  } else {
    point->x = clampToInt(w * (x - p0.x) / dx);
    point->y = clampToInt(h * (y - p0.y) / dy);
  }
  return QVB_OK;
}

}  // extern "C"
