/* MCU converters of the random-access decoder for samplings that the
 * fixed-size converters of the pixel layer do not cover (1x2, 4:1:1, 1x4,
 * and RGB pictures other than plain 4:4:4). They read any block buffer
 * through the decoder's MCU-buffer layout and write MCU width x MCU height
 * pixels, rows `stride` bytes apart, with 16.16 fixed-point JFIF
 * coefficients.
 *
 * Each has the MCU converter signature (block, destination, stride,
 * decoder); the context must be the LojpegDecoder whose layout describes
 * the block. Three components are read as Y, Cb, Cr, one as grey; the
 * ARGB, BGRA, RGBA and RGB565 members write nothing for other component
 * counts; the AYUV4444 member writes 128 for chroma that is not there. */
#ifndef LOJPEG_CONVERT_H
#define LOJPEG_CONVERT_H

#include "qvb/ipl/pixconv/pixconv_mcu.h"
#include "qvf/base/qvbdefs.h"

QV_PIXCONV_MCU_DECL(lojpeg_mcuToAYUV4444Generic);
QV_PIXCONV_MCU_DECL(lojpeg_mcuToARGB8888Generic);
QV_PIXCONV_MCU_DECL(lojpeg_mcuToBGRA8888Generic);
QV_PIXCONV_MCU_DECL(lojpeg_mcuToRGBA8888Generic);
QV_PIXCONV_MCU_DECL(lojpeg_mcuToRGB565FDGeneric);

#endif
