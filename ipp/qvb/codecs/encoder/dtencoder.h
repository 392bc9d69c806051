/* Encoder objects: an image goes in as tiles in raster order after the
 * caller and the encoder have agreed a tile layout, so the output
 * file grows tile by tile and no whole picture is ever held.
 *
 * Order of use: create -> (negotiate) -> begin -> tiles, row band by row
 * band, left to right -> end -> destroy (allowed in any state). The only
 * encoder is the lojpeg JPEG encoder (dtlojpeg_createEncoder); its states
 * are 1 created, 2 encoding, 3 finished, 0 failed, and after a failure
 * every operation answers 8. A failed encoding leaves a partial file.
 *
 * The object head is an operation table of six slots followed by the
 * context pointer, as every object of the decoder family (the encoder
 * answers LOJPEG_ENCODER_IID of dtdecoder.h); the private data follows the
 * head in the same block. */
#ifndef QV_DTENCODER_H
#define QV_DTENCODER_H

#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvf/base/qvbdefs.h"

QV_BEGIN_DECLS

typedef struct DTEncoder DTEncoder;

/* The largest and smallest tile, the multiples inner tiles respect, and the
 * colour mode of the pixels. Tiles of the last column and the last row of
 * tiles may be narrower or lower, of any size. */
typedef struct DTTileSpec {
  int32_t maxWidth;
  int32_t maxHeight;
  int32_t minWidth;
  int32_t minHeight;
  int32_t widthMultiple;
  int32_t heightMultiple;
  int32_t colorMode;
} DTTileSpec;

/* {32768, 16, 16, 16, 16, 16, 0x40}. */
QV_API_DATA const DTTileSpec gDefaultTileSpec;

/* The tile handed to encodeTile: colour mode, width, height, then three
 * (row stride in bytes, pixels) pairs; 0x4 and 0x40 use the first pair,
 * planar modes the pairs for Y, U and V. The JPEG encoder's own tile. */
typedef LojpegEncoderTile DTEncoderTile;

typedef struct DTEncoderInterface {
  void (*destroy)(DTEncoder* encoder); /* required: releases the private data's holdings */
  DRESULT (*negotiateTileSpec)(DTEncoder* encoder, int32_t imageWidth, int32_t imageHeight, DTTileSpec* tileSpec);
  DRESULT (*beginEncoding)(DTEncoder* encoder, int32_t width, int32_t height, DTTileSpec* tileSpec); /* required */
  DRESULT (*encodeTile)(DTEncoder* encoder, const DTEncoderTile* tile);                               /* required */
  DRESULT (*endEncoding)(DTEncoder* encoder);                                                         /* required */
  DRESULT (*interfaceContext)(DTEncoder* encoder, const char* interfaceId, void** out);
} DTEncoderInterface;

struct DTEncoder {
  DTEncoderInterface ops;
  void* context; /* the private data, right after the head */
};

/* What a session keeps and createLojpegEncoder applies. The three blocks
 * are not copied: they must outlive the encoding. */
typedef struct DTEncoderSettings {
  int32_t quality;
  uint32_t exifSize;
  const uint8_t* exif;
  uint32_t xmpSize;
  const uint8_t* xmp;
  uint32_t auxSize;
  const uint8_t* aux;
  uint32_t colorSpacing; /* sampling id such as 0x221111 */
} DTEncoderSettings;

/* ---- object layer ---- */
/* 19 for a null table or an empty destroy, beginEncoding, encodeTile or
 * endEncoding; 3 for a null out-parameter; 6 when memory runs out. The
 * private data is zero-filled. */
QV_API DRESULT dtencoder_create(const DTEncoderInterface* table, uint32_t privateSize, DTEncoder** encoderOut);
/* The bytes of one object: the head plus the private size. */
QV_API uint32_t dtencoder_sizeOf(const DTEncoderInterface* table, uint32_t privateSize);
QV_API void dtencoder_destroy(DTEncoder* encoder);
QV_API DRESULT dtencoder_negotiateTileSpec(DTEncoder* encoder, int32_t imageWidth, int32_t imageHeight,
                                           DTTileSpec* tileSpec);
QV_API DRESULT dtencoder_beginEncoding(DTEncoder* encoder, int32_t width, int32_t height, DTTileSpec* tileSpec);
QV_API DRESULT dtencoder_encodeTile(DTEncoder* encoder, const DTEncoderTile* tile);
QV_API DRESULT dtencoder_endEncoding(DTEncoder* encoder);
QV_API DRESULT dtencoder_interfaceContext(DTEncoder* encoder, const char* interfaceId, void** out);
/* The context (dtdecoder_context: the same place after six slots). */
QV_API void* dtencoder_context(const DTEncoder* encoder);
/* 1 when a tile of w x h in `colorMode` may stand at (x, y) of an image of
 * imageWidth x imageHeight under the tile layout, else 0. */
QV_API int32_t dtencoder_isValidTileSpec(const DTTileSpec* tileSpec, int32_t x, int32_t y, int32_t width,
                                         int32_t height, int32_t colorMode, int32_t imageWidth,
                                         int32_t imageHeight);
/* Cuts a whole image (0x4, 0x40, 0x1118 or 0x111f) into tiles and encodes
 * it: -255, 3 for an image that is invalid, shorter than its mode needs or
 * in a mode the encoder does not take, else the encoder's error. */
QV_API DRESULT dtencoder_encodeImage(DTEncoder* encoder, const DTImage* image);

/* ---- the lojpeg JPEG encoder ---- */
QV_API_DATA const DTEncoderInterface lojpegEncoderInterface;
/* 3 for a null stream or out-parameter; on failure the out-parameter is
 * null. Configured for quality 90, 4:2:0, AYUV input. The stream is not
 * owned. */
QV_API DRESULT dtlojpeg_createEncoder(DTStream* stream, DTEncoder** encoderOut);

QV_API void dtlojpegenc_destroy(DTEncoder* encoder);
QV_API DRESULT dtlojpegenc_negotiateTileSpec(DTEncoder* encoder, int32_t imageWidth, int32_t imageHeight,
                                             DTTileSpec* tileSpec);
QV_API DRESULT dtlojpegenc_beginEncoding(DTEncoder* encoder, int32_t width, int32_t height, DTTileSpec* tileSpec);
QV_API DRESULT dtlojpegenc_encodeTile(DTEncoder* encoder, const DTEncoderTile* tile);
QV_API DRESULT dtlojpegenc_endEncoding(DTEncoder* encoder);
QV_API DRESULT dtlojpegenc_interfaceContext(DTEncoder* encoder, const char* interfaceId, void** out);

QV_END_DECLS

#ifdef __cplusplus
/* Library-internal creation helpers (not exported). */
namespace qv::encoder {
/* dtlojpeg_createEncoder whatever the format. */
DRESULT createEncoderFromFormat(DTStream* stream, int32_t format, DTEncoder** encoderOut);
/* The lojpeg encoder with the settings' quality, colour spacing and Exif,
 * XMP and auxiliary blocks; on failure the out-parameter is left as it
 * was. */
DRESULT createLojpegEncoder(DTStream* stream, const DTEncoderSettings* settings, DTEncoder** encoderOut);
}  // namespace qv::encoder
#endif

#endif
