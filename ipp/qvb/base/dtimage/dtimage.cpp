// DTImage: creation, destruction and the validity check that every consumer
// of caller-supplied images relies on.
//
// What is subtle: the buffer size is height x scanline, and a caller's
// scanline can be anything, so that product is formed in 64 bits and a size
// beyond 32 bits is refused (5) instead of wrapping into a small buffer. A
// buffer passed in is compared with that size before it is attached; every
// early result leaves it the caller's. The colour words of color1 images
// start zeroed (opacity 0), so an image whose creator forgets them paints
// nothing rather than reading uninitialised memory.
#include "qvb/base/dtimage/dtimage.h"

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kMaxRawScanline = 65536;

// Frees the record and the colour words, not the buffer.
void freeRecord(DTImage* image) {
  oslmem_free(image->colorWord1);
  oslmem_free(image->colorWord2);
  oslmem_free(image);
}

// Attaches `buffer` (given) or a new buffer of `total` bytes, then the
// colour words; on failure everything is released and *out is null.
DRESULT finish(DTImage* image, DTBuffer* buffer, uint64_t total, DTImage** out) {
  if (buffer) {
    if (buffer->size < total) {
      freeRecord(image);
      return QVB_E_NOT_READY;
    }
    image->buffer = buffer;
  } else {
    const DRESULT r = util_createBuffer(static_cast<uint32_t>(total), &image->buffer);
    if (r != QVB_OK) {
      freeRecord(image);
      return r;
    }
  }
  if (image->mode == color1) {
    void* word = nullptr;
    if (oslmem_allocReset(sizeof(uint32_t), &word) == QVB_OK) {
      image->colorWord1 = static_cast<uint32_t*>(word);
      if (oslmem_allocReset(sizeof(uint32_t), &word) == QVB_OK)
        image->colorWord2 = static_cast<uint32_t*>(word);
    }
    if (!image->colorWord1 || !image->colorWord2) {
      util_destroyImage(image);  // with the buffer now attached
      return QVB_E_NO_MEMORY;
    }
  }
  *out = image;
  return QVB_OK;
}

DRESULT newRecord(DTImage** image) {
  void* p = nullptr;
  const DRESULT r = oslmem_allocReset(sizeof(DTImage), &p);
  *image = static_cast<DTImage*>(p);
  return r == QVB_OK ? QVB_OK : QVB_E_NO_MEMORY;
}

}  // namespace

DRESULT util_createImage(DTBuffer* buffer, int32_t width, int32_t height, uint32_t scanline,
                         int32_t mode, DTImage** out) {
  if (!out || !util_isValidImageDims(width, height)) return QVB_E_BAD_ARG;
  const uint64_t h = static_cast<uint64_t>(height);

  if (mode == 0) {
    if (scanline < 1 || scanline > kMaxRawScanline) return QVB_E_BAD_ARG;
    *out = nullptr;
    DTImage* image = nullptr;
    if (newRecord(&image) != QVB_OK) return QVB_E_NO_MEMORY;
    image->width = width;
    image->height = height;
    image->scanline = scanline;
    return finish(image, buffer, h * scanline, out);  // at most 2^30
  }

  if (mode < 0 || mode > 0xFFFE || mode == 1 || mode == 0x2100) return QVB_E_BAD_COLOR_MODE;
  *out = nullptr;
  DTImage* image = nullptr;
  if (newRecord(&image) != QVB_OK) return QVB_E_NO_MEMORY;

  const uint64_t minimum = util_calcMinimumByteSize(DTSize{width, height}, mode);
  uint64_t total = 0;
  if (scanline == 0) {
    const uint64_t s = ((minimum + h - 1) / h + 3) & ~uint64_t{3};
    total = h * s;
    if (s > UINT32_MAX || total > UINT32_MAX || minimum > total) {
      freeRecord(image);
      return QVB_E_NOT_READY;
    }
    scanline = static_cast<uint32_t>(s);
  } else {
    total = h * scanline;
    if (total > UINT32_MAX) {
      freeRecord(image);
      return QVB_E_NOT_READY;
    }
    if (minimum > total) {
      freeRecord(image);
      return QVB_E_BAD_ARG;
    }
  }
  image->width = width;
  image->height = height;
  image->scanline = scanline;
  image->mode = mode;
  return finish(image, buffer, total, out);
}

void util_destroyImage(DTImage* image) {
  if (!image) return;
  util_destroyBuffer(image->buffer);
  freeRecord(image);
}

qvbbool util_isValidImage(const DTImage* image) {
  if (!image || !util_isValidBuffer(image->buffer)) return false;
  if (!util_isValidImageDims(image->width, image->height)) return false;
  if (image->mode != 0 && (!util_isValidColorMode(image->mode) ||
                           util_getSimpleScanline(image->mode, image->width) > image->scanline))
    return false;
  return static_cast<uint64_t>(image->height) * image->scanline <= image->buffer->size;
}
