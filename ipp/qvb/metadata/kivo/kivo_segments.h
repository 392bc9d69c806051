// The five resumable stream operations over Kivo segments. Internal C++
// header (not exported): the public functions of kivo_storage.h run them,
// and tests reach them directly.
//
// Each takes a frame record (qvbcrt) for its resume point and state and
// answers 1537 when a stream needs more data or has no room yet; called
// again with the same record it resumes at the same byte. -255 is success.
#ifndef KIVO_SEGMENTS_H
#define KIVO_SEGMENTS_H

#include <cstdint>

#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/metadata/kivo/kivo_storage.h"

// Walks the markers from the current position, copying every byte passed
// to `out` when one is given, to the first Kivo segment (found = 1, stream
// left at its marker) or to SOS (found = 0, left at SOS).
DRESULT fmkrvFindKivo(qvbcrt* crt, DTStream* in, DTStream* out, uint32_t* found);
// Skips the consecutive Kivo segments at the position (7 when none).
DRESULT fmkrvSkipKivo(qvbcrt* crt, DTStream* stream);
// Reads the consecutive Kivo segments at the position into a new object.
DRESULT fmkrvParseKivo(qvbcrt* crt, DTStream* stream, DTKivo** out);
// Copies SOI and the leading APPn segments other than APP4 to `out`; stops
// at the insertion point without consuming its marker.
DRESULT fmkrvFindInsertPointForKivo(qvbcrt* crt, DTStream* in, DTStream* out);
// Writes the object as Kivo segments.
DRESULT fmkrvInsertKivo(qvbcrt* crt, const DTKivo* kivo, DTStream* out);

namespace qv::kivo {

// The walk behind fmkrvFindKivo and the insertion point, with what the
// adding and removing functions also need to know.
enum class Walk : std::uint32_t {
  kToKivo = 0,     // stop at the first Kivo segment or SOS
  kToSos = 1,      // pass everything, Kivo segments included, up to SOS
  kInsertPoint = 2 // SOI, then APPn other than APP4; stop at anything else
};
// *sawMpf is set when an "MPF" APP2 segment was passed (it is left alone
// otherwise, so one flag can gather several walks).
DRESULT walkMarkers(qvbcrt* crt, DTStream* in, DTStream* out, Walk mode, std::uint32_t* found,
                    std::uint32_t* sawMpf);

// fmkrvFindInsertPointForKivo, also telling whether an "MPF" APP2 was passed.
DRESULT walkToInsertPoint(qvbcrt* crt, DTStream* in, DTStream* out, std::uint32_t* sawMpf);
// The 20 bytes before a segment's data: marker, L = data + 18, identifier,
// count, index and total size.
void segmentHeader(std::uint8_t* h, std::uint32_t count, std::uint32_t index, std::uint32_t total,
                   std::uint32_t data);

// Object checks shared by every writer: non-null, not empty, within the cap.
bool isStorableKivo(const DTKivo* kivo);
// S + 20 ceil(S / 65,517), in 64 bits.
std::uint64_t storageSize(std::uint32_t size);

}  // namespace qv::kivo

#endif
