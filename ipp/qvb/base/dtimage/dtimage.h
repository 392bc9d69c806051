/* DTImage: an image in memory. A pixel buffer owned by the image, its size,
 * row length and colour mode, and for the one-bit mask mode color1 two
 * colour words that say how set mask bits are painted.
 *
 * For planar and semi-planar modes the buffer holds the planes one after
 * another (the layout dtbitmaputil_initFromImage reads) and the scanline is
 * only the buffer's share per image row. */
#ifndef QV_DTIMAGE_H
#define QV_DTIMAGE_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtcolormode.h"

#define DT_MAX_IMAGE_DIM 16384

typedef struct DTImage {
  DTBuffer* buffer;      /* owned */
  int32_t width;         /* 1..16,384 */
  int32_t height;        /* 1..16,384 */
  uint32_t scanline;     /* bytes from one row start to the next */
  int32_t mode;          /* colour mode; 0 = raw bytes of `scanline` per row */
  /* color1 only (else null), zeroed at creation. Byte 0 (least significant)
   * is the opacity, bytes 1..3 the colour. */
  uint32_t* colorWord1;  /* used when the pipeline works in argb8888: R G B */
  uint32_t* colorWord2;  /* used when the pipeline works in ayuv4444: Y U V */
} DTImage;

/* buffer may be null (one of height x scanline bytes is then made); when
 * given it is attached only on success (and on 6 from the colour words,
 * where it is released with the image); results 3, 5 and 17 leave it the
 * caller's. scanline 0 (mode not 0) is computed. Results: -255; 3 bad
 * dimensions, null out, scanline too small (or mode 0 without a scanline in
 * 1..65,536); 17 invalid mode; 5 the size does not fit in 32 bits or a given
 * buffer is smaller than height x scanline; 6 out of memory. */
QV_API DRESULT util_createImage(DTBuffer* buffer, int32_t width, int32_t height,
                                uint32_t scanline, int32_t mode, DTImage** out);
/* Frees the buffer, both colour words and the record; null is ignored. */
QV_API void util_destroyImage(DTImage* image);
/* Buffer valid, dimensions valid, mode 0 or valid with a scanline that holds
 * one row, and height x scanline within the buffer. */
QV_API qvbbool util_isValidImage(const DTImage* image);

#endif
