// Hooks between the encoder's coding preparation and the rest of the
// encoder (not exported).
#ifndef LOJPEG_ENCODER_INTERNAL_H
#define LOJPEG_ENCODER_INTERNAL_H

#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"

namespace lojpeg_detail {

// Frees what lojpeg_initEncoder allocated (Huffman encoders, fast tables,
// block offset table, MCU and work buffers) and clears the pointers. The
// encoder's destroy calls it.
void freeCodingState(LojpegEncoder* encoder);

// Picks the add-block operation, MCU converter and planar extractor for
// the input colour mode and sampling (the input stage defines it).
void selectInputFunctions(LojpegEncoder* encoder);

// Category of a value within +-32,768: the bit length of its magnitude.
inline uint32_t category(int32_t v) {
  const uint32_t mag = uint32_t(v < 0 ? -v : v);
  return mag ? 32 - uint32_t(__builtin_clz(mag)) : 0;
}

// The s extra bits of v: its low bits, of v - 1 when v is negative.
inline uint32_t extraBits(int32_t v, uint32_t s) { return uint32_t(v < 0 ? v - 1 : v) & ((1u << s) - 1); }

}  // namespace lojpeg_detail

#endif
