// MPO session records: creation with the defaults, destruction, the lookup
// of image n's record, the hand-over of a parsed header's MP values, and the
// accessors (index values, entry table, IDs, the 13 per-image attributes).
//
// What needs care: ownership. The entry table and the ID list belong to the
// first record and are freed by their own lengths, never by the image
// count; the header's tables are taken over by moving the pointers and
// clearing them in the header, so nothing is ever shared between a header
// and a record. An encoder is destroyed before the stream it writes to. The
// 13 attributes are one family: a getter, a setter and a remover per tag,
// instantiated from one template each.
#include <cstring>

#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::mpo {

namespace {

// All ones in numerator and denominator mark a value as unknown. The signed form below, -1 over
// -1, has the same 32 bits per word, so both reach a file as eight FF bytes.
constexpr DTMpoRational kUnknownRational = {0xFFFFFFFFu, 0xFFFFFFFFu};
constexpr DTMpoSRational kUnknownSRational = {-1, -1};

// Each ID is an allocation of its own and goes before the list that points to it. The loop runs to
// idCount, since imageCount may differ from the list's length. Pointer and count are cleared
// together, so a second call finds nothing left to free.
void freeIds(MpBlock* mp) {
  if (mp->ids)
    for (std::uint32_t i = 0; i < mp->idCount; ++i) oslmem_free(mp->ids[i]);
  oslmem_free(mp->ids);
  mp->ids = nullptr;
  mp->idCount = 0;
}

// Taking the pair by reference to an array of exactly two makes a header field of another length a
// compile error. Element 0 is the numerator, element 1 the denominator.
DTMpoRational rational(const std::uint32_t (&pair)[2]) { return {pair[0], pair[1]}; }
DTMpoSRational srational(const std::int32_t (&pair)[2]) { return {pair[0], pair[1]}; }

}  // namespace

void freeTables(MpBlock* mp) {
  oslmem_free(mp->entries);
  mp->entries = nullptr;
  mp->entryCount = 0;
  freeIds(mp);
}

// The caller owns the new record, and *out stays null on failure. Only the defaults that differ
// from zero are set here; the rest relies on the block arriving zeroed, because destroyRecord acts
// on the encoder, buffer and table pointers and dtmposession_destroy follows next.
DRESULT createRecord(DTMpoSession** out) {
  *out = nullptr;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(DTMpoSession), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* s = static_cast<DTMpoSession*>(block);
  MpBlock& mp = s->mp;
  // The image count is present from the start, so a new session answers 0 pictures instead of "not
  // found". readSession cuts this word back to the version bit for later records, as index values
  // belong to the first one.
  mp.present[kWordIndex] = kVersionBit | kNumberBit;
  mp.present[kWordIndividual] = bitOf(DTMPO_TAG_MP_INDIVIDUAL_NUM);
  // These three bits go with the three values set below. A value without its bit would read as
  // absent and be left out of the written segment.
  mp.present[kWordAttributes] =
      bitOf(DTMPO_TAG_BASE_VIEWPOINT_NUM) | bitOf(DTMPO_TAG_CONVERGENCE_ANGLE) | bitOf(DTMPO_TAG_BASELINE_LENGTH);
  mp.baseViewpoint = 1;
  mp.convergenceAngle = kUnknownSRational;
  mp.baselineLength = kUnknownRational;
  *out = s;
  return QVB_OK;
}

// Frees one record and leaves the chain alone; dtmposession_destroy does the walking.
void destroyRecord(DTMpoSession* r) {
  if (!r) return;
  destroyEncoder(r->encoder);  // before the stream it writes to
  // A stream the record does not own is left open. An owned one goes before the buffer, because
  // copyPicture created it over that memory.
  if (r->ownsStream) dtstream_destroy(r->stream);
  oslmem_free(r->buffer.data);
  freeTables(&r->mp);
  oslmem_free(r->writer.spans);
  oslmem_free(r);
}

// Walks the chain from the first record: n = 2 follows next twice. An index at or past the image
// count is "not found", while a chain shorter than the count is "not available".
DRESULT recordAt(DTMpoSession* s, std::uint32_t n, DTMpoSession** out) {
  *out = nullptr;
  if (!s) return QVB_E_BAD_ARG;
  // Image 0 skips the range check, so the first record's attributes can be set while the session
  // still holds no picture. With one picture, n = 1 stops here.
  if (n != 0 && n >= s->mp.imageCount) return QVB_E_NOT_FOUND;
  DTMpoSession* r = s;
  for (std::uint32_t i = 0; i < n && r; ++i) r = r->next;
  if (!r) return QVB_E_NOT_AVAILABLE;
  *out = r;
  return QVB_OK;
}

// With takeIndex false the header keeps its tables, and they go when the caller destroys the
// decoder. Must run before that, as the values are read straight from the decoder's header.
void takeFromHeader(MpBlock* mp, qvbjpegHeader* h, bool takeIndex) {
  if (takeIndex) {
    freeTables(mp);
    mp->baseOffset = h->mpfBase;
    mp->imageCount = h->mpImageCount;
    mp->entries = h->mpEntries;
    // A missing table forces its count to 0, whatever number the header gives, so that later loops
    // and bounds checks can rely on the count alone.
    mp->entryCount = mp->entries ? h->mpEntryCount : 0;
    mp->ids = h->mpUniqueIds;
    mp->idCount = mp->ids ? h->mpUniqueIdCount : 0;
    // Without this clearing, both the decoder's destruction and freeTables would free the same
    // memory.
    h->mpEntries = nullptr;
    h->mpEntryCount = 0;
    h->mpUniqueIds = nullptr;
    h->mpUniqueIdCount = 0;
    mp->totalFrames = h->mpTotalFrames;
    // The header keeps no bit for the version; every record carries it.
    mp->present[kWordIndex] = h->mpTagsPresent[kWordIndex] | kVersionBit;
  }
  mp->individualNum = h->mpIndividualNumber;
  mp->panOrientation = h->panOrientation;
  mp->panOverlapH = rational(h->panOverlapH);
  mp->panOverlapV = rational(h->panOverlapV);
  mp->baseViewpoint = h->baseViewpointNumber;
  mp->convergenceAngle = srational(h->convergenceAngle);
  mp->baselineLength = rational(h->baselineLength);
  mp->verticalDivergence = srational(h->verticalDivergence);
  mp->axisDistanceX = srational(h->axisDistance[0]);
  mp->axisDistanceY = srational(h->axisDistance[1]);
  mp->axisDistanceZ = srational(h->axisDistance[2]);
  mp->yawAngle = srational(h->angles[0]);
  mp->pitchAngle = srational(h->angles[1]);
  mp->rollAngle = srational(h->angles[2]);
  // Both words are replaced, not merged, so the defaults from createRecord do not survive. The
  // values above are copied even where the file had no such tag; with the bit clear, getAttribute
  // answers "not found" for them.
  mp->present[kWordIndividual] = h->mpTagsPresent[kWordIndividual];
  mp->present[kWordAttributes] = h->mpTagsPresent[kWordAttributes];
}

namespace {

// The family of per-image attributes: one tag, one member of MpBlock.
template <std::uint32_t Tag, auto Member, class T>
DRESULT getAttribute(DTMpoSession* s, std::uint32_t n, T* out) {
  if (!out) return QVB_E_BAD_ARG;
  DTMpoSession* r = nullptr;
  if (const DRESULT e = recordAt(s, n, &r); e != QVB_OK) return e;
  // The presence bit decides, not the value, so a stored 0 is a valid answer. On failure *out is
  // left as it was.
  if (!(r->mp.present[wordOf(Tag)] & bitOf(Tag))) return QVB_E_NOT_FOUND;
  *out = r->mp.*Member;
  return QVB_OK;
}

// Sets the bit with the value, which makes an absent attribute present. The value is not checked.
// A finalize that continues an earlier output copies only the new pictures, so a change to one
// already written does not reach its segment in the file.
template <std::uint32_t Tag, auto Member, class T>
DRESULT setAttribute(DTMpoSession* s, std::uint32_t n, T value) {
  DTMpoSession* r = nullptr;
  if (const DRESULT e = recordAt(s, n, &r); e != QVB_OK) return e;
  r->mp.*Member = value;
  r->mp.present[wordOf(Tag)] |= bitOf(Tag);
  return QVB_OK;
}

// Only the bit is cleared; the old value stays in the field, unseen, until a setter overwrites it.
// Removing an absent attribute succeeds too.
template <std::uint32_t Tag>
DRESULT removeAttribute(DTMpoSession* s, std::uint32_t n) {
  DTMpoSession* r = nullptr;
  if (const DRESULT e = recordAt(s, n, &r); e != QVB_OK) return e;
  r->mp.present[wordOf(Tag)] &= ~bitOf(Tag);
  return QVB_OK;
}

// Entry n of the table, for reading (7 / 12) or writing (12).
DRESULT entryAt(DTMpoSession* s, std::uint32_t n, bool forWriting, qvbjpegMpEntry** out) {
  if (!s) return QVB_E_BAD_ARG;
  if (n >= s->mp.imageCount) return QVB_E_NOT_FOUND;
  const bool present = (s->mp.present[kWordIndex] & kEntryBit) != 0;
  // Without an entry table, reading gives "not found" and writing gives "not available": a setter
  // never creates the table.
  if (!present && !forWriting) return QVB_E_NOT_FOUND;
  // The table's length is kept apart from the image count, so n has to pass both bounds.
  if (!present || !s->mp.entries || n >= s->mp.entryCount) return QVB_E_NOT_AVAILABLE;
  *out = &s->mp.entries[n];
  return QVB_OK;
}

template <auto Field, class T>
DRESULT getEntryField(DTMpoSession* s, std::uint32_t n, T* out) {
  if (!out) return QVB_E_BAD_ARG;
  qvbjpegMpEntry* e = nullptr;
  if (const DRESULT r = entryAt(s, n, false, &e); r != QVB_OK) return r;
  *out = e->*Field;
  return QVB_OK;
}

// Unlike the attributes, entry fields reach the file even for pictures already written, because
// rewriteIndex writes the whole table at each finalize.
template <auto Field, class T>
DRESULT setEntryField(DTMpoSession* s, std::uint32_t n, T value) {
  qvbjpegMpEntry* e = nullptr;
  if (const DRESULT r = entryAt(s, n, true, &e); r != QVB_OK) return r;
  e->*Field = value;
  return QVB_OK;
}

}  // namespace

}  // namespace qv::mpo

using namespace qv::mpo;

DRESULT dtmposession_create(DTMpoSession** out) {
  if (!out) return QVB_E_BAD_ARG;
  return createRecord(out);
}

// Accepts null and a partly read chain. A finalize iterator that has neither finished nor failed
// must be destroyed first, since its jobDestroy still writes to this session's writer state.
void dtmposession_destroy(DTMpoSession* session) {
  while (session) {
    // Read before the record that holds it is freed.
    DTMpoSession* next = session->next;
    destroyRecord(session);
    session = next;
  }
}

DRESULT dtmposession_getNumberOfImages(DTMpoSession* s, uint32_t, uint32_t* out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  if (!(s->mp.present[kWordIndex] & kNumberBit)) return QVB_E_NOT_FOUND;
  *out = s->mp.imageCount;
  return QVB_OK;
}

// The unnamed number is ignored: total frames is an index value, so image 0 is used.
DRESULT dtmposession_getTotalFrames(DTMpoSession* s, uint32_t, uint32_t* out) {
  return getAttribute<DTMPO_TAG_TOTAL_FRAMES, &MpBlock::totalFrames>(s, 0, out);
}
DRESULT dtmposession_setTotalFrames(DTMpoSession* s, uint32_t, uint32_t value) {
  return setAttribute<DTMPO_TAG_TOTAL_FRAMES, &MpBlock::totalFrames>(s, 0, value);
}
DRESULT dtmposession_removeTotalFrames(DTMpoSession* s) { return removeAttribute<DTMPO_TAG_TOTAL_FRAMES>(s, 0); }

DRESULT dtmposession_getIndividualImageAttribute(DTMpoSession* s, uint32_t n, uint32_t* out) {
  return getEntryField<&qvbjpegMpEntry::attribute>(s, n, out);
}
DRESULT dtmposession_setIndividualImageAttribute(DTMpoSession* s, uint32_t n, uint32_t attribute) {
  return setEntryField<&qvbjpegMpEntry::attribute>(s, n, attribute);
}
DRESULT dtmposession_getDependentImage1EntryNumber(DTMpoSession* s, uint32_t n, uint16_t* out) {
  return getEntryField<&qvbjpegMpEntry::dependent1>(s, n, out);
}
DRESULT dtmposession_setDependentImage1EntryNumber(DTMpoSession* s, uint32_t n, uint16_t value) {
  return setEntryField<&qvbjpegMpEntry::dependent1>(s, n, value);
}
DRESULT dtmposession_getDependentImage2EntryNumber(DTMpoSession* s, uint32_t n, uint16_t* out) {
  return getEntryField<&qvbjpegMpEntry::dependent2>(s, n, out);
}
DRESULT dtmposession_setDependentImage2EntryNumber(DTMpoSession* s, uint32_t n, uint16_t value) {
  return setEntryField<&qvbjpegMpEntry::dependent2>(s, n, value);
}

// The pointer still belongs to the session. A later set for the same image overwrites that memory
// in place, so the caller sees the new text.
DRESULT dtmposession_getIndividualImageUniqueID(DTMpoSession* s, uint32_t n, const char** out) {
  if (!s || !out) return QVB_E_BAD_ARG;
  *out = nullptr;
  if (n >= s->mp.imageCount) return QVB_E_NOT_FOUND;
  if (!(s->mp.present[kWordIndex] & kUidBit)) return QVB_E_NOT_FOUND;
  if (!s->mp.ids || n >= s->mp.idCount) return QVB_E_NOT_AVAILABLE;
  if (!s->mp.ids[n]) return QVB_E_NOT_FOUND;
  *out = reinterpret_cast<const char*>(s->mp.ids[n]);
  return QVB_OK;
}

// Setting one ID marks the whole list as present, and checkSession then refuses to finalize until
// every picture has one. It also refuses to continue an output that was written without an ID
// area.
DRESULT dtmposession_setIndividualImageUniqueID(DTMpoSession* s, uint32_t n, const char* id) {
  if (!s || !id) return QVB_E_BAD_ARG;
  if (n >= s->mp.imageCount) return QVB_E_NOT_FOUND;
  MpBlock& mp = s->mp;
  if (!mp.ids || mp.idCount < mp.imageCount) {
    // First use, or a list read from a file that lists fewer pictures:
    // one slot per picture, the old IDs kept.
    void* block = nullptr;
    if (oslmem_allocReset(sizeof(std::uint8_t*) * mp.imageCount, &block) != QVB_OK) return QVB_E_NO_MEMORY;
    auto* list = static_cast<std::uint8_t**>(block);
    // Only the pointers move to the new list, so the strings stay where they are and only the old
    // array is freed.
    for (std::uint32_t i = 0; i < mp.idCount; ++i) list[i] = mp.ids[i];
    oslmem_free(mp.ids);
    mp.ids = list;
    mp.idCount = mp.imageCount;
  }
  if (!mp.ids[n]) {
    mp.ids[n] = static_cast<std::uint8_t*>(oslmem_alloc(DTMPO_UID_BYTES + 1));
    // The slot stays null and the presence bit is untouched here, so the getter reports this ID as
    // "not found".
    if (!mp.ids[n]) return QVB_E_NO_MEMORY;
  }
  std::uint32_t len = 0;
  while (len < DTMPO_UID_BYTES && id[len]) ++len;
  // The writer puts out DTMPO_UID_BYTES bytes whatever the text's length, so a short ID needs
  // zeros behind it. A longer one is cut, and the extra byte keeps it terminated.
  std::memset(mp.ids[n], 0, DTMPO_UID_BYTES + 1);
  std::memcpy(mp.ids[n], id, len);
  mp.present[kWordIndex] |= kUidBit;
  return QVB_OK;
}

// The session keeps ownership of the stream. Finalizing seeks and reads this same stream, so its
// position does not survive that.
DRESULT dtmposession_getStream(DTMpoSession* s, uint32_t n, DTStream** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTMpoSession* r = nullptr;
  if (const DRESULT e = recordAt(s, n, &r); e != QVB_OK) return e;
  if (!r->stream) return QVB_E_NOT_AVAILABLE;
  *out = r->stream;
  return QVB_OK;
}

// Gives the address of the record's own buffer, even when it is empty; it ends with the session.
DRESULT dtmposession_uthGetBuffer(DTMpoSession* s, uint32_t n, DTBuffer** out) {
  if (!out) return QVB_E_BAD_ARG;
  *out = nullptr;
  DTMpoSession* r = nullptr;
  if (const DRESULT e = recordAt(s, n, &r); e != QVB_OK) return e;
  *out = &r->buffer;
  return QVB_OK;
}

uint32_t dtmposession_tagExists(DTMpoSession* s, uint32_t n, uint32_t tag) {
  DTMpoSession* r = nullptr;
  if (recordAt(s, n, &r) != QVB_OK) return 0;
  const std::uint32_t word = wordOf(tag);
  // The tag comes from the caller, so the word is checked before it indexes present and the low
  // byte before it serves as a bit number: 0xB020 has low byte 32 and answers 0.
  if ((tag & 0xF000u) != 0xB000u || word >= kPresenceWords || (tag & 0xFFu) > 31) return 0;
  return (r->mp.present[word] & bitOf(tag)) ? 1u : 0u;
}

// Has no setter beside it: the writer ignores the stored number and puts k + 1 into the file.
DRESULT dtmposession_getMPIndividualNum(DTMpoSession* s, uint32_t n, uint32_t* out) {
  return getAttribute<DTMPO_TAG_MP_INDIVIDUAL_NUM, &MpBlock::individualNum>(s, n, out);
}

// The 13 attributes of the table: getter, setter and remover each.
#define QV_MPO_LONG_ATTRIBUTE(Name, Tag, Member)                                        \
  DRESULT dtmposession_get##Name(DTMpoSession* s, uint32_t n, uint32_t* out) {         \
    return getAttribute<Tag, &MpBlock::Member>(s, n, out);                             \
  }                                                                                    \
  DRESULT dtmposession_set##Name(DTMpoSession* s, uint32_t n, uint32_t value) {        \
    return setAttribute<Tag, &MpBlock::Member>(s, n, value);                           \
  }                                                                                    \
  DRESULT dtmposession_remove##Name(DTMpoSession* s, uint32_t n) { return removeAttribute<Tag>(s, n); }

// Word must match the members of Pair: the braces reject a narrowing conversion, so int32_t with
// DTMpoRational would not compile.
#define QV_MPO_RATIONAL_ATTRIBUTE(Name, Tag, Member, Pair, Word)                           \
  DRESULT dtmposession_get##Name(DTMpoSession* s, uint32_t n, Pair* out) {                 \
    return getAttribute<Tag, &MpBlock::Member>(s, n, out);                                 \
  }                                                                                        \
  DRESULT dtmposession_set##Name(DTMpoSession* s, uint32_t n, Word numerator, Word denominator) { \
    return setAttribute<Tag, &MpBlock::Member>(s, n, Pair{numerator, denominator});       \
  }                                                                                        \
  DRESULT dtmposession_remove##Name(DTMpoSession* s, uint32_t n) { return removeAttribute<Tag>(s, n); }

// Name becomes part of three public function names, so it must match their declarations exactly.
QV_MPO_LONG_ATTRIBUTE(PanOrientation, DTMPO_TAG_PAN_ORIENTATION, panOrientation)
QV_MPO_RATIONAL_ATTRIBUTE(PanOverlap_H, DTMPO_TAG_PAN_OVERLAP_H, panOverlapH, DTMpoRational, uint32_t)
QV_MPO_RATIONAL_ATTRIBUTE(PanOverlap_V, DTMPO_TAG_PAN_OVERLAP_V, panOverlapV, DTMpoRational, uint32_t)
QV_MPO_LONG_ATTRIBUTE(BaseViewpointNum, DTMPO_TAG_BASE_VIEWPOINT_NUM, baseViewpoint)
QV_MPO_RATIONAL_ATTRIBUTE(ConvergenceAngle, DTMPO_TAG_CONVERGENCE_ANGLE, convergenceAngle, DTMpoSRational, int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(BaselineLength, DTMPO_TAG_BASELINE_LENGTH, baselineLength, DTMpoRational, uint32_t)
QV_MPO_RATIONAL_ATTRIBUTE(VerticalDivergence, DTMPO_TAG_VERTICAL_DIVERGENCE, verticalDivergence, DTMpoSRational,
                          int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(AxisDistance_X, DTMPO_TAG_AXIS_DISTANCE_X, axisDistanceX, DTMpoSRational, int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(AxisDistance_Y, DTMPO_TAG_AXIS_DISTANCE_Y, axisDistanceY, DTMpoSRational, int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(AxisDistance_Z, DTMPO_TAG_AXIS_DISTANCE_Z, axisDistanceZ, DTMpoSRational, int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(YawAngle, DTMPO_TAG_YAW_ANGLE, yawAngle, DTMpoSRational, int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(PitchAngle, DTMPO_TAG_PITCH_ANGLE, pitchAngle, DTMpoSRational, int32_t)
QV_MPO_RATIONAL_ATTRIBUTE(RollAngle, DTMPO_TAG_ROLL_ANGLE, rollAngle, DTMpoSRational, int32_t)
