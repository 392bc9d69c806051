// The PNG adapter: the whole-picture adapter instantiated over the PNG
// codec, and the exported slots and tables of format 3.
//
// What is particular to PNG: the registry is made by the first header
// parse, not with the decoder; a finished decode step answers -254 for a
// whole picture and for a truncated one (18, kept and reported), while
// corrupt data (16) fails the decoder. An interlaced picture reports its
// file's colour mode in the standard properties although its buffer holds
// ARGB8888. The region cut returns the codec's result, so a refused
// rectangle is never reported as success over an untouched bitmap.
#include "qvb/codecs/png/dtpng.h"

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/codecs/wholepicture/dtwholepicture.h"

namespace {

using qv::wholepicture::DecodeEnd;
using qv::wholepicture::kDecoded;
using qv::wholepicture::kFailed;
using qv::wholepicture::kRowOther;

struct PngCodec {
  using Codec = QvbPngDecoder;
  static constexpr bool kRegistryAtCreate = false;
  static constexpr int32_t kFormat = DTIMAGEFORMAT_PNG;
  static const char* const* decoderIid() { return &PNG_DECODER_IID; }
  static constexpr DecodeEnd kDecodeEnds[] = {
      {QVB_OK, true, kDecoded, QVB_DONE},
      {QVB_E_UNEXPECTED_END, true, kDecoded, QVB_DONE},
      {QVB_E_STREAM_MORE_DATA, false, -1, kRowOther},
      {kRowOther, false, kFailed, kRowOther},
  };
  static const DTDecoderOps* decoderTable() { return &pngDecoderInterface; }
  static const DTRegionDecoderOps* regionTable() { return &pngRegionDecoderInterface; }

  static DRESULT check(DTStream* stream, int32_t* flag) { return qvbpng_checkIfPng(stream, flag); }
  static DRESULT create(qvbcrt* registry, DTStream* stream, Codec** out) {
    return qvbpng_createDecoder(registry, stream, out);
  }
  static DRESULT decode(qvbcrt* registry, Codec* codec) { return qvbpng_decodeImage(registry, codec); }
  static DRESULT region(const Codec* codec, DTBitmap* bitmap, const DTRect* rect, int32_t factor) {
    return qvbpng_getRegionScaled(codec, bitmap->plane[0].data, int32_t(bitmap->plane[0].stride), rect, factor,
                                  uint32_t(bitmap->mode));
  }
  static DRESULT size(const Codec* codec, DTSize* out) {
    return qvbpng_getImageDimension(codec, &out->width, &out->height);
  }
  static void destroyCodec(Codec* codec) { qvbpng_destroyDecoder(codec); }
  static void standard(const Codec* codec, DTStandardProperties* out) {
    const uint32_t mode = qvbpng_getColorMode(codec);
    out->format = uint32_t(kFormat);
    out->colorMode = mode;
    out->bitsPerPixel = util_getPixelBitSize(int32_t(mode));
    out->alpha = uint32_t(qvbpng_hasAlpha(codec));
    out->interlaced = uint32_t(qvbpng_isInterlaced(codec));
  }
  static bool hasPalette(const Codec* codec) { return qvbpng_getPaletteSize(codec) != 0; }
  static void palette(const Codec* codec, const uint8_t** bytes, uint32_t* size) {
    *bytes = qvbpng_getPalette(codec);
    *size = qvbpng_getPaletteSize(codec);
  }
};

using Png = qv::wholepicture::Adapter<PngCodec>;

}  // namespace

QV_WHOLEPICTURE_EXPORTS(png, Png)
