// Helpers of the Exif tests: a builder of TIFF blocks in either byte order
// (for the hostile and edge cases that no tool writes), a dump of a tree as
// key -> block bytes, the APP1 splice of a JPEG, and the exiftool runner.
#ifndef QV_TESTS_EXIF_TEST_UTIL_H
#define QV_TESTS_EXIF_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "qvb/metadata/exif/qvbexif_app1.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvb/metadata/exif/qvbexif_tree.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace exiftest {

using Bytes = std::vector<uint8_t>;

// a followed by b (built by index: GCC 12 misreads vector::insert here).
inline Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out(a.size() + b.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i];
  for (size_t i = 0; i < b.size(); ++i) out[a.size() + i] = b[i];
  return out;
}

inline uint32_t typeUnit(uint16_t type) {
  const uint32_t size = EXIF_typeSize(type);
  return type == EXIF_TYPE_DOUBLE ? 8 : size > 4 ? 4 : size;
}

// Low-byte-first element bytes (the tree's form) in the given order.
inline Bytes toOrder(const Bytes& le, uint16_t type, uint32_t order) {
  Bytes out = le;
  const uint32_t unit = typeUnit(type);
  if (order != 1 && unit > 1)
    for (size_t at = 0; at + unit <= out.size(); at += unit)
      for (uint32_t i = 0; i < unit / 2; ++i) std::swap(out[at + i], out[at + unit - 1 - i]);
  return out;
}

inline Bytes shorts(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v)
    for (int i = 0; i < 2; ++i) b.push_back(uint8_t(x >> (8 * i)));
  return b;
}
inline Bytes longs(std::initializer_list<uint32_t> v) {
  Bytes b;
  for (uint32_t x : v)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
  return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes asciiz(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// One directory entry: values in the tree's low-byte-first form, or a raw
// value field (then count and type are taken as given, nothing appended).
struct Entry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  Bytes values;
  bool raw = false;
  uint32_t field = 0;
};
inline Entry ent(uint16_t tag, uint16_t type, const Bytes& values) {
  const uint32_t size = EXIF_typeSize(type);
  return {tag, type, uint32_t(size ? values.size() / size : 0), values};
}
inline Entry rawEnt(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
  return {tag, type, count, {}, true, field};
}

// A TIFF block under construction: header, then directories and their
// values appended in the order they are added.
struct Tiff {
  uint32_t order;
  Bytes b;

  explicit Tiff(uint32_t o) : order(o) {
    b = o == 1 ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
    b.resize(8);
    u32(4, 8);
  }
  void u16(uint32_t pos, uint32_t v) {
    if (b.size() < pos + 2) b.resize(pos + 2);
    b[pos] = uint8_t(order == 1 ? v : v >> 8);
    b[pos + 1] = uint8_t(order == 1 ? v >> 8 : v);
  }
  void u32(uint32_t pos, uint32_t v) {
    if (b.size() < pos + 4) b.resize(pos + 4);
    for (int i = 0; i < 4; ++i) b[pos + i] = uint8_t(order == 1 ? v >> (8 * i) : v >> (24 - 8 * i));
  }
  uint32_t append(const Bytes& bytes) {
    if (b.size() & 1) b.push_back(0);
    const uint32_t at = uint32_t(b.size());
    b.insert(b.end(), bytes.begin(), bytes.end());
    return at;
  }
  // Appends a directory and then its out-of-line values; the offset.
  uint32_t dir(const std::vector<Entry>& es, uint32_t next = 0) {
    if (b.size() & 1) b.push_back(0);
    const uint32_t at = uint32_t(b.size());
    u16(at, uint32_t(es.size()));
    const uint32_t nextPos = at + 2 + 12 * uint32_t(es.size());
    u32(nextPos, next);
    for (size_t i = 0; i < es.size(); ++i) {
      const Entry& e = es[i];
      const uint32_t p = at + 2 + 12 * uint32_t(i);
      u16(p, e.tag);
      u16(p + 2, e.type);
      u32(p + 4, e.count);
      if (e.raw) {
        u32(p + 8, e.field);
        continue;
      }
      const Bytes v = toOrder(e.values, e.type, order);
      if (v.size() > 4) {
        u32(p + 8, append(v));
      } else {
        for (size_t k = 0; k < v.size(); ++k) b[p + 8 + k] = v[k];
      }
    }
    return at;
  }
  // The value field of entry i of the directory at dirAt.
  uint32_t fieldPos(uint32_t dirAt, uint32_t i) const { return dirAt + 2 + 12 * i + 8; }
  uint32_t nextPos(uint32_t dirAt, uint32_t entries) const { return dirAt + 2 + 12 * entries; }

  // FF E1, length, "Exif" 0 0, the block.
  Bytes app1() const {
    const uint32_t length = uint32_t(b.size()) + 8;
    return cat({0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0}, b);
  }
};

// A value block from its type and low-byte-first values (oslmem, owned by
// whoever takes it).
inline uint8_t* block(uint16_t type, const Bytes& values) {
  const uint32_t size = EXIF_typeSize(type);
  const uint32_t count = uint32_t(size ? values.size() / size : 0);
  auto* b = static_cast<uint8_t*>(oslmem_alloc(EXIF_BLOCK_HEADER + values.size()));
  b[0] = uint8_t(count);
  b[1] = uint8_t(count >> 8);
  b[2] = uint8_t(type);
  b[3] = 0;
  if (!values.empty()) std::memcpy(b + EXIF_BLOCK_HEADER, values.data(), values.size());
  return b;
}

// An owned tree built entry by entry.
struct Tree {
  ExifTree* t = nullptr;
  Tree() { EXPECT_EQ(map_create(&t), QVB_OK); }
  explicit Tree(ExifTree* adopt) : t(adopt) {}
  ~Tree() { EXIF_deallocateDatabase(t); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  void add(ExifKey k, uint16_t type, const Bytes& v) { ASSERT_EQ(map_insert(t, k, block(type, v)), QVB_OK); }
  std::vector<ExifKey> keys() const {
    std::vector<ExifKey> out;
    for (const ExifTreeNode* n = t->head; n; n = n->next) out.push_back(n->key);
    return out;
  }
};

// key -> the block's header and value bytes.
using Dump = std::map<ExifKey, Bytes>;
inline Dump dump(const ExifTree* t) {
  Dump d;
  for (const ExifTreeNode* n = t->head; n; n = n->next) {
    if (!n->block) continue;
    const uint32_t bytes = EXIF_BLOCK_HEADER + (uint32_t(n->block[0]) | uint32_t(n->block[1]) << 8) *
                                                  EXIF_typeSize(n->block[2]);
    d[n->key] = Bytes(n->block, n->block + bytes);
  }
  return d;
}

// Reads a buffer; the code, and the dump when it read.
struct Read {
  DRESULT code;
  Dump tree;
  uint32_t order = 0;
};
inline Read readBytes(const Bytes& bytes) {
  DTBuffer buf{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  ExifTree* t = reinterpret_cast<ExifTree*>(uintptr_t(1));
  Read r{exif_readApp1(&buf, &t), {}};
  if (r.code == QVB_OK) {
    r.tree = dump(t);
    r.order = t->byteOrder;
  } else {
    EXPECT_EQ(t, nullptr) << "a failed read hands out a tree";
  }
  exif_deleteApp1(r.code == QVB_OK ? t : nullptr);
  return r;
}

// Writes a tree as an APP1 body; the code and the body.
inline DRESULT writeBody(ExifTree* t, uint32_t order, Bytes& body) {
  uint32_t need = 0;
  DRESULT r = exif_getApp1Size(t, &need);
  if (r != QVB_OK) return r;
  body.assign(need, 0xCC);
  uint32_t size = need;
  r = exif_writeApp1(body.data(), t, order, &size);
  if (r != QVB_OK) return r;
  EXPECT_TRUE(size == need || size + 1 == need) << size << " written, " << need << " measured";
  body.resize(size);
  return r;
}

// FF E1, length, body.
inline Bytes segment(const Bytes& body) {
  return cat({0xFF, 0xE1, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)}, body);
}

// The JPEG with its first APP1 segment replaced by the body's segment.
inline Bytes spliceApp1(const Bytes& jpeg, const Bytes& body) {
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xE1 && jpeg[at + 1] != 0xDA)
    at += 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  EXPECT_TRUE(at + 4 <= jpeg.size() && jpeg[at + 1] == 0xE1) << "no APP1 in the JPEG";
  const size_t end = at + 2 + (size_t(jpeg[at + 2]) << 8 | jpeg[at + 3]);
  return cat(cat(Bytes(jpeg.begin(), jpeg.begin() + at), segment(body)), Bytes(jpeg.begin() + end, jpeg.end()));
}

// The JPEG with the body's APP1 right after its SOI.
inline Bytes withApp1(const Bytes& jpeg, const Bytes& body) {
  Bytes out = segment(body);
  out.insert(out.begin(), {0xFF, 0xD8});
  for (size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

// A scratch file holding the bytes, removed when the test ends.
inline std::string saved(const std::string& name, const Bytes& bytes) {
  struct Cleanup : ::testing::EmptyTestEventListener {
    std::vector<std::string> paths;
    void OnTestEnd(const ::testing::TestInfo&) override {
      for (const std::string& p : paths) std::remove(p.c_str());
      paths.clear();
    }
  };
  static Cleanup* cleanup = [] {
    auto* c = new Cleanup;
    ::testing::UnitTest::GetInstance()->listeners().Append(c);
    return c;
  }();
  const std::string path = qvtest::scratchPath(name);
  qvtest::writeFile(path, bytes);
  cleanup->paths.push_back(path);
  return path;
}

// An owned Exif session.
struct Session {
  ExifSession* s = nullptr;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { exif_destroySession(s); }
};

// The session rendered as an APP1 body.
inline Bytes render(ExifSession* s) {
  uint32_t need = 0;
  EXPECT_EQ(exif_getExifBlockSize(s, &need), QVB_OK);
  Bytes body(need);
  DTBuffer buf{need, body.data()};
  EXPECT_EQ(exif_renderSession(s, &buf), QVB_OK);
  body.resize(buf.size);
  return body;
}

// exiftool's stdout for the arguments (the kit's runner: no shell).
inline std::string exiftool(std::vector<std::string> args) {
  args.insert(args.begin(), "exiftool");
  const qvtest::ProgramResult r = qvtest::runProgram(args);
  return std::string(r.out.begin(), r.out.end());
}

// A fixture file, or a skip (failure under CI) when the fixture script could
// not make it.
#define EXIF_REQUIRE_FIXTURE(bytes, name)                                       \
  do {                                                                          \
    const std::string p_ = qvtest::fixturePath(name);                           \
    if (!std::ifstream(p_).good()) QV_MISSING_ORACLE("fixture " << (name) << " missing"); \
    bytes = qvtest::readFile(p_);                                               \
  } while (0)

}  // namespace exiftest

#endif
