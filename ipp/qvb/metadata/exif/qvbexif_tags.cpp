// The entry operations on a tree and the typed tag accessors generated from
// the one table of qvbexif_tags.h.
//
// What is hard: values read from files come in any type and count, so no
// getter assumes the layout its family writes. Each reads by the stored type
// (integers from BYTE, SHORT or LONG; rationals from RATIONAL, SRATIONAL or
// an integer as value/1), checks the count covers what it reads, and bounds
// every copy by the caller's length or a fixed size, zero-filling the rest.
// Setters build the whole new block before touching the tree, so a failure
// leaves the old entry.
#include "qvb/metadata/exif/qvbexif_tags.h"

#include <cstring>

#include "qvb/metadata/exif/exif_block.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

using namespace qv::exif;

namespace {

// Counts are handed out as uint16_t by exif_getApp1EXIFData and exif_checkTag, so the setters
// refuse anything that would not fit.
constexpr uint32_t kMaxCount = 0xFFFF;

// The place of one tag in the tree: the three parts from which EXIF_KEY builds its key. The
// generated accessors each create one through QVB_SPEC.
struct Spec {
  uint32_t ifd, sub, tag;
};

// Null means the tag is absent. The getters test for that first, to tell a missing entry from one
// with an unusable type or count.
const uint8_t* entryBlock(const ExifTree* tree, const Spec& s) {
  return findBlock(tree, EXIF_KEY(s.ifd, s.sub, s.tag));
}

// UNDEFINED and the signed integer types are left out, so an entry stored with one of them is
// reported as corrupt by the integer getters.
bool isInteger(uint32_t type) {
  return type == EXIF_TYPE_BYTE || type == EXIF_TYPE_SHORT || type == EXIF_TYPE_LONG;
}
// Both kinds have the same layout of two 32-bit halves. The halves of an SRATIONAL are returned as
// raw unsigned bits, for the caller to reinterpret.
bool isRational(uint32_t type) { return type == EXIF_TYPE_RATIONAL || type == EXIF_TYPE_SRATIONAL; }

// Element i of an integer or rational block as numerator and denominator.
void rationalAt(const uint8_t* b, uint32_t i, uint32_t* num, uint32_t* den) {
  // A rational takes 8 bytes, so element 2 has its numerator at offset 16 and its denominator at
  // 20. The index is not checked here; callers compare the count first.
  if (isRational(blockType(b))) {
    const uint8_t* v = blockValues(b) + 8 * i;
    *num = load32(v, kLittleEndian);
    *den = load32(v + 4, kLittleEndian);
  } else {
    *num = integerElement(b, i);
    *den = 1;
  }
}

// ---- Getters by family ---------------------------------------------------

DRESULT getInteger(const ExifTree* tree, const Spec& s, uint32_t* out, uint32_t mask) {
  // The result is zeroed before the lookup, so an absent or unusable entry leaves 0 behind. The
  // mask cuts the value to the family's width: under 0xFFFF a stored LONG of 70000 reads as 4464.
  if (!tree || !out) return QVB_E_BAD_ARG;
  *out = 0;
  const uint8_t* b = entryBlock(tree, s);
  if (!b) return QVB_E_EXIF_NO_ENTRY;
  if (!isInteger(blockType(b)) || blockCount(b) < 1) return QVB_E_CORRUPT;
  *out = integerElement(b, 0) & mask;
  return QVB_OK;
}

// GainControl: the Exif type SHORT, or the RATIONAL that older writers used.
DRESULT getGain(const ExifTree* tree, const Spec& s, uint32_t* out) {
  if (!tree || !out) return QVB_E_BAD_ARG;
  *out = 0;
  const uint8_t* b = entryBlock(tree, s);
  if (!b) return QVB_E_EXIF_NO_ENTRY;
  // Checked once for both branches below, since each reads element 0.
  if (blockCount(b) < 1) return QVB_E_CORRUPT;
  if (isInteger(blockType(b))) {
    *out = integerElement(b, 0) & 0xFFFF;
    return QVB_OK;
  }
  if (!isRational(blockType(b))) return QVB_E_CORRUPT;
  uint32_t num = 0, den = 0;
  rationalAt(b, 0, &num, &den);
  // The denominator comes from the entry and may be 0, so it is tested before the division. The
  // quotient is truncated: 3/2 gives 1.
  if (den == 0) return QVB_E_CORRUPT;
  *out = (num / den) & 0xFFFF;
  return QVB_OK;
}

// Elements of a rational family, n of them, first stored element last.
DRESULT getRationals(const ExifTree* tree, const Spec& s, uint32_t n, uint32_t* const* outs) {
  // Every output pointer is checked before the first write, so a rejected call changes none of the
  // caller's variables.
  for (uint32_t i = 0; i < 2 * n; ++i)
    if (!outs[i]) return QVB_E_BAD_ARG;
  if (!tree) return QVB_E_BAD_ARG;
  for (uint32_t i = 0; i < 2 * n; ++i) *outs[i] = 0;
  const uint8_t* b = entryBlock(tree, s);
  if (!b) return QVB_E_EXIF_NO_ENTRY;
  // An entry with more than n elements is accepted and only its first n are used; one with fewer
  // is refused whole.
  if (!(isRational(blockType(b)) || isInteger(blockType(b))) || blockCount(b) < n) return QVB_E_CORRUPT;
  // For n = 3, element 2 goes to outs[0] and outs[1], element 1 to outs[2] and outs[3], and
  // element 0 to outs[4] and outs[5]. setRationals reverses in the same way, so a value read and
  // written back is unchanged.
  for (uint32_t i = 0; i < n; ++i) rationalAt(b, n - 1 - i, outs[2 * i], outs[2 * i + 1]);
  return QVB_OK;
}

// Copies a byte-valued entry of an accepted type: with a length (in/out,
// buffer null for the size query) or into a fixed size, zero-filled. An
// ASCII copy always ends with a zero inside what it reports.
DRESULT getBytes(const ExifTree* tree, const Spec& s, uint8_t* buf, uint32_t* length, uint32_t fixed, bool ascii,
                 bool (*typeOk)(uint32_t)) {
  // A null length selects the fixed-size form, which must have a buffer. With a length, the buffer
  // may be null, and the call then only measures.
  if (!tree || (!length && !buf)) return QVB_E_BAD_ARG;
  const uint32_t room = length ? *length : fixed;
  // The whole room is cleared and not just the part later filled, so *length must not be larger
  // than the real buffer.
  if (buf) std::memset(buf, 0, room);
  // Zeroed only after room was taken from it, so every failure below reports a length of 0.
  if (length) *length = 0;
  const uint8_t* b = entryBlock(tree, s);
  if (!b) return QVB_E_EXIF_NO_ENTRY;
  const uint32_t count = blockCount(b);
  if (!typeOk(blockType(b)) || count == 0) return QVB_E_CORRUPT;
  const uint8_t* v = blockValues(b);
  // Reading the last byte needs count to be at least 1, which the check above has settled.
  const bool terminated = v[count - 1] == 0;
  // Only the form with a length gets here without a buffer, so the write through length is valid.
  // Three ASCII characters stored without a zero report 4, the room a complete copy needs.
  if (!buf) {  // size query
    *length = ascii && !terminated ? count + 1 : count;
    return QVB_OK;
  }
  // Five stored bytes "abcd" plus zero copied into a room of 3 give "ab" plus zero and a length of
  // 3. Three bytes without a zero copied into a room of 10 gain one and report 4.
  uint32_t n = count < room ? count : room;
  std::memcpy(buf, v, n);
  if (ascii && n > 0 && buf[n - 1] != 0) {
    if (n < room)
      buf[n++] = 0;
    else
      buf[n - 1] = 0;  // cut: one byte shorter, still ended
  }
  if (ascii && !length && room > 1) buf[room - 1] = 0;  // a reference letter and its zero
  // This is the number of bytes placed in the buffer, not the stored count. A caller who needs to
  // know whether the text was cut has to run the size query.
  if (length) *length = n;
  return QVB_OK;
}

bool asciiType(uint32_t t) { return t == EXIF_TYPE_ASCII; }
// The setters write BYTE or UNDEFINED depending on the family, but the byte getters accept either,
// as both are plain single bytes.
bool byteType(uint32_t t) { return t == EXIF_TYPE_BYTE || t == EXIF_TYPE_UNDEFINED; }

// ---- Setters ---------------------------------------------------------------

DRESULT setValues(ExifTree* tree, const Spec& s, uint32_t count, uint32_t type, const uint8_t* values) {
  return exif_setApp1EXIFData(s.ifd, s.sub, s.tag, count, type, values, tree);
}

// The GPS pointer in IFD0, created with the value 0 when absent.
DRESULT checkForGPSIdTag(ExifTree* tree) {
  uint32_t v = 0;
  const DRESULT r = exif_getGPSIdPointer(tree, &v);
  // Only a missing entry leads to a write. A pointer already there keeps its value, and one of an
  // unusable type is left in place without failing the caller.
  if (r == QVB_E_EXIF_NO_ENTRY) return exif_setGPSIdPointer(tree, 0);
  return QVB_OK;
}
// The Interoperability pointer in the Exif sub-IFD, set to 0.
DRESULT checkForInterOpTag(ExifTree* tree) { return exif_setExifInteropOffset(tree, 0); }

// Called by the session-level setters before they store a value, so that a GPS or Interoperability
// entry in IFD0 does not end up in a directory nothing points to. The tree-level setters skip this
// step, and IFD1 needs none.
DRESULT prepareDirectory(ExifTree* tree, const Spec& s) {
  if (s.ifd != EXIF_IFD0) return QVB_OK;
  if (s.sub == EXIF_SUB_GPS) return checkForGPSIdTag(tree);
  if (s.sub == EXIF_SUB_INTEROP) return checkForInterOpTag(tree);
  return QVB_OK;
}

// The four bytes are laid out low byte first, as the whole tree is. The order chosen for output is
// given separately to exif_writeApp1.
DRESULT setLong(ExifTree* tree, const Spec& s, uint32_t v) {
  uint8_t le[4];
  store32(le, v, kLittleEndian);
  return setValues(tree, s, 1, EXIF_TYPE_LONG, le);
}
// The entry is written as a SHORT whatever type it had before; the whole block is replaced.
DRESULT setShort(ExifTree* tree, const Spec& s, uint32_t v) {
  uint8_t le[2];
  store16(le, v, kLittleEndian);
  return setValues(tree, s, 1, EXIF_TYPE_SHORT, le);
}
// n rationals given last first, as the getters hand them out.
DRESULT setRationals(ExifTree* tree, const Spec& s, uint32_t type, uint32_t n, const uint32_t* given) {
  // Holds three rationals of 8 bytes, so n must not exceed 3. The triple family passes 3, the
  // single ones 1.
  uint8_t le[24];
  for (uint32_t i = 0; i < n; ++i) {
    // For n = 3 the first pair given lands at offset 16, the second at 8 and the third at 0.
    store32(le + 8 * (n - 1 - i), given[2 * i], kLittleEndian);
    store32(le + 8 * (n - 1 - i) + 4, given[2 * i + 1], kLittleEndian);
  }
  return setValues(tree, s, n, type, le);
}
DRESULT setAscii(ExifTree* tree, const Spec& s, const char* str) {
  // The closing zero is stored and counted, so the longest text is 65534 characters; a longer one
  // is refused and not cut.
  const size_t len = std::strlen(str);
  if (len + 1 > kMaxCount) return QVB_E_BAD_ARG;
  return setValues(tree, s, uint32_t(len + 1), EXIF_TYPE_ASCII, reinterpret_cast<const uint8_t*>(str));
}

// ---- Family glue for the generated accessors -----------------------------

#define QVB_SPEC(ifd, sub, tag) const Spec spec_{ifd, sub, tag}

// Produces four functions for each tag: a getter and a setter on a tree, and a pair on a session
// that checks its arguments and calls the first two. Arguments a and b are the numerator and
// denominator of the last stored element, e and f those of the first. The session setter runs
// prepareDirectory first and stores nothing if that fails.
#define QVB_EXIF_DEFINE_TRIPLE(pub, typed, tag, ifd, sub)                                                      \
  DRESULT exif_get##typed(const ExifTree* tree, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e, \
                          uint32_t* f) {                                                                       \
    QVB_SPEC(ifd, sub, tag);                                                                                   \
    uint32_t* const outs[6] = {a, b, c, d, e, f};                                                              \
    return getRationals(tree, spec_, 3, outs);                                                                 \
  }                                                                                                            \
  DRESULT exif_set##typed(ExifTree* tree, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,          \
                          uint32_t f) {                                                                        \
    QVB_SPEC(ifd, sub, tag);                                                                                   \
    const uint32_t given[6] = {a, b, c, d, e, f};                                                              \
    return setRationals(tree, spec_, EXIF_TYPE_RATIONAL, 3, given);                                            \
  }                                                                                                            \
  DRESULT exif_getTag##pub(ExifSession* s, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d, uint32_t* e,    \
                           uint32_t* f) {                                                                      \
    if (!s || !s->tree || !a || !b || !c || !d || !e || !f) return QVB_E_BAD_ARG;                              \
    return exif_get##typed(s->tree, a, b, c, d, e, f);                                                         \
  }                                                                                                            \
  DRESULT exif_setTag##pub(ExifSession* s, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,         \
                           uint32_t f) {                                                                       \
    if (!s || !s->tree) return QVB_E_BAD_ARG;                                                                  \
    QVB_SPEC(ifd, sub, tag);                                                                                   \
    const DRESULT r = prepareDirectory(s->tree, spec_);                                                        \
    return r != QVB_OK ? r : exif_set##typed(s->tree, a, b, c, d, e, f);                                       \
  }

// The type argument matters only for writing. The getter goes by the type found in the entry, so
// it also reads an integer or the other rational kind.
#define QVB_EXIF_DEFINE_RATIONAL(pub, typed, tag, ifd, sub, type)                           \
  DRESULT exif_get##typed(const ExifTree* tree, uint32_t* num, uint32_t* den) {             \
    QVB_SPEC(ifd, sub, tag);                                                                \
    uint32_t* const outs[2] = {num, den};                                                   \
    return getRationals(tree, spec_, 1, outs);                                              \
  }                                                                                         \
  DRESULT exif_set##typed(ExifTree* tree, uint32_t num, uint32_t den) {                     \
    QVB_SPEC(ifd, sub, tag);                                                                \
    const uint32_t given[2] = {num, den};                                                   \
    return setRationals(tree, spec_, type, 1, given);                                       \
  }                                                                                         \
  DRESULT exif_getTag##pub(ExifSession* s, uint32_t* num, uint32_t* den) {                  \
    if (!s || !s->tree || !num || !den) return QVB_E_BAD_ARG;                               \
    return exif_get##typed(s->tree, num, den);                                              \
  }                                                                                         \
  DRESULT exif_setTag##pub(ExifSession* s, uint32_t num, uint32_t den) {                    \
    if (!s || !s->tree) return QVB_E_BAD_ARG;                                               \
    QVB_SPEC(ifd, sub, tag);                                                                \
    const DRESULT r = prepareDirectory(s->tree, spec_);                                     \
    return r != QVB_OK ? r : exif_set##typed(s->tree, num, den);                            \
  }
#define QVB_EXIF_DEFINE_RAT(pub, typed, tag, ifd, sub) \
  QVB_EXIF_DEFINE_RATIONAL(pub, typed, tag, ifd, sub, EXIF_TYPE_RATIONAL)
// Signed values travel through the unsigned parameters as bit patterns: -1/3 is passed as
// 0xFFFFFFFF and 3, and comes back the same way.
#define QVB_EXIF_DEFINE_SRAT(pub, typed, tag, ifd, sub) \
  QVB_EXIF_DEFINE_RATIONAL(pub, typed, tag, ifd, sub, EXIF_TYPE_SRATIONAL)

// One value in, one out: SHORT, LONG and GainControl.
#define QVB_EXIF_DEFINE_SCALAR(pub, typed, tag, ifd, sub, getExpr, setFn)  \
  DRESULT exif_get##typed(const ExifTree* tree, uint32_t* out) {          \
    QVB_SPEC(ifd, sub, tag);                                               \
    return getExpr;                                                        \
  }                                                                        \
  DRESULT exif_set##typed(ExifTree* tree, uint32_t value) {                \
    QVB_SPEC(ifd, sub, tag);                                               \
    return setFn(tree, spec_, value);                                      \
  }                                                                        \
  DRESULT exif_getTag##pub(ExifSession* s, uint32_t* out) {               \
    if (!s || !s->tree || !out) return QVB_E_BAD_ARG;                      \
    return exif_get##typed(s->tree, out);                                  \
  }                                                                        \
  DRESULT exif_setTag##pub(ExifSession* s, uint32_t value) {              \
    if (!s || !s->tree) return QVB_E_BAD_ARG;                              \
    QVB_SPEC(ifd, sub, tag);                                               \
    const DRESULT r = prepareDirectory(s->tree, spec_);                    \
    return r != QVB_OK ? r : exif_set##typed(s->tree, value);              \
  }
// The getter expression is pasted into the generated function, so tree, spec_ and out must match
// the names used there. The mask keeps the low 16 bits even if the file stored a LONG.
#define QVB_EXIF_DEFINE_SHORT(pub, typed, tag, ifd, sub) \
  QVB_EXIF_DEFINE_SCALAR(pub, typed, tag, ifd, sub, getInteger(tree, spec_, out, 0xFFFFu), setShort)
// The mask keeps all 32 bits. A stored BYTE or SHORT is still accepted on reading, while setting
// always writes a LONG.
#define QVB_EXIF_DEFINE_LONG(pub, typed, tag, ifd, sub) \
  QVB_EXIF_DEFINE_SCALAR(pub, typed, tag, ifd, sub, getInteger(tree, spec_, out, 0xFFFFFFFFu), setLong)
// Reading accepts both an integer and a rational, but writing always stores a SHORT, so setting an
// old rational entry changes its type.
#define QVB_EXIF_DEFINE_GAIN(pub, typed, tag, ifd, sub) \
  QVB_EXIF_DEFINE_SCALAR(pub, typed, tag, ifd, sub, getGain(tree, spec_, out), setShort)

// For the one-byte types used here, n is both the element count and the number of bytes read from
// p. The caller must supply that many, as the length is not checked.
DRESULT setFixedBytes(ExifTree* tree, const Spec& s, const void* p, uint32_t n, uint32_t type) {
  return setValues(tree, s, n, type, static_cast<const uint8_t*>(p));
}

// Byte-valued families: getter arguments, the copy, the setter.
#define QVB_EXIF_DEFINE_BYTES(pub, typed, tag, ifd, sub, GetParams, GetArgs, getCheck, getCall, SetParam, setCall) \
  DRESULT exif_get##typed(const ExifTree* tree, GetParams) {                                            \
    QVB_SPEC(ifd, sub, tag);                                                                            \
    return getCall;                                                                                     \
  }                                                                                                     \
  DRESULT exif_set##typed(ExifTree* tree, SetParam) {                                                   \
    QVB_SPEC(ifd, sub, tag);                                                                            \
    return setCall;                                                                                     \
  }                                                                                                     \
  DRESULT exif_getTag##pub(ExifSession* s, GetParams) {                                                 \
    if (!s || !s->tree || !(getCheck)) return QVB_E_BAD_ARG;                                            \
    return exif_get##typed(s->tree, GetArgs);                                                           \
  }                                                                                                     \
  DRESULT exif_setTag##pub(ExifSession* s, SetParam) {                                                  \
    if (!s || !s->tree || !value) return QVB_E_BAD_ARG;                                                 \
    QVB_SPEC(ifd, sub, tag);                                                                            \
    const DRESULT r = prepareDirectory(s->tree, spec_);                                                 \
    return r != QVB_OK ? r : exif_set##typed(s->tree, value);                                           \
  }

// Stands in for a comma inside a macro argument. A plain comma would split the two-part parameter
// list into separate arguments of QVB_EXIF_DEFINE_BYTES.
#define QVB_COMMA ,
// The session getter insists only on length, so a null buf passes through to getBytes as the size
// query. The setter measures the text itself.
#define QVB_EXIF_DEFINE_ASCII(pub, typed, tag, ifd, sub)                                                  \
  QVB_EXIF_DEFINE_BYTES(pub, typed, tag, ifd, sub, char* buf QVB_COMMA uint32_t* length, buf QVB_COMMA length, length, \
                        getBytes(tree, spec_, reinterpret_cast<uint8_t*>(buf), length, 0, true, asciiType),  \
                        const char* value, setAscii(tree, spec_, value))
// The getter follows the stored count and the caller's length, but the setter reads exactly four
// bytes from value.
#define QVB_EXIF_DEFINE_BYTE4(pub, typed, tag, ifd, sub)                                                     \
  QVB_EXIF_DEFINE_BYTES(pub, typed, tag, ifd, sub, uint8_t* buf QVB_COMMA uint32_t* length, buf QVB_COMMA length, length, \
                        getBytes(tree, spec_, buf, length, 0, false, byteType), const uint8_t* value,          \
                        setFixedBytes(tree, spec_, value, 4, EXIF_TYPE_BYTE))
// The caller's buffer must hold two bytes, for a letter and its zero. The setter also copies
// exactly two bytes, so value should be a one-letter string: "N" stores the letter and its closing
// zero.
#define QVB_EXIF_DEFINE_REF(pub, typed, tag, ifd, sub)                                                   \
  QVB_EXIF_DEFINE_BYTES(pub, typed, tag, ifd, sub, char* buf, buf, buf,                                      \
                        getBytes(tree, spec_, reinterpret_cast<uint8_t*>(buf), nullptr, 2, true, asciiType), \
                        const char* value, setFixedBytes(tree, spec_, value, 2, EXIF_TYPE_ASCII))
// One byte in each direction: the getter returns the first stored byte even if the entry holds
// more.
#define QVB_EXIF_DEFINE_BYTE(pub, typed, tag, ifd, sub)                                                       \
  QVB_EXIF_DEFINE_BYTES(pub, typed, tag, ifd, sub, uint8_t* buf, buf, buf,                                        \
                        getBytes(tree, spec_, buf, nullptr, 1, false, byteType), const uint8_t* value,          \
                        setFixedBytes(tree, spec_, value, 1, EXIF_TYPE_BYTE))
// Four bytes without a closing zero, so the result must not be used as a C string. If the entry
// holds fewer, the remaining bytes of the buffer are zero.
#define QVB_EXIF_DEFINE_UNDEF4(pub, typed, tag, ifd, sub)                                                     \
  QVB_EXIF_DEFINE_BYTES(pub, typed, tag, ifd, sub, uint8_t* buf, buf, buf,                                        \
                        getBytes(tree, spec_, buf, nullptr, 4, false, byteType), const uint8_t* value,          \
                        setFixedBytes(tree, spec_, value, 4, EXIF_TYPE_UNDEFINED))

}  // namespace

// ---- Entry operations ------------------------------------------------------

DRESULT exif_getApp1EXIFData(uint32_t ifd, uint32_t subIfd, uint32_t tag, uint16_t* outCount, uint8_t* outType,
                             const uint8_t** outValues, const ExifTree* tree) {
  // The outputs are written only once the entry is found. The values pointer leads into the tree's
  // own block, so callers who need the data longer must copy it.
  if (!outCount || !outType || !outValues || !tree) return QVB_E_BAD_ARG;
  const uint8_t* b = findBlock(tree, EXIF_KEY(ifd, subIfd, tag));
  if (!b) return QVB_E_EXIF_NO_ENTRY;
  *outCount = uint16_t(blockCount(b));
  *outType = uint8_t(blockType(b));
  *outValues = blockCount(b) ? blockValues(b) : nullptr;
  return QVB_OK;
}

DRESULT exif_setApp1EXIFData(uint32_t ifd, uint32_t subIfd, uint32_t tag, uint32_t count, uint32_t type,
                             const uint8_t* values, ExifTree* tree) {
  // A type whose size is 0 is unknown and refused, since its data could not be measured. Null
  // values are allowed only for an entry without elements.
  if (!tree || count > kMaxCount || EXIF_typeSize(type) == 0 || (count && !values)) return QVB_E_BAD_ARG;
  uint8_t* b = allocBlock(count, type);
  if (!b) return QVB_E_NO_MEMORY;
  // The copy is the count times the element size: three RATIONALs take 3 * 8 = 24 bytes. The tree
  // is still unchanged at this point.
  if (count) std::memcpy(blockValues(b), values, size_t(count) * EXIF_typeSize(type));
  // The block is not freed here afterwards, even on failure, so storeBlock takes it over in either
  // case.
  return storeBlock(tree, EXIF_KEY(ifd, subIfd, tag), b);
}

DRESULT exif_checkTag(uint32_t ifd, uint32_t* outSubIfd, uint32_t tag, uint16_t* outCount, uint8_t* outType,
                      const ExifTree* tree) {
  if (!outSubIfd || !outCount || !outType || !tree) return QVB_E_BAD_ARG;
  // The directories are tried in ascending order and the first match wins, so the same tag in a
  // later one goes unreported.
  for (uint32_t sub = 0; sub <= EXIF_SUB_GPS; ++sub) {
    const uint8_t* b = findBlock(tree, EXIF_KEY(ifd, sub, tag));
    if (!b) continue;
    *outSubIfd = sub;
    *outCount = uint16_t(blockCount(b));
    *outType = uint8_t(blockType(b));
    return QVB_OK;
  }
  return QVB_E_EXIF_NO_ENTRY;
}

DRESULT exif_deleteApp1EXIFData(uint32_t ifd, uint32_t tag, ExifTree* tree) {
  if (!tree) return QVB_E_BAD_ARG;
  for (uint32_t sub = 0; sub <= EXIF_SUB_GPS; ++sub) {
    const ExifKey key = EXIF_KEY(ifd, sub, tag);
    // Only the first directory holding the tag is affected. If the tag exists in another one too,
    // a second call is needed to remove it.
    if (!findBlock(tree, key)) continue;
    // The data is released while its key can still find it; only then is the key removed.
    map_find_and_delete_data(tree, key);
    map_delete(tree, key);
    return QVB_OK;
  }
  return QVB_E_EXIF_NO_DELETE;
}

DRESULT exif_deleteApp1IFDData(uint32_t ifd, uint32_t subIfd, ExifTree* tree) {
  if (!tree) return QVB_E_BAD_ARG;
  // The tag part is 0 because the two calls below work on a whole directory and take this key as
  // its prefix.
  const ExifKey prefix = EXIF_KEY(ifd, subIfd, 0);
  // The result tells whether the directory had anything to delete. The data goes before the keys,
  // as for a single entry.
  if (!map_find_and_delete_ifd_data(tree, prefix)) return QVB_E_EXIF_NO_DELETE;
  map_delete_ifd(tree, prefix);
  return QVB_OK;
}

DRESULT exif_getThumbnail(const uint8_t** outData, uint32_t* outSize, uint32_t* outCompression,
                          const ExifTree* tree) {
  // After this check the outputs are reset, so a missing thumbnail leaves a null pointer, size 0
  // and compression 0.
  if (!outData || !outSize || !outCompression || !tree) return QVB_E_BAD_ARG;
  *outData = nullptr;
  *outSize = 0;
  *outCompression = 0;
  const uint8_t* b = findBlock(tree, EXIF_THUMBNAIL_KEY);
  if (!b) return QVB_E_EXIF_NO_ENTRY;
  *outData = blockValues(b);
  *outSize = blockBytes(b);
  // A missing Compression tag does not fail the call: the thumbnail is returned with compression
  // 0. The data pointer leads into the tree, which is why exif_getThumbnailFromSession makes a
  // copy.
  if (const uint8_t* c = findBlock(tree, EXIF_KEY(EXIF_IFD1, 0, kTagCompression))) *outCompression = integerElement(c, 0);
  return QVB_OK;
}

// ---- Accessors -----------------------------------------------------------

#define QVB_EXIF_DEFINE(pub, typed, tag, ifd, sub, fam) QVB_EXIF_DEFINE_##fam(pub, typed, tag, ifd, sub)
// Every row of the table expands here, its family name being joined to QVB_EXIF_DEFINE_ to choose
// the macro. A new tag of a known family needs only a row; a new family also needs a macro of that
// name taking the same five arguments.
QVB_EXIF_TAGS(QVB_EXIF_DEFINE)

DRESULT exif_getGPSIdPointer(const ExifTree* tree, uint32_t* out) {
  // The pointer and strip accessors below are written by hand at tree level and have no session
  // form. This one tells a missing pointer from a present one, which checkForGPSIdTag and
  // exif_setExifData rely on.
  if (!tree || !out) return QVB_E_BAD_ARG;
  return getInteger(tree, {EXIF_IFD0, 0, kTagGpsPointer}, out, 0xFFFFFFFFu);
}
// Both callers that create the pointer store 0, so its presence counts there and not its value.
DRESULT exif_setGPSIdPointer(ExifTree* tree, uint32_t value) {
  if (!tree) return QVB_E_BAD_ARG;
  return setLong(tree, {EXIF_IFD0, 0, kTagGpsPointer}, value);
}
// The entry belongs to the Exif sub-directory of IFD0, not to IFD0 itself. An existing value is
// overwritten without being looked at.
DRESULT exif_setExifInteropOffset(ExifTree* tree, uint32_t value) {
  if (!tree) return QVB_E_BAD_ARG;
  return setLong(tree, {EXIF_IFD0, EXIF_SUB_EXIF, kTagInteropPointer}, value);
}
// Belongs to IFD1, the directory describing the thumbnail. exif_setUncompressedThumbnail stores 0
// here, as the pixels are held in an entry of their own.
DRESULT exif_setStripOffsets(ExifTree* tree, uint32_t value) {
  if (!tree) return QVB_E_BAD_ARG;
  return setLong(tree, {EXIF_IFD1, 0, kTagStripOffsets}, value);
}
// One LONG is enough because the thumbnail is kept as a single strip; the value is the size of the
// pixel data in bytes.
DRESULT exif_setStripByteCounts(ExifTree* tree, uint32_t value) {
  if (!tree) return QVB_E_BAD_ARG;
  return setLong(tree, {EXIF_IFD1, 0, kTagStripByteCounts}, value);
}
