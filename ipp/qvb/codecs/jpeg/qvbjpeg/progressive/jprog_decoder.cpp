// The progressive row decoder: set-up of every scan's reader and Huffman
// tables, the decoding of one MCU row from every scan that the scale needs,
// and the transform of the finished row into a planar collector.
//
// What is hard:
// - Every scan keeps its own reader over the stored data, positioned where
//   it stopped on the previous row, so the order of rows is fixed (0, 1, ...
//   after set-up or a rewind).
// - Hostile scan parameters: the scan-header parser has validated Ns, the
//   selectors, Ss <= Se <= 63 and Ah, Al <= 13; here the scans are checked
//   against the frame once more (components, interleaved AC scans, the
//   tables they need), and the coefficient loops stop at Se whatever the
//   runs say, so no write leaves a block.
// - Component geometry comes from the largest factors (a chroma factor
//   above the luma one is legal), and a scan whose data runs out, or that
//   meets a restart marker early, adds nothing until its next restart
//   (libjpeg-compatible "insufficient data" handling): a truncated file
//   decodes its complete scans.
// - The transforms are the baseline decoder's (same coefficients give the
//   same samples at every scale); coefficients are saturated to 16 bits
//   first, which is all the transforms read.
#include <climits>
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog_internal.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsampling.h"
#include "qvf/osil/oslmem.h"

namespace {

// Natural (row-major) position of each zigzag position.
constexpr uint8_t kNaturalOfZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// With all coefficients zero the DC value is 1028, and 1028 >> 3 = 128, which is mid-grey.
constexpr int32_t kDcBias = 1028;  // 128 x 8 level shift + 4 rounding of the final shift
// zeroBits stops growing here so that it cannot wrap however long a scan runs on made-up zeros.
// The cap is far above the 32 bits a word can hold, so the comparison in starvedNow stays true.
constexpr uint32_t kZeroBitsCap = 1u << 20;

// Gives the last zigzag index a scale asks for. jprog_decodeMcuRow compares it with each scan's
// first coefficient, and UINT32_MAX doubles as the answer for an unsupported scale, so callers
// also use it as their argument check.
inline uint32_t scaleLimit(uint32_t scale) {
  switch (scale) {
    case 1: return 63;
    case 2: return 25;
    case 4: return 2;  // DC and the first horizontal and vertical coefficients
    case 8: return 0;
    default: return UINT32_MAX;
  }
}

inline int32_t sat16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }
inline uint8_t clampByte(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// ---- Huffman tables --------------------------------------------------------

DRESULT buildHuffman(const uint8_t* table, JprogHuffman** out) {
  // A table is 16 code counts, one per length, followed by the symbols in code order. The sum must
  // be checked before the copy below, because symbols has room for 256 entries.
  uint32_t total = 0;
  for (int i = 0; i < 16; ++i) total += table[i];
  if (total < 1 || total > 256) return QVB_E_CORRUPT;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(JprogHuffman), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* h = static_cast<JprogHuffman*>(mem);
  std::memcpy(h->symbols, table + 16, total);
  int32_t code = 0, k = 0;
  for (int L = 1; L <= 16; ++L) {
    const int32_t n = table[L - 1];
    // Codes of one length are consecutive, and the next length starts at twice the following
    // value. With two 2-bit codes (00, 01) and one 3-bit code, length 2 gives maxCode 1 and offset
    // 0; code then becomes (0 + 2) << 1 = 4, so length 3 gives maxCode 4 and offset 2 - 4 = -2.
    // Reading 100 finds symbol -2 + 4 = 2, the third one.
    if (code + n > (1 << L)) {  // more codes than the length holds
      oslmem_free(h);
      return QVB_E_CORRUPT;
    }
    h->valueOffset[L] = k - code;
    h->maxCode[L] = n ? code + n - 1 : -1;
    if (L <= 9) {
      for (int32_t i = 0; i < n; ++i) {
        // A code shorter than 9 bits fills every entry that begins with it: the 3-bit code 100
        // takes entries 256 to 319. The check on code + n keeps last within 512. The length in the
        // high byte makes each filled entry non-zero even for symbol 0, so 0 can stand for no
        // match.
        const uint32_t first = uint32_t(code + i) << (9 - L), last = uint32_t(code + i + 1) << (9 - L);
        for (uint32_t e = first; e < last; ++e) h->fast[e] = static_cast<uint16_t>((L << 8) | h->symbols[k + i]);
      }
    }
    code = (code + n) << 1;
    k += n;
  }
  h->maxCode[17] = INT32_MAX;
  *out = h;
  return QVB_OK;
}

// ---- Bit reading -----------------------------------------------------------

inline void advanceBlock(JprogBitReader* r) {
  // Moves on while the index is used up and the scan has bytes in a later block; the loop also
  // steps over empty blocks. The new limit is cut at scanEnd, so a scan cannot read the bytes of
  // the one stored after it.
  while (r->index >= r->limit && r->block->next && r->block->end < r->scanEnd) {
    r->index -= r->block->end - r->block->start;
    r->block = r->block->next;
    r->data = r->block->data;
    const uint32_t end = r->block->end < r->scanEnd ? r->block->end : r->scanEnd;
    r->limit = end - r->block->start;
  }
}

// Appends one byte to the low end of word. Callers must have at most 24 unread bits, or the shift
// would push unread ones out of the top.
inline void loadByte(JprogBitReader* r) {
  uint32_t b = 0;
  bool made = true;
  if (!r->marker) {
    if (r->index >= r->limit) advanceBlock(r);
    if (r->index < r->limit) {
      b = r->data[r->index];
      if (b != 0xFF) {
        ++r->index;
        made = false;
      } else if (r->data[r->index + 1] == 0x00) {  // the pair never straddles a block
        // FF 00 in the data stands for a single FF byte, so both bytes are passed and b stays
        // 0xFF.
        r->index += 2;
        made = false;
      } else {
        r->marker = 1;  // a restart marker: zeros until the restart passes it
        b = 0;
      }
    }
  }
  if (made && r->zeroBits < kZeroBitsCap) r->zeroBits += 8;
  r->word = (r->word << 8) | b;
  r->count += 8;
}

// Leaves 25 to 32 unread bits, enough for a 16-bit code or for any value field read here without a
// further check.
inline void fill(JprogBitReader* r) {
  while (r->count <= 24) loadByte(r);
}

// The early return for n = 0 matters: with 32 unread bits the code below would shift a 32-bit word
// by 32, which is undefined.
inline uint32_t getBits(JprogBitReader* r, uint32_t n) {
  if (n == 0) return 0;
  fill(r);
  r->count -= static_cast<int32_t>(n);
  return (r->word >> r->count) & ((1u << n) - 1u);
}

inline uint32_t getBit(JprogBitReader* r) {
  if (r->count < 1) fill(r);
  --r->count;
  return (r->word >> r->count) & 1u;
}

// Turns an s-bit field into a signed value. A leading 1 means positive, otherwise 2^s - 1 is
// subtracted. For s = 3, 101 gives 5 and 010 gives 2 - 7 = -5.
inline int32_t extend(uint32_t v, uint32_t s) {
  if (s == 0) return 0;
  return (v >> (s - 1)) ? int32_t(v) : int32_t(v) - int32_t((1u << s) - 1u);
}

// Tries the next 9 bits in the fast table, then the longer lengths in turn. Comparing with maxCode
// alone is enough, since a prefix that belongs to a shorter code has already been ruled out, and a
// length without codes holds -1 and cannot match.
inline uint32_t decodeSymbol(JprogBitReader* r, const JprogHuffman* h) {
  fill(r);
  const uint32_t e = h->fast[(r->word >> (r->count - 9)) & 511u];
  if (e) {
    r->count -= static_cast<int32_t>(e >> 8);
    return e & 255u;
  }
  for (int L = 10; L <= 16; ++L) {
    const int32_t code = static_cast<int32_t>((r->word >> (r->count - L)) & ((1u << L) - 1u));
    if (code <= h->maxCode[L]) {
      r->count -= L;
      return h->symbols[(h->valueOffset[L] + code) & 255];
    }
  }
  // The bits are still consumed, so the reader moves on. As a DC size, 0 means no difference; in
  // an AC scan it ends the band of this block.
  r->count -= 16;  // no such code: corrupt data, decodes as 0
  return 0;
}

// Made-up zeros sit below the real bits in word, so one has been read exactly when there are more
// of them than unread bits. With 8 real bits and 24 zeros loaded, reading 8 leaves 24 unread and
// is fine; the ninth leaves 23 and counts as starved.
inline bool starvedNow(const JprogBitReader* r) { return r->zeroBits > static_cast<uint32_t>(r->count); }

// Places the reader at the scan's start; 774 when it lies beyond the data.
DRESULT setupReader(JprogState* state, JprogScan* scan) {
  // Scans lie back to back in file order, so a scan's data ends where the next one starts, or at
  // dataLength for the last.
  const uint32_t end = scan->next ? scan->next->start : state->dataLength;
  if (!state->firstBlock || scan->start > state->dataLength || end < scan->start) return QVB_E_JPEG_END_IN_MARKERS;
  const JprogDataBlock* b = state->firstBlock;
  while (b->next && b->end <= scan->start) b = b->next;
  JprogBitReader& r = scan->reader;
  std::memset(&r, 0, sizeof(r));
  r.block = b;
  r.data = b->data;
  r.scanEnd = end;
  // The index is relative to the block: a scan at offset 70000 in a block that starts at 65536
  // begins at index 4464.
  r.index = scan->start - b->start;
  const uint32_t blockEnd = b->end < end ? b->end : end;
  r.limit = blockEnd - b->start;
  return QVB_OK;
}

// ---- Block decoding ----------------------------------------------------------

inline void decodeDcFirst(JprogScan* s, JprogState* st, uint32_t j, int32_t* blk) {
  // Table selectors go by the position in the scan (j), while predictors go by frame component
  // (c), since the two orders can differ.
  const uint32_t c = s->componentIndex[j];
  uint32_t t = decodeSymbol(&s->reader, s->dcDecoders[s->header.dcSelector[j]]);
  // Symbols are not range-checked when the table is built, so a corrupt one could ask for more
  // bits than the word can supply.
  if (t > 16) t = 16;
  const int32_t diff = extend(getBits(&s->reader, t), t);
  st->dcPredictors[c] = static_cast<int16_t>(st->dcPredictors[c] + diff);
  // Multiplied rather than shifted because the predictor can be negative.
  blk[0] = int32_t(st->dcPredictors[c]) * (1 << s->header.al);
}

inline void decodeDcRefine(JprogScan* s, int32_t* blk) {
  // The OR is also right for negative values in two's complement. With al = 1 then 0, 5 arrives as
  // 2 * 2 = 4 and a 1 bit makes it 5; -5 arrives as -3 * 2 = -6 and a 1 bit makes it -5.
  if (getBit(&s->reader)) blk[0] |= (1 << s->header.al);
}

inline void decodeAcFirst(JprogScan* s, const JprogHuffman* ac, int32_t* blk) {
  // An earlier block announced that this one has no new coefficients in the band, so no bits are
  // read.
  if (s->eobRun > 0) {
    --s->eobRun;
    return;
  }
  JprogBitReader* r = &s->reader;
  const uint32_t se = s->header.se;
  const int32_t scale = 1 << s->header.al;
  for (uint32_t k = s->header.ss; k <= se; ++k) {
    const uint32_t rs = decodeSymbol(r, ac);
    const uint32_t run = rs >> 4, size = rs & 15;
    if (size) {
      k += run;
      // The value bits are read before the range check. k can reach 63 + 15 here, so the check
      // must come before the write.
      const int32_t v = extend(getBits(r, size), size);
      if (k > se) break;  // a run past the band: corrupt, nothing written
      blk[k] = v * scale;
    } else if (run == 15) {
      // Sixteen zeros are skipped: 15 here and one by the loop's own increment.
      k += 15;
    } else {
      // The run counts this block too, hence the - 1. A run of 3 with extra bits 5 gives 8 + 5 - 1
      // = 12 further blocks to skip.
      s->eobRun = (1u << run) + getBits(r, run) - 1u;
      break;
    }
  }
}

// The correction bit is read first, whatever the coefficient holds, to keep the reader in step. It
// moves the value away from zero: with p1 = 2, -4 becomes -6. A coefficient that already has this
// bit set is left alone.
inline void refineBit(JprogBitReader* r, int32_t* coef, int32_t p1, int32_t m1) {
  if (getBit(r) && (*coef & p1) == 0) *coef += *coef >= 0 ? p1 : m1;
}

inline void decodeAcRefine(JprogScan* s, const JprogHuffman* ac, int32_t* blk) {
  JprogBitReader* r = &s->reader;
  const uint32_t se = s->header.se;
  const int32_t p1 = 1 << s->header.al, m1 = -(1 << s->header.al);
  uint32_t k = s->header.ss;
  // Unlike in a first pass, a block inside an end-of-band run still has bits to read: one
  // correction for each coefficient that is already non-zero. The loop here is skipped and the
  // tail below does that work.
  if (s->eobRun == 0) {
    for (; k <= se; ++k) {
      const uint32_t rs = decodeSymbol(r, ac);
      int32_t run = static_cast<int32_t>(rs >> 4);
      int32_t value = 0;
      if (rs & 15) {
        // The sign of a new coefficient comes straight after its symbol, ahead of the correction
        // bits for the coefficients passed on the way to its place, so it must be read now.
        value = getBit(r) ? p1 : m1;
      } else if (run != 15) {
        // No - 1 as in decodeAcFirst, because the tail below corrects the rest of this block and
        // then counts it off. A run of 0 sets eobRun to 1 and leaves it at 0 after this block.
        s->eobRun = (1u << run) + getBits(r, static_cast<uint32_t>(run));
        break;
      }
      // Pass zeros (run of them, then the new value's place), correcting the
      // non-zero coefficients on the way.
      for (; k <= se; ++k) {
        if (blk[k] != 0) {
          // Non-zero coefficients do not count towards the run. With run = 2, two zeros are passed
          // and the third stops the loop as the new value's place. With run = 15 and no value, it
          // stops on the sixteenth zero, which the outer loop then steps over.
          refineBit(r, &blk[k], p1, m1);
        } else if (--run < 0) {
          break;
        }
      }
      // A corrupt run can carry k past se; then nothing is written.
      if (value && k <= se) blk[k] = value;
    }
  }
  if (s->eobRun > 0) {
    for (; k <= se; ++k)
      if (blk[k] != 0) refineBit(r, &blk[k], p1, m1);
    --s->eobRun;
  }
}

// Runs after every block or MCU, including those skipped while starved, so that the counter still
// marks the right place to resynchronise.
void restartStep(JprogState* st, JprogScan* s) {
  if (!s->restartInterval) return;
  if (--s->restartCounter != 0) return;
  JprogBitReader* r = &s->reader;
  // The loader stops at a marker, so leftover bits are padding or made-up zeros of the interval
  // that has ended.
  r->word = 0;
  r->count = 0;
  r->zeroBits = 0;
  if (r->marker) {
    r->index += 2;
    r->marker = 0;
  } else {
    // The loader has not reached a marker yet, so look for one at the current position, in the
    // next block if need be. If none stands there, decoding carries on from the same byte.
    if (r->index >= r->limit) advanceBlock(r);
    if (r->index + 1 < r->limit && r->data[r->index] == 0xFF && r->data[r->index + 1] >= 0xD0 &&
        r->data[r->index + 1] <= 0xD7)
      r->index += 2;
  }
  // Predictors are shared by the scans in state, and the scans take turns row by row. A restart in
  // an AC or refinement scan must therefore not clear the ones a first DC scan is still using.
  if (s->header.ss == 0 && s->header.ah == 0)
    for (uint32_t j = 0; j < s->header.componentCount; ++j) st->dcPredictors[s->componentIndex[j]] = 0;
  s->eobRun = 0;
  s->starved = 0;
  s->restartCounter = s->restartInterval;
}

// A starved scan that can never resynchronise (no restart interval, or its
// data is used up with no marker ahead) adds nothing to any later block:
// the walk stops visiting it, so a file's work is bounded by the blocks its
// scans' data reaches, not by scans x blocks.
inline bool exhausted(const JprogScan* s) {
  if (!s->starved) return false;
  if (!s->restartInterval) return true;
  const JprogBitReader& r = s->reader;
  // The last test mirrors the loop condition in advanceBlock: no later block holds bytes of this
  // scan.
  return !r.marker && r.index >= r.limit && !(r.block->next && r.block->end < r.scanEnd);
}

// After a unit; false when the scan is finished for good.
inline bool afterUnit(JprogState* st, JprogScan* s) {
  // Starvation has to be tested before restartStep, which clears both zeroBits and starved when an
  // interval ends. The unit that ran dry keeps what it decoded.
  if (!s->starved && starvedNow(&s->reader)) s->starved = 1;
  if (s->starved && exhausted(s)) {
    s->finished = 1;
    return false;
  }
  restartStep(st, s);
  return true;
}

// Decodes one scan's share of an MCU row. A scan of one component covers just the blocks that hold
// picture samples and counts restarts per block; an interleaved scan covers whole MCUs with their
// padding blocks and counts restarts per MCU.
void decodeScanRow(JprogState* st, SeqdecJpegProgressiveContext* ctx, JprogScan* s, uint32_t row) {
  const qvbjpegScanHeader& h = s->header;
  if (h.componentCount == 1) {
    const uint32_t c = s->componentIndex[0];
    const uint32_t H = ctx->hSampling[c], V = ctx->vSampling[c];
    const JprogHuffman* ac = h.se ? s->acDecoders[h.acSelector[0]] : nullptr;
    for (uint32_t v = 0; v < V; ++v) {
      // The last MCU row can hold fewer block rows than V; the missing ones are not coded in such
      // a scan.
      if (row * V + v >= st->heightBlocks[c]) break;
      for (uint32_t bx = 0; bx < st->widthBlocks[c]; ++bx) {
        // Rows are stored MCU by MCU so that both scan kinds share one layout. With H = V = 2,
        // block column 3 in block row 1 is ((3 / 2) * 2 + 1) * 2 + 1 = 7, the last block of the
        // second MCU.
        int32_t* blk = st->rows[c] + size_t(((bx / H) * V + v) * H + bx % H) * 64;
        ++st->blocksVisited;
        if (!s->starved) {
          if (h.ss == 0) {
            if (h.ah == 0) {
              decodeDcFirst(s, st, 0, blk);
            } else {
              decodeDcRefine(s, blk);
            }
          } else if (h.ah == 0) {
            decodeAcFirst(s, ac, blk);
          } else {
            decodeAcRefine(s, ac, blk);
          }
        }
        if (!afterUnit(st, s)) return;
      }
    }
    return;
  }
  uint32_t mcuBlocks = 0;
  for (uint32_t j = 0; j < h.componentCount; ++j) mcuBlocks += st->blocksPerMcu[s->componentIndex[j]];
  for (uint32_t mcu = 0; mcu < ctx->mcusPerRow; ++mcu) {
    st->blocksVisited += mcuBlocks;
    if (!s->starved) {
      for (uint32_t j = 0; j < h.componentCount; ++j) {
        const uint32_t c = s->componentIndex[j];
        const uint32_t n = st->blocksPerMcu[c];
        int32_t* blk = st->rows[c] + size_t(mcu) * n * 64;
        for (uint32_t b = 0; b < n; ++b, blk += 64) {
          // Just the two DC cases are needed, since checkScan refuses an interleaved scan that
          // starts above coefficient 0.
          if (h.ah == 0) {
            decodeDcFirst(s, st, j, blk);
          } else {
            decodeDcRefine(s, blk);
          }
        }
      }
    }
    if (!afterUnit(st, s)) return;
  }
}

void releaseDecoders(JprogState* st, JprogScan* s) {
  for (uint32_t n = 0; n < 4; ++n) {
    if (s->ownsDecoders & (1u << n)) {
      JprogHuffman* d = s->dcDecoders[n];
      // Later scans may borrow this decoder, so their pointers are cleared before it is freed.
      jprog_removeHuffmanDcPointer(st, nullptr, d, n);
      oslmem_free(d);
    }
    if (s->ownsDecoders & (16u << n)) {
      JprogHuffman* d = s->acDecoders[n];
      jprog_removeHuffmanAcPointer(st, nullptr, d, n);
      oslmem_free(d);
    }
    s->dcDecoders[n] = s->acDecoders[n] = nullptr;
  }
  s->ownsDecoders = 0;
}

DRESULT buildScanDecoders(JprogState* st, const qvbjpegHeader* hdr, JprogScan* s, const JprogScan* prev) {
  for (uint32_t n = 0; n < 4; ++n) {
    for (uint32_t cls = 0; cls < 2; ++cls) {
      const uint32_t at = cls * QVBJPEG_AC_TABLE_BASE + n;
      const uint8_t* table = s->header.tableSet ? s->header.tableSet[at] : nullptr;
      // Tables in the main header apply from the first scan on; later scans get them by inheriting
      // from the previous scan.
      if (!table && !prev) table = hdr->huffmanTables[at];
      JprogHuffman*& slot = cls ? s->acDecoders[n] : s->dcDecoders[n];
      if (table) {
        if (uint64_t(st->huffmanBytes) + sizeof(JprogHuffman) > JPROG_MAX_HUFFMAN_BYTES) return QVB_E_NOT_SUPPORTED;
        const DRESULT r = buildHuffman(table, &slot);
        if (r != QVB_OK) return r;
        // The bit is set once the build has succeeded, so a failed slot is not freed later. AC
        // slot 2 sets 16 << 2 = 64, bit 6.
        s->ownsDecoders = static_cast<uint8_t>(s->ownsDecoders | ((cls ? 16u : 1u) << n));
        st->huffmanBytes += uint32_t(sizeof(JprogHuffman));
      } else if (prev) {
        // Borrowed, not copied: the ownership bit stays clear and the scan that built the decoder
        // frees it.
        slot = cls ? prev->acDecoders[n] : prev->dcDecoders[n];
      }
    }
  }
  return QVB_OK;
}

// The scan against the frame (T.81 G.1.1.1.1) and the tables it needs.
DRESULT checkScan(const qvbjpegHeader* hdr, JprogScan* s) {
  const qvbjpegScanHeader& h = s->header;
  if (h.componentCount < 1 || h.componentCount > 4 || h.componentCount > hdr->componentCount) return QVB_E_CORRUPT;
  // A scan is either DC alone (ss = se = 0) or AC alone; a band that starts at 0 and runs further
  // is refused.
  if (h.se > 63 || h.ss > h.se || (h.ss == 0) != (h.se == 0) || h.ah > 13 || h.al > 13) return QVB_E_CORRUPT;
  if (h.componentCount > 1 && h.ss != 0) return QVB_E_CORRUPT;  // interleaved scans carry DC only
  for (uint32_t j = 0; j < h.componentCount; ++j) {
    const int32_t c = getComponentIndex(hdr, h.componentIds[j]);
    if (c < 0 || c >= 4) return QVB_E_CORRUPT;
    s->componentIndex[j] = static_cast<uint8_t>(c);
    if (h.dcSelector[j] > 3 || h.acSelector[j] > 3) return QVB_E_CORRUPT;
    if (h.se > 0 && !s->acDecoders[h.acSelector[j]]) return QVB_E_CORRUPT;
    // A DC refinement scan reads plain bits and needs no table.
    if (h.ss == 0 && h.ah == 0 && !s->dcDecoders[h.dcSelector[j]]) return QVB_E_CORRUPT;
  }
  return QVB_OK;
}

}  // namespace

void jprog_fillBitBuffer(JprogBitReader* reader, uint32_t n) {
  // With 24 unread bits one more byte fills the 32-bit word, so 25 is the most that can be
  // promised without losing unread bits.
  if (n > 25) n = 25;
  while (reader->count < static_cast<int32_t>(n)) loadByte(reader);
}

DRESULT jprog_reInitialiseDecoder(JprogState* state) {
  if (!state) return QVB_E_BAD_ARG;
  for (uint32_t c = 0; c < 4; ++c) state->dcPredictors[c] = 0;
  // Puts every scan back at its first byte with no pending run, keeping the Huffman tables and row
  // buffers, so a rewind costs no rebuild.
  for (JprogScan* s = state->firstScan; s; s = s->next) {
    const DRESULT r = setupReader(state, s);
    if (r != QVB_OK) return r;
    s->eobRun = 0;
    s->starved = 0;
    s->finished = 0;
    s->restartCounter = s->restartInterval;
  }
  state->blocksVisited = 0;
  return QVB_OK;
}

DRESULT jprog_initialiseDecoder(JprogState* state, uint32_t* outDataLength, SeqdecJpegProgressiveContext* ctx) {
  if (!state || !ctx || !ctx->header) return QVB_E_BAD_ARG;
  const qvbjpegHeader* hdr = ctx->header;
  if (!state->firstBlock || !state->firstScan) return QVB_E_JPEG_END_IN_MARKERS;
  DRESULT r = jprog_reInitialiseDecoder(state);
  if (r != QVB_OK) return r;
  if (outDataLength) *outDataLength = state->dataLength;

  // Geometry from the largest factors.
  const uint32_t count = hdr->componentCount;
  if (count < 1 || count > 4 || !hdr->width || !hdr->height) return QVB_E_CORRUPT;
  const uint32_t sid = hdr->samplingId;
  const uint32_t hv[4][2] = {{qvb_samplingH(sid, 0), qvb_samplingV(sid, 0)},
                             {qvb_samplingH(sid, 1), qvb_samplingV(sid, 1)},
                             {qvb_samplingH(sid, 2), qvb_samplingV(sid, 2)},
                             {qvb_samplingH(sid, 3), qvb_samplingV(sid, 3)}};
  uint32_t hmax = 1, vmax = 1;
  for (uint32_t c = 0; c < count; ++c) {
    // A one-component picture is coded one block at a time whatever factors it declares, so they
    // are taken as 1 x 1.
    const uint32_t H = count == 1 ? 1 : hv[c][0], V = count == 1 ? 1 : hv[c][1];
    if ((H != 1 && H != 2 && H != 4) || (V != 1 && V != 2 && V != 4)) return QVB_E_CORRUPT;
    ctx->hSampling[c] = static_cast<uint8_t>(H);
    ctx->vSampling[c] = static_cast<uint8_t>(V);
    if (H > hmax) hmax = H;
    if (V > vmax) vmax = V;
  }
  const uint32_t W = hdr->width, Ht = hdr->height;
  ctx->mcuWidth = 8 * hmax;
  ctx->mcuHeight = 8 * vmax;
  ctx->mcusPerRow = (W + ctx->mcuWidth - 1) / ctx->mcuWidth;
  ctx->mcuRows = (Ht + ctx->mcuHeight - 1) / ctx->mcuHeight;
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t H = ctx->hSampling[c], V = ctx->vSampling[c];
    // Component sizes round up at each step. For a width of 17 with hmax = 2, a component with H =
    // 1 is (17 + 1) / 2 = 9 samples wide, which takes 2 blocks.
    const uint32_t cw = (W * H + hmax - 1) / hmax, ch = (Ht * V + vmax - 1) / vmax;
    state->widthBlocks[c] = static_cast<uint16_t>((cw + 7) / 8);
    state->heightBlocks[c] = static_cast<uint16_t>((ch + 7) / 8);
    state->blocksPerMcu[c] = static_cast<uint8_t>(H * V);
    const uint8_t* q = hdr->quantTables[hdr->quantSelector[c] & 3];
    if (!q) return QVB_E_CORRUPT;
    // Points into the header, which must therefore outlive the decoding.
    ctx->components[c].quant = q;
    qvbjpeg_preMultChenQuantization(q, ctx->components[c].idct8x8);
    qvbjpeg_preMultChen4x4(q, ctx->components[c].idct4x4);
  }

  // Decoders, restart intervals and the checks of every scan.
  const JprogScan* prev = nullptr;
  // The walk must follow file order, because each scan takes the tables and restart interval it
  // does not define from the one before.
  for (JprogScan* s = state->firstScan; s; s = s->next) {
    // Lets set-up run again on the same state without leaking the decoders of the previous run.
    releaseDecoders(state, s);
    r = buildScanDecoders(state, hdr, s, prev);
    if (r != QVB_OK) return r;
    s->restartInterval = s->header.restartInterval ? s->header.restartInterval
                                                   : (prev ? prev->restartInterval : hdr->restartInterval);
    // jprog_reInitialiseDecoder above loaded the counter before this interval was worked out, so
    // it is set again.
    s->restartCounter = s->restartInterval;
    // Must follow buildScanDecoders, since it looks for the decoders the scan will use.
    r = checkScan(hdr, s);
    if (r != QVB_OK) return r;
    prev = s;
  }

  for (uint32_t c = 0; c < 4; ++c) {
    oslmem_free(state->rows[c]);
    state->rows[c] = nullptr;
  }
  for (uint32_t c = 0; c < count; ++c) {
    // Computed in 64 bits so that the limit is tested on the true size. 1000 MCUs of 4 blocks need
    // 1000 * 4 * 64 * 4 = 1,024,000 bytes.
    const uint64_t bytes = uint64_t(ctx->mcusPerRow) * state->blocksPerMcu[c] * 64 * sizeof(int32_t);
    if (bytes > (256u << 20)) return QVB_E_NOT_SUPPORTED;
    state->rows[c] = static_cast<int32_t*>(oslmem_alloc(static_cast<size_t>(bytes)));
    // Buffers already made stay in state, where jprog_cleanup frees them.
    if (!state->rows[c]) return QVB_E_NO_MEMORY;
  }
  for (uint32_t c = 0; c < 4; ++c) state->dcPredictors[c] = 0;
  return QVB_OK;
}

DRESULT jprog_decodeMcuRow(JprogState* state, uint32_t row, uint32_t scale, SeqdecJpegProgressiveContext* ctx) {
  const uint32_t limit = scaleLimit(scale);
  if (limit == UINT32_MAX) return QVB_E_BAD_ARG;
  if (!state || !ctx || !ctx->header || !state->rows[0] || row >= ctx->mcuRows) return QVB_E_BAD_ARG;
  const uint32_t count = ctx->header->componentCount;
  for (uint32_t c = 0; c < count; ++c)
    std::memset(state->rows[c], 0, size_t(ctx->mcusPerRow) * state->blocksPerMcu[c] * 64 * sizeof(int32_t));
  // Every scan that starts within the widest band a needed scan reaches.
  uint32_t reach = 0;
  // For scale 4 the limit is 2. With bands 0-0, 1-5 and 6-63, the second is needed and takes reach
  // to 5, so the third is left out.
  for (const JprogScan* s = state->firstScan; s; s = s->next)
    if (s->header.ss <= limit && s->header.se > reach) reach = s->header.se;
  for (JprogScan* s = state->firstScan; s; s = s->next) {
    // A skipped scan's reader does not move. Going to a scale that needs more scans part-way
    // through would leave those scans rows behind, so that calls for a rewind first.
    if (s->header.ss > reach || s->finished) continue;
    decodeScanRow(state, ctx, s, row);
  }
  return QVB_OK;
}

DRESULT jprog_doIdct(JprogState* state, SeqdecJpegProgressiveContext* ctx, QvbScanline* collector, uint32_t scale,
                     uint32_t row, uint32_t y) {
  if (scaleLimit(scale) == UINT32_MAX) return QVB_E_BAD_ARG;
  if (!state || !ctx || !ctx->header || !collector || !state->rows[0]) return QVB_E_BAD_ARG;
  const uint32_t count = ctx->header->componentCount;
  const uint32_t vmax = ctx->mcuHeight / 8;
  const uint32_t step = 8 / scale;
  int32_t nat[64] __attribute__((aligned(16)));
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t H = ctx->hSampling[c], V = ctx->vSampling[c];
    const uint32_t stride = collector->planes.plane[c].stride;
    uint8_t* plane = collector->planes.plane[c].data;
    if (!plane) return QVB_E_BAD_ARG;
    const JprogComponent& comp = ctx->components[c];
    const uint8_t* q = comp.quant;
    // y counts rows of the full-height plane. With vmax = 2, a component with V = 1 starts at row
    // 8 when y is 16.
    const uint32_t rowStart = y / (vmax / V);
    for (uint32_t v = 0; v < V; ++v) {
      if (row * V + v >= state->heightBlocks[c]) break;
      uint8_t* outRow = plane + size_t(rowStart + v * step) * stride;
      for (uint32_t bx = 0; bx < state->widthBlocks[c]; ++bx) {
        const int32_t* coef = state->rows[c] + size_t(((bx / H) * V + v) * H + bx % H) * 64;
        uint8_t* out = outRow + size_t(bx) * step;
        const int32_t d = static_cast<int16_t>(sat16(coef[0]) * q[0] + kDcBias);
        if (scale == 8) {
          *out = clampByte(d >> 3);
        } else if (scale == 4) {
          // coef is in zigzag order and q in natural order, so the first vertical coefficient is
          // coef[2] but its step is q[8]. With d = 1028, h = 80 and vv = 0, the left samples are
          // 1108 >> 3 = 138 and the right ones 948 >> 3 = 118.
          const int32_t h = q[1] * sat16(coef[1]), vv = q[8] * sat16(coef[2]);
          out[0] = clampByte((d + vv + h) >> 3);
          out[1] = clampByte((d + vv - h) >> 3);
          out[stride] = clampByte((d - vv + h) >> 3);
          out[stride + 1] = clampByte((d - vv - h) >> 3);
        } else {
          std::memset(nat, 0, sizeof(nat));
          const uint32_t n = scale == 1 ? 64 : 25;
          for (uint32_t k = 1; k < n; ++k) nat[kNaturalOfZigzag[k]] = sat16(coef[k]);
          // The DC value is already multiplied by its quantiser step and biased, while the other
          // coefficients go in unscaled and rely on the tables prepared in
          // jprog_initialiseDecoder.
          nat[0] = d;
          if (scale == 1) {
            qvbjpeg_idct8x8(nat, comp.idct8x8, out, static_cast<int32_t>(stride));
          } else {
            qvbjpeg_idct4x4(nat, comp.idct4x4, out, static_cast<int32_t>(stride));
          }
        }
      }
    }
  }
  return QVB_OK;
}

void jprog_removeHuffmanDcPointer(JprogState* state, SeqdecJpegProgressiveContext* context,
                                  const JprogHuffman* decoder, uint32_t slot) {
  (void)context;
  if (!state || !decoder || slot > 3) return;
  // The owner's own pointer is kept, so releaseDecoders can still free the decoder and then clear
  // the slot itself.
  for (JprogScan* s = state->firstScan; s; s = s->next)
    if (s->dcDecoders[slot] == decoder && !(s->ownsDecoders & (1u << slot))) s->dcDecoders[slot] = nullptr;
}

void jprog_removeHuffmanAcPointer(JprogState* state, SeqdecJpegProgressiveContext* context,
                                  const JprogHuffman* decoder, uint32_t slot) {
  (void)context;
  if (!state || !decoder || slot > 3) return;
  for (JprogScan* s = state->firstScan; s; s = s->next)
    if (s->acDecoders[slot] == decoder && !(s->ownsDecoders & (16u << slot))) s->acDecoders[slot] = nullptr;
}

void jprog_cleanup(JprogState* state, SeqdecJpegProgressiveContext* context) {
  (void)context;
  if (!state) return;
  jprog_detail::freeStore(state);
  for (uint32_t c = 0; c < 4; ++c) {
    oslmem_free(state->rows[c]);
    // Null pointers keep a second cleanup from freeing the buffers twice and make
    // jprog_decodeMcuRow and jprog_doIdct refuse to run until set-up is done again.
    state->rows[c] = nullptr;
  }
}
