/* Colour modes: the integers by which every part of the library names a
 * pixel layout, and the pure queries that describe one (bits per pixel,
 * alpha, chroma subsampling, alias, planes) plus the two size rules that
 * every pixel allocation rests on (simple scanline, minimum byte size).
 *
 * A mode is valid when it lies in 0..65535 and is none of 0, 1, 0xFFFF and
 * 0x2100; a valid mode that the table does not know answers neutral values
 * (0 bits, no alpha, subsampling -1, alias 0, no planes). Queries never
 * fail and never allocate. */
#ifndef QV_DTCOLORMODE_H
#define QV_DTCOLORMODE_H

#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

/* The known colour modes. The letters follow the order of the components
 * in the converter names; the notes say what is special. */
enum DTColorMode {
  argb8888 = 0x0004,               /* the pipeline's RGB working mode: bytes A R G B */
  rgb888 = 0x0008,
  rgb161616 = 0x0009,              /* 16 bits per component */
  rgb444 = 0x0010,
  rgb15 = 0x0011,
  rgb565 = 0x0020,
  rgb565d = 0x0021,                /* stored as rgb565, written with error diffusion */
  argb8565 = 0x0022,
  rgb565fd = 0x0023,               /* stored as rgb565, written with the 4x4 ordered dither */
  rgba5658 = 0x0024,
  ayuv4444 = 0x0040,               /* the pipeline's YUV working mode: bytes A Y U V */
  bgr888 = 0x0080,
  bgra8888 = 0x0100,
  gray1 = 0x0200,
  gray2 = 0x0400,
  gray4 = 0x0800,
  gray8 = 0x1000,
  color256 = 0x1001,               /* 8-bit palette index */
  grayalpha88 = 0x1002,
  gray16 = 0x1003,
  rgba8888 = 0x1004,
  grayalpha1616 = 0x1005,
  rgba16161616 = 0x1006,
  color1 = 0x1007,                 /* one-bit mask; images carry two colour words */
  rgbx32 = 0x1008,
  bgr444 = 0x1100,
  bgr15 = 0x1101,
  bgr565g0 = 0x1110,
  rgb666 = 0x1111,
  rgb3553 = 0x1112,
  a8r8g8b8 = 0x1114,
  yuv422p = 0x1118,                /* planar 4:2:2: the engine's planar mode */
  yuv422_vy2uy1 = 0x1119,          /* packed 4:2:2, rows in whole 32-bit words */
  yuv420sp = 0x111A,               /* Y plane + interleaved UV plane */
  yuv420sp32 = 0x111B,             /* yuv420sp storage with rows in whole 32-bit words */
  yvu420sp = 0x111C,
  yuv422sp = 0x111D,
  yvu422sp = 0x111E,
  yuv420p = 0x111F,                /* planar 4:2:0 */
  abgr8888 = 0x1120,
  yuv444p = 0x1121,
  yuv422rp = 0x1122,               /* planar 4:4:0: chroma halved vertically */
  yuv420mb = 0x1124,               /* macroblock-tiled 4:2:0 */
  yuv422_uy1vy2 = 0x1180,
  bgr565 = 0x1400,
  bgr565d = 0x1401,                /* stored as bgr565, written with error diffusion */
  rgb565g0 = 0x1800,
  color2 = 0x2000,                 /* palette, 1-bit indices in PNG rows; 8 bits here */
  rgb24x = 0x2001,
  rgb666_g4b4r6g2z6b2z8 = 0x2002,
  rgb32x = 0x2004,
  argb6666 = 0x2008,
  gbrgar264462 = 0x2009,
  bgra6666 = 0x2010,
  grbg3553 = 0x2020,
  gbrg3553 = 0x2040,
  yuv422_y1uy2v = 0x2060,
  yuv422_y1y2uv = 0x2080,
  plane_y = 0x2101,                /* plane modes: one plane of a planar layout */
  plane_u = 0x2102,
  plane_v = 0x2103,
  plane_uv = 0x2104,               /* interleaved U then V, 16 bits per pair */
  plane_vu = 0x2105,               /* interleaved V then U */
  color4 = 0x4000,                 /* palette, 2-bit indices in PNG rows; 8 bits here */
  color16 = 0x8000                 /* palette, 4-bit indices in PNG rows; 8 bits here */
};

/* Subsampling codes (util_getSubSampling). */
enum DTSubSampling {
  DT_SUBSAMPLING_UNKNOWN = -1,
  DT_SUBSAMPLING_NONE = 0,
  DT_SUBSAMPLING_420 = 1,
  DT_SUBSAMPLING_422 = 2,
  DT_SUBSAMPLING_444 = 3,
  DT_SUBSAMPLING_440 = 4 /* "4:2:2 rotated": chroma halved vertically */
};

/* Most planes a mode has. */
#define DT_MAX_PLANES 4

/* A plane-size rule: the plane's width and height in plane pixels for an
 * image of width w and height h. */
typedef DTSize (*DTPlaneSizeRule)(int32_t w, int32_t h);

/* One plane of a mode. An unused slot is all zero. */
typedef struct DTPlaneDesc {
  uint32_t bits;              /* bits per plane pixel */
  int32_t mode;               /* the plane's colour mode */
  DTPlaneSizeRule planeSize;  /* null in an unused slot */
} DTPlaneDesc;

/* Full description of a mode. */
typedef struct DTColorModeDesc {
  int32_t mode;
  int32_t alias;
  uint32_t bits;
  int32_t subsampling;
  uint32_t planeCount;        /* 1..4 for a known mode, else 0 */
  DTPlaneDesc planes[DT_MAX_PLANES];
} DTColorModeDesc;

/* Divisors of x and y for one plane. */
typedef struct DTSubSamplingFactor {
  int32_t horizontal;
  int32_t vertical;
} DTSubSamplingFactor;

QV_API qvbbool util_isValidColorMode(int32_t mode);
QV_API uint32_t util_getPixelBitSize(int32_t mode);
QV_API qvbbool util_isAlphaColormode(int32_t mode);
QV_API int32_t util_getSubSampling(int32_t mode);
QV_API DTSubSamplingFactor util_getSubSamplingFactor(int32_t code, int32_t plane);
/* The mode whose storage the mode shares (itself for most); 0 when unknown. */
QV_API int32_t util_getColorModeAlias(int32_t mode);
/* Fills four DTPlaneDesc slots (zeroed first) and returns the plane count;
 * 0 and nothing written for a null pointer or an invalid mode. */
QV_API int32_t util_getPlanes(int32_t mode, DTPlaneDesc* planes);
/* 3 for a null record, 17 for an invalid mode (record untouched). */
QV_API DRESULT util_getColorModeDesc(int32_t mode, DTColorModeDesc* desc);
QV_API qvbbool util_isValidColorModeDesc(const DTColorModeDesc* desc);
/* Both in 1..16,384. */
QV_API qvbbool util_isValidImageDims(int32_t width, int32_t height);
/* Minimum row length in bytes of a single-plane layout of `width` pixels
 * (from the mode's total bits per pixel); 0 for an invalid mode or a width
 * outside 1..16,384. */
QV_API uint32_t util_getSimpleScanline(int32_t mode, int32_t width);
/* Minimum bytes over all planes; 0 for invalid dimensions or modes. */
QV_API uint32_t util_calcMinimumByteSize(DTSize size, int32_t mode);

#endif
