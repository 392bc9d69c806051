// Exif sessions: openings by buffer, path and handle over test-made files
// (APP1 first, after an APP0, as the third segment, out of reach, cut, with
// tiny lengths); the blank session, copies and both byte orders read by
// exiftool; the generic entry codes; thumbnails in and out checked with
// exiftool and djpeg; the hand-over to an imaging session; allocation
// sweeps.
#include <gtest/gtest.h>

#include <sstream>

#include "exif_test_util.h"
#include "qvb/metadata/exif/exif_loader.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvb/metadata/exif/qvbexif_tags.h"
#include "support/alloc_sweep.h"

namespace {

using namespace exiftest;

Bytes blankBody() {
  // Checks use EXPECT because the fatal ASSERT forms cannot be used in a function that returns a
  // value. The result has neither marker nor length; segmentOf adds them.
  Session s;
  EXPECT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  EXPECT_EQ(exif_setTagMake(s.s, "Opened"), QVB_OK);
  return render(s.s);
}

Bytes segmentOf(uint8_t marker, const Bytes& body) {
  // The length counts its own two bytes but not the marker: 10 bytes of data give 00 0C. A body
  // above 65,533 bytes would not fit the field.
  return cat({0xFF, marker, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)}, body);
}

// exiftool -n -s -G1 -D lines: "group id" -> value.
std::map<std::string, std::string> tagValues(const std::string& path) {
  std::map<std::string, std::string> m;
  std::stringstream ss(exiftool({"-a", "-G1", "-s", "-n", "-D", path}));
  std::string line;
  while (std::getline(ss, line)) {
    std::stringstream ls(line);
    std::string g, id, name, colon, value;
    // Reads the first four words of the line; a line with fewer is skipped.
    if (!(ls >> g >> id >> name >> colon)) continue;
    // The value is the rest of the line, so one with spaces, such as 8 8 8, stays whole. Only the
    // single space after the colon is removed.
    std::getline(ls, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    // The brackets stay in the key and the id is decimal, so tag 0x0100 of IFD1 is found as
    // "[IFD1] 256".
    m[g + " " + id] = value;
  }
  return m;
}

// ---- Openings ---------------------------------------------------------------

struct Opened {
  // What one opening gave: its code and the Make text, which stays empty if the opening failed or
  // Make could not be read.
  DRESULT code;
  std::string make;
};

Opened probe(DRESULT code, ExifSession* s) {
  // Takes over the session: it is destroyed here on success, so a caller must not touch it
  // afterwards.
  Opened o{code, {}};
  if (code != QVB_OK) {
    EXPECT_EQ(s, nullptr) << "a failed opening hands out a handle";
    return o;
  }
  char make[32] = {};
  // Goes in as the buffer's capacity. The array is zero-filled, so it reads as an empty string
  // until the call writes to it.
  uint32_t len = sizeof make;
  if (exif_getTagMake(s, make, &len) == QVB_OK) o.make = make;
  exif_destroySession(s);
  return o;
}

Opened byBuffer(const Bytes& file) {
  DTBuffer b{uint32_t(file.size()), const_cast<uint8_t*>(file.data())};
  // The made-up address lets probe see whether a failed opening sets the handle to null. The two
  // forms below do the same.
  ExifSession* s = reinterpret_cast<ExifSession*>(uintptr_t(1));
  const DRESULT r = exif_newSessionWithBuffer(&b, &s);
  return probe(r, s);
}
Opened byPath(const std::string& path) {
  ExifSession* s = reinterpret_cast<ExifSession*>(uintptr_t(1));
  const DRESULT r = exif_newSessionWithFile(path.c_str(), &s);
  return probe(r, s);
}
Opened byHandle(const std::string& path) {
  oslfile* f = nullptr;
  EXPECT_EQ(oslfile_open(path.c_str(), OSLFILE_READ | OSLFILE_BINARY, &f), QVB_OK);
  // Without a handle there is nothing to open. The failure is already recorded, and returning here
  // avoids using a null file.
  if (!f) return {QVB_E_NOT_FOUND, {}};
  // A position other than the start shows two things at once: the opening must find the segment by
  // itself, and it must put the caller's position back.
  oslfile_seek(f, 3, OSLFILE_SEEK_START);
  ExifSession* s = reinterpret_cast<ExifSession*>(uintptr_t(1));
  const DRESULT r = exif_newSessionWithFileHandle(f, &s);
  uint32_t pos = 0;
  EXPECT_EQ(oslfile_pos(f, &pos), QVB_OK);
  EXPECT_EQ(pos, 3u) << "the handle's position was not put back";
  // The file is closed before probe reads the Make tag, so the session must not depend on the
  // handle once it is open.
  oslfile_close(f);
  return probe(r, s);
}

// Builds each file from slices of one JPEG and opens it in all three ways. Path and handle share
// an expected code; the buffer form has its own because it can see the whole file.
TEST(ExifSession, OpeningsByBufferPathAndHandle) {
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  // The slices below assume that the first segment is an APP0.
  ASSERT_EQ(jpeg[3], 0xE0);
  // The length field starts at byte 4 and counts itself, so a length of 16 puts the segment's end
  // at 20.
  const size_t app0End = 4 + (size_t(jpeg[4]) << 8 | jpeg[5]);
  const Bytes soi = {0xFF, 0xD8};
  const Bytes app0(jpeg.begin() + 2, jpeg.begin() + app0End);
  const Bytes rest(jpeg.begin() + app0End, jpeg.end());
  const Bytes app1 = segmentOf(0xE1, blankBody());
  const Bytes com = segmentOf(0xFE, Bytes(10, 'c'));
  // With marker and length this segment is 65,534 bytes, which pushes the APP1 beyond what the
  // file forms load. The buffer form still finds it.
  const Bytes bigCom = segmentOf(0xFE, Bytes(65530, 'c'));
  // Changes only the claimed length, at bytes 4 and 5 after the start marker; the real APP1 data
  // still follows.
  auto withLength = [&](uint32_t l) {
    Bytes b = cat(soi, app1);
    b[4] = uint8_t(l >> 8);
    b[5] = uint8_t(l);
    return cat(b, rest);
  };
  // Half of the segment with its full length still claimed, and nothing after it.
  const Bytes cut = cat(soi, Bytes(app1.begin(), app1.begin() + app1.size() / 2));
  struct Case {
    const char* name;
    Bytes file;
    DRESULT buffer, file_;  // by buffer; by path and handle
  };
  // Lengths 0 and 1 are smaller than the length field itself, so no valid segment can have them.
  const std::vector<Case> cases = {
      {"APP1 first", cat(cat(soi, app1), cat(app0, rest)), QVB_OK, QVB_OK},
      {"after an APP0", cat(cat(soi, app0), cat(app1, rest)), QVB_OK, QVB_OK},
      {"third segment", cat(cat(cat(soi, app0), com), cat(app1, rest)), QVB_OK, QVB_OK},
      {"past 65,533 bytes", cat(cat(cat(soi, app0), bigCom), cat(app1, rest)), QVB_OK, QVB_E_EXIF_NO_APP1},
      {"none", jpeg, QVB_E_EXIF_NO_APP1, QVB_E_EXIF_NO_APP1},
      {"cut APP1", cut, QVB_E_EXIF_NO_APP1, QVB_E_EXIF_NO_APP1},
      {"length 0", withLength(0), QVB_E_EXIF_NO_APP1, QVB_E_EXIF_NO_APP1},
      {"length 1", withLength(1), QVB_E_EXIF_NO_APP1, QVB_E_EXIF_NO_APP1},
      // The file forms load the 17 bytes the segment claims, too few for
      // the reader to take as an Exif segment; the buffer has the rest.
      {"length 15", withLength(15), QVB_E_EXIF_TIFF_HEADER, QVB_E_EXIF_NO_APP1},
      {"empty file", {}, QVB_E_EXIF_NO_APP1, QVB_E_EXIF_NO_APP1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one scratch name, so each file has to be opened in every way before the next
    // case overwrites it.
    const std::string path = saved("open.jpg", c.file);
    const Opened b = byBuffer(c.file), p = byPath(path), h = byHandle(path);
    EXPECT_EQ(b.code, c.buffer);
    EXPECT_EQ(p.code, c.file_);
    EXPECT_EQ(h.code, c.file_);
    if (c.buffer == QVB_OK) EXPECT_EQ(b.make, "Opened");
    if (c.file_ == QVB_OK) {
      EXPECT_EQ(p.make, "Opened");
      EXPECT_EQ(h.make, "Opened");
    }
  }
  EXPECT_EQ(byPath(qvtest::scratchPath("no_such_file.jpg")).code, QVB_E_NOT_FOUND);
  ExifSession* s = nullptr;
  EXPECT_EQ(exif_newSessionWithFile(nullptr, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_newSessionWithFileHandle(nullptr, &s), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_newSessionWithBuffer(nullptr, &s), QVB_E_BAD_ARG);
}

// The loader's buffer for a segment longer than the file: what the file
// holds, never more.
TEST(ExifSession, LoaderTakesWhatTheFileHolds) {
  // The segment claims 0xFFF0 = 65,520 bytes, but the file ends 12 bytes after the marker begins.
  const Bytes file = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 'E', 'x', 'i', 'f', 0, 0, 'I', 'I'};
  const std::string path = saved("short.jpg", file);
  oslfile* f = nullptr;
  ASSERT_EQ(oslfile_open(path.c_str(), OSLFILE_READ | OSLFILE_BINARY, &f), QVB_OK);
  DTBuffer* b = nullptr;
  ASSERT_EQ(qv::exif::loadApp1(f, &b), QVB_OK);
  // The buffer starts at the marker, not at the start of the file. The loader itself accepts a cut
  // segment; the cut APP1 case above shows that it is refused when a session is opened.
  EXPECT_EQ(Bytes(b->data, b->data + b->size), Bytes(file.begin() + 2, file.end()));
  // The buffer belongs to the caller, who must release it.
  util_destroyBuffer(b);
  oslfile_close(f);
}

// ---- Blank, copy, byte orders -------------------------------------------

TEST(ExifSession, BlankSessionRendersItsDefaults) {
  QV_REQUIRE_PROGRAM("exiftool");
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  // Order 1 is low byte first, the II form.
  EXPECT_EQ(s.s->byteOrder, 1u);
  const auto v = tagValues(saved("blank.jpg", withApp1(jpeg, render(s.s))));
  // Ids are decimal here: 36864 is 0x9000. A missing tag makes at() throw, which also fails the
  // test.
  EXPECT_EQ(v.at("[ExifIFD] 36864"), "0210");
  EXPECT_EQ(v.at("[InteropIFD] 1"), "R98");
  EXPECT_EQ(v.at("[InteropIFD] 2"), "0100");
}

TEST(ExifSession, CopyAndByteOrders) {
  Bytes big;
  EXIF_REQUIRE_FIXTURE(big, "exif_Big.jpg");
  DTBuffer b{uint32_t(big.size()), big.data()};
  Session src, copy;
  ASSERT_EQ(exif_newSessionWithBuffer(&b, &src.s), QVB_OK);
  // The order comes from the file, and the copy below must carry it along with the tree.
  EXPECT_EQ(src.s->byteOrder, 2u);
  ASSERT_EQ(exif_copySession(&copy.s, src.s), QVB_OK);
  EXPECT_EQ(copy.s->byteOrder, 2u);
  const Bytes body = render(src.s);
  EXPECT_EQ(render(copy.s), body);
  Bytes ii, mm;
  // Switching to order 1 and back must give the first block again byte for byte, so changing the
  // order may not alter the stored values.
  ASSERT_EQ(exif_setEndian(copy.s, 1), QVB_OK);
  ii = render(copy.s);
  ASSERT_EQ(exif_setEndian(copy.s, 2), QVB_OK);
  mm = render(copy.s);
  EXPECT_EQ(mm, body);
  // The byte-order mark follows the six bytes of the Exif identifier.
  EXPECT_EQ(Bytes(ii.begin() + 6, ii.begin() + 8), text("II"));
  EXPECT_EQ(Bytes(mm.begin() + 6, mm.begin() + 8), text("MM"));
  const Read ri = readBytes(segment(ii)), rm = readBytes(segment(mm));
  ASSERT_EQ(ri.code, QVB_OK);
  ASSERT_EQ(rm.code, QVB_OK);
  // The two blocks differ in their bytes, but read back they hold the same values.
  EXPECT_EQ(ri.tree, rm.tree);
  for (uint32_t bad : {0u, 3u}) EXPECT_EQ(exif_setEndian(copy.s, bad), QVB_E_BAD_ARG);
  // A capacity one below the size is refused with nothing written.
  uint32_t need = 0;
  ASSERT_EQ(exif_getExifBlockSize(copy.s, &need), QVB_OK);
  // The vector has the full size while the buffer admits one byte less. The fill value then shows
  // any byte written despite the refusal.
  Bytes small(need, 0xCC);
  DTBuffer out{need - 1, small.data()};
  EXPECT_EQ(exif_renderSession(copy.s, &out), QVB_E_NOT_READY);
  EXPECT_EQ(small, Bytes(need, 0xCC));
}

// ---- Generic entries ----------------------------------------------------

TEST(ExifSession, GenericEntryCodes) {
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  const Bytes two = shorts({5});
  struct Case {
    const char* name;
    std::function<DRESULT()> call;
    DRESULT want;
  };
  // The fields are IFD, sub-directory, tag, count, type and values. This tag is not in a blank
  // session.
  ExifDataItem absent{0, 0, 0x1234, 0, 0, nullptr};
  // The calls share one session and are all meant to fail, so no row prepares anything for the
  // next. The lambdas hold references to locals and can run only inside this test.
  const std::vector<Case> cases = {
      {"get absent", [&] { return exif_getExifData(s.s, &absent); }, QVB_E_EXIF_NO_ENTRY},
      {"check absent", [&] { return exif_checkExifData(s.s, &absent); }, QVB_E_EXIF_NO_ENTRY},
      {"delete absent", [&] { return exif_deleteExifData(s.s, &absent); }, QVB_E_EXIF_NO_DELETE},
      {"delete empty directory", [&] { return exif_deleteExifsubIFD(s.s, 0, 3); }, QVB_E_EXIF_NO_DELETE},
      {"delete empty IFD", [&] { return exif_deleteExifIFD(s.s, 1); }, QVB_E_EXIF_NO_DELETE},
      {"delete sub-directory 4", [&] { return exif_deleteExifsubIFD(s.s, 0, 4); }, QVB_E_BAD_ARG},
      {"set sub-directory 4", [&] { ExifDataItem i{0, 4, 1, 1, 3, two.data()}; return exif_setExifData(s.s, &i); }, QVB_E_BAD_ARG},
      {"set type 0", [&] { ExifDataItem i{0, 0, 1, 1, 0, two.data()}; return exif_setExifData(s.s, &i); }, QVB_E_BAD_ARG},
      {"set type 13", [&] { ExifDataItem i{0, 0, 1, 1, 13, two.data()}; return exif_setExifData(s.s, &i); }, QVB_E_BAD_ARG},
      {"set IFD 2", [&] { ExifDataItem i{2, 0, 1, 1, 3, two.data()}; return exif_setExifData(s.s, &i); }, QVB_E_BAD_ARG},
      {"set IFD 255", [&] { ExifDataItem i{255, 0, 1, 1, 3, two.data()}; return exif_setExifData(s.s, &i); }, QVB_E_BAD_ARG},
      {"set null values", [&] { ExifDataItem i{0, 0, 1, 1, 3, nullptr}; return exif_setExifData(s.s, &i); }, QVB_E_BAD_ARG},
      {"null session", [&] { return exif_getExifData(nullptr, &absent); }, QVB_E_BAD_ARG},
      {"null item", [&] { return exif_setExifData(s.s, nullptr); }, QVB_E_BAD_ARG},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;

  // A GPS entry creates the GPS pointer; an Interoperability one keeps its
  // pointer; check finds the directory; count 0 reads with a null pointer.
  ExifDataItem gps{0, 3, 0x001B, 0, EXIF_TYPE_UNDEFINED, nullptr};
  ASSERT_EQ(exif_setExifData(s.s, &gps), QVB_OK);
  uint32_t p = 1;
  EXPECT_EQ(exif_getGPSIdPointer(s.s->tree, &p), QVB_OK);
  // Count and pointer start out wrong, so the 0 and the null checked below must come from the
  // call.
  ExifDataItem got{0, 3, 0x001B, 9, 0, two.data()};
  ASSERT_EQ(exif_getExifData(s.s, &got), QVB_OK);
  EXPECT_EQ(got.count, 0);
  EXPECT_EQ(got.values, nullptr);
  // The sub-directory given, 9, does not exist. The check looks for the tag itself and writes back
  // where it found it, here 2, with a count of 4 for R98 and its terminator.
  ExifDataItem find{0, 9, 0x0001, 0, 0, nullptr};
  ASSERT_EQ(exif_checkExifData(s.s, &find), QVB_OK);
  EXPECT_EQ(find.subIfd, 2u);
  EXPECT_EQ(find.count, 4);
  EXPECT_EQ(find.type, EXIF_TYPE_ASCII);
  // The item names sub-directory 0 although the entry is in 2; the delete still finds it, as the
  // check after it confirms.
  ExifDataItem del{0, 0, 0x0001, 0, 0, nullptr};
  EXPECT_EQ(exif_deleteExifData(s.s, &del), QVB_OK);
  EXPECT_EQ(exif_checkExifData(s.s, &find), QVB_E_EXIF_NO_ENTRY);
  // With IFD0 and its sub-directories gone and IFD1 empty from the start, there is nothing left to
  // render, which has a code of its own.
  EXPECT_EQ(exif_deleteExifIFD(s.s, 0), QVB_OK);
  uint32_t size = 0;
  EXPECT_EQ(exif_getExifBlockSize(s.s, &size), QVB_E_EXIF_NOTHING);
}

// ---- Thumbnails ---------------------------------------------------------

Bytes thumbnailOf(ExifSession* s, ExifThumbnailInfo* info = nullptr, DRESULT want = QVB_OK) {
  // Starts from a made-up address, so a failure must set it to null. On success the bytes are
  // copied and the buffer released, leaving the caller nothing to free.
  DTBuffer* out = reinterpret_cast<DTBuffer*>(uintptr_t(1));
  EXPECT_EQ(exif_getThumbnailFromSession(s, &out, info), want);
  if (want != QVB_OK) {
    EXPECT_EQ(out, nullptr);
    return {};
  }
  Bytes b(out->data, out->data + out->size);
  util_destroyBuffer(out);
  return b;
}

TEST(ExifSession, JpegThumbnailLosesItsHeadersAndReadsBack) {
  QV_REQUIRE_PROGRAM("exiftool");
  QV_REQUIRE_PROGRAM("djpeg");
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  for (const char* name : {"exif_thumb160.jpg", "exif_thumb160_app1.jpg"}) {
    SCOPED_TRACE(name);
    Bytes thumb;
    EXIF_REQUIRE_FIXTURE(thumb, name);
    Session s;
    ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
    DTBuffer t{uint32_t(thumb.size()), thumb.data()};
    ASSERT_EQ(exif_addThumbnailToSession(s.s, &t, nullptr), QVB_OK);
    const Bytes stored = thumbnailOf(s.s);
    ASSERT_GE(stored.size(), 4u);
    // The start marker is followed directly by a quantization table: the application segments that
    // stood between them are gone.
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xDB}));
    const std::string path = saved("thumb.jpg", withApp1(jpeg, render(s.s)));
    const std::string out = exiftool({"-b", "-ThumbnailImage", path});
    EXPECT_EQ(Bytes(out.begin(), out.end()), stored);
    // Decoding shows that taking out the headers left a complete image. The first 11 characters of
    // djpeg's output carry the format and the size, 160 by 120.
    const qvtest::ProgramResult d = qvtest::runProgram({"djpeg"}, stored);
    EXPECT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + 11), "P6\n160 120\n");
  }
}

TEST(ExifSession, UncompressedThumbnailAndReplacement) {
  QV_REQUIRE_PROGRAM("exiftool");
  Bytes jpeg, thumb;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  EXIF_REQUIRE_FIXTURE(thumb, "exif_thumb160.jpg");
  // 8 x 6 pixels of 3 bytes are 144 bytes. Steps of 7 modulo 256 do not repeat within that length,
  // so data shifted by even one byte compares unequal.
  Bytes pixels(8 * 6 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7);
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  DTBuffer jt{uint32_t(thumb.size()), thumb.data()};
  ASSERT_EQ(exif_addThumbnailToSession(s.s, &jt, nullptr), QVB_OK);
  // 24 bits per pixel over 3 samples is what exiftool later shows as 8 8 8.
  const ExifThumbnailInfo info{8, 6, 24, 2, 3};
  DTBuffer pt{uint32_t(pixels.size()), pixels.data()};
  // Replaces the JPEG stored just before, so its offset and length tags, 0x0201 and 0x0202, must
  // disappear.
  ASSERT_EQ(exif_addThumbnailToSession(s.s, &pt, &info), QVB_OK);
  ExifThumbnailInfo back{};
  EXPECT_EQ(thumbnailOf(s.s, &back), pixels);
  EXPECT_EQ(std::make_tuple(back.width, back.height, back.bitsPerPixel, back.photometric, back.samplesPerPixel),
            std::make_tuple(8u, 6u, 24u, 2u, 3u));
  Tree view(s.s->tree);
  for (ExifKey k : view.keys()) EXPECT_TRUE(EXIF_KEY_TAG(k) != 0x0201 && EXIF_KEY_TAG(k) != 0x0202) << std::hex << k;
  // The tree still belongs to the session. Clearing the pointer before view goes out of scope
  // keeps it from being released twice.
  view.t = nullptr;

  const Bytes file = withApp1(jpeg, render(s.s));
  const auto v = tagValues(saved("strips.jpg", file));
  EXPECT_EQ(v.at("[IFD1] 256"), "8");
  EXPECT_EQ(v.at("[IFD1] 257"), "6");
  EXPECT_EQ(v.at("[IFD1] 258"), "8 8 8");
  EXPECT_EQ(v.at("[IFD1] 259"), "1");
  EXPECT_EQ(v.at("[IFD1] 262"), "2");
  EXPECT_EQ(v.at("[IFD1] 277"), "3");
  // Rows per strip equals the height, so the image is a single strip, and its byte count below is
  // all 144 bytes.
  EXPECT_EQ(v.at("[IFD1] 278"), "6");
  EXPECT_EQ(v.at("[IFD1] 279"), std::to_string(pixels.size()));
  // exiftool gives the strip's position in the file.
  const size_t at = std::stoul(v.at("[IFD1] 273"));
  // Makes sure the strip lies within the file before the slice below is taken.
  ASSERT_LE(at + pixels.size(), file.size());
  EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + pixels.size()), pixels);

  // Back to a JPEG: no strip tag stays.
  ASSERT_EQ(exif_addThumbnailToSession(s.s, &jt, nullptr), QVB_OK);
  Tree again(s.s->tree);
  // Compression, 0x0103, is left out of the list because both kinds of thumbnail use it, with
  // different values.
  for (ExifKey k : again.keys())
    if (EXIF_KEY_IFD(k) == 1)
      for (uint32_t tag : {0x0100, 0x0101, 0x0102, 0x0106, 0x0111, 0x0115, 0x0116, 0x0117})
        EXPECT_NE(EXIF_KEY_TAG(k), tag);
  again.t = nullptr;
  // Filled with ones so that the zeros expected below must have been written.
  ExifThumbnailInfo none{1, 1, 1, 1, 1};
  // The APP0 header taken out is 18 bytes: 2 for the marker and 16 for the length it states.
  EXPECT_EQ(thumbnailOf(s.s, &none).size(), thumb.size() - 18);
  EXPECT_EQ(none.width + none.height + none.bitsPerPixel, 0u) << "a JPEG thumbnail has no description";
}

TEST(ExifSession, ThumbnailEdgesAndHostileTags) {
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  thumbnailOf(s.s, nullptr, QVB_E_EXIF_NO_THUMB);
  // One byte above the largest size accepted. The same array then serves for the refused size 0
  // and for 65,533, which passes.
  Bytes big(65534, 0xFF);
  DTBuffer t{65534, big.data()};
  EXPECT_EQ(exif_addThumbnailToSession(s.s, &t, nullptr), QVB_E_BAD_ARG);
  t.size = 0;
  EXPECT_EQ(exif_addThumbnailToSession(s.s, &t, nullptr), QVB_E_BAD_ARG);
  t.size = 65533;
  EXPECT_EQ(exif_addThumbnailToSession(s.s, &t, nullptr), QVB_OK);

  // Headers whose lengths do not fit end the removal: the rest is stored
  // as it stands.
  const Bytes past = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 1, 2, 0xFF, 0xDB};
  // In the first input the header claims 16 bytes where only 6 remain, so nothing is removed. Here
  // the APP0 is whole, 2 + 6 bytes, and goes; the next header claims length 1, less than its own
  // length field, so removal stops there.
  const Bytes tiny = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 1, 2, 3, 4, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xDB};
  for (const Bytes& in : {past, tiny}) {
    DTBuffer b{uint32_t(in.size()), const_cast<uint8_t*>(in.data())};
    ASSERT_EQ(exif_addThumbnailToSession(s.s, &b, nullptr), QVB_OK);
    const Bytes want = in == past ? in : Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xDB};
    EXPECT_EQ(thumbnailOf(s.s), want);
  }

  // An uncompressed thumbnail whose description cannot be read: 1038 with
  // info, the data without.
  struct Bad {
    const char* name;
    ExifKey key;
    uint16_t type;
    Bytes values;
  };
  // Each row spoils one tag of an otherwise good description, by its count or by its type.
  const std::vector<Bad> bads = {
      {"BitsPerSample count 2", EXIF_KEY(1, 0, 0x0102), EXIF_TYPE_SHORT, shorts({8, 8})},
      {"Photometric as RATIONAL", EXIF_KEY(1, 0, 0x0106), EXIF_TYPE_RATIONAL, longs({2, 1})},
      {"ImageWidth as ASCII", EXIF_KEY(1, 0, 0x0100), EXIF_TYPE_ASCII, asciiz("8")},
  };
  for (const Bad& b : bads) {
    Tree tr;
    // 12 bytes make 2 x 2 pixels of 3 samples. The call after it overwrites one tag, with the
    // count worked out from the bytes: 4 / 2 = 2 for the first row.
    ASSERT_EQ(exif_setUncompressedThumbnail(big.data(), 12, 2, 2, 8, 2, 3, tr.t), QVB_OK);
    ASSERT_EQ(exif_setApp1EXIFData(EXIF_KEY_IFD(b.key), 0, EXIF_KEY_TAG(b.key), uint32_t(b.values.size()) / EXIF_typeSize(b.type),
                                   b.type, b.values.data(), tr.t),
              QVB_OK);
    // Only borrows the tree, which tr still owns, so this session must not be passed to
    // exif_destroySession.
    ExifSession view{tr.t, 1};
    ExifThumbnailInfo info{};
    thumbnailOf(&view, &info, QVB_E_EXIF_NO_THUMB);
    EXPECT_EQ(thumbnailOf(&view).size(), 12u) << b.name;
  }
}

// ---- Imaging session ------------------------------------------------------

std::vector<Bytes> gHanded;
// The hand-over is a plain function without a context argument, so what it receives is kept in
// globals that the test must reset first.
int gCleared = 0;
// A null body means that the Exif data is to be cleared. Otherwise the bytes are copied, so the
// test does not depend on the buffer after the call.
DRESULT keep(DTSession*, const DTBuffer* body) {
  if (!body)
    ++gCleared;
  else
    gHanded.emplace_back(body->data, body->data + body->size);
  return QVB_OK;
}

TEST(ExifSession, HandOverToAnImagingSession) {
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  // A made-up address is enough, because keep ignores the session it is given.
  auto* imaging = reinterpret_cast<DTSession*>(uintptr_t(0x1000));
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  ASSERT_EQ(exif_setTagMake(s.s, "Handed"), QVB_OK);
  qv::exif::setExifDataHandOver(nullptr);
  EXPECT_EQ(exif_addExifHeaderFromSession(imaging, s.s), QVB_E_NOT_IMPLEMENTED) << "no sessions layer yet";
  qv::exif::setExifDataHandOver(keep);
  gHanded.clear();
  gCleared = 0;
  ASSERT_EQ(exif_addExifHeaderFromSession(imaging, s.s), QVB_OK);
  ASSERT_EQ(gHanded.size(), 1u);
  EXPECT_EQ(gHanded[0], render(s.s));
  // Null is no error here: it is passed on as the request to clear, which keep counts.
  EXPECT_EQ(exif_addExifHeaderFromBuffer(imaging, nullptr), QVB_OK);
  EXPECT_EQ(gCleared, 1);
  Bytes body = gHanded[0];
  DTBuffer b{uint32_t(body.size()), body.data()};
  EXPECT_EQ(exif_addExifHeaderFromBuffer(imaging, &b), QVB_OK);
  EXPECT_EQ(gHanded.size(), 2u);
  // Five bytes cannot hold the six-byte identifier.
  b.size = 5;
  EXPECT_EQ(exif_addExifHeaderFromBuffer(imaging, &b), QVB_E_BAD_ARG);
  // The zeros complete the identifier after its four letters. At 65,534 bytes the body is one too
  // long: a segment's 16-bit length allows 65,535 with its own two bytes included.
  Bytes big = cat(text("Exif"), Bytes(65530, 0));
  DTBuffer bb{65534, big.data()};
  EXPECT_EQ(exif_addExifHeaderFromBuffer(imaging, &bb), QVB_E_BAD_ARG);
  bb.size = 65533;
  EXPECT_EQ(exif_addExifHeaderFromBuffer(imaging, &bb), QVB_OK);
  // Breaks the first zero of the identifier at a size that has just been accepted, so only the
  // content can be at fault.
  big[4] = 1;
  EXPECT_EQ(exif_addExifHeaderFromBuffer(imaging, &bb), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_addExifHeaderFromSession(nullptr, s.s), QVB_E_BAD_ARG);
  // The setting is global, so it is put back for later tests.
  qv::exif::setExifDataHandOver(nullptr);
  // Checked this late so that everything above also runs on a machine without exiftool.
  if (!qvtest::programAvailable("exiftool")) QV_MISSING_ORACLE("program exiftool not found");
  const auto v = tagValues(saved("handed.jpg", withApp1(jpeg, gHanded[0])));
  EXPECT_EQ(v.at("[IFD0] 271"), "Handed");
}

// ---- Allocation sweeps ----------------------------------------------------

TEST(ExifSession, AllocationSweepsLeakNothing) {
  Bytes little, thumb;
  EXIF_REQUIRE_FIXTURE(little, "exif_Little.jpg");
  EXIF_REQUIRE_FIXTURE(thumb, "exif_thumb160.jpg");
  const std::string path = qvtest::fixturePath("exif_Little.jpg");
  DTBuffer b{uint32_t(little.size()), little.data()};
  qvtest::allocFailSweep([&] {
    ExifSession* s = nullptr;
    const DRESULT r = exif_newSessionWithBuffer(&b, &s);
    // Also runs after a failed opening, with s still null or set to null, so destroying null must
    // be harmless.
    exif_destroySession(s);
    return r;
  });
  qvtest::allocFailSweep([&] {
    ExifSession* s = nullptr;
    const DRESULT r = exif_newSessionWithFile(path.c_str(), &s);
    exif_destroySession(s);
    // The fixture was loaded above, so not found does not mean a missing file here; it is passed
    // to the sweep as the memory failure it stands for.
    return r == QVB_E_NOT_FOUND ? QVB_E_NO_MEMORY : r;  // the file layer's own allocations
  });
  qvtest::allocFailSweep([&] {
    ExifSession* s = nullptr;
    const DRESULT r = exif_newSessionWithBlank(&s);
    exif_destroySession(s);
    return r;
  });
  // Opened outside the sweeps, so its own allocations are not among those made to fail.
  Session src;
  ASSERT_EQ(exif_newSessionWithBuffer(&b, &src.s), QVB_OK);
  qvtest::allocFailSweep([&] {
    ExifSession* s = nullptr;
    DRESULT r = exif_copySession(&s, src.s);
    if (r == QVB_OK) {
      Bytes out(65536);
      DTBuffer o{65536, out.data()};
      r = exif_renderSession(s, &o);
    }
    exif_destroySession(s);
    return r;
  });
  const Bytes pixels(48, 3);
  const ExifThumbnailInfo info{4, 4, 24, 2, 3};
  // The null entry runs the JPEG path, the other the uncompressed one with 4 x 4 x 3 = 48 bytes.
  for (const ExifThumbnailInfo* i : {static_cast<const ExifThumbnailInfo*>(nullptr), &info}) {
    qvtest::allocFailSweep([&] {
      ExifSession* s = nullptr;
      DRESULT r = exif_copySession(&s, src.s);
      DTBuffer t = i ? DTBuffer{48, const_cast<uint8_t*>(pixels.data())} : DTBuffer{uint32_t(thumb.size()), thumb.data()};
      // Each step runs only if the one before succeeded, so r keeps the first failure for the
      // sweep, and the clean-up below meets null for whatever was never made.
      if (r == QVB_OK) r = exif_addThumbnailToSession(s, &t, i);
      DTBuffer* out = nullptr;
      if (r == QVB_OK) r = exif_getThumbnailFromSession(s, &out, nullptr);
      util_destroyBuffer(out);
      exif_destroySession(s);
      return r;
    });
  }
}

}  // namespace
