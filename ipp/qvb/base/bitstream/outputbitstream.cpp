// The bit writer: stuffed bytes into a stream's write window, traded for a
// new window whenever less than the 2,048-byte margin is left.
//
// What is hard: the window must never be overrun, including inside
// output_copyBits, which moves whole bytes in block copies (and so checks
// the room itself, in pieces of at most half the room since every 0xFF
// doubles); and the reader it copies from must be left exactly after the
// copied bits, with no byte of its word skipped.
#include "qvb/base/bitstream/outputbitstream.h"

#include <cstring>

#include "qvb/base/bitstream/bitstream_internal.h"
#include "qvb/base/bitstream/outputbitstream_internal.h"
#include "qvf/base/qvberror.h"

namespace {

// Keeps one out-of-line copy of the inline byte writer for the C interface.
[[maybe_unused]] __attribute__((used)) void (*const kFlushByteSymbol)(output_bitstream*, uint32_t) =
    &output_flush_byte;

// Sets up the writer over the window just locked, or hands a short window
// back. r is the lock's result.
DRESULT adoptFirstWindow(output_bitstream* w, DTStream* s, DRESULT r, uint8_t* win, uint32_t len,
                         uint32_t lockSize) {
  if (len == 0 || !win) return r == QVB_OK ? QVB_E_STREAM_END : r;
  if (len < OUTPUT_BITSTREAM_MARGIN) {
    dtstream_writeRespond(s, 0);
    dtstream_writeRelease(s);
    return QVB_E_STREAM_END;
  }
  w->stream = s;
  w->window = win;
  w->accumulator = 0;
  w->index = 0;
  w->pending = 0;
  w->lockSize = lockSize;
  w->windowLength = len;
  return QVB_OK;
}

// Takes k (<= 8) bits from the reader.
inline std::uint32_t takeBits(inputStream* r, std::uint32_t k) {
  if (k == 0) return 0;
  while (r->count <= k) qv::bits::loadByte(r);
  r->count -= k;
  return (r->word >> r->count) & ((1u << k) - 1u);
}

// Puts k (<= 8) bits into the writer.
inline void putBits(output_bitstream* w, std::uint32_t bits, std::uint32_t k) {
  std::uint32_t acc = (w->accumulator << k) | bits;
  std::uint32_t c = w->pending + k;
  if (c >= 8) {
    c -= 8;
    output_flush_byte(w, (acc >> c) & 0xFFu);
  }
  w->accumulator = acc & ((1u << c) - 1u);
  w->pending = c;
}

}  // namespace

DRESULT init_output_bitstream(output_bitstream* writer, DTStream* stream) {
  if (!writer || !stream) return QVB_E_BAD_ARG;
  uint8_t* win = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_writeLock(stream, OUTPUT_BITSTREAM_LOCK_SIZE, &win, &len);
  if (len == 0) return r == QVB_OK ? QVB_E_STREAM_END : r;
  return adoptFirstWindow(writer, stream, r, win, len, OUTPUT_BITSTREAM_LOCK_SIZE);
}

DRESULT init_output_bitstream2(output_bitstream* writer, DTStream* stream, uint32_t size) {
  if (!writer || !stream || size == 0) return QVB_E_BAD_ARG;
  uint8_t* win = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_writeLock(stream, size, &win, &len);
  if (r != QVB_OK) {
    if (len != 0) {
      dtstream_writeRespond(stream, 0);
      dtstream_writeRelease(stream);
    }
    return r;
  }
  return adoptFirstWindow(writer, stream, r, win, len, size);
}

DRESULT output_ensure_room(output_bitstream* writer, uint32_t room) {
  if (writer->window) {
    if (writer->windowLength < room) return QVB_E_STREAM_END;
    if (writer->index <= writer->windowLength - room) return QVB_OK;
    dtstream_writeRespond(writer->stream, writer->index);
    const DRESULT rel = dtstream_writeRelease(writer->stream);
    writer->window = nullptr;
    writer->windowLength = 0;
    writer->index = 0;
    if (rel != QVB_OK) return rel;
  }
  // No window held: just traded, or an earlier lock asked to be repeated
  // (1537). Either way this call locks again.
  uint8_t* win = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_writeLock(writer->stream, writer->lockSize, &win, &len);
  writer->window = len ? win : nullptr;
  writer->windowLength = writer->window ? len : 0;
  if (writer->windowLength < room) return r == QVB_OK ? QVB_E_STREAM_END : r;
  return QVB_OK;
}

DRESULT output_check_buffer(output_bitstream* writer) { return output_ensure_room(writer, OUTPUT_BITSTREAM_MARGIN); }

void output_flush(output_bitstream* writer) {
  if (writer->pending == 0) return;
  // The byte ends in a 0 bit, so it is never 0xFF and needs no stuffing.
  writer->window[writer->index++] =
      std::uint8_t((writer->accumulator << (8 - writer->pending)) & 0xFFu);
}

DRESULT close_output_bitstream(output_bitstream* writer) {
  if (!writer || !writer->stream) return QVB_E_BAD_ARG;
  dtstream_writeRespond(writer->stream, writer->index);
  const DRESULT r = dtstream_writeRelease(writer->stream);
  writer->window = nullptr;
  writer->windowLength = 0;
  return r;
}

uint32_t output_get_bitoffset(const output_bitstream* writer) {
  return writer->index * 8 + writer->pending;
}

DRESULT output_copyBits(output_bitstream* writer, inputStream* reader, uint32_t n) {
  if (n < 9) {
    putBits(writer, takeBits(reader, n), n);
    return QVB_OK;
  }
  // Bring the reader to a byte boundary (the copy keeps the source's phase).
  const std::uint32_t head = reader->count & 7u;
  putBits(writer, takeBits(reader, head), head);
  n -= head;
  std::uint32_t bytes = n >> 3;
  const std::uint32_t tail = n & 7u;
  if (writer->pending != 0) {
    // Out of phase: byte by byte through the accumulator.
    while (bytes > 0) {
      const DRESULT r = output_check_buffer(writer);
      if (r != QVB_OK) return r;
      std::uint32_t chunk = (writer->windowLength - writer->index) / 2;
      if (chunk > bytes) chunk = bytes;
      bytes -= chunk;
      while (chunk--) putBits(writer, takeBits(reader, 8), 8);
    }
  } else {
    // In phase: from the raw byte that holds the reader's next bit.
    const std::int64_t raw = qv::bits::rawBitIndex(reader);
    std::uint32_t s = std::uint32_t((raw < 0 ? 0 : raw) >> 3);
    const std::uint8_t* src = reader->data;
    const std::uint32_t lim = reader->limit;
    const std::uint32_t skip = reader->stuffing ? 2u : 1u;
    while (bytes > 0) {
      const DRESULT r = output_check_buffer(writer);
      if (r != QVB_OK) {
        reader->index = s;
        reader->count = 0;
        reader->word = 0;
        return r;
      }
      std::uint32_t chunk = (writer->windowLength - writer->index) / 2;
      if (chunk > bytes) chunk = bytes;
      bytes -= chunk;
      std::uint8_t* dst = writer->window + writer->index;
      while (chunk > 0) {
        const std::uint32_t avail = s < lim ? lim - s : 0;
        if (avail == 0) {  // past the readable data: zeros, as the reader loads
          std::memset(dst, 0, chunk);
          dst += chunk;
          s += chunk;
          break;
        }
        const std::uint32_t span = chunk < avail ? chunk : avail;
        const auto* ff = static_cast<const std::uint8_t*>(std::memchr(src + s, 0xFF, span));
        const std::uint32_t run = ff ? std::uint32_t(ff - (src + s)) : span;
        std::memcpy(dst, src + s, run);
        dst += run;
        s += run;
        chunk -= run;
        if (ff) {
          *dst++ = 0xFF;
          *dst++ = 0x00;
          s += skip;
          --chunk;
        }
      }
      writer->index = std::uint32_t(dst - writer->window);
    }
    reader->index = s;
    reader->count = 0;
    reader->word = 0;
  }
  putBits(writer, takeBits(reader, tail), tail);
  return QVB_OK;
}
