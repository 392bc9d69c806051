/* Scaled row converters: nearest-neighbour sampling of a band of decoded
 * samples (YUV420P, YUV422P, YUV444P or AYUV4444) into whole rows of the
 * destination bitmap (ARGB8888, BGRA8888, RGBA8888, AYUV4444, RGB565FD).
 *
 * Output row n (outRect->y .. outRect->y + outRect->height - 1) reads band
 * row trunc(n * rowScale) - rowOffset and is written to destination row
 * dstRect->y + (n - outRect->y); destination column i reads band column
 * (i * colStep) >> 16 (colStep in 16.16). Sampled positions are held inside
 * the band, and rows outside the destination are skipped. Alpha written is
 * always 255; the dither index is (n & 3, i & 3). The fifth argument is
 * not read (callers pass the reciprocal of colStep there). */
#ifndef QV_PIXCONV_SCALED_H
#define QV_PIXCONV_SCALED_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbitmap/dtbitmap.h"

typedef void (*PixconvScaledFunc)(const DTBitmap* src, const DTRect* outRect, const DTRect* dstRect,
                                  uint32_t colStep, uint32_t colStepInverse, float rowScale,
                                  int32_t rowOffset, DTBitmap* dst);

#define QV_PIXCONV_SCALED_DECL(name)                                                                  \
  QV_API void name(const DTBitmap* src, const DTRect* outRect, const DTRect* dstRect, uint32_t colStep, \
                   uint32_t colStepInverse, float rowScale, int32_t rowOffset, DTBitmap* dst)

QV_PIXCONV_SCALED_DECL(pixconv_YUV420PToRGB565FD_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV422PToRGB565FD_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV444PToRGB565FD_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_AYUV4444ToRGB565FD_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV420PToARGB8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV422PToARGB8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV444PToARGB8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_AYUV4444ToARGB8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV420PToBGRA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV422PToBGRA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV444PToBGRA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_AYUV4444ToBGRA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV420PToRGBA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV422PToRGBA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV444PToRGBA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_AYUV4444ToRGBA8888_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV420PToAYUV4444_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV422PToAYUV4444_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_YUV444PToAYUV4444_scaled);
QV_PIXCONV_SCALED_DECL(pixconv_AYUV4444ToAYUV4444_scaled);

#endif
