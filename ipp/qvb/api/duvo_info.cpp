/* Images and buffers, pixel sizes, the image information of a session's
 * source, the GIF frame selection and the versions.
 *
 * What is hard: the information record keeps the JPEG properties as the
 * decoder handed them (with owned buffers inside) and must give every one
 * of them back exactly once; the field table maps the record's 22 words to
 * field numbers in a fixed, irregular order. Sizes are computed in 64 bits. */
#include "qvb/api/duvo_info.h"

#include <cstring>

#include "qvb/api/duvo_session_internal.h"
#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvb/codecs/gif/dtgif.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

// The record owns what its pointers lead to: the palette and the buffers inside the JPEG
// properties. It starts zero-filled and is filled step by step, so at any point a null palette and
// zeroed JPEG properties mean that part was never obtained.
struct DTImageInfo {
  int32_t format;
  int32_t width;
  int32_t height;
  int32_t colorMode;
  int32_t alpha;
  int32_t bitsPerPixel;
  int32_t interlaced;
  DTBuffer* palette;
  // Set only once the JPEG properties were fetched successfully; fields 5, 9 to 11 and 15 to 30
  // count as absent while it is 0.
  int32_t hasJpeg;
  DTJpegImageProperties jpeg;
  uint32_t gifFrames;
  uint32_t gifTotalTime;
};

namespace {

constexpr char kVersion[] = "2.4";
constexpr char kProductIdentifier[] = "2.4.0.0";

// Modes for which duvo_pixelByteSize answers 0 instead of dividing the bit size by 8.
bool isQuarterByteMode(int32_t mode) {
  return mode == 0x111A || mode == 0x111B || mode == 0x111C || mode == 0x111F;
}

// Fields that exist only when jpsFlag is set. Field 15, the flag itself, lies outside the range,
// so it can be read for any source with JPEG properties.
bool stereoField(int32_t field) { return field >= 16 && field <= 29; }

// The value of a field, read from the record.
intptr_t fieldValue(const DTImageInfo* i, int32_t field) {
  const DTJpegImageProperties& j = i->jpeg;
  switch (field) {
    case 1: return i->format;
    case 2: return i->width;
    case 3: return i->height;
    case 4: return i->colorMode;
    case 5: return intptr_t(j.samplingId);
    case 6: return i->alpha;
    case 7: return i->bitsPerPixel;
    case 8: return reinterpret_cast<intptr_t>(i->palette);
    case 9: return reinterpret_cast<intptr_t>(j.huffmanBuffers);
    case 10: return reinterpret_cast<intptr_t>(j.quantBuffers);
    case 11: return intptr_t(j.progressive);
    case 12: return i->interlaced;
    case 13: return intptr_t(i->gifFrames);
    case 14: return intptr_t(i->gifTotalTime);
    case 15: return intptr_t(j.jpsFlag);
    case 16: return intptr_t(j.stereo);
    case 17: return intptr_t(j.anaglyph);
    case 18: return intptr_t(j.anaglyphLeftFirst);
    case 19: return intptr_t(j.interleaved);
    case 20: return j.rightEye[0];
    case 21: return j.rightEye[1];
    // Fields 22 and 23 take elements 3 and 2, in that order, and 26 and 27 do the same for the
    // left eye. Putting the indices in sequence would silently change what callers get for these
    // numbers.
    case 22: return j.rightEye[3];
    case 23: return j.rightEye[2];
    case 24: return j.leftEye[0];
    case 25: return j.leftEye[1];
    case 26: return j.leftEye[3];
    case 27: return j.leftEye[2];
    case 28: return intptr_t(j.halfHeight);
    case 29: return intptr_t(j.halfWidth);
    case 30: return intptr_t(j.mpf);
    default: return 0;
  }
}

// The switch settles the fields that depend on the format or on a filled value; the rest drop out
// of it to the JPEG checks. Field 20 of a JPEG source with jpsFlag 0 passes the hasJpeg test, is a
// stereo field, and so is absent.
bool fieldPresent(const DTImageInfo* i, int32_t field) {
  switch (field) {
    case 1: case 2: case 3: return true;
    // Zero doubles as "unknown" here and for bits per pixel, so such a value is reported as absent
    // rather than as 0.
    case 4: return i->colorMode != 0;
    case 6:
      return i->format == DTIMAGEFORMAT_RAW || i->format == DTIMAGEFORMAT_PNG || i->format == DTIMAGEFORMAT_GIF ||
             i->format == DTIMAGEFORMAT_TIFF;
    case 7: return i->bitsPerPixel != 0;
    case 8: return i->palette != nullptr;
    case 12: return i->format == DTIMAGEFORMAT_PNG;
    case 13: case 14: return i->format == DTIMAGEFORMAT_GIF;
    default: break;
  }
  if (!i->hasJpeg) return false;
  if (stereoField(field)) return i->jpeg.jpsFlag != 0;
  return true;  // 5, 9, 10, 11, 15, 30
}

// Stops at the first error and leaves the record partly filled; the caller then destroys it, which
// releases whatever was already stored.
DRESULT fillFromProperties(DTImageInfo* info, const DTImageProperty* p) {
  DTStandardProperties standard{};
  DRESULT r = dtimageproperty_getStandardProperties(p, &standard);
  if (r != QVB_OK) return r;
  info->format = int32_t(standard.format);
  info->colorMode = int32_t(standard.colorMode);
  info->bitsPerPixel = int32_t(standard.bitsPerPixel);
  info->alpha = int32_t(standard.alpha);
  info->interlaced = int32_t(standard.interlaced);
  if (dtimageproperty_hasPalette(p)) {
    r = dtimageproperty_getPalette(p, &info->palette);
    if (r != QVB_OK) return r;
  }
  if (dtimageproperty_isAnimated(p)) {
    // Total time comes before the frame count in this call, the reverse of their order in the
    // record. Both are uint32_t, so a swap would compile unnoticed.
    r = dtimageproperty_getAnimationProperties(p, &info->gifTotalTime, &info->gifFrames);
    if (r != QVB_OK) return r;
  }
  if (dtimageproperty_hasJpegProperties(p)) {
    r = dtimageproperty_getJpegProperties(p, &info->jpeg);
    if (r != QVB_OK) return r;
    info->hasJpeg = 1;
  }
  return QVB_OK;
}

}  // namespace

using namespace qv::api;

extern "C" {

DRESULT duvo_createImage(DTBuffer* buffer, int32_t width, int32_t height, uint32_t stride, int32_t mode,
                         DTImage** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  return util_createImage(buffer, width, height, stride, mode, out);
}

void duvo_destroyImage(DTImage* image) { util_destroyImage(image); }

uint32_t duvo_pixelBitSize(int32_t mode) { return util_getPixelBitSize(mode); }

// The division rounds down, so a bit size that is not a multiple of 8 loses its remainder.
uint32_t duvo_pixelByteSize(int32_t mode) { return isQuarterByteMode(mode) ? 0 : util_getPixelBitSize(mode) / 8; }

DRESULT duvo_calculateRawSize(int32_t width, int32_t height, uint32_t stride, int32_t mode, uint32_t* out) {
  if (!out || !util_isValidImageDims(width, height) || !util_isValidColorMode(mode)) return QVB_E_BAD_ARG;
  if (stride == 0) {
    // Stride 0 asks for the mode's own minimum; a result of 0 is treated as a refusal, not as a
    // size.
    const uint32_t size = util_calcMinimumByteSize(DTSize{width, height}, mode);
    if (size == 0) return QVB_E_BAD_ARG;
    *out = size;
    return QVB_OK;
  }
  // Row bits are rounded up to whole bytes: 3 pixels of 12 bits are 36 bits, and (36 + 7) / 8
  // gives 5 bytes, so a stride of 4 is refused.
  const uint64_t row = (uint64_t(width) * util_getPixelBitSize(mode) + 7) / 8;
  const uint64_t size = uint64_t(stride) * uint64_t(height);
  if (stride < row || size > UINT32_MAX) return QVB_E_BAD_ARG;
  *out = uint32_t(size);
  return QVB_OK;
}

DRESULT duvo_createBuffer(uint32_t size, DTBuffer** out) {
  if (!out) return QVB_E_BAD_ARG;
  return util_createBuffer(size, out);
}

DRESULT duvo_createBufferCopy(const DTBuffer* source, DTBuffer** out) {
  if (!source || !out) return QVB_E_BAD_ARG;
  return util_createBufferCopy(source, out);
}

void duvo_destroyBuffer(DTBuffer* buffer) { util_destroyBuffer(buffer); }

DRESULT duvo_getBufferSize(const DTBuffer* buffer, uint32_t* out) {
  if (!buffer || !out) return QVB_E_BAD_ARG;
  *out = buffer->size;
  return QVB_OK;
}

// Hands out the buffer's own pointer, not a copy, so it must not be used after the buffer is
// destroyed.
DRESULT duvo_getBufferData(const DTBuffer* buffer, uint8_t** out) {
  if (!buffer || !out) return QVB_E_BAD_ARG;
  *out = buffer->data;
  return QVB_OK;
}

DRESULT duvo_getSourceImageInfo(DTSession* s, DTImageInfo** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!s) return QVB_E_BAD_ARG;
  if (!s->sourceConfig || !s->source) return QVB_E_NOT_READY;
  auto* info = static_cast<DTImageInfo*>(oslmem_alloc(sizeof(DTImageInfo)));
  if (!info) return QVB_E_NO_MEMORY;
  // The failure path below destroys the record whatever was filled, so the palette pointer and
  // JPEG properties must be zero before the first step that can fail.
  std::memset(static_cast<void*>(info), 0, sizeof *info);
  // Stays in place when the source offers no property interface; fillFromProperties overwrites it
  // otherwise.
  info->format = DTIMAGEFORMAT_NO_PROPERTIES;
  DTSize size{};
  DRESULT r = duvo_getSourceImageSize(s, &size);
  if (r == QVB_OK) {
    info->width = size.width;
    info->height = size.height;
    void* iface = nullptr;
    // A source without this interface is no error: the record then carries just the size and the
    // no-properties format.
    if (dtsessionsource_interfaceContext(s->source, DTIMAGEPROPERTY_IID, &iface) == QVB_OK && iface)
      r = fillFromProperties(info, static_cast<const DTImageProperty*>(iface));
  }
  if (r != QVB_OK) {
    duvo_destroyImageInfo(info);
    return r;
  }
  *out = info;
  return QVB_OK;
}

DRESULT duvo_imageInfoHasField(const DTImageInfo* info, int32_t field, int32_t* present) {
  if (!info || !present) return QVB_E_BAD_ARG;
  // A number out of range is an error and leaves *present untouched, while a known but absent
  // field succeeds with 0.
  if (field < DUVO_INFO_FIELD_FIRST || field > DUVO_INFO_FIELD_LAST) return QVB_E_NOT_READY;
  *present = fieldPresent(info, field) ? 1 : 0;
  return QVB_OK;
}

// Checks presence first, so a 0 delivered with success is a real value; asking for field 12 of a
// GIF gives QVB_E_NOT_FOUND and leaves *value alone.
DRESULT duvo_getImageInfoField(const DTImageInfo* info, int32_t field, intptr_t* value) {
  if (!info || !value) return QVB_E_BAD_ARG;
  int32_t present = 0;
  const DRESULT r = duvo_imageInfoHasField(info, field, &present);
  if (r != QVB_OK) return r;
  if (!present) return QVB_E_NOT_FOUND;
  *value = fieldValue(info, field);
  return QVB_OK;
}

void duvo_destroyImageInfo(DTImageInfo* info) {
  if (!info) return;
  // Runs even when hasJpeg is 0, relying on the zero fill. The record itself goes last, since both
  // calls before it read from it.
  dtjpegimageproperties_deinit(&info->jpeg);
  util_destroyBuffer(info->palette);
  oslmem_free(info);
}

DRESULT duvo_setGifFrame(DTSession* s, uint32_t frame, uint32_t* delay) {
  if (!s || !s->source) return QVB_E_BAD_ARG;
  // The frame is not switched under a running render.
  if (_sessionBusy(s)) return QVB_E_WRONG_STATE;
  void* gif = nullptr;
  DRESULT r = dtsessionsource_interfaceContext(s->source, GIF_DECODER_IID, &gif);
  if (r != QVB_OK) return r;
  // A query can succeed and still yield no decoder, which is answered as unsupported.
  if (!gif) return QVB_E_NOT_SUPPORTED;
  r = dtgif_setFrame(static_cast<DTGifDecoder*>(gif), frame, delay);
  if (r != QVB_OK) return r;
  // Reached only after the frame was really set, so a refused frame does not mark the session
  // changed.
  _sessionIncreaseEffectCounter(s);
  _onSessionChanged(s);
  return QVB_OK;
}

// Both texts are static constants; the caller must not free them.
const char* duvo_getVersion(void) { return kVersion; }
const char* duvo_uthGetProductIdentifier(void) { return kProductIdentifier; }

}  // extern "C"
