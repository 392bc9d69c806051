// Exif tag accessors: the table of 67 tags set on a blank session and on an
// exiftool file, rendered in both byte orders and read by exiftool in the
// right directory; values written by exiftool read back by every getter;
// the Part's cases; hostile entries (wrong type, short count, long values)
// giving codes or bounded copies with the caller's buffer intact; setters
// failing for memory leave the old value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "exif_test_util.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvb/metadata/exif/qvbexif_tags.h"
#include "support/alloc_sweep.h"

namespace {

using namespace exiftest;

enum class Fam { TRIPLE, RAT, SRAT, SHORT, GAIN, LONG, ASCII, REF, BYTE, UNDEF4, BYTE4 };

// A value in the accessors' terms: numbers (rationals as num, den; triples
// in the accessor order), or bytes/text.
struct Value {
  std::vector<uint32_t> n;
  std::string s;
};

struct Row {
  const char* name;
  uint32_t tag, ifd, sub;
  Fam fam;
  std::function<DRESULT(ExifSession*, const Value&)> set;
  std::function<DRESULT(ExifSession*, Value&)> get;
};

// Family adapters between Value and each accessor signature.
template <auto F> DRESULT setTRIPLE(ExifSession* s, const Value& v) { return F(s, v.n[0], v.n[1], v.n[2], v.n[3], v.n[4], v.n[5]); }
template <auto F> DRESULT getTRIPLE(ExifSession* s, Value& v) {
  v.n.assign(6, 0);
  return F(s, &v.n[0], &v.n[1], &v.n[2], &v.n[3], &v.n[4], &v.n[5]);
}
template <auto F> DRESULT setPair(ExifSession* s, const Value& v) { return F(s, v.n[0], v.n[1]); }
template <auto F> DRESULT getPair(ExifSession* s, Value& v) {
  v.n.assign(2, 0);
  return F(s, &v.n[0], &v.n[1]);
}
template <auto F> DRESULT setOne(ExifSession* s, const Value& v) { return F(s, v.n[0]); }
template <auto F> DRESULT getOne(ExifSession* s, Value& v) {
  v.n.assign(1, 0);
  return F(s, &v.n[0]);
}
template <auto F> DRESULT setText(ExifSession* s, const Value& v) { return F(s, v.s.c_str()); }
template <auto F> DRESULT getText(ExifSession* s, Value& v) {
  uint32_t len = 0;
  DRESULT r = F(s, nullptr, &len);
  if (r != QVB_OK) return r;
  std::string buf(len, '\x55');
  r = F(s, buf.data(), &len);
  v.s = buf.substr(0, len ? len - 1 : 0);  // without its zero
  return r;
}
template <auto F, size_t N, class C> DRESULT setFixed(ExifSession* s, const Value& v) {
  std::string b = v.s;
  b.resize(N, '\0');
  return F(s, reinterpret_cast<const C*>(b.data()));
}
template <auto F, size_t N, class C> DRESULT getFixed(ExifSession* s, Value& v) {
  std::string b(N, '\x55');
  const DRESULT r = F(s, reinterpret_cast<C*>(b.data()));
  v.s = b;
  return r;
}
template <auto F> DRESULT getLen4(ExifSession* s, Value& v) {
  std::string b(4, '\x55');
  uint32_t len = 4;
  const DRESULT r = F(s, reinterpret_cast<uint8_t*>(b.data()), &len);
  v.s = b.substr(0, len);
  return r;
}

#define ADAPT_TRIPLE(P) setTRIPLE<exif_setTag##P>, getTRIPLE<exif_getTag##P>
#define ADAPT_RAT(P) setPair<exif_setTag##P>, getPair<exif_getTag##P>
#define ADAPT_SRAT(P) ADAPT_RAT(P)
#define ADAPT_SHORT(P) setOne<exif_setTag##P>, getOne<exif_getTag##P>
#define ADAPT_GAIN(P) ADAPT_SHORT(P)
#define ADAPT_LONG(P) ADAPT_SHORT(P)
#define ADAPT_ASCII(P) setText<exif_setTag##P>, getText<exif_getTag##P>
#define ADAPT_REF(P) setFixed<exif_setTag##P, 2, char>, getFixed<exif_getTag##P, 2, char>
#define ADAPT_BYTE(P) setFixed<exif_setTag##P, 1, uint8_t>, getFixed<exif_getTag##P, 1, uint8_t>
#define ADAPT_UNDEF4(P) setFixed<exif_setTag##P, 4, uint8_t>, getFixed<exif_getTag##P, 4, uint8_t>
#define ADAPT_BYTE4(P) setFixed<exif_setTag##P, 4, uint8_t>, getLen4<exif_getTag##P>
#define ROW(pub, typed, tag, ifd, sub, fam) Row{#pub, tag, ifd, sub, Fam::fam, ADAPT_##fam(pub)},

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {QVB_EXIF_TAGS(ROW)};
  return r;
}

// Tags whose values the writer recomputes, or that only describe the
// thumbnail the test stores: present, value not compared.
bool offsetTag(const Row& r) { return r.tag == 0x8769 || (r.ifd == 1 && r.tag == 0x0201); }

// A sample value for each row, distinct across rows.
Value sample(const Row& r, uint32_t i) {
  switch (r.fam) {
    case Fam::TRIPLE: return {{3000, 100, 15, 1, 10 + i, 1}, {}};  // 10+i deg, 15 min, 30 s
    case Fam::RAT: return {{2 * i + 3, 2}, {}};
    case Fam::SRAT: return {{uint32_t(-int32_t(2 * i + 3)), 2}, {}};
    case Fam::SHORT:
    case Fam::GAIN:
      if (r.ifd == 1 && r.tag == 0x0103) return {{6}, {}};
      return {{i % 7 + 1}, {}};
    case Fam::LONG: return {{0}, {}};
    case Fam::ASCII:
      if (std::string(r.name).find("Date") != std::string::npos) return {{}, "2024:01:02 03:04:" + std::to_string(10 + i)};
      return {{}, std::string("qv") + r.name};
    case Fam::REF: {
      static const std::map<uint32_t, std::string> letters = {
          {1, "S"}, {3, "W"}, {9, "V"}, {10, "3"}, {12, "N"}, {14, "M"}, {16, "M"},
          {19, "S"}, {21, "W"}, {23, "M"}, {25, "N"}};
      return {{}, letters.at(r.tag) + std::string(1, '\0')};
    }
    case Fam::BYTE: return {{}, std::string(1, '\1')};
    case Fam::UNDEF4: return {{}, r.tag == 0x9101 ? std::string("\1\2\3\0", 4) : std::string("0231")};
    case Fam::BYTE4: return {{}, std::string("\2\2\0\0", 4)};
  }
  return {};
}

// The value as exiftool -n prints it.
std::string format(const Row& r, const Value& v) {
  std::ostringstream o;
  o.precision(10);
  auto rat = [&](size_t k) {
    const double num = r.fam == Fam::SRAT ? double(int32_t(v.n[k])) : double(v.n[k]);
    return num / double(v.n[k + 1]);
  };
  switch (r.fam) {
    case Fam::TRIPLE:
      if (r.tag == 0x0007) {
        o << rat(4) << ":" << rat(2) << ":" << rat(0);
      } else {
        o << rat(4) + rat(2) / 60 + rat(0) / 3600;
      }
      break;
    case Fam::RAT:
    case Fam::SRAT:
      // exiftool shows the APEX values as an f-number and an exposure time.
      if (r.tag == 0x9202) {
        o << std::pow(2.0, rat(0) / 2);
      } else if (r.tag == 0x9201) {
        o << std::pow(2.0, -rat(0));
      } else {
        o << rat(0);
      }
      break;
    case Fam::SHORT:
    case Fam::GAIN:
    case Fam::LONG: o << v.n[0]; break;
    case Fam::ASCII: o << v.s; break;
    case Fam::REF: o << v.s.substr(0, v.s.find('\0')); break;
    case Fam::BYTE: o << unsigned(uint8_t(v.s[0])); break;
    case Fam::UNDEF4:
      if (r.tag != 0x9101) {
        o << v.s;
        break;
      }
      [[fallthrough]];
    case Fam::BYTE4:
      for (size_t k = 0; k < v.s.size(); ++k) o << (k ? " " : "") << unsigned(uint8_t(v.s[k]));
      break;
  }
  return o.str();
}

// Numbers compare with a relative tolerance (exiftool prints rationals as
// decimals), the rest exactly. "a:b:c" compares field by field.
bool same(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::stringstream sa(a), sb(b);
  std::string fa, fb;
  int fields = 0;
  while (std::getline(sa, fa, ':')) {
    if (!std::getline(sb, fb, ':')) return false;
    char* ea = nullptr;
    char* eb = nullptr;
    const double x = std::strtod(fa.c_str(), &ea), y = std::strtod(fb.c_str(), &eb);
    if (*ea || *eb || fa.empty() || fb.empty() || std::fabs(x - y) > 1e-6 * std::max(1.0, std::fabs(x))) return false;
    ++fields;
  }
  return fields > 0 && !std::getline(sb, fb, ':');
}

const std::map<uint32_t, std::string> kGroups = {
    {0x000, "IFD0"}, {0x001, "ExifIFD"}, {0x002, "InteropIFD"}, {0x003, "GPS"}, {0x100, "IFD1"}};
std::string group(const Row& r) { return kGroups.at(r.ifd << 8 | r.sub); }

// (group, tag id) -> {exiftool's tag name, printed value}.
using Listing = std::map<std::pair<std::string, uint32_t>, std::pair<std::string, std::string>>;
Listing listing(const std::string& path) {
  Listing l;
  std::stringstream ss(exiftool({"-a", "-G1", "-s", "-n", "-D", "-u", path}));
  std::string line;
  while (std::getline(ss, line)) {
    std::stringstream ls(line);
    std::string g, id, name, colon;
    if (!(ls >> g >> id >> name >> colon) || g.size() < 3 || id == "-") continue;
    std::string value;
    std::getline(ls, value);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    l[{g.substr(1, g.size() - 2), uint32_t(std::stoul(id))}] = {name, value};
  }
  return l;
}

// Sets every row's sample (a JPEG thumbnail first, so that the IFD1 rows
// describe something the writer lays out).
void setAll(ExifSession* s, const Bytes& thumb) {
  DTBuffer t{uint32_t(thumb.size()), const_cast<uint8_t*>(thumb.data())};
  ASSERT_EQ(exif_addThumbnailToSession(s, &t, nullptr), QVB_OK);
  const uint32_t stored = [&] {
    DTBuffer* out = nullptr;
    EXPECT_EQ(exif_getThumbnailFromSession(s, &out, nullptr), QVB_OK);
    const uint32_t n = out ? out->size : 0;
    util_destroyBuffer(out);
    return n;
  }();
  for (uint32_t i = 0; i < rows().size(); ++i) {
    const Row& r = rows()[i];
    Value v = sample(r, i);
    if (r.ifd == 1 && r.tag == 0x0202) v.n = {stored};
    ASSERT_EQ(r.set(s, v), QVB_OK) << r.name;
  }
}

TEST(ExifTags, TableHasEveryTagOnceWithItsDirectory) {
  ASSERT_EQ(rows().size(), 67u);
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> keys;
  for (const Row& r : rows()) EXPECT_TRUE(keys.insert({r.ifd, r.sub, r.tag}).second) << r.name;
}

// Set on a blank session and on an exiftool file, rendered in both orders
// and spliced into a cjpeg JPEG: exiftool shows each value in its directory;
// every getter returns what was set.
TEST(ExifTags, SetValuesAreWhatExiftoolReads) {
  QV_REQUIRE_PROGRAM("exiftool");
  Bytes jpeg, thumb, little;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  EXIF_REQUIRE_FIXTURE(thumb, "exif_thumb.jpg");
  EXIF_REQUIRE_FIXTURE(little, "exif_Little.jpg");
  for (bool fromFile : {false, true}) {
    Session s;
    if (fromFile) {
      ASSERT_EQ(exif_newSessionWithFile(qvtest::fixturePath("exif_Little.jpg").c_str(), &s.s), QVB_OK);
    } else {
      ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
    }
    setAll(s.s, thumb);
    for (uint32_t i = 0; i < rows().size(); ++i) {
      Value back;
      ASSERT_EQ(rows()[i].get(s.s, back), QVB_OK) << rows()[i].name;
      Value want = sample(rows()[i], i);
      if (rows()[i].ifd == 1 && rows()[i].tag == 0x0202) continue;
      EXPECT_EQ(format(rows()[i], back), format(rows()[i], want)) << rows()[i].name;
    }
    for (uint32_t order : {1u, 2u}) {
      ASSERT_EQ(exif_setEndian(s.s, order), QVB_OK);
      const Bytes body = render(s.s);
      ASSERT_EQ(body[6], order == 1 ? 'I' : 'M');
      const Listing l = listing(saved("tags.jpg", withApp1(jpeg, body)));
      for (uint32_t i = 0; i < rows().size(); ++i) {
        const Row& r = rows()[i];
        if (r.tag == 0x8769) continue;  // exiftool hides the pointer; the Exif rows show it led there
        const auto it = l.find({group(r), r.tag});
        ASSERT_NE(it, l.end()) << r.name << " not in " << group(r) << " (order " << order << ")";
        if (offsetTag(r) || (r.ifd == 1 && r.tag == 0x0202)) continue;
        EXPECT_TRUE(same(it->second.second, format(r, sample(r, i))))
            << r.name << ": exiftool " << it->second.second << ", set " << format(r, sample(r, i));
      }
    }
  }
}

// exiftool writes each value (by the names it printed for our tags), in
// both byte orders; every getter returns it.
TEST(ExifTags, ValuesWrittenByExiftoolComeBackFromEveryGetter) {
  QV_REQUIRE_PROGRAM("exiftool");
  Bytes jpeg, thumb;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  EXIF_REQUIRE_FIXTURE(thumb, "exif_thumb.jpg");
  Session blank;
  ASSERT_EQ(exif_newSessionWithBlank(&blank.s), QVB_OK);
  setAll(blank.s, thumb);
  const Listing names = listing(saved("names.jpg", withApp1(jpeg, render(blank.s))));
  std::vector<std::string> args = {"-q", "-n"};
  std::vector<uint32_t> written;
  for (uint32_t i = 0; i < rows().size(); ++i) {
    const Row& r = rows()[i];
    if (r.ifd == 1 || offsetTag(r)) continue;  // IFD1 comes with the thumbnail exiftool writes
    std::ostringstream arg;
    arg << '-' << group(r) << ':' << names.at({group(r), r.tag}).first << '=' << format(r, sample(r, i));
    args.push_back(arg.str());
    written.push_back(i);
  }
  args.push_back("-ThumbnailImage<=" + qvtest::fixturePath("exif_thumb.jpg"));
  args.push_back("-IFD1:Orientation=3");
  args.push_back("-IFD1:XResolution=4.5");
  args.push_back("-IFD1:YResolution=5.5");
  args.push_back("-IFD1:ResolutionUnit=3");
  for (const char* order : {"Little", "Big"}) {
    const std::string in = saved("plain.jpg", jpeg);
    const std::string out = qvtest::scratchPath(std::string("by_exiftool_") + order + ".jpg");
    std::remove(out.c_str());
    std::vector<std::string> a = args;
    a.push_back(std::string("-ExifByteOrder=") + order + "-endian");
    a.insert(a.end(), {"-o", out, in});
    exiftool(a);
    Session s;
    ASSERT_EQ(exif_newSessionWithFile(out.c_str(), &s.s), QVB_OK) << order;
    for (uint32_t i : written) {
      Value back;
      ASSERT_EQ(rows()[i].get(s.s, back), QVB_OK) << rows()[i].name;
      EXPECT_TRUE(same(format(rows()[i], back), format(rows()[i], sample(rows()[i], i))))
          << rows()[i].name << ": " << format(rows()[i], back) << " (" << order << ")";
    }
    uint32_t v = 0, num = 0, den = 0;
    EXPECT_EQ(exif_getTagThumbOrientation(s.s, &v), QVB_OK);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(exif_getTagThumbYResolution(s.s, &num, &den), QVB_OK);
    EXPECT_DOUBLE_EQ(double(num) / den, 5.5);
    EXPECT_EQ(exif_getTagThumbResolutionUnit(s.s, &v), QVB_OK);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(exif_getTagThumbCompression(s.s, &v), QVB_OK);
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(exif_getTagJpegInterchangeFormatLength(s.s, &v), QVB_OK);
    EXPECT_EQ(v, thumb.size());
    std::remove(out.c_str());
  }
}

TEST(ExifTags, PartCases) {
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  // Make set twice: one entry with the second string.
  ASSERT_EQ(exif_setTagMake(s.s, "first maker"), QVB_OK);
  ASSERT_EQ(exif_setTagMake(s.s, "second"), QVB_OK);
  Tree view(s.s->tree);
  const auto keys = view.keys();
  view.t = nullptr;
  EXPECT_EQ(std::count(keys.begin(), keys.end(), EXIF_KEY(0, 0, 0x010F)), 1);
  char make[16];
  uint32_t len = sizeof make;
  ASSERT_EQ(exif_getTagMake(s.s, make, &len), QVB_OK);
  EXPECT_EQ(len, 7u);
  EXPECT_STREQ(make, "second");

  // A GPS setter on a blank session: the GPS pointer appears with 0, and
  // the rendered block has a GPS directory exiftool finds.
  uint32_t ptr = 1;
  EXPECT_EQ(exif_getGPSIdPointer(s.s->tree, &ptr), QVB_E_EXIF_NO_ENTRY);
  ASSERT_EQ(exif_setTagGPSLatitude(s.s, 3000, 100, 30, 1, 52, 1), QVB_OK);
  ASSERT_EQ(exif_getGPSIdPointer(s.s->tree, &ptr), QVB_OK);
  EXPECT_EQ(ptr, 0u);
  // The latitude order: stored 52/1, 30/1, 3000/100; read back as given.
  ExifDataItem item{0, 3, 0x0002, 0, 0, nullptr};
  ASSERT_EQ(exif_getExifData(s.s, &item), QVB_OK);
  ASSERT_EQ(item.count, 3);
  EXPECT_EQ(Bytes(item.values, item.values + 24), longs({52, 1, 30, 1, 3000, 100}));
  uint32_t o[6];
  ASSERT_EQ(exif_getTagGPSLatitude(s.s, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), QVB_OK);
  EXPECT_EQ(std::vector<uint32_t>(o, o + 6), (std::vector<uint32_t>{3000, 100, 30, 1, 52, 1}));

  // MapDatum's size query includes the zero.
  ASSERT_EQ(exif_setTagGPSMapDatum(s.s, "WGS-84"), QVB_OK);
  len = 99;
  ASSERT_EQ(exif_getTagGPSMapDatum(s.s, nullptr, &len), QVB_OK);
  EXPECT_EQ(len, 7u);

  // The SHORT getter of a LONG entry keeps its low 16 bits.
  ASSERT_EQ(exif_setApp1EXIFData(0, 0, 0x0112, 1, EXIF_TYPE_LONG, longs({0x12340006}).data(), s.s->tree), QVB_OK);
  uint32_t v = 0;
  ASSERT_EQ(exif_getTagOrientation(s.s, &v), QVB_OK);
  EXPECT_EQ(v, 6u);

  if (!qvtest::programAvailable("exiftool")) QV_MISSING_ORACLE("program exiftool not found");
  Bytes jpeg;
  EXIF_REQUIRE_FIXTURE(jpeg, "base420.jpg");
  const Listing l = listing(saved("gps.jpg", withApp1(jpeg, render(s.s))));
  ASSERT_TRUE(l.count({"GPS", 2})) << "no GPS directory";
  EXPECT_TRUE(same(l.at({"GPS", 2}).second, "52.50833333"));
}

// GainControl is written as SHORT; a RATIONAL written the old way still
// reads.
TEST(ExifTags, GainControlWrittenShortReadFromEither) {
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  ASSERT_EQ(exif_setTagGainControl(s.s, 2), QVB_OK);
  ExifDataItem item{0, 1, 0xA407, 0, 0, nullptr};
  ASSERT_EQ(exif_getExifData(s.s, &item), QVB_OK);
  EXPECT_EQ(item.type, EXIF_TYPE_SHORT);
  ASSERT_EQ(exif_setApp1EXIFData(0, 1, 0xA407, 1, EXIF_TYPE_RATIONAL, longs({6, 2}).data(), s.s->tree), QVB_OK);
  uint32_t v = 0;
  ASSERT_EQ(exif_getTagGainControl(s.s, &v), QVB_OK);
  EXPECT_EQ(v, 3u);
}

// Hostile entries in test-made trees: codes with the outputs 0, or copies
// bounded by the caller's buffer (a canary after it intact).
TEST(ExifTags, HostileEntriesGiveCodesOrBoundedCopies) {
  Tree t;
  ExifSession s{t.t, 1};
  t.add(EXIF_KEY(0, 3, 0x0002), EXIF_TYPE_RATIONAL, longs({52, 1}));        // latitude of count 1
  t.add(EXIF_KEY(0, 0, 0x0112), EXIF_TYPE_BYTE, {7});                        // Orientation as BYTE
  t.add(EXIF_KEY(1, 0, 0x0112), EXIF_TYPE_RATIONAL, longs({3, 1}));         // as RATIONAL
  t.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, Bytes(60000, 'M'));         // 60,000-byte Make
  t.add(EXIF_KEY(0, 3, 0x0001), EXIF_TYPE_ASCII, Bytes(500, 'N'));           // 500-byte reference
  t.add(EXIF_KEY(0, 1, 0x829A), EXIF_TYPE_RATIONAL, {});                     // count 0
  t.add(EXIF_KEY(0, 1, 0x9000), EXIF_TYPE_UNDEFINED, {'0', '2'});            // version of 2 bytes
  t.add(EXIF_KEY(0, 3, 0x0000), EXIF_TYPE_ASCII, asciiz("2.2"));             // version of another type
  t.add(EXIF_KEY(0, 0, 0x0110), EXIF_TYPE_ASCII, text("no zero"));          // ASCII without its zero

  uint32_t o[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(exif_getTagGPSLatitude(&s, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]), QVB_E_CORRUPT);
  EXPECT_EQ(std::vector<uint32_t>(o, o + 6), std::vector<uint32_t>(6, 0));
  uint32_t v = 9;
  EXPECT_EQ(exif_getTagOrientation(&s, &v), QVB_OK);
  EXPECT_EQ(v, 7u);
  v = 9;
  EXPECT_EQ(exif_getTagThumbOrientation(&s, &v), QVB_E_CORRUPT);
  EXPECT_EQ(v, 0u);
  uint32_t num = 9, den = 9;
  EXPECT_EQ(exif_getTagExposureTime(&s, &num, &den), QVB_E_CORRUPT);
  EXPECT_EQ(num + den, 0u);

  char make[32 + 4];
  std::memset(make, 'C', sizeof make);
  uint32_t len = 32;
  ASSERT_EQ(exif_getTagMake(&s, make, &len), QVB_OK);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(std::string(make, 32), std::string(31, 'M') + '\0');
  EXPECT_EQ(std::string(make + 32, 4), "CCCC");
  len = 0;
  EXPECT_EQ(exif_getTagMake(&s, nullptr, &len), QVB_OK);
  EXPECT_EQ(len, 60001u) << "stored without its zero: room for one";

  char model[16];
  len = sizeof model;
  ASSERT_EQ(exif_getTagModel(&s, model, &len), QVB_OK);
  EXPECT_EQ(len, 8u);
  EXPECT_STREQ(model, "no zero");
  len = 0;
  EXPECT_EQ(exif_getTagModel(&s, nullptr, &len), QVB_OK);
  EXPECT_EQ(len, 8u) << "the size query leaves room for the zero";

  char ref[2 + 4];
  std::memset(ref, 'C', sizeof ref);
  ASSERT_EQ(exif_getTagGPSLatitudeReference(&s, ref), QVB_OK);
  EXPECT_EQ(std::string(ref, 6), std::string("N\0CCCC", 6));

  uint8_t ver[4 + 2];
  std::memset(ver, 'C', sizeof ver);
  ASSERT_EQ(exif_getTagExifVersion(&s, ver), QVB_OK);
  EXPECT_EQ(Bytes(ver, ver + 6), (Bytes{'0', '2', 0, 0, 'C', 'C'}));
  len = 4;
  EXPECT_EQ(exif_getTagGPSVersion(&s, ver, &len), QVB_E_CORRUPT);
  EXPECT_EQ(len, 0u);
  uint8_t byte = 9;
  EXPECT_EQ(exif_getTagGPSAltitudeReference(&s, &byte), QVB_E_EXIF_NO_ENTRY);
  EXPECT_EQ(byte, 0);
}

// Null arguments give 3 through the public layer.
TEST(ExifTags, NullArgumentsGiveBadArgument) {
  uint32_t v = 0;
  char buf[4];
  EXPECT_EQ(exif_getTagOrientation(nullptr, &v), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_setTagOrientation(nullptr, 1), QVB_E_BAD_ARG);
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  EXPECT_EQ(exif_getTagOrientation(s.s, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_getTagMake(s.s, buf, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_setTagMake(s.s, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(exif_getTagGPSStatus(s.s, nullptr), QVB_E_BAD_ARG);
  std::string huge(65535, 'x');
  EXPECT_EQ(exif_setTagMake(s.s, huge.c_str()), QVB_E_BAD_ARG) << "count 65,536 does not fit";
  huge.pop_back();
  EXPECT_EQ(exif_setTagMake(s.s, huge.c_str()), QVB_OK);
}

// One setter of each family with every allocation failing in turn: nothing
// leaks and the getter returns the old value.
TEST(ExifTags, FailedSetterKeepsTheOldValue) {
  Session s;
  ASSERT_EQ(exif_newSessionWithBlank(&s.s), QVB_OK);
  Bytes thumb(100, 1);
  DTBuffer t{100, thumb.data()};
  ASSERT_EQ(exif_addThumbnailToSession(s.s, &t, nullptr), QVB_OK);
  std::set<Fam> done;
  for (uint32_t i = 0; i < rows().size(); ++i) {
    const Row& r = rows()[i];
    if (!done.insert(r.fam).second) continue;
    Value old = sample(r, i), next = sample(r, i + 1);
    if (r.fam == Fam::LONG) next.n = {77};
    if (r.fam == Fam::BYTE4 || r.fam == Fam::BYTE || r.fam == Fam::UNDEF4) next.s = std::string(4, '\7');
    ASSERT_EQ(r.set(s.s, old), QVB_OK) << r.name;
    qvtest::allocFailSweep([&] {
      const DRESULT res = r.set(s.s, next);
      Value back;
      EXPECT_EQ(r.get(s.s, back), QVB_OK);
      if (res != QVB_OK) EXPECT_EQ(format(r, back), format(r, old)) << r.name;
      return res;
    });
  }
  EXPECT_EQ(done.size(), 11u);
}

}  // namespace
