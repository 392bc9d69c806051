/* The exported face of the Java glue besides JNI_OnLoad (declared by jni.h):
 * the four configuration globals that setDefaultBitmapColorDepth switches
 * together, and the live count of QuorvexBitmap objects. The glue itself
 * reads the configuration through one atomic snapshot (glue_state.h); these
 * globals mirror it for outside readers. */
#ifndef QUORVEX_GLUE_H
#define QUORVEX_GLUE_H

#include "qvf/base/qvbdefs.h"

/* Skia configuration of the bitmaps the glue makes: 4 (RGB 565) or 6 (ARGB 8888). */
QV_API int32_t DEFAULT_SKIA_CONFIG;
/* Colour mode of the screens the glue creates: 0x21 or 0x1004. */
QV_API int32_t DEFAULT_DUVO_CONFIG;
/* Bytes per pixel of the screen buffers the glue allocates: 2 or 4. */
QV_API int32_t SCREEN_CACHE_ONE_PIXEL_SIZE;
/* 1 when the 32-bit configuration is chosen. */
QV_API uint8_t GENABLE_32BIT_BITMAP_CONFIG;

/* Live QuorvexBitmap objects. */
QV_API int32_t Quorvex_getBitmapCount(void);

#endif
