/* QvbScanProc: the callback object through which a sequential decoder hands
 * its row groups to whoever wants them, and the image scan targets, which
 * write the decoded picture into a caller's image or bitmap description,
 * converting it to the target's colour mode and scaling it to the target's
 * size on the way.
 *
 * Protocol: start (once, with the picture's size; the processor answers the
 * decoder scale it wants, a power of two no greater than maxScale) ->
 * process (each row group, top to bottom, the collector's rowPosition
 * telling where the group lies) -> finish (only when decoding stops early)
 * -> qvbscanproc_destroy. */
#ifndef QV_QVBSCANPROC_H
#define QV_QVBSCANPROC_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"

QV_BEGIN_DECLS

typedef DRESULT (*QvbScanProcProcessFunc)(void* context, QvbScanline* collector);
typedef DRESULT (*QvbScanProcStartFunc)(void* context, uint32_t width, uint32_t height,
                                        uint32_t maxScale, uint32_t samplingCode,
                                        uint32_t* scaleOut);
typedef DRESULT (*QvbScanProcFinishFunc)(void* context);
typedef void (*QvbScanProcDestroyFunc)(void* context);

typedef struct QvbScanProc {
  void* context;
  QvbScanProcProcessFunc process;
  QvbScanProcStartFunc start;
  QvbScanProcFinishFunc finish;
  QvbScanProcDestroyFunc destroy; /* required */
} QvbScanProc;

/* Note the argument order. -255 with the object in *out; 6 when out of
 * memory (*out null); 3 for a null out or destroy. */
QV_API DRESULT qvbscanproc_create(void* context, QvbScanProcDestroyFunc destroy,
                                  QvbScanProcProcessFunc process, QvbScanProcStartFunc start,
                                  QvbScanProcFinishFunc finish, QvbScanProc** out);
/* Null is accepted; calls destroy(context), then frees the object. */
QV_API void qvbscanproc_destroy(QvbScanProc* object);

/* A target over an image's pixels (they stay the image's). Modes argb8888,
 * rgb565, rgb565d, rgb565fd (all three written as ordered-dither RGB565),
 * ayuv4444, bgra8888 and rgba8888 give an interleaved target; yuv420p a
 * planar 4:2:0 target (Y, then U after width * height bytes, then V, both
 * chroma planes of stride (width + 1) / 2). Results: -255; 2049 for any
 * other mode; 3 for an image that is not valid; 5 when a yuv420p image's
 * buffer is smaller than its planes; 6 when out of memory. */
QV_API DRESULT qvbimagescanproc_create(const DTImage* image, QvbScanProc** out);
/* The same over a caller's plane description (copied; its pixels stay the
 * caller's). 3 for a description that is not a valid bitmap. */
QV_API DRESULT qvbbitmapscanproc_create(const DTBitmap* description, QvbScanProc** out);

QV_END_DECLS

#endif
