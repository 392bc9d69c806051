// MPO session records: the defaults of a new session, the 13 attributes as
// one table (set, get, remove, presence), the entry table and ID rules, the
// image-number checks, and adding pictures (the 513th refused, a failed
// addition leaving the session as it was).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mpo_kit.h"
#include "qvb/codecs/encoder/dtencoder.h"
#include "qvb/metadata/mpo/mpo_internal.h"
#include "support/alloc_sweep.h"

using namespace mpotest;

namespace {

// One attribute of the table, reached through its three functions.
struct Attribute {
  // Shown in each failure message, since one loop runs the same checks over the whole table.
  const char* name;
  // Passed to dtmposession_tagExists, which must answer 1 after the set and 0 after the remove.
  std::uint32_t tag;
  // Picks the test values and the expected second word: a rational gets its denominator back, a
  // long gets 0.
  bool rational;
  // The last two arguments are numerator and denominator. A long attribute takes the first as its
  // value and ignores the second, so one signature serves both kinds.
  DRESULT (*set)(DTMpoSession*, std::uint32_t, std::uint32_t, std::uint32_t);
  // Both out pointers must be valid even for a long attribute, because the adapters write through
  // them whatever the library call answers.
  DRESULT (*get)(DTMpoSession*, std::uint32_t, std::uint32_t*, std::uint32_t*);
  DRESULT (*remove)(DTMpoSession*, std::uint32_t);
};

// Builds one row for a single-value attribute by pasting Name onto the set, get and remove
// prefixes. The lambdas capture nothing, which is what lets them convert to the plain function
// pointers of Attribute. The getter writes 0 as denominator, so the loop has a fixed value to
// expect there.
#define MPO_LONG(Name, Tag)                                                                                    \
  Attribute {                                                                                                  \
    #Name, Tag, false,                                                                                         \
        [](DTMpoSession* s, std::uint32_t n, std::uint32_t v, std::uint32_t) { return dtmposession_set##Name(s, n, v); }, \
        [](DTMpoSession* s, std::uint32_t n, std::uint32_t* v, std::uint32_t* d) {                              \
          *d = 0;                                                                                              \
          return dtmposession_get##Name(s, n, v);                                                              \
        },                                                                                                     \
        dtmposession_remove##Name                                                                              \
  }
// The same for a pair of words. Word is the field type of Pair, signed or unsigned, and the casts
// there and back keep the bit pattern: 0x80000005 goes in as -2147483643 and is read back as
// 0x80000005. The pair starts zeroed, so a getter that fails without writing still leaves defined
// values to copy out.
#define MPO_RATIONAL(Name, Tag, Pair, Word)                                                                    \
  Attribute {                                                                                                  \
    #Name, Tag, true,                                                                                          \
        [](DTMpoSession* s, std::uint32_t n, std::uint32_t v, std::uint32_t d) {                               \
          return dtmposession_set##Name(s, n, Word(v), Word(d));                                               \
        },                                                                                                     \
        [](DTMpoSession* s, std::uint32_t n, std::uint32_t* v, std::uint32_t* d) {                              \
          Pair p{};                                                                                            \
          const DRESULT r = dtmposession_get##Name(s, n, &p);                                                  \
          *v = std::uint32_t(p.numerator);                                                                     \
          *d = std::uint32_t(p.denominator);                                                                   \
          return r;                                                                                            \
        },                                                                                                     \
        dtmposession_remove##Name                                                                              \
  }

// The position of a row decides its test values, as the loop counts rows from 1. Pair and Word
// must agree in signedness: the overlaps and the baseline length are unsigned, the other rationals
// signed. The individual image number and TotalFrames are not rows here; they are checked by
// direct calls.
const Attribute kAttributes[] = {
    MPO_LONG(PanOrientation, DTMPO_TAG_PAN_ORIENTATION),
    MPO_RATIONAL(PanOverlap_H, DTMPO_TAG_PAN_OVERLAP_H, DTMpoRational, std::uint32_t),
    MPO_RATIONAL(PanOverlap_V, DTMPO_TAG_PAN_OVERLAP_V, DTMpoRational, std::uint32_t),
    MPO_LONG(BaseViewpointNum, DTMPO_TAG_BASE_VIEWPOINT_NUM),
    MPO_RATIONAL(ConvergenceAngle, DTMPO_TAG_CONVERGENCE_ANGLE, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(BaselineLength, DTMPO_TAG_BASELINE_LENGTH, DTMpoRational, std::uint32_t),
    MPO_RATIONAL(VerticalDivergence, DTMPO_TAG_VERTICAL_DIVERGENCE, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(AxisDistance_X, DTMPO_TAG_AXIS_DISTANCE_X, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(AxisDistance_Y, DTMPO_TAG_AXIS_DISTANCE_Y, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(AxisDistance_Z, DTMPO_TAG_AXIS_DISTANCE_Z, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(YawAngle, DTMPO_TAG_YAW_ANGLE, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(PitchAngle, DTMPO_TAG_PITCH_ANGLE, DTMpoSRational, std::int32_t),
    MPO_RATIONAL(RollAngle, DTMPO_TAG_ROLL_ANGLE, DTMpoSRational, std::int32_t),
};

// A source stream that needs no bytes (adding never reads).
struct Dummy {
  // Must stay declared before view: members are initialised in declaration order, and view takes
  // the address of these bytes.
  Bytes bytes = Bytes(16, 0);
  DTBuffer view{16, bytes.data()};
  DTStream* s = nullptr;
  // The session hands back this very stream pointer later, so the tests declare their Dummy
  // objects before the Session. Locals are destroyed in reverse order, and the session is
  // therefore gone before the streams it refers to.
  Dummy() { EXPECT_EQ(dtstream_createBufferStream(&view, 16, &s), QVB_OK); }
  ~Dummy() { dtstream_destroy(s); }
};

}  // namespace

// Image number 0 is usable before any picture is added: the tags, TotalFrames and the per-image
// defaults all answer for it, while everything tied to a picture or its entry refuses.
TEST(MpoSession, NewSessionDefaults) {
  Session s;
  struct Default {
    std::uint32_t tag;
    std::uint32_t present;
  };
  // The last row uses plain numbers that have no named tag in this table; asking for such a tag
  // must give 0 like an absent one.
  const Default table[] = {
      {DTMPO_TAG_MPF_VERSION, 1},        {DTMPO_TAG_NUMBER_OF_IMAGES, 1},   {DTMPO_TAG_MP_ENTRY, 0},
      {DTMPO_TAG_IMAGE_UID_LIST, 0},     {DTMPO_TAG_TOTAL_FRAMES, 0},       {DTMPO_TAG_MP_INDIVIDUAL_NUM, 1},
      {DTMPO_TAG_PAN_ORIENTATION, 0},    {DTMPO_TAG_PAN_OVERLAP_H, 0},      {DTMPO_TAG_PAN_OVERLAP_V, 0},
      {DTMPO_TAG_BASE_VIEWPOINT_NUM, 1}, {DTMPO_TAG_CONVERGENCE_ANGLE, 1},  {DTMPO_TAG_BASELINE_LENGTH, 1},
      {DTMPO_TAG_VERTICAL_DIVERGENCE, 0}, {DTMPO_TAG_AXIS_DISTANCE_X, 0},   {DTMPO_TAG_ROLL_ANGLE, 0},
      {0xB20E, 0},                       {0xB005, 0},                       {0x0001, 0},
  };
  for (const Default& d : table) EXPECT_EQ(dtmposession_tagExists(s.s, 0, d.tag), d.present) << std::hex << d.tag;
  // Starts away from the expected 0, so a call that answers QVB_OK without writing the count is
  // caught.
  std::uint32_t n = 99;
  EXPECT_EQ(dtmposession_getNumberOfImages(s.s, 0, &n), QVB_OK);
  EXPECT_EQ(n, 0u);
  std::uint32_t v = 0;
  EXPECT_EQ(dtmposession_getBaseViewpointNum(s.s, 0, &v), QVB_OK);
  EXPECT_EQ(v, 1u);
  DTMpoSRational c{};
  EXPECT_EQ(dtmposession_getConvergenceAngle(s.s, 0, &c), QVB_OK);
  // Present does not mean meaningful here: the default pair has all bits set in both words. The
  // fields are signed, so they hold -1 and are cast to compare with the same pattern as the
  // unsigned baseline length below.
  EXPECT_EQ(std::uint32_t(c.numerator), 0xFFFFFFFFu);
  EXPECT_EQ(std::uint32_t(c.denominator), 0xFFFFFFFFu);
  DTMpoRational b{};
  EXPECT_EQ(dtmposession_getBaselineLength(s.s, 0, &b), QVB_OK);
  EXPECT_EQ(b.numerator, 0xFFFFFFFFu);
  EXPECT_EQ(b.denominator, 0xFFFFFFFFu);
  // Removing a default makes the attribute absent; the all-ones pair does not come back on the
  // next get.
  EXPECT_EQ(dtmposession_removeConvergenceAngle(s.s, 0), QVB_OK);
  EXPECT_EQ(dtmposession_getConvergenceAngle(s.s, 0, &c), QVB_E_NOT_FOUND);
  // TotalFrames: absent until set, present after, absent again after removal.
  EXPECT_EQ(dtmposession_getTotalFrames(s.s, 0, &v), QVB_E_NOT_FOUND);
  EXPECT_EQ(dtmposession_setTotalFrames(s.s, 0, 12), QVB_OK);
  EXPECT_EQ(dtmposession_tagExists(s.s, 0, DTMPO_TAG_TOTAL_FRAMES), 1u);
  EXPECT_EQ(dtmposession_getTotalFrames(s.s, 0, &v), QVB_OK);
  EXPECT_EQ(v, 12u);
  // Takes no image number, unlike the removals in the attribute table.
  EXPECT_EQ(dtmposession_removeTotalFrames(s.s), QVB_OK);
  EXPECT_EQ(dtmposession_tagExists(s.s, 0, DTMPO_TAG_TOTAL_FRAMES), 0u);
  // No picture yet: no entry table, no stream, the entry accessors refuse.
  DTStream* st = nullptr;
  // An empty session answers QVB_E_NOT_AVAILABLE, whereas a number past the count of a session
  // with pictures gives QVB_E_NOT_FOUND, as the entry test below checks.
  EXPECT_EQ(dtmposession_getStream(s.s, 0, &st), QVB_E_NOT_AVAILABLE);
  EXPECT_EQ(dtmposession_getIndividualImageAttribute(s.s, 0, &v), QVB_E_NOT_FOUND);
  EXPECT_EQ(dtmposession_setIndividualImageUniqueID(s.s, 0, "x"), QVB_E_NOT_FOUND);
}

// Two pictures are needed: picture 1 is changed while picture 0 shows whether a write reached the
// wrong record, and 2 is then the first number out of range.
TEST(MpoSession, AttributesSetGetRemoveAsOneTable) {
  Dummy d0, d1;
  Session s;
  ASSERT_EQ(dtmposession_addSourceStream(s.s, d0.s), QVB_OK);
  ASSERT_EQ(dtmposession_addSourceStream(s.s, d1.s), QVB_OK);
  std::uint32_t k = 0;
  for (const Attribute& a : kAttributes) {
    // k is raised before use, so the first row, PanOrientation, stores 1001, and ConvergenceAngle
    // in row five stores 0x80000005 over 12. For unsigned rationals the high bit checks that no
    // sign handling creeps in.
    ++k;
    // Values of their own per attribute and picture, signed ones negative.
    const std::uint32_t num = a.rational ? 0x80000000u + k : 1000 + k, den = 7 + k;
    ASSERT_EQ(a.set(s.s, 1, num, den), QVB_OK) << a.name;
    EXPECT_EQ(dtmposession_tagExists(s.s, 1, a.tag), 1u) << a.name;
    std::uint32_t gn = 0, gd = 0;
    ASSERT_EQ(a.get(s.s, 1, &gn, &gd), QVB_OK) << a.name;
    EXPECT_EQ(gn, num) << a.name;
    // For a long attribute den was passed to the setter but dropped there, so 0 from the getter
    // adapter is the right answer.
    EXPECT_EQ(gd, a.rational ? den : 0u) << a.name;
    // Picture 0 keeps its own value or absence.
    std::uint32_t on = 0, od = 0;
    // Some attributes have a default in picture 0 and others do not, so either outcome is
    // accepted; only a value equal to the one just given to picture 1 is wrong.
    const DRESULT other = a.get(s.s, 0, &on, &od);
    if (other == QVB_OK) EXPECT_NE(on, num) << a.name;
    EXPECT_EQ(a.remove(s.s, 1), QVB_OK) << a.name;
    EXPECT_EQ(dtmposession_tagExists(s.s, 1, a.tag), 0u) << a.name;
    EXPECT_EQ(a.get(s.s, 1, &gn, &gd), QVB_E_NOT_FOUND) << a.name;
    // Image numbers: 2 is past the count, null session and out pointers.
    EXPECT_EQ(a.set(s.s, 2, 1, 1), QVB_E_NOT_FOUND) << a.name;
    EXPECT_EQ(a.get(s.s, 2, &gn, &gd), QVB_E_NOT_FOUND) << a.name;
    EXPECT_EQ(a.remove(s.s, 2), QVB_E_NOT_FOUND) << a.name;
    EXPECT_EQ(a.set(nullptr, 0, 1, 1), QVB_E_BAD_ARG) << a.name;
    EXPECT_EQ(a.remove(nullptr, 0), QVB_E_BAD_ARG) << a.name;
  }
  std::uint32_t v = 0;
  // This number is outside the table, so it must still be readable after the loop has removed all
  // 13 attributes of picture 1.
  EXPECT_EQ(dtmposession_getMPIndividualNum(s.s, 1, &v), QVB_OK);
  // Called directly because the table's getters cannot pass a null through: the rational ones hand
  // over the address of their own local pair.
  EXPECT_EQ(dtmposession_getPanOrientation(s.s, 0, nullptr), QVB_E_BAD_ARG);
  // The answer is a presence flag and not a result code, so a null session and a number past the
  // count both read as absent.
  EXPECT_EQ(dtmposession_tagExists(nullptr, 0, DTMPO_TAG_MPF_VERSION), 0u);
  EXPECT_EQ(dtmposession_tagExists(s.s, 5, DTMPO_TAG_MPF_VERSION), 0u);
  // A later record carries the version only in its index word.
  EXPECT_EQ(dtmposession_tagExists(s.s, 1, DTMPO_TAG_MPF_VERSION), 1u);
  EXPECT_EQ(dtmposession_tagExists(s.s, 1, DTMPO_TAG_NUMBER_OF_IMAGES), 0u);
}

// The order of calls matters: picture 0's entry is changed before picture 1 is added, because the
// copy is taken at the moment of adding. Setting the values afterwards would leave picture 1 with
// the earlier ones.
TEST(MpoSession, EntriesAndUniqueIds) {
  Dummy d0, d1;
  Session s;
  ASSERT_EQ(dtmposession_addSourceStream(s.s, d0.s), QVB_OK);
  std::uint32_t attr = 0;
  ASSERT_EQ(dtmposession_getIndividualImageAttribute(s.s, 0, &attr), QVB_OK);
  EXPECT_EQ(attr, DTMPO_DEFAULT_ATTRIBUTE);
  EXPECT_EQ(dtmposession_tagExists(s.s, 0, DTMPO_TAG_MP_ENTRY), 1u);
  // Differs from DTMPO_DEFAULT_ATTRIBUTE, so finding it in entry 1 proves a copy and not a fresh
  // default.
  ASSERT_EQ(dtmposession_setIndividualImageAttribute(s.s, 0, 0x20030000u), QVB_OK);
  ASSERT_EQ(dtmposession_setDependentImage1EntryNumber(s.s, 0, 2), QVB_OK);
  ASSERT_EQ(dtmposession_setDependentImage2EntryNumber(s.s, 0, 3), QVB_OK);
  // The next entry starts as a copy of the previous one.
  ASSERT_EQ(dtmposession_addSourceStream(s.s, d1.s), QVB_OK);
  std::uint16_t dep = 0;
  EXPECT_EQ(dtmposession_getIndividualImageAttribute(s.s, 1, &attr), QVB_OK);
  EXPECT_EQ(attr, 0x20030000u);
  EXPECT_EQ(dtmposession_getDependentImage1EntryNumber(s.s, 1, &dep), QVB_OK);
  EXPECT_EQ(dep, 2u);
  EXPECT_EQ(dtmposession_getDependentImage2EntryNumber(s.s, 1, &dep), QVB_OK);
  EXPECT_EQ(dep, 3u);
  EXPECT_EQ(dtmposession_getDependentImage2EntryNumber(s.s, 2, &dep), QVB_E_NOT_FOUND);
  EXPECT_EQ(dtmposession_setDependentImage2EntryNumber(s.s, 2, 1), QVB_E_NOT_FOUND);

  // IDs: absent list 7; a 40-character ID keeps its first 33 characters.
  const char* id = nullptr;
  EXPECT_EQ(dtmposession_getIndividualImageUniqueID(s.s, 0, &id), QVB_E_NOT_FOUND);
  const std::string longId = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ASSERT_EQ(longId.size(), 40u);
  // The first ID creates the list for the whole session, which is why the tag then exists for
  // image 0 although image 0 itself still has no ID.
  ASSERT_EQ(dtmposession_setIndividualImageUniqueID(s.s, 1, longId.c_str()), QVB_OK);
  EXPECT_EQ(dtmposession_tagExists(s.s, 0, DTMPO_TAG_IMAGE_UID_LIST), 1u);
  ASSERT_EQ(dtmposession_getIndividualImageUniqueID(s.s, 1, &id), QVB_OK);
  // The kept part ends at the letter w; the last seven characters, xyzABCD, are dropped and the
  // call still succeeds.
  EXPECT_EQ(std::string(id), longId.substr(0, 33));
  EXPECT_EQ(dtmposession_getIndividualImageUniqueID(s.s, 0, &id), QVB_E_NOT_FOUND);  // no ID for image 0
  // A shorter ID replaces the longer one completely, with no tail of the old text left behind it.
  ASSERT_EQ(dtmposession_setIndividualImageUniqueID(s.s, 1, "short"), QVB_OK);
  ASSERT_EQ(dtmposession_getIndividualImageUniqueID(s.s, 1, &id), QVB_OK);
  EXPECT_STREQ(id, "short");
  EXPECT_EQ(dtmposession_setIndividualImageUniqueID(s.s, 1, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(dtmposession_setIndividualImageUniqueID(s.s, 2, "x"), QVB_E_NOT_FOUND);

  // Streams are the caller's, reached by number; the buffer hook gives the
  // record (empty for an added stream).
  DTStream* st = nullptr;
  EXPECT_EQ(dtmposession_getStream(s.s, 1, &st), QVB_OK);
  // The same pointer comes back, not a copy or a wrapper, so the caller still has to destroy the
  // stream.
  EXPECT_EQ(st, d1.s);
  DTBuffer* buf = nullptr;
  EXPECT_EQ(dtmposession_uthGetBuffer(s.s, 1, &buf), QVB_OK);
  ASSERT_NE(buf, nullptr);
  // For a session read from a file this buffer holds the picture's bytes, as the reading tests use
  // it; a stream added by the caller leaves it empty.
  EXPECT_EQ(buf->size, 0u);
  EXPECT_EQ(dtmposession_getStream(s.s, 2, &st), QVB_E_NOT_FOUND);
  EXPECT_EQ(dtmposession_getStream(s.s, 0, nullptr), QVB_E_BAD_ARG);
  std::uint32_t n = 0;
  EXPECT_EQ(dtmposession_getNumberOfImages(s.s, 0, &n), QVB_OK);
  EXPECT_EQ(n, 2u);
}

// One stream serves for all the pictures, as the session accepts the same stream more than once.
TEST(MpoSession, The513thPictureIsRefused) {
  Dummy d;
  Session s;
  for (std::uint32_t i = 0; i < DTMPO_MAX_IMAGES; ++i) ASSERT_EQ(dtmposession_addSourceStream(s.s, d.s), QVB_OK) << i;
  EXPECT_EQ(dtmposession_addSourceStream(s.s, d.s), QVB_E_NOT_READY);
  DTEncoder* e = nullptr;
  // Creating an encoder also adds a picture, so it meets the same limit and must leave the out
  // pointer null.
  EXPECT_EQ(dtmposession_createJpegEncoder(s.s, &e), QVB_E_NOT_READY);
  EXPECT_EQ(e, nullptr);
  std::uint32_t n = 0;
  EXPECT_EQ(dtmposession_getNumberOfImages(s.s, 0, &n), QVB_OK);
  // Neither refusal may have raised the count on its way to failing.
  EXPECT_EQ(n, DTMPO_MAX_IMAGES);
  EXPECT_EQ(dtmposession_addSourceStream(nullptr, d.s), QVB_E_BAD_ARG);
  EXPECT_EQ(dtmposession_addSourceStream(s.s, nullptr), QVB_E_BAD_ARG);
}

// Every allocation of creating, adding (streams and encoders, IDs) may
// fail: the code is 6, nothing leaks, and the session keeps what it had.
TEST(MpoSession, AllocationSweepOverCreatingAndAdding) {
  Dummy d0, d1;
  // The streams are made outside the lambda, so their own creation is not part of what may fail.
  // The session is made inside it, so each run starts from an empty one.
  qvtest::allocFailSweep([&]() -> DRESULT {
    DTMpoSession* s = nullptr;
    DRESULT r = dtmposession_create(&s);
    // Creation failed, so there is no session to destroy and no step to run.
    if (r != QVB_OK) return r;
    struct Step {
      DRESULT (*run)(DTMpoSession*, Dummy&, Dummy&);
    };
    // Each step relies on the ones before it: the first ID needs picture 0, and the last needs
    // picture 2, which exists only once the encoder has been created after two added streams.
    const Step steps[] = {
        {[](DTMpoSession* x, Dummy& a, Dummy&) { return dtmposession_addSourceStream(x, a.s); }},
        {[](DTMpoSession* x, Dummy&, Dummy&) { return dtmposession_setIndividualImageUniqueID(x, 0, "id0"); }},
        {[](DTMpoSession* x, Dummy&, Dummy& b) { return dtmposession_addSourceStream(x, b.s); }},
        {[](DTMpoSession* x, Dummy&, Dummy&) {
          // The handle is dropped when the step returns; destroying the session at the end is the
          // only cleanup, so it has to release the encoder too.
          DTEncoder* e = nullptr;
          return dtmposession_createJpegEncoder(x, &e);
        }},
        {[](DTMpoSession* x, Dummy&, Dummy&) { return dtmposession_setIndividualImageUniqueID(x, 2, "id2"); }},
    };
    // The count is read around every step, including the ID steps, which must not change it
    // either. If creating the encoder fails, for example, the count has to stay at 2.
    for (const Step& st : steps) {
      std::uint32_t before = 0;
      dtmposession_getNumberOfImages(s, 0, &before);
      r = st.run(s, d0, d1);
      std::uint32_t after = 0;
      dtmposession_getNumberOfImages(s, 0, &after);
      // Stops at the first failure, because later steps would then fail for want of a picture and
      // hide the code that the sweep has to see in r.
      if (r != QVB_OK) {
        EXPECT_EQ(after, before) << "a failed addition changed the count";
        break;
      }
    }
    // Reached after success and after a failed step alike, so a half-filled session must also be
    // destroyed without a leak.
    dtmposession_destroy(s);
    return r;
  });
}
