// Exif on raw JPEG bytes against their plain references, in the same run:
//  - exif_getThumbnailFromFile on a 12 MP JPEG with a 160 x 120 thumbnail,
//    against opening the file, reading 64 KiB and closing it (the glue's
//    preview path: the goal is at most twice that);
//  - in-place insertion of the Exif body into that JPEG in memory (with its
//    length given, and with the end found by walking it), against one
//    memmove of the JPEG's bytes (goal: at most twice); both restore the
//    JPEG in the buffer first.
// Also prints the time to open a session on the block, edit two tags and
// render it again (no peer: a figure for the notes).
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/metadata/exif/qvbexif_jpeg.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvb/metadata/exif/qvbexif_tags.h"
#include "qvf/base/qvberror.h"

namespace {

using qvbench::bestOf;
using qvbench::writeAll;

// An Exif body with Make, Model and the thumbnail.
std::vector<uint8_t> exifBody(const std::vector<uint8_t>& thumb) {
  ExifSession* s = nullptr;
  if (exif_newSessionWithBlank(&s) != QVB_OK) std::exit(2);
  exif_setTagMake(s, "Bench");
  exif_setTagModel(s, "Exif helpers");
  DTBuffer t{uint32_t(thumb.size()), const_cast<uint8_t*>(thumb.data())};
  if (exif_addThumbnailToSession(s, &t, nullptr) != QVB_OK) std::exit(2);
  uint32_t need = 0;
  exif_getExifBlockSize(s, &need);
  std::vector<uint8_t> body(need);
  DTBuffer b{need, body.data()};
  if (exif_renderSession(s, &b) != QVB_OK) std::exit(2);
  body.resize(b.size);
  exif_destroySession(s);
  return body;
}

}  // namespace

int main() {
  const int w = 4000, h = 3000;
  const std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(w, h), w, h, 90);
  const std::vector<uint8_t> thumb = qvbench::libjpegEncode(qvbench::photoRgb(160, 120), 160, 120, 80);
  const std::vector<uint8_t> body = exifBody(thumb);

  std::vector<uint8_t> withExif(jpeg.size() + body.size() + 6);
  DTBuffer j{uint32_t(jpeg.size()), const_cast<uint8_t*>(jpeg.data())}, b{uint32_t(body.size()), const_cast<uint8_t*>(body.data())},
      o{uint32_t(withExif.size()), withExif.data()};
  if (exif_addExifToJfifFile(&j, &b, &o) != QVB_OK) std::exit(3);
  withExif.resize(o.size);
  const std::string path = "bench_exifjpeg.jpg";
  writeAll(path, withExif);

  const double peerRead = qvbench::openAndRead64k(path);
  const double oursThumb = bestOf([&] {
    DTBuffer* t = nullptr;
    uint16_t orientation = 0;
    if (exif_getThumbnailFromFile(path.c_str(), &t, &orientation) != QVB_OK || t->size == 0) std::exit(4);
    util_destroyBuffer(t);
  }, 200);

  // In place into the JFIF JPEG: each run first restores the JPEG in the
  // work buffer, and so does the peer before its memmove of the JPEG's
  // bytes by the size the picture grows.
  const size_t grow = withExif.size() - jpeg.size();
  std::vector<uint8_t> work(withExif.size() + 64);
  const double peerMove = bestOf([&] {
    std::memcpy(work.data(), jpeg.data(), jpeg.size());
    std::memmove(work.data() + grow, work.data(), jpeg.size());
    benchmark::DoNotOptimize(work.data());
  }, 50);
  auto inPlace = [&](uint32_t used) {
    return bestOf([&] {
      std::memcpy(work.data(), jpeg.data(), jpeg.size());
      DTBuffer in{uint32_t(work.size()), work.data()};
      uint32_t len = 0;
      if (exif_insertExifIntoJfifFile(&in, &b, used, &len) != QVB_OK || len != withExif.size()) std::exit(5);
    }, 50);
  };
  const double oursGiven = inPlace(uint32_t(jpeg.size()));
  const double oursFound = inPlace(0);
  std::remove(path.c_str());

  std::vector<uint8_t> segment = {0xFF, 0xE1, uint8_t((body.size() + 2) >> 8), uint8_t(body.size() + 2)};
  segment.insert(segment.end(), body.begin(), body.end());
  std::vector<uint8_t> rendered(body.size() + 256);
  const double session = bestOf([&] {
    DTBuffer in{uint32_t(segment.size()), segment.data()};
    ExifSession* s = nullptr;
    if (exif_newSessionWithBuffer(&in, &s) != QVB_OK) std::exit(6);
    exif_setTagOrientation(s, 6);
    exif_setTagDateTime(s, "2026:12:31 06:00:00");
    DTBuffer out{uint32_t(rendered.size()), rendered.data()};
    if (exif_renderSession(s, &out) != QVB_OK) std::exit(6);
    exif_destroySession(s);
  }, 200);
  std::printf("exif session open, edit and render of a %zu-byte block: %.4f ms\n", body.size(), session * 1e3);

  std::printf("ratio thumbnail_from_file %.4f %.4f %.3f\n", oursThumb * 1e3, peerRead * 1e3, oursThumb / peerRead);
  std::printf("ratio insert_in_place %.4f %.4f %.3f\n", oursGiven * 1e3, peerMove * 1e3, oursGiven / peerMove);
  std::printf("ratio insert_in_place_find_end %.4f %.4f %.3f\n", oursFound * 1e3, peerMove * 1e3, oursFound / peerMove);
  return 0;
}
