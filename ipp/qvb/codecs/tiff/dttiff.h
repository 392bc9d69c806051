/* The TIFF adapter: the baseline strip TIFF codec behind the decoder
 * objects, as format 7 of the format registry. The factory recognises "II"
 * 42 and "MM" 42; the decoder's header iterator runs the codec's resumable
 * directory walk; a region decoder's preparation decodes every strip (a cut
 * file ends the preparation with 18 while the region decoder is ready and
 * reports 18); regions come out at any power-of-two reduction in ARGB8888
 * (0x4) or AYUV4444 (0x40). The stream stays the caller's and must outlive
 * the decoder; the directory walk seeks, so a stream that cannot seek only
 * serves files whose values lie ahead of the reader. Region decoders must
 * be destroyed before their decoder. */
#ifndef DTTIFF_H
#define DTTIFF_H

#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

QV_API_DATA const DTDecoderFactoryOps tiffFactoryInterface;
QV_API_DATA const DTDecoderOps tiffDecoderInterface;
QV_API_DATA const DTRegionDecoderOps tiffRegionDecoderInterface;

/* dttiff_createDecoderFactory (dtdecoder_registry.h) makes the factory, without
 * private data. */
/* A decoder in state "created" over the stream (not owned). */
QV_API DRESULT dttiff_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut);

/* The decoder slots. */
QV_API void dttiff_destroy(DTDecoder* decoder);
QV_API DRESULT dttiff_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
QV_API DRESULT dttiff_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut);
QV_API DRESULT dttiff_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dttiff_getImageSize(DTDecoder* decoder, DTSize* sizeOut);

/* The region decoder slots: preparation decodes the strips; regions are cut
 * from them, and a rectangle outside the reduced picture gives 3. */
QV_API DRESULT dttiff_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dttiff_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                  DTBitmap* bitmap);

QV_END_DECLS

#endif
