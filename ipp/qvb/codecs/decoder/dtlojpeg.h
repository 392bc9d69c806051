/* The JPEG adapters of the decoder object model: the JPEG and JPS
 * factories, the decoder over a parsed JPEG header, its region decoders
 * over the random-access decoder (baseline pictures indexed, progressive
 * ones transcoded first), its image-property and prefetch interfaces, and
 * its sequential decoder over the codec's baseline and progressive
 * decoders.
 *
 * States of the decoder: 1 created, 2 header being parsed, 3 parsed, 0
 * failed (every slot then answers 5 or 8). Region decoders: 1 created, 4
 * preparing, 5 ready, 0 failed. Sequential decoders: 1 created, 2 prepared,
 * 3 decoding, 4 finished, -1 failed.
 *
 * The stream is the caller's and is shared by everything a decoder hands
 * out. A preparation holds the stream between its steps, so while one
 * region decoder of a decoder is preparing, another one that needs the
 * stream first runs that preparation to its end: interleaved steps of two
 * region decoders give each its own complete index. Sequential decoders
 * take no part in this: run one only while no region decoder of the same
 * decoder is preparing. */
#ifndef QV_DTLOJPEG_H
#define QV_DTLOJPEG_H

#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"

QV_BEGIN_DECLS

struct DTLojpegRegionRecord;

/* The decoder's private record (JPEG and JPS decoders alike). */
typedef struct DTLojpegRecord {
  int32_t state;
  qvbjpegHeader* header;                 /* owned */
  DTDecoderSettingsPrefetch prefetchRecord;
  DTImageProperty propertyRecord;
  uint32_t prefetch;                     /* handed to random-access decoders made afterwards */
  DTStream* stream;                      /* not owned */
  uint32_t jpsMark;                      /* 1 for decoders of the JPS factory */
  struct DTLojpegRegionRecord* streamHolder; /* the region decoder whose preparation holds the stream */
} DTLojpegRecord;

/* A region decoder's private record (baseline and progressive). */
typedef struct DTLojpegRegionRecord {
  int32_t state;
  DRESULT result;                        /* -255, or 18 when the picture ended early */
  DTLojpegRecord* decoder;               /* not owned */
  LojpegDecoder* lojpeg;                 /* owned; made by the first prepare */
  uint32_t progressive;                  /* prepares by transcoding */
} DTLojpegRegionRecord;

typedef void (*DTLojpegReleaseFn)(void* context);

/* A sequential decoder's private record. */
typedef struct DTLojpegSeqRecord {
  void* jpegDecoder;                     /* owned: SeqdecJpegContext or SeqdecJpegProgressiveContext */
  int32_t state;
  QvbSeqDecoder* scanDecoder;            /* owned */
  DTLojpegReleaseFn release;             /* called with its context at destruction; may be null */
  void* releaseContext;
  uint32_t progressive;                  /* the kind of jpegDecoder */
} DTLojpegSeqRecord;

/* Operation tables. */
QV_API_DATA const DTDecoderFactoryOps lojpegFactoryInterface;
QV_API_DATA const DTDecoderFactoryOps jpsFactoryInterface;
QV_API_DATA const DTDecoderOps lojpegDecoderInterface;
QV_API_DATA const DTRegionDecoderOps baselineRegionDecoderInterface;
QV_API_DATA const DTRegionDecoderOps progressiveRegionDecoderInterface;
QV_API_DATA const DTSeqDecoderOps sequentialDecoderInterface;

/* Factory slots. canParse peeks FF D8 FF (the stream's 1537 unchanged). */
QV_API DRESULT dtlojpeg_canParse(DTDecoderFactory* factory, DTStream* stream, uint32_t* flagOut);
QV_API DRESULT dtlojpeg_createDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut);
QV_API DRESULT dtlojpeg_createJpsDecoder(DTDecoderFactory* factory, DTStream* stream, DTDecoder** decoderOut);
QV_API void dtlojpeg_destroyFactory(DTDecoderFactory* factory);

/* Decoder slots and pieces. */
QV_API uint32_t dtlojpeg_sizeOf(void);
QV_API void dtlojpeg_init(DTLojpegRecord* record, DTStream* stream);
QV_API void dtlojpeg_destroy(DTDecoder* decoder);
QV_API DRESULT dtlojpeg_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
/* The one step of the header iterator: the whole header in one call; any
 * failure (the stream's 1537 included) leaves the decoder failed. */
QV_API DRESULT dtlojpeg_parseHeaderStep(void* record);
QV_API DRESULT dtlojpeg_getSeqDec(DTDecoder* decoder, QvbScanProc* scanProcessor, DTSeqDecoder** out);
QV_API DRESULT dtlojpeg_getRegionDec(DTDecoder* decoder, DTRegionDecoder** out);
QV_API DRESULT dtlojpeg_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dtlojpeg_getImageSize(DTDecoder* decoder, DTSize* sizeOut);

/* Interface functions (context: the decoder's record). */
QV_API DRESULT dtlojpeg_enablePrefetch(void* record, int32_t flag);
QV_API DRESULT dtlojpeg_getStandardProperties(void* record, DTStandardProperties* out);
/* The record's buffers are the caller's: free them with
 * dtjpegimageproperties_deinit. */
QV_API DRESULT dtlojpeg_getJpegProperties(void* record, DTJpegImageProperties* out);

/* Region decoder slots and steps. */
QV_API void dtlojpegregiondec_destroy(DTRegionDecoder* regionDecoder);
QV_API DRESULT dtlojpegregiondec_prepareBaseline(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dtlojpegregiondec_prepareProgressive(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
QV_API DRESULT dtlojpegregiondec_prepareStep(void* regionRecord);
QV_API DRESULT dtlojpegregiondec_transcodeStep(void* regionRecord);
QV_API DRESULT dtlojpegregiondec_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect,
                                              int32_t scaleFactor, DTBitmap* bitmap);
QV_API DRESULT dtlojpegregiondec_getDecodeResult(DTRegionDecoder* regionDecoder);
QV_API int32_t dtlojpegregiondec_canDecodeColorModeDirect(DTRegionDecoder* regionDecoder, int32_t colorMode);

/* Sequential decoder. */
QV_API DRESULT dtlojpegseqdec_create(DTSeqDecoder** seqDecoderOut, QvbScanProc* scanProcessor, DTStream* stream,
                                     qvbjpegHeader* header, DTLojpegReleaseFn release, void* releaseContext);
QV_API void dtlojpegseqdec_destroy(DTSeqDecoder* seqDecoder);
QV_API DRESULT dtlojpegseqdec_prepare(DTSeqDecoder* seqDecoder);
QV_API DRESULT dtlojpegseqdec_decode(DTSeqDecoder* seqDecoder, QvbScanProc* scanProcessor, DTIterator** iteratorOut);
QV_API DRESULT dtlojpegseqdec_step(void* seqDecoder);

QV_END_DECLS

#endif
