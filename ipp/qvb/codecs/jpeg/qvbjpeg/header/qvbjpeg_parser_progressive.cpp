// The parser of the marker segments between the scans of a progressive JPEG:
// Huffman tables and the restart interval (for the next scan), quantisation
// tables (into the header), skipped application segments, and the next SOS
// or the EOI.
//
// What is hard: the call must be repeatable. It locks a window of the
// stream, parses it from memory, and releases exactly the bytes up to and
// including the SOS or EOI; when anything is missing it consumes nothing,
// so the caller simply calls again once the stream has more data. A run of
// segments longer than the window grows the window geometrically up to a
// cap (a run longer than the cap is refused as corrupt), and every SOS
// field is validated here, once, so the decoder can index tables and
// coefficient blocks with them unchecked.
#include <cstring>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header_internal.h"
#include "qvf/base/qvberror.h"

namespace {

constexpr uint32_t kFirstWindow = 16384;
constexpr uint32_t kMaxWindow = 2u << 20;  // segments between two scans, at most
constexpr uint32_t kMaxAl = 13;            // successive approximation bits

inline uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// Outcome of one pass over a window: done, a code, or "the window is short".
constexpr DRESULT kShort = -1;

class WindowParser {
 public:
  WindowParser(const uint8_t* p, uint32_t n, bool atEnd, qvbjpegHeader* h, qvbjpegScanHeader* scan,
               uint32_t* eoi)
      : p_(p), n_(n), atEnd_(atEnd), h_(h), scan_(scan), eoi_(eoi) {}

  // kShort, a result code, or QVB_OK with consumed() bytes parsed.
  DRESULT run();
  uint32_t consumed() const { return pos_; }

 private:
  DRESULT huffman(const uint8_t* p, uint32_t n);
  DRESULT quant(const uint8_t* p, uint32_t n);
  DRESULT sos(const uint8_t* p, uint32_t n);
  DRESULT endOfImage();
  DRESULT shortData() const { return atEnd_ ? QVB_E_UNEXPECTED_END : kShort; }

  const uint8_t* p_;
  uint32_t n_;
  bool atEnd_;
  qvbjpegHeader* h_;
  qvbjpegScanHeader* scan_;
  uint32_t* eoi_;
  uint32_t pos_ = 0;
};

DRESULT WindowParser::run() {
  for (;;) {
    // Junk and fill bytes before a marker are passed over a byte at a time.
    while (pos_ + 1 < n_ && (p_[pos_] != 0xFF || p_[pos_ + 1] == 0xFF)) ++pos_;
    if (pos_ + 2 > n_) return shortData();
    const uint8_t m = p_[pos_ + 1];
    if (m == 0xD9) {  // EOI: no length, may end the file
      pos_ += 2;
      return endOfImage();
    }
    if (m == 0xD8) {  // SOI: passed over, its length not tested
      pos_ += 2;
      continue;
    }
    if (pos_ + 4 > n_) return shortData();
    const uint32_t len = be16(p_ + pos_ + 2);
    if (len < 2) return QVB_E_CORRUPT;
    if (m >= 0xD0 && m <= 0xD7) {
      pos_ += 2;
      continue;
    }
    if (m < 0xC0 || m == 0xC3 || (m >= 0xC0 && m <= 0xCF && m != 0xC4)) return QVB_E_UNSUPPORTED_CODING;
    if (uint64_t(pos_) + 2 + len > n_) return atEnd_ ? QVB_E_UNEXPECTED_END : kShort;
    const uint8_t* payload = p_ + pos_ + 4;
    const uint32_t n = len - 2;
    DRESULT r = QVB_OK;
    switch (m) {
      case 0xC4:
        r = huffman(payload, n);
        break;
      case 0xDB:
        if (len < 67) return QVB_E_JPEG_BAD_SEGMENT;
        r = quant(payload, n);
        break;
      case 0xDD:
        if (len != 4) return QVB_E_JPEG_BAD_SEGMENT;
        scan_->restartInterval = static_cast<uint16_t>(be16(payload));
        break;
      case 0xDA:
        r = sos(payload, n);
        if (r == QVB_OK) pos_ += 2 + len;
        return r;
      default:  // APPn, COM and the other segments with a length
        break;
    }
    if (r != QVB_OK) return r;
    pos_ += 2 + len;
  }
}

DRESULT WindowParser::huffman(const uint8_t* p, uint32_t n) {
  return qvbjpeg_detail::forEachHuffmanTable(p, n, [this](const uint8_t* t, uint32_t, uint32_t slot, bool ac) {
    return qvbjpeg_setHuffmanTable(scan_->tableSet, t, slot, ac ? 1u : 0u);
  });
}

DRESULT WindowParser::quant(const uint8_t* p, uint32_t n) {
  return qvbjpeg_detail::forEachQuantTable(p, n, [this](const uint8_t* zigzag, uint32_t slot) {
    uint8_t natural[64];
    const DRESULT r = qvbjpeg_detail::naturalFromZigzag(zigzag, natural);
    return r != QVB_OK ? r : qvbjpeg_setQuantizationTable(h_, natural, slot);
  });
}

// Checks every field of a progressive scan header before anything is kept.
DRESULT WindowParser::sos(const uint8_t* p, uint32_t n) {
  if (n + 2 >= 17) return QVB_E_CORRUPT;
  if (n < 1) return QVB_E_JPEG_BAD_SOS;
  const uint32_t ns = p[0];
  if (ns < 1 || ns > 4 || ns > h_->componentCount) return QVB_E_CORRUPT;
  if (n + 2 != 6 + 2 * ns) return QVB_E_JPEG_BAD_SOS;
  qvbjpegScanHeader s = *scan_;
  s.componentCount = static_cast<uint8_t>(ns);
  for (uint32_t j = 0; j < ns; ++j) {
    const uint8_t id = p[1 + 2 * j], sel = p[2 + 2 * j];
    if (getComponentIndex(h_, id) < 0) return QVB_E_CORRUPT;
    for (uint32_t k = 0; k < j; ++k)
      if (s.componentIds[k] == id) return QVB_E_CORRUPT;  // a component twice in one scan
    if ((sel >> 4) > 3 || (sel & 15) > 3) return QVB_E_CORRUPT;
    s.componentIds[j] = id;
    s.dcSelector[j] = sel >> 4;
    s.acSelector[j] = sel & 15;
  }
  const uint32_t ss = p[1 + 2 * ns], se = p[2 + 2 * ns], a = p[3 + 2 * ns];
  if (ss > se || se > 63) return QVB_E_CORRUPT;
  if ((ss == 0) != (se == 0)) return QVB_E_CORRUPT;  // DC scans are exactly Ss = Se = 0
  if ((a >> 4) > kMaxAl || (a & 15) > kMaxAl) return QVB_E_CORRUPT;
  s.ss = static_cast<uint8_t>(ss);
  s.se = static_cast<uint8_t>(se);
  s.ah = static_cast<uint8_t>(a >> 4);
  s.al = static_cast<uint8_t>(a & 15);
  *scan_ = s;
  return QVB_OK;
}

DRESULT WindowParser::endOfImage() {
  *eoi_ = 1;
  for (uint32_t i = 0; i < h_->componentCount && i < 4; ++i) {
    if (!h_->quantTables[h_->quantSelector[i] & 3]) return QVB_E_CORRUPT;
    if (!h_->progressive &&
        (!h_->huffmanTables[h_->dcSelector[i] & 3] ||
         !h_->huffmanTables[QVBJPEG_AC_TABLE_BASE + (h_->acSelector[i] & 3)]))
      return QVB_E_CORRUPT;
  }
  return QVB_OK;
}

}  // namespace

DRESULT qvbjpeg_parseHeaderProgressive(DTStream* stream, qvbjpegHeader* header, qvbjpegScanHeader* scan,
                                       uint32_t* outEndOfImage) {
  if (!stream || !header || !scan || !scan->tableSet || !outEndOfImage) return QVB_E_BAD_ARG;
  header->readWindowSize = kFirstWindow;
  uint32_t start = 0;
  dtstream_readRelease(stream, 0);
  DRESULT r = dtstream_tell(stream, &start);
  if (r != QVB_OK) return r;
  header->startPosition = start;
  for (;;) {
    dtstream_readRequest(stream, header->readWindowSize);
    const uint8_t* data = nullptr;
    uint32_t len = 0;
    r = dtstream_readLock(stream, &data, &len);
    if (r != QVB_OK && r != QVB_E_STREAM_END) {
      // The open request is dropped (the bytes gathered so far stay): the
      // next call asks again, maybe for another window size.
      dtstream_abort(stream);
      return r;
    }
    const bool atEnd = r == QVB_E_STREAM_END || len < header->readWindowSize;
    uint32_t eoi = 0;
    WindowParser parser(data, len, atEnd, header, scan, &eoi);
    const DRESULT pr = parser.run();
    if (pr == kShort) {
      dtstream_readRelease(stream, 0);
      if (header->readWindowSize >= kMaxWindow) return QVB_E_CORRUPT;
      const uint64_t grown = uint64_t(header->readWindowSize) * 2;
      header->readWindowSize = static_cast<uint32_t>(grown < kMaxWindow ? grown : kMaxWindow);
      continue;
    }
    if (pr != QVB_OK) {
      dtstream_readRelease(stream, 0);
      if (r == QVB_E_STREAM_END) dtstream_abort(stream);
      return pr;
    }
    dtstream_readRelease(stream, parser.consumed());
    // A window that reached the end of the data leaves the end status on the
    // stream; the bytes after the segments are still there to be read.
    if (r == QVB_E_STREAM_END) dtstream_abort(stream);
    if (eoi) *outEndOfImage = 1;
    return QVB_OK;
  }
}
