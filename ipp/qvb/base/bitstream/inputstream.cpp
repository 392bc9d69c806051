// The bit reader of JPEG entropy-coded data: refills from a DTStream, seeks
// to raw bit positions and tells them, with 0xFF 0x00 unstuffing.
//
// What is hard: raw positions must be exact across stuffed bytes (the
// random-access index and the progressive scan store keep them), the
// decoders read without bound checks between refills so the 1,024 bytes of
// look-ahead (or zero fill) must always be there, and positions handed to
// the seek come from files: every byte the reader itself loads is checked
// against the readable limit of its data, and zeros are loaded beyond it.
#include "qvb/base/bitstream/inputstream.h"

#include <cstring>

#include "qvb/base/bitstream/bitstream_internal.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr std::uint32_t kBufferData = INPUTSTREAM_BUFFER_SIZE - INPUTSTREAM_LOOKAHEAD;  // 8,192
constexpr std::uint32_t kLastInPlace = kBufferData + 1;  // last pieces this long stay in place

constexpr auto makeBitsMask() {
  struct T {
    std::uint32_t v[41];
  } t{};
  for (int n = 0; n < 41; ++n) t.v[n] = n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
  return t;
}
constexpr auto makeBitOffsetMask() {
  struct T {
    std::uint32_t v[33];
  } t{};
  for (int n = 0; n <= 32; ++n) {
    const int bytes = (n + 7) / 8;
    t.v[n] = bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1u;
  }
  return t;
}
constexpr auto kBitsMask = makeBitsMask();
constexpr auto kBitOffsetMask = makeBitOffsetMask();

}  // namespace

const uint32_t bitsMask[41] = {
#define M(n) kBitsMask.v[n]
    M(0),  M(1),  M(2),  M(3),  M(4),  M(5),  M(6),  M(7),  M(8),  M(9),  M(10),
    M(11), M(12), M(13), M(14), M(15), M(16), M(17), M(18), M(19), M(20), M(21),
    M(22), M(23), M(24), M(25), M(26), M(27), M(28), M(29), M(30), M(31), M(32),
    M(33), M(34), M(35), M(36), M(37), M(38), M(39), M(40)};
#undef M

const uint32_t bitOffsetMask[33] = {
#define M(n) kBitOffsetMask.v[n]
    M(0),  M(1),  M(2),  M(3),  M(4),  M(5),  M(6),  M(7),  M(8),  M(9),  M(10),
    M(11), M(12), M(13), M(14), M(15), M(16), M(17), M(18), M(19), M(20), M(21),
    M(22), M(23), M(24), M(25), M(26), M(27), M(28), M(29), M(30), M(31), M(32)};
#undef M

std::uint32_t qv::bits::stuffedBits(std::uint32_t word, std::uint32_t count, bool stuffing) {
  if (!stuffing) return 0;
  const std::uint32_t v = word & kBitOffsetMask.v[count > 32 ? 32 : count];
  // Any byte equal to 0xFF? (a zero byte of ~v, all four at once)
  if ((v & 0x80808080u & (~v - 0x01010101u)) == 0) return 0;
  std::uint32_t n = 0;
  for (int k = 0; k < 32; k += 8) n += ((v >> k) & 0xFFu) == 0xFFu ? 8u : 0u;
  return n;
}

void inputStreamInit(inputStream* reader, uint32_t stuffing) {
  if (!reader) return;
  reader->data = nullptr;
  reader->index = reader->word = reader->count = reader->base = reader->length = 0;
  reader->endOfData = 0;
  reader->stuffing = stuffing;
  reader->limit = reader->locked = reader->lockBase = reader->hasLock = 0;
}

void inputStreamSetBuffer(inputStream* reader, const uint8_t* data, uint32_t length) {
  if (!reader) return;
  reader->data = data;
  reader->length = data ? length : 0;
  reader->limit = reader->length;
  reader->count = reader->word = reader->endOfData = reader->index = reader->base = 0;
  reader->locked = reader->lockBase = reader->hasLock = 0;
  inputStreamSeek(reader, 0);
}

void inputStreamSeek(inputStream* reader, uint32_t bitPosition) {
  std::uint32_t i = bitPosition >> 3;
  std::uint32_t w = 0;
  std::uint32_t c = 0;
  if (reader->stuffing && std::uint64_t(i) + 4 <= reader->limit) {
    std::uint32_t v;
    std::memcpy(&v, reader->data + i, 4);
    v = qv::bits::fromBigEndian(v);
    if ((v & 0x80808080u & (~v - 0x01010101u)) == 0) {  // no 0xFF byte
      w = v;
      i += 4;
      c = 32;
    }
  }
  reader->index = i;
  reader->word = w;
  reader->count = c;
  while (reader->count < 32) qv::bits::loadByte(reader);
  reader->count = 32 - (bitPosition & 7u);
}

DRESULT inputStreamReadLock(inputStream* reader, DTStream* stream) {
  if (!reader || !stream) return QVB_E_BAD_ARG;
  const std::uint8_t* piece = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = dtstream_readLock(stream, &piece, &len);
  if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
  if (!piece) len = 0;
  const bool last = r == QVB_E_STREAM_END;
  const bool inPlace = last ? len >= kLastInPlace : len > INPUTSTREAM_LOOKAHEAD;
  if (inPlace) {
    reader->data = piece;
    reader->length = len - INPUTSTREAM_LOOKAHEAD;
    reader->limit = len;
  } else {
    // Short pieces are at most 8,192 bytes (last) or 1,024 (others).
    if (len) std::memcpy(reader->buffer, piece, len);
    std::memset(reader->buffer + len, 0, INPUTSTREAM_BUFFER_SIZE - len);
    reader->data = reader->buffer;
    reader->length = len;
    reader->limit = INPUTSTREAM_BUFFER_SIZE;
    if (last) reader->endOfData = 1;
  }
  reader->hasLock = 1;
  reader->locked = len;
  reader->base += reader->index;
  reader->index = 0;
  reader->lockBase = reader->base;
  // Prime: the first byte holds `count` unread bits (all 8 when count is 0).
  const std::uint8_t b0 = reader->data[0];
  reader->word = b0;
  reader->index = (b0 == 0xFF && reader->stuffing) ? 2 : 1;
  if (reader->count == 0) reader->count = 8;
  while (reader->count < 25) qv::bits::loadByte(reader);
  return QVB_OK;
}

DRESULT inputStreamUpdateFromStream(inputStream* reader, DTStream* stream, uint32_t want) {
  if (!reader || !stream) return QVB_E_BAD_ARG;
  // The byte that holds the next unread bit starts the next piece.
  std::int64_t raw = qv::bits::rawBitIndex(reader);
  if (raw < 0) raw = 0;
  std::uint64_t pos = std::uint64_t(reader->base) + std::uint64_t(raw >> 3);
  const std::uint32_t bitsLeft = reader->count & 7u;
  if (reader->hasLock) {
    // Never give back more than was locked (a reader that ran into the zero
    // fill stands beyond its piece).
    std::uint64_t release = pos > reader->lockBase ? pos - reader->lockBase : 0;
    if (release > reader->locked) release = reader->locked;
    pos = reader->lockBase + release;
    dtstream_readRelease(stream, std::uint32_t(release));
    reader->hasLock = 0;
  }
  reader->base = std::uint32_t(pos);
  reader->index = 0;
  reader->count = bitsLeft;
  reader->word = 0;
  std::uint32_t request;
  if (want != 0) {
    if (want > 0xFFFFFFFFu - INPUTSTREAM_LOOKAHEAD) want = 0xFFFFFFFFu - INPUTSTREAM_LOOKAHEAD;
    request = want + INPUTSTREAM_LOOKAHEAD;
  } else {
    std::uint32_t n = 0;
    if (dtstream_getRemainingChunkSize(stream, &n) != QVB_OK) n = 0;
    request = n < INPUTSTREAM_LOOKAHEAD + 1 ? 2 * INPUTSTREAM_LOOKAHEAD : n;
  }
  dtstream_readRequest(stream, request);
  const DRESULT r = inputStreamReadLock(reader, stream);
  if (r == QVB_OK && want != 0 && reader->length > want) reader->length = want;
  return r;
}

uint32_t inputStreamGetBitOffset(const inputStream* reader) {
  if (!reader) return 0;
  return std::uint32_t(std::uint64_t(reader->base) * 8 + std::uint64_t(qv::bits::rawBitIndex(reader)));
}

int32_t inputStreamCheckOverflow(const inputStream* reader) {
  if (!reader) return 1;
  if (reader->index < reader->length) return 0;
  if (reader->endOfData) return (qv::bits::rawBitIndex(reader) >> 3) > std::int64_t(reader->length) ? 1 : 0;
  return std::uint64_t(reader->index) >= std::uint64_t(reader->length) + INPUTSTREAM_LOOKAHEAD ? 1
                                                                                                : 0;
}

void inputStreamBufferOverrunSlack(inputStream* reader, uint32_t n) {
  if (!reader || reader->data == reader->buffer) return;
  std::int64_t rem = std::int64_t(reader->length) - reader->index;
  if (rem >= std::int64_t(n)) return;
  if (rem < 0) rem = 0;
  if (rem > kBufferData) rem = kBufferData;
  if (rem) std::memmove(reader->buffer, reader->data + reader->index, std::size_t(rem));
  std::memset(reader->buffer + rem, 0, INPUTSTREAM_BUFFER_SIZE - std::size_t(rem));
  reader->base += reader->index;
  reader->index = 0;
  reader->data = reader->buffer;
  reader->length = std::uint32_t(rem);
  reader->limit = INPUTSTREAM_BUFFER_SIZE;
}
