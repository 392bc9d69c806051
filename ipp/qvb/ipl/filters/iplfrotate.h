/* IPLFRotate90: rotation by a multiple of 90 degrees. One byte of
 * parameters, the rotation code: 0 = 270 degrees clockwise, 1 = 90
 * degrees clockwise, 2 = 180 degrees, 3 = none (the default). Codes 0 and 1
 * exchange the viewport's width and height and transpose each block into
 * the filter's own pool block; 2 reverses the block in place. Codes above 3
 * are refused (3), by SetParams and by the response. Working modes 4 and 64. */
#ifndef QV_IPLFROTATE_H
#define QV_IPLFROTATE_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFROTATE90_TYPE_ID 0xAEA75CACu

#define IPLFROTATE90_270 0
#define IPLFROTATE90_90 1
#define IPLFROTATE90_180 2
#define IPLFROTATE90_NONE 3

typedef struct IPLFRotate90Params {
  uint8_t code;
} IPLFRotate90Params;

QV_API IPLFilter* IPLFRotate90_Construct(void);
QV_API DRESULT IPLFRotate90_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFRotate90_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFRotate90_OnSetViewport(IPLFilter* filter, int32_t scalingPoint,
                                          int32_t reserved);
QV_API DRESULT IPLFRotate90_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
QV_API DRESULT IPLFRotate90_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                             IplPinRequest* pins);
QV_API DRESULT IPLFRotate90_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                                  IplPoint* result);

QV_END_DECLS

#endif
