// Test hook of the stdio files (internal, not exported): a function that
// sees every oslfile_write before it happens and decides how many of its
// bytes reach the file, so that tests can simulate a full disk (a short
// write) or kill the process in the middle of a rewrite.
#ifndef OSLFILE_TESTHOOK_H
#define OSLFILE_TESTHOOK_H

#include <cstdint>

namespace qv::testhook {

// Gets the size of the write about to happen; returns how many bytes to
// let through (n for all). Null disarms.
using FileWriteHook = std::uint32_t (*)(std::uint32_t n);
void setFileWriteHook(FileWriteHook hook);

}  // namespace qv::testhook

#endif
