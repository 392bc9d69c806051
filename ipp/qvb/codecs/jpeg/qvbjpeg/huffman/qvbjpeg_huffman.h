/* Huffman coding of JPEG entropy-coded data: the decoding tables and symbol
 * decoders, data-unit decoding and coefficient skipping, and the encoding
 * tables with the table-design tools (optimal code lengths, canonical
 * tables from code lengths).
 *
 * The decoder tables are read directly by the MCU decoders and by the
 * random-access decoder, so their layouts below are part of the interface:
 *  - fastAc[8 bits]: bits 0-7 symbol, 8-15 bits to consume, 16-31 the signed
 *    coefficient when code and magnitude fit in 8 bits (else 0); 0x9FF for
 *    prefixes of longer codes and of no code;
 *  - lookup8[8 bits]: (code length << 8) | symbol, 0x0900 when the code is
 *    longer than 8 bits or absent;
 *  - fastDc[9 bits]: (difference << 4) | bits of code and magnitude, 0 when
 *    they do not fit in 8 bits; the baseline set-up multiplies the
 *    difference by the DC quantiser in place;
 *  - skip[12 bits]: (positions << 8) | bits, 0x8000 when nothing resolves;
 *  - overflow[]: {bits, positions} of any single AC code (see below).
 * Invalid codes decode as symbol 0 (end of block, category 0); callers find
 * corrupt data by the reader's position.
 *
 * Reading: every byte load of these routines stays within reader->limit and
 * loads zeros past it. The hot routines check this once per data unit: they
 * run unchecked while at least QVBJPEG_UNIT_SLACK bytes remain behind the
 * byte index, and bounds-checked otherwise. */
#ifndef QVBJPEG_HUFFMAN_H
#define QVBJPEG_HUFFMAN_H

#include "qvb/base/bitstream/inputstream.h"
#include "qvb/base/bitstream/outputbitstream.h"
#include "qvf/base/qvbdefs.h"

/* Exported tables (declared outside the C block so that C sees them extern). */
#ifdef __cplusplus
#define QVBJPEG_HUFFMAN_TABLE QV_API
#else
#define QVBJPEG_HUFFMAN_TABLE extern __attribute__((visibility("default")))
#endif
/* Zigzag tables, 80 entries: 0-63 the standard order, then eight 63s and
 * eight 0s, so that a run overshooting position 63 stays inside the block.
 * deZigzagOrder[zigzag position] = natural position; zigzagOrder inverse. */
QVBJPEG_HUFFMAN_TABLE const uint8_t deZigzagOrder[80];
QVBJPEG_HUFFMAN_TABLE const uint8_t zigzagOrder[80];

QV_BEGIN_DECLS

/* Bytes of readable data a data unit may need past the byte index (one unit
 * reads at most 248 data bytes, twice that when every byte is stuffed). */
#define QVBJPEG_UNIT_SLACK 512u

#define HUFFMAN_DC_TABLE_SIZE 16u
#define HUFFMAN_AC_TABLE_SIZE 256u

/* One entry of the overflow table: the bits of a code and its magnitude,
 * and the zigzag positions it covers (64 end of block, 16 run of sixteen
 * zeros, run + 1 otherwise; 65 for no code). */
typedef struct HuffmanOverflowEntry {
  uint8_t bits;
  uint8_t positions;
} HuffmanOverflowEntry;

typedef struct HuffmanDecoder {
  uint32_t fastAc[256];        /* AC only */
  uint16_t skip[4096];         /* AC only; zero until huffman_createSkipTableFast */
  uint16_t lookup8[256];
  uint16_t lengthOfIndex[256]; /* code length by symbol index; longest + 1 past the symbols */
  uint16_t indexOffset[17];    /* [L] = first code of length L - codes shorter than L */
  uint16_t overflowBase;       /* AC only: (P - 1) * 256, P = 8-bit prefixes of short codes */
  uint16_t tableSize;          /* 16 (DC) or 256 (AC) */
  int16_t fastDc[512];         /* DC only */
  uint8_t symbols[256];
  uint8_t lengthBySymbol[256];
  uint8_t counts[17];          /* [0] = 0, [L] codes of length L */
  HuffmanOverflowEntry* overflow; /* AC only, owned: 65536 - overflowBase entries */
} HuffmanDecoder;

/* The data-unit decoding record: the first member of every component record
 * (SeqdecJpegComponent) and the record the random-access decoder passes. */
typedef struct QvbJpegDataUnitRecord {
  inputStream* reader;
  HuffmanDecoder* dc;
  HuffmanDecoder* ac;
} QvbJpegDataUnitRecord;

/* ---- Decoding tables ---------------------------------------------------- */

/* table = 16 code counts (lengths 1..16) followed by the symbols. -255 with
 * the decoder in *out; 6 (memory) or 16 (table refused) with *out null. */
QV_API DRESULT huffman_createDcDecoderHelper(HuffmanDecoder** out, const uint8_t* table);
QV_API DRESULT huffman_createAcDecoderHelper(HuffmanDecoder** out, const uint8_t* table);
/* Fills a zeroed decoder whose tableSize is set. 16 when the counts add up
 * to 0 or more than tableSize, break the Kraft inequality, a DC symbol is 16
 * or more, or an AC table has no code of 8 bits or fewer; 6 when the
 * overflow table cannot be allocated; else -255. */
QV_API DRESULT huffman_buildDecoderTables(HuffmanDecoder* dec, const uint8_t counts[16], const uint8_t* symbols,
                                          uint32_t n);
/* Frees the overflow table (the record is freed by its owner). Null is ok. */
QV_API void huffman_destroyDecoder(HuffmanDecoder* dec);
/* Builds the 12-bit skip table of an AC decoder; -255. */
QV_API DRESULT huffman_createSkipTableFast(HuffmanDecoder* dec);
/* 1 when the decoder only holds baseline categories (AC size <= 10, DC
 * category <= 11) and code lengths; else 0. */
QV_API int32_t huffman_ensuresValidJpegCategoryAndCodeLength(const HuffmanDecoder* dec, uint32_t isAc);

/* ---- Symbol decoding ---------------------------------------------------- */

QV_API uint8_t huffman_decodeSymbol(const HuffmanDecoder* dec, inputStream* reader);
/* For codes longer than 8 bits (after lookup8 or fastAc reported one). */
QV_API uint8_t huffman_continueFastDecodeSymbol(const HuffmanDecoder* dec, inputStream* reader);
/* The signed DC difference (not dequantised: use on tables whose fastDc has
 * not been premultiplied). */
QV_API int32_t huffman_decodeDC(const HuffmanDecoder* dec, inputStream* reader);
/* The next n bits (n <= 24) without consuming them. */
QV_API uint32_t huffman_peekBits(inputStream* reader, uint32_t n);
/* Raw bit position (data-relative) of the next unread bit. */
QV_API uint32_t qvbjpeg_huffmanUltraFastGetBitOffset(uint32_t bytePos, uint32_t accumulator, uint32_t count);

/* ---- Data units --------------------------------------------------------- */

/* Decodes AC coefficients (DC already consumed) into coef (cleared first,
 * natural order) up to zigzag position count (at most 64). Returns the
 * zigzag position reached, 64 when an end-of-block code ended the unit. */
QV_API uint32_t qvbjpeg_huffmanDecodeDataUnit32(const QvbJpegDataUnitRecord* unit, int32_t coef[64], void* unused,
                                                uint32_t count);
/* Decodes the first count zigzag positions of the data unit at the reader
 * (its DC code included; coef[0] = dcValue), then places the reader at the
 * next data unit with lojpeg_seekToNextDataUnit and returns its position. */
QV_API uint32_t qvbjpeg_huffmanDecodeDataUnit(const QvbJpegDataUnitRecord* unit, int16_t coef[64], uint32_t count,
                                              uint32_t lengthBits, int32_t dcValue);
/* Passes over the next n AC positions (fewer at an end of block). The
 * decoder needs its skip table. */
QV_API void huffman_SkipACs(const HuffmanDecoder* ac, inputStream* reader, uint32_t n);

/* ---- Encoding tables ---------------------------------------------------- */

typedef struct HuffmanEncoder {
  uint8_t* codeLength; /* [size], 0 for symbols without a code */
  uint16_t* code;      /* [size], right-aligned */
  uint32_t size;       /* 16 (DC) or 256 (AC) */
} HuffmanEncoder;

/* -255 with a new encoder in *out; 6 (memory) or 16 (a symbol >= size, more
 * than size codes, or a code space overrun) with *out null. */
QV_API DRESULT huffman_createEncoder(const uint8_t counts16[16], const uint8_t* symbols, uint32_t size,
                                     HuffmanEncoder** out);
QV_API DRESULT huffman_initEncoder(HuffmanEncoder* encoder, const uint8_t counts16[16], const uint8_t* symbols,
                                   uint32_t size);
/* Canonical codes from per-symbol lengths (0..16). -255, 6, or 16 for a
 * length above 16 or an overfull code space. */
QV_API DRESULT huffman_createEncoderFromCodeLengths(HuffmanEncoder* encoder, const uint8_t* lengths, uint32_t size);
/* Frees both arrays and clears the pointers; null is accepted. */
QV_API void huffman_destroyEncoder(HuffmanEncoder* encoder);
/* Appends the symbol's code (stuffing 0x00 after 0xFF); returns the code
 * length written, 0 for a symbol without a code (nothing written). */
QV_API uint32_t huffman_encodeSymbol(const HuffmanEncoder* encoder, output_bitstream* writer, uint32_t symbol);
/* As huffman_encodeSymbol without stuffing and without any check; the
 * caller guarantees room in the window. */
QV_API void huffman_encodeSymbolWithoutEscape(const HuffmanEncoder* encoder, output_bitstream* writer,
                                              uint32_t symbol);
/* JPEG table form of code lengths (each <= 16): counts16 and symbols (by
 * length, then by symbol value). */
QV_API void huffman_createTablesFromCodeLengths(const uint8_t* lengths, uint8_t counts16[16], uint8_t* symbols,
                                                uint32_t size);
/* Minimum-redundancy code lengths from frequencies, limited to 16 bits.
 * -255 or 6. */
QV_API DRESULT huffman_createCodeLengths(const uint32_t* frequencies, uint8_t* lengths, uint32_t n);

typedef struct HuffmanPair {
  uint32_t key;
  uint32_t value;
} HuffmanPair;
/* Quicksort of pairs by ascending key (unsigned), values carried along. */
QV_API void huffman_sortPairs(HuffmanPair* pairs, uint32_t count);

QV_END_DECLS

#endif
