// libFuzzer target over the JPEG marker parser and the byte probes: any
// input must give a result code, never a crash, a hang or a bad access.
// What passes the parser must be usable: every table a scan names exists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  DTBuffer buf{uint32_t(size), const_cast<uint8_t*>(data)};
  uint32_t out = 0;
  qvbjpeg_getJpegFileSize(&buf, &out);
  qvbjpeg_getImageDataOffsetFromBuffer(&buf, &out);

  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&buf, uint32_t(size), &s) != QVB_OK) return 0;
  qvbjpegHeader* h = nullptr;
  if (qvbjpeg_createHeader(&h) == QVB_OK) {
    if (qvbjpeg_parseHeader(s, h, 0) == QVB_OK) {
      if (h->componentCount < 1 || h->componentCount > 4 || !h->width || !h->height) std::abort();
      if (!h->progressive)
        for (uint32_t c = 0; c < h->componentCount; ++c)
          if (!h->huffmanTables[h->dcSelector[c]] || !h->huffmanTables[QVBJPEG_AC_TABLE_BASE + h->acSelector[c]] ||
              !h->quantTables[h->quantSelector[c]])
            std::abort();
      DTJpegImageProperties p{};
      if (qvbjpeg_getJpegProperties(h, &p) == QVB_OK) {
        for (uint32_t i = 0; i < p.huffmanBufferCount; ++i) util_destroyBuffer(p.huffmanBuffers[i]);
        for (uint32_t i = 0; i < p.quantBufferCount; ++i) util_destroyBuffer(p.quantBuffers[i]);
        oslmem_free(p.huffmanBuffers);
        oslmem_free(p.quantBuffers);
      }
      (void)qvbjpeg_getDecoderQuality(h);
    }
    qvbjpeg_destroyHeader(h);
  }
  dtstream_destroy(s);
  return 0;
}
