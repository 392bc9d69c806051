// MPO reading: a plain JPEG, a stereo MPO laid out by Python (big-endian
// MPF, IDs, rationals), and hostile files made from a written MPO by
// patching its index (sizes and offsets past the end or near 2^32, sizes
// that together pass the file, a short MPEntry, an empty entry, an index
// IFD in picture 2, picture 1 not a JPEG): each gives its code, no session,
// no leak, and no allocation past the file's size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "mpo_kit.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"

using namespace mpotest;

namespace {

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// Where picture 0's little-endian index lives, found by walking its first
// IFD (the test's own reading of the layout).
struct Index {
  std::size_t base = 0;        // the MP endian field
  std::size_t numberAt = 0;    // NumberOfImages value
  std::size_t entryCountAt = 0;
  std::size_t entries = 0;     // the first entry
};

Index indexOf(const Bytes& f) {
  Index x;
  const char sig[] = "MPF\0II*\0";
  for (std::size_t p = 0; p + 8 <= f.size(); ++p)
    if (std::memcmp(f.data() + p, sig, 8) == 0) {
      x.base = p + 4;
      break;
    }
  const std::size_t ifd = x.base + le32(f, x.base + 4);
  const std::uint32_t count = std::uint32_t(f[ifd]) | std::uint32_t(f[ifd + 1]) << 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    const std::uint32_t tag = std::uint32_t(f[e]) | std::uint32_t(f[e + 1]) << 8;
    if (tag == 0xB001) x.numberAt = e + 8;
    if (tag == 0xB002) {
      x.entryCountAt = e + 4;
      x.entries = x.base + le32(f, e + 8);
    }
  }
  return x;
}

struct Read {
  DRESULT result = QVB_OK;
  bool sessionOut = false;
  std::size_t peak = 0;  // bytes above what was live before
};

Read readFile(const Bytes& file) {
  auto in = source(file);
  Read r;
  const std::ptrdiff_t live = qv::testhook::liveBlocks();
  const std::size_t before = qv::testhook::liveBytes();
  qv::testhook::resetPeakBytes();
  DTMpoSession* s = reinterpret_cast<DTMpoSession*>(std::uintptr_t(1));
  r.result = dtmposession_createFromMpoStream(&s, in->s);
  r.peak = qv::testhook::peakBytes() - before;
  r.sessionOut = s != nullptr;
  dtmposession_destroy(s);
  EXPECT_EQ(qv::testhook::liveBlocks(), live) << "leak";
  return r;
}

// A three-picture MPO written by the library.
Bytes threePictures() {
  const Bytes a = fixtureBytes("base420.jpg"), b = fixtureBytes("mpo_b.jpg"), c = fixtureBytes("mpo_c.jpg");
  auto sa = source(a), sb = source(b), sc = source(c);
  Session s;
  for (DTStream* st : {sa->s, sb->s, sc->s}) EXPECT_EQ(dtmposession_addSourceStream(s.s, st), QVB_OK);
  for (std::uint32_t k = 0; k < 3; ++k)
    EXPECT_EQ(dtmposession_setIndividualImageUniqueID(s.s, k, ("id" + std::to_string(k)).c_str()), QVB_OK);
  return written(s.s);
}

}  // namespace

TEST(MpoRead, PlainJpegHasNoPictures) {
  Bytes a;
  MPO_REQUIRE_FIXTURE(a, "base420.jpg");
  Session s(readMpo(a));
  ASSERT_NE(s.s, nullptr);
  std::uint32_t n = 9;
  EXPECT_EQ(dtmposession_getNumberOfImages(s.s, 0, &n), QVB_OK);
  EXPECT_EQ(n, 0u);
  DTStream* st = nullptr;
  EXPECT_EQ(dtmposession_getStream(s.s, 0, &st), QVB_E_NOT_AVAILABLE);
  // A plain JPEG's session is a new one: its defaults, ready for pictures.
  EXPECT_EQ(dtmposession_tagExists(s.s, 0, DTMPO_TAG_CONVERGENCE_ANGLE), 1u);
  auto in = source(a);
  EXPECT_EQ(dtmposession_addSourceStream(s.s, in->s), QVB_OK);
}

TEST(MpoRead, ForeignStereoFile) {
  Bytes f;
  MPO_REQUIRE_FIXTURE(f, "mpo_py2.mpo");
  const std::vector<Picture> found = walkPictures(f);
  ASSERT_EQ(found.size(), 2u);
  Session s(readMpo(f));
  std::uint32_t n = 0;
  ASSERT_EQ(dtmposession_getNumberOfImages(s.s, 0, &n), QVB_OK);
  ASSERT_EQ(n, 2u);
  const char* ids[] = {"QUORVEX-PY-LEFT", "QUORVEX-PY-RIGHT"};
  for (std::uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(pictureBytes(s.s, k, found[k].length), slice(f, found[k])) << k;
    std::uint32_t v = 0;
    EXPECT_EQ(dtmposession_getMPIndividualNum(s.s, k, &v), QVB_OK);
    EXPECT_EQ(v, k + 1);
    EXPECT_EQ(dtmposession_getBaseViewpointNum(s.s, k, &v), QVB_OK);
    EXPECT_EQ(v, k + 1);
    DTMpoSRational c{};
    EXPECT_EQ(dtmposession_getConvergenceAngle(s.s, k, &c), QVB_OK);
    EXPECT_EQ(c.numerator, -3 + std::int32_t(k));
    EXPECT_EQ(c.denominator, 2);
    DTMpoRational b{};
    EXPECT_EQ(dtmposession_getBaselineLength(s.s, k, &b), QVB_OK);
    EXPECT_EQ(b.numerator, 65u);
    EXPECT_EQ(b.denominator, 1000u);
    EXPECT_EQ(dtmposession_tagExists(s.s, k, DTMPO_TAG_PAN_ORIENTATION), 0u);
    EXPECT_EQ(dtmposession_getIndividualImageAttribute(s.s, k, &v), QVB_OK);
    EXPECT_EQ(v, k == 0 ? 0x20020002u : 0x00020002u);
    const char* id = nullptr;
    EXPECT_EQ(dtmposession_getIndividualImageUniqueID(s.s, k, &id), QVB_OK);
    EXPECT_STREQ(id, ids[k]);
  }
  // Written again: little-endian now, the same pictures.
  const Bytes again = written(s.s);
  const std::vector<Picture> out = walkPictures(again);
  ASSERT_EQ(out.size(), 2u);
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::vector<Segment> was = headerSegments(slice(f, found[k])), now = headerSegments(slice(again, out[k]));
    ASSERT_EQ(was.size(), now.size());
    for (std::size_t i = 0; i < was.size(); ++i)
      if (i != 2) EXPECT_TRUE(was[i] == now[i]) << k << " segment " << i;
  }
}

TEST(MpoRead, HostileIndexes) {
  Bytes a;
  MPO_REQUIRE_FIXTURE(a, "mpo_c.jpg");
  const Bytes file = threePictures();
  const std::vector<Picture> pics = walkPictures(file);
  ASSERT_EQ(pics.size(), 3u);
  const Index x = indexOf(file);
  ASSERT_NE(x.entries, 0u);
  const std::uint32_t size = std::uint32_t(file.size());
  auto entry = [&](Bytes& f, std::uint32_t k, std::uint32_t field, std::uint32_t v) {
    put32(f, x.entries + 16 * k + 4 * field, v);
  };
  enum Field { kAttr = 0, kSize = 1, kOffset = 2 };

  // Picture 2 carrying picture 0's MPF segment (an index IFD), its entry
  // grown to match: read as three pictures, its index dropped.
  Bytes indexIn2;
  {
    const Bytes p0 = slice(file, pics[0]), p2 = slice(file, pics[2]);
    const std::vector<Segment> s0 = headerSegments(p0), s2 = headerSegments(p2);
    const Bytes& mpf0 = s0[2].bytes;
    const std::size_t cut = s2[0].bytes.size() + s2[1].bytes.size();
    const Bytes np2 = splice(p2, cut, mpf0, cut + s2[2].bytes.size());
    indexIn2 = splice(file, pics[2].start, np2, file.size());
    entry(indexIn2, 2, kSize, std::uint32_t(np2.size()));
  }

  struct Hostile {
    const char* name;
    DRESULT code;
    std::function<void(Bytes&)> patch;
  };
  const std::vector<Hostile> table = {
      {"size past the end", QVB_E_CORRUPT, [&](Bytes& f) { entry(f, 1, kSize, size); }},
      {"offset past the end", QVB_E_CORRUPT, [&](Bytes& f) { entry(f, 2, kOffset, size); }},
      {"offset near 2^32", QVB_E_CORRUPT, [&](Bytes& f) { entry(f, 2, kOffset, 0xFFFFFFF0u); }},
      {"size near 2^32", QVB_E_CORRUPT, [&](Bytes& f) { entry(f, 1, kSize, 0xFFFFFFF0u); }},
      {"size and offset wrap", QVB_E_CORRUPT,
       [&](Bytes& f) {
         entry(f, 2, kOffset, 0x80000000u);
         entry(f, 2, kSize, 0x80000000u);
       }},
      {"sizes together pass the file", QVB_E_CORRUPT,
       [&](Bytes& f) {
         entry(f, 0, kSize, size);
         entry(f, 1, kSize, size - std::uint32_t(pics[1].start));
       }},
      {"entry of size 0", QVB_E_BAD_ARG, [&](Bytes& f) { entry(f, 1, kSize, 0); }},
      {"MPEntry shorter than NumberOfImages", QVB_E_BAD_ARG, [&](Bytes& f) { put32(f, x.entryCountAt, 32); }},
      {"more than 512 pictures", QVB_E_NOT_READY, [&](Bytes& f) { put32(f, x.numberAt, 600); }},
      {"picture 1 not a JPEG", QVB_E_JPEG_NO_SOI, [&](Bytes& f) { f[pics[1].start + 1] = 0x00; }},
      {"picture 2 cut short", QVB_E_CORRUPT, [&](Bytes& f) { f.resize(pics[2].start + pics[2].length / 2); }},
      {"index IFD in picture 2", QVB_OK, [&](Bytes& f) { f = indexIn2; }},
  };
  for (const Hostile& h : table) {
    Bytes f = file;
    h.patch(f);
    const Read r = readFile(f);
    EXPECT_EQ(r.result, h.code) << h.name;
    EXPECT_EQ(r.sessionOut, h.code == QVB_OK) << h.name;
    EXPECT_LE(r.peak, f.size() + (1u << 20)) << h.name << ": memory past the file's size";
  }
  // The index in picture 2 is not the session's: three pictures, picture 2
  // as it is in the file.
  Session s(readMpo(indexIn2));
  std::uint32_t n = 0;
  EXPECT_EQ(dtmposession_getNumberOfImages(s.s, 0, &n), QVB_OK);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(dtmposession_tagExists(s.s, 2, DTMPO_TAG_MP_ENTRY), 0u);
  DTBuffer* buf = nullptr;
  ASSERT_EQ(dtmposession_uthGetBuffer(s.s, 2, &buf), QVB_OK);
  EXPECT_EQ(Bytes(buf->data, buf->data + buf->size), Bytes(indexIn2.begin() + long(pics[2].start), indexIn2.end()));
}

TEST(MpoRead, StreamsAndMemory) {
  Bytes a;
  MPO_REQUIRE_FIXTURE(a, "mpo_c.jpg");
  const Bytes file = threePictures();
  // A stream that cannot seek: 12, nothing made.
  DTStream* chunk = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&chunk), QVB_OK);
  DTMpoSession* s = nullptr;
  EXPECT_EQ(dtmposession_createFromMpoStream(&s, chunk), QVB_E_NOT_AVAILABLE);
  EXPECT_EQ(s, nullptr);
  dtstream_destroy(chunk);
  EXPECT_EQ(dtmposession_createFromMpoStream(&s, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtmposession_createFromMpoStream(nullptr, chunk), QVB_E_BAD_ARG);
  // A source that asks for more data midway: its code, no session (the
  // reader is one call).
  HiccupSource h(file, 4096);
  s = nullptr;
  const DRESULT r = dtmposession_createFromMpoStream(&s, h.stream());
  EXPECT_NE(r, QVB_OK);
  EXPECT_EQ(s, nullptr);
  // A sound file: memory stays at the file's size.
  const Read ok = readFile(file);
  EXPECT_EQ(ok.result, QVB_OK);
  EXPECT_LE(ok.peak, file.size() + (1u << 20));
  EXPECT_GE(ok.peak, file.size());
  // An MPO inside a larger stream, read from its position.
  Bytes padded(100, 0x55);
  padded = splice(padded, padded.size(), file, 0);
  auto in = source(padded);
  ASSERT_EQ(dtstream_seek(in->s, 100), QVB_OK);
  Session inner(nullptr);
  ASSERT_EQ(dtmposession_createFromMpoStream(&inner.s, in->s), QVB_OK);
  DTBuffer* buf = nullptr;
  ASSERT_EQ(dtmposession_uthGetBuffer(inner.s, 0, &buf), QVB_OK);
  EXPECT_EQ(Bytes(buf->data, buf->data + buf->size), slice(file, walkPictures(file)[0]));
}

TEST(MpoRead, AllocationSweepOverReading) {
  Bytes a;
  MPO_REQUIRE_FIXTURE(a, "mpo_c.jpg");
  const Bytes file = threePictures();
  auto in = source(file);
  qvtest::allocFailSweep([&]() -> DRESULT {
    EXPECT_EQ(dtstream_seek(in->s, 0), QVB_OK);
    DTMpoSession* s = nullptr;
    const DRESULT r = dtmposession_createFromMpoStream(&s, in->s);
    if (r != QVB_OK) EXPECT_EQ(s, nullptr);
    dtmposession_destroy(s);
    return r;
  });
}
