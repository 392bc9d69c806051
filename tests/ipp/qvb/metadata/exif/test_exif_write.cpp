// Exif APP1 writing: trees read from exiftool files and written in either
// byte order, spliced back into their JPEG, read by exiftool with the same
// tags, values and thumbnail and no new warning; the edge trees laid out as
// drawn; sizes that agree with what is written; the capacity, thumbnail
// length and sub-directory pointer faults; allocation failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "exif_test_util.h"
#include "support/alloc_sweep.h"

namespace {

using namespace exiftest;

// Order 1 is little-endian (II), any other value big-endian. The shift binds tighter than the OR:
// bytes 34 12 read with order 1 give 0x34 | 0x12 << 8 = 0x1234.
uint32_t rd16(const Bytes& b, size_t at, uint32_t order) {
  return order == 1 ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
}
uint32_t rd32(const Bytes& b, size_t at, uint32_t order) {
  // rd16 returns an unsigned 32-bit value, so moving a half up by 16 cannot run into a sign bit.
  return order == 1 ? rd16(b, at, 1) | rd16(b, at + 2, 1) << 16 : rd16(b, at, 2) << 16 | rd16(b, at + 2, 2);
}

// Spelled with the brackets that exiftool prints under -G1, because exifLines cuts the group out
// up to and including the closing bracket.
const std::set<std::string> kExifGroups = {"[IFD0]", "[ExifIFD]", "[InteropIFD]", "[GPS]", "[IFD1]"};

// exiftool's lines of the Exif groups, offsets aside.
std::vector<std::string> exifLines(const std::string& path) {
  std::vector<std::string> lines;
  // -a keeps duplicate tags, -u lists unknown ones, -D adds the tag numbers and -n prints raw
  // values, so that a lost or altered entry changes some line.
  std::stringstream ss(exiftool({"-a", "-G1", "-s", "-n", "-D", "-u", path}));
  std::string l;
  while (std::getline(ss, l)) {
    // On a line without a bracket find gives npos, and npos + 1 wraps to 0. The group is then
    // empty, is not in the set, and the line is dropped.
    const std::string group = l.substr(0, l.find(']') + 1);
    if (kExifGroups.count(group) && l.find("ThumbnailOffset") == std::string::npos) lines.push_back(l);
  }
  return lines;
}

// A set, because callers only ask whether a warning was there before; neither order nor repetition
// matters.
std::set<std::string> warnings(const std::string& path) {
  std::set<std::string> w;
  std::stringstream ss(exiftool({"-validate", "-warning", "-a", "-s", path}));
  std::string l;
  while (std::getline(ss, l))
    if (l.rfind("Warning", 0) == 0) w.insert(l);
  return w;
}

// A tree dump without the tags whose values are offsets the writer
// recomputes (sub-directory pointers, thumbnail and strip offsets; the
// thumbnail length is written as LONG whatever it was).
Dump withoutOffsets(Dump d) {
  // erase returns the iterator after the removed element, so the loop advances by itself only when
  // the element is kept.
  for (auto it = d.begin(); it != d.end();) {
    const uint32_t tag = EXIF_KEY_TAG(it->first);
    // The thumbnail and strip tags are dropped in IFD1 alone. The same tags in IFD0 describe the
    // main image and stay in the comparison.
    const bool ifd1 = EXIF_KEY_PREFIX(it->first) == EXIF_KEY(1, 0, 0);
    if (tag == 0x8769 || tag == 0x8825 || tag == 0xA005 ||
        (ifd1 && (tag == 0x0201 || tag == 0x0202 || tag == 0x0111)))
      it = d.erase(it);
    else
      ++it;
  }
  return d;
}

// The caller owns the tree put into out. The tree does not depend on the returned bytes: the round
// trip below discards them and goes on using it.
Bytes readTreeOf(const std::string& name, ExifTree** out) {
  Bytes jpeg = qvtest::readFile(qvtest::fixturePath(name));
  DTBuffer buf{uint32_t(jpeg.size()), jpeg.data()};
  EXPECT_EQ(exif_readApp1(&buf, out), QVB_OK);
  return jpeg;
}

TEST(ExifWrite, RoundTripThroughExiftoolInBothByteOrders) {
  QV_REQUIRE_PROGRAM("exiftool");
  for (const char* name : {"exif_Little.jpg", "exif_Big.jpg", "exif_ifd0.jpg"}) {
    Bytes jpeg;
    EXIF_REQUIRE_FIXTURE(jpeg, name);
    const std::string original = qvtest::fixturePath(name);
    const std::vector<std::string> lines = exifLines(original);
    // The fixture may have warnings of its own; only those that the rewritten file adds count as
    // failures.
    const std::set<std::string> known = warnings(original);
    const std::string thumb = exiftool({"-b", "-ThumbnailImage", original});
    const Read source = readBytes(jpeg);
    ASSERT_EQ(source.code, QVB_OK);
    for (uint32_t order : {1u, 2u}) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(order == 1 ? "written as II" : "written as MM");
      ExifTree* raw = nullptr;
      // Read afresh for each byte order, because writing changes the tree: it adds and drops
      // pointers and rewrites offsets. The Tree object then takes over the raw pointer.
      readTreeOf(name, &raw);
      Tree t(raw);
      Bytes body;
      ASSERT_EQ(writeBody(t.t, order, body), QVB_OK);
      // The body opens with the six bytes of the Exif identifier, so index 6 is the first letter
      // of the TIFF byte-order mark.
      EXPECT_EQ(body[6], order == 1 ? 'I' : 'M');
      const std::string path = saved("exif_roundtrip.jpg", spliceApp1(jpeg, body));
      EXPECT_EQ(exifLines(path), lines);
      EXPECT_EQ(exiftool({"-b", "-ThumbnailImage", path}), thumb);
      for (const std::string& w : warnings(path)) EXPECT_TRUE(known.count(w)) << "new: " << w;
      const Read back = readBytes(segment(body));
      ASSERT_EQ(back.code, QVB_OK);
      EXPECT_EQ(back.order, order);
      // Both dumps come from our reader, so this catches changes in type or count that exiftool's
      // printed values might hide.
      EXPECT_EQ(withoutOffsets(back.tree), withoutOffsets(source.tree));
    }
  }
}

const Bytes kThumb = {0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 1, 2, 3, 0xFF, 0xD9};  // 11 bytes: odd

TEST(ExifWrite, OnlyIfd1AndAThumbnailGiveAnEmptyIfd0) {
  Tree t;
  t.add(EXIF_KEY(1, 0, 0x0103), EXIF_TYPE_SHORT, shorts({6}));
  // This offset and the length after it go in as 0; the writer has to fill in both.
  t.add(EXIF_KEY(1, 0, 0x0201), EXIF_TYPE_LONG, longs({0}));
  t.add(EXIF_KEY(1, 0, 0x0202), EXIF_TYPE_LONG, longs({0}));
  t.add(EXIF_THUMBNAIL_KEY, EXIF_TYPE_BYTE, kThumb);
  for (uint32_t order : {1u, 2u}) {
    Bytes body;
    ASSERT_EQ(writeBody(t.t, order, body), QVB_OK);
    const size_t T = 6;  // the TIFF header's place in the body
    EXPECT_EQ(rd32(body, T + 4, order), 8u);
    EXPECT_EQ(rd16(body, T + 8, order), 0u);    // empty IFD0 ...
    EXPECT_EQ(rd32(body, T + 10, order), 14u);  // ... whose next IFD is at 14
    EXPECT_EQ(rd16(body, T + 14, order), 3u);
    // The entries of IFD1 start at T + 16, after its two-byte count. 0x0201 is the second, 12
    // bytes on, and its value field lies 8 bytes into the entry.
    const uint32_t at = rd32(body, T + 16 + 12 + 8, order);
    EXPECT_EQ(at, 14u + 2 + 36 + 4);                       // right after IFD1
    EXPECT_EQ(rd32(body, T + 16 + 24 + 8, order), 11u);  // from the thumbnail itself
    EXPECT_EQ(Bytes(body.begin() + T + at, body.begin() + T + at + 11), kThumb);
    EXPECT_EQ(body.size(), T + at + 12);  // padded: 0x0202 follows
    const Read back = readBytes(segment(body));
    ASSERT_EQ(back.code, QVB_OK);
    // The reader builds a block of its own: count 11, type 1 (BYTE), both low byte first, then the
    // data without the padding byte.
    EXPECT_EQ(back.tree.at(EXIF_THUMBNAIL_KEY), cat({11, 0, 1, 0}, kThumb));
  }
}

TEST(ExifWrite, Ifd0OnlyPaddingAndInlineValues) {
  Tree t;
  t.add(EXIF_KEY(0, 0, 0x0112), EXIF_TYPE_SHORT, shorts({6}));
  t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, asciiz("Quor"));    // 5 bytes, padded
  t.add(EXIF_KEY(0, 0, 0x0131), EXIF_TYPE_ASCII, asciiz("soft"));    // 5 bytes, the last value
  uint32_t need = 0;
  ASSERT_EQ(exif_getApp1Size(t.t, &need), QVB_OK);
  // 14 is the 6-byte identifier plus the 8-byte TIFF header, 3 * 12 the entries, and the first 6
  // the entry count and next-IFD offset. The other two are the 5-byte strings, each rounded up to
  // even, which makes 68.
  EXPECT_EQ(need, 14u + 3 * 12 + 6 + 6 + 6);
  Bytes body;
  ASSERT_EQ(writeBody(t.t, 2, body), QVB_OK);
  EXPECT_EQ(body.size(), need - 1u);  // the odd last value is not padded
  const size_t d = 6 + 8;
  EXPECT_EQ(rd16(body, d, 2), 3u);
  // Entries in tag order; SHORT x1 is the value then two zero bytes.
  EXPECT_EQ(rd16(body, d + 2, 2), 0x010Fu);
  // Added first but written second: entries are 12 bytes apart and sorted by tag, whatever the
  // order of insertion.
  EXPECT_EQ(rd16(body, d + 14, 2), 0x0112u);
  EXPECT_EQ(Bytes(body.begin() + d + 14 + 8, body.begin() + d + 14 + 12), (Bytes{0, 6, 0, 0}));
  EXPECT_EQ(rd16(body, d + 26, 2), 0x0131u);
  EXPECT_EQ(rd32(body, d + 2 + 36, 2), 0u);  // no IFD1: next offset 0
  const uint32_t quor = rd32(body, d + 2 + 8, 2), soft = rd32(body, d + 26 + 8, 2);
  // Offsets count from the TIFF header. The directory starts at 8 and takes 2 + 36 + 4 = 42 bytes,
  // so the first value lies at 50 and the second at 56.
  EXPECT_EQ(quor, 8u + 42);
  EXPECT_EQ(soft, quor + 6);  // after the padding byte
  // The five bytes of the string fill offsets 50 to 54, and this is the padding byte at 55.
  EXPECT_EQ(body[6 + quor + 5], 0);
}

TEST(ExifWrite, PointersFollowTheDirectoriesThatHaveEntries) {
  Tree t;
  // GPS only: IFD0 gets the pointer. A stale Exif pointer to an empty Exif
  // directory goes. IFD1 with its own Exif directory but no pointer, after
  // an IFD0 that needs one: offsets come from the running layout.
  t.add(EXIF_KEY(0, 3, 0x0001), EXIF_TYPE_ASCII, asciiz("N"));
  t.add(EXIF_KEY(0, 3, 0x0002), EXIF_TYPE_RATIONAL, longs({52, 1, 30, 1, 0, 1}));
  // 1234 points nowhere. The entry is there to show that a pointer is dropped when its directory
  // has no entries, not merely given a new offset.
  t.add(EXIF_KEY(0, 0, 0x8769), EXIF_TYPE_LONG, longs({1234}));
  t.add(EXIF_KEY(1, 1, 0x9000), EXIF_TYPE_UNDEFINED, text("0230"));
  t.add(EXIF_KEY(1, 0, 0x0112), EXIF_TYPE_SHORT, shorts({1}));
  Bytes body;
  ASSERT_EQ(writeBody(t.t, 1, body), QVB_OK);
  uint8_t* b = nullptr;
  // These look-ups go to the tree that was written, not to one read back: the writer puts the
  // pointers right in its caller's tree.
  EXPECT_EQ(map_find(t.t, EXIF_KEY(0, 0, 0x8769), &b), 0);
  EXPECT_EQ(map_find(t.t, EXIF_KEY(0, 0, 0x8825), &b), 1);
  EXPECT_EQ(map_find(t.t, EXIF_KEY(1, 0, 0x8769), &b), 1);
  const Read back = readBytes(segment(body));
  ASSERT_EQ(back.code, QVB_OK);
  // The tree is dumped after the write, so both sides have the same entries. Pointer tags are left
  // out, as their values in the tree need not match the written offsets.
  EXPECT_EQ(withoutOffsets(back.tree), withoutOffsets(dump(t.t)));
  EXPECT_EQ(back.tree.count(EXIF_KEY(1, 1, 0x9000)), 1u);
  if (!qvtest::programAvailable("exiftool")) QV_MISSING_ORACLE("program exiftool not found");
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  const std::string path = saved("exif_pointers.jpg", withApp1(jpeg, body));
  const std::string gps = exiftool({"-n", "-s3", "-GPS:GPSLatitude", "-GPS:GPSLatitudeRef", path});
  // 52 degrees and 30 minutes are 52 + 30/60 = 52.5. Had the GPS pointer been wrong, exiftool
  // would not find these values.
  EXPECT_EQ(gps, "52.5\nN\n");
}

TEST(ExifWrite, PointerInASubDirectoryThatEmpties) {
  // The Exif directory holds nothing but a GPS pointer, and GPS is empty:
  // dropping that pointer empties the Exif directory, whose own pointer
  // must go as well, before measuring as before writing.
  Tree t;
  t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, asciiz("Quorvex"));
  t.add(EXIF_KEY(0, 0, 0x8769), EXIF_TYPE_LONG, longs({0}));
  t.add(EXIF_KEY(0, 1, 0x8825), EXIF_TYPE_LONG, longs({0}));
  Bytes body;
  ASSERT_EQ(writeBody(t.t, 1, body), QVB_OK);  // checks written against measured
  EXPECT_EQ(t.keys(), (std::vector<ExifKey>{EXIF_KEY(0, 0, 0x010F)}));
  // Identifier 6, TIFF header 8, one directory with a single entry 2 + 12 + 4 = 18, and the 8
  // bytes of the string with its terminator: 40.
  EXPECT_EQ(body.size(), 6u + 8 + 18 + 8);
}

TEST(ExifWrite, ThreeStripThumbnailLandsWhereItsOffsetsSay) {
  // The strips are 7, 9 and 1 bytes long, as the byte counts below say. Unequal lengths make a
  // swapped or shifted offset show up in the joined text.
  const Bytes strips = text("strip-1STRIP-TWO3");
  for (uint32_t order : {1u, 2u}) {
    Tree t;
    t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, asciiz("Quorvex"));
    t.add(EXIF_KEY(1, 0, 0x0103), EXIF_TYPE_SHORT, shorts({1}));
    // Three LONGs take 12 bytes, too many for the 4-byte value field, so the writer must patch the
    // offsets in the value area. The zeros are placeholders.
    t.add(EXIF_KEY(1, 0, 0x0111), EXIF_TYPE_LONG, longs({0, 0, 0}));
    t.add(EXIF_KEY(1, 0, 0x0116), EXIF_TYPE_SHORT, shorts({1, 2, 3}));  // out of line between the two
    t.add(EXIF_KEY(1, 0, 0x0117), EXIF_TYPE_SHORT, shorts({7, 9, 1}));
    t.add(EXIF_THUMBNAIL_KEY, EXIF_TYPE_BYTE, strips);
    Bytes body;
    ASSERT_EQ(writeBody(t.t, order, body), QVB_OK);
    const Read back = readBytes(segment(body));
    ASSERT_EQ(back.code, QVB_OK);
    EXPECT_EQ(back.tree.at(EXIF_THUMBNAIL_KEY), cat({17, 0, 1, 0}, strips));
    // The offsets as an independent reader sees them.
    if (!qvtest::programAvailable("exiftool")) continue;
    // Without the identifier the file is a plain TIFF stream. Its offsets count from byte 6 of the
    // body, hence the + 6 when the strips are cut out below.
    const std::string path = saved("exif_strips.exif", Bytes(body.begin() + 6, body.end()));
    std::stringstream ss(exiftool({"-n", "-s3", "-IFD1:StripOffsets", "-IFD1:StripByteCounts", path}));
    uint32_t off[3], cnt[3];
    // exiftool prints the values in the order of the request: three offsets, then three counts. A
    // missing number puts the stream in a failed state, which the assertion after the loops
    // catches.
    for (uint32_t& o : off) ss >> o;
    for (uint32_t& c : cnt) ss >> c;
    ASSERT_TRUE(ss) << "exiftool gave no strips";
    std::string joined;
    for (int i = 0; i < 3; ++i) joined.append(body.begin() + 6 + off[i], body.begin() + 6 + off[i] + cnt[i]);
    EXPECT_EQ(joined, "strip-1STRIP-TWO3");
  }
}

TEST(ExifWrite, CapacityIsCheckedBeforeWriting) {
  Tree t;
  t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, asciiz("Quorvex"));
  t.add(EXIF_KEY(0, 1, 0x829A), EXIF_TYPE_RATIONAL, longs({1, 250}));
  uint32_t need = 0;
  // The query also adds the missing Exif pointer to the tree, so need already covers it: 14 + 3 *
  // 12 + 2 * 6 + 16 = 78 bytes.
  ASSERT_EQ(exif_getApp1Size(t.t, &need), QVB_OK);
  for (uint32_t capacity : {need - 1, need}) {
    // Sixteen bytes beyond need, filled with 0xCC, reveal a write past the stated capacity.
    Bytes buf(need + 16, 0xCC);
    // size carries the capacity in and the number of bytes written out; it comes back as 0 when
    // the buffer is too small.
    uint32_t size = capacity;
    const DRESULT r = exif_writeApp1(buf.data(), t.t, 1, &size);
    EXPECT_EQ(r, capacity < need ? QVB_E_NOT_READY : QVB_OK);
    EXPECT_EQ(size, capacity < need ? 0u : need);
    // After a refusal the check starts at byte 0, so that not even a partial header may have been
    // written. After success only the bytes from the capacity on must be untouched.
    for (size_t i = capacity < need ? 0 : capacity; i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xCC) << "byte " << i << " touched";
  }
  uint32_t size = need;
  Bytes buf(need);
  EXPECT_EQ(exif_writeApp1(buf.data(), t.t, 3, &size), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_writeApp1(nullptr, t.t, 1, &size), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_writeApp1(buf.data(), nullptr, 1, &size), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_writeApp1(buf.data(), t.t, 1, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_getApp1Size(nullptr, &size), QVB_E_BAD_ARG);

  uint32_t s = 0;
  ExifDirCounts counts{};
  ASSERT_EQ(EXIF_getApp1Info(t.t, &s, &counts), QVB_OK);
  // This size also includes the marker and the length field of the segment, two bytes each, which
  // the body leaves out.
  EXPECT_EQ(s, need + 4);
  EXPECT_EQ(counts.dirs[0], 2);  // Make and the Exif pointer added by the size query
  EXPECT_EQ(counts.dirs[1], 1);
  // Eight bytes for the string with its terminator and eight for the one RATIONAL.
  EXPECT_EQ(counts.valueBytes, 16u);
}

TEST(ExifWrite, TreesWithNothingToWriteOrTooMuch) {
  Tree empty;
  uint32_t size = 64;
  Bytes buf(64);
  EXPECT_EQ(exif_writeApp1(buf.data(), empty.t, 1, &size), QVB_E_EXIF_NOTHING);
  empty.add(EXIF_THUMBNAIL_KEY, EXIF_TYPE_BYTE, kThumb);  // a thumbnail alone is no entry
  EXPECT_EQ(exif_getApp1Size(empty.t, &size), QVB_E_EXIF_NOTHING);

  Tree big;
  big.add(EXIF_KEY(0, 0, 0x010E), EXIF_TYPE_UNDEFINED, Bytes(65000, 'x'));
  ASSERT_EQ(exif_getApp1Size(big.t, &size), QVB_OK);
  buf.assign(size, 0);
  EXPECT_EQ(exif_writeApp1(buf.data(), big.t, 1, &size), QVB_OK);  // 65,020 bytes fit
  big.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_UNDEFINED, Bytes(600, 'y'));
  // With the second entry the total passes 65,535, the most a 16-bit segment length can state. The
  // size query still succeeds and only the writer refuses, so a good answer here does not promise
  // a tree that can be written.
  ASSERT_EQ(exif_getApp1Size(big.t, &size), QVB_OK);
  buf.assign(size, 0);
  EXPECT_EQ(exif_writeApp1(buf.data(), big.t, 1, &size), QVB_E_EXIF_NOTHING);
}

TEST(ExifWrite, StripAndThumbnailTagsThatCannotBeLaidOut) {
  // The thumbnail is 11 bytes in each case. Compression 1 selects the strip tags and 6 the JPEG
  // offset tag. Counts 5 and 6 do add up to 11, but two counts face a single offset; the lone
  // count of 10 falls one byte short.
  const struct {
    const char* what;
    uint16_t compression;
    bool offsets, counts, offset0201;
    Bytes countValues;
    DRESULT want;
  } cases[] = {
      {"strips without StripOffsets", 1, false, true, false, shorts({11}), QVB_E_EXIF_NO_ENTRY},
      {"strips without StripByteCounts", 1, true, false, false, shorts({11}), QVB_E_EXIF_NO_ENTRY},
      {"strip counts that differ", 1, true, true, false, shorts({5, 6}), QVB_E_EXIF_STRIPS},
      {"strips that do not sum to the thumbnail", 1, true, true, false, shorts({10}), QVB_E_EXIF_STRIPS},
      {"a JPEG thumbnail without its offset tag", 6, false, false, false, {}, QVB_E_EXIF_NO_ENTRY},
      {"a JPEG thumbnail", 6, false, false, true, {}, QVB_OK},
      {"one strip", 1, true, true, false, shorts({11}), QVB_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qvtest::LeakCheck leaks;
    Tree t;
    t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, asciiz("Quorvex"));
    t.add(EXIF_KEY(1, 0, 0x0103), EXIF_TYPE_SHORT, shorts({c.compression}));
    // One offset at most, so that the number of counts alone decides whether the two tags agree.
    if (c.offsets) t.add(EXIF_KEY(1, 0, 0x0111), EXIF_TYPE_LONG, longs({0}));
    if (c.counts) t.add(EXIF_KEY(1, 0, 0x0117), EXIF_TYPE_SHORT, c.countValues);
    if (c.offset0201) t.add(EXIF_KEY(1, 0, 0x0201), EXIF_TYPE_LONG, longs({0}));
    t.add(EXIF_THUMBNAIL_KEY, EXIF_TYPE_BYTE, kThumb);
    Bytes body;
    EXPECT_EQ(writeBody(t.t, 2, body), c.want);
  }
}

TEST(ExifWrite, StaleThumbnailLengthIsRewritten) {
  QV_REQUIRE_PROGRAM("exiftool");
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "exif_Little.jpg");
  const std::string thumb = exiftool({"-b", "-ThumbnailImage", qvtest::fixturePath("exif_Little.jpg")});
  ASSERT_FALSE(thumb.empty());
  ExifTree* raw = nullptr;
  readTreeOf("exif_Little.jpg", &raw);
  Tree t(raw);
  uint8_t* len = nullptr;
  // The look-up hands out the tree's own block, so changing bytes through len changes what the
  // writer sees.
  ASSERT_EQ(map_find(t.t, EXIF_KEY(1, 0, 0x0202), &len), 1);
  // Values in a block are kept low byte first whatever order is written later: 60 EA reads as
  // 0xEA60 = 60,000.
  len[4] = 0x60;  // 0x0202 now claims about 60,000 bytes
  len[5] = 0xEA;
  Bytes body;
  ASSERT_EQ(writeBody(t.t, 2, body), QVB_OK);
  const std::string path = saved("exif_stale.jpg", spliceApp1(jpeg, body));
  EXPECT_EQ(exiftool({"-b", "-ThumbnailImage", path}), thumb);
  EXPECT_EQ(exiftool({"-n", "-s3", "-ThumbnailLength", path}), std::to_string(thumb.size()) + "\n");

  // The thumbnail data deleted, its tags left: the length becomes 0 and
  // nothing is placed for it.
  map_find_and_delete_data(t.t, EXIF_THUMBNAIL_KEY);
  map_delete(t.t, EXIF_THUMBNAIL_KEY);
  ASSERT_EQ(writeBody(t.t, 1, body), QVB_OK);
  const Read back = readBytes(segment(body));
  ASSERT_EQ(back.code, QVB_OK);
  EXPECT_EQ(back.tree.count(EXIF_THUMBNAIL_KEY), 0u);
  // Count 1, type 4 (LONG), value 0: the tag survives with a cleared value instead of being
  // removed.
  EXPECT_EQ(back.tree.at(EXIF_KEY(1, 0, 0x0202)), (Bytes{1, 0, 4, 0, 0, 0, 0, 0}));
}

TEST(ExifWrite, ThreeHundredEntriesInOneDirectory) {
  Tree t;
  t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, asciiz("Quorvex"));
  for (uint32_t i = 0; i < 300; ++i)
    t.add(EXIF_KEY(0, 1, 0xC000 + i), EXIF_TYPE_ASCII,
          {'v', uint8_t('1'), uint8_t('0' + i / 100), uint8_t('0' + i / 10 % 10), uint8_t('0' + i % 10), 0});
  uint32_t need = 0;
  ASSERT_EQ(exif_getApp1Size(t.t, &need), QVB_OK);
  // 302 entries are the 300, the string in IFD0 and the Exif pointer that the query adds. Two
  // directories cost 6 bytes each beyond their entries. Each value is 6 bytes, v1 with three
  // digits and a terminator (v1057 for i = 57), so none fits inline.
  EXPECT_EQ(need, 14u + 12 * 302 + 6 * 2 + 8 + 300 * 6);
  Bytes body;
  ASSERT_EQ(writeBody(t.t, 1, body), QVB_OK);
  EXPECT_EQ(body.size(), need);
  // Our reader caps a directory at 150 entries; exiftool reads all 300.
  EXPECT_EQ(readBytes(segment(body)).code, QVB_E_EXIF_ENTRY_COUNT);
  if (!qvtest::programAvailable("exiftool")) QV_MISSING_ORACLE("program exiftool not found");
  const std::string path = saved("exif_300.exif", Bytes(body.begin() + 6, body.end()));
  std::stringstream ss(exiftool({"-a", "-G1", "-s", "-u", "-ExifIFD:all", path}));
  std::string l;
  int n = 0;
  while (std::getline(ss, l)) n += l.find(": v1") != std::string::npos;
  // Each value begins with v1, so a line that shows it stands for one entry reached with its value
  // offset intact.
  EXPECT_EQ(n, 300);
}

TEST(ExifWrite, AllocationFailuresLeaveNothing) {
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "exif_Big.jpg");
  ExifTree* raw = nullptr;
  readTreeOf("exif_Big.jpg", &raw);
  Tree source(raw);
  // Without the pointer the writer has to insert one, which puts its own allocations within reach
  // of the sweep.
  map_find_and_delete_data(source.t, EXIF_KEY(0, 0, 0x8769));  // a pointer the writer must add
  map_delete(source.t, EXIF_KEY(0, 0, 0x8769));
  qvtest::allocFailSweep([&] {
    ExifTree* copy = nullptr;
    // Each pass works on a fresh copy, because a write that fails midway may already have changed
    // its tree.
    DRESULT r = map_copy(source.t, &copy);
    if (r != QVB_OK) return r;
    // More than a segment can hold, so lack of room is never the reason for a failure.
    Bytes buf(70000);
    uint32_t size = uint32_t(buf.size());
    r = exif_writeApp1(buf.data(), copy, 1, &size);
    // The copy is released whether the write succeeded or not; the writer never takes it over.
    exif_deleteApp1(copy);
    return r;
  });
}

TEST(ExifWrite, CursorHelpersWriteInTheirByteOrderAndAdvance) {
  // Exactly filled by the calls below: 2 + 2 + 4 + 4 + 1 + 3 = 16 bytes.
  uint8_t buf[16] = {};
  uint8_t* c = buf;
  lojpeg_writeTwoBytesToStream(&c, 0x1234, 1);
  lojpeg_writeTwoBytesToStream(&c, 0x1234, 2);
  lojpeg_writeFourBytesToStream(&c, 0x12345678, 1);
  lojpeg_writeFourBytesToStream(&c, 0x12345678, 0);  // any order but 1: high byte first
  // Only the low byte is stored, so 0x1AB leaves 0xAB.
  lojpeg_writeOneByteToStream(&c, 0x1AB);
  lojpeg_writeToStream(&c, "xyz", 3);
  EXPECT_EQ(c, buf + 16);
  const uint8_t want[16] = {0x34, 0x12, 0x12, 0x34, 0x78, 0x56, 0x34, 0x12,
                            0x12, 0x34, 0x56, 0x78, 0xAB, 'x', 'y', 'z'};
  EXPECT_EQ(std::memcmp(buf, want, 16), 0);
  uint8_t out[3];
  // Byte 13 is where the three letters begin. Reading them back must move the cursor to the end
  // just as writing did.
  c = buf + 13;
  lojpeg_readFromStream(&c, out, 3);
  EXPECT_EQ(c, buf + 16);
  EXPECT_EQ(std::memcmp(out, "xyz", 3), 0);
}

}  // namespace
