// Writing an MPO session as one multi-picture file, step by step.
//
// Each picture is copied with its SOI and JFIF APP0, then a new
// little-endian APP2 "MPF" segment (image 0: the index IFD with the entry
// table and ID areas, and the attribute IFD; the others: their attribute
// IFD), then the rest of the picture with its old MPF segments dropped.
// NumberOfImages, the MPEntry and ImageUIDList counts, the entry table and
// the IDs are rewritten at the end, once every size and offset is known.
//
// What is hard:
// - Nothing may be written before every refusal is known: the checks and a
//   scan of every picture (SOI, segment lengths, EOI) come first, so a bad
//   picture never leaves half a file behind.
// - Every step is a bounded slice: a picture's scan (at most kScanSlice
//   bytes), a copy of at most about kCopySlice bytes, the final rewrite. The
//   state between steps lives in the job (positions, the scan cursor), so a
//   picture stream that answers 1537 keeps its open request and the step
//   resumes with the same request, never with a seek.
// - A later finalize continues the output it wrote: the positions of the
//   index fields and areas stay on the session; after a failure they are
//   dropped and the next finalize writes everything again.
// - The scan looks for 0xFF through locked windows (memchr), not byte by
//   byte through typed reads, which would cost some 17 ns a byte.
#include <cstring>

#include "qvb/base/dtstream/dtstream_peek.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

namespace qv::mpo {

namespace {

constexpr std::uint32_t kScanWindow = 32768;
// Pieces of 256 KiB: a growing memory output takes large writes far better
// than many small ones.
constexpr std::uint32_t kCopyWindow = 256u << 10;
constexpr std::uint32_t kScanSlice = 8u << 20;
constexpr std::uint32_t kCopySlice = 2u << 20;
constexpr std::uint32_t kEntryBytes = 16;
constexpr std::uint32_t kEntryAreaBytes = kEntryBytes * DTMPO_MAX_IMAGES;    // 8,192
constexpr std::uint32_t kUidAreaBytes = DTMPO_UID_BYTES * DTMPO_MAX_IMAGES;  // 16,896
constexpr std::uint32_t kCountPlaceholder = 0xFF;
constexpr std::uint32_t kProgressDone = 100;

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp2 = 0xE2;
constexpr std::uint8_t kMpfId[4] = {'M', 'P', 'F', 0};
constexpr std::uint8_t kJfifId[4] = {'J', 'F', 'I', 'F'};
constexpr std::uint8_t kTiffLittle[4] = {'I', 'I', 42, 0};
constexpr std::uint8_t kVersion[4] = {'0', '1', '0', '0'};
constexpr std::uint32_t kFirstIfdOffset = 8;
constexpr std::uint32_t kMpfHeadBytes = 8;  // FF E2, length, "MPF" 0

// Markers without a length.
bool standalone(std::uint8_t m) { return m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= kSoi); }

// A stuffed zero or a restart marker after 0xFF: the scan goes on.
bool passOver(std::uint8_t m) { return m == 0x00 || (m >= 0xD0 && m <= 0xD7); }

// TIFF field types.
enum : std::uint16_t { kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10 };

// The MP tags in the order they are written, with their types and where
// their values live.
struct TagRule {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t MpBlock::*longValue;
  DTMpoRational MpBlock::*rationalValue;
  DTMpoSRational MpBlock::*srationalValue;
};

constexpr TagRule kTagOrder[] = {
    {DTMPO_TAG_MPF_VERSION, kUndefined, nullptr, nullptr, nullptr},
    {DTMPO_TAG_NUMBER_OF_IMAGES, kLong, nullptr, nullptr, nullptr},
    {DTMPO_TAG_MP_ENTRY, kUndefined, nullptr, nullptr, nullptr},
    {DTMPO_TAG_IMAGE_UID_LIST, kUndefined, nullptr, nullptr, nullptr},
    {DTMPO_TAG_TOTAL_FRAMES, kLong, &MpBlock::totalFrames, nullptr, nullptr},
    {DTMPO_TAG_MP_INDIVIDUAL_NUM, kLong, nullptr, nullptr, nullptr},
    {DTMPO_TAG_PAN_ORIENTATION, kLong, &MpBlock::panOrientation, nullptr, nullptr},
    {DTMPO_TAG_BASE_VIEWPOINT_NUM, kLong, &MpBlock::baseViewpoint, nullptr, nullptr},
    {DTMPO_TAG_PAN_OVERLAP_H, kRational, nullptr, &MpBlock::panOverlapH, nullptr},
    {DTMPO_TAG_PAN_OVERLAP_V, kRational, nullptr, &MpBlock::panOverlapV, nullptr},
    {DTMPO_TAG_CONVERGENCE_ANGLE, kSRational, nullptr, nullptr, &MpBlock::convergenceAngle},
    {DTMPO_TAG_BASELINE_LENGTH, kRational, nullptr, &MpBlock::baselineLength, nullptr},
    {DTMPO_TAG_VERTICAL_DIVERGENCE, kSRational, nullptr, nullptr, &MpBlock::verticalDivergence},
    {DTMPO_TAG_AXIS_DISTANCE_X, kSRational, nullptr, nullptr, &MpBlock::axisDistanceX},
    {DTMPO_TAG_AXIS_DISTANCE_Y, kSRational, nullptr, nullptr, &MpBlock::axisDistanceY},
    {DTMPO_TAG_AXIS_DISTANCE_Z, kSRational, nullptr, nullptr, &MpBlock::axisDistanceZ},
    {DTMPO_TAG_YAW_ANGLE, kSRational, nullptr, nullptr, &MpBlock::yawAngle},
    {DTMPO_TAG_PITCH_ANGLE, kSRational, nullptr, nullptr, &MpBlock::pitchAngle},
    {DTMPO_TAG_ROLL_ANGLE, kSRational, nullptr, nullptr, &MpBlock::rollAngle},
};
constexpr std::uint32_t kTagCount = sizeof kTagOrder / sizeof kTagOrder[0];

bool present(const MpBlock& mp, std::uint32_t tag) { return (mp.present[wordOf(tag)] & bitOf(tag)) != 0; }
bool isIndexTag(std::uint32_t tag) { return tag < DTMPO_TAG_MP_INDIVIDUAL_NUM; }

std::uint32_t ceilDiv(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0); }

// ---- output ---------------------------------------------------------------

// Writes all n bytes (zeros when from is null), through as many locks as
// the stream wants.
DRESULT putAll(DTStream* out, const std::uint8_t* from, std::uint32_t n) {
  std::uint32_t done = 0;
  while (done < n) {
    std::uint8_t* w = nullptr;
    std::uint32_t granted = 0;
    const DRESULT r = dtstream_writeLock(out, n - done, &w, &granted);
    if (granted == 0) return (r == QVB_OK || r == QVB_E_STREAM_END) ? QVB_E_NOT_AVAILABLE : r;
    if (granted > n - done) granted = n - done;
    if (from) {
      std::memcpy(w, from + done, granted);
    } else {
      std::memset(w, 0, granted);
    }
    dtstream_writeRespond(out, granted);
    const DRESULT rr = dtstream_writeRelease(out);
    if (rr != QVB_OK) return rr;
    done += granted;
  }
  return QVB_OK;
}

}  // namespace

DRESULT putField(DTStream* s, const std::uint8_t* bytes, std::uint32_t n) {
  if (!s) return QVB_E_BAD_ARG;
  std::uint8_t* w = nullptr;
  std::uint32_t granted = 0;
  const DRESULT r = dtstream_writeLock(s, n, &w, &granted);
  if (granted < n) {
    if (granted) dtstream_writeRespond(s, 0);
    if (w) dtstream_writeRelease(s);
    const bool shortGrant = r == QVB_OK || r == QVB_E_STREAM_END || r == QVB_E_STREAM_MORE_DATA ||
                            r == QVB_E_STREAM_REFUSED;
    return shortGrant ? QVB_E_NOT_AVAILABLE : r;
  }
  std::memcpy(w, bytes, n);
  dtstream_writeRespond(s, n);
  return dtstream_writeRelease(s);
}

namespace {

void le16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void le32(std::uint8_t* p, std::uint32_t v) {
  le16(p, v);
  le16(p + 2, v >> 16);
}

// ---- the finalize job -----------------------------------------------------

enum class Phase : std::uint32_t { kCheck, kScan, kCopy, kRewrite, kFlush, kFinished, kFailed };
enum class CopyStage : std::uint32_t { kStart, kHead, kMarkers, kBody, kEntropy };
enum class ScanState : std::uint32_t { kSeekMarker, kMarker, kLengthHigh, kLengthLow, kSkip };

struct ScanCursor {
  ScanState state;
  std::uint32_t lengthHigh;
  std::uint32_t skip;
  std::uint32_t soi;
  std::uint32_t haveSoi;
  std::uint32_t done;  // EOI met; the JFIF check is what remains
};

}  // namespace

struct FinalizeJob {
  DTMpoSession* session;
  DTStream* output;
  std::int32_t progress;
  Phase phase;
  DRESULT failure;
  std::uint32_t first;   // first picture this finalize writes
  std::uint32_t count;   // pictures in the file once it is done
  std::uint32_t k;       // current picture
  DTMpoSession* record;  // its record
  std::uint32_t srcPos;  // position in its stream
  std::uint32_t outPos;  // position in the output
  std::uint32_t pictureStart;
  CopyStage stage;
  std::uint32_t left;    // bytes of the segment body or entropy data still to copy
  ScanCursor scan;
  std::uint32_t steps;
  std::uint32_t estimate;
  std::uint32_t touched;  // bytes went to the output
};

namespace {

DTMpoSession* recordNumber(DTMpoSession* s, std::uint32_t k) {
  DTMpoSession* r = s;
  for (std::uint32_t i = 0; i < k && r; ++i) r = r->next;
  return r;
}

// Positions a picture stream for the next read: a request left open by a
// 1537 is resumed as it is (a seek would fail with it open).
DRESULT positionSource(DTStream* src, std::uint32_t pos) {
  if (src->state & DTSTREAM_READ_REQUESTED) return QVB_OK;
  return dtstream_seek(src, pos);
}

// Steps the job still expects: before the scan, per picture its scan and
// copy slices (lengths from the streams); once the scan is done, the copy
// slices from the spans; then the rewrite with the flush, and the closing
// step.
std::uint32_t estimateSteps(const FinalizeJob* j) {
  const WriterState& w = j->session->writer;
  const bool scanned = j->phase == Phase::kCopy;
  std::uint32_t steps = 2;
  DTMpoSession* r = recordNumber(j->session, j->first);
  for (std::uint32_t k = j->first; k < j->count; ++k, r = r ? r->next : nullptr) {
    std::uint32_t length = 1;
    if (scanned) {
      length = w.spans[k].end - w.spans[k].soi;
    } else if (r && r->stream) {
      // A peek at the start brings the rewind to the stream, so that what
      // remains is measured from there.
      std::uint8_t first = 0;
      std::uint32_t got = 0, rest = 0;
      if (positionSource(r->stream, 0) == QVB_OK && qv::stream::peekBytes(r->stream, &first, 1, &got) == QVB_OK &&
          dtstream_getRemainingChunkSize(r->stream, &rest) == QVB_OK && rest > 0)
        length = rest;
    }
    steps += ceilDiv(length, kCopySlice) + (scanned ? 0 : ceilDiv(length, kScanSlice));
  }
  return steps;
}

// ---- checks ---------------------------------------------------------------

DRESULT checkSession(FinalizeJob* j) {
  DTMpoSession* s = j->session;
  WriterState& w = s->writer;
  const MpBlock& mp = s->mp;
  if (mp.imageCount == 0) return QVB_E_WRONG_STATE;
  if (!dtstream_canSeek(j->output)) return QVB_E_NOT_AVAILABLE;
  const bool continuing = w.output != nullptr;
  if (continuing && w.output != j->output) return QVB_E_WRONG_STATE;
  if (continuing && ((present(mp, DTMPO_TAG_MP_ENTRY) && !w.entryCountAt) ||
                     (present(mp, DTMPO_TAG_IMAGE_UID_LIST) && !w.uidCountAt)))
    return QVB_E_WRONG_STATE;  // the index of the file written has no room for them
  j->first = continuing ? w.written : 0;
  j->count = mp.imageCount;
  const bool ids = present(mp, DTMPO_TAG_IMAGE_UID_LIST);
  DTMpoSession* r = s;
  for (std::uint32_t k = 0; k < j->count; ++k, r = r->next) {
    if (!r || !r->stream) return QVB_E_NOT_AVAILABLE;
    if (!dtstream_canSeek(r->stream)) return QVB_E_NOT_AVAILABLE;
    if (k > 0 && (r->mp.present[kWordIndex] & kIndexOnlyBits)) return QVB_E_NOT_READY;
    if (ids && (!mp.ids || k >= mp.idCount || !mp.ids[k])) return QVB_E_NOT_READY;
  }
  if (present(mp, DTMPO_TAG_MP_ENTRY) && (!mp.entries || mp.entryCount < j->count)) return QVB_E_NOT_AVAILABLE;
  if (w.spanCount < j->count) {
    void* block = nullptr;
    if (oslmem_allocReset(sizeof(PictureSpan) * j->count, &block) != QVB_OK) return QVB_E_NO_MEMORY;
    auto* spans = static_cast<PictureSpan*>(block);
    if (w.spans) std::memcpy(spans, w.spans, sizeof(PictureSpan) * w.spanCount);
    oslmem_free(w.spans);
    w.spans = spans;
    w.spanCount = j->count;
  }
  return QVB_OK;
}

// ---- scan -----------------------------------------------------------------

// Scans picture k's stream from the cursor for at most kScanSlice bytes:
// -254 with its span once EOI is met, -255 when more remains (or the
// stream asked for more data), else an error.
DRESULT scanSlice(FinalizeJob* j, PictureSpan* span) {
  DTStream* src = j->record->stream;
  ScanCursor& c = j->scan;
  DRESULT r = positionSource(src, j->srcPos);
  if (r != QVB_OK) return r;
  std::uint32_t budget = kScanSlice;
  while (budget > 0) {
    const std::uint8_t* p = nullptr;
    std::uint32_t len = 0;
    r = qv::stream::lockPiece(src, kScanWindow, &p, &len);
    if (r == QVB_E_STREAM_MORE_DATA) return QVB_OK;
    if (r != QVB_OK && r != QVB_E_STREAM_END) {
      dtstream_readRelease(src, 0);
      return r;
    }
    if (len == 0) {
      dtstream_readRelease(src, 0);
      return QVB_E_CORRUPT;  // the data ends before EOI
    }
    std::uint32_t i = 0;
    DRESULT verdict = QVB_OK;
    while (i < len && verdict == QVB_OK) {
      switch (c.state) {
        case ScanState::kSeekMarker: {
          // The hot loop of entropy-coded data: stuffed bytes and restart
          // markers (no length, nothing to record) are passed over here.
          const std::uint8_t* q = p + i;
          const std::uint8_t* const end = p + len;
          for (;;) {
            q = static_cast<const std::uint8_t*>(std::memchr(q, kMarker, std::size_t(end - q)));
            if (!q || q + 1 == end || !passOver(q[1])) break;
            q += 2;
          }
          if (!q) {
            i = len;
          } else {
            i = std::uint32_t(q - p) + 1;
            c.state = ScanState::kMarker;
          }
          break;
        }
        case ScanState::kMarker: {
          const std::uint8_t m = p[i++];
          if (m == kMarker) break;  // fill byte
          const std::uint32_t after = j->srcPos + i;
          if (m == kSoi && !c.haveSoi) {
            c.haveSoi = 1;
            c.soi = after - 2;
            c.state = ScanState::kSeekMarker;
          } else if (m == kEoi) {
            if (!c.haveSoi) {
              verdict = QVB_E_CORRUPT;
            } else {
              span->soi = c.soi;
              span->end = after;
              verdict = QVB_DONE;
            }
          } else if (standalone(m)) {
            c.state = ScanState::kSeekMarker;
          } else {
            c.state = ScanState::kLengthHigh;
          }
          break;
        }
        case ScanState::kLengthHigh:
          c.lengthHigh = p[i++];
          c.state = ScanState::kLengthLow;
          break;
        case ScanState::kLengthLow: {
          const std::uint32_t length = (c.lengthHigh << 8) | p[i++];
          if (length < 2) {
            verdict = QVB_E_CORRUPT;  // would loop or run backwards
          } else {
            c.skip = length - 2;
            c.state = c.skip ? ScanState::kSkip : ScanState::kSeekMarker;
          }
          break;
        }
        case ScanState::kSkip: {
          const std::uint32_t n = c.skip < len - i ? c.skip : len - i;
          i += n;
          c.skip -= n;
          if (c.skip == 0) c.state = ScanState::kSeekMarker;
          break;
        }
      }
    }
    dtstream_readRelease(src, i);
    j->srcPos += i;
    if (verdict != QVB_OK) return verdict;
    budget = budget > len ? budget - len : 0;
  }
  return QVB_OK;
}

// The picture must begin with SOI and a JFIF APP0: its length field.
DRESULT checkJfif(DTStream* src, PictureSpan* span) {
  std::uint8_t head[10];
  DRESULT r = positionSource(src, span->soi);
  std::uint32_t got = 0;
  if (r == QVB_OK) r = qv::stream::peekBytes(src, head, sizeof head, &got);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK) return r;
  const std::uint32_t length = got == sizeof head ? (std::uint32_t(head[4]) << 8) | head[5] : 0;
  if (got < sizeof head || head[0] != kMarker || head[1] != kSoi || head[2] != kMarker || head[3] != kApp0 ||
      length < 6 || std::memcmp(head + 6, kJfifId, 4) != 0 || span->soi + 4u + length > span->end)
    return QVB_E_NOT_AVAILABLE;
  span->app0Length = length;
  return QVB_OK;
}

// ---- the MPF segment ------------------------------------------------------

// Writes picture k's MPF segment at the output's position; for image 0 the
// positions of the fields rewritten at the end go to the writer state.
DRESULT writeMpfSegment(FinalizeJob* j) {
  DTStream* out = j->output;
  const MpBlock& mp = j->record->mp;
  WriterState& w = j->session->writer;
  const std::uint32_t k = j->k;

  const TagRule* tags[kTagCount];
  std::uint32_t tagCount = 0, indexCount = 0;
  for (const TagRule& t : kTagOrder) {
    if (!present(mp, t.tag)) continue;
    tags[tagCount++] = &t;
    if (isIndexTag(t.tag)) ++indexCount;
  }
  const std::uint32_t attributeCount = tagCount - indexCount;
  const bool twoIfds = (mp.present[kWordIndex] & ~kVersionBit) != 0 && attributeCount > 0;
  // Offsets from the MP endian field.
  const std::uint32_t firstIfdEnd = kFirstIfdOffset + 6 + 12 * (twoIfds ? indexCount : tagCount);
  const std::uint32_t values = twoIfds ? firstIfdEnd + 6 + 12 * attributeCount : firstIfdEnd;
  const bool entries = present(mp, DTMPO_TAG_MP_ENTRY);
  const bool ids = present(mp, DTMPO_TAG_IMAGE_UID_LIST);
  const std::uint32_t entryArea = values;
  const std::uint32_t uidArea = entryArea + (entries ? kEntryAreaBytes : 0);
  std::uint32_t rationalAt = uidArea + (ids ? kUidAreaBytes : 0);
  std::uint32_t rationals = 0;
  for (std::uint32_t i = 0; i < tagCount; ++i)
    if (tags[i]->type == kRational || tags[i]->type == kSRational) ++rationals;
  const std::uint32_t segmentEnd = rationalAt + 8 * rationals;

  const std::uint32_t base = j->outPos + kMpfHeadBytes;
  std::uint8_t head[kMpfHeadBytes + 8];
  head[0] = kMarker;
  head[1] = kApp2;
  head[2] = std::uint8_t((segmentEnd + 6) >> 8);
  head[3] = std::uint8_t(segmentEnd + 6);
  std::memcpy(head + 4, kMpfId, 4);
  std::memcpy(head + 8, kTiffLittle, 4);
  le32(head + 12, kFirstIfdOffset);
  DRESULT r = putAll(out, head, sizeof head);
  if (r != QVB_OK) return r;

  const std::uint32_t n = j->count;
  std::uint32_t at = kFirstIfdOffset;
  for (std::uint32_t ifd = 0; ifd < (twoIfds ? 2u : 1u) && r == QVB_OK; ++ifd) {
    const std::uint32_t from = ifd == 0 ? 0 : indexCount;
    const std::uint32_t to = twoIfds && ifd == 0 ? indexCount : tagCount;
    r = dtmposession_writeUInt16(out, std::uint16_t(to - from));
    at += 2;
    for (std::uint32_t i = from; i < to && r == QVB_OK; ++i, at += 12) {
      const TagRule& t = *tags[i];
      std::uint32_t count = 1, value = 0;
      switch (t.tag) {
        case DTMPO_TAG_MPF_VERSION:
          count = sizeof kVersion;
          // The four bytes in file order: the value field is written low byte first.
          value = std::uint32_t(kVersion[0]) | std::uint32_t(kVersion[1]) << 8 | std::uint32_t(kVersion[2]) << 16 |
                  std::uint32_t(kVersion[3]) << 24;
          break;
        case DTMPO_TAG_NUMBER_OF_IMAGES:
          value = kCountPlaceholder;
          if (k == 0) w.numberAt = base + at + 8;
          break;
        case DTMPO_TAG_MP_ENTRY:
        case DTMPO_TAG_IMAGE_UID_LIST: {
          // Counts of N entries or IDs; both are rewritten at the end.
          const bool isEntry = t.tag == DTMPO_TAG_MP_ENTRY;
          count = (isEntry ? kEntryBytes : DTMPO_UID_BYTES) * n;
          value = isEntry ? entryArea : uidArea;
          if (k == 0) {
            (isEntry ? w.entryCountAt : w.uidCountAt) = base + at + 4;
            (isEntry ? w.entryAreaAt : w.uidAreaAt) = base + value;
          }
          break;
        }
        case DTMPO_TAG_MP_INDIVIDUAL_NUM:
          value = k + 1;
          break;
        default:
          if (t.longValue) {
            value = mp.*(t.longValue);
          } else {
            value = rationalAt;
            rationalAt += 8;
          }
          break;
      }
      r = dtmposession_writeIfdEntry(out, t.tag, t.type, count, value);
    }
    if (r == QVB_OK) r = dtmposession_writeUInt32(out, twoIfds && ifd == 0 ? firstIfdEnd : 0);
    at += 4;
  }
  if (r == QVB_OK && entries) r = putAll(out, nullptr, kEntryAreaBytes);
  if (r == QVB_OK && ids) r = putAll(out, nullptr, kUidAreaBytes);
  for (std::uint32_t i = 0; i < tagCount && r == QVB_OK; ++i) {
    const TagRule& t = *tags[i];
    std::uint8_t pair[8];
    if (t.rationalValue) {
      le32(pair, (mp.*(t.rationalValue)).numerator);
      le32(pair + 4, (mp.*(t.rationalValue)).denominator);
    } else if (t.srationalValue) {
      le32(pair, std::uint32_t((mp.*(t.srationalValue)).numerator));
      le32(pair + 4, std::uint32_t((mp.*(t.srationalValue)).denominator));
    } else {
      continue;
    }
    r = putAll(out, pair, sizeof pair);
  }
  if (r != QVB_OK) return r;
  if (k == 0) {
    w.base = base;
    if (!entries) w.entryCountAt = 0;
    if (!ids) w.uidCountAt = 0;
    if (!present(mp, DTMPO_TAG_NUMBER_OF_IMAGES)) w.numberAt = 0;
  }
  j->outPos = base + segmentEnd;
  return QVB_OK;
}

// ---- copy -----------------------------------------------------------------

// Copies up to `budget` of the `left` bytes of the current body from the
// picture stream to the output. -255 (more may remain), or an error; 1537
// from the picture stream is passed on with its request open.
DRESULT copyBody(FinalizeJob* j, std::uint32_t* budget) {
  DTStream* src = j->record->stream;
  while (j->left > 0 && *budget > 0) {
    std::uint32_t want = j->left < kCopyWindow ? j->left : kCopyWindow;
    if (want > *budget) want = *budget;
    const std::uint8_t* p = nullptr;
    std::uint32_t len = 0;
    const DRESULT r = qv::stream::lockPiece(src, want, &p, &len);
    if (r == QVB_E_STREAM_MORE_DATA) return r;
    if (r != QVB_OK) {
      dtstream_readRelease(src, 0);
      return r == QVB_E_STREAM_END ? QVB_E_CORRUPT : r;  // shorter than its scan
    }
    const DRESULT w = putAll(j->output, p, want);
    dtstream_readRelease(src, want);
    if (w != QVB_OK) return w;
    j->left -= want;
    j->srcPos += want;
    j->outPos += want;
    *budget = *budget > want ? *budget - want : 0;
  }
  return QVB_OK;
}

// The picture's start: its SOI and APP0 are copied next.
DRESULT copyStart(FinalizeJob* j, const PictureSpan& span) {
  j->pictureStart = j->outPos;
  j->srcPos = span.soi;
  j->left = 4 + span.app0Length;
  j->stage = CopyStage::kHead;
  return dtstream_seek(j->record->stream, span.soi);
}

// One marker of the picture's header after its APP0: copied, dropped (an
// old MPF segment, fill and stray bytes) or, at SOS, the start of the
// entropy-coded data, copied up to the picture's end.
DRESULT copyMarker(FinalizeJob* j, const PictureSpan& span) {
  DTStream* src = j->record->stream;
  const std::uint8_t* p = nullptr;
  std::uint32_t len = 0;
  const DRESULT r = qv::stream::lockPiece(src, 8, &p, &len);
  if (r == QVB_E_STREAM_MORE_DATA) return r;
  if (r != QVB_OK && r != QVB_E_STREAM_END) {
    dtstream_readRelease(src, 0);
    return r;
  }
  if (len < 2) {
    dtstream_readRelease(src, 0);
    return QVB_E_CORRUPT;
  }
  if (p[0] != kMarker || p[1] == kMarker) {  // a stray byte, or a fill byte before the marker
    dtstream_readRelease(src, 1);
    j->srcPos += 1;
    return QVB_OK;
  }
  const std::uint8_t m = p[1];
  if (m == kSos) {
    dtstream_readRelease(src, 0);
    j->left = span.end - j->srcPos;
    j->stage = CopyStage::kEntropy;
    return QVB_OK;
  }
  if (standalone(m) || m == kEoi) {
    const std::uint8_t pair[2] = {kMarker, m};
    dtstream_readRelease(src, 2);
    j->srcPos += 2;
    j->outPos += 2;
    return putAll(j->output, pair, 2);
  }
  if (len < 4) {
    dtstream_readRelease(src, 0);
    return QVB_E_CORRUPT;
  }
  const std::uint32_t length = (std::uint32_t(p[2]) << 8) | p[3];
  if (length < 2 || j->srcPos + 2u + length > span.end) {
    dtstream_readRelease(src, 0);
    return QVB_E_CORRUPT;
  }
  if (m == kApp2 && length > 6 && len >= 8 && std::memcmp(p + 4, kMpfId, 4) == 0) {
    // An old MPF segment: dropped.
    dtstream_readRelease(src, 0);
    j->srcPos += 2 + length;
    return dtstream_seek(src, j->srcPos);
  }
  std::uint8_t head[4];
  std::memcpy(head, p, 4);
  dtstream_readRelease(src, 4);
  j->srcPos += 4;
  j->outPos += 4;
  j->left = length - 2;
  j->stage = CopyStage::kBody;
  return putAll(j->output, head, 4);
}

// Ends picture k: its size and offset go into its entry.
void finishPicture(FinalizeJob* j) {
  MpBlock& mp = j->session->mp;
  if (mp.entries && j->k < mp.entryCount) {
    mp.entries[j->k].size = j->outPos - j->pictureStart;
    mp.entries[j->k].offset = j->k == 0 ? 0 : j->pictureStart - j->session->writer.base;
  }
  ++j->k;
  j->record = j->record->next;
  j->stage = CopyStage::kStart;
  if (j->k == j->count) j->phase = Phase::kRewrite;
}

// One copy slice: at most about kCopySlice bytes of the current picture.
DRESULT copySlice(FinalizeJob* j) {
  const PictureSpan& span = j->session->writer.spans[j->k];
  std::uint32_t budget = kCopySlice;
  DRESULT r = j->stage == CopyStage::kStart ? copyStart(j, span) : positionSource(j->record->stream, j->srcPos);
  if (r != QVB_OK) return r;
  while (budget > 0) {
    switch (j->stage) {
      case CopyStage::kHead:
        r = copyBody(j, &budget);
        if (r == QVB_OK && j->left == 0) {
          r = writeMpfSegment(j);
          j->stage = CopyStage::kMarkers;
        }
        break;
      case CopyStage::kMarkers:
        if (j->srcPos >= span.end) {
          finishPicture(j);
          return QVB_OK;
        }
        r = copyMarker(j, span);
        budget = budget > 4 ? budget - 4 : 0;
        break;
      case CopyStage::kBody:
        r = copyBody(j, &budget);
        if (r == QVB_OK && j->left == 0) j->stage = CopyStage::kMarkers;
        break;
      case CopyStage::kEntropy:
        r = copyBody(j, &budget);
        if (r == QVB_OK && j->left == 0) {
          finishPicture(j);
          return QVB_OK;
        }
        break;
      case CopyStage::kStart:
        return QVB_E_WRONG_STATE;
    }
    if (r == QVB_E_STREAM_MORE_DATA) return QVB_OK;  // resumed by the next step
    if (r != QVB_OK) return r;
  }
  return QVB_OK;
}

// ---- the end --------------------------------------------------------------

DRESULT at(DTStream* out, std::uint32_t pos) { return dtstream_seek(out, pos); }

DRESULT rewriteIndex(FinalizeJob* j) {
  DTStream* out = j->output;
  const MpBlock& mp = j->session->mp;
  const WriterState& w = j->session->writer;
  const std::uint32_t n = j->count;
  DRESULT r = QVB_OK;
  if (w.numberAt) {
    r = at(out, w.numberAt);
    if (r == QVB_OK) r = dtmposession_writeUInt32(out, n);
  }
  if (r == QVB_OK && w.entryCountAt) {
    r = at(out, w.entryCountAt);
    if (r == QVB_OK) r = dtmposession_writeUInt32(out, kEntryBytes * n);
    if (r == QVB_OK) r = at(out, w.entryAreaAt);
    for (std::uint32_t k = 0; k < n && r == QVB_OK; ++k) {
      const qvbjpegMpEntry& e = mp.entries[k];
      std::uint8_t b[kEntryBytes];
      le32(b, e.attribute);
      le32(b + 4, e.size);
      le32(b + 8, e.offset);
      le16(b + 12, e.dependent1);
      le16(b + 14, e.dependent2);
      r = putAll(out, b, sizeof b);
    }
  }
  if (r == QVB_OK && w.uidCountAt) {
    r = at(out, w.uidCountAt);
    if (r == QVB_OK) r = dtmposession_writeUInt32(out, DTMPO_UID_BYTES * n);
    if (r == QVB_OK) r = at(out, w.uidAreaAt);
    for (std::uint32_t k = 0; k < n && r == QVB_OK; ++k) r = putAll(out, mp.ids[k], DTMPO_UID_BYTES);
  }
  if (r == QVB_OK) r = at(out, j->outPos);
  return r;
}

void endJob(FinalizeJob* j, DRESULT failure) {
  WriterState& w = j->session->writer;
  if (failure != QVB_OK) {
    j->phase = Phase::kFailed;
    j->failure = failure;
    if (j->touched) {
      // The output holds a partial file: the next finalize starts over.
      w.output = nullptr;
      w.written = 0;
      w.numberAt = w.entryCountAt = w.uidCountAt = 0;
    }
  }
  w.busy = 0;
}

// One slice of work; -255 while more remains.
DRESULT step(FinalizeJob* j) {
  DTMpoSession* s = j->session;
  WriterState& w = s->writer;
  switch (j->phase) {
    case Phase::kCheck: {
      const DRESULT r = checkSession(j);
      if (r != QVB_OK) return r;
      j->k = j->first;
      j->record = recordNumber(s, j->k);
      j->srcPos = 0;
      j->scan = ScanCursor{};
      j->estimate = estimateSteps(j);
      j->phase = j->k < j->count ? Phase::kScan : Phase::kRewrite;
      if (j->phase == Phase::kRewrite) j->outPos = w.end;
      return j->phase == Phase::kScan ? step(j) : QVB_OK;
    }
    case Phase::kScan: {
      PictureSpan& span = w.spans[j->k];
      if (!j->scan.done) {
        const DRESULT r = scanSlice(j, &span);
        if (r != QVB_DONE) return r;
        j->scan.done = 1;
      }
      const DRESULT r = checkJfif(j->record->stream, &span);
      if (r == QVB_E_STREAM_MORE_DATA) return QVB_OK;  // checked again next step
      if (r != QVB_OK) return r;
      ++j->k;
      j->record = j->record->next;
      j->srcPos = 0;
      j->scan = ScanCursor{};
      if (j->k < j->count) return QVB_OK;
      // Every picture is sound: the writing starts.
      j->k = j->first;
      j->record = recordNumber(s, j->k);
      j->stage = CopyStage::kStart;
      j->phase = Phase::kCopy;
      j->estimate = j->steps + estimateSteps(j);
      if (j->first > 0) {
        j->outPos = w.end;
        return at(j->output, w.end);
      }
      return dtstream_tell(j->output, &j->outPos);
    }
    case Phase::kCopy:
      j->touched = 1;
      return copySlice(j);
    case Phase::kRewrite: {
      j->touched = 1;
      const DRESULT r = rewriteIndex(j);
      if (r != QVB_OK) return r;
      j->phase = Phase::kFlush;
      return step(j);
    }
    case Phase::kFlush: {
      const DRESULT r = dtstream_writeFlush(j->output);
      if (r == QVB_E_STREAM_MORE_DATA) return QVB_OK;  // tried again next step
      if (r != QVB_OK) return r;
      w.output = j->output;
      w.written = j->count;
      w.end = j->outPos;
      j->progress = kProgressDone;
      j->phase = Phase::kFinished;
      endJob(j, QVB_OK);
      return QVB_OK;
    }
    case Phase::kFinished:
      return QVB_DONE;
    case Phase::kFailed:
      return j->failure;
  }
  return QVB_E_WRONG_STATE;
}

// ---- the public iterator's callbacks --------------------------------------

DRESULT jobEstimate(void* job, std::uint32_t* out) {
  const auto* j = static_cast<const FinalizeJob*>(job);
  *out = ceilDiv(j->estimate ? j->estimate : 1, 100);
  return QVB_OK;
}

DRESULT jobProgress(void* job, uintptr_t* out) {
  *out = uintptr_t(static_cast<const FinalizeJob*>(job)->progress);
  return QVB_OK;
}

void jobDestroy(void* job) {
  auto* j = static_cast<FinalizeJob*>(job);
  if (j->phase != Phase::kFinished && j->phase != Phase::kFailed) endJob(j, QVB_E_WRONG_STATE);
  oslmem_free(j);
}

}  // namespace

std::uint32_t estimatedSteps(DTIterator* iterator) {
  const auto* j = static_cast<const FinalizeJob*>(qvbiterator_getInternalData(iterator));
  return j ? j->estimate : 0;
}

}  // namespace qv::mpo

using namespace qv::mpo;

DRESULT dtmposession_encodeStep(void* job) {
  if (!job) return QVB_E_BAD_ARG;
  auto* j = static_cast<FinalizeJob*>(job);
  if (j->phase == Phase::kFinished || j->phase == Phase::kFailed) return step(j);
  ++j->steps;
  const DRESULT r = step(j);
  if (r != QVB_OK) {
    endJob(j, r);
    return r;
  }
  if (j->phase != Phase::kFinished && j->estimate) {
    const std::uint32_t pct = j->steps * 100 / j->estimate;
    j->progress = std::int32_t(pct < 99 ? pct : 99);
  }
  return QVB_OK;
}

DRESULT dtmposession_finalize(DTMpoSession* s, DTStream* output, DTIterator** outIterator) {
  if (outIterator) *outIterator = nullptr;
  if (!s || !output) return QVB_E_BAD_ARG;
  if (s->writer.busy) return QVB_E_WRONG_STATE;
  void* block = nullptr;
  if (oslmem_allocReset(sizeof(FinalizeJob), &block) != QVB_OK) return QVB_E_NO_MEMORY;
  auto* job = static_cast<FinalizeJob*>(block);
  job->session = s;
  job->output = output;
  job->phase = Phase::kCheck;
  DTIterator* it = nullptr;
  DRESULT r = qvbiterator_create(&it, dtmposession_encodeStep, jobEstimate, jobProgress, nullptr, jobDestroy, job);
  if (r != QVB_OK) {
    oslmem_free(job);
    return r;
  }
  if (!qvbiterator_getInternalData(it)) {
    qvbiterator_destroy(it);
    return QVB_E_NOT_AVAILABLE;
  }
  s->writer.busy = 1;
  if (outIterator) {
    *outIterator = it;
    return QVB_OK;
  }
  do {
    r = qvbiterator_iterate(it);
  } while (r == QVB_OK);
  qvbiterator_destroy(it);
  return r == QVB_DONE ? QVB_OK : r;
}

DRESULT dtmposession_writeUInt16BE(DTStream* s, uint16_t value) {
  const std::uint8_t b[2] = {std::uint8_t(value >> 8), std::uint8_t(value)};
  return putField(s, b, 2);
}

DRESULT dtmposession_writeUInt8(DTStream* s, uint8_t value) { return putField(s, &value, 1); }

DRESULT dtmposession_writeUInt32(DTStream* s, uint32_t value) {
  std::uint8_t b[4];
  le32(b, value);
  return putField(s, b, 4);
}

DRESULT dtmposession_writeUInt16(DTStream* s, uint16_t value) {
  std::uint8_t b[2];
  le16(b, value);
  return putField(s, b, 2);
}

DRESULT dtmposession_writeIfdEntry(DTStream* s, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  std::uint8_t b[12];
  le16(b, tag);
  le16(b + 2, type);
  le32(b + 4, count);
  le32(b + 8, value);
  return putField(s, b, 12);
}
