// MPO writing and reading against plain stream copies, in the same run:
//  - two 6,000 x 4,000 quality-90 JPEGs (made here with libjpeg) written as
//    one MPO into a memory buffer (growing from nothing, and with room for
//    the file) and into a file, against dtstream_copy of the same pictures
//    into the same kind of output (goal: at most 1.5x);
//  - the finalize stepped one step at a time: the longest step (goal: under
//    16 ms, one display frame) and the step count against the estimate;
//  - reading the file back: time, and the peak heap against the file size
//    (goal: at most the file size + 1 MB).
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/base/qvbiterator.h"
#include "qvb/metadata/mpo/dtmposession.h"
#include "qvb/metadata/mpo/mpo_internal.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "qvf/osil/oslmem_testhook.h"

namespace {

using qvbench::bestOf;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kWindow = 32768;
constexpr uint32_t kFileWrite = 18;  // oslfile_open: binary write, create or truncate

struct Pictures {
  Bytes a, b;
};

// Streams over the two pictures, rewound for every run.
struct Sources {
  DTBuffer va, vb;
  DTStream* a = nullptr;
  DTStream* b = nullptr;
  explicit Sources(const Pictures& p)
      : va{uint32_t(p.a.size()), const_cast<uint8_t*>(p.a.data())},
        vb{uint32_t(p.b.size()), const_cast<uint8_t*>(p.b.data())} {
    if (dtstream_createBufferStream(&va, va.size, &a) != QVB_OK ||
        dtstream_createBufferStream(&vb, vb.size, &b) != QVB_OK)
      std::exit(2);
  }
  ~Sources() {
    dtstream_destroy(a);
    dtstream_destroy(b);
  }
  void rewind() {
    dtstream_seek(a, 0);
    dtstream_seek(b, 0);
  }
};

DTMpoSession* stereoSession(Sources& s) {
  DTMpoSession* m = nullptr;
  if (dtmposession_create(&m) != QVB_OK || dtmposession_addSourceStream(m, s.a) != QVB_OK ||
      dtmposession_addSourceStream(m, s.b) != QVB_OK)
    std::exit(3);
  return m;
}

// The output kinds: a memory buffer that grows from nothing or has room
// for the file from the start, or a file.
struct Out {
  DTBuffer buf{0, nullptr};
  DTStream* s = nullptr;
  Out(const std::string& path, uint32_t room = 0) {
    if (room) buf = DTBuffer{room, static_cast<uint8_t*>(oslmem_alloc(room))};
    const DRESULT r = path.empty() ? dtstream_createBufferStream(&buf, 0, &s)
                                   : dtstream_createFileStreamEx(path.c_str(), kFileWrite, kWindow, &s);
    if (r != QVB_OK) std::exit(4);
  }
  ~Out() {
    dtstream_writeFlush(s);
    dtstream_destroy(s);
    oslmem_free(buf.data);
  }
};

double finalizeTime(Sources& src, const std::string& path, uint32_t room = 0) {
  return bestOf([&] {
    src.rewind();
    DTMpoSession* m = stereoSession(src);
    Out out(path, room);
    if (dtmposession_finalize(m, out.s, nullptr) != QVB_OK) std::exit(5);
    dtmposession_destroy(m);
  });
}

double copyTime(Sources& src, const std::string& path, uint32_t room = 0) {
  return bestOf([&] {
    src.rewind();
    Out out(path, room);
    if (dtstream_copy(src.a, out.s, 0, 0) != QVB_OK || dtstream_copy(src.b, out.s, 0, 0) != QVB_OK) std::exit(6);
  });
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

}  // namespace

int main() {
  using qvbench::kPhotoHeight;
  using qvbench::kPhotoWidth;
  Pictures p;
  p.a = qvbench::photo24();
  {
    // The second view: the same scene mirrored, so its bytes differ.
    Bytes rgb = qvbench::photoRgb(kPhotoWidth, kPhotoHeight);
    for (int y = 0; y < kPhotoHeight; ++y)
      for (int x = 0; x < kPhotoWidth / 2; ++x)
        for (int c = 0; c < 3; ++c)
          std::swap(rgb[(size_t(y) * kPhotoWidth + x) * 3 + c], rgb[(size_t(y) * kPhotoWidth + kPhotoWidth - 1 - x) * 3 + c]);
    p.b = qvbench::libjpegEncode(rgb, kPhotoWidth, kPhotoHeight, 90);
  }
  std::printf("two %dx%d q90 pictures of %zu and %zu bytes\n", kPhotoWidth, kPhotoHeight, p.a.size(), p.b.size());
  Sources src(p);
  const std::string path = "/tmp/bench_mpo_" + std::to_string(getpid()) + ".mpo";

  const double toBuffer = finalizeTime(src, ""), copyBuffer = copyTime(src, "");
  const double toFile = finalizeTime(src, path), copyFile = copyTime(src, path);
  const uint32_t room = uint32_t(p.a.size() + p.b.size() + (1u << 20));
  const double toRoom = finalizeTime(src, "", room), copyRoom = copyTime(src, "", room);

  // Stepped: every step timed.
  src.rewind();
  DTMpoSession* m = stereoSession(src);
  double longest = 0, total = 0;
  uint32_t steps = 0, estimate = 0, hundreds = 0;
  {
    Out out(path);
    DTIterator* it = nullptr;
    if (dtmposession_finalize(m, out.s, &it) != QVB_OK) return 7;
    DRESULT r = QVB_OK;
    while (r == QVB_OK) {
      const double t0 = now();
      r = qvbiterator_iterate(it);
      const double t = now() - t0;
      total += t;
      if (t > longest) longest = t;
      if (++steps == 1) {
        estimate = qv::mpo::estimatedSteps(it);
        qvbiterator_estimateCount(it, &hundreds);
      }
    }
    qvbiterator_destroy(it);
    if (r != QVB_DONE) return 8;
  }
  dtmposession_destroy(m);
  std::printf("stepped finalize into a file: %u steps (estimated %u, %u hundreds), longest step %.2f ms, all %.2f ms\n",
              steps, estimate, hundreds, longest * 1e3, total * 1e3);

  // Reading the file back, and the heap it takes.
  uint32_t fileSize = 0;
  const double readBack = bestOf([&] {
    DTStream* in = nullptr;
    if (dtstream_createMemFileOrFileStream(path.c_str(), kWindow, &in) != QVB_OK) std::exit(9);
    DTMpoSession* back = nullptr;
    if (dtmposession_createFromMpoStream(&back, in) != QVB_OK) std::exit(10);
    dtmposession_destroy(back);
    dtstream_destroy(in);
  });
  {
    DTStream* in = nullptr;
    if (dtstream_createMemFileOrFileStream(path.c_str(), kWindow, &in) != QVB_OK) return 11;
    dtstream_getRemainingChunkSize(in, &fileSize);
    const size_t before = qv::testhook::liveBytes();
    qv::testhook::resetPeakBytes();
    DTMpoSession* back = nullptr;
    if (dtmposession_createFromMpoStream(&back, in) != QVB_OK) return 12;
    const size_t peak = qv::testhook::peakBytes() - before;
    dtmposession_destroy(back);
    dtstream_destroy(in);
    std::printf("read back: %.2f ms, peak heap %zu bytes for a file of %u bytes (+%zd)\n", readBack * 1e3, peak,
                fileSize, ptrdiff_t(peak) - ptrdiff_t(fileSize));
  }
  std::remove(path.c_str());

  qvbench::printRatio("finalize_into_buffer_vs_dtstream_copy", toBuffer, copyBuffer);
  qvbench::printRatio("finalize_into_sized_buffer_vs_dtstream_copy", toRoom, copyRoom);
  qvbench::printRatio("finalize_into_file_vs_dtstream_copy", toFile, copyFile);
  qvbench::printRatio("longest_finalize_step_vs_16ms_frame", longest, 0.016);
  qvbench::printRatio("read_back_vs_dtstream_copy_into_buffer", readBack, copyBuffer);
  return 0;
}
