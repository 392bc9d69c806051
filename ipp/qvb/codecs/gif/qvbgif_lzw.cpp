// GIF codec, frame decoding: the frame start (seek to the data, minimum code
// size), the resumable LZW decoder and the deinterlacing.
//
// What is hard: the decoder reads straight out of locked stream pieces and
// must stop and resume anywhere: between two bytes of a code, between a
// sub-block's size byte and its data, between pieces, at a 1537. Nothing is
// ever kept locked across a return; what a resumed call needs (bit buffer,
// bytes left in the sub-block, code width, next code, previous code, first
// character, pixels written) lives in the decoder record and is committed at
// every exit, each code being handled whole. Strings are written backwards
// straight into the output by walking their prefix chain, without a stack;
// a string that does not fit is an error, never a write past the caller's
// pixels. A full table keeps decoding without adding entries (deferred
// clear), and the code width grows as giflib grows it, also for the minimum
// code sizes 0 and 1 whose first free code already reaches the limit.
#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbresume.h"
#include "qvb/codecs/gif/qvbgif.h"
#include "qvb/codecs/gif/qvbgif_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace qv::gif {

namespace {

constexpr std::uint32_t kPieceRequest = 8192;
constexpr std::uint32_t kMaxCodeBits = 12;
constexpr std::uint32_t kMaxMinCodeSize = 11;
constexpr std::uint16_t kNoPrefix = 0xFFFF;
constexpr std::int32_t kDecoding = 1;  // resume label of a frame being decoded

// Bits of the frame's colour table (local, else global).
inline std::uint32_t tableBits(const QvbGifDecoder* d, const QvbGifFrame* fr) {
  return fr->localTable ? fr->localBits : d->header->bitsPerPixel;
}

void resetLzwTables(QvbGifLzw* lzw) {
  for (std::uint32_t i = 0; i < lzw->clearCode && i < QVBGIF_LZW_CODES; ++i)
    lzw->table[i] = {std::uint8_t(i), kNoPrefix, 1};
}

// Writes the string of `code` (length entries) backwards, ending at dst.
template <std::uint32_t kStep>
inline void putString(const QvbGifLzwEntry* __restrict tab, std::uint32_t code, std::uint32_t length,
                      std::uint8_t* __restrict dst, std::uint8_t mask) {
  std::uint8_t* q = dst + std::size_t(length - 1) * kStep;
  for (;;) {
    const QvbGifLzwEntry e = tab[code];
    *q = e.suffix & mask;
    if (q == dst) break;
    q -= kStep;
    code = e.prefix;
  }
}

// The code loop. Returns the result with the state committed; for any
// result but 1537 the piece is released.
template <std::uint32_t kStep>
DRESULT decodeCodes(QvbGifDecoder* d, std::uint8_t* out, std::uint32_t* remainingInOut) {
  QvbGifLzw* const lzw = d->lzw;
  QvbGifLzwEntry* const tab = lzw->table;
  DTStream* const s = d->stream;
  const std::uint32_t clear = lzw->clearCode, end = lzw->endCode, first = lzw->firstFree;
  const std::uint8_t mask = lzw->pixelMask;
  std::uint32_t width = d->codeWidth, limit = d->codeLimit, next = d->nextCode;
  std::uint32_t prev = d->previous, firstChar = d->firstChar;
  std::uint32_t bits = d->bitBuffer, nbits = d->bitCount, blockLeft = d->blockLeft;
  std::uint32_t remaining = *remainingInOut;
  std::uint8_t* dst = out + std::size_t(d->total - remaining) * kStep;

  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0, pos = 0;
  bool locked = false, lastPiece = false;
  DRESULT r = QVB_OK;

  for (;;) {
    while (nbits < width) {
      if (pos == len) {
        if (locked) {
          dtstream_readRelease(s, len);
          locked = false;
        }
        if (lastPiece) {
          r = QVB_E_STREAM_END;
          goto done;
        }
        dtstream_readRequest(s, kPieceRequest);
        const DRESULT lr = dtstream_readLock(s, &p, &len);
        if (lr == QVB_E_STREAM_MORE_DATA) {
          r = lr;
          goto done;
        }
        if (lr != QVB_OK && lr != QVB_E_STREAM_END) {
          r = lr;
          goto done;
        }
        locked = true;
        lastPiece = lr == QVB_E_STREAM_END;
        pos = 0;
        continue;
      }
      if (blockLeft == 0) {
        blockLeft = p[pos++];
        if (blockLeft == 0) {
          // The data ends before its end code.
          r = remaining ? QVB_E_UNEXPECTED_END : QVB_OK;
          goto done;
        }
        continue;
      }
      // As many bytes of the sub-block as the code needs and the piece holds.
      do {
        bits |= std::uint32_t(p[pos++]) << nbits;
        nbits += 8;
        --blockLeft;
      } while (nbits < width && blockLeft && pos < len);
    }
    {
      const std::uint32_t code = bits & ((1u << width) - 1);
      bits >>= width;
      nbits -= width;
      if (code == clear) {
        next = first;
        width = lzw->minCodeSize + 1u;
        limit = 1u << width;
        prev = clear;
        continue;
      }
      if (code == end) {
        r = QVB_OK;
        goto done;
      }
      if (code > next) {
        r = QVB_E_EMBEDDED_DATA;
        goto done;
      }
      if (prev == clear) {
        // The first code after a clear (or at the start): a single character.
        if (code >= next || remaining == 0) {
          r = QVB_E_EMBEDDED_DATA;
          goto done;
        }
        firstChar = code & mask;
        *dst = std::uint8_t(firstChar);
        dst += kStep;
        --remaining;
      } else {
        if (remaining == 0) {
          r = QVB_E_CORRUPT;
          goto done;
        }
        if (code < next) {
          const std::uint32_t length = tab[code].length;
          if (length > remaining) {
            r = QVB_E_EMBEDDED_DATA;
            goto done;
          }
          putString<kStep>(tab, code, length, dst, mask);
          firstChar = *dst;
          dst += std::size_t(length) * kStep;
          remaining -= length;
        } else {
          // The code being defined: the previous string and its first character.
          if (prev >= next) {
            r = QVB_E_EMBEDDED_DATA;
            goto done;
          }
          const std::uint32_t length = tab[prev].length;
          if (length >= remaining) {
            r = QVB_E_EMBEDDED_DATA;
            goto done;
          }
          putString<kStep>(tab, prev, length, dst, mask);
          dst[std::size_t(length) * kStep] = std::uint8_t(firstChar);
          dst += std::size_t(length + 1) * kStep;
          remaining -= length + 1;
        }
        if (next < QVBGIF_LZW_CODES) {
          tab[next] = {std::uint8_t(firstChar), std::uint16_t(prev), std::uint16_t(tab[prev].length + 1)};
          ++next;
        }
      }
      if (next >= limit && width < kMaxCodeBits) {
        limit <<= 1;
        ++width;
      }
      prev = code;
    }
  }

done:
  if (locked) dtstream_readRelease(s, pos);
  d->codeWidth = width;
  d->codeLimit = limit;
  d->nextCode = next;
  d->previous = prev;
  d->firstChar = firstChar;
  d->bitBuffer = bits;
  d->bitCount = nbits;
  d->blockLeft = blockLeft;
  *remainingInOut = remaining;
  return r;
}

}  // namespace

DRESULT createLzw(QvbGifLzw** out) {
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(QvbGifLzw), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* lzw = static_cast<QvbGifLzw*>(mem);
  lzw->tableSize = QVBGIF_LZW_CODES;
  *out = lzw;
  return QVB_OK;
}

void destroyLzw(QvbGifLzw* lzw) { oslmem_free(lzw); }

}  // namespace qv::gif

using namespace qv::gif;

DRESULT qvbgif_startLzwDecoding(qvbcrt* registry, QvbGifDecoder* d, uint32_t frameIndex) {
  if (!registry || !d || !d->lzw || !d->stream) return QVB_E_BAD_ARG;
  const QvbGifFrame* fr = frameAt(d, frameIndex);
  if (!fr) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  d->decodeReady = 0;
  d->frameIndex = frameIndex;
  d->lzw->pixelMask = uint8_t((1u << tableBits(d, fr)) - 1);
  // A decode abandoned at a 1537 leaves its request open.
  dtstream_abort(s);
  {
    uint32_t at = 0;
    if (const DRESULT r = dtstream_tell(s, &at); r != QVB_OK) return f.finish(r);
    if (at != fr->dataPosition) {
      if (!dtstream_canSeek(s)) return f.finish(QVB_E_STREAM_BEHIND);
      if (const DRESULT r = dtstream_seek(s, fr->dataPosition); r != QVB_OK) return f.finish(r);
    }
  }
  d->blockLeft = 0;
  d->bitBuffer = 0;
  d->bitCount = 0;
  QVB_AWAIT(f, readExact(s, d->unit, 1));
  {
    QvbGifLzw* lzw = d->lzw;
    lzw->minCodeSize = d->unit[0];
    // An encoder that declares a code size above the table's bits writes
    // indices past the table (gifsicle's transparent index beside a full
    // table): they are kept as giflib reads them, not folded onto the table.
    if (lzw->minCodeSize > tableBits(d, fr)) lzw->pixelMask = 0xFF;
    d->decodeReady = 1;
    if (lzw->minCodeSize > kMaxMinCodeSize) return f.finish(QVB_E_EMBEDDED_DATA);
    lzw->clearCode = 1u << lzw->minCodeSize;
    lzw->endCode = lzw->clearCode + 1;
    lzw->firstFree = lzw->clearCode + 2;
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbgif_lzwDecode(qvbcrt* registry, QvbGifDecoder* d, uint8_t* out, uint32_t* remainingInOut) {
  if (!registry || !d || !d->lzw || !out || !remainingInOut) return QVB_E_BAD_ARG;
  if (!d->decodeReady) return QVB_E_WRONG_STATE;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  const uint32_t step = pixelStep(d);
  QvbGifLzw* const lzw = d->lzw;
  DRESULT r;
  if (!f.resumed()) {
    d->total = *remainingInOut;
    if (lzw->minCodeSize > kMaxMinCodeSize) {
      r = QVB_E_EMBEDDED_DATA;
      goto end;
    }
    d->codeWidth = lzw->minCodeSize + 1u;
    d->codeLimit = 1u << d->codeWidth;
    d->nextCode = lzw->firstFree;
    d->previous = lzw->clearCode;
    d->firstChar = 0;
    resetLzwTables(lzw);
    f.setLabel(kDecoding);
  } else if (f.label() != kDecoding || *remainingInOut > d->total) {
    return f.finish(QVB_E_WRONG_STATE);
  }
  r = step == 1 ? decodeCodes<1>(d, out, remainingInOut) : decodeCodes<4>(d, out, remainingInOut);
  if (r == QVB_E_STREAM_MORE_DATA) return f.suspend(r);
end:
  dtstream_abort(d->stream);
  if (*remainingInOut)
    std::memset(out + size_t(d->total - *remainingInOut) * step, 0, size_t(*remainingInOut) * step);
  d->decodeReady = 0;
  return f.finish(r);
}

DRESULT qvbgif_deinterlaceImage(QvbGifDecoder* d, uint32_t frameIndex, uint8_t* pixels) {
  const QvbGifFrame* fr = frameAt(d, frameIndex);
  if (!fr || !pixels) return QVB_E_BAD_ARG;
  const uint64_t row = uint64_t(fr->width) * pixelStep(d);
  const uint64_t bytes = row * fr->height;
  if (bytes == 0) return QVB_OK;
  if (bytes > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  auto* copy = static_cast<uint8_t*>(oslmem_alloc(size_t(bytes)));
  if (!copy) return QVB_E_NO_MEMORY;
  std::memcpy(copy, pixels, size_t(bytes));
  static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStride[4] = {8, 8, 4, 2};
  const uint8_t* src = copy;
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = kStart[pass]; y < fr->height; y += kStride[pass], src += row)
      std::memcpy(pixels + size_t(y * row), src, size_t(row));
  oslmem_free(copy);
  return QVB_OK;
}
