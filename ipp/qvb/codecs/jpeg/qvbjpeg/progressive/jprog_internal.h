// Helpers shared by the scan store and the row decoder (not exported).
#ifndef JPROG_INTERNAL_H
#define JPROG_INTERNAL_H

#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"

namespace jprog_detail {

// Frees one scan record: the decoders it built, the tables of its table set,
// the set and the record.
void freeScan(JprogScan* scan, JprogState* state);
// Frees every scan, data block, the checksum copy and the walk state.
void freeStore(JprogState* state);

}  // namespace jprog_detail

#endif
