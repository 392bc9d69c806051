// The compressed-index writer: the record (one DC Huffman encoder per
// component from the picture's own tables, and 256-entry tables of
// precomputed codes for small length differences) and the compression of a
// data-unit length table into the run-coded stream.
//
// What is hard:
// - The layout (data units per MCU, MCU count) comes from a parsed file, so
//   every factor is checked before use and the MCU count is worked out in
//   64 bits; the caller's length table must cover every data unit.
// - Room: one pass may code a thousand MCUs, far more than the writer's
//   2,048-byte margin, so room for one MCU (every number at most 27 bits)
//   is reserved before each MCU, not once per pass.
// - Run headers and differences must come in exactly the order the reader
//   consumes them (headers of the groups whose runs ended, in group order,
//   then the MCUs the shortest run covers); a difference the 12-code tables
//   cannot express ends the compression with 15 (no index).
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"

#include "qvb/base/bitstream/outputbitstream.h"
#include "qvb/base/bitstream/outputbitstream_internal.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"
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

using lojpeg_detail::category;
using lojpeg_detail::extraBits;

// Bytes one number can add: a code of at most 16 bits and 11 extra bits,
// with up to 7 bits pending.
constexpr uint32_t kNumberBytes = 5;

inline uint32_t lengthAt(const uint8_t* table, uint64_t unit) {
  return uint32_t(table[2 * unit]) | uint32_t(table[2 * unit + 1]) << 8;
}

// A run of count data units as a header value.
inline int32_t runHeader(uint32_t count) {
  return (count & 1u) ? -int32_t((count + 1) / 2) : int32_t(count / 2);
}

// First data unit of group g within an MCU of the length table.
inline uint32_t groupStart(uint32_t g, uint32_t lumaUnits) { return g == 0 ? 0 : lumaUnits + g - 1; }

DRESULT putNumber(LojpegIndexCompressor* c, output_bitstream* w, int32_t v, uint32_t g) {
  if (v >= -128 && v <= 127) {
    const uint16_t entry = c->codes[g][v + 128];
    if (entry) {
      lojpeg_putBits(w, entry >> 12, entry & 0xFFFu);
      return QVB_OK;
    }
  }
  return lojpegPutIndexValue(c, w, v, g);
}

// 1 when some data unit of group g in MCU m is shorter than t.
bool hasShortUnit(const LojpegIndexCompressor* c, uint32_t g, uint64_t m) {
  const LojpegIndexGroup& grp = c->groups[g];
  const uint64_t first = m * c->unitsPerMcu + groupStart(g, c->groups[0].unitsPerMcu);
  for (uint32_t u = 0; u < grp.unitsPerMcu; ++u)
    if (lengthAt(c->table, first + u) < c->threshold) return true;
  return false;
}

// MCUs of the next run of group g (state = its toggle before the flip).
uint32_t nextRun(const LojpegIndexCompressor* c, uint32_t g, uint32_t mcusLeft) {
  const LojpegIndexGroup& grp = c->groups[g];
  if (c->threshold == 0) {
    if (grp.toggle == 1) return 0;  // an empty skipped run
    return mcusLeft < grp.longestRun ? mcusLeft : grp.longestRun;
  }
  // Runs follow the data: while the MCU's flag equals the state; the MCU
  // that ends a coded run belongs to it, the one that ends a skipped run
  // does not.
  const uint32_t cap = LOJPEG_INDEX_LONGEST_THRESHOLD_RUN / grp.unitsPerMcu;
  const bool state = grp.toggle == 1;
  uint32_t run = 0;
  while (run < mcusLeft && run < cap) {
    const bool flag = hasShortUnit(c, g, uint64_t(c->mcusCoded) + run);
    if (flag != state) {
      if (!state) ++run;
      break;
    }
    ++run;
  }
  return run;
}

// Codes (or, in a skipped run, passes over) group g's data units of MCU m.
DRESULT codeMcu(LojpegIndexCompressor* c, output_bitstream* w, uint64_t m) {
  const uint32_t luma = c->groups[0].unitsPerMcu;
  for (uint32_t g = 0; g < c->groupCount; ++g) {
    LojpegIndexGroup& grp = c->groups[g];
    const uint64_t first = m * c->unitsPerMcu + groupStart(g, luma);
    for (uint32_t u = 0; u < grp.unitsPerMcu; ++u) {
      const uint32_t length = lengthAt(c->table, first + u);
      if (grp.toggle == 1) {
        const DRESULT r = putNumber(c, w, int32_t(length) - int32_t(grp.previous), g);
        if (r != QVB_OK) return r;
      }
      grp.previous = length;
    }
  }
  return QVB_OK;
}

DRESULT compressRuns(LojpegIndexCompressor* c, output_bitstream* w) {
  const uint32_t total = c->mcuCount;
  while (c->mcusCoded < total) {
    DRESULT r = output_ensure_room(w, LOJPEG_INDEX_GROUPS * kNumberBytes);
    if (r != QVB_OK) return r;
    for (uint32_t g = 0; g < c->groupCount; ++g) {
      LojpegIndexGroup& grp = c->groups[g];
      if (grp.remaining != 0) continue;
      const uint32_t run = nextRun(c, g, total - c->mcusCoded);
      r = putNumber(c, w, runHeader(run * grp.unitsPerMcu), g);
      if (r != QVB_OK) return r;
      grp.remaining = run;
      grp.toggle ^= 1u;
    }
    uint32_t k = c->groups[0].remaining;
    for (uint32_t g = 1; g < c->groupCount; ++g)
      if (c->groups[g].remaining < k) k = c->groups[g].remaining;
    for (uint32_t i = 0; i < k; ++i) {
      r = output_ensure_room(w, c->unitsPerMcu * kNumberBytes);
      if (r == QVB_OK) r = codeMcu(c, w, uint64_t(c->mcusCoded) + i);
      if (r != QVB_OK) return r;
    }
    for (uint32_t g = 0; g < c->groupCount; ++g) c->groups[g].remaining -= k;
    c->mcusCoded += k;
    c->position = uint32_t(uint64_t(c->mcusCoded) * c->unitsPerMcu * 2u);
  }
  // Zero bits until 31 are pending, then the last byte padded.
  DRESULT r = output_ensure_room(w, 8);
  if (r != QVB_OK) return r;
  lojpeg_putBits(w, 31u - w->pending, 0);
  output_flush(w);
  return QVB_OK;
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
    if (!table) {
      if (i < c->groupCount) {  // a group needs its component's table
        lojpegDestroyIndexCompressor(c);
        return QVB_E_NOT_SUPPORTED;
      }
      continue;
    }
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
      const uint32_t s = category(v);
      const uint32_t len = s < e.size ? e.codeLength[s] : 0;
      uint16_t entry = 0;
      if (len != 0 && len + s < 13) entry = uint16_t(((len + s) << 12) | (uint32_t(e.code[s]) << s) | extraBits(v, s));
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
  oslmem_free(c->output.data);
  oslmem_free(c);
}

void lojpeg_putBits(output_bitstream* w, uint32_t count, uint32_t bits) {
  if (count == 0) return;
  if (count > 32) count = 32;
  const uint64_t mask = (uint64_t(1) << count) - 1u;
  const uint64_t acc = (uint64_t(w->accumulator) << count) | (bits & mask);
  uint32_t pending = w->pending + count;
  uint8_t* const out = w->window;
  uint32_t index = w->index;
  while (pending >= 8) {
    pending -= 8;
    out[index++] = uint8_t(acc >> pending);
  }
  w->index = index;
  w->accumulator = uint32_t(acc);
  w->pending = pending;
}

DRESULT lojpegPutIndexValue(LojpegIndexCompressor* c, output_bitstream* w, int32_t value, uint32_t group) {
  if (!c || !w || group >= c->groupCount) return QVB_E_BAD_ARG;
  if (value < -0xFFFF || value > 0xFFFF) return QVB_E_NOT_SUPPORTED;
  const uint32_t s = category(value);
  const HuffmanEncoder& e = c->encoders[group];
  if (s > LOJPEG_INDEX_MAX_CATEGORY || !e.codeLength || s >= e.size || e.codeLength[s] == 0)
    return QVB_E_NOT_SUPPORTED;
  huffman_encodeSymbolWithoutEscape(&e, w, s);
  lojpeg_putBits(w, s, extraBits(value, s));
  return QVB_OK;
}

DRESULT lojpegCompressIndex(LojpegIndexCompressor* c) {
  if (!c) return QVB_E_BAD_ARG;
  const uint64_t units = uint64_t(c->mcuCount) * c->unitsPerMcu;
  if (!c->table || uint64_t(c->size) < 2 * units) return QVB_E_BAD_ARG;
  c->position = 0;
  c->mcusCoded = 0;
  for (uint32_t g = 0; g < c->groupCount; ++g) {
    c->groups[g].toggle = 1;
    c->groups[g].remaining = 0;
    c->groups[g].previous = 0;
  }
  oslmem_free(c->output.data);
  c->output = DTBuffer{0, nullptr};
  c->output.data = static_cast<uint8_t*>(oslmem_alloc(LOJPEG_INDEX_CAPACITY));
  if (!c->output.data) return QVB_E_NO_MEMORY;
  c->output.size = LOJPEG_INDEX_CAPACITY;
  DRESULT r = dtstream_createBufferStream(&c->output, 0, &c->writer);
  output_bitstream w{};
  if (r == QVB_OK) r = init_output_bitstream2(&w, c->writer, LOJPEG_INDEX_CAPACITY);
  if (r == QVB_OK) r = compressRuns(c, &w);
  if (w.window) {
    const DRESULT closed = close_output_bitstream(&w);
    if (r == QVB_OK) r = closed;
  }
  uint32_t size = 0;
  if (r == QVB_OK) r = dtstream_tell(c->writer, &size);
  dtstream_destroy(c->writer);
  c->writer = nullptr;
  if (r != QVB_OK) {
    oslmem_free(c->output.data);
    c->output = DTBuffer{0, nullptr};
    return r;
  }
  c->output.size = size;
  c->checkWord = units >= 3 ? lengthAt(c->table, units - 3) << 16 | lengthAt(c->table, units - 2) : 0xFFFFFFFFu;
  return QVB_OK;
}
