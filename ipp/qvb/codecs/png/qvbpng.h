/* The PNG codec: header parse, one whole-picture decode into memory of the
 * file's own packing (interlaced pictures: 32-bit ARGB pixels), and scaled
 * region copies out of that memory in ARGB8888 (0x4) or AYUV4444 (0x40).
 *
 * The header parse and the decode are resumable over the owned-resource
 * registry: 1537 means the stream has no data yet; call again with the same
 * registry and the same arguments.
 *
 * Results: -255 done; 1537 call again; 3 bad argument; 6 out of memory (or a
 * picture whose buffers exceed the decode-buffer limit); 8 region asked
 * before a usable decode; 14 unsupported colour type, depth or method, or a
 * palette picture without PLTE; 16 corrupt data; 18 the data ends early (the
 * decoded rows stay usable). */
#ifndef QVBPNG_H
#define QVBPNG_H

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

typedef struct QvbPngDecoder QvbPngDecoder;

/* Sets *flagOut when the next 16 bytes are the PNG signature followed by a
 * 13-byte IHDR chunk head; the bytes are left unconsumed. */
QV_API DRESULT qvbpng_checkIfPng(DTStream* stream, qvbbool* flagOut);

/* Resumable header parse up to the first IDAT data; -255 with the decoder
 * in *decoderOut, else an error and no decoder. */
QV_API DRESULT qvbpng_createDecoder(qvbcrt* registry, DTStream* stream, QvbPngDecoder** decoderOut);

/* Resumable whole-picture decode; runs once, later calls give the stored
 * result. A truncated picture gives 18 and keeps the rows decoded so far. */
QV_API DRESULT qvbpng_decodeImage(qvbcrt* registry, QvbPngDecoder* decoder);

/* Copies rect (x, y, w, h in pixels of the picture reduced by factor) into
 * out as 32-bit pixels of outMode 0x4 or 0x40, rows outStride bytes apart:
 * output pixel (c, r) is picture pixel (factor (x + c), factor (y + r)).
 * 3 for a factor below 1 or above 255, a rectangle outside the reduced
 * picture or a bad argument; 8 before a decode that ended with -255 or 18.
 * Other output modes write nothing (-255). */
QV_API DRESULT qvbpng_getRegionScaled(const QvbPngDecoder* decoder, void* out, int32_t outStride,
                                      const DTRect* rect, int32_t factor, uint32_t outMode);

/* Frees the decoder with its buffers; null is accepted. */
QV_API void qvbpng_destroyDecoder(QvbPngDecoder* decoder);

QV_API DRESULT qvbpng_getImageDimension(const QvbPngDecoder* decoder, int32_t* width, int32_t* height);
/* The file's colour mode (an interlaced picture too), 0 for none. */
QV_API uint32_t qvbpng_getColorMode(const QvbPngDecoder* decoder);
QV_API uint32_t qvbpng_getPaletteSize(const QvbPngDecoder* decoder);
QV_API const uint8_t* qvbpng_getPalette(const QvbPngDecoder* decoder);
QV_API uint32_t qvbpng_getTransparencyLength(const QvbPngDecoder* decoder);
QV_API const uint8_t* qvbpng_getTransparency(const QvbPngDecoder* decoder);
/* The image buffer (null before the decode starts). Rows are in the file's
 * packing, or 32-bit ARGB for an interlaced picture: do not read it by the
 * reported colour mode. */
QV_API const uint8_t* qvbpng_getImage(const QvbPngDecoder* decoder);
QV_API qvbbool qvbpng_hasAlpha(const QvbPngDecoder* decoder);
QV_API qvbbool qvbpng_isInterlaced(const QvbPngDecoder* decoder);

QV_END_DECLS

#endif
