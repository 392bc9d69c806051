// libFuzzer target over the creation of a Kivo object from a JPEG file:
// the whole-image decode driving the preview encoder, the preview's index
// and the serialisation, at index modes 0 and 5 and boxes that take the
// decoder's own reduction alone or a further box reduction. A made object
// must walk back as a container whose version is the current one.
// Every input must end with a result code: never a crash, a hang, a bad
// access or a leak.
// fuzz-modules: kivo
// fuzz-seeds: kv_*.jpg idx_*_17.jpg
// fuzz-max-len: 65536
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvf/base/qvberror.h"

QV_FUZZ_TARGET(in) {
  const std::vector<uint8_t>& file = in.bytes();
  // The whole-image decoder's header step is not resumable: fed inputs
  // would only ever answer 1537.
  if (file.size() < 4 || in.fed()) return;
  const uint8_t knobs = file.back();
  DTKivoOptions options{0, nullptr, 75u + 2u * (knobs % 11u), (knobs & 0x10) ? 5u : 0u, 1};
  const uint32_t box = (knobs & 0x20) ? 16 : 320;
  DTKivo* kivo = nullptr;
  DTIterator* iterator = nullptr;
  const bool stepped = (knobs & 0x40) != 0;
  in.run([&](DTStream* s) {
    return duvo_createKivo(s, 1, box, box, &options, &kivo, stepped ? &iterator : nullptr);
  });
  if (iterator) {
    DRESULT r;
    do r = qvbiterator_iterate(iterator);
    while (r == QVB_OK);
    qvbiterator_destroy(iterator);
  }
  if (kivo) {
    uint32_t version = 0;
    if (duvo_kivoGetVersion(kivo, &version) != QVB_OK || version != DUVO_KIVO_VERSION)
      qvfuzz::Input::finding("a made object does not read back");
  }
  duvo_destroyKivo(kivo);
}
