// libFuzzer target over the Exif helpers on raw JPEG bytes: thumbnail info
// and extraction, the orientation, the screen nail's size and data over a
// buffer stream, and the insertion of an Exif body into a buffer. Any input
// gives a code, never a bad access, and leaves nothing allocated; the stream
// is back at its start after every call; a thumbnail handed out lies inside
// the input; an insertion never reports more than its room.
// fuzz-modules: exif
// fuzz-seeds: exif_*.jpg
// fuzz-max-len: 70000
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvf/base/qvberror.h"

namespace {

void expectAtStart(DTStream* s) {
  uint32_t pos = 1;
  if (dtstream_tell(s, &pos) != QVB_OK || pos != 0) qvfuzz::Input::finding("the stream was not put back");
}

}  // namespace

QV_FUZZ_TARGET(in) {
  std::vector<uint8_t> bytes = in.bytes();
  DTBuffer buf{uint32_t(bytes.size()), bytes.empty() ? nullptr : bytes.data()};

  ExifJpegThumbnail* t = nullptr;
  if (exif_getJpegThumbnailFromMem(&buf, &t) == QVB_OK) {
    if (!t || !t->data || t->size > bytes.size()) qvfuzz::Input::finding("a thumbnail larger than its input");
    if (t->orientation < 1 || t->orientation > 8) qvfuzz::Input::finding("an orientation out of range");
  }
  exif_destroyThumbnail(&t);
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xE1) {
    ExifJpegThumbnailInfo info{};
    if (exif_getJpegThumbnailInfo(&buf, &info) == QVB_OK && info.size &&
        uint64_t(info.offset) + info.size > bytes.size())
      qvfuzz::Input::finding("thumbnail info past the data");
  }
  uint16_t o = 0;
  if (exif_getImageOrientation(&buf, &o) == QVB_OK && (o < 1 || o > 8)) qvfuzz::Input::finding("orientation");

  DTStream* s = nullptr;
  if (dtstream_createBufferStream(&buf, 0, &s) == QVB_OK) {
    int32_t flag = 0;
    exif_streamHasExif(s, &flag, nullptr, nullptr);
    expectAtStart(s);
    exif_getJpegThumbnail(s, &t);
    exif_destroyThumbnail(&t);
    expectAtStart(s);
    uint32_t size = 0;
    exif_streamGetScreenNailSize(s, &size);
    expectAtStart(s);
    std::vector<uint8_t> nail(size ? (size < 200000 ? size : 200000) : 64);
    DTBuffer out{uint32_t(nail.size()), nail.data()};
    if (exif_streamGetScreenNail(s, &out) == QVB_OK && out.size > nail.size())
      qvfuzz::Input::finding("a screen nail larger than its buffer");
    expectAtStart(s);
    dtstream_destroy(s);
  }

  static const uint8_t body[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const DTBuffer b{sizeof body, const_cast<uint8_t*>(body)};
  std::vector<uint8_t> room(bytes.size() + sizeof body + 6);
  DTBuffer o2{uint32_t(room.size()), room.data()};
  if (exif_addExifToJfifFile(&buf, &b, &o2) == QVB_OK && o2.size > room.size())
    qvfuzz::Input::finding("an insertion past its room");
  bytes.resize(bytes.size() + sizeof body + 6);
  DTBuffer inplace{uint32_t(bytes.size()), bytes.data()};
  uint32_t len = 0;
  if (exif_insertExifIntoJfifFile(&inplace, &b, 0, &len) == QVB_OK && len > bytes.size())
    qvfuzz::Input::finding("an in-place insertion past its capacity");
}
