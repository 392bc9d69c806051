// The compressed (Brevix) index: which pictures can carry one, and the
// whole compression of a picture whose length table the caller supplies.
//
// Run headers and length differences are coded as DC differences of at most
// category 11 with the picture's own DC tables, so every component's DC
// table must define exactly the twelve codes of categories 0 to 11. The
// header comes from a file: selectors and the component count are bounded
// before use, and the caller's table must cover every data unit.
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"

#include <cstdint>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/util/qvbutil.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_compressor.h"
#include "qvf/base/qvberror.h"
#include "qvf/base/qvbsampling.h"

namespace {

// Adler-32 of up to n bytes from the stream's position.
DRESULT checksumAhead(DTStream* stream, uint32_t n, uint32_t* out) {
  uint8_t bytes[LOJPEG_BREVIX_CHECKSUM_BYTES];
  uint32_t have = 0;
  while (have < n) {
    uint32_t got = 0;
    const DRESULT r = dtstream_readBytes(stream, bytes + have, n - have, &got);
    have += got;
    if (r == QVB_E_STREAM_END) break;  // fewer at the end of the data
    if (r != QVB_OK) return r;
    if (got == 0) break;
  }
  uint32_t adler = 1, count = 0;
  util_updateAdler32(&adler, bytes, have, &count);
  *out = adler;
  return QVB_OK;
}

DRESULT compressParsed(DTStream* stream, const qvbjpegHeader* h, const DTBuffer* lengths, uint32_t threshold,
                       DTBuffer* outIndex, uint32_t* outCheckWord, DTSize* outSize, uint32_t* outChecksum) {
  if (qvbjpeg_isProgressive(h)) return QVB_E_NOT_SUPPORTED;
  DRESULT r = checksumAhead(stream, LOJPEG_BREVIX_CHECKSUM_BYTES, outChecksum);
  if (r != QVB_OK) return r;
  outSize->width = h->width;
  outSize->height = h->height;
  const uint32_t sampling = h->componentCount == 1 ? 0x110000u : h->samplingId;
  if (!lojpegCanCompressIndex(h) || h->width < 16u * qvb_samplingH(sampling, 0) + 1u ||
      h->height < 16u * qvb_samplingV(sampling, 0) + 1u)
    return QVB_E_BAD_ARG;
  LojpegIndexCompressor* c = nullptr;
  r = lojpegCreateIndexCompressor(h, lengths, threshold, &c);
  if (r != QVB_OK) return r;
  r = lojpegCompressIndex(c);
  if (r == QVB_OK) {
    *outIndex = c->output;
    *outCheckWord = c->checkWord;
    c->output = DTBuffer{0, nullptr};  // taken
  }
  lojpegDestroyIndexCompressor(c);
  return r;
}

}  // namespace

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

DRESULT lojpeg_compressBrevixIndex(DTStream* stream, const DTBuffer* lengths, uint32_t threshold, DTBuffer* outIndex,
                                   uint32_t* outCheckWord, DTSize* outSize, uint32_t* outChecksum) {
  if (!stream || !lengths || !outIndex || !outCheckWord || !outSize || !outChecksum) return QVB_E_BAD_ARG;
  *outIndex = DTBuffer{0, nullptr};
  *outCheckWord = 0;
  *outSize = DTSize{0, 0};
  *outChecksum = 1;
  qvbjpegHeader* h = nullptr;
  DRESULT r = qvbjpeg_createHeader(&h);
  if (r != QVB_OK) return r;
  r = qvbjpeg_parseHeader(stream, h, 0);
  if (r == QVB_OK) r = compressParsed(stream, h, lengths, threshold, outIndex, outCheckWord, outSize, outChecksum);
  qvbjpeg_destroyHeader(h);
  return r;
}
