/* Progressive JPEG decoding without a whole-picture coefficient buffer.
 *
 * The scan store (jprog_parseImage) reads the file once from the end of SOF2
 * to EOI and keeps every scan's description and its entropy-coded data, back
 * to back in a list of 64 KiB blocks. The row decoder then runs every scan
 * that the output scale needs over one MCU row at a time, each scan with its
 * own bit reader left where it stopped on the previous row, and transforms
 * the finished row into a planar collector. Memory is the compressed data,
 * one MCU row of 32-bit coefficients, a small record per scan and the
 * collector.
 *
 * Limits (refused with 15, not supported): more than JPROG_MAX_SCANS scans,
 * more than JPROG_MAX_DATA_BYTES of entropy-coded data, Huffman decoders of
 * more than JPROG_MAX_HUFFMAN_BYTES in all.
 *
 * On top sits the sequential progressive decoder driven by QvbSeqDecoder:
 * create (parse the header), prepare (build the store and the decoders),
 * decode steps, destroy. */
#ifndef JPROG_H
#define JPROG_H

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct QvbScanline;
struct QvbSeqDecoder;
struct QvbScanProc;

#define JPROG_BLOCK_CAPACITY 65536u
#define JPROG_BLOCK_SLACK 1024u
#define JPROG_CHECKSUM_BYTES 1024u
#define JPROG_MAX_SCANS 300u
#define JPROG_MAX_DATA_BYTES (512u << 20)
#define JPROG_MAX_HUFFMAN_BYTES (16u << 20)

/* One block of the concatenated entropy-coded data. data holds
 * JPROG_BLOCK_CAPACITY bytes of room and JPROG_BLOCK_SLACK of zeros. */
typedef struct JprogDataBlock {
  uint32_t size;  /* capacity while filling, end - start once the walk ended */
  uint8_t* data;
  uint32_t start; /* offset of data[0] in the concatenated data */
  uint32_t end;   /* offset just past the last byte held */
  struct JprogDataBlock* next;
} JprogDataBlock;

/* Huffman decoding table of one DC or AC table (canonical code). */
typedef struct JprogHuffman {
  uint16_t fast[512];   /* next 9 bits -> (length << 8) | symbol; 0 when longer or no code */
  int32_t maxCode[18];  /* largest code of each length, -1 when none; [17] sentinel */
  int32_t valueOffset[17];
  uint8_t symbols[256];
} JprogHuffman;

/* Bit reader of one scan over the block list. Bytes past the scan's data,
 * and the bytes of a restart marker until it is passed, load as zeros;
 * zeroBits counts the zero bits so loaded. */
typedef struct JprogBitReader {
  const JprogDataBlock* block;
  const uint8_t* data;
  uint32_t index;    /* next byte of data */
  uint32_t limit;    /* end of the scan's bytes within this block */
  uint32_t scanEnd;  /* offset just past the scan's data in the concatenated data */
  uint32_t word;
  int32_t count;     /* unread low bits of word */
  uint32_t zeroBits; /* of the unread and read bits, how many were made up */
  uint32_t marker;   /* a restart marker stands at index */
} JprogBitReader;

/* One scan. */
typedef struct JprogScan {
  uint32_t start;                /* offset of the scan's data */
  JprogHuffman* dcDecoders[4];   /* per DC table slot */
  JprogHuffman* acDecoders[4];   /* per AC table slot */
  uint8_t ownsDecoders;          /* bit n: dcDecoders[n] built here; bit 4 + n: acDecoders[n] */
  qvbjpegScanHeader header;      /* tableSet: the tables of DHT segments before this scan (owned) */
  uint8_t componentIndex[4];     /* frame component of each scan component */
  uint32_t eobRun;
  uint16_t restartCounter;
  uint16_t restartInterval;      /* in force for this scan */
  uint32_t starved;              /* the data ran out: the rest of the scan adds nothing */
  uint32_t finished;             /* starved with no restart left to resynchronise: not visited again */
  JprogBitReader reader;
  struct JprogScan* next;
} JprogScan;

struct JprogWalk;

/* The progressive decoder state (embedded in the progressive context). */
typedef struct JprogState {
  JprogScan* firstScan;
  uint8_t blocksPerMcu[4];   /* H x V per frame component */
  int16_t dcPredictors[4];
  int32_t* rows[4];          /* coefficient row buffer of each frame component */
  uint16_t widthBlocks[4];
  uint16_t heightBlocks[4];
  JprogDataBlock* firstBlock;
  struct JprogWalk* parseState; /* null between walks */
  uint32_t checksumCount;
  uint8_t* checksumCopy;
  DTStream* stream;
  uint32_t scanCount;
  uint32_t dataLength;       /* bytes of entropy-coded data stored */
  uint32_t huffmanBytes;     /* held by the decoders of all scans */
  uint64_t blocksVisited;    /* blocks the scans walked since set-up or rewind (the work bound's measure) */
} JprogState;

typedef struct JprogComponent {
  const uint8_t* quant;      /* the header's table (natural order) */
  uint16_t idct8x8[64];
  uint32_t idct4x4[16];
} JprogComponent;

/* The progressive context. The header pointer is the first field, as in the
 * baseline context. */
typedef struct SeqdecJpegProgressiveContext {
  qvbjpegHeader* header;     /* mark 2: owned */
  uint8_t hSampling[4];
  uint8_t vSampling[4];
  uint32_t mcusPerRow;
  uint32_t mcuRows;
  uint32_t mcuWidth;
  uint32_t mcuHeight;
  JprogComponent components[4];
  JprogState state;
  uint32_t rewind;
  DTStream* stream;
  qvbcrt* resume;
  uint32_t prepared;
  uint32_t indexBuilder;     /* set by the index builder */
  uint32_t checksumDone;
  struct QvbScanline* collector;
  uint32_t scale;
  uint32_t currentRow;
  uint32_t checksumWanted;
  /* 1 when the scan store's walk ended before the EOI marker, keeping the
   * scans read (a file cut short or damaged after its first scan): the
   * picture decodes from them, and a caller may warn. */
  uint32_t truncated;
} SeqdecJpegProgressiveContext;

/* ---- scan store ---- */
/* Resumable walk from the end of SOF2 to EOI. stepMode 0: -255 when the
 * store is complete; stepMode 1: -255 after each step, -254 when complete.
 * 1537: call again with the same resume record once the stream has more.
 * A corrupt or truncated part after at least one scan ends the walk with
 * success, keeping the scans before it. */
QV_API DRESULT jprog_parseImage(JprogState* state, SeqdecJpegProgressiveContext* context, qvbcrt* resume,
                                uint32_t stepMode);
/* Adler-32 of the first min(count, held) entropy bytes of the file; 3 (and
 * *outChecksum 1) before the walk has kept them. */
QV_API DRESULT jprog_calculateChecksum(const JprogState* state, uint32_t count, uint32_t* outChecksum);

/* ---- row decoder ---- */
QV_API DRESULT jprog_initialiseDecoder(JprogState* state, uint32_t* outDataLength,
                                       SeqdecJpegProgressiveContext* context);
QV_API DRESULT jprog_reInitialiseDecoder(JprogState* state);
/* Rows in order from 0 after (re)initialisation. scale 1, 2, 4 or 8. */
QV_API DRESULT jprog_decodeMcuRow(JprogState* state, uint32_t row, uint32_t scale,
                                  SeqdecJpegProgressiveContext* context);
/* Transforms the coefficient row into the collector's planes from output
 * row y (of the full-height plane 0) on. */
QV_API DRESULT jprog_doIdct(JprogState* state, SeqdecJpegProgressiveContext* context,
                            struct QvbScanline* collector, uint32_t scale, uint32_t row, uint32_t y);
QV_API void jprog_cleanup(JprogState* state, SeqdecJpegProgressiveContext* context);
QV_API void jprog_removeHuffmanDcPointer(JprogState* state, SeqdecJpegProgressiveContext* context,
                                         const JprogHuffman* decoder, uint32_t slot);
QV_API void jprog_removeHuffmanAcPointer(JprogState* state, SeqdecJpegProgressiveContext* context,
                                         const JprogHuffman* decoder, uint32_t slot);
/* Loads bytes until the reader holds at least n (<= 25) bits. */
QV_API void jprog_fillBitBuffer(JprogBitReader* reader, uint32_t n);

/* ---- sequential progressive decoder ---- */
QV_API DRESULT seqdec_jpeg_progressive_create(DTStream* stream, qvbjpegHeader* header,
                                              SeqdecJpegProgressiveContext** out);
/* Over a progressive header already parsed from the stream (which stands
 * after it): the context takes the header over and frees it; on failure
 * (3, 6) the header stays the caller's. */
QV_API DRESULT seqdec_jpeg_progressive_adopt(DTStream* stream, qvbjpegHeader* header,
                                             SeqdecJpegProgressiveContext** out);
QV_API DRESULT seqdec_jpeg_progressive_prepare(SeqdecJpegProgressiveContext* context, uint32_t* outChecksum);
QV_API DRESULT seqdec_jpeg_progressive_decode(struct QvbSeqDecoder* object, uint32_t* outStatus);
QV_API void seqdec_jpeg_progressive_destroy(SeqdecJpegProgressiveContext* context);
QV_API DRESULT seqdec_jpeg_progressive_getHeader(const struct QvbSeqDecoder* object, qvbjpegHeader** out);
/* The progressive half of qvbseqdec_jpegCreate: creates the object over a
 * progressive context, asks the processor for the scale and makes the
 * collector. */
QV_API DRESULT qvbseqdec_jpegCreateProgressive(struct QvbScanProc* scanProc, SeqdecJpegProgressiveContext* context,
                                               qvbjpegHeader* header, uint32_t creatorValue,
                                               struct QvbSeqDecoder** out);
/* Collector sizing shared by the constructor and the tests: rows per band
 * at a scale (max(16, MCU height / scale)). */
QV_API uint32_t jprog_collectorHeight(const SeqdecJpegProgressiveContext* context, uint32_t scale);

QV_END_DECLS

#endif
