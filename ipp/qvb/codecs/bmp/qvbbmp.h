/* BMP codec: reads Windows and OS/2 device-independent bitmaps ("BM"
 * files) for the BMP adapter.
 *
 * The file header, the info header (12-, 40- or 108-byte forms) and the
 * colour table or masks are parsed incrementally; the whole picture is then
 * decoded into a DTImage in the file's own pixel layout (palette indices
 * expanded to one byte, rows top to bottom, RLE8 and RLE4 unpacked), from
 * which reduced rectangles are cut in ARGB8888 (mode 0x4) or AYUV4444 (mode
 * 0x40). A 24-bit picture may instead stay in the stream (prefetch off) and
 * be read one reduced rectangle at a time.
 *
 * Creation, the whole-picture decode and the on-demand region are
 * resumable: they take a qvbcrt record as their resume context, answer the
 * stream's 1537 when it has no data yet and continue at the same point when
 * called again. */
#ifndef QVBBMP_H
#define QVBBMP_H

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/qvbcrt.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

struct DTStream;

/* Colour modes of the decoded picture (the codec's own layouts). */
#define QVBBMP_MODE_INDEX1 0x2000 /* 1-bit indices, one byte each */
#define QVBBMP_MODE_INDEX4 0x8000 /* 4-bit indices, one byte each */
#define QVBBMP_MODE_INDEX8 0x1001 /* 8-bit indices */
#define QVBBMP_MODE_RGB555 0x11   /* 16-bit 5-5-5 */
#define QVBBMP_MODE_RGB565 0x20   /* 16-bit 5-6-5 */
#define QVBBMP_MODE_BGR888 0x80   /* 24-bit B, G, R */
#define QVBBMP_MODE_BGRX8888 0x8  /* 32-bit B, G, R, 255 */

/* Pixel kinds of the decoded picture. */
#define QVBBMP_KIND_INDEX 1
#define QVBBMP_KIND_16 2
#define QVBBMP_KIND_24 3
#define QVBBMP_KIND_32 4

/* Output modes of the region cuts. */
#define QVBBMP_OUT_ARGB8888 0x4
#define QVBBMP_OUT_AYUV4444 0x40

/* The largest picture side, in pixels, for every depth and both paths. */
#define QVBBMP_MAX_SIDE 16384

#define QVBBMP_PALETTE_ENTRIES 256

typedef struct QvbBmpDecoder {
  struct DTStream* stream; /* not owned */
  uint32_t prefetch;       /* 1: whole-picture decode; 0 (24-bit only): on demand */

  /* File header. */
  uint32_t fileHeaderPosition;
  uint32_t fileSize;
  uint32_t dataOffset;

  /* Info header. */
  uint32_t headerSize;
  int32_t width;
  int32_t height; /* absolute once verified */
  uint16_t planes;
  uint16_t bitDepth;
  uint32_t compression;
  uint32_t imageSize;
  int32_t xResolution;
  int32_t yResolution;
  uint32_t colorsUsed;
  uint32_t colorsImportant;
  uint32_t masks[4]; /* red, green, blue, alpha */

  /* Derived. */
  uint32_t topDown;     /* 1: rows stored top to bottom */
  int32_t colorMode;    /* QVBBMP_MODE_* */
  uint32_t pixelKind;   /* QVBBMP_KIND_*, set by the decode */
  uint32_t fileRowSize; /* padded bytes per stored row (uncompressed) */
  uint32_t paletteCount;
  uint8_t* rawTable; /* as in the file; owned, null without a table */
  uint32_t rawTableSize;
  uint8_t* argbPalette; /* 256 entries of bytes 255, R, G, B; owned */
  uint8_t* ayuvPalette; /* 256 entries of bytes 255, Y, U, V; owned */
  DTImage* image;       /* the decoded picture; owned */

  /* Resume state of the header parse, the decode and the on-demand cut. */
  uint8_t unit[128];
  uint32_t row;
  uint64_t cursor; /* RLE: byte position in the output area */
  uint32_t line;   /* RLE: row in which the current line began */
  uint32_t rlePhase;
  uint32_t regionSeeked;
} QvbBmpDecoder;

/* *flagOut = 1 when the stream starts with "BM"; the bytes stay unread. */
QV_API DRESULT qvbbmp_checkIfBmp(struct DTStream* stream, uint32_t* flagOut);
/* Resumable: parses and checks the headers and the colour table. -255 with
 * the record in *decoderOut; 1537; 6, 15, 16, 18 or a stream code. */
QV_API DRESULT qvbbmp_createDecoder(qvbcrt* registry, struct DTStream* stream, QvbBmpDecoder** decoderOut);
/* Resumable steps of the creation, usable alone over a record. */
QV_API DRESULT qvbbmp_parseBmpFileHeader(qvbcrt* registry, QvbBmpDecoder* decoder);
QV_API DRESULT qvbbmp_parseBitmapHeader(qvbcrt* registry, QvbBmpDecoder* decoder);
QV_API DRESULT qvbbmp_verifyHeaderFields(qvbcrt* registry, QvbBmpDecoder* decoder);
/* Resumable whole-picture decode: -255, 16, 18, 6 or a stream code. */
QV_API DRESULT qvbbmp_decodeImage(qvbcrt* registry, QvbBmpDecoder* decoder);
/* Cuts the reduced rectangle rect (in pixels of the picture reduced by
 * factor) out of the decoded picture in mode 0x4 or 0x40; rows stride bytes
 * apart; only pixels inside the picture are written. Always -255. */
QV_API DRESULT qvbbmp_getRegionScaled(const QvbBmpDecoder* decoder, const DTRect* rect, uint32_t factor,
                                      int32_t mode, uint8_t* pixels, int32_t stride);
/* Resumable on-demand region of a 24-bit picture with prefetch off, rect in
 * reduced coordinates of the rows as stored; ARGB8888 rows 4 x rect width
 * bytes apart, in display order. -255, 18, 1537, 16 or a stream code. */
QV_API DRESULT qvbbmp_decodeRegionScaledClipped(qvbcrt* registry, QvbBmpDecoder* decoder, const DTRect* rect,
                                                uint32_t factor, uint8_t* pixels);

QV_API DRESULT qvbbmp_getImageDimensions(const QvbBmpDecoder* decoder, DTSize* sizeOut);
QV_API DRESULT qvbbmp_getColorMode(const QvbBmpDecoder* decoder, int32_t* out);
QV_API DRESULT qvbbmp_hasColorMap(const QvbBmpDecoder* decoder, uint32_t* out);
/* A new buffer with a copy of the raw colour table; null when there is none. */
QV_API DRESULT qvbbmp_getColorMap(const QvbBmpDecoder* decoder, DTBuffer** bufferOut);
QV_API DRESULT qvbbmp_getFlippedStatus(const QvbBmpDecoder* decoder, uint32_t* out);
QV_API DRESULT qvbbmp_getDecoderBpp(const QvbBmpDecoder* decoder, uint32_t* out);
QV_API DRESULT qvbbmp_getPrefetchFlag(const QvbBmpDecoder* decoder, uint32_t* out);
/* Any depth other than 24 keeps the flag at 1. */
QV_API DRESULT qvbbmp_setPrefetchFlag(QvbBmpDecoder* decoder, uint32_t flag);
/* Null is accepted. */
QV_API void qvbbmp_destroyDecoder(QvbBmpDecoder* decoder);
/* Swaps row i with row height - 1 - i; 6 when the row buffer cannot be had. */
QV_API DRESULT qvbbmp_flipImageVertically(DTImage* image);

QV_END_DECLS

#endif
