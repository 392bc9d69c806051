/* Positioning of the random-access decoder's bit reader on data units.
 *
 * lojpeg_seekToNextDataUnit is the jump from one data unit to the next: by
 * a known length (from an index) or by re-reading the unit (DC code, then
 * the 63 AC positions skipped). Positions come from stored indexes, that is
 * from files: a position beyond the reader's data is never loaded; the
 * reader is then marked as overrun (byte index at data length + 1,025, no
 * bits held), which inputStreamCheckOverflow and the MCU decoders' overrun
 * check report, and the data-unit decoders read only zeros there. */
#ifndef LOJPEG_SEEK_H
#define LOJPEG_SEEK_H

#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

/* Farthest byte position past the data length that is still loaded. */
#define LOJPEG_SEEK_SLACK 1016u

/* Places the reader at startBitOffset + lengthBits (raw, data-relative bit
 * positions) when lengthBits is not 0, else after the data unit that begins
 * at startBitOffset; returns that position. Reports no error. */
QV_API uint32_t lojpeg_seekToNextDataUnit(const QvbJpegDataUnitRecord* unit, uint32_t startBitOffset,
                                          uint32_t lengthBits);

QV_END_DECLS

#endif
