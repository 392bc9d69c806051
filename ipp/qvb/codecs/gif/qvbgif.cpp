// GIF codec, the creation walk: header, logical screen, global table, then
// every block of the file, keeping one frame record per image descriptor
// and skipping the compressed data by its sub-block sizes.
//
// What is hard: the walk is resumable at every field group. Each group is
// read with one request of a fixed size, so a 1537 leaves the request open
// and the resumed call asks for the same size again; everything that must
// survive (the record under construction, the pending graphic control, the
// frame being read, the group's bytes) lives in the decoder record, which
// the registry owns until the walk completes. Hostile files are the norm:
// unknown extensions are skipped, stray bytes between blocks passed over,
// a file that ends early keeps the frames found so far, and the frame count
// is capped so that a flood of descriptors cannot exhaust memory.
#include "qvb/codecs/gif/qvbgif.h"

#include <cstdint>
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbresume.h"
#include "qvb/codecs/gif/qvbgif_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::gif {
namespace {

constexpr std::uint8_t kImageIntroducer = 0x2C;
constexpr std::uint8_t kExtensionIntroducer = 0x21;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint32_t kGraphicControlFields = 4;  // packed, delay (2), transparent index
constexpr std::uint32_t kFitThreshold = 1024;
constexpr std::uint32_t kByteOrderLittle = 1;

inline std::uint32_t le16(const std::uint8_t* p) { return p[0] | (std::uint32_t(p[1]) << 8); }

void freePending(QvbGifDecoder* d) {
  oslmem_free(d->pending);
  d->pending = nullptr;
}

void destroyDecoderResource(void* p) { qvbgif_destroyDecoder(static_cast<QvbGifDecoder*>(p)); }

// Signature, logical screen, global table.
DRESULT parseHeader(qvbcrt* crt, QvbGifDecoder* d) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  QVB_AWAIT(f, oslmem_allocReset(sizeof(QvbGifHeader), reinterpret_cast<void**>(&d->header)));
  dtstream_setByteOrder(s, kByteOrderLittle);
  QVB_AWAIT(f, readExact(s, d->unit, 6));
  if (std::memcmp(d->unit, "GIF8", 4) != 0 || (d->unit[4] != '7' && d->unit[4] != '9') || d->unit[5] != 'a')
    return f.finish(QVB_E_NOT_SUPPORTED);
  d->header->version = d->unit[4] == '7' ? 1 : 2;
  QVB_AWAIT(f, readExact(s, d->unit, 7));
  {
    QvbGifHeader* h = d->header;
    const std::uint8_t packed = d->unit[4];
    h->width = le16(d->unit);
    h->height = le16(d->unit + 2);
    h->colorResolution = std::uint8_t(((packed >> 4) & 7) + 1);
    h->sortFlag = packed & 0x08;
    h->globalTableFlag = packed & 0x80;
    h->bitsPerPixel = std::uint8_t((packed & 7) + 1);
    h->globalEntries = std::uint16_t(1u << h->bitsPerPixel);
    h->globalTableLength = h->globalTableFlag ? h->globalEntries * 3u : 0;
    h->backgroundIndex = d->unit[5];
    h->aspectRatio = d->unit[6];
  }
  if (d->header->globalTableLength)
    QVB_AWAIT(f, readExact(s, d->header->globalTable, d->header->globalTableLength));
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

// Data sub-blocks up to and including the terminator (size 0).
DRESULT skipSubBlocks(qvbcrt* crt, QvbGifDecoder* d) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  for (;;) {
    QVB_AWAIT(f, readExact(s, d->unit, 1));
    if (d->unit[0] == 0) break;
    QVB_AWAIT(f, dtstream_skip(s, d->unit[0]));
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

DRESULT makeControl(QvbGifDecoder* d) {
  freePending(d);
  void* mem = nullptr;
  if (oslmem_allocReset(sizeof(QvbGifControl), &mem) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* c = static_cast<QvbGifControl*>(mem);
  const std::uint8_t packed = d->unit[1];
  c->disposal = (packed >> 2) & 7;
  c->userInput = packed & 2;
  c->transparencyFlag = packed & 1;
  c->delay = std::uint16_t(le16(d->unit + 2));
  c->transparentIndex = d->unit[4];
  d->pending = c;
  return QVB_OK;
}

// After the 0x21 introducer: the label, then the graphic control fields (by
// the first sub-block's size), then every (further) sub-block. Any label is
// skipped by its sub-blocks.
DRESULT parseExtensions(qvbcrt* crt, QvbGifDecoder* d) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  QVB_AWAIT(f, readExact(s, d->unit, 1));
  if (d->unit[0] == kGraphicControlLabel) {
    freePending(d);
    QVB_AWAIT(f, readExact(s, d->unit, 1));  // block size
    if (d->unit[0] == 0) return f.finish(QVB_OK);  // the terminator: no fields
    if (d->unit[0] >= kGraphicControlFields) {
      QVB_AWAIT(f, readExact(s, d->unit + 1, kGraphicControlFields));
      QVB_AWAIT(f, makeControl(d));
      QVB_AWAIT(f, dtstream_skip(s, d->unit[0] - kGraphicControlFields));
    } else {
      QVB_AWAIT(f, dtstream_skip(s, d->unit[0]));  // too short: ignored
    }
  }
  QVB_AWAIT(f, skipSubBlocks(crt, d));
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

// Fits the logical screen to a frame reaching beyond it.
void fitScreen(QvbGifHeader* h, QvbGifFrame* fr) {
  if (fr->left + fr->width <= h->width && fr->top + fr->height <= h->height) return;
  if (h->width == 0) h->width = fr->width;
  if (h->height == 0) h->height = fr->height;
  if (fr->left + fr->width > h->width) {
    if (fr->left + fr->width < kFitThreshold) {
      h->width = fr->left + fr->width;
    } else {
      fr->left = 0;
      fr->width = h->width;
    }
  }
  if (fr->top + fr->height > h->height) {
    if (fr->top + fr->height < kFitThreshold) {
      h->height = fr->top + fr->height;
    } else {
      fr->top = 0;
      fr->height = h->height;
    }
  }
}

DRESULT appendCurrent(QvbGifDecoder* d) {
  if (util_stackPush(d->frames, d->current) != QVB_OK) return QVB_E_NO_MEMORY;
  QvbGifFrame* fr = d->current;
  d->current = nullptr;
  fr->control = d->pending;
  d->pending = nullptr;
  if (fr->localTable || (fr->control && fr->control->transparencyFlag)) d->anyLocalOrTransparent = 1;
  d->compose = util_stackSize(d->frames) > 1 && d->anyLocalOrTransparent;
  return QVB_OK;
}

// After the 0x2C introducer: descriptor, local table, data position.
DRESULT parseImage(qvbcrt* crt, QvbGifDecoder* d) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  QVB_AWAIT(f, readExact(s, d->unit, 9));
  QVB_AWAIT(f, oslmem_allocReset(sizeof(QvbGifFrame), reinterpret_cast<void**>(&d->current)));
  {
    QvbGifFrame* fr = d->current;
    const std::uint8_t packed = d->unit[8];
    fr->left = le16(d->unit);
    fr->top = le16(d->unit + 2);
    fr->width = le16(d->unit + 4);
    fr->height = le16(d->unit + 6);
    fr->interlaced = packed & 0x40;
    fr->sortFlag = packed & 0x20;
    fr->localBits = std::uint8_t((packed & 7) + 1);
    fr->localEntries = std::uint16_t(1u << fr->localBits);
    fr->localTableLength = fr->localEntries * 3u;
    if (packed & 0x80) fr->localTable = static_cast<std::uint8_t*>(oslmem_alloc(768));
    if ((packed & 0x80) && !fr->localTable) return f.finish(QVB_E_NO_MEMORY);
    if (fr->localTable) std::memset(fr->localTable, 0, 768);
  }
  if (d->current->localTable) QVB_AWAIT(f, readExact(s, d->current->localTable, d->current->localTableLength));
  QVB_AWAIT(f, dtstream_tell(s, &d->current->dataPosition));
  fitScreen(d->header, d->current);
  QVB_AWAIT(f, appendCurrent(d));
  QVB_AWAIT(f, dtstream_skip(s, 1));  // the minimum code size
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

// Every block up to the trailer. 18 when the frame cap is reached.
DRESULT parseBlocks(qvbcrt* crt, QvbGifDecoder* d) {
  qvb::ResumeFrame f(crt);
  if (!f.ok()) return f.enterError();
  DTStream* const s = d->stream;
  QVB_RESUME_BEGIN(f);
  for (;;) {
    QVB_AWAIT(f, readExact(s, d->unit, 1));
    if (d->unit[0] == kImageIntroducer) {
      if (std::uint32_t(util_stackSize(d->frames)) >= QVBGIF_MAX_FRAMES) return f.finish(QVB_E_UNEXPECTED_END);
      QVB_AWAIT(f, parseImage(crt, d));
      QVB_AWAIT(f, skipSubBlocks(crt, d));
    } else if (d->unit[0] == kExtensionIntroducer) {
      QVB_AWAIT(f, parseExtensions(crt, d));
    } else if (d->unit[0] == kTrailer) {
      freePending(d);
      return f.finish(QVB_OK);
    }
    // Any other byte is passed over.
  }
  QVB_RESUME_END(f);
  return f.finish(QVB_OK);
}

// A header that fails fails the creation; the stream's error state is reset.
DRESULT endOfHeader(QvbGifDecoder* d, DRESULT r) {
  if (r != QVB_OK && r != QVB_E_STREAM_MORE_DATA) dtstream_abort(d->stream);
  return r;
}

// The walk's end: a file that ends early (or reaches the frame cap) keeps
// the frames found so far; the stream's error state is reset after any
// error.
DRESULT endOfWalk(QvbGifDecoder* d, DRESULT r) {
  if (r == QVB_OK || r == QVB_E_STREAM_MORE_DATA) return r;
  dtstream_abort(d->stream);
  freePending(d);
  qvbgif_destroyImage(d->current);
  d->current = nullptr;
  return r == QVB_E_STREAM_END || r == QVB_E_UNEXPECTED_END ? QVB_OK : r;
}

}  // namespace
}  // namespace qv::gif

using namespace qv::gif;

DRESULT qvbgif_checkIfGif(DTStream* stream, uint32_t* flagOut) {
  if (!stream || !flagOut) return QVB_E_BAD_ARG;
  *flagOut = 0;
  dtstream_readRequest(stream, 3);
  const uint8_t* p = nullptr;
  uint32_t len = 0;
  const DRESULT r = dtstream_readLock(stream, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK && r != QVB_E_STREAM_END) return r;
  *flagOut = len >= 3 && std::memcmp(p, "GIF", 3) == 0;
  dtstream_readRelease(stream, 0);
  return QVB_OK;
}

DRESULT qvbgif_createDecoder(qvbcrt* registry, DTStream* stream, QvbGifDecoder** decoderOut) {
  if (!registry || !stream || !decoderOut) return QVB_E_BAD_ARG;
  qvb::ResumeFrame f(registry);
  if (!f.ok()) return f.enterError();
  if (!f.resumed()) *decoderOut = nullptr;
  QvbGifDecoder* d = nullptr;
  if (const DRESULT r = f.state(&d, destroyDecoderResource); r != QVB_OK) return f.finish(r);
  QVB_RESUME_BEGIN(f);
  d->stream = stream;
  QVB_AWAIT(f, util_stackConstruct(4, &d->frames));
  QVB_AWAIT(f, endOfHeader(d, parseHeader(registry, d)));
  QVB_AWAIT(f, endOfWalk(d, parseBlocks(registry, d)));
  if (util_stackSize(d->frames) == 0) return f.finish(QVB_E_EMBEDDED_DATA);
  QVB_AWAIT(f, createLzw(&d->lzw));
  QVB_RESUME_END(f);
  *decoderOut = static_cast<QvbGifDecoder*>(f.disown());
  return f.finish(QVB_OK);
}

void qvbgif_destroyImage(QvbGifFrame* frame) {
  if (!frame) return;
  oslmem_free(frame->localTable);
  oslmem_free(frame->control);
  oslmem_free(frame);
}

void qvbgif_destroyDecoder(QvbGifDecoder* d) {
  if (!d) return;
  if (d->frames) {
    for (int32_t i = 0; i < util_stackSize(d->frames); ++i)
      qvbgif_destroyImage(static_cast<QvbGifFrame*>(util_stackGetAt(d->frames, i)));
    util_stackDestruct(d->frames);
  }
  qvbgif_destroyImage(d->current);
  oslmem_free(d->pending);
  oslmem_free(d->header);
  destroyLzw(d->lzw);
  oslmem_free(d);
}

// ---------------------------------------------------------------------------
// Accessors

uint32_t qvbgif_getNumberOfFrames(const QvbGifDecoder* d) {
  return d && d->frames ? uint32_t(util_stackSize(d->frames)) : 0;
}

DRESULT qvbgif_getImageDelayTime(const QvbGifDecoder* d, uint32_t index, uint32_t* delayOut) {
  const QvbGifFrame* fr = frameAt(d, index);
  if (!fr || !delayOut) return QVB_E_BAD_ARG;
  if (fr->control) *delayOut = fr->control->delay;
  return QVB_OK;
}

DRESULT qvbgif_getTotalDelayTime(const QvbGifDecoder* d, uint32_t* totalOut) {
  if (!d || !totalOut) return QVB_E_BAD_ARG;
  const uint32_t n = qvbgif_getNumberOfFrames(d);
  if (n == 0) return QVB_E_NOT_FOUND;
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (const QvbGifFrame* fr = frameAt(d, i); fr->control) total += fr->control->delay;
  *totalOut = total;
  return QVB_OK;
}

DRESULT qvbgif_getFrameViewport(const QvbGifDecoder* d, uint32_t index, DTRect* out) {
  const QvbGifFrame* fr = frameAt(d, index);
  if (!fr || !out) return QVB_E_BAD_ARG;
  *out = {int32_t(fr->left), int32_t(fr->top), int32_t(fr->width), int32_t(fr->height)};
  return QVB_OK;
}

uint32_t qvbgif_getFrameWidth(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  return fr ? fr->width : 0;
}

uint32_t qvbgif_getFrameHeight(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  return fr ? fr->height : 0;
}

uint32_t qvbgif_getImageType(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  return fr && fr->interlaced ? 1 : 0;
}

const uint8_t* qvbgif_getColorMap(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  if (!fr) return nullptr;
  return fr->localTable ? fr->localTable : d->header->globalTable;
}

int32_t qvbgif_getTransparencyIndex(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  return fr && fr->control && fr->control->transparencyFlag ? fr->control->transparentIndex : -1;
}

uint32_t qvbgif_getDisposalMethod(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  if (!fr || !fr->control) return 0;
  return fr->control->disposal == 0 ? 1 : fr->control->disposal;
}

uint32_t qvbgif_getColorMode(const QvbGifDecoder* d, uint32_t index) {
  const QvbGifFrame* fr = frameAt(d, index);
  if (!fr) return 0;
  const uint32_t entries = fr->localTable ? fr->localEntries : d->header->globalEntries;
  return entries >= 2 && entries <= 256 && (entries & (entries - 1)) == 0 ? QVBGIF_MODE_PALETTE8 : 0;
}

uint32_t qvbgif_getInternalColorMode(const QvbGifDecoder* d, uint32_t index) {
  if (d && d->compose && frameAt(d, index)) return QVBGIF_MODE_ARGB8888;
  return qvbgif_getColorMode(d, index);
}

uint32_t qvbgif_getGlobalImageWidth(const QvbGifDecoder* d) { return d && d->header ? d->header->width : 0; }
uint32_t qvbgif_getGlobalImageHeight(const QvbGifDecoder* d) { return d && d->header ? d->header->height : 0; }

DRESULT qvbgif_getGlobalImageViewport(const QvbGifDecoder* d, DTRect* out) {
  if (!d || !d->header || !out) return QVB_E_BAD_ARG;
  *out = {0, 0, int32_t(d->header->width), int32_t(d->header->height)};
  return QVB_OK;
}

uint32_t qvbgif_getBackgroundColorIndex(const QvbGifDecoder* d) {
  return d && d->header ? d->header->backgroundIndex : 0;
}

uint32_t qvbgif_getDecoderBpp(const QvbGifDecoder* d) { return d && d->header ? d->header->bitsPerPixel : 0; }
