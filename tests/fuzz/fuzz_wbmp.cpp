// libFuzzer target over the WBMP codec: the header parse and the row copy
// into a plane of exactly (width + 7) / 8 x height bytes between guard
// bytes, whole or through the starving stream.
// fuzz-modules: wbmp
// fuzz-seeds: *.wbmp
// fuzz-max-len: 70000
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/wbmp/qvbwbmp.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"

QV_FUZZ_TARGET(in) {
  constexpr std::uint8_t kGuard = 0xC3;
  constexpr std::size_t kGuardBytes = 64;
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  QvbWbmpDecoder* d = nullptr;
  std::vector<std::uint8_t> plane;
  std::size_t planeSize = 0;
  in.run([&](DTStream* s) -> DRESULT {
    if (!d) {
      const DRESULT c = qvbwbmp_createDecoder(crt, s, &d);
      if (c != QVB_OK) return c;
      planeSize = std::size_t((d->width + 7) / 8) * d->height;
      plane.assign(planeSize + 2 * kGuardBytes, kGuard);
    }
    return qvbwbmp_decodeImage(crt, d, plane.data() + kGuardBytes);
  });
  for (std::size_t i = 0; i < kGuardBytes && !plane.empty(); ++i)
    if (plane[i] != kGuard || plane[kGuardBytes + planeSize + i] != kGuard)
      qvfuzz::Input::finding("the row copy wrote outside the plane");
  oslmem_free(d);
  qvbcrt_destroy(crt);
}
