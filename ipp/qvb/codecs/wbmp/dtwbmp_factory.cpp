// The WBMP decoder factory of the format registry. The WBMP adapter is not
// built yet: until it is, the format answers "not supported" and makes no
// factory.
#include "qvb/codecs/decoder/dtdecoder_registry.h"

#include "qvf/base/qvberror.h"

DRESULT dtwbmp_createDecoderFactory(DTDecoderFactory** factoryOut) {
  if (factoryOut) *factoryOut = nullptr;
  return QVB_E_NOT_SUPPORTED;
}
