/* WBMP adapter: the WBMP codec behind the decoder objects (format 6 of the
 * registry). The header iterator parses the header and allocates the bit
 * plane; the region decoder's preparation copies the rows into it; regions
 * come out as grey levels in ARGB8888 or AYUV4444, each pixel the share of
 * white in its factor x factor cell, so a reduced picture shows grey levels
 * instead of noise. Any stream that starts with a zero byte is taken for a
 * WBMP by the factory's check. */
#ifndef DTWBMP_H
#define DTWBMP_H

#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct DTStream;

QV_API_DATA const DTDecoderFactoryOps wbmpFactoryInterface;
QV_API_DATA const DTDecoderOps wbmpDecoderInterface;
QV_API_DATA const DTRegionDecoderOps wbmpRegionDecoderInterface;

/* The factory of format 6 (no private data). */
QV_API DRESULT dtwbmp_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtwbmp_createDecoder(DTDecoderFactory* factory, struct DTStream* stream, DTDecoder** decoderOut);

/* Decoder slots. */
QV_API void dtwbmp_destroy(DTDecoder* decoder);
QV_API DRESULT dtwbmp_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
QV_API DRESULT dtwbmp_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut);
QV_API DRESULT dtwbmp_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dtwbmp_getImageSize(DTDecoder* decoder, DTSize* sizeOut);

/* Region-decoder slots. decodeRegion clips the rectangle to the reduced
 * picture (ceil(width / factor) x ceil(height / factor)); one wholly outside
 * it, or a factor that is not a power of two up to 4,096, gives 3. */
QV_API DRESULT dtwbmp_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dtwbmp_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                   DTBitmap* bitmap);

QV_END_DECLS

#endif
