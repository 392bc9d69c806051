/* BMP adapter: the BMP codec behind the decoder objects (format 5 of the
 * registry). The factory recognises "BM"; the decoder's header iterator runs
 * the codec's incremental header parse; the region decoder's preparation
 * decodes the whole picture (or, for a 24-bit picture with prefetch off,
 * nothing), and its regions come out in ARGB8888 or AYUV4444 at any
 * power-of-two reduction. A picture that ends early (18) or holds corrupt
 * RLE data (16) is shown as far as it was decoded.
 *
 * DTDECODERSETTINGS_PREFETCH_IID hands out the prefetch switch: off (24-bit
 * pictures only, set before the region decoder is prepared) leaves the
 * picture in its stream and reads each region from it. */
#ifndef DTBMP_H
#define DTBMP_H

#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct DTStream;

QV_API_DATA const DTDecoderFactoryOps bmpFactoryInterface;
QV_API_DATA const DTDecoderOps bmpDecoderInterface;
QV_API_DATA const DTRegionDecoderOps bmpRegionDecoderInterface;

/* The factory of format 5 (no private data). */
QV_API DRESULT dtbmp_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtbmp_createDecoder(DTDecoderFactory* factory, struct DTStream* stream, DTDecoder** decoderOut);

/* Decoder slots. */
QV_API void dtbmp_destroy(DTDecoder* decoder);
QV_API DRESULT dtbmp_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
QV_API DRESULT dtbmp_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut);
QV_API DRESULT dtbmp_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dtbmp_getImageSize(DTDecoder* decoder, DTSize* sizeOut);

/* Region-decoder slots. */
QV_API DRESULT dtbmp_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dtbmp_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                  DTBitmap* bitmap);

/* The prefetch switch (context: the adapter record). -255 for a 24-bit
 * picture whose region decoder is not prepared yet; 8 otherwise, with
 * nothing changed. */
QV_API DRESULT dtbmp_enablePrefetch(void* context, int32_t flag);

QV_END_DECLS

#endif
