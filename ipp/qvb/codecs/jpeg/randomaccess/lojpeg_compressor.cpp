// Life cycle of the compressed-index writer: the record, one DC Huffman
// encoder per component from the picture's own tables, and the 256-entry
// tables of precomputed codes for small length differences.
//
// What is hard: the layout (data units per MCU, MCU count) comes from a
// parsed file, so every factor is checked before use and the MCU count is
// worked out in 64 bits; a half-built record is torn down through the same
// destroy as a whole one.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"

#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

struct Layout {
  uint32_t units = 0;     // data units per MCU
  uint32_t mcuCount = 0;
  bool supported = false;
};

Layout layoutOf(const qvbjpegHeader* h) {
  Layout l;
  const uint32_t n = h->componentCount;
  if (n != 1 && n != 3) return l;
  const uint32_t code = n == 1 ? 0x110000u : h->samplingId;
  static constexpr int kH[3] = {20, 12, 4};
  static constexpr int kV[3] = {16, 8, 0};
  uint32_t hmax = 0, vmax = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t hf = (code >> kH[i]) & 15u, vf = (code >> kV[i]) & 15u;
    if (hf == 0 || vf == 0 || hf > 4 || vf > 4) return l;
    hmax = hf > hmax ? hf : hmax;
    vmax = vf > vmax ? vf : vmax;
    l.units += hf * vf;
  }
  if (n == 3 && (((code >> 8) & 0xFFu) != 0x11u || (code & 0xFFu) != 0x11u)) return l;  // one Cb, one Cr
  const uint64_t across = (uint64_t(h->width) + 8 * hmax - 1) / (8 * hmax);
  const uint64_t down = (uint64_t(h->height) + 8 * vmax - 1) / (8 * vmax);
  const uint64_t mcus = across * down;
  if (mcus > 0xFFFFFFFFu) return l;
  l.mcuCount = uint32_t(mcus);
  l.supported = l.units == 1 || l.units == 3 || l.units == 4 || l.units == 6;
  return l;
}

uint32_t category(uint32_t magnitude) {
  uint32_t s = 0;
  while (magnitude) {
    ++s;
    magnitude >>= 1;
  }
  return s;
}

}  // namespace

int32_t lojpegIndexLayoutSupported(const qvbjpegHeader* header) {
  return header && layoutOf(header).supported ? 1 : 0;
}

DRESULT lojpegCreateIndexCompressor(const qvbjpegHeader* header, const DTBuffer* descriptor, uint32_t threshold,
                                    LojpegIndexCompressor** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!header || !descriptor) return QVB_E_BAD_ARG;
  const Layout layout = layoutOf(header);
  if (!layout.supported) return QVB_E_NOT_SUPPORTED;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(LojpegIndexCompressor), &block) != QVB_OK || !block) return QVB_E_NO_MEMORY;
  auto* c = static_cast<LojpegIndexCompressor*>(block);
  c->table = descriptor->data;
  c->size = descriptor->size;
  c->threshold = threshold;
  c->capacity = LOJPEG_INDEX_CAPACITY;
  c->unitsPerMcu = layout.units;
  c->mcuCount = layout.mcuCount;
  c->groupCount = layout.units == 1 ? 1 : 3;
  for (uint32_t g = 0; g < c->groupCount; ++g) {
    LojpegIndexGroup& grp = c->groups[g];
    grp.toggle = 1;
    grp.unitsPerMcu = (g == 0 && layout.units > 1) ? layout.units - 2 : 1;
    grp.longestRun = LOJPEG_INDEX_LONGEST_RUN / grp.unitsPerMcu;
  }
  c->componentCount = header->componentCount;
  for (uint32_t i = 0; i < c->componentCount; ++i) {
    const uint8_t* table = header->huffmanTables[header->dcSelector[i] & 3u];
    if (!table) continue;
    DRESULT r = huffman_initEncoder(&c->encoders[i], table, table + 16, HUFFMAN_DC_TABLE_SIZE);
    if (r != QVB_OK) {
      lojpegDestroyIndexCompressor(c);
      return r;
    }
    c->codes[i] = static_cast<uint16_t*>(oslmem_alloc(256 * sizeof(uint16_t)));
    if (!c->codes[i]) {
      lojpegDestroyIndexCompressor(c);
      return QVB_E_NO_MEMORY;
    }
    const HuffmanEncoder& e = c->encoders[i];
    for (int32_t v = -128; v < 128; ++v) {
      const uint32_t s = category(uint32_t(v < 0 ? -v : v));
      const uint32_t len = s < e.size ? e.codeLength[s] : 0;
      uint16_t entry = 0;
      if (len != 0 && len + s < 13) {
        const uint32_t extra = uint32_t(v >= 0 ? v : v - 1) & ((1u << s) - 1u);
        entry = uint16_t(((len + s) << 12) | (uint32_t(e.code[s]) << s) | extra);
      }
      c->codes[i][v + 128] = entry;
    }
  }
  *out = c;
  return QVB_OK;
}

void lojpegDestroyIndexCompressor(LojpegIndexCompressor* c) {
  if (!c) return;
  for (uint32_t i = 0; i < 4; ++i) {
    huffman_destroyEncoder(&c->encoders[i]);
    oslmem_free(c->codes[i]);
  }
  oslmem_free(c->output);
  oslmem_free(c);
}
