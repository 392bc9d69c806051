// The JPEG sequential decoder of the decoder object model: the codec's
// baseline or progressive decoder (by the header) behind a scanline decoder
// record that delivers rows into the caller's scanline processor, stepped
// through an iterator.
//
// What is delicate: ownership on every failure path (the codec's decoder is
// freed by kind, whether or not the scanline decoder record was made), and
// a stream short of data: a step or a progressive preparation that answers
// 1537 keeps its state, so the caller can feed the stream and call again.
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr int32_t kFailed = -1;
constexpr int32_t kCreated = 1;
constexpr int32_t kPrepared = 2;
constexpr int32_t kDecoding = 3;
constexpr int32_t kFinished = 4;

DTLojpegSeqRecord* recordOf(DTSeqDecoder* seqDecoder) {
  return static_cast<DTLojpegSeqRecord*>(dtseqdec_context(seqDecoder));
}

void destroyJpegDecoder(DTLojpegSeqRecord* r) {
  if (r->progressive)
    seqdec_jpeg_progressive_destroy(static_cast<SeqdecJpegProgressiveContext*>(r->jpegDecoder));
  else
    seqdec_jpeg_baseline_destroy(static_cast<SeqdecJpegContext*>(r->jpegDecoder));
  r->jpegDecoder = nullptr;
}

}  // namespace

const DTSeqDecoderOps sequentialDecoderInterface = {dtlojpegseqdec_destroy, dtlojpegseqdec_decode,
                                                    dtlojpegseqdec_prepare};

DRESULT dtlojpegseqdec_create(DTSeqDecoder** seqDecoderOut, QvbScanProc* scanProcessor, DTStream* stream,
                              qvbjpegHeader* header, DTLojpegReleaseFn release, void* releaseContext) {
  if (!seqDecoderOut) return QVB_E_BAD_ARG;
  *seqDecoderOut = nullptr;
  if (!scanProcessor || !stream || !header) return QVB_E_BAD_ARG;
  DTSeqDecoder* object = nullptr;
  DRESULT r = dtseqdec_create(&sequentialDecoderInterface, sizeof(DTLojpegSeqRecord), scanProcessor, &object);
  if (r != QVB_OK) return r;
  DTLojpegSeqRecord* record = recordOf(object);
  qvbjpegHeader* contextHeader = nullptr;
  if (qvbjpeg_isProgressive(header)) {
    SeqdecJpegProgressiveContext* p = nullptr;
    record->progressive = 1;
    r = seqdec_jpeg_progressive_create(stream, header, &p);
    record->jpegDecoder = p;
    if (p) contextHeader = p->header;
  } else {
    SeqdecJpegContext* c = nullptr;
    r = seqdec_jpeg_baseline_create(stream, header, &c);
    record->jpegDecoder = c;
    if (c) {
      contextHeader = c->header;
      c->mcusPerStep = SEQDEC_MCUS_PER_ITERATOR_STEP;  // each iterator step a bounded slice
    }
  }
  if (r == QVB_OK)
    r = qvbseqdec_jpegCreate(scanProcessor, record->jpegDecoder, contextHeader, 1, 0, &record->scanDecoder);
  if (r != QVB_OK) {
    dtseqdec_destroy(object);  // frees the codec's decoder too
    return r;
  }
  record->release = release;
  record->releaseContext = releaseContext;
  record->state = kCreated;
  *seqDecoderOut = object;
  return QVB_OK;
}

void dtlojpegseqdec_destroy(DTSeqDecoder* seqDecoder) {
  DTLojpegSeqRecord* r = recordOf(seqDecoder);
  qvbseqdec_destroy(r->scanDecoder);
  r->scanDecoder = nullptr;
  destroyJpegDecoder(r);
  if (r->release) r->release(r->releaseContext);
  r->release = nullptr;
}

DRESULT dtlojpegseqdec_prepare(DTSeqDecoder* seqDecoder) {
  DTLojpegSeqRecord* r = recordOf(seqDecoder);
  if (r->state != kCreated) return QVB_E_WRONG_STATE;
  if (r->progressive) {
    const DRESULT e =
        seqdec_jpeg_progressive_prepare(static_cast<SeqdecJpegProgressiveContext*>(r->jpegDecoder), nullptr);
    if (e != QVB_OK) return e;  // the state is kept: 1537 may be retried
  }
  r->state = kPrepared;
  return QVB_OK;
}

DRESULT dtlojpegseqdec_decode(DTSeqDecoder* seqDecoder, QvbScanProc*, DTIterator** iteratorOut) {
  *iteratorOut = nullptr;
  DTLojpegSeqRecord* r = recordOf(seqDecoder);
  if (r->state != kPrepared) return QVB_E_WRONG_STATE;
  const DRESULT e = qvbiterator_create(iteratorOut, dtlojpegseqdec_step, nullptr, nullptr, nullptr, nullptr, r);
  if (e == QVB_OK) r->state = kDecoding;
  return e;
}

DRESULT dtlojpegseqdec_step(void* context) {
  DTLojpegSeqRecord* r = static_cast<DTLojpegSeqRecord*>(context);
  if (r->state == kFinished) return QVB_DONE;
  if (r->state != kDecoding) return QVB_E_WRONG_STATE;
  QvbSeqDecoder* s = r->scanDecoder;
  if (s->preStep) s->preStep(s);
  uint32_t status = QVBSEQDEC_STATUS_AGAIN;
  const DRESULT e = s->decode(s, &status);
  if (status == QVBSEQDEC_STATUS_DONE && e == QVB_OK) {
    r->state = kFinished;
    return QVB_DONE;
  }
  if (status == QVBSEQDEC_STATUS_ERROR) {
    r->state = kFailed;
    return e >= 0 ? e : QVB_E_CORRUPT;
  }
  return e;
}
