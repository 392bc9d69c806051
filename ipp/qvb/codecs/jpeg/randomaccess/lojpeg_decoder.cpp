// The random-access decoder object: creation over a stream (header parsed
// or adopted), the settings and accessors, cache sizing, and destruction.
//
// What is hard:
// - Ownership. The stream is never the decoder's, and destruction never
//   touches it (an owner may already have freed it): an unfinished
//   preparation is freed through the registry that holds it, without the
//   abort's stream calls. The header is the decoder's only when it parsed
//   it; that is an explicit flag, so a caller's header that happens to
//   carry the own-header mark (one taken from another decoder) is never
//   freed here.
// - A progressive picture gets its geometry, converter and cache only when
//   it is transcoded; until then its MCU size is 0 and the cache is absent.
// - The geometry comes from the file: the codec's refusal of an MCU
//   (more than 16 data units, factors of 3) ends creation.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"

#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_internal.h"
#include "qvb/ipl/pixconv/scanline/qvbscanline.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbmath.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint32_t kMaxComponents = 3;
constexpr uint32_t kBestBlockBytes = 768;  // three 16 x 16 planes
constexpr uint32_t kMaxCacheEntries = 0xFFFFu;

// Block byte size of a cache entry for the decoder's sampling and mode.
uint32_t blockBytes(const LojpegDecoder* d) {
  if (d->subsamplingMode == 0 && effectiveSamplingId(d) == 0x221111u) return kBestBlockBytes;
  return (d->base.blocksPerMcu * 64u) & ~63u;
}

DRESULT parseOwnHeader(LojpegDecoder* d, DTStream* stream) {
  DRESULT r = qvbjpeg_createHeader(&d->base.header);
  if (r != QVB_OK) return r;
  d->base.header->mark = LOJPEG_OWN_HEADER_MARK;
  d->ownsHeader = 1;
  return qvbjpeg_parseHeader(stream, d->base.header, 0);
}

DRESULT createDecoder(LojpegDecoder* d, DTStream* stream, qvbjpegHeader* header) {
  uint32_t position = 0;
  DRESULT r = dtstream_tell(stream, &position);
  if (r != QVB_OK) return r;
  d->imageDataPosition = position;

  if (!header) {
    r = parseOwnHeader(d, stream);
  } else if (!qvbjpeg_isProgressive(header)) {
    d->base.header = header;  // adopted, stays the caller's
  } else {
    // The caller's progressive header is read again into one of our own:
    // the transcode consumes the stream from the header's start.
    r = dtstream_seek(stream, header->startPosition);
    if (r == QVB_OK) r = parseOwnHeader(d, stream);
  }
  if (r != QVB_OK) return r;
  d->state = LOJPEG_STATE_HEADER;
  if (d->base.header->componentCount > kMaxComponents) return QVB_E_NOT_SUPPORTED;

  if (qvbjpeg_isProgressive(d->base.header)) {
    d->transcodeStream = stream;
    d->transcodePending = 1;
    return QVB_OK;
  }
  r = seqdec_jpeg_baseline_init(&d->base);
  if (r != QVB_OK) return r;
  computeMcuBufferLayout(d);
  d->compressedIndexPresent = 0;
  setupColorConversionFunctions(d);
  d->decodeMode = 0;
  return lojpeg_setCacheSize(d, 1, 1);
}

}  // namespace

DRESULT lojpeg_createDecoder(DTStream* stream, qvbjpegHeader* header, uint32_t prefetch, LojpegDecoder** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (!stream) return QVB_E_BAD_ARG;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(LojpegDecoder), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* d = static_cast<LojpegDecoder*>(block);
  d->segmentCapacity = LOJPEG_SEGMENT_CAPACITY_STEP;
  d->outputColorMode = LOJPEG_DEFAULT_COLOR_MODE;
  d->subsamplingMode = LOJPEG_DEFAULT_SUBSAMPLING_MODE;
  d->state = LOJPEG_STATE_NEW;
  DRESULT r = qvbcrt_create(&d->registry);
  if (r == QVB_OK && !d->registry) r = QVB_E_NO_MEMORY;
  if (r == QVB_OK) {
    d->prefetch = prefetch;
    d->stream = stream;
    r = createDecoder(d, stream, header);
  }
  if (r != QVB_OK) {
    lojpeg_destroyDecoder(d);
    return r;
  }
  *out = d;
  return QVB_OK;
}

void lojpeg_destroyDecoder(LojpegDecoder* d) {
  if (!d) return;
  qvbjpegHeader* const header = d->base.header;
  const bool ownsHeader = d->ownsHeader != 0;
  if (header && qvbjpeg_isProgressive(header)) {
    jprog_cleanup(&d->progressive.state, &d->progressive);
    qvbscanline_destroy(d->progressive.collector);
    if (d->progressive.resume != d->registry) qvbcrt_destroy(d->progressive.resume);
  }
  qvbjpeg_deinitBaseDecoder(&d->base);
  oslmem_free(d->dataUnitComponents);
  oslmem_free(d->mcuOffsets);
  oslmem_free(d->dcValues);
  oslmem_free(d->lengths);
  oslmem_free(d->segmentCacheData);
  if (d->segments)
    for (uint32_t i = 0; i < d->segmentCount && i < d->segmentCapacity; ++i) oslmem_free(d->segments[i].data);
  oslmem_free(d->segments);
  for (uint16_t* table : d->placements) oslmem_free(table);
  lojpeg_destroyCache(d->cache);
  oslmem_free(d->scratchPixels);
  // What unfinished preparation or transcode still holds (scan context,
  // resume state) is owned by the registry: freed here, stream untouched.
  qvbcrt_destroy(d->registry);
  oslmem_free(d);
  if (ownsHeader) qvbjpeg_destroyHeader(header);
}

DRESULT lojpeg_getDecoderHeader(const LojpegDecoder* d, qvbjpegHeader** out) {
  if (!d || !out) return QVB_E_BAD_ARG;
  *out = d->base.header;
  return QVB_OK;
}

void lojpeg_setDecodeMode(LojpegDecoder* d, uint32_t mode) {
  if (!d) return;
  if (mode > LOJPEG_MAX_DECODE_MODE) mode = LOJPEG_MAX_DECODE_MODE;
  if (mode == d->decodeMode) return;
  d->decodeMode = mode;
  dropCachedBlocks(d->cache);  // blocks decoded with the old coefficient limit
}

void lojpeg_setPrefetchFlag(LojpegDecoder* d, uint32_t flag) {
  if (d && d->state <= LOJPEG_STATE_ALLOCATED) d->prefetch = flag;
}

uint8_t lojpeg_getDecoderMcuWidth(const LojpegDecoder* d) { return d ? uint8_t(d->base.mcuWidth) : 0; }
uint8_t lojpeg_getDecoderMcuHeight(const LojpegDecoder* d) { return d ? uint8_t(d->base.mcuHeight) : 0; }
uint16_t lojpeg_getDecoderMcuSize(const LojpegDecoder* d) { return d ? uint16_t(d->base.blocksPerMcu * 64u) : 0; }

uint16_t lojpeg_getNumberOfComments(const LojpegDecoder* d) {
  return d && d->base.header ? d->base.header->commentCount : 0;
}

const uint8_t* lojpeg_getComment(const LojpegDecoder* d, uint32_t index) {
  if (!d || !d->base.header || index >= d->base.header->commentCount || !d->base.header->comments) return nullptr;
  return d->base.header->comments[index].text;
}

uint16_t lojpeg_getCommentLength(const LojpegDecoder* d, uint32_t index) {
  if (!d || !d->base.header || index >= d->base.header->commentCount || !d->base.header->comments) return 0;
  return d->base.header->comments[index].length;
}

DRESULT lojpeg_getImageDataPosition(const LojpegDecoder* d, uint32_t* out) {
  if (!d || !out || !d->base.header) return QVB_E_BAD_ARG;
  *out = qvbjpeg_getFirstMCUPos(d->base.header);
  return QVB_OK;
}

void lojpeg_setCompressedIndex(LojpegDecoder* d, const DTBuffer* index, uint32_t checkWord) {
  if (!d || !index || index->size == 0 || !index->data) return;
  d->compressedIndexPresent = 1;
  d->compressedIndex = index->data;
  d->compressedIndexSize = index->size;
  d->compressedIndexCheck = checkWord;
}

DRESULT lojpeg_getDecoderColormode(uint32_t* out, const LojpegDecoder* d) {
  if (!out || !d) return QVB_E_BAD_ARG;
  *out = d->outputColorMode;
  return QVB_OK;
}

DRESULT lojpeg_setCacheSize(LojpegDecoder* d, uint16_t count, uint32_t scale) {
  if (!d) return QVB_E_BAD_ARG;
  const uint32_t bytes = blockBytes(d);
  if (bytes == 0) return QVB_E_NOT_READY;
  const uint16_t n = count ? count : 1;
  LojpegCache* c = d->cache;
  if (c && c->size == n && c->scale == uint8_t(scale) && c->blockBytes == bytes) return QVB_OK;
  lojpeg_destroyCache(c);
  d->cache = nullptr;
  const uint32_t buckets = count >= 5 ? qvbmath_msb32(count / 2u) : 1u;
  return lojpeg_createCache(n, buckets, uint16_t(bytes), scale, &d->cache);
}

DRESULT lojpeg_setCacheSizeInPixels(LojpegDecoder* d, uint32_t pixels, uint32_t scale) {
  if (!d) return QVB_E_BAD_ARG;
  const uint32_t area = d->base.mcuWidth * d->base.mcuHeight;
  if (area == 0) return QVB_E_NOT_READY;
  const uint32_t n = pixels / area;
  return lojpeg_setCacheSize(d, uint16_t(n > kMaxCacheEntries ? kMaxCacheEntries : n), scale);
}

DRESULT lojpeg_setSubsamplingMode(LojpegDecoder* d, uint32_t mode) {
  if (!d) return QVB_E_BAD_ARG;
  if (mode > 1) return QVB_E_BAD_ARG;
  if (mode == d->subsamplingMode) return QVB_OK;
  d->subsamplingMode = mode;
  DRESULT r = QVB_OK;
  if (d->cache) r = lojpeg_setCacheSize(d, d->cache->size, d->cache->scale);
  // Cached blocks (if any survived) follow the layout of the new mode.
  setupColorConversionFunctions(d);
  return r;
}

qvbbool lojpeg_isDecoderPrepared(const LojpegDecoder* d) { return d && d->state > LOJPEG_STATE_PREPARING ? 1 : 0; }
