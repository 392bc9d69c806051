/* Whether an open file is too large for the library's 32-bit positions and
 * sizes (4 GiB and more). Internal: the entries that take a path ask it
 * before they read, so such a file is refused with a code instead of being
 * read with wrapped offsets. The size comes from the descriptor in 64 bits
 * (off_t is 64-bit on every target, see CMakeLists.txt). */
#ifndef QV_OSLFILE_LIMITS_H
#define QV_OSLFILE_LIMITS_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "qvf/osil/oslfile.h"

namespace qv::osil {

inline bool beyond32BitOffsets(const oslfile* handle) {
  struct stat st;
  return handle && handle->fp && ::fstat(fileno(handle->fp), &st) == 0 && uint64_t(st.st_size) > UINT32_MAX;
}

}  // namespace qv::osil

#endif
