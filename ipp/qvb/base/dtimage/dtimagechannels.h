/* Image channel sets: a bitmap seen as one channel per plane. A set IS a
 * DTBitmap (every function is a thin layer over the bitmap functions), and
 * may be passed wherever a bitmap is expected. */
#ifndef QV_DTIMAGECHANNELS_H
#define QV_DTIMAGECHANNELS_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbitmap/dtbitmap.h"

typedef DTBitmap DTImageChannels;

/* One channel. Mode first and data last (unlike DTBitmapPlane). */
typedef struct DTImageChannel {
  int32_t mode;     /* plane_y/u/v for planar sets, the set's mode otherwise */
  int32_t width;
  int32_t height;
  uint32_t stride;  /* bytes */
  uint8_t* data;
} DTImageChannel;

/* Owned memory (dtbitmap_create); on failure `out` is left unwritten. */
QV_API DRESULT dtimagechannels_create(int32_t width, int32_t height, int32_t mode,
                                      DTImageChannels** out);
/* A set over caller memory: modes argb8888, ayuv4444, rgb565, bgra8888,
 * rgba8888 (one channel) and yuv422p, yuv420p (three channels). */
QV_API DRESULT dtimagechannels_createFromImages(int32_t width, int32_t height, int32_t mode,
                                                const DTImageChannel* channels,
                                                DTImageChannels** out);
QV_API void dtimagechannels_destroy(DTImageChannels* set);
QV_API int32_t dtimagechannels_getNumChannels(const DTImageChannels* set);
QV_API DRESULT dtimagechannels_getDims(const DTImageChannels* set, DTSize* out);
QV_API DRESULT dtimagechannels_getColorMode(const DTImageChannels* set, int32_t* out);
/* 3 for a null argument or i outside 0..3; an index at or beyond the
 * channel count gives an all-zero channel and -255. */
QV_API DRESULT dtimagechannels_getChannel(const DTImageChannels* set, int32_t i,
                                          DTImageChannel* out);

#endif
