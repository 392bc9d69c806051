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

}  // namespace lojpeg_detail

#endif
