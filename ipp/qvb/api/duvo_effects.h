/* The user's edits of a session: crop, elliptic crop, flip and quarter-turn
 * rotation, each one undoable step, with flip and rotation also editable
 * live (begin, set any number of times, end); undo of whole steps; and the
 * XMP and auxiliary blocks that JPEG output writes.
 *
 * Rules of use:
 * - Every call answers 3 for a null session and 8 while the session renders.
 * - An edit that fails leaves the session as it was: the same filters, the
 *   same undo history, the same render.
 * - Only one live edit at a time: a second begin, a set of the other kind,
 *   a set or an end without its begin answer 8. While it lasts undo is
 *   blocked (duvo_canUndo gives 0, duvo_undo 8); after the end one undo
 *   removes the whole edit.
 * - Flip bits: DUVO_FLIP_VERTICAL 0x1 mirrors top and bottom,
 *   DUVO_FLIP_HORIZONTAL 0x2 left and right. Rotation codes as for screens
 *   (3 none, 1 90 degrees clockwise, 2 180, 0 270).
 * - Crop sides 8 to 16,383; elliptic crop sides 11 to 16,383 (negative x or
 *   y become 0). A rectangle beyond the picture shows the background there;
 *   an origin beyond +-2^30 is taken as +-2^30, which shows the same.
 * - The XMP block is an APP1 packet body: the 28-byte namespace identifier
 *   "http://ns.adobe.com/xap/1.0/", a zero byte, the packet; 29 to 65,533
 *   bytes. The auxiliary block is written into the JPEG header as given
 *   (complete marker segments). Both are copied; a null buffer removes. */
#ifndef QV_DUVO_EFFECTS_H
#define QV_DUVO_EFFECTS_H

#include "qvb/api/duvo_session.h"
#include "qvb/base/dtbuffer.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

#define DUVO_FLIP_VERTICAL 0x1
#define DUVO_FLIP_HORIZONTAL 0x2
/* Smallest sides of the crops, largest of both. */
#define DUVO_CROP_SIDE_MIN 8
#define DUVO_ELLIPTIC_CROP_SIDE_MIN 11
#define DUVO_CROP_SIDE_MAX 16383
/* Sizes of an XMP block. */
#define DUVO_XMP_SIZE_MIN 29
#define DUVO_XMP_SIZE_MAX 65533

QV_API DRESULT duvo_doCrop(DTSession* session, int32_t x, int32_t y, int32_t width, int32_t height);
QV_API DRESULT duvo_doEllipticCrop(DTSession* session, int32_t x, int32_t y, int32_t width, int32_t height);

QV_API DRESULT duvo_beginFlip(DTSession* session);
/* flags 0 to 3 (DUVO_FLIP_*). */
QV_API DRESULT duvo_setFlip(DTSession* session, int32_t flags);
QV_API DRESULT duvo_endFlip(DTSession* session);
QV_API DRESULT duvo_beginRotate(DTSession* session);
/* code 0 to 3. */
QV_API DRESULT duvo_setRotate(DTSession* session, int32_t code);
QV_API DRESULT duvo_endRotate(DTSession* session);

/* *flag = 1 when there is a step to undo and undo is not blocked. */
QV_API DRESULT duvo_canUndo(DTSession* session, int32_t* flag);
/* Removes the last step; -255 also when there is none. */
QV_API DRESULT duvo_undo(DTSession* session);
/* Undoes every step; -255 without history. */
QV_API DRESULT duvo_undoAll(DTSession* session);

QV_API DRESULT duvo_addXmpDataFromBuffer(DTSession* session, const DTBuffer* buffer);
/* 3 for a buffer of size 0. */
QV_API DRESULT duvo_addAppBlocksToJpegHeaderFromBuffer(DTSession* session, const DTBuffer* buffer);

QV_END_DECLS

#endif
