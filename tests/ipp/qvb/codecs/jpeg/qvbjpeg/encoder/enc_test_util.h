// Helpers of the encoder tests: a header written to memory, segment lookup
// in JPEG bytes, and an encoder record prepared over a memory stream.
#ifndef QV_TESTS_JPEGENC_UTIL_H
#define QV_TESTS_JPEGENC_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder_internal.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_entropy.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/qvbjpeg_writer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace enctest {

using Bytes = std::vector<std::uint8_t>;

// Memory stream over an oslmem buffer (growing up to `limit` bytes, 0 no
// limit); bytes() is what was written.
struct MemOut {
  DTBuffer buf{0, nullptr};
  DTStream* s = nullptr;
  explicit MemOut(std::uint32_t limit = 0) { EXPECT_EQ(dtstream_createBufferStream(&buf, limit, &s), QVB_OK); }
  ~MemOut() {
    dtstream_destroy(s);
    oslmem_free(buf.data);
  }
  Bytes bytes() {
    std::uint32_t n = 0;
    dtstream_tell(s, &n);
    return Bytes(buf.data, buf.data + n);
  }
};

// The segments of JPEG bytes up to SOS: {marker, offset of the marker}.
struct Segment {
  std::uint8_t marker;
  std::size_t at;
  std::uint32_t length;  // the length field
};
inline std::vector<Segment> segments(const Bytes& b) {
  std::vector<Segment> out;
  std::size_t p = 2;
  while (p + 4 <= b.size() && b[p] == 0xFF) {
    const std::uint32_t len = (std::uint32_t(b[p + 2]) << 8) | b[p + 3];
    out.push_back({b[p + 1], p, len});
    if (b[p + 1] == 0xDA) break;
    p += 2 + len;
  }
  return out;
}

// A zeroed encoder record freed with its coding state.
struct Encoder {
  LojpegEncoder* e = nullptr;
  Encoder() {
    void* m = nullptr;
    if (oslmem_allocReset(sizeof(LojpegEncoder), &m) == QVB_OK) e = static_cast<LojpegEncoder*>(m);
  }
  ~Encoder() { release(e); }
  static void release(LojpegEncoder* e) {
    if (!e) return;
    lojpeg_detail::freeCodingState(e);
    qvbjpegHeader* h = &e->header;
    for (auto*& t : h->huffmanTables) oslmem_free(t);
    for (auto*& t : h->quantTables) oslmem_free(t);
    if (h->comments) {
      for (std::uint32_t i = 0; i < h->commentCount; ++i) oslmem_free(h->comments[i].text);
      oslmem_free(h->comments);
    }
    oslmem_free(e);
  }
  qvbjpegHeader* h() { return &e->header; }
  // Standard tables, quality, sampling and size.
  DRESULT configure(std::uint32_t w, std::uint32_t hgt, int quality, std::uint32_t sampling) {
    e->header.width = std::uint16_t(w);
    e->header.height = std::uint16_t(hgt);
    e->header.samplingId = sampling;
    e->header.componentCount = sampling == 0x110000 ? 1 : 3;
    DRESULT r = qvbjpeg_setDefaultHuffmanTables(&e->header);
    if (r == QVB_OK) r = qvbjpeg_setEncoderQuality(&e->header, quality);
    return r;
  }
};

}  // namespace enctest

#endif
