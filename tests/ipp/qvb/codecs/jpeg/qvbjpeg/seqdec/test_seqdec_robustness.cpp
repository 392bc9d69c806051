// Robustness of the whole JPEG decode on broken files: header parse, the
// baseline or progressive context, the JPEG constructor over an image
// target, decode steps to the end, destroy. Every truncation point of small
// pictures, byte mutations everywhere (and every value of the small frame,
// scan and restart segments), and random entropy data behind valid headers.
// Each run must end with a result code within a bounded number of steps,
// report success only together with a finished status, and free everything;
// the sanitizer build checks the memory accesses on the way.
//
// The runs are cheap (17x17 and 40x16 pictures) but many; under emulation
// (armhf) the random parts use fewer cases and each mutation one scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qvb/base/dtimage/dtcolormode.h"
#include "qvb/base/dtimage/dtimage.h"
#include "qvb/base/dtstream/dtstream.h"
#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvb/codecs/jpeg/qvbjpeg/progressive/jprog.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/qvbseqdec.h"
#include "qvb/codecs/jpeg/qvbjpeg/seqdec/seqdec_jpeg_baseline.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvf/base/qvberror.h"
#include "support/alloc_sweep.h"
#include "support/paths.h"

namespace {

#ifdef __arm__
constexpr bool kEmulated = true;
constexpr uint32_t kGarbageStreams = 24;  // per fixture
constexpr uint32_t kMultiMutations = 100;
#else
constexpr bool kEmulated = false;
constexpr uint32_t kGarbageStreams = 200;
constexpr uint32_t kMultiMutations = 1500;
#endif
// Far above what any of the small pictures needs (a handful of steps).
constexpr uint32_t kStepCap = 20000;
constexpr uint32_t kScales[4] = {1, 2, 4, 8};

const char* const kFixtures[] = {
    "rob17_420.jpg", "rob40x16_444.jpg", "rob17_grey.jpg", "rob40x16_rst.jpg", "rob17_prog.jpg", "rob40x16_prog.jpg",
};

struct Outcome {
  DRESULT result = QVB_OK;
  uint32_t status = 0;
  uint32_t steps = 0;
  bool decoded = false;  // the decode steps ran (header and constructor accepted the file)
  bool capped = false;
};

// One whole decode of `bytes` at `scale` into an argb8888 image of the
// reduced size. Frees everything it made whatever happens.
//
// pieceSize 0: one buffer stream, the header parsed first and handed to the
// context. Otherwise through a chunk stream: the marker segments up to the
// first scan data as one piece, the rest in pieces of 1..pieceSize bytes
// (each overwritten once the next is added); the end is marked after the
// last. A stream code asks for the next piece; after the end it is a fault.
Outcome decodeAll(const std::vector<uint8_t>& bytes, uint32_t scale, uint32_t pieceSize) {
  Outcome o;
  const bool fed = pieceSize != 0;
  DTBuffer buf{uint32_t(bytes.size()), const_cast<uint8_t*>(bytes.data())};
  DTStream* stream = nullptr;
  qvbjpegHeader* header = nullptr;
  SeqdecJpegContext* baseline = nullptr;
  SeqdecJpegProgressiveContext* progressive = nullptr;
  DTImage* image = nullptr;
  QvbScanProc* proc = nullptr;
  QvbSeqDecoder* decoder = nullptr;
  std::vector<uint8_t> piece[2];
  size_t offset = 0;
  uint32_t turn = 0, pieceRng = 12345u + uint32_t(bytes.size());
  auto add = [&](size_t n) {
    std::vector<uint8_t>& next = piece[turn ^= 1];
    next.assign(bytes.begin() + std::ptrdiff_t(offset), bytes.begin() + std::ptrdiff_t(offset + n));
    DTBuffer b{uint32_t(n), next.data()};
    const DRESULT r = dtstream_addChunk(stream, &b);
    std::fill(piece[turn ^ 1].begin(), piece[turn ^ 1].end(), uint8_t(0xA5));
    offset += n;
    return r;
  };

  DRESULT r = dtstream_createBufferStream(&buf, buf.size, &stream);
  if (r == QVB_OK) r = qvbjpeg_createHeader(&header);
  if (r == QVB_OK) r = qvbjpeg_parseHeader(stream, header, 0);
  const bool progressiveFile = r == QVB_OK && qvbjpeg_isProgressive(header);
  if (fed) {
    // The parse only finds where the scan data starts: the contexts parse
    // the chunk stream themselves.
    size_t head = r == QVB_OK ? qvbjpeg_getFirstMCUPos(header) : 0;
    qvbjpeg_destroyHeader(header);
    header = nullptr;
    dtstream_destroy(stream);
    stream = nullptr;
    if (r != QVB_OK) {  // the buffer run covers refused headers
      o.result = r;
      return o;
    }
    if (head > bytes.size()) head = bytes.size();
    r = dtstream_createChunkStream(&stream);
    if (r == QVB_OK) r = add(head);
  }
  if (r == QVB_OK)
    r = progressiveFile ? seqdec_jpeg_progressive_create(stream, header, &progressive)
                        : seqdec_jpeg_baseline_create(stream, header, &baseline);
  qvbjpegHeader* used = progressive ? progressive->header : header ? header : baseline ? baseline->header : nullptr;
  if (r == QVB_OK) {
    const uint32_t w = qvbjpeg_getHeaderWidth(used), h = qvbjpeg_getHeaderHeight(used);
    const uint32_t ow = (w + scale - 1) / scale, oh = (h + scale - 1) / scale;
    // A parsed header always has a size; the image wants at least 1x1.
    r = util_createImage(nullptr, int32_t(ow ? ow : 1), int32_t(oh ? oh : 1), 0, argb8888, &image);
  }
  if (r == QVB_OK) r = qvbimagescanproc_create(image, &proc);
  void* context = progressive ? static_cast<void*>(progressive) : static_cast<void*>(baseline);
  if (r == QVB_OK) r = qvbseqdec_jpegCreate(proc, context, used, 1, 0, &decoder);
  if (r == QVB_OK) {
    o.decoded = true;
    o.status = QVBSEQDEC_STATUS_AGAIN;
    bool ended = false;
    while (r == QVB_OK || (fed && r == QVB_E_STREAM_MORE_DATA)) {
      if (o.steps == kStepCap) {
        o.capped = true;
        break;
      }
      ++o.steps;
      if (decoder->preStep) decoder->preStep(decoder);
      r = decoder->decode(decoder, &o.status);
      if (r == QVB_E_STREAM_MORE_DATA) {
        if (!fed) break;
        if (offset < bytes.size()) {
          pieceRng = pieceRng * 1103515245u + 12345u;
          const size_t n = std::min<size_t>(1 + (pieceRng >> 16) % pieceSize, bytes.size() - offset);
          if (add(n) != QVB_OK) break;
        } else if (ended) {
          o.capped = true;  // asks for more after the end: it would wait for ever
          break;
        } else {
          dtstream_endData(stream);
          ended = true;
        }
      } else if (o.status != QVBSEQDEC_STATUS_AGAIN) {
        break;
      }
    }
  }
  o.result = r;
  qvbseqdec_destroy(decoder);
  qvbscanproc_destroy(proc);
  util_destroyImage(image);
  seqdec_jpeg_baseline_destroy(baseline);
  seqdec_jpeg_progressive_destroy(progressive);
  qvbjpeg_destroyHeader(header);
  dtstream_destroy(stream);
  return o;
}

// Runs one case and checks what every run must satisfy: a bounded number
// of steps, success only with a finished status (and the reverse), no
// oslmem block left. Reports at most a few failures per test.
class Runner {
 public:
  Outcome run(const std::vector<uint8_t>& bytes, uint32_t scale, const std::string& what, uint32_t pieceSize = 0) {
    const auto live = qv::testhook::liveBlocks();
    const Outcome o = decodeAll(bytes, scale, pieceSize);
    ++runs_;
    std::string fault;
    if (o.capped)
      fault = "no end after " + std::to_string(o.steps) + " steps";
    else if (o.decoded && (o.result == QVB_OK) != (o.status == QVBSEQDEC_STATUS_DONE))
      fault = "result " + std::to_string(o.result) + " with status " + std::to_string(o.status);
    else if (qv::testhook::liveBlocks() != live)
      fault = "oslmem blocks leaked";
    if (!fault.empty() && ++failures_ <= 8)
      ADD_FAILURE() << what << " at 1/" << scale << ": " << fault << " (result " << o.result << ", status "
                    << o.status << ", " << o.steps << " steps)";
    return o;
  }
  uint32_t runs() const { return runs_; }

 private:
  uint32_t runs_ = 0, failures_ = 0;
};

std::vector<uint8_t> fixture(const std::string& name) { return qvtest::readFile(qvtest::fixturePath(name)); }

// A marker segment of the file: marker byte, offset of its first length
// byte, length (the length field included). Entropy-coded data is skipped.
struct Segment {
  uint8_t marker;
  size_t offset;
  size_t length;
};

std::vector<Segment> segments(const std::vector<uint8_t>& f) {
  std::vector<Segment> out;
  size_t i = 2;
  while (i + 3 < f.size()) {
    if (f[i] != 0xFF) {  // entropy-coded data: on to the next marker that is not a stuffed zero or restart
      ++i;
      continue;
    }
    const uint8_t m = f[i + 1];
    if (m == 0x00 || m == 0xFF || (m >= 0xD0 && m <= 0xD7)) {
      ++i;
      continue;
    }
    if (m == 0xD9) break;
    const size_t len = size_t(f[i + 2]) << 8 | f[i + 3];
    out.push_back({m, i + 2, len});
    i += 2 + len;
  }
  return out;
}

// Offset of the first entropy-coded byte (after the first SOS segment).
size_t firstScanData(const std::vector<uint8_t>& f) {
  for (const Segment& s : segments(f))
    if (s.marker == 0xDA) return s.offset + s.length;
  return f.size();
}

std::string label(const char* name, const char* kind, size_t pos, int value) {
  char b[96];
  std::snprintf(b, sizeof b, "%s %s at byte %zu value 0x%02X", name, kind, pos, unsigned(value));
  return b;
}

std::vector<uint8_t> prefix(const std::vector<uint8_t>& f, size_t n) {
  return std::vector<uint8_t>(f.begin(), f.begin() + std::ptrdiff_t(n));
}

// The driver of every test: body(runner, name, file) for each named
// fixture, one Runner and one leak check over all of them. A fixture that
// is missing, or a fatal failure in body, ends the test.
template <class Names, class Body>
void forEachFixture(const Names& names, Body&& body) {
  qvtest::LeakCheck leaks;
  Runner runner;
  for (const char* name : names) {
    const std::vector<uint8_t> f = fixture(name);
    ASSERT_FALSE(f.empty()) << name;
    body(runner, name, f);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A file that must decode: success with a finished status at every scale.
void expectDecodes(Runner& runner, const std::vector<uint8_t>& bytes, const std::string& what,
                   uint32_t pieceSize = 0) {
  for (uint32_t s : kScales) {
    const Outcome o = runner.run(bytes, s, what, pieceSize);
    EXPECT_TRUE(o.decoded) << what;
    EXPECT_EQ(o.result, QVB_OK) << what << " at 1/" << s;
    EXPECT_EQ(o.status, QVBSEQDEC_STATUS_DONE) << what << " at 1/" << s;
  }
}

// One mutated run: byte pos of m (a copy of the fixture f) set to v, run at
// `scale` (0: at every scale), then m is f again. Nothing runs where the
// byte already holds v.
void runWithByte(Runner& runner, std::vector<uint8_t>& m, const std::vector<uint8_t>& f, const char* name,
                 const char* kind, size_t pos, int v, uint32_t scale, uint32_t pieceSize = 0) {
  if (v == f[pos]) return;
  m[pos] = uint8_t(v);
  const std::string what = label(name, kind, pos, v);
  if (scale) {
    runner.run(m, scale, what, pieceSize);
  } else {
    for (uint32_t s : kScales) runner.run(m, s, what, pieceSize);
  }
  m[pos] = f[pos];
}

const char* const kProgressiveFixtures[] = {"rob17_prog.jpg", "rob40x16_prog.jpg"};

TEST(SeqdecRobustness, FixturesDecodeAtEveryScale) {
  forEachFixture(kFixtures, [](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    expectDecodes(runner, f, name);
  });
}

// A progressive file cut just after its first scan header: the scan store
// met an ended stream while keeping the first entropy bytes (it copied from
// the null pointer an ended stream locks). A scan cut short reads on as
// zeros, so the picture decodes.
TEST(SeqdecRobustness, ProgressiveCutAtFirstScanData) {
  forEachFixture(kProgressiveFixtures, [](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    expectDecodes(runner, prefix(f, firstScanData(f)), name);
  });
}

// Every prefix of every fixture, at every scale.
TEST(SeqdecRobustness, EveryTruncationEndsWithAResult) {
  forEachFixture(kFixtures, [](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    for (size_t n = 0; n < f.size(); ++n) {
      const std::vector<uint8_t> cut = prefix(f, n);
      for (uint32_t s : kScales) {
        const Outcome o = runner.run(cut, s, label(name, "cut", n, 0));
        // Nothing short of the headers may decode.
        if (n < firstScanData(f)) EXPECT_NE(o.result, QVB_OK) << name << " cut at " << n;
      }
    }
  });
}

// Each byte set to 0x00, 0xFF, its value with the top bit flipped, and a
// random value (fixed seed): marker segments and entropy data alike.
TEST(SeqdecRobustness, ByteMutationsEndWithAResult) {
  std::mt19937 rng(20240611u);
  forEachFixture(kFixtures, [&rng](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    std::vector<uint8_t> m = f;
    for (size_t pos = 0; pos < f.size(); ++pos) {
      const int values[4] = {0x00, 0xFF, f[pos] ^ 0x80, int(rng() & 0xFF)};
      for (int k = 0; k < 4; ++k)
        runWithByte(runner, m, f, name, "byte", pos, values[k], kEmulated ? kScales[(pos + size_t(k)) % 4] : 0);
    }
  });
}

// Every value of every byte of the frame (SOF), scan (SOS) and restart (DRI)
// segments: sizes, sampling factors, component counts and identifiers, table
// selectors, spectral bands and approximation bits, intervals. The Huffman
// counts and the quantisation table headers take a few telling values.
TEST(SeqdecRobustness, SegmentFieldsTakeEveryValue) {
  forEachFixture(kFixtures, [](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    std::vector<uint8_t> m = f;
    uint32_t variant = 0;
    auto tryValue = [&](size_t pos, int v) {
      if (v != f[pos]) runWithByte(runner, m, f, name, "field", pos, v, kScales[variant++ % 4]);
    };
    bool firstScan = true;
    for (const Segment& s : segments(f)) {
      const size_t end = std::min(s.offset + s.length, f.size());
      if (s.marker == 0xC0 || s.marker == 0xC1 || s.marker == 0xC2 || s.marker == 0xDD ||
          (s.marker == 0xDA && firstScan)) {
        const bool frame = s.marker != 0xDA && s.marker != 0xDD;
        for (size_t pos = s.offset; pos < end; ++pos) {
          if (frame && (pos == s.offset + 3 || pos == s.offset + 5)) {
            // High bytes of the picture size: large sizes decode slowly.
            for (int v : {0x00, 0x01, 0x40, 0xFF}) tryValue(pos, v);
            continue;
          }
          for (int v = 0; v < 256; ++v) tryValue(pos, v);
        }
        if (s.marker == 0xDA) firstScan = false;
      } else if (s.marker == 0xDA) {
        // The later scans of a progressive file: small values, band edges,
        // neighbours of the value.
        for (size_t pos = s.offset; pos < end; ++pos) {
          for (int v = 0; v <= 0x14; ++v) tryValue(pos, v);
          for (int v : {0x1F, 0x21, 0x3E, 0x3F, 0x40, 0x41, 0x80, 0xF0, 0xFF, (f[pos] + 1) & 0xFF,
                        (f[pos] + 255) & 0xFF})
            tryValue(pos, v);
        }
      } else if (s.marker == 0xC4) {
        // Table class/slot byte and the 16 counts of each table.
        size_t t = s.offset + 2;
        while (t + 17 <= end) {
          for (int v : {0x00, 0x01, 0x04, 0x10, 0x11, 0x13, 0x20}) tryValue(t, v);
          size_t symbols = 0;
          for (size_t c = 1; c <= 16; ++c) {
            symbols += f[t + c];
            for (int v : {0, 1, 2, 3, 16, 17, 128, 255}) tryValue(t + c, v);
          }
          t += 17 + symbols;
        }
      } else if (s.marker == 0xDB) {
        for (size_t t = s.offset + 2; t < end; t += 65)
          for (int v : {0x01, 0x04, 0x10, 0x13, 0xF0}) tryValue(t, v);
      }
      // The segment length itself, for every marker.
      for (int v : {0, 1, 2, 3, 0x80, 0xFF}) tryValue(s.offset, v), tryValue(s.offset + 1, v);
    }
  });
}

// Several bytes changed at once (2 to 8 random positions and values, fixed
// seed): damage that no single byte makes, such as a table and the data
// that uses it, or two scans of a progressive file.
TEST(SeqdecRobustness, SeveralMutationsEndWithAResult) {
  std::mt19937 rng(99173u);
  forEachFixture(kFixtures, [&rng](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    for (uint32_t k = 0; k < kMultiMutations; ++k) {
      std::vector<uint8_t> m = f;
      std::string what = std::string(name) + " bytes";
      const uint32_t count = 2 + rng() % 7;
      for (uint32_t i = 0; i < count; ++i) {
        const size_t pos = rng() % f.size();
        m[pos] = uint8_t(rng());
        char b[32];
        std::snprintf(b, sizeof b, " %zu=0x%02X", pos, unsigned(m[pos]));
        what += b;
      }
      runner.run(m, kScales[k % 4], what);
    }
  });
}

// Truncations and mutations fed through a chunk stream in small random
// pieces: every interruption point of the resumable steps meets the damage.
TEST(SeqdecRobustness, FedDamageEndsWithAResult) {
  static constexpr size_t stride = kEmulated ? 7 : 2;
  forEachFixture(kFixtures, [](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    expectDecodes(runner, f, std::string(name) + " fed", 16);
    for (size_t n = firstScanData(f); n < f.size(); n += stride)
      runner.run(prefix(f, n), kScales[n % 4], label(name, "fed cut", n, 0), 1 + uint32_t(n % 32));
    std::vector<uint8_t> m = f;
    for (size_t pos = 0; pos < f.size(); pos += stride)
      for (int v : {0x00, 0xFF, f[pos] ^ 0x80})
        runWithByte(runner, m, f, name, "fed byte", pos, v, kScales[(pos / stride) % 4], 1 + uint32_t(pos % 32));
  });
}

// Random entropy-coded data (random lengths, with and without the end
// marker) behind the untouched headers of each fixture.
TEST(SeqdecRobustness, RandomEntropyDataBehindValidHeaders) {
  std::mt19937 rng(7771u);
  forEachFixture(kFixtures, [&rng](Runner& runner, const char* name, const std::vector<uint8_t>& f) {
    const size_t start = firstScanData(f);
    ASSERT_LT(start, f.size()) << name;
    for (uint32_t k = 0; k < kGarbageStreams; ++k) {
      std::vector<uint8_t> g = prefix(f, start);
      const size_t n = rng() % (k % 4 == 0 ? 16 : 2 * (f.size() - start) + 1);
      // Some streams dense in 0xFF bytes (markers of every kind).
      const bool dense = k % 3 == 0;
      for (size_t i = 0; i < n; ++i) g.push_back(dense && (rng() & 1) ? 0xFF : uint8_t(rng()));
      if (k & 1) {
        g.push_back(0xFF);
        g.push_back(0xD9);
      }
      runner.run(g, kScales[k % 4], std::string(name) + " garbage stream " + std::to_string(k));
    }
  });
}

}  // namespace
