/* IPLFCrop and IPLFCircularCrop: keep a rectangle, or the ellipse inside a
 * rectangle with the rest painted in the fill colour. Both take their
 * rectangle at full resolution and shift requests and points by its origin
 * times the scale of their input, so they follow the engine's downscale.
 * Working modes 4 and 64 only (mask 68). */
#ifndef QV_IPLFCROP_H
#define QV_IPLFCROP_H

#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLFCROP_TYPE_ID 0x544957EEu
#define IPLFCIRCULARCROP_TYPE_ID 0x5449D3EEu

/* Both parameter blocks: the kept rectangle (crop) or the bounding
 * rectangle of the kept ellipse, at full resolution. Default all 0. */
typedef struct IPLFCropParams {
  int32_t x;
  int32_t y;
  int32_t w;
  int32_t h;
} IPLFCropParams;

/* Crop: with w >= 1 and h >= 1 the viewport is (0, 0, w, h); else the
 * input's. The input request is the output one moved by the scaled origin;
 * the block passes through. */
QV_API IPLFilter* IPLFCrop_Construct(void);
QV_API DRESULT IPLFCrop_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFCrop_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFCrop_OnSetViewport(IPLFilter* filter, int32_t scalingPoint, int32_t reserved);
QV_API DRESULT IPLFCrop_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
QV_API DRESULT IPLFCrop_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                              IplPoint* result);

/* Circular crop: with w > 10 and h > 10 the viewport takes the size w x h
 * (the input's origin stays) and pixels outside the ellipse become
 * (0, 0, 0, 0) in mode 4 or (0, 0, 128, 128) in mode 64, in place; a
 * rectangle of 10 or less on either side passes the block through. */
QV_API IPLFilter* IPLFCircularCrop_Construct(void);
QV_API DRESULT IPLFCircularCrop_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLFCircularCrop_Destruct(IPLFilter* filter);
QV_API DRESULT IPLFCircularCrop_OnSetViewport(IPLFilter* filter, int32_t scalingPoint,
                                              int32_t reserved);
QV_API DRESULT IPLFCircularCrop_OnRenderRequest(IPLFilter* filter, IplPinRequest* pins);
QV_API DRESULT IPLFCircularCrop_OnPreRender(IPLFilter* filter, IplPinRequest* request,
                                            IplPinRequest* pins);
QV_API DRESULT IPLFCircularCrop_OnRenderResponse(IPLFilter* filter, IplPinRequest* out,
                                                 IplPinRequest* pins);
QV_API DRESULT IPLFCircularCrop_OnTransformCoordinate(IPLFilter* filter, const IplPoint* point,
                                                      IplPoint* result);

QV_END_DECLS

#endif
