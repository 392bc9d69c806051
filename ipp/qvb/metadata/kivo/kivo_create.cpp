// Creating a Kivo object: one whole-image decode of the main picture feeds
// the preview encoder and gathers the main checksum and compressed index;
// the building step then serialises the object. Runs at once or as an
// iterator in steps.
//
// What is hard:
// - One context serves both forms, and every state can be destroyed: the
//   decoder, the preview processor and stream, the preview buffer and (for
//   the wrappers) the input stream are all the context's until its
//   destroy. The caller's out pointer is written only by the building
//   step, so an aborted or failed iterator leaves it null.
// - A starving input stream: a step answers 1537 and is called again. The
//   one-shot form has no one to wait for, so it returns the 1537 at once
//   (with no object) instead of looping for ever.
#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/jpeg/qvbjpeg/dct/qvbjpeg_mcu.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_kivo.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_preview.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr std::uint32_t kTypeJpeg = 1;
constexpr std::uint32_t kTypeNone = 0;
constexpr std::uint32_t kTypeNeverValid = 12;
constexpr std::uint32_t kLargestScale = 8;
constexpr std::uint32_t kFileWindow = 32768;
constexpr std::uint32_t kDefaultQuality = DUVO_KIVO_QUALITY_BASE + 2 * 5;

enum State : std::uint32_t { kDecoding = 0, kBuilding = 1, kDone = 2, kFailed = 3 };

struct KivoCreate {
  DTStream* input;
  std::uint32_t ownsInput;
  DTBuffer inputView;  // what a buffer wrapper's stream reads
  QvbSeqDecoder* decoder;
  QvbScanProc* proc;
  DTBuffer* preview;
  DTStream* previewStream;
  DTKivo** out;
  std::uint32_t state;
  std::uint32_t quality;
  SeqdecJpegSettings settings;
};

void releaseWork(KivoCreate* c) {
  qvbseqdec_destroy(c->decoder);
  c->decoder = nullptr;
  qvbscanproc_destroy(c->proc);
  c->proc = nullptr;
  dtstream_destroy(c->previewStream);
  c->previewStream = nullptr;
  util_destroyBuffer(c->preview);
  c->preview = nullptr;
}

}  // namespace

// Destroys what the context holds, and the context.
void kivoCreateDestroy(void* context) {
  auto* c = static_cast<KivoCreate*>(context);
  if (!c) return;
  releaseWork(c);
  if (c->ownsInput) dtstream_destroy(c->input);
  oslmem_free(c);
}

namespace {

// The whole-image decoder over the input. A header that is not all there
// yet gives 1537 with the decoder made: its decode steps go on with it.
DRESULT createDecoder(KivoCreate* c) {
  return qvbsseqdec_createJpegDecoder_kivo(c->proc, c->input, kLargestScale, &c->decoder, &c->settings);
}

// The building step: main size, index results and the preview into the
// object.
DRESULT build(KivoCreate* c) {
  SeqdecJpegSettings* s = nullptr;
  DRESULT r = qvbseqdec_getJpegSettings(c->decoder, &s);
  if (r != QVB_OK) return r;
  const DTSize size{std::int32_t(c->decoder->width), std::int32_t(c->decoder->height)};
  DTBuffer index{0, nullptr};
  std::uint32_t check = 0;
  const bool hasIndex = c->decoder->baseline && s->compressedIndexData && s->compressedIndexSize;
  if (hasIndex) {
    index = DTBuffer{s->compressedIndexSize, s->compressedIndexData};
    check = s->checkWord;
  }
  // The index is the caller's once the decode is done: ours to free here.
  s->compressedIndexData = nullptr;
  s->compressedIndexSize = 0;
  std::uint32_t written = 0;
  r = dtstream_tell(c->previewStream, &written);
  if (r == QVB_OK && written > c->preview->size) r = QVB_E_WRONG_STATE;
  DTKivo* object = nullptr;
  if (r == QVB_OK) {
    const DTBuffer jpeg{written, c->preview->data};
    r = fmkrv_makeKivo(&jpeg, c->quality, hasIndex ? &index : nullptr, hasIndex ? &check : nullptr, &size,
                       s->checksum, &object);
  }
  oslmem_free(index.data);
  if (r != QVB_OK) return r;
  *c->out = object;
  return QVB_OK;
}

}  // namespace

DRESULT kivoCreateStep(void* context) {
  auto* c = static_cast<KivoCreate*>(context);
  if (!c) return QVB_E_BAD_ARG;
  switch (c->state) {
    case kDecoding: {
      if (!c->decoder) {
        const DRESULT r = createDecoder(c);
        if (r == QVB_E_STREAM_MORE_DATA) return r;
        if (r != QVB_OK) {
          c->state = kFailed;
          releaseWork(c);
          return r;
        }
      }
      std::uint32_t status = QVBSEQDEC_STATUS_ERROR;
      const DRESULT r = c->decoder->decode(c->decoder, &status);
      if (status == QVBSEQDEC_STATUS_DONE && r == QVB_OK) {
        c->state = kBuilding;
        return QVB_OK;
      }
      if (status == QVBSEQDEC_STATUS_AGAIN) {
        if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return r;
        return QVB_E_UNEXPECTED_END;
      }
      c->state = kFailed;
      releaseWork(c);
      return r == QVB_OK ? QVB_E_NOT_READY : r;
    }
    case kBuilding: {
      const DRESULT r = build(c);
      releaseWork(c);
      if (r != QVB_OK) {
        c->state = kFailed;
        return r;
      }
      c->state = kDone;
      return QVB_DONE;
    }
    case kDone:
      return QVB_DONE;
    default:
      return QVB_E_WRONG_STATE;
  }
}

namespace {

DRESULT kivoCreateAbort(void* context) {
  auto* c = static_cast<KivoCreate*>(context);
  if (!c) return QVB_E_BAD_ARG;
  if (c->state != kDone) {
    releaseWork(c);
    c->state = kFailed;
  }
  return QVB_OK;
}

// MCU rows of the main picture (one decode step at most for each) and the
// building step, in hundreds as the iterator counts.
DRESULT kivoCreateEstimate(void* context, std::uint32_t* estimate) {
  auto* c = static_cast<KivoCreate*>(context);
  if (!c || !estimate) return QVB_E_BAD_ARG;
  *estimate = 0;
  if (!c->decoder) return QVB_OK;
  // The decode steps, then the step that builds the object.
  const std::uint32_t steps = seqdecKivoEstimateSteps(c->decoder);
  if (steps) *estimate = steps + 1;
  return QVB_OK;
}

struct Settings {
  std::uint32_t quality;
  std::uint32_t mode;
  bool wantIndex;
};

DRESULT readOptions(const DTKivoOptions& o, Settings* s) {
  std::uint32_t q = 0, mode = 0;
  duvo_kivoOptionsGetQuality(&o, &q);
  duvo_kivoOptionsGetMode(&o, &mode);
  if (o.quality < DUVO_KIVO_QUALITY_BASE || q > DUVO_KIVO_QUALITY_OPTION_MAX || mode > DUVO_KIVO_MODE_MAX)
    return QVB_E_BAD_ARG;
  fmkrv_qualityToJpegQuality(q, &s->quality);
  std::uint32_t threshold = 0, enabled = 0;
  fmkrv_modeToCompressedIndexThreshold(mode, &threshold, &enabled);
  s->mode = mode;
  s->wantIndex = enabled != 0;
  return QVB_OK;
}

// Preview flag 0: the main index from the caller's table, the placeholder
// preview.
DRESULT createFromTable(DTStream* stream, const DTKivoOptions& o, const Settings& s, DTKivo** out) {
  if (!o.lengthTable || !o.lengthTableSize || !s.wantIndex) return QVB_E_BAD_ARG;
  const DTBuffer lengths{o.lengthTableSize, const_cast<std::uint8_t*>(o.lengthTable)};
  DTBuffer index{0, nullptr};
  std::uint32_t check = 0, checksum = 0;
  DTSize size{0, 0};
  DRESULT r = lojpeg_compressBrevixIndex(stream, &lengths, 0, &index, &check, &size, &checksum);
  DTBuffer* placeholder = nullptr;
  if (r == QVB_OK) r = qv::kivo::makePlaceholder(s.quality, &placeholder);
  if (r == QVB_OK) r = fmkrv_makeKivo(placeholder, s.quality, &index, &check, &size, checksum, out);
  util_destroyBuffer(placeholder);
  oslmem_free(index.data);
  return r;
}

// The context over the stream, or over a stream of its own on a copy of
// the buffer record `view` (the caller's bytes need only outlive the work).
DRESULT createContext(DTStream* stream, const DTBuffer* view, std::uint32_t boxWidth, std::uint32_t boxHeight,
                      const DTKivoOptions& o, const Settings& s, DTKivo** out, KivoCreate** made) {
  KivoCreate* c = nullptr;
  if (oslmem_allocReset(sizeof *c, reinterpret_cast<void**>(&c)) != QVB_OK || !c) return QVB_E_NO_MEMORY;
  c->input = stream;
  c->out = out;
  c->quality = s.quality;
  c->state = kDecoding;
  DRESULT r = QVB_OK;
  if (view) {
    c->inputView = *view;
    r = dtstream_createBufferStream(&c->inputView, 0, &c->input);
    c->ownsInput = 1;
  }
  if (r == QVB_OK) r = util_createBuffer(0, &c->preview);
  if (r == QVB_OK) r = dtstream_createBufferStream(c->preview, DUVO_KIVO_MAX_SIZE, &c->previewStream);
  if (r == QVB_OK) r = kivo_scanlineproc_create(c->previewStream, boxWidth, boxHeight, s.quality, &c->proc);
  if (r == QVB_OK) {
    SeqdecJpegSettings settings{};
    settings.checksumWanted = 1;
    settings.compressIndex = s.wantIndex ? 1 : 0;
    fmkrv_modeToCompressedIndexThreshold(s.mode, &settings.compressThreshold, &settings.compressIndex);
    if (o.lengthTable && o.lengthTableSize) {
      settings.callerBufferSize = o.lengthTableSize;
      settings.callerBuffer = const_cast<std::uint8_t*>(o.lengthTable);
      settings.mcuTable = IndexedJPEG_mcuFunctions;
    }
    c->settings = settings;
  }
  if (r == QVB_OK) r = createDecoder(c);
  if (r == QVB_E_STREAM_MORE_DATA && c->decoder) r = QVB_OK;  // the first step goes on
  if (r != QVB_OK) {
    kivoCreateDestroy(c);
    return r;
  }
  *made = c;
  return QVB_OK;
}

// duvo_createKivo over a stream, one that a wrapper made (owned = 1: the
// iterator takes it, or it is destroyed here), or a buffer (view).
DRESULT createKivo(DTStream* stream, std::uint32_t owned, const DTBuffer* view, std::uint32_t type,
                   std::uint32_t boxWidth, std::uint32_t boxHeight, const DTKivoOptions* options, DTKivo** out,
                   DTIterator** iterator) {
  auto drop = [&](DRESULT r) {
    if (owned) dtstream_destroy(stream);
    return r;
  };
  if (iterator) *iterator = nullptr;
  if (!out) return drop(QVB_E_BAD_ARG);
  *out = nullptr;
  if ((!stream && !view) || type != kTypeJpeg || boxWidth == 0 || boxHeight == 0) return drop(QVB_E_BAD_ARG);
  const DTKivoOptions defaults{0, nullptr, kDefaultQuality, 0, 1};
  const DTKivoOptions& o = options ? *options : defaults;
  Settings s{};
  if (readOptions(o, &s) != QVB_OK) return drop(QVB_E_BAD_ARG);
  if (!o.previewFlag) {
    if (!view) return drop(createFromTable(stream, o, s, out));
    DTBuffer local = *view;
    DTStream* own = nullptr;
    DRESULT r = dtstream_createBufferStream(&local, 0, &own);
    if (r == QVB_OK) r = createFromTable(own, o, s, out);
    dtstream_destroy(own);
    return r;
  }
  KivoCreate* c = nullptr;
  DRESULT r = createContext(stream, view, boxWidth, boxHeight, o, s, out, &c);
  if (r != QVB_OK) return drop(r);
  if (!view) c->ownsInput = owned;
  if (iterator) {
    r = qvbiterator_create(iterator, kivoCreateStep, kivoCreateEstimate, nullptr, kivoCreateAbort,
                           kivoCreateDestroy, c);
    if (r != QVB_OK) kivoCreateDestroy(c);
    return r;
  }
  do r = kivoCreateStep(c);
  while (r == QVB_OK);
  kivoCreateDestroy(c);
  return r == QVB_DONE ? QVB_OK : r;
}

}  // namespace

DRESULT duvo_createKivo(DTStream* stream, std::uint32_t type, std::uint32_t boxWidth, std::uint32_t boxHeight,
                        const DTKivoOptions* options, DTKivo** out, DTIterator** iterator) {
  return createKivo(stream, 0, nullptr, type, boxWidth, boxHeight, options, out, iterator);
}

DRESULT duvo_createKivoFromBuffer(const DTBuffer* buffer, std::uint32_t type, std::uint32_t boxWidth,
                                  std::uint32_t boxHeight, const DTKivoOptions* options, DTKivo** out,
                                  DTIterator** iterator) {
  if (iterator) *iterator = nullptr;
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!buffer || !buffer->data || !buffer->size || type == kTypeNone || type == kTypeNeverValid || boxWidth == 0 ||
      boxHeight == 0)
    return QVB_E_BAD_ARG;
  return createKivo(nullptr, 0, buffer, type, boxWidth, boxHeight, options, out, iterator);
}

namespace {

// The file wrappers: a stream of their own over the source, then the
// creation, which owns it.
template <class Source, class Open>
DRESULT createOverFile(Source* source, Open&& open, std::uint32_t type, std::uint32_t boxWidth,
                       std::uint32_t boxHeight, const DTKivoOptions* options, DTKivo** out, DTIterator** iterator) {
  if (iterator) *iterator = nullptr;
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!source) return QVB_E_BAD_ARG;
  DTStream* stream = nullptr;
  const DRESULT r = open(source, &stream);
  if (r != QVB_OK) return r;
  return createKivo(stream, 1, nullptr, type, boxWidth, boxHeight, options, out, iterator);
}

}  // namespace

DRESULT duvo_createKivoFromFile(const char* path, std::uint32_t type, std::uint32_t boxWidth, std::uint32_t boxHeight,
                                const DTKivoOptions* options, DTKivo** out, DTIterator** iterator) {
  return createOverFile(
      path, [](const char* p, DTStream** s) { return dtstream_createMemFileOrFileStream(p, kFileWindow, s); }, type,
      boxWidth, boxHeight, options, out, iterator);
}

DRESULT duvo_createKivoFromFileHandle(oslfile* handle, std::uint32_t type, std::uint32_t boxWidth,
                                      std::uint32_t boxHeight, const DTKivoOptions* options, DTKivo** out,
                                      DTIterator** iterator) {
  return createOverFile(
      handle, [](oslfile* h, DTStream** s) { return dtstream_createFileStream(h, kFileWindow, s); }, type, boxWidth,
      boxHeight, options, out, iterator);
}
