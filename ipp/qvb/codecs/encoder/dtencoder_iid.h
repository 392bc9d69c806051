// The interface identifier the lojpeg encoder answers, until the decoder
// objects' shared identifiers are available to this module.
#ifndef QV_DTENCODER_IID_H
#define QV_DTENCODER_IID_H

#include <cstring>

namespace qv::encoder {

inline constexpr const char* kLojpegEncoderIid = "LOJPEG_ENCODER_IID";

// Identifiers are compared by content, never by address.
inline bool sameInterface(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

}  // namespace qv::encoder

#endif
