/* Progressive pictures made random-access: the scans are decoded MCU row
 * by MCU row and re-encoded as baseline data with the standard Huffman
 * tables into in-memory segments, the index being recorded as the data is
 * written. Afterwards the decoder is prepared (state 4) and regions decode
 * as for a baseline file read with prefetch.
 *
 * Preparation (lojpeg_startPrepareDecoder / lojpeg_iterPrepareDecoder /
 * lojpeg_prepareDecoder) runs these steps for a progressive picture. A
 * failed transcode is final: the decoder keeps state -1 and every later
 * preparation or transcode call answers the same code. */
#ifndef LOJPEG_TRANSCODE_H
#define LOJPEG_TRANSCODE_H

#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

typedef struct LojpegTranscodeContext LojpegTranscodeContext;

/* Re-encoded segments close before their MCUs reach this many bits. */
#define LOJPEG_TRANSCODE_SEGMENT_BITS 0xFFC0u
/* The working output buffer, and what a closed full segment keeps of it. */
#define LOJPEG_TRANSCODE_BUFFER_BYTES 16384u
#define LOJPEG_TRANSCODE_FULL_BYTES 8192u
#define LOJPEG_TRANSCODE_PADDING 1024u

/* One step (one MCU row once the scans are read). -255: call again; -254:
 * finished, the decoder is prepared; 1537: the stream needs more data, call
 * again later at the same point; 6; 774 (no scan data); 16 (corrupt); the
 * progressive decoder's, the index allocation's or the encoder's codes.
 * A decoder that is already transcoded answers -254; a baseline one 8. */
QV_API DRESULT lojpeg_progressiveIterateTranscode(LojpegDecoder* decoder);
/* The whole transcode at once. -255 at once for a baseline picture or one
 * already transcoded (nothing done); else -255 on success, 774, 6 or 16 as
 * they came, 14 for any other code (a stream short of data included). */
QV_API DRESULT lojpeg_progressiveTranscode(LojpegDecoder* decoder);
/* Frees the context and what it owns (output buffer, stream, encoder).
 * Null is accepted. */
QV_API void lojpeg_destroyTranscodeContext(LojpegTranscodeContext* context);

QV_END_DECLS

#endif
