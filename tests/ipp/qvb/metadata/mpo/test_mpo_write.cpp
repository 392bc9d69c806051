// MPO writing, checked from outside: exiftool reads the index (number of
// images, entries whose starts and lengths the test finds itself, IDs) and
// every picture's attributes; exiftool extracts the pictures, libjpeg-turbo
// decodes them to their sources' pixels; the old MPF segment is gone and
// the other segments keep their order. Then the writer's own promises:
// read back and written again gives the same bytes, two finalizes equal
// one, stepped and budgeted runs equal one call, refusals write nothing,
// a flush that asks for more is retried, a failed write starts over.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>
#include <cstdlib>
#include <string>

#include "mpo_kit.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/metadata/mpo/mpo_internal.h"
#include "support/alloc_sweep.h"
#include "support/jpeg_oracle.h"

using namespace mpotest;

namespace {

// An old MPF segment to be dropped (an index IFD without entries).
const Bytes kOldMpf = {0xFF, 0xE2, 0x00, 0x12, 'M', 'P', 'F', 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0};

// One picture of a planned session: a JPEG added as a stream, or pixels
// (from decoding a JPEG) encoded through the session's encoder.
struct Pic {
  const char* fixture;
  // When true the fixture is only a source of pixels: build decodes it and the session's own
  // encoder makes the JPEG, so the bytes in the session differ from the fixture's.
  bool encode = false;
  // Read only for pictures added as streams; build ignores it when `encode` is set.
  bool oldMpf = false;
};

struct Case {
  const char* name;
  // In session order: entry k here is picture k in the index, in the file and in Built::jpegs.
  std::vector<Pic> pics;
};

const Case kCases[] = {
    {"two streams", {{"base420.jpg"}, {"mpo_b.jpg"}}},
    {"three streams", {{"hdr_exif.jpg"}, {"mpo_c.jpg", false, true}, {"prog420.jpg"}}},
    {"encoded and mixed", {{"base444.jpg", true}, {"mpo_b.jpg", false, true}, {"mpo_c.jpg", true}}},
};

// Values of their own for every attribute: picture k, attribute i.
std::uint32_t value(std::uint32_t k, std::uint32_t i) { return 100 * (k + 1) + i; }

// Sets every attribute on picture `k`, a few on the others, an ID on all.
void setAttributes(DTMpoSession* s, std::uint32_t n, std::uint32_t all) {
  // `all` is the index of one picture, not a count. Values follow value(k, i), so picture 0 gets
  // 105 for attribute 5 and picture 1 gets 205; a value stored under the wrong picture or tag
  // shows up as a wrong number. An ASSERT that fails here leaves only this helper, and the calling
  // test goes on.
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::string id = "quorvex-mpo-id-" + std::to_string(k);
    ASSERT_EQ(dtmposession_setIndividualImageUniqueID(s, k, id.c_str()), QVB_OK);
    // Only picture 0 has bit 29 set. The index test finds it again as flags 4, since 0x20020002 >>
    // 27 is 4, while the low 24 bits give the type 0x020002 for both values.
    ASSERT_EQ(dtmposession_setIndividualImageAttribute(s, k, k == 0 ? 0x20020002u : 0x00020002u), QVB_OK);
    // For the last picture this names an entry past the end of the index (3 of 2). It serves as a
    // distinct value to carry through, not as a working link.
    ASSERT_EQ(dtmposession_setDependentImage1EntryNumber(s, k, std::uint16_t(k + 2)), QVB_OK);
    ASSERT_EQ(dtmposession_setBaseViewpointNum(s, k, value(k, 4)), QVB_OK);
    // Negative numerators check that the sign survives. Picture 0 gets -105/7, which is left
    // unreduced so that the read-back test can tell a stored fraction from a simplified one.
    ASSERT_EQ(dtmposession_setConvergenceAngle(s, k, -std::int32_t(value(k, 5)), 7), QVB_OK);
    // The other pictures stop here, so the tags below stay unset on them. kExpected relies on this
    // when it gives NAN for a picture that is not `all`.
    if (k != all) continue;
    ASSERT_EQ(dtmposession_setPanOrientation(s, k, value(k, 1)), QVB_OK);
    ASSERT_EQ(dtmposession_setPanOverlap_H(s, k, value(k, 2), 3), QVB_OK);
    ASSERT_EQ(dtmposession_setPanOverlap_V(s, k, value(k, 3), 4), QVB_OK);
    ASSERT_EQ(dtmposession_setBaselineLength(s, k, value(k, 6), 1000), QVB_OK);
    ASSERT_EQ(dtmposession_setVerticalDivergence(s, k, -std::int32_t(value(k, 7)), 9), QVB_OK);
    ASSERT_EQ(dtmposession_setAxisDistance_X(s, k, -std::int32_t(value(k, 8)), 10), QVB_OK);
    ASSERT_EQ(dtmposession_setAxisDistance_Y(s, k, std::int32_t(value(k, 9)), 11), QVB_OK);
    ASSERT_EQ(dtmposession_setAxisDistance_Z(s, k, -std::int32_t(value(k, 10)), 12), QVB_OK);
    ASSERT_EQ(dtmposession_setYawAngle(s, k, std::int32_t(value(k, 11)), 13), QVB_OK);
    ASSERT_EQ(dtmposession_setPitchAngle(s, k, -std::int32_t(value(k, 12)), 14), QVB_OK);
    ASSERT_EQ(dtmposession_setRollAngle(s, k, std::int32_t(value(k, 13)), 15), QVB_OK);
  }
  // Set on picture 0 alone, where the index lives. It is n, so exiftool must report the same
  // number for TotalFrames as for NumberOfImages.
  ASSERT_EQ(dtmposession_setTotalFrames(s, 0, n), QVB_OK);
}

// exiftool's names and the values setAttributes gave (absent: NaN).
struct Expected {
  const char* tag;
  // `k` is the picture's index from 0, and `all` says whether it is the picture that got the full
  // set of attributes.
  double (*of)(std::uint32_t k, bool all);
};
// Attribute numbers, signs and denominators must match setAttributes line by line. PanOverlapH of
// picture 1 is value(1, 2) / 3 = 202 / 3, about 67.33. BaselineLength is the exception among the
// optional tags: where nobody set it, it is still expected in the file, with the value 1.
const Expected kExpected[] = {
    {"PanOrientation", [](std::uint32_t k, bool a) { return a ? double(value(k, 1)) : NAN; }},
    {"PanOverlapH", [](std::uint32_t k, bool a) { return a ? value(k, 2) / 3.0 : NAN; }},
    {"PanOverlapV", [](std::uint32_t k, bool a) { return a ? value(k, 3) / 4.0 : NAN; }},
    {"BaseViewpointNum", [](std::uint32_t k, bool) { return double(value(k, 4)); }},
    {"ConvergenceAngle", [](std::uint32_t k, bool) { return -double(value(k, 5)) / 7.0; }},
    {"BaselineLength", [](std::uint32_t k, bool a) { return a ? value(k, 6) / 1000.0 : 1.0; }},
    {"VerticalDivergence", [](std::uint32_t k, bool a) { return a ? -double(value(k, 7)) / 9.0 : NAN; }},
    {"AxisDistanceX", [](std::uint32_t k, bool a) { return a ? -double(value(k, 8)) / 10.0 : NAN; }},
    {"AxisDistanceY", [](std::uint32_t k, bool a) { return a ? value(k, 9) / 11.0 : NAN; }},
    {"AxisDistanceZ", [](std::uint32_t k, bool a) { return a ? -double(value(k, 10)) / 12.0 : NAN; }},
    {"YawAngle", [](std::uint32_t k, bool a) { return a ? value(k, 11) / 13.0 : NAN; }},
    {"PitchAngle", [](std::uint32_t k, bool a) { return a ? -double(value(k, 12)) / 14.0 : NAN; }},
    {"RollAngle", [](std::uint32_t k, bool a) { return a ? value(k, 13) / 15.0 : NAN; }},
};

// An ARGB8888 image of a JPEG's pixels (as libjpeg-turbo decodes them).
DTImage* argbOf(const Bytes& jpeg) {
  // EXPECT does not stop the function, so a failed decode is recorded and the code runs on; only a
  // missing image ends it early with null. The caller owns the returned image and must destroy it.
  const qvtest::OracleImage d = qvtest::oracleDecode(jpeg);
  EXPECT_EQ(d.error, "");
  DTImage* img = nullptr;
  EXPECT_EQ(util_createImage(nullptr, d.width, d.height, 0, 0x4, &img), QVB_OK);
  if (!img) return nullptr;
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      // Rows are found through the image's own scanline, which may be longer than 4 * width. The
      // casts to size_t come before the multiplications, so large pictures do not overflow int.
      std::uint8_t* p = img->buffer->data + std::size_t(y) * img->scanline + 4 * std::size_t(x);
      // The decoded pixels are packed, three bytes each with no padding between rows, unlike the
      // target.
      const std::uint8_t* q = d.pixels.data() + 3 * (std::size_t(y) * d.width + x);
      // Alpha comes first in memory and is fully opaque; the three decoded samples follow in their
      // order.
      p[0] = 255;
      p[1] = q[0];
      p[2] = q[1];
      p[3] = q[2];
    }
  return img;
}

// A planned session with its sources alive; `jpegs` are the pictures as
// the session holds them (for encoded ones, the encoder's output).
struct Built {
  Session session;
  // The session is handed only the raw stream, so the owners are kept here for finalize to read
  // from after build has returned.
  std::vector<SourcePtr> sources;
  // Copies of the bytes, taken before finalize, with any old MPF segment still inside.
  // expectSegments needs that segment present to check that it was dropped.
  std::vector<Bytes> jpegs;
  std::vector<bool> hadOldMpf;
};

// Returns false only when a fixture cannot be opened, and the session may then hold some of the
// pictures. Every other failure is recorded by EXPECT and the loop goes on.
bool build(const Case& c, Built* b) {
  for (const Pic& p : c.pics) {
    Bytes jpeg;
    const std::string path = qvtest::fixturePath(p.fixture);
    if (!std::ifstream(path).good()) return false;
    jpeg = qvtest::readFile(path);
    if (p.encode) {
      DTEncoder* e = nullptr;
      EXPECT_EQ(dtmposession_createJpegEncoder(b->session.s, &e), QVB_OK);
      DTImage* img = argbOf(jpeg);
      EXPECT_EQ(dtencoder_encodeImage(e, img), QVB_OK);
      util_destroyImage(img);
      std::uint32_t n = 0;
      // The count is asked for after encoding, so n - 1 is the picture just made, whatever number
      // of pictures came before it.
      dtmposession_getNumberOfImages(b->session.s, 0, &n);
      DTStream* st = nullptr;
      DTBuffer* buf = nullptr;
      EXPECT_EQ(dtmposession_getStream(b->session.s, n - 1, &st), QVB_OK);
      EXPECT_EQ(dtmposession_uthGetBuffer(b->session.s, n - 1, &buf), QVB_OK);
      std::uint32_t end = 0;
      // The stream's position marks where the encoder stopped. The copy below ends there and not
      // at buf->size, because the buffer may have room beyond the JPEG.
      EXPECT_EQ(dtstream_tell(st, &end), QVB_OK);
      b->jpegs.push_back(Bytes(buf->data, buf->data + end));
      b->hadOldMpf.push_back(false);
    } else {
      // Changes the local copy before it is both added and remembered, so the stream and `jpegs`
      // hold the same bytes.
      if (p.oldMpf) jpeg = withSegmentAfterApp0(jpeg, kOldMpf);
      b->sources.push_back(source(jpeg));
      EXPECT_EQ(dtmposession_addSourceStream(b->session.s, b->sources.back()->s), QVB_OK);
      b->jpegs.push_back(jpeg);
      b->hadOldMpf.push_back(p.oldMpf);
    }
  }
  return true;
}

// The segments the written picture must have: SOI, APP0, the new MPF
// segment, then the source's own after its APP0, old MPF segments dropped.
void expectSegments(const Bytes& source, const Bytes& picture, const std::string& what) {
  const std::vector<Segment> src = headerSegments(source), out = headerSegments(picture);
  // Both counts are checked before anything is indexed: the source needs SOI, APP0 and one segment
  // more, and the picture needs the new MPF segment on top of those.
  ASSERT_GE(src.size(), 3u) << what;
  ASSERT_GE(out.size(), 4u) << what;
  EXPECT_TRUE(out[0] == src[0] && out[1] == src[1]) << what << ": SOI and APP0 first";
  EXPECT_EQ(out[2].marker, 0xE2) << what;
  // Offset 4 skips the marker and the length, two bytes each. The eight bytes compared are "MPF"
  // with its zero, then "II" and 42 ('*') as a little-endian 16-bit number.
  EXPECT_EQ(std::memcmp(out[2].bytes.data() + 4, "MPF\0II*\0", 8), 0) << what << ": a new little-endian MPF segment";
  std::vector<Segment> kept;
  // Starts after SOI and APP0, which were compared above. Comparing four bytes takes in the zero
  // after "MPF", so APP2 segments of other kinds, such as ICC profiles, count as kept.
  for (std::size_t i = 2; i < src.size(); ++i)
    if (!(src[i].marker == 0xE2 && std::memcmp(src[i].bytes.data() + 4, "MPF", 4) == 0)) kept.push_back(src[i]);
  // The three extra segments of the picture are SOI, APP0 and the new MPF. Equal counts also make
  // out[3 + i] valid in the loop below.
  ASSERT_EQ(out.size() - 3, kept.size()) << what;
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(out[3 + i] == kept[i]) << what << " segment " << i;
}

}  // namespace

TEST(MpoWrite, ExiftoolIndexesWhatTheTestFinds) {
  QV_REQUIRE_PROGRAM("exiftool");
  QV_REQUIRE_PROGRAM("djpeg");
  for (const Case& c : kCases) {
    Built b;
    if (!build(c, &b)) QV_MISSING_ORACLE("fixtures of case " << c.name << " missing");
    const std::uint32_t n = std::uint32_t(c.pics.size());
    // The last picture gets the full set, so one case covers both a picture with every tag and
    // pictures, the first among them, with most tags absent.
    const std::uint32_t all = n - 1;
    setAttributes(b.session.s, n, all);
    const Bytes file = written(b.session.s);
    const std::string path = qvtest::scratchPath("mpo_write.mpo");
    qvtest::writeFile(path, file);

    const std::vector<Picture> found = walkPictures(file);
    // An ASSERT because the loop below indexes `found` by picture number.
    ASSERT_EQ(found.size(), n) << c.name;
    // The last picture must reach the end of the file, so no stray bytes follow it.
    EXPECT_EQ(found.back().start + found.back().length, file.size()) << c.name;
    const std::vector<ExifLine> mpf = exifMpf(path);
    EXPECT_EQ(exifValue(mpf, "MPF0", "NumberOfImages"), std::to_string(n)) << c.name;
    EXPECT_EQ(exifValue(mpf, "MPF0", "TotalFrames"), std::to_string(n)) << c.name;
    EXPECT_EQ(exifValue(mpf, "MPImage" + std::to_string(n + 1), "MPImageStart"), "(absent)") << c.name << ": only N entries";
    std::string ids;
    for (std::uint32_t k = 0; k < n; ++k) {
      // exiftool numbers its groups from 1, so picture k is in MPImage(k + 1).
      const std::string g = "MPImage" + std::to_string(k + 1), what = std::string(c.name) + " picture " + std::to_string(k);
      // The expected start and length come from the test's own walk through the file's JPEGs, so a
      // wrong offset in the index cannot confirm itself.
      EXPECT_EQ(exifValue(mpf, g, "MPImageStart"), std::to_string(found[k].start)) << what;
      EXPECT_EQ(exifValue(mpf, g, "MPImageLength"), std::to_string(found[k].length)) << what;
      // Compared as decimal text: 0x020002 is "131074".
      EXPECT_EQ(exifValue(mpf, g, "MPImageType"), std::to_string(0x020002)) << what;
      EXPECT_EQ(exifValue(mpf, g, "MPImageFlags"), k == 0 ? "4" : "0") << what;  // representative image
      EXPECT_EQ(exifValue(mpf, g, "DependentImage1EntryNumber"), std::to_string(k + 2)) << what;
      std::string id = "quorvex-mpo-id-" + std::to_string(k);
      // The ID list has a slot of fixed size for each picture, so short IDs are filled up with
      // zeros. The joined string is compared with exiftool's raw output once all pictures are
      // done.
      id.resize(DTMPO_UID_BYTES, '\0');
      ids += id;

      const Bytes picture = slice(file, found[k]);
      // Picture 0 is left out because it starts the file itself; only the later ones are extracted
      // as embedded images.
      if (k > 0) EXPECT_EQ(exifMpImage(path, int(k) + 1), picture) << what << ": exiftool's extraction";
      const qvtest::OracleImage mine = qvtest::oracleDecode(picture), theirs = qvtest::oracleDecode(b.jpegs[k]);
      EXPECT_EQ(mine.error, "") << what;
      // Pixels are compared and not bytes, since the written picture has a new MPF segment and may
      // have lost an old one.
      EXPECT_TRUE(mine.width == theirs.width && mine.height == theirs.height && mine.pixels == theirs.pixels)
          << what << ": decodes to its source's pixels";
      expectSegments(b.jpegs[k], picture, what);
      // djpeg itself: the picture as exiftool extracts it and its source
      // decode to the same pixels.
      const std::string one = qvtest::scratchPath("mpo_picture.jpg"), src = qvtest::scratchPath("mpo_source.jpg");
      qvtest::writeFile(one, k > 0 ? exifMpImage(path, int(k) + 1) : picture);
      qvtest::writeFile(src, b.jpegs[k]);
      const qvtest::ProgramResult dOne = qvtest::runProgram({"djpeg", "-ppm", one});
      const qvtest::ProgramResult dSrc = qvtest::runProgram({"djpeg", "-ppm", src});
      EXPECT_EQ(dOne.exitCode, 0) << what << ": " << dOne.err;
      // The check for empty output keeps two failed runs, which would both give nothing, from
      // counting as equal.
      EXPECT_TRUE(!dOne.out.empty() && dOne.out == dSrc.out) << what << ": djpeg gives other pixels";

      // The picture's own MPF segment, as exiftool reads it alone.
      qvtest::writeFile(one, picture);
      // Read from a file with this picture alone, so the attributes must come from its own segment
      // and not from the first picture's.
      const std::vector<ExifLine> own = exifMpf(one);
      EXPECT_EQ(exifValue(own, "MPF0", "MPFVersion"), "0100") << what;
      EXPECT_EQ(exifValue(own, "MPF0", "MPIndividualNum"), std::to_string(k + 1)) << what;
      for (const Expected& e : kExpected) {
        const double want = e.of(k, k == all);
        std::string got = exifValue(own, "MPF0", e.tag);
        if (std::string(e.tag) == "PanOrientation" && got != "(absent)") {
          // exiftool lists this LONG as its four bytes, the high one first.
          std::stringstream bytes(got);
          // For example, 301 is listed as "0 0 1 45", and 1 * 256 + 45 gives 301 again. Values
          // above 255 need this, which is why the text cannot be compared directly.
          std::uint32_t v = 0, byte = 0;
          while (bytes >> byte) v = v << 8 | byte;
          got = std::to_string(v);
        }
        // NAN is never equal to anything, itself included, so absence has to be tested with isnan.
        if (std::isnan(want)) {
          EXPECT_EQ(got, "(absent)") << what << " " << e.tag;
        } else {
          // The relative part allows for the limited digits exiftool prints. An absent tag cannot
          // slip through: strtod turns "(absent)" into 0, and none of the expected numbers is near
          // 0.
          EXPECT_NEAR(std::strtod(got.c_str(), nullptr), want, 1e-6 * std::fabs(want) + 1e-9) << what << " " << e.tag << " " << got;
        }
      }
    }
    const qvtest::ProgramResult uid = qvtest::runProgram({"exiftool", "-b", "-ImageUIDList", path});
    // Built from the output's begin and end, so the zeros that pad each ID do not cut the string
    // short.
    EXPECT_EQ(std::string(uid.out.begin(), uid.out.end()), ids) << c.name;
    // The whole file goes to a plain JPEG decoder, which must accept it although more pictures
    // follow the first.
    const qvtest::ProgramResult dj = qvtest::runProgram({"djpeg", "-outfile", "/dev/null", path});
    EXPECT_EQ(dj.exitCode, 0) << c.name << ": " << dj.err;
  }
}

TEST(MpoWrite, ReadBackGivesTheSameSessionAndTheSameBytes) {
  for (const Case& c : kCases) {
    Built b;
    if (!build(c, &b)) QV_MISSING_ORACLE("fixtures of case " << c.name << " missing");
    const std::uint32_t n = std::uint32_t(c.pics.size());
    setAttributes(b.session.s, n, n - 1);
    const Bytes file = written(b.session.s);
    const std::vector<Picture> found = walkPictures(file);
    ASSERT_EQ(found.size(), n);

    Session back(readMpo(file));
    ASSERT_NE(back.s, nullptr) << c.name;
    std::uint32_t count = 0;
    ASSERT_EQ(dtmposession_getNumberOfImages(back.s, 0, &count), QVB_OK);
    ASSERT_EQ(count, n) << c.name;
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::string what = std::string(c.name) + " picture " + std::to_string(k);
      // Every tag present in one is present in the other, with its value.
      for (std::uint32_t tag : {DTMPO_TAG_MPF_VERSION, DTMPO_TAG_NUMBER_OF_IMAGES, DTMPO_TAG_MP_ENTRY,
                                DTMPO_TAG_IMAGE_UID_LIST, DTMPO_TAG_TOTAL_FRAMES, DTMPO_TAG_MP_INDIVIDUAL_NUM})
        EXPECT_EQ(dtmposession_tagExists(back.s, k, tag), dtmposession_tagExists(b.session.s, k, tag))
            << what << std::hex << " tag " << tag;
      // Walks the tag numbers one by one, so tags that were never set are compared too and must be
      // absent on both sides.
      for (std::uint32_t tag = DTMPO_TAG_PAN_ORIENTATION; tag <= DTMPO_TAG_ROLL_ANGLE; ++tag)
        EXPECT_EQ(dtmposession_tagExists(back.s, k, tag), dtmposession_tagExists(b.session.s, k, tag))
            << what << std::hex << " tag " << tag;
      DTMpoSRational x{}, y{};
      EXPECT_EQ(dtmposession_getConvergenceAngle(back.s, k, &x), QVB_OK);
      EXPECT_EQ(dtmposession_getConvergenceAngle(b.session.s, k, &y), QVB_OK);
      // Compares numerator and denominator, not the quotient: -105/7 read back as -15/1 would
      // fail.
      EXPECT_TRUE(x.numerator == y.numerator && x.denominator == y.denominator) << what;
      std::uint32_t a = 0, v = 0;
      EXPECT_EQ(dtmposession_getMPIndividualNum(back.s, k, &v), QVB_OK);
      EXPECT_EQ(v, k + 1) << what;
      EXPECT_EQ(dtmposession_getIndividualImageAttribute(back.s, k, &a), QVB_OK);
      EXPECT_EQ(a, k == 0 ? 0x20020002u : 0x00020002u) << what;
      std::uint16_t dep = 0;
      EXPECT_EQ(dtmposession_getDependentImage1EntryNumber(back.s, k, &dep), QVB_OK);
      EXPECT_EQ(dep, k + 2) << what;
      const char* id = nullptr;
      EXPECT_EQ(dtmposession_getIndividualImageUniqueID(back.s, k, &id), QVB_OK);
      EXPECT_EQ(std::string(id ? id : ""), "quorvex-mpo-id-" + std::to_string(k)) << what;
      // The picture's own stream holds exactly its bytes in the file.
      EXPECT_EQ(pictureBytes(back.s, k, found[k].length), slice(file, found[k])) << what;
      DTBuffer* buf = nullptr;
      ASSERT_EQ(dtmposession_uthGetBuffer(back.s, k, &buf), QVB_OK);
      // The whole buffer is compared by its size, so it must hold the picture and nothing after
      // it.
      EXPECT_EQ(Bytes(buf->data, buf->data + buf->size), slice(file, found[k])) << what;
    }
    // Written again from what was read: the same file, in every drive.
    EXPECT_EQ(written(back.s), file) << c.name;
    // Each drive reads the file into a new session, because a session that has written to one
    // output refuses another.
    for (Drive how : {Drive::kStepped, Drive::kBudget}) {
      Session again(readMpo(file));
      EXPECT_EQ(written(again.s, how), file) << c.name << (how == Drive::kStepped ? " stepped" : " in budgets");
    }
  }
}

TEST(MpoWrite, TwoFinalizesOnOneOutputEqualOne) {
  Bytes a, b, c;
  MPO_REQUIRE_FIXTURE(a, "base420.jpg");
  MPO_REQUIRE_FIXTURE(b, "mpo_b.jpg");
  MPO_REQUIRE_FIXTURE(c, "mpo_c.jpg");
  auto sa = source(a), sb = source(b), sc = source(c);
  Session one;
  // The same three streams are added to both sessions in this test, so the first run must leave
  // them fit to be read again.
  for (DTStream* st : {sa->s, sb->s, sc->s}) ASSERT_EQ(dtmposession_addSourceStream(one.s, st), QVB_OK);
  for (std::uint32_t k = 0; k < 3; ++k)
    ASSERT_EQ(dtmposession_setIndividualImageUniqueID(one.s, k, ("id" + std::to_string(k)).c_str()), QVB_OK);
  // The reference: three pictures and their index written in one go.
  const Bytes whole = written(one.s);

  Session twice;
  ASSERT_EQ(dtmposession_addSourceStream(twice.s, sa->s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(twice.s, sb->s), QVB_OK);
  for (std::uint32_t k = 0; k < 2; ++k)
    ASSERT_EQ(dtmposession_setIndividualImageUniqueID(twice.s, k, ("id" + std::to_string(k)).c_str()), QVB_OK);
  Output out;
  // The three finalizes on this output use three different drives, so going on after an earlier
  // run is checked for each way of running.
  ASSERT_EQ(finalize(twice.s, out.s, Drive::kStepped).result, QVB_OK);
  const Bytes first = out.bytes();
  EXPECT_EQ(walkPictures(first).size(), 2u);
  // Another stream is refused, and nothing goes to it; the first output
  // can still be continued.
  Output other;
  EXPECT_EQ(dtmposession_finalize(twice.s, other.s, nullptr), QVB_E_WRONG_STATE);
  EXPECT_TRUE(other.bytes().empty());
  ASSERT_EQ(dtmposession_addSourceStream(twice.s, sc->s), QVB_OK);
  // Needed before the next finalize: once some pictures have IDs, one without is refused with
  // QVB_E_NOT_READY, as the "missing ID" row of the refusals test shows.
  ASSERT_EQ(dtmposession_setIndividualImageUniqueID(twice.s, 2, "id2"), QVB_OK);
  // The caller moved the output: the continuation goes to the file's end.
  ASSERT_EQ(dtstream_seek(out.s, 5), QVB_OK);
  ASSERT_EQ(finalize(twice.s, out.s, Drive::kOneCall).result, QVB_OK);
  // Equality with the reference means that the index, which grew from two entries to three, is
  // also the one a single run gives.
  EXPECT_EQ(out.bytes(), whole);
  // A finalize with nothing new rewrites the same index.
  ASSERT_EQ(finalize(twice.s, out.s, Drive::kBudget).result, QVB_OK);
  EXPECT_EQ(out.bytes(), whole);
}

// Each refusal comes before the first byte: the output stays empty.
TEST(MpoWrite, RefusalsWriteNothing) {
  Bytes a, b;
  MPO_REQUIRE_FIXTURE(a, "base420.jpg");
  MPO_REQUIRE_FIXTURE(b, "hdr_exif.jpg");
  // SOI takes bytes 0 and 1, the APP0 marker 2 and 3, its length 4 and 5. The length counts itself
  // but not the marker, so a length of 16 puts the end at 20.
  const std::size_t app0End = 4 + be16(b, 4);
  const Bytes exifFirst = splice(b, 2, {}, app0End);  // SOI, then the Exif APP1: no APP0
  // A JPEG whose first segment after the APP0 says length 0 (or 1).
  auto badLength = [&](std::uint8_t len) {
    // A comment segment. Its length counts its own two bytes, so 2 is the least a valid one can
    // say, and 0 and 1 are both impossible.
    Bytes j = withSegmentAfterApp0(a, {0xFF, 0xFE, 0x00, len, 'x', 'y'});
    return j;
  };
  Bytes noEoi(a.begin(), a.end() - 2);
  // Ends in a proper EOI, so the refusal must come from the missing SOI.
  const Bytes notJpeg = {'n', 'o', 't', ' ', 'a', ' ', 'J', 'P', 'E', 'G', 0xFF, 0xD9};

  struct Refusal {
    const char* name;
    DRESULT code;
    // Sources go into the caller's vector, because they must still exist when finalize runs after
    // setUp has returned.
    std::function<void(DTMpoSession*, std::vector<SourcePtr>&)> setUp;
    bool seekableOutput = true;
  };
  // ASSERT_EQ needs a function that returns void, and on failure it leaves only this lambda.
  auto add = [](DTMpoSession* s, std::vector<SourcePtr>& keep, const Bytes& j) {
    keep.push_back(source(j));
    ASSERT_EQ(dtmposession_addSourceStream(s, keep.back()->s), QVB_OK);
  };
  const std::vector<Refusal> table = {
      {"no pictures", QVB_E_WRONG_STATE, [](DTMpoSession*, std::vector<SourcePtr>&) {}},
      {"Exif-first picture", QVB_E_NOT_AVAILABLE,
       [&](DTMpoSession* s, std::vector<SourcePtr>& k) {
         // A good picture goes first. An empty output then proves that the later pictures were
         // checked before the first was copied.
         add(s, k, a);
         add(s, k, exifFirst);
       }},
      {"index tag in image 1", QVB_E_NOT_READY,
       [&](DTMpoSession* s, std::vector<SourcePtr>& k) {
         add(s, k, a);
         add(s, k, a);
         // Sets the presence bit directly in the second picture's record; tags of the index belong
         // to the first picture only.
         s->next->mp.present[qv::mpo::kWordIndex] |= qv::mpo::kNumberBit;
       }},
      {"missing ID", QVB_E_NOT_READY,
       [&](DTMpoSession* s, std::vector<SourcePtr>& k) {
         add(s, k, a);
         add(s, k, a);
         ASSERT_EQ(dtmposession_setIndividualImageUniqueID(s, 0, "only the first"), QVB_OK);
       }},
      {"non-seekable output", QVB_E_NOT_AVAILABLE, [&](DTMpoSession* s, std::vector<SourcePtr>& k) { add(s, k, a); },
       false},
      {"segment length 0", QVB_E_CORRUPT,
       [&](DTMpoSession* s, std::vector<SourcePtr>& k) {
         add(s, k, a);
         add(s, k, badLength(0));
       }},
      {"segment length 1", QVB_E_CORRUPT,
       [&](DTMpoSession* s, std::vector<SourcePtr>& k) {
         // The bad picture comes first here and second in the row above, so both places are
         // covered.
         add(s, k, badLength(1));
         add(s, k, a);
       }},
      {"no EOI", QVB_E_CORRUPT,
       [&](DTMpoSession* s, std::vector<SourcePtr>& k) {
         add(s, k, a);
         add(s, k, noEoi);
       }},
      {"no SOI", QVB_E_CORRUPT, [&](DTMpoSession* s, std::vector<SourcePtr>& k) { add(s, k, notJpeg); }},
  };
  for (const Refusal& t : table) {
    // Stepped runs matter as much as single calls: a refusal that came only after some steps had
    // written would leave bytes in the output.
    for (Drive how : {Drive::kOneCall, Drive::kStepped}) {
      Session s;
      std::vector<SourcePtr> keep;
      t.setUp(s.s, keep);
      TestOutput::Options o;
      o.seekable = t.seekableOutput;
      TestOutput out(o);
      EXPECT_EQ(finalize(s.s, out.stream(), how).result, t.code) << t.name;
      EXPECT_TRUE(out.bytes().empty()) << t.name;
      // The session stays valid: once mended, it writes.
      if (t.code == QVB_E_NOT_READY && std::string(t.name) == "missing ID") {
        // The refused run wrote nothing, so the session is not tied to that output and may now
        // write to `good`.
        ASSERT_EQ(dtmposession_setIndividualImageUniqueID(s.s, 1, "now the second"), QVB_OK);
        TestOutput good;
        EXPECT_EQ(finalize(s.s, good.stream(), how).result, QVB_OK);
        EXPECT_EQ(walkPictures(good.bytes()).size(), 2u);
      }
    }
  }
  // A picture stream that cannot seek.
  Session s;
  DTStream* chunk = nullptr;
  ASSERT_EQ(dtstream_createChunkStream(&chunk), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s.s, chunk), QVB_OK);
  TestOutput out;
  EXPECT_EQ(dtmposession_finalize(s.s, out.stream(), nullptr), QVB_E_NOT_AVAILABLE);
  EXPECT_TRUE(out.bytes().empty());
  dtstream_destroy(chunk);
  EXPECT_EQ(dtmposession_finalize(nullptr, out.stream(), nullptr), QVB_E_BAD_ARG);
  // The picture stream has already been destroyed, so the null output has to be refused before any
  // picture is touched.
  EXPECT_EQ(dtmposession_finalize(s.s, nullptr, nullptr), QVB_E_BAD_ARG);
}

TEST(MpoWrite, FlushAskingForMoreIsRetriedAndFailuresStartOver) {
  Bytes a, b;
  MPO_REQUIRE_FIXTURE(a, "base420.jpg");
  MPO_REQUIRE_FIXTURE(b, "mpo_b.jpg");
  auto sa = source(a), sb = source(b);
  Session s;
  ASSERT_EQ(dtmposession_addSourceStream(s.s, sa->s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s.s, sb->s), QVB_OK);
  const Bytes file = written(s.s);

  // The flush answers 1537 three times: three more steps, the same file.
  Session s2;
  ASSERT_EQ(dtmposession_addSourceStream(s2.s, sa->s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s2.s, sb->s), QVB_OK);
  TestOutput::Options stall;
  stall.flushStalls = 3;
  TestOutput stalled(stall);
  // Counts the steps of the same job without stalls. It has a session of its own, since one that
  // has already written would do different work.
  const DriveResult plain = [&] {
    Session s3;
    EXPECT_EQ(dtmposession_addSourceStream(s3.s, sa->s), QVB_OK);
    EXPECT_EQ(dtmposession_addSourceStream(s3.s, sb->s), QVB_OK);
    TestOutput o;
    return finalize(s3.s, o.stream(), Drive::kStepped);
  }();
  const DriveResult retried = finalize(s2.s, stalled.stream(), Drive::kStepped);
  EXPECT_EQ(retried.result, QVB_OK);
  EXPECT_EQ(retried.steps, plain.steps + 3);
  // Three flushes that ask for more and one that succeeds.
  EXPECT_EQ(stalled.flushes(), 4u);
  EXPECT_EQ(stalled.bytes(), file);

  // A write error midway ends the iteration with its code; the next
  // finalize, on another stream, writes the whole file again.
  TestOutput::Options broken;
  broken.failAfter = 9000;
  TestOutput failing(broken);
  EXPECT_EQ(finalize(s2.s, failing.stream(), Drive::kOneCall).result, QVB_E_WRONG_STATE);  // s2 wrote to `stalled`
  Session s4;
  ASSERT_EQ(dtmposession_addSourceStream(s4.s, sa->s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s4.s, sb->s), QVB_OK);
  EXPECT_EQ(finalize(s4.s, failing.stream(), Drive::kStepped).result, QVB_E_FILE_WRITE);
  TestOutput fresh;
  // Unlike s2, which finished on `stalled`, s4 never completed a file, so it may change to another
  // stream and must start from the first byte.
  EXPECT_EQ(finalize(s4.s, fresh.stream(), Drive::kStepped).result, QVB_OK);
  EXPECT_EQ(fresh.bytes(), file);
}

// Picture streams that answer 1537 now and then: the steps resume where
// they were, and the file is the same.
TEST(MpoWrite, PictureStreamsAskingForMoreGiveTheSameFile) {
  Bytes a, b;
  MPO_REQUIRE_FIXTURE(a, "hdr_exif.jpg");
  MPO_REQUIRE_FIXTURE(b, "mpo_c.jpg");
  // Changed before both the plain source and the interrupted ones are made, so every run has the
  // same input, with a segment to drop.
  b = withSegmentAfterApp0(b, kOldMpf);
  auto sa = source(a), sb = source(b);
  Session s;
  ASSERT_EQ(dtmposession_addSourceStream(s.s, sa->s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s.s, sb->s), QVB_OK);
  const Bytes file = written(s.s);
  // Different piece sizes move the interruptions to different places in the headers and the
  // picture data.
  for (std::uint32_t piece : {1u, 7u, 1000u}) {
    HiccupSource ha(a, piece), hb(b, piece);
    Session h;
    ASSERT_EQ(dtmposession_addSourceStream(h.s, ha.stream()), QVB_OK);
    ASSERT_EQ(dtmposession_addSourceStream(h.s, hb.stream()), QVB_OK);
    Output out;
    const DriveResult d = finalize(h.s, out.s, Drive::kStepped);
    EXPECT_EQ(d.result, QVB_OK) << piece;
    // Without this the test would also pass if the streams never interrupted anything.
    EXPECT_GT(ha.hiccups() + hb.hiccups(), 0u);
    EXPECT_EQ(out.bytes(), file) << piece;
  }
}

TEST(MpoWrite, StepsAreBoundedAndEstimated) {
  // A picture of some megabytes: its copy takes several steps, each within
  // its slice, and the estimate made before the first byte holds.
  Bytes big;
  MPO_REQUIRE_FIXTURE(big, "bits_big.jpg");
  // Inserting an empty segment changes nothing, so this is a plain copy of `big` to grow.
  Bytes padded = withSegmentAfterApp0(big, {});
  // Grow the picture past two copy slices with comment segments.
  Bytes com(4 + 65000, 'c');
  com[0] = 0xFF;
  com[1] = 0xFE;
  // 65002 is the 65000 bytes of filler plus the length field's own two; the marker is not counted.
  // High byte first, this is 0xFD 0xEA.
  com[2] = std::uint8_t(65002 >> 8);
  com[3] = std::uint8_t(65002 & 0xFF);
  // Adds 80 * 65004 = 5,200,320 bytes, more than two slices of 2 MiB (4,194,304), so the copy of
  // this picture must be split.
  for (int i = 0; i < 80; ++i) padded = withSegmentAfterApp0(padded, com);
  auto sa = source(padded), sb = source(big);
  Session s;
  ASSERT_EQ(dtmposession_addSourceStream(s.s, sa->s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s.s, sb->s), QVB_OK);
  Output out;
  DTIterator* it = nullptr;
  ASSERT_EQ(dtmposession_finalize(s.s, out.s, &it), QVB_OK);
  std::uint32_t estimate = 0;
  std::uint32_t steps = 0, last = 0, biggest = 0;
  DRESULT r = QVB_OK;
  // Each step answers QVB_OK while there is more to do, so the loop also ends on an error, which
  // the check for QVB_DONE then reports.
  while (r == QVB_OK) {
    r = qvbiterator_iterate(it);
    ++steps;
    // Taken once, after the first step, and compared with the real count at the end, so a later
    // correction of the estimate would not help.
    if (steps == 1) estimate = qv::mpo::estimatedSteps(it);
    const std::uint32_t now = out.bytes().size();
    // The growth of the output in one step stands for the work that step did.
    biggest = std::max(biggest, now - last);
    last = now;
  }
  EXPECT_EQ(r, QVB_DONE);
  std::uint32_t hundreds = 0;
  EXPECT_EQ(qvbiterator_estimateCount(it, &hundreds), QVB_OK);
  EXPECT_GE(hundreds, 1u);
  qvbiterator_destroy(it);
  EXPECT_GE(steps, 5u);
  EXPECT_EQ(steps, estimate);
  // The 70000 bytes of slack are more than the largest JPEG segment (65,537 with its marker), so a
  // step may write a header besides its slice.
  EXPECT_LE(biggest, (2u << 20) + 70000u) << "a step copied more than its slice";
  const std::vector<Picture> found = walkPictures(out.bytes());
  ASSERT_EQ(found.size(), 2u);
  // Comment segments do not change the picture, so the padded copy must decode like the original.
  EXPECT_EQ(qvtest::oracleDecode(slice(out.bytes(), found[0])).pixels, qvtest::oracleDecode(big).pixels);
}

TEST(MpoWrite, AllocationSweepOverFinalize) {
  Bytes a, b;
  MPO_REQUIRE_FIXTURE(a, "base420.jpg");
  MPO_REQUIRE_FIXTURE(b, "mpo_c.jpg");
  // Made outside the swept function, so the sweep covers the session's work and the output but not
  // the making of the sources.
  auto sa = source(a), sb = source(b);
  for (Drive how : {Drive::kOneCall, Drive::kStepped}) {
    qvtest::allocFailSweep([&]() -> DRESULT {
      // A plain pointer, so that a failed create can be returned as its code. From then on every
      // path reaches the destroy at the end, whichever call failed.
      DTMpoSession* s = nullptr;
      DRESULT r = dtmposession_create(&s);
      if (r != QVB_OK) return r;
      r = dtmposession_addSourceStream(s, sa->s);
      if (r == QVB_OK) r = dtmposession_addSourceStream(s, sb->s);
      // The IDs are set in reverse order, so the first picture has none while the second already
      // does.
      if (r == QVB_OK) r = dtmposession_setIndividualImageUniqueID(s, 1, "id");
      if (r == QVB_OK) r = dtmposession_setIndividualImageUniqueID(s, 0, "id");
      if (r == QVB_OK) {
        // The output lives in this block and is gone before the session is destroyed.
        Output out(true);
        r = out.s ? finalize(s, out.s, how).result : QVB_E_NO_MEMORY;
      }
      dtmposession_destroy(s);
      return r;
    });
  }
}

TEST(MpoWrite, FieldWritersGiveTwelveWhenShortOfRoom) {
  std::uint8_t room[5] = {};
  DTBuffer buf{5, room};
  DTStream* s = nullptr;
  ASSERT_EQ(dtstream_createBufferStream(&buf, 5, &s), QVB_OK);
  EXPECT_EQ(dtmposession_writeUInt16BE(s, 0x1234), QVB_OK);
  EXPECT_EQ(dtmposession_writeUInt16(s, 0x1234), QVB_OK);
  // Four bytes are used and one is left. The write must fail as a whole: the next line puts 0xAB
  // in the fifth byte, which works only if the position has not moved.
  EXPECT_EQ(dtmposession_writeUInt32(s, 1), QVB_E_NOT_AVAILABLE);
  EXPECT_EQ(dtmposession_writeUInt8(s, 0xAB), QVB_OK);
  // The big-endian write gives 12 34 and the plain one 34 12, so the same number shows both byte
  // orders.
  EXPECT_EQ(Bytes(room, room + 5), (Bytes{0x12, 0x34, 0x34, 0x12, 0xAB}));
  EXPECT_EQ(dtmposession_writeIfdEntry(s, 1, 2, 3, 4), QVB_E_NOT_AVAILABLE);
  dtstream_destroy(s);
  Output out;
  EXPECT_EQ(dtmposession_writeIfdEntry(out.s, 0xB001, 4, 1, 0x01020304), QVB_OK);
  // Twelve bytes, all little-endian: tag (2), type (2), count (4) and value (4).
  EXPECT_EQ(out.bytes(), (Bytes{0x01, 0xB0, 4, 0, 1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(dtmposession_writeUInt8(nullptr, 1), QVB_E_BAD_ARG);
}
