// Small JPEG byte builders and a parse helper for the header tests: each
// case states only the segments it is about.
#ifndef QV_TESTS_JPEGHDR_UTIL_H
#define QV_TESTS_JPEGHDR_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"

namespace hdrtest {

using Bytes = std::vector<std::uint8_t>;

struct Comp {
  std::uint8_t id, hv, tq;
};

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}
inline void putLe16(Bytes& b, std::uint32_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void putLe32(Bytes& b, std::uint32_t v) {
  putLe16(b, v & 0xFFFF);
  putLe16(b, v >> 16);
}
inline Bytes str(const std::string& s, bool withZero = false) {
  Bytes b(s.begin(), s.end());
  if (withZero) b.push_back(0);
  return b;
}

// Standard luminance tables (counts then symbols).
inline Bytes stdDcLuma() {
  return {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
}
// A small valid AC table that is not a standard one: codes for EOB, 0x01, 0x11.
inline Bytes smallAc() {
  Bytes t(16, 0);
  t[1] = 3;  // three codes of length 2
  t.insert(t.end(), {0x00, 0x01, 0x11});
  return t;
}

class Jpeg {
 public:
  Jpeg() { bytes = {0xFF, 0xD8}; }
  Jpeg& seg(std::uint8_t marker, const Bytes& payload) {
    bytes.push_back(0xFF);
    bytes.push_back(marker);
    put16(bytes, std::uint32_t(payload.size() + 2));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  // A segment whose length field says `len` whatever the payload holds.
  Jpeg& segLen(std::uint8_t marker, std::uint32_t len, const Bytes& payload) {
    bytes.push_back(0xFF);
    bytes.push_back(marker);
    put16(bytes, len);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  Jpeg& raw(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Jpeg& dqt(std::uint8_t slot, std::uint8_t value = 1) {
    Bytes p(65, value);
    p[0] = slot;
    return seg(0xDB, p);
  }
  Jpeg& dht(std::uint8_t tcth, const Bytes& table) {
    Bytes p{tcth};
    p.insert(p.end(), table.begin(), table.end());
    return seg(0xC4, p);
  }
  Jpeg& sof(std::uint8_t marker, std::uint32_t w, std::uint32_t h, const std::vector<Comp>& comps,
            std::uint8_t precision = 8) {
    Bytes p{precision};
    put16(p, h);
    put16(p, w);
    p.push_back(std::uint8_t(comps.size()));
    for (const auto& c : comps) p.insert(p.end(), {c.id, c.hv, c.tq});
    return seg(marker, p);
  }
  Jpeg& sos(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& comps, std::uint8_t ss = 0,
            std::uint8_t se = 63, std::uint8_t ahal = 0) {
    Bytes p{std::uint8_t(comps.size())};
    for (const auto& c : comps) p.insert(p.end(), {c.first, c.second});
    p.insert(p.end(), {ss, se, ahal});
    return seg(0xDA, p);
  }
  Jpeg& entropyAndEoi() { return raw({0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9}); }

  Bytes bytes;
};

// Tables and a grey frame, ready for an SOS.
inline Jpeg greyPrefix(std::uint32_t w = 16, std::uint32_t h = 8, std::uint8_t hv = 0x11) {
  Jpeg j;
  j.dqt(0).dht(0x00, stdDcLuma()).dht(0x10, smallAc()).sof(0xC0, w, h, {{1, hv, 0}});
  return j;
}
inline Bytes minimalGrey() {
  Jpeg j = greyPrefix();
  j.sos({{1, 0x00}}).entropyAndEoi();
  return j.bytes;
}

// Parses `bytes` through a buffer stream into a fresh header; *out receives
// it (the caller destroys it) when out is given, else it is destroyed.
inline DRESULT parse(const Bytes& bytes, qvbjpegHeader** out = nullptr, std::uint32_t keep = 0,
                     std::uint32_t* posAfter = nullptr) {
  Bytes copy = bytes;
  DTBuffer buf{std::uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
  DTStream* s = nullptr;
  DRESULT r = dtstream_createBufferStream(&buf, std::uint32_t(copy.size()), &s);
  if (r != QVB_OK) return r;
  qvbjpegHeader* h = nullptr;
  r = qvbjpeg_createHeader(&h);
  if (r != QVB_OK) {
    dtstream_destroy(s);
    return r;
  }
  r = qvbjpeg_parseHeader(s, h, keep);
  if (posAfter) dtstream_tell(s, posAfter);
  dtstream_destroy(s);
  if (out)
    *out = h;
  else
    qvbjpeg_destroyHeader(h);
  return r;
}

}  // namespace hdrtest

#endif
