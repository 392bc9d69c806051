/* IPLFCustomSharp: 3 x 3 sharpening at four strengths. The parameter is one
 * unsigned word, 0 (off) to 4, default 2; 5 and more are refused (3) and not
 * stored, so the grown request and the response always agree. The input is
 * asked one pixel larger on every side (the engine mirrors that border where
 * the picture ends); out = clamp((W c - N) >> s), N the sum of the eight
 * neighbours, (W, s) = (24, 4), (16, 3), (12, 2), (10, 1). Mode 4 sharpens
 * R, G, B; mode 64 only Y; the other bytes come from the centre. */
#ifndef QV_IPLFSHARP_H
#define QV_IPLFSHARP_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFCUSTOMSHARP_TYPE_ID 0xC67FEB2Du
#define IPLFCUSTOMSHARP_MAX_STRENGTH 4u

typedef struct IPLFCustomSharpParams {
  uint32_t strength;
} IPLFCustomSharpParams;

QV_API IPLFilter* IPLFCustomSharp_Construct(void);
QV_API DRESULT IPLFCustomSharp_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFCustomSharp_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFCustomSharp_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
QV_API DRESULT IPLFCustomSharp_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                                IplPinRequest* pins);

QV_END_DECLS

#endif
