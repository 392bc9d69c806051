// The whole-image decode for the Kivo object: the codec's baseline decode
// step with length recording switched on, the checksum of the first
// entropy bytes taken as they pass through the reader, and the compression
// of the length table at the end; progressive pictures through the
// progressive decoder (checksum, no index).
//
// What is hard:
// - One decode loop. The baseline step is the codec's own; recording is
//   its MCU decoders' (each data unit's end minus the previous end, the
//   previous end moved past every restart marker), into a table of the
//   decoder's own sized and allocated here against the index budget.
// - The results must not depend on how the stream hands out its bytes: the
//   checksum follows the reader's windows, and a stream that asks for more
//   (1537) leaves the step between two MCUs.
// - Two context kinds behind one object: the context record begins with
//   the baseline context (the codec's step and the settings accessor read
//   it as one), and a progressive picture adds the progressive context and
//   its own decoder object, which the step drives.
// - A header that arrives in pieces. The marker parser reads a header in
//   one go, so the header step gathers a window of the stream (the stream
//   keeps what a lock that answered 1537 has gathered), parses the window
//   as a buffer and, while the parse runs off the window's end, asks again
//   for a window twice the size. Only a complete parse consumes: the
//   header's bytes, so the stream is left at the first entropy byte.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_kivo.h"

#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kLargestScale = 8;
// Header windows: the first one holds the header of almost every camera
// file; a header that does not fit the largest is refused (15).
constexpr uint32_t kFirstHeaderWindow = 64u * 1024u;
constexpr uint32_t kLargestHeaderWindow = 64u * 1024u * 1024u;

struct KivoJpegSeqDecoder {
  SeqdecJpegContext base;  // first: the codec's step and accessors read the record as this
  DTStream* stream;        // not owned
  uint32_t started;        // the first step has set recording up
  uint32_t headerState;    // the header step: 0 to come (or waiting for data), 1 done, 2 failed
  uint32_t headerWindow;   // bytes the header step asks for (0: not begun)
  uint32_t headerStart;    // stream position of the file's first byte
  SeqdecJpegProgressiveContext* progressive;  // owned, progressive pictures only
  QvbSeqDecoder* progressiveObject;           // owned: the progressive decoder's object
};
static_assert(offsetof(KivoJpegSeqDecoder, base) == 0, "the baseline context leads the record");

bool validScale(uint32_t s) { return s == 1 || s == 2 || s == 4 || s == 8; }

// The progressive half of the header step: the header goes to a
// progressive context; its decoder object asks the processor for the scale.
DRESULT setUpProgressive(QvbSeqDecoder* o, KivoJpegSeqDecoder* k, qvbjpegHeader* h) {
  DRESULT r = seqdec_jpeg_progressive_adopt(k->stream, h, &k->progressive);
  if (r != QVB_OK) return r;
  k->base.header = h;  // read through the object's first word; owned by the progressive context
  k->progressive->checksumWanted = k->base.settings.checksumWanted;
  r = qvbseqdec_jpegCreateProgressive(o->scanProc, k->progressive, h, o->creatorValue, &k->progressiveObject);
  if (r != QVB_OK) return r;
  o->decode = seqdecKivoProgressiveStep;
  o->baseline = 0;
  return QVB_OK;
}

// One parse of the window into a fresh record (the parser fills a record
// once): -255 with *out, or the parser's code.
DRESULT parseInto(const uint8_t* data, uint32_t length, qvbjpegHeader** out) {
  *out = nullptr;
  qvbjpegHeader* h = nullptr;
  DRESULT r = qvbjpeg_createHeader(&h);
  if (r != QVB_OK) return r;
  h->mark = 2;  // the decoder's own
  DTBuffer view{length, const_cast<uint8_t*>(data)};
  DTStream* window = nullptr;
  r = dtstream_createBufferStream(&view, length, &window);
  if (r == QVB_OK) r = qvbjpeg_parseHeader(window, h, 0);
  dtstream_destroy(window);
  if (r == QVB_OK && h->firstMcuPos > length) r = QVB_E_WRONG_STATE;
  if (r != QVB_OK) {
    qvbjpeg_destroyHeader(h);
    return r;
  }
  *out = h;
  return QVB_OK;
}

// The header parse over the gathered window: -255 with *out and the stream
// just past the header, 1537 (feed the stream, call again), or the
// parser's code.
DRESULT parseWindow(KivoJpegSeqDecoder* k, qvbjpegHeader** out) {
  DTStream* in = k->stream;
  if (!k->headerWindow) {
    dtstream_readRelease(in, 0);  // a read in progress gives its bytes back first
    const DRESULT r = dtstream_tell(in, &k->headerStart);
    if (r != QVB_OK) return r;
    k->headerWindow = kFirstHeaderWindow;
  }
  for (;;) {
    dtstream_readRequest(in, k->headerWindow);
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    DRESULT r = dtstream_readLock(in, &data, &length);
    if (r == QVB_E_STREAM_MORE_DATA) return r;  // the request stays open
    const bool whole = r == QVB_OK;
    if (!whole && r != QVB_E_STREAM_END) return r;
    qvbjpegHeader* h = nullptr;
    r = parseInto(data, length, &h);
    if (r == QVB_OK) {
      dtstream_readRelease(in, h->firstMcuPos);
      // Positions in the window count from the file's first byte.
      h->startPosition += k->headerStart;
      h->firstMcuPos += k->headerStart;
      if (h->mpfFlag) h->mpfBase += k->headerStart;
      *out = h;
      return QVB_OK;
    }
    dtstream_readRelease(in, 0);
    // Off the window's end: a larger one, unless the data ends inside it.
    if (r != QVB_E_JPEG_END_IN_MARKERS || !whole) return r;
    if (k->headerWindow >= kLargestHeaderWindow) return QVB_E_NOT_SUPPORTED;
    k->headerWindow *= 2;
  }
}

// The header step (internal): parse, then the context of the picture's kind.
// 1537 leaves the step to be called again; every other code is final.
DRESULT decodeHeader(QvbSeqDecoder* o) {
  auto* k = static_cast<KivoJpegSeqDecoder*>(o->context);
  SeqdecJpegContext* c = &k->base;
  qvbjpegHeader* h = nullptr;
  DRESULT r = parseWindow(k, &h);
  if (r != QVB_OK) return r;
  c->header = h;
  o->width = qvbjpeg_getHeaderWidth(h);
  o->height = qvbjpeg_getHeaderHeight(h);
  if (qvbjpeg_isProgressive(h)) {
    c->header = nullptr;  // the progressive context takes it over
    r = setUpProgressive(o, k, h);
    if (r != QVB_OK && !k->progressive) qvbjpeg_destroyHeader(h);
    return r;
  }
  o->baseline = 1;
  if ((r = seqdec_jpeg_baseline_init(c)) != QVB_OK) return r;
  if ((r = seqdec_jpeg_huffman_init(c)) != QVB_OK) return r;
  if ((r = seqdec_jpeg_context_init(c, &c->reader)) != QVB_OK) return r;
  c->stuffing = 1;
  uint32_t scale = 1;
  QvbScanProc* sp = o->scanProc;
  if (sp && sp->start) {
    r = sp->start(sp->context, o->width, o->height, o->creatorValue, qvbjpeg_getColorSpacing(h), &scale);
    if (r != QVB_OK) return r;
    if (!validScale(scale)) return QVB_E_BAD_ARG;
  }
  // Also the index: the compressor, and the size of the own length table.
  if ((r = seqdec_jpeg_baseline_set_scale(c, scale)) != QVB_OK) return r;
  c->mcusToDecode = c->mcusPerRow * c->mcuRows;
  return QVB_OK;
}

// Recording into the decoder's own length table, from the first MCU.
DRESULT startRecording(SeqdecJpegContext* c) {
  if (!c->settings.recordLengths || !c->indexCompressor) return QVB_OK;
  void* table = nullptr;
  if (oslmem_allocReset(c->indexBuffer.size, &table) != QVB_OK || !table) return QVB_E_NO_MEMORY;
  c->indexBuffer.data = static_cast<uint8_t*>(table);
  c->indexCompressor->table = c->indexBuffer.data;
  c->lengthWrite = c->indexBuffer.data;
  c->previousBitOffset = 0;  // the reader counts bits from the first MCU
  c->recordLengths = 1;
  return QVB_OK;
}

// After the last MCU: the compressed index from the complete table. 15 (a
// difference the DC tables cannot code) means no index.
DRESULT finishIndex(SeqdecJpegContext* c) {
  LojpegIndexCompressor* comp = c->indexCompressor;
  if (!comp || !c->settings.compressIndex) return QVB_OK;
  if (c->recordLengths && c->lengthWrite != c->indexBuffer.data + c->indexBuffer.size) return QVB_OK;
  const DRESULT r = lojpegCompressIndex(comp);
  if (r == QVB_E_NOT_SUPPORTED) return QVB_OK;
  if (r != QVB_OK) return r;
  SeqdecJpegSettings& s = c->settings;
  s.compressedIndexSize = comp->output.size;
  s.compressedIndexData = comp->output.data;
  s.checkWord = comp->checkWord;
  comp->output = DTBuffer{0, nullptr};  // taken by the caller
  return QVB_OK;
}

}  // namespace

DRESULT qvbsseqdec_createJpegDecoder_kivo(QvbScanProc* proc, DTStream* stream, uint32_t scale, QvbSeqDecoder** out,
                                          const SeqdecJpegSettings* settings) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream || !proc) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(KivoJpegSeqDecoder), &block) != QVB_OK || !block) return QVB_E_NO_MEMORY;
  auto* k = static_cast<KivoJpegSeqDecoder*>(block);
  k->stream = stream;
  k->base.stream = stream;
  if (settings) k->base.settings = *settings;
  SeqdecJpegSettings& s = k->base.settings;
  s.checkWord = 0;
  s.compressedIndexSize = 0;
  s.compressedIndexData = nullptr;
  s.recordLengths = 0;
  s.checksum = 1;
  QvbSeqDecoder* o = nullptr;
  DRESULT r = qvbseqdec_create(k, seqdecKivoDestroy, nullptr, seqdecKivoDecodeStep, proc,
                               scale ? scale : kLargestScale, &o);
  if (r != QVB_OK) {
    seqdecKivoDestroy(k);
    return r;
  }
  r = decodeHeader(o);
  if (r == QVB_OK) k->headerState = 1;
  if (r != QVB_OK && r != QVB_E_STREAM_MORE_DATA) {
    qvbseqdec_destroy(o);
    return r;
  }
  *out = o;  // with 1537 too: the first decode step goes on with the header
  return r;
}

// MCUs one decode step does: a few milliseconds on a handset at the reduced
// scales previews use, so a caller stepping the creation never stalls a
// display frame on a large picture.
constexpr uint32_t kMcusPerStep = 4096;

uint32_t seqdecKivoEstimateSteps(const QvbSeqDecoder* o) {
  if (!o || !o->context) return 0;
  const auto* k = static_cast<const KivoJpegSeqDecoder*>(o->context);
  if (k->progressive) return 2;  // the scans read whole, then the rows
  const uint32_t mcus = k->base.mcusToDecode;
  return mcus ? (mcus + kMcusPerStep - 1) / kMcusPerStep : 0;
}

DRESULT seqdecKivoDecodeStep(QvbSeqDecoder* o, uint32_t* status) {
  if (!status) return QVB_E_BAD_ARG;
  *status = QVBSEQDEC_STATUS_ERROR;
  if (!o || !o->context) return QVB_E_BAD_ARG;
  auto* k = static_cast<KivoJpegSeqDecoder*>(o->context);
  SeqdecJpegContext* c = &k->base;
  if (k->headerState == 2) return QVB_E_WRONG_STATE;
  if (k->headerState == 0) {
    const DRESULT r = decodeHeader(o);
    if (r == QVB_E_STREAM_MORE_DATA) *status = QVBSEQDEC_STATUS_AGAIN;
    if (r != QVB_OK) {
      if (r != QVB_E_STREAM_MORE_DATA) k->headerState = 2;
      return r;
    }
    k->headerState = 1;
    if (!o->baseline) return o->decode(o, status);  // the progressive step from now on
  }
  if (!k->started) {
    const DRESULT r = startRecording(c);
    if (r != QVB_OK) return r;
    c->checksumBytes = 0;
    c->checksumBudget = 0;
    c->settings.checksum = 1;
    c->mcusPerStep = kMcusPerStep;
    k->started = 1;
  }
  DRESULT r = seqdec_jpeg_baseline_decode(o, status);
  if (r != QVB_OK || *status != QVBSEQDEC_STATUS_DONE) return r;
  r = finishIndex(c);
  QvbScanProc* sp = o->scanProc;
  if (r == QVB_OK && sp && sp->finish) r = sp->finish(sp->context);
  if (r != QVB_OK) *status = QVBSEQDEC_STATUS_ERROR;
  return r;
}

DRESULT seqdecKivoProgressiveStep(QvbSeqDecoder* o, uint32_t* status) {
  if (!status) return QVB_E_BAD_ARG;
  *status = QVBSEQDEC_STATUS_ERROR;
  if (!o || !o->context) return QVB_E_BAD_ARG;
  auto* k = static_cast<KivoJpegSeqDecoder*>(o->context);
  SeqdecJpegProgressiveContext* p = k->progressive;
  if (!p || !k->progressiveObject) return QVB_E_WRONG_STATE;
  if (!p->prepared) {
    // The scans are read whole first; the checksum comes from the bytes
    // the progressive decoder keeps.
    const DRESULT r = seqdec_jpeg_progressive_prepare(p, &k->base.settings.checksum);
    if (r == QVB_E_STREAM_MORE_DATA) {
      *status = QVBSEQDEC_STATUS_AGAIN;
      return r;
    }
    if (r != QVB_OK) {
      QvbScanProc* sp = o->scanProc;
      if (sp && sp->finish) sp->finish(sp->context);
      return r;
    }
  }
  QvbSeqDecoder* inner = k->progressiveObject;
  return inner->decode(inner, status);
}

void seqdecKivoDestroy(void* context) {
  if (!context) return;
  auto* k = static_cast<KivoJpegSeqDecoder*>(context);
  qvbseqdec_destroy(k->progressiveObject);
  if (k->progressive) {
    seqdec_jpeg_progressive_destroy(k->progressive);
    k->base.header = nullptr;
  }
  // The baseline part: compressor, own table, own header, decoders,
  // collector, and the record itself.
  seqdec_jpeg_baseline_destroy(&k->base);
}
