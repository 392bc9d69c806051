/* IPLFColorModes: scales red, green and blue through three 256-entry
 * tables built from three floats (-1.0 to 1.0; values outside are clamped,
 * values that are not finite refused with 3). Works in place; in mode 64
 * each pixel goes through RGB and back. Default (0, 0, 0): identity. */
#ifndef QV_IPLFCOLORMODES_H
#define QV_IPLFCOLORMODES_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFCOLORMODES_TYPE_ID 0x373775CDu

typedef struct IPLFColorModesParams {
  float red;
  float green;
  float blue;
} IPLFColorModesParams;

QV_API IPLFilter* IPLFColorModes_Construct(void);
QV_API DRESULT IPLFColorModes_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFColorModes_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFColorModes_OnPreRender(IPLFilter* filter, IplPinRequest* request,
                                          IplPinRequest* pins);
/* 5 (block passed through) in a working mode other than 4 and 64. */
QV_API DRESULT IPLFColorModes_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                               IplPinRequest* pins);

QV_END_DECLS

#endif
