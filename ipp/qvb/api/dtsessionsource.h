/* Session sources: the small polymorphic object through which a session
 * reads its picture. Five kinds (over a decoder, a raw image, a bitmap, a
 * node made by a Construct function, and the random-access JPEG decoder with
 * its stepped index preparation), each a six-slot table followed by its
 * private context in one allocation, with the decoders' object head so that
 * dtdecoder_context finds the context.
 *
 * A session mirrors the source's node tree into graph streams (the source
 * configuration, in duvo_session.h). */
#ifndef QV_DTSESSIONSOURCE_H
#define QV_DTSESSIONSOURCE_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/ipl/engine/iplfilter.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

typedef struct DTSessionSource DTSessionSource;
struct LojpegDecoder;

typedef struct DTSessionSourceOps {
  void (*destroy)(DTSessionSource* source);
  DRESULT (*getFilter)(DTSessionSource* source, IPLFilter** out);
  DRESULT (*getSeqDec)(DTSessionSource* source, QvbScanProc* scanProcessor, DTSeqDecoder** out);
  DRESULT (*getRegionDec)(DTSessionSource* source, DTRegionDecoder** out);
  DRESULT (*setBackgroundBlendingMode)(DTSessionSource* source, int32_t mode);
  DRESULT (*interfaceContext)(DTSessionSource* source, const char* interfaceId, void** out);
} DTSessionSourceOps;

/* The object head: the table copy, then the context pointer (at
 * DT_SIXSLOT_CONTEXT_OFFSET); the context follows, aligned for any type. */
struct DTSessionSource {
  DTSessionSourceOps ops;
  void* context;
};

/* The Kivo hand-over record (twelve words, with real pointers). The lojpeg
 * source takes over `mainIndex`, `previewDecoder`, `previewBuffer` and
 * `previewStream` and frees them. */
typedef struct DTKivoHandover {
  uint32_t mainWidth;                    /* 0, 1 */
  uint32_t mainHeight;
  uint32_t previewWidth;                 /* 2, 3 */
  uint32_t previewHeight;
  uint32_t reserved4;                    /* 4: 0 */
  DTBuffer* mainIndex;                   /* 5: the main compressed index, or null */
  uint32_t usePreview;                   /* 6: 1 use the preview decoder */
  struct LojpegDecoder* previewDecoder;  /* 7: or null */
  uint32_t reserved8;                    /* 8: 1 */
  uint32_t checkWord;                    /* 9: the compressed index's check word */
  DTBuffer* previewBuffer;               /* 10: the rebuilt preview JPEG */
  DTStream* previewStream;               /* 11: the buffer stream over it */
} DTKivoHandover;

/* The lojpeg source's own states (apart from the decoder's). */
#define DTSESSIONSOURCELOJPEG_FAILED 0
#define DTSESSIONSOURCELOJPEG_CREATED 1
#define DTSESSIONSOURCELOJPEG_PREPARING 2
#define DTSESSIONSOURCELOJPEG_PREPARED 3

/* The MCU cache size (KiB) a lojpeg source starts with. */
#define DTSESSIONSOURCELOJPEG_DEFAULT_CACHE 2000u

typedef struct DTSessionSourceLojpeg DTSessionSourceLojpeg;

/* Wrappers. */
QV_API DRESULT dtsessionsource_create(const DTSessionSourceOps* table, uint32_t contextSize,
                                      DTSessionSource** out);
QV_API void dtsessionsource_destroy(DTSessionSource* source);
QV_API DRESULT dtsessionsource_getFilter(DTSessionSource* source, IPLFilter** out);
QV_API DRESULT dtsessionsource_getSeqDec(DTSessionSource* source, QvbScanProc* scanProcessor,
                                         DTSeqDecoder** out);
QV_API DRESULT dtsessionsource_getRegionDec(DTSessionSource* source, DTRegionDecoder** out);
QV_API DRESULT dtsessionsource_setBackgroundBlendingMode(DTSessionSource* source, int32_t mode);
QV_API DRESULT dtsessionsource_interfaceContext(DTSessionSource* source, const char* interfaceId,
                                                void** out);

/* Constructors. */
QV_API DRESULT dtsessionsourcedecoder_create(DTDecoder* decoder, DTSessionSource** out);
QV_API DRESULT dtsessionsourceimage_create(const DTImage* image, DTSessionSource** out);
QV_API DRESULT dtsessionsourcebitmap_create(DTBitmap* bitmap, DTSessionSource** out);
QV_API DRESULT dtsessionsourcefilter_create(IplConstructFn construct, const void* params,
                                            DTSessionSource** out);
QV_API DRESULT dtsessionsourcelojpeg_create(DTStream* stream, DTSessionSource** out);

/* Operations on a lojpeg source's context (DTSESSIONSOURCELOJPEG_IID). */
QV_API DRESULT dtsessionsourcelojpeg_getMainDecoder(DTSessionSourceLojpeg* context,
                                                    struct LojpegDecoder** out);
QV_API DTKivoHandover* dtsessionsourcelojpeg_getInternalKivoHandle(DTSessionSourceLojpeg* context);
QV_API DRESULT dtsessionsourcelojpeg_setBrevixIndex(DTSessionSourceLojpeg* context, DTStream* index);
QV_API DRESULT dtsessionsourcelojpeg_setCacheSize(DTSessionSourceLojpeg* context, uint32_t size);
QV_API DRESULT dtsessionsourcelojpeg_setUseThumbnail(DTSessionSourceLojpeg* context, int32_t use);
/* Frees what an earlier hand-over left, then takes over the record's objects. */
QV_API DRESULT dtsessionsourcelojpeg_setInternalKivoObject(DTSessionSourceLojpeg* context,
                                                           const DTKivoHandover* kivo);
QV_API int32_t dtsessionsourcelojpeg_isPrepared(DTSessionSourceLojpeg* context);
QV_API DRESULT dtsessionsourcelojpeg_startPreparing(DTSessionSourceLojpeg* context);
QV_API DRESULT dtsessionsourcelojpeg_iteratePrepare(DTSessionSourceLojpeg* context);
/* The state (DTSESSIONSOURCELOJPEG_*); -1 for null. */
QV_API int32_t dtsessionsourcelojpeg_getState(DTSessionSourceLojpeg* context);
/* The node's parameter block as last passed to it (read-only). */
QV_API const void* dtsessionsourcelojpeg_getNodeParams(DTSessionSourceLojpeg* context);

QV_END_DECLS

#endif
