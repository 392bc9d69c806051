// The TIFF adapter: the strip TIFF codec behind the decoder objects as
// format 7, over the whole-picture adapter design shared with BMP, WBMP and
// PNG.
//
// What is particular to TIFF: the registry is made with the decoder; the
// decode step that completes the picture answers -255 and the next one
// -254, while a cut file (18) ends the step with 18 although the region
// decoder is ready and keeps reporting 18; corrupt data fails the decoder
// without being kept. The codec's directory walk seeks back and forth on
// the stream, which the caller's stream must allow (or hold every value
// ahead of the reader).
#include "qvb/codecs/tiff/dttiff.h"

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/codecs/wholepicture/whole_picture_adapter.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvb/codecs/wholepicture/dtadapterparts.h"
#include "qvf/base/qvberror.h"

namespace qv::tiff {
namespace {

using adapter::DecodeTable;
using adapter::kKeepState;
using adapter::kPassResult;

struct NoFields {};
struct TiffTraits;
using Adapter = adapter::WholePicture<TiffTraits>;
using Rec = adapter::Record<QvbTiffDecoder, NoFields>;

DRESULT standardProperties(void* context, DTStandardProperties* out) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec || !out) return QVB_E_BAD_ARG;
  const uint32_t mode = qvbtiff_getColorMode(rec->codec);
  *out = {DTIMAGEFORMAT_TIFF, mode, qvbtiff_getDecoderBpp(rec->codec), uint32_t(util_isAlphaColormode(int32_t(mode))),
          0};
  return QVB_OK;
}

int32_t hasPalette(void* context) {
  const Rec* rec = static_cast<const Rec*>(context);
  return rec && qvbtiff_getColorMap(rec->codec) ? 1 : 0;
}

DRESULT getPalette(void* context, DTBuffer** bufferOut) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec) return QVB_E_BAD_ARG;
  return wholepicture::copyPalette(qvbtiff_getColorMap(rec->codec), qvbtiff_getColorMapSize(rec->codec), bufferOut);
}

struct TiffTraits {
  using Codec = QvbTiffDecoder;
  using Fields = NoFields;
  static constexpr bool kRegistryAtCreate = true;
  // -255 ends usable (-254 at the next step), 18 ends usable with 18
  // answered; 16 and the rest fail the decoder.
  static constexpr DecodeTable kDecode = {
      {true, adapter::kDecoded, QVB_OK},
      {true, adapter::kDecoded, kPassResult},
      {false, adapter::kFailed, kPassResult},
      {false, kKeepState, kPassResult},
      {false, adapter::kFailed, kPassResult},
  };
  static const DTDecoderOps* decoderTable() { return &tiffDecoderInterface; }
  static const DTRegionDecoderOps* regionTable() { return &tiffRegionDecoderInterface; }
  static const char* ownInterface() { return TIFF_DECODER_IID; }
  static DRESULT check(DTStream* s, uint32_t* flag) { return wholepicture::checkAsFlag<qvbtiff_checkIfTiff>(s, flag); }
  static DRESULT createCodec(qvbcrt* crt, DTStream* s, QvbTiffDecoder** out) {
    return qvbtiff_createDecoder(crt, s, out);
  }
  static DRESULT headerParsed(Rec*) { return QVB_OK; }
  static DRESULT decodeCodec(Rec* rec) { return qvbtiff_decodeImage(rec->registry, rec->codec); }
  static DTSize size(const Rec* rec) {
    return DTSize{int32_t(qvbtiff_getImageWidth(rec->codec)), int32_t(qvbtiff_getImageHeight(rec->codec))};
  }
  static void fillProperty(Rec* rec, DTImageProperty* p) {
    wholepicture::fillImageProperty(p, rec, standardProperties, hasPalette, getPalette);
  }
  static DRESULT moreInterfaces(Rec*, const char*, void**) { return QVB_E_BAD_ARG; }
  static void destroyCodec(Rec* rec) { qvbtiff_destroyDecoder(rec->codec); }
};

}  // namespace
}  // namespace qv::tiff

using TiffAdapter = qv::tiff::Adapter;
QV_WHOLE_PICTURE_ADAPTER(tiff, dttiff, TiffAdapter)

// Cut from the decoded strips by the codec, which refuses (3) a rectangle
// outside the reduced picture.
DRESULT dttiff_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                            DTBitmap* bitmap) {
  const qv::tiff::Rec* rec = TiffAdapter::of(regionDecoder);
  if (!rec) return QVB_E_BAD_ARG;
  if (rec->state != qv::adapter::kDecoded) return QVB_E_WRONG_STATE;
  if (const DRESULT r = qv::adapter::checkWorkingTarget(rect, bitmap); r != QVB_OK) return r;
  if (scaleFactor < 1) return QVB_E_BAD_ARG;
  return qvbtiff_getRegionScaled(rec->codec, bitmap->plane[0].data, int32_t(bitmap->plane[0].stride), rect,
                                 uint32_t(scaleFactor), uint32_t(bitmap->mode));
}
