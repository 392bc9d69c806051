/* The pieces of the image scan targets behind qvbimagescanproc_create and
 * qvbbitmapscanproc_create: the target context, the scale choice, the
 * per-group output rectangle, the conversion dispatch, the in-place
 * reductions and the padding of rows never delivered. Exported for the
 * decoders and tests that drive a target directly. */
#ifndef QV_IMAGESCANPROC_H
#define QV_IMAGESCANPROC_H

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"

QV_BEGIN_DECLS

typedef struct ImageScanProcContext {
  DTBitmap target;        /* the caller's description; pixels stay the caller's */
  DTBitmap* temp;         /* AYUV4444 band, made on first need (owned) */
  uint32_t hScale;        /* 16.16 source columns per target column; 0 = none */
  uint32_t hScaleInverse; /* 16.16; 65536 when none */
  uint32_t vScale;        /* 16.16 source rows per target row; 0 = none */
  float vScaleF;          /* the same as a float; 1.0 when none */
  int32_t paddingRow;     /* first target row no group has written */
  uint32_t decoderScale;  /* 1, 2, 4 or 8 */
  uint32_t factor;        /* extra halvings done here: 1 to 16, a power of two */
  uint32_t srcWidth;      /* as given to start */
  uint32_t srcHeight;
} ImageScanProcContext;

/* Context allocation and processor creation for one kind of target; the
 * description is copied unchanged. 6 when out of memory. */
QV_API DRESULT imagescanproc_createInterleaved(const DTBitmap* description, QvbScanProc** out);
QV_API DRESULT imagescanproc_createYUV420P(const DTBitmap* description, QvbScanProc** out);
QV_API void imagescanproc_destroy(void* context);

/* Scale choice: 3 for a zero maxScale or size, or a target without width
 * or height; else -255 and the decoder scale in *scaleOut. */
QV_API DRESULT imagescanproc_start(void* context, uint32_t srcWidth, uint32_t srcHeight,
                                   uint32_t maxScale, uint32_t samplingCode, uint32_t* scaleOut);
QV_API DRESULT imagescanproc_processInterleaved(void* context, QvbScanline* collector);
QV_API DRESULT imagescanproc_processYUV420P(void* context, QvbScanline* collector);
QV_API DRESULT imagescanproc_finishInterleaved(void* context);
QV_API DRESULT imagescanproc_finishYUV420P(void* context);

/* Target rows that a group of groupHeight rows at rowPos (reduced by
 * factor, then resampled by fy) covers: {0, y0, min(W, groupWidth), rows}.
 * decoderScale is not read. */
QV_API void imagescanproc_calcOutputRect(int32_t rowPos, uint32_t decoderScale, uint32_t factor,
                                         int32_t groupWidth, int32_t groupHeight, int32_t W,
                                         int32_t H, float fy, DTRect* rect);
/* Converts (reducing first when factor > 1) one group into target.
 * planeDescription is the collector's, reduced in place and restored
 * afterwards; *temp is the AYUV4444 band for sources of the collector's
 * own layout, made here when missing or too small. -255, or 6 when the
 * band cannot be made. */
QV_API DRESULT imagescanproc_fillIn(DTBitmap* planeDescription, uint32_t factor,
                                    const DTRect* outRect, const DTRect* dstRect, uint32_t hScale,
                                    uint32_t hScaleInverse, float fy, int32_t rowOffset,
                                    const QvbScanlineComponents* components, DTBitmap** temp,
                                    DTBitmap* target);
/* log2(factor) in-place halvings of an AYUV4444 band or of planes 0-2 of a
 * planar band; each keeps ceil(size / 2) samples per direction (an odd
 * last row or column is the mean of what it has). Width and height of
 * bitmap become the reduced plane-0 size; strides stay. */
QV_API void imagescanproc_downscale(DTBitmap* bitmap, const QvbScanlineComponents* components,
                                    uint32_t factor);

QV_END_DECLS

#endif
