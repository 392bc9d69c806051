// A packed copy of the top-left corner of a Skia bitmap, for the glue's
// loads and encodes that take a picture from Java.
//
// Only 565 and 8888 bitmaps are read, never beyond the bitmap's own size,
// row by row by its rowBytes (a padded row is not a wider picture), with
// the pixels locked for the copy.
#ifndef QV_GLUE_BITMAP_COPY_H
#define QV_GLUE_BITMAP_COPY_H

#include <cstdint>

#include "platform/SkBitmap.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvf/base/qvberror.h"

namespace qv::glue {

// Whether width x height of the bitmap can be copied: a 565 or 8888
// bitmap at least that large.
bool copyableBitmap(const SkBitmap& bitmap, std::int32_t width, std::int32_t height);

// The copy as a new image of mode 0x21 (565) or 0x1004 (8888) with packed
// rows. QVB_E_BAD_ARG when not copyable, QVB_E_NOT_READY when the bitmap
// has no pixels (recycled), QVB_E_NO_MEMORY.
DRESULT copyBitmapCorner(SkBitmap& bitmap, std::int32_t width, std::int32_t height, DTImage** out);

}  // namespace qv::glue

#endif
