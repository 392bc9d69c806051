// The progressive-to-baseline transcode of the random-access decoder.
//
// Every step resumes from a context kept at level 0 of the decoder's
// registry: first the scan store is read (resumable through the progressive
// state's own resume record, so a stream short of data answers 1537 and the
// next call goes on where the walk stopped), then one MCU row per step is
// decoded into coefficients and coded again with the standard tables.
//
// What is hard:
// - Segments. Each segment is written from the start of a 16 KiB buffer;
//   an MCU whose end would carry the segment to 65,472 bits or more is
//   undone (data-unit counter, DC predictors of the encoder) and coded
//   again at the start of the next segment, so every per-MCU offset fits
//   16 bits. An MCU that does not fit an empty segment is corrupt input
//   (the encoder's clamping keeps real MCUs far below the bound).
// - Room. The data-unit coder checks no room: each MCU reserves 418 bytes
//   per data unit. An MCU starts below 8,184 bytes of a 16,384-byte window
//   over a buffer stream that may not grow, so the window is never traded
//   and the bytes stay where the segment copy reads them.
// - Tables. The decoder's header gets copies of the standard tables the
//   encoder used (and its selectors) before the index set-up builds the
//   Huffman decoders, so tables of the progressive header are never
//   checked as baseline tables.
// - Failure is final: the decoder keeps state -1 and the code.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_transcode.h"

#include <cstring>
#include <initializer_list>

#include "qvb/base/bitstream/outputbitstream_internal.h"
#include "qvb/base/qvbresume.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_entropy.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

struct LojpegTranscodeContext {
  DTBuffer output;             // the 16 KiB working buffer (owned data)
  DTStream* outStream;         // buffer stream over output (owned)
  LojpegMcuEncoder* mcuEncoder; // owned until the encoder takes it
  LojpegEncoder* encoder;      // owned
  uint32_t stage;              // 0 scans, 1 rows
  // Row record.
  uint32_t segmentStart;       // running bit position of the segment's first MCU
  uint32_t mcu;                // next MCU to encode
  uint32_t row;                // next MCU row to decode
  uint32_t dataUnit;           // next data unit of the per-data-unit tables
  uint32_t running;            // running bit position of the re-encoded data
  int16_t savedDc[4];          // encoder predictors after the last MCU that fitted
};

namespace {

constexpr int32_t kResumeLabel = 2;
constexpr uint32_t kMaxUnitBytes = 418;  // one data unit, fully stuffed
constexpr uint32_t kComponents = 4;
constexpr int32_t kDcBias = SEQDEC_DC_PREDICTOR_START;
constexpr int32_t kDcMax = 2047;

void destroyContext(void* p) { lojpeg_destroyTranscodeContext(static_cast<LojpegTranscodeContext*>(p)); }

// Places a stream at a position: a seek where it can seek, else a forward
// skip (a stream that cannot seek is used as the progressive decoder uses
// it).
DRESULT positionStream(DTStream* stream, uint32_t target) {
  if (dtstream_canSeek(stream)) return dtstream_seek(stream, target);
  uint32_t pos = 0;
  const DRESULT r = dtstream_tell(stream, &pos);
  if (r != QVB_OK || pos == target) return r;
  return pos < target ? dtstream_skip(stream, target - pos) : dtstream_seek(stream, target);
}

uint8_t* copyTable(const uint8_t* t) {
  uint32_t symbols = 0;
  for (uint32_t i = 0; i < 16; ++i) symbols += t[i];
  auto* copy = static_cast<uint8_t*>(oslmem_alloc(16 + symbols));
  if (copy) std::memcpy(copy, t, 16 + symbols);
  return copy;
}

// The decoder's header takes the encoder's tables and selectors; its old
// Huffman decoders go (the index set-up builds new ones from the copies).
DRESULT switchTables(LojpegDecoder* d, const LojpegEncoder* enc) {
  qvbjpegHeader* h = d->base.header;
  for (uint32_t slot = 0; slot < 4; ++slot) {
    for (HuffmanDecoder** dec : {&d->base.dcDecoders[slot], &d->base.acDecoders[slot]}) {
      if (!*dec) continue;
      huffman_destroyDecoder(*dec);  // its tables; the record is ours to free
      oslmem_free(*dec);
      *dec = nullptr;
    }
  }
  for (uint32_t i = 0; i < QVBJPEG_TABLE_SET_SIZE; ++i) {
    oslmem_free(h->huffmanTables[i]);
    h->huffmanTables[i] = nullptr;
    if (const uint8_t* t = enc->header.huffmanTables[i]) {
      h->huffmanTables[i] = copyTable(t);
      if (!h->huffmanTables[i]) return QVB_E_NO_MEMORY;
    }
  }
  for (uint32_t c = 0; c < kComponents; ++c) {
    h->dcSelector[c] = enc->header.dcSelector[c];
    h->acSelector[c] = enc->header.acSelector[c];
  }
  h->restartInterval = 0;  // the re-encoding has no restart markers
  return QVB_OK;
}

DRESULT openWriter(LojpegTranscodeContext* t) {
  DRESULT r = dtstream_createBufferStream(&t->output, LOJPEG_TRANSCODE_BUFFER_BYTES, &t->outStream);
  if (r != QVB_OK) return r;
  t->encoder->stream = t->outStream;
  return init_output_bitstream2(&t->encoder->writer, t->outStream, LOJPEG_TRANSCODE_BUFFER_BYTES);
}

void closeWriter(LojpegTranscodeContext* t) {
  output_flush(&t->encoder->writer);
  close_output_bitstream(&t->encoder->writer);
  dtstream_destroy(t->outStream);
  t->outStream = nullptr;
}

// Once the scans are stored: the row decoder, the geometry, the encoder and
// its writer, the decoder's tables and the index tables.
DRESULT setUp(LojpegDecoder* d, LojpegTranscodeContext* t) {
  SeqdecJpegProgressiveContext* p = &d->progressive;
  uint32_t stored = 0;
  DRESULT r = jprog_initialiseDecoder(&p->state, &stored, p);
  if (r != QVB_OK) return r;
  d->state = LOJPEG_STATE_HEADER;
  d->prefetch = 1;
  if ((r = seqdec_jpeg_baseline_init(&d->base)) != QVB_OK) return r;
  if (d->base.mcusPerRow != p->mcusPerRow || d->base.mcuRows != p->mcuRows) return QVB_E_NOT_SUPPORTED;

  t->output.data = static_cast<uint8_t*>(oslmem_alloc(LOJPEG_TRANSCODE_BUFFER_BYTES));
  if (!t->output.data) return QVB_E_NO_MEMORY;
  std::memset(t->output.data, 0, LOJPEG_TRANSCODE_BUFFER_BYTES);
  t->output.size = LOJPEG_TRANSCODE_BUFFER_BYTES;
  if ((r = dtstream_createBufferStream(&t->output, LOJPEG_TRANSCODE_BUFFER_BYTES, &t->outStream)) != QVB_OK) return r;
  if ((r = lojpeg_createSwMcuEncoder(&t->mcuEncoder)) != QVB_OK) return r;
  if ((r = lojpeg_createEncoder(t->outStream, t->mcuEncoder, &t->encoder)) != QVB_OK) return r;
  t->mcuEncoder = nullptr;  // the encoder's now
  LojpegEncoder* enc = t->encoder;
  if ((r = qvbjpeg_cloneEncoderHeadersFromDecoder(&enc->header, d->base.header)) != QVB_OK) return r;
  // One component codes one data unit per MCU whatever its frame declares.
  if (enc->header.componentCount == 1) enc->header.samplingId = LOJPEG_SAMPLING_GREY;
  lojpeg_setEncoderInputColorMode(enc, LOJPEG_INPUT_AYUV4444);
  if ((r = qvbjpeg_setDefaultHuffmanTables(&enc->header)) != QVB_OK) return r;
  if ((r = lojpeg_initEncoder(enc)) != QVB_OK) return r;
  if (enc->blocksPerMcu != d->base.blocksPerMcu) return QVB_E_NOT_SUPPORTED;
  if ((r = init_output_bitstream2(&enc->writer, t->outStream, LOJPEG_TRANSCODE_BUFFER_BYTES)) != QVB_OK) return r;

  if ((r = switchTables(d, enc)) != QVB_OK) return r;
  freeIndexTables(d);  // those of an abandoned attempt
  if ((r = prepareForIndexingAlloc(d)) != QVB_OK) return r;
  d->state = LOJPEG_STATE_PREPARING;  // abort still applies while rows are coded
  d->segmentCount = 1;
  d->segments[0] = LojpegSegment{};
  for (uint32_t c = 0; c < kComponents; ++c) t->savedDc[c] = enc->coders[c].dcPredictor;
  return QVB_OK;
}

// Keeps the segment table's last record filled: bytes of the output buffer
// copied into a buffer of `length` + `room` zero-filled bytes.
DRESULT keepSegment(LojpegDecoder* d, const LojpegTranscodeContext* t, uint32_t length, uint32_t bytes,
                    uint32_t lastMcu) {
  void* mem = nullptr;
  if (oslmem_allocReset(bytes, &mem) != QVB_OK || !mem) return QVB_E_NO_MEMORY;
  std::memcpy(mem, t->output.data, length);
  LojpegSegment& seg = d->segments[d->segmentCount - 1];
  seg.data = static_cast<uint8_t*>(mem);
  seg.position = 0;
  seg.length = length;
  seg.lastMcu = lastMcu;
  return QVB_OK;
}

// Appends a segment record for MCU m, growing the table when it is full.
DRESULT openSegment(LojpegDecoder* d, uint32_t m) {
  if (d->segmentCount == d->segmentCapacity) {
    const uint64_t capacity = uint64_t(d->segmentCapacity) + LOJPEG_SEGMENT_CAPACITY_STEP;
    void* mem = nullptr;
    if (oslmem_allocReset(uint32_t(capacity * sizeof(LojpegSegment)), &mem) != QVB_OK || !mem)
      return QVB_E_NO_MEMORY;
    std::memcpy(mem, d->segments, sizeof(LojpegSegment) * d->segmentCount);
    oslmem_free(d->segments);
    d->segments = static_cast<LojpegSegment*>(mem);
    d->segmentCapacity = uint32_t(capacity);
  }
  LojpegSegment& seg = d->segments[d->segmentCount++];
  seg = LojpegSegment{};
  seg.firstMcu = m;
  return QVB_OK;
}

// Codes MCU m (column x of the decoded row) at the writer's position and
// records its index entries. The running position moves past it.
DRESULT encodeMcu(LojpegDecoder* d, LojpegTranscodeContext* t, uint32_t x) {
  LojpegEncoder* enc = t->encoder;
  JprogState* st = &d->progressive.state;
  const uint32_t count = d->base.header->componentCount;
  DRESULT r = output_ensure_room(&enc->writer, d->base.blocksPerMcu * kMaxUnitBytes);
  if (r != QVB_OK) return r;
  d->mcuOffsets[t->mcu] = uint16_t(t->running - t->segmentStart);
  uint32_t du = t->dataUnit;
  for (uint32_t c = 0; c < count; ++c) {
    const uint32_t units = st->blocksPerMcu[c];
    const int32_t* block = st->rows[c] + size_t(x) * units * 64u;
    const int32_t q0 = d->base.components[c].quant[0];
    for (uint32_t u = 0; u < units; ++u, ++du, block += 64) {
      const uint32_t before = output_get_bitoffset(&enc->writer);
      lojpeg_huffmanEncodeDataUnitNonZigZag(enc, &enc->coders[c], block);
      const uint32_t bits = output_get_bitoffset(&enc->writer) - before;
      const int32_t dc = int32_t(int16_t(block[0])) * q0 + kDcBias;
      d->dcValues[du] = int16_t(dc < 0 ? 0 : dc > kDcMax ? kDcMax : dc);
      d->lengths[du] = uint8_t(bits < 256 ? bits : 0);
      t->running += bits;
    }
  }
  return QVB_OK;
}

// One MCU row: decoded, then coded column by column.
DRESULT transcodeRow(LojpegDecoder* d, LojpegTranscodeContext* t) {
  SeqdecJpegProgressiveContext* p = &d->progressive;
  DRESULT r = jprog_decodeMcuRow(&p->state, t->row, 1, p);
  if (r != QVB_OK) return r;
  LojpegEncoder* enc = t->encoder;
  const uint32_t units = d->base.blocksPerMcu;
  for (uint32_t x = 0; x < d->base.mcusPerRow; ++x) {
    const uint32_t start = t->running;
    if ((r = encodeMcu(d, t, x)) != QVB_OK) return r;
    if (t->running - t->segmentStart >= LOJPEG_TRANSCODE_SEGMENT_BITS) {
      // It does not fit: close the segment before it and code it again at
      // the start of the next one.
      if (d->segments[d->segmentCount - 1].firstMcu == t->mcu) return QVB_E_CORRUPT;
      closeWriter(t);
      r = keepSegment(d, t, LOJPEG_TRANSCODE_FULL_BYTES, LOJPEG_TRANSCODE_FULL_BYTES + LOJPEG_TRANSCODE_PADDING,
                      t->mcu - 1);
      if (r == QVB_OK) r = openSegment(d, t->mcu);
      if (r == QVB_OK) r = openWriter(t);
      if (r != QVB_OK) return r;
      t->segmentStart = t->running = start;
      for (uint32_t c = 0; c < kComponents; ++c) enc->coders[c].dcPredictor = t->savedDc[c];
      if ((r = encodeMcu(d, t, x)) != QVB_OK) return r;
      if (t->running - t->segmentStart >= LOJPEG_TRANSCODE_SEGMENT_BITS) return QVB_E_CORRUPT;
    }
    for (uint32_t c = 0; c < kComponents; ++c) t->savedDc[c] = enc->coders[c].dcPredictor;
    t->dataUnit += units;
    ++t->mcu;
  }
  ++t->row;
  return QVB_OK;
}

// After the last row: the last segment, then the decoder as a prepared
// baseline picture read with prefetch.
DRESULT finish(LojpegDecoder* d, LojpegTranscodeContext* t) {
  const uint32_t bytes = (t->running - t->segmentStart + 7u) / 8u;
  closeWriter(t);
  DRESULT r = keepSegment(d, t, bytes, bytes + LOJPEG_TRANSCODE_PADDING, t->mcu - 1);
  if (r != QVB_OK) return r;
  d->currentSegment = nullptr;
  d->bitPosition = t->running;
  d->coveredDataUnits = d->dataUnitCount;
  for (LojpegSegmentSlot& slot : d->segmentSlots) slot.segment = nullptr;
  setupColorConversionFunctions(d);
  d->decodeMode = 0;
  return lojpeg_setCacheSize(d, 1, 1);
}

DRESULT fail(LojpegDecoder* d, qvb::ResumeFrame& f, DRESULT r) {
  jprog_cleanup(&d->progressive.state, &d->progressive);
  d->state = LOJPEG_STATE_ABANDONED;
  d->transcodeFailure = r;
  return f.finish(r);
}

// A fresh start: the progressive state over the decoder's header and
// transcode stream, placed at the first scan.
DRESULT begin(LojpegDecoder* d) {
  SeqdecJpegProgressiveContext* p = &d->progressive;
  jprog_cleanup(&p->state, p);  // what an abandoned attempt left
  if (p->resume != d->registry) qvbcrt_destroy(p->resume);
  p->resume = nullptr;
  DRESULT r = qvbcrt_create(&p->resume);
  if (r == QVB_OK && !p->resume) r = QVB_E_NO_MEMORY;
  if (r != QVB_OK) return r;
  p->header = d->base.header;
  p->stream = d->transcodeStream;
  p->state.stream = d->transcodeStream;
  p->scale = 1;
  return positionStream(d->transcodeStream, qvbjpeg_getFirstMCUPos(d->base.header));
}

}  // namespace

void lojpeg_destroyTranscodeContext(LojpegTranscodeContext* t) {
  if (!t) return;
  dtstream_destroy(t->outStream);
  lojpeg_destroyEncoder(t->encoder);
  lojpeg_destroyMcuEncoder(t->mcuEncoder);
  oslmem_free(t->output.data);
  oslmem_free(t);
}

DRESULT lojpeg_progressiveIterateTranscode(LojpegDecoder* d) {
  if (!d || !d->base.header) return QVB_E_BAD_ARG;
  if (!qvbjpeg_isProgressive(d->base.header)) return QVB_E_WRONG_STATE;
  if (d->transcodeFailure) return d->transcodeFailure;
  if (d->state >= LOJPEG_STATE_PREPARED) return QVB_DONE;
  qvb::ResumeFrame f(d->registry);
  if (!f.ok()) return f.enterError();
  LojpegTranscodeContext* t = nullptr;
  if (f.label() != kResumeLabel) {
    f.setLabel(0);
    if (DRESULT r = f.state(&t, destroyContext); r != QVB_OK) return fail(d, f, r);
    f.setLabel(kResumeLabel);
    if (DRESULT r = begin(d); r != QVB_OK) return fail(d, f, r);
  } else if (DRESULT r = f.state(&t, destroyContext); r != QVB_OK) {
    return fail(d, f, r);
  }

  if (t->stage == 0) {
    SeqdecJpegProgressiveContext* p = &d->progressive;
    DRESULT r = jprog_parseImage(&p->state, p, p->resume, 1);
    if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return f.suspend(r);
    if (r != QVB_DONE) return fail(d, f, r);
    if ((r = setUp(d, t)) != QVB_OK) return fail(d, f, r);
    t->stage = 1;
    return f.suspend(QVB_OK);
  }

  DRESULT r = transcodeRow(d, t);
  if (r != QVB_OK) return fail(d, f, r);
  if (t->row < d->base.mcuRows) return f.suspend(QVB_OK);
  if ((r = finish(d, t)) != QVB_OK) return fail(d, f, r);
  jprog_cleanup(&d->progressive.state, &d->progressive);
  d->state = LOJPEG_STATE_PREPARED;
  d->transcodePending = 0;
  return f.finish(QVB_DONE);
}

namespace {
DRESULT transcode(LojpegDecoder* d) {
  DRESULT r;
  do r = lojpeg_progressiveIterateTranscode(d);
  while (r == QVB_OK);
  return r == QVB_DONE ? QVB_OK : r;
}
}  // namespace

DRESULT lojpeg_progressiveTranscode(LojpegDecoder* d) {
  if (!d || !d->base.header) return QVB_E_BAD_ARG;
  if (!qvbjpeg_isProgressive(d->base.header) || (!d->transcodePending && !d->transcodeFailure)) return QVB_OK;
  DRESULT r = transcode(d);
  d->transcodePending = 0;
  if (r == QVB_OK || r == QVB_E_JPEG_END_IN_MARKERS || r == QVB_E_NO_MEMORY || r == QVB_E_CORRUPT) return r;
  if (!d->transcodeFailure) {
    // A stream short of data cannot be waited for here: the transcode ends.
    qvb::ResumeFrame f(d->registry);
    if (f.ok()) fail(d, f, QVB_E_UNSUPPORTED_CODING);
  }
  return QVB_E_UNSUPPORTED_CODING;
}
