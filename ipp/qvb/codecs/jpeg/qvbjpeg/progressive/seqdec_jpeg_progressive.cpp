// The sequential progressive decoder context: creation over a stream (the
// header parsed into a record of its own), preparation (the scan store and
// the row decoder's set-up) and destruction.
//
// What is hard: preparation is resumable. A stream that needs more data
// makes it answer 1537; the next call goes on with the same walk (the
// stream is sought to the first scan only when a walk starts), so a
// progressive file fed piece by piece is prepared exactly once. A chunk
// stream cannot seek: one that already stands where the walk starts (or
// before it) is left there (or skipped forward).
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsampling.h"
#include "qvf/osil/oslmem.h"

namespace {
constexpr uint32_t kOwnedMark = 2;

// Places the stream at a position: a seek where the stream can seek, else a
// forward skip (nothing when it stands there already).
DRESULT positionStream(DTStream* stream, uint32_t target) {
  if (dtstream_canSeek(stream)) return dtstream_seek(stream, target);
  uint32_t pos = 0;
  const DRESULT r = dtstream_tell(stream, &pos);
  if (r != QVB_OK) return r;
  if (pos == target) return QVB_OK;
  return pos < target ? dtstream_skip(stream, target - pos) : dtstream_seek(stream, target);
}
}  // namespace

uint32_t jprog_collectorHeight(const SeqdecJpegProgressiveContext* context, uint32_t scale) {
  if (!context || !context->header || !scale) return 16;
  const qvbjpegHeader* h = context->header;
  const uint32_t sid = h->samplingId;
  uint32_t vmax = 1;
  if (h->componentCount > 1) {
    for (uint32_t c = 0; c < h->componentCount && c < 4; ++c)
      if (qvb_samplingV(sid, c) > vmax) vmax = qvb_samplingV(sid, c);
  }
  const uint32_t rows = 8 * vmax / scale;
  return rows > 16 ? rows : 16;
}

namespace {
// The context record over a stream, with its resume registry; no header yet.
DRESULT newContext(DTStream* stream, SeqdecJpegProgressiveContext** out) {
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(SeqdecJpegProgressiveContext), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* ctx = static_cast<SeqdecJpegProgressiveContext*>(mem);
  const DRESULT r = qvbcrt_create(&ctx->resume);
  if (r != QVB_OK) {
    oslmem_free(ctx);
    return r;
  }
  ctx->stream = stream;
  ctx->state.stream = stream;
  ctx->scale = 1;
  *out = ctx;
  return QVB_OK;
}
}  // namespace

DRESULT seqdec_jpeg_progressive_create(DTStream* stream, qvbjpegHeader* header,
                                       SeqdecJpegProgressiveContext** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream) return QVB_E_BAD_ARG;
  SeqdecJpegProgressiveContext* ctx = nullptr;
  DRESULT r = newContext(stream, &ctx);
  if (r != QVB_OK) return r;
  if (header) r = positionStream(stream, header->startPosition);
  if (r == QVB_OK) r = qvbjpeg_createHeader(&ctx->header);
  if (r == QVB_OK) {
    ctx->header->mark = kOwnedMark;
    r = qvbjpeg_parseHeader(stream, ctx->header, 0);
  }
  if (r == QVB_OK && !qvbjpeg_isProgressive(ctx->header)) r = QVB_E_BAD_ARG;
  if (r != QVB_OK) {
    seqdec_jpeg_progressive_destroy(ctx);
    return r;
  }
  *out = ctx;
  return QVB_OK;
}

DRESULT seqdec_jpeg_progressive_adopt(DTStream* stream, qvbjpegHeader* header, SeqdecJpegProgressiveContext** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream || !header || !qvbjpeg_isProgressive(header)) return QVB_E_BAD_ARG;
  SeqdecJpegProgressiveContext* ctx = nullptr;
  const DRESULT r = newContext(stream, &ctx);
  if (r != QVB_OK) return r;
  header->mark = kOwnedMark;
  ctx->header = header;
  *out = ctx;
  return QVB_OK;
}

DRESULT seqdec_jpeg_progressive_prepare(SeqdecJpegProgressiveContext* ctx, uint32_t* outChecksum) {
  if (!ctx || !ctx->header || !ctx->stream) return QVB_E_BAD_ARG;
  ctx->prepared = 0;
  ctx->checksumDone = 0;
  ctx->state.stream = ctx->stream;
  if (!ctx->state.parseState) {  // a new walk starts at the first scan
    const DRESULT s = positionStream(ctx->stream, qvbjpeg_getFirstMCUPos(ctx->header));
    if (s != QVB_OK) return s;
  }
  DRESULT r = jprog_parseImage(&ctx->state, ctx, ctx->resume, 0);
  if (r != QVB_OK) return r;
  if (ctx->checksumWanted && !ctx->checksumDone) {
    uint32_t sum = 1;
    r = jprog_calculateChecksum(&ctx->state, JPROG_CHECKSUM_BYTES, &sum);
    if (r != QVB_OK) return r;
    if (outChecksum) *outChecksum = sum;
    ctx->checksumDone = 1;
  }
  ctx->prepared = 1;
  r = jprog_initialiseDecoder(&ctx->state, nullptr, ctx);
  if (r != QVB_OK) {
    ctx->prepared = 0;
    return r;
  }
  ctx->currentRow = 0;
  ctx->rewind = 0;
  return QVB_OK;
}

void seqdec_jpeg_progressive_destroy(SeqdecJpegProgressiveContext* ctx) {
  if (!ctx) return;
  jprog_cleanup(&ctx->state, ctx);
  qvbscanline_destroy(ctx->collector);
  qvbcrt_destroy(ctx->resume);
  if (ctx->header && ctx->header->mark == kOwnedMark) qvbjpeg_destroyHeader(ctx->header);
  oslmem_free(ctx);
}

DRESULT seqdec_jpeg_progressive_getHeader(const QvbSeqDecoder* object, qvbjpegHeader** out) {
  if (!object || !out || !object->context) return QVB_E_BAD_ARG;
  *out = static_cast<const SeqdecJpegProgressiveContext*>(object->context)->header;
  return QVB_OK;
}
