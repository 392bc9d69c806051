// The lojpeg encoder object: the JPEG encoder of the codec behind the
// encoder object's six slots, with its state machine (1 created,
// 2 encoding, 3 finished, 0 failed), the tile layout it negotiates
// from its colour spacing, and the two creation helpers the session layer
// uses.
//
// What needs care: the position of the next tile is checked in 64 bits
// against both edges (a band past the bottom would feed rows beyond the
// picture into the coder); after any failure every slot answers 8; a 1537
// from the output stream is not a failure: the same call may be made again
// and resumes where the coder stopped, with the position unchanged.
#include <cstdint>

#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvf/base/qvberror.h"

namespace {

enum : uint32_t { kFailed = 0, kCreated = 1, kEncoding = 2, kFinished = 3 };

struct LojpegEncoderPrivate {
  uint32_t state;
  DTStream* stream;      // not owned
  LojpegEncoder* jpeg;   // owned until a successful end
  qvbcrt* registry;      // owned
  int32_t x, y;          // position of the next tile
  int32_t width, height; // set by beginEncoding
  DTTileSpec spec;       // in force
};

LojpegEncoderPrivate* priv(DTEncoder* e) { return static_cast<LojpegEncoderPrivate*>(dtencoder_context(e)); }

// MCU height of a sampling id; 0 for one the coder does not take.
int32_t mcuHeightOf(uint32_t spacing) {
  switch (spacing) {
    case LOJPEG_SAMPLING_444:
    case LOJPEG_SAMPLING_422:
    case LOJPEG_SAMPLING_GREY:
      return 8;
    case LOJPEG_SAMPLING_420:
      return 16;
    default:
      return 0;
  }
}

// A result of the coder: -255 passes, 1537 may be served by calling again,
// anything else fails the encoder.
DRESULT settle(LojpegEncoderPrivate* p, DRESULT r) {
  if (r != QVB_OK && r != QVB_E_STREAM_MORE_DATA) p->state = kFailed;
  return r;
}

}  // namespace

const DTEncoderInterface lojpegEncoderInterface = {
    dtlojpegenc_destroy,     dtlojpegenc_negotiateTileSpec, dtlojpegenc_beginEncoding,
    dtlojpegenc_encodeTile, dtlojpegenc_endEncoding,       dtlojpegenc_interfaceContext,
};

void dtlojpegenc_destroy(DTEncoder* encoder) {
  LojpegEncoderPrivate* p = priv(encoder);
  if (!p) return;
  qvbcrt_destroy(p->registry);
  lojpeg_destroyEncoder(p->jpeg);
  p->registry = nullptr;
  p->jpeg = nullptr;
  p->stream = nullptr;
}

DRESULT dtlojpegenc_negotiateTileSpec(DTEncoder* encoder, int32_t, int32_t, DTTileSpec* tileSpec) {
  LojpegEncoderPrivate* p = priv(encoder);
  if (!p || !tileSpec) return QVB_E_BAD_ARG;
  if (p->state != kCreated) return QVB_E_WRONG_STATE;
  const uint32_t spacing = lojpeg_getEncoderColorSpacing(p->jpeg);
  const int32_t h = mcuHeightOf(spacing);
  if (h == 0) return QVB_E_NOT_SUPPORTED;
  DTTileSpec s = gDefaultTileSpec;
  s.maxHeight = s.minHeight = s.heightMultiple = h;
  const int32_t asked = tileSpec->colorMode;
  s.colorMode = 0x40;
  if (asked == 0x4) s.colorMode = 0x4;
  if (asked == 0x1118 && spacing == LOJPEG_SAMPLING_422) s.colorMode = 0x1118;
  if (asked == 0x111f && spacing == LOJPEG_SAMPLING_420) s.colorMode = 0x111f;
  p->spec = s;
  *tileSpec = s;
  return QVB_OK;
}

DRESULT dtlojpegenc_beginEncoding(DTEncoder* encoder, int32_t width, int32_t height, DTTileSpec* tileSpec) {
  LojpegEncoderPrivate* p = priv(encoder);
  if (!p || !tileSpec) return QVB_E_BAD_ARG;
  if (p->state != kCreated) return QVB_E_WRONG_STATE;
  // The bands follow the coder's MCU height even when the spacing changed
  // after negotiation (or was never negotiated).
  const int32_t h = mcuHeightOf(lojpeg_getEncoderColorSpacing(p->jpeg));
  if (h != 0) p->spec.maxHeight = p->spec.minHeight = p->spec.heightMultiple = h;
  DRESULT r = lojpeg_setEncoderDims(p->jpeg, uint32_t(width), uint32_t(height));
  if (r != QVB_OK) return settle(p, r);
  lojpeg_setEncoderInputColorMode(p->jpeg, uint32_t(p->spec.colorMode));
  r = settle(p, lojpeg_beginEncoding(p->registry, p->jpeg));
  if (r != QVB_OK) return r;
  p->width = width;
  p->height = height;
  p->x = p->y = 0;
  p->state = kEncoding;
  *tileSpec = p->spec;
  return QVB_OK;
}

DRESULT dtlojpegenc_encodeTile(DTEncoder* encoder, const DTEncoderTile* tile) {
  LojpegEncoderPrivate* p = priv(encoder);
  if (!p || !tile) return QVB_E_BAD_ARG;
  if (p->state != kEncoding) return QVB_E_WRONG_STATE;
  if (tile->width > uint32_t(INT32_MAX) || tile->height > uint32_t(INT32_MAX)) return QVB_E_BAD_ARG;
  const int32_t w = int32_t(tile->width), h = int32_t(tile->height);
  if (!dtencoder_isValidTileSpec(&p->spec, p->x, p->y, w, h, int32_t(tile->colorMode), p->width, p->height))
    return QVB_E_BAD_ARG;
  if (int64_t(p->x) + w > p->width || int64_t(p->y) + h > p->height) {
    p->state = kFailed;
    return QVB_E_NOT_READY;
  }
  const DRESULT r = settle(p, lojpeg_addIPLFilterBlock(p->registry, p->jpeg, tile, uint32_t(p->width)));
  if (r != QVB_OK) return r;
  p->x += w;
  if (p->x >= p->width) {
    p->x = 0;
    p->y += h;
  }
  return QVB_OK;
}

DRESULT dtlojpegenc_endEncoding(DTEncoder* encoder) {
  LojpegEncoderPrivate* p = priv(encoder);
  if (!p) return QVB_E_BAD_ARG;
  if (p->state != kEncoding) return QVB_E_WRONG_STATE;
  const DRESULT r = settle(p, lojpeg_endEncoding(p->registry, p->jpeg));
  if (r != QVB_OK) return r;
  lojpeg_destroyEncoder(p->jpeg);
  p->jpeg = nullptr;
  p->state = kFinished;
  return QVB_OK;
}

DRESULT dtlojpegenc_interfaceContext(DTEncoder* encoder, const char* interfaceId, void** out) {
  LojpegEncoderPrivate* p = priv(encoder);
  if (!p || !out) return QVB_E_BAD_ARG;
  // After a failure, and once the coder is gone with a finished encoding,
  // there is no handle to give.
  if (p->state == kFailed || !p->jpeg) return QVB_E_WRONG_STATE;
  if (dtinterfaceid_equals(interfaceId, LOJPEG_ENCODER_IID)) {
    *out = p->jpeg;
    return QVB_OK;
  }
  *out = nullptr;
  return QVB_E_BAD_ARG;
}

DRESULT dtlojpeg_createEncoder(DTStream* stream, DTEncoder** encoderOut) {
  if (!stream || !encoderOut) return QVB_E_BAD_ARG;
  *encoderOut = nullptr;
  DTEncoder* e = nullptr;
  DRESULT r = dtencoder_create(&lojpegEncoderInterface, sizeof(LojpegEncoderPrivate), &e);
  if (r != QVB_OK) return r;
  // The private data arrives zero-filled, so the destroy below frees only
  // what was made.
  LojpegEncoderPrivate* p = priv(e);
  p->state = kCreated;
  p->stream = stream;
  p->spec = gDefaultTileSpec;
  r = qvbcrt_create(&p->registry);
  if (r == QVB_OK) r = lojpeg_createSwEncoder(stream, &p->jpeg);
  if (r == QVB_OK) r = lojpeg_setEncoderDefaultConfig(p->jpeg, 1, 1, 90, LOJPEG_SAMPLING_420);
  if (r != QVB_OK) {
    dtencoder_destroy(e);
    return r;
  }
  *encoderOut = e;
  return QVB_OK;
}

namespace qv::encoder {

DRESULT createEncoderFromFormat(DTStream* stream, int32_t, DTEncoder** encoderOut) {
  return dtlojpeg_createEncoder(stream, encoderOut);
}

DRESULT createLojpegEncoder(DTStream* stream, const DTEncoderSettings* settings, DTEncoder** encoderOut) {
  if (!settings || !encoderOut) return QVB_E_BAD_ARG;
  DTEncoder* e = nullptr;
  DRESULT r = dtlojpeg_createEncoder(stream, &e);
  if (r != QVB_OK) return r;
  void* handle = nullptr;
  r = dtencoder_interfaceContext(e, LOJPEG_ENCODER_IID, &handle);
  auto* jpeg = static_cast<LojpegEncoder*>(handle);
  qvbjpegHeader* header = nullptr;
  if (r == QVB_OK) {
    lojpeg_getEncoderHeader(jpeg, &header);
    r = qvbjpeg_setEncoderQuality(header, settings->quality);
  }
  if (r == QVB_OK) r = lojpeg_setEncoderColorSpacing(jpeg, settings->colorSpacing);
  if (r != QVB_OK) {
    dtencoder_destroy(e);
    return r;
  }
  lojpeg_setExifDataBlock(jpeg, settings->exif, settings->exifSize);
  lojpeg_setXmpDataBlock(jpeg, settings->xmp, settings->xmpSize);
  lojpeg_setAuxDataBlock(jpeg, settings->aux, settings->auxSize);
  *encoderOut = e;
  return QVB_OK;
}

}  // namespace qv::encoder
