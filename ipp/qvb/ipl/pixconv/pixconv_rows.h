/* Row converters: a w x h block read from the source bitmap's origin is
 * written with its top-left pixel at (x, y) of the destination bitmap,
 * changing the pixel layout on the way (planar YUV, AYUV4444 and ARGB8888
 * into 32-bit RGB, RGB565 plain or ordered-dithered, ARGB8565, RGBA5658,
 * AYUV4444 and planar 4:2:2). Chroma is replicated, never interpolated.
 *
 * Clipped members cut the block at the destination's right and bottom
 * edges (an x or y at or beyond the edge writes nothing); the others write
 * w x h pixels and the caller keeps the block inside the destination.
 * Clipped: every member into 32-bit RGB, RGB565FD, the 24-bit layouts and
 * AYUV4444 from planar sources, and pixconv_YUV422PToYUV422P. Unclipped:
 * pixconv_YUV422PToRGB565, pixconv_YUV422RPToRGB565,
 * pixconv_YUV422RPToARGB8888, pixconv_AYUV4444ToAYUV4444.
 *
 * The dither of RGB565FD takes its matrix row from the destination row and
 * its column from the column inside the block. The four ARGB8888/AYUV4444
 * members into 24-bit layouts read packed source rows (row r at r * w * 4).
 * Leaf functions: no allocation, no result. */
#ifndef QV_PIXCONV_ROWS_H
#define QV_PIXCONV_ROWS_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbitmap/dtbitmap.h"

typedef void (*PixconvRowFunc)(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h,
                               const DTBitmap* dst);

#define QV_PIXCONV_ROW_DECL(name) \
  QV_API void name(const DTBitmap* src, uint32_t x, uint32_t y, int32_t w, int32_t h, const DTBitmap* dst)

/* Into RGB layouts. */
QV_PIXCONV_ROW_DECL(ditherYUV420PToRGB565FD_slow);
QV_PIXCONV_ROW_DECL(ditherYUV422PToRGB565FD_slow);
QV_PIXCONV_ROW_DECL(pixconv_ARGB8888ToRGB565FD);
QV_PIXCONV_ROW_DECL(pixconv_YUV444PToRGB565FD);
QV_PIXCONV_ROW_DECL(pixconv_YUV420PToRGB565FD);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToRGB565FD);
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToRGB565FD);
QV_PIXCONV_ROW_DECL(pixconv_YUV420PToARGB8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV420PToBGRA8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV420PToRGBA8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToARGB8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToBGRA8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToRGBA8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV444PToARGB8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV444PToBGRA8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV444PToRGBA8888);
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToARGB8888);
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToBGRA8888);
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToRGBA8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToRGB565);
QV_PIXCONV_ROW_DECL(pixconv_YUV422RPToRGB565);
QV_PIXCONV_ROW_DECL(pixconv_YUV422RPToARGB8888);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToARGB8565);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToRGBA5658);
QV_PIXCONV_ROW_DECL(pixconv_ARGB8888ToARGB8565);
QV_PIXCONV_ROW_DECL(pixconv_ARGB8888ToRGBA5658);
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToARGB8565);
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToRGBA5658);

/* Into YUV layouts. */
QV_PIXCONV_ROW_DECL(pixconv_YUV420SPToAYUV4444);
QV_PIXCONV_ROW_DECL(pixconv_YUV420PToAYUV4444);
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToAYUV4444);
QV_PIXCONV_ROW_DECL(pixconv_YUV444PToAYUV4444);
/* Alpha copied; both sides step by their stride with the low two bits
 * cleared. */
QV_PIXCONV_ROW_DECL(pixconv_AYUV4444ToAYUV4444);
/* Plane by plane from column x & ~1 (chroma x >> 1): the source's whole
 * width per row (w is not read), cut to the destination's room. */
QV_PIXCONV_ROW_DECL(pixconv_YUV422PToYUV422P);

/* Semi-planar 4:2:0 from source position pos = {sx, sy} (either may be odd)
 * into the destination rectangle: destination (dx + i, dy + j) receives
 * source (sx + i, sy + j), clipped to the destination. */
QV_API void pixconv_YUV420SPToAYUV4444_src(const int32_t pos[2], const DTBitmap* src, const DTRect* rect,
                                           const DTBitmap* dst);

#endif
