/* Opening pictures: sessions over a file, a file handle, a buffer, a
 * stream, a decoder, a ready-made session source, a solid colour, a bitmap
 * or raw pixels; replacing the picture of a session; telling the type of a
 * picture from its first bytes or its name; decoders and encoders by format.
 *
 * Every call sets its out-parameter to null first and leaves nothing
 * allocated when it fails. File and buffer openers own the stream they
 * open; duvo_createSession leaves the stream the caller's. A replacement
 * that fails leaves the session showing its old picture; replacing the
 * picture while the session renders gives 8. */
#ifndef QV_DUVO_OPEN_H
#define QV_DUVO_OPEN_H

#include "qvb/api/dtsessionsource.h"
#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

QV_BEGIN_DECLS

/* File and file-handle streams read through a window of this many bytes. */
#define DUVO_FILE_WINDOW 32768u

/* Opening. Types are DTIMAGEFORMAT_* (1 JPEG ... 7 TIFF); 0, 11 and 12 are
 * refused with 3; types outside 1 to 12 go to the external-decoder hook. */
QV_API DRESULT duvo_newSessionWithFile(const char* path, int32_t type, DTSession** out);
QV_API DRESULT duvo_newSessionWithFileHandle(oslfile* handle, int32_t type, DTSession** out);
/* The bytes are read in place: they must outlive the session. */
QV_API DRESULT duvo_newSessionWithBuffer(DTBuffer* buffer, int32_t type, DTSession** out);
QV_API DRESULT duvo_createSession(DTStream* stream, int32_t type, DTSession** out);
/* The decoder stays the caller's. */
QV_API DRESULT duvo_createSessionFromDecoder(DTDecoder* decoder, DTSession** out);
/* On success the session owns the source; on failure it stays the caller's. */
QV_API DRESULT baseapi_createSessionFromSource(DTSessionSource* source, DTSession** out);
QV_API DRESULT xmif_createSessionFromSource(DTSessionSource* source, DTSession** out);
/* colour is 0xAARRGGBB. */
QV_API DRESULT duvo_newSessionWithColor(uint32_t colour, int32_t width, int32_t height, DTSession** out);
QV_API DRESULT duvo_newSessionWithBitmap(DTBitmap* bitmap, DTSession** out);
QV_API DRESULT duvo_newSessionWithRaw(DTImage* image, DTSession** out);

/* Replacing the picture. */
QV_API DRESULT duvo_setSourceImage(DTSession* session, DTStream* stream, int32_t type);
QV_API DRESULT duvo_setSourceImageFile(DTSession* session, const char* path, int32_t type);
QV_API DRESULT duvo_setSourceImageBuffer(DTSession* session, DTBuffer* buffer, int32_t type);
QV_API DRESULT duvo_setSourceDecoder(DTSession* session, DTDecoder* decoder);
QV_API DRESULT duvo_setSourceImageRaw(DTSession* session, DTImage* image);
QV_API DRESULT duvo_setSourceImageBitmap(DTSession* session, DTBitmap* bitmap);
QV_API DRESULT duvo_setSourceColor(DTSession* session, uint32_t colour, int32_t width, int32_t height);
/* Hands a stored data-unit length stream to the JPEG source; 14 when the
 * session's picture is not a JPEG read by the random-access decoder. */
QV_API DRESULT duvo_setSourceImageIndex(DTSession* session, DTStream* index);

/* Image type: 15 when no probe knows the bytes; 1537 while a stream still
 * lacks the bytes a probe needs. The probes consume nothing. */
QV_API DRESULT duvo_getImageType(DTStream* stream, int32_t* type);
QV_API DRESULT duvo_getImageTypeFromHdrMem(DTBuffer* buffer, int32_t* type);
QV_API DRESULT duvo_getImageTypeFromHdrFileHandle(oslfile* handle, int32_t* type);
QV_API DRESULT duvo_getImageTypeFromHdrFile(const char* path, int32_t* type);
QV_API DRESULT duvo_getImageTypeFromExt(const char* name, int32_t* type);
/* Type 11 when nothing matches (result -255). */
QV_API DRESULT baseapi_imageFormatFromHeader(DTStream* stream, int32_t* type);
QV_API DRESULT baseapi_imageFormatFromExtension(const char* name, int32_t* type);

/* Decoders and encoders by format. */
QV_API int32_t baseapi_canCreateDTDecoder(int32_t type);
QV_API DRESULT baseapi_createDTDecoder(DTStream* stream, int32_t type, DTDecoder** out);
QV_API DRESULT duvo_createDecoderFromFormat(DTStream* stream, int32_t type, DTDecoder** out);
QV_API DRESULT duvo_createEncoderFromFormat(DTStream* stream, int32_t format, DTEncoder** out);

QV_END_DECLS

#ifdef __cplusplus
namespace qv::api {
/* A session on `source` without a cleanup entry (the caller inserts it). */
DRESULT _newSessionFromSource(DTSessionSource* source, DTSession** out);
}  // namespace qv::api
#endif

#endif
