/* DTBitmap: pixels described plane by plane. A bitmap either owns one block
 * of pixel memory (dtbitmap_create, dtbitmaputil_createFromImageCopy) or
 * points into memory that belongs to someone else (an image, a decoder's
 * buffer, caller planes). The plane count, each plane's mode, bits and size
 * are not stored: they come from the mode's description applied to the
 * bitmap's width and height.
 *
 * Owned memory: planes back to back, plane 0 first, each stride the row
 * length rounded up to a multiple of 4. Constructors store the mode's
 * alias, so a bitmap made for rgb565fd has mode rgb565. */
#ifndef QV_DTBITMAP_H
#define QV_DTBITMAP_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/base/dtimage/dtimage.h"

typedef struct DTBitmapPlaneSlot {
  uint32_t stride;  /* bytes from one row start to the next */
  uint8_t* data;    /* the plane's first byte */
} DTBitmapPlaneSlot;

typedef struct DTBitmap {
  int32_t mode;     /* colour mode (an alias: rgb565, never rgb565fd) */
  int32_t width;
  int32_t height;
  DTBitmapPlaneSlot plane[DT_MAX_PLANES];
  void* ownedMemory;  /* freed by dtbitmap_destroy; null when none */
} DTBitmap;

/* One plane as dtbitmap_getPlane gives it; all zero means no such plane. */
typedef struct DTBitmapPlane {
  uint8_t* data;
  int32_t width;    /* plane pixels */
  int32_t height;
  uint32_t stride;
  int32_t mode;     /* plane colour mode (plane_y, plane_uv, ... or the mode) */
} DTBitmapPlane;

/* Record queries. Plane indices outside 0..count-1 (negative included) give
 * null / zero. */
QV_API int32_t dtbitmap_getColorMode(const DTBitmap* bitmap);
QV_API DTSize dtbitmap_getDims(const DTBitmap* bitmap);
QV_API int32_t dtbitmap_getPlaneCount(const DTBitmap* bitmap);
QV_API uint8_t* dtbitmap_getPlaneOffset(const DTBitmap* bitmap, int32_t i);
QV_API void dtbitmap_getPlane(DTBitmapPlane* out, const DTBitmap* bitmap, int32_t i);
/* stride x (plane height - 1) + bytes of the last row (unpadded). */
QV_API uint32_t dtbitmaputil_getPlaneByteSize(const DTBitmap* bitmap, int32_t i);
/* Pixel (x, y) of plane i, in the plane's own units; null out of range. */
QV_API uint8_t* dtbitmaputil_getPlaneOffsetAt(const DTBitmap* bitmap, int32_t i, int32_t x,
                                              int32_t y);
/* Sum over planes of stride x plane height; 0 when the size exceeds 32 bits. */
QV_API uint32_t dtbitmaputil_getByteSize(const DTBitmap* bitmap);

/* Constructors: -255 and the bitmap in *out, or an error with *out null
 * (or unwritten when out itself is bad). */
/* Owned zero-filled pixel memory. 3 null out / size below 1, 17 invalid
 * mode, 6 out of memory or a block beyond 32 bits. */
QV_API DRESULT dtbitmap_create(int32_t width, int32_t height, int32_t mode, DTBitmap** out);
/* Over one block of caller memory, single-plane modes; stride 0 = minimum. */
QV_API DRESULT dtbitmap_createFromData(void* data, int32_t width, int32_t height,
                                       uint32_t stride, int32_t mode, DTBitmap** out);
/* Over caller planes: one data pointer and one stride per plane. */
QV_API DRESULT dtbitmap_createFromDataPlanar(uint8_t* const* planeData,
                                             const uint32_t* planeStrides, int32_t width,
                                             int32_t height, int32_t mode, DTBitmap** out);
/* A view of the image's buffer (no copy, not owned). */
QV_API DRESULT dtbitmap_createFromImage(const DTImage* image, DTBitmap** out);
/* Single-plane modes: an owned copy of the image's pixels. */
QV_API DRESULT dtbitmaputil_createFromImageCopy(const DTImage* image, DTBitmap** out);
/* A second description of src's planes (shares its pixels, owns none). */
QV_API DRESULT dtbitmaputil_createFromBitmap(const DTBitmap* src, DTBitmap** out);
QV_API void dtbitmap_destroy(DTBitmap* bitmap);

/* Initialisers of a caller record. */
QV_API DRESULT dtbitmaputil_initFromData(void* data, int32_t width, int32_t height,
                                         uint32_t stride, int32_t mode, DTBitmap* bitmap);
QV_API DRESULT dtbitmaputil_initFromDataPlanar(uint8_t* const* planeData,
                                               const uint32_t* planeStrides, int32_t width,
                                               int32_t height, int32_t mode,
                                               DTBitmap* bitmap);
/* Single-plane modes and yuv422p, yuv420sp, yuv420sp32, yvu420sp, yuv422sp,
 * yvu422sp, yuv420p (planes back to back from the buffer start); 17 for
 * other modes, 5 when the image's buffer does not cover the layout. */
QV_API DRESULT dtbitmaputil_initFromImage(const DTImage* image, DTBitmap* bitmap);
/* Points image (mode, size, scanline, buffer record) at the bitmap's pixels;
 * the image's own pixel block is freed first. 3 for a bitmap that is not
 * valid or a missing image or buffer record; 17 when the planes are not back
 * to back in one block; 5 when the result would not be a valid image (the
 * image is then unchanged). Afterwards the image does not own its pixels:
 * null image->buffer->data before util_destroyImage or a second call. */
QV_API DRESULT dtbitmaputil_initImageWithBitmap(const DTBitmap* bitmap, DTImage* image);

/* Checks. */
QV_API qvbbool dtbitmaputil_isValidBitmap(const DTBitmap* bitmap);
QV_API qvbbool dtbitmaputil_isValidPlane(const DTBitmapPlane* plane);
QV_API qvbbool dtbitmaputil_isEqual(const DTBitmap* a, const DTBitmap* b);
QV_API qvbbool dtbitmaputil_isEqualPixelWise(const DTBitmap* a, const DTBitmap* b);

/* yuv420p <-> yuv420mb of equal size; 3 null or sizes differ, 17 other
 * mode pairs, else the result of the tiled copy. */
QV_API DRESULT dtbitmap_convertBitmap(const DTBitmap* src, DTBitmap* dst);

#endif
