/* The format registry: which function makes the decoder factory of each
 * image format, and the hook for formats that nobody here decodes. The
 * create-factory functions live beside their adapters (codecs/<format>/);
 * each makes a factory without private data. */
#ifndef QV_DTDECODER_REGISTRY_H
#define QV_DTDECODER_REGISTRY_H

#include "qvb/codecs/decoder/dtdecoder.h"

QV_BEGIN_DECLS

typedef DRESULT (*DTCreateDecoderFactoryFn)(DTDecoderFactory** factoryOut);

typedef struct DTFormatToDecoder {
  int32_t format; /* DTIMAGEFORMAT_* */
  DTCreateDecoderFactoryFn createFactory;
} DTFormatToDecoder;

#define DT_FORMAT_TO_DECODER_COUNT 7

/* JPEG, JPS, BMP, PNG, TIFF, WBMP, GIF, in this order. */
QV_API_DATA const DTFormatToDecoder formatToDecoder[DT_FORMAT_TO_DECODER_COUNT];

QV_API DRESULT dtlojpeg_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtlojpeg_createJpsDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtbmp_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtpng_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dttiff_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtwbmp_createDecoderFactory(DTDecoderFactory** factoryOut);
QV_API DRESULT dtgif_createDecoderFactory(DTDecoderFactory** factoryOut);

/* External decoder hook for format numbers nobody else knows: answers 15
 * and leaves *imageOut untouched. */
QV_API DRESULT duvo_extDecode(DTStream* stream, int32_t format, DTImage** imageOut);

QV_END_DECLS

#endif
