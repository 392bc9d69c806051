/* Output rendering: a session's current picture (source and effects) into
 * a JPEG stream, buffer, file, file handle or a caller's encoder, or into
 * raw pixels, at a requested size, through one kind of public iterator.
 *
 * Every render answers 3 for bad arguments (sizes 1 to 16,383, option 0 fit
 * and centre or 1 stretch, output type 1 JPEG) and 8 while the session
 * renders. With a null iterator out-parameter the render runs to the end
 * and returns -255; with one, the caller steps it (duvo_doNextIteration)
 * until -254 and always destroys it (duvo_destroyIterator). An output is
 * complete at -254: the iterator then has stored the written size and
 * released its encoder and stream; a file render replaces its target only
 * then (an aborted or failed one leaves the target untouched). A step after
 * an abort answers 8, a step after an error that error, a step of an
 * iterator whose session was destroyed 5. */
#ifndef QV_DUVO_RENDER_H
#define QV_DUVO_RENDER_H

#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtiterator.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/osil/oslfile.h"

QV_BEGIN_DECLS

#define DUVO_OUTPUT_JPEG 1
/* Largest output side. */
#define DUVO_OUTPUT_SIDE_LIMIT 16383

/* JPEG into the caller's stream (written in place). */
QV_API DRESULT duvo_render(DTSession* session, DTStream* stream, int32_t width, int32_t height,
                           int32_t option, int32_t type, DTIterator** iterator);
/* JPEG into the caller's buffer, at most `size` bytes (0: grows without
 * limit; the buffer's data must then come from oslmem_alloc); the buffer's
 * size word becomes the JPEG's length. Too little room fails with the
 * stream's code, nothing written past it. */
QV_API DRESULT duvo_renderToBuffer(DTSession* session, DTBuffer* buffer, uint32_t size, int32_t width,
                                   int32_t height, int32_t option, int32_t type, DTIterator** iterator);
QV_API DRESULT duvo_renderToFileHandle(DTSession* session, oslfile* handle, int32_t width, int32_t height,
                                       int32_t option, int32_t type, DTIterator** iterator);
/* Written beside the target and renamed over it when the render finishes. */
QV_API DRESULT duvo_renderToFile(DTSession* session, const char* path, int32_t width, int32_t height,
                                 int32_t option, int32_t type, DTIterator** iterator);
/* Into the caller's encoder (not owned); 15 when its tile limits admit no
 * render tile. */
QV_API DRESULT duvo_renderToEncoder(DTSession* session, DTEncoder* encoder, int32_t width, int32_t height,
                                    int32_t option, DTIterator** iterator);
/* The whole bitmap; bit 0x1 of flags is the option, 0x2 and 0x4 dithering.
 * Runs to the end. */
QV_API DRESULT duvo_renderToBitmap(DTSession* session, DTBitmap* bitmap, uint32_t flags);
/* Raw pixels into the image. An image without a buffer gets one of
 * scanline x height bytes, which it keeps only when the render succeeds. At
 * the source's size, without effects, from a baseline JPEG, in mode 0x40,
 * 4, 35, 0x1004 or 0x111f, the picture is decoded sequentially straight
 * into the image. */
QV_API DRESULT duvo_renderAsRawToBuffer(DTSession* session, DTImage* image, int32_t option,
                                        DTIterator** iterator);

QV_END_DECLS

#ifdef __cplusplus
#include "qvb/ipl/graph/mha.h"
#include "qvb/ipl/sinks/iplsink.h"

namespace qv::api {

/* The iterator modes: 0 renders, 1 finishes at the first step (a screen
 * render of an unchanged session). */
inline constexpr int32_t kRenderModeRender = 0;
inline constexpr int32_t kRenderModeFinish = 1;

DRESULT switchOutputConfigStandard(DTSession* session);
DRESULT setupQiplaForRaw(DTSession* session, const IPLSinkBitmapParams* block);
DRESULT setupQiplaForEncoder(DTSession* session, DTEncoder* encoder, int32_t width, int32_t height);
DRESULT updateAdjustConfig(DTSession* session, int32_t option);
DRESULT _estimateBlockCount(DTSession* session, uint32_t* count);
DRESULT _getSourceRenderResult(DTSession* session);
DRESULT _beginRender(DTSession* session, MhaStream* stream);
DRESULT _render(DTSession* session, MhaStream* stream);
void _endRender(DTSession* session);
/* Starts a render of `stream` in `mode`: the iterator becomes the session's
 * current render (undo blocked, flag 0x20) until it finishes, is aborted or
 * destroyed. 8 when a render runs. */
DRESULT _startRenderIterator(DTSession* session, MhaStream* stream, int32_t mode, DTIterator** out);

}  // namespace qv::api
#endif

#endif
