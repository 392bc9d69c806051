// libFuzzer target over the stored indexes of the random-access decoder:
// the input is a picture whose own full index blob and compressed index
// are made here, then damaged by the input's last bytes (pairs of position
// and value, and a cut), and handed to new decoders (lojpeg_setFullIndex;
// lojpeg_setCompressedIndex and preparation). A refused blob must leave a
// decoder that still prepares by scanning; a damaged compressed index must
// end with the plain scan's result. Checks for hostile indexes: no crash,
// no bad access, no leak, and the fallback.
//
// fuzz-modules: lojpeg
// fuzz-seeds: idx_*_17.jpg idx_q50_4*_1023.jpg
// fuzz-max-len: 131072
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace {

constexpr uint64_t kMaxMcus = uint64_t(1) << 14;
constexpr std::size_t kEdits = 8;  // (position, value) pairs at the end of the input

struct Decoder {
  LojpegDecoder* d = nullptr;
  DTStream* s = nullptr;
  DTBuffer b{};
  Decoder(const std::vector<uint8_t>& file, uint32_t prefetch) {
    b = DTBuffer{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
    if (dtstream_createBufferStream(&b, b.size, &s) == QVB_OK && lojpeg_createDecoder(s, nullptr, prefetch, &d) != QVB_OK)
      d = nullptr;
  }
  ~Decoder() {
    lojpeg_destroyDecoder(d);
    dtstream_destroy(s);
  }
};

// The input's edits applied to a stored form.
std::vector<uint8_t> damaged(const uint8_t* data, uint32_t size, const std::vector<uint8_t>& edits) {
  std::vector<uint8_t> out(data, data + size);
  if (out.empty()) return out;
  for (std::size_t i = 0; i + 2 < edits.size(); i += 3) {
    const std::size_t at = ((std::size_t(edits[i]) << 8) | edits[i + 1]) % out.size();
    out[at] ^= edits[i + 2];
  }
  const uint8_t cut = edits.empty() ? 0 : edits.back();
  if (cut & 0x80) out.resize(out.size() - std::min<std::size_t>(out.size() - 1, cut & 0x7F));
  return out;
}

// Seeks into every MCU of a prepared decoder and skips its units.
void walk(LojpegDecoder* d) {
  for (uint32_t m = 0; m < d->mcuCount; m += 1 + m / 8) {
    if (lojpeg_seekToMcu(d, m) != QVB_OK) continue;
    for (uint32_t u = 0; u < d->base.blocksPerMcu; ++u) lojpeg_skipDataUnit(&d->base.reader, d->dataUnitComponents[u]);
  }
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& input = in.bytes();
  if (input.size() < 3 * kEdits + 4) return;
  const std::vector<uint8_t> edits(input.end() - 3 * kEdits, input.end());
  const std::vector<uint8_t> file(input.begin(), input.end() - 3 * kEdits);
  Decoder writer(file, 0);
  if (!writer.d || qvbjpeg_isProgressive(writer.d->base.header)) return;
  if (uint64_t(writer.d->base.mcusPerRow) * writer.d->base.mcuRows > kMaxMcus) return;
  const DRESULT scanned = lojpeg_prepareDecoder(writer.d, nullptr);
  if (scanned != QVB_OK) return;

  // The full index blob, damaged, into decoders with and without prefetch.
  DTBuffer blob{0, nullptr};
  if (lojpeg_getFullIndex(writer.d, &blob) == QVB_OK) {
    const std::vector<uint8_t> bad = damaged(blob.data, blob.size, edits);
    for (uint32_t prefetch : {0u, 1u}) {
      Decoder reader(file, prefetch);
      if (!reader.d) qvfuzz::Input::finding("a picture that was read once is refused");
      const DTBuffer b{uint32_t(bad.size()), const_cast<uint8_t*>(bad.data())};
      const DRESULT r = lojpeg_setFullIndex(reader.d, &b);
      if (r == QVB_OK) {
        walk(reader.d);
      } else if (r == QVB_E_CORRUPT) {
        if (lojpeg_prepareDecoder(reader.d, nullptr) != QVB_OK) qvfuzz::Input::finding("a refused blob spoilt the scan");
      }
    }
  }
  oslmem_free(blob.data);

  // The compressed index of the measured lengths, damaged: preparation
  // must give the plain scan's result.
  std::vector<uint8_t> table;
  for (uint32_t m = 0; m < writer.d->mcuCount; ++m) {
    if (lojpeg_seekToMcu(writer.d, m) != QVB_OK) return;
    for (uint32_t u = 0; u < writer.d->base.blocksPerMcu; ++u) {
      const uint32_t bits = lojpeg_skipDataUnit(&writer.d->base.reader, writer.d->dataUnitComponents[u]);
      table.push_back(uint8_t(bits));
      table.push_back(uint8_t(bits >> 8));
    }
  }
  DTBuffer lengths{uint32_t(table.size()), table.data()}, index{0, nullptr};
  DTBuffer whole{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  DTStream* s = nullptr;
  uint32_t check = 0, sum = 0;
  DTSize size{};
  if (dtstream_createBufferStream(&whole, whole.size, &s) == QVB_OK &&
      lojpeg_compressBrevixIndex(s, &lengths, 0, &index, &check, &size, &sum) == QVB_OK) {
    const std::vector<uint8_t> bad = damaged(index.data, index.size, edits);
    for (uint32_t prefetch : {0u, 1u}) {
      Decoder reader(file, prefetch);
      if (!reader.d) qvfuzz::Input::finding("a picture that was read once is refused");
      const DTBuffer b{uint32_t(bad.size()), const_cast<uint8_t*>(bad.data())};
      lojpeg_setCompressedIndex(reader.d, &b, check ^ (edits[0] & 1u));
      if (lojpeg_prepareDecoder(reader.d, nullptr) != QVB_OK) qvfuzz::Input::finding("no usable index after a damaged one");
      if (std::memcmp(reader.d->mcuOffsets, writer.d->mcuOffsets, sizeof(uint16_t) * writer.d->mcuCount) != 0 ||
          std::memcmp(reader.d->lengths, writer.d->lengths, writer.d->dataUnitCount) != 0)
        qvfuzz::Input::finding("a rebuilt index differs from the scan's");
      walk(reader.d);
    }
  }
  oslmem_free(index.data);
  dtstream_destroy(s);
}
