/* Baseline sequential JPEG decoding: the set-up of the decoder context
 * (SeqdecJpegContext), positioning for slices and restart intervals, the
 * decode step of the sequential decoder object, and the placement and
 * delivery of decoded rows through the planar scanline collector.
 *
 * Geometry: the collector holds one row group: max(16, MCU height / scale)
 * output rows, and its padded width covers every MCU of a row at the scale,
 * so pictures with sampling factors of 4 (4:1:1, V = 4) never write past it.
 * A row group is max(1, (scale * 16) / MCU height) MCU rows. */
#ifndef SEQDEC_JPEG_BASELINE_H
#define SEQDEC_JPEG_BASELINE_H

#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct QvbScanline;
struct QvbScanProc;

/* Bytes asked of the stream per refill. */
#define SEQDEC_REFILL_BYTES 8192u

/* Creation and set-up. header may be null: the context then parses the
 * stream into a record of its own. -255 or the first failure (the context
 * is destroyed then; *out null). */
QV_API DRESULT seqdec_jpeg_baseline_create(DTStream* stream, qvbjpegHeader* header, SeqdecJpegContext** out);
/* Scale 1, 2, 4 or 8 (else 3); 15 (more than 16 blocks per MCU), 6, or an
 * error of the collector or the index compressor. */
QV_API DRESULT seqdec_jpeg_baseline_set_scale(SeqdecJpegContext* context, uint32_t scale);
/* Geometry only: sampling factors, MCU size, MCU counts, the block list.
 * 15 for more than 16 blocks per MCU or a factor of 3, 16 for a header
 * without usable components or size. */
QV_API DRESULT seqdec_jpeg_baseline_init(SeqdecJpegContext* context);
/* Builds the missing DC decoders (per component) and AC decoders (per
 * table slot); 16 when a component selects an absent table. */
QV_API DRESULT seqdec_jpeg_huffman_init(SeqdecJpegContext* context);
/* Component records, premultiplied tables; premultiplies each fast DC
 * table by its component's q[0] (once per DC decoder). */
QV_API DRESULT seqdec_jpeg_context_init(SeqdecJpegContext* context, inputStream* reader);
QV_API DRESULT seqdec_jpeg_skip_init(SeqdecJpegContext* context);
QV_API void qvbjpeg_deinitBaseDecoder(SeqdecJpegContext* context);
QV_API DRESULT seqdec_jpeg_baseline_reinit(SeqdecJpegContext* context, DTStream* stream);
QV_API DRESULT seqdec_jpeg_baseline_dup(SeqdecJpegContext* context, DTStream* stream, SeqdecJpegContext** out);
QV_API void seqdec_jpeg_baseline_destroy_dup(SeqdecJpegContext* copy);
QV_API void seqdec_jpeg_baseline_destroy(SeqdecJpegContext* context);

/* Positioning. */
QV_API DRESULT seqdec_jpeg_baseline_seek(SeqdecJpegContext* context, uint32_t mcuRow, uint32_t bitOffset);
QV_API DRESULT seqdec_jpeg_baseline_skipMCUs(uint32_t mcuIndex, uint32_t count, SeqdecJpegContext* context,
                                             inputStream* reader, DTStream* stream);
/* Passes over n restart markers (fill bytes before them included); the
 * reader stands after the n-th. -255, 12 when the data ends first, or a
 * refill error. */
QV_API DRESULT searchRestartMarkers(inputStream* reader, DTStream* stream, SeqdecJpegContext* context, uint32_t n);

/* Decoding. */
QV_API DRESULT seqdec_jpeg_baseline_decode(QvbSeqDecoder* object, uint32_t* status);
QV_API void prepareDestinationPointers(SeqdecJpegContext* context);
QV_API DRESULT updateDestinationPointers(QvbSeqDecoder* object, SeqdecJpegContext* context, uint32_t* mcuInRow,
                                         uint32_t* rowsInGroup);
QV_API DRESULT seqdecCallScanlineFunction(const qvbjpegHeader* header, struct QvbScanline* collector,
                                          struct QvbScanProc* scanProc);

QV_END_DECLS

#endif
