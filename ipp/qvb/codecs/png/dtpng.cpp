// The PNG adapter: the PNG codec behind the decoder objects as format 3,
// over the whole-picture adapter design shared with BMP, WBMP and TIFF.
//
// What is particular to PNG: the registry is made by the first header
// parse, not with the decoder; a finished decode step answers -254 for a
// whole picture and for a truncated one (18, kept and reported), while
// corrupt data (16) fails the decoder without being kept. An interlaced
// picture reports its file's colour mode in the standard properties
// although its buffer holds ARGB8888. The region cut returns the codec's
// result, so a refused rectangle is never reported as success over an
// untouched bitmap.
#include "qvb/codecs/png/dtpng.h"

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/codecs/wholepicture/whole_picture_adapter.h"
#include "qvb/codecs/png/qvbpng.h"
#include "qvb/codecs/wholepicture/dtadapterparts.h"
#include "qvf/base/qvberror.h"

namespace qv::png {
namespace {

using adapter::DecodeTable;
using adapter::kKeepState;
using adapter::kPassResult;

struct NoFields {};
struct PngTraits;
using Adapter = adapter::WholePicture<PngTraits>;
using Rec = adapter::Record<QvbPngDecoder, NoFields>;

DRESULT standardProperties(void* context, DTStandardProperties* out) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec || !out) return QVB_E_BAD_ARG;
  const uint32_t mode = qvbpng_getColorMode(rec->codec);
  *out = {DTIMAGEFORMAT_PNG, mode, util_getPixelBitSize(int32_t(mode)), uint32_t(qvbpng_hasAlpha(rec->codec)),
          uint32_t(qvbpng_isInterlaced(rec->codec))};
  return QVB_OK;
}

int32_t hasPalette(void* context) {
  const Rec* rec = static_cast<const Rec*>(context);
  return rec && qvbpng_getPaletteSize(rec->codec) != 0 ? 1 : 0;
}

DRESULT getPalette(void* context, DTBuffer** bufferOut) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec) return QVB_E_BAD_ARG;
  return wholepicture::copyPalette(qvbpng_getPalette(rec->codec), qvbpng_getPaletteSize(rec->codec), bufferOut);
}

struct PngTraits {
  using Codec = QvbPngDecoder;
  using Fields = NoFields;
  static constexpr bool kRegistryAtCreate = false;
  // -255 and 18 end the decode usable; 16 and the rest fail the decoder.
  static constexpr DecodeTable kDecode = {
      {true, adapter::kDecoded, QVB_DONE},
      {true, adapter::kDecoded, QVB_DONE},
      {false, adapter::kFailed, kPassResult},
      {false, kKeepState, kPassResult},
      {false, adapter::kFailed, kPassResult},
  };
  static const DTDecoderOps* decoderTable() { return &pngDecoderInterface; }
  static const DTRegionDecoderOps* regionTable() { return &pngRegionDecoderInterface; }
  static const char* ownInterface() { return PNG_DECODER_IID; }
  static DRESULT check(DTStream* s, uint32_t* flag) { return wholepicture::checkAsFlag<qvbpng_checkIfPng>(s, flag); }
  static DRESULT createCodec(qvbcrt* crt, DTStream* s, QvbPngDecoder** out) {
    return qvbpng_createDecoder(crt, s, out);
  }
  static DRESULT headerParsed(Rec*) { return QVB_OK; }
  static DRESULT decodeCodec(Rec* rec) { return qvbpng_decodeImage(rec->registry, rec->codec); }
  static DTSize size(const Rec* rec) {
    DTSize s = {0, 0};
    qvbpng_getImageDimension(rec->codec, &s.width, &s.height);
    return s;
  }
  static void fillProperty(Rec* rec, DTImageProperty* p) {
    wholepicture::fillImageProperty(p, rec, standardProperties, hasPalette, getPalette);
  }
  static DRESULT moreInterfaces(Rec*, const char*, void**) { return QVB_E_BAD_ARG; }
  static void destroyCodec(Rec* rec) { qvbpng_destroyDecoder(rec->codec); }
};

}  // namespace
}  // namespace qv::png

using PngAdapter = qv::png::Adapter;
QV_WHOLE_PICTURE_ADAPTER(png, dtpng, PngAdapter)

// Cut from the decoded picture by the codec, which refuses (3) a rectangle
// outside the reduced picture.
DRESULT dtpng_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                           DTBitmap* bitmap) {
  const qv::png::Rec* rec = PngAdapter::of(regionDecoder);
  if (!rec) return QVB_E_BAD_ARG;
  if (rec->state != qv::adapter::kDecoded) return QVB_E_WRONG_STATE;
  if (const DRESULT r = qv::adapter::checkWorkingTarget(rect, bitmap); r != QVB_OK) return r;
  return qvbpng_getRegionScaled(rec->codec, bitmap->plane[0].data, int32_t(bitmap->plane[0].stride), rect,
                                scaleFactor, uint32_t(bitmap->mode));
}
