// Internal pieces shared by the TIFF directory walk and the strip decoder.
// Not exported.
#ifndef QVBTIFF_INTERNAL_H
#define QVBTIFF_INTERNAL_H

#include <cstdint>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"

namespace qv::tiff {

// Moves the read position to an absolute offset. A stream that seeks does
// so; one that cannot only moves forward (by skipping), a backward move
// gives 12. Never suspends: the move takes effect at the next read, so a
// resumable caller makes it once, before the read it awaits.
inline DRESULT moveTo(DTStream* s, uint32_t position) {
  if (dtstream_canSeek(s)) return dtstream_seek(s, position);
  uint32_t here = 0;
  if (const DRESULT r = dtstream_tell(s, &here); r != QVB_OK) return r;
  if (position < here) return QVB_E_NOT_AVAILABLE;
  return position == here ? QVB_OK : dtstream_skip(s, position - here);
}

}  // namespace qv::tiff

#endif
