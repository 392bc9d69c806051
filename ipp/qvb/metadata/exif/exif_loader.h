// Internal to the Exif module: the loader of a JPEG file's APP1 segment that
// the session openers and the file probes share, and the hand-over of a
// rendered block to an imaging session.
#ifndef QV_EXIF_LOADER_H
#define QV_EXIF_LOADER_H

#include "qvb/base/dtbuffer.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvf/osil/oslfile.h"

namespace qv::exif {

// Loads the APP1 segment of the file (marker, length and body) into a new
// buffer (util_createBuffer) in *out, reading from the file's start and
// leaving the handle at the position it had. The segment is the first one
// or the one after a leading APP0; else the first 65,533 bytes are loaded for
// the reader's scan. A length below 2 loads the four marker bytes, a file
// ending inside the segment what it holds. Codes: 2310 when the file cannot
// be seeked or its position told, 2307 when it cannot be read, 6; the caller
// maps them to its own.
DRESULT loadApp1(oslfile* file, DTBuffer** out);

// The imaging session's keeper of the Exif block for the JPEG encoder
// (copies the body; null clears). Installed by the sessions layer; while
// none is installed the hand-over answers 4.
using SetExifDataFn = DRESULT (*)(DTSession* imaging, const DTBuffer* body);
void setExifDataHandOver(SetExifDataFn fn);

// Moves an extracted thumbnail into a new DTBuffer (util_createBuffer) with
// its orientation; frees the record either way. 6 without memory.
DRESULT handOutThumbnail(struct ::ExifJpegThumbnail* thumbnail, DTBuffer** out, uint16_t* orientation);

}  // namespace qv::exif

#endif
