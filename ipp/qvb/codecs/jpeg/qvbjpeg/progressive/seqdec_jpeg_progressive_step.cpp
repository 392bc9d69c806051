// The decode step of the sequential progressive decoder (its constructor
// lives with the baseline ones in qvbseqdec.cpp).
//
// What is hard: the collector must hold at least one MCU row at the chosen
// scale, also for vertical factors of 4 (a 32-row MCU at full size), else a
// step would decode no row and never end; a band is therefore
// max(16, MCU height / scale) rows and holds max(1, band x scale / MCU
// height) MCU rows. A finished or failed decode leaves the rewind flag, so
// the next step starts again at row 0 with every scan rewound. Bands go out
// through the baseline decoder's row delivery, so both decoders convert RGB,
// CMYK and YCCK pictures with one piece of code.
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"

namespace {

DRESULT failDecode(QvbSeqDecoder* object, SeqdecJpegProgressiveContext* ctx, uint32_t* status, DRESULT r) {
  ctx->rewind = 1;
  *status = QVBSEQDEC_STATUS_ERROR;
  QvbScanProc* p = object->scanProc;
  if (p && p->finish) p->finish(p->context);
  return r == QVB_E_CORRUPT ? QVB_E_UNEXPECTED_END : r;
}

}  // namespace

DRESULT seqdec_jpeg_progressive_decode(QvbSeqDecoder* object, uint32_t* outStatus) {
  if (!object || !outStatus || !object->context) return QVB_E_BAD_ARG;
  auto* ctx = static_cast<SeqdecJpegProgressiveContext*>(object->context);
  if (!ctx->collector) {
    *outStatus = QVBSEQDEC_STATUS_ERROR;
    return QVB_E_WRONG_STATE;
  }
  if (!ctx->prepared) {
    const DRESULT r = seqdec_jpeg_progressive_prepare(ctx, nullptr);
    if (r == QVB_E_STREAM_MORE_DATA) {
      *outStatus = QVBSEQDEC_STATUS_AGAIN;
      return r;
    }
    if (r != QVB_OK) return failDecode(object, ctx, outStatus, r);
  }
  if (ctx->rewind) {
    const DRESULT r = jprog_reInitialiseDecoder(&ctx->state);
    if (r != QVB_OK) return failDecode(object, ctx, outStatus, r);
    ctx->rewind = 0;
    ctx->currentRow = 0;
    ctx->collector->rowPosition = 0;
  }
  const uint32_t scale = ctx->scale;
  const uint32_t band = jprog_collectorHeight(ctx, scale);
  uint32_t perBand = band * scale / ctx->mcuHeight;
  if (perBand == 0) perBand = 1;
  uint32_t budget = object->creatorValue;
  QvbScanProc* proc = object->scanProc;
  while (ctx->currentRow < ctx->mcuRows) {
    const uint32_t left = ctx->mcuRows - ctx->currentRow;
    const uint32_t n = perBand < left ? perBand : left;
    uint32_t y = 0;
    for (uint32_t i = 0; i < n; ++i) {
      DRESULT r = jprog_decodeMcuRow(&ctx->state, ctx->currentRow, scale, ctx);
      if (r == QVB_OK) r = jprog_doIdct(&ctx->state, ctx, ctx->collector, scale, ctx->currentRow, y);
      if (r != QVB_OK) return failDecode(object, ctx, outStatus, r);
      y += ctx->mcuHeight / scale;
      ++ctx->currentRow;
    }
    // The same delivery as the baseline decoder: RGB, CMYK and YCCK bands
    // are converted to YCbCr on the way.
    const DRESULT delivered = seqdecCallScanlineFunction(ctx->header, ctx->collector, proc);
    if (delivered != QVB_OK) return failDecode(object, ctx, outStatus, delivered);
    ctx->collector->rowPosition += static_cast<int32_t>(band);
    if (scale < budget && ctx->currentRow < ctx->mcuRows) {
      budget -= scale;
      continue;
    }
    break;
  }
  if (ctx->currentRow >= ctx->mcuRows) {
    ctx->rewind = 1;
    *outStatus = QVBSEQDEC_STATUS_DONE;
    if (proc && proc->finish) proc->finish(proc->context);
    return QVB_OK;
  }
  *outStatus = QVBSEQDEC_STATUS_AGAIN;
  return QVB_OK;
}
