// The sequential decoder object and the JPEG constructors over a baseline
// or a progressive decoder context.
//
// What is hard: the scale comes from the scanline processor, someone else's
// code, and every later step divides by it and indexes the MCU decoder
// table with its log2, so the constructors accept only 1, 2, 4 and 8. The
// object never owns a JPEG context: a failure frees the object only and
// leaves the context to its owner. Both kinds of context start with their
// header pointer, which is how a context handed over untyped is checked
// against the header before it is used as either kind.
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"

#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kMaxScale = 8;

bool validScale(uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// Steps 1 to 3 of every JPEG constructor, baseline and progressive: the
// object, the picture size and the scale the processor asks for. A baseline
// object takes no progressive header.
DRESULT beginJpegObject(QvbScanProc* scanProc, void* context, const qvbjpegHeader* header, QvbSeqDecoderStepFn decode,
                        uint32_t creatorValue, QvbSeqDecoder** object, uint32_t* scale) {
  *object = nullptr;
  if (!scanProc || !context || !header) return QVB_E_BAD_ARG;
  if (decode == seqdec_jpeg_baseline_decode && qvbjpeg_isProgressive(header)) return QVB_E_NOT_IMPLEMENTED;
  DRESULT r = qvbseqdec_create(context, nullptr, nullptr, decode, scanProc, creatorValue, object);
  if (r != QVB_OK) return r;
  QvbSeqDecoder* o = *object;
  o->width = qvbjpeg_getHeaderWidth(header);
  o->height = qvbjpeg_getHeaderHeight(header);
  *scale = 1;
  if (scanProc->start) {
    r = scanProc->start(scanProc->context, o->width, o->height, kMaxScale, qvbjpeg_getColorSpacing(header), scale);
    if (r == QVB_OK && !validScale(*scale)) r = QVB_E_BAD_ARG;
  }
  if (r != QVB_OK) {
    qvbseqdec_destroy(o);
    *object = nullptr;
  }
  return r;
}

void resetForDecode(SeqdecJpegContext* c) {
  for (auto& comp : c->components) comp.dcPredictor = SEQDEC_DC_PREDICTOR_START;
  c->mcusSinceRestart = 0;
  c->startBitOffset = 0;
}

// The header a context of either kind carries in its first word.
const qvbjpegHeader* contextHeader(const void* context) { return *static_cast<const qvbjpegHeader* const*>(context); }

DRESULT finishObject(DRESULT r, QvbSeqDecoder* object, QvbSeqDecoder** out) {
  if (r != QVB_OK) {
    qvbseqdec_destroy(object);
    return r;
  }
  *out = object;
  return QVB_OK;
}

}  // namespace

DRESULT qvbseqdec_create(void* context, QvbSeqDecoderDestroyFn destroy, QvbSeqDecoderHookFn /*hook*/,
                         QvbSeqDecoderStepFn decode, QvbScanProc* scanProc, uint32_t creatorValue,
                         QvbSeqDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(QvbSeqDecoder), &block) != QVB_OK || !block) return QVB_E_NO_MEMORY;
  auto* o = static_cast<QvbSeqDecoder*>(block);
  o->context = context;
  o->destroy = destroy;
  o->decode = decode;
  o->scanProc = scanProc;
  o->creatorValue = creatorValue;
  o->state = 1;
  *out = o;
  return QVB_OK;
}

void qvbseqdec_destroy(QvbSeqDecoder* object) {
  if (!object) return;
  if (object->destroy) object->destroy(object->context);
  oslmem_free(object);
}

DRESULT qvbseqdec_getImageInfo(const QvbSeqDecoder* object, QvbSeqDecoderInfo* info) {
  if (!object || !info) return QVB_E_BAD_ARG;
  if (object->width == 0) return QVB_E_NOT_READY;
  info->width = object->width;
  info->height = object->height;
  info->colorMode = object->colorMode;
  return QVB_OK;
}

DRESULT qvbseqdec_jpegCreate(QvbScanProc* scanProc, void* untypedContext, qvbjpegHeader* header,
                             uint32_t creatorValue, uint32_t /*ignored*/, QvbSeqDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!scanProc || !untypedContext || !header) return QVB_E_BAD_ARG;
  const qvbjpegHeader* own = contextHeader(untypedContext);
  const bool progressive = qvbjpeg_isProgressive(header);
  if (!own || progressive != qvbjpeg_isProgressive(own)) return QVB_E_BAD_ARG;
  if (progressive)
    return qvbseqdec_jpegCreateProgressive(scanProc, static_cast<SeqdecJpegProgressiveContext*>(untypedContext),
                                           header, creatorValue, out);
  auto* context = static_cast<SeqdecJpegContext*>(untypedContext);
  QvbSeqDecoder* o = nullptr;
  uint32_t scale = 1;
  DRESULT r = beginJpegObject(scanProc, context, header, seqdec_jpeg_baseline_decode, creatorValue, &o, &scale);
  if (r != QVB_OK) return r;
  qvbscanline_destroy(context->collector);
  context->collector = nullptr;
  resetForDecode(context);
  r = seqdec_jpeg_baseline_set_scale(context, scale);
  context->mcusToDecode = context->mcusPerRow * context->mcuRows;
  return finishObject(r, o, out);
}

DRESULT qvbseqdec_jpegCreateProgressive(QvbScanProc* scanProc, SeqdecJpegProgressiveContext* context,
                                        qvbjpegHeader* header, uint32_t creatorValue, QvbSeqDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  QvbSeqDecoder* o = nullptr;
  uint32_t scale = 1;
  DRESULT r = beginJpegObject(scanProc, context, header, seqdec_jpeg_progressive_decode, creatorValue, &o, &scale);
  if (r != QVB_OK) return r;
  context->scale = scale;
  qvbscanline_destroy(context->collector);
  context->collector = nullptr;
  const uint32_t type = qvbjpeg_getJPGColorType(header);
  r = qvbscanline_createYuvPlanar(qvbjpeg_getColorSpacing(header), (uint32_t(header->width) + scale - 1) / scale,
                                  jprog_collectorHeight(context, scale), type >= 2 && type <= 5 ? 1u : 0u,
                                  &context->collector);
  if (r == QVB_OK) context->rewind = 1;
  return finishObject(r, o, out);
}

DRESULT qvbseqdec_jpegCreate_slice(QvbScanProc* scanProc, SeqdecJpegContext* context, qvbjpegHeader* header,
                                   uint32_t bitOffset, uint32_t firstMcuRow, uint32_t mcuRowCount,
                                   QvbSeqDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  QvbSeqDecoder* o = nullptr;
  uint32_t scale = 1;
  DRESULT r = beginJpegObject(scanProc, context, header, seqdec_jpeg_baseline_decode, 1, &o, &scale);
  if (r != QVB_OK) return r;
  qvbscanline_destroy(context->collector);
  context->collector = nullptr;
  resetForDecode(context);
  r = seqdec_jpeg_baseline_set_scale(context, scale);
  if (r == QVB_OK && (uint64_t(firstMcuRow) + mcuRowCount > context->mcuRows)) r = QVB_E_BAD_ARG;
  if (r == QVB_OK) r = seqdec_jpeg_baseline_seek(context, firstMcuRow, bitOffset);
  if (r == QVB_OK) context->mcusToDecode = context->mcusPerRow * mcuRowCount;
  return finishObject(r, o, out);
}

DRESULT qvbseqdec_create_fromReinited(QvbScanProc* scanProc, SeqdecJpegContext* context, QvbSeqDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!context) return QVB_E_BAD_ARG;
  QvbSeqDecoder* o = nullptr;
  uint32_t scale = 1;
  DRESULT r = beginJpegObject(scanProc, context, context->header, seqdec_jpeg_baseline_decode, 1, &o, &scale);
  if (r != QVB_OK) return r;
  if (!context->collector) r = QVB_E_WRONG_STATE;
  context->mcusToDecode = context->mcusPerRow * context->mcuRows;
  return finishObject(r, o, out);
}

DRESULT qvbseqdec_getJpegHeader(const QvbSeqDecoder* object, qvbjpegHeader** out) {
  if (!object || !out || !object->context) return QVB_E_BAD_ARG;
  // The header record is the first word of the baseline and the
  // progressive context alike.
  *out = *static_cast<qvbjpegHeader* const*>(object->context);
  return QVB_OK;
}

DRESULT qvbseqdec_getJpegSettings(const QvbSeqDecoder* object, SeqdecJpegSettings** out) {
  if (!object || !out || !object->context) return QVB_E_BAD_ARG;
  if (object->decode == seqdec_jpeg_progressive_decode) return QVB_E_BAD_ARG;
  *out = &static_cast<SeqdecJpegContext*>(object->context)->settings;
  return QVB_OK;
}
