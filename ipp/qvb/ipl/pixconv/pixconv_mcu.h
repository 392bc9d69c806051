/* MCU block converters: the sample blocks of one JPEG MCU (luminance area
 * of MCU-width rows, then the 8 x 8 Cb and Cr blocks) into interleaved
 * pixels at a caller-given pitch, and, for the encoder, a block of AYUV4444
 * pixels into the sample blocks of one MCU. Sizes are fixed per member:
 * 4:2:0 16 x 16, 4:2:2 16 x 8, 4:4:4 / grey / RGB 8 x 8; the SubsBest
 * members take three 16 x 16 planes (Y, Cb, Cr at 0, 256, 512). Leaf
 * functions: no allocation, no result; the context argument is not read.
 * Every pixel written has alpha 255. */
#ifndef QV_PIXCONV_MCU_H
#define QV_PIXCONV_MCU_H

#include "qvf/base/qvbdefs.h"

/* Decoder side: (block, output address, output pitch in bytes, context). */
typedef void (*PixconvMcuFunc)(const uint8_t* block, void* out, uint32_t pitch, void* context);
/* Encoder side: (top-left AYUV4444 pixel, block to fill, input pitch). */
typedef void (*PixconvMcuEncodeFunc)(const uint8_t* src, uint8_t* block, uint32_t pitch);

#define QV_PIXCONV_MCU_DECL(name) \
  QV_API void name(const uint8_t* block, void* out, uint32_t pitch, void* context)

QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToARGB8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToBGRA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToRGBA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToAYUV4444);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToRGB565FD);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV422ToARGB8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV422ToBGRA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV422ToRGBA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV422ToAYUV4444);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV422ToRGB565FD);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV444ToARGB8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV444ToBGRA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV444ToRGBA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV444ToAYUV4444);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV444ToRGB565FD);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV400ToARGB8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV400ToBGRA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV400ToRGBA8888);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV400ToAYUV4444);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV400ToRGB565FD);
QV_PIXCONV_MCU_DECL(pixconv_MCU_RGB444ToAYUV4444);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToARGB8888SubsBest);
QV_PIXCONV_MCU_DECL(pixconv_MCU_YUV420ToAYUV4444SubsBest);

QV_API void pixconv_MCU_AYUV4444ToYUV420(const uint8_t* src, uint8_t* block, uint32_t pitch);
QV_API void pixconv_MCU_AYUV4444ToYUV422(const uint8_t* src, uint8_t* block, uint32_t pitch);
QV_API void pixconv_MCU_AYUV4444ToYUV444(const uint8_t* src, uint8_t* block, uint32_t pitch);
QV_API void pixconv_MCU_AYUV4444ToYUV400(const uint8_t* src, uint8_t* block, uint32_t pitch);

#ifdef __cplusplus
namespace qvpix {
/* Internal: a decoder-side member limited to rows first .. first + count - 1
 * of its block (out is still the address of row 0; rows up to three above
 * first may be written too), for callers that keep only part of a block. */
typedef void (*McuRowsFunc)(const uint8_t* block, void* out, uint32_t pitch, uint32_t first, uint32_t count);
/* The row form of a member, or null for one that has none. */
McuRowsFunc mcuRowsForm(PixconvMcuFunc member);
}  // namespace qvpix
#endif

#endif
