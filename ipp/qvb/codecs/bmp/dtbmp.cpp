// BMP adapter: the codec's header parse, whole-picture decode and region
// cuts behind the decoder objects, and the prefetch switch of 24-bit files.
//
// What is hard: the on-demand path (prefetch off). The codec reads the rows
// of the file in their stored order, so a bottom-up file's rectangle is
// turned upside down in the reduced picture (ceil(height / factor) - y - h)
// after it has been clipped to the picture, which keeps y at 0 or above and
// every output row at its own place. The codec writes rows 4 x width bytes
// apart in ARGB8888; any other target (AYUV4444, or a longer scanline) goes
// through a scratch area kept in the record, so that a region suspended by
// the stream's 1537 resumes into the same rows. A region that meets the end
// of the file still shows what was read: the record is told 18 and the
// registry is made anew for the next region.
#include "qvb/codecs/bmp/dtbmp.h"

#include <cstdint>
#include <cstring>

#include "qvb/codecs/bmp/qvbbmp.h"
#include "qvb/codecs/wholepicture/whole_picture_adapter.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::bmp {
namespace {

using adapter::DecodeTable;
using adapter::kKeepState;
using adapter::kPassResult;

constexpr std::uint32_t kOnDemandDepth = 24;
constexpr std::uint32_t kLargestFactor = 128;

struct BmpFields {
  DTDecoderSettingsPrefetch prefetch;
  std::uint8_t* scratch;  // ARGB rows of an on-demand region, owned
  std::size_t scratchSize;
  std::uint32_t regionPending;  // the last on-demand region was suspended by 1537
};

struct BmpTraits;
using Adapter = adapter::WholePicture<BmpTraits>;
using Rec = adapter::Record<QvbBmpDecoder, BmpFields>;

DRESULT standardProperties(void* context, DTStandardProperties* out);
std::int32_t hasPalette(void* context);
DRESULT getPalette(void* context, DTBuffer** bufferOut);

struct BmpTraits {
  using Codec = QvbBmpDecoder;
  using Fields = BmpFields;
  static constexpr bool kRegistryAtCreate = false;
  // Truncated (18) and corrupt (16) pictures are shown as far as decoded.
  static constexpr DecodeTable kDecode = {
      {true, adapter::kDecoded, QVB_DONE},
      {true, adapter::kDecoded, QVB_DONE},
      {true, adapter::kDecoded, QVB_DONE},
      {true, kKeepState, kPassResult},
      {true, adapter::kFailed, kPassResult},
  };
  static const DTDecoderOps* decoderTable() { return &bmpDecoderInterface; }
  static const DTRegionDecoderOps* regionTable() { return &bmpRegionDecoderInterface; }
  static const char* ownInterface() { return BMP_DECODER_IID; }
  static DRESULT check(DTStream* s, std::uint32_t* flag) { return qvbbmp_checkIfBmp(s, flag); }
  static DRESULT createCodec(qvbcrt* crt, DTStream* s, QvbBmpDecoder** out) {
    return qvbbmp_createDecoder(crt, s, out);
  }
  static DRESULT headerParsed(Rec* rec) {
    rec->fields.prefetch.enable = dtbmp_enablePrefetch;
    rec->fields.prefetch.context = rec;
    return QVB_OK;
  }
  static DRESULT decodeCodec(Rec* rec) { return qvbbmp_decodeImage(rec->registry, rec->codec); }
  static DTSize size(const Rec* rec) {
    DTSize s = {0, 0};
    qvbbmp_getImageDimensions(rec->codec, &s);
    return s;
  }
  static void fillProperty(Rec* rec, DTImageProperty* p) {
    *p = {};
    p->getStandardProperties = standardProperties;
    p->hasPalette = hasPalette;
    p->getPalette = getPalette;
    p->context = rec;
  }
  static DRESULT moreInterfaces(Rec* rec, const char* id, void** out) {
    if (!dtinterfaceid_equals(id, DTDECODERSETTINGS_PREFETCH_IID)) return QVB_E_BAD_ARG;
    *out = &rec->fields.prefetch;
    return QVB_OK;
  }
  static void destroyCodec(Rec* rec) {
    qvbbmp_destroyDecoder(rec->codec);
    oslmem_free(rec->fields.scratch);
    rec->fields.scratch = nullptr;
    rec->fields.scratchSize = 0;
  }
};

DRESULT standardProperties(void* context, DTStandardProperties* out) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec || !out) return QVB_E_BAD_ARG;
  std::int32_t mode = 0;
  std::uint32_t bpp = 0;
  qvbbmp_getColorMode(rec->codec, &mode);
  qvbbmp_getDecoderBpp(rec->codec, &bpp);
  *out = {DTIMAGEFORMAT_BMP, std::uint32_t(mode), bpp, 0, 0};
  return QVB_OK;
}

std::int32_t hasPalette(void* context) {
  const Rec* rec = static_cast<const Rec*>(context);
  std::uint32_t has = 0;
  if (rec) qvbbmp_hasColorMap(rec->codec, &has);
  return std::int32_t(has);
}

// A copy of the colour table as it lies in the file; 7 when there is none.
DRESULT getPalette(void* context, DTBuffer** bufferOut) {
  const Rec* rec = static_cast<const Rec*>(context);
  if (!rec || !bufferOut) return QVB_E_BAD_ARG;
  if (const DRESULT r = qvbbmp_getColorMap(rec->codec, bufferOut); r != QVB_OK) return r;
  return *bufferOut ? QVB_OK : QVB_E_NOT_FOUND;
}

inline bool validFactor(std::uint32_t f) { return f != 0 && f <= kLargestFactor && (f & (f - 1)) == 0; }

DRESULT growScratch(BmpFields* fields, std::size_t bytes) {
  if (bytes <= fields->scratchSize) return QVB_OK;
  auto* grown = static_cast<std::uint8_t*>(oslmem_alloc(bytes));
  if (!grown) return QVB_E_NO_MEMORY;
  oslmem_free(fields->scratch);
  fields->scratch = grown;
  fields->scratchSize = bytes;
  fields->regionPending = 0;  // a suspended region had its rows in the old area
  return QVB_OK;
}

// A region of a 24-bit picture read from the stream.
DRESULT regionOnDemand(Rec* rec, const DTRect& rect, std::uint32_t factor, DTBitmap* bitmap) {
  QvbBmpDecoder* codec = rec->codec;
  DTSize size = {0, 0};
  std::uint32_t topDown = 0;
  qvbbmp_getImageDimensions(codec, &size);
  qvbbmp_getFlippedStatus(codec, &topDown);
  const std::int64_t reducedW = (std::int64_t(size.width) + factor - 1) / factor;
  const std::int64_t reducedH = (std::int64_t(size.height) + factor - 1) / factor;
  if (rect.x >= reducedW || rect.y >= reducedH) return QVB_OK;  // nothing of the picture to show
  const std::int32_t rows = std::int32_t(rect.height < reducedH - rect.y ? rect.height : reducedH - rect.y);
  const std::int32_t cols = std::int32_t(rect.width < reducedW - rect.x ? rect.width : reducedW - rect.x);
  // Stored order: a bottom-up file's reduced rows count from the bottom.
  const DTRect stored = {rect.x, topDown ? rect.y : std::int32_t(reducedH - rect.y - rows), rect.width, rows};

  const std::uint32_t rowBytes = std::uint32_t(rect.width) * 4;
  const bool direct = bitmap->mode == argb8888 && bitmap->plane[0].stride == rowBytes;
  const std::size_t bytes = std::size_t(rowBytes) * std::size_t(rows);
  if (!direct) {
    if (const DRESULT r = growScratch(&rec->fields, bytes); r != QVB_OK) return r;
  }
  std::uint8_t* target = direct ? bitmap->plane[0].data : rec->fields.scratch;
  // Pixels the file does not hold (a cut file) show as zero, not as old ones.
  if (!rec->fields.regionPending)
    for (std::int32_t j = 0; j < rows; ++j) std::memset(target + std::size_t(j) * rowBytes, 0, std::size_t(cols) * 4);
  const DRESULT r = qvbbmp_decodeRegionScaledClipped(rec->registry, codec, &stored, factor, target);
  rec->fields.regionPending = r == QVB_E_STREAM_MORE_DATA;
  const bool cut = r == QVB_E_STREAM_END || r == QVB_E_UNEXPECTED_END;
  if (r != QVB_OK && !cut) return r;
  if (!direct) {
    const DTSize aux = {std::int32_t(cols), rows};
    const DTRect block = {0, 0, cols, rows};
    const auto copy = bitmap->mode == ayuv4444 ? CopyFromCanvas_argb8888_ayuv4444 : CopyFromCanvas_argb8888_argb8888;
    copy(target, bitmap->plane[0].data, bitmap->plane[0].stride, &aux, &block, 1, std::int32_t(rowBytes));
  }
  if (!cut) return QVB_OK;
  // The end of the file came inside the region: what was read is shown, the
  // picture is reported truncated, and the next region starts afresh.
  qvbcrt_destroy(rec->registry);
  rec->registry = nullptr;
  if (const DRESULT e = qvbcrt_create(&rec->registry); e != QVB_OK) {
    rec->state = adapter::kFailed;
    return e;
  }
  rec->result = QVB_E_UNEXPECTED_END;
  return QVB_OK;
}

}  // namespace
}  // namespace qv::bmp

using namespace qv::bmp;


QV_WHOLE_PICTURE_ADAPTER(bmp, dtbmp, Adapter)

DRESULT dtbmp_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                           DTBitmap* bitmap) {
  Rec* rec = Adapter::of(regionDecoder);
  if (!rec) return QVB_E_BAD_ARG;
  if (rec->state != qv::adapter::kDecoded) return QVB_E_WRONG_STATE;
  if (const DRESULT r = qv::adapter::checkWorkingTarget(rect, bitmap); r != QVB_OK) return r;
  if (scaleFactor <= 0 || !validFactor(std::uint32_t(scaleFactor))) return QVB_E_BAD_ARG;
  const std::uint32_t factor = std::uint32_t(scaleFactor);
  uint32_t prefetch = 1;
  qvbbmp_getPrefetchFlag(rec->codec, &prefetch);
  if (!prefetch) return regionOnDemand(rec, *rect, factor, bitmap);
  return qvbbmp_getRegionScaled(rec->codec, rect, factor, bitmap->mode, bitmap->plane[0].data,
                                std::int32_t(bitmap->plane[0].stride));
}

DRESULT dtbmp_enablePrefetch(void* context, int32_t flag) {
  Rec* rec = static_cast<Rec*>(context);
  if (!rec || !rec->codec) return QVB_E_WRONG_STATE;
  uint32_t bpp = 0;
  qvbbmp_getDecoderBpp(rec->codec, &bpp);
  // After the preparation has begun the picture is (being) decoded one way.
  if (bpp != kOnDemandDepth || rec->state != qv::adapter::kHeaderParsed) return QVB_E_WRONG_STATE;
  return qvbbmp_setPrefetchFlag(rec->codec, flag ? 1 : 0);
}
