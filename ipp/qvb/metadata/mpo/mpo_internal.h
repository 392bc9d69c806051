// The records of an MPO session and what the reader and the writer share.
// Internal C++ header (not exported).
//
// A session is a singly linked list of per-picture records; the first one
// is the session and stands for image 0. Each record begins with its image
// buffer (what dtmposession_uthGetBuffer hands out), then its encoder, its
// stream and its MP values as one typed struct. The entry table and the ID
// list live in the first record with their lengths and are freed by them;
// the writer's state lives there too.
#ifndef QV_MPO_INTERNAL_H
#define QV_MPO_INTERNAL_H

#include <cstdint>

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/metadata/mpo/dtmposession.h"

namespace qv::mpo {

// Presence words: word (tag >> 8) & 15, bit tag & 255.
inline constexpr std::uint32_t kWordIndex = 0;
inline constexpr std::uint32_t kWordIndividual = 1;
inline constexpr std::uint32_t kWordAttributes = 2;
inline constexpr std::uint32_t kPresenceWords = 3;

inline constexpr std::uint32_t bitOf(std::uint32_t tag) { return 1u << (tag & 31u); }
inline constexpr std::uint32_t wordOf(std::uint32_t tag) { return (tag >> 8) & 15u; }

inline constexpr std::uint32_t kVersionBit = bitOf(DTMPO_TAG_MPF_VERSION);
inline constexpr std::uint32_t kNumberBit = bitOf(DTMPO_TAG_NUMBER_OF_IMAGES);
inline constexpr std::uint32_t kEntryBit = bitOf(DTMPO_TAG_MP_ENTRY);
inline constexpr std::uint32_t kUidBit = bitOf(DTMPO_TAG_IMAGE_UID_LIST);
inline constexpr std::uint32_t kTotalFramesBit = bitOf(DTMPO_TAG_TOTAL_FRAMES);
// Index tags that only image 0's segment may carry.
inline constexpr std::uint32_t kIndexOnlyBits = kNumberBit | kEntryBit | kUidBit;

// The MP values of one record.
struct MpBlock {
  std::uint32_t baseOffset;  // stream position of image 0's MP endian field
  std::uint32_t imageCount;  // meaningful in the first record
  qvbjpegMpEntry* entries;   // first record; entryCount entries
  std::uint32_t entryCount;
  std::uint8_t** ids;        // first record; idCount pointers (null or 34 bytes)
  std::uint32_t idCount;
  std::uint32_t totalFrames;
  std::uint32_t individualNum;
  std::uint32_t panOrientation;
  DTMpoRational panOverlapH;
  DTMpoRational panOverlapV;
  std::uint32_t baseViewpoint;
  DTMpoSRational convergenceAngle;
  DTMpoRational baselineLength;
  DTMpoSRational verticalDivergence;
  DTMpoSRational axisDistanceX;
  DTMpoSRational axisDistanceY;
  DTMpoSRational axisDistanceZ;
  DTMpoSRational yawAngle;
  DTMpoSRational pitchAngle;
  DTMpoSRational rollAngle;
  std::uint32_t present[kPresenceWords];
};

// Where a picture lies in its stream, found by the writer's scan.
struct PictureSpan {
  std::uint32_t soi;         // position of its SOI marker
  std::uint32_t end;         // position after its EOI marker
  std::uint32_t app0Length;  // the JFIF APP0's length field
};

// What a finalize keeps on the session so that a later one continues the
// same output.
struct WriterState {
  DTStream* output;          // the stream written so far; null: nothing written
  std::uint32_t written;     // pictures complete in the output
  std::uint32_t base;        // image 0's MP endian field in the output
  std::uint32_t numberAt;    // NumberOfImages value field (0: not written)
  std::uint32_t entryCountAt;  // MPEntry count field (0: not written)
  std::uint32_t entryAreaAt;
  std::uint32_t uidCountAt;  // ImageUIDList count field (0: not written)
  std::uint32_t uidAreaAt;
  std::uint32_t end;         // end of the file written
  PictureSpan* spans;        // spanCount entries
  std::uint32_t spanCount;
  std::uint32_t busy;        // a finalize iterator is working on the session
};

}  // namespace qv::mpo

struct DTMpoSession {
  DTBuffer buffer;           // the picture's bytes, when read or encoded here
  DTEncoder* encoder;        // owned; made by dtmposession_createJpegEncoder
  DTStream* stream;
  std::uint32_t ownsStream;  // the stream runs over buffer
  qv::mpo::MpBlock mp;
  DTMpoSession* next;
  qv::mpo::WriterState writer;  // first record
};

namespace qv::mpo {

// A zeroed record with the defaults of a new session.
DRESULT createRecord(DTMpoSession** out);
// Frees one record's own resources and the record (not the list).
void destroyRecord(DTMpoSession* record);
// Record n (n == 0: the session itself): 7 when n is not below the count,
// 12 when the list is shorter.
DRESULT recordAt(DTMpoSession* session, std::uint32_t n, DTMpoSession** out);
void freeTables(MpBlock* mp);
// Frees a picture's encoder; null is accepted.
void destroyEncoder(DTEncoder* encoder);
// Gives a record its image buffer, a growing buffer stream over it and a
// JPEG encoder on the stream; on failure the record is left as it was.
DRESULT attachEncoder(DTMpoSession* record, DTEncoder** out);
// Moves a parsed header's MP values into the block by name. With
// takeIndex, the entry table and the ID list are taken over with their
// lengths (the header's pointers cleared) and presence word 0 comes from
// the header; otherwise only the attributes and presence words 1 and 2.
void takeFromHeader(MpBlock* mp, qvbjpegHeader* header, bool takeIndex);

// One field through one write lock: 12 when fewer bytes are granted.
DRESULT putField(DTStream* stream, const std::uint8_t* bytes, std::uint32_t n);
// The finalize job's current estimate of its steps in all (benchmarks and
// tests compare it with the steps taken); 0 for another iterator.
std::uint32_t estimatedSteps(DTIterator* iterator);

}  // namespace qv::mpo

#endif
