/* The decoder object model: factories that recognise a stream, decoders
 * that parse a header and hand out region decoders (any rectangle at a
 * power-of-two reduction), sequential decoders (rows into a scanline
 * processor) and extra interfaces named by interface identifiers.
 *
 * Every object is one block: a copy of its operation table, a context
 * pointer, its own fields, then the implementation's private data (zeroed at
 * creation; the context points at it, or is null for a private size of 0).
 * Callers go through the checking wrappers below, never through the slots:
 * 3 is a null object, out-parameter or bad argument, 4 an empty optional
 * slot, 19 a table without a required slot (decoders only; region and
 * sequential decoders refuse such tables with 3). Anything else is the
 * slot's own answer.
 *
 * The context of every object with a six-slot table (decoder, encoder,
 * session source) stands at DT_SIXSLOT_CONTEXT_OFFSET, that of every object
 * with a three-slot table (factory, sequential decoder) at
 * DT_THREESLOT_CONTEXT_OFFSET, so one accessor serves each family. */
#ifndef QV_DTDECODER_H
#define QV_DTDECODER_H

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtiterator.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"

QV_BEGIN_DECLS

/* Exported data (tables, identifiers), declared inside the C block. */
#ifndef QV_API_DATA
#define QV_API_DATA extern __attribute__((visibility("default")))
#endif

typedef struct DTDecoder DTDecoder;
typedef struct DTDecoderFactory DTDecoderFactory;
typedef struct DTRegionDecoder DTRegionDecoder;
typedef struct DTSeqDecoder DTSeqDecoder;

/* Image formats (DTImageFormat). 12 is never valid for opening. */
#define DTIMAGEFORMAT_JPEG    1
#define DTIMAGEFORMAT_JPS     2
#define DTIMAGEFORMAT_PNG     3
#define DTIMAGEFORMAT_GIF     4
#define DTIMAGEFORMAT_BMP     5
#define DTIMAGEFORMAT_WBMP    6
#define DTIMAGEFORMAT_TIFF    7
#define DTIMAGEFORMAT_UNKNOWN 11

/* ---------------------------------------------------------------------
 * Operation tables, slots in their fixed order. An empty slot is null. */

typedef struct DTDecoderOps {
  void (*destroy)(DTDecoder* decoder);                                        /* required */
  /* Makes an iterator whose steps parse the header; -255 when it was made.
   * The argument is passed on from dtdecoder_parseHeader, unused so far. */
  DRESULT (*parseHeader)(DTDecoder* decoder, DTIterator** iteratorOut, void* argument); /* required */
  DRESULT (*getSeqDec)(DTDecoder* decoder, QvbScanProc* scanProcessor, DTSeqDecoder** out);
  DRESULT (*getRegionDec)(DTDecoder* decoder, DTRegionDecoder** out);
  /* Stores the interface record named by the identifier (a pointer to it). */
  DRESULT (*interfaceContext)(DTDecoder* decoder, const char* interfaceId, void** out);
  DRESULT (*getImageSize)(DTDecoder* decoder, DTSize* sizeOut);              /* required */
} DTDecoderOps;

typedef struct DTDecoderFactoryOps {
  /* Sets *flagOut to 1 when the stream's first bytes are of the factory's
   * format, else 0; peeks without consuming. */
  DRESULT (*canParse)(DTDecoderFactory* factory, DTStream* stream, uint32_t* flagOut);
  DRESULT (*createDecoder)(DTDecoderFactory* factory, DTStream* stream, DTDecoder** out);
  void (*destroy)(DTDecoderFactory* factory);
} DTDecoderFactoryOps;

typedef struct DTRegionDecoderOps {
  void (*destroy)(DTRegionDecoder* regionDecoder);                            /* required */
  DRESULT (*prepare)(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
  /* The rectangle is in pixels of the picture reduced by the factor; the
   * bitmap receives rect width x rect height pixels at its origin. */
  DRESULT (*decodeRegion)(DTRegionDecoder* regionDecoder, const DTRect* rect, int32_t scaleFactor,
                          DTBitmap* bitmap);                                  /* required */
  /* The result with which the last preparation ended (18: truncated, usable). */
  DRESULT (*getDecodeResult)(DTRegionDecoder* regionDecoder);
  int32_t (*canDecodeColorModeDirect)(DTRegionDecoder* regionDecoder, int32_t colorMode); /* required */
} DTRegionDecoderOps;

typedef struct DTSeqDecoderOps {
  void (*destroy)(DTSeqDecoder* seqDecoder);                                  /* required */
  DRESULT (*decode)(DTSeqDecoder* seqDecoder, QvbScanProc* scanProcessor,
                    DTIterator** iteratorOut);                                /* required */
  DRESULT (*prepare)(DTSeqDecoder* seqDecoder);
} DTSeqDecoderOps;

/* ---------------------------------------------------------------------
 * Object heads. The private data follows the head in the same block. */

/* One scanline processor made by dtdecoder_getSeqDec; the decoder keeps every
 * one until it is destroyed, since a sequential decoder it handed out may
 * still write through it. */
typedef struct DTDecoderScanProcLink {
  QvbScanProc* processor;
  struct DTDecoderScanProcLink* next;
} DTDecoderScanProcLink;

struct DTDecoder {
  DTDecoderOps ops;
  void* context;
  DTDecoderScanProcLink* scanProcessors; /* owned, newest first */
};

struct DTDecoderFactory {
  DTDecoderFactoryOps ops;
  void* context;
};

struct DTRegionDecoder {
  DTRegionDecoderOps ops;
  void* context;
  int32_t width;  /* the full-size picture */
  int32_t height;
};

struct DTSeqDecoder {
  DTSeqDecoderOps ops;
  void* context;
  QvbScanProc* scanProcessor; /* not owned */
};

typedef void (*DTObjectSlot)(void);
#define DT_SIXSLOT_CONTEXT_OFFSET (6 * sizeof(DTObjectSlot))
#define DT_THREESLOT_CONTEXT_OFFSET (3 * sizeof(DTObjectSlot))

/* ---------------------------------------------------------------------
 * Interface records handed out by interfaceContext. They live inside the
 * decoder's private data and stay valid until the decoder is destroyed. */

/* An empty slot means the property is not available. Every slot gets the
 * record's context as its first argument. */
typedef struct DTImageProperty {
  DRESULT (*getStandardProperties)(void* context, DTStandardProperties* standardOut);
  int32_t (*hasPalette)(void* context);
  /* A copy of the palette owned by the caller; 7 when there is none. */
  DRESULT (*getPalette)(void* context, DTBuffer** bufferOut);
  /* The record's buffers become the caller's: dtjpegimageproperties_deinit. */
  DRESULT (*getJpegProperties)(void* context, DTJpegImageProperties* jpegPropertiesOut);
  DRESULT (*getAnimationProperties)(void* context, uint32_t* totalTimeOut, uint32_t* frameCountOut);
  void* context;
} DTImageProperty;

typedef struct DTDecoderSettingsPrefetch {
  DRESULT (*enable)(void* context, int32_t flag);
  void* context;
} DTDecoderSettingsPrefetch;

/* Interface identifiers: each points at a text equal to its own name.
 * Compare them with dtinterfaceid_equals, never by address. */
QV_API_DATA const char* const DTIMAGEPROPERTY_IID;
QV_API_DATA const char* const DTDECODERSETTINGS_PREFETCH_IID;
QV_API_DATA const char* const LOJPEG_HEADER_IID;
QV_API_DATA const char* const LOJPEG_DECODER_IID;
QV_API_DATA const char* const LOJPEG_ENCODER_IID;
QV_API_DATA const char* const DTSESSIONSOURCELOJPEG_IID;
QV_API_DATA const char* const GIF_DECODER_IID;
QV_API_DATA const char* const GIF_QVBDECODER_IID;
QV_API_DATA const char* const BMP_DECODER_IID;
QV_API_DATA const char* const WBMP_DECODER_IID;
QV_API_DATA const char* const TIFF_DECODER_IID;
QV_API_DATA const char* const PNG_DECODER_IID;

/* 1 when both texts are equal, else 0 (also 0 when either is null). */
QV_API int32_t dtinterfaceid_equals(const char* a, const char* b);

/* ---------------------------------------------------------------------
 * Decoder. */

/* 3 null table or out; 19 destroy, parseHeader or getImageSize empty (out
 * untouched); else *out = null, then 6 or -255 with the object in *out. */
QV_API DRESULT dtdecoder_create(const DTDecoderOps* table, uint32_t privateSize, DTDecoder** decoderOut);
/* Null accepted: destroys the scanline processors, calls destroy, frees. */
QV_API void dtdecoder_destroy(DTDecoder* decoder);
/* By the iterator rule (below); iteratorOut may be null. */
QV_API DRESULT dtdecoder_parseHeader(DTDecoder* decoder, DTIterator** iteratorOut, void* argument);
/* A sequential decoder writing into the image through a scanline processor
 * that the decoder keeps until it is destroyed. 3 any null; 4 no slot. */
QV_API DRESULT dtdecoder_getSeqDec(DTDecoder* decoder, DTImage* image, DTSeqDecoder** seqDecoderOut);
QV_API DRESULT dtdecoder_getSeqDecWithScanProc(DTDecoder* decoder, QvbScanProc* scanProcessor,
                                               DTSeqDecoder** seqDecoderOut);
QV_API DRESULT dtdecoder_getRegionDec(DTDecoder* decoder, DTRegionDecoder** regionDecoderOut);
/* 3 null decoder, identifier or out; 4 no slot. Decoders answer 3 for an
 * identifier they do not know and 8 before their header is parsed. */
QV_API DRESULT dtdecoder_interfaceContext(DTDecoder* decoder, const char* interfaceId, void** out);
QV_API DRESULT dtdecoder_getImageSize(DTDecoder* decoder, DTSize* sizeOut);
/* The context of any object with a six-slot table; null for null. */
QV_API void* dtdecoder_context(const void* object);
/* The private size (the table is not consulted). */
QV_API uint32_t dtdecoder_sizeOf(const DTDecoderOps* table, uint32_t privateSize);

/* ---------------------------------------------------------------------
 * Factory. */

/* 3 null table or out; no slot is checked. */
QV_API DRESULT dtdecoderfactory_create(const DTDecoderFactoryOps* table, uint32_t privateSize,
                                       DTDecoderFactory** factoryOut);
QV_API DRESULT dtdecoderfactory_canParse(DTDecoderFactory* factory, DTStream* stream, uint32_t* flagOut);
/* Sets *decoderOut to null before calling the slot. */
QV_API DRESULT dtdecoderfactory_createDecoder(DTDecoderFactory* factory, DTStream* stream,
                                              DTDecoder** decoderOut);
QV_API void dtdecoderfactory_destroy(DTDecoderFactory* factory);
/* The context of any object with a three-slot table; null for null. */
QV_API void* dtdecoderfactory_context(const void* object);

/* ---------------------------------------------------------------------
 * Region decoder. */

/* 3 for a null table or out, or destroy, decodeRegion or
 * canDecodeColorModeDirect empty. */
QV_API DRESULT dtregiondec_create(const DTRegionDecoderOps* table, int32_t width, int32_t height,
                                  uint32_t privateSize, DTRegionDecoder** regionDecoderOut);
QV_API void dtregiondec_destroy(DTRegionDecoder* regionDecoder);
/* 3 null object, 4 no prepare slot; else by the iterator rule. */
QV_API DRESULT dtregiondec_prepare(DTRegionDecoder* regionDecoder, DTIterator** iteratorOut);
/* Checks the arguments (3, target untouched): factor one of 1, 2, 4 .. 128;
 * rectangle at x, y >= 0 with a positive size that fits the bitmap and the
 * picture reduced by the factor (rounded up); the layout of the bitmap's mode
 * (0x4, 0x40, 0x100, 0x1004: stride >= 4w, multiple of 4, address aligned
 * to 4; 0x20: stride >= 2w, even, address even; 0x1118: three planes, Y
 * stride >= w, chroma strides >= (w + 1) / 2; any other mode: 3). A mode the
 * region decoder cannot write itself is decoded into an AYUV4444 temporary
 * and converted (15 for 0x1118, which has no converter). */
QV_API DRESULT dtregiondec_decodeRegion(DTRegionDecoder* regionDecoder, const DTRect* rect,
                                        int32_t scaleFactor, DTBitmap* bitmap);
/* -255 in *resultOut, replaced by the slot's answer when there is a slot. */
QV_API DRESULT dtregiondec_getDecodeResult(DTRegionDecoder* regionDecoder, DRESULT* resultOut);
QV_API DRESULT dtregiondec_getImageSize(DTRegionDecoder* regionDecoder, DTSize* sizeOut);
QV_API void* dtregiondec_context(const DTRegionDecoder* regionDecoder);

/* ---------------------------------------------------------------------
 * Sequential decoder. */

/* 3 for a null table, processor or out, or destroy or decode empty. */
QV_API DRESULT dtseqdec_create(const DTSeqDecoderOps* table, uint32_t privateSize,
                               QvbScanProc* scanProcessor, DTSeqDecoder** seqDecoderOut);
QV_API void dtseqdec_destroy(DTSeqDecoder* seqDecoder);
/* By the iterator rule, over the object's scan processor. */
QV_API DRESULT dtseqdec_decode(DTSeqDecoder* seqDecoder, DTIterator** iteratorOut);
/* 3 null, 4 no slot; a negative answer of the slot becomes -255. */
QV_API DRESULT dtseqdec_prepare(DTSeqDecoder* seqDecoder);
QV_API void* dtseqdec_context(const DTSeqDecoder* seqDecoder);

/* ---------------------------------------------------------------------
 * Image property and prefetch records: 3 for a null record or out-parameter,
 * 4 for an empty slot. */

QV_API DRESULT dtimageproperty_getStandardProperties(const DTImageProperty* property,
                                                     DTStandardProperties* standardOut);
/* 0 for a null record or an empty slot, else the slot's answer. */
QV_API int32_t dtimageproperty_hasPalette(const DTImageProperty* property);
QV_API DRESULT dtimageproperty_getPalette(const DTImageProperty* property, DTBuffer** bufferOut);
QV_API int32_t dtimageproperty_hasJpegProperties(const DTImageProperty* property);
QV_API DRESULT dtimageproperty_getJpegProperties(const DTImageProperty* property, DTJpegImageProperties* out);
QV_API int32_t dtimageproperty_isAnimated(const DTImageProperty* property);
QV_API DRESULT dtimageproperty_getAnimationProperties(const DTImageProperty* property, uint32_t* totalTimeOut,
                                                      uint32_t* frameCountOut);
/* Null accepted: frees both buffer arrays with their buffers, clears them. */
QV_API void dtjpegimageproperties_deinit(DTJpegImageProperties* jpegProperties);
QV_API DRESULT dtdecodersettingsprefetch_enable(const DTDecoderSettingsPrefetch* prefetch, int32_t flag);

/* The iterator rule of dtdecoder_parseHeader, dtseqdec_decode and
 * dtregiondec_prepare: the slot makes an iterator and answers -255, or
 * fails. On failure the iterator (if any) is destroyed and the error
 * returned, *iteratorOut null. With an iteratorOut the caller gets the
 * iterator to step with qvbiterator_iterate and free with
 * qvbiterator_destroy. Without one the wrapper steps it to the end itself
 * and destroys it: the last step's error, or -255. */

QV_END_DECLS

#endif
