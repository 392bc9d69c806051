// The JPEG region decoders: each owns a random-access decoder over the
// decoder's stream and header (the header borrowed, never freed here),
// prepares it by indexing (baseline) or transcoding (progressive) in
// iterator steps, and decodes any region at factors 1 to 128 straight into
// the five layouts the random-access decoder writes.
//
// What is hard: the shared stream. An index or transcode step keeps its
// place in the stream between calls, so two region decoders of one decoder
// must not move the stream under each other. The decoder record names the
// region decoder whose preparation is under way; any other region decoder
// that needs the stream first runs that preparation to its end. A truncated
// picture prepares with 18 and stays usable; a picture that is prepared
// already (a second prepare) is ready at once and never transcoded again.
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/decoder/dtlojpeg.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_region.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_transcode.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr int32_t kFailed = 0;
constexpr int32_t kCreated = 1;
constexpr int32_t kPreparing = 4;
constexpr int32_t kReady = 5;

DTLojpegRegionRecord* recordOf(DTRegionDecoder* regionDecoder) {
  return static_cast<DTLojpegRegionRecord*>(dtregiondec_context(regionDecoder));
}

void releaseStream(DTLojpegRegionRecord* r) {
  if (r->decoder->streamHolder == r) r->decoder->streamHolder = nullptr;
}

// One step of either preparation, with the stream taken for this region
// decoder while its preparation is under way.
DRESULT prepareOnce(DTLojpegRegionRecord* r);

// Runs the preparation that holds the stream, if it is another region
// decoder's, to its end. Its result is kept in its own record; the caller
// gets the stream's 1537 when that preparation cannot finish yet.
DRESULT waitForStream(DTLojpegRegionRecord* r) {
  DTLojpegRegionRecord* holder = r->decoder->streamHolder;
  if (!holder || holder == r) return QVB_OK;
  DRESULT s;
  do s = prepareOnce(holder);
  while (s == QVB_OK);
  return s == QVB_E_STREAM_MORE_DATA ? s : QVB_OK;
}

DRESULT prepareOnce(DTLojpegRegionRecord* r) {
  if (r->state == kFailed) return QVB_E_NOT_READY;
  if (r->state == kReady) return QVB_DONE;
  const DRESULT wait = waitForStream(r);
  if (wait != QVB_OK) return wait;
  const DRESULT s = r->progressive ? lojpeg_progressiveIterateTranscode(r->lojpeg)
                                   : lojpeg_iterPrepareDecoder(r->lojpeg, nullptr);
  if (s == QVB_OK || s == QVB_E_STREAM_MORE_DATA) {
    // Under way (a short stream is passed on, the step kept for a retry).
    r->decoder->streamHolder = r;
    return s;
  }
  releaseStream(r);
  if (s == QVB_E_UNEXPECTED_END || s == QVB_DONE) {
    if (s == QVB_E_UNEXPECTED_END) r->result = QVB_E_UNEXPECTED_END;
    r->state = kReady;
    return QVB_DONE;
  }
  r->state = kFailed;
  return s;
}

// The common part of both prepare slots; `start` begins the preparation of
// a random-access decoder that is not prepared yet.
template <class Start>
DRESULT prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut, qvbiterator_stepFn step, Start start) {
  DTLojpegRegionRecord* r = recordOf(regionDecoder);
  if (r->decoder->state == kFailed) return QVB_E_NOT_READY;
  auto fail = [&](DRESULT e) {
    releaseStream(r);
    lojpeg_destroyDecoder(r->lojpeg);
    r->lojpeg = nullptr;
    if (iteratorOut) *iteratorOut = nullptr;
    return e;
  };
  if (!r->lojpeg) {
    r->state = kCreated;
    DRESULT e = waitForStream(r);
    if (e == QVB_OK) e = lojpeg_createDecoder(r->decoder->stream, r->decoder->header, r->decoder->prefetch, &r->lojpeg);
    if (e != QVB_OK) return fail(e);
  }
  if (lojpeg_isDecoderPrepared(r->lojpeg)) {
    r->state = kReady;
  } else if (r->state == kCreated) {
    const DRESULT e = start(r);
    if (e != QVB_OK) return fail(e);
    r->state = kPreparing;
    r->result = QVB_OK;
  }
  const DRESULT e = qvbiterator_create(iteratorOut, step, nullptr, nullptr, nullptr, nullptr, r);
  if (e != QVB_OK) return fail(e);
  return QVB_OK;
}

}  // namespace

const DTRegionDecoderOps baselineRegionDecoderInterface = {
    dtlojpegregiondec_destroy, dtlojpegregiondec_prepareBaseline, dtlojpegregiondec_decodeRegion,
    dtlojpegregiondec_getDecodeResult, dtlojpegregiondec_canDecodeColorModeDirect};
const DTRegionDecoderOps progressiveRegionDecoderInterface = {
    dtlojpegregiondec_destroy, dtlojpegregiondec_prepareProgressive, dtlojpegregiondec_decodeRegion,
    dtlojpegregiondec_getDecodeResult, dtlojpegregiondec_canDecodeColorModeDirect};

void dtlojpegregiondec_destroy(DTRegionDecoder* regionDecoder) {
  DTLojpegRegionRecord* r = recordOf(regionDecoder);
  if (r->decoder && r->decoder->streamHolder == r) {
    // Give the stream back as the other region decoders expect to find it.
    lojpeg_abortPrepareDecoder(r->lojpeg);
    releaseStream(r);
  }
  lojpeg_destroyDecoder(r->lojpeg);
  r->lojpeg = nullptr;
}

DRESULT dtlojpegregiondec_prepareBaseline(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut) {
  return prepare(regionDecoder, iteratorOut, dtlojpegregiondec_prepareStep, [](DTLojpegRegionRecord* r) {
    // Starting places the stream and holds it from here on.
    const DRESULT e = lojpeg_startPrepareDecoder(r->lojpeg);
    if (e == QVB_OK) r->decoder->streamHolder = r;
    return e;
  });
}

DRESULT dtlojpegregiondec_prepareProgressive(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut) {
  // The first transcode step places the stream.
  return prepare(regionDecoder, iteratorOut, dtlojpegregiondec_transcodeStep,
                 [](DTLojpegRegionRecord*) { return QVB_OK; });
}

DRESULT dtlojpegregiondec_prepareStep(void* regionRecord) {
  return prepareOnce(static_cast<DTLojpegRegionRecord*>(regionRecord));
}

DRESULT dtlojpegregiondec_transcodeStep(void* regionRecord) {
  return prepareOnce(static_cast<DTLojpegRegionRecord*>(regionRecord));
}

DRESULT dtlojpegregiondec_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                                       DTBitmap* bitmap) {
  DTLojpegRegionRecord* r = recordOf(regionDecoder);
  if (r->state != kReady) return QVB_E_WRONG_STATE;
  const DRESULT wait = waitForStream(r);
  if (wait != QVB_OK) return wait;
  return lojpeg_getRegionScaledClipped(r->lojpeg, rect, static_cast<uint8_t>(scaleFactor), bitmap);
}

DRESULT dtlojpegregiondec_getDecodeResult(DTRegionDecoder* regionDecoder) { return recordOf(regionDecoder)->result; }

int32_t dtlojpegregiondec_canDecodeColorModeDirect(DTRegionDecoder*, int32_t colorMode) {
  switch (colorMode) {
    case argb8888:
    case ayuv4444:
    case bgra8888:
    case rgba8888:
    case rgb565:
      return 1;
    default:
      return 0;
  }
}
