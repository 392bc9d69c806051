// The encoder object layer: creation with a checked operation table, the
// checking wrappers every caller goes through, the tile-layout rule
// and the cutting of a whole image into tiles.
//
// What needs care: tile arithmetic is done in 64 bits (an x near the
// largest int plus a width must not wrap into a valid position), and a
// whole image's buffer is checked against its mode and size before any
// plane pointer is formed from it.
#include "qvb/codecs/encoder/dtencoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

// In field order this is a band up to 32768 wide and 16 high, with minimums and multiples of 16.
// dtlojpegenc_negotiateTileSpec starts from a copy and replaces the three height fields with the
// coder's MCU height, 8 or 16.
const DTTileSpec gDefaultTileSpec = {32768, 16, 16, 16, 16, 16, 0x40};

static_assert(offsetof(DTEncoder, context) == DT_SIXSLOT_CONTEXT_OFFSET,
              "an encoder's context stands where the decoder family's accessor reads it");

namespace {

// The private data starts on a boundary any field type can use.
constexpr std::size_t kHeadSize =
    (sizeof(DTEncoder) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// The other two slots, negotiateTileSpec and interfaceContext, are optional; their wrappers test
// them on each call and answer QVB_E_NOT_IMPLEMENTED when empty.
bool hasRequiredSlots(const DTEncoderInterface* t) {
  return t->destroy && t->beginEncoding && t->encodeTile && t->endEncoding;
}

bool usable(const DTEncoder* e) { return e && hasRequiredSlots(&e->ops); }

constexpr int32_t kModeArgb = 0x4;
constexpr int32_t kModeAyuv = 0x40;
constexpr int32_t kModeYuv422p = 0x1118;
constexpr int32_t kModeYuv420p = 0x111f;

// Sets the JPEG encoder's sampling for a planar image, which fixes the
// chroma layout the tiles carry.
DRESULT presetPlanarSpacing(DTEncoder* encoder, uint32_t spacing) {
  void* handle = nullptr;
  DRESULT r = dtencoder_interfaceContext(encoder, LOJPEG_ENCODER_IID, &handle);
  if (r != QVB_OK) return r;
  return lojpeg_setEncoderColorSpacing(static_cast<LojpegEncoder*>(handle), spacing);
}

}  // namespace

// The sum is taken in 32 bits, so dtencoder_create tests the same sum in 64 bits before calling
// this.
uint32_t dtencoder_sizeOf(const DTEncoderInterface*, uint32_t privateSize) {
  return uint32_t(kHeadSize) + privateSize;
}

DRESULT dtencoder_create(const DTEncoderInterface* table, uint32_t privateSize, DTEncoder** encoderOut) {
  if (!table || !hasRequiredSlots(table)) return QVB_E_BAD_OPS;
  if (!encoderOut) return QVB_E_BAD_ARG;
  *encoderOut = nullptr;
  if (uint64_t(kHeadSize) + privateSize > UINT32_MAX) return QVB_E_NO_MEMORY;
  void* mem = nullptr;
  // The block must arrive zeroed: dtlojpeg_createEncoder destroys a half-built object and relies
  // on unset private pointers being null.
  if (oslmem_allocReset(dtencoder_sizeOf(table, privateSize), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* e = static_cast<DTEncoder*>(mem);
  // The table is copied, so the caller's own need not outlive the object.
  e->ops = *table;
  e->context = static_cast<uint8_t*>(mem) + kHeadSize;
  *encoderOut = e;
  return QVB_OK;
}

void dtencoder_destroy(DTEncoder* encoder) {
  if (!encoder) return;
  // The slot runs before the free because the private data lies in the same block; it releases
  // what that data holds, never the block itself.
  if (encoder->ops.destroy) encoder->ops.destroy(encoder);
  oslmem_free(encoder);
}

DRESULT dtencoder_negotiateTileSpec(DTEncoder* encoder, int32_t imageWidth, int32_t imageHeight,
                                    DTTileSpec* tileSpec) {
  if (!encoder || !tileSpec) return QVB_E_BAD_ARG;
  if (!encoder->ops.negotiateTileSpec) return QVB_E_NOT_IMPLEMENTED;
  return encoder->ops.negotiateTileSpec(encoder, imageWidth, imageHeight, tileSpec);
}

DRESULT dtencoder_beginEncoding(DTEncoder* encoder, int32_t width, int32_t height, DTTileSpec* tileSpec) {
  if (!usable(encoder) || width < 1 || height < 1 || !tileSpec) return QVB_E_BAD_ARG;
  return encoder->ops.beginEncoding(encoder, width, height, tileSpec);
}

DRESULT dtencoder_encodeTile(DTEncoder* encoder, const DTEncoderTile* tile) {
  if (!usable(encoder) || !tile) return QVB_E_BAD_ARG;
  // Only pointers are checked here; the tile's size, mode and position are left to the encoder's
  // slot.
  return encoder->ops.encodeTile(encoder, tile);
}

DRESULT dtencoder_endEncoding(DTEncoder* encoder) {
  if (!usable(encoder)) return QVB_E_BAD_ARG;
  return encoder->ops.endEncoding(encoder);
}

DRESULT dtencoder_interfaceContext(DTEncoder* encoder, const char* interfaceId, void** out) {
  if (!encoder || !out) return QVB_E_BAD_ARG;
  if (!encoder->ops.interfaceContext) return QVB_E_NOT_IMPLEMENTED;
  return encoder->ops.interfaceContext(encoder, interfaceId, out);
}

void* dtencoder_context(const DTEncoder* encoder) { return dtdecoder_context(encoder); }

int32_t dtencoder_isValidTileSpec(const DTTileSpec* spec, int32_t x, int32_t y, int32_t w, int32_t h,
                                  int32_t colorMode, int32_t imageWidth, int32_t imageHeight) {
  if (!spec || spec->colorMode != colorMode) return 0;
  // A multiple below 1 would divide by zero below.
  if (spec->widthMultiple < 1 || spec->heightMultiple < 1) return 0;
  if (x < 0 || x >= imageWidth || y < 0 || y >= imageHeight) return 0;
  if (w < 1 || w > spec->maxWidth || h < 1 || h > spec->maxHeight) return 0;
  // Minimum and multiple bind only tiles that stop short of the edge. With a multiple of 16 and an
  // image 100 wide, a width of 64 at x 0 passes and 40 fails (remainder 8), while 36 at x 64
  // reaches 100 and passes. A tile running past the edge is not refused here;
  // dtlojpegenc_encodeTile tests that itself.
  if (int64_t(x) + w < imageWidth && (w < spec->minWidth || w % spec->widthMultiple != 0)) return 0;
  if (int64_t(y) + h < imageHeight && (h < spec->minHeight || h % spec->heightMultiple != 0)) return 0;
  return 1;
}

DRESULT dtencoder_encodeImage(DTEncoder* encoder, const DTImage* image) {
  if (!encoder || !image || !util_isValidImage(image)) return QVB_E_BAD_ARG;
  const int32_t mode = image->mode;
  const int32_t width = image->width, height = image->height;
  const uint32_t need = util_calcMinimumByteSize(DTSize{width, height}, mode);
  if (need == 0 || image->buffer->size < need) return QVB_E_BAD_ARG;
  const bool packed = mode == kModeArgb || mode == kModeAyuv;
  // The last row needs only its pixels, not a full stride: 10 x 3 with a stride of 48 needs 48 * 2
  // + 40 = 136 bytes.
  if (packed && (uint64_t(image->scanline) < uint64_t(width) * 4 ||
                 uint64_t(image->scanline) * uint64_t(height - 1) + uint64_t(width) * 4 > image->buffer->size))
    return QVB_E_BAD_ARG;

  DTTileSpec spec{};
  // The mode goes in as a request and comes back as the encoder's answer.
  spec.colorMode = mode;
  DRESULT r = QVB_OK;
  // Sampling has to be set before negotiation, because the lojpeg encoder grants a planar mode
  // only when its current sampling matches and otherwise answers 0x40.
  if (mode == kModeYuv422p) r = presetPlanarSpacing(encoder, LOJPEG_SAMPLING_422);
  if (mode == kModeYuv420p) r = presetPlanarSpacing(encoder, LOJPEG_SAMPLING_420);
  if (r != QVB_OK) return r;
  r = dtencoder_negotiateTileSpec(encoder, width, height, &spec);
  if (r != QVB_OK) return r;
  // Pixels are not converted here, so a different mode ends the call before encoding begins.
  if (spec.colorMode != mode) return QVB_E_BAD_ARG;
  r = dtencoder_beginEncoding(encoder, width, height, &spec);
  if (r != QVB_OK) return r;
  // These are the loop steps below, and a step of 0 would never advance. They are tested after
  // begin because begin may rewrite the layout.
  if (spec.maxWidth < 1 || spec.maxHeight < 1) return QVB_E_NOT_SUPPORTED;

  const uint8_t* pixels = image->buffer->data;
  const uint64_t w = uint64_t(width), hgt = uint64_t(height);
  const uint64_t cw = (w + 1) / 2;
  const uint64_t chromaRows = mode == kModeYuv420p ? (hgt + 1) / 2 : hgt;
  // Planes lie back to back, with odd chroma sizes rounded up. For 5 x 3 in 4:2:0, cw is 3 and
  // chromaRows 2, so U starts at 15 and V at 21; in 4:2:2 chromaRows is 3 and V starts at 24.
  const uint64_t uPlane = w * hgt, vPlane = uPlane + cw * chromaRows;
  // Raster order is required, since the lojpeg encoder tracks the next position itself and tiles
  // carry none. A 40000 x 20 image with 32768 x 16 tiles gives widths 32768 and 7232, in bands of
  // 16 and 4 rows.
  for (uint64_t y = 0; y < hgt; y += uint64_t(spec.maxHeight)) {
    for (uint64_t x = 0; x < w; x += uint64_t(spec.maxWidth)) {
      DTEncoderTile tile{};
      tile.colorMode = uint32_t(mode);
      tile.width = uint32_t(std::min<uint64_t>(uint64_t(spec.maxWidth), w - x));
      tile.height = uint32_t(std::min<uint64_t>(uint64_t(spec.maxHeight), hgt - y));
      if (packed) {
        tile.planes[0] = {image->scanline, pixels + y * image->scanline + 4 * x};
      } else {
        // Only 4:2:0 halves the rows: band y 16 starts at chroma row 8 there, but at row 16 in
        // 4:2:2.
        const uint64_t cy = mode == kModeYuv420p ? y / 2 : y;
        tile.planes[0] = {uint32_t(w), pixels + y * w + x};
        tile.planes[1] = {uint32_t(cw), pixels + uPlane + cy * cw + x / 2};
        tile.planes[2] = {uint32_t(cw), pixels + vPlane + cy * cw + x / 2};
      }
      r = dtencoder_encodeTile(encoder, &tile);
      if (r != QVB_OK) return r;
    }
  }
  r = dtencoder_endEncoding(encoder);
  // Success is the negative code -255, so a negative answer becomes QVB_OK and other codes pass
  // through.
  return r < 0 ? QVB_OK : r;
}
