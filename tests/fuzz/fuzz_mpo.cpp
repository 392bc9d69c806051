// libFuzzer target over MPO reading: a stream read as an MPO, then every
// picture stream it gives read as an MPO again and opened by the
// random-access decoder, every accessor asked, and the session written out
// and read back. Any input must give a result code, never a crash, a bad
// access, a leak or an allocation sized by a claim of the index; a picture
// stream holds exactly its buffer's bytes; a session that writes must read
// back, when it reads, with the same number of pictures.
// fuzz-modules: mpo
// fuzz-seeds: mpo_*.mpo base420.jpg mpo_b.jpg
// fuzz-max-len: 70000
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

void askEverything(DTMpoSession* s, std::uint32_t n) {
  for (std::uint32_t k = 0; k <= n; ++k) {
    for (std::uint32_t tag = 0xB000; tag <= 0xB20E; ++tag) dtmposession_tagExists(s, k, tag);
    std::uint32_t v = 0;
    std::uint16_t d = 0;
    const char* id = nullptr;
    DTMpoSRational sr{};
    DTMpoRational ur{};
    dtmposession_getIndividualImageAttribute(s, k, &v);
    dtmposession_getDependentImage1EntryNumber(s, k, &d);
    dtmposession_getDependentImage2EntryNumber(s, k, &d);
    if (dtmposession_getIndividualImageUniqueID(s, k, &id) == QVB_OK) {
      std::size_t len = 0;
      while (id[len]) ++len;
      if (len > DTMPO_UID_BYTES) qvfuzz::Input::finding("an ID longer than 33 characters");
    }
    dtmposession_getMPIndividualNum(s, k, &v);
    dtmposession_getPanOrientation(s, k, &v);
    dtmposession_getPanOverlap_H(s, k, &ur);
    dtmposession_getBaselineLength(s, k, &ur);
    dtmposession_getConvergenceAngle(s, k, &sr);
    dtmposession_getRollAngle(s, k, &sr);
  }
  std::uint32_t v = 0;
  dtmposession_getTotalFrames(s, 0, &v);
}

// A picture stream: its bytes are its buffer's, it opens as a JPEG or
// gives a code, and read as an MPO it gives a session or a code.
void checkPicture(DTMpoSession* s, std::uint32_t k) {
  DTStream* st = nullptr;
  DTBuffer* buf = nullptr;
  if (dtmposession_getStream(s, k, &st) != QVB_OK || dtmposession_uthGetBuffer(s, k, &buf) != QVB_OK)
    qvfuzz::Input::finding("a picture without its stream or buffer");
  std::vector<std::uint8_t> got(buf->size ? buf->size : 1);
  std::uint32_t n = 0;
  if (buf->size && (dtstream_readBytes(st, got.data(), buf->size, &n) != QVB_OK || n != buf->size ||
                    std::memcmp(got.data(), buf->data, n) != 0))
    qvfuzz::Input::finding("a picture stream that does not hold its buffer");
  dtstream_seek(st, 0);
  LojpegDecoder* d = nullptr;
  if (lojpeg_createDecoder(st, nullptr, 0, &d) == QVB_OK) lojpeg_destroyDecoder(d);
  dtstream_abort(st);
  dtstream_seek(st, 0);
  DTMpoSession* inner = nullptr;
  dtmposession_createFromMpoStream(&inner, st);
  dtmposession_destroy(inner);
  dtstream_abort(st);
  dtstream_seek(st, 0);
}

}  // namespace

QV_FUZZ_TARGET(in) {
  DTMpoSession* s = nullptr;
  const DRESULT r = in.once([&](DTStream* st) { return dtmposession_createFromMpoStream(&s, st); });
  if (r != QVB_OK) {
    if (s) qvfuzz::Input::finding("a session left by a failed read");
    return;
  }
  std::uint32_t n = 0;
  if (dtmposession_getNumberOfImages(s, 0, &n) != QVB_OK) n = 0;
  if (n > DTMPO_MAX_IMAGES) qvfuzz::Input::finding("more pictures than a session holds");
  askEverything(s, n);
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < n; ++k) {
    DTBuffer* buf = nullptr;
    if (dtmposession_uthGetBuffer(s, k, &buf) == QVB_OK) total += buf->size;
    checkPicture(s, k);
  }
  if (total > in.bytes().size()) qvfuzz::Input::finding("pictures larger than their file");

  DTBuffer outBuf{0, nullptr};
  DTStream* out = nullptr;
  if (n && dtstream_createBufferStream(&outBuf, 0, &out) == QVB_OK) {
    if (dtmposession_finalize(s, out, nullptr) == QVB_OK) {
      std::uint32_t end = 0;
      dtstream_tell(out, &end);
      DTBuffer file{end, outBuf.data};
      DTStream* back = nullptr;
      if (dtstream_createBufferStream(&file, end, &back) == QVB_OK) {
        DTMpoSession* again = nullptr;
        std::uint32_t m = 0;
        const DRESULT rb = dtmposession_createFromMpoStream(&again, back);
        if (rb == QVB_OK) dtmposession_getNumberOfImages(again, 0, &m);
        // A picture cut out of garbage by a hostile entry may be written
        // and then refused by the decoder; what reads back has every picture.
        if (rb == QVB_OK && m != n) qvfuzz::Input::finding("a written MPO read back with another count");
        dtmposession_destroy(again);
        dtstream_destroy(back);
      }
    }
    dtstream_destroy(out);
    oslmem_free(outBuf.data);
  }
  dtmposession_destroy(s);
}
