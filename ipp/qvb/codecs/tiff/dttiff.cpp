// The TIFF adapter: the whole-picture adapter instantiated over the TIFF
// codec, and the exported slots and tables of format 7.
//
// What is particular to TIFF: the registry is made with the decoder; the
// decode step that completes the picture answers -255 and the next one
// -254, while a cut file (18) ends the step with 18 although the region
// decoder is ready and keeps reporting 18; corrupt data fails the decoder
// without being stored. The codec's directory walk seeks back and forth on
// the stream, which every caller's stream must allow.
#include "qvb/codecs/tiff/dttiff.h"

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/codecs/wholepicture/dtwholepicture.h"

namespace {

using qv::wholepicture::DecodeEnd;
using qv::wholepicture::kDecoded;
using qv::wholepicture::kFailed;
using qv::wholepicture::kRowOther;

struct TiffCodec {
  using Codec = QvbTiffDecoder;
  static constexpr bool kRegistryAtCreate = true;
  static constexpr int32_t kFormat = DTIMAGEFORMAT_TIFF;
  static const char* const* decoderIid() { return &TIFF_DECODER_IID; }
  static constexpr DecodeEnd kDecodeEnds[] = {
      {QVB_OK, true, kDecoded, QVB_OK},
      {QVB_E_UNEXPECTED_END, true, kDecoded, kRowOther},
      {QVB_E_STREAM_MORE_DATA, false, -1, kRowOther},
      {kRowOther, false, kFailed, kRowOther},
  };
  static const DTDecoderOps* decoderTable() { return &tiffDecoderInterface; }
  static const DTRegionDecoderOps* regionTable() { return &tiffRegionDecoderInterface; }

  static DRESULT check(DTStream* stream, int32_t* flag) { return qvbtiff_checkIfTiff(stream, flag); }
  static DRESULT create(qvbcrt* registry, DTStream* stream, Codec** out) {
    return qvbtiff_createDecoder(registry, stream, out);
  }
  static DRESULT decode(qvbcrt* registry, Codec* codec) { return qvbtiff_decodeImage(registry, codec); }
  static DRESULT region(const Codec* codec, DTBitmap* bitmap, const DTRect* rect, int32_t factor) {
    if (factor < 1) return QVB_E_BAD_ARG;
    return qvbtiff_getRegionScaled(codec, bitmap->plane[0].data, int32_t(bitmap->plane[0].stride), rect,
                                   uint32_t(factor), uint32_t(bitmap->mode));
  }
  static DRESULT size(const Codec* codec, DTSize* out) {
    out->width = int32_t(qvbtiff_getImageWidth(codec));
    out->height = int32_t(qvbtiff_getImageHeight(codec));
    return QVB_OK;
  }
  static void destroyCodec(Codec* codec) { qvbtiff_destroyDecoder(codec); }
  static void standard(const Codec* codec, DTStandardProperties* out) {
    const uint32_t mode = qvbtiff_getColorMode(codec);
    out->format = uint32_t(kFormat);
    out->colorMode = mode;
    out->bitsPerPixel = qvbtiff_getDecoderBpp(codec);
    out->alpha = uint32_t(util_isAlphaColormode(int32_t(mode)));
    out->interlaced = 0;
  }
  static bool hasPalette(const Codec* codec) { return qvbtiff_getColorMap(codec) != nullptr; }
  static void palette(const Codec* codec, const uint8_t** bytes, uint32_t* size) {
    *bytes = qvbtiff_getColorMap(codec);
    *size = qvbtiff_getColorMapSize(codec);
  }
};

using Tiff = qv::wholepicture::Adapter<TiffCodec>;

}  // namespace

QV_WHOLEPICTURE_EXPORTS(tiff, Tiff)
