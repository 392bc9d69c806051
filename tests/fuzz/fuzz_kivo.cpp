// libFuzzer target over the Kivo readers: the chunked container reader and
// its queries, the segment walk and parse (driven through the starving
// stream when the mode byte asks), the in-place scan and the removal. Any
// input must give a result code, never a crash, a hang, a bad access or an
// allocation sized by a claim. What parses must read back as a container
// attempt and must survive removal and insertion again.
// fuzz-modules: kivo
// fuzz-seeds: rob17_420.jpg hdr_exif.jpg kivo_*.jpg kivo_*.bin
// fuzz-max-len: 300000
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/chunk_feed.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/metadata/kivo/kivo_segments.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

// Every query a Kivo object's reader makes, on whatever the headers say.
void queryContainer(const DTBuffer& bytes) {
  DTBuffer view = bytes;
  DTStream* s = nullptr;
  if (!view.size || dtstream_createBufferStream(&view, view.size, &s) != QVB_OK) return;
  QvbContainerReader* r = nullptr;
  if (qvbcontainer_createContainerReader(s, &r) == QVB_OK) {
    const uint32_t tags[] = {QVBCONTAINER_TAG('K', 'I', 'V', 'O'), QVBCONTAINER_TAG('M', 'E', 'T', 'A'),
                             QVBCONTAINER_TAG('D', 'A', 'T', 'A'), 0};
    for (uint32_t p : tags)
      for (uint32_t t : tags)
        for (uint32_t k = 0; k < 2; ++k) {
          uint32_t v = 0;
          qvbcontainer_getAttribute(r, p, t, k, &v);
          qvbcontainer_hasChunk(r, p, t, k, &v);
          DTBuffer* b = nullptr;
          if (qvbcontainer_getSubChunk(r, p, t, k, &b) == QVB_OK && (!b || !b->size))
            qvfuzz::Input::finding("an empty sub-chunk handed out");
          util_destroyBuffer(b);
        }
    qvbcontainer_destroyContainerReader(r);
  }
  dtstream_destroy(s);
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& bytes = in.bytes();
  queryContainer(DTBuffer{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())});

  // Find, then parse, resumable. Whole: one stream. Fed: the find over the
  // starving stream, the parse fed from the found marker through a chunk
  // stream (a second driven call over the starving stream would re-lock
  // the piece the find's last peek gave back, which its stall check takes
  // for no progress).
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  uint32_t found = 0;
  DTKivo* kivo = nullptr;
  uint32_t at = 0;
  DRESULT r = in.run([&](DTStream* s) -> DRESULT {
    const DRESULT f = fmkrvFindKivo(crt, s, nullptr, &found);
    if (f == QVB_OK) dtstream_tell(s, &at);
    return f;
  });
  if (r == QVB_OK && found) {
    if (!in.fed()) {
      r = in.once([&](DTStream* s) { return fmkrvParseKivo(crt, s, &kivo); });
    } else if (at < bytes.size()) {
      const std::vector<uint8_t> rest(bytes.begin() + at, bytes.end());
      qvtest::FeedOptions opt;
      opt.pieceSize = 1 + (bytes.size() % 97);
      const auto fed = qvtest::feedChunks(rest, opt, [&](DTStream* s) { return fmkrvParseKivo(crt, s, &kivo); });
      if (fed.stalled) qvfuzz::Input::finding("the fed parse stalled");
      r = fed.result;
    }
  }
  qvbcrt_destroy(crt);
  if (r == QVB_OK && kivo) {
    if (kivo->size == 0 || kivo->size > DUVO_KIVO_MAX_SIZE) qvfuzz::Input::finding("object size out of range");
    queryContainer(*kivo);
  } else if (kivo && r != QVB_OK) {
    qvfuzz::Input::finding("an object handed out with a failure");
  }

  // Removal, and the in-place insertion of a small object into a copy.
  std::vector<uint8_t> copy = bytes;
  DTBuffer src{uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
  if (src.size) {
    DTBuffer dst{0, nullptr};
    DTStream *is = nullptr, *os = nullptr;
    if (dtstream_createBufferStream(&src, src.size, &is) == QVB_OK &&
        dtstream_createBufferStream(&dst, 1u << 22, &os) == QVB_OK)
      duvo_removeKivo(is, os);
    dtstream_destroy(is);
    dtstream_destroy(os);
    oslmem_free(dst.data);
    const uint8_t obj[] = {'K', 'I', 'V', 'O', 1, 2, 3};
    DTKivo small{sizeof obj, const_cast<uint8_t*>(obj)};
    copy.resize(copy.size() + 64);
    DTBuffer room{uint32_t(copy.size()), copy.data()};
    uint32_t n = 0;
    if (duvo_insertKivoIntoJpegBuffer(&room, &small, src.size, &n) == QVB_OK && n > src.size + 27)
      qvfuzz::Input::finding("in-place insertion grew the file by more than the object");
  }
  duvo_destroyKivo(kivo);
}
