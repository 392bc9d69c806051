/* The PNG adapter: the PNG codec behind the decoder objects, as format 3 of
 * the format registry. The factory recognises the signature; the decoder's
 * header iterator runs the codec's incremental header parse; a region
 * decoder's preparation decodes the whole picture (a truncated one stays
 * usable and reports 18); regions come out at any power-of-two reduction in
 * ARGB8888 (0x4) or AYUV4444 (0x40). The stream stays the caller's and must
 * outlive the decoder; region decoders must be destroyed before it. */
#ifndef DTPNG_H
#define DTPNG_H

#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/png/qvbpng.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

QV_API_DATA const DTDecoderFactoryOps pngFactoryInterface;
QV_API_DATA const DTDecoderOps pngDecoderInterface;
QV_API_DATA const DTRegionDecoderOps pngRegionDecoderInterface;

/* dtpng_createDecoderFactory (dtdecoder_registry.h) makes the factory, without
 * private data. */
/* A decoder in state "created" over the stream (not owned). */
QV_API DRESULT dtpng_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut);

/* The decoder slots. */
QV_API void dtpng_destroy(DTDecoder* decoder);
QV_API DRESULT dtpng_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
QV_API DRESULT dtpng_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut);
QV_API DRESULT dtpng_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dtpng_getImageSize(DTDecoder* decoder, DTSize* sizeOut);

/* The region decoder slots: preparation decodes the picture; regions are
 * cut from it, and a rectangle outside the reduced picture gives 3. */
QV_API DRESULT dtpng_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dtpng_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                  DTBitmap* bitmap);

QV_END_DECLS

#endif
