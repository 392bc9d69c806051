// Kivo segments in JPEG files: objects of one and several segments added in
// every form to real JPEGs (cjpeg and exiftool files, a foreign APP4, fill
// bytes), checked against the layout the format prescribes, built here
// independently, and against libjpeg-turbo, jpegtran and exiftool; removal,
// replacement, reading back; hostile segments; MPF refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipp/qvb/metadata/kivo/kivo_kit.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"
#include "support/program_runner.h"
#ifdef QV_HAVE_ORACLES
#include "support/jpeg_oracle.h"
#endif

using namespace kivotest;

namespace {

// Runs f(in, out): a buffer stream over `in`, a growing buffer stream out.
DRESULT throughStreams(const Bytes& in, Bytes* out, const std::function<DRESULT(DTStream*, DTStream*)>& f) {
  // DTBuffer holds a non-const pointer, so the input's constness is cast away here. The cast is
  // sound as long as f only reads from its first stream.
  DTBuffer src{std::uint32_t(in.size()), const_cast<std::uint8_t*>(in.data())};
  // Starts with no memory. The output stream allocates and grows this block, and it stays the
  // caller's to free, hence the oslmem_free at the end.
  DTBuffer dst{0, nullptr};
  DTStream* is = nullptr;
  DTStream* os = nullptr;
  // Each step runs only if the one before succeeded, so after a failure is or os may still be null
  // and r keeps the first error.
  DRESULT r = dtstream_createBufferStream(&src, src.size, &is);
  if (r == QVB_OK) r = dtstream_createBufferStream(&dst, 0, &os);
  if (r == QVB_OK) r = f(is, os);
  // The output length is the stream's final position, so f must leave os at the end of what it
  // wrote. If os was not created, n stays 0 and *out becomes empty. The bytes are copied on
  // failure too, so *out may then hold partial output.
  std::uint32_t n = 0;
  if (os) dtstream_tell(os, &n);
  out->assign(dst.data, dst.data + n);
  dtstream_destroy(is);
  dtstream_destroy(os);
  oslmem_free(dst.data);
  return r;
}

// Borrows the bytes without copying: b must outlive the result and must not be resized meanwhile.
// The result must not be passed to duvo_destroyKivo.
DTKivo view(const Bytes& b) { return DTKivo{std::uint32_t(b.size()), const_cast<std::uint8_t*>(b.data())}; }

DRESULT addStream(const Bytes& jpeg, const Bytes& object, Bytes* out) {
  const DTKivo k = view(object);
  return throughStreams(jpeg, out, [&](DTStream* i, DTStream* o) { return duvo_addKivo(&k, i, o); });
}
DRESULT removeStream(const Bytes& jpeg, Bytes* out) {
  return throughStreams(jpeg, out, [](DTStream* i, DTStream* o) { return duvo_removeKivo(i, o); });
}

// Reads through the memory form and copies the object out, so callers have nothing to free.
DRESULT readBack(const Bytes& jpeg, Bytes* object) {
  const DTBuffer b{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  DTKivo* k = nullptr;
  const DRESULT r = duvo_getKivoFromMem(&b, &k);
  // With no object both ends are null, which empties *object. Callers rely on this to see that a
  // failed read delivered nothing, even when *object held bytes from an earlier call.
  object->assign(k ? k->data : nullptr, k ? k->data + k->size : nullptr);
  duvo_destroyKivo(k);
  return r;
}

// One input file; the name goes into the failure trace.
struct Variant {
  std::string name;
  Bytes jpeg;
};

// The JPEGs the object goes into; exiftool's Exif file only where it was made.
std::vector<Variant> variants() {
  const Bytes base = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  std::vector<Variant> v;
  // An empty list tells the caller that the basic fixture is missing.
  if (base.empty()) return v;
  const std::size_t ip = insertionPoint(base);
  v.push_back({"APP0", base});
  const Bytes exif = qvtest::readFile(qvtest::fixturePath("hdr_exif.jpg"));
  if (!exif.empty()) {
    // The payload is laid out as an ICC profile segment: the identifier, its zero terminator,
    // chunk number 1 of 1, then 128 filler bytes, 11 + 3 + 128 = 142 in all.
    Bytes icc = text("ICC_PROFILE");
    icc.insert(icc.end(), {0, 1, 1});
    icc.resize(icc.size() + 128, 0x42);
    v.push_back({"APP0+Exif+APP2", insertAt(exif, insertionPoint(exif), appSegment(0xE2, icc))});
  }
  // Shares marker code 0xE4 with Kivo segments, so it can be told apart only by its payload. It
  // must neither be taken for an object nor be dropped on removal.
  v.push_back({"foreign APP4", insertAt(base, ip, appSegment(0xE4, text("OTHERAPP4 data")))});
  // JPEG allows extra 0xFF bytes ahead of a marker, so the marker walk has to step over them, and
  // removal must keep them.
  v.push_back({"fill bytes", insertAt(base, ip, Bytes{0xFF, 0xFF})});
  return v;
}

// Sizes around the segment limit of 65517 data bytes: the smallest object, one exactly full
// segment, one byte spilling into a second segment, and four segments (3 x 65517 + 3449).
const std::uint32_t kSizes[] = {1, 65517, 65518, 200000};

std::string scratch(const std::string& name) { return qvtest::scratchPath("kivo_" + name); }

// Every way of adding, one result each; all must equal `expected`.
void expectEveryFormGives(const Bytes& jpeg, const Bytes& object, const Bytes& expected) {
  const DTKivo k = view(object);
  Bytes got;
  ASSERT_EQ(addStream(jpeg, object, &got), QVB_OK);
  EXPECT_EQ(got, expected) << "stream form";

  const DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  // Seven bytes more than needed, so the returned size must be the length written and not the
  // capacity of the buffer.
  Bytes room(expected.size() + 7, 0xEE);
  DTBuffer out{std::uint32_t(room.size()), room.data()};
  std::uint32_t size = 1;
  ASSERT_EQ(duvo_addKivoToJpegBuffer(&in, &out, &k, &size), QVB_OK);
  EXPECT_EQ(Bytes(room.begin(), room.begin() + size), expected) << "buffer form";

  const std::string handlePath = scratch("handle.jpg");
  oslfile* h = nullptr;
  ASSERT_EQ(oslfile_open(handlePath.c_str(), OSLFILE_WRITE | OSLFILE_BINARY, &h), QVB_OK);
  // EXPECT and not ASSERT: a failure here must still reach the close below. The file is read back
  // only after the handle is closed.
  EXPECT_EQ(duvo_addKivoToJpegBufferToFileHandle(&in, &k, h), QVB_OK);
  oslfile_close(h);
  EXPECT_EQ(qvtest::readFile(handlePath), expected) << "buffer to handle";

  // With 0 the function has to find the end of the JPEG itself, because the buffer is longer than
  // the picture and its tail is 0xEE. Both ways must give the same bytes.
  for (std::uint32_t given : {0u, std::uint32_t(jpeg.size())}) {
    Bytes place = jpeg;
    // Room for the growth plus 64 spare bytes: a 1-byte object adds 21, so the buffer is 85 bytes
    // longer than the JPEG. The comparison keeps the unsigned difference from wrapping when the
    // expected result is the shorter one.
    place.resize(jpeg.size() + (expected.size() > jpeg.size() ? expected.size() - jpeg.size() : 0) + 64, 0xEE);
    DTBuffer buf{std::uint32_t(place.size()), place.data()};
    std::uint32_t newSize = 0;
    ASSERT_EQ(duvo_insertKivoIntoJpegBuffer(&buf, &k, given, &newSize), QVB_OK);
    EXPECT_EQ(Bytes(place.begin(), place.begin() + newSize), expected) << "in place, size given " << given;
  }

  const std::string src = scratch("src.jpg"), dst = scratch("dst.jpg");
  // The order matters from here on: the file-to-file form runs first and must leave src unchanged,
  // then the in-place form rewrites src, and the reads below take the object from that rewritten
  // file.
  qvtest::writeFile(src, jpeg);
  ASSERT_EQ(duvo_addKivoToJpegFile(src.c_str(), dst.c_str(), &k), QVB_OK);
  EXPECT_EQ(qvtest::readFile(dst), expected) << "file to file";
  EXPECT_EQ(qvtest::readFile(src), jpeg);
  ASSERT_EQ(duvo_insertKivoIntoJpegFile(src.c_str(), &k), QVB_OK);
  EXPECT_EQ(qvtest::readFile(src), expected) << "file in place";
  Bytes fromFile;
  DTKivo* back = nullptr;
  ASSERT_EQ(duvo_getKivoFromFile(src.c_str(), &back), QVB_OK);
  EXPECT_EQ(Bytes(back->data, back->data + back->size), object) << "read from the file";
  // Each read hands over a new object, so this one is released before back is used again for the
  // handle form.
  duvo_destroyKivo(back);
  oslfile* rh = nullptr;
  ASSERT_EQ(oslfile_open(src.c_str(), OSLFILE_READ | OSLFILE_BINARY, &rh), QVB_OK);
  ASSERT_EQ(duvo_getKivoFromFileHandle(rh, &back), QVB_OK);
  oslfile_close(rh);
  EXPECT_EQ(Bytes(back->data, back->data + back->size), object) << "read from a file handle";
  duvo_destroyKivo(back);
  std::uint32_t flag = 0;
  EXPECT_EQ(duvo_hasKivoFromFile(src.c_str(), &flag), QVB_OK);
  EXPECT_EQ(flag, 1u);
}

TEST(KivoStorage, EveryFormInsertsTheSameRunAtTheInsertionPoint) {
  const auto vs = variants();
  ASSERT_FALSE(vs.empty()) << "fixtures missing";
  for (const Variant& v : vs) {
    for (std::uint32_t size : kSizes) {
      SCOPED_TRACE(v.name + ", object of " + std::to_string(size));
      // The content is made once per size, and the expected file is put together from the test's
      // own helpers, not from the functions under test.
      const Bytes object = makeObject(size, size);
      const Bytes run = segmentsFor(object);
      const Bytes expected = insertAt(v.jpeg, insertionPoint(v.jpeg), run);
      expectEveryFormGives(v.jpeg, object, expected);

      Bytes back;
      ASSERT_EQ(readBack(expected, &back), QVB_OK);
      EXPECT_EQ(back, object);
      Bytes removed;
      ASSERT_EQ(removeStream(expected, &removed), QVB_OK);
      EXPECT_EQ(removed, v.jpeg) << "remove(add(x)) differs from x";
      // A second add replaces the first object: one run, the new one.
      const Bytes second = makeObject(size + 3, 99);
      // Three bytes more can change the number of segments: 65517 + 3 = 65520 needs two where the
      // first object needed one, so the replacement cannot simply overwrite the old run.
      Bytes twice;
      ASSERT_EQ(addStream(expected, second, &twice), QVB_OK);
      EXPECT_EQ(twice, insertAt(v.jpeg, insertionPoint(v.jpeg), segmentsFor(second)));
      // An ASSERT in expectEveryFormGives leaves only that helper, so the test checks here and
      // stops at the first bad combination instead of repeating the failure for the remaining
      // ones.
      if (HasFailure()) return;
    }
  }
}

// A file written by another program (python, in make_fixtures.sh): a
// two-segment object holding a container, read back through the segments
// and the container reader.
TEST(KivoStorage, ReadsAnObjectWrittenElsewhere) {
  const std::string path = qvtest::fixturePath("kivo_two.jpg");
  const Bytes raw = qvtest::readFile(qvtest::fixturePath("kivo_raw.bin"));
  ASSERT_FALSE(raw.empty());
  DTKivo* k = nullptr;
  ASSERT_EQ(duvo_getKivoFromFile(path.c_str(), &k), QVB_OK);
  // Comparing with the raw file first separates a fault in joining the segments from one in
  // reading the container.
  ASSERT_EQ(Bytes(k->data, k->data + k->size), raw);
  DTStream* s = nullptr;
  // The stream is opened directly on the object, which is accepted as a DTBuffer. The object
  // therefore has to live until the reader and the stream are gone.
  ASSERT_EQ(dtstream_createBufferStream(k, k->size, &s), QVB_OK);
  QvbContainerReader* r = nullptr;
  ASSERT_EQ(qvbcontainer_createContainerReader(s, &r), QVB_OK);
  std::uint32_t v = 0;
  EXPECT_EQ(qvbcontainer_getAttribute(r, QVBCONTAINER_TAG('K', 'I', 'V', 'O'), QVBCONTAINER_TAG('V', 'E', 'R', 'S'), 0, &v),
            QVB_OK);
  EXPECT_EQ(v, 1u);
  qvbcontainer_hasChunk(r, QVBCONTAINER_TAG('K', 'I', 'V', 'O'), QVBCONTAINER_TAG('T', 'R', 'L', 'R'), 0, &v);
  EXPECT_EQ(v, 1u);
  // The chunk comes back in a buffer of its own, released with util_destroyBuffer apart from the
  // reader.
  DTBuffer* data = nullptr;
  ASSERT_EQ(qvbcontainer_getSubChunk(r, QVBCONTAINER_TAG('B', 'L', 'C', 'K'), QVBCONTAINER_TAG('D', 'A', 'T', 'A'), 0, &data),
            QVB_OK);
  ASSERT_EQ(data->size, 70000u);
  // The expected pattern is i * 7 + 3 modulo 256: byte 0 is 3, byte 36 is 255, and byte 37 wraps
  // from 262 to 6.
  for (std::uint32_t i = 0; i < data->size; ++i)
    if (data->data[i] != std::uint8_t(i * 7 + 3)) {
      // One report is enough; without the break a shifted chunk could print up to 70000 failures.
      ADD_FAILURE() << "data byte " << i;
      break;
    }
  util_destroyBuffer(data);
  // Taken down in the reverse order of creation, since the reader works on the stream and the
  // stream on the object.
  qvbcontainer_destroyContainerReader(r);
  dtstream_destroy(s);
  duvo_destroyKivo(k);
}

TEST(KivoStorage, SegmentBoundariesAndStorageSize) {
  struct Case {
    // Each segment costs 20 bytes beyond its data: the 2-byte marker and 18 that the length field
    // counts, itself included. So 65518 bytes take 65518 + 2 x 20 = 65558, and the last segment,
    // carrying one byte, has length 19. For 200000 the total is 200000 + 4 x 20.
    std::uint32_t size, storage, segments, lastLength;
  } cases[] = {
      {1, 21, 1, 19}, {65517, 65537, 1, 65535}, {65518, 65558, 2, 19}, {200000, 200080, 4, 18 + 3449},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes object = makeObject(c.size);
    const DTKivo k = view(object);
    std::uint32_t storage = 0;
    ASSERT_EQ(duvo_kivoGetStorageSizeForJpeg(&k, &storage), QVB_OK);
    EXPECT_EQ(storage, c.storage);
    Bytes jpeg;
    ASSERT_EQ(addStream(qvtest::readFile(qvtest::fixturePath("base420.jpg")), object, &jpeg), QVB_OK);
    std::vector<Marker> app4;
    for (const Marker& m : markers(jpeg))
      if (m.code == 0xE4) app4.push_back(m);
    ASSERT_EQ(app4.size(), c.segments);
    // All segments but the last must be full. Writing i + 1 < size avoids the unsigned wrap that
    // size - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < app4.size(); ++i) EXPECT_EQ(app4[i].length, 65535u);
    EXPECT_EQ(app4.back().length, c.lastLength);
  }
  // An empty object has no segment form, so asking for its storage size is an argument error and
  // not a size of 0.
  const DTKivo empty{0, nullptr};
  std::uint32_t storage = 0;
  EXPECT_EQ(duvo_kivoGetStorageSizeForJpeg(&empty, &storage), QVB_E_BAD_ARG);
}

#ifdef QV_HAVE_ORACLES
// exiftool's list of the markers before SOS, as "APP0 14", "APP4 65533"...
std::vector<std::string> exiftoolMarkers(const Bytes& jpeg) {
  const auto r = qvtest::runProgram({"exiftool", "-v3", "-"}, jpeg);
  std::vector<std::string> out;
  std::string all(r.out.begin(), r.out.end());
  std::size_t p = 0;
  while ((p = all.find("\nJPEG ", p)) != std::string::npos) {
    // If the last line has no newline, end is npos: substr then takes the rest of the text, and
    // the next find from npos ends the loop.
    const std::size_t end = all.find('\n', p + 1);
    const std::string line = all.substr(p + 6, end - p - 6);
    // Turns a line such as "APP4 (65533 bytes):" into "APP4 65533". Marker lines that give no byte
    // count are left out of the list.
    const std::size_t paren = line.find(" (");
    const std::size_t bytes = line.find(" bytes");
    if (paren != std::string::npos && bytes != std::string::npos)
      out.push_back(line.substr(0, paren) + " " + line.substr(paren + 2, bytes - paren - 2));
    // Continues at the newline itself and not after it, because the search pattern begins with
    // that newline and the next marker line may follow at once.
    p = end;
  }
  return out;
}

TEST(KivoStorage, OraclesSeeTheSamePictureAndOneRunOfApp4) {
  QV_REQUIRE_PROGRAM("jpegtran");
  QV_REQUIRE_PROGRAM("exiftool");
  for (const Variant& v : variants()) {
    const auto before = exiftoolMarkers(v.jpeg);
    // This option drops the optional segments, so equal output with and without the object shows
    // that the rest of the file was left intact.
    const auto plain = qvtest::runProgram({"jpegtran", "-copy", "none"}, v.jpeg);
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const qvtest::OracleImage pixels = qvtest::oracleDecode(v.jpeg);
    ASSERT_TRUE(pixels.error.empty()) << pixels.error;
    // exiftool lists fill bytes nowhere: the insertion index counts segments.
    std::size_t leading = 0;
    for (const Marker& m : markers(v.jpeg))
      if (m.code >= 0xE0 && m.code <= 0xEF && m.code != 0xE4 && m.at < insertionPoint(v.jpeg)) ++leading;
    // The reference list, pixels and transcoded file above do not depend on the object, so they
    // are made once per variant.
    for (std::uint32_t size : kSizes) {
      SCOPED_TRACE(v.name + ", object of " + std::to_string(size));
      const Bytes object = makeObject(size, size);
      Bytes with;
      ASSERT_EQ(addStream(v.jpeg, object, &with), QVB_OK);
      const auto d = qvtest::oracleDecode(with);
      ASSERT_TRUE(d.error.empty()) << d.error;
      EXPECT_EQ(d.pixels, pixels.pixels) << "decoded pixels changed";
      const auto t = qvtest::runProgram({"jpegtran", "-copy", "none"}, with);
      ASSERT_EQ(t.exitCode, 0) << t.err;
      EXPECT_EQ(t.out, plain.out) << "jpegtran -copy none output changed";
      auto expected = before;
      std::vector<std::string> run;
      // Builds the list exiftool should print for the run. An object of 65518 gives "APP4 65533"
      // and "APP4 17".
      for (std::uint32_t left = size; left;) {
        const std::uint32_t part = left < kSegData ? left : kSegData;
        // The printed count leaves out the 2 length bytes, so it is L - 2 = 18 + part - 2.
        run.push_back("APP4 " + std::to_string(part + 16));
        left -= part;
      }
      // The run belongs after the leading APPn segments; in the variant with a foreign APP4 that
      // puts it ahead of that segment.
      expected.insert(expected.begin() + std::ptrdiff_t(leading), run.begin(), run.end());
      EXPECT_EQ(exiftoolMarkers(with), expected);
    }
  }
}
#endif

TEST(KivoStorage, ReadingRawStreamsAndTellingPresence) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  // Larger than one segment could hold, so the raw form is seen to have no segment limit.
  const Bytes object = makeObject(70000);
  Bytes got;
  ASSERT_EQ(readBack(object, &got), QVB_OK) << "a raw stream starting KIVO is the object";
  EXPECT_EQ(got, object);
  // The letters KIVO occur here, but not at the start, so this is not a raw object.
  EXPECT_EQ(readBack(text("NOTKIVO and more"), &got), QVB_E_NOT_FOUND);
  EXPECT_EQ(readBack(jpeg, &got), QVB_E_NOT_FOUND);
  EXPECT_EQ(readBack(insertAt(jpeg, insertionPoint(jpeg), appSegment(0xE4, text("OTHERAPP4 data"))), &got),
            QVB_E_NOT_FOUND);

  Bytes with;
  ASSERT_EQ(addStream(jpeg, object, &with), QVB_OK);
  // result and flag are separate answers: a sound JPEG without an object is QVB_OK with flag 0,
  // while a stream that cannot be walked is an error.
  struct Presence {
    const char* name;
    Bytes bytes;
    DRESULT result;
    std::uint32_t flag;
  } cases[] = {
      {"with an object", with, QVB_OK, 1},
      {"without", jpeg, QVB_OK, 0},
      // Kept as specified: a damaged walk is a failure with flag 0.
      {"index 1 first", insertAt(jpeg, insertionPoint(jpeg), segment(19, 2, 1, 70000, Bytes{7})), QVB_E_CORRUPT, 0},
      {"bytes that are no marker", insertAt(jpeg, insertionPoint(jpeg), Bytes{0x12, 0x34}), QVB_E_CORRUPT, 0},
      {"not a JPEG at all", text("GIF89a, then more"), QVB_E_UNSUPPORTED_CODING, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DTBuffer b{std::uint32_t(c.bytes.size()), const_cast<std::uint8_t*>(c.bytes.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&b, b.size, &s), QVB_OK);
    // Starts at neither 0 nor 1, so a call that fails without setting the flag is noticed.
    std::uint32_t flag = 7;
    EXPECT_EQ(duvo_hasKivo(s, &flag), c.result);
    EXPECT_EQ(flag, c.flag);
    std::uint32_t pos = 1;
    EXPECT_EQ(dtstream_tell(s, &pos), QVB_OK);
    EXPECT_EQ(pos, 0u) << "the search must leave the stream at 0";
    dtstream_destroy(s);
  }
  DTStream* chunk = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&chunk), QVB_OK);
  // A chunk stream is refused with its own code instead of being reported as holding no object,
  // and the flag is still cleared.
  std::uint32_t flag = 7;
  EXPECT_EQ(duvo_hasKivo(chunk, &flag), QVB_E_STREAM_BEHIND);
  EXPECT_EQ(flag, 0u);
  dtstream_destroy(chunk);
}

// Hostile runs placed at the insertion point of a real JPEG.
TEST(KivoStorage, HostileSegmentsAreRefusedWithoutAllocatingTheirClaims) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  // Exactly the data of a full segment, so it goes with L = 65535. The 40000-byte block below goes
  // with L = 40018.
  const Bytes full(kSegData, 0x5A);
  const Bytes some(40000, 0x5B);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  // The arguments of segment() are L, n, index, S and the data, where L counts 18 bytes besides
  // the data. Two sums for reading the table: 40000 + 20000 = 60000 falls short of S = 70000,
  // while 40000 + 40000 = 80000 exceeds it.
  struct Case {
    const char* name;
    Bytes run;
    DRESULT read;    // duvo_getKivo
    // Removal is more lenient than reading. In this table it fails only for an L below 19 or a run
    // beginning at index 1; with a wrong n or S, a gap or a bad total the segments are still taken
    // out, so a damaged object can be got rid of.
    DRESULT remove;  // duvo_removeKivo (the skip), -255 when it gets through
    bool runOnly = true;  // the run holds Kivo segments only (removal leaves the JPEG)
  } cases[] = {
      {"L below 19", segment(18, 1, 0, 1, {}), QVB_E_KIVO_SIZES, QVB_E_CORRUPT},
      {"L below 19 in the second segment", cat({segment(65535, 2, 0, 65518, full), segment(18, 2, 1, 65518, {})}),
       QVB_E_KIVO_SIZES, QVB_E_CORRUPT},
      {"S of 4 GB", segment(65535, 65535, 0, 0xFFFFFFFFu, full), QVB_E_CORRUPT, QVB_OK},
      {"S of the cap + 1", segment(65535, 1025, 0, DUVO_KIVO_MAX_SIZE + 1, full), QVB_E_CORRUPT, QVB_OK},
      {"S above n x 65,517", segment(65535, 1, 0, 65518, full), QVB_E_KIVO_SIZES, QVB_OK},
      {"S too small for n", segment(65535, 2, 0, 100, full), QVB_E_KIVO_SIZES, QVB_OK},
      {"S of 0", segment(19, 1, 0, 0, Bytes{1}), QVB_E_KIVO_SIZES, QVB_OK},
      // S <= n x (L - 18) holds, yet the data would overrun an S-byte object.
      {"one segment longer than S", segment(118, 1, 0, 10, Bytes(100, 3)), QVB_E_KIVO_SIZES, QVB_OK},
      {"a missing middle segment",
       cat({segment(65535, 3, 0, 2 * kSegData + 5, full), segment(23, 3, 2, 2 * kSegData + 5, Bytes(5, 1))}),
       QVB_E_KIVO_SIZES, QVB_OK},
      {"indices out of order",
       cat({segment(65535, 3, 0, 2 * kSegData + 5, full), segment(23, 3, 2, 2 * kSegData + 5, Bytes(5, 1)),
            segment(65535, 3, 1, 2 * kSegData + 5, full)}),
       QVB_E_KIVO_SIZES, QVB_OK},
      {"n changing", cat({segment(65535, 2, 0, 65518, full), segment(19, 3, 1, 65518, Bytes{1})}), QVB_E_KIVO_SIZES,
       QVB_OK},
      {"S changing", cat({segment(65535, 2, 0, 65518, full), segment(19, 2, 1, 65519, Bytes{1})}), QVB_E_KIVO_SIZES,
       QVB_OK},
      {"index 1 first", segment(19, 2, 1, 65518, Bytes{1}), QVB_E_CORRUPT, QVB_E_CORRUPT},
      {"bytes that do not add up to S",
       cat({segment(40018, 2, 0, 70000, some), segment(20018, 2, 1, 70000, Bytes(20000, 2))}), QVB_E_KIVO_SIZES,
       QVB_OK},
      {"a segment overflowing S",
       cat({segment(40018, 2, 0, 70000, some), segment(40018, 2, 1, 70000, some)}), QVB_E_KIVO_SIZES, QVB_OK},
      {"a foreign marker before the last segment",
       cat({segment(65535, 2, 0, 65518, full), appSegment(0xE5, text("other"))}), QVB_E_KIVO_SIZES, QVB_OK, false},
      {"a foreign APP4 before the last segment",
       cat({segment(65535, 2, 0, 65518, full), appSegment(0xE4, text("OTHERAPP4 data"))}), QVB_E_KIVO_SIZES,
       QVB_OK, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes hostile = insertAt(jpeg, insertionPoint(jpeg), c.run);
    qvtest::LeakCheck leaks;
    // The peak is reset and the live bytes noted just before the read, so the difference below
    // measures the read alone and not blocks that were already held.
    qv::testhook::resetPeakBytes();
    const std::size_t before = qv::testhook::liveBytes();
    // Limits a single allocation to 262144 bytes, so an attempt to allocate the S of 4 GB would
    // hit the limit at once.
    qv::testhook::setAllocationCeiling(4 * 65536);
    Bytes object;
    EXPECT_EQ(readBack(hostile, &object), c.read);
    EXPECT_TRUE(object.empty());
    // Never more than the bytes really present (a little more than twice
    // one segment here), whatever S says.
    qv::testhook::setAllocationCeiling(0);
    EXPECT_LE(qv::testhook::peakBytes() - before, 4 * 65536u + 8192);
    Bytes removed;
    const DRESULT r = removeStream(hostile, &removed);
    EXPECT_EQ(r, c.remove);
    // Checked only where the whole run is Kivo data. In the two cases with a foreign segment that
    // segment must survive, so the result differs from the plain JPEG.
    if (r == QVB_OK && c.runOnly) EXPECT_EQ(removed, jpeg);
  }
}

TEST(KivoStorage, OversizedObjectsAndRawStreamsStopAtTheCap) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  // One byte above the largest object accepted, read as a raw stream, where no S announces the
  // size and the reader finds out only while reading.
  Bytes raw = makeObject(DUVO_KIVO_MAX_SIZE + 1);
  qvtest::LeakCheck leaks;
  qv::testhook::resetPeakBytes();
  const std::size_t before = qv::testhook::liveBytes();
  Bytes got;
  // No single block above the cap (the hook aborts the program on one); the
  // buffer grows by doubling, so the old and the new block meet once.
  qv::testhook::setAllocationCeiling(DUVO_KIVO_MAX_SIZE);
  EXPECT_EQ(readBack(raw, &got), QVB_E_CORRUPT);
  qv::testhook::setAllocationCeiling(0);
  // At the last doubling a block of half the cap and one of the full cap are alive together, which
  // makes one and a half times the cap; 65536 is left for everything else.
  EXPECT_LE(qv::testhook::peakBytes() - before, std::size_t(DUVO_KIVO_MAX_SIZE) * 3 / 2 + 65536);

  // Adding and inserting refuse what no reader would take back.
  const DTKivo over = view(raw);
  // Size 0 with a valid pointer, so the refusal is due to the size and not to a null pointer.
  const DTKivo none{0, raw.data()};
  const DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  // Far too small for the oversized object, yet QVB_E_BAD_ARG is expected and not
  // QVB_E_BUFFER_NO_ROOM: the object's size is judged before the room.
  Bytes room(jpeg.size() + 100);
  DTBuffer out{std::uint32_t(room.size()), room.data()};
  for (const DTKivo* k : {&over, &none}) {
    std::uint32_t size = 5;
    Bytes stream;
    EXPECT_EQ(addStream(jpeg, Bytes(k->data, k->data + k->size), &stream), QVB_E_BAD_ARG);
    EXPECT_EQ(duvo_addKivoToJpegBuffer(&in, &out, k, &size), QVB_E_BAD_ARG);
    EXPECT_EQ(size, 0u);
    // No JPEG was ever put into this buffer, so this result also shows that the object is checked
    // before the picture.
    EXPECT_EQ(duvo_insertKivoIntoJpegBuffer(&out, k, std::uint32_t(jpeg.size()), &size), QVB_E_BAD_ARG);
  }
}

TEST(KivoStorage, InPlaceRefusalsLeaveTheBufferAsItWas) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  const Bytes object = makeObject(1000);
  const DTKivo k = view(object);
  // The object fits one segment, so the file grows by its 1000 bytes plus 20 of overhead.
  const std::uint32_t grown = std::uint32_t(jpeg.size() + 1000 + 20);
  struct Case {
    const char* name;
    Bytes jpeg;
    // capacity is the full length of the buffer, given the JPEG size passed in. With given 0 the
    // function measures the JPEG, and one byte of capacity decides between the first two cases.
    std::uint32_t capacity, given;
    DRESULT result;
  } cases[] = {
      {"one byte short", jpeg, grown - 1, 0, QVB_E_BUFFER_NO_ROOM},
      {"exactly enough", jpeg, grown, 0, QVB_OK},
      {"JPEG size above the buffer", jpeg, grown, grown + 1, QVB_E_BAD_ARG},
      {"no SOI", Bytes(jpeg.begin() + 2, jpeg.end()), grown, std::uint32_t(jpeg.size() - 2), QVB_E_CORRUPT},
      {"EOI before the insertion point", insertAt(jpeg, 2, Bytes{0xFF, 0xD9}), grown + 2, std::uint32_t(jpeg.size() + 2),
       QVB_E_CORRUPT},
      {"a segment running past the end", Bytes(jpeg.begin(), jpeg.begin() + 30), grown, 30, QVB_E_CORRUPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf = c.jpeg;
    buf.resize(c.capacity, 0xEE);
    // The copy includes the 0xEE padding, so a stray write behind the JPEG is caught as well as
    // one inside it.
    const Bytes before = buf;
    DTBuffer b{c.capacity, buf.data()};
    std::uint32_t newSize = 9;
    EXPECT_EQ(duvo_insertKivoIntoJpegBuffer(&b, &k, c.given, &newSize), c.result);
    if (c.result == QVB_OK) {
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + newSize), insertAt(jpeg, insertionPoint(jpeg), segmentsFor(object)));
    } else {
      EXPECT_EQ(newSize, 0u);
      EXPECT_EQ(buf, before);
    }
  }
}

// An older object whose last segment is the shortest legal one (L = 19)
// goes whole, in place as in the stream form.
TEST(KivoStorage, ReplacingAnObjectWithAOneByteLastSegment) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  const std::size_t ip = insertionPoint(jpeg);
  // 65518 is one byte more than a full segment, which leaves a second segment with a single data
  // byte.
  const Bytes old = makeObject(65518, 21), fresh = makeObject(300, 22);
  const Bytes withOld = insertAt(jpeg, ip, segmentsFor(old));
  const Bytes expected = insertAt(jpeg, ip, segmentsFor(fresh));
  Bytes buf = withOld;
  // The result is shorter than the input: the old run of 65558 bytes gives way to one of 320. The
  // file end must move down, and n must report the smaller size.
  buf.resize(withOld.size() + 400);
  DTBuffer b{std::uint32_t(buf.size()), buf.data()};
  const DTKivo k = view(fresh);
  std::uint32_t n = 0;
  ASSERT_EQ(duvo_insertKivoIntoJpegBuffer(&b, &k, std::uint32_t(withOld.size()), &n), QVB_OK);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), expected);
  Bytes streamed;
  ASSERT_EQ(addStream(withOld, fresh, &streamed), QVB_OK);
  EXPECT_EQ(streamed, expected);
}

TEST(KivoStorage, MultiPictureFilesAreNotShifted) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  // An APP2 payload of the identifier MPF with its zero byte, then a little-endian TIFF header
  // whose first directory is at offset 8. MPF data refers to further pictures by offset, so moving
  // bytes within the file can make those offsets wrong.
  Bytes mp = text("MPF");
  mp.push_back(0);
  mp.insert(mp.end(), {'I', 'I', 0x2A, 0, 8, 0, 0, 0});
  const Bytes mpo = insertAt(jpeg, insertionPoint(jpeg), appSegment(0xE2, mp));
  const Bytes object = makeObject(500);
  const DTKivo k = view(object);
  Bytes out;
  EXPECT_EQ(addStream(mpo, object, &out), QVB_E_NOT_SUPPORTED);
  // An MPF APP2 behind an old object is found as well.
  Bytes withOld;
  ASSERT_EQ(addStream(jpeg, object, &withOld), QVB_OK);
  // The size difference is the length of the inserted run, 520 bytes here, so this position is
  // directly behind the old object.
  const Bytes lateMpf = insertAt(withOld, withOld.size() - jpeg.size() + insertionPoint(jpeg), appSegment(0xE2, mp));
  EXPECT_EQ(addStream(lateMpf, object, &out), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(removeStream(lateMpf, &out), QVB_E_NOT_SUPPORTED);
  // Nothing to remove: nothing moves, the file is copied as it is.
  ASSERT_EQ(removeStream(mpo, &out), QVB_OK);
  EXPECT_EQ(out, mpo);

  for (const Bytes* j : {&mpo, &lateMpf}) {
    Bytes buf = *j;
    // The 1000 spare bytes are more than the 520 needed, so lack of room cannot be the cause of
    // the refusal.
    buf.resize(j->size() + 1000);
    const Bytes before = buf;
    DTBuffer b{std::uint32_t(buf.size()), buf.data()};
    std::uint32_t n = 0;
    EXPECT_EQ(duvo_insertKivoIntoJpegBuffer(&b, &k, std::uint32_t(j->size()), &n), QVB_E_NOT_SUPPORTED);
    EXPECT_EQ(buf, before);
  }
  const std::string path = scratch("mpo.jpg"), dst = scratch("mpo_out.jpg");
  qvtest::writeFile(path, mpo);
  // Clears away any result of an earlier run; otherwise the check for a missing output file below
  // could fail on a stale one.
  std::remove(dst.c_str());
  EXPECT_EQ(duvo_insertKivoIntoJpegFile(path.c_str(), &k), QVB_E_NOT_SUPPORTED);
  EXPECT_EQ(qvtest::readFile(path), mpo);
  EXPECT_EQ(duvo_addKivoToJpegFile(path.c_str(), dst.c_str(), &k), QVB_E_NOT_SUPPORTED);
  EXPECT_NE(access(dst.c_str(), F_OK), 0) << "no partial output may be left";
}

TEST(KivoStorage, NullArgumentsAreRefused) {
  const Bytes object = makeObject(10);
  const DTKivo k = view(object);
  DTKivo* out = nullptr;
  std::uint32_t flag = 0;
  // This variable hides the helper view() for the rest of the test, so k has to be built before
  // it.
  DTBuffer* view = nullptr;
  EXPECT_EQ(duvo_getKivo(nullptr, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_getKivoFromFile(nullptr, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_getKivoFromFileHandle(nullptr, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_getKivoFromMem(nullptr, &out), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_hasKivoFromBuffer(nullptr, &flag), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_hasKivoFromFile(nullptr, &flag), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_addKivo(&k, nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_removeKivo(nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_addKivoToJpegFile(nullptr, "x", &k), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_insertKivoIntoJpegFile(nullptr, &k), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_kivoGetDataBuffer(nullptr, &view), QVB_E_BAD_ARG);
  // Input and output of the buffer form may not overlap.
  Bytes shared(4096, 0xFF);
  // The output is the second half of the input's own memory. The bytes are no JPEG either, so
  // QVB_E_BAD_ARG shows that the overlap is checked before the content.
  const DTBuffer whole{4096, shared.data()};
  DTBuffer tail{2048, shared.data() + 2048};
  EXPECT_EQ(duvo_addKivoToJpegBuffer(&whole, &tail, &k, &flag), QVB_E_BAD_ARG);
  DTKivo mine = k;
  ASSERT_EQ(duvo_kivoGetDataBuffer(&mine, &view), QVB_OK);
  // The data buffer is the object itself and not a copy, so it needs no release of its own and is
  // valid only as long as the object.
  EXPECT_EQ(view, &mine);
  // Destroying null must do nothing; readBack depends on it after a failed read.
  duvo_destroyKivo(nullptr);
  EXPECT_EQ(duvo_getKivoFromFile(scratch("does_not_exist.jpg").c_str(), &out), QVB_E_FILE_OPEN);
}

TEST(KivoStorage, EveryAllocationFailureIsReportedWithoutLeaks) {
  const Bytes jpeg = qvtest::readFile(qvtest::fixturePath("base420.jpg"));
  ASSERT_FALSE(jpeg.empty());
  // Needs two segments (65517 + 4483), so the sweeps also cover an object that is joined from
  // several parts.
  const Bytes object = makeObject(70000);
  const DTKivo k = view(object);
  Bytes with;
  ASSERT_EQ(addStream(jpeg, object, &with), QVB_OK);
  qvtest::allocFailSweep([&]() -> DRESULT {
    Bytes back;
    return readBack(with, &back);
  });
  qvtest::allocFailSweep([&]() -> DRESULT {
    const DTBuffer in{std::uint32_t(with.size()), const_cast<std::uint8_t*>(with.data())};
    std::uint32_t flag = 0;
    return duvo_hasKivoFromBuffer(&in, &flag);
  });
  // The input already holds an object, so the sweep goes through replacement and not just a plain
  // insertion.
  qvtest::allocFailSweep([&]() -> DRESULT {
    Bytes out;
    return addStream(with, object, &out);
  });
  const std::string path = scratch("sweep.jpg");
  qvtest::allocFailSweep([&]() -> DRESULT {
    // Written afresh on each run, since a successful insertion changes the file and the next run
    // would otherwise start from another state.
    qvtest::writeFile(path, jpeg);
    const DRESULT r = duvo_insertKivoIntoJpegFile(path.c_str(), &k);
    // An in-place update that fails must leave the user's file byte for byte as it was, at
    // whichever allocation it failed.
    if (r != QVB_OK) EXPECT_EQ(qvtest::readFile(path), jpeg);
    return r;
  });
}

}  // namespace
