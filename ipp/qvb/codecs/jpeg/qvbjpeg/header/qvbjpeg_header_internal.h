// Helpers shared by the header record and the marker parser (not exported).
#ifndef QVBJPEG_HEADER_INTERNAL_H
#define QVBJPEG_HEADER_INTERNAL_H

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"

namespace qvbjpeg_detail {

// Frees the MP entries and the MP unique-id list (each by its own length)
// and clears their fields.
void freeMpData(qvbjpegHeader* header);

}  // namespace qvbjpeg_detail

#endif
