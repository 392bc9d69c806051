/* IPLSinkEncoder: the sink that hands every tile the render engine makes
 * to an encoder object, so that a session renders its output straight into
 * a JPEG stream without holding the picture. The pre-render pass agrees
 * the tile layout (in the engine's working mode) and begins the
 * encoding; the post-render pass ends it. The engine's tiles come in raster
 * order, which the encoder requires; the caller chooses tiles whose height
 * is the encoder's band height (16 for 4:2:0, 8 otherwise).
 *
 * The encoder is not owned: the caller destroys it after the render (an
 * aborted render leaves it unfinished). */
#ifndef QV_IPLSINKENCODER_H
#define QV_IPLSINKENCODER_H

#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/ipl/engine/iplfilter.h"

QV_BEGIN_DECLS

#define IPLSINKENCODER_TYPE_ID 0x5C0AB26Au

/* Parameter block: the size of the image to encode, the colour mode of the
 * tiles (the node's colourModeMask follows it) and the encoder. Defaults
 * {0, 0, 0x40, null}. */
typedef struct IPLSinkEncoderParams {
  uint32_t width;
  uint32_t height;
  uint32_t colorMode;
  DTEncoder* encoder; /* not owned */
} IPLSinkEncoderParams;

QV_API IPLFilter* IPLSinkEncoder_Construct(void);
QV_API DRESULT IPLSinkEncoder_SetParams(IPLFilter* filter, const void* params);
QV_API void IPLSinkEncoder_Destruct(IPLFilter* filter);
QV_API DRESULT IPLSinkEncoder_OnSetViewport(IPLFilter* filter, int32_t scalingPoint, int32_t reserved);
QV_API DRESULT IPLSinkEncoder_OnPreRender(IPLFilter* filter, IplPinRequest* request, IplPinRequest* pins);
QV_API DRESULT IPLSinkEncoder_OnRenderResponse(IPLFilter* filter, IplPinRequest* out, IplPinRequest* pins);
QV_API DRESULT IPLSinkEncoder_OnPostRender(IPLFilter* filter);

QV_END_DECLS

#endif
