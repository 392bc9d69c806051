/* WBMP codec: reads type-0 wireless bitmaps (one bit per pixel, rows packed
 * most significant bit first, 1 = white) for the WBMP adapter, which owns
 * the bit plane and turns it into grey pixels.
 *
 * The header parse and the row copy are resumable: they take a qvbcrt
 * record as their resume context, answer the stream's 1537 when it has no
 * data yet and continue at the same point when called again. */
#ifndef QVBWBMP_H
#define QVBWBMP_H

#include "qvb/base/qvbcrt.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

struct DTStream;

typedef struct QvbWbmpDecoder {
  uint16_t width;
  uint16_t height;
  uint32_t bitDepth;       /* always 1 */
  struct DTStream* stream; /* not owned */
  /* Resume state. */
  uint32_t headerBytes; /* header bytes read so far */
  uint8_t header[6];
  uint32_t row;      /* rows copied */
  uint32_t rowBytes; /* bytes of the current row copied */
} QvbWbmpDecoder;

/* *flagOut = 1 when the stream's first byte is 0; the byte stays unread. */
QV_API DRESULT qvbwbmp_checkIfWbmp(struct DTStream* stream, uint32_t* flagOut);
/* Resumable header parse: -255 with the record (freed with oslmem_free) in
 * *decoderOut; 1537; 6, 15, 16, 18 or a stream code. */
QV_API DRESULT qvbwbmp_createDecoder(qvbcrt* registry, struct DTStream* stream, QvbWbmpDecoder** decoderOut);
/* Resumable copy of the rows into plane, which holds (width + 7) / 8 x
 * height bytes: -255; 18 with the rows (and the part of a row) that came;
 * 1537 or a stream code. */
QV_API DRESULT qvbwbmp_decodeImage(qvbcrt* registry, QvbWbmpDecoder* decoder, uint8_t* plane);
QV_API DRESULT qvbwbmp_getImageDimensions(const QvbWbmpDecoder* decoder, DTSize* sizeOut);
/* The bit depth (1). */
QV_API DRESULT qvbwbmp_getImageInfo(const QvbWbmpDecoder* decoder, uint32_t* out);

QV_END_DECLS

#endif
