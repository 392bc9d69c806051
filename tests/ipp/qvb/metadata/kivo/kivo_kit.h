// Test kit of the Kivo storage tests: objects, hand-built segments and
// JPEG variants, an independent marker scan, and a write-only stream that
// answers 1537 on every k-th write lock.
#ifndef QV_TESTS_KIVO_KIT_H
#define QV_TESTS_KIVO_KIT_H

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvf/base/qvberror.h"

namespace kivotest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kSegData = 65517;

// An object of `size` bytes beginning "KIVO" (as far as it reaches).
inline Bytes makeObject(std::uint32_t size, std::uint32_t seed = 1) {
  Bytes b(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = std::uint8_t(x >> 24);
  }
  const char tag[4] = {'K', 'I', 'V', 'O'};
  for (std::uint32_t i = 0; i < 4 && i < size; ++i) b[i] = std::uint8_t(tag[i]);
  return b;
}

inline void set16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// One Kivo segment with every field given (hostile ones included): the
// length field says `length`, `data` follows whatever it says.
inline Bytes segment(std::uint32_t length, std::uint32_t n, std::uint32_t index, std::uint32_t total,
                     const Bytes& data) {
  Bytes b(20 + data.size());
  b[0] = 0xFF;
  b[1] = 0xE4;
  set16(&b[2], length);
  std::memcpy(&b[4], "QUORVEX", 8);
  set16(&b[12], n);
  set16(&b[14], index);
  set16(&b[16], total >> 16);
  set16(&b[18], total & 0xFFFF);
  if (!data.empty()) std::memcpy(&b[20], data.data(), data.size());
  return b;
}

// The run the format prescribes for an object, built here from the table
// of the format, not by the library.
inline Bytes segmentsFor(const Bytes& object) {
  const std::uint32_t n = std::uint32_t((object.size() + kSegData - 1) / kSegData);
  Bytes out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::size_t from = std::size_t(i) * kSegData;
    const std::size_t len = std::min<std::size_t>(kSegData, object.size() - from);
    const Bytes part(object.begin() + std::ptrdiff_t(from), object.begin() + std::ptrdiff_t(from + len));
    const Bytes s = segment(std::uint32_t(len + 18), n, i, std::uint32_t(object.size()), part);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// An application segment with the payload given.
inline Bytes appSegment(std::uint8_t marker, const Bytes& payload) {
  Bytes b(4 + payload.size());
  b[0] = 0xFF;
  b[1] = marker;
  set16(&b[2], std::uint32_t(payload.size() + 2));
  if (!payload.empty()) std::memcpy(&b[4], payload.data(), payload.size());
  return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One marker before SOS as an independent scan sees it.
struct Marker {
  std::uint8_t code;
  std::size_t at;
  std::uint32_t length;  // its length field (0 for a fill byte)
  bool operator==(const Marker& o) const { return code == o.code && at == o.at && length == o.length; }
};

// Every marker from SOI to SOS (SOS included); fill bytes are code 0xFF.
inline std::vector<Marker> markers(const Bytes& j) {
  std::vector<Marker> m;
  std::size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF) {
    if (j[p + 1] == 0xFF) {
      m.push_back({0xFF, p, 0});
      ++p;
      continue;
    }
    const std::uint32_t len = (std::uint32_t(j[p + 2]) << 8) | j[p + 3];
    m.push_back({j[p + 1], p, len});
    if (j[p + 1] == 0xDA) break;
    p += 2 + len;
  }
  return m;
}

// Where the format puts the object: after SOI, the leading APPn segments
// other than APP4 and fill bytes among them.
inline std::size_t insertionPoint(const Bytes& j) {
  for (const Marker& k : markers(j))
    if (k.code != 0xFF && (k.code < 0xE0 || k.code > 0xEF || k.code == 0xE4)) return k.at;
  return 0;
}

inline Bytes insertAt(const Bytes& j, std::size_t at, const Bytes& what) {
  Bytes out(j.begin(), j.begin() + std::ptrdiff_t(at));
  out.insert(out.end(), what.begin(), what.end());
  out.insert(out.end(), j.begin() + std::ptrdiff_t(at), j.end());
  return out;
}

// A write-only stream into a vector. Every k-th write lock (k > 1) grants
// nothing and answers 1537; `refused` tells the driver it was the writer.
class StutterSink {
 public:
  explicit StutterSink(std::uint32_t every = 0) : every_(every) {
    static constexpr DTStreamOps kOps = {
        nullptr, nullptr, nullptr, skip,   nullptr, tell, lock, release,
        commit,  commit,  nullptr, remain, nullptr, nullptr,
    };
    if (dtstream_create(&kOps, this, &stream_) != QVB_OK) stream_ = nullptr;
  }
  ~StutterSink() { dtstream_destroy(stream_); }
  StutterSink(const StutterSink&) = delete;
  StutterSink& operator=(const StutterSink&) = delete;

  DTStream* stream() const { return stream_; }
  const Bytes& bytes() const { return bytes_; }
  bool takeRefusal() {
    const bool r = refused_;
    refused_ = false;
    return r;
  }

 private:
  static StutterSink* self(void* impl) { return static_cast<StutterSink*>(impl); }
  static DRESULT skip(void*, std::uint32_t) { return QVB_E_NOT_IMPLEMENTED; }
  static DRESULT tell(void* impl, std::uint32_t* p) {
    *p = std::uint32_t(self(impl)->bytes_.size());
    return QVB_OK;
  }
  static void remain(void*, std::uint32_t* n) { *n = 1u << 20; }
  static DRESULT lock(void* impl, std::uint32_t n, std::uint8_t** data, std::uint32_t* length) {
    StutterSink* s = self(impl);
    if (s->every_ > 1 && ++s->locks_ % s->every_ == 0) {
      s->refused_ = true;
      *data = nullptr;
      *length = 0;
      return QVB_E_STREAM_MORE_DATA;
    }
    s->window_.assign(n, 0);
    *data = s->window_.data();
    *length = n;
    return QVB_OK;
  }
  static void release(void* impl, std::uint32_t written) {
    StutterSink* s = self(impl);
    s->bytes_.insert(s->bytes_.end(), s->window_.begin(), s->window_.begin() + written);
  }
  static DRESULT commit(void*) { return QVB_OK; }

  std::uint32_t every_;
  std::uint32_t locks_ = 0;
  bool refused_ = false;
  Bytes window_;
  Bytes bytes_;
  DTStream* stream_ = nullptr;
};

}  // namespace kivotest

#endif
