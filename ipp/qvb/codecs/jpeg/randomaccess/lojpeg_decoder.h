/* LojpegDecoder: the random-access decoder over one JPEG stream.
 *
 * The record begins with the codec's baseline decoder context
 * (SeqdecJpegContext, embedded as the first member), so the codec's MCU and
 * data-unit decoders take the decoder itself; the random-access fields
 * follow, every one of them present from creation (zero until the stage
 * that fills it: preparation and the index, region decoding, the
 * progressive transcode, the stored indexes).
 *
 * Ownership: the decoder never owns its stream (destroy the decoder before
 * the stream; destruction never touches the stream). It owns its header
 * only when it parsed the header itself (ownsHeader); own headers carry 1
 * in their first word, but a caller's header is never freed whatever that
 * word holds. Everything else listed as owned below is freed by
 * lojpeg_destroyDecoder, including the resources of unfinished resumable
 * work, which live in the decoder's registry.
 *
 * States: 0 new, 1 header parsed or adopted, 2 index tables allocated,
 * 3 preparing, 4 or more prepared, -1 preparation abandoned. */
#ifndef LOJPEG_DECODER_H
#define LOJPEG_DECODER_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_cache.h"
#include "qvb/ipl/pixconv/pixconv_mcu.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

struct DTBitmap;
struct LojpegDecoder;

#define LOJPEG_STATE_ABANDONED (-1)
#define LOJPEG_STATE_NEW 0
#define LOJPEG_STATE_HEADER 1
#define LOJPEG_STATE_ALLOCATED 2
#define LOJPEG_STATE_PREPARING 3
#define LOJPEG_STATE_PREPARED 4

/* Marks a header the decoder made itself (its first word). */
#define LOJPEG_OWN_HEADER_MARK 1u

#define LOJPEG_DEFAULT_COLOR_MODE 64u       /* AYUV4444 */
#define LOJPEG_DEFAULT_SUBSAMPLING_MODE 1u  /* 4:2:0 chroma at its own resolution */
#define LOJPEG_MAX_DECODE_MODE 2u
#define LOJPEG_SEGMENT_CAPACITY_STEP 64u
#define LOJPEG_SEGMENT_SLOTS 4u
#define LOJPEG_LAYOUT_COMPONENTS 3u

/* Region function: decodes a rectangle (pixels of the picture at the scale)
 * into the destination. */
typedef DRESULT (*LojpegRegionFunction)(struct LojpegDecoder* decoder, const DTRect* rectangle, uint32_t scale,
                                        struct DTBitmap* destination);
/* Planar block writer: copies the common part of one block into planar YUV
 * 4:2:2 (Y, U, V sources, block left and top, source row length, x, y,
 * width, height, destination plane offsets {Y, U, V}, destination). */
typedef void (*LojpegPlanarBlockWriter)(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t blockLeft,
                                        uint32_t blockTop, uint32_t rowLength, uint32_t x, uint32_t yPos,
                                        uint32_t width, uint32_t height, const uint32_t offsets[3],
                                        struct DTBitmap* destination);

/* Where the samples of components 0 to 2 lie in a block buffer: sample
 * (px, py) of component k is at offset + ((py >> vShift) << rowLog2) +
 * (px >> hShift). Filled for present components only (count says how many). */
typedef struct LojpegMcuLayout {
  uint32_t offset;
  uint32_t rowLog2;
  uint32_t hShift;
  uint32_t vShift;
} LojpegMcuLayout;

/* One segment of the entropy-coded data (at most 8,192 bytes). */
typedef struct LojpegSegment {
  uint8_t* data;        /* with prefetch: owned copy of the bytes and zeros behind; else null */
  uint32_t bitAdjust;   /* added to every per-MCU offset of the segment */
  uint32_t firstMcu;
  uint32_t lastMcu;
  uint32_t position;    /* stream byte position of the first byte */
  uint32_t length;      /* bytes */
} LojpegSegment;

/* One slot of the loaded-segment cache (used without prefetch). */
typedef struct LojpegSegmentSlot {
  uint8_t* buffer;          /* inside the cache's data block */
  LojpegSegment* segment;   /* the segment loaded there, or null */
} LojpegSegmentSlot;

/* The decoder record. Items of the random-access part in order. */
typedef struct LojpegDecoder {
  SeqdecJpegContext base;  /* header, Huffman decoders, MCU geometry, component records; base.registry unused */

  uint32_t decodeMode;          /* 0..2: coefficients decoded per data unit */
  uint32_t subsamplingMode;     /* 1 default; 0 best (4:2:0 chroma at luma resolution) */
  SeqdecJpegProgressiveContext progressive; /* the transcode's progressive state (zero for baseline) */
  uint32_t transcodePending;    /* progressive and not yet transcoded */
  DTStream* transcodeStream;    /* not owned */
  qvbcrt* registry;             /* owned: resume state and resources of unfinished work */
  int32_t state;
  uint32_t mcuCount;            /* set when the index tables are allocated */
  uint32_t dataUnitCount;
  PixconvMcuFunc mcuConverter;
  LojpegRegionFunction regionFunction;       /* null until region decoding chooses one */
  LojpegPlanarBlockWriter planarBlockWriter; /* null until planar output is asked for */
  uint32_t outputColorMode;     /* the mode the converter and region function were chosen for */
  SeqdecJpegComponent** dataUnitComponents;  /* owned: the component record of each data unit of an MCU */
  uint32_t layoutComponents;    /* components described by layout (1 or 3) */
  LojpegMcuLayout layout[LOJPEG_LAYOUT_COMPONENTS];
  uint16_t* placements[4];      /* owned: data-unit placements at scales 1, 2, 4, 8 */

  /* Index tables (owned). */
  uint16_t* mcuOffsets;         /* per MCU: bit offset within its segment */
  int16_t* dcValues;            /* per data unit (+1 spare): DC predictor after the unit */
  uint8_t* lengths;             /* per data unit: coded bits, 0 when above 255 */
  uint32_t bitPosition;         /* running raw bit position of the scan */
  uint32_t coveredDataUnits;
  LojpegSegment* segments;
  uint32_t segmentCount;
  uint32_t segmentCapacity;     /* 64 at creation */
  LojpegSegment* currentSegment; /* with prefetch: the segment last sought into */
  uint8_t* segmentCacheData;    /* owned: the loaded-segment cache's one block */
  LojpegSegmentSlot segmentSlots[LOJPEG_SEGMENT_SLOTS]; /* most recently used first */

  uint32_t imageDataPosition;   /* stream position at creation (where the file starts) */

  /* Compressed index handed over for the next preparation (not owned). */
  uint32_t compressedIndexPresent;
  const uint8_t* compressedIndex;
  uint32_t compressedIndexSize;
  uint32_t compressedIndexCheck;

  uint32_t prefetch;            /* keep each segment's bytes in memory while indexing */
  DTStream* stream;             /* not owned */
  uint8_t* scratchPixels;       /* owned: one MCU at 4 bytes per pixel (coefficient scratch: base.coefficients) */
  LojpegCache* cache;           /* owned */

  uint32_t ownsHeader;          /* the decoder parsed base.header and frees it */
  uint32_t cacheLayoutGroup;    /* 1 when cached blocks may be in the best-subsampling layout */
  DRESULT transcodeFailure;     /* 0, or the code a failed transcode keeps answering */
} LojpegDecoder;

#ifdef __cplusplus
static_assert(offsetof(LojpegDecoder, base) == 0, "the codec's context leads the decoder");
#endif

/* Creation over a stream at the start of a JPEG file, with a parsed header
 * or null (parsed here). -255 and the decoder in *out; on failure *out is
 * null and the code is returned: 6, the stream's or the parser's code, 15
 * (more than 3 components, or an MCU the codec refuses), 16. */
QV_API DRESULT lojpeg_createDecoder(DTStream* stream, qvbjpegHeader* header, uint32_t prefetch,
                                    LojpegDecoder** out);
/* Null is accepted. Never touches the stream. */
QV_API void lojpeg_destroyDecoder(LojpegDecoder* decoder);

QV_API DRESULT lojpeg_getDecoderHeader(const LojpegDecoder* decoder, qvbjpegHeader** out);
/* Modes above 2 are kept as 2. A change drops the cached blocks. */
QV_API void lojpeg_setDecodeMode(LojpegDecoder* decoder, uint32_t mode);
/* Taken in states 0 to 2 only. */
QV_API void lojpeg_setPrefetchFlag(LojpegDecoder* decoder, uint32_t flag);
QV_API uint8_t lojpeg_getDecoderMcuWidth(const LojpegDecoder* decoder);
QV_API uint8_t lojpeg_getDecoderMcuHeight(const LojpegDecoder* decoder);
/* Data units per MCU x 64. 0 for a progressive picture until it is
 * transcoded: callers that divide by it must test it. */
QV_API uint16_t lojpeg_getDecoderMcuSize(const LojpegDecoder* decoder);
QV_API uint16_t lojpeg_getNumberOfComments(const LojpegDecoder* decoder);
/* Null and 0 for an index not below the count. */
QV_API const uint8_t* lojpeg_getComment(const LojpegDecoder* decoder, uint32_t index);
QV_API uint16_t lojpeg_getCommentLength(const LojpegDecoder* decoder, uint32_t index);
/* The header's position of the entropy-coded data. */
QV_API DRESULT lojpeg_getImageDataPosition(const LojpegDecoder* decoder, uint32_t* out);
/* Ignored when the size or the data is 0. */
QV_API void lojpeg_setCompressedIndex(LojpegDecoder* decoder, const DTBuffer* index, uint32_t checkWord);
/* The out-parameter comes first. */
QV_API DRESULT lojpeg_getDecoderColormode(uint32_t* out, const LojpegDecoder* decoder);
/* Sizes the MCU cache (0 entries count as 1). Keeps the cache when count,
 * scale and block size are unchanged. 6 leaves the decoder without a cache;
 * 5 while the picture has no MCU geometry (progressive, not transcoded). */
QV_API DRESULT lojpeg_setCacheSize(LojpegDecoder* decoder, uint16_t count, uint32_t scale);
/* pixels / (MCU width x MCU height) entries, at most 65,535. 5 for a zero
 * MCU area. */
QV_API DRESULT lojpeg_setCacheSizeInPixels(LojpegDecoder* decoder, uint32_t pixels, uint32_t scale);
/* 3 above 1; a change re-sizes an existing cache for the new block size. */
QV_API DRESULT lojpeg_setSubsamplingMode(LojpegDecoder* decoder, uint32_t mode);
QV_API qvbbool lojpeg_isDecoderPrepared(const LojpegDecoder* decoder);

QV_END_DECLS

#endif
