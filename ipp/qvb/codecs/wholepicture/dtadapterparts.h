// Pieces of the whole-picture adapters (qvb/codecs/wholepicture/whole_picture_adapter.h)
// that the PNG and TIFF traits share: the canParse answer of a codec check
// that reports through a signed flag, the image-property record over the
// adapter record, and the palette answer of codecs that keep their palette
// as plain bytes (PNG's PLTE data, TIFF's colour map as R, G, B triples).
// Internal C++ header.
#ifndef QV_DTADAPTERPARTS_H
#define QV_DTADAPTERPARTS_H

#include <cstdint>
#include <cstring>

#include "qvb/base/dtbuffer.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/decoder/dtdecoder.h"
#include "qvf/base/qvberror.h"

namespace qv::wholepicture {

// The codec check Check(stream, int32_t* flag) as the slot's 0 / 1 flag.
template <DRESULT (*Check)(DTStream*, std::int32_t*)>
DRESULT checkAsFlag(DTStream* stream, std::uint32_t* flagOut) {
  if (!flagOut) return QVB_E_BAD_ARG;
  std::int32_t is = 0;
  const DRESULT r = Check(stream, &is);
  *flagOut = is ? 1 : 0;
  return r;
}

// The image-property record of a decoder without JPEG or animation
// properties; every slot gets the adapter record as its context.
inline void fillImageProperty(DTImageProperty* p, void* record,
                              DRESULT (*standard)(void*, DTStandardProperties*), std::int32_t (*hasPalette)(void*),
                              DRESULT (*getPalette)(void*, DTBuffer**)) {
  *p = {};
  p->getStandardProperties = standard;
  p->hasPalette = hasPalette;
  p->getPalette = getPalette;
  p->context = record;
}

// A new DTBuffer holding a copy of the palette bytes, owned by the caller;
// 7 when the picture has none.
inline DRESULT copyPalette(const std::uint8_t* bytes, std::uint32_t size, DTBuffer** bufferOut) {
  if (!bufferOut) return QVB_E_BAD_ARG;
  *bufferOut = nullptr;
  if (!bytes || size == 0) return QVB_E_NOT_FOUND;
  DTBuffer* buffer = nullptr;
  if (const DRESULT r = util_createBuffer(size, &buffer); r != QVB_OK) return r;
  std::memcpy(buffer->data, bytes, size);
  *bufferOut = buffer;
  return QVB_OK;
}

}  // namespace qv::wholepicture

#endif
