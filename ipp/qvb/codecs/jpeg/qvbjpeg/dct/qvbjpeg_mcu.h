/* MCU decoders: one MCU of entropy-coded data (all blocks of all components
 * for one MCU area) into samples at full, 1/2, 1/4 or 1/8 size, written
 * through the context's per-block output pointers with each component's
 * plane stride; and the MCU search that passes over MCUs keeping the DC
 * predictors right.
 *
 * A decoder answers 1 when the MCU was decoded and 0 when the bit reader ran
 * out of readable data (damaged or truncated entropy data): its caller turns
 * 0 into its own error. Nothing else is reported. */
#ifndef QVBJPEG_MCU_H
#define QVBJPEG_MCU_H

#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvf/base/qvbdefs.h"

/* (context, plane description of the collector, blocks per MCU, collector)
 * -> 1 or 0. Only the strides of the plane description are read; the
 * collector is not used here. The context's MCU decoder slot type itself,
 * so that the two can never differ. */
typedef SeqdecMcuFunction qvbjpegMcuDecoder;

QV_BEGIN_DECLS

QV_API int32_t qvbjpeg_decodeMcuFull(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                     uint32_t blocksPerMcu, struct QvbScanline* collector);
QV_API int32_t qvbjpeg_decodeMcuHalf(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                     uint32_t blocksPerMcu, struct QvbScanline* collector);
QV_API int32_t qvbjpeg_decodeMcuQuarter(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                        uint32_t blocksPerMcu, struct QvbScanline* collector);
QV_API int32_t qvbjpeg_decodeMcuEighth(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                       uint32_t blocksPerMcu, struct QvbScanline* collector);
/* Indexed members: jump over the unused coefficients of each data unit by
 * the stored data-unit lengths instead of skipping them code by code. */
QV_API int32_t qvbjpeg_decodeMcuQuarterIndexed(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                               uint32_t blocksPerMcu, struct QvbScanline* collector);
QV_API int32_t qvbjpeg_decodeMcuEighthIndexed(struct SeqdecJpegContext* context, const struct DTBitmap* planes,
                                              uint32_t blocksPerMcu, struct QvbScanline* collector);

/* Passes over mcuCount MCUs. -255, the result of the last refill of the
 * reader from its stream when one happened, or 18 when the data ran out. */
QV_API DRESULT qvbjpeg_search(struct inputStream* reader, struct DTStream* stream, struct SeqdecJpegContext* context,
                              uint32_t mcuCount);

QV_END_DECLS

/* The decoders by log2 of the scale denominator (1, 1/2, 1/4, 1/8). */
#ifdef __cplusplus
#define QVBJPEG_MCU_TABLE extern "C" __attribute__((visibility("default")))
#else
#define QVBJPEG_MCU_TABLE extern __attribute__((visibility("default")))
#endif
QVBJPEG_MCU_TABLE const qvbjpegMcuDecoder JPEG_mcuFunctions[4];
QVBJPEG_MCU_TABLE const qvbjpegMcuDecoder IndexedJPEG_mcuFunctions[4];

#endif
