/* Copies between planar yuv420p and macroblock-tiled yuv420mb. Both take
 * bitmaps of equal size whose width and height are multiples of 16; the
 * planar side is addressed as tightly packed (Y rows W bytes apart, U and V
 * rows W/2 bytes apart; the bitmap's strides are not used). 3 for a bitmap
 * that is not valid or a destination of another size, 15 for a size that is
 * not a multiple of 16, else -255. */
#ifndef QV_PIXCONV_TILED_H
#define QV_PIXCONV_TILED_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbitmap/dtbitmap.h"

QV_API DRESULT CopyBitmap_yuv420p_to_yuv420mb(const DTBitmap* src, DTBitmap* dst);
QV_API DRESULT CopyBitmap_yuv420mb_to_yuv420p(const DTBitmap* src, DTBitmap* dst);

#endif
