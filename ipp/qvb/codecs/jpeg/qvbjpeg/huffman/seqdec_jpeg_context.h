/* The context of one baseline sequential JPEG decode: MCU geometry, one
 * decoding record per component, the bit reader, the MCU decoder of the
 * scale, the block placement pointers, restart and index-building state and
 * the settings block.
 *
 * This record is also the base of the random-access decoder: that decoder
 * embeds a SeqdecJpegContext as its first member, so the MCU decoders and
 * the data-unit decoders take either. Fields are typed (pointers are
 * pointers); what must stay shared is checked with static_asserts below and
 * by the embedding side. The record is created zeroed by its owner; the DC
 * predictors start at, and are reset at every restart to,
 * SEQDEC_DC_PREDICTOR_START (128 * 8 level shift + 4 rounding). */
#ifndef SEQDEC_JPEG_CONTEXT_H
#define SEQDEC_JPEG_CONTEXT_H

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

#define SEQDEC_DC_PREDICTOR_START 1028
#define SEQDEC_MAX_COMPONENTS 4
#define SEQDEC_MAX_BLOCKS 16
/* MCUs of one bounded step of a sequential decode behind an iterator: a
 * quarter of a megapixel at 4:2:0, a couple of milliseconds, so a caller
 * stepping a full-size decode can stop or cancel between display frames. */
#define SEQDEC_MCUS_PER_ITERATOR_STEP 1024u

struct SeqdecJpegContext;
struct DTBitmap;
struct QvbScanline;
struct LojpegIndexCompressor;

/* MCU decoder: (context, plane description of the collector, blocks per
 * MCU, collector) -> 1 decoded, 0 past the data. */
typedef int32_t (*SeqdecMcuFunction)(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                     uint32_t blocksPerMcu, struct QvbScanline* collector);

typedef struct SeqdecJpegComponent {
  QvbJpegDataUnitRecord unit; /* bit reader in use, DC decoder, AC decoder */
  uint8_t quant[64];          /* natural order */
  uint16_t idct8x8[64];       /* premultiplied 8x8 factors */
  uint32_t idct4x4[16];       /* premultiplied 4x4 factors */
  uint32_t rowLength;         /* H * 8 */
  uint16_t dcReciprocal;      /* 65536 / q[0], 65535 when q[0] is 1 */
  uint32_t blocks;            /* H * V */
  int32_t dcPredictor;
} SeqdecJpegComponent;

/* Index buffer descriptor: size, data, and the data address repeated for a
 * caller's buffer. */
typedef struct SeqdecIndexBuffer {
  uint32_t size;
  uint8_t* data;
  uint8_t* callerData;
} SeqdecIndexBuffer;

/* The index settings of a decode (qvbseqdec_getJpegSettings hands out the
 * context's copy): what the whole-image decode of the Kivo object asks for
 * and the results it leaves. One named record, pointers typed: it is never
 * serialised. A compressed index wanted turns length recording on (into a
 * table of the decoder's own; a caller's table is taken as complete and
 * never recorded into); the checksum alone does not. */
typedef struct SeqdecJpegSettings {
  uint32_t checksumWanted;            /* Adler-32 of the first 1,024 entropy bytes */
  uint32_t compressThreshold;
  uint32_t compressIndex;             /* a compressed index wanted */
  uint32_t checkWord;                 /* result: the compressed index's check word */
  uint32_t callerBufferSize;          /* a caller's complete length table, or 0 and null */
  uint8_t* callerBuffer;
  uint32_t compressedIndexSize;       /* result */
  uint8_t* compressedIndexData;       /* result: the caller's once set (oslmem_free) */
  const SeqdecMcuFunction* mcuTable;  /* null, or a table of four MCU decoders */
  uint32_t recordLengths;             /* set up by the decoder: lengths recorded into its own table */
  uint32_t checksum;                  /* result: the Adler-32 (1 until taken) */
} SeqdecJpegSettings;

typedef struct SeqdecJpegContext {
  qvbjpegHeader* header;                /* mark 2: owned by the context */
  HuffmanDecoder* dcDecoders[SEQDEC_MAX_COMPONENTS]; /* per component */
  HuffmanDecoder* acDecoders[4];        /* per AC table slot */
  uint8_t blockList[SEQDEC_MAX_BLOCKS]; /* component of each block of an MCU */
  uint32_t mcusPerRow;
  uint32_t mcuRows;
  uint32_t mcuWidth;                    /* Hmax * 8 */
  uint32_t mcuHeight;                   /* Vmax * 8 */
  uint32_t blocksPerMcu;
  uint8_t hSampling[SEQDEC_MAX_COMPONENTS];
  uint8_t vSampling[SEQDEC_MAX_COMPONENTS];
  SeqdecJpegComponent components[SEQDEC_MAX_COMPONENTS];
  inputStream reader;
  uint32_t stuffing;
  DTStream* stream;
  uint32_t startBitOffset;
  uint32_t mcusPerRowCopy;
  uint32_t mcuRowsPerGroup;
  uint32_t restartInterval;
  uint32_t mcusSinceRestart;
  uint32_t hAdvance[SEQDEC_MAX_COMPONENTS];    /* collector samples per MCU */
  uint8_t* blockDest[SEQDEC_MAX_BLOCKS];       /* current destination */
  uint8_t* blockRowStart[SEQDEC_MAX_BLOCKS];   /* start of the current MCU row */
  uint8_t* blockTop[SEQDEC_MAX_BLOCKS];        /* top of the collector */
  intptr_t blockRowAdvance[SEQDEC_MAX_BLOCKS]; /* bytes from one MCU row to the next */
  SeqdecMcuFunction mcuFunction;
  uint32_t scale;                        /* 1, 2, 4 or 8 */
  struct QvbScanline* collector;
  struct LojpegIndexCompressor* indexCompressor;
  uint32_t ownIndexBuffer;
  SeqdecIndexBuffer indexBuffer;
  SeqdecJpegSettings settings;
  uint32_t mcusToDecode;
  uint32_t indexMcuCounters[2];
  qvbcrt* registry;

  /* Working state of the MCU decoders (shared with the random-access
   * decoder, which drives the same decoders). */
  uint32_t decodeMode;          /* half scale: 1 -> 19 positions, 2 -> 10, else 25 */
  uint32_t recordLengths;       /* index recording on */
  uint8_t* lengthWrite;         /* next 16-bit length (low byte first) */
  uint32_t previousBitOffset;   /* end of the previous data unit */
  uint32_t unitStartBit;        /* indexed decoding: start of the current unit */
  const uint8_t* lengthRead;    /* indexed decoding: next stored length */
  /* Checksum of the first entropy bytes while they pass through the
   * reader (settings.checksumWanted): bytes taken so far, Adler-32 state. */
  uint32_t checksumBytes;
  uint32_t checksumBudget;
  /* MCUs a decode step may do before it returns with status "again" (the
   * state stays in the step's resume record); 0: the step runs to the end
   * or until the stream has no more data. */
  uint32_t mcusPerStep;
  uint32_t mcusThisStep;
  int32_t coefficients[64] __attribute__((aligned(16))); /* scratch block */
} SeqdecJpegContext;

#ifdef __cplusplus
static_assert(offsetof(SeqdecJpegComponent, unit) == 0, "the data-unit record leads the component record");
static_assert(offsetof(QvbJpegDataUnitRecord, reader) == 0 &&
                  offsetof(QvbJpegDataUnitRecord, dc) == sizeof(void*) &&
                  offsetof(QvbJpegDataUnitRecord, ac) == 2 * sizeof(void*),
              "data-unit record: reader, DC decoder, AC decoder");
static_assert(sizeof(((SeqdecJpegSettings*)nullptr)->callerBuffer) == sizeof(void*) &&
                  sizeof(((SeqdecJpegSettings*)nullptr)->compressedIndexData) == sizeof(void*),
              "the settings hold real pointers, never 32-bit words");
#endif

QV_END_DECLS

#endif
