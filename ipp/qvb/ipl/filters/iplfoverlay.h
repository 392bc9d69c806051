/* IPLFScreenOverlay: draws an overlay picture over each tile, in place. The
 * parameter block embeds the library's DTImage (buffer, size, scanline,
 * colour mode, two colour references) and the overlay's offset. Modes:
 * 0 nothing; 4103 (one bit per pixel, least significant first) blends set
 * pixels towards the colour word of the working mode (first reference in
 * mode 4, second in mode 64; byte 0 the weight); 6144 (RGB565) draws the
 * pixels whose lowest green bit is set. Output positions outside the
 * overlay's width, height or data leave the tile unchanged. */
#ifndef QV_IPLFOVERLAY_H
#define QV_IPLFOVERLAY_H

#include "qvb/base/dtimage/dtimage.h"
#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFSCREENOVERLAY_TYPE_ID 0x00E84534u
#define IPLFSCREENOVERLAY_MASK 0x1007   /* one-bit mask */
#define IPLFSCREENOVERLAY_KEYED 0x1800  /* RGB565 with the key bit */

typedef struct IPLFScreenOverlayParams {
  DTImage image;
  int32_t xOffset;
  int32_t yOffset;
  uint32_t reserved[2];
} IPLFScreenOverlayParams;

QV_API IPLFilter* IPLFScreenOverlay_Construct(void);
/* 3 for another overlay mode, and for modes 4103 and 6144 unless the buffer
 * and its data exist, height x scanline fits the buffer and (4103) both
 * colour references are set. */
QV_API DRESULT IPLFScreenOverlay_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFScreenOverlay_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFScreenOverlay_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                                  IplPinRequest* pins);

QV_END_DECLS

#endif
