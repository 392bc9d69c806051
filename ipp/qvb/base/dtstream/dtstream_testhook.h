// Test hook of the stream module (internal, not exported): makes the
// mapped-file stream behave as on a platform without memory mapping.
#ifndef DTSTREAM_TESTHOOK_H
#define DTSTREAM_TESTHOOK_H

namespace qv::testhook {

void setMappingUnsupported(bool unsupported);

}  // namespace qv::testhook

#endif
