// libFuzzer target over the Exif APP1 reader and writer. Any input must give
// a result code, never a crash or a bad access, and leave nothing allocated.
// One property beyond that: whenever an input reads, its tree writes in
// both byte orders (unless the block would be too large), the bytes written
// are what the size query measured (or one less), and reading the written
// block back gives an equal tree, the offset tags aside.
// Every typed getter also runs on each tree read, into buffers of exactly
// the size it reports (so a copy past them is caught), and so does the
// thumbnail read-out with its description.
// The reader works on memory, so the mode byte of the scaffold only varies
// the input; the stream is not used.
// fuzz-modules: exif
// fuzz-seeds: exif_*.jpg
// fuzz-max-len: 65600
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qvb/metadata/exif/qvbexif_app1.h"
#include "qvb/metadata/exif/qvbexif_session.h"
#include "qvb/metadata/exif/qvbexif_tags.h"
#include "qvb/metadata/exif/qvbexif_tree.h"
#include "qvf/base/qvberror.h"

namespace {

using Dump = std::map<ExifKey, std::vector<uint8_t>>;

// key -> block bytes, without the tags whose values the writer recomputes.
Dump comparable(const ExifTree* t) {
  Dump d;
  for (const ExifTreeNode* n = t->head; n; n = n->next) {
    if (!n->block) continue;
    const uint32_t tag = EXIF_KEY_TAG(n->key);
    const bool ifd1 = EXIF_KEY_PREFIX(n->key) == EXIF_KEY(1, 0, 0);
    if (tag == 0x8769 || tag == 0x8825 || tag == 0xA005 || (ifd1 && (tag == 0x0201 || tag == 0x0202 || tag == 0x0111)))
      continue;
    const uint32_t bytes =
        EXIF_BLOCK_HEADER + (uint32_t(n->block[0]) | uint32_t(n->block[1]) << 8) * EXIF_typeSize(n->block[2]);
    d[n->key].assign(n->block, n->block + bytes);
  }
  return d;
}

void checkRoundTrip(ExifTree* tree, uint32_t order) {
  uint32_t need = 0;
  DRESULT r = exif_getApp1Size(tree, &need);
  if (r == QVB_E_EXIF_NOTHING) return;  // nothing in the eight directories
  if (r != QVB_OK) qvfuzz::Input::finding("a tree that read cannot be measured");
  std::vector<uint8_t> segment(4 + size_t(need));
  uint32_t size = need;
  r = exif_writeApp1(segment.data() + 4, tree, order, &size);
  if (r == QVB_E_EXIF_NOTHING) return;  // larger than a segment holds
  if (r != QVB_OK) qvfuzz::Input::finding("a tree that read cannot be written");
  if (size != need && size + 1 != need) qvfuzz::Input::finding("written size differs from the measured one");
  segment[0] = 0xFF;
  segment[1] = 0xE1;
  segment[2] = uint8_t((size + 2) >> 8);
  segment[3] = uint8_t(size + 2);
  DTBuffer buf{size + 4, segment.data()};
  ExifTree* back = nullptr;
  if (exif_readApp1(&buf, &back) != QVB_OK) qvfuzz::Input::finding("a written block does not read back");
  if (back->byteOrder != order) qvfuzz::Input::finding("the byte order was not kept");
  if (comparable(back) != comparable(tree)) qvfuzz::Input::finding("the tree read back differs");
  exif_deleteApp1(back);
}

// A length-taking getter: the size query, then a copy into exactly that
// many bytes, which must not report more; an ASCII copy ends with a zero.
template <class C, class F>
void lengthGetter(F get, bool ascii) {
  uint32_t len = 0;
  if (get(static_cast<C*>(nullptr), &len) != QVB_OK) return;
  std::vector<C> buf(len ? len : 1);
  uint32_t got = len;
  if (get(buf.data(), &got) != QVB_OK) qvfuzz::Input::finding("a getter failed after its size query");
  if (got > len) qvfuzz::Input::finding("a getter reported more than its buffer");
  if (ascii && got && buf[got - 1] != 0) qvfuzz::Input::finding("an ASCII copy without its zero");
}

#define FUZZ_GET_TRIPLE(P) { uint32_t o[6]; exif_getTag##P(&s, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]); }
#define FUZZ_GET_RAT(P) { uint32_t a, b; exif_getTag##P(&s, &a, &b); }
#define FUZZ_GET_SRAT(P) FUZZ_GET_RAT(P)
#define FUZZ_GET_SHORT(P) { uint32_t a; exif_getTag##P(&s, &a); }
#define FUZZ_GET_GAIN(P) FUZZ_GET_SHORT(P)
#define FUZZ_GET_LONG(P) FUZZ_GET_SHORT(P)
#define FUZZ_GET_ASCII(P) lengthGetter<char>([&](char* b, uint32_t* l) { return exif_getTag##P(&s, b, l); }, true);
#define FUZZ_GET_BYTE4(P) lengthGetter<uint8_t>([&](uint8_t* b, uint32_t* l) { return exif_getTag##P(&s, b, l); }, false);
#define FUZZ_GET_FIXED(P, C, N) { std::vector<C> b(N); exif_getTag##P(&s, b.data()); }
#define FUZZ_GET_REF(P) FUZZ_GET_FIXED(P, char, 2)
#define FUZZ_GET_BYTE(P) FUZZ_GET_FIXED(P, uint8_t, 1)
#define FUZZ_GET_UNDEF4(P) FUZZ_GET_FIXED(P, uint8_t, 4)
#define FUZZ_GET(pub, typed, tag, ifd, sub, fam) FUZZ_GET_##fam(pub)

void runGetters(ExifTree* tree) {
  ExifSession s{tree, tree->byteOrder};
  QVB_EXIF_TAGS(FUZZ_GET)
  DTBuffer* thumb = nullptr;
  ExifThumbnailInfo info{};
  if (exif_getThumbnailFromSession(&s, &thumb, &info) == QVB_OK && !thumb)
    qvfuzz::Input::finding("a thumbnail read-out succeeded without a buffer");
  util_destroyBuffer(thumb);
}

}  // namespace

QV_FUZZ_TARGET(in) {
  std::vector<uint8_t> copy = in.bytes();
  DTBuffer buf{uint32_t(copy.size()), copy.empty() ? nullptr : copy.data()};
  int32_t flag = 0;
  exif_isExifBuffer(&buf, &flag);
  ExifTree* tree = nullptr;
  const DRESULT r = exif_readApp1(&buf, &tree);
  if (r != QVB_OK) {
    if (tree) qvfuzz::Input::finding("a failed read handed out a tree");
    return;
  }
  if (!flag) qvfuzz::Input::finding("read a buffer that holds no Exif segment");
  runGetters(tree);
  checkRoundTrip(tree, 1);
  checkRoundTrip(tree, 2);
  exif_deleteApp1(tree);
}
