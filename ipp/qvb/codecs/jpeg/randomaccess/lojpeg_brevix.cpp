// The compressed (Brevix) index: which pictures can carry one.
//
// Run headers and length differences are coded as DC differences of at most
// category 11 with the picture's own DC tables, so every component's DC
// table must define exactly the twelve codes of categories 0 to 11. The
// header comes from a file: selectors and the component count are bounded
// before use.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"

#include <cstdint>

int32_t lojpegCanCompressIndex(const qvbjpegHeader* header) {
  if (!header) return 0;
  const std::uint32_t components = header->componentCount < 4 ? header->componentCount : 4;
  for (std::uint32_t c = 0; c < components; ++c) {
    const std::uint32_t slot = header->dcSelector[c];
    if (slot >= 4) continue;  // no such table: passed over
    const std::uint8_t* table = header->huffmanTables[slot];
    if (!table) continue;
    std::uint32_t codes = 0;
    for (int i = 0; i < 16; ++i) codes += table[i];
    if (codes != 12) return 0;
  }
  return 1;
}
