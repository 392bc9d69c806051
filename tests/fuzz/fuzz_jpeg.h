// Shared piece of the JPEG fuzz targets: the header of an input parsed over
// the whole file (the parser is not resumable, so targets that feed the
// rest through the starving stream parse it first).
#ifndef QV_FUZZ_JPEG_H
#define QV_FUZZ_JPEG_H

#include <cstdint>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"

namespace qvfuzz {

// The parsed header (destroy with qvbjpeg_destroyHeader), or null; null as
// well for a progressive file unless it is accepted.
inline qvbjpegHeader* parseWholeHeader(const std::vector<std::uint8_t>& file, bool acceptProgressive) {
  qvbjpegHeader* header = nullptr;
  if (qvbjpeg_createHeader(&header) != QVB_OK) return nullptr;
  DTBuffer buf{std::uint32_t(file.size()), const_cast<std::uint8_t*>(file.data())};
  DTStream* hs = nullptr;
  DRESULT r = dtstream_createBufferStream(&buf, buf.size, &hs);
  if (r == QVB_OK) r = qvbjpeg_parseHeader(hs, header, 0);
  dtstream_destroy(hs);
  if (r != QVB_OK || (header->progressive && !acceptProgressive)) {
    qvbjpeg_destroyHeader(header);
    return nullptr;
  }
  return header;
}

}  // namespace qvfuzz

#endif
