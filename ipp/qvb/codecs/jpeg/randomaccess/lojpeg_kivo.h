/* The whole-image decode of a main picture for its Kivo object: one
 * sequential decode (the framework's decoder object, rows to a scanline
 * processor) that also records the coded length of every data unit, takes
 * the Adler-32 of the first 1,024 entropy-coded bytes and, at the end,
 * compresses the length table into the compressed (Brevix) index.
 * Progressive pictures decode through the progressive decoder and give the
 * checksum but no index.
 *
 * Settings and results: the SeqdecJpegSettings given at creation are
 * copied; the decoder's copy (qvbseqdec_getJpegSettings on the object, for
 * baseline and progressive pictures alike) holds the results once the step
 * answered status 2: checksum, and with a compressed index its size, data
 * (the caller's from then on: oslmem_free) and check word. Pictures of 3
 * MCUs or fewer, or whose DC tables are not of 12 codes, and a length
 * difference the tables cannot code give no index (size 0, data null); the
 * decode itself goes on. */
#ifndef LOJPEG_KIVO_H
#define LOJPEG_KIVO_H

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct QvbScanProc;

/* Creates the decoder over a stream at the start of a JPEG file and runs
 * its header step: -255 with the object (destroy with qvbseqdec_destroy,
 * before the stream); 1537 with the object too when the header is not all
 * there yet (the first decode step goes on with it, so width and height
 * are known once a step has answered other than 1537); or the code with
 * *out null: 6, the parser's code, 3
 * (a scale the processor answers other than 1, 2, 4, 8, or a caller's
 * length table shorter than 2 bytes per data unit), 15 (an own length
 * table above the index budget, an MCU the codec refuses, a header larger
 * than 64 MiB). The stream need not seek: the header is gathered in the
 * stream's own buffer and only the header's bytes are consumed. The processor's
 * start is asked with the largest downscale `scale` (8 in this system). */
QV_API DRESULT qvbsseqdec_createJpegDecoder_kivo(struct QvbScanProc* proc, DTStream* stream, uint32_t scale,
                                                 QvbSeqDecoder** out, const SeqdecJpegSettings* settings);
/* The steps (the object's decode slot): status 3 more (1537: feed the
 * stream, call again; also while the header is gathered), 2 done (the
 * processor's finish called), 1 failed;
 * 18 with status 1 when the entropy data ends early (no index then). */
QV_API DRESULT seqdecKivoDecodeStep(QvbSeqDecoder* object, uint32_t* status);
QV_API DRESULT seqdecKivoProgressiveStep(QvbSeqDecoder* object, uint32_t* status);
/* Decode steps the object takes to its end: 4,096 MCUs a step for a
 * baseline picture, 2 for a progressive one; 0 while the header is not read. */
uint32_t seqdecKivoEstimateSteps(const QvbSeqDecoder* object);
/* The object's destroy callback. */
QV_API void seqdecKivoDestroy(void* context);

QV_END_DECLS

#endif
