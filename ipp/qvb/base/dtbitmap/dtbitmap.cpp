// DTBitmap: the plane-by-plane description of pixels that converters,
// scanline processors, sources and sinks exchange, with its constructors,
// plane queries and validity checks.
//
// What is subtle: plane geometry is never stored; it is the colour-mode
// table's rule applied to the bitmap's size, so every query re-derives it.
// Sizes are formed in 64 bits (bitmaps may exceed 16,384 pixels, unlike
// images), and any block, stride or sum beyond 32 bits is refused rather
// than wrapped. Plane indices are signed and a negative one is out of range.
// A bitmap over an image must stay inside the image's buffer, so the image
// view checks the buffer against the plane layout it builds.
#include "qvb/base/dtbitmap/dtbitmap.h"

#include <cstring>

#include "qvb/base/dtimage/dtcolormode_table.h"
#include "qvb/ipl/pixconv/pixconv_tiled.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace cm = qv::colormode;

namespace {

// One plane's size, bits per pixel and own colour mode, derived on demand by planeGeom. The mode
// describes the plane taken alone, so it can differ from the bitmap's mode.
struct PlaneGeom {
  int32_t width;
  int32_t height;
  uint32_t bits;
  int32_t mode;
};

// Returns 0 for an invalid mode and also for a valid one the table does not describe. Loops over
// the planes then run zero times, so callers need no separate test for either case.
int32_t planeCountOf(int32_t mode) {
  const cm::ModeRow* row = cm::isValid(mode) ? cm::find(mode) : nullptr;
  return row ? row->planeCount : 0;
}

// Geometry of plane i of a (width x height) picture in `mode`; false when
// there is no such plane.
bool planeGeom(int32_t mode, int32_t width, int32_t height, int32_t i, PlaneGeom* g) {
  const cm::ModeRow* row = cm::isValid(mode) ? cm::find(mode) : nullptr;
  // The range test must come before the row's planes are indexed. Callers that loop i from 0 to
  // planeCountOf of the same mode cannot fail here, which is why several of them ignore the
  // result.
  if (!row || i < 0 || i >= row->planeCount) return false;
  const cm::PlaneRow& p = row->planes[i];
  const DTSize s = cm::applyRule(p.rule, width, height);
  *g = PlaneGeom{s.width, s.height, p.bits, p.mode};
  return true;
}

// Accepts a null bitmap by returning false, so the public queries can pass their argument straight
// through without a null test of their own.
bool planeGeom(const DTBitmap* b, int32_t i, PlaneGeom* g) {
  return b && planeGeom(b->mode, b->width, b->height, i, g);
}

// The bytes a row's pixels take, without stride padding. It passes false where
// dtbitmaputil_initFromData passes the mode's word-scanline flag, so no word rounding is asked for
// here.
uint64_t rowBytes(const PlaneGeom& g) { return cm::rowBytes(g.bits, static_cast<uint64_t>(g.width), false); }

// Allocates a zeroed record: the plane slots and ownedMemory start out null, which the
// constructors rely on when they fill in just some of the fields. Any allocator failure is
// reported as out of memory.
DRESULT newRecord(DTBitmap** out) {
  void* p = nullptr;
  const DRESULT r = oslmem_allocReset(sizeof(DTBitmap), &p);
  *out = static_cast<DTBitmap*>(p);
  return r == QVB_OK ? QVB_OK : QVB_E_NO_MEMORY;
}

// The seven planar and semi-planar modes an image buffer can be seen as.
bool isImagePlanarMode(int32_t mode) {
  switch (mode) {
    case yuv422p: case yuv420sp: case yuv420sp32: case yvu420sp:
    case yuv422sp: case yvu422sp: case yuv420p:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Record queries

int32_t dtbitmap_getColorMode(const DTBitmap* bitmap) { return bitmap ? bitmap->mode : 0; }

DTSize dtbitmap_getDims(const DTBitmap* bitmap) {
  return bitmap ? DTSize{bitmap->width, bitmap->height} : DTSize{0, 0};
}

int32_t dtbitmap_getPlaneCount(const DTBitmap* bitmap) {
  return bitmap ? planeCountOf(bitmap->mode) : 0;
}

// Despite the name, the result is the plane's address, not a distance. It is null for a null
// bitmap or an index outside the mode's planes.
uint8_t* dtbitmap_getPlaneOffset(const DTBitmap* bitmap, int32_t i) {
  if (!bitmap || i < 0 || i >= planeCountOf(bitmap->mode)) return nullptr;
  return bitmap->plane[i].data;
}

// Combines the stored address and stride with the derived size and plane mode. When there is no
// such plane, out is cleared, so a caller can recognise the failure by its null data.
void dtbitmap_getPlane(DTBitmapPlane* out, const DTBitmap* bitmap, int32_t i) {
  if (!out) return;
  PlaneGeom g{};
  if (!planeGeom(bitmap, i, &g)) {
    *out = DTBitmapPlane{};
    return;
  }
  *out = DTBitmapPlane{bitmap->plane[i].data, g.width, g.height, bitmap->plane[i].stride, g.mode};
}

uint32_t dtbitmaputil_getPlaneByteSize(const DTBitmap* bitmap, int32_t i) {
  PlaneGeom g{};
  if (!planeGeom(bitmap, i, &g) || g.width < 1 || g.height < 1) return 0;
  // The last row counts its pixel bytes without padding, so the result is the span really touched.
  // With stride 104, 100 bytes per row and 10 rows it is 9 * 104 + 100 = 1036, where
  // dtbitmaputil_getByteSize would count 1040.
  const uint64_t n =
      uint64_t{bitmap->plane[i].stride} * static_cast<uint64_t>(g.height - 1) + rowBytes(g);
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

uint8_t* dtbitmaputil_getPlaneOffsetAt(const DTBitmap* bitmap, int32_t i, int32_t x, int32_t y) {
  PlaneGeom g{};
  if (!planeGeom(bitmap, i, &g) || !bitmap->plane[i].data) return nullptr;
  // x and y are in the plane's own pixels, not the picture's, so for a subsampled plane the caller
  // must scale them first.
  if (x < 0 || x >= g.width || y < 0 || y >= g.height) return nullptr;
  // At 16 bits per pixel with stride 104, x = 3 and y = 2 give 2 * 104 + 3 * 2 = 214 bytes from
  // the plane's start.
  return bitmap->plane[i].data + size_t{bitmap->plane[i].stride} * static_cast<size_t>(y) +
         static_cast<size_t>(x) * (g.bits / 8);
}

uint32_t dtbitmaputil_getByteSize(const DTBitmap* bitmap) {
  if (!bitmap) return 0;
  const int32_t n = planeCountOf(bitmap->mode);
  uint64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    PlaneGeom g{};
    planeGeom(bitmap, i, &g);
    // Counts full strides, including the padding of the last row. dtbitmaputil_initImageWithBitmap
    // depends on this, since its adjacency test also places a plane's end at stride times height.
    total += uint64_t{bitmap->plane[i].stride} * static_cast<uint64_t>(g.height);
  }
  // A sum that does not fit in 32 bits gives 0, the same answer as for a null bitmap or a mode
  // without planes.
  return total > UINT32_MAX ? 0 : static_cast<uint32_t>(total);
}

// ---------------------------------------------------------------------------
// Constructors

DRESULT dtbitmap_create(int32_t width, int32_t height, int32_t mode, DTBitmap** out) {
  if (!out) return QVB_E_BAD_ARG;
  if (!cm::isValid(mode)) return QVB_E_BAD_COLOR_MODE;
  if (width < 1 || height < 1) return QVB_E_BAD_ARG;
  *out = nullptr;

  // Layout first: a block beyond 32 bits cannot be made on any target.
  const int32_t n = planeCountOf(mode);
  uint32_t strides[DT_MAX_PLANES] = {};
  uint64_t offsets[DT_MAX_PLANES] = {};
  uint64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    PlaneGeom g{};
    planeGeom(mode, width, height, i, &g);
    // Rounds each row up to a multiple of 4 bytes: 13 becomes (13 + 3) & ~3 = 16, and 16 stays 16.
    // Plane offsets are sums of such strides, so they are multiples of 4 too.
    const uint64_t stride = (rowBytes(g) + 3) & ~uint64_t{3};
    if (stride > UINT32_MAX) return QVB_E_NO_MEMORY;
    strides[i] = static_cast<uint32_t>(stride);
    offsets[i] = total;
    total += stride * static_cast<uint64_t>(g.height);
    // Testing after each plane keeps the running total within 32 bits before the next product is
    // added, so the 64-bit sum cannot wrap.
    if (total > UINT32_MAX) return QVB_E_NO_MEMORY;
  }

  DTBitmap* b = nullptr;
  if (newRecord(&b) != QVB_OK) return QVB_E_NO_MEMORY;
  b->mode = util_getColorModeAlias(mode);
  if (!b->mode) b->mode = mode;  // a valid mode the table does not describe
  b->width = width;
  b->height = height;
  // With no bytes to hold, as for a mode without planes, the record is still returned, with null
  // plane pointers and no owned block.
  if (total > 0) {
    void* block = nullptr;
    if (oslmem_allocReset(static_cast<size_t>(total), &block) != QVB_OK) {
      oslmem_free(b);
      return QVB_E_NO_MEMORY;
    }
    // The planes share this single block, so freeing ownedMemory releases them together. The plane
    // pointers must not be freed one by one.
    b->ownedMemory = block;
    for (int32_t i = 0; i < n; ++i) {
      b->plane[i].stride = strides[i];
      b->plane[i].data = static_cast<uint8_t*>(block) + offsets[i];
    }
  }
  *out = b;
  return QVB_OK;
}

// Makes a view of the caller's pixels: dtbitmap_destroy frees the record but not data, which must
// stay alive as long as the bitmap is used. The arguments are checked before the record is
// allocated, so a bad call costs no allocation.
DRESULT dtbitmap_createFromData(void* data, int32_t width, int32_t height, uint32_t stride,
                                int32_t mode, DTBitmap** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!data) return QVB_E_BAD_ARG;
  if (!cm::isValid(mode)) return QVB_E_BAD_COLOR_MODE;
  if (width < 1 || height < 1) return QVB_E_BAD_ARG;
  DTBitmap* b = nullptr;
  if (newRecord(&b) != QVB_OK) return QVB_E_NO_MEMORY;
  const DRESULT r = dtbitmaputil_initFromData(data, width, height, stride, mode, b);
  if (r != QVB_OK) {
    oslmem_free(b);
    return r;
  }
  *out = b;
  return QVB_OK;
}

// The record borrows the plane memory, while the pointer and stride arrays themselves are read
// during the call and not kept.
DRESULT dtbitmap_createFromDataPlanar(uint8_t* const* planeData, const uint32_t* planeStrides,
                                      int32_t width, int32_t height, int32_t mode,
                                      DTBitmap** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!planeData) return QVB_E_BAD_ARG;
  if (!cm::isValid(mode)) return QVB_E_BAD_COLOR_MODE;
  if (!planeStrides || width < 1 || height < 1) return QVB_E_BAD_ARG;
  DTBitmap* b = nullptr;
  if (newRecord(&b) != QVB_OK) return QVB_E_NO_MEMORY;
  const DRESULT r = dtbitmaputil_initFromDataPlanar(planeData, planeStrides, width, height, mode, b);
  if (r != QVB_OK) {
    oslmem_free(b);
    return r;
  }
  *out = b;
  return QVB_OK;
}

// The new bitmap points into the image's buffer, so that buffer must outlive it. Use
// dtbitmaputil_createFromImageCopy for pixels with a lifetime of their own.
DRESULT dtbitmap_createFromImage(const DTImage* image, DTBitmap** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!image || !cm::isValid(image->mode)) return QVB_E_BAD_ARG;
  DTBitmap* b = nullptr;
  if (newRecord(&b) != QVB_OK) return QVB_E_NO_MEMORY;
  const DRESULT r = dtbitmaputil_initFromImage(image, b);
  if (r != QVB_OK) {
    oslmem_free(b);
    return r;
  }
  *out = b;
  return QVB_OK;
}

DRESULT dtbitmaputil_createFromImageCopy(const DTImage* image, DTBitmap** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTBitmap* b = nullptr;
  const DRESULT r = dtbitmap_createFromImage(image, &b);
  if (r != QVB_OK) return r;
  // Multi-plane modes are refused because the copy below redirects plane 0 alone. Until
  // ownedMemory is set, destroying b releases the record and leaves the image's pixels untouched.
  if (planeCountOf(b->mode) != 1) {
    dtbitmap_destroy(b);
    return QVB_E_BAD_COLOR_MODE;
  }
  // The image view checked that its buffer covers height x stride.
  const uint64_t size = uint64_t{b->plane[0].stride} * static_cast<uint64_t>(b->height);
  void* block = nullptr;
  if (size > UINT32_MAX || oslmem_allocReset(static_cast<size_t>(size), &block) != QVB_OK) {
    dtbitmap_destroy(b);
    return QVB_E_NO_MEMORY;
  }
  const uint64_t have = image->buffer->size;
  // Takes the smaller of the two sizes: a 1100-byte buffer behind 10 rows of stride 104 gives 1040
  // bytes, so the spare 60 are not written past the new block.
  std::memcpy(block, image->buffer->data, static_cast<size_t>(have < size ? have : size));
  b->ownedMemory = block;  // any tail beyond the image's bytes stays zero
  b->plane[0].data = static_cast<uint8_t*>(block);
  *out = b;
  return QVB_OK;
}

// Copies the description, not the pixels: both bitmaps point at the same planes. ownedMemory is
// left null in the copy, so destroying it does not free the source's block, and the source must
// outlive it.
DRESULT dtbitmaputil_createFromBitmap(const DTBitmap* src, DTBitmap** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!dtbitmaputil_isValidBitmap(src)) return QVB_E_BAD_ARG;
  DTBitmap* b = nullptr;
  if (newRecord(&b) != QVB_OK) return QVB_E_NO_MEMORY;
  b->mode = src->mode;
  b->width = src->width;
  b->height = src->height;
  std::memcpy(b->plane, src->plane, sizeof b->plane);
  *out = b;
  return QVB_OK;
}

void dtbitmap_destroy(DTBitmap* bitmap) {
  if (!bitmap) return;
  // The pixel block goes first, because its address is kept in the record freed next.
  oslmem_free(bitmap->ownedMemory);
  oslmem_free(bitmap);
}

// ---------------------------------------------------------------------------
// Initialisers

DRESULT dtbitmaputil_initFromData(void* data, int32_t width, int32_t height, uint32_t stride,
                                  int32_t mode, DTBitmap* bitmap) {
  if (!data || !bitmap) return QVB_E_BAD_ARG;
  if (!cm::isValid(mode)) return QVB_E_BAD_COLOR_MODE;
  if (width < 1 || height < 1) return QVB_E_BAD_ARG;
  const cm::ModeRow* row = cm::find(mode);
  if (!row || row->planeCount != 1) return QVB_E_BAD_COLOR_MODE;
  // The simple scanline at the plane width, without its 16,384 cap.
  const DTSize ps = cm::applyRule(row->planes[0].rule, width, height);
  // 64-bit arithmetic keeps a very wide row from wrapping to a small minimum that a too short
  // stride would pass.
  const uint64_t minimum =
      cm::rowBytes(row->bits, static_cast<uint64_t>(ps.width), row->flags & cm::kWordScanline);
  if (minimum > UINT32_MAX) return QVB_E_BAD_ARG;
  // A stride of 0 asks for tightly packed rows and becomes the minimum itself; any other value
  // must reach that minimum.
  if (stride == 0)
    stride = static_cast<uint32_t>(minimum);
  else if (stride < minimum)
    return QVB_E_BAD_ARG;
  bitmap->mode = row->alias;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->plane[0].stride = stride;
  bitmap->plane[0].data = static_cast<uint8_t*>(data);
  // The old value is overwritten without being freed, so the record passed in must not own a
  // block. The bitmap is first written after the last check, so a failed call leaves it unchanged.
  bitmap->ownedMemory = nullptr;
  return QVB_OK;
}

// Both arrays need an entry for each plane of the mode. Their contents are stored unchecked;
// dtbitmaputil_isValidBitmap is the test for null planes and strides too short for a row.
DRESULT dtbitmaputil_initFromDataPlanar(uint8_t* const* planeData, const uint32_t* planeStrides,
                                        int32_t width, int32_t height, int32_t mode,
                                        DTBitmap* bitmap) {
  if (!bitmap || !planeData) return QVB_E_BAD_ARG;
  if (!cm::isValid(mode)) return QVB_E_BAD_COLOR_MODE;
  if (!planeStrides || width < 1 || height < 1) return QVB_E_BAD_ARG;
  const int32_t alias = util_getColorModeAlias(mode);
  bitmap->mode = alias ? alias : mode;
  bitmap->width = width;
  bitmap->height = height;
  bitmap->ownedMemory = nullptr;
  const int32_t n = planeCountOf(mode);
  for (int32_t i = 0; i < n; ++i) {
    bitmap->plane[i].stride = planeStrides[i];
    bitmap->plane[i].data = planeData[i];
  }
  return QVB_OK;
}

DRESULT dtbitmaputil_initFromImage(const DTImage* image, DTBitmap* bitmap) {
  if (!image || !bitmap || !cm::isValid(image->mode)) return QVB_E_BAD_ARG;
  const int32_t n = planeCountOf(image->mode);
  if (n == 1) {
    if (!util_isValidImage(image)) return QVB_E_NOT_READY;
    return dtbitmaputil_initFromData(image->buffer->data, image->width, image->height,
                                     image->scanline, image->mode, bitmap);
  }
  if (!isImagePlanarMode(image->mode)) return QVB_E_BAD_COLOR_MODE;
  // Planes back to back from the buffer start; the scanline is not used.
  if (!util_isValidBuffer(image->buffer) || !util_isValidImageDims(image->width, image->height))
    return QVB_E_NOT_READY;
  uint8_t* data[DT_MAX_PLANES] = {};
  uint32_t strides[DT_MAX_PLANES] = {};
  uint64_t offset = 0;
  for (int32_t i = 0; i < n; ++i) {
    PlaneGeom g{};
    planeGeom(image->mode, image->width, image->height, i, &g);
    uint32_t stride = util_getSimpleScanline(g.mode, g.width);
    // This mode needs strides in multiples of 4, which dtbitmaputil_isValidBitmap also demands: a
    // width of 1366 bytes becomes 1368.
    if (image->mode == yuv420sp32) stride = (stride + 3) & ~uint32_t{3};
    strides[i] = stride;
    data[i] = image->buffer->data + offset;
    offset += uint64_t{stride} * static_cast<uint64_t>(g.height);
  }
  // After the loop, offset is the size of the whole layout, so this one comparison covers the
  // planes together. It precedes the call that fills the bitmap.
  if (offset > image->buffer->size) return QVB_E_NOT_READY;
  return dtbitmaputil_initFromDataPlanar(data, strides, image->width, image->height, image->mode,
                                         bitmap);
}

// Turns the image into a view of the bitmap's memory without copying pixels, so that memory must
// outlive the image's use of it. The image's previous pixel block is released through oslmem_free
// and must have come from that allocator.
DRESULT dtbitmaputil_initImageWithBitmap(const DTBitmap* bitmap, DTImage* image) {
  if (!dtbitmaputil_isValidBitmap(bitmap)) return QVB_E_BAD_ARG;
  if (!image || !image->buffer) return QVB_E_BAD_ARG;
  const int32_t n = planeCountOf(bitmap->mode);
  for (int32_t i = 0; i + 1 < n; ++i) {
    PlaneGeom g{};
    planeGeom(bitmap, i, &g);
    const uint8_t* end = bitmap->plane[i].data +
                         size_t{bitmap->plane[i].stride} * static_cast<size_t>(g.height);
    // An image has one buffer, so each plane must start exactly where the one before ends. After a
    // plane of stride 1368 and 768 rows, the next must begin 1,050,624 bytes on.
    if (bitmap->plane[i + 1].data != end) return QVB_E_BAD_COLOR_MODE;
  }
  DTBuffer buffer{dtbitmaputil_getByteSize(bitmap), n > 0 ? bitmap->plane[0].data : nullptr};
  DTImage view{};
  view.buffer = &buffer;
  view.width = bitmap->width;
  view.height = bitmap->height;
  view.mode = bitmap->mode;
  view.scanline = n > 0 ? bitmap->plane[0].stride : 0;
  // For several planes the scanline is the total spread over the picture's rows. 50 rows of stride
  // 100 followed by 25 rows of stride 100 make 7,500 bytes, and 7,500 / 50 = 150.
  if (n > 1) view.scanline = buffer.size / static_cast<uint32_t>(bitmap->height);
  // The finished view is tested before anything is freed, so a refusal leaves the image as it was.
  if (!util_isValidImage(&view)) return QVB_E_NOT_READY;

  // Commit: the image's own pixel block and colour words go.
  if (image->buffer->data != buffer.data) oslmem_free(image->buffer->data);
  oslmem_free(image->colorWord1);
  oslmem_free(image->colorWord2);
  *image->buffer = buffer;
  // Until here the view refers to the local buffer record. It must be pointed at the image's own
  // record before the copy, or the image would keep an address on this function's stack.
  view.buffer = image->buffer;
  *image = view;
  return QVB_OK;
}

// ---------------------------------------------------------------------------
// Checks

qvbbool dtbitmaputil_isValidBitmap(const DTBitmap* bitmap) {
  if (!bitmap || bitmap->width < 1 || bitmap->height < 1) return false;
  const int32_t n = planeCountOf(bitmap->mode);
  for (int32_t i = 0; i < n; ++i) {
    PlaneGeom g{};
    planeGeom(bitmap, i, &g);
    const DTBitmapPlaneSlot& s = bitmap->plane[i];
    // The stride may exceed the row's bytes but not fall short of them, otherwise rows would
    // overlap.
    if (g.width < 1 || g.height < 1 || g.bits == 0 || !s.data || s.stride < rowBytes(g))
      return false;
    if (bitmap->mode == yuv420sp32 && i < 2 && (s.stride & 3) != 0) return false;
  }
  return true;
}

qvbbool dtbitmaputil_isValidPlane(const DTBitmapPlane* plane) {
  if (!plane || !plane->data) return false;
  // Applies the image size limits, which are tighter than those for bitmaps, so a plane of a valid
  // but very large bitmap can be refused here.
  if (!util_isValidImageDims(plane->width, plane->height)) return false;
  if (!cm::isValid(plane->mode)) return false;
  return util_getSimpleScanline(plane->mode, plane->width) <= plane->stride;
}

// Compares the layout alone: mode after alias resolution, size, and the stride of each plane.
// Pixel contents and addresses play no part.
qvbbool dtbitmaputil_isEqual(const DTBitmap* a, const DTBitmap* b) {
  if (!a || !b) return false;
  if (util_getColorModeAlias(a->mode) != util_getColorModeAlias(b->mode)) return false;
  if (a->width != b->width || a->height != b->height) return false;
  const int32_t n = planeCountOf(a->mode);
  if (n != planeCountOf(b->mode)) return false;
  for (int32_t i = 0; i < n; ++i)
    if (a->plane[i].stride != b->plane[i].stride) return false;
  return true;
}

qvbbool dtbitmaputil_isEqualPixelWise(const DTBitmap* a, const DTBitmap* b) {
  // Equal layouts are a precondition for the loop below, which uses a's geometry and stride to
  // walk both bitmaps.
  if (!dtbitmaputil_isEqual(a, b)) return false;
  const int32_t n = planeCountOf(a->mode);
  for (int32_t i = 0; i < n; ++i) {
    PlaneGeom g{};
    planeGeom(a, i, &g);
    const uint8_t* pa = a->plane[i].data;
    const uint8_t* pb = b->plane[i].data;
    if (!pa || !pb) return false;  // nothing to compare
    // Limits the comparison to pixel bytes. With 13 bytes per row and stride 16, the 3 padding
    // bytes may differ without making the bitmaps unequal.
    const size_t row = static_cast<size_t>(rowBytes(g));
    const size_t stride = a->plane[i].stride;
    for (int32_t y = 0; y < g.height; ++y, pa += stride, pb += stride)
      if (std::memcmp(pa, pb, row) != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Conversion

DRESULT dtbitmap_convertBitmap(const DTBitmap* src, DTBitmap* dst) {
  if (!src || !dst || src->width != dst->width || src->height != dst->height)
    return QVB_E_BAD_ARG;
  // The modes are compared as stored, without alias resolution, and these two directions are the
  // conversions offered. Other pairs are refused, even two bitmaps of the same mode. The
  // destination must already have its planes set up, since nothing is allocated here.
  if (src->mode == yuv420mb && dst->mode == yuv420p) return CopyBitmap_yuv420mb_to_yuv420p(src, dst);
  if (src->mode == yuv420p && dst->mode == yuv420mb) return CopyBitmap_yuv420p_to_yuv420mb(src, dst);
  return QVB_E_BAD_COLOR_MODE;
}
