/* Block and region decoding of a prepared random-access decoder.
 *
 * A block at scale s is the square of s x s MCUs whose top-left MCU is the
 * block index; decoded at that scale it has one MCU's pixel size, so the
 * MCU cache and the MCU converters see one geometry at every scale. Every
 * data unit takes its DC from the index and the reader jumps by the
 * indexed length to the next unit; 1/8 and coarser read no entropy data.
 *
 * Scales are powers of two from 1 to 128 (else 3); 16 and up take the
 * DC-only path for grey, 4:4:4, 4:2:0, 4:2:2 and 1x2 pictures (else 15).
 * Regions are rectangles of the picture at the scale, clipped to the scaled
 * picture; output goes to AYUV4444, ARGB8888, BGRA8888, RGBA8888, RGB565
 * (the MCU converter of the mode) or planar YUV 4:2:2 (0x1118) for 4:2:2
 * and 4:2:0 pictures. */
#ifndef LOJPEG_REGION_H
#define LOJPEG_REGION_H

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/dtbitmap/dtbitmap.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvbdefs.h"
#include "qvf/base/qvbgeom.h"

QV_BEGIN_DECLS

#define LOJPEG_MODE_AYUV4444 64u
#define LOJPEG_MODE_ARGB8888 4u
#define LOJPEG_MODE_BGRA8888 0x100u
#define LOJPEG_MODE_RGBA8888 0x1004u
#define LOJPEG_MODE_RGB565 0x20u
#define LOJPEG_MODE_YUV422P 0x1118u

/* Raw bit position of the reader's next unread bit (stuffed bytes count). */
QV_API uint32_t qvbjpeg_getBitPosition(const inputStream* reader);
/* Reads the DC category of the data unit at the component's reader and
 * skips its magnitude bits. */
QV_API void lojpeg_skipDcCoeff(SeqdecJpegComponent* component);

/* One block into mcuWidth x mcuHeight pixels of the output colour mode at
 * destination (rows stride bytes apart), through the MCU cache. -255, 3
 * (scale), 5 (unprepared, no cache), 15, 16 or the seek's error. */
QV_API DRESULT lojpeg_getMcuBlockScaled(LojpegDecoder* decoder, uint8_t* destination, uint32_t stride,
                                        uint32_t blockIndex, uint8_t scale);

/* The same without the exported form's 8-bit scale. */
QV_API DRESULT lojpeg_decodeMcuBlockScaled(LojpegDecoder* decoder, uint8_t* destination, uint32_t stride,
                                           uint32_t blockIndex, uint32_t scale);
/* The block's samples, no conversion, into three planes (luma, Cb, Cr
 * starts for this block; rows rowLengths apart). Not cached. */
QV_API DRESULT lojpeg_decodeMcuBlockCached(LojpegDecoder* decoder, uint32_t blockIndex, uint32_t scale,
                                           uint8_t* const planes[3], const uint32_t rowLengths[3]);

/* The rectangle (pixels at the scale) into the destination bitmap, whose
 * colour mode selects the converter. -255 also for a rectangle wholly
 * outside; 2049 planar output for a sampling other than 4:2:2 and 4:2:0;
 * 3 (scale, rectangle larger than the destination), 5 (unprepared, no
 * cache), 15 (colour mode), or the block errors. */
QV_API DRESULT lojpeg_getRegionScaledClipped(LojpegDecoder* decoder, const DTRect* rectangle, uint32_t scale,
                                             DTBitmap* destination);
/* The rectangle as AYUV4444 into a buffer of rows rectangle width x 4
 * bytes (the AYUV4444 converter is selected; clipped like the above, the
 * pixels outside the picture untouched). */
QV_API DRESULT lojpeg_getRegionScaled(LojpegDecoder* decoder, uint8_t* buffer, const DTRect* rectangle,
                                      uint32_t scale);

/* The region functions (called through decoder->regionFunction with a
 * rectangle already clipped) and the planar block writers. */
QV_API DRESULT lojpeg_decodeRegion(LojpegDecoder* decoder, const DTRect* rectangle, uint32_t scale,
                                   DTBitmap* destination);
QV_API DRESULT lojpeg_decodeRegionCached(LojpegDecoder* decoder, const DTRect* rectangle, uint32_t scale,
                                         DTBitmap* destination);
QV_API void lojpeg_copyRegionYUV422P(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t blockLeft,
                                     uint32_t blockTop, uint32_t rowLength, uint32_t x, uint32_t yPos, uint32_t width,
                                     uint32_t height, const uint32_t offsets[3], DTBitmap* destination);
QV_API void lojpeg_copyRegionYUV420P(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t blockLeft,
                                     uint32_t blockTop, uint32_t rowLength, uint32_t x, uint32_t yPos, uint32_t width,
                                     uint32_t height, const uint32_t offsets[3], DTBitmap* destination);

QV_END_DECLS

#endif
