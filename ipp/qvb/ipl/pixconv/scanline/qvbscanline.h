/* QvbScanline: the planar collector through which sequential decoders
 * deliver their rows, one band of output rows of every colour component at
 * the picture's own subsampling, and QvbScanlineScaler, which gathers bands
 * of one collector into another at a power-of-two reduction.
 *
 * Geometry. The band is the height given at creation (decoders ask for 16
 * rows, or the MCU height when that is larger). The planes are padded so
 * that a whole MCU of the sampling, as decoded at full scale, always fits:
 * the padded width is a multiple of max(16, 8 * Hmax) and the padded height
 * a multiple of max(16, 8 * Vmax). A decoder at scale s therefore writes
 * max(16, 8 * Vmax / s) rows per MCU row at most, and no block ever lands
 * outside the buffer. Component c's plane has stride padded width / (Hmax /
 * H_c) and padded height / (Vmax / V_c) rows; the planes follow each other
 * in one buffer, filled with 128 at creation.
 *
 * Plane pointers and strides are fixed at creation: decoders precompute
 * block pointers from them. Strides are the u32 fields of the DTBitmap
 * plane slots. */
#ifndef QV_QVBSCANLINE_H
#define QV_QVBSCANLINE_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtbitmap/dtbitmap.h"

QV_BEGIN_DECLS

#define QVB_SCANLINE_MAX_COMPONENTS 4

/* Mode of a collector description whose sampling is none of 4:2:2, 4:2:0
 * and 4:4:4: consumers read it through the component record. Never a valid
 * mode of an image or bitmap. */
#define QVB_SCANLINE_MODE_OWN 0x2100

/* Component record. Ratios are Hmax / H_c and Vmax / V_c (1, 2 or 4);
 * shifts are their log2. */
typedef struct QvbScanlineComponents {
  uint32_t count;        /* 0 to 4 */
  uint32_t samplingCode; /* component 0 H/V in bits 20-23/16-19, 1 in 12-15/8-11,
                            2 in 4-7/0-3, 3 in 28-31/24-27 */
  uint32_t hRatio[QVB_SCANLINE_MAX_COMPONENTS];
  uint32_t vRatio[QVB_SCANLINE_MAX_COMPONENTS];
  uint32_t hShift[QVB_SCANLINE_MAX_COMPONENTS];
  uint32_t vShift[QVB_SCANLINE_MAX_COMPONENTS];
} QvbScanlineComponents;

typedef struct QvbScanline {
  int32_t rowPosition;    /* output row at which the current band starts */
  uint32_t paddedWidth;
  uint32_t paddedHeight;
  uint32_t stride;        /* stride of plane 0 */
  uint8_t* buffer;        /* the main planes (owned) */
  /* Same layout over a second buffer, asked for at creation (else all
   * zero). Its plane 0 data is the second buffer, also held (owned) in
   * second.ownedMemory; contents are not initialised. The buffer is at
   * least three padded-width x padded-height planes long, so that a
   * conversion may lay unsubsampled planes over it instead. */
  DTBitmap second;
  /* Main description: mode (yuv422p 0x1118, yuv420p 0x111f, yuv444p 0x1121
   * or QVB_SCANLINE_MODE_OWN), the unpadded width and height, and one
   * {stride, data} slot per component over buffer. ownedMemory is null. */
  DTBitmap planes;
  QvbScanlineComponents* components; /* owned */
} QvbScanline;

/* Gathers bands of source collectors into target; see addScanline. */
typedef struct QvbScanlineScaler {
  QvbScanline* target;
  uint32_t factor;        /* power of two, 2 or more */
  /* Source rows (of plane 0) gathered into the current target band; the
   * target rows filled are count / factor. 0 when the band is empty. */
  uint32_t count;
} QvbScanlineScaler;

/* -255 with the collector in *out. 3 for a null out or a zero width or
 * height; 15 for a sampling factor of 3 or above 4; 6 when out of memory
 * (everything made so far is freed, *out null). A code whose component 0
 * has a zero factor gives a collector without planes. secondBuffer
 * non-zero asks for the second plane set. */
QV_API DRESULT qvbscanline_createYuvPlanar(uint32_t samplingCode, uint32_t width, uint32_t height,
                                           uint32_t secondBuffer, QvbScanline** out);
/* Null is accepted. */
QV_API void qvbscanline_destroy(QvbScanline* collector);

/* Converts source into target, a 4:2:0 collector of the same unpadded size,
 * when the source's mode is yuv422p, yuv420p, yuv444p, yuv422rp or
 * QVB_SCANLINE_MODE_OWN; other modes leave target unchanged. 4:2:0 and
 * 4:2:2 sources share their planes with target (target's description
 * points at them); grey shares plane 0 and leaves neutral chroma; other
 * samplings are written into target's own buffer. */
QV_API void qvbscanline_convert(const QvbScanline* source, QvbScanline* target);
QV_API void qvbscanline_convertYuvPlanarYuv420P(const QvbScanline* source, QvbScanline* target);

/* Writes the band of a collector description as AYUV4444 pixels (bytes
 * 255, Y, U, V) into bitmap, for the rows and columns that both hold;
 * missing chroma components give 128. */
QV_API void qvbscanline_copyScanlineToImage_yuvp_ayuv4444(const DTBitmap* planeDescription,
                                                          const QvbScanlineComponents* components,
                                                          DTBitmap* bitmap);

/* -255 with the scaler in *out (free it with oslmem_free); 3 for a null
 * target or out or a factor that is not a power of two of at least 2; 6
 * when out of memory. */
QV_API DRESULT qvbscanline_createScaler(QvbScanline* target, uint32_t factor,
                                        QvbScanlineScaler** out);
/* 1 when the scaler's target band holds no rows, else 0. */
QV_API int32_t qvbscanline_isEmpty(const QvbScanlineScaler* scaler);
/* Reduces one band of source (4:2:0, like the target; its planes are
 * overwritten) by the factor into the target at the rows gathered so far.
 * Returns 1 when the target band is complete (its edges then repeat the
 * last real column and row and the scaler starts a new band), else 0.
 * Where a reduced band is less than one row of a plane (chroma at factor
 * 16, every plane above factor 16) consecutive bands are averaged into
 * that row. */
QV_API int32_t qvbscanline_addScanline(QvbScanlineScaler* scaler, QvbScanline* source);

QV_END_DECLS

#endif
