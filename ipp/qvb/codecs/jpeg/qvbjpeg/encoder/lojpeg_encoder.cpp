// The JPEG encoder object: creation with its software MCU encoder,
// configuration (size, sampling, quality, input mode, Exif/XMP/auxiliary
// blocks, comments), the pass-throughs that end the encoding and hand in
// tiles, and destruction in any state.
//
// What needs care: the setters validate nothing (lojpeg_beginEncoding
// refuses what cannot be coded), so destroy must cope with every partial
// state; and a failed lojpeg_createEncoder leaves the MCU encoder with the
// caller. The comment list grows one entry at a time and is never left
// half-changed when an allocation fails.
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"

#include <cstring>

#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Longest COM text: the length field counts itself (2 bytes) and carries at
// most 65,535.
constexpr uint32_t kMaxCommentBytes = 65535u - 2u;

constexpr LojpegMcuEncoder kSoftwareMcuEncoder = {
    nullptr, lojpegEncoderOutputInit, lojpegEncoderEncodeRows, lojpegEncoderFinish, lojpegEncoderDestroyOutput};

}  // namespace

DRESULT lojpeg_createSwMcuEncoder(LojpegMcuEncoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  void* record = nullptr;
  void* cell = nullptr;
  if (oslmem_allocReset(sizeof(LojpegMcuEncoder), &record) != QVB_OK) return QVB_E_NO_MEMORY;
  if (oslmem_allocReset(sizeof(LojpegEncoder*), &cell) != QVB_OK) {
    oslmem_free(record);
    return QVB_E_NO_MEMORY;
  }
  auto* m = static_cast<LojpegMcuEncoder*>(record);
  *m = kSoftwareMcuEncoder;
  m->state = static_cast<LojpegEncoder**>(cell);
  *out = m;
  return QVB_OK;
}

void lojpeg_destroyMcuEncoder(LojpegMcuEncoder* mcuEncoder) {
  if (!mcuEncoder) return;
  LojpegEncoder** cell = mcuEncoder->state;
  mcuEncoder->state = nullptr;
  oslmem_free(cell);
  oslmem_free(mcuEncoder);
}

DRESULT lojpeg_createEncoder(DTStream* stream, LojpegMcuEncoder* mcuEncoder, LojpegEncoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!mcuEncoder) return QVB_E_BAD_ARG;
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(LojpegEncoder), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* e = static_cast<LojpegEncoder*>(mem);
  e->stream = stream;
  e->mcuEncoder = mcuEncoder;
  *out = e;
  return QVB_OK;
}

DRESULT lojpeg_createSwEncoder(DTStream* stream, LojpegEncoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  LojpegMcuEncoder* m = nullptr;
  DRESULT r = lojpeg_createSwMcuEncoder(&m);
  if (r != QVB_OK) return r;
  r = lojpeg_createEncoder(stream, m, out);
  if (r != QVB_OK) lojpeg_destroyMcuEncoder(m);
  return r;
}

void lojpeg_destroyEncoder(LojpegEncoder* encoder) {
  if (!encoder) return;
  qvbjpegHeader* h = &encoder->header;
  for (uint8_t*& t : h->huffmanTables) {
    oslmem_free(t);
    t = nullptr;
  }
  for (uint8_t*& q : h->quantTables) {
    oslmem_free(q);
    q = nullptr;
  }
  for (uint32_t i = 0; i < h->commentCount; ++i) oslmem_free(h->comments[i].text);
  oslmem_free(h->comments);
  h->comments = nullptr;
  h->commentCount = 0;
  // Huffman encoders, fast tables, block offsets, MCU and work buffers.
  lojpeg_detail::freeCodingState(encoder);
  if (LojpegMcuEncoder* m = encoder->mcuEncoder) {
    if (m->destroy) m->destroy(m->state);
    m->state = nullptr;
    oslmem_free(m);
  }
  // The stream and the Exif, XMP and auxiliary blocks belong to the caller.
  oslmem_free(encoder);
}

DRESULT lojpeg_setEncoderDefaultConfig(LojpegEncoder* encoder, uint32_t width, uint32_t height, int32_t quality,
                                       uint32_t samplingId) {
  if (!encoder) return QVB_E_BAD_ARG;
  DRESULT r = lojpeg_setEncoderDims(encoder, width, height);
  if (r != QVB_OK) return r;
  encoder->inputColorMode = LOJPEG_INPUT_AYUV4444;
  r = lojpeg_setEncoderColorSpacing(encoder, samplingId);
  if (r != QVB_OK) return r;
  r = qvbjpeg_setDefaultHuffmanTables(&encoder->header);
  if (r != QVB_OK) return r;
  return qvbjpeg_setEncoderQuality(&encoder->header, quality);
}

DRESULT lojpeg_setEncoderDims(LojpegEncoder* encoder, uint32_t width, uint32_t height) {
  if (!encoder) return QVB_E_BAD_ARG;
  encoder->header.width = uint16_t(width);
  encoder->header.height = uint16_t(height);
  // Sizes that do not fit 16 bits are remembered so that beginning refuses
  // them rather than coding a truncated picture.
  encoder->dimsTruncated = (width > 0xFFFFu || height > 0xFFFFu) ? 1u : 0u;
  return QVB_OK;
}

DRESULT lojpeg_setEncoderColorSpacing(LojpegEncoder* encoder, uint32_t samplingId) {
  if (!encoder) return QVB_E_BAD_ARG;
  encoder->header.samplingId = samplingId;
  uint32_t components = 3;
  for (uint32_t nibble = 0; nibble < 6; ++nibble)
    if (((samplingId >> (4 * nibble)) & 0xFu) == 0) components = 1;
  encoder->header.componentCount = components;
  return QVB_OK;
}

uint32_t lojpeg_getEncoderColorSpacing(const LojpegEncoder* encoder) {
  return encoder ? encoder->header.samplingId : 0;
}

void lojpeg_setEncoderInputColorMode(LojpegEncoder* encoder, uint32_t colorMode) {
  if (encoder) encoder->inputColorMode = colorMode;
}

void lojpeg_setExifDataBlock(LojpegEncoder* encoder, const uint8_t* block, uint32_t size) {
  if (!encoder) return;
  // The header's Exif pointer is writable by type only; the encoder never
  // writes or frees the block (QVBJPEG_EXIF_BORROWED marks it borrowed).
  encoder->header.exifBlock = const_cast<uint8_t*>(block);
  encoder->header.exifSize = size;
  QVBJPEG_EXIF_BORROWED(&encoder->header) = 1;
}

void lojpeg_setXmpDataBlock(LojpegEncoder* encoder, const uint8_t* block, uint32_t size) {
  if (!encoder) return;
  encoder->xmpBlock = block;
  encoder->xmpSize = size;
}

void lojpeg_setAuxDataBlock(LojpegEncoder* encoder, const uint8_t* block, uint32_t size) {
  if (!encoder) return;
  encoder->auxBlock = block;
  encoder->auxSize = size;
}

DRESULT lojpeg_addComment(LojpegEncoder* encoder, const uint8_t* text, uint32_t length) {
  if (!encoder || (!text && length)) return QVB_E_BAD_ARG;
  qvbjpegHeader* h = &encoder->header;
  if (length > kMaxCommentBytes || h->commentCount == 0xFFFFu) return QVB_E_BAD_ARG;
  uint8_t* copy = nullptr;
  if (length) {
    copy = static_cast<uint8_t*>(oslmem_alloc(length));
    if (!copy) return QVB_E_NO_MEMORY;
    std::memcpy(copy, text, length);
  }
  const uint32_t n = h->commentCount;
  auto* list = static_cast<qvbjpegComment*>(oslmem_alloc((n + 1) * sizeof(qvbjpegComment)));
  if (!list) {
    oslmem_free(copy);
    return QVB_E_NO_MEMORY;
  }
  if (n) std::memcpy(list, h->comments, n * sizeof(qvbjpegComment));
  list[n].length = uint16_t(length);
  list[n].text = copy;
  oslmem_free(h->comments);
  h->comments = list;
  h->commentCount = uint16_t(n + 1);
  h->commentCapacity = n + 1;
  h->commentBytes += length;
  return QVB_OK;
}

void lojpeg_getEncoderHeader(LojpegEncoder* encoder, qvbjpegHeader** out) {
  if (out) *out = encoder ? &encoder->header : nullptr;
}

uint32_t lojpeg_getEncoderMcuWidth(const LojpegEncoder* encoder) { return encoder ? encoder->mcuWidth : 0; }

uint32_t lojpeg_getEncoderMcuHeight(const LojpegEncoder* encoder) { return encoder ? encoder->mcuHeight : 0; }

DRESULT lojpeg_addIPLFilterBlock(qvbcrt* context, LojpegEncoder* encoder, const LojpegEncoderTile* tile,
                                 uint32_t pictureWidth) {
  if (!encoder || !tile) return QVB_E_BAD_ARG;
  // The add-block operation exists only once beginning has completed.
  if (!encoder->begun || !encoder->addBlock) return QVB_E_WRONG_STATE;
  return encoder->addBlock(context, encoder, tile, pictureWidth);
}

DRESULT lojpeg_endEncoding(qvbcrt* context, LojpegEncoder* encoder) {
  if (!encoder) return QVB_E_BAD_ARG;
  if (!encoder->begun) return QVB_E_WRONG_STATE;
  LojpegMcuEncoder* m = encoder->mcuEncoder;
  return m->finish(m->state, context, m);
}

DRESULT lojpegEncoderOutputInit(LojpegEncoder** cell, DTStream* stream, LojpegEncoder* encoder) {
  if (!cell || !encoder) return QVB_E_BAD_ARG;
  *cell = encoder;
  return init_output_bitstream(&encoder->writer, stream);
}

void lojpegEncoderDestroyOutput(LojpegEncoder** cell) {
  if (!cell) return;
  *cell = nullptr;
  oslmem_free(cell);
}
