// The encoder path of the MPO session: a picture encoded into the session.
//
// Until the encoder objects are built, dtmposession_createJpegEncoder
// refuses with 15 (not supported) and touches nothing; a session never
// holds an encoder, so destroying one is a no-op.
#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"

namespace qv::mpo {

void destroyEncoder(DTEncoder*) {}

}  // namespace qv::mpo

DRESULT dtmposession_createJpegEncoder(DTMpoSession* s, DTEncoder** out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  return QVB_E_NOT_SUPPORTED;
}
