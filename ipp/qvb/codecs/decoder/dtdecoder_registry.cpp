// The format registry: one row per format that opens through a decoder
// factory, in the order in which sessions look formats up, and the external
// decoder hook, which no format reaches in this library.
#include "qvb/codecs/decoder/dtdecoder_registry.h"

#include "qvf/base/qvberror.h"

const DTFormatToDecoder formatToDecoder[DT_FORMAT_TO_DECODER_COUNT] = {
    {DTIMAGEFORMAT_JPEG, dtlojpeg_createDecoderFactory},
    {DTIMAGEFORMAT_JPS, dtlojpeg_createJpsDecoderFactory},
    {DTIMAGEFORMAT_BMP, dtbmp_createDecoderFactory},
    {DTIMAGEFORMAT_PNG, dtpng_createDecoderFactory},
    {DTIMAGEFORMAT_TIFF, dttiff_createDecoderFactory},
    {DTIMAGEFORMAT_WBMP, dtwbmp_createDecoderFactory},
    {DTIMAGEFORMAT_GIF, dtgif_createDecoderFactory},
};

DRESULT duvo_extDecode(DTStream*, int32_t, DTImage**) { return QVB_E_NOT_SUPPORTED; }
