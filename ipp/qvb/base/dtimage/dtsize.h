/* DTSize and DTRect: the two small geometry records that pass by value
 * between the colour-mode queries, bitmaps, canvases and the public API.
 * Plain C structs of signed 32-bit fields; any header that needs them
 * includes this one, so the library has exactly one definition. */
#ifndef QV_DTSIZE_H
#define QV_DTSIZE_H

#include "qvf/base/qvbdefs.h"

typedef struct DTSize {
  int32_t width;
  int32_t height;
} DTSize;

typedef struct DTRect {
  int32_t x;
  int32_t y;
  int32_t width;
  int32_t height;
} DTRect;

#endif
