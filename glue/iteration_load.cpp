// The loads of the iteration record: a path, a descriptor, a Java stream or
// a bitmap, at once or in budgeted chunks.
#include <unistd.h>

#include "glue/iteration_record.h"
#include "qvf/osil/oslmem.h"

namespace qv::glue {

// A stepped descriptor read: the descriptor (the caller's, never closed
// here) and the length fixed when the bytes were allocated.
struct DescriptorSource {
  int fd = -1;
  std::int64_t length = 0;
};

void destroyDescriptorSource(DescriptorSource* source) { oslmem_free(source); }

}  // namespace qv::glue
