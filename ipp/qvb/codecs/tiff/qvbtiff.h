/* TIFF codec: baseline strip pictures (grey 1/4/8 bits, palette 4/8 bits,
 * RGB, RGBA and RGBX at 8 bits per sample), uncompressed or byte-run
 * (PackBits) compressed, in either byte order.
 *
 * qvbtiff_createDecoder parses the header and the first directory from a
 * stream; qvbtiff_decodeImage decodes every strip into one zeroed buffer of
 * padded rows; qvbtiff_getRegionScaled cuts reduced rectangles out of it in
 * ARGB8888 (0x4) or AYUV4444 (0x40). The two stream functions are
 * resumable over a qvbcrt record: 1537 means "call again with the same
 * record when more data is there". The directory walk seeks to value
 * offsets and back, so a stream that cannot seek only serves files whose
 * values all lie ahead of the reader (12 otherwise). */
#ifndef QVBTIFF_H
#define QVBTIFF_H

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

/* Pixel types of QvbTiffHeader.pixelType. */
#define QVBTIFF_GREY1 0u
#define QVBTIFF_GREY4 1u
#define QVBTIFF_GREY8 2u
#define QVBTIFF_GREY_MULTI 3u /* grey with more than one sample: refused */
#define QVBTIFF_PALETTE4 4u
#define QVBTIFF_PALETTE8 5u
#define QVBTIFF_RGB 6u
#define QVBTIFF_RGBA 7u   /* fourth sample: unassociated alpha */
#define QVBTIFF_RGBX 8u   /* fourth sample of another kind */

/* The parse result. Lists and the colour map are owned (qvbtiff_freeHeader). */
typedef struct QvbTiffHeader {
  uint32_t pixelType;
  uint32_t bitsPerPixel;      /* sum of the bits per sample */
  uint32_t rowLength;         /* bytes per padded row, set by the decode */
  uint32_t width;
  uint32_t height;
  uint32_t compression;       /* 1 none, 32773 PackBits */
  uint32_t photometric;
  uint32_t stripOffsetCount;
  uint32_t stripByteCountCount;
  uint32_t rowsPerStrip;
  uint32_t bitsPerSampleCount;
  uint32_t samplesPerPixel;
  uint32_t* stripOffsets;
  uint32_t* stripByteCounts;
  uint32_t* bitsPerSample;
  uint32_t colorMapSize;      /* bytes: R, G, B triples of 8 bits */
  uint8_t* colorMap;
  uint32_t resolutionUnit;
  uint32_t xResolution[2];    /* numerator, denominator */
  uint32_t yResolution[2];
  uint32_t fillOrder;
  uint32_t subfileType;
  uint32_t orientation;
  uint32_t planarConfiguration;
  uint32_t extraSampleCount;
  uint32_t* extraSamples;
} QvbTiffHeader;

/* The codec's decoder. */
typedef struct QvbTiffDecoder {
  DTStream* stream;           /* not owned */
  QvbTiffHeader* header;      /* owned */
  uint8_t* pixels;            /* owned: height rows of rowLength bytes (zero where no strip wrote), + 256 zero bytes */
  uint32_t decoded;
  DRESULT result;             /* -255, or 18 for a picture cut short */
  uint32_t pixelBytes;        /* height x rowLength */
} QvbTiffDecoder;

/* *flag = 1 when the stream starts with "II" 42 or "MM" 42 (peeked, not
 * consumed); 1537 is passed back. */
QV_API DRESULT qvbtiff_checkIfTiff(DTStream* stream, int32_t* flag);
/* Resumable: header and first directory. -255 hands the decoder out (its
 * stored result is -255 or 18); any other error leaves *out null. */
QV_API DRESULT qvbtiff_createDecoder(qvbcrt* crt, DTStream* stream, QvbTiffDecoder** out);
/* Resumable: the header and directory into a new header record. */
QV_API DRESULT qvbtiff_parseHeader(qvbcrt* crt, DTStream* stream, QvbTiffHeader** out);
/* Resumable: every strip. -255, 18 (cut short; what was read is kept), or an
 * error. Once decoded it answers the stored result. */
QV_API DRESULT qvbtiff_decodeImage(qvbcrt* crt, QvbTiffDecoder* decoder);
/* Writes rect (in pixels of the picture reduced by factor, 1 to 128) as
 * 4-byte pixels, rows stride bytes apart. 3 for a bad argument or a
 * rectangle outside the reduced picture (ceil(size / factor)), 5 before a
 * decode has ended, 15 for a refused pixel type. */
QV_API DRESULT qvbtiff_getRegionScaled(const QvbTiffDecoder* decoder, void* pixels, int32_t stride,
                                       const DTRect* rect, uint32_t factor, uint32_t mode);
QV_API uint32_t qvbtiff_getImageWidth(const QvbTiffDecoder* decoder);
QV_API uint32_t qvbtiff_getImageHeight(const QvbTiffDecoder* decoder);
QV_API uint32_t qvbtiff_getColorMode(const QvbTiffDecoder* decoder);
QV_API uint32_t qvbtiff_getDecoderBpp(const QvbTiffDecoder* decoder);
QV_API const uint8_t* qvbtiff_getColorMap(const QvbTiffDecoder* decoder);
QV_API uint32_t qvbtiff_getColorMapSize(const QvbTiffDecoder* decoder);
/* Both accept null. */
QV_API void qvbtiff_freeHeader(QvbTiffHeader* header);
QV_API void qvbtiff_destroyDecoder(QvbTiffDecoder* decoder);

QV_END_DECLS

#endif
