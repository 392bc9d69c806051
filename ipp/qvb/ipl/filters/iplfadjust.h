/* IPLFAdjust: the scaling point of every render graph. It fits a picture
 * into an output area (keeping the aspect ratio, or stretching it), zooms
 * it, centres and pans it, and resamples the fractional rest of the scaling
 * that the engine's integer downscale d upstream leaves over: bilinear when
 * magnifying, the four-sample average (method 2) or bilinear (method 3)
 * when reducing.
 *
 * Units: steps are 16.16 input pixels per output pixel; `startX`/`startY`
 * are output positions in 1/1024 pixel; pans are in +-100,000 units of the
 * overflow E = picture size - output size (a pan of 100,000 shifts by about
 * E / 2; an overflowing picture always covers the whole output, so the
 * full pans put its edges exactly on the output's). The placement is one
 * single-precision expression shared by the render and
 * IPLFAdjust_GetPanDelta, so the two agree bit for bit. */
#ifndef QV_IPLFADJUST_H
#define QV_IPLFADJUST_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFADJUST_TYPE_ID 0xB4C19C53u
/* ARGB8888, AYUV4444 and planar YUV 4:2:2. */
#define IPLFADJUST_MODE_MASK 0x115Cu

/* Downscaling methods (parameter word 5). */
#define IPLFADJUST_METHOD_AVERAGE4 2
#define IPLFADJUST_METHOD_BILINEAR 3

/* Pan range of words 3 and 4. */
#define IPLFADJUST_PAN_LIMIT 100000

/* Parameter block: six signed 32-bit words (24 bytes). */
typedef struct IPLFAdjustParams {
  int32_t fit;    /* 1 keep the aspect ratio and fit; 0 stretch */
  int32_t centre; /* 1 centre in the output (enables panning) */
  int32_t zoom;   /* percent; 0 none, 100 the fitted size */
  int32_t panX;   /* -100000 .. 100000, 0 centred */
  int32_t panY;
  int32_t method; /* IPLFADJUST_METHOD_* */
} IPLFAdjustParams;

/* The node record. The private fields are recomputed at every render
 * (OnModifyViewport, OnPreRender); positions are kept in 64 bits because
 * high zooms overflow 32. */
typedef struct IPLFAdjust {
  IPLFilter head;
  int32_t originX;       /* output offset of the picture (even after centring) */
  int32_t originY;
  uint32_t stepX;        /* 16.16 input pixels per output pixel */
  uint32_t stepY;
  int64_t startX;        /* output position (1/1024 px) of the far input edge */
  int64_t startY;
  int32_t baseX;         /* input width and height: the far edge */
  int32_t baseY;
  int32_t outWidth;      /* consumer's scaled size */
  int32_t outHeight;
  int64_t pictureWidth;  /* picture size in output pixels */
  int64_t pictureHeight;
  int64_t extentX;       /* picture size as the steps lay it, 1/1024 px */
  int64_t extentY;
  int32_t identity;      /* both steps 1.0: pass-through */
  uint32_t* lineBuffer;  /* per-render scratch (rows and column tables) */
  uint32_t lineCapacity; /* entries per row of lineBuffer */
} IPLFAdjust;

QV_API IPLFilter* IPLFAdjust_Construct(void);
/* Copies the block (null: {1, 0, 0, 0, 0, 2}); -255. A stretch (fit 0) with
 * centring or a zoom gives 3 and keeps the previous parameters. Accepted
 * blocks: a negative zoom becomes 0, pans are clamped to +-100000, a zoom
 * sets fit; mirrorEdges = 1 for the plain stretch. */
QV_API DRESULT IPLFAdjust_SetParams(IPLFilter* filter, const void* params);
QV_API DRESULT IPLFAdjust_OnModifyViewport(IPLFilter* filter);
QV_API DRESULT IPLFAdjust_OnPreRender(IPLFilter* filter, IplPinRequest* request,
                                      IplPinRequest* pins);
QV_API DRESULT IPLFAdjust_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
QV_API DRESULT IPLFAdjust_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                           IplPinRequest* pins);
QV_API DRESULT IPLFAdjust_OnPostRender(IPLFilter* filter);
QV_API DRESULT IPLFAdjust_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                                IplPoint* result);
QV_API void IPLFAdjust_Destruct(IPLFilter* filter);
/* pan: the requested pan pair in, the pan that the returned whole-pixel
 * shift really gives out; delta: that shift from the current position, per
 * axis (0 where the picture fits, whose pan word is left unchanged); even:
 * no odd delta. Uses the values of the last pre-render. -255, 3 for a null
 * argument. */
QV_API DRESULT IPLFAdjust_GetPanDelta(IPLFilter* filter, int32_t* pan, int32_t* delta,
                                      int32_t even);

QV_END_DECLS

#endif
