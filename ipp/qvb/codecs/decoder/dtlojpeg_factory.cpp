// The JPEG and JPS decoder factories of the format registry (the lojpeg
// adapter is being built; until then both answer "not supported").
#include "qvb/codecs/decoder/dtdecoder_registry.h"

#include "qvf/base/qvberror.h"

DRESULT dtlojpeg_createDecoderFactory(DTDecoderFactory** factoryOut) {
  if (factoryOut) *factoryOut = nullptr;
  return QVB_E_NOT_SUPPORTED;
}

DRESULT dtlojpeg_createJpsDecoderFactory(DTDecoderFactory** factoryOut) {
  if (factoryOut) *factoryOut = nullptr;
  return QVB_E_NOT_SUPPORTED;
}
