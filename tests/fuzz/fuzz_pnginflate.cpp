// Differential libFuzzer target of the PNG inflater against zlib's raw
// inflate (and libdeflate where zlib finishes the stream).
//
// The file: one byte choosing the delivery size, the first IDAT chunk's
// length (4 bytes, big-endian), then the bytes from the first IDAT data on,
// as the PNG codec hands the stream over. The target joins the IDAT data as
// the inflater walks it (a chunk of another type, or a chunk head cut short,
// ends it) and lets zlib inflate the Deflate data after the two header bytes.
// zlib's output is the truth: every complete piece of it must come out of
// ours byte for byte (zlib may refuse later bytes ours takes: incomplete
// codes are accepted here), and a stream zlib finishes must answer 18 when
// asked past its end. Any input must give a result code, never a fault.
// fuzz-modules: png
// fuzz-libs: z deflate
// fuzz-seeds: inflate_seed_*.bin
// fuzz-max-len: 65536
#include <zlib.h>
#ifdef QV_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/base/qvbcrt.h"
#include "qvb/codecs/png/pnginflate.h"
#include "qvb/codecs/png/pnginflate_internal.h"
#include "qvf/base/qvberror.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxOutput = std::size_t(1) << 20;
constexpr std::uint32_t kDeliverySizes[8] = {1, 1, 3, 7, 100, 1000, 32768, 40000};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The compressed bytes the inflater sees: the IDAT data, chunk by chunk.
Bytes joinIdat(const std::uint8_t* p, std::size_t n, std::uint32_t firstLength) {
  Bytes out;
  std::size_t at = 0;
  std::uint64_t len = firstLength;
  for (;;) {
    const std::size_t take = std::size_t(std::min<std::uint64_t>(len, n - at));
    out.insert(out.end(), p + at, p + at + take);
    at += take;
    if (take < len || n - at < 12 || std::memcmp(p + at + 8, "IDAT", 4) != 0) return out;
    len = be32(p + at + 4);
    if (len > 0x7FFFFFFFu) return out;  // ours: 16 when it needs bytes from there
    at += 12;
  }
}

struct Sink {
  Bytes out;
  PngInflater* z = nullptr;
  std::uint32_t size = 0;
};

DRESULT deliver(void* c, const std::uint8_t* window, std::uint32_t start, std::uint32_t length, void*) {
  auto* s = static_cast<Sink*>(c);
  const std::uint32_t w = qvpng::pngInflaterWindowSize(s->z);
  if (length != s->size || start >= w) qvfuzz::Input::finding("piece of the wrong size or start");
  for (std::uint32_t i = 0; i < length; ++i) s->out.push_back(window[(start + i) & (w - 1)]);
  return QVB_OK;
}

}  // namespace

QV_FUZZ_TARGET(in) {
  const Bytes& file = in.bytes();
  if (file.size() < 5) return;
  const std::uint32_t deliverySize = kDeliverySizes[file[0] & 7];
  const std::uint32_t firstLength = be32(&file[1]);
  const Bytes joined = joinIdat(file.data() + 5, file.size() - 5, firstLength);

  // zlib's answer on the raw Deflate data.
  static Bytes truth(kMaxOutput);  // reused: no clearing of a megabyte per run
  bool finished = false;
  std::size_t produced = 0;
  if (joined.size() >= 2) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK) return;
    zs.next_in = const_cast<Bytef*>(joined.data() + 2);
    zs.avail_in = uInt(joined.size() - 2);
    zs.next_out = truth.data();
    zs.avail_out = uInt(truth.size());
    finished = inflate(&zs, Z_SYNC_FLUSH) == Z_STREAM_END;
    produced = zs.total_out;
    inflateEnd(&zs);
  }
#ifdef QV_HAVE_LIBDEFLATE
  if (finished) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes other(produced + 1);
    std::size_t n = 0;
    if (d && libdeflate_deflate_decompress(d, joined.data() + 2, joined.size() - 2, other.data(), other.size(), &n) ==
                 LIBDEFLATE_SUCCESS &&
        (n != produced || (n && std::memcmp(other.data(), truth.data(), n) != 0)))
      qvfuzz::Input::finding("zlib and libdeflate disagree");
    libdeflate_free_decompressor(d);
  }
#endif

  // Ours over the stream after the 5 bytes of the file's own header.
  Sink sink;
  sink.size = deliverySize;
  sink.out.reserve(produced + deliverySize);
  qvbcrt* crt = nullptr;
  if (qvbcrt_create(&crt) != QVB_OK) return;
  const std::uint64_t wanted = produced / deliverySize * deliverySize;
  bool skipped = false, created = false;
  int phase = 0;  // 0: the truth's complete pieces, 1: one piece more
  DRESULT last = QVB_OK;
  in.run([&](DTStream* s) -> DRESULT {
    if (!skipped) {
      std::uint8_t head[5];
      std::uint32_t got = 0;
      const DRESULT r = dtstream_readBytes(s, head, 5, &got);
      if (r != QVB_OK) return r;  // the starving stream hands the 5 bytes over at once or not at all
      skipped = true;
    }
    if (!created) {
      const DRESULT r = pngCreateInflater(crt, s, firstLength, deliver, &sink, &sink.z);
      if (r != QVB_OK) return last = r;
      created = true;
    }
    for (; phase < 2; ++phase) {
      const DRESULT r = pngInflate(crt, phase == 0 ? wanted : deliverySize, deliverySize, nullptr, sink.z);
      if (r == QVB_E_STREAM_MORE_DATA) return r;
      last = r;
      if (phase == 0 && r != QVB_OK) break;
    }
    return QVB_OK;
  });
  if (joined.size() >= 2) {
    if (!created) qvfuzz::Input::finding("creation failed over two header bytes");
    if (sink.out.size() < wanted || (wanted && std::memcmp(sink.out.data(), truth.data(), wanted) != 0))
      qvfuzz::Input::finding("bytes differ from zlib's");
    if (phase < 1) qvfuzz::Input::finding("zlib's complete pieces were refused");
    if (finished && produced == wanted && produced < kMaxOutput && last != QVB_E_UNEXPECTED_END)
      qvfuzz::Input::finding("asking past the end of a finished stream did not give 18");
  }
  pngDestroyInflater(sink.z);
  qvbcrt_destroy(crt);
}
