/* Memory and bitmap sinks: the roots of render graphs (kind 3, one input
 * pin). The engine hands the sink every finished tile in its working mode
 * (ARGB8888, AYUV4444 or planar 4:2:2); the sink converts it into the
 * layout of its target and writes it at the tile's place inside the
 * target's region. The memory sink is given a plain pixel buffer (a
 * screen), the bitmap sink a DTBitmap (output images). Both describe the
 * caller's pixels in place: nothing is copied or owned, the caller keeps
 * them alive while the node may render.
 *
 * The memory sink also keeps the pan cache: after IPLSinkMemory_SetPanDelta
 * the next render moves the pixels already in the region by the pan and
 * renders only the uncovered strips; a render bounding box can limit a
 * render to a changed area. Strips and boxes are in region coordinates.
 * Targets with more than one plane and grey targets below 8 bits never use
 * the cache.
 *
 * Both kinds share one record, type id, name and every slot but SetParams. */
#ifndef QV_IPLSINK_H
#define QV_IPLSINK_H

#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLSINKMEMORY_TYPE_ID 0x995A49EAu /* memory and bitmap sinks */

/* Bitmap-block flags. */
#define IPLSINK_FLAG_DIFFUSION 0x2u /* 16-bit targets: error-diffusion dithering */
#define IPLSINK_FLAG_ORDERED 0x4u   /* RGB565 targets: ordered dither; planar working mode allowed */

/* Largest region side + 1 (the engine's 16.16 viewport arithmetic is signed). */
#define IPLSINK_SIDE_LIMIT 32768

/* IPLSinkBitmap parameter block: the target bitmap (its planes describe the
 * caller's pixels; the node copies the record and owns nothing), the region
 * of the target that receives the picture (clipped by SetParams to the
 * target) and the flags. */
typedef struct IPLSinkBitmapParams {
  DTBitmap bitmap;
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
  uint32_t flags; /* IPLSINK_FLAG_* */
} IPLSinkBitmapParams;

/* IPLSinkMemory parameter block: the caller's buffer (planar and
 * semi-planar planes back to back, scanline x height bytes in all) and the
 * region. Mode 33 (rgb565d) is RGB565 with error diffusion, 35 (rgb565fd)
 * RGB565 with ordered dither, 5121 (bgr565d) BGR565 with error diffusion. */
typedef struct IPLSinkMemoryParams {
  uint32_t targetWidth;
  uint32_t targetHeight;
  uint32_t scanline; /* bytes from one row start to the next */
  void* data;
  int32_t x;         /* the region */
  int32_t y;
  int32_t width;
  int32_t height;
  uint32_t mode;     /* colour mode */
} IPLSinkMemoryParams;

/* Constructors: a new unconnected node without a target, or null. */
QV_API IPLFilter* IPLSinkMemory_Construct(void);
QV_API IPLFilter* IPLSinkBitmap_Construct(void);

/* Null block: no target (the block becomes zero), -255. Refusals (the
 * previous parameters stay): 3 for an invalid bitmap, an odd target width
 * on the 4:2:2 modes 4376, 4381, 4382, 4480 and 8288, an odd width or
 * height on the 4:2:0 modes 4378, 4380 and 4383, plane 0 off a 4-byte
 * boundary, 5 planes or more, a region that does not start inside the
 * target (0 <= x < W, 0 <= y < H) or is empty; 15 for a target mode
 * without a writer, or a side of 32,768 or more; 6 when the dither buffer
 * cannot be made. The memory sink also gives 17 (unknown mode) and 5 (a
 * buffer that does not cover the layout). colourModeMask follows the
 * target mode. */
QV_API DRESULT IPLSinkBitmap_SetParams(IPLFilter* filter, const void* params);
QV_API DRESULT IPLSinkMemory_SetParams(IPLFilter* filter, const void* params);

/* The slots of both kinds. */
QV_API DRESULT IPLSinkMemory_OnSetViewport(IPLFilter* filter, int32_t scalingPoint, int32_t reserved);
QV_API DRESULT IPLSinkMemory_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                                   IplPoint* result);
QV_API DRESULT IPLSinkMemory_OnPreRender(IPLFilter* filter, IplPinRequest* request, IplPinRequest* pins);
QV_API DRESULT IPLSinkMemory_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
/* Writes pin 0's block: 5 without a target or in a working mode other than
 * 4, 64 and 0x1118; -255. */
QV_API DRESULT IPLSinkMemory_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                              IplPinRequest* pins);
QV_API DRESULT IPLSinkMemory_OnPostRender(IPLFilter* filter);
QV_API void IPLSinkMemory_Destruct(IPLFilter* filter);

/* The pan cache and the bounding box: -255; 3 for a null node or one that
 * is not a memory or bitmap sink (or a null out pointer). */
QV_API DRESULT IPLSinkMemory_SetPanDelta(IPLFilter* sink, int32_t dx, int32_t dy);
QV_API DRESULT IPLSinkMemory_SetPanCacheStatus(IPLFilter* sink, int32_t enable);
/* *flag = 1 when the cache is neither invalid nor disabled, else 0. */
QV_API DRESULT IPLSinkMemory_GetPanCacheStatus(IPLFilter* sink, int32_t* flag);
QV_API DRESULT IPLSinkMemory_InvalidatePanCache(IPLFilter* sink);
/* The buffer content may be reused after each render. */
QV_API DRESULT IPLSinkMemory_enablePanCacheInPostRender(IPLFilter* sink);
QV_API DRESULT IPLSinkMemory_includeInRenderBoundingBox(IPLFilter* sink, int32_t x, int32_t y,
                                                        int32_t w, int32_t h);
QV_API DRESULT IPLSinkMemory_invalidateRenderBoundingBox(IPLFilter* sink);

QV_END_DECLS

#endif
