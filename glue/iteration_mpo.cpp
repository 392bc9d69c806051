// The MPO answers of an iteration record: the picture count, the kind of
// the first picture and the parallax that a stereo camera leaves in each
// picture's Exif maker note.
//
// What is hard: the maker note is a camera's private data read from a
// user's file. Every access is bounded by the entry's count as the Exif
// reader gives it (the bytes the reader took from the locked segment): the
// pair scan stops one byte short of the end, the offset it leads to is
// checked in 64 bits with the 8 bytes read there, and the rational's
// quotient is clamped to the int range before the conversion.
#include <cmath>
#include <cstdint>

#include "glue/iteration_load.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvb/metadata/exif/qvbexif_session.h"

namespace qv::glue {

namespace {

// MP types of the picture attribute's low 24 bits.
constexpr std::uint32_t kMpTypeMask = 0xFFFFFF;
constexpr std::uint32_t kMpTypePanorama = 0x020001;
constexpr std::uint32_t kMpTypeMultiAngle = 0x020003;
constexpr std::int32_t kKindDisparity = 2;

// Exif entry of the maker note: IFD 0, the Exif sub-directory, tag 0x927C.
constexpr std::uint16_t kTagMakerNote = 0x927C;
constexpr std::uint32_t kSubIfdExif = 1;
// The parallax entry: a marker byte then 0xB2, six bytes, then the offset
// (from the note's start) of a signed rational.
constexpr std::uint8_t kParallaxSecond = 0xB2;
constexpr std::uint32_t kParallaxOffsetAt = 8;
constexpr double kParallaxScale = 36.0;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

DTMpoSession* mpoOf(const ITEROBJ* r) { return r->source && r->source->mpo ? r->source->mpo->session : nullptr; }

// Exif value types whose count is in bytes.
bool countsBytes(std::uint8_t type) { return type == 1 || type == 2 || type == 6 || type == 7; }

}  // namespace

jint mpoPhotoCount(const ITEROBJ* r) {
  std::uint32_t count = 0;
  DTMpoSession* mpo = mpoOf(r);
  if (!mpo || dtmposession_getNumberOfImages(mpo, 0, &count) != QVB_OK) return 0;
  return count > INT32_MAX ? INT32_MAX : static_cast<jint>(count);
}

jint mpoKind(const ITEROBJ* r) {
  std::uint32_t attribute = 0;
  DTMpoSession* mpo = mpoOf(r);
  if (!mpo || dtmposession_getIndividualImageAttribute(mpo, 0, &attribute) != QVB_OK) return 0;
  const std::uint32_t type = attribute & kMpTypeMask;
  if (type < kMpTypePanorama || type > kMpTypeMultiAngle) return 0;
  return static_cast<jint>(type - kMpTypePanorama + 1);
}

jint parallaxFromMakerNote(const std::uint8_t* note, std::uint32_t count, bool flag) {
  if (!note || count < 2) return 0;
  const std::uint8_t marker = flag ? 0x11 : 0x12;
  std::uint32_t i = 0;
  bool found = false;
  while (i + 1 < count) {
    if (note[i] != marker) {
      ++i;
    } else if (note[i + 1] == kParallaxSecond) {
      found = true;
      break;
    } else {
      i += 2;
    }
  }
  if (!found || std::uint64_t{i} + kParallaxOffsetAt + 4 > count) return 0;
  const std::uint32_t offset = le32(note + i + kParallaxOffsetAt);
  if (std::uint64_t{offset} + 8 > count) return 0;
  const auto numerator = static_cast<std::int32_t>(le32(note + offset));
  const auto denominator = static_cast<std::int32_t>(le32(note + offset + 4));
  if (denominator == 0) return 0;
  const double value = std::trunc(0.5 + static_cast<double>(numerator) / denominator * kParallaxScale);
  if (value >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (value <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<jint>(value);
}

jint parallaxValue(const ITEROBJ* r, jint index, bool flag) {
  if (index < 0 || mpoKind(r) != kKindDisparity) return 0;
  DTStream* stream = nullptr;
  if (dtmposession_getStream(mpoOf(r), static_cast<std::uint32_t>(index), &stream) != QVB_OK || !stream) return 0;
  if (dtstream_seek(stream, 0) != QVB_OK) return 0;
  std::int32_t has = 0;
  std::uint32_t offset = 0, size = 0;
  if (exif_streamHasExif(stream, &has, &offset, &size) != QVB_OK || !has || size == 0) return 0;
  if (dtstream_seek(stream, offset) != QVB_OK) return 0;
  dtstream_readRequest(stream, size);
  const std::uint8_t* data = nullptr;
  std::uint32_t locked = 0;
  if (dtstream_readLock(stream, &data, &locked) != QVB_OK) {
    dtstream_abort(stream);
    return 0;
  }
  // The Exif reader sees only the bytes actually locked.
  const DTBuffer app1{locked < size ? locked : size, const_cast<std::uint8_t*>(data)};
  ExifSession* session = nullptr;
  jint parallax = 0;
  if (exif_newSessionWithBuffer(&app1, &session) == QVB_OK) {
    ExifDataItem item{};
    item.ifd = 0;
    item.subIfd = kSubIfdExif;
    item.tag = kTagMakerNote;
    if (exif_getExifData(session, &item) == QVB_OK && countsBytes(item.type)) {
      parallax = parallaxFromMakerNote(item.values, item.count, flag);
    }
    exif_destroySession(session);
  }
  dtstream_readRelease(stream, 0);
  dtstream_seek(stream, 0);
  return parallax;
}

}  // namespace qv::glue
