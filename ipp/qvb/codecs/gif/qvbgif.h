/* GIF codec: reads GIF87a and GIF89a files for the GIF adapter.
 *
 * Creation walks the whole file once: header, logical screen, global colour
 * table, and for every image descriptor a frame record (rectangle, flags,
 * local table, graphic control, stream position of its data); the
 * compressed data is skipped, never kept. A frame is decoded later, on
 * demand, by seeking back to its data and running the LZW decoder into the
 * caller's buffer: one colour index per pixel, or one index in the first
 * byte of each 4-byte pixel when the compose flag is set.
 *
 * Creation, the frame start and the LZW decoding are resumable: they take a
 * qvbcrt record as their resume context, answer the stream's 1537 when it has
 * no data yet, and continue at the same point when called again. */
#ifndef QVBGIF_H
#define QVBGIF_H

#include "qvb/base/qvbcrt.h"
#include "qvb/base/util_stack.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

struct DTStream;

/* Colour modes of the decoder's output. */
#define QVBGIF_MODE_PALETTE8 0x1001u /* one index per pixel */
#define QVBGIF_MODE_ARGB8888 0x4u    /* the index in the first byte of 4 */

/* Frames kept at most; a file with more ends its walk there, as a file that
 * ends early does. */
#define QVBGIF_MAX_FRAMES 65535u
#define QVBGIF_LZW_CODES 4096u

typedef struct QvbGifHeader {
  uint32_t version; /* 1 GIF87a, 2 GIF89a */
  uint32_t width;   /* logical screen, fitted to the frames during the walk */
  uint32_t height;
  uint8_t colorResolution;
  uint8_t bitsPerPixel; /* global table bits, 1 to 8 */
  uint8_t aspectRatio;
  uint8_t backgroundIndex;
  uint16_t globalEntries;     /* 2^bits */
  uint32_t globalTableLength; /* entries x 3 with a global table, else 0 */
  uint32_t sortFlag;          /* packed byte & 0x08 */
  uint32_t globalTableFlag;   /* packed byte & 0x80 */
  uint8_t globalTable[768];   /* zero where the file gives none */
} QvbGifHeader;

typedef struct QvbGifControl {
  uint8_t transparentIndex;
  uint8_t userInput;         /* packed byte & 2 */
  uint16_t delay;            /* hundredths of a second */
  uint32_t transparencyFlag; /* packed byte & 1 */
  uint32_t disposal;         /* (packed byte >> 2) & 7 */
} QvbGifControl;

typedef struct QvbGifFrame {
  uint32_t left, top, width, height; /* fitted to the logical screen */
  uint32_t localTableLength;         /* entries x 3 */
  uint32_t interlaced;               /* packed byte & 0x40 */
  uint32_t sortFlag;                 /* packed byte & 0x20 */
  uint16_t localEntries;             /* 2^bits */
  uint8_t localBits;
  uint8_t* localTable;     /* 768 bytes, owned; null without a local table */
  QvbGifControl* control;  /* owned; null without a graphic control */
  uint32_t dataPosition;   /* stream position of the LZW minimum code size */
} QvbGifFrame;

/* One string of the LZW table: its last byte, the code of the string
 * without it (0xFFFF: none) and its length. */
typedef struct QvbGifLzwEntry {
  uint8_t suffix;
  uint16_t prefix;
  uint16_t length;
} QvbGifLzwEntry;

typedef struct QvbGifLzw {
  QvbGifLzwEntry table[QVBGIF_LZW_CODES];
  uint32_t tableSize; /* 4,096 */
  uint32_t clearCode;
  uint32_t endCode;
  uint32_t firstFree;
  uint8_t minCodeSize;
  uint8_t pixelMask; /* 2^bits - 1 for the frame's colour table */
} QvbGifLzw;

typedef struct QvbGifDecoder {
  QvbGifHeader* header; /* owned */
  util_stack* frames;   /* QvbGifFrame records in file order, owned */
  QvbGifLzw* lzw;       /* owned */
  uint32_t compose;     /* the output uses 4-byte pixels */
  struct DTStream* stream; /* not owned */
  /* LZW input: the sub-block being read and the bit buffer (the stream is
   * locked only inside a call). */
  uint32_t blockLeft;  /* bytes left in the current data sub-block */
  uint32_t bitBuffer;  /* codes are taken from the low end */
  uint32_t bitCount;
  /* LZW decoding state of the frame being decoded. */
  uint32_t codeWidth;
  uint32_t codeLimit;
  uint32_t nextCode;
  uint32_t previous;  /* the previous code; clearCode after a clear */
  uint32_t firstChar; /* first byte of the string written last */
  uint32_t total;     /* pixels the caller asked for at the first call */
  uint32_t frameIndex;
  uint32_t decodeReady; /* qvbgif_startLzwDecoding succeeded */
  /* Walk state of the creation. */
  QvbGifControl* pending; /* graphic control waiting for its frame */
  QvbGifFrame* current;   /* frame whose descriptor is being read */
  uint32_t anyLocalOrTransparent; /* a frame with a local table or transparency */
  uint8_t unit[12];               /* the fixed-size field group being read */
} QvbGifDecoder;

/* Sets *flagOut when the stream starts with "GIF" (nothing consumed). */
QV_API DRESULT qvbgif_checkIfGif(struct DTStream* stream, uint32_t* flagOut);
/* Walks the file: -255 with the record; 15 bad signature, 9 no frame,
 * 6, 1537 (call again), or a stream error. */
QV_API DRESULT qvbgif_createDecoder(qvbcrt* registry, struct DTStream* stream, QvbGifDecoder** decoderOut);
/* Null is accepted. */
QV_API void qvbgif_destroyDecoder(QvbGifDecoder* decoder);
QV_API void qvbgif_destroyImage(QvbGifFrame* frame);

/* Seeks to the frame's data and reads its minimum code size: -255; 9 for a
 * size above 11 (lzwDecode then zero-fills with 9); 1538 when the data lies
 * behind a stream that cannot seek; 3; 1537; a stream error. */
QV_API DRESULT qvbgif_startLzwDecoding(qvbcrt* registry, QvbGifDecoder* decoder, uint32_t frameIndex);
/* Writes at most *remainingInOut pixels at out (one byte each, or the first
 * byte of each 4 with the compose flag), decreasing the count as it goes.
 * -255 at the end code, or at the data's end with every pixel written; 18
 * at the data's end with pixels left; 9 bad code or code size; 16 a string
 * with no pixel left; 1539 the file ends; 1537 call again with the same
 * out and count. Pixels not written are zero after any end but 1537. */
QV_API DRESULT qvbgif_lzwDecode(qvbcrt* registry, QvbGifDecoder* decoder, uint8_t* out, uint32_t* remainingInOut);
/* Reorders the frame's rows (width x pixel step bytes each) from the order
 * of the four interlace passes to display order, in place: -255, 6, 3. */
QV_API DRESULT qvbgif_deinterlaceImage(QvbGifDecoder* decoder, uint32_t frameIndex, uint8_t* pixels);

QV_API uint32_t qvbgif_getNumberOfFrames(const QvbGifDecoder* decoder);
/* -255 for an index below the frame count (the delay written only with a
 * graphic control), 3 otherwise. */
QV_API DRESULT qvbgif_getImageDelayTime(const QvbGifDecoder* decoder, uint32_t index, uint32_t* delayOut);
/* The sum of the frames' delays (0 for a frame without graphic control);
 * 7 without frames. */
QV_API DRESULT qvbgif_getTotalDelayTime(const QvbGifDecoder* decoder, uint32_t* totalOut);

/* Per-frame accessors: 0 (or null, -1) for an index out of range. */
QV_API DRESULT qvbgif_getFrameViewport(const QvbGifDecoder* decoder, uint32_t index, DTRect* out);
QV_API uint32_t qvbgif_getFrameWidth(const QvbGifDecoder* decoder, uint32_t index);
QV_API uint32_t qvbgif_getFrameHeight(const QvbGifDecoder* decoder, uint32_t index);
/* 1 for an interlaced frame, else 0. */
QV_API uint32_t qvbgif_getImageType(const QvbGifDecoder* decoder, uint32_t index);
/* The local table, else the global one (768 bytes). */
QV_API const uint8_t* qvbgif_getColorMap(const QvbGifDecoder* decoder, uint32_t index);
/* The index with a transparency flag, else -1. */
QV_API int32_t qvbgif_getTransparencyIndex(const QvbGifDecoder* decoder, uint32_t index);
/* 0 without graphic control; a method 0 reads as 1. */
QV_API uint32_t qvbgif_getDisposalMethod(const QvbGifDecoder* decoder, uint32_t index);
/* 0x1001 when the frame's table has 2 to 256 entries (a power of two), else 0. */
QV_API uint32_t qvbgif_getColorMode(const QvbGifDecoder* decoder, uint32_t index);
/* 0x4 with the compose flag, else qvbgif_getColorMode. */
QV_API uint32_t qvbgif_getInternalColorMode(const QvbGifDecoder* decoder, uint32_t index);

QV_API uint32_t qvbgif_getGlobalImageWidth(const QvbGifDecoder* decoder);
QV_API uint32_t qvbgif_getGlobalImageHeight(const QvbGifDecoder* decoder);
QV_API DRESULT qvbgif_getGlobalImageViewport(const QvbGifDecoder* decoder, DTRect* out);
QV_API uint32_t qvbgif_getBackgroundColorIndex(const QvbGifDecoder* decoder);
QV_API uint32_t qvbgif_getDecoderBpp(const QvbGifDecoder* decoder);

QV_END_DECLS

#endif
