// libFuzzer target over the JPEG marker parser and the byte probes: any
// input must give a result code, never a crash, a hang or a bad access.
// What passes the parser must be usable: every table a scan names exists.
// The parser is not resumable: fed input runs it once over the starving
// stream, where it must meet 1537 cleanly.
// fuzz-modules: jpeghdr
// fuzz-seeds: *.jpg
// fuzz-max-len: 8192
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

void checkParsed(const qvbjpegHeader* h) {
  if (h->componentCount < 1 || h->componentCount > 4 || !h->width || !h->height)
    qvfuzz::Input::finding("parsed header without components or size");
  if (!h->progressive)
    for (uint32_t c = 0; c < h->componentCount; ++c)
      if (!h->huffmanTables[h->dcSelector[c]] || !h->huffmanTables[QVBJPEG_AC_TABLE_BASE + h->acSelector[c]] ||
          !h->quantTables[h->quantSelector[c]])
        qvfuzz::Input::finding("a component names a missing table");
}

}  // namespace

QV_FUZZ_TARGET(in) {
  std::vector<uint8_t> copy = in.bytes();
  DTBuffer buf{uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
  uint32_t out = 0;
  qvbjpeg_getJpegFileSize(&buf, &out);
  qvbjpeg_getImageDataOffsetFromBuffer(&buf, &out);

  qvbjpegHeader* h = nullptr;
  if (qvbjpeg_createHeader(&h) != QVB_OK) return;
  in.once([&](DTStream* s) {
    const DRESULT r = qvbjpeg_parseHeader(s, h, 0);
    if (r != QVB_OK) return r;
    checkParsed(h);
    DTJpegImageProperties p{};
    if (qvbjpeg_getJpegProperties(h, &p) == QVB_OK) {
      for (uint32_t i = 0; i < p.huffmanBufferCount; ++i) util_destroyBuffer(p.huffmanBuffers[i]);
      for (uint32_t i = 0; i < p.quantBufferCount; ++i) util_destroyBuffer(p.quantBuffers[i]);
      oslmem_free(p.huffmanBuffers);
      oslmem_free(p.quantBuffers);
    }
    (void)qvbjpeg_getDecoderQuality(h);
    return r;
  });
  qvbjpeg_destroyHeader(h);
}
