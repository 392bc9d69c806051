/* output_bitstream: the bit writer of JPEG entropy-coded data.
 *
 * Whole bytes go straight into a write window locked from a DTStream, with
 * a 0x00 stuffed after every 0xFF. The window is traded for a new one by
 * output_check_buffer whenever fewer than 2,048 bytes of room are left, so
 * an encoder may write one block's bytes (up to 2,048 with stuffing) between
 * checks without testing the room per byte. Encoders keep their own bit
 * accumulator and hand finished bytes to output_flush_byte; the writer's
 * accumulator serves output_copyBits and output_flush. */
#ifndef OUTPUTBITSTREAM_H
#define OUTPUTBITSTREAM_H

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvbdefs.h"

#define OUTPUT_BITSTREAM_LOCK_SIZE 10240u
#define OUTPUT_BITSTREAM_MARGIN    2048u

QV_BEGIN_DECLS

typedef struct output_bitstream {
  DTStream* stream;
  uint8_t* window;        /* the stream's write window */
  uint32_t accumulator;   /* pending bits in the low bits, oldest highest */
  uint32_t index;         /* bytes written into the window (stuffing included) */
  uint32_t pending;       /* pending bit count, 0 to 7 between calls */
  uint32_t lockSize;      /* bytes each write lock asks for */
  uint32_t windowLength;  /* bytes the stream locked */
} output_bitstream;

/* Locks a first window of 10,240 bytes (init) or `size` bytes (init2).
 * -255; the stream's error; 1539 when the window is shorter than 2,048 bytes
 * (the short window is handed back). */
QV_API DRESULT init_output_bitstream(output_bitstream* writer, DTStream* stream);
QV_API DRESULT init_output_bitstream2(output_bitstream* writer, DTStream* stream, uint32_t size);

/* Stores one byte (and a 0x00 after 0xFF). No bound check: the caller stays
 * within the room that output_check_buffer guarantees. */
#ifdef __cplusplus
QV_API inline void output_flush_byte(output_bitstream* writer, uint32_t byte) {
  uint8_t* const p = writer->window + writer->index;
  p[0] = (uint8_t)byte;
  if ((uint8_t)byte == 0xFF) {
    p[1] = 0;
    writer->index += 2;
  } else {
    writer->index += 1;
  }
}
#else
QV_API void output_flush_byte(output_bitstream* writer, uint32_t byte);
#endif

/* -255 when at least 2,048 bytes of room are left (trading the window when
 * not); 1539 when the stream gives only shorter windows; stream failures. */
QV_API DRESULT output_check_buffer(output_bitstream* writer);
/* Writes the pending bits as one last byte padded with zero bits. */
QV_API void output_flush(output_bitstream* writer);
/* Hands the written bytes to the stream and ends the write lock. */
QV_API DRESULT close_output_bitstream(output_bitstream* writer);
QV_API uint32_t output_get_bitoffset(const output_bitstream* writer);
/* Copies n bits of the reader's (unstuffed) data to the writer, stuffing the
 * output as output_flush_byte does; whole bytes move in block copies when
 * both sides are on a byte boundary. Reads only the reader's current data
 * (zeros beyond its readable end); trades windows as needed. -255 or the
 * stream's failure from output_check_buffer. */
QV_API DRESULT output_copyBits(output_bitstream* writer, inputStream* reader, uint32_t n);

QV_END_DECLS

#endif
