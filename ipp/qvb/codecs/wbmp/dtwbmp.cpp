// WBMP adapter: the codec's header parse and row copy behind the decoder
// objects; the bit plane lives in the adapter record and regions are its
// cell averages (wbmp_average.cpp).
//
// What is hard: little, once the averaging bounds itself. The plane is
// allocated, zeroed, at the end of the header step, so a file cut short
// shows its missing rows black; the decode ends with the codec's 18 kept as
// the result while the region decoder is ready.
#include "qvb/codecs/wbmp/dtwbmp.h"

#include <cstdint>

#include "qvb/codecs/wholepicture/whole_picture_adapter.h"
#include "qvb/codecs/wbmp/qvbwbmp.h"
#include "qvb/codecs/wbmp/wbmp_average.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::wbmp {
namespace {

using adapter::DecodeTable;
using adapter::kKeepState;
using adapter::kPassResult;

struct WbmpFields {
  std::uint32_t planeSize;
  std::uint8_t* plane;  // owned; rows of rowBytes, most significant bit first, 1 white
  std::uint32_t rowBytes;
  std::int32_t width;
  std::int32_t height;
  WhiteSums sums;
};

struct WbmpTraits;
using Adapter = adapter::WholePicture<WbmpTraits>;
using Rec = adapter::Record<QvbWbmpDecoder, WbmpFields>;

DRESULT standardProperties(void* context, DTStandardProperties* out);
std::int32_t noPalette(void*) { return 0; }

struct WbmpTraits {
  using Codec = QvbWbmpDecoder;
  using Fields = WbmpFields;
  static constexpr bool kRegistryAtCreate = true;
  // A picture cut short is ready with 18 kept; corrupt data fails.
  static constexpr DecodeTable kDecode = {
      {true, adapter::kDecoded, QVB_OK},
      {true, adapter::kDecoded, QVB_OK},
      {false, adapter::kFailed, kPassResult},
      {false, kKeepState, kPassResult},
      {false, adapter::kFailed, kPassResult},
  };
  static const DTDecoderOps* decoderTable() { return &wbmpDecoderInterface; }
  static const DTRegionDecoderOps* regionTable() { return &wbmpRegionDecoderInterface; }
  static const char* ownInterface() { return WBMP_DECODER_IID; }
  static DRESULT check(DTStream* s, std::uint32_t* flag) { return qvbwbmp_checkIfWbmp(s, flag); }
  static DRESULT createCodec(qvbcrt* crt, DTStream* s, QvbWbmpDecoder** out) {
    return qvbwbmp_createDecoder(crt, s, out);
  }
  // The bit plane, zeroed (black), and the white-sum table.
  static DRESULT headerParsed(Rec* rec) {
    DTSize size = {0, 0};
    qvbwbmp_getImageDimensions(rec->codec, &size);
    WbmpFields& f = rec->fields;
    f.width = size.width;
    f.height = size.height;
    f.rowBytes = (std::uint32_t(size.width) + 7) / 8;
    f.planeSize = f.rowBytes * std::uint32_t(size.height);  // at most 2,048 x 16,383
    if (f.planeSize == 0) return QVB_E_CORRUPT;
    void* plane = nullptr;
    if (const DRESULT r = oslmem_allocReset(f.planeSize, &plane); r != QVB_OK) return r;
    f.plane = static_cast<std::uint8_t*>(plane);
    buildWhiteSums(&f.sums);
    return QVB_OK;
  }
  static DRESULT decodeCodec(Rec* rec) { return qvbwbmp_decodeImage(rec->registry, rec->codec, rec->fields.plane); }
  static DTSize size(const Rec* rec) {
    DTSize s = {0, 0};
    qvbwbmp_getImageDimensions(rec->codec, &s);
    return s;
  }
  static void fillProperty(Rec* rec, DTImageProperty* p) {
    *p = {};
    p->getStandardProperties = standardProperties;
    p->hasPalette = noPalette;
    p->context = rec;
  }
  static DRESULT moreInterfaces(Rec*, const char*, void**) { return QVB_E_BAD_ARG; }
  static void destroyCodec(Rec* rec) {
    oslmem_free(rec->fields.plane);
    rec->fields.plane = nullptr;
    oslmem_free(rec->codec);
  }
};

DRESULT standardProperties(void* context, DTStandardProperties* out) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec || !out) return QVB_E_BAD_ARG;
  std::uint32_t depth = 0;
  qvbwbmp_getImageInfo(rec->codec, &depth);
  *out = {DTIMAGEFORMAT_WBMP, gray1, depth, 0, 0};
  return QVB_OK;
}

}  // namespace
}  // namespace qv::wbmp

using namespace qv::wbmp;


QV_WHOLE_PICTURE_ADAPTER(wbmp, dtwbmp, Adapter)

DRESULT dtwbmp_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                            DTBitmap* bitmap) {
  const Rec* rec = Adapter::of(regionDecoder);
  if (!rec) return QVB_E_BAD_ARG;
  if (rec->state != qv::adapter::kDecoded) return QVB_E_WRONG_STATE;
  if (const DRESULT r = qv::adapter::checkWorkingTarget(rect, bitmap); r != QVB_OK) return r;
  const WbmpFields& f = rec->fields;
  const BitPlane plane = {f.plane, f.rowBytes, f.width, f.height, &f.sums};
  if (scaleFactor <= 0) return QVB_E_BAD_ARG;
  return averageRegion(plane, *rect, std::uint32_t(scaleFactor), bitmap->plane[0].data, bitmap->plane[0].stride,
                       bitmap->mode == ayuv4444);
}
