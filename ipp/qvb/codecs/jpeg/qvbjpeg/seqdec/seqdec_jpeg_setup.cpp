// Baseline decoder context: creation, geometry, Huffman and component set-up,
// the scale setting (collector, MCU decoder, index compressor), reuse for
// another picture, light copies for slices, and destruction.
//
// What is hard:
// - Geometry comes from the file: sampling factors of 4 are real (4:1:1,
//   V = 4), so the collector is sized from the MCU (one MCU row at the scale
//   may be 32 rows high) and a row group is never less than one MCU row.
// - A single-component frame is coded one block per MCU whatever factors
//   its frame header declares, so its geometry is always 1x1.
// - The fast DC tables are premultiplied in place by q[0]: that happens once
//   per DC decoder, which each component owns.
// - Sizes derived from the frame (MCU counts, the index buffer) are worked
//   out in 64 bits and capped before anything is allocated.
#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_dct.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_mcu.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvblimits.h"
#include "qvf/base/qvbsampling.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kDcPredictorStart = SEQDEC_DC_PREDICTOR_START;

uint32_t componentCount(const SeqdecJpegContext* c) {
  const uint32_t n = c->header ? c->header->componentCount : 0;
  return n > SEQDEC_MAX_COMPONENTS ? SEQDEC_MAX_COMPONENTS : n;
}

// The sampling code the geometry and the collector use.
uint32_t effectiveSampling(const qvbjpegHeader* h) {
  return h->componentCount == 1 ? 0x110000u : h->samplingId;
}

uint32_t log2Scale(uint32_t scale) { return scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0; }

bool validScale(uint32_t scale) { return scale == 1 || scale == 2 || scale == 4 || scale == 8; }

void resetPredictors(SeqdecJpegContext* c) {
  for (auto& comp : c->components) comp.dcPredictor = kDcPredictorStart;
}

void destroyDecoder(HuffmanDecoder*& slot) {
  if (!slot) return;
  huffman_destroyDecoder(slot);
  oslmem_free(slot);
  slot = nullptr;
}

DRESULT createCollector(SeqdecJpegContext* c) {
  qvbscanline_destroy(c->collector);
  c->collector = nullptr;
  const qvbjpegHeader* h = c->header;
  const uint32_t scale = c->scale;
  const uint32_t width = (uint32_t(h->width) + scale - 1) / scale;
  uint32_t rows = c->mcuHeight / scale;
  if (rows < 16) rows = 16;
  const uint32_t second = qvbjpeg_getJPGColorType(h) != QVBJPEG_COLOR_YCC ? 1u : 0u;
  return qvbscanline_createYuvPlanar(effectiveSampling(h), width, rows, second, &c->collector);
}

// Rows per group, stuffing, restart interval: what the scale setting and
// reinit share.
void setGroupGeometry(SeqdecJpegContext* c) {
  c->stuffing = 1;
  c->mcusPerRowCopy = c->mcusPerRow;
  uint32_t groups = (c->scale * 16u) / c->mcuHeight;
  c->mcuRowsPerGroup = groups ? groups : 1u;
  c->restartInterval = c->header->restartInterval;
}

// The compressor and an own index buffer of an earlier set-up (the scale
// set again, reinit, destroy).
void releaseIndexCompressor(SeqdecJpegContext* c) {
  if (c->ownIndexBuffer) oslmem_free(c->indexBuffer.data);
  lojpegDestroyIndexCompressor(c->indexCompressor);
  c->indexCompressor = nullptr;
  c->ownIndexBuffer = 0;
  c->indexBuffer = SeqdecIndexBuffer{};
}

// The own buffer is only sized here: the whole-image decode allocates it
// when it starts recording into it (indexBuffer.size bytes, also the
// compressor's table), so a decode that records nothing never holds it.
// A caller's table must cover every data unit (else 3) and is taken as
// complete: nothing is recorded into it. An own table above the index
// budget gives 15.
DRESULT setupIndexCompressor(SeqdecJpegContext* c) {
  releaseIndexCompressor(c);
  SeqdecJpegSettings& s = c->settings;
  s.recordLengths = 0;
  c->recordLengths = 0;
  const uint64_t mcus = uint64_t(c->mcusPerRow) * c->mcuRows;
  const uint64_t bytes = mcus * c->blocksPerMcu * 2u;
  if (!s.compressIndex) return QVB_OK;
  c->ownIndexBuffer = 1;
  if (s.callerBuffer) {
    if (uint64_t(s.callerBufferSize) < bytes) return QVB_E_BAD_ARG;
    c->ownIndexBuffer = 0;
    c->indexBuffer.size = s.callerBufferSize;
    c->indexBuffer.data = s.callerBuffer;
    c->indexBuffer.callerData = s.callerBuffer;
  } else if (bytes > QVB_LOJPEG_INDEX_BUDGET) {
    c->ownIndexBuffer = 0;
    return QVB_E_NOT_SUPPORTED;
  }
  if (lojpegCanCompressIndex(c->header) && lojpegIndexLayoutSupported(c->header) && mcus > 3) {
    if (c->ownIndexBuffer) c->indexBuffer.size = uint32_t(bytes);
    const DTBuffer descriptor{c->indexBuffer.size, c->indexBuffer.data};
    const DRESULT r =
        lojpegCreateIndexCompressor(c->header, &descriptor, s.compressThreshold, &c->indexCompressor);
    if (r != QVB_OK) {
      c->indexBuffer = SeqdecIndexBuffer{};
      c->ownIndexBuffer = 0;
      return r;
    }
    if (c->ownIndexBuffer) s.recordLengths = 1;
    else c->indexCompressor->position = c->indexCompressor->size;
    return r;
  }
  // No compressed index for this picture: the decode goes on without one.
  s.compressIndex = 0;
  c->ownIndexBuffer = 0;
  c->indexBuffer = SeqdecIndexBuffer{};
  return QVB_OK;
}

}  // namespace

DRESULT seqdec_jpeg_baseline_init(SeqdecJpegContext* c) {
  if (!c || !c->header) return QVB_E_BAD_ARG;
  const qvbjpegHeader* h = c->header;
  const uint32_t n = componentCount(c);
  if (n == 0 || h->width == 0 || h->height == 0) return QVB_E_CORRUPT;
  const uint32_t code = effectiveSampling(h);
  uint32_t hmax = 0, vmax = 0, blocks = 0;
  uint8_t hs[4] = {0, 0, 0, 0}, vs[4] = {0, 0, 0, 0};
  for (uint32_t i = 0; i < n; ++i) {
    hs[i] = uint8_t(qvb_samplingH(code, i));
    vs[i] = uint8_t(qvb_samplingV(code, i));
    if (hs[i] == 0 || vs[i] == 0) return QVB_E_CORRUPT;
    if (hs[i] > 4 || vs[i] > 4) return QVB_E_CORRUPT;
    if (hs[i] == 3 || vs[i] == 3) return QVB_E_UNSUPPORTED_CODING;  // legal, not taken
    if (hs[i] > hmax) hmax = hs[i];
    if (vs[i] > vmax) vmax = vs[i];
    blocks += uint32_t(hs[i]) * vs[i];
  }
  if (blocks > SEQDEC_MAX_BLOCKS) return QVB_E_NOT_SUPPORTED;
  c->mcuWidth = hmax * 8;
  c->mcuHeight = vmax * 8;
  c->mcusPerRow = (uint32_t(h->width) + c->mcuWidth - 1) / c->mcuWidth;
  c->mcuRows = (uint32_t(h->height) + c->mcuHeight - 1) / c->mcuHeight;
  c->blocksPerMcu = blocks;
  uint32_t k = 0;
  for (uint32_t i = 0; i < SEQDEC_MAX_COMPONENTS; ++i) {
    c->hSampling[i] = hs[i];
    c->vSampling[i] = vs[i];
    for (uint32_t b = 0; i < n && b < uint32_t(hs[i]) * vs[i]; ++b) c->blockList[k++] = uint8_t(i);
  }
  for (; k < SEQDEC_MAX_BLOCKS; ++k) c->blockList[k] = 0;
  return QVB_OK;
}

DRESULT seqdec_jpeg_huffman_init(SeqdecJpegContext* c) {
  if (!c || !c->header) return QVB_E_BAD_ARG;
  const qvbjpegHeader* h = c->header;
  const uint32_t n = componentCount(c);
  for (uint32_t i = 0; i < n; ++i) {
    if (c->dcDecoders[i]) continue;
    const uint8_t* table = h->huffmanTables[h->dcSelector[i] & 3u];
    if (!table) return QVB_E_CORRUPT;
    const DRESULT r = huffman_createDcDecoderHelper(&c->dcDecoders[i], table);
    if (r != QVB_OK) return r;
  }
  for (uint32_t s = 0; s < 4; ++s) {
    const uint8_t* table = h->huffmanTables[QVBJPEG_AC_TABLE_BASE + s];
    if (!table || c->acDecoders[s]) continue;
    const DRESULT r = huffman_createAcDecoderHelper(&c->acDecoders[s], table);
    if (r != QVB_OK) return r;
  }
  for (uint32_t i = 0; i < n; ++i)
    if (!c->acDecoders[h->acSelector[i] & 3u]) return QVB_E_CORRUPT;
  return QVB_OK;
}

DRESULT seqdec_jpeg_context_init(SeqdecJpegContext* c, inputStream* reader) {
  if (!c || !c->header) return QVB_E_BAD_ARG;
  const qvbjpegHeader* h = c->header;
  const uint32_t n = componentCount(c);
  for (uint32_t i = 0; i < n; ++i) {
    SeqdecJpegComponent& comp = c->components[i];
    const uint8_t* q = h->quantTables[h->quantSelector[i] & 3u];
    if (!q) return QVB_E_CORRUPT;
    comp.unit.reader = reader;
    comp.unit.dc = c->dcDecoders[i];
    comp.unit.ac = c->acDecoders[h->acSelector[i] & 3u];
    std::memcpy(comp.quant, q, 64);
    qvbjpeg_preMultChenQuantization(comp.quant, comp.idct8x8);
    qvbjpeg_preMultChen4x4(comp.quant, comp.idct4x4);
    comp.rowLength = uint32_t(c->hSampling[i]) * 8u;
    comp.blocks = uint32_t(c->hSampling[i]) * c->vSampling[i];
    const uint32_t q0 = comp.quant[0] ? comp.quant[0] : 1u;
    comp.dcReciprocal = q0 == 1 ? uint16_t(65535) : uint16_t(65536u / q0);
    comp.dcPredictor = kDcPredictorStart;
    // Fold q[0] into the fast DC table: value in the high 12 bits, code
    // plus magnitude length in the low 4.
    if (HuffmanDecoder* dc = comp.unit.dc) {
      for (int16_t& e : dc->fastDc) {
        if (e == 0) continue;
        const int32_t value = int32_t(e) >> 4;
        const int32_t product = value * int32_t(q0);
        e = (product >= -2048 && product <= 2047) ? int16_t((product * 16) | (e & 15)) : int16_t(0);
      }
    }
  }
  return QVB_OK;
}

DRESULT seqdec_jpeg_skip_init(SeqdecJpegContext* c) {
  if (!c) return QVB_E_BAD_ARG;
  for (HuffmanDecoder* ac : c->acDecoders) {
    if (!ac || ac->skip[0] != 0) continue;
    const DRESULT r = huffman_createSkipTableFast(ac);
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

void qvbjpeg_deinitBaseDecoder(SeqdecJpegContext* c) {
  if (!c) return;
  for (uint32_t i = 0; i < 4; ++i) {
    destroyDecoder(c->dcDecoders[i]);
    destroyDecoder(c->acDecoders[i]);
  }
}

DRESULT seqdec_jpeg_baseline_create(DTStream* stream, qvbjpegHeader* header, SeqdecJpegContext** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(SeqdecJpegContext), &block) != QVB_OK || !block) return QVB_E_NO_MEMORY;
  auto* c = static_cast<SeqdecJpegContext*>(block);
  resetPredictors(c);
  c->stream = stream;
  DRESULT r = QVB_OK;
  if (header) {
    c->header = header;
    // A stream that cannot seek is positioned by the decode step.
    if (dtstream_canSeek(stream)) r = dtstream_seek(stream, qvbjpeg_getFirstMCUPos(header));
  } else {
    r = qvbjpeg_createHeader(&c->header);
    if (r == QVB_OK) {
      c->header->mark = 2;
      r = qvbjpeg_parseHeader(stream, c->header, 0);
    }
  }
  if (r == QVB_OK && c->header->progressive) r = QVB_E_UNSUPPORTED_CODING;
  if (r == QVB_OK) r = seqdec_jpeg_baseline_init(c);
  if (r == QVB_OK) r = seqdec_jpeg_huffman_init(c);
  if (r == QVB_OK) r = seqdec_jpeg_context_init(c, &c->reader);
  if (r != QVB_OK) {
    seqdec_jpeg_baseline_destroy(c);
    return r;
  }
  c->stuffing = 1;
  c->mcusToDecode = c->mcusPerRow * c->mcuRows;
  *out = c;
  return QVB_OK;
}

DRESULT seqdec_jpeg_baseline_set_scale(SeqdecJpegContext* c, uint32_t scale) {
  if (!c || !c->header) return QVB_E_BAD_ARG;
  if (!validScale(scale)) return QVB_E_BAD_ARG;
  c->scale = scale;
  DRESULT r = seqdec_jpeg_baseline_init(c);
  if (r != QVB_OK) return r;
  if (scale != 1) {
    r = seqdec_jpeg_skip_init(c);
    if (r != QVB_OK) return r;
  }
  setGroupGeometry(c);
  r = createCollector(c);
  if (r != QVB_OK) return r;
  prepareDestinationPointers(c);
  const uint32_t slot = log2Scale(scale);
  const SeqdecMcuFunction* table = c->settings.mcuTable;
  c->mcuFunction = table && table[slot] ? table[slot] : JPEG_mcuFunctions[slot];
  return setupIndexCompressor(c);
}

DRESULT seqdec_jpeg_baseline_reinit(SeqdecJpegContext* c, DTStream* stream) {
  if (!c || !c->header || !stream) return QVB_E_BAD_ARG;
  if (!validScale(c->scale)) return QVB_E_WRONG_STATE;
  // Nothing that was derived from the previous picture survives: its
  // Huffman decoders (the new picture may name other tables, or tables the
  // old one did not have), the premultiplied and folded tables, the layout,
  // the collector and the index compressor are all built again. Until that
  // succeeds the context has no collector, so a decode step refuses it.
  qvbscanline_destroy(c->collector);
  c->collector = nullptr;
  releaseIndexCompressor(c);
  qvbjpeg_deinitBaseDecoder(c);
  c->stream = stream;
  c->mcusSinceRestart = 0;
  c->indexMcuCounters[0] = c->indexMcuCounters[1] = 0;
  c->startBitOffset = 0;
  resetPredictors(c);
  DRESULT r = qvbjpeg_parseHeader(stream, c->header, 0);
  if (r != QVB_OK) return r;
  if (c->header->progressive) return QVB_E_UNSUPPORTED_CODING;
  r = seqdec_jpeg_baseline_init(c);
  if (r == QVB_OK) r = seqdec_jpeg_huffman_init(c);
  if (r == QVB_OK) r = seqdec_jpeg_context_init(c, &c->reader);
  if (r == QVB_OK && c->scale != 1) r = seqdec_jpeg_skip_init(c);
  if (r != QVB_OK) return r;
  c->mcusToDecode = c->mcusPerRow * c->mcuRows;
  setGroupGeometry(c);
  r = createCollector(c);
  if (r != QVB_OK) return r;
  prepareDestinationPointers(c);
  return setupIndexCompressor(c);
}

DRESULT seqdec_jpeg_baseline_dup(SeqdecJpegContext* c, DTStream* stream, SeqdecJpegContext** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!c || !stream) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(SeqdecJpegContext), &block) != QVB_OK || !block) return QVB_E_NO_MEMORY;
  auto* d = static_cast<SeqdecJpegContext*>(block);
  d->header = c->header;
  std::memcpy(d->dcDecoders, c->dcDecoders, sizeof d->dcDecoders);
  std::memcpy(d->acDecoders, c->acDecoders, sizeof d->acDecoders);
  std::memcpy(d->blockList, c->blockList, sizeof d->blockList);
  d->mcusPerRow = c->mcusPerRow;
  d->mcuRows = c->mcuRows;
  d->mcuWidth = c->mcuWidth;
  d->mcuHeight = c->mcuHeight;
  d->blocksPerMcu = c->blocksPerMcu;
  std::memcpy(d->hSampling, c->hSampling, sizeof d->hSampling);
  std::memcpy(d->vSampling, c->vSampling, sizeof d->vSampling);
  std::memcpy(d->components, c->components, sizeof d->components);
  for (auto& comp : d->components) comp.unit.reader = &d->reader;
  d->stream = stream;
  d->stuffing = 1;
  d->mcusToDecode = d->mcusPerRow * d->mcuRows;
  *out = d;
  return QVB_OK;
}

void seqdec_jpeg_baseline_destroy_dup(SeqdecJpegContext* d) {
  if (!d) return;
  qvbscanline_destroy(d->collector);
  oslmem_free(d);
}

void seqdec_jpeg_baseline_destroy(SeqdecJpegContext* c) {
  if (!c) return;
  releaseIndexCompressor(c);
  if (c->header && c->header->mark == 2) qvbjpeg_destroyHeader(c->header);
  c->header = nullptr;
  qvbjpeg_deinitBaseDecoder(c);
  qvbscanline_destroy(c->collector);
  qvbcrt_destroy(c->registry);
  oslmem_free(c);
}
