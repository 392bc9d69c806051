/* IPLFFlip: mirrors the picture, in place. One byte of parameters: bit 0
 * mirrors top and bottom, bit 1 left and right (default 0). Mirroring is
 * against the filter's own scaled viewport, so a size that rounds up at a
 * downscale still lines up with the far edge. Working modes 4 and 64. */
#ifndef QV_IPLFFLIP_H
#define QV_IPLFFLIP_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFFLIP_TYPE_ID 0x2269BAB2u

#define IPLFFLIP_VERTICAL 0x1u   /* top and bottom */
#define IPLFFLIP_HORIZONTAL 0x2u /* left and right */

typedef struct IPLFFlipParams {
  uint8_t code; /* 0 to 3; a larger code gives 3 at render */
} IPLFFlipParams;

QV_API IPLFilter* IPLFFlip_Construct(void);
QV_API DRESULT IPLFFlip_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFFlip_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFFlip_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
QV_API DRESULT IPLFFlip_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                         IplPinRequest* pins);
QV_API DRESULT IPLFFlip_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                              IplPoint* result);

QV_END_DECLS

#endif
