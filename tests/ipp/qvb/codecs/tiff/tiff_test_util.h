// Shared pieces of the TIFF codec tests: a small TIFF writer of our own for
// hand-made and hostile files (any tag, type, count and layout), and one
// helper that runs the codec over a byte vector and cuts a rectangle.
#ifndef QV_TESTS_TIFF_TEST_UTIL_H
#define QV_TESTS_TIFF_TEST_UTIL_H

#include <cstdint>
#include <utility>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/tiff/qvbtiff.h"
#include "qvf/base/qvberror.h"

namespace tifftest {

constexpr uint16_t kShort = 3, kLong = 4, kRational = 5;

struct Entry {
  uint16_t tag;
  uint16_t type;
  std::vector<uint32_t> values;  // written in the type's size
  int64_t count = -1;            // -1: values.size()
};

// Layout: header, `data` at offset 8, then the directory (or the
// directory first and the data after it: dataAfter), then the values that
// do not fit an entry. dataOffset() tells where the data lands.
struct TiffBuilder {
  bool little = true;
  bool dataAfter = false;
  std::vector<uint8_t> data;
  std::vector<Entry> entries;
  int64_t ifdOverride = -1;      // a header pointing elsewhere
  int64_t countOverride = -1;    // an entry count that lies

  uint32_t dataOffset() const {
    if (!dataAfter) return 8;
    uint32_t n = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
    for (const Entry& e : entries) n += outOfLine(e);
    return n;
  }
  static uint32_t typeSize(uint16_t t) { return t == kShort ? 2 : t == kRational ? 8 : t == kLong ? 4 : 1; }
  static uint32_t outOfLine(const Entry& e) {
    const uint32_t b = uint32_t(e.values.size()) * (e.type == kRational ? 4 : typeSize(e.type));
    return b > 4 ? b : 0;
  }
  void put(std::vector<uint8_t>& o, uint32_t v, int bytes) const {
    for (int i = 0; i < bytes; ++i) o.push_back(uint8_t(little ? v >> (8 * i) : v >> (8 * (bytes - 1 - i))));
  }
  std::vector<uint8_t> build() const {
    std::vector<uint8_t> o;
    if (little) o = {0x49, 0x49, 0x2A, 0x00};
    else o = {0x4D, 0x4D, 0x00, 0x2A};
    const uint32_t dirSize = 2 + 12 * uint32_t(entries.size()) + 4;
    const uint32_t ifd = dataAfter ? 8 : 8 + uint32_t(data.size());
    put(o, ifdOverride >= 0 ? uint32_t(ifdOverride) : ifd, 4);
    if (!dataAfter) o.insert(o.end(), data.begin(), data.end());
    put(o, countOverride >= 0 ? uint32_t(countOverride) : uint32_t(entries.size()), 2);
    uint32_t extraAt = ifd + dirSize;
    std::vector<uint8_t> extra;
    for (const Entry& e : entries) {
      put(o, e.tag, 2);
      put(o, e.type, 2);
      put(o, e.count >= 0 ? uint32_t(e.count) : uint32_t(e.type == kRational ? e.values.size() / 2 : e.values.size()), 4);
      std::vector<uint8_t> v;
      const int size = e.type == kShort ? 2 : e.type == kRational ? 4 : int(typeSize(e.type));
      for (uint32_t x : e.values) put(v, x, size);
      if (v.size() <= 4) {
        v.resize(4, 0);
        o.insert(o.end(), v.begin(), v.end());
      } else {
        put(o, extraAt, 4);
        extraAt += uint32_t(v.size());
        extra.insert(extra.end(), v.begin(), v.end());
      }
    }
    put(o, 0, 4);
    o.insert(o.end(), extra.begin(), extra.end());
    if (dataAfter) o.insert(o.end(), data.begin(), data.end());
    return o;
  }
};

// A whole-picture decode over one stream and one record.
struct Decoded {
  DRESULT create = QVB_OK;
  DRESULT decode = QVB_OK;
  DRESULT region = QVB_OK;
  uint32_t width = 0, height = 0, mode = 0;
  std::vector<uint8_t> pixels;  // 4 bytes a pixel, the reduced picture
};

// Runs create, decode and a whole reduced-picture cut at `factor` in `mode`,
// each call driven by `drive` (a plain call, or a fed stream's driver).
template <class Drive>
Decoded decodeWith(DTStream* s, Drive&& drive, uint32_t factor = 1, uint32_t mode = 0x4) {
  Decoded d;
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) {
    d.create = QVB_E_NO_MEMORY;
    return d;
  }
  QvbTiffDecoder* dec = nullptr;
  d.create = drive(s, [&](DTStream* st) { return qvbtiff_createDecoder(crt, st, &dec); });
  if (d.create == QVB_OK && dec) {
    d.width = qvbtiff_getImageWidth(dec);
    d.height = qvbtiff_getImageHeight(dec);
    d.mode = qvbtiff_getColorMode(dec);
    d.decode = drive(s, [&](DTStream*) { return qvbtiff_decodeImage(crt, dec); });
    if (d.decode == QVB_OK || d.decode == QVB_E_UNEXPECTED_END) {
      const int32_t w = int32_t((d.width + factor - 1) / factor), h = int32_t((d.height + factor - 1) / factor);
      d.pixels.assign(size_t(w) * h * 4, 0xEE);
      const DTRect r = {0, 0, w, h};
      d.region = qvbtiff_getRegionScaled(dec, d.pixels.data(), 4 * w, &r, factor, mode);
    }
  }
  qvbtiff_destroyDecoder(dec);
  qvbcrt_destroy(crt);
  return d;
}

// The same over a buffer stream of the whole file.
inline Decoded decodeWhole(const std::vector<uint8_t>& file, uint32_t factor = 1, uint32_t mode = 0x4) {
  std::vector<uint8_t> copy = file;
  DTBuffer buf{uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&buf, buf.size, &s) != QVB_OK) {
    Decoded fail;
    fail.create = QVB_E_NO_MEMORY;
    return fail;
  }
  Decoded d = decodeWith(s, [](DTStream* st, auto&& call) { return call(st); }, factor, mode);
  dtstream_destroy(s);
  return d;
}

// A decoder created over a buffer stream of a file, for tests that call the
// codec's functions themselves. ok() is false when the create failed.
class OpenDecoder {
 public:
  explicit OpenDecoder(std::vector<uint8_t> file) : file_(std::move(file)) {
    DTBuffer buf{uint32_t(file_.size()), file_.empty() ? nullptr : file_.data()};
    buf_ = buf;
    if (dtstream_createBufferStream(&buf_, buf_.size, &stream_) != QVB_OK || qvbcrt_create(&crt_) != QVB_OK) return;
    create_ = qvbtiff_createDecoder(crt_, stream_, &dec_);
  }
  ~OpenDecoder() {
    qvbtiff_destroyDecoder(dec_);
    qvbcrt_destroy(crt_);
    dtstream_destroy(stream_);
  }
  OpenDecoder(const OpenDecoder&) = delete;
  OpenDecoder& operator=(const OpenDecoder&) = delete;
  bool ok() const { return dec_ != nullptr && create_ == QVB_OK; }
  QvbTiffDecoder* dec() const { return dec_; }
  DRESULT decode() { return qvbtiff_decodeImage(crt_, dec_); }

 private:
  std::vector<uint8_t> file_;
  DTBuffer buf_{};
  DTStream* stream_ = nullptr;
  qvbcrt* crt_ = nullptr;
  QvbTiffDecoder* dec_ = nullptr;
  DRESULT create_ = QVB_E_NO_MEMORY;
};

}  // namespace tifftest

#endif
