// Kivo storage costs against their plain references, in the same run:
//  - duvo_hasKivoFromFile on a 12 MP JPEG without and with an object, against
//    opening the file and reading 64 KiB (it runs on every JPEG load: the
//    goal is at most twice that);
//  - in-place insertion of a 300 KB object into the JPEG in memory, against
//    one memmove of the JPEG by the object's storage size;
//  - the file rewrite (temporary, fsync, rename), against copying the file
//    to a new one with the same fsync and rename.
// Ends with one line per case: ratio <case> <ours_ms> <peer_ms> <ours/peer>.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "qvb/metadata/kivo/kivo_storage.h"
#include "qvf/base/qvberror.h"

namespace {

using qvbench::bestOf;
using qvbench::openAndRead64k;
using qvbench::writeAll;

struct Ratio {
  std::string name;
  double ours, peer;
};

double hasKivo(const std::string& path, uint32_t expect) {
  return bestOf([&] {
    uint32_t flag = 9;
    if (duvo_hasKivoFromFile(path.c_str(), &flag) != QVB_OK || flag != expect) std::exit(2);
  }, 200);
}

// The peer of the file rewrite: read, write a new file, fsync, rename.
void copyDurably(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  const std::string tmp = to + ".tmp";
  FILE* out = std::fopen(tmp.c_str(), "wb");
  if (!in || !out) std::exit(3);
  std::vector<uint8_t> buf(32768);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in)) > 0) std::fwrite(buf.data(), 1, n, out);
  std::fflush(out);
  fsync(fileno(out));
  std::fclose(out);
  std::fclose(in);
  std::rename(tmp.c_str(), to.c_str());
}

}  // namespace

int main() {
  const int w = 4000, h = 3000;
  const std::vector<uint8_t> jpeg = qvbench::libjpegEncode(qvbench::photoRgb(w, h), w, h, 90);
  std::vector<uint8_t> object(300000);
  for (size_t i = 0; i < object.size(); ++i) object[i] = uint8_t(i * 2654435761u >> 24);
  std::memcpy(object.data(), "KIVO", 4);
  DTKivo kivo{uint32_t(object.size()), object.data()};
  uint32_t storage = 0;
  duvo_kivoGetStorageSizeForJpeg(&kivo, &storage);

  const std::string plain = "/tmp/bench_kivo_plain.jpg", with = "/tmp/bench_kivo_with.jpg";
  const std::string work = "/tmp/bench_kivo_work.jpg", copy = "/tmp/bench_kivo_copy.jpg";
  writeAll(plain, jpeg);
  writeAll(with, jpeg);
  if (duvo_insertKivoIntoJpegFile(with.c_str(), &kivo) != QVB_OK) return 4;
  std::printf("12 MP JPEG of %zu bytes, object of %zu bytes\n", jpeg.size(), object.size());

  std::vector<Ratio> ratios;
  const double read64 = openAndRead64k(plain);
  ratios.push_back({"hasKivoFromFile_without", hasKivo(plain, 0), read64});
  ratios.push_back({"hasKivoFromFile_with", hasKivo(with, 1), read64});

  std::vector<uint8_t> buf(jpeg.size() + storage);
  const double inPlace = bestOf([&] {
    std::memcpy(buf.data(), jpeg.data(), jpeg.size());
    DTBuffer b{uint32_t(buf.size()), buf.data()};
    uint32_t n = 0;
    if (duvo_insertKivoIntoJpegBuffer(&b, &kivo, uint32_t(jpeg.size()), &n) != QVB_OK) std::exit(5);
  }, 20);
  const double moved = bestOf([&] {
    std::memcpy(buf.data(), jpeg.data(), jpeg.size());
    std::memmove(buf.data() + storage, buf.data(), jpeg.size());
    benchmark::DoNotOptimize(buf.data());
  }, 20);
  ratios.push_back({"insertKivoIntoJpegBuffer_vs_memmove", inPlace, moved});

  const double rewrite = bestOf([&] {
    writeAll(work, jpeg);
    if (duvo_insertKivoIntoJpegFile(work.c_str(), &kivo) != QVB_OK) std::exit(6);
  }, 10);
  const double copied = bestOf([&] {
    writeAll(work, jpeg);
    copyDurably(work, copy);
  }, 10);
  ratios.push_back({"insertKivoIntoJpegFile_vs_file_copy", rewrite, copied});

  for (const char* p : {plain.c_str(), with.c_str(), work.c_str(), copy.c_str()}) std::remove(p);
  for (const Ratio& r : ratios)
    std::printf("ratio %s %.3f %.3f %.2f\n", r.name.c_str(), r.ours * 1e3, r.peer * 1e3, r.ours / r.peer);
  return 0;
}
