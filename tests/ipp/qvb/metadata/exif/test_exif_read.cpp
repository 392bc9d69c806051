// Exif APP1 reading: trees from exiftool-written files equal what exiftool
// reads tag by tag, byte-order twins give equal trees, the strip thumbnail
// is assembled in order, and hostile blocks give their codes with nothing
// handed out or left allocated.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "exif_test_util.h"
#include "support/alloc_sweep.h"

namespace {

using namespace exiftest;

// Tree blocks keep values low byte first whatever the file's order, so these two readers need no
// order argument. The shift binds before the or: bytes FB FF give 0xFFFB. The caller must make
// sure the bytes exist.
uint32_t le16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }
// le16 returns uint32_t, so moving the upper half up by 16 stays in unsigned arithmetic even when
// its top bit is set.
uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// The elements of a block as numbers (rationals divided).
std::vector<double> numbers(const Bytes& blk) {
  // A block is a two-byte count, a type byte, a zero byte and then the values. {3, 0, 8, 0, ...}
  // is three elements of type 8 starting at byte 4.
  const uint32_t count = le16(blk, 0), type = blk[2];
  std::vector<double> v;
  for (uint32_t i = 0; i < count; ++i) {
    // The step is the type's size, so the second RATIONAL, at 8 bytes each, starts at 4 + 8 = 12.
    const size_t at = 4 + i * EXIF_typeSize(type);
    switch (type) {
      case EXIF_TYPE_BYTE: case EXIF_TYPE_UNDEFINED: v.push_back(blk[at]); break;
      case EXIF_TYPE_SBYTE: v.push_back(int8_t(blk[at])); break;
      case EXIF_TYPE_SHORT: v.push_back(le16(blk, at)); break;
      // The cast through int16_t brings the sign back: FB FF is read as 0xFFFB and becomes -5.
      case EXIF_TYPE_SSHORT: v.push_back(int16_t(le16(blk, at))); break;
      case EXIF_TYPE_LONG: v.push_back(le32(blk, at)); break;
      case EXIF_TYPE_SLONG: v.push_back(int32_t(le32(blk, at))); break;
      // The division is done in double, so a zero denominator gives infinity or NaN instead of
      // trapping, and near() rejects both against a finite number.
      case EXIF_TYPE_RATIONAL: v.push_back(double(le32(blk, at)) / le32(blk, at + 4)); break;
      case EXIF_TYPE_SRATIONAL: v.push_back(double(int32_t(le32(blk, at))) / int32_t(le32(blk, at + 4))); break;
      // Types without a case, such as ASCII, FLOAT and DOUBLE, add nothing. The result is then
      // empty and its size differs from any text that holds a number.
      default: break;
    }
  }
  return v;
}

// Starts after the 4-byte block header unless told otherwise and stops at the first zero byte or
// the block's end, so an unterminated value is not read past. Trailing spaces go, so a padded
// field equals its unpadded text.
std::string cstring(const Bytes& blk, size_t from = 4) {
  std::string s;
  for (size_t i = from; i < blk.size() && blk[i]; ++i) s += char(blk[i]);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The tolerance follows the second argument: relative above 1 and absolute below. Against
// 3,000,000 a difference of 3 passes, against 0.01 only 0.000001.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

// Splits the text at sep and compares number by number. Empty pieces are skipped, so doubled
// separators do no harm, and an empty text equals an empty list.
bool sameNumbers(const std::vector<double>& ours, const std::string& text, char sep = ' ') {
  std::vector<double> theirs;
  std::stringstream ss(text);
  std::string tok;
  while (std::getline(ss, tok, sep))
    if (!tok.empty()) {
      char* end = nullptr;
      theirs.push_back(std::strtod(tok.c_str(), &end));
      // strtod leaves end at the first character it could not use. Anything but the terminator
      // there means the piece is not purely a number, and the whole text is refused.
      if (*end) return false;
    }
  // The sizes must agree before the loop, which indexes both lists with one counter.
  if (theirs.size() != ours.size()) return false;
  for (size_t i = 0; i < ours.size(); ++i)
    if (!near(ours[i], theirs[i])) return false;
  return true;
}

// Whether exiftool's -n text for the key is the block's value. exiftool
// converts a few tags even with -n; those are converted here the same way.
bool sameValue(ExifKey key, const Bytes& blk, const std::string& text) {
  const std::vector<double> v = numbers(blk);
  const uint32_t tag = EXIF_KEY_TAG(key);
  const bool gps = EXIF_KEY_SUB(key) == EXIF_SUB_GPS;
  // Degrees, minutes and seconds become one decimal figure: {52, 30, 12.34} gives 52 + 0.5 +
  // 0.003428 = 52.503428. With another count the test falls through to the plain comparison below.
  if (gps && (tag == 2 || tag == 4 || tag == 20 || tag == 22) && v.size() == 3)
    return sameNumbers({v[0] + v[1] / 60 + v[2] / 3600}, text);
  // The time of day is printed with colons, so it is split there and compared as numbers; leading
  // zeros then make no difference.
  if (gps && tag == 7) return sameNumbers(v, text, ':');
  // The stored shutter speed is a base-2 logarithm: 5 stands for 2^-5 = 0.03125 seconds.
  if (EXIF_KEY_SUB(key) == EXIF_SUB_EXIF && tag == 0x9201 && v.size() == 1)
    return sameNumbers({std::pow(2.0, -v[0])}, text);
  // The stored aperture counts in half powers of two: 4 stands for an f-number of 2^(4/2) = 4.
  if (EXIF_KEY_SUB(key) == EXIF_SUB_EXIF && tag == 0x9202 && v.size() == 1)
    return sameNumbers({std::pow(2.0, v[0] / 2)}, text);
  switch (blk[2]) {
    case EXIF_TYPE_ASCII: return cstring(blk) == text;
    case EXIF_TYPE_UNDEFINED:
      // UNDEFINED does not say how its bytes are meant, so each reading is tried in turn: text, a
      // list of byte values, and text after an 8-byte prefix, which starts at 4 + 8 = 12. For
      // exiftool's binary placeholder there is no value to compare, so the tag's presence is
      // enough.
      return cstring(blk) == text || sameNumbers(v, text) || (blk.size() > 12 && cstring(blk, 12) == text) ||
             text.rfind("(Binary data", 0) == 0;
    default: return sameNumbers(v, text);
  }
}

// exiftool's tags of the five Exif groups, by key.
std::map<ExifKey, std::string> exiftoolTags(const std::string& path) {
  // Each group maps to a key with tag 0, so the tag number can simply be or-ed in further down.
  static const std::map<std::string, ExifKey> groups = {{"IFD0", EXIF_KEY(0, 0, 0)},
                                                        {"ExifIFD", EXIF_KEY(0, 1, 0)},
                                                        {"InteropIFD", EXIF_KEY(0, 2, 0)},
                                                        {"GPS", EXIF_KEY(0, 3, 0)},
                                                        {"IFD1", EXIF_KEY(1, 0, 0)}};
  std::map<ExifKey, std::string> tags;
  // The three captures are the group, the decimal tag id and the value. A line whose id column is
  // not a number does not match and is passed over.
  const std::regex line(R"(^\[(\w+)\]\s+(\d+)\s+\S+\s+: (.*)$)");
  // -D prints ids in decimal, which the pattern and stoul rely on. -u adds tags exiftool has no
  // name for; without it the reverse check in the test could report those as unseen. -a keeps
  // duplicates in the output.
  std::stringstream ss(exiftool({"-a", "-G1", "-s", "-n", "-D", "-u", path}));
  std::string l;
  while (std::getline(ss, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    const auto g = groups.find(m[1]);
    // Tags of other groups are dropped. When a tag is listed twice, the later line replaces the
    // earlier one.
    if (g != groups.end()) tags[g->second | std::stoul(m[2])] = m[3];
  }
  return tags;
}

bool isPointer(ExifKey k) {
  // The Exif, GPS and Interoperability pointers are structure rather than content, so the tree
  // comparison does not ask exiftool to list them.
  const uint32_t t = EXIF_KEY_TAG(k);
  return t == 0x8769 || t == 0x8825 || t == 0xA005;
}

// Compares in both directions: each tag exiftool lists must be in the tree with the same value,
// and each tree key must be known to exiftool, apart from the assembled thumbnail and the
// pointers.
TEST(ExifRead, TreesEqualExiftoolTagByTag) {
  QV_REQUIRE_PROGRAM("exiftool");
  for (const char* name : {"exif_Little.jpg", "exif_Big.jpg", "exif_ifd0.jpg"}) {
    SCOPED_TRACE(name);
    Bytes jpeg;
    EXIF_REQUIRE_FIXTURE(jpeg, name);
    const Read r = readBytes(jpeg);
    ASSERT_EQ(r.code, QVB_OK);
    const std::string mark = exiftool({"-n", "-s3", "-ExifByteOrder", qvtest::fixturePath(name)});
    // -s3 prints the bare value and a newline. Any text other than II makes the test expect order
    // 2, and the text is shown when that fails.
    EXPECT_EQ(r.order, mark == "II\n" ? 1u : 2u) << mark;
    const auto tags = exiftoolTags(qvtest::fixturePath(name));
    // If the output could not be parsed the map would be empty and the loop below would pass
    // without checking anything.
    ASSERT_GT(tags.size(), 3u);
    for (const auto& [key, text] : tags) {
      const auto it = r.tree.find(key);
      if (it == r.tree.end()) {
        // A missing tag is recorded and the loop goes on, so one run names all of them and the end
        // iterator is never dereferenced.
        ADD_FAILURE() << std::hex << "missing 0x" << key << " (" << text << ")";
        continue;
      }
      if (key == EXIF_KEY(1, 0, 0x0201)) {
        // exiftool counts the thumbnail offset from the start of the file.
        DTBuffer buf{uint32_t(jpeg.size()), jpeg.data()};
        uint32_t marker = 0;
        ASSERT_EQ(exif_isExif(&buf, &marker), 1);
        // The tree's offset counts from the TIFF header, which lies 10 bytes after the marker: 2
        // for the marker, 2 for the length and 6 for the Exif identifier. With the marker at 20,
        // an offset of 500 is file position 530.
        EXPECT_EQ(std::to_string(le32(it->second, 4) + marker + 10), text);
        continue;
      }
      EXPECT_TRUE(sameValue(key, it->second, text)) << std::hex << "0x" << key << ": exiftool " << text;
    }
    for (const auto& [key, blk] : r.tree)
      if (key != EXIF_THUMBNAIL_KEY && !isPointer(key))
        EXPECT_TRUE(tags.count(key)) << std::hex << "0x" << key << " not seen by exiftool";
    const std::string thumb = exiftool({"-b", "-ThumbnailImage", qvtest::fixturePath(name)});
    const auto t = r.tree.find(EXIF_THUMBNAIL_KEY);
    // No output from exiftool means the file has no thumbnail, and the tree must then have no
    // thumbnail entry either.
    if (thumb.empty()) {
      EXPECT_EQ(t, r.tree.end());
    } else {
      ASSERT_NE(t, r.tree.end());
      // The image follows the 4-byte block header. Both sides are strings with explicit lengths,
      // so zero bytes in the image are compared too.
      EXPECT_EQ(std::string(t->second.begin() + 4, t->second.end()), thumb);
    }
  }
}

// A block in either byte order with every type, sub-directories and an
// IFD1 with a three-strip uncompressed thumbnail whose strips lie out of
// order in the block.
Bytes everyTypeBlock(uint32_t order) {
  Tiff t(order);
  // The pointer entries hold 0 for now, because the directories they lead to have no position
  // until they are added. Entries 3 and 4 are patched at the end, so inserting one before them
  // shifts those indexes.
  const uint32_t ifd0 = t.dir({ent(0x010F, EXIF_TYPE_ASCII, asciiz("Quorvex")),
                               ent(0x0112, EXIF_TYPE_SHORT, shorts({6})),
                               ent(0x011A, EXIF_TYPE_RATIONAL, longs({72, 1})),
                               rawEnt(0x8769, EXIF_TYPE_LONG, 1, 0), rawEnt(0x8825, EXIF_TYPE_LONG, 1, 0)});
  // Entry 7, the Interoperability pointer, is also patched later by its index. The types here
  // include signed values and the 8-byte DOUBLE, where a wrong swap or sign extension would show.
  const uint32_t exif = t.dir({ent(0x9204, EXIF_TYPE_SRATIONAL, longs({uint32_t(-2), 3})),
                               ent(0x9000, EXIF_TYPE_UNDEFINED, text("0230")),
                               ent(0xC001, EXIF_TYPE_SSHORT, shorts({uint32_t(-5), 7, 9})),
                               ent(0xC002, EXIF_TYPE_SLONG, longs({uint32_t(-70000)})),
                               ent(0xC003, EXIF_TYPE_FLOAT, longs({0x40490FDB, 0x3F800000})),
                               ent(0xC004, EXIF_TYPE_DOUBLE, {0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}),
                               ent(0xC005, EXIF_TYPE_SBYTE, {0x80, 0x7F, 0xFF}),
                               rawEnt(0xA005, EXIF_TYPE_LONG, 1, 0)});
  const uint32_t interop = t.dir({ent(0x0001, EXIF_TYPE_ASCII, asciiz("R98"))});
  const uint32_t gps = t.dir({ent(0x0002, EXIF_TYPE_RATIONAL, longs({52, 1, 30, 1, 1234, 100})),
                              ent(0x0000, EXIF_TYPE_BYTE, {2, 3, 0, 0})});
  // The second strip is laid down before the first. A reader that followed file positions instead
  // of the offset list would start with STRIP-TWO.
  const uint32_t s2 = t.append(text("STRIP-TWO"));
  const uint32_t s1 = t.append(text("strip-1"));
  const uint32_t s3 = t.append(text("3"));
  // The offsets are LONG and the byte counts SHORT, so the reader has to accept both widths.
  // Offsets and counts pair up by index: s1 with 7, s2 with 9, s3 with 1.
  const uint32_t ifd1 = t.dir({ent(0x0100, EXIF_TYPE_LONG, longs({4})),
                               ent(0x0103, EXIF_TYPE_SHORT, shorts({1})),
                               ent(0x0111, EXIF_TYPE_LONG, longs({s1, s2, s3})),
                               ent(0x0117, EXIF_TYPE_SHORT, shorts({7, 9, 1}))});
  t.u32(t.fieldPos(ifd0, 3), exif);
  t.u32(t.fieldPos(ifd0, 4), gps);
  t.u32(t.fieldPos(exif, 7), interop);
  // The link to the next IFD follows the last entry, so its place depends on the entry count: 2 +
  // 5 x 12 = 62 bytes into the directory.
  t.u32(t.nextPos(ifd0, 5), ifd1);
  return t.app1();
}

TEST(ExifRead, ByteOrderTwinsGiveEqualTreesAndStripsAreJoinedInOrder) {
  // Declared first, so it is destroyed after everything else in the test.
  qvtest::LeakCheck leaks;
  const Read le = readBytes(everyTypeBlock(1));
  const Read be = readBytes(everyTypeBlock(2));
  ASSERT_EQ(le.code, QVB_OK);
  ASSERT_EQ(be.code, QVB_OK);
  EXPECT_EQ(le.order, 1u);
  EXPECT_EQ(be.order, 2u);
  // Both blocks are built with the same layout, so even pointer entries and strip offsets must
  // match, not only the plain values.
  EXPECT_EQ(le.tree, be.tree);
  const Bytes thumb = le.tree.at(EXIF_THUMBNAIL_KEY);
  EXPECT_EQ(std::string(thumb.begin() + 4, thumb.end()), "strip-1STRIP-TWO3");
  EXPECT_EQ(thumb[2], EXIF_TYPE_BYTE);
  // Values low byte first whatever the file's order; a DOUBLE as one word.
  EXPECT_EQ(le.tree.at(EXIF_KEY(0, 1, 0xC004)), (Bytes{1, 0, 12, 0, 0x18, 0x2D, 0x44, 0x54, 0xFB, 0x21, 0x09, 0x40}));
  // Count 3, type 8, then -5 as FB FF, 7 and 9.
  EXPECT_EQ(le.tree.at(EXIF_KEY(0, 1, 0xC001)), (Bytes{3, 0, 8, 0, 0xFB, 0xFF, 7, 0, 9, 0}));
  EXPECT_EQ(le.tree.at(EXIF_KEY(0, 0, 0x0112)), (Bytes{1, 0, 3, 0, 6, 0}));
  EXPECT_EQ(le.tree.at(EXIF_KEY(0, 2, 0x0001)), (Bytes{4, 0, 2, 0, 'R', '9', '8', 0}));
  EXPECT_EQ(le.tree.at(EXIF_KEY(0, 3, 0x0000)), (Bytes{4, 0, 1, 0, 2, 3, 0, 0}));
}

TEST(ExifRead, ValueFieldAndByteReads) {
  const uint8_t be[4] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(EXIF_readTwoBytes(be, 2), 0x1234u);
  EXPECT_EQ(EXIF_readTwoBytes(be, 1), 0x3412u);
  EXPECT_EQ(EXIF_readFourBytes(be, 2), 0x12345678u);
  EXPECT_EQ(EXIF_readFourBytes(be, 1), 0x78563412u);
  // The first element lands in the low bits of the result. Two big-endian SHORTs, 0x1234 and
  // 0x5678, give 0x56781234, and three BYTEs give 0x563412 with the unused fourth byte left out.
  // RATIONAL x1 takes 8 bytes and SHORT x3 takes 6; neither fits the 4-byte field, so it is read
  // as an offset.
  const struct {
    uint32_t order, type, count, want;
  } cases[] = {
      {2, EXIF_TYPE_LONG, 1, 0x12345678},  {1, EXIF_TYPE_SLONG, 1, 0x78563412},
      {2, EXIF_TYPE_SHORT, 2, 0x56781234}, {2, EXIF_TYPE_SHORT, 1, 0x1234},
      {1, EXIF_TYPE_SSHORT, 2, 0x78563412}, {2, EXIF_TYPE_BYTE, 3, 0x563412},
      {2, EXIF_TYPE_UNDEFINED, 4, 0x78563412}, {1, EXIF_TYPE_ASCII, 2, 0x3412},
      {2, EXIF_TYPE_RATIONAL, 1, 0x12345678},  // out of line: the offset
      {2, EXIF_TYPE_SHORT, 3, 0x12345678},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EXIF_readValueOffset(be, c.order, c.type, c.count), c.want) << c.type << " x" << c.count;
}

TEST(ExifRead, FindingTheSegment) {
  Tiff t(1);
  t.dir({ent(0x010F, EXIF_TYPE_ASCII, asciiz("Q"))});
  const Bytes app1 = t.app1();
  // The start marker takes 2 bytes and the APP0 segment 2 + 16, so the APP1 marker is at 20.
  Bytes jpeg = cat({0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}, app1);
  DTBuffer buf{uint32_t(jpeg.size()), jpeg.data()};
  uint32_t at = 0;
  EXPECT_EQ(exif_isExif(&buf, &at), 1);
  EXPECT_EQ(at, 20u);
  // Starts at a value that is neither answer, so the 1 checked below must have been written by the
  // call.
  int32_t flag = -1;
  EXPECT_EQ(exif_isExifBuffer(&buf, &flag), QVB_OK);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(exif_isExifBuffer(nullptr, &flag), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_isExifBuffer(&buf, nullptr), QVB_E_BAD_ARG);
  // One directory, inline values only: no room after it is needed.
  EXPECT_EQ(readBytes(jpeg).code, QVB_OK);

  // The first FF E1 decides: an XMP APP1 before the Exif one hides it.
  Bytes xmp = cat(cat({0xFF, 0xD8, 0xFF, 0xE1, 0, 30}, text("http://ns.adobe.com/xap/1.0/")), app1);
  buf = {uint32_t(xmp.size()), xmp.data()};
  // The position argument is optional: null is accepted when only the answer is wanted.
  EXPECT_EQ(exif_isExif(&buf, nullptr), 0);
  EXPECT_EQ(readBytes(xmp).code, QVB_E_EXIF_NO_APP1);

  // Too short to hold one, a length past the end, a marker too near the end.
  EXPECT_EQ(readBytes(Bytes(app1.begin(), app1.begin() + 17)).code, QVB_E_EXIF_NO_APP1);
  EXPECT_EQ(readBytes(Bytes(app1.begin(), app1.end() - 1)).code, QVB_E_EXIF_NO_APP1);
  // The whole input is 59 bytes, so overall length is not what refuses it; only 19 bytes remain
  // from the marker on.
  Bytes late = cat(Bytes(40, 0), Bytes(app1.begin(), app1.begin() + 19));
  EXPECT_EQ(readBytes(late).code, QVB_E_EXIF_NO_APP1);
}

// One row of the hostile table: a complete APP1 segment, starting at its marker, and the code the
// reader must give for it.
struct Case {
  const char* what;
  Bytes segment;
  DRESULT want;
};

Bytes withLength(Bytes seg, uint32_t length) {
  // Overwrites only the big-endian length after the marker and leaves the data alone, so the
  // claimed and the real size disagree. The segment comes in by value, so the caller's copy stays
  // good.
  seg[2] = uint8_t(length >> 8);
  seg[3] = uint8_t(length);
  return seg;
}

Bytes patched32(const Tiff& t, uint32_t pos, uint32_t v) {
  // Works on a copy, so each case differs from the good block in a single 32-bit field.
  Tiff c = t;
  c.u32(pos, v);
  return c.app1();
}

// IFD1 with the given entries after an IFD0 holding Make.
Bytes thumbBlock(const std::vector<Entry>& ifd1Entries, const Bytes& data = {}) {
  Tiff t(2);
  const uint32_t ifd0 = t.dir({ent(0x010F, EXIF_TYPE_ASCII, asciiz("Quorvex"))});
  // The extra data goes between the two directories and makes the block longer, so offsets and
  // lengths can be judged against a larger limit.
  t.append(data);
  const uint32_t ifd1 = t.dir(ifd1Entries);
  t.u32(t.nextPos(ifd0, 1), ifd1);
  return t.app1();
}

TEST(ExifRead, HostileBlocksGiveTheirCodes) {
  qvtest::LeakCheck leaks;
  // The patches below address entries by index: 0 is Make, 1 the RATIONAL stored out of line, 2
  // the Exif pointer.
  Tiff base(1);
  const uint32_t ifd0 = base.dir({ent(0x010F, EXIF_TYPE_ASCII, asciiz("Quorvex")),
                                  ent(0x011A, EXIF_TYPE_RATIONAL, longs({72, 1})),
                                  rawEnt(0x8769, EXIF_TYPE_LONG, 1, 0)});
  const uint32_t exif = base.dir({ent(0x9000, EXIF_TYPE_UNDEFINED, text("0230"))});
  base.u32(base.fieldPos(ifd0, 2), exif);
  const Bytes good = base.app1();
  // The unpatched block must read cleanly, or the codes below could come from something other than
  // the patched field.
  ASSERT_EQ(readBytes(good).code, QVB_OK);

  // All 151 entries are really there, so it is the number that is refused, not a lack of room.
  Tiff many(1);
  std::vector<Entry> es;
  for (uint16_t i = 0; i < 151; ++i) es.push_back(ent(0xC000 + i, EXIF_TYPE_SHORT, shorts({i})));
  many.dir(es);
  Tiff short12(1);
  short12.dir({ent(0x0112, EXIF_TYPE_SHORT, shorts({1})), ent(0x0112, EXIF_TYPE_SHORT, shorts({1}))});
  // Position 8 is the first directory's entry count, just after the 8-byte TIFF header. Forty
  // entries would need 12 x 40 = 480 bytes.
  short12.u16(8, 40);  // 40 entries announced, 2 there
  Bytes pad(200, 0);

  // An entry's count sits 4 bytes before its value field, hence fieldPos - 4. Several numbers are
  // chosen to wrap in 32 bits: 0x80000001 x 8 would become 8, a normal RATIONAL; 0xFFFFFFFC + 8
  // would become 4; 0xFFFFFFF0 + 0x20 would become 0x10. In the strip total case each strip ends
  // at 8 + 90 = 98 and fits, while the four together need 360 bytes.
  const std::vector<Case> cases = {
      {"L below 8", withLength(good, 7), QVB_E_EXIF_NO_APP1},
      {"L below 16", withLength(good, 15), QVB_E_EXIF_TIFF_HEADER},
      {"not II or MM", [&] { Bytes s = good; s[10] = 'I'; s[11] = 'M'; return s; }(), QVB_E_EXIF_TIFF_HEADER},
      {"not 42", [&] { Bytes s = good; s[12] = 43; return s; }(), QVB_E_EXIF_TIFF_HEADER},
      {"IFD0 offset 7", patched32(base, 4, 7), QVB_E_EXIF_OFFSET},
      {"IFD0 offset odd", patched32(base, 4, 9), QVB_E_EXIF_OFFSET},
      {"IFD0 offset past L - 14", patched32(base, 4, uint32_t(base.b.size())), QVB_E_EXIF_OFFSET},
      {"IFD0 offset near 2^32", patched32(base, 4, 0xFFFFFFFE), QVB_E_EXIF_OFFSET},
      {"151 entries", many.app1(), QVB_E_EXIF_ENTRY_COUNT},
      {"12 x N past T", short12.app1(), QVB_E_EXIF_ENTRY_COUNT},
      {"count 0x80000001", patched32(base, base.fieldPos(ifd0, 1) - 4, 0x80000001), QVB_E_EXIF_VALUE_SIZE},
      {"count x size past the room", patched32(base, base.fieldPos(ifd0, 1) - 4, 9), QVB_E_EXIF_VALUE_SIZE},
      {"value offset near 2^32", patched32(base, base.fieldPos(ifd0, 1), 0xFFFFFFFC), QVB_E_EXIF_OFFSET},
      {"value offset below 8", patched32(base, base.fieldPos(ifd0, 1), 4), QVB_E_EXIF_OFFSET},
      {"value past T", patched32(base, base.fieldPos(ifd0, 1), uint32_t(base.b.size()) - 6), QVB_E_EXIF_OFFSET},
      {"sub-IFD offset near 2^32", patched32(base, base.fieldPos(ifd0, 2), 0xFFFFFFFF), QVB_E_EXIF_OFFSET},
      {"sub-IFD past T", patched32(base, base.fieldPos(ifd0, 2), uint32_t(base.b.size()) - 1), QVB_E_EXIF_OFFSET},
      {"compression 7", thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({7}))}), QVB_E_EXIF_THUMB_CODING},
      {"JPEG without its length", thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({6})),
                                              ent(0x0201, EXIF_TYPE_LONG, longs({8}))}),
       QVB_E_EXIF_NO_ENTRY},
      {"JPEG past T", thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({6})), ent(0x0201, EXIF_TYPE_LONG, longs({30})),
                                  ent(0x0202, EXIF_TYPE_LONG, longs({400}))}),
       QVB_E_EMBEDDED_DATA},
      {"JPEG offset near 2^32",
       thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({6})), ent(0x0201, EXIF_TYPE_LONG, longs({0xFFFFFFF0})),
                   ent(0x0202, EXIF_TYPE_LONG, longs({0x20}))}),
       QVB_E_EMBEDDED_DATA},
      {"strips without counts", thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({1})),
                                            ent(0x0111, EXIF_TYPE_LONG, longs({8}))}),
       QVB_E_EXIF_NO_ENTRY},
      {"strip counts that disagree",
       thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({1})), ent(0x0111, EXIF_TYPE_LONG, longs({8, 9})),
                   ent(0x0117, EXIF_TYPE_LONG, longs({1, 1, 1}))}),
       QVB_E_EXIF_STRIPS},
      {"strip past T", thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({1})), ent(0x0111, EXIF_TYPE_LONG, longs({8})),
                                   ent(0x0117, EXIF_TYPE_LONG, longs({300}))}),
       QVB_E_EXIF_OFFSET},
      {"strip offset near 2^32",
       thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({1})), ent(0x0111, EXIF_TYPE_LONG, longs({0xFFFFFFFF, 8})),
                   ent(0x0117, EXIF_TYPE_LONG, longs({2, 2}))}),
       QVB_E_EXIF_OFFSET},
      {"strips whose total passes T",
       thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({1})), ent(0x0111, EXIF_TYPE_LONG, longs({8, 8, 8, 8})),
                   ent(0x0117, EXIF_TYPE_LONG, longs({90, 90, 90, 90}))}, pad),
       QVB_E_EXIF_OFFSET},
      {"JPEG thumbnail of length 0", thumbBlock({ent(0x0103, EXIF_TYPE_SHORT, shorts({6})),
                                                 ent(0x0201, EXIF_TYPE_LONG, longs({8})),
                                                 ent(0x0202, EXIF_TYPE_LONG, longs({0}))}),
       QVB_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(readBytes(c.segment).code, c.want);
  }
  // A length of 0 leaves no thumbnail entry.
  EXPECT_EQ(readBytes(cases.back().segment).tree.count(EXIF_THUMBNAIL_KEY), 0u);
}

TEST(ExifRead, UnknownTypesAreSkippedAndRepeatedTagsReplaced) {
  qvtest::LeakCheck leaks;
  // 0x0103 has the low byte of SHORT, so a reader that narrowed the type to one byte would take it
  // for a valid entry.
  for (uint16_t type : {uint16_t(13), uint16_t(0x0103), uint16_t(0)}) {
    Tiff t(2);
    t.dir({ent(0x010F, EXIF_TYPE_ASCII, asciiz("first")), rawEnt(0x0110, type, 1, 0x41424344),
           ent(0x010F, EXIF_TYPE_ASCII, asciiz("second, longer")), rawEnt(0x0112, EXIF_TYPE_SHORT, 0, 0)});
    const Read r = readBytes(t.app1());
    ASSERT_EQ(r.code, QVB_OK) << type;
    // Four entries go in and one key remains: the two Make entries share a key, and the other two
    // are skipped without failing the read.
    EXPECT_EQ(r.tree.size(), 1u) << "unknown type and zero count stored";
    EXPECT_EQ(cstring(r.tree.at(EXIF_KEY(0, 0, 0x010F))), "second, longer");
  }
}

TEST(ExifRead, PointerLoopsReadEachDirectoryOnce) {
  qvtest::LeakCheck leaks;
  Tiff t(1);
  // IFD0 -> Exif; Exif points at itself, at IFD0 as GPS and as Interop;
  // IFD0's next IFD is IFD0 again.
  const uint32_t ifd0 = t.dir({ent(0x010F, EXIF_TYPE_ASCII, asciiz("Q")), rawEnt(0x8769, EXIF_TYPE_LONG, 1, 0)});
  const uint32_t exif = t.dir({ent(0x9000, EXIF_TYPE_UNDEFINED, text("0230")), rawEnt(0x8769, EXIF_TYPE_LONG, 1, 0),
                               rawEnt(0x8825, EXIF_TYPE_LONG, 1, ifd0), rawEnt(0xA005, EXIF_TYPE_LONG, 1, ifd0)});
  t.u32(t.fieldPos(ifd0, 1), exif);
  t.u32(t.fieldPos(exif, 1), exif);
  t.u32(t.nextPos(ifd0, 2), ifd0);
  const Read r = readBytes(t.app1());
  ASSERT_EQ(r.code, QVB_OK);
  // IFD0 reached again as GPS, Interoperability or IFD1 would store its tags under a third prefix.
  for (const auto& [key, blk] : r.tree)
    EXPECT_TRUE(EXIF_KEY_PREFIX(key) == EXIF_KEY(0, 0, 0) || EXIF_KEY_PREFIX(key) == EXIF_KEY(0, 1, 0))
        << std::hex << key;
  // Two entries from IFD0 and four from Exif: pointers are stored even when the directory they
  // name is not read again.
  EXPECT_EQ(r.tree.size(), 6u);
}

TEST(ExifRead, AllocationFailuresLeaveNothing) {
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "exif_Big.jpg");
  for (const Bytes& input : {jpeg, everyTypeBlock(2)}) {
    const uint32_t allocations = qvtest::allocFailSweep([&] {
      DTBuffer buf{uint32_t(input.size()), const_cast<uint8_t*>(input.data())};
      // A non-null start value shows whether a failed read really sets the output to null.
      ExifTree* t = reinterpret_cast<ExifTree*>(uintptr_t(1));
      const DRESULT r = exif_readApp1(&buf, &t);
      if (r != QVB_OK) EXPECT_EQ(t, nullptr);
      // Passes the tree on only after success, so the made-up start value can never reach the
      // delete call.
      exif_deleteApp1(r == QVB_OK ? t : nullptr);
      return r;
    });
    // Guards against a sweep that ends early and so tests next to nothing.
    EXPECT_GT(allocations, 20u);
  }
  ExifTree* t = nullptr;
  EXPECT_EQ(exif_readApp1(nullptr, &t), QVB_E_BAD_ARG);
}

}  // namespace
