// A weak stand-in for the input stage's choice of input functions, so the
// coding tests link on their own; the input stage's definition, when it is
// linked into the test program, replaces it.
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"

namespace lojpeg_detail {
__attribute__((weak)) void selectInputFunctions(LojpegEncoder*) {}
}  // namespace lojpeg_detail
