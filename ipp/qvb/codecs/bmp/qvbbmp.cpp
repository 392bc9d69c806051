// BMP codec: header parsing, colour table, whole-picture decode (plain rows,
// RLE8, RLE4) and the reduced-rectangle cuts.
//
// What is hard: every entry point may be suspended with 1537 and resumed at
// the same byte, so each group of fields, each row and each RLE code is read
// with one request of a fixed size and everything that must survive lives in
// the decoder record (row, RLE cursor, RLE phase). Hostile files aim at the
// header sizes, the palette count and the RLE codes: the info header size is
// bounded before anything more is requested, the palette count is clamped to
// 2^depth, both palettes always have 256 entries, and every RLE run,
// literal, delta and end-of-line is cut at the space left in the image. All
// sizes and offsets from the file are computed in 64 bits.
#include "qvb/codecs/bmp/qvbbmp.h"

#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/dtstream/dtstream_peek.h"
#include "qvb/base/qvbresume.h"
#include "qvb/ipl/pixconv/canvas/canvas.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace qv::bmp {
namespace {

constexpr std::uint32_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12;
constexpr std::uint32_t kInfoHeaderSize = 40;
constexpr std::uint32_t kV4HeaderSize = 108;
constexpr std::uint32_t kLargestHeaderSize = 124;  // larger sizes are refused unread
constexpr std::uint32_t kMaskBytes = 12;
constexpr std::uint32_t kByteOrderLittle = 1;

constexpr std::uint32_t kCompressionNone = 0;
constexpr std::uint32_t kCompressionRle8 = 1;
constexpr std::uint32_t kCompressionRle4 = 2;
constexpr std::uint32_t kCompressionBitFields = 3;

constexpr std::uint32_t kPaletteBytes = QVBBMP_PALETTE_ENTRIES * 4;

// RLE escape codes (second byte after a zero count).
constexpr std::uint8_t kRleEndOfLine = 0;
constexpr std::uint8_t kRleEndOfPicture = 1;
constexpr std::uint8_t kRleDelta = 2;

// The part of an RLE step that is still to be read. It is kept in the record, so a stream that
// suspends between a code and its operands resumes with the operands and does not take them for a
// new code.
enum RlePhase : std::uint32_t { kRleCode = 0, kRleDeltaBytes = 1, kRleLiteral = 2 };

inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | (std::uint32_t(p[1]) << 8); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// One 1-bit nibble to its four index bytes, most significant bit first
// (byte order in memory, whatever the host's order).
struct Nibble4 {
  std::uint8_t b[4];
};
// For example n = 10 (binary 1010) gives the bytes 1, 0, 1, 0, from the leftmost pixel to the
// rightmost.
constexpr Nibble4 makeNibble(unsigned n) {
  return {{std::uint8_t((n >> 3) & 1), std::uint8_t((n >> 2) & 1), std::uint8_t((n >> 1) & 1), std::uint8_t(n & 1)}};
}
constexpr Nibble4 convert4bit[16] = {
    makeNibble(0),  makeNibble(1),  makeNibble(2),  makeNibble(3),  makeNibble(4),  makeNibble(5),
    makeNibble(6),  makeNibble(7),  makeNibble(8),  makeNibble(9),  makeNibble(10), makeNibble(11),
    makeNibble(12), makeNibble(13), makeNibble(14), makeNibble(15),
};

struct Yuv {
  std::uint8_t y, u, v;
};
// 16.16 fixed point. The Y weights add up to 65536 and the U and V weights to 0, so white gives Y
// = 255 and any grey gives U = V = 128. The bias 0x807FFF is 128 plus just under a half: pure blue
// reaches 0xFFFFFF before the shift, hence 255, where a full half would wrap to 0.
inline Yuv toYuv(std::int32_t r, std::int32_t g, std::int32_t b) {
  return {std::uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16),
          std::uint8_t((32768 * b - 11056 * r - 21712 * g + 0x807FFF) >> 16),
          std::uint8_t((32768 * r - 27440 * g - 5328 * b + 0x807FFF) >> 16)};
}

using qv::stream::lockPiece;
using qv::stream::readExact;

// The probe at a data offset past the file size: no byte there is a
// corrupt header.
inline DRESULT nothingThere(DRESULT r) { return r == QVB_E_STREAM_END ? QVB_E_CORRUPT : r; }

// A stream that ends inside the headers is a truncated file.
inline DRESULT headerRead(DRESULT r) { return r == QVB_E_STREAM_END ? QVB_E_UNEXPECTED_END : r; }

// Gives the destroyer the void pointer signature that the resume frame takes in
// qvbbmp_createDecoder, where the frame holds the half-built record until disown hands it over.
void destroyDecoderResource(void* p) { qvbbmp_destroyDecoder(static_cast<QvbBmpDecoder*>(p)); }

// Moves the read position to `target`: a skip forward, a seek back when the
// stream can seek (else 16: the data lies behind us).
DRESULT moveTo(DTStream* s, std::uint32_t target) {
  std::uint32_t here = 0;
  // The distance is worked out from the present position on each call, so a repeated call asks
  // just for what is left.
  if (const DRESULT r = dtstream_tell(s, &here); r != QVB_OK) return r;
  if (target >= here) return target == here ? QVB_OK : dtstream_skip(s, target - here);
  if (!dtstream_canSeek(s)) return QVB_E_CORRUPT;
  return dtstream_seek(s, target);
}

// ---- colour table and masks ----

DRESULT buildPalettes(QvbBmpDecoder* d) {
  void* argb = oslmem_alloc(kPaletteBytes);
  void* ayuv = oslmem_alloc(kPaletteBytes);
  // Both areas are obtained before either is stored in the record, so a failure leaves no single
  // palette behind.
  if (!argb || !ayuv) {
    oslmem_free(argb);
    oslmem_free(ayuv);
    return QVB_E_NO_MEMORY;
  }
  d->argbPalette = static_cast<std::uint8_t*>(argb);
  d->ayuvPalette = static_cast<std::uint8_t*>(ayuv);
  // The 12-byte header goes with 3-byte entries (B, G, R); the larger ones have a fourth byte,
  // which is not used.
  const std::uint32_t entry = d->headerSize == kCoreHeaderSize ? 3 : 4;
  for (std::uint32_t i = 0; i < QVBBMP_PALETTE_ENTRIES; ++i) {
    std::int32_t r = 0, g = 0, b = 0;
    // Entries past the file's count become opaque black, so an index byte of 0 to 255 finds a
    // defined colour whatever the pixel data holds.
    if (i < d->paletteCount) {
      const std::uint8_t* t = d->rawTable + i * entry;  // B, G, R[, reserved]
      b = t[0];
      g = t[1];
      r = t[2];
    }
    const Yuv yuv = toYuv(r, g, b);
    std::uint8_t* a = d->argbPalette + i * 4;
    std::uint8_t* y = d->ayuvPalette + i * 4;
    a[0] = 255, a[1] = std::uint8_t(r), a[2] = std::uint8_t(g), a[3] = std::uint8_t(b);
    y[0] = 255, y[1] = yuv.y, y[2] = yuv.u, y[3] = yuv.v;
  }
  return QVB_OK;
}

// Fixes the entry count and allocates the raw table that qvbbmp_verifyHeaderFields then fills from
// the stream. The count is written to the record here because buildPalettes uses it as its bound.
DRESULT prepareTable(QvbBmpDecoder* d) {
  const std::uint32_t entry = d->headerSize == kCoreHeaderSize ? 3 : 4;
  const std::int64_t most = std::int64_t(1) << d->bitDepth;
  std::int64_t count;
  if (d->colorsUsed == 0) {
    count = most;
    d->colorsUsed = std::uint32_t(most);
  } else {
    // A nonzero colour count is not trusted as a number: the entries are counted from the gap
    // between the headers and the pixel data. With a data offset of 118 and a 40-byte header, (118
    // - 14 - 40) / 4 = 16 entries.
    count = (std::int64_t(d->dataOffset) - kFileHeaderSize - std::int64_t(d->headerSize)) / entry;
    if (count > most) count = most;
  }
  // The gap is not negative, as the data offset was checked before, but it may be smaller than one
  // entry, which gives 0.
  if (count <= 0) return QVB_E_CORRUPT;
  d->paletteCount = std::uint32_t(count);
  d->rawTableSize = d->paletteCount * entry;
  d->rawTable = static_cast<std::uint8_t*>(oslmem_alloc(d->rawTableSize));
  return d->rawTable ? QVB_OK : QVB_E_NO_MEMORY;
}

// Only the standard masks: the decoders assume their fixed positions.
DRESULT classifyMasks(QvbBmpDecoder* d) {
  // Masks apply to the pixel as a little-endian number, so red at 0xFF0000 is the third byte in
  // memory and the 32-bit order is B, G, R, X. The fourth mask is not looked at.
  const std::uint32_t r = d->masks[0], g = d->masks[1], b = d->masks[2];
  if (d->bitDepth == 16 && r == 0x7C00 && g == 0x3E0 && b == 0x1F) {
    d->colorMode = QVBBMP_MODE_RGB555;
  } else if (d->bitDepth == 16 && r == 0xF800 && g == 0x7E0 && b == 0x1F) {
    d->colorMode = QVBBMP_MODE_RGB565;
  } else if (d->bitDepth == 32 && r == 0xFF0000 && g == 0xFF00 && b == 0xFF) {
    d->colorMode = QVBBMP_MODE_BGRX8888;
  } else {
    return QVB_E_NOT_SUPPORTED;
  }
  return QVB_OK;
}

// ---- decoded picture ----

std::uint32_t imageStride(const QvbBmpDecoder* d) {
  const std::uint32_t w = std::uint32_t(d->width);
  switch (d->bitDepth) {
    // A stored row is a multiple of 4 bytes, which is 32 pixels here. Width 33 gives 64, exactly
    // the 8 stored bytes unpacked, so storeRow can write whole groups of eight.
    case 1: return (w + 31) & ~31u;
    // The same with 8 pixels in 4 bytes: width 9 gives 16.
    case 4: return (w + 7) & ~7u;
    case 8: return d->compression == kCompressionRle8 ? (w + 7) & ~7u : (w + 3) & ~3u;
    // Two pixels fill 4 bytes, so an odd width is rounded up: width 3 takes 8 bytes, as in the
    // file.
    case 16: return ((w + 1) / 2) * 4;
    case 24: return (3 * w + 3) & ~3u;
    default: return 4 * w;
  }
}

std::uint32_t pixelKindOf(std::uint32_t depth) {
  switch (depth) {
    case 16: return QVBBMP_KIND_16;
    case 24: return QVBBMP_KIND_24;
    case 32: return QVBBMP_KIND_32;
    default: return QVBBMP_KIND_INDEX;
  }
}

DRESULT createPicture(QvbBmpDecoder* d) {
  const std::uint64_t stride = imageStride(d);
  // The product is formed in 64 bits and checked before the allocation, so header dimensions alone
  // cannot ask for more than the limit.
  if (stride * std::uint64_t(d->height) > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  const DRESULT r = util_createImage(nullptr, d->width, d->height, std::uint32_t(stride), d->colorMode, &d->image);
  // Lack of memory is passed on as it is; any other refusal by the image constructor is put down
  // to the header's values.
  if (r == QVB_E_NO_MEMORY || r == QVB_OK) return r;
  return QVB_E_CORRUPT;
}

// One stored row of `len` bytes (the rest of a short row reads as zero)
// into its place in the image.
void storeRow(QvbBmpDecoder* d, const std::uint8_t* src, std::uint32_t len) {
  DTImage* img = d->image;
  // d->row counts rows in stored order. In a bottom-up file of height 10, stored row 0 goes to
  // image row 9.
  const std::uint32_t target = d->topDown ? d->row : std::uint32_t(img->height) - 1 - d->row;
  std::uint8_t* __restrict dst = img->buffer->data + std::size_t(target) * img->scanline;
  const std::uint32_t stride = img->scanline;
  switch (d->bitDepth) {
    case 1: {
      // Limited by the stored bytes and by the image row, whichever is smaller. The byte 0xA5
      // becomes the indices 1, 0, 1, 0, 0, 1, 0, 1.
      const std::uint32_t bytes = len < stride / 8 ? len : stride / 8;
      for (std::uint32_t i = 0; i < bytes; ++i) {
        std::memcpy(dst + 8 * i, convert4bit[src[i] >> 4].b, 4);
        std::memcpy(dst + 8 * i + 4, convert4bit[src[i] & 15].b, 4);
      }
      // What the file did not supply becomes index 0. With a length of 0 this clears the whole row
      // and src is not touched, which clearRemainingRows relies on.
      std::memset(dst + 8 * bytes, 0, stride - 8 * bytes);
      break;
    }
    case 4: {
      const std::uint32_t bytes = len < stride / 2 ? len : stride / 2;
      for (std::uint32_t i = 0; i < bytes; ++i) {
        // The high nibble is the left pixel: 0x3C gives 3, then 12.
        dst[2 * i] = std::uint8_t(src[i] >> 4);
        dst[2 * i + 1] = std::uint8_t(src[i] & 15);
      }
      std::memset(dst + 2 * bytes, 0, stride - 2 * bytes);
      break;
    }
    case 32: {
      const std::uint32_t px = (len < stride ? len : stride) / 4;
      if (px) std::memcpy(dst, src, std::size_t(px) * 4);
      // The fourth byte of the file is overwritten, so the pixel is opaque whatever was stored
      // there.
      for (std::uint32_t i = 0; i < px; ++i) dst[4 * i + 3] = 255;
      std::memset(dst + 4 * px, 0, stride - 4 * px);
      break;
    }
    default: {  // 8, 16, 24: as in the file
      const std::uint32_t n = len < stride ? len : stride;
      // src is null for a cleared row, and memcpy must not be given a null pointer even for a
      // length of 0.
      if (n) std::memcpy(dst, src, n);
      std::memset(dst + n, 0, stride - n);
      break;
    }
  }
}

// Zero rows from d->row to the end (a picture that ended early).
void clearRemainingRows(QvbBmpDecoder* d) {
  // A null source with length 0 makes storeRow zero the row at its proper place, for both row
  // orders. Afterwards d->row equals the height, so decodePlain has nothing left to do.
  for (; d->row < std::uint32_t(d->image->height); ++d->row) storeRow(d, nullptr, 0);
}

DRESULT readRow(QvbBmpDecoder* d) {
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  // Asks for the whole stored row at once. On 1537 the request is left open and d->row is
  // unchanged, so the next call asks for the same row again.
  const DRESULT r = lockPiece(d->stream, d->fileRowSize, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK && r != QVB_E_STREAM_END) {
    dtstream_readRelease(d->stream, 0);
    return r;
  }
  // At the end of the stream len is what was still there, and a partial row is stored with its
  // rest zeroed. The copy comes before the release because p points into the locked bytes.
  storeRow(d, p, len);
  dtstream_readRelease(d->stream, len);
  // Counted before the end of the stream is handled; otherwise the clearing would start at the
  // partial row just stored and wipe it.
  ++d->row;
  if (r == QVB_E_STREAM_END) {
    clearRemainingRows(d);
    return QVB_E_UNEXPECTED_END;
  }
  return QVB_OK;
}

// ---- RLE ----

struct RleArea {
  std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t stride;
};

// The RLE picture is treated as one run of bytes, with d->cursor as an offset into it. Every step
// keeps the cursor at or below size, so size - cursor in the writers cannot wrap around.
inline RleArea areaOf(const QvbBmpDecoder* d) {
  return {d->image->buffer->data, std::uint64_t(d->image->scanline) * std::uint64_t(d->image->height),
          d->image->scanline};
}

// Writes `count` pixels of a run (RLE4: alternating nibbles), cut at the
// space left: 16 when cut, what fits is kept.
DRESULT writeRun(QvbBmpDecoder* d, std::uint32_t count, std::uint8_t value) {
  // A run is not stopped at the end of a row: it goes on into the next one, and only the end of
  // the whole area cuts it.
  const RleArea a = areaOf(d);
  const std::uint64_t space = a.size - d->cursor;
  const std::uint32_t n = count <= space ? count : std::uint32_t(space);
  std::uint8_t* __restrict out = a.data + d->cursor;
  if (d->compression == kCompressionRle8) {
    std::memset(out, value, n);
  } else {
    const std::uint8_t pair[2] = {std::uint8_t(value >> 4), std::uint8_t(value & 15)};
    // The pattern starts with the high nibble at each new run: value 0x3C and count 5 give 3, 12,
    // 3, 12, 3.
    for (std::uint32_t i = 0; i < n; ++i) out[i] = pair[i & 1];
  }
  d->cursor += n;
  return n == count ? QVB_OK : QVB_E_CORRUPT;
}

// The caller has locked literalBytes(d, count) bytes at src, so cutting count down to the space
// left only shortens the reading.
DRESULT writeLiteral(QvbBmpDecoder* d, const std::uint8_t* src, std::uint32_t count) {
  const RleArea a = areaOf(d);
  const std::uint64_t space = a.size - d->cursor;
  const std::uint32_t n = count <= space ? count : std::uint32_t(space);
  std::uint8_t* __restrict out = a.data + d->cursor;
  if (d->compression == kCompressionRle8) {
    std::memcpy(out, src, n);
  } else {
    // Bytes 0x12 0x34 with count 3 give 1, 2, 3; the last nibble is left unread.
    for (std::uint32_t i = 0; i < n; ++i) out[i] = std::uint8_t(i & 1 ? src[i / 2] & 15 : src[i / 2] >> 4);
  }
  d->cursor += n;
  return n == count ? QVB_OK : QVB_E_CORRUPT;
}

// End of line: the first row start at or after the cursor that lies below
// the row where the line began (a run that ended exactly at a row's end has
// already reached the next row start: no row is skipped).
void endOfLine(QvbBmpDecoder* d) {
  const RleArea a = areaOf(d);
  std::uint64_t next = (d->cursor + a.stride - 1) / a.stride;
  if (next < std::uint64_t(d->line) + 1) next = std::uint64_t(d->line) + 1;
  std::uint64_t target = next * a.stride;
  // After the last row the cursor stops at the end of the area, while d->line may count on.
  if (target > a.size) target = a.size;
  d->cursor = target;  // the area is zero-filled: nothing to clear
  d->line = std::uint32_t(next);
}

// Pixels to bytes, then up to an even number: RLE8 with 3 pixels takes 4 bytes; RLE4 with 5 pixels
// takes 3, padded to 4.
inline std::uint32_t literalBytes(const QvbBmpDecoder* d, std::uint32_t count) {
  const std::uint32_t bytes = d->compression == kCompressionRle8 ? count : (count + 1) / 2;
  return (bytes + 1) & ~1u;
}

// One RLE step (a code with its operands). -255 to go on, -254 at the end
// of the picture, else an error.
DRESULT rleStep(QvbBmpDecoder* d) {
  DTStream* const s = d->stream;
  const RleArea a = areaOf(d);
  // The phase moves on only after its read has succeeded, so a suspended step is repeated from the
  // same read with the earlier bytes still in d->unit.
  if (d->rlePhase == kRleCode) {
    if (const DRESULT r = readExact(s, d->unit, 2); r != QVB_OK) return r;
    const std::uint8_t count = d->unit[0], value = d->unit[1];
    if (count > 0) {
      // A run that begins with the area already full is an error, while end-of-line and
      // end-of-picture codes are still accepted there, as they write no pixels.
      if (d->cursor >= a.size) return QVB_E_CORRUPT;
      return writeRun(d, count, value);
    }
    if (value == kRleEndOfLine) {
      endOfLine(d);
      return QVB_OK;
    }
    if (value == kRleEndOfPicture) return QVB_DONE;
    // Values from 3 up are a literal's pixel count, which stays in d->unit[1] until the next call.
    // Returning here makes the operands a step of their own that can be suspended.
    d->rlePhase = value == kRleDelta ? kRleDeltaBytes : kRleLiteral;
    return QVB_OK;
  }
  if (d->rlePhase == kRleDeltaBytes) {
    if (const DRESULT r = readExact(s, d->unit + 2, 2); r != QVB_OK) return r;
    d->rlePhase = kRleCode;
    // Right by the first byte, down by the second: cursor 10, operands 2 and 1 and a stride of 8
    // give 10 + 2 + 8 = 20. The pixels jumped over keep the zero fill.
    const std::uint64_t target = d->cursor + d->unit[2] + std::uint64_t(d->unit[3]) * a.stride;
    // The line moves down with the cursor, so that the next end-of-line code goes below the row
    // reached and not below the one left.
    d->line += d->unit[3];
    if (target > a.size) {
      d->cursor = a.size;
      return QVB_E_CORRUPT;
    }
    d->cursor = target;
    return QVB_OK;
  }
  // Literal pixels, padded to an even number of bytes.
  const std::uint32_t count = d->unit[1];
  const std::uint32_t bytes = literalBytes(d, count);
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = lockPiece(s, bytes, &p, &len);
  if (r != QVB_OK) {
    // After 1537 the request stays open for the repeated call; after any other failure it is
    // closed with nothing consumed.
    if (r != QVB_E_STREAM_MORE_DATA) dtstream_readRelease(s, 0);
    return r;
  }
  d->rlePhase = kRleCode;
  // The pixels are copied before the release, since p points into the locked bytes. The release
  // takes the padding too, which puts the stream at the next code even when the literal was cut.
  const DRESULT w = d->cursor >= a.size ? QVB_E_CORRUPT : writeLiteral(d, p, count);
  dtstream_readRelease(s, bytes);
  return w;
}

DRESULT decodeRle(QvbBmpDecoder* d) {
  for (;;) {
    const DRESULT r = rleStep(d);
    if (r == QVB_OK) continue;
    if (r == QVB_DONE) return QVB_OK;
    // A file without its end-of-picture code is complete if the cursor has reached the end of the
    // area; otherwise it counts as truncated.
    if (r == QVB_E_STREAM_END) return d->cursor >= areaOf(d).size ? QVB_OK : QVB_E_UNEXPECTED_END;
    return r;
  }
}

// The RLE picture was filled in file order: bottom-up files are turned.
DRESULT finishRle(QvbBmpDecoder* d, DRESULT r) {
  // A suspended picture must not be turned yet: the rows still to come are placed in file order,
  // and each further suspension would turn it again.
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (!d->topDown) {
    // A truncated or corrupt picture is turned as well, so the part that was decoded appears at
    // its right place. The decoder's own result is returned after that, unless the turning itself
    // fails.
    if (const DRESULT f = qvbbmp_flipImageVertically(d->image); f != QVB_OK) return f;
  }
  return r;
}

DRESULT decodePlain(QvbBmpDecoder* d) {
  // The row counter lives in the record, so a resumed call goes on with the row that was
  // interrupted.
  while (d->row < std::uint32_t(d->image->height)) {
    if (const DRESULT r = readRow(d); r != QVB_OK) return r;
  }
  return QVB_OK;
}

// ---- region cuts ----

// The reduced size of one side: ceil(size / factor).
inline std::int64_t reduced(std::int32_t size, std::uint32_t factor) {
  // Rounding up keeps a partial last block: 101 rows at factor 8 give (101 + 7) / 8 = 13. The sum
  // is made in 64 bits so it cannot overflow.
  return (std::int64_t(size) + factor - 1) / factor;
}

struct Clip {
  std::int32_t x, y, w, h;   // clipped rectangle, reduced coordinates
  std::int32_t dx, dy;       // its offset inside the requested one
};

// Clips rect to (0, 0, W, H); false when nothing is left.
bool clipRect(const DTRect& rect, std::int64_t W, std::int64_t H, Clip* c) {
  const std::int64_t x0 = rect.x < 0 ? 0 : rect.x, y0 = rect.y < 0 ? 0 : rect.y;
  // The far edges are summed in 64 bits, as x + width may exceed 32. For x = -3, width 10 and W =
  // 5 the result is x 0, w 5 and dx 3: the first three output columns lie outside the picture.
  std::int64_t x1 = std::int64_t(rect.x) + rect.width, y1 = std::int64_t(rect.y) + rect.height;
  if (x1 > W) x1 = W;
  if (y1 > H) y1 = H;
  if (x1 <= x0 || y1 <= y0) return false;
  *c = {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0), std::int32_t(y1 - y0),
        std::int32_t(x0 - rect.x), std::int32_t(y0 - rect.y)};
  return true;
}

// Palette kind: one index byte per pixel through a 256-entry palette.
void cutIndexed(const DTImage* img, const std::uint8_t* palette, const Clip& c, std::uint32_t f, std::uint8_t* out,
                std::int32_t stride) {
  for (std::int32_t j = 0; j < c.h; ++j) {
    // Reduction takes the top left pixel of each factor by factor block, without averaging. The
    // row stays inside the image because the reduced height is rounded up: of 101 rows at factor
    // 8, the last reduced row 12 reads row 96.
    const std::uint8_t* __restrict src = img->buffer->data + std::size_t(c.y + j) * f * img->scanline;
    std::uint8_t* __restrict dst = out + std::ptrdiff_t(j) * stride;
    std::size_t sx = std::size_t(c.x) * f;
    for (std::int32_t i = 0; i < c.w; ++i, sx += f) std::memcpy(dst + 4 * i, palette + 4 * src[sx], 4);
  }
}

// 16-bit 5-5-5 pixels, each component c widened to (c << 3) | (c >> 2).
template <bool kYuv>
void cut555(const DTImage* img, const Clip& c, std::uint32_t f, std::uint8_t* out, std::int32_t stride) {
  for (std::int32_t j = 0; j < c.h; ++j) {
    const std::uint8_t* __restrict src = img->buffer->data + std::size_t(c.y + j) * f * img->scanline;
    std::uint8_t* __restrict dst = out + std::ptrdiff_t(j) * stride;
    std::size_t sx = std::size_t(c.x) * f;
    for (std::int32_t i = 0; i < c.w; ++i, sx += f) {
      // Assembled from bytes, so the result does not depend on the host's byte order.
      const std::uint32_t v = le16(src + 2 * sx);
      const std::uint32_t r5 = (v >> 10) & 31, g5 = (v >> 5) & 31, b5 = v & 31;
      // Repeating the top bits at the bottom makes the range reach its end: 31 becomes 255, 16
      // becomes 132 and 0 stays 0.
      const std::int32_t r = std::int32_t((r5 << 3) | (r5 >> 2)), g = std::int32_t((g5 << 3) | (g5 >> 2)),
                         b = std::int32_t((b5 << 3) | (b5 >> 2));
      std::uint8_t* o = dst + 4 * i;
      o[0] = 255;
      if constexpr (kYuv) {
        const Yuv y = toYuv(r, g, b);
        o[1] = y.y, o[2] = y.u, o[3] = y.v;
      } else {
        o[1] = std::uint8_t(r), o[2] = std::uint8_t(g), o[3] = std::uint8_t(b);
      }
    }
  }
}

using CanvasReader = void (*)(QV_CANVAS_READ_ARGS);

struct KindReaders {
  std::int32_t mode;
  CanvasReader argb;
  CanvasReader ayuv;
};
// Canvas readers by colour mode, one for each output format. RGB555 is absent because cut555
// handles it before the table is searched. The 32-bit mode can use the BGRA readers since storeRow
// has set the fourth byte to 255.
constexpr KindReaders kReaders[] = {
    {QVBBMP_MODE_RGB565, CopyFromCanvas_rgb565_argb8888, CopyFromCanvas_rgb565_ayuv4444},
    {QVBBMP_MODE_BGR888, CopyFromCanvas_bgr888_argb8888, CopyFromCanvas_bgr888_ayuv4444},
    {QVBBMP_MODE_BGRX8888, CopyFromCanvas_bgra8888_argb8888, CopyFromCanvas_bgra8888_ayuv4444},
};

// ---- on-demand rows of a 24-bit picture ----

// One sampled stored row of the clipped rectangle into its output row.
DRESULT readRegionRow(QvbBmpDecoder* d, const DTRect& rect, const Clip& c, std::uint32_t f, std::uint8_t* pixels) {
  DTStream* const s = d->stream;
  const std::uint64_t storedRow = std::uint64_t(c.y + std::int32_t(d->row)) * f;
  // The seek is done once per row. The flag survives a suspension, so the resumed call goes
  // straight back to its read.
  if (!d->regionSeeked) {
    // Offset of the first sampled pixel. With the file at stream position 0, data offset 54,
    // 32-byte rows, factor 4, reduced column 2 and reduced row 3, it is 54 + 2 * 3 * 4 + 12 * 32 =
    // 462.
    const std::uint64_t pos = std::uint64_t(d->fileHeaderPosition) + d->dataOffset + std::uint64_t(c.x) * 3 * f +
                              storedRow * d->fileRowSize;
    // The stream is addressed in 32 bits; a row beyond that is reported like one past the end of
    // the file.
    if (pos > UINT32_MAX) return QVB_E_UNEXPECTED_END;
    if (const DRESULT r = dtstream_seek(s, std::uint32_t(pos)); r != QVB_OK) return r;
    d->regionSeeked = 1;
  }
  // From the first sampled pixel through the last, without the rest of its block: 3 pixels at
  // factor 4 need (2 * 4 + 1) * 3 = 27 bytes. Asking for the full 36 could run past the end of the
  // last row.
  const std::uint32_t bytes = (std::uint32_t(c.w - 1) * f + 1) * 3;
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = lockPiece(s, bytes, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  // Unlike readRow, a short row is not used: its output row stays as the caller prepared it.
  if (r != QVB_OK) {
    dtstream_readRelease(s, 0);
    return r == QVB_E_STREAM_END ? QVB_E_UNEXPECTED_END : r;
  }
  const std::int32_t reducedRow = c.y + std::int32_t(d->row);
  // The rectangle is in stored order, so a bottom-up file fills the output from its last row
  // upwards. With rect.y 4 and height 3, reduced row 4 goes to output row 2 and row 6 to output
  // row 0.
  const std::int32_t outRow = d->topDown ? reducedRow - rect.y : rect.y + rect.height - 1 - reducedRow;
  std::uint8_t* __restrict dst =
      pixels + (std::size_t(outRow) * std::uint32_t(rect.width) + std::uint32_t(c.dx)) * 4;
  const std::uint8_t* __restrict src = p;
  for (std::int32_t i = 0; i < c.w; ++i, src += 3 * f) {
    dst[4 * i] = 255;
    dst[4 * i + 1] = src[2];
    dst[4 * i + 2] = src[1];
    dst[4 * i + 3] = src[0];
  }
  dtstream_readRelease(s, bytes);
  // Cleared together with the step to the next row, which must seek to its own start, since the
  // stream now stands behind the last sampled pixel.
  d->regionSeeked = 0;
  ++d->row;
  return QVB_OK;
}

}  // namespace
}  // namespace qv::bmp

using namespace qv::bmp;

DRESULT qvbbmp_checkIfBmp(DTStream* stream, uint32_t* flagOut) {
  if (!stream || !flagOut) return QVB_E_BAD_ARG;
  *flagOut = 0;
  uint8_t magic[2];
  uint32_t got = 0;
  // The bytes are peeked, not consumed, since the header parse reads them again. The flag is set
  // only when both were obtained, and the result of the peek is passed on unchanged.
  const DRESULT r = qv::stream::peekBytes(stream, magic, 2, &got);
  *flagOut = r == QVB_OK && got == 2 && magic[0] == 'B' && magic[1] == 'M';
  return r;
}

DRESULT qvbbmp_parseBmpFileHeader(qvbcrt* registry, QvbBmpDecoder* d) {
  if (!registry || !d) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  // Set before the resume point because a resumed call enters further down and has lost the locals
  // of the earlier one.
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  dtstream_setByteOrder(s, kByteOrderLittle);
  // The picture need not start at stream position 0; later seeks add this position to the file's
  // own offsets.
  QVB_AWAIT(f, dtstream_tell(s, &d->fileHeaderPosition));
  QVB_AWAIT(f, headerRead(readExact(s, d->unit, kFileHeaderSize)));
  if (d->unit[0] != 'B' || d->unit[1] != 'M') return f.finish(QVB_E_NOT_SUPPORTED);
  d->fileSize = le32(d->unit + 2);
  d->dataOffset = le32(d->unit + 10);
  // The size field disagrees with the data offset (it may be 0, for example). One byte is then
  // read at the offset to see whether data exists there, which needs a stream that can seek.
  if (d->dataOffset > d->fileSize) {
    if (!dtstream_canSeek(s)) return f.finish(QVB_E_CORRUPT);
    if (uint64_t(d->fileHeaderPosition) + d->dataOffset > UINT32_MAX) return f.finish(QVB_E_CORRUPT);
    QVB_AWAIT(f, dtstream_seek(s, d->fileHeaderPosition + d->dataOffset));
    // The probe byte goes behind the 14 header bytes, which stay as they were read.
    QVB_AWAIT(f, nothingThere(readExact(s, d->unit + kFileHeaderSize, 1)));
    // Back to the end of the file header, where qvbbmp_parseBitmapHeader expects to start.
    QVB_AWAIT(f, dtstream_seek(s, d->fileHeaderPosition + kFileHeaderSize));
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbbmp_parseBitmapHeader(qvbcrt* registry, QvbBmpDecoder* d) {
  if (!registry || !d) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  // The size comes first and alone, because it decides how much more may be requested.
  QVB_AWAIT(f, headerRead(readExact(s, d->unit, 4)));
  d->headerSize = le32(d->unit);
  if (d->headerSize < kCoreHeaderSize) return f.finish(QVB_E_CORRUPT);
  if (d->headerSize > kLargestHeaderSize) return f.finish(QVB_E_NOT_SUPPORTED);
  // Read in behind the size, so that field offsets count from the start of the header. The bounds
  // above keep this request between 8 and 120 bytes.
  QVB_AWAIT(f, headerRead(readExact(s, d->unit + 4, d->headerSize - 4)));
  {
    const uint8_t* h = d->unit;
    if (d->headerSize == kCoreHeaderSize) {
      // The 12-byte header has 16-bit dimensions, taken as signed: 0xFFFE becomes -2, and the
      // range checks then see the sign.
      d->width = int16_t(le16(h + 4));
      d->height = int16_t(le16(h + 6));
      d->planes = uint16_t(le16(h + 8));
      d->bitDepth = uint16_t(le16(h + 10));
    } else {
      d->width = int32_t(le32(h + 4));
      d->height = int32_t(le32(h + 8));
      d->planes = uint16_t(le16(h + 12));
      d->bitDepth = uint16_t(le16(h + 14));
    }
    if (d->headerSize >= kInfoHeaderSize) {
      d->compression = le32(h + 16);
      d->imageSize = le32(h + 20);
      d->xResolution = int32_t(le32(h + 24));
      d->yResolution = int32_t(le32(h + 28));
      d->colorsUsed = le32(h + 32);
      d->colorsImportant = le32(h + 36);
    }
    // The four masks occupy bytes 40 to 55. With a 40-byte header they are not part of it and are
    // read in qvbbmp_verifyHeaderFields.
    if (d->headerSize >= kInfoHeaderSize + 16)
      for (int i = 0; i < 4; ++i) d->masks[i] = le32(h + 40 + 4 * i);
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbbmp_verifyHeaderFields(qvbcrt* registry, QvbBmpDecoder* d) {
  if (!registry || !d) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  // The parse accepts sizes in between; of those, only the three known layouts go further.
  if (d->headerSize != kCoreHeaderSize && d->headerSize != kInfoHeaderSize && d->headerSize != kV4HeaderSize)
    return f.finish(QVB_E_NOT_SUPPORTED);
  // Must precede prepareTable, which subtracts both header sizes from the data offset to count the
  // palette entries.
  if (uint64_t(d->dataOffset) < kFileHeaderSize + uint64_t(d->headerSize)) return f.finish(QVB_E_CORRUPT);
  // (No inner switch here: the resume labels must belong to the frame's.)
  if (d->bitDepth == 1 || d->bitDepth == 4 || d->bitDepth == 8) {
    // The order matters: the table is sized and allocated, then filled, then converted into the
    // two palettes.
    QVB_AWAIT(f, prepareTable(d));
    QVB_AWAIT(f, headerRead(readExact(s, d->rawTable, d->rawTableSize)));
    QVB_AWAIT(f, buildPalettes(d));
    d->colorMode = d->bitDepth == 1 ? QVBBMP_MODE_INDEX1 : d->bitDepth == 4 ? QVBBMP_MODE_INDEX4 : QVBBMP_MODE_INDEX8;
  } else if (d->bitDepth == 16 || d->bitDepth == 32) {
    if (d->compression == kCompressionBitFields) {
      // Here the three masks follow the 40-byte header as separate bytes; a 108-byte header has
      // already delivered them.
      if (d->headerSize == kInfoHeaderSize) {
        QVB_AWAIT(f, headerRead(readExact(s, d->unit, kMaskBytes)));
        for (int i = 0; i < 3; ++i) d->masks[i] = le32(d->unit + 4 * i);
      }
      QVB_AWAIT(f, classifyMasks(d));
    } else {
      d->colorMode = d->bitDepth == 16 ? QVBBMP_MODE_RGB555 : QVBBMP_MODE_BGRX8888;
    }
  } else if (d->bitDepth == 24) {
    d->colorMode = QVBBMP_MODE_BGR888;
  } else {
    return f.finish(QVB_E_NOT_SUPPORTED);
  }
  // The height is range-checked before its sign is dropped (INT_MIN).
  if (d->height < -QVBBMP_MAX_SIDE || d->height == 0 || d->height > QVBBMP_MAX_SIDE) return f.finish(QVB_E_CORRUPT);
  // A negative height marks rows stored from the top. From here on the height is positive and
  // topDown carries the direction.
  if (d->height < 0) {
    d->height = -d->height;
    d->topDown = 1;
  }
  if (d->width <= 0 || d->width > QVBBMP_MAX_SIDE || d->compression > kCompressionBitFields)
    return f.finish(QVB_E_CORRUPT);
  if ((d->compression == kCompressionRle4 && d->bitDepth != 4) ||
      (d->compression == kCompressionRle8 && d->bitDepth != 8) ||
      (d->compression == kCompressionBitFields && d->bitDepth != 16 && d->bitDepth != 32))
    return f.finish(QVB_E_CORRUPT);
  // After this, 16 and 32-bit pictures carry one compression value whether or not the file gave
  // masks; the layout is in colorMode.
  if (d->compression == kCompressionNone && (d->bitDepth == 16 || d->bitDepth == 32))
    d->compression = kCompressionBitFields;
  // Bits rounded up to whole 32-bit words: width 5 at 24 bits is 120 bits, so 4 words or 16 bytes.
  // The product is made in 64 bits.
  d->fileRowSize = uint32_t(((uint64_t(d->width) * d->bitDepth + 31) / 32) * 4);
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbbmp_createDecoder(qvbcrt* registry, DTStream* stream, QvbBmpDecoder** decoderOut) {
  if (!registry || !stream || !decoderOut) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  *decoderOut = nullptr;
  QvbBmpDecoder* d = nullptr;
  // The record is held by the frame, and d is fetched before the resume point so that a resumed
  // call works on the same one. Until disown, the frame is also its owner.
  if (const DRESULT r = f.state(&d, destroyDecoderResource); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  d->stream = stream;
  d->prefetch = 1;
  QVB_AWAIT(f, qvbbmp_parseBmpFileHeader(registry, d));
  QVB_AWAIT(f, qvbbmp_parseBitmapHeader(registry, d));
  QVB_AWAIT(f, qvbbmp_verifyHeaderFields(registry, d));
  QVB_RESUME_END(f);
  *decoderOut = static_cast<QvbBmpDecoder*>(f.disown());
  return f.finish(QVB_OK);
}

DRESULT qvbbmp_decodeImage(qvbcrt* registry, QvbBmpDecoder* d) {
  if (!registry || !d) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  QVB_RESUME_BEGIN(f);
  // With prefetch off nothing is read here: the rows stay in the stream for
  // qvbbmp_decodeRegionScaledClipped, which handles 24-bit pictures only.
  if (!d->prefetch) {
    if (d->bitDepth != 24) return f.finish(QVB_E_NOT_READY);
    d->pixelKind = QVBBMP_KIND_24;
    return f.finish(QVB_OK);
  }
  // A second decode is refused. A resumed one enters below this test, so the image it created
  // itself does not stop it.
  if (d->image) return f.finish(QVB_E_WRONG_STATE);
  QVB_AWAIT(f, moveTo(d->stream, d->fileHeaderPosition + d->dataOffset));
  QVB_AWAIT(f, createPicture(d));
  d->pixelKind = pixelKindOf(d->bitDepth);
  d->row = 0;
  if (d->compression == kCompressionRle8 || d->compression == kCompressionRle4) {
    // Deltas, early line ends and truncated data leave pixels unwritten; the zero fill makes them
    // index 0. It must be done before the first code, and only once.
    std::memset(d->image->buffer->data, 0, size_t(d->image->scanline) * size_t(d->image->height));
    d->cursor = 0;
    d->line = 0;
    d->rlePhase = kRleCode;
    QVB_AWAIT(f, finishRle(d, decodeRle(d)));
  } else {
    QVB_AWAIT(f, decodePlain(d));
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbbmp_getRegionScaled(const QvbBmpDecoder* d, const DTRect* rect, uint32_t factor, int32_t mode,
                               uint8_t* pixels, int32_t stride) {
  // The readers below take the factor as 8 bits. A multiple of 256 becomes 0 and is turned away by
  // the next test, with the output left untouched.
  factor %= 256;
  if (!d || !rect || !pixels || !d->prefetch || !d->image || factor == 0) return QVB_OK;
  if (mode != QVBBMP_OUT_ARGB8888 && mode != QVBBMP_OUT_AYUV4444) return QVB_OK;
  const DTImage* img = d->image;
  Clip c;
  if (!clipRect(*rect, reduced(img->width, factor), reduced(img->height, factor), &c)) return QVB_OK;
  // Moves the output start past the rows and columns that lie above or left of the picture; pixels
  // outside the picture are not written.
  uint8_t* out = pixels + std::ptrdiff_t(c.dy) * stride + std::ptrdiff_t(c.dx) * 4;
  const bool yuv = mode == QVBBMP_OUT_AYUV4444;
  if (d->pixelKind == QVBBMP_KIND_INDEX) {
    cutIndexed(img, yuv ? d->ayuvPalette : d->argbPalette, c, factor, out, stride);
    return QVB_OK;
  }
  if (d->colorMode == QVBBMP_MODE_RGB555) {
    if (yuv)
      cut555<true>(img, c, factor, out, stride);
    else
      cut555<false>(img, c, factor, out, stride);
    return QVB_OK;
  }
  for (const KindReaders& k : kReaders) {
    if (k.mode != d->colorMode) continue;
    const DTSize size = {img->width, img->height};
    const DTRect r = {c.x, c.y, c.w, c.h};
    (yuv ? k.ayuv : k.argb)(img->buffer->data, out, uint32_t(stride), &size, &r, uint8_t(factor),
                            int32_t(img->scanline));
  }
  return QVB_OK;
}

DRESULT qvbbmp_decodeRegionScaledClipped(qvbcrt* registry, QvbBmpDecoder* d, const DTRect* rect, uint32_t factor,
                                         uint8_t* pixels) {
  if (!registry || !d || !rect || !pixels || factor == 0) return QVB_E_BAD_ARG;
  if (d->bitDepth != 24 || d->prefetch) return QVB_E_WRONG_STATE;
  Clip c;
  // The clip is made anew on each call, resumed or not, so the caller must repeat the same
  // rectangle, factor and target until the region is finished.
  if (!clipRect(*rect, reduced(d->width, factor), reduced(d->height, factor), &c)) return QVB_OK;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  QVB_RESUME_BEGIN(f);
  dtstream_abort(d->stream);  // a region that ended early may have left its request open
  // Reset only when a region starts; a resumed call enters at the row loop and keeps both values.
  d->row = 0;
  d->regionSeeked = 0;
  while (d->row < uint32_t(c.h)) QVB_AWAIT(f, readRegionRow(d, *rect, c, factor, pixels));
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT qvbbmp_getImageDimensions(const QvbBmpDecoder* d, DTSize* sizeOut) {
  if (!d || !sizeOut) return QVB_E_BAD_ARG;
  sizeOut->width = d->width;
  sizeOut->height = d->height;
  return QVB_OK;
}

DRESULT qvbbmp_getColorMode(const QvbBmpDecoder* d, int32_t* out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->colorMode;
  return QVB_OK;
}

DRESULT qvbbmp_hasColorMap(const QvbBmpDecoder* d, uint32_t* out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->rawTableSize != 0;
  return QVB_OK;
}

DRESULT qvbbmp_getColorMap(const QvbBmpDecoder* d, DTBuffer** bufferOut) {
  if (!d || !bufferOut) return QVB_E_BAD_ARG;
  *bufferOut = nullptr;
  // A picture without a table is no error here: the result is QVB_OK with a null buffer, which the
  // adapter's getPalette turns into QVB_E_NOT_FOUND.
  if (d->rawTableSize == 0) return QVB_OK;
  DTBuffer* b = nullptr;
  if (const DRESULT r = util_createBuffer(d->rawTableSize, &b); r != QVB_OK) return r;
  std::memcpy(b->data, d->rawTable, d->rawTableSize);
  *bufferOut = b;
  return QVB_OK;
}

DRESULT qvbbmp_getFlippedStatus(const QvbBmpDecoder* d, uint32_t* out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->topDown;
  return QVB_OK;
}

DRESULT qvbbmp_getDecoderBpp(const QvbBmpDecoder* d, uint32_t* out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->bitDepth;
  return QVB_OK;
}

DRESULT qvbbmp_getPrefetchFlag(const QvbBmpDecoder* d, uint32_t* out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->prefetch;
  return QVB_OK;
}

DRESULT qvbbmp_setPrefetchFlag(QvbBmpDecoder* d, uint32_t flag) {
  if (!d) return QVB_E_BAD_ARG;
  // Other depths are held at 1 whatever was asked, since reading regions from the stream exists
  // for 24-bit rows only.
  d->prefetch = d->bitDepth == 24 ? flag : 1;
  return QVB_OK;
}

void qvbbmp_destroyDecoder(QvbBmpDecoder* d) {
  // Also reached for a record whose header parse failed halfway. The stream is not owned by the
  // record and is left alone.
  if (!d) return;
  oslmem_free(d->rawTable);
  oslmem_free(d->argbPalette);
  oslmem_free(d->ayuvPalette);
  util_destroyImage(d->image);
  oslmem_free(d);
}

DRESULT qvbbmp_flipImageVertically(DTImage* image) {
  if (!image || !image->buffer) return QVB_E_BAD_ARG;
  const size_t stride = image->scanline;
  // One spare row is enough for the swaps. A stride of 0 still asks for one byte, so a null result
  // can only mean lack of memory.
  uint8_t* tmp = static_cast<uint8_t*>(oslmem_alloc(stride ? stride : 1));
  if (!tmp) return QVB_E_NO_MEMORY;
  uint8_t* data = image->buffer->data;
  // Swaps from the outside in: height 5 exchanges rows 0 and 4, then 1 and 3, and the middle row
  // stays where it is.
  for (int32_t i = 0, j = image->height - 1; i < j; ++i, --j) {
    std::memcpy(tmp, data + size_t(i) * stride, stride);
    std::memcpy(data + size_t(i) * stride, data + size_t(j) * stride, stride);
    std::memcpy(data + size_t(j) * stride, tmp, stride);
  }
  oslmem_free(tmp);
  return QVB_OK;
}
