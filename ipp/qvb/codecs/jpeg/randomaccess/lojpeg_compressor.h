/* The index compressor of the random-access decoder: the record that turns
 * the table of data-unit lengths (two bytes per data unit, filled while a
 * picture is decoded whole) into the compressed index, and its life cycle.
 *
 * The record begins with the length table {data, size} and the write
 * position in it; the sequential decoder that fills the table touches only
 * these three fields. Groups: one for a picture of one data unit per MCU,
 * else three (the luminance data units of an MCU, Cb, Cr). */
#ifndef LOJPEG_COMPRESSOR_H
#define LOJPEG_COMPRESSOR_H

#include "qvb/base/dtbuffer.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

struct DTStream;

#define LOJPEG_INDEX_GROUPS 3
#define LOJPEG_INDEX_CAPACITY 65536u
/* Longest run of a group, in data units. */
#define LOJPEG_INDEX_LONGEST_RUN 4092u

typedef struct LojpegIndexGroup {
  uint32_t toggle;      /* starts at 1 */
  uint32_t remaining;   /* MCUs left in the current run */
  uint32_t unitsPerMcu; /* data units of the group in one MCU */
  uint32_t longestRun;  /* MCUs: LOJPEG_INDEX_LONGEST_RUN / unitsPerMcu */
} LojpegIndexGroup;

typedef struct LojpegIndexCompressor {
  uint8_t* table;    /* the data-unit lengths (not owned) */
  uint32_t size;     /* bytes of the table */
  uint32_t position; /* bytes of the table written or read so far */
  uint32_t threshold;
  uint32_t capacity;        /* of the output */
  uint8_t* output;          /* owned compressed index, made by the compression */
  struct DTStream* writer;  /* buffer stream over output during compression */
  uint32_t checkWord;
  uint32_t unitsPerMcu;     /* T */
  uint32_t mcuCount;
  uint32_t mcusCoded;
  uint32_t groupCount;      /* 1 or 3 */
  LojpegIndexGroup groups[LOJPEG_INDEX_GROUPS];
  uint32_t componentCount;
  /* One DC encoder per component (empty when its table is absent) and its
   * codes for the values -128..127: (total bits << 12) | code and extra
   * bits, 0 when 13 bits or more. */
  HuffmanEncoder encoders[4];
  uint16_t* codes[4];
} LojpegIndexCompressor;

/* Creates the compressor of a parsed header's picture over the caller's
 * length table {size, data} (not owned). -255 with *out; 6 when memory is
 * short, 15 for a data-unit layout the index cannot describe (component
 * count 2 or 4, or a data-unit count per MCU other than 1, 3, 4 and 6), 3
 * for null arguments, or an encoder's error; *out null on failure. */
QV_API DRESULT lojpegCreateIndexCompressor(const qvbjpegHeader* header, const DTBuffer* descriptor,
                                           uint32_t threshold, LojpegIndexCompressor** out);
/* Null is accepted. Frees the encoders, the code tables, the output when it
 * was not taken, and the record; the length table stays the caller's. */
QV_API void lojpegDestroyIndexCompressor(LojpegIndexCompressor* compressor);
/* 1 when the header's data-unit layout is one the compressed index can
 * describe (see lojpegCreateIndexCompressor). */
QV_API int32_t lojpegIndexLayoutSupported(const qvbjpegHeader* header);

QV_END_DECLS

#endif
