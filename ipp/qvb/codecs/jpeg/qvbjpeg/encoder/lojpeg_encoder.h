/* The baseline JPEG encoder: the encoder record, its configuration, the MCU
 * encoder (the output binding of the entropy coder), the input stage that
 * turns tiles and single MCUs of pixels into coded MCUs, and the resumable
 * header output.
 *
 * Order of use: create -> configure (lojpeg_setEncoderDefaultConfig, then
 * the optional setters) -> lojpeg_beginEncoding -> blocks in raster order ->
 * lojpeg_endEncoding -> lojpeg_destroyEncoder (allowed in any state). Every
 * result other than -255 ends the encoding; 1537 from the output stream may
 * be served by calling the same operation again with the same qvbcrt record
 * and the same arguments.
 *
 * The record begins with a complete qvbjpegHeader, so an encoder IS its
 * header and every header operation applies to it. The coding half
 * (preparation, data-unit coding, MCU rows, finish) lives beside this file
 * and fills the fields below; the preparation ends by choosing the input
 * functions (lojpeg_encoder_internal.h). */
#ifndef LOJPEG_ENCODER_H
#define LOJPEG_ENCODER_H

#include "qvb/base/bitstream/outputbitstream.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/qvbjpeg_huffman.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

typedef struct LojpegEncoder LojpegEncoder;
typedef struct LojpegMcuEncoder LojpegMcuEncoder;

/* Sampling ids the encoder codes (4:2:0, 4:2:2, 4:4:4, grey). */
#define LOJPEG_SAMPLING_420 0x221111u
#define LOJPEG_SAMPLING_422 0x211111u
#define LOJPEG_SAMPLING_444 0x111111u
#define LOJPEG_SAMPLING_GREY 0x110000u

/* Input colour modes. */
#define LOJPEG_INPUT_ARGB8888 0x4u
#define LOJPEG_INPUT_AYUV4444 0x40u
#define LOJPEG_INPUT_YUV422P 0x1118u
#define LOJPEG_INPUT_YUV420P 0x111fu

/* Largest MCU of the accepted samplings: 16 x 16 pixels. */
#define LOJPEG_MAX_MCU_PIXELS 256u

/* One tile of pixels handed to lojpeg_addIPLFilterBlock. 32-bit pixel modes
 * use plane 0 only; planar modes carry Y, Cb (U), Cr (V) in planes 0, 1, 2,
 * chroma at half the width (rounded up) and, for 4:2:0, half the height
 * (rounded up). Same layout as the encoder framework's tile. */
typedef struct LojpegTilePlane {
  uint32_t pitch; /* bytes between rows */
  const uint8_t* data;
} LojpegTilePlane;

typedef struct LojpegEncoderTile {
  uint32_t colorMode;
  uint32_t width;
  uint32_t height;
  LojpegTilePlane planes[3];
} LojpegEncoderTile;

/* The state cell of an MCU encoder is one word: the encoder it is bound to
 * (null until init). The operations take the cell's address. */

typedef DRESULT (*LojpegMcuInitFn)(LojpegEncoder** cell, DTStream* stream, LojpegEncoder* encoder);
typedef DRESULT (*LojpegMcuEncodeRowsFn)(LojpegEncoder** cell, const uint8_t* y, const uint8_t* cb,
                                         const uint8_t* cr, uint32_t count);
typedef DRESULT (*LojpegMcuFinishFn)(LojpegEncoder** cell, qvbcrt* context, LojpegMcuEncoder* mcuEncoder);
typedef void (*LojpegMcuDestroyFn)(LojpegEncoder** cell);

/* The MCU encoder: its state cell, then init, encode MCU rows, finish and
 * destroy, in that order. */
struct LojpegMcuEncoder {
  LojpegEncoder** state;
  LojpegMcuInitFn init;
  LojpegMcuEncodeRowsFn encodeRows;
  LojpegMcuFinishFn finish;
  LojpegMcuDestroyFn destroy;
};

/* Converts one MCU of input pixels (rows `pitch` bytes apart) into the MCU
 * buffer. */
typedef void (*LojpegMcuConverterFn)(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch,
                                     uint8_t* mcuBuffer);
/* Copies the MCU at column x of a planar tile into the three MCU buffer
 * areas (row lengths mcuWidth, mcuWidth / 2, mcuWidth / 2), mirroring past
 * the tile's right and bottom edges. */
typedef void (*LojpegPlanarExtractorFn)(const LojpegEncoderTile* tile, uint32_t x, uint32_t mcuWidth,
                                        uint32_t mcuHeight, uint8_t* yArea, uint8_t* cbArea, uint8_t* crArea);
/* What lojpeg_addIPLFilterBlock calls. */
typedef DRESULT (*LojpegAddBlockFn)(qvbcrt* context, LojpegEncoder* encoder, const LojpegEncoderTile* tile,
                                    uint32_t pictureWidth);

/* Per-component coding state (filled by the preparation). Other subsystems
 * read and change rowPitch around direct calls of the MCU-row operation. */
typedef struct LojpegComponentCoder {
  HuffmanEncoder* dcEncoder;
  HuffmanEncoder* acEncoder;
  const uint16_t* dcFast;
  const uint16_t* acFast;
  const uint16_t* quantFactors; /* 64, transposed, as qvbjpeg_fdct8x8 takes them */
  uint32_t rowPitch;            /* bytes between sample rows; 8 x H after preparation */
  int16_t dcPredictor;
  uint8_t blocksPerMcu; /* H x V */
  uint8_t reserved;
  /* The quantisation table (natural order) when it is fine enough for the
   * exact transform (qvbjpeg_fdct8x8Exact), else null. */
  const uint8_t* fineQuant;
} LojpegComponentCoder;

/* Box-downsampling record of one component (see the input stage). */
enum {
  LOJPEG_DS_ROWS = 0,       /* 8V output rows */
  LOJPEG_DS_COLUMNS = 1,    /* 8H output columns */
  LOJPEG_DS_STEP_V = 2,     /* f = MCU height / 8V */
  LOJPEG_DS_STEP_H = 3,     /* g = MCU width / 8H */
  LOJPEG_DS_ROW_REST = 4,   /* MCU width - g */
  LOJPEG_DS_SHIFT = 5,      /* log2(f x g) */
  LOJPEG_DS_NEXT_COL = 6,   /* g - f x MCU width (mod 2^16) */
  LOJPEG_DS_NEXT_ROW = 7    /* (f - 1) x MCU width */
};

struct LojpegEncoder {
  qvbjpegHeader header; /* first: the encoder's address is its header's */
  LojpegMcuEncoder* mcuEncoder; /* owned */
  HuffmanEncoder* dcEncoders[4]; /* null for an empty slot */
  HuffmanEncoder* acEncoders[4];
  uint16_t* dcFast[4]; /* 256 entries: DC differences -128..127 */
  uint16_t* acFast[4]; /* 2,048 entries: runs 0..7, values -128..127 */
  int16_t coefficients[64];
  int16_t zigzag[65];
  uint16_t mcuColumns;
  uint16_t mcuRows;
  uint8_t mcuWidth;
  uint8_t mcuHeight;
  uint32_t blocksPerMcu;
  LojpegMcuConverterFn mcuConverter;
  LojpegPlanarExtractorFn planarExtractor;
  uint32_t inputColorMode;
  LojpegAddBlockFn addBlock;
  uint16_t quantFactors[4][64];
  LojpegComponentCoder coders[4];
  uint16_t* blockOffsets; /* blocksPerMcu entries */
  uint16_t downsampling[4][8];
  output_bitstream writer;
  DTStream* stream; /* not owned */
  uint8_t* mcuBuffer;  /* mcuWidth x mcuHeight x 3 */
  uint8_t* workBuffer; /* mcuWidth x mcuHeight x 3 */
  const uint8_t* xmpBlock; /* caller's, not owned */
  uint32_t xmpSize;
  const uint8_t* auxBlock; /* caller's, not owned */
  uint32_t auxSize;
  uint32_t dataUnitsCoded; /* data units coded since the preparation */
  uint32_t begun;     /* 1 once lojpeg_beginEncoding has completed */
  uint32_t dimsTruncated; /* 1 when the last size given did not fit 16 bits */
};

/* ---- object and configuration ---- */
QV_API DRESULT lojpeg_createSwMcuEncoder(LojpegMcuEncoder** out);
QV_API void lojpeg_destroyMcuEncoder(LojpegMcuEncoder* mcuEncoder);
/* Takes ownership of mcuEncoder on success only. */
QV_API DRESULT lojpeg_createEncoder(DTStream* stream, LojpegMcuEncoder* mcuEncoder, LojpegEncoder** out);
QV_API DRESULT lojpeg_createSwEncoder(DTStream* stream, LojpegEncoder** out);
QV_API void lojpeg_destroyEncoder(LojpegEncoder* encoder);

QV_API DRESULT lojpeg_setEncoderDefaultConfig(LojpegEncoder* encoder, uint32_t width, uint32_t height,
                                              int32_t quality, uint32_t samplingId);
/* Setters keep values as given; lojpeg_beginEncoding refuses, before
 * writing anything, what it cannot code: sizes outside 1..65,535, sampling
 * ids other than the four above, input modes other than the four above (the
 * planar ones only with their own sampling), XMP or comments too long for a
 * segment (3); an Exif block that is neither "Exif..." short enough for one
 * segment nor one whole APP1 segment whose length checks out, and an
 * auxiliary block that is not a run of complete marker segments without
 * SOI, EOI, SOF or SOS (9). */
QV_API DRESULT lojpeg_setEncoderDims(LojpegEncoder* encoder, uint32_t width, uint32_t height);
QV_API DRESULT lojpeg_setEncoderColorSpacing(LojpegEncoder* encoder, uint32_t samplingId);
QV_API uint32_t lojpeg_getEncoderColorSpacing(const LojpegEncoder* encoder);
QV_API void lojpeg_setEncoderInputColorMode(LojpegEncoder* encoder, uint32_t colorMode);
QV_API void lojpeg_setExifDataBlock(LojpegEncoder* encoder, const uint8_t* block, uint32_t size);
QV_API void lojpeg_setXmpDataBlock(LojpegEncoder* encoder, const uint8_t* block, uint32_t size);
QV_API void lojpeg_setAuxDataBlock(LojpegEncoder* encoder, const uint8_t* block, uint32_t size);
/* Copies the text. 6 when memory is short, 3 for a text longer than 65,533
 * bytes or a 65,536th comment (the list is then unchanged). */
QV_API DRESULT lojpeg_addComment(LojpegEncoder* encoder, const uint8_t* text, uint32_t length);
QV_API void lojpeg_getEncoderHeader(LojpegEncoder* encoder, qvbjpegHeader** out);
QV_API uint32_t lojpeg_getEncoderMcuWidth(const LojpegEncoder* encoder);
QV_API uint32_t lojpeg_getEncoderMcuHeight(const LojpegEncoder* encoder);

/* ---- header output and pass-throughs ---- */
QV_API DRESULT lojpeg_beginEncoding(qvbcrt* context, LojpegEncoder* encoder);
QV_API DRESULT lojpeg_addIPLFilterBlock(qvbcrt* context, LojpegEncoder* encoder, const LojpegEncoderTile* tile,
                                        uint32_t pictureWidth);
QV_API DRESULT lojpeg_endEncoding(qvbcrt* context, LojpegEncoder* encoder);

/* ---- input stage ---- */
/* One whole MCU of input-colour-mode pixels (32-bit modes), rows `pitch`
 * bytes apart, in raster order of MCUs. */
QV_API DRESULT lojpeg_addMcuBlock(qvbcrt* context, LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch);
/* The same for ARGB8888 pixels whatever the input colour mode. */
QV_API DRESULT lojpeg_addMcuBlockArgb(qvbcrt* context, LojpegEncoder* encoder, const uint8_t* pixels,
                                      uint32_t pitch);
/* Start of the Y, Cb and Cr areas in the MCU buffer. */
QV_API void lojpegGetMcuPlaneOffsets(const LojpegEncoder* encoder, uint32_t* y, uint32_t* cb, uint32_t* cr);

/* Add-block operations, MCU converters and planar extractors. */
QV_API DRESULT lojpegEncodeRowStep(qvbcrt* context, LojpegEncoder* encoder, const LojpegEncoderTile* tile,
                                   uint32_t pictureWidth);
QV_API DRESULT lojpegAddPlanarTile(qvbcrt* context, LojpegEncoder* encoder, const LojpegEncoderTile* tile,
                                   uint32_t pictureWidth);
QV_API void lojpegConvertArgbMcu(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch, uint8_t* mcuBuffer);
QV_API void lojpegConvertAyuvMcu(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch, uint8_t* mcuBuffer);
QV_API void lojpegConvertAyuvMcu420(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch,
                                    uint8_t* mcuBuffer);
QV_API void lojpegConvertAyuvMcu422(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch,
                                    uint8_t* mcuBuffer);
QV_API void lojpegConvertAyuvMcu444(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch,
                                    uint8_t* mcuBuffer);
QV_API void lojpegConvertAyuvMcu400(LojpegEncoder* encoder, const uint8_t* pixels, uint32_t pitch,
                                    uint8_t* mcuBuffer);
QV_API void lojpegExtractYuv422PlanarMcu(const LojpegEncoderTile* tile, uint32_t x, uint32_t mcuWidth,
                                         uint32_t mcuHeight, uint8_t* yArea, uint8_t* cbArea, uint8_t* crArea);
QV_API void lojpegExtractYuv420PlanarMcu(const LojpegEncoderTile* tile, uint32_t x, uint32_t mcuWidth,
                                         uint32_t mcuHeight, uint8_t* yArea, uint8_t* cbArea, uint8_t* crArea);

/* ---- MCU encoder slots 0 and 3 (this half) ---- */
QV_API DRESULT lojpegEncoderOutputInit(LojpegEncoder** cell, DTStream* stream, LojpegEncoder* encoder);
QV_API void lojpegEncoderDestroyOutput(LojpegEncoder** cell);

/* ---- coding half (implemented beside this file) ---- */
QV_API DRESULT lojpeg_initEncoder(LojpegEncoder* encoder);
QV_API void lojpegEncodeDataUnit(LojpegEncoder* encoder, LojpegComponentCoder* coder, const uint8_t* samples);
QV_API DRESULT lojpegEncoderEncodeRows(LojpegEncoder** cell, const uint8_t* y, const uint8_t* cb,
                                       const uint8_t* cr, uint32_t count);
QV_API DRESULT lojpegEncoderFinish(LojpegEncoder** cell, qvbcrt* context, LojpegMcuEncoder* mcuEncoder);

QV_END_DECLS

#endif
