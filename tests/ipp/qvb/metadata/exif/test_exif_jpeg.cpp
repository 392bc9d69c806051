// Exif straight from JPEG bytes: thumbnails and orientations over exiftool
// files in both byte orders and layouts, the Part's cases and hostile
// directories; the insertion of an Exif body into JFIF files in its three
// forms over one table, checked with djpeg, jpegtran and exiftool; the file
// form's failure leaving the destination as it was; allocation sweeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <sstream>

#include "exif_test_util.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvb/metadata/exif/qvbexif_tags.h"
#include "qvf/osil/oslfile_testhook.h"
#include "support/alloc_sweep.h"

namespace {

using namespace exiftest;

// The JPEG without its first segment when that is an APP0.
Bytes withoutApp0(const Bytes& jpeg) {
  // Input too short to hold a segment head, or whose first segment is not an APP0, comes back
  // unchanged, so callers that need the APP0 gone assert on byte 3 first.
  if (jpeg.size() < 6 || jpeg[3] != 0xE0) return jpeg;
  // A segment's length counts its own two bytes but not the marker, so the segment ends at 2 (SOI)
  // + 2 (marker) + length: a length of 16 gives 20.
  const size_t end = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  Bytes out = {0xFF, 0xD8};
  for (size_t i = end; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}
// The JPEG with a segment put right after its first segment (or SOI).
Bytes withSegmentAfterFirst(const Bytes& jpeg, const Bytes& seg, bool afterSoi = false) {
  // The offset comes from the first segment's length field, so that segment must lie whole inside
  // the JPEG. With afterSoi the field is not read and the new segment becomes the first one.
  const size_t at = afterSoi ? 2 : 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + at);
  for (uint8_t b : seg) out.push_back(b);
  for (size_t i = at; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}
// Builds a marker segment. The big-endian length counts its own two bytes, so the payload {'x'}
// gives FF FE 00 03 78 for marker 0xFE. The payload may hold at most 65533 bytes before the 16-bit
// length wraps.
Bytes seg(uint8_t marker, const Bytes& payload) {
  Bytes s = {0xFF, marker, uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
  for (uint8_t b : payload) s.push_back(b);
  return s;
}

// What fromMem got: on failure data stays empty and orientation stays 0, so two failures compare
// alike.
struct Thumb {
  DRESULT code;
  Bytes data;
  uint32_t orientation = 0;
};
// Reads the thumbnail through both in-memory forms and expects the same code, bytes and
// orientation from each, so a test that calls this covers the two at once.
Thumb fromMem(const Bytes& file) {
  DTBuffer b{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  // Starts as a non-null value that is no real object, so the nullptr expected on failure shows
  // that the call itself cleared the pointer.
  ExifJpegThumbnail* t = reinterpret_cast<ExifJpegThumbnail*>(uintptr_t(1));
  Thumb out{exif_getJpegThumbnailFromMem(&b, &t), {}};
  if (out.code == QVB_OK) {
    out.data.assign(t->data, t->data + t->size);
    out.orientation = t->orientation;
  } else {
    EXPECT_EQ(t, nullptr);
  }
  // Runs after failure too, when the pointer is expected to be null already; after success it must
  // free the thumbnail and reset the pointer.
  exif_destroyThumbnail(&t);
  EXPECT_EQ(t, nullptr);
  // The DTBuffer form agrees.
  DTBuffer* d = nullptr;
  // 9 is no valid orientation, so an output left unwritten shows up: a failing call has to store
  // 0.
  uint16_t o = 9;
  EXPECT_EQ(exif_getThumbnailFromBuffer(&b, &d, &o), out.code);
  if (d) EXPECT_EQ(Bytes(d->data, d->data + d->size), out.data);
  EXPECT_EQ(o, out.code == QVB_OK ? out.orientation : 0u);
  util_destroyBuffer(d);
  return out;
}
// Asks both orientation functions and expects the same code and value. The value is compared on
// failure as well, so *o must be written whatever the result.
DRESULT imageOrientation(const Bytes& file, uint16_t* o) {
  DTBuffer b{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  const DRESULT r = exif_getImageOrientation(&b, o);
  uint16_t again = 0;
  EXPECT_EQ(exif_checkOrientation(&b, &again), r);
  EXPECT_EQ(again, *o);
  return r;
}

TEST(ExifJpeg, ThumbnailAndOrientationsOverExiftoolFiles) {
  QV_REQUIRE_PROGRAM("exiftool");
  Bytes jpeg, thumbA;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  EXIF_REQUIRE_FIXTURE(thumbA, "exif_thumb160.jpg");
  // Thumbnails of both parities: the same one with a 5-byte comment.
  const Bytes thumbB = withSegmentAfterFirst(thumbA, seg(0xFE, {'x'}), true);
  const std::string base = saved("base.jpg", jpeg);
  // The cast gives both list elements one type, const Bytes*; without it the list mixes Bytes* and
  // const Bytes* and its type cannot be deduced.
  for (const Bytes* th : {static_cast<const Bytes*>(&thumbA), &thumbB}) {
    const std::string thumbPath = saved("th.jpg", *th);
    for (const char* order : {"Little", "Big"}) {
      const std::string out = qvtest::scratchPath("oriented.jpg");
      // exiftool's -o refuses to write over an existing file, so the result of the previous round
      // has to go first.
      std::remove(out.c_str());
      // IFD0 gets 6 and IFD1 gets 3, so the checks below can tell which directory an orientation
      // was read from: 6 for the image, 3 for the thumbnail.
      exiftool({"-q", "-n", std::string("-ExifByteOrder=") + order + "-endian", "-IFD0:Orientation=6",
                "-IFD1:Orientation=3", "-ThumbnailImage<=" + thumbPath, "-o", out, base});
      const Bytes afterApp0 = qvtest::readFile(out);
      // The expected thumbnail is what exiftool extracts from the finished file, an independent
      // reading of the same bytes. It has to be taken before the file is removed.
      const std::string ex = exiftool({"-b", "-ThumbnailImage", out});
      std::remove(out.c_str());
      // Without a leading APP0, withoutApp0 would return its input and both rounds of the loop
      // below would test the same layout.
      ASSERT_EQ(afterApp0[3], 0xE0);
      for (const Bytes& file : {afterApp0, withoutApp0(afterApp0)}) {
        SCOPED_TRACE(std::string(order) + (file.size() == afterApp0.size() ? " after APP0" : " first") +
                     " thumbnail of " + std::to_string(th->size()));
        const Thumb t = fromMem(file);
        ASSERT_EQ(t.code, QVB_OK);
        EXPECT_EQ(t.data, Bytes(ex.begin(), ex.end()));
        EXPECT_EQ(t.orientation, 3u);
        uint16_t o = 0;
        EXPECT_EQ(imageOrientation(file, &o), QVB_OK);
        EXPECT_EQ(o, 6);
        // The stream and file forms agree.
        DTBuffer whole{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
        DTStream* st = nullptr;
        ASSERT_EQ(dtstream_createBufferStream(&whole, 0, &st), QVB_OK);
        ExifJpegThumbnail* viaStream = nullptr;
        EXPECT_EQ(exif_getJpegThumbnail(st, &viaStream), QVB_OK);
        if (viaStream) EXPECT_EQ(Bytes(viaStream->data, viaStream->data + viaStream->size), t.data);
        exif_destroyThumbnail(&viaStream);
        dtstream_destroy(st);
        DTBuffer* viaFile = nullptr;
        uint16_t fo = 0;
        // This form takes no separate thumbnail type: the JPEG comes back in a DTBuffer the caller
        // destroys, and the orientation is IFD1's 3, not the image's 6.
        EXPECT_EQ(exif_getThumbnailFromFile(saved("form.jpg", file).c_str(), &viaFile, &fo), QVB_OK);
        if (viaFile) EXPECT_EQ(Bytes(viaFile->data, viaFile->data + viaFile->size), t.data);
        EXPECT_EQ(fo, 3);
        util_destroyBuffer(viaFile);
      }
    }
  }
}

// Test-made APP1 segments: IFD0 with an Orientation, IFD1 as given.
Bytes app1With(uint32_t order, uint32_t orientation, const std::vector<Entry>& ifd1, const Bytes& thumb = {}) {
  // IFD0 lands at offset 8, right after the TIFF header, which is why its link is found below with
  // nextPos(8, 1): one entry, directory at 8.
  Tiff t(order);
  const uint32_t ifd0 = t.dir({ent(0x0112, EXIF_TYPE_SHORT, shorts({orientation}))});
  (void)ifd0;
  const uint32_t at1 = t.dir(ifd1);
  // Links IFD0 to IFD1. This can be done only once IFD1 has been written and its offset is known.
  t.u32(t.nextPos(8, 1), at1);
  // The thumbnail goes behind both directories, so its offset is unknown while IFD1 is written.
  // Callers give tag 0x0201 the value 0 and it is patched here, found by tag because its index
  // differs between callers.
  if (!thumb.empty()) {
    const uint32_t where = t.append(thumb);
    for (uint32_t i = 0; i < ifd1.size(); ++i)
      if (ifd1[i].tag == 0x0201) t.u32(t.fieldPos(at1, i), where);
  }
  return t.app1();
}

TEST(ExifJpeg, PartCasesAndHostileDirectories) {
  // The byte after FF D9 must come back too: the directory's length of 5 decides where the
  // thumbnail ends, not the end marker inside it.
  const Bytes thumb = {0xFF, 0xD8, 0xFF, 0xD9, 0xAB};
  // IFD1 entries for a JPEG thumbnail of a declared length, which may differ from the bytes really
  // appended. The offset 0 is a placeholder that app1With fills in.
  auto jpegIfd1 = [&](uint32_t len, bool compression) {
    std::vector<Entry> e = {ent(0x0112, EXIF_TYPE_SHORT, shorts({8})), ent(0x0201, EXIF_TYPE_LONG, longs({0})),
                            ent(0x0202, EXIF_TYPE_LONG, longs({len}))};
    if (compression) e.insert(e.begin(), ent(0x0103, EXIF_TYPE_SHORT, shorts({6})));
    return e;
  };
  // Puts an unrelated entry first. Without Compression this brings IFD1 back to four entries, the
  // number it has with Compression, and moves the offset entry to another index.
  auto withFiller = [&](std::vector<Entry> e) {
    e.insert(e.begin(), ent(0x011A, EXIF_TYPE_RATIONAL, longs({72, 1})));
    return e;
  };
  for (uint32_t order : {1u, 2u}) {
    SCOPED_TRACE(order);
    const Bytes good = app1With(order, 6, {ent(0x0103, EXIF_TYPE_SHORT, shorts({6})), ent(0x0201, EXIF_TYPE_LONG, longs({0})),
                                           ent(0x0202, EXIF_TYPE_LONG, longs({5})), ent(0x0112, EXIF_TYPE_SHORT, shorts({8}))},
                                thumb);
    const Thumb t = fromMem(good);
    ASSERT_EQ(t.code, QVB_OK);
    EXPECT_EQ(t.data, thumb);
    EXPECT_EQ(t.orientation, 8u);
    // A JPEG thumbnail without Compression: empty info, success; 7 out.
    const Bytes noCompression = app1With(order, 6, withFiller(jpegIfd1(5, false)), thumb);
    // The 9s show that the call writes the fields: the size must become 0 while the orientation is
    // still taken from IFD1.
    ExifJpegThumbnailInfo info{9, 9, 9};
    DTBuffer b{uint32_t(noCompression.size()), const_cast<uint8_t*>(noCompression.data())};
    EXPECT_EQ(exif_getJpegThumbnailInfo(&b, &info), QVB_OK);
    EXPECT_EQ(info.size, 0u);
    EXPECT_EQ(info.orientation, 8u);
    EXPECT_EQ(fromMem(noCompression).code, QVB_E_NOT_FOUND);
    // A thumbnail past T: size 0.
    EXPECT_EQ(fromMem(app1With(order, 6, jpegIfd1(6, true), thumb)).code, QVB_E_NOT_FOUND);
    // Orientation 9 in IFD0, and no IFD1 (offset 0).
    Tiff nine(order);
    nine.dir({ent(0x0112, EXIF_TYPE_SHORT, shorts({9}))});
    // Starts at a valid orientation, so the 0 expected below proves that a rejected value clears
    // the output instead of leaving it. Valid orientations run from 1 to 8.
    uint16_t o = 5;
    EXPECT_EQ(imageOrientation(nine.app1(), &o), QVB_E_NOT_FOUND);
    EXPECT_EQ(o, 0);
    const Bytes noIfd1 = nine.app1();
    DTBuffer n1{uint32_t(noIfd1.size()), const_cast<uint8_t*>(noIfd1.data())};
    EXPECT_EQ(exif_getJpegThumbnailInfo(&n1, &info), QVB_E_NOT_FOUND);
  }

  // Hostile values near 2^32 and segment lengths 0 to 15.
  struct Case {
    const char* name;
    // Damages one field of a complete, linked TIFF before it is wrapped into an APP1.
    std::function<void(Tiff&)> spoil;
    // Expected code of the info call. The size must be 0 in every case, including the one that
    // succeeds because IFD1 is readable and just its thumbnail lies outside.
    DRESULT info;
  };
  // Positions in the TIFF: 4 holds the IFD0 offset, 8 the IFD0 count, 26 the IFD1 count. The large
  // offsets make 32-bit sums wrap: 0xFFFFFFFE + 2 becomes 0, which a bounds check on the wrapped
  // sum would accept. The large counts need far more bytes than exist: 0x4000 entries of 12 take
  // 196608.
  const std::vector<Case> cases = {
      {"IFD0 offset near 2^32", [](Tiff& t) { t.u32(4, 0xFFFFFFF0u); }, QVB_E_EXIF_NO_THUMB},
      {"IFD0 count past T", [](Tiff& t) { t.u16(8, 0xFFFF); }, QVB_E_EXIF_NO_THUMB},
      {"IFD1 offset near 2^32", [](Tiff& t) { t.u32(t.nextPos(8, 1), 0xFFFFFFFEu); }, QVB_E_EXIF_NO_THUMB},
      {"IFD1 entries past T", [](Tiff& t) { t.u16(26, 0x4000); }, QVB_E_EXIF_NO_THUMB},
      {"thumbnail offset near 2^32", [](Tiff& t) { t.u32(t.fieldPos(26, 1), 0xFFFFFF00u); }, QVB_OK},
      {"bad TIFF header", [](Tiff& t) { t.b[2] = 43; }, QVB_E_EXIF_TIFF_HEADER},
  };
  for (const Case& c : cases) {
    Tiff t(1);
    t.dir({ent(0x0112, EXIF_TYPE_SHORT, shorts({6}))});
    // 8 header bytes, 2 for the count, 12 for one entry and 4 for the link make 26. The cases
    // above use 26 as IFD1's offset, so a change to IFD0 has to change them as well.
    ASSERT_EQ(t.b.size(), 26u);
    t.u32(t.nextPos(8, 1), 26);
    t.dir({ent(0x0103, EXIF_TYPE_SHORT, shorts({6})), ent(0x0201, EXIF_TYPE_LONG, longs({0})),
           ent(0x0202, EXIF_TYPE_LONG, longs({0x200}))});
    t.b.resize(t.b.size() + 8);
    c.spoil(t);
    const Bytes a = t.app1();
    DTBuffer b{uint32_t(a.size()), const_cast<uint8_t*>(a.data())};
    ExifJpegThumbnailInfo info{};
    EXPECT_EQ(exif_getJpegThumbnailInfo(&b, &info), c.info) << c.name;
    EXPECT_EQ(info.size, 0u) << c.name;
  }
  // The length covers its own 2 bytes and the 6-byte Exif signature, so below 8 there is no Exif
  // APP1 at all. From 8 to 15 the signature fits but 0 to 7 bytes remain for the TIFF header,
  // which needs 8.
  for (uint32_t length = 0; length < 16; ++length) {
    Tiff t(1);
    t.dir({ent(0x0112, EXIF_TYPE_SHORT, shorts({6}))});
    Bytes a = t.app1();
    a[2] = 0;
    a[3] = uint8_t(length);
    uint16_t o = 0;
    EXPECT_EQ(imageOrientation(a, &o), length < 8 ? QVB_E_EXIF_NO_APP1 : QVB_E_EXIF_TIFF_HEADER) << length;
  }
  ExifJpegThumbnailInfo info{};
  // The info call takes an APP1 segment, not a whole JPEG: a buffer starting with SOI is a bad
  // argument, with the same code as a null buffer.
  const Bytes notApp1 = {0xFF, 0xD8, 0, 0};
  DTBuffer b{4, const_cast<uint8_t*>(notApp1.data())};
  EXPECT_EQ(exif_getJpegThumbnailInfo(&b, &info), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbexif_getJpegThumbnailInfo(nullptr, &info), QVB_E_BAD_ARG);
  EXPECT_EQ(fromMem(Bytes(100, 0)).code, QVB_E_EXIF_NO_APP1);
}

TEST(ExifJpeg, FileProbe) {
  Bytes little, plain;
  EXIF_REQUIRE_FIXTURE(little, "exif_Little.jpg");
  EXIF_REQUIRE_FIXTURE(plain, "base420.jpg");
  // Starts at neither 0 nor 1, so the first check shows that the flag was written. A plain JPEG is
  // a success with flag 0; a missing file is an error code instead.
  int32_t flag = 7;
  EXPECT_EQ(exif_isExifFile(saved("e.jpg", little).c_str(), &flag), QVB_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(exif_isExifFile(saved("p.jpg", plain).c_str(), &flag), QVB_OK);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(exif_isExifFile(qvtest::scratchPath("missing.jpg").c_str(), &flag), QVB_E_FILE_OPEN);
}

// ---- Insertion ------------------------------------------------------------

Bytes insertedBody() {
  // A blank session with just Make set. The text "Inserted" is what exiftool must find later in
  // the files this body was put into.
  Session s;
  EXPECT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  EXPECT_EQ(exif_setTagMake(s.s, "Inserted"), QVB_OK);
  return render(s.s);
}

// Outcome of one insertion; out stays empty on failure, so two failed forms also compare equal.
struct Inserted {
  DRESULT code;
  Bytes out;
};
// Stands for "as much as needed"; no real buffer size in these tests reaches the largest size_t.
constexpr size_t kRoomy = ~size_t(0);

// Into a separate buffer of `room` bytes (roomy: enough), a canary after it.
Inserted intoBuffer(const Bytes& jpeg, const Bytes& body, size_t room = kRoomy) {
  if (room == kRoomy) room = jpeg.size() + body.size() + 6;
  // The eight extra bytes lie behind the room announced in o, so a write past the room changes
  // them and is caught even when the call fails.
  Bytes out(room + 8, 0xCC);
  DTBuffer j{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())},
      o{uint32_t(room), out.data()};
  const DRESULT r = exif_addExifToJfifFile(&j, &b, &o);
  EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xCC)) << "written past the room";
  if (r != QVB_OK) return {r, {}};
  // The output buffer's size works both ways: the room on the way in, the bytes written on the way
  // out.
  out.resize(o.size);
  return {r, out};
}
// In place in a buffer of `capacity` bytes (roomy: enough) holding the JPEG.
Inserted inPlace(const Bytes& jpeg, const Bytes& body, uint32_t used, size_t capacity = kRoomy) {
  if (capacity == kRoomy) capacity = std::max(jpeg.size(), jpeg.size() + body.size() + 6);
  // Behind the JPEG the buffer holds 0xCC up to the canary. With used = 0 the call has to find the
  // JPEG's end before that filler itself. Callers must keep capacity at or above the JPEG's size,
  // or the JPEG's own bytes would lie where the canary is checked.
  Bytes buf(std::max(capacity, jpeg.size()) + 8, 0xCC);
  std::copy(jpeg.begin(), jpeg.end(), buf.begin());
  DTBuffer j{uint32_t(capacity), buf.data()}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())};
  uint32_t len = 0;
  const DRESULT r = exif_insertExifIntoJfifFile(&j, &b, used, &len);
  EXPECT_EQ(Bytes(buf.begin() + capacity, buf.begin() + capacity + 8), Bytes(8, 0xCC)) << "written past the capacity";
  if (r != QVB_OK) return {r, {}};
  return {r, Bytes(buf.begin(), buf.begin() + len)};
}
// The path is cleared first, so the bytes read back come from this call and not from an earlier
// case.
Inserted toFile(const Bytes& jpeg, const Bytes& body) {
  const std::string path = qvtest::scratchPath("inserted.jpg");
  std::remove(path.c_str());
  DTBuffer j{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())};
  const DRESULT r = exif_writeExifAndJfifToFile(&j, &b, path.c_str());
  Inserted out{r, {}};
  if (r == QVB_OK) out.out = qvtest::readFile(path);
  std::remove(path.c_str());
  return out;
}

// Feeds the bytes to the program's standard input and returns its standard output. A non-zero exit
// is recorded as a failure, but the output is still returned and compared.
Bytes run(const std::vector<std::string>& argv, const Bytes& in) {
  const qvtest::ProgramResult r = qvtest::runProgram(argv, in);
  EXPECT_EQ(r.exitCode, 0) << argv[0] << ": " << r.err;
  return r.out;
}

TEST(ExifJpeg, InsertionTableInThreeForms) {
  Bytes jfif, exif;
  EXIF_REQUIRE_FIXTURE(jfif, "base420.jpg");
  EXIF_REQUIRE_FIXTURE(exif, "exif_Little.jpg");
  // The "Exif only" case relies on this: withoutApp0 would otherwise leave the fixture as it is.
  ASSERT_EQ(exif[3], 0xE0);
  const Bytes body = insertedBody();
  const Bytes jfxx = seg(0xE0, cat(text("JFXX"), {0, 0x10, 1, 2, 3}));
  const Bytes noHeader = withoutApp0(jfif);
  Bytes notJfif = jfif;
  // Byte 6 is the J of the identifier, after SOI, marker and length. The segment stays a
  // well-formed APP0 and just stops being JFIF.
  notJfif[6] = 'X';
  const Bytes mpf = withSegmentAfterFirst(jfif, seg(0xE2, cat(text("MPF"), {0, 'M', 'M', 0, 42, 0, 0, 0, 8})));
  struct Case {
    const char* name;
    Bytes jpeg;
    DRESULT code;      // buffer and in-place forms
    DRESULT fileCode;  // file form
  };
  const std::vector<Case> cases = {
      {"JFIF", jfif, QVB_OK, QVB_OK},
      {"JFIF + JFXX", withSegmentAfterFirst(jfif, jfxx), QVB_OK, QVB_OK},
      {"JFIF + Exif (its thumbnail holds FF D9)", exif, QVB_OK, QVB_OK},
      {"Exif only", withoutApp0(exif), QVB_OK, QVB_OK},
      {"neither", noHeader, QVB_E_UNSUPPORTED_CODING, QVB_OK},
      {"APP0 not JFIF", notJfif, QVB_E_NOT_SUPPORTED, QVB_E_NOT_SUPPORTED},
      {"MPF", mpf, QVB_E_NOT_SUPPORTED, QVB_E_NOT_SUPPORTED},
      {"not a JPEG", Bytes(20, 0), QVB_E_JPEG_NO_SOI, QVB_E_JPEG_NO_SOI},
      {"9 bytes", Bytes(jfif.begin(), jfif.begin() + 9), QVB_E_CORRUPT, QVB_E_CORRUPT},
  };
  // Without the three programs the codes and the agreement of the forms are still checked; just
  // the comparisons by outside readers are left out, and on CI their absence is a failure.
  const bool oracles = qvtest::programAvailable("djpeg") && qvtest::programAvailable("jpegtran") &&
                       qvtest::programAvailable("exiftool");
  if (!oracles && qvtest::ciCannotSkip()) FAIL() << "djpeg, jpegtran or exiftool missing (CI cannot skip)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Inserted a = intoBuffer(c.jpeg, body);
    const Inserted p = inPlace(c.jpeg, body, 0);
    const Inserted f = toFile(c.jpeg, body);
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(f.code, c.fileCode);
    if (c.code == QVB_OK) {
      // Here the used length is given; the run above passed 0 and had the end found. Both must
      // give the bytes of the separate-buffer form.
      EXPECT_EQ(inPlace(c.jpeg, body, uint32_t(c.jpeg.size())).out, a.out);
      EXPECT_EQ(p.out, a.out) << "in place with the end found";
      EXPECT_EQ(f.out, a.out);
    }
    // In the "neither" case the two memory forms refuse but the file form succeeds, so the file's
    // bytes are the ones to examine.
    const Bytes& out = c.code == QVB_OK ? a.out : f.out;
    if (f.code != QVB_OK || !oracles) continue;
    // Equal decoded pixels show that the image data and its tables came through the insertion
    // intact.
    EXPECT_EQ(run({"djpeg"}, out), run({"djpeg"}, c.jpeg));
    // jpegtran writes a JFIF header with the input's density: compare after it.
    EXPECT_EQ(withoutApp0(run({"jpegtran", "-copy", "none"}, out)), withoutApp0(run({"jpegtran", "-copy", "none"}, c.jpeg)));
    const std::string path = saved("ins.jpg", out);
    const std::string groups = exiftool({"-a", "-G1", "-s", "-Make", "-JFIF:all", path});
    // The whole output is compared: with -a a second Make would add a line, and so would any JFIF
    // tag. One line therefore shows that the old Exif and the JFIF header are both gone.
    EXPECT_EQ(groups, "[IFD0]          Make                            : Inserted\n");
    // Bytes 0 and 1 are SOI, so byte 3 is the first segment's marker: the Exif segment has to come
    // first.
    EXPECT_EQ(out[3], 0xE1);
    size_t app1s = 0;
    // Steps from marker to marker by 2 + length, so a segment at 2 with length 16 leads to 20. It
    // stops at start of scan (0xDA), since the coded data behind it is not made of such segments.
    // A count of 1 shows that an existing Exif was replaced, not kept beside the new one.
    for (size_t i = 2; i + 4 <= out.size() && out[i] == 0xFF && out[i + 1] != 0xDA; i += 2 + (size_t(out[i + 2]) << 8 | out[i + 3]))
      app1s += out[i + 1] == 0xE1;
    EXPECT_EQ(app1s, 1u);
  }
  // Room one byte short: 2, nothing past the room.
  const size_t need = intoBuffer(exif, body).out.size();
  // The exact output size has to be enough and one byte less must fail, which pins the room check
  // from both sides.
  EXPECT_EQ(intoBuffer(exif, body, need - 1).code, QVB_E_BUFFER_NO_ROOM);
  EXPECT_EQ(intoBuffer(exif, body, need).code, QVB_OK);
  // The max keeps the capacity at or above the JPEG's size, as inPlace requires.
  EXPECT_EQ(inPlace(jfif, body, 0, std::max(jfif.size(), intoBuffer(jfif, body).out.size() - 1)).code,
            QVB_E_BUFFER_NO_ROOM);
  // A body its length field cannot hold, a used length past the capacity.
  const Bytes huge(65534, 'E');
  // 65534 bytes plus the 2 of the length field itself make 65536, one more than 16 bits can hold.
  EXPECT_EQ(intoBuffer(jfif, huge).code, QVB_E_BAD_ARG);
  EXPECT_EQ(toFile(jfif, huge).code, QVB_E_BAD_ARG);
  // In-place calls write into this copy, so comparing it with jfif at the end shows that the
  // refused calls changed nothing.
  Bytes copy = jfif;
  DTBuffer j{uint32_t(copy.size()), copy.data()}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())};
  uint32_t len = 0;
  EXPECT_EQ(exif_insertExifIntoJfifFile(&j, &b, j.size + 1, &len), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_insertExifHeaderIntoJfifFile(&j, &b, j.size + 1, &len), QVB_E_BAD_ARG);
  EXPECT_EQ(copy, jfif);
}

// The file form: a write failing midway leaves the destination as it was and
// no temporary; the permission bits stay; a new path is created.
size_t filesIn(const std::string& dir) {
  // The count includes "." and ".." and is 0 when the directory cannot be opened, so it has
  // meaning only when compared with another count of the same directory.
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
uint32_t gWrites = 0;
// The hook gets the size of a write and returns it unchanged, except on the second call, where it
// returns half: 4096 becomes 2048. The test expects this to surface as QVB_E_FILE_WRITE after the
// first write has gone through.
uint32_t failSecond(uint32_t n) { return ++gWrites == 2 ? n / 2 : n; }

TEST(ExifJpeg, FileFormFailsWithoutHarm) {
  Bytes jfif;
  EXIF_REQUIRE_FIXTURE(jfif, "base420.jpg");
  const Bytes body = insertedBody();
  const std::string dir = qvtest::scratchPath("exif_file_form");
  // A directory of its own, so the entry count sees just what this test creates. It may be there
  // from an earlier run; the result is ignored and the old photo is removed below.
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/photo.jpg";
  std::remove(path.c_str());
  DTBuffer j{uint32_t(jfif.size()), jfif.data()}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())};
  ASSERT_EQ(exif_writeExifHeaderToJfifToFile(&j, &b, path.c_str()), QVB_OK) << "a new path";
  const Bytes first = qvtest::readFile(path);
  // Set explicitly to a mode without access for others, so the check at the end can tell bits that
  // were kept from those of a newly created file.
  chmod(path.c_str(), 0640);
  const size_t before = filesIn(dir);
  // The count must restart before the hook is set, or the failure would not fall on the second
  // write of this call.
  gWrites = 0;
  qv::testhook::setFileWriteHook(failSecond);
  EXPECT_EQ(exif_writeExifAndJfifToFile(&j, &b, path.c_str()), QVB_E_FILE_WRITE);
  // The hook is global, so it has to come off before the successful overwrite below and before
  // other tests write files.
  qv::testhook::setFileWriteHook(nullptr);
  EXPECT_EQ(qvtest::readFile(path), first);
  EXPECT_EQ(filesIn(dir), before) << "a temporary was left";
  ASSERT_EQ(exif_writeExifAndJfifToFile(&j, &b, path.c_str()), QVB_OK);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::remove(path.c_str());
  rmdir(dir.c_str());
}

TEST(ExifJpeg, AllocationSweepsLeakNothing) {
  Bytes exif;
  EXIF_REQUIRE_FIXTURE(exif, "exif_Little.jpg");
  const Bytes body = insertedBody();
  DTBuffer e{uint32_t(exif.size()), exif.data()}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())};
  // Each swept function must free what it obtained on all paths, so the destroy calls run whatever
  // the result, with pointers that start as null.
  qvtest::allocFailSweep([&] {
    ExifJpegThumbnail* t = nullptr;
    const DRESULT r = exif_getJpegThumbnailFromMem(&e, &t);
    exif_destroyThumbnail(&t);
    return r;
  });
  qvtest::allocFailSweep([&] {
    DTBuffer* t = nullptr;
    uint16_t o = 0;
    const DRESULT r = exif_getThumbnailFromBuffer(&e, &t, &o);
    util_destroyBuffer(t);
    return r;
  });
  qvtest::allocFailSweep([&] {
    DTStream* s = nullptr;
    DRESULT r = dtstream_createBufferStream(&e, 0, &s);
    ExifJpegThumbnail* t = nullptr;
    // Skipped when the stream could not be made; both destroy calls still run.
    if (r == QVB_OK) r = exif_getJpegThumbnail(s, &t);
    exif_destroyThumbnail(&t);
    dtstream_destroy(s);
    return r;
  });
  // Written before the sweep, so that making the source file is not part of what is made to fail.
  const std::string source = saved("source.jpg", exif);
  qvtest::allocFailSweep([&] {
    DTBuffer* t = nullptr;
    uint16_t o = 0;
    const DRESULT r = exif_getThumbnailFromFile(source.c_str(), &t, &o);
    util_destroyBuffer(t);
    // The source exists, so an open error during the sweep is put down to a failed allocation and
    // reported as such.
    return r == QVB_E_FILE_OPEN ? QVB_E_NO_MEMORY : r;  // the file layer's own allocations
  });
  const std::string path = qvtest::scratchPath("sweep.jpg");
  qvtest::allocFailSweep([&] {
    const DRESULT r = exif_writeExifAndJfifToFile(&e, &b, path.c_str());
    return r == QVB_E_FILE_OPEN ? QVB_E_NO_MEMORY : r;  // the file layer's own allocations
  });
  std::remove(path.c_str());
}

}  // namespace

// ---- Streams ----------------------------------------------------------------

namespace {

// A buffer stream over bytes, started at `start`; after each call the
// position must be the start again and nothing locked.
struct Stream {
  // Own copy of the input, so a temporary can be passed in. It must stay declared before buf,
  // whose initialiser points into it: members are initialised in the order of declaration. Keep
  // the object local, as a copy of it would destroy the same stream twice.
  Bytes bytes;
  DTBuffer buf;
  DTStream* s = nullptr;
  uint32_t start;
  Stream(const Bytes& b, uint32_t at = 0) : bytes(b), buf{uint32_t(bytes.size()), bytes.data()}, start(at) {
    EXPECT_EQ(dtstream_createBufferStream(&buf, 0, &s), QVB_OK);
    EXPECT_EQ(dtstream_seek(s, start), QVB_OK);
  }
  ~Stream() { dtstream_destroy(s); }
  // Checks the position, then reads two bytes to show that the stream still serves reads, and
  // seeks back so that the next call starts where this one did. Fewer than two bytes behind the
  // start skip the read.
  void expectBack() {
    uint32_t pos = 1;
    EXPECT_EQ(dtstream_tell(s, &pos), QVB_OK);
    EXPECT_EQ(pos, start) << "the stream was not put back";
    uint8_t two[2];
    uint32_t got = 0;
    if (start + 2 <= bytes.size()) {
      EXPECT_EQ(dtstream_readBytes(s, two, 2, &got), QVB_OK) << "something stayed locked";
      EXPECT_EQ(got, 2u);
      dtstream_seek(s, start);
    }
  }
};

TEST(ExifJpeg, StreamProbeAndThumbnail) {
  Bytes exif, plain;
  EXIF_REQUIRE_FIXTURE(exif, "exif_Little.jpg");
  EXIF_REQUIRE_FIXTURE(plain, "base420.jpg");
  ASSERT_EQ(exif[3], 0xE0);
  // The length leaves out the marker, so the segment after the APP0 starts at 4 + app0; the
  // expected offsets in the table build on that.
  const uint32_t app0 = uint32_t(exif[4]) << 8 | exif[5];
  const Bytes first = withoutApp0(exif);
  // The comment pushes the APP1 to third place, where the probe is expected not to find it: it may
  // be first or second.
  const Bytes third = withSegmentAfterFirst(exif, seg(0xFE, text("comment")));
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t start;
    int32_t flag;
    // Where the APP1 marker is, counted from the beginning of the stream and not from the start
    // position: with 7 bytes of padding it is 7 + 4 + app0.
    uint32_t offset;
    DRESULT thumb;
  };
  const Bytes padded = cat(Bytes(7, 0xAA), exif);
  // The probe and the thumbnail differ in the cut case: the segment's head is enough for flag 1,
  // but the thumbnail needs the whole segment and reports it as corrupt.
  const std::vector<Case> cases = {
      {"after APP0", exif, 0, 1, 4 + app0, QVB_OK},
      {"APP1 first", first, 0, 1, 2, QVB_OK},
      {"third segment", third, 0, 0, 0, QVB_E_NOT_FOUND},
      {"no Exif", plain, 0, 0, 0, QVB_E_NOT_FOUND},
      {"from a later position", padded, 7, 1, 7 + 4 + app0, QVB_OK},
      {"too short", Bytes{0xFF, 0xD8, 0xFF}, 0, 0, 0, QVB_E_NOT_FOUND},
      {"cut inside the APP1", Bytes(first.begin(), first.begin() + 200), 0, 1, 2, QVB_E_CORRUPT},
  };
  const Thumb want = fromMem(exif);
  ASSERT_EQ(want.code, QVB_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream st(c.bytes, c.start);
    int32_t flag = 9;
    // The 9 shows that the offset is written as 0 when no Exif is found.
    uint32_t offset = 9, size = 0;
    EXPECT_EQ(exif_streamHasExif(st.s, &flag, &offset, &size), QVB_OK);
    st.expectBack();
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(offset, c.offset);
    int32_t again = 0;
    // The offset and size outputs are optional; the flag must come out the same without them.
    EXPECT_EQ(qvbexif_hasApp1(st.s, &again, nullptr, nullptr), QVB_OK);
    EXPECT_EQ(again, c.flag);
    ExifJpegThumbnail* t = nullptr;
    EXPECT_EQ(exif_getJpegThumbnail(st.s, &t), c.thumb);
    st.expectBack();
    if (t) EXPECT_EQ(Bytes(t->data, t->data + t->size), want.data);
    exif_destroyThumbnail(&t);
  }
  // The file forms agree with the buffer form.
  const std::string path = saved("stream.jpg", exif);
  ExifJpegThumbnail* t = nullptr;
  ASSERT_EQ(exif_getJpegThumbnailFromFile(path.c_str(), &t), QVB_OK);
  EXPECT_EQ(Bytes(t->data, t->data + t->size), want.data);
  EXPECT_EQ(t->orientation, want.orientation);
  exif_destroyThumbnail(&t);
  DTBuffer* b = nullptr;
  uint16_t o = 0;
  ASSERT_EQ(exif_getThumbnailFromFile(path.c_str(), &b, &o), QVB_OK);
  EXPECT_EQ(Bytes(b->data, b->data + b->size), want.data);
  util_destroyBuffer(b);
  EXPECT_EQ(exif_getThumbnailFromFile(qvtest::scratchPath("missing.jpg").c_str(), &b, &o), QVB_E_FILE_OPEN);
  // b was last used for a successful result, so null here shows that a failed open clears the
  // output.
  EXPECT_EQ(b, nullptr);
  // A stream that cannot seek.
  DTStream* chunk = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&chunk), QVB_OK);
  int32_t flag = 0;
  uint32_t size = 0;
  DTBuffer nail{4, exif.data()};
  EXPECT_EQ(exif_streamHasExif(chunk, &flag, nullptr, nullptr), QVB_E_STREAM_BEHIND);
  EXPECT_EQ(exif_getJpegThumbnail(chunk, &t), QVB_E_STREAM_BEHIND);
  EXPECT_EQ(exif_streamGetScreenNailSize(chunk, &size), QVB_E_STREAM_BEHIND);
  EXPECT_EQ(exif_streamGetScreenNail(chunk, &nail), QVB_E_STREAM_BEHIND);
  dtstream_destroy(chunk);
}

// A FlashPix screen nail: a contents list naming a storage and the screen
// nail stream, then the stream (168-byte header, the JPEG) in `pieces` APP2
// segments.
Bytes utf16(const std::string& s) {
  // Low byte first with a two-byte terminator, for ASCII text: "A" becomes 41 00 00 00.
  Bytes b;
  for (char c : s) {
    b.push_back(uint8_t(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}
Bytes withScreenNail(const Bytes& jpeg, const Bytes& nail, int pieces, bool cutName = false) {
  const Bytes fpxr1 = {'F', 'P', 'X', 'R', 0, 0, 1};
  Bytes list = cat(fpxr1, {0, 2});
  // First entry, the storage: its size field is FF FF FF FF, then a zero byte, the name "/" and 16
  // class bytes. The stream is thus the second entry, index 1, which the stream segments below
  // refer to.
  list = cat(list, cat({0xFF, 0xFF, 0xFF, 0xFF, 0}, cat(utf16("/"), Bytes(16, 0x11))));
  const uint32_t size = uint32_t(nail.size()) + 168;
  const Bytes name = utf16(std::string("/\x05", 2) + "Screen Nail_bd0100609719a180");
  // The size is big-endian and includes the 168-byte header. With cutName the name stops after 20
  // bytes, ten characters without the terminator, and the segment ends there.
  list = cat(list, cat({uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size), 0},
                       cutName ? Bytes(name.begin(), name.begin() + 20) : name));
  Bytes stream(168, 0);
  // The same eight bytes that the stream's name spells out in hex at its end.
  const uint8_t cls[8] = {0xBD, 0x01, 0x00, 0x60, 0x97, 0x19, 0xA1, 0x80};
  std::copy(cls, cls + 8, stream.begin() + 16);
  stream = cat(stream, nail);
  Bytes segs = seg(0xE2, list);
  // Rounded up so that no more than `pieces` segments come out: 1000 bytes in 3 pieces give 334,
  // 334 and 332.
  const size_t per = (stream.size() + pieces - 1) / pieces;
  for (size_t at = 0; at < stream.size(); at += per) {
    // FPXR, version 0, stream data (2), the entry's index, the offset.
    const Bytes head = {'F', 'P', 'X', 'R', 0, 0, 2, 0, 1, uint8_t(at >> 24), uint8_t(at >> 16), uint8_t(at >> 8), uint8_t(at)};
    segs = cat(segs, seg(0xE2, cat(head, Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + per)))));
  }
  return withSegmentAfterFirst(jpeg, segs);
}

TEST(ExifJpeg, ScreenNail) {
  Bytes jpeg, nail;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  EXIF_REQUIRE_FIXTURE(nail, "exif_thumb160.jpg");
  for (int pieces : {1, 3}) {
    SCOPED_TRACE(pieces);
    const Bytes file = withScreenNail(jpeg, nail, pieces);
    if (qvtest::programAvailable("exiftool")) {
      // The layout is built by hand here, so exiftool confirms that it is a screen nail before the
      // code under test reads it.
      const std::string preview = exiftool({"-b", "-PreviewImage", saved("nail.jpg", file)});
      EXPECT_EQ(Bytes(preview.begin(), preview.end()), nail) << "exiftool sees another screen nail";
    } else if (qvtest::ciCannotSkip()) {
      FAIL() << "exiftool missing (CI cannot skip)";
    }
    Stream st(file);
    uint32_t size = 0;
    ASSERT_EQ(exif_streamGetScreenNailSize(st.s, &size), QVB_OK);
    st.expectBack();
    EXPECT_EQ(size, nail.size());
    // A buffer smaller than the nail is no error: the call fills it with the first bytes, down to
    // a single one, and must not write past it.
    for (uint32_t cap : {uint32_t(nail.size()), uint32_t(nail.size()) - 100, 1u}) {
      Bytes out(cap + 4, 0xCC);
      DTBuffer b{cap, out.data()};
      EXPECT_EQ(qvbexif_streamGetScreenNail(st.s, &b), QVB_OK);
      st.expectBack();
      EXPECT_EQ(b.size, cap);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + cap), Bytes(nail.begin(), nail.begin() + cap));
      EXPECT_EQ(Bytes(out.end() - 4, out.end()), Bytes(4, 0xCC));
    }
  }
  // A broken continuation: the second stream segment is not FPXR.
  Bytes broken = withScreenNail(jpeg, nail, 3);
  size_t second = 0;
  // Finds the second stream segment. The payload starts at i + 4 with FPXR and two zero bytes, so
  // its type is at i + 10: 1 for the list, which is passed over, and 2 for stream data.
  for (size_t i = 2, k = 0; i + 8 < broken.size(); i += 2 + (size_t(broken[i + 2]) << 8 | broken[i + 3]))
    if (broken[i + 1] == 0xE2 && broken[i + 10] == 2 && ++k == 2) {
      second = i;
      break;
    }
  ASSERT_NE(second, 0u);
  // Spoils the F of the signature, so the first piece can be read but the continuation the nail
  // needs is missing.
  broken[second + 4] = 'X';
  Stream bs(broken);
  Bytes out(nail.size());
  DTBuffer b{uint32_t(out.size()), out.data()};
  EXPECT_EQ(exif_streamGetScreenNail(bs.s, &b), QVB_E_UNEXPECTED_END);
  bs.expectBack();
  // None: size 0 and 7; a name cut by its segment: size 0.
  Stream none(jpeg);
  uint32_t size = 9;
  EXPECT_EQ(exif_streamGetScreenNailSize(none.s, &size), QVB_OK);
  EXPECT_EQ(size, 0u);
  // The size is the room on the way in and the failed call above may have changed it, so it is set
  // again.
  b.size = uint32_t(out.size());
  EXPECT_EQ(exif_streamGetScreenNail(none.s, &b), QVB_E_NOT_FOUND);
  none.expectBack();
  Stream cut(withScreenNail(jpeg, nail, 1, true));
  size = 9;
  EXPECT_EQ(exif_streamGetScreenNailSize(cut.s, &size), QVB_OK);
  // A list entry whose name runs into the segment's end counts as no screen nail, not as an error.
  EXPECT_EQ(size, 0u);
  cut.expectBack();
}

}  // namespace
