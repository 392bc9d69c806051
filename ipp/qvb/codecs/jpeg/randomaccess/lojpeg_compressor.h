/* The index compressor of the random-access decoder: the record that turns
 * the table of data-unit lengths (two bytes per data unit, little-endian,
 * filled while a picture is decoded whole) into the compressed index.
 *
 * Stream format (stored in files, so fixed): bits most significant first,
 * no byte stuffing; every number is a JPEG DC-difference code (category by
 * the group's DC Huffman table, then the extra bits). Per group, run
 * headers (run of c data units: c / 2 for even c, -(c + 1) / 2 for odd c)
 * alternate skipped runs (no entries) and coded runs (one difference to the
 * group's previous length per data unit). The first header of each group
 * is skipped; headers come when runs end, in group order, then the data
 * units of the MCUs the shortest run covers. The stream ends with 31 - p
 * zero bits (p pending) and a padded byte: 4 bytes past the last whole
 * byte of data, so a reader may look ahead.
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
/* Longest run of a group, in data units (4,091 with a threshold). */
#define LOJPEG_INDEX_LONGEST_RUN 4092u
#define LOJPEG_INDEX_LONGEST_THRESHOLD_RUN 4091u
/* Largest category the 12-code DC tables express: differences and headers
 * within -2,047..2,047. */
#define LOJPEG_INDEX_MAX_CATEGORY 11u
/* Check word halves above this disable the check. */
#define LOJPEG_INDEX_CHECK_LIMIT 255u

typedef struct LojpegIndexGroup {
  uint32_t toggle;      /* starts at 1 */
  uint32_t remaining;   /* MCUs left in the current run */
  uint32_t unitsPerMcu; /* data units of the group in one MCU */
  uint32_t longestRun;  /* MCUs: LOJPEG_INDEX_LONGEST_RUN / unitsPerMcu */
  uint32_t previous;    /* length of the group's previous data unit (0 at the start) */
} LojpegIndexGroup;

typedef struct LojpegIndexCompressor {
  uint8_t* table;    /* the data-unit lengths (not owned) */
  uint32_t size;     /* bytes of the table */
  uint32_t position; /* bytes of the table written or read so far */
  uint32_t threshold;
  /* The compressed index {capacity while writing, then the size; owned
   * data, null once handed out}. */
  DTBuffer output;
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
/* Compresses the whole length table into output (a new buffer of
 * LOJPEG_INDEX_CAPACITY bytes, grown as needed) and sets the check word
 * (lengths of data units n - 3 and n - 2; 0xFFFFFFFF, which disables the
 * check, for fewer than 3 data units). -255; 3 when the table is shorter
 * than 2 bytes per data unit; 15 for a difference (or a category) the DC
 * tables cannot code: no index; 6 or a stream code. On failure the output
 * is freed. */
QV_API DRESULT lojpegCompressIndex(LojpegIndexCompressor* compressor);
/* Codes one number with the group's DC table (category code, then the
 * extra bits) and appends it. 15 when the value needs a category above 11
 * or the table has no code for its category (nothing written). The caller
 * reserved the room. */
QV_API DRESULT lojpegPutIndexValue(LojpegIndexCompressor* compressor, struct output_bitstream* writer, int32_t value,
                                   uint32_t group);
/* Appends count (at most 32) bits, writing every complete byte to the
 * writer's window without stuffing. The caller reserved the room. */
QV_API void lojpeg_putBits(struct output_bitstream* writer, uint32_t count, uint32_t bits);
/* 1 when the header's data-unit layout is one the compressed index can
 * describe (see lojpegCreateIndexCompressor). */
QV_API int32_t lojpegIndexLayoutSupported(const qvbjpegHeader* header);

QV_END_DECLS

#endif
