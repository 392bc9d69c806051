/* The public imaging interface of the library, in one C header.
 *
 * Objects: DTSession (one picture with its effects), DTScreen (a view of a
 * session in a pixel buffer), DTImageInfo (what the picture's file says),
 * DTIterator (a long operation cut into steps). All are opaque; every call
 * returns a DRESULT: -255 success (QVB_OK), -254 an iterator finished
 * (QVB_DONE), positive values are errors (qvberror.h).
 *
 * Rules of use:
 * - One render per session at a time: while a render iterator lives and
 *   has not finished, other renders and every call that changes the
 *   session or a screen answer 8. Always destroy iterators
 *   (duvo_destroyIterator), finished or not.
 * - A screen render of an unchanged session renders nothing: -255 at once,
 *   or an iterator that finishes at its first step.
 * - Output renders (duvo_render, duvo_renderToBuffer, ...) ignore the
 *   rotation, zoom and pan of screens.
 * - duvo_renderToBuffer writes the JPEG's length into the buffer's size
 *   word when it finishes.
 * - Screen rotation codes: DUVO_ROTATE_NONE 3, DUVO_ROTATE_90 1 (clockwise),
 *   DUVO_ROTATE_180 2, DUVO_ROTATE_270 0. The pan (-1 to 1 per axis) is given
 *   in the picture's unrotated axes and stays put across rotations;
 *   duvo_getScreenSize is in the picture's axes.
 * - Colours are 0xAARRGGBB.
 * - Picture formats: DTIMAGEFORMAT_JPEG 1, JPS 2, PNG 3, GIF 4, BMP 5,
 *   WBMP 6, TIFF 7; DTIMAGEFORMAT_RAW 8 and DTIMAGEFORMAT_NO_PROPERTIES 10
 *   only appear in image information.
 * - Screen modes: any output colour mode, for example 0x4 ARGB8888 (bytes
 *   A R G B), 0x1004 RGBA8888, 0x20 RGB565, 0x111F planar YUV 4:2:0. */
#ifndef QV_DUVO_H
#define QV_DUVO_H

#include "qvb/api/duvo_effects.h"
#include "qvb/api/duvo_info.h"
#include "qvb/api/duvo_iterator.h"
#include "qvb/api/duvo_kivo.h"
#include "qvb/api/duvo_open.h"
#include "qvb/api/duvo_render.h"
#include "qvb/api/duvo_screen.h"
#include "qvb/api/duvo_session.h"
#include "qvb/codecs/decoder/dtdecoder_registry.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvberror.h"

#endif
