/* Images, buffers, pixel sizes, the image information of a session's
 * source, the GIF frame selection and the version texts.
 *
 * Image-information fields 1 to 30 (duvo_getImageInfoField): 1 format,
 * 2 width, 3 height, 4 colour mode, 5 JPEG sampling id, 6 alpha, 7 bits per
 * pixel, 8 palette (a DTBuffer*), 9 and 10 the JPEG Huffman and
 * quantisation buffer arrays, 11 progressive, 12 interlaced (PNG), 13 GIF
 * frame count, 14 GIF total time, 15 stereo flag, 16 to 29 the stereo
 * layout, 30 the MPF flag. Fields 8 to 10 point into the record until
 * duvo_destroyImageInfo. An absent field answers 7. */
#ifndef QV_DUVO_INFO_H
#define QV_DUVO_INFO_H

#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* Information-only formats: a raw image or bitmap, and a source without
 * image properties. */
#define DTIMAGEFORMAT_RAW 8
#define DTIMAGEFORMAT_NO_PROPERTIES 10

#define DUVO_INFO_FIELD_FIRST 1
#define DUVO_INFO_FIELD_LAST 30

typedef struct DTImageInfo DTImageInfo;

QV_API DRESULT duvo_createImage(DTBuffer* buffer, int32_t width, int32_t height, uint32_t stride, int32_t mode,
                                DTImage** out);
QV_API void duvo_destroyImage(DTImage* image);
QV_API uint32_t duvo_pixelBitSize(int32_t mode);
/* 0 for the 4:2:0 planar and semi-planar modes (below one byte a pixel). */
QV_API uint32_t duvo_pixelByteSize(int32_t mode);
/* stride x height when a stride is given, else the mode's minimum size;
 * 3 for a stride below one row or a size past 32 bits. */
QV_API DRESULT duvo_calculateRawSize(int32_t width, int32_t height, uint32_t stride, int32_t mode, uint32_t* out);
QV_API DRESULT duvo_createBuffer(uint32_t size, DTBuffer** out);
QV_API DRESULT duvo_createBufferCopy(const DTBuffer* source, DTBuffer** out);
QV_API void duvo_destroyBuffer(DTBuffer* buffer);
QV_API DRESULT duvo_getBufferSize(const DTBuffer* buffer, uint32_t* out);
QV_API DRESULT duvo_getBufferData(const DTBuffer* buffer, uint8_t** out);

QV_API DRESULT duvo_getSourceImageInfo(DTSession* session, DTImageInfo** out);
/* 5 for a field outside 1 to 30; else -255 with *present 0 or 1. */
QV_API DRESULT duvo_imageInfoHasField(const DTImageInfo* info, int32_t field, int32_t* present);
QV_API DRESULT duvo_getImageInfoField(const DTImageInfo* info, int32_t field, intptr_t* value);
QV_API void duvo_destroyImageInfo(DTImageInfo* info);

/* GIF sources only (others refuse with the source's error); the frame's
 * delay in hundredths of a second goes to *delay when it has one (null
 * accepted). Marks the session changed. */
QV_API DRESULT duvo_setGifFrame(DTSession* session, uint32_t frame, uint32_t* delay);

QV_API const char* duvo_getVersion(void);
QV_API const char* duvo_uthGetProductIdentifier(void);

QV_END_DECLS

#endif
