// Internals shared by the util sources (not exported).
#ifndef QVBUTIL_INTERNAL_H
#define QVBUTIL_INTERNAL_H

#include <cstdint>

namespace qv::util {

// -1, 0 or 1: unsigned bytes, up to and including the first terminator.
std::int32_t compareStrings(const char* a, const char* b);

}  // namespace qv::util

#endif
