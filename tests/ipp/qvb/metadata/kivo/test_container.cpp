// Chunked container: the stored bytes of small trees against hand-written
// expectations (counts, sizes, order, negated values), a tree of the Kivo
// object's shape read back whole, and hostile header blocks that must be
// refused without reading or allocating what they claim.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmem_testhook.h"
#include "support/alloc_sweep.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads s[0] to s[3] without a length check, so a name needs at least four characters.
constexpr std::uint32_t tag(const char* s) { return QVBCONTAINER_TAG(s[0], s[1], s[2], s[3]); }

// Writes the most significant byte first: 0x1234 goes out as 00 00 12 34.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
// One stored header.
void header(Bytes& b, const char (&t)[5], std::uint32_t w2, std::uint32_t w3) {
  // Word order is tag, word 2, word 3. In the expectations word 2 counts a super-chunk's direct
  // entries and is 0 for anything else. Word 3 is the header bytes below a super-chunk, the
  // negated value of an attribute, the length of a sub-chunk or the plain value of a trailer. The
  // parameter type admits only four-character literals plus their terminator.
  put32(b, tag(t));
  put32(b, w2);
  put32(b, w3);
}

// Stores a container into a fresh growing buffer stream.
DRESULT store(QvbContainer* c, Bytes* out) {
  // Size 0 and a null pointer start an empty buffer that the stream allocates and grows; it
  // outlives the stream, so it is read and freed below, after the destroy.
  DTBuffer buf{0, nullptr};
  DTStream* s = nullptr;
  DRESULT r = dtstream_createBufferStream(&buf, 0, &s);
  if (r != QVB_OK) return r;
  r = qvbcontainer_storeContainer(c, s);
  // The position has to be taken while the stream exists, and it alone tells how many bytes were
  // written. They are copied out even when the store fails, which lets the misuse test check that
  // a refused store wrote nothing.
  std::uint32_t n = 0;
  dtstream_tell(s, &n);
  dtstream_destroy(s);
  out->assign(buf.data, buf.data + n);
  oslmem_free(buf.data);
  return r;
}

// A reader over bytes held by the caller; the stream lives as long as it.
struct ReaderOver {
  // The bytes are not copied, so the vector must outlive this object; the cast is needed because
  // DTBuffer holds a non-const pointer.
  explicit ReaderOver(const Bytes& bytes) : view{std::uint32_t(bytes.size()), const_cast<std::uint8_t*>(bytes.data())} {
    if (dtstream_createBufferStream(&view, view.size, &stream) == QVB_OK)
      result = qvbcontainer_createContainerReader(stream, &reader);
  }
  // The reader works on the stream, so it goes first. Both calls also run with null pointers when
  // the constructor got only part of the way.
  ~ReaderOver() {
    qvbcontainer_destroyContainerReader(reader);
    dtstream_destroy(stream);
  }
  DTBuffer view;
  DTStream* stream = nullptr;
  QvbContainerReader* reader = nullptr;
  // Kept when the stream itself cannot be created, so the allocation sweep sees that failure as an
  // out-of-memory result and not as success.
  DRESULT result = QVB_E_NO_MEMORY;
};

// Lengths 3 and 5 differ and neither is a multiple of four, so swapped data or padding between
// sub-chunks would show in the stored bytes.
const std::uint8_t kAbc[] = {'a', 'b', 'c'};
const std::uint8_t kWxyz[] = {'w', 'x', 'y', 'z', '!'};
DTBuffer abcBuf{3, const_cast<std::uint8_t*>(kAbc)};
DTBuffer wxyzBuf{5, const_cast<std::uint8_t*>(kWxyz)};

// build makes the tree through the writer, expect spells out the same tree by hand; the test
// compares the two byte for byte.
struct StoreCase {
  const char* name;
  std::function<void(QvbContainer*)> build;
  std::function<void(Bytes&)> expect;
};

TEST(Container, StoredBytesFollowTheCountingRules) {
  const StoreCase cases[] = {
      {"one attribute is 24 bytes",
       [](QvbContainer* c) {
         qvbcontainer_beginSuperChunk(c, tag("KIVO"));
         qvbcontainer_addAttribute(c, tag("VERS"), 3);
         qvbcontainer_endSuperChunk(c, tag("KIVO"));
       },
       [](Bytes& b) {
         // One entry with 12 bytes of headers below it. A super-chunk's own header is not counted
         // in its word 3, only in that of its parent.
         header(b, "KIVO", 1, 12);
         // Attributes are stored negated: 3 becomes 0xFFFFFFFD. As a signed number that is not
         // positive, which tells an attribute from a sub-chunk, whose word 3 is a positive length.
         header(b, "VERS", 0, 0u - 3);
       }},
      {"trailer after every header, before the data, counted into the outermost",
       [](QvbContainer* c) {
         qvbcontainer_beginSuperChunk(c, tag("KIVO"));
         qvbcontainer_beginSuperChunk(c, tag("META"));
         qvbcontainer_addSubChunk(c, tag("DATA"), &abcBuf);
         // Added while META is still open, yet it must become an entry of KIVO: META below keeps
         // one entry and KIVO has two.
         qvbcontainer_addTrailer(c, tag("TRLR"), 0x1234);
         qvbcontainer_endSuperChunk(c, tag("META"));
         qvbcontainer_endSuperChunk(c, tag("KIVO"));
       },
       [](Bytes& b) {
         header(b, "KIVO", 2, 12 + 12 + 12);  // trailer, META, META's word 3
         header(b, "META", 1, 12);
         header(b, "DATA", 0, 3);
         // The trailer's value is stored as given, not negated like an attribute's.
         header(b, "TRLR", 0, 0x1234);
         b.insert(b.end(), kAbc, kAbc + 3);
       }},
      {"a nested super-chunk of two attributes adds one entry and 36 bytes",
       [](QvbContainer* c) {
         qvbcontainer_beginSuperChunk(c, tag("KIVO"));
         qvbcontainer_addAttribute(c, tag("WDTH"), 640);
         qvbcontainer_beginSuperChunk(c, tag("INDX"));
         qvbcontainer_addAttribute(c, tag("ROWS"), 1);
         qvbcontainer_addAttribute(c, tag("COLS"), 2);
         qvbcontainer_endSuperChunk(c, tag("INDX"));
         qvbcontainer_endSuperChunk(c, tag("KIVO"));
       },
       [](Bytes& b) {
         // 12 bytes for WDTH plus 36 for INDX, which is its own header and the 24 bytes of its two
         // attributes. ROWS and COLS add to the bytes of KIVO but not to its entry count.
         header(b, "KIVO", 2, 12 + 36);
         header(b, "WDTH", 0, 0u - 640);
         header(b, "INDX", 2, 24);
         header(b, "ROWS", 0, 0u - 1);
         header(b, "COLS", 0, 0u - 2);
       }},
      {"values 0 and 2^31",
       [](QvbContainer* c) {
         qvbcontainer_beginSuperChunk(c, tag("KIVO"));
         // The two ends of the attribute range. Both are their own negation in 32 bits, so they
         // are stored unchanged.
         qvbcontainer_addAttribute(c, tag("ZERO"), 0);
         qvbcontainer_addAttribute(c, tag("HUGE"), 0x80000000u);
         qvbcontainer_endSuperChunk(c, tag("KIVO"));
       },
       [](Bytes& b) {
         header(b, "KIVO", 2, 24);
         header(b, "ZERO", 0, 0);
         header(b, "HUGE", 0, 0x80000000u);
       }},
      {"data of every sub-chunk in the order added, unpadded",
       [](QvbContainer* c) {
         qvbcontainer_beginSuperChunk(c, tag("KIVO"));
         qvbcontainer_beginSuperChunk(c, tag("BLCK"));
         qvbcontainer_addSubChunk(c, tag("DATA"), &wxyzBuf);
         qvbcontainer_endSuperChunk(c, tag("BLCK"));
         qvbcontainer_beginSuperChunk(c, tag("BLCK"));
         qvbcontainer_addSubChunk(c, tag("DATA"), &abcBuf);
         qvbcontainer_endSuperChunk(c, tag("BLCK"));
         qvbcontainer_endSuperChunk(c, tag("KIVO"));
       },
       [](Bytes& b) {
         // Two blocks of 12 + 12 header bytes make 48; the 5 + 3 data bytes are not part of word
         // 3.
         header(b, "KIVO", 2, 48);
         header(b, "BLCK", 1, 12);
         header(b, "DATA", 0, 5);
         header(b, "BLCK", 1, 12);
         header(b, "DATA", 0, 3);
         // Data starts only after the last header of the whole tree, so the first block's bytes
         // come after the second block's headers.
         b.insert(b.end(), kWxyz, kWxyz + 5);
         b.insert(b.end(), kAbc, kAbc + 3);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    QvbContainer* c = nullptr;
    ASSERT_EQ(qvbcontainer_createContainer(&c), QVB_OK);
    k.build(c);
    Bytes expected, got;
    k.expect(expected);
    // Asked before the store, so the announced size has to match what the store then writes.
    EXPECT_EQ(qvbcontainer_getCurrentStorageSize(c), expected.size());
    EXPECT_EQ(store(c, &got), QVB_OK);
    EXPECT_EQ(got, expected);
    qvbcontainer_destroyContainer(c);
  }
}

TEST(Container, WriterRefusesMisuseAndChangesNothing) {
  QvbContainer* c = nullptr;
  ASSERT_EQ(qvbcontainer_createContainer(&c), QVB_OK);
  // A trailer belongs to the outermost super-chunk, so one must be open.
  EXPECT_EQ(qvbcontainer_addTrailer(c, tag("TRLR"), 1), QVB_E_WRONG_STATE);  // nothing open
  ASSERT_EQ(qvbcontainer_beginSuperChunk(c, tag("KIVO")), QVB_OK);
  // One past the range: 0x80000001 would negate to 0x7FFFFFFF, a positive word 3 that reads as a
  // sub-chunk length.
  EXPECT_EQ(qvbcontainer_addAttribute(c, tag("BIG!"), 0x80000001u), QVB_E_BAD_ARG);
  // Claims 2^31 bytes over a three-byte array, so the refusal has to come before any data is
  // touched. As a signed word 3 this length would be negative and read as an attribute.
  DTBuffer tooLong{0x80000000u, const_cast<std::uint8_t*>(kAbc)};
  EXPECT_EQ(qvbcontainer_addSubChunk(c, tag("DATA"), &tooLong), QVB_E_BAD_ARG);
  EXPECT_EQ(qvbcontainer_addSubChunk(c, tag("DATA"), nullptr), QVB_E_BAD_ARG);
  ASSERT_EQ(qvbcontainer_addTrailer(c, tag("TRLR"), 1), QVB_OK);
  EXPECT_EQ(qvbcontainer_addTrailer(c, tag("TRLR"), 2), QVB_E_WRONG_STATE);
  // An end must name the super-chunk opened last; after this refusal KIVO is still open, which the
  // next store depends on.
  EXPECT_EQ(qvbcontainer_endSuperChunk(c, tag("META")), QVB_E_BAD_ARG);
  Bytes got;
  EXPECT_EQ(store(c, &got), QVB_E_WRONG_STATE);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(qvbcontainer_endSuperChunk(c, tag("KIVO")), QVB_OK);
  // With nothing left open an end is a bad argument, whereas a trailer in that state is a wrong
  // state.
  EXPECT_EQ(qvbcontainer_endSuperChunk(c, tag("KIVO")), QVB_E_BAD_ARG);
  ASSERT_EQ(store(c, &got), QVB_OK);
  Bytes expected;
  // Only the first trailer, with value 1, is left: the refused attribute, sub-chunks and second
  // trailer added neither an entry nor a byte.
  header(expected, "KIVO", 1, 12);
  header(expected, "TRLR", 0, 1);
  EXPECT_EQ(got, expected);
  qvbcontainer_destroyContainer(c);
  qvbcontainer_destroyContainer(nullptr);
}

// The Kivo object's shape: attributes and one sub-chunk per super-chunk,
// super-chunks two deep, two blocks told apart by occurrence, a trailer.
Bytes kivoShapedTree() {
  // The adding calls are not checked one by one; a refused one would show up as a missing entry in
  // the reader test.
  QvbContainer* c = nullptr;
  EXPECT_EQ(qvbcontainer_createContainer(&c), QVB_OK);
  qvbcontainer_beginSuperChunk(c, tag("KIVO"));
  qvbcontainer_addAttribute(c, tag("VERS"), 2);
  qvbcontainer_beginSuperChunk(c, tag("META"));
  qvbcontainer_addAttribute(c, tag("WDTH"), 4000);
  qvbcontainer_addAttribute(c, tag("HGHT"), 3000);
  qvbcontainer_beginSuperChunk(c, tag("PREV"));
  // A value of 0 gives a header whose words 2 and 3 are both 0, which must still read back as an
  // attribute.
  qvbcontainer_addAttribute(c, tag("QUAL"), 0);
  qvbcontainer_addSubChunk(c, tag("JPEG"), &wxyzBuf);
  qvbcontainer_endSuperChunk(c, tag("PREV"));
  qvbcontainer_endSuperChunk(c, tag("META"));
  for (std::uint32_t i = 0; i < 2; ++i) {
    qvbcontainer_beginSuperChunk(c, tag("BLCK"));
    // Block 0 gets SCAL 1 and the five bytes, block 1 gets SCAL 2 and the three, so an answer from
    // the wrong block is noticed.
    qvbcontainer_addAttribute(c, tag("SCAL"), 1u << i);
    qvbcontainer_addSubChunk(c, tag("DATA"), i ? &abcBuf : &wxyzBuf);
    qvbcontainer_endSuperChunk(c, tag("BLCK"));
  }
  // The top bit is set, so by sign alone this would look like an attribute.
  qvbcontainer_addTrailer(c, tag("ADLR"), 0xCAFEF00Du);
  EXPECT_EQ(qvbcontainer_endSuperChunk(c, tag("KIVO")), QVB_OK);
  Bytes out;
  EXPECT_EQ(store(c, &out), QVB_OK);
  qvbcontainer_destroyContainer(c);
  return out;
}

Bytes bufferBytes(const DTBuffer* b) { return b ? Bytes(b->data, b->data + b->size) : Bytes{}; }

TEST(Container, ReaderAnswersEveryQueryOfAKivoShapedTree) {
  const Bytes stored = kivoShapedTree();
  ReaderOver r(stored);
  ASSERT_EQ(r.result, QVB_OK);
  struct AttrCase {
    const char* parent;
    const char* name;
    std::uint32_t occurrence;
    DRESULT result;
    std::uint32_t value;
  } attrs[] = {
      {"KIVO", "VERS", 0, QVB_OK, 2},         {"META", "WDTH", 0, QVB_OK, 4000},
      {"META", "HGHT", 0, QVB_OK, 3000},      {"PREV", "QUAL", 0, QVB_OK, 0},
      {"BLCK", "SCAL", 0, QVB_OK, 1},         {"BLCK", "SCAL", 1, QVB_OK, 2},
      {"BLCK", "SCAL", 2, QVB_E_NOT_FOUND, 0}, {"META", "QUAL", 0, QVB_E_NOT_FOUND, 0},  // not a direct entry
      {"NONE", "VERS", 0, QVB_E_NOT_FOUND, 0}, {"PREV", "JPEG", 0, QVB_E_NOT_FOUND, 0},  // a sub-chunk
  };
  for (const auto& a : attrs) {
    SCOPED_TRACE(std::string(a.parent) + "/" + a.name + "#" + std::to_string(a.occurrence));
    // Set afresh for each query, so that QUAL's 0 has to be written by the reader and cannot be a
    // leftover.
    std::uint32_t v = 0xDEAD;
    EXPECT_EQ(qvbcontainer_getAttribute(r.reader, tag(a.parent),
                                        tag(a.name), a.occurrence, &v),
              a.result);
    if (a.result == QVB_OK) EXPECT_EQ(v, a.value);
  }
  struct ChunkCase {
    const char* parent;
    const char* name;
    std::uint32_t occurrence;
    Bytes data;  // empty: absent (7)
  } chunks[] = {
      {"PREV", "JPEG", 0, Bytes(kWxyz, kWxyz + 5)},
      {"BLCK", "DATA", 0, Bytes(kWxyz, kWxyz + 5)},
      {"BLCK", "DATA", 1, Bytes(kAbc, kAbc + 3)},
      {"BLCK", "SCAL", 0, {}},
      {"META", "DATA", 0, {}},
  };
  for (const auto& k : chunks) {
    SCOPED_TRACE(std::string(k.parent) + "/" + k.name + "#" + std::to_string(k.occurrence));
    DTBuffer* got = nullptr;
    const DRESULT res = qvbcontainer_getSubChunk(r.reader, tag(k.parent),
                                                 tag(k.name), k.occurrence, &got);
    if (k.data.empty()) {
      EXPECT_EQ(res, QVB_E_NOT_FOUND);
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_EQ(res, QVB_OK);
      EXPECT_EQ(bufferBytes(got), k.data);
    }
    // The caller owns the returned buffer. In the absent cases this passes null.
    util_destroyBuffer(got);
  }
  // 9 is neither answer, so the first check fails if the flag is not written. Unlike getAttribute
  // and getSubChunk, which look at direct entries, hasChunk searches all levels below the parent.
  std::uint32_t flag = 9;
  qvbcontainer_hasChunk(r.reader, tag("KIVO"), tag("JPEG"), 0, &flag);  // three levels down
  EXPECT_EQ(flag, 1u);
  qvbcontainer_hasChunk(r.reader, tag("KIVO"), tag("ADLR"), 0, &flag);  // the trailer
  EXPECT_EQ(flag, 1u);
  qvbcontainer_hasChunk(r.reader, tag("META"), tag("DATA"), 0, &flag);
  EXPECT_EQ(flag, 0u);
  qvbcontainer_hasChunk(r.reader, tag("BLCK"), tag("DATA"), 5, &flag);
  EXPECT_EQ(flag, 0u);
}

TEST(Container, ReaderRefusesHostileHeaderBlocks) {
  struct HostileCase {
    const char* name;
    Bytes bytes;
    DRESULT result;
  };
  std::vector<HostileCase> cases;
  {
    Bytes b;
    header(b, "KIVO", 0xFFFFFFFFu, 12);
    cases.push_back({"word 2 of 0xFFFFFFFF", b, QVB_E_EMBEDDED_DATA});
  }
  {
    Bytes b;
    header(b, "KIVO", 2, 24);
    // After this header one entry of KIVO is still due; 1 + 0xFFFFFFFF is 2^32, which is 0 in 32
    // bits and would end the reading as if the tree were complete.
    header(b, "SUBS", 0xFFFFFFFFu, 0);  // would wrap a 32-bit due count back to 0
    header(b, "LAST", 0, 0);
    cases.push_back({"a nested count that wraps", b, QVB_E_EMBEDDED_DATA});
  }
  // The limit counts the outermost header too: 4,096 entries are KIVO and 4,095 attributes.
  for (std::uint32_t entries : {4096u, 4097u}) {
    Bytes b;
    header(b, "KIVO", entries - 1, 12 * (entries - 1));
    for (std::uint32_t i = 1; i < entries; ++i) header(b, "ATTR", 0, 0u - i);
    cases.push_back({entries == 4096 ? "4,096 entries" : "4,097 entries", b,
                     entries == 4096 ? QVB_OK : QVB_E_EMBEDDED_DATA});
  }
  {
    Bytes b;
    // Three entries are well under the limit, so the claim itself is accepted and the missing
    // headers are reported as the end of the stream.
    header(b, "KIVO", 3, 36);
    header(b, "ATTR", 0, 0);
    cases.push_back({"a stream ending in the headers", b, QVB_E_STREAM_END});
  }
  cases.push_back({"a stream ending inside one header", Bytes{'K', 'I', 'V', 'O', 0, 0}, QVB_E_STREAM_END});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    qv::testhook::resetPeakBytes();
    const std::size_t before = qv::testhook::liveBytes();
    // Declared before the reader, so it is destroyed after it and the reader's memory is already
    // released by then.
    qvtest::LeakCheck leaks;
    ReaderOver r(k.bytes);
    EXPECT_EQ(r.result, k.result);
    EXPECT_EQ(r.reader == nullptr, k.result != QVB_OK);
    // The header array grows with what is read, never with what is claimed.
    EXPECT_LE(qv::testhook::peakBytes() - before, 2 * k.bytes.size() + 4096);
  }
}

TEST(Container, SubChunkLongerThanTheStreamIsRefusedUnallocated) {
  // One byte more than the five present, a moderate excess, and the largest length that is still
  // positive as a signed number.
  for (std::uint32_t claimed : {6u, 1000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(claimed);
    Bytes b;
    header(b, "KIVO", 1, 12);
    header(b, "DATA", 0, claimed);
    b.insert(b.end(), {1, 2, 3, 4, 5});  // five bytes of data
    ReaderOver r(b);
    // The header block is valid in itself, so the reader is created; the length is found out only
    // when the data is asked for.
    ASSERT_EQ(r.result, QVB_OK);
    qvtest::LeakCheck leaks;
    qv::testhook::resetPeakBytes();
    const std::size_t before = qv::testhook::liveBytes();
    // A non-null start value shows that a failed call resets the pointer.
    DTBuffer* got = reinterpret_cast<DTBuffer*>(1);
    EXPECT_EQ(qvbcontainer_getSubChunk(r.reader, tag("KIVO"), tag("DATA"), 0, &got), QVB_E_CORRUPT);
    EXPECT_EQ(got, nullptr);
    // Only the claim of nearly 2 GiB could break this bound; for the smaller ones the result code
    // is the evidence.
    EXPECT_LE(qv::testhook::peakBytes() - before, 65536u);
  }
}

TEST(Container, EveryAllocationFailureIsReportedWithoutLeaks) {
  qvtest::allocFailSweep([]() -> DRESULT {
    QvbContainer* c = nullptr;
    DRESULT r = qvbcontainer_createContainer(&c);
    if (r != QVB_OK) return r;
    // A braced list is evaluated left to right, so the calls run in tree order. All of them run
    // even after one has failed, so the writer must cope with calls that follow a failure.
    const DRESULT steps[] = {
        qvbcontainer_beginSuperChunk(c, tag("KIVO")), qvbcontainer_addAttribute(c, tag("VERS"), 1),
        qvbcontainer_beginSuperChunk(c, tag("BLCK")), qvbcontainer_addSubChunk(c, tag("DATA"), &abcBuf),
        qvbcontainer_endSuperChunk(c, tag("BLCK")),   qvbcontainer_addTrailer(c, tag("TRLR"), 5),
        qvbcontainer_endSuperChunk(c, tag("KIVO")),
    };
    // Keeps the first failure, which is the one the sweep caused; later ones may only follow from
    // it.
    for (DRESULT s : steps)
      if (s != QVB_OK && r == QVB_OK) r = s;
    Bytes stored;
    if (r == QVB_OK) r = store(c, &stored);
    qvbcontainer_destroyContainer(c);
    return r;
  });
  // Built outside the sweep, so that only the reader's own allocations are made to fail.
  const Bytes stored = kivoShapedTree();
  qvtest::allocFailSweep([&]() -> DRESULT {
    ReaderOver r(stored);
    if (r.result != QVB_OK) return r.result;
    DTBuffer* got = nullptr;
    const DRESULT g = qvbcontainer_getSubChunk(r.reader, tag("BLCK"), tag("DATA"), 1, &got);
    util_destroyBuffer(got);
    return g;
  });
}

}  // namespace
