// The JPEG and JPS factories and the decoder over a parsed JPEG header:
// its six slots, the one-call header step and the interface records it
// hands out.
//
// What is delicate: the state codes that callers rely on (514 before the
// header, 5 or 8 after a failure) and the header step, which parses the
// whole header in one call and does not retry: a stream that answers 1537
// leaves the decoder failed, as a truncated header does. The JPS mark only
// says what the factory was; the stereo flag of the JPEG properties takes
// it when the file itself has no JPS segment.
#include "qvb/codecs/decoder/dtlojpeg.h"

#include "qvb/base/qvbiterator.h"
#include "qvf/base/qvberror.h"

namespace {

// Zero doubles as the content of a newly zeroed record, so a record reads as failed until
// dtlojpeg_init runs. The numeric order matters too: the header step tests for values above
// kParsing and dtlojpeg_interfaceContext for values below kParsed.
constexpr int32_t kFailed = 0;
constexpr int32_t kCreated = 1;
constexpr int32_t kParsing = 2;
constexpr int32_t kParsed = 3;

DTLojpegRecord* recordOf(DTDecoder* decoder) { return static_cast<DTLojpegRecord*>(dtdecoder_context(decoder)); }

// 514 while the header is not parsed, the failure code after a failure.
DRESULT headerGate(const DTLojpegRecord* r, DRESULT failed) {
  // Created and parsing give the same answer, since an iterator that was made but not yet stepped
  // has produced no header. The caller picks the failure code: on a failed decoder
  // dtlojpeg_getImageSize answers 5, while dtlojpeg_getSeqDec and dtlojpeg_getRegionDec answer 8.
  if (r->state == kCreated || r->state == kParsing) return QVB_E_HEADER_NOT_PARSED;
  if (r->state == kFailed) return failed;
  return QVB_OK;
}

// Release callback for sequential decoders made here: the header they use stays owned by the
// decoder record, so their destruction has nothing to give back.
void doNothing(void*) {}

DRESULT createDecoderWithMark(DTStream* stream, DTDecoder** decoderOut, uint32_t jpsMark) {
  if (!decoderOut) return QVB_E_BAD_ARG;
  *decoderOut = nullptr;
  DTDecoder* decoder = nullptr;
  const DRESULT r = dtdecoder_create(&lojpegDecoderInterface, dtlojpeg_sizeOf(), &decoder);
  if (r != QVB_OK) return r;
  DTLojpegRecord* record = recordOf(decoder);
  // The block arrives zeroed, so header, prefetch and streamHolder start out null or 0 and only
  // the nonzero fields need setting. The stream is borrowed and has to outlive the decoder's use
  // of it.
  dtlojpeg_init(record, stream);
  record->jpsMark = jpsMark;
  *decoderOut = decoder;
  return QVB_OK;
}

}  // namespace

const DTDecoderFactoryOps lojpegFactoryInterface = {dtlojpeg_canParse, dtlojpeg_createDecoder,
                                                    dtlojpeg_destroyFactory};
// Shares canParse with the JPEG factory, so it accepts any JPEG stream, stereo or not; only the
// create slot differs.
const DTDecoderFactoryOps jpsFactoryInterface = {dtlojpeg_canParse, dtlojpeg_createJpsDecoder,
                                                 dtlojpeg_destroyFactory};
const DTDecoderOps lojpegDecoderInterface = {dtlojpeg_destroy,      dtlojpeg_parseHeader,
                                             dtlojpeg_getSeqDec,    dtlojpeg_getRegionDec,
                                             dtlojpeg_interfaceContext, dtlojpeg_getImageSize};

// --- Factories ---------------------------------------------------------------

DRESULT dtlojpeg_createDecoderFactory(DTDecoderFactory** factoryOut) {
  return dtdecoderfactory_create(&lojpegFactoryInterface, 0, factoryOut);
}

DRESULT dtlojpeg_createJpsDecoderFactory(DTDecoderFactory** factoryOut) {
  return dtdecoderfactory_create(&jpsFactoryInterface, 0, factoryOut);
}

DRESULT dtlojpeg_canParse(DTDecoderFactory*, DTStream* stream, uint32_t* flagOut) {
  if (!stream || !flagOut) return QVB_E_BAD_ARG;
  *flagOut = 0;
  const DRESULT r = qvbjpeg_checkIfJpeg(stream, flagOut);
  // Turns any nonzero answer into exactly 1, as the slot promises; on failure the result goes back
  // unchanged.
  if (r == QVB_OK) *flagOut = *flagOut ? 1 : 0;
  return r;
}

DRESULT dtlojpeg_createDecoder(DTDecoderFactory*, DTStream* stream, DTDecoder** decoderOut) {
  return createDecoderWithMark(stream, decoderOut, 0);
}

DRESULT dtlojpeg_createJpsDecoder(DTDecoderFactory*, DTStream* stream, DTDecoder** decoderOut) {
  return createDecoderWithMark(stream, decoderOut, 1);
}

// Factories are made with a private size of 0, so there is nothing to release.
void dtlojpeg_destroyFactory(DTDecoderFactory*) {}

// --- Decoder -----------------------------------------------------------------

uint32_t dtlojpeg_sizeOf(void) { return sizeof(DTLojpegRecord); }

void dtlojpeg_init(DTLojpegRecord* record, DTStream* stream) {
  record->stream = stream;
  record->state = kCreated;
}

void dtlojpeg_destroy(DTDecoder* decoder) {
  DTLojpegRecord* record = recordOf(decoder);
  // The header may still be null here if no step ever ran. The record itself is part of the
  // decoder's block and is not freed on its own.
  qvbjpeg_destroyHeader(record->header);
  record->header = nullptr;
}

DRESULT dtlojpeg_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void*) {
  DTLojpegRecord* record = recordOf(decoder);
  if (record->state == kFailed) return QVB_E_NOT_READY;
  // The iterator borrows the record as its context, so it must not be stepped once the decoder is
  // destroyed.
  const DRESULT r =
      qvbiterator_create(iteratorOut, dtlojpeg_parseHeaderStep, nullptr, nullptr, nullptr, nullptr, record);
  // Only a created decoder moves on. Calling this again after a parse keeps state 3, and the new
  // iterator's first step answers QVB_DONE without reading the stream again.
  if (r == QVB_OK && record->state == kCreated) record->state = kParsing;
  return r;
}

DRESULT dtlojpeg_parseHeaderStep(void* context) {
  DTLojpegRecord* record = static_cast<DTLojpegRecord*>(context);
  if (record->state > kParsing) return QVB_DONE;
  if (record->state == kFailed) return QVB_E_NOT_READY;
  // The header is stored in the record at once, so even when parsing fails it is freed by
  // dtlojpeg_destroy.
  DRESULT r = record->header ? QVB_OK : qvbjpeg_createHeader(&record->header);
  if (r == QVB_OK) r = qvbjpeg_parseHeader(record->stream, record->header, 0);
  if (r != QVB_OK) {
    // Also the stream's 1537: the header is read in one call, never resumed.
    record->state = kFailed;
    // Errors are codes of 0 and up. A negative answer other than QVB_OK is reported as
    // QVB_E_CORRUPT, so it can't pass for success.
    return r >= 0 ? r : QVB_E_CORRUPT;
  }
  record->state = kParsed;
  return QVB_DONE;
}

DRESULT dtlojpeg_getSeqDec(DTDecoder* decoder, QvbScanProc* scanProcessor, DTSeqDecoder** out) {
  DTLojpegRecord* record = recordOf(decoder);
  *out = nullptr;
  if (DRESULT gate = headerGate(record, QVB_E_WRONG_STATE); gate != QVB_OK) return gate;
  const DRESULT r = dtlojpegseqdec_create(out, scanProcessor, record->stream, record->header, doNothing, record);
  // A failure here fails the whole decoder: although the header was parsed, later calls for the
  // size or an interface are refused as well.
  if (r != QVB_OK) record->state = kFailed;
  return r;
}

DRESULT dtlojpeg_getRegionDec(DTDecoder* decoder, DTRegionDecoder** out) {
  DTLojpegRecord* record = recordOf(decoder);
  *out = nullptr;
  if (DRESULT gate = headerGate(record, QVB_E_WRONG_STATE); gate != QVB_OK) return gate;
  const bool progressive = qvbjpeg_isProgressive(record->header) != 0;
  DTRegionDecoder* region = nullptr;
  // The size stored here bounds later rectangles in dtregiondec_decodeRegion: a width of 1001 at
  // factor 2 allows 501 columns.
  const DRESULT r = dtregiondec_create(progressive ? &progressiveRegionDecoderInterface : &baselineRegionDecoderInterface,
                                       qvbjpeg_getHeaderWidth(record->header), qvbjpeg_getHeaderHeight(record->header),
                                       sizeof(DTLojpegRegionRecord), &region);
  // Unlike in dtlojpeg_getSeqDec, a failure leaves the decoder's state alone, so the caller may
  // ask again.
  if (r != QVB_OK) return r;
  auto* regionRecord = static_cast<DTLojpegRegionRecord*>(dtregiondec_context(region));
  regionRecord->state = 1;
  regionRecord->result = QVB_OK;
  // A plain pointer back with no reference count: the decoder must outlive its region decoders'
  // use of it. The lojpeg field stays null from the zeroed block until the first prepare.
  regionRecord->decoder = record;
  regionRecord->progressive = progressive ? 1 : 0;
  *out = region;
  return QVB_OK;
}

DRESULT dtlojpeg_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out) {
  DTLojpegRecord* record = recordOf(decoder);
  // Covers the failed state too, as 0 is below kParsed. Here and for an unknown identifier *out is
  // left untouched.
  if (record->state < kParsed) return QVB_E_WRONG_STATE;
  if (dtinterfaceid_equals(interfaceId, LOJPEG_HEADER_IID)) {
    *out = record->header;
    return QVB_OK;
  }
  if (dtinterfaceid_equals(interfaceId, DTIMAGEPROPERTY_IID)) {
    // Palette and animation slots stay empty, so the wrappers report no palette and answer 4 for
    // the rest. Each request refills the record with the same values, which keeps pointers handed
    // out earlier valid.
    record->propertyRecord = {dtlojpeg_getStandardProperties, nullptr, nullptr, dtlojpeg_getJpegProperties,
                              nullptr, record};
    *out = &record->propertyRecord;
    return QVB_OK;
  }
  if (dtinterfaceid_equals(interfaceId, DTDECODERSETTINGS_PREFETCH_IID)) {
    record->prefetchRecord = {dtlojpeg_enablePrefetch, record};
    *out = &record->prefetchRecord;
    return QVB_OK;
  }
  return QVB_E_BAD_ARG;
}

DRESULT dtlojpeg_getImageSize(DTDecoder* decoder, DTSize* sizeOut) {
  DTLojpegRecord* record = recordOf(decoder);
  if (DRESULT gate = headerGate(record, QVB_E_NOT_READY); gate != QVB_OK) return gate;
  sizeOut->width = qvbjpeg_getHeaderWidth(record->header);
  sizeOut->height = qvbjpeg_getHeaderHeight(record->header);
  return QVB_OK;
}

// --- Interfaces --------------------------------------------------------------

DRESULT dtlojpeg_enablePrefetch(void* context, int32_t flag) {
  static_cast<DTLojpegRecord*>(context)->prefetch = flag ? 1u : 0u;
  return QVB_OK;
}

DRESULT dtlojpeg_getStandardProperties(void* context, DTStandardProperties* out) {
  return qvbjpeg_getStandardProperties(static_cast<DTLojpegRecord*>(context)->header, out);
}

DRESULT dtlojpeg_getJpegProperties(void* context, DTJpegImageProperties* out) {
  const DTLojpegRecord* record = static_cast<DTLojpegRecord*>(context);
  // With the JPS factory's mark 1, a file flag of 0 becomes 1; with the JPEG factory's mark 0 it
  // stays 0. A nonzero flag from the file is kept either way.
  const DRESULT r = qvbjpeg_getJpegProperties(record->header, out);
  // The stereo flag (word 6 of the record).
  if (r == QVB_OK && out->jpsFlag == 0) out->jpsFlag = record->jpsMark;
  return r;
}
