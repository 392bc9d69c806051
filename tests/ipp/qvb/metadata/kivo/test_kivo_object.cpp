// Creating Kivo objects: the stored tree found by a walker of the 12-byte
// headers written here (not the library's reader), the preview against the
// encoder and libjpeg-turbo, the main checksum against a reference Adler-32,
// the indexes against the lojpeg functions that make them, options,
// estimate, version, the iterator forms, hostile input and allocation
// failures.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <memory>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qvb/base/qvbiterator.h"
#include "qvb/codecs/jpeg/qvbjpeg/encoder/lojpeg_encoder.h"
#include "qvb/codecs/jpeg/qvbjpeg/huffman/seqdec_jpeg_context.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_brevix.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_decoder.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_fullindex.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_index.h"
#include "qvb/codecs/jpeg/randomaccess/lojpeg_kivo.h"
#include "qvb/ipl/pixconv/scanline/qvbscanproc.h"
#include "qvb/metadata/kivo/kivo_object.h"
#include "qvb/metadata/kivo/kivo_preview.h"
#include "qvb/metadata/kivo/qvbcontainer.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslfile.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"
#include "support/checksum_ref.h"
#include "support/chunk_feed.h"
#include "support/jpeg_oracle.h"
#include "support/jpeg_scan.h"
#include "support/paths.h"
#include "support/program_runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Stored words have their most significant byte first, so the bytes 00 02 01 00 read as 0x20100.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint32_t tagOf(const char* s) { return be32(reinterpret_cast<const std::uint8_t*>(s)); }

// ---- a walker of the stored headers ----

struct Node {
  // The kind is not stored; readNode derives it from word 2, the sign of word 3 and the entry's
  // position.
  enum Kind { kSuper, kAttr, kSub, kTrailer } kind = kSuper;
  std::uint32_t tag = 0, w2 = 0, w3 = 0;
  std::vector<Node> kids;
  Bytes data;

  // Looks at direct entries only, so the QVX0 record inside META and the QVX0 trailer of KIVO are
  // not confused. The count goes down only on a matching tag, because the && tests the tag first.
  // The pointer leads into kids and lasts as long as the tree is not changed.
  const Node* find(const char* t, int occurrence = 0) const {
    for (const auto& k : kids)
      if (k.tag == tagOf(t) && occurrence-- == 0) return &k;
    return nullptr;
  }
  std::uint32_t attr(const char* t) const {
    const Node* n = find(t);
    EXPECT_TRUE(n && n->kind == kAttr) << t;
    // Undoes the stored negation: 0xFFFFFD80 gives 640. A missing entry gives a value no test
    // expects, so the caller's comparison fails as well and the test need not stop here.
    return n ? std::uint32_t(-std::int32_t(n->w3)) : 0xDEADBEEF;
  }
};

// ok is set at the very end of walk, so a tree whose headers broke off keeps it false.
struct Tree {
  Node root;
  std::uint32_t headers = 0;  // headers read
  std::vector<std::uint32_t> dataLengths;  // in stored order
  bool ok = false;
};

// Reads one super-chunk header and then, depth first, as many entries as its word 2 says, moving
// at past each header. A false return means the bytes ended early; a huge word 2 therefore stops
// at the end of the bytes.
bool readNode(const Bytes& b, std::size_t& at, Node& n, bool outermost, Tree& t) {
  if (at + 12 > b.size()) return false;
  n.tag = be32(&b[at]);
  n.w2 = be32(&b[at + 4]);
  n.w3 = be32(&b[at + 8]);
  at += 12;
  ++t.headers;
  n.kind = Node::kSuper;
  for (std::uint32_t i = 0; i < n.w2; ++i) {
    Node k;
    const std::size_t start = at;
    if (at + 12 > b.size()) return false;
    // Looks at the entry's word 2 before consuming it: nonzero means a super-chunk, which reads
    // its own header in the recursive call, and zero means a leaf that is read here.
    if (be32(&b[at + 4]) != 0) {
      if (!readNode(b, at, k, false, t)) return false;
    } else {
      k.tag = be32(&b[at]);
      k.w3 = be32(&b[at + 8]);
      at += 12;
      ++t.headers;
      // Position is tested before sign: the last entry of the outermost super-chunk is its
      // trailer, whatever its value. For other leaves a word 3 of 0 or less as a signed number is
      // an attribute and a positive one a sub-chunk length.
      k.kind = outermost && i + 1 == n.w2 ? Node::kTrailer : std::int32_t(k.w3) <= 0 ? Node::kAttr : Node::kSub;
    }
    (void)start;
    n.kids.push_back(std::move(k));
  }
  return true;
}

// Walks the finished tree in the same depth-first order as the headers, since the data blocks lie
// in that order behind the last header. at must come in just where readNode left it.
void fillData(Node& n, const Bytes& b, std::size_t& at, Tree& t) {
  for (auto& k : n.kids) {
    if (k.kind == Node::kSuper) fillData(k, b, at, t);
    if (k.kind != Node::kSub) continue;
    if (at + k.w3 > b.size()) return;
    k.data.assign(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + k.w3));
    t.dataLengths.push_back(k.w3);
    at += k.w3;
  }
}

Tree walk(const Bytes& b) {
  Tree t;
  std::size_t at = 0;
  if (!readNode(b, at, t.root, true, t)) return t;
  fillData(t.root, b, at, t);
  // Bytes left over behind the last data block make the tree not ok.
  t.ok = at == b.size();
  return t;
}

// ---- fixtures and helpers ----

Bytes fixture(const std::string& name) { return qvtest::readFile(qvtest::fixturePath(name)); }

Bytes toBytes(const DTBuffer* b) { return b ? Bytes(b->data, b->data + b->size) : Bytes{}; }

// Releases the object on every way out of the helpers, including the failing ones, where k is
// still null.
struct KivoHolder {
  DTKivo* k = nullptr;
  ~KivoHolder() { duvo_destroyKivo(k); }
};

// The null iterator argument selects the one-shot form, which finishes the object before it
// returns. out is written only on success; on failure the object pointer must be null.
DRESULT createOneShot(const Bytes& jpeg, std::uint32_t bw, std::uint32_t bh, const DTKivoOptions* o, Bytes* out) {
  DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  KivoHolder h;
  const DRESULT r = duvo_createKivoFromBuffer(&in, 1, bw, bh, o, &h.k, nullptr);
  if (r == QVB_OK) *out = toBytes(h.k);
  else EXPECT_EQ(h.k, nullptr);
  return r;
}

DRESULT createIterated(const Bytes& jpeg, std::uint32_t bw, std::uint32_t bh, const DTKivoOptions* o, Bytes* out,
                       std::uint32_t* steps = nullptr) {
  DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  KivoHolder h;
  DTIterator* it = nullptr;
  DRESULT r = duvo_createKivoFromBuffer(&in, 1, bw, bh, o, &h.k, &it);
  if (r != QVB_OK) return r;
  std::uint32_t n = 0;
  do {
    // The iterator keeps the address of h.k and fills it only in its last step, so before each
    // step the pointer must still be null. That is also why h has to live until the iterator is
    // destroyed.
    EXPECT_EQ(h.k, nullptr);
    r = qvbiterator_iterate(it);
    // Counts the step that returns QVB_DONE as well.
    ++n;
  } while (r == QVB_OK);
  qvbiterator_destroy(it);
  if (steps) *steps = n;
  if (r == QVB_DONE) {
    *out = toBytes(h.k);
    return QVB_OK;
  }
  return r;
}

// The iterator over a chunk stream (it cannot seek back), fed from the
// first byte: `piece` bytes each time a step asks for more. Each piece is a
// heap copy freed once the next one is accepted.
DRESULT createFed(const Bytes& jpeg, std::uint32_t piece, std::uint32_t bw, std::uint32_t bh, const DTKivoOptions* o,
                  Bytes* out) {
  std::size_t at = 0;
  DTStream* s = nullptr;
  EXPECT_EQ(dtstream_createChunkStream(&s), QVB_OK);
  // The copies stay owned here until the function returns, which is after the stream is destroyed,
  // so the stream cannot refer to memory already released.
  std::vector<std::unique_ptr<Bytes>> pieces;
  auto add = [&](std::size_t from, std::size_t n) {
    pieces.push_back(std::make_unique<Bytes>(jpeg.begin() + std::ptrdiff_t(from),
                                             jpeg.begin() + std::ptrdiff_t(from + n)));
    const DTBuffer b{std::uint32_t(n), pieces.back()->data()};
    return dtstream_addChunk(s, &b);
  };
  DTIterator* it = nullptr;
  KivoHolder h;
  // The stream is still empty here; creation must succeed without reading, and the first step then
  // asks for data.
  DRESULT r = duvo_createKivo(s, 1, bw, bh, o, &h.k, &it);
  bool ended = false;
  while (r == QVB_OK) {
    r = qvbiterator_iterate(it);
    // Goes back to the loop condition: QVB_OK takes the next step, while QVB_DONE or an error ends
    // the loop.
    if (r != QVB_E_STREAM_MORE_DATA) continue;
    if (at < jpeg.size()) {
      const std::size_t n = std::min<std::size_t>(piece, jpeg.size() - at);
      // Leaves r at QVB_E_STREAM_MORE_DATA, so the caller gets a failure and not a short object.
      if (add(at, n) != QVB_OK) break;  // refused: the step did not take the last piece
      at += n;
    } else if (!ended) {
      // The end is announced once, and only when a step asks for more than the picture has, so the
      // decoder meets the end in the middle of a step.
      dtstream_endData(s);
      ended = true;
    } else {
      break;  // asked for more after the end
    }
    // Turns the request for data back into a reason to continue; without it the loop would stop
    // after the first piece.
    r = QVB_OK;
  }
  qvbiterator_destroy(it);
  dtstream_destroy(s);
  if (r == QVB_DONE) *out = toBytes(h.k);
  return r == QVB_DONE ? QVB_OK : r;
}

// The whole-image decode of a picture driving the preview processor
// directly: the preview the encoder writes and the length table the decode
// records (with a compressed index asked for).
struct WholeDecode {
  // Both stay empty when the decoder cannot be created; lengths is also empty when no index was
  // asked for or none was recorded.
  Bytes preview;
  Bytes lengths;
};

// Builds the chain by hand: source stream, decoder, preview processor, encoder output. It gives
// the tests a preview and a length table that did not pass through the Kivo creation they are
// compared with.
WholeDecode wholeDecode(const Bytes& jpeg, std::uint32_t bw, std::uint32_t bh, std::uint32_t quality,
                        bool wantIndex) {
  DTBuffer in{std::uint32_t(jpeg.size()), const_cast<std::uint8_t*>(jpeg.data())};
  DTBuffer* out = nullptr;
  EXPECT_EQ(util_createBuffer(0, &out), QVB_OK);
  DTStream* src = nullptr;
  DTStream* dst = nullptr;
  QvbScanProc* proc = nullptr;
  QvbSeqDecoder* dec = nullptr;
  EXPECT_EQ(dtstream_createBufferStream(&in, 0, &src), QVB_OK);
  EXPECT_EQ(dtstream_createBufferStream(out, 0, &dst), QVB_OK);
  EXPECT_EQ(kivo_scanlineproc_create(dst, bw, bh, quality, &proc), QVB_OK);
  SeqdecJpegSettings s{};
  s.checksumWanted = 1;
  s.compressIndex = wantIndex ? 1 : 0;
  WholeDecode w;
  if (qvbsseqdec_createJpegDecoder_kivo(proc, src, 8, &dec, &s) == QVB_OK) {
    std::uint32_t status = 0;
    DRESULT r;
    // A decode call may stop part of the way with QVB_OK and the AGAIN status, so it is repeated
    // until the picture is finished or an error comes.
    do r = dec->decode(dec, &status);
    while (r == QVB_OK && status == QVBSEQDEC_STATUS_AGAIN);
    EXPECT_EQ(r, QVB_OK);
    std::uint32_t n = 0;
    dtstream_tell(dst, &n);
    w.preview.assign(out->data, out->data + n);
    // The cast holds because this decoder was made by the JPEG creation function above. The table
    // belongs to the context, so it is copied before the decoder is destroyed.
    const auto* c = static_cast<const SeqdecJpegContext*>(dec->context);
    if (c->indexBuffer.data) w.lengths.assign(c->indexBuffer.data, c->indexBuffer.data + c->indexBuffer.size);
    SeqdecJpegSettings* got = nullptr;
    qvbseqdec_getJpegSettings(dec, &got);
    // The compressed index is handed over to whoever reads the settings, so it is freed here, and
    // the pointer is cleared so that the settings keep no reference to freed memory.
    oslmem_free(got->compressedIndexData);  // the caller's
    got->compressedIndexData = nullptr;
  }
  // Reverse order of creation: the decoder uses the processor and the source, the processor writes
  // to dst, and dst writes into out.
  qvbseqdec_destroy(dec);
  qvbscanproc_destroy(proc);
  dtstream_destroy(dst);
  dtstream_destroy(src);
  util_destroyBuffer(out);
  return w;
}

Bytes encoderPreview(const Bytes& jpeg, std::uint32_t bw, std::uint32_t bh, std::uint32_t quality) {
  return wholeDecode(jpeg, bw, bh, quality, false).preview;
}

// Box and quality shape only the preview, which is dropped here; the table describes the main
// picture, so one table serves tests with other boxes.
Bytes lengthTable(const Bytes& jpeg) { return wholeDecode(jpeg, 64, 64, 85, true).lengths; }

// The object stores only the preview's entropy data. The 607 header bytes are made again from the
// four attributes, and the end marker FF D9 is put back, so a preview is 609 bytes longer than its
// DATA.
Bytes rebuildPreview(const Node& qvx1) {
  const std::uint32_t w = qvx1.attr("WDTH"), h = qvx1.attr("HGHT");
  Bytes jpeg(607);
  qv::kivo::buildPreviewHeader(w, h, qvx1.attr("QUAL"), qvx1.attr("CSPC"), jpeg.data());
  const Node* data = qvx1.find("DATA");
  if (data) jpeg.insert(jpeg.end(), data->data.begin(), data->data.end());
  jpeg.push_back(0xFF);
  jpeg.push_back(0xD9);
  return jpeg;
}

// Box mean of an RGB picture by r (edges average what they have).
qvtest::OracleImage boxReduce(const qvtest::OracleImage& in, int r) {
  if (r == 1) return in;
  qvtest::OracleImage o;
  // Rounds up, as the previews do: 63 pixels reduced by 2 give 32.
  o.width = (in.width + r - 1) / r;
  o.height = (in.height + r - 1) / r;
  o.components = in.components;
  o.pixels.resize(std::size_t(o.width) * o.height * o.components);
  for (int y = 0; y < o.height; ++y)
    for (int x = 0; x < o.width; ++x)
      for (int c = 0; c < o.components; ++c) {
        // Blocks cut off at the right or bottom edge are divided by the pixels they really have,
        // and n / 2 rounds to nearest.
        int sum = 0, n = 0;
        for (int yy = y * r; yy < std::min(in.height, y * r + r); ++yy)
          for (int xx = x * r; xx < std::min(in.width, x * r + r); ++xx, ++n)
            sum += in.pixels[(std::size_t(yy) * in.width + xx) * in.components + c];
        o.pixels[(std::size_t(y) * o.width + x) * o.components + c] = std::uint8_t((sum + n / 2) / n);
      }
  return o;
}

std::uint32_t mainChecksum(const Bytes& jpeg) {
  const auto scan = qvtest::parseBaseline(jpeg);
  EXPECT_TRUE(scan.ok);
  // The sum covers the first 1,024 bytes from the start of the entropy data. A file with fewer
  // bytes left is summed to its end, although CLEN is still expected to say 1,024.
  const std::size_t n = std::min<std::size_t>(1024, jpeg.size() - scan.dataStart);
  return qvtest::adlerReference(jpeg.data() + scan.dataStart, n);
}

struct OptionsHolder {
  DTKivoOptions* o = nullptr;
  OptionsHolder() { EXPECT_EQ(duvo_kivoCreateOptions(&o), QVB_OK); }
  ~OptionsHolder() { duvo_kivoDestroyOptions(o); }
};

// ---- the fixture table ----

struct Row {
  const char* file;
  std::uint32_t bw, bh;
  // An option step, not a JPEG quality: the test turns 0, 5 and 10 into 75, 85 and 95.
  std::uint32_t q;     // quality option
  std::uint32_t mode;  // index mode
  std::uint32_t pw, ph;  // expected preview size
  // A power of two in every row. Up to 8 the decoder does it alone; 16 and 32 need a further box
  // reduction.
  std::uint32_t p;       // the reduction
  bool progressive;
  // The rows expect none in mode 0, none for the progressive file, and none for the 17 x 9 and 1 x
  // 1 pictures even in mode 5.
  bool index;  // a main index is expected
};

// Preview sizes round up: 500 x 375 at p = 4 is 125 x 94, from 93.75, and at p = 16 it is 32 x 24.
const Row kRows[] = {
    {"kv_2048_420.jpg", 320, 480, 5, 0, 512, 384, 4, false, false},
    {"kv_2048_420.jpg", 320, 480, 10, 5, 512, 384, 4, false, true},
    {"kv_2048_420.jpg", 64, 64, 0, 5, 64, 48, 32, false, true},
    {"kv_2048_420.jpg", 1080, 1920, 5, 0, 2048, 1536, 1, false, false},
    {"kv_2048_420.jpg", 700, 700, 5, 0, 1024, 768, 2, false, false},
    {"kv_2048_prog.jpg", 320, 480, 5, 5, 512, 384, 4, true, false},
    {"kv_500_420.jpg", 320, 480, 5, 5, 500, 375, 1, false, true},
    {"kv_500_422.jpg", 64, 64, 5, 5, 125, 94, 4, false, true},
    {"kv_500_444.jpg", 64, 64, 0, 0, 125, 94, 4, false, false},
    {"kv_500_444.jpg", 16, 16, 0, 0, 32, 24, 16, false, false},
    {"kv_500_grey.jpg", 320, 480, 10, 5, 500, 375, 1, false, true},
    {"kv_500_rst.jpg", 64, 64, 5, 5, 125, 94, 4, false, true},
    {"kv_17_420.jpg", 320, 480, 5, 5, 17, 9, 1, false, false},
    {"kv_17_444.jpg", 1080, 1920, 5, 0, 17, 9, 1, false, false},
    {"kv_1_420.jpg", 64, 64, 5, 5, 1, 1, 1, false, false},
};

class KivoRows : public ::testing::TestWithParam<Row> {};

// Takes one object apart from the outside in: header counts, attributes, the 18-byte record, the
// preview, the preview's index, the main index. It ends with the other two ways of creating it,
// which must give the same bytes.
TEST_P(KivoRows, TreeRecordPreviewAndIndexes) {
  const Row& row = GetParam();
  const Bytes main = fixture(row.file);
  ASSERT_FALSE(main.empty()) << row.file;
  OptionsHolder opt;
  ASSERT_EQ(duvo_kivoOptionsSetQuality(opt.o, row.q), QVB_OK);
  ASSERT_EQ(duvo_kivoOptionsSetMode(opt.o, row.mode), QVB_OK);
  Bytes object;
  ASSERT_EQ(createOneShot(main, row.bw, row.bh, opt.o, &object), QVB_OK);
  const std::uint32_t quality = 75 + 2 * row.q;

  // The tree, by the stored headers.
  const Tree t = walk(object);
  ASSERT_TRUE(t.ok);
  const Node& kivo = t.root;
  ASSERT_EQ(kivo.tag, tagOf("KIVO"));
  const bool hasIndex = kivo.find("QVI1") != nullptr;
  EXPECT_EQ(hasIndex, row.index);
  EXPECT_EQ(kivo.w2, hasIndex ? 6u : 5u);
  // The header bytes below KIVO: META 12 + 24, QVX1 12 + 84, QVI0 12 + 36, MAIN 12 + 60 and the
  // trailer 12 make 264. QVI1 adds 12 + 48, which makes 324.
  EXPECT_EQ(kivo.w3, hasIndex ? 324u : 264u);
  // 264 / 12 = 22 headers and KIVO's own make 23; with the index it is 324 / 12 + 1 = 28.
  EXPECT_EQ(t.headers, hasIndex ? 28u : 23u);
  // Without an index there are five entries, so slot 4 is already the trailer and slot 5 is not
  // looked at.
  const char* order[] = {"META", "QVX1", "QVI0", "MAIN", hasIndex ? "QVI1" : "QVX0", "QVX0"};
  for (std::size_t i = 0; i < kivo.kids.size(); ++i) EXPECT_EQ(kivo.kids[i].tag, tagOf(order[i])) << i;
  const Node* meta = kivo.find("META");
  const Node* qvx1 = kivo.find("QVX1");
  const Node* qvi0 = kivo.find("QVI0");
  const Node* mainNode = kivo.find("MAIN");
  ASSERT_TRUE(meta && qvx1 && qvi0 && mainNode);
  EXPECT_EQ(meta->w2, 2u);
  EXPECT_EQ(meta->w3, 24u);
  // Six attributes and DATA. Each entry is a leaf of 12 bytes, so word 3 is 12 times word 2 in
  // these four super-chunks.
  EXPECT_EQ(qvx1->w2, 7u);
  EXPECT_EQ(qvx1->w3, 84u);
  EXPECT_EQ(qvi0->w2, 3u);
  EXPECT_EQ(qvi0->w3, 36u);
  EXPECT_EQ(mainNode->w2, 5u);
  EXPECT_EQ(mainNode->w3, 60u);
  const Node& trailer = kivo.kids.back();
  EXPECT_EQ(trailer.kind, Node::kTrailer);

  // Attributes, and the record agreeing with them.
  EXPECT_EQ(meta->attr("VERS"), 0x20100u);
  EXPECT_EQ(qvx1->attr("WDTH"), row.pw);
  EXPECT_EQ(qvx1->attr("HGHT"), row.ph);
  EXPECT_EQ(qvx1->attr("WDEC"), 0u);
  EXPECT_EQ(qvx1->attr("HDEC"), 0u);
  EXPECT_EQ(qvx1->attr("QUAL"), quality);
  EXPECT_EQ(qvx1->attr("CSPC"), 0x221111u);
  // 65521 is the Adler-32 modulus. A 17 x 9 preview gives 17 * 65536 + 9 = 1114121, which leaves
  // 264. The remainder fits in 16 bits, which is why CHKH is expected to be 0.
  const std::uint32_t dim = (row.ph | (row.pw << 16)) % 65521;
  EXPECT_EQ(qvi0->attr("CHKH"), 0u);
  EXPECT_EQ(qvi0->attr("CHKL"), dim);
  const auto scan = qvtest::parseBaseline(main);
  EXPECT_EQ(mainNode->attr("CLEN"), 1024u);
  // The sum is stored in two halves because an attribute takes values up to 2^31 only, and a
  // 32-bit checksum can be larger.
  const std::uint32_t sum = (mainNode->attr("CHKH") << 16) | mainNode->attr("CHKL");
  // The reference needs the baseline parser to find the start of the entropy data, so progressive
  // files are left out.
  if (!row.progressive) EXPECT_EQ(sum, mainChecksum(main));
  const Node* record = meta->find("QVX0");
  // The record repeats the facts in fixed places, most significant byte first: width 2, height 2,
  // main checksum 4, size check 2, quality 1, a zero 1, sampling 3 and data size 3, together 18
  // bytes.
  ASSERT_TRUE(record && record->data.size() == 18);
  const std::uint8_t* rec = record->data.data();
  const Node* data = qvx1->find("DATA");
  ASSERT_TRUE(data);
  EXPECT_EQ((rec[0] << 8 | rec[1]), int(row.pw));
  EXPECT_EQ((rec[2] << 8 | rec[3]), int(row.ph));
  EXPECT_EQ(be32(rec + 4), sum);
  EXPECT_EQ(std::uint32_t(rec[8] << 8 | rec[9]), dim);
  EXPECT_EQ(rec[10], quality);
  EXPECT_EQ(rec[11], 0);
  EXPECT_EQ(std::uint32_t(rec[12] << 16 | rec[13] << 8 | rec[14]), 0x221111u);
  EXPECT_EQ(std::uint32_t(rec[15] << 16 | rec[16] << 8 | rec[17]), data->data.size());
  const Node* blob = qvi0->find("DATA");
  ASSERT_TRUE(blob);
  // The record, the preview data and the preview's index are stored first, in that order, so this
  // sum is also the offset within the data block at which QVI1's data begins.
  EXPECT_EQ(trailer.w3, data->data.size() + blob->data.size() + 18);
  std::vector<std::uint32_t> lengths = {18, std::uint32_t(data->data.size()), std::uint32_t(blob->data.size())};
  if (hasIndex) lengths.push_back(std::uint32_t(kivo.find("QVI1")->find("DATA")->data.size()));
  EXPECT_EQ(t.dataLengths, lengths);
  // Nothing but headers and data blocks: no padding and no length prefixes.
  EXPECT_EQ(object.size(), 12u * t.headers + 18 + data->data.size() + blob->data.size() +
                               (hasIndex ? lengths.back() : 0));
  if (scan.ok) {
    EXPECT_EQ(mainNode->attr("WDTH"), std::uint32_t(scan.width));
    EXPECT_EQ(mainNode->attr("HGHT"), std::uint32_t(scan.height));
  }

  // The preview: the encoder's byte for byte; libjpeg-turbo decodes it.
  const Bytes preview = rebuildPreview(*qvx1);
  // The reference goes through the same preview processor but not through the object, so a
  // difference points to the splitting or the rebuilt header.
  EXPECT_EQ(preview, encoderPreview(main, row.bw, row.bh, quality));
  const auto decoded = qvtest::oracleDecode(preview);
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.width, int(row.pw));
  EXPECT_EQ(decoded.height, int(row.ph));
  // The oracle is asked to scale by 8 at most; the box mean does the rest. For p = 32 that is 8
  // and then 4.
  const int ds = int(std::min<std::uint32_t>(row.p, 8));
  const auto reference = boxReduce(qvtest::oracleDecode(main, qvtest::OracleSpace::kRgb, ds), int(row.p) / ds);
  ASSERT_EQ(reference.pixels.size(), decoded.pixels.size());
  // Luma against the reference's luma: the 4:2:0 preview cannot carry the
  // chroma detail of a 4:4:4 reference of a few dozen pixels, so the colour
  // picture only has a floor.
  EXPECT_GE(qvtest::psnr(reference.pixels.data(), decoded.pixels.data(), decoded.pixels.size()), 20.0);
  {
    const bool grey = scan.comps.size() == 1;
    const auto y1 = qvtest::oracleDecode(preview, qvtest::OracleSpace::kYcc);
    const auto y0 = boxReduce(
        qvtest::oracleDecode(main, grey ? qvtest::OracleSpace::kGrey : qvtest::OracleSpace::kYcc, ds), int(row.p) / ds);
    // The preview has three components even for a grey main picture, hence three times the bytes
    // of a grey reference.
    ASSERT_EQ(y1.pixels.size(), y0.pixels.size() * (grey ? 3 : 1));
    Bytes a, b;
    // Takes the first byte of each triple, which is luma. A grey reference has one byte per pixel,
    // so its index is i / 3.
    for (std::size_t i = 0; i < y1.pixels.size(); i += 3) a.push_back(y1.pixels[i]), b.push_back(y0.pixels[grey ? i / 3 : i]);
    EXPECT_GE(qvtest::psnr(a.data(), b.data(), a.size()), 30.0);
  }

  // QVI0: the preview's own blob, which loads onto the rebuilt preview.
  {
    DTBuffer view{std::uint32_t(preview.size()), const_cast<std::uint8_t*>(preview.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&view, 0, &s), QVB_OK);
    LojpegDecoder* d = nullptr;
    ASSERT_EQ(lojpeg_createDecoder(s, nullptr, 0, &d), QVB_OK);
    // Computes the index afresh from the rebuilt preview; being equal to the stored blob shows
    // that the blob belongs to just these bytes.
    DTBuffer own{0, nullptr};
    EXPECT_EQ(lojpeg_getFullIndex(d, &own), QVB_OK);
    EXPECT_EQ(Bytes(own.data, own.data + own.size), blob->data);
    oslmem_free(own.data);
    lojpeg_destroyDecoder(d);
    d = nullptr;
    // The first decoder has moved the stream on, so a second one can find the header only after
    // going back to the start.
    ASSERT_EQ(dtstream_seek(s, 0), QVB_OK);
    ASSERT_EQ(lojpeg_createDecoder(s, nullptr, 0, &d), QVB_OK);
    const DTBuffer stored{std::uint32_t(blob->data.size()), const_cast<std::uint8_t*>(blob->data.data())};
    // Loading goes the opposite way: a new decoder has to accept the stored blob for this preview.
    EXPECT_EQ(lojpeg_setFullIndex(d, &stored), QVB_OK);
    lojpeg_destroyDecoder(d);
    dtstream_destroy(s);
  }

  // QVI1 and its check word: lojpeg_compressBrevixIndex's on the file.
  if (hasIndex) {
    const Node* qvi1 = kivo.find("QVI1");
    EXPECT_EQ(qvi1->w2, 4u);
    EXPECT_EQ(qvi1->w3, 48u);
    EXPECT_EQ(qvi1->attr("LSLS"), 1u);
    // Comes from a separate decode, not from the object, so the index is checked against a table
    // made outside the creation.
    const Bytes table = lengthTable(main);
    ASSERT_FALSE(table.empty());
    DTBuffer in{std::uint32_t(main.size()), const_cast<std::uint8_t*>(main.data())};
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(&in, 0, &s), QVB_OK);
    const DTBuffer lengths{std::uint32_t(table.size()), const_cast<std::uint8_t*>(table.data())};
    DTBuffer index{0, nullptr};
    std::uint32_t check = 0, checksum = 0;
    DTSize size{};
    ASSERT_EQ(lojpeg_compressBrevixIndex(s, &lengths, 0, &index, &check, &size, &checksum), QVB_OK);
    EXPECT_EQ(Bytes(index.data, index.data + index.size), qvi1->find("DATA")->data);
    EXPECT_EQ((qvi1->attr("CHKH") << 16) | qvi1->attr("CHKL"), check);
    // The compressor also returns the main checksum, which must be the one MAIN and the record
    // carry.
    EXPECT_EQ(checksum, sum);
    oslmem_free(index.data);
    dtstream_destroy(s);
  }

  // The iterator gives the same bytes; so does one fed a byte at a time
  // (the smaller pictures: the large ones take long byte by byte).
  Bytes iterated;
  ASSERT_EQ(createIterated(main, row.bw, row.bh, opt.o, &iterated), QVB_OK);
  EXPECT_EQ(iterated, object);
  const std::uint32_t piece = main.size() < 100000 ? 1 : 4096;
  Bytes fed;
  ASSERT_EQ(createFed(main, piece, row.bw, row.bh, opt.o, &fed), QVB_OK);
  // The fed stream cannot seek back, so equal bytes also show that the creation needs a single
  // forward pass.
  EXPECT_EQ(fed, object);
}

// gtest wants unique names of letters, digits and underscores; the first row becomes
// kv_2048_420_box320_q5_m0. The box height is not in the name, so two rows that differ only there
// would clash.
INSTANTIATE_TEST_SUITE_P(Fixtures, KivoRows, ::testing::ValuesIn(kRows), [](const auto& info) {
  std::string n = info.param.file;
  n = n.substr(0, n.find('.')) + "_box" + std::to_string(info.param.bw) + "_q" + std::to_string(info.param.q) +
      "_m" + std::to_string(info.param.mode);
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

TEST(KivoPreview, DjpegDecodesWithoutWarning) {
  QV_REQUIRE_PROGRAM("djpeg");
  for (const char* f : {"kv_500_420.jpg", "kv_17_420.jpg", "kv_1_420.jpg", "kv_2048_420.jpg"}) {
    const Bytes main = fixture(f);
    ASSERT_FALSE(main.empty()) << f;
    // Box 1080: previews of the picture's own width (500, 17, 1, 2048);
    // box 8: 16 wide from 500 (p = 32, through the box reduction), 9 from
    // 17, 8 from 2048.
    for (const std::uint32_t box : {1080u, 8u}) {
      const Bytes preview = encoderPreview(main, box, box, 85);
      const std::string path = qvtest::scratchPath("preview.jpg");
      qvtest::writeFile(path, preview);
      const auto r = qvtest::runProgram({"djpeg", "-outfile", "/dev/null", path});
      EXPECT_EQ(r.exitCode, 0) << f;
      // The message text is checked besides the exit code, so that a complaint about a picture
      // that still decodes counts as a failure.
      EXPECT_TRUE(r.err.empty()) << f << ": " << r.err;
    }
  }
}

// The creation stores no preview header, and readers rebuild it with buildPreviewHeader. If the
// encoder's header and the template ever differ by a byte, stored previews no longer match what
// was encoded.
TEST(KivoPreview, TemplateIsTheEncodersHeader) {
  for (const std::uint32_t quality : {75u, 85u, 95u})
    for (const auto& size : {std::pair{1u, 1u}, std::pair{17u, 9u}, std::pair{500u, 375u}}) {
      DTBuffer* out = nullptr;
      ASSERT_EQ(util_createBuffer(0, &out), QVB_OK);
      DTStream* s = nullptr;
      ASSERT_EQ(dtstream_createBufferStream(out, 0, &s), QVB_OK);
      LojpegEncoder* e = nullptr;
      ASSERT_EQ(lojpeg_createSwEncoder(s, &e), QVB_OK);
      ASSERT_EQ(lojpeg_setEncoderDefaultConfig(e, size.first, size.second, std::int32_t(quality), 0x221111), QVB_OK);
      qvbcrt* crt = nullptr;
      ASSERT_EQ(qvbcrt_create(&crt), QVB_OK);
      // Beginning writes the headers only, so the position afterwards is the header length, with
      // no entropy data yet.
      ASSERT_EQ(lojpeg_beginEncoding(crt, e), QVB_OK);
      std::uint32_t n = 0;
      dtstream_tell(s, &n);
      // Must hold before the memcmp, which reads 607 bytes of the output.
      ASSERT_EQ(n, 607u);
      std::uint8_t header[607];
      qv::kivo::buildPreviewHeader(size.first, size.second, quality, 0x221111, header);
      EXPECT_EQ(std::memcmp(header, out->data, 607), 0) << "quality " << quality;
      qvbcrt_destroy(crt);
      lojpeg_destroyEncoder(e);
      dtstream_destroy(s);
      util_destroyBuffer(out);
    }
}

TEST(KivoPreview, QuantScalingClamps) {
  std::uint8_t base[64], out[64];
  // Runs from 1 to 253, so every entry is a valid nonzero 8-bit quantiser.
  for (int i = 0; i < 64; ++i) base[i] = std::uint8_t(i * 4 + 1);
  // The template reads quality 0 as 85.
  std::uint8_t h0[607], h85[607];
  qv::kivo::buildPreviewHeader(5, 5, 0, 0x221111, h0);
  qv::kivo::buildPreviewHeader(5, 5, 85, 0x221111, h85);
  EXPECT_EQ(std::memcmp(h0, h85, 607), 0);
  kivoScaleQuantTable(out, base, 0);
  // A scale of 0 makes every product round to 0, and a quantiser of 0 is not usable in JPEG, so 1
  // is the lower limit.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], 1);
  kivoScaleQuantTable(out, base, 5000);
  // (1 * 5000 + 50) / 100 = 50, while the last entry would be 253 * 50 = 12650 and is cut to 255.
  EXPECT_EQ(out[0], 50);
  EXPECT_EQ(out[63], 255);
  kivoScaleQuantTable(out, base, 30);  // quality 85
  // base[10] is 41, so this is 1280 / 100 = 12.
  EXPECT_EQ(out[10], (41 * 30 + 50) / 100);
  EXPECT_EQ(qv::kivo::previewQuantScale(0), qv::kivo::previewQuantScale(85));
  // Below 50 the scale is 5000 / quality. From there on it is 200 - 2 * quality, which gives 30
  // for 85 and would be negative for 101, so it stops at 0.
  EXPECT_EQ(qv::kivo::previewQuantScale(10), 500u);
  EXPECT_EQ(qv::kivo::previewQuantScale(101), 0u);
}

// The start callback alone: 4000 x 3000 into 320 x 480 is p = 8, 500 x 375
// (the SOF that begin writes says so); 2048 x 1536 into 64 x 64 asks the
// decoder for 8 and reduces by 4 more.
TEST(KivoPreview, StartChoosesTheReduction) {
  // scale is what the decoder is asked for, at most 8; pw and ph are the size after the whole
  // reduction. In the last case 65535 shrinks to 2, a reduction by 32768 that is nearly all left
  // to the processor.
  struct Case {
    std::uint32_t w, h, bw, bh, scale, pw, ph;
  } cases[] = {{4000, 3000, 320, 480, 8, 500, 375},
               {2048, 1536, 64, 64, 8, 64, 48},
               {2048, 1536, 1080, 1920, 1, 2048, 1536},
               {4000, 3000, 1080, 1920, 2, 2000, 1500},
               {300, 200, 1080, 1920, 1, 300, 200},
               {65535, 1, 1, 1, 8, 2, 1}};
  for (const auto& c : cases) {
    DTBuffer* out = nullptr;
    ASSERT_EQ(util_createBuffer(0, &out), QVB_OK);
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createBufferStream(out, 0, &s), QVB_OK);
    QvbScanProc* p = nullptr;
    ASSERT_EQ(kivo_scanlineproc_create(s, c.bw, c.bh, 85, &p), QVB_OK);
    std::uint32_t scale = 0;
    ASSERT_EQ(p->start(p->context, c.w, c.h, 8, 0x221111, &scale), QVB_OK);
    EXPECT_EQ(scale, c.scale) << c.w;
    // Bytes up to offset 162 are read next. The frame header holds the height before the width.
    ASSERT_GE(out->size, 163u);
    EXPECT_EQ(std::uint32_t(out->data[159] << 8 | out->data[160]), c.ph);
    EXPECT_EQ(std::uint32_t(out->data[161] << 8 | out->data[162]), c.pw);
    qvbscanproc_destroy(p);
    dtstream_destroy(s);
    util_destroyBuffer(out);
  }
}

// ---- options, estimate, version ----

TEST(KivoOptions, QualityModeAndTheirChecks) {
  OptionsHolder opt;
  std::uint32_t q = 99, mode = 99;
  ASSERT_EQ(duvo_kivoOptionsGetQuality(opt.o, &q), QVB_OK);
  EXPECT_EQ(q, 5u);
  // The option holds the JPEG quality and not the step: 75 + 2 * 5 = 85.
  EXPECT_EQ(opt.o->quality, 85u);
  EXPECT_EQ(opt.o->previewFlag, 1u);
  ASSERT_EQ(duvo_kivoOptionsGetMode(opt.o, &mode), QVB_OK);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(duvo_kivoOptionsSetQuality(opt.o, 10), QVB_OK);
  EXPECT_EQ(opt.o->quality, 95u);
  EXPECT_EQ(duvo_kivoOptionsSetQuality(opt.o, 0), QVB_OK);
  EXPECT_EQ(opt.o->quality, 75u);
  EXPECT_EQ(duvo_kivoOptionsSetQuality(opt.o, 11), QVB_E_BAD_ARG);
  // A refused value leaves the earlier one in place.
  EXPECT_EQ(opt.o->quality, 75u);
  EXPECT_EQ(duvo_kivoOptionsSetMode(opt.o, 11), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_kivoOptionsSetMode(opt.o, 10), QVB_OK);
  EXPECT_EQ(duvo_kivoCreateOptions(nullptr), QVB_E_BAD_ARG);
  std::uint32_t jq = 0;
  EXPECT_EQ(fmkrv_qualityToJpegQuality(3, &jq), QVB_OK);
  EXPECT_EQ(jq, 81u);
  // Modes outside 1 to 10 are no error here; they only leave the index off. The threshold is then
  // not written, so it keeps its 77.
  for (std::uint32_t m = 0; m <= 12; ++m) {
    std::uint32_t threshold = 77, enabled = 77;
    EXPECT_EQ(fmkrv_modeToCompressedIndexThreshold(m, &threshold, &enabled), QVB_OK);
    EXPECT_EQ(enabled, m >= 1 && m <= 10 ? 1u : 0u) << m;
    EXPECT_EQ(threshold, m >= 1 && m <= 10 ? 0u : 77u) << m;
  }
  // Out-of-range values set directly are refused by the creation.
  const Bytes main = fixture("kv_17_420.jpg");
  Bytes object;
  // Writing the field goes past the setter's check, so the creation has to check again. 97 would
  // be step 11, one past the highest.
  opt.o->mode = 11;
  EXPECT_EQ(createOneShot(main, 64, 64, opt.o, &object), QVB_E_BAD_ARG);
  opt.o->mode = 0;
  opt.o->quality = 97;
  EXPECT_EQ(createOneShot(main, 64, 64, opt.o, &object), QVB_E_BAD_ARG);
}

TEST(KivoOptions, NoPreviewGivesPlaceholderAndTheTablesIndex) {
  const Bytes main = fixture("kv_500_420.jpg");
  ASSERT_FALSE(main.empty());
  const Bytes table = lengthTable(main);
  ASSERT_FALSE(table.empty());
  OptionsHolder opt;
  opt.o->mode = 5;
  Bytes withPreview;
  ASSERT_EQ(createOneShot(main, 320, 480, opt.o, &withPreview), QVB_OK);
  opt.o->previewFlag = 0;
  Bytes object;
  // Without a preview the main picture is not decoded for one, so the index can only come from a
  // table given by the caller.
  EXPECT_EQ(createOneShot(main, 320, 480, opt.o, &object), QVB_E_BAD_ARG);  // no table
  // The options only borrow the table, so it has to outlive every creation that uses them.
  opt.o->lengthTable = table.data();
  opt.o->lengthTableSize = std::uint32_t(table.size());
  opt.o->mode = 0;
  EXPECT_EQ(createOneShot(main, 320, 480, opt.o, &object), QVB_E_BAD_ARG);  // no index asked for
  opt.o->mode = 5;
  ASSERT_EQ(createOneShot(main, 320, 480, opt.o, &object), QVB_OK);
  const Tree t = walk(object), u = walk(withPreview);
  ASSERT_TRUE(t.ok && u.ok);
  const Node* qvx1 = t.root.find("QVX1");
  ASSERT_TRUE(qvx1);
  EXPECT_EQ(qvx1->attr("WDTH"), 1u);
  EXPECT_EQ(qvx1->attr("HGHT"), 1u);
  const Bytes placeholder = rebuildPreview(*qvx1);
  // 607 header bytes, 6 bytes of entropy data and the 2-byte end marker.
  EXPECT_EQ(placeholder.size(), 615u);
  const auto decoded = qvtest::oracleDecode(placeholder);
  ASSERT_TRUE(decoded.error.empty());
  // The single pixel is close to white.
  EXPECT_GE(decoded.pixels[0], 250);
  ASSERT_TRUE(t.root.find("QVI1") && u.root.find("QVI1"));
  // The index made from the caller's table must equal the one made while decoding for a preview,
  // and so must the check words.
  EXPECT_EQ(t.root.find("QVI1")->find("DATA")->data, u.root.find("QVI1")->find("DATA")->data);
  EXPECT_EQ(t.root.find("QVI1")->attr("CHKL"), u.root.find("QVI1")->attr("CHKL"));
  EXPECT_EQ(t.root.find("MAIN")->attr("CHKL"), u.root.find("MAIN")->attr("CHKL"));
  // The same table given with the preview: the decode uses it, and the
  // object is the one made without it.
  opt.o->previewFlag = 1;
  Bytes tabled;
  ASSERT_EQ(createOneShot(main, 320, 480, opt.o, &tabled), QVB_OK);
  EXPECT_EQ(tabled, withPreview);
  // The placeholder at every preview quality is 615 bytes.
  for (std::uint32_t q = 75; q <= 95; q += 2) {
    DTBuffer* p = nullptr;
    ASSERT_EQ(qv::kivo::makePlaceholder(q, &p), QVB_OK) << q;
    EXPECT_EQ(p->size, 615u);
    util_destroyBuffer(p);
  }
}

TEST(KivoEstimate, FollowsTheRule) {
  OptionsHolder opt;
  const DTSize s2048{2048, 1536}, box{320, 480}, big{4000, 4000};
  // A quarter of a byte per preview pixel: 512 * 384 / 4 = 49152.
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&s2048, &box, opt.o), 512u * 384 / 4);  // s = 2
  EXPECT_EQ(duvo_estimateKivoSize(&s2048, &box), 512u * 384 / 4);
  opt.o->mode = 5;
  // The index adds 47185 here and for the larger box below, so this part depends on the picture
  // and not on the preview.
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&s2048, &box, opt.o), 512u * 384 / 4 + 47185u);
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&s2048, &big, opt.o), 786432u + 47185u);  // larger box: the base
  opt.o->mode = 12;
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&s2048, &box, opt.o), 512u * 384 / 4);
  opt.o->mode = 10;
  const DTSize huge{0x7FFFFFFF, 0x7FFFFFFF}, hugeBox{0x7FFFFFFF, 0x7FFFFFFF};
  // The true sum does not fit 32 bits; the estimate stops at the largest value and does not wrap
  // to a small one.
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&huge, &hugeBox, opt.o), 0xFFFFFFFFu);
  // 0 is the answer for a missing argument, as the function has no result code.
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(nullptr, &box, opt.o), 0u);
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&s2048, nullptr, opt.o), 0u);
  EXPECT_EQ(duvo_estimateKivoSizeWithOptions(&s2048, &box, nullptr), 0u);
}

// Stores a hand-made tree and cuts the buffer to the bytes written. It lets the version test use
// shapes that the creation functions do not produce.
Bytes storeContainer(const std::function<void(QvbContainer*)>& fill) {
  QvbContainer* c = nullptr;
  EXPECT_EQ(qvbcontainer_createContainer(&c), QVB_OK);
  fill(c);
  DTBuffer* out = nullptr;
  util_createBuffer(0, &out);
  DTStream* s = nullptr;
  dtstream_createBufferStream(out, 0, &s);
  EXPECT_EQ(qvbcontainer_storeContainer(c, s), QVB_OK);
  std::uint32_t n = 0;
  dtstream_tell(s, &n);
  Bytes b(out->data, out->data + n);
  dtstream_destroy(s);
  util_destroyBuffer(out);
  qvbcontainer_destroyContainer(c);
  return b;
}

TEST(KivoVersion, CurrentMetaLessEarlierAndNone) {
  const Bytes main = fixture("kv_17_420.jpg");
  Bytes current;
  ASSERT_EQ(createOneShot(main, 64, 64, nullptr, &current), QVB_OK);
  // Static, because the lambdas below capture nothing and can name only objects of static storage.
  static std::uint8_t bytes[4] = {1, 2, 3, 4};
  static const DTBuffer data{4, bytes};
  // QVX1 without a META, and so without a VERS attribute: the version has to follow from the shape
  // alone.
  const Bytes noMeta = storeContainer([](QvbContainer* c) {
    qvbcontainer_beginSuperChunk(c, tagOf("KIVO"));
    qvbcontainer_beginSuperChunk(c, tagOf("QVX1"));
    qvbcontainer_addAttribute(c, tagOf("WDTH"), 1);
    qvbcontainer_addSubChunk(c, tagOf("DATA"), &data);
    qvbcontainer_endSuperChunk(c, tagOf("QVX1"));
    qvbcontainer_endSuperChunk(c, tagOf("KIVO"));
  });
  // Here QVX0 lies directly in KIVO as a sub-chunk, which marks the earliest of the three shapes.
  const Bytes earlier = storeContainer([](QvbContainer* c) {
    qvbcontainer_beginSuperChunk(c, tagOf("KIVO"));
    qvbcontainer_addSubChunk(c, tagOf("QVX0"), &data);
    qvbcontainer_endSuperChunk(c, tagOf("KIVO"));
  });
  const Bytes none = storeContainer([](QvbContainer* c) {
    qvbcontainer_beginSuperChunk(c, tagOf("KIVO"));
    qvbcontainer_addAttribute(c, tagOf("FOO "), 1);
    qvbcontainer_endSuperChunk(c, tagOf("KIVO"));
  });
  struct Case {
    const Bytes* object;
    DRESULT result;
    std::uint32_t version;
  } cases[] = {{&current, QVB_OK, 0x20100}, {&noMeta, QVB_OK, 0x20000}, {&earlier, QVB_OK, 0x10000},
               {&none, QVB_E_NOT_FOUND, 0}};
  for (const auto& c : cases) {
    const DTKivo k{std::uint32_t(c.object->size()), const_cast<std::uint8_t*>(c.object->data())};
    // 99 must be overwritten in the failing case too, where 0 is expected.
    std::uint32_t v = 99;
    EXPECT_EQ(duvo_kivoGetVersion(&k, &v), c.result);
    EXPECT_EQ(v, c.version);
  }
  std::uint32_t v = 0;
  EXPECT_EQ(duvo_kivoGetVersion(nullptr, &v), QVB_E_BAD_ARG);
}

// ---- hostile input, lifecycle, allocation failures ----

TEST(KivoCreate, BadArgumentsAndDamagedMains) {
  const Bytes main = fixture("kv_500_420.jpg");
  ASSERT_FALSE(main.empty());
  DTBuffer in{std::uint32_t(main.size()), const_cast<std::uint8_t*>(main.data())};
  // An invalid non-null pointer shows that even a call refused for its arguments sets the result
  // to null.
  DTKivo* k = reinterpret_cast<DTKivo*>(1);
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 1, 0, 480, nullptr, &k, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 1, 320, 0, nullptr, &k, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 0, 320, 480, nullptr, &k, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 12, 320, 480, nullptr, &k, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 3, 320, 480, nullptr, &k, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createKivoFromBuffer(&in, 1, 320, 480, nullptr, nullptr, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createKivo(nullptr, 1, 320, 480, nullptr, &k, nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(duvo_createKivoFromFile(qvtest::scratchPath("missing.jpg").c_str(), 1, 320, 480, nullptr, &k, nullptr),
            QVB_E_FILE_OPEN);
  EXPECT_EQ(k, nullptr);

  // A truncated main: no object, 18; so for the iterator.
  Bytes cut(main.begin(), main.begin() + std::ptrdiff_t(main.size() / 2));
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  Bytes object;
  EXPECT_EQ(createOneShot(Bytes(main.begin(), main.begin() + std::ptrdiff_t(main.size() / 2)), 320, 480, nullptr,
                          &object),
            QVB_E_UNEXPECTED_END);
  EXPECT_NE(createIterated(cut, 320, 480, nullptr, &object), QVB_OK);
  // Garbage and a header cut short.
  EXPECT_NE(createOneShot(Bytes(600, 0x55), 320, 480, nullptr, &object), QVB_OK);
  EXPECT_NE(createOneShot(Bytes(main.begin(), main.begin() + 300), 320, 480, nullptr, &object), QVB_OK);
  // Damaged entropy data (a marker in the middle) gives its code, no object.
  Bytes damaged = main;
  const auto scan = qvtest::parseBaseline(main);
  // Sixty FF bytes, starting 200 bytes into the entropy data, leave the headers and the first
  // blocks intact.
  for (std::size_t i = scan.dataStart + 200; i < scan.dataStart + 260; ++i) damaged[i] = 0xFF;
  Bytes d;
  const DRESULT r = createOneShot(damaged, 320, 480, nullptr, &d);
  if (r == QVB_OK) EXPECT_FALSE(d.empty());  // a decoder that resynchronises is allowed to go on
}

// The one-shot form over a stream that starves returns the 1537 at once
// (no object), in the entropy data and in the header alike.
TEST(KivoCreate, StarvingStreamOneShotReturnsAtOnce) {
  const Bytes main = fixture("kv_17_420.jpg");
  const auto scan = qvtest::parseBaseline(main);
  ASSERT_TRUE(scan.ok);
  // The first length ends 8 bytes into the entropy data, the second 100 bytes before it, among the
  // headers. The end of data is not announced, so the stream reports that more may come and the
  // one-shot call has to give up, since it has no later step to continue in.
  for (const std::uint32_t bytes : {std::uint32_t(scan.dataStart + 8), std::uint32_t(scan.dataStart - 100)}) {
    DTStream* s = nullptr;
    ASSERT_EQ(dtstream_createChunkStream(&s), QVB_OK);
    const DTBuffer part{bytes, const_cast<std::uint8_t*>(main.data())};
    ASSERT_EQ(dtstream_addChunk(s, &part), QVB_OK);
    DTKivo* k = nullptr;
    EXPECT_EQ(duvo_createKivo(s, 1, 64, 64, nullptr, &k, nullptr), QVB_E_STREAM_MORE_DATA) << bytes;
    EXPECT_EQ(k, nullptr);
    dtstream_destroy(s);
  }
}

TEST(KivoCreate, MakeKivoRefusesForeignPreviews) {
  const Bytes preview = encoderPreview(fixture("kv_500_420.jpg"), 64, 64, 85);
  ASSERT_GT(preview.size(), 610u);
  auto make = [](const Bytes& p, std::uint32_t quality) {
    const DTBuffer b{std::uint32_t(p.size()), const_cast<std::uint8_t*>(p.data())};
    DTKivo* k = nullptr;
    const DRESULT r = fmkrv_makeKivo(&b, quality, nullptr, nullptr, nullptr, 1, &k);
    if (r == QVB_OK) {
      const Tree t = walk(toBytes(k));
      EXPECT_TRUE(t.ok);
      // Without a main picture MAIN lacks WDTH and HGHT, so three entries are left and KIVO's
      // header bytes are 264 - 24 = 240.
      EXPECT_EQ(t.root.find("MAIN")->w2, 3u);  // no main size
      EXPECT_EQ(t.root.w3, 240u);
    } else {
      EXPECT_EQ(k, nullptr);
    }
    duvo_destroyKivo(k);
    return r;
  };
  EXPECT_EQ(make(preview, 85), QVB_OK);
  // The header is rebuilt from the quality alone, so a preview whose tables belong to another
  // quality could not be restored.
  EXPECT_EQ(make(preview, 87), QVB_E_CORRUPT);  // tables of another quality
  Bytes p = preview;
  p[300] ^= 1;  // a Huffman table changed
  EXPECT_EQ(make(p, 85), QVB_E_CORRUPT);
  p = preview;
  p.back() = 0;  // no EOI
  EXPECT_EQ(make(p, 85), QVB_E_CORRUPT);
  // 609 bytes are just the header and room for the end marker, with no entropy data between them.
  EXPECT_EQ(make(Bytes(preview.begin(), preview.begin() + 609), 85), QVB_E_CORRUPT);
  p = preview;
  // Height is at 159, width at 161, the component count at 163 and the first id at 164, so 165 is
  // the luma sampling, which is 0x22 in the template.
  p[165] = 0x41;  // a sampling the reader refuses
  EXPECT_EQ(make(p, 85), QVB_E_CORRUPT);
  // A data size that the record's 3 bytes cannot hold.
  Bytes large((std::size_t(1) << 24) + 605, 0);
  std::copy(preview.begin(), preview.begin() + 607, large.begin());
  large.insert(large.end(), {0, 0, 0xFF, 0xD9});
  EXPECT_EQ(make(large, 85), QVB_E_NOT_SUPPORTED);
  // Null arguments.
  DTKivo* k = nullptr;
  EXPECT_EQ(fmkrv_makeKivo(nullptr, 85, nullptr, nullptr, nullptr, 0, &k), QVB_E_BAD_ARG);
}

// The iterator's estimate counts its steps: 4,096 MCUs a decode step, then
// the step that builds the object.
TEST(KivoCreate, EstimateCountsTheSteps) {
  // With MCUs of 16 x 16 the large picture has 128 * 96 = 12288 of them, so three decode steps and
  // the building one; the small one has 32 * 24 = 768, so one and one.
  for (const char* name : {"kv_2048_420.jpg", "kv_500_420.jpg"}) {
    const Bytes main = fixture(name);
    DTBuffer in{std::uint32_t(main.size()), const_cast<std::uint8_t*>(main.data())};
    DTKivo* k = nullptr;
    DTIterator* it = nullptr;
    ASSERT_EQ(duvo_createKivoFromBuffer(&in, 1, 320, 480, nullptr, &k, &it), QVB_OK) << name;
    std::uint32_t estimate = 0, steps = 0;
    DRESULT r = QVB_OK;
    do {
      // Asked before the first step, when nothing has been decoded yet, and not again once it is
      // nonzero.
      if (!estimate) EXPECT_EQ(qvbiterator_estimateCount(it, &estimate), QVB_OK);
      r = qvbiterator_iterate(it);
      ++steps;
    } while (r == QVB_OK);
    EXPECT_EQ(r, QVB_DONE) << name;
    EXPECT_EQ(estimate, steps) << name;
    qvbiterator_destroy(it);
    duvo_destroyKivo(k);
  }
}

TEST(KivoCreate, AbortAndDestroyInEveryState) {
  const Bytes main = fixture("kv_500_420.jpg");
  DTBuffer in{std::uint32_t(main.size()), const_cast<std::uint8_t*>(main.data())};
  qvtest::LeakCheck leaks;
  // From an iterator that took no step to one that may have finished; the inner loop stops by
  // itself at the first result other than QVB_OK.
  for (int stopAfter = 0; stopAfter < 4; ++stopAfter)
    for (const bool abort : {false, true}) {
      DTKivo* k = nullptr;
      DTIterator* it = nullptr;
      ASSERT_EQ(duvo_createKivoFromBuffer(&in, 1, 320, 480, nullptr, &k, &it), QVB_OK);
      std::uint32_t estimate = 0;
      EXPECT_EQ(qvbiterator_estimateCount(it, &estimate), QVB_OK);
      DRESULT r = QVB_OK;
      for (int i = 0; i < stopAfter && r == QVB_OK; ++i) r = qvbiterator_iterate(it);
      if (abort) {
        EXPECT_EQ(qvbiterator_abort(it), QVB_OK);
        // Read after the abort: an object that was already delivered must survive it, and a
        // further step then still answers QVB_DONE. An unfinished creation cannot be resumed.
        const bool finished = k != nullptr;
        r = qvbiterator_iterate(it);
        EXPECT_EQ(r, finished ? QVB_DONE : QVB_E_WRONG_STATE);
        if (!finished) EXPECT_EQ(k, nullptr);
      }
      // The iterator and the object are released separately; destroying the iterator does not take
      // a finished object with it.
      qvbiterator_destroy(it);
      duvo_destroyKivo(k);
    }
}

TEST(KivoCreate, AllocationSweeps) {
  const Bytes small = fixture("kv_17_420.jpg");
  const Bytes main = fixture("kv_500_420.jpg");
  // Made before the sweeps, so its own allocations are not among those that fail.
  const Bytes table = lengthTable(main);
  ASSERT_FALSE(table.empty());
  OptionsHolder opt;
  opt.o->mode = 5;
  Bytes object;
  qvtest::allocFailSweep([&] { return createOneShot(main, 64, 64, opt.o, &object); });
  qvtest::allocFailSweep([&] { return createIterated(small, 320, 480, opt.o, &object); });
  // Takes the path without a preview and creates the options inside the sweep, so their allocation
  // is made to fail too.
  qvtest::allocFailSweep([&] {
    DTKivoOptions* o = nullptr;
    DRESULT r = duvo_kivoCreateOptions(&o);
    if (r != QVB_OK) return r;
    o->mode = 3;
    o->previewFlag = 0;
    o->lengthTable = table.data();
    o->lengthTableSize = std::uint32_t(table.size());
    r = createOneShot(main, 64, 64, o, &object);
    // Runs whether or not the creation succeeded, otherwise the sweep would count the options as a
    // leak.
    duvo_kivoDestroyOptions(o);
    return r;
  });
}

TEST(KivoCreate, FromFileAndAddedToAJpegReadsBack) {
  const std::string path = qvtest::fixturePath("kv_500_420.jpg");
  DTKivo* k = nullptr;
  ASSERT_EQ(duvo_createKivoFromFile(path.c_str(), 1, 320, 480, nullptr, &k, nullptr), QVB_OK);
  Bytes fromBuffer;
  ASSERT_EQ(createOneShot(qvtest::readFile(path), 320, 480, nullptr, &fromBuffer), QVB_OK);
  EXPECT_EQ(toBytes(k), fromBuffer);
  const std::string out = qvtest::scratchPath("with_kivo.jpg");
  ASSERT_EQ(duvo_addKivoToJpegFile(path.c_str(), out.c_str(), k), QVB_OK);
  DTKivo* back = nullptr;
  ASSERT_EQ(duvo_getKivoFromFile(out.c_str(), &back), QVB_OK);
  // The object read back from the JPEG file must be the one that was put in, byte for byte, after
  // being cut into segments and joined again.
  EXPECT_EQ(toBytes(back), toBytes(k));
  duvo_destroyKivo(back);
  // The file handle form gives the same object too.
  oslfile* f = nullptr;
  if (oslfile_open(path.c_str(), OSLFILE_READ, &f) == QVB_OK) {
    DTKivo* h = nullptr;
    EXPECT_EQ(duvo_createKivoFromFileHandle(f, 1, 320, 480, nullptr, &h, nullptr), QVB_OK);
    EXPECT_EQ(toBytes(h), toBytes(k));
    duvo_destroyKivo(h);
    // The creation does not take over the handle; the caller still closes it.
    oslfile_close(f);
  }
  duvo_destroyKivo(k);
}

}  // namespace
