/* Sizes and rectangles exchanged by value across the library: DTSize
 * {width, height} and DTRect {x, y, width, height}, all signed 32-bit. A
 * rectangle covers columns x .. x + width - 1 and rows y .. y + height - 1. */
#ifndef QVBGEOM_H
#define QVBGEOM_H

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
