/* The GIF adapter: GIF files through the decoder objects. A factory that
 * recognises "GIF", a decoder whose header iterator walks the file, and a
 * region decoder whose preparation composes the animation up to the selected
 * frame into a canvas of the logical screen (palette indices, or A, R, G, B
 * when the codec's compose flag is set), read back at any power-of-two
 * reduction into ARGB8888 or AYUV4444. The frame to show is chosen with
 * dtgif_setFrame on the record handed out for GIF_DECODER_IID; a later frame
 * continues from the canvas, an earlier one composes again from frame 0.
 * The image-property record adds the animation properties. */
#ifndef QV_DTGIF_H
#define QV_DTGIF_H

#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"

QV_BEGIN_DECLS

/* The adapter record (the decoder's private data), as GIF_DECODER_IID hands
 * it out. */
typedef struct DTGifDecoder DTGifDecoder;

QV_API_DATA const DTDecoderFactoryOps gifFactoryInterface;
QV_API_DATA const DTDecoderOps gifDecoderInterface;
QV_API_DATA const DTRegionDecoderOps gifRegionDecoderInterface;

/* Factory: qvbgif_checkIfGif; a decoder in state "created" over the stream
 * (not owned); the factory's destroy does nothing. */
QV_API DRESULT dtgif_canParse(DTDecoderFactory* factory, DTStream* stream, uint32_t* flagOut);
QV_API DRESULT dtgif_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut);
QV_API void dtgif_destroyFactory(DTDecoderFactory* factory);

/* Decoder. parseHeader: 5 after a failed parse. getImageSize: 514 before
 * the header is parsed, 5 after a failed parse. interfaceContext: 8 before
 * the header is parsed; GIF_QVBDECODER_IID gives the codec record,
 * GIF_DECODER_IID the adapter record, DTIMAGEPROPERTY_IID the property
 * record; 3 for any other identifier. getRegionDec: 514 before the header,
 * 8 after a failed parse; a new region decoder frees the composition's
 * frame and save buffers (the canvas stays). */
QV_API void dtgif_destroy(DTDecoder* decoder);
QV_API DRESULT dtgif_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
QV_API DRESULT dtgif_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut);
QV_API DRESULT dtgif_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dtgif_getImageSize(DTDecoder* decoder, DTSize* sizeOut);

/* Selects the frame the next preparation shows: 16 for a file without
 * frames, 3 for an index at or past the frame count; else the frame's delay
 * in hundredths of a second goes to *delayOut (only when the frame has a
 * graphic control: clear it first; null accepted) and -255. */
QV_API DRESULT dtgif_setFrame(DTGifDecoder* gif, uint32_t index, uint32_t* delayOut);
/* Stores a background colour (blending stays off): -255, 3 for null. */
QV_API DRESULT dtgif_setBgColor(DTGifDecoder* gif, uint32_t c1, uint32_t c2, uint32_t c3);

/* Image property, each with the adapter record as context: format 4 and
 * the selected frame's colour mode, transparency and interlacing with the
 * global bits per pixel; always a palette (768 bytes, the selected frame's
 * table, a copy owned by the caller). */
QV_API DRESULT dtgif_getStandardProperties(void* context, DTStandardProperties* standardOut);
QV_API int32_t dtgif_hasPalette(void* context);
QV_API DRESULT dtgif_getPalette(void* context, DTBuffer** bufferOut);

/* Region decoder. prepare: 5 after a failed header; composes up to the
 * selected frame (continuing from the frame shown last when it lies before
 * it). decodeRegion: 8 before the preparation finished; writes 0x4 and 0x40
 * bitmaps (5 for others). getDecodeResult: -255, or 18, 9, 16 when a frame
 * was damaged and drawn as far as it was decoded. */
QV_API DRESULT dtgif_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dtgif_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                  DTBitmap* bitmap);
QV_API DRESULT dtgif_getDecodeResult(DTRegionDecoder* regionDecoder);
QV_API int32_t dtgif_canDecodeColorModeDirect(DTRegionDecoder* regionDecoder, int32_t colorMode);
QV_API void dtgif_regionDestroy(DTRegionDecoder* regionDecoder);

QV_END_DECLS

#endif
