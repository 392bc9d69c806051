// The PNG inflater: zlib/Deflate data of consecutive IDAT chunks, decoded
// into a circular window and handed over in fixed pieces (PNG rows).
//
// What is hard:
// - Resumption at any byte. The decoder is a state machine whose state lives
//   in the inflater record: a step consumes bits only once all the bits it
//   needs are buffered, so a step cut short by an empty stream (1537) is
//   simply run again on the next call. The registry level of pngInflate
//   keeps only "this call has started" (its target stays).
// - Speed. While at least 16 input bytes remain, a fast loop runs on local
//   copies of the state: a 64-bit bit buffer refilled 8 bytes at a time (56
//   bits or more after each refill, enough for a length, a distance and both
//   extras, or for two literals), one lookup per code in tables of 10 and 8
//   root bits, and matches copied 8 bytes at a time (short periods through
//   a repeated word). Copies never write past the match: the window is the
//   history, and with 32 KiB a byte past it is one a later match may read.
//   The careful byte-at-a-time path finishes each input buffer, crosses
//   IDAT chunks and decodes the block headers.
// - Pieces are never overwritten before delivery: decoding stops at most
//   window - 258 bytes past the first undelivered byte (a back-reference may
//   run 257 bytes beyond any stop), and the window is large enough for that
//   to cover at least one piece. Deliveries happen in batches between
//   decoding runs, always before any result is returned, so a cut stream has
//   delivered every complete piece before its 18.
// - The end of data. A code is decoded as soon as its own bits (and extras)
//   are buffered, never on a fixed look-ahead, so a stream cut right after
//   its last code loses nothing; invalid entries carry a bit count so that
//   missing bits are reported as the end (18), not as damage (16).
#include "qvb/codecs/png/pnginflate.h"

#include <cstring>

#include "qvb/base/qvbresume.h"
#include "qvb/codecs/png/pnginflate_huffman.h"
#include "qvb/codecs/png/pnginflate_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/osil/oslmem.h"

namespace {

using namespace qvpng;

constexpr uint32_t kInputSize = 8192;
constexpr uint32_t kChunkHeadBytes = 12;  // CRC of the chunk before, length, type
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFFu;
constexpr uint32_t kFastInputBytes = 16;  // two 64-bit refills per round
constexpr uint32_t kDynLensMax = 286 + 30;
constexpr uint32_t kMaxLitCodes = 286;
constexpr uint32_t kMaxDistCodes = 30;

constexpr FixedTables kFixed = makeFixedTables();

enum Mode : uint8_t {
  kBlockHeader,
  kStoredHeader,
  kStoredCopy,
  kDynCounts,
  kDynCodeLenLens,
  kDynLens,
  kCodes,
  kDistance,
  kDone,  // the final block has ended
};

}  // namespace

struct PngInflater {
  // Input: the stream, the IDAT walk and the buffer of compressed bytes.
  DTStream* stream;
  uint32_t idatRemaining;  // bytes of the current IDAT chunk not yet read
  bool inputEnded;         // no compressed byte follows the buffered ones
  uint32_t inPos;
  uint32_t inFill;
  uint64_t bitBuffer;      // unread bits from bit 0; nothing above bitCount
  uint32_t bitCount;

  // Output: window, counts of produced and delivered bytes, the delivery.
  uint8_t* window;
  uint32_t windowSize;     // a power of two, at least 32,768
  uint64_t produced;       // 64-bit: distance checks stay right past 4 GiB
  uint64_t delivered;
  uint64_t target;         // produced count at which the current call stops
  uint32_t deliverySize;
  void* deliveryArgument;
  PngInflateDeliverFn deliver;
  void* deliverContext;
  DRESULT status;          // -255, or the error every later call gives

  // Block state.
  uint8_t mode;
  bool finalBlock;         // BFINAL of the current block
  uint32_t storedLeft;
  uint32_t matchLength;    // a length decoded, its distance still to come
  uint32_t lenIndex;
  uint32_t hlit, hdist, hclen;
  const uint32_t* litTable;
  const uint32_t* distTable;
  uint32_t litBits, distBits, codeLenBits;
  uint8_t lengths[kDynLensMax];
  uint8_t codeLenLengths[kCodeLenSymbols];

  uint32_t codeLenTable[kCodeLenCapacity];
  uint32_t litStore[kLitCapacity];
  uint32_t distStore[kDistCapacity];
  uint8_t input[kInputSize];
};

namespace qvpng {
uint32_t pngInflaterWindowSize(const PngInflater* z) { return z ? z->windowSize : 0; }
}  // namespace qvpng

namespace {

inline uint64_t loadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}
inline void storeLE64(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  std::memcpy(p, &v, 8);
}
inline uint32_t loadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t lowBits(uint64_t v, uint32_t n) { return v & ((uint64_t(1) << n) - 1); }

// ---------------------------------------------------------------------------
// Input

// Locks exactly n bytes of the stream (fewer only at its end, with 1539).
// A 1537 leaves the request open; the next call asks for the same n.
DRESULT lockBytes(DTStream* s, uint32_t n, const uint8_t** p, uint32_t* len) {
  dtstream_readRequest(s, n);
  return dtstream_readLock(s, p, len);
}

// Refills the empty input buffer with the next compressed bytes: the rest of
// the current IDAT chunk, across the CRC and header of the next one when it
// is an IDAT chunk too. -255 with at least one byte, 1539 when the IDAT
// data (or the stream) has ended, 1537 when the stream has nothing yet.
DRESULT refill(PngInflater* z) {
  for (;;) {
    if (z->inputEnded) return QVB_E_STREAM_END;
    const uint8_t* p = nullptr;
    uint32_t len = 0;
    if (z->idatRemaining == 0) {
      const DRESULT r = lockBytes(z->stream, kChunkHeadBytes, &p, &len);
      if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
      if (r == QVB_E_STREAM_END && len < kChunkHeadBytes) {
        dtstream_readRelease(z->stream, len);
        z->inputEnded = true;
        continue;
      }
      const uint32_t length = loadBE32(p + 4);
      const bool idat = std::memcmp(p + 8, "IDAT", 4) == 0;
      dtstream_readRelease(z->stream, kChunkHeadBytes);
      if (!idat) {
        z->inputEnded = true;  // the compressed data ends with the IDAT chunks
        continue;
      }
      if (length > kMaxChunkLength) return QVB_E_CORRUPT;
      z->idatRemaining = length;
      continue;
    }
    const uint32_t n = z->idatRemaining < kInputSize ? z->idatRemaining : kInputSize;
    const DRESULT r = lockBytes(z->stream, n, &p, &len);
    if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
    if (len > n) len = n;
    if (len) std::memcpy(z->input, p, len);
    dtstream_readRelease(z->stream, len);
    z->idatRemaining -= len;
    z->inPos = 0;
    z->inFill = len;
    if (r == QVB_E_STREAM_END) z->inputEnded = true;
    if (len) return QVB_OK;
  }
}

// One more byte into the bit buffer.
inline DRESULT pullByte(PngInflater* z) {
  if (z->inPos == z->inFill) {
    const DRESULT r = refill(z);
    if (r != QVB_OK) return r;
  }
  z->bitBuffer |= uint64_t(z->input[z->inPos++]) << z->bitCount;
  z->bitCount += 8;
  return QVB_OK;
}

// At least n (at most 32) bits buffered.
inline DRESULT needBits(PngInflater* z, uint32_t n) {
  while (z->bitCount < n) {
    const DRESULT r = pullByte(z);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

inline void dropBits(PngInflater* z, uint32_t n) {
  z->bitBuffer >>= n;
  z->bitCount -= n;
}

// The entry of the next code of a table, once the code's bits and its extra
// bits are buffered. *codeBits: the bits of the code itself.
DRESULT peekCode(PngInflater* z, const uint32_t* table, uint32_t rootBits, uint32_t* entry,
                 uint32_t* codeBits) {
  for (;;) {
    uint32_t e = table[lowBits(z->bitBuffer, rootBits)];
    uint32_t bits = entryBits(e);
    if (e & kEntryLink) {
      e = table[entryValue(e) + lowBits(z->bitBuffer >> rootBits, entryExtra(e))];
      bits = rootBits + entryBits(e);
    }
    const uint32_t extra = (e & (kEntryBase | kEntryLiteral)) ? entryExtra(e) : 0;
    if (bits + extra <= z->bitCount) {
      *entry = e;
      *codeBits = bits;
      return QVB_OK;
    }
    const DRESULT r = pullByte(z);
    if (r != QVB_OK) return r;
  }
}

// ---------------------------------------------------------------------------
// Output

// Copies len bytes by words, from a source at least 8 bytes away from the
// destination (behind it, or ahead of it where the window wrapped), both
// within the window: each word's source bytes are final before it is read.
inline void copyWords(uint8_t* dst, const uint8_t* src, uint32_t len) {
  if (len >= 8) {
    uint32_t i = 0;
    for (; i + 8 <= len; i += 8) storeLE64(dst + i, loadLE64(src + i));
    if (i < len) storeLE64(dst + len - 8, loadLE64(src + len - 8));  // the last word, aligned to the end
  } else if (len >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + len - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + len - 4, &b, 4);
  } else {
    for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

// Copies a match whose source lies gap (1 or more) bytes behind the
// destination, both within the window; the source overlaps the bytes being
// written when gap < len.
inline void copyBehind(uint8_t* dst, uint32_t gap, uint32_t len) {
  const uint8_t* src = dst - gap;
  if (gap >= 8) {
    copyWords(dst, src, len);
  } else if (gap == 1) {
    std::memset(dst, *src, len);
  } else if (len < 8) {
    for (uint32_t i = 0; i < len; ++i) dst[i] = src[i];
  } else {
    // A short period (2 to 7: pixel distances of picture rows). The first 8
    // bytes are the period repeated in a word; from there on the output is
    // copied from the nearest multiple of the period at or beyond 8 bytes
    // back, which lies within the period before dst, so by words.
    uint64_t word = loadLE64(src) & ((uint64_t(1) << (8 * gap)) - 1);
    for (uint32_t shift = 8 * gap; shift < 64; shift *= 2) word |= word << shift;
    storeLE64(dst, word);
    const uint32_t far = (8 + gap - 1) / gap * gap;
    copyWords(dst + 8, dst + 8 - far, len - 8);
  }
}

// The general copy: byte by byte, every index taken modulo the window.
inline void copyMasked(uint8_t* window, uint32_t mask, uint32_t at, uint32_t dist, uint32_t len) {
  for (uint32_t i = 0; i < len; ++i) window[(at + i) & mask] = window[(at + i - dist) & mask];
}

// Copies a checked match at output index `at`; the fast path when neither
// side wraps.
inline void copyInWindow(uint8_t* window, uint32_t size, uint32_t at, uint32_t dist, uint32_t len) {
  const uint32_t mask = size - 1;
  const uint32_t from = (at - dist) & mask;
  if (at + len <= size && from + len <= size) {
    if (from < at) return copyBehind(window + at, at - from, len);
    if (from == at) return;  // a distance of the whole window: the bytes are already there
    if (from - at >= 8) return copyWords(window + at, window + from, len);
  }
  copyMasked(window, mask, at, dist, len);
}

// Delivers every complete piece that ends at or before min(produced, target).
DRESULT deliverPieces(PngInflater* z) {
  const uint64_t end = z->produced < z->target ? z->produced : z->target;
  const uint32_t mask = z->windowSize - 1;
  while (z->delivered + z->deliverySize <= end) {
    const DRESULT r = z->deliver(z->deliverContext, z->window, uint32_t(z->delivered) & mask, z->deliverySize,
                                 z->deliveryArgument);
    if (r != QVB_OK) return r;
    z->delivered += z->deliverySize;
  }
  return QVB_OK;
}

// Grows the window (never shrinks it) so that pieces of deliverySize bytes
// fit with a back-reference beyond them; the recent output moves along.
DRESULT ensureWindow(PngInflater* z, uint32_t deliverySize) {
  const uint64_t want = windowSizeFor(deliverySize);
  if (want <= z->windowSize) return QVB_OK;
  if (want > QVB_DECODE_BUFFER_LIMIT) return QVB_E_NO_MEMORY;
  auto* bigger = static_cast<uint8_t*>(oslmem_alloc(size_t(want)));
  if (!bigger) return QVB_E_NO_MEMORY;
  const uint64_t keep = z->produced < z->windowSize ? z->produced : z->windowSize;
  const uint32_t oldMask = z->windowSize - 1, newMask = uint32_t(want) - 1;
  for (uint64_t p = z->produced - keep; p < z->produced; ++p) bigger[p & newMask] = z->window[p & oldMask];
  oslmem_free(z->window);
  z->window = bigger;
  z->windowSize = uint32_t(want);
  return QVB_OK;
}

// ---------------------------------------------------------------------------
// Decoding

// The fast loop's bit buffer: local copies of the inflater's, refilled a
// word at a time. Bits above `count` are either zero or the true next bits
// of the input (a refill ORs the same bytes in again), so refills may
// overlap.
struct FastBits {
  uint64_t bits;
  uint32_t count;
  const uint8_t* in;

  // 8 bytes loaded: 56 or more bits buffered after.
  void refill() {
    bits |= loadLE64(in) << count;
    in += (63 - count) >> 3;
    count |= 56;
  }
  uint32_t take(uint32_t n) {
    const uint32_t v = uint32_t(lowBits(bits, n));
    bits >>= n;
    count -= n;
    return v;
  }
  // The entry of the next code, its bits dropped (a link followed).
  uint32_t decode(const uint32_t* table, uint32_t rootBits, uint64_t rootMask) {
    uint32_t e = table[bits & rootMask];
    if (e & kEntryLink) {
      take(rootBits);
      e = table[entryValue(e) + lowBits(bits, entryExtra(e))];
    }
    take(entryBits(e));
    return e;
  }
};

// The hot loop of a Huffman block: runs while 16 input bytes remain and the
// output has not reached `stop`. Leaves at a code boundary with the state
// stored back; *ended when it met the end-of-block code.
DRESULT fastCodes(PngInflater* z, uint64_t stop, bool* ended) {
  FastBits b{z->bitBuffer, z->bitCount, z->input + z->inPos};
  const uint8_t* const inLast = z->input + z->inFill - kFastInputBytes;  // caller: inFill - inPos >= 16
  uint8_t* const window = z->window;
  const uint32_t size = z->windowSize, mask = size - 1;
  uint64_t produced = z->produced;
  uint32_t at = uint32_t(produced) & mask;
  const uint32_t* const lit = z->litTable;
  const uint32_t* const dist = z->distTable;
  const uint32_t litBits = z->litBits, distBits = z->distBits;
  const uint64_t litMask = (uint64_t(1) << litBits) - 1, distMask = (uint64_t(1) << distBits) - 1;
  DRESULT result = QVB_OK;

  while (produced < stop && b.in <= inLast) {
    b.refill();
    uint32_t e = b.decode(lit, litBits, litMask);
    if (e & kEntryLiteral) {
      // Most symbols of picture data are literals: a second one from the
      // same refill (41 bits or more remain).
      window[at] = uint8_t(entryValue(e));
      at = (at + 1) & mask;
      if (++produced >= stop) break;
      e = b.decode(lit, litBits, litMask);
      if (e & kEntryLiteral) {
        window[at] = uint8_t(entryValue(e));
        at = (at + 1) & mask;
        ++produced;
        continue;
      }
      // A length after the literal: its extra bits, the distance and its
      // extra bits need up to 33 bits; 26 or more remain.
      if (b.count < 33) b.refill();
    }
    if (!(e & kEntryBase)) {
      if (e & kEntryEnd) *ended = true;
      else result = QVB_E_CORRUPT;
      break;
    }
    const uint32_t len = entryValue(e) + b.take(entryExtra(e));
    const uint32_t d = b.decode(dist, distBits, distMask);
    if (!(d & kEntryBase)) {
      result = QVB_E_CORRUPT;
      break;
    }
    const uint32_t distance = entryValue(d) + b.take(entryExtra(d));
    if (distance > produced) {
      result = QVB_E_CORRUPT;
      break;
    }
    copyInWindow(window, size, at, distance, len);
    at = (at + len) & mask;
    produced += len;
  }
  z->bitBuffer = lowBits(b.bits, b.count);  // drop the look-ahead bits of the last refill
  z->bitCount = b.count;
  z->inPos = uint32_t(b.in - z->input);
  z->produced = produced;
  return result;
}

// Produces one byte in the careful path.
inline void putByte(PngInflater* z, uint8_t b) {
  z->window[uint32_t(z->produced) & (z->windowSize - 1)] = b;
  ++z->produced;
}

// Reads the code lengths of a dynamic block and builds its tables.
DRESULT dynamicHeader(PngInflater* z) {
  if (z->mode == kDynCounts) {
    if (DRESULT r = needBits(z, 14); r != QVB_OK) return r;
    z->hlit = 257 + uint32_t(z->bitBuffer & 31);
    z->hdist = 1 + uint32_t((z->bitBuffer >> 5) & 31);
    z->hclen = 4 + uint32_t((z->bitBuffer >> 10) & 15);
    dropBits(z, 14);
    if (z->hlit > kMaxLitCodes || z->hdist > kMaxDistCodes) return QVB_E_CORRUPT;
    std::memset(z->codeLenLengths, 0, sizeof z->codeLenLengths);
    z->lenIndex = 0;
    z->mode = kDynCodeLenLens;
  }
  if (z->mode == kDynCodeLenLens) {
    while (z->lenIndex < z->hclen) {
      if (DRESULT r = needBits(z, 3); r != QVB_OK) return r;
      z->codeLenLengths[kCodeLenOrder[z->lenIndex++]] = uint8_t(z->bitBuffer & 7);
      dropBits(z, 3);
    }
    const TableBuild b = buildTable(z->codeLenLengths, kCodeLenSymbols, kCodeLenPayload.data(), kCodeLenRootBits,
                                    z->codeLenTable, kCodeLenCapacity);
    if (b.result != QVB_OK || b.empty) return QVB_E_CORRUPT;
    z->codeLenBits = b.rootBits;
    z->lenIndex = 0;
    z->mode = kDynLens;
  }
  const uint32_t total = z->hlit + z->hdist;
  while (z->lenIndex < total) {
    uint32_t e = 0, bits = 0;
    if (DRESULT r = peekCode(z, z->codeLenTable, z->codeLenBits, &e, &bits); r != QVB_OK) return r;
    if (!(e & kEntryLiteral)) return QVB_E_CORRUPT;
    const uint32_t symbol = entryValue(e);
    dropBits(z, bits);
    if (symbol < 16) {
      z->lengths[z->lenIndex++] = uint8_t(symbol);
      continue;
    }
    const uint32_t extra = uint32_t(lowBits(z->bitBuffer, entryExtra(e)));
    dropBits(z, entryExtra(e));
    uint8_t value = 0;
    uint32_t repeat;
    if (symbol == 16) {
      if (z->lenIndex == 0) return QVB_E_CORRUPT;
      value = z->lengths[z->lenIndex - 1];
      repeat = 3 + extra;
    } else {
      repeat = (symbol == 17 ? 3 : 11) + extra;
    }
    if (repeat > total - z->lenIndex) return QVB_E_CORRUPT;
    std::memset(z->lengths + z->lenIndex, value, repeat);
    z->lenIndex += repeat;
  }
  if (z->lengths[256] == 0) return QVB_E_CORRUPT;  // no end-of-block code: the block could never end
  const TableBuild lit =
      buildTable(z->lengths, z->hlit, kLitPayload.data(), kLitRootBits, z->litStore, kLitCapacity);
  if (lit.result != QVB_OK) return lit.result;
  // All distance lengths 0 is an all-literal block: valid until a match needs a distance.
  const TableBuild dist = buildTable(z->lengths + z->hlit, z->hdist, kDistPayload.data(), kDistRootBits,
                                     z->distStore, kDistCapacity);
  if (dist.result != QVB_OK) return dist.result;
  z->litTable = z->litStore;
  z->litBits = lit.rootBits;
  z->distTable = z->distStore;
  z->distBits = dist.rootBits;
  z->mode = kCodes;
  return QVB_OK;
}

// Decodes until `stop` bytes have been produced: -255, or the first 1537,
// 1539 (input ended), 16 or stream error.
DRESULT decode(PngInflater* z, uint64_t stop) {
  while (z->produced < stop) {
    switch (z->mode) {
      case kBlockHeader: {
        if (DRESULT r = needBits(z, 3); r != QVB_OK) return r;
        z->finalBlock = z->bitBuffer & 1;
        const uint32_t type = uint32_t(z->bitBuffer >> 1) & 3;
        dropBits(z, 3);
        if (type == 0) {
          z->mode = kStoredHeader;
        } else if (type == 1) {
          z->litTable = kFixed.lit.data();
          z->litBits = kFixed.litBits;
          z->distTable = kFixed.dist.data();
          z->distBits = kFixed.distBits;
          z->mode = kCodes;
        } else if (type == 2) {
          z->mode = kDynCounts;
        } else {
          return QVB_E_CORRUPT;
        }
        break;
      }
      case kStoredHeader: {
        dropBits(z, z->bitCount & 7);  // to the byte boundary (idempotent on resumption)
        if (DRESULT r = needBits(z, 32); r != QVB_OK) return r;
        const uint32_t len = uint32_t(z->bitBuffer & 0xFFFF);
        const uint32_t nlen = uint32_t(z->bitBuffer >> 16) & 0xFFFF;
        if ((len ^ 0xFFFF) != nlen) return QVB_E_CORRUPT;
        dropBits(z, 32);
        z->storedLeft = len;
        z->mode = kStoredCopy;
        break;
      }
      case kStoredCopy: {
        if (z->storedLeft == 0) {
          z->mode = z->finalBlock ? kDone : kBlockHeader;
          break;
        }
        if (z->bitCount >= 8) {  // whole bytes still in the bit buffer come first
          putByte(z, uint8_t(z->bitBuffer));
          dropBits(z, 8);
          --z->storedLeft;
          break;
        }
        if (z->inPos == z->inFill) {
          if (DRESULT r = refill(z); r != QVB_OK) return r;
        }
        const uint32_t mask = z->windowSize - 1;
        const uint32_t at = uint32_t(z->produced) & mask;
        uint64_t n = z->storedLeft;
        if (n > z->inFill - z->inPos) n = z->inFill - z->inPos;
        if (n > stop - z->produced) n = stop - z->produced;
        if (n > z->windowSize - at) n = z->windowSize - at;
        std::memcpy(z->window + at, z->input + z->inPos, size_t(n));
        z->inPos += uint32_t(n);
        z->produced += n;
        z->storedLeft -= uint32_t(n);
        break;
      }
      case kDynCounts:
      case kDynCodeLenLens:
      case kDynLens:
        if (DRESULT r = dynamicHeader(z); r != QVB_OK) return r;
        break;
      case kCodes: {
        if (z->inFill - z->inPos >= kFastInputBytes) {
          bool ended = false;
          if (DRESULT r = fastCodes(z, stop, &ended); r != QVB_OK) return r;
          if (ended) z->mode = z->finalBlock ? kDone : kBlockHeader;
          break;
        }
        uint32_t e = 0, bits = 0;
        if (DRESULT r = peekCode(z, z->litTable, z->litBits, &e, &bits); r != QVB_OK) return r;
        if (e & kEntryLiteral) {
          dropBits(z, bits);
          putByte(z, uint8_t(entryValue(e)));
        } else if (e & kEntryBase) {
          dropBits(z, bits);
          z->matchLength = entryValue(e) + uint32_t(lowBits(z->bitBuffer, entryExtra(e)));
          dropBits(z, entryExtra(e));
          z->mode = kDistance;
        } else if (e & kEntryEnd) {
          dropBits(z, bits);
          z->mode = z->finalBlock ? kDone : kBlockHeader;
        } else {
          return QVB_E_CORRUPT;
        }
        break;
      }
      case kDistance: {
        uint32_t e = 0, bits = 0;
        if (DRESULT r = peekCode(z, z->distTable, z->distBits, &e, &bits); r != QVB_OK) return r;
        if (!(e & kEntryBase)) return QVB_E_CORRUPT;
        dropBits(z, bits);
        const uint32_t distance = entryValue(e) + uint32_t(lowBits(z->bitBuffer, entryExtra(e)));
        dropBits(z, entryExtra(e));
        if (distance > z->produced) return QVB_E_CORRUPT;
        const uint32_t at = uint32_t(z->produced) & (z->windowSize - 1);
        copyInWindow(z->window, z->windowSize, at, distance, z->matchLength);
        z->produced += z->matchLength;
        z->mode = kCodes;
        break;
      }
      case kDone:
        return QVB_E_STREAM_END;
      default:
        return QVB_E_WRONG_STATE;
    }
  }
  return QVB_OK;
}

// Decodes and delivers up to the call's target. Results other than -255 and
// 1537 become the inflater's lasting status.
DRESULT run(PngInflater* z) {
  for (;;) {
    DRESULT r = deliverPieces(z);
    if (r == QVB_OK) {
      if (z->delivered >= z->target) return QVB_OK;
      // Never write over the first undelivered byte; the window size
      // guarantees at least one whole piece before this stop.
      uint64_t stop = z->delivered + z->windowSize - kMaxMatch;
      if (stop > z->target) stop = z->target;
      r = decode(z, stop);
      if (r == QVB_OK) continue;
      const DRESULT d = deliverPieces(z);  // what is complete goes out first
      if (d != QVB_OK) r = d;
    }
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    if (r == QVB_E_STREAM_END) r = QVB_E_UNEXPECTED_END;
    z->status = r;
    return r;
  }
}

// Takes the two zlib header bytes and drops them unexamined.
DRESULT skipZlibHeader(PngInflater* z) {
  const DRESULT r = needBits(z, 16);
  if (r == QVB_E_STREAM_END) return QVB_E_UNEXPECTED_END;
  if (r != QVB_OK) return r;
  dropBits(z, 16);
  return QVB_OK;
}

void destroyInflaterResource(void* p) { pngDestroyInflater(static_cast<PngInflater*>(p)); }

}  // namespace

DRESULT pngCreateInflater(qvbcrt* registry, DTStream* stream, uint32_t idatRemaining, PngInflateDeliverFn deliver,
                          void* deliverContext, PngInflater** inflaterOut) {
  if (inflaterOut) *inflaterOut = nullptr;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  if (!stream || !deliver || !inflaterOut) return f.finish(QVB_E_BAD_ARG);
  PngInflater* z = nullptr;
  if (DRESULT r = f.state(&z, destroyInflaterResource); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  {
    z->window = static_cast<uint8_t*>(oslmem_alloc(size_t(kWindowMin)));
    if (!z->window) return f.finish(QVB_E_NO_MEMORY);
    z->windowSize = uint32_t(kWindowMin);
    z->stream = stream;
    z->idatRemaining = idatRemaining;
    z->deliver = deliver;
    z->deliverContext = deliverContext;
    z->status = QVB_OK;
    z->mode = kBlockHeader;
    z->deliverySize = 1;
  }
  QVB_AWAIT(f, skipZlibHeader(z));
  QVB_RESUME_END(f);
  *inflaterOut = static_cast<PngInflater*>(f.disown());
  return f.finish(QVB_OK);
}

DRESULT pngInflate(qvbcrt* registry, uint64_t wanted, uint32_t deliverySize, void* deliveryArgument,
                   PngInflater* inflater) {
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  PngInflater* const z = inflater;
  if (!z) return f.finish(QVB_E_BAD_ARG);
  if (z->status != QVB_OK) return f.finish(z->status);
  QVB_RESUME_BEGIN(f);
  {
    if (deliverySize == 0 || wanted % deliverySize != 0) return f.finish(QVB_E_BAD_ARG);
    if (DRESULT r = ensureWindow(z, deliverySize); r != QVB_OK) return f.finish(r);
    z->deliverySize = deliverySize;
    z->deliveryArgument = deliveryArgument;
    z->target = z->delivered + wanted;
  }
  QVB_AWAIT(f, run(z));
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

void pngDestroyInflater(PngInflater* inflater) {
  if (!inflater) return;
  oslmem_free(inflater->window);
  oslmem_free(inflater);
}
