/* Canvas readers and writers: move one block of pixels between an external
 * bitmap (a canvas of any supported layout) and the pipeline's two working
 * modes, ARGB8888 (bytes A R G B) and AYUV4444 (bytes A Y U V).
 *
 * Readers (CopyFromCanvas_*) take a block rectangle in subsampled pixels and
 * an integer step: output pixel (x+c, y+r) is canvas pixel
 * (step*(x+c), step*(y+r)). Writers (CopyToCanvas_*) write a block one to
 * one at its rectangle. All are leaf functions: no allocation, no result;
 * the caller has checked rectangle, sizes and mode.
 *
 * Calling forms (every single-plane member has one of these):
 *  - reader: (canvas, work, pitch, aux, rect, step, stride). pitch is the
 *    byte distance between work rows (a multiple of 4, at least width*4);
 *    the members whose rows are always back to back ignore it. aux is the
 *    canvas size {width, height}; callers always pass it, most members
 *    ignore it.
 *  - writer: (work, canvas, aux, rect, stride); work rows back to back,
 *    aux is the target size (read only by the a8r8g8b8 writer).
 * Palette readers take the palette (R, G, B triples) and its length in
 * bytes; an index past the palette reads as opaque black.
 *
 * a8r8g8b8 (mode 0x1114) is stored as four 8-bit planes A, R, G, B of
 * pitch stride/4 and height aux.height, one after another in the buffer. */
#ifndef QV_CANVAS_H
#define QV_CANVAS_H

#include "qvf/base/qvbdefs.h"
#include "qvb/base/dtimage/dtsize.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtbitmap/dtbitmap.h"

#define QV_CANVAS_READ_ARGS                                                                 \
  const void *canvas, void *work, uint32_t pitch, const DTSize *aux, const DTRect *rect, \
      uint8_t step, int32_t stride
#define QV_CANVAS_DEPTH_READ_ARGS                                                           \
  const void *canvas, void *work, uint32_t pitch, const DTSize *aux, const DTRect *rect, \
      uint8_t step, uint8_t depth, int32_t stride
#define QV_CANVAS_WRITE_ARGS \
  const void *work, void *canvas, const DTSize *aux, const DTRect *rect, int32_t stride
#define QV_CANVAS_PLANES_READ_ARGS                                                \
  uint8_t *const *planes, const uint32_t *strides, void *work, const DTRect *rect, \
      uint8_t step
#define QV_CANVAS_PLANES_WRITE_ARGS \
  const void *work, uint8_t *const *planes, const DTRect *rect, const uint32_t *strides
#define QV_CANVAS_DITHER_ARGS                                                   \
  const void *work, const DTRect *rect, uint32_t *errorRow, void *canvas, \
      int32_t planeOffset, int32_t stride

QV_BEGIN_DECLS

/* Grey expansion of packed 1-, 2- and 4-bit levels (index = level). */
#define QV_CANVAS_DATA extern __attribute__((visibility("default")))
QV_CANVAS_DATA const uint8_t gray1bpp[2];
QV_CANVAS_DATA const uint8_t gray2bpp[4];
QV_CANVAS_DATA const uint8_t gray4bpp[16];

/* ---- Readers into ARGB8888 and AYUV4444 --------------------------------- */
/* Packed layouts. Rows back to back (pitch ignored) for abgr8888, rgb565q,
 * rgb565g0, bgr565g0, bgr565, rgb444, bgr444, the 3553 and the 6666
 * layouts; the others honour the pitch. rgb565g0: bit 5 is a one-bit alpha
 * (the AYUV member reads a 5-bit green, bits 10-6). rgb3553 is the gbrg3553
 * bit layout. a8r8g8b8: four planes (see above), reads aux.height. */
QV_API void CopyFromCanvas_argb8888_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_argb8888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_ayuv4444_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_abgr8888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgba8888_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgba8888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgra8888_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgra8888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgbe8888_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgbe8888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb888_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr888_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr888_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb161616_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb161616_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgba16161616_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgba16161616_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb565_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb565_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb565q_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb565q_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb565g0_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb565g0_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr565g0_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr565_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr565_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb444_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb444_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr444_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgr444_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_rgb3553_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_gbrg3553_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_gbrg3553_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_grbg3553_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_grbg3553_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_argb6666_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_argb6666_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_gbrgar264462_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_gbrgar264462_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgra6666_argb8888(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_bgra6666_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_a8r8g8b8_ayuv4444(QV_CANVAS_READ_ARGS);
/* Grey with alpha: rows stride bytes apart (stride 0: aux.width pixels). */
QV_API void CopyFromCanvas_grayalpha88_argb(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_grayalpha88_ayuv(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_grayalpha1616_argb(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_grayalpha1616_ayuv(QV_CANVAS_READ_ARGS);
/* Packed grey of depth 1, 2, 4, 8, first pixel in the low bits; the _rev
 * members: depth 1, 2, 4, 8, 16, first pixel in the high bits, and a stride
 * of 0 means unpadded rows of aux.width pixels from the canvas start. Any
 * other depth writes nothing. */
QV_API void CopyFromCanvas_gray_argb(QV_CANVAS_DEPTH_READ_ARGS);
QV_API void CopyFromCanvas_gray_ayuv(QV_CANVAS_DEPTH_READ_ARGS);
QV_API void CopyFromCanvas_gray_argb_rev(QV_CANVAS_DEPTH_READ_ARGS);
QV_API void CopyFromCanvas_gray_ayuv_rev(QV_CANVAS_DEPTH_READ_ARGS);
/* Palettes. A pixel of the transparent index is written as four 0 bytes
 * (ARGB) or A 0, Y 0, U 128, V 128 (AYUV). color16: 4-bit indices, first
 * pixel in the low nibble, rows back to back; _rev: high nibble first. */
#define QV_CANVAS_PALETTE_ARGS QV_CANVAS_READ_ARGS, const uint8_t *palette, uint32_t paletteSize
QV_API void CopyFromCanvas_color256_argb8888(QV_CANVAS_PALETTE_ARGS);
QV_API void CopyFromCanvas_color256_ayuv4444(QV_CANVAS_PALETTE_ARGS);
QV_API void CopyFromCanvas_color256_argb8888_transparency(QV_CANVAS_PALETTE_ARGS, int32_t transparentIndex);
QV_API void CopyFromCanvas_color256_ayuv4444_transparency(QV_CANVAS_PALETTE_ARGS, int32_t transparentIndex);
QV_API void CopyFromCanvas_color16_argb8888(QV_CANVAS_PALETTE_ARGS);
QV_API void CopyFromCanvas_color16_ayuv4444(QV_CANVAS_PALETTE_ARGS);
QV_API void CopyFromCanvas_color16_argb8888_rev(QV_CANVAS_PALETTE_ARGS);
QV_API void CopyFromCanvas_color16_ayuv4444_rev(QV_CANVAS_PALETTE_ARGS);
/* 1/2/4/8-bit indices, first pixel in the high bits, stride-0 rule as the
 * grey _rev readers. A = alphaTable[i] for i < alphaLength, else 255; the
 * colour bytes are written only for an entry that lies whole inside the
 * palette (3i + 3 <= paletteSize) and keep their content otherwise. Other
 * depths read every pixel as index 0. */
QV_API void copyFromCanvas_color_argb8888_rev(QV_CANVAS_DEPTH_READ_ARGS, const uint8_t *palette,
                                              uint32_t paletteSize, const uint8_t *alphaTable,
                                              uint32_t alphaLength);
QV_API void copyFromCanvas_color_ayuv4444_rev(QV_CANVAS_DEPTH_READ_ARGS, const uint8_t *palette,
                                              uint32_t paletteSize, const uint8_t *alphaTable,
                                              uint32_t alphaLength);
/* Contiguous planar 4:2:0 buffer of aux's size (Y, then U and V planes of
 * (W+1)/2 x (H+1)/2); stride ignored; rows back to back. */
QV_API void CopyFromCanvas_yuv420p_argb8888(QV_CANVAS_READ_ARGS);
/* One-bit mask (mode color1) to alpha; selector non-zero picks colour word 1. */
QV_API void CopyFromCanvas_color1_alfa(const DTImage *mask, void *work, const DTRect *rect,
                                       int32_t step, uint32_t selector);
/* dst[i] = src[i] with its alpha byte replaced by byte 1 of grey[i]. */
QV_API void Pixconv_axxx_gray_axxx(const void *src, const void *grey, void *dst,
                                   const DTSize *size);
/* Grey levels (depth 1, 2, 4, 8, first pixel in the low bits) into the
 * alpha byte of each work pixel; rows back to back. */
QV_API void Merge_gray_axxx(const void *canvas, void *work, const DTSize *size,
                            const DTRect *rect, uint8_t step, uint8_t depth, int32_t stride);

/* ---- YUV bitmap readers into AYUV4444 (no colour conversion) ------------ */
/* Packed 4:2:2 groups: U Y1 V Y2; Y1 U Y2 V; V Y2 U Y1; Y1 Y2 U V. */
QV_API void CopyFromCanvas_yuv422_uy1vy2_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_yuv422_y1uy2v_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_yuv422_vy2uy1_ayuv4444(QV_CANVAS_READ_ARGS);
QV_API void CopyFromCanvas_yuv422_y1y2uv_ayuv4444(QV_CANVAS_READ_ARGS);
/* Planes Y, U, V (planar) or Y, UV / Y, VU (semi-planar); rows back to back. */
QV_API void CopyFromCanvas_yuv422p_ayuv4444(QV_CANVAS_PLANES_READ_ARGS);
QV_API void CopyFromCanvas_yuv420p_ayuv4444(QV_CANVAS_PLANES_READ_ARGS);
QV_API void CopyFromCanvas_yuv422sp_ayuv4444(QV_CANVAS_PLANES_READ_ARGS);
QV_API void CopyFromCanvas_yvu422sp_ayuv4444(QV_CANVAS_PLANES_READ_ARGS);
QV_API void CopyFromCanvas_yvu420sp_ayuv4444(const DTBitmap *source, void *work,
                                             const DTRect *rect, uint32_t step);
/* Each output pixel is the average of an n x n cell (clipped at the
 * picture's edges); rows back to back. */
QV_API void CopyFromCanvas_yuv420sp_ayuv4444(const DTBitmap *source, void *work,
                                             const DTRect *rect, uint32_t n);
/* Contiguous semi-planar 4:2:0 of aux's size, rows of (W+3) & ~3 bytes;
 * stride ignored; rows back to back. */
QV_API void CopyFromCanvas_yuv420sp32_ayuv4444(QV_CANVAS_READ_ARGS);

/* ---- Writers from ARGB8888 ---------------------------------------------- */
QV_API void CopyToCanvas_argb8888_argb8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_abgr8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_bgra8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_rgba8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_rgb888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_bgr888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_argb6666(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_gbrgar264462(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_bgra6666(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_rgb565(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_rgb565q(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_bgr565(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_gbrg3553(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_grbg3553(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_rgb444(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_bgr444(QV_CANVAS_WRITE_ARGS);
/* Grey by luma weights (ARGB) or Y (AYUV); sub-byte targets pack the first
 * pixel in the low bits and change only the bits of the pixels written. */
QV_API void CopyToCanvas_argb8888_gray8(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_gray8(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_gray4(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_gray4(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_gray2(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_gray2(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_argb8888_gray1(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_gray1(QV_CANVAS_WRITE_ARGS);
/* Palette targets: the nearest entry's index (a byte, or a 4-bit value
 * first pixel in the low nibble). */
QV_API void CopyToCanvas_argb8888_color256(QV_CANVAS_WRITE_ARGS, const uint8_t *palette);
QV_API void CopyToCanvas_ayuv4444_color256(QV_CANVAS_WRITE_ARGS, const uint8_t *palette);
QV_API void CopyToCanvas_argb8888_color16(QV_CANVAS_WRITE_ARGS, const uint8_t *palette);
QV_API void CopyToCanvas_ayuv4444_color16(QV_CANVAS_WRITE_ARGS, const uint8_t *palette);
/* Nearest palette entry by city-block distance; the first of equals wins. */
QV_API uint32_t find256ColorIndex(uint32_t r, uint32_t g, uint32_t b, const uint8_t *palette);
QV_API uint32_t find16ColorIndex(uint32_t r, uint32_t g, uint32_t b, const uint8_t *palette);

/* ---- Writers from AYUV4444 ---------------------------------------------- */
QV_API void CopyToCanvas_ayuv4444_ayuv4444(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_argb8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_abgr8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_bgra8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgba8888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_bgr888(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_argb6666(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_gbrgar264462(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_bgra6666(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb565(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_bgr565(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb565g0(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_bgr565g0(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb3553(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_grbg3553(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb444(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_bgr444(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb666(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_rgb666_g4b4r6g2z6b2z8(QV_CANVAS_WRITE_ARGS);
/* Four planes (see above); reads aux.height. */
QV_API void CopyToCanvas_ayuv4444_a8r8g8b8(QV_CANVAS_WRITE_ARGS);
/* YUV targets: chroma from the top-left block pixel of each chroma cell
 * the block touches. */
QV_API void CopyToCanvas_ayuv4444_yuv422_uy1vy2(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yuv422_y1uy2v(QV_CANVAS_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yuv422sp(QV_CANVAS_PLANES_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yvu422sp(QV_CANVAS_PLANES_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yuv422p(QV_CANVAS_PLANES_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yuv420sp(QV_CANVAS_PLANES_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yvu420sp(QV_CANVAS_PLANES_WRITE_ARGS);
QV_API void CopyToCanvas_ayuv4444_yuv420p(QV_CANVAS_PLANES_WRITE_ARGS);

/* ---- Error-diffusion writers into rgb565 / bgr565 ------------------------ */
/* errorRow: one word per canvas column plus one, zeroed before each pass.
 * The block's first pixel is 16-bit unit x + planeOffset/2 + y*(stride/2). */
QV_API void CopyToCanvasWithDithering_argb8888_rgb565(QV_CANVAS_DITHER_ARGS);
QV_API void CopyToCanvasWithDithering_argb8888_bgr565(QV_CANVAS_DITHER_ARGS);
QV_API void CopyToCanvasWithDithering_ayuv4444_rgb565(QV_CANVAS_DITHER_ARGS);
QV_API void CopyToCanvasWithDithering_ayuv4444_bgr565(QV_CANVAS_DITHER_ARGS);

QV_END_DECLS

#endif
