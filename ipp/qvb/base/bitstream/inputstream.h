/* inputStream: the bit reader of JPEG entropy-coded data.
 *
 * The decoders read the fields directly in their inner loops: they take n
 * bits as (word >> (count - n)) & bitsMask[n] (n = 0 with count = 32 would
 * shift by 32: decoders guard that case), and load a byte with
 *   count += 8; word = word << 8 | data[index++];
 *   if (byte == 0xFF && stuffing) index++;      (the byte after 0xFF skipped)
 * without bound checks between refills. That is safe because beyond the data
 * length there are at least 1,024 readable bytes: the look-ahead of a stream
 * piece used in place, or the zero fill of the internal buffer (memory given
 * to inputStreamSetBuffer has no such margin).
 *
 * Raw bit positions count stuffed bytes: byte index * 8 - count, minus 8 for
 * every 0xFF byte among the bytes of the word that still hold unread bits
 * (word & bitOffsetMask[count]), whose stuffed byte is already behind the
 * index. */
#ifndef INPUTSTREAM_H
#define INPUTSTREAM_H

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvbdefs.h"

#define INPUTSTREAM_BUFFER_SIZE 9216u    /* 8,192 of data and 1,024 of zero fill */
#define INPUTSTREAM_LOOKAHEAD   1024u

/* Exported tables (declared outside the block so that C sees them extern). */
#ifdef __cplusplus
#define INPUTSTREAM_TABLE QV_API
#else
#define INPUTSTREAM_TABLE extern __attribute__((visibility("default")))
#endif
/* bitsMask[n] = 2^n - 1 for n <= 32, all ones for 33 to 40. */
INPUTSTREAM_TABLE const uint32_t bitsMask[41];
/* bitOffsetMask[n]: the whole low bytes that hold the n lowest bits. */
INPUTSTREAM_TABLE const uint32_t bitOffsetMask[33];

QV_BEGIN_DECLS

typedef struct inputStream {
  const uint8_t* data; /* the stream's locked piece (in place) or buffer */
  uint32_t index;      /* next byte to load into the word (stuffed bytes counted) */
  uint32_t word;       /* the latest loaded bytes, newest in the low byte */
  uint32_t count;      /* unread low bits of word; next bit is bit (count - 1) */
  uint32_t base;       /* stream bytes before data[0] */
  uint32_t length;     /* bytes that may be consumed before a refill */
  uint32_t endOfData;  /* the current data is the last of the stream */
  uint8_t buffer[INPUTSTREAM_BUFFER_SIZE];
  uint32_t stuffing;   /* skip the byte after every 0xFF */
  /* Bookkeeping of the reader itself (decoders leave these alone). */
  uint32_t limit;      /* bytes of data that exist (length + look-ahead) */
  uint32_t locked;     /* length of the stream lock held, 0 when none */
  uint32_t lockBase;   /* stream position of the locked piece's first byte */
  uint32_t hasLock;    /* a stream lock is held */
} inputStream;

QV_API void inputStreamInit(inputStream* reader, uint32_t stuffing);
/* Reads `length` bytes of memory, from bit 0. */
QV_API void inputStreamSetBuffer(inputStream* reader, const uint8_t* data, uint32_t length);
/* Positions at a raw bit position of the current data. Bytes beyond the
 * readable data load as zeros. */
QV_API void inputStreamSeek(inputStream* reader, uint32_t bitPosition);
/* Gives back the consumed bytes and locks the next piece: want + 1,024
 * bytes, at most want of them valid; want = 0 takes what a chunk stream
 * holds. -255, 1537 (feed the stream, then inputStreamReadLock) or an error. */
QV_API DRESULT inputStreamUpdateFromStream(inputStream* reader, DTStream* stream, uint32_t want);
QV_API DRESULT inputStreamReadLock(inputStream* reader, DTStream* stream);
/* Raw bit position of the next unread bit in the stream (modulo 2^32). */
QV_API uint32_t inputStreamGetBitOffset(const inputStream* reader);
/* 1 when the reader has run past its data, else 0. */
QV_API int32_t inputStreamCheckOverflow(const inputStream* reader);
/* Makes sure that n bytes can be read past the byte index (the remaining
 * bytes, at most 8,192, move to the zero-filled internal buffer; the moved
 * bytes count into the base offset, so bit offsets stay stream positions). */
QV_API void inputStreamBufferOverrunSlack(inputStream* reader, uint32_t n);

QV_END_DECLS

#endif
