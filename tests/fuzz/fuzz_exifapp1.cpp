// libFuzzer target over the Exif APP1 reader and writer. Any input must give
// a result code, never a crash or a bad access, and leave nothing allocated.
// One property beyond that: whenever an input reads, its tree writes in
// both byte orders (unless the block would be too large), the bytes written
// are what the size query measured (or one less), and reading the written
// block back gives an equal tree, the offset tags aside.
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
  checkRoundTrip(tree, 1);
  checkRoundTrip(tree, 2);
  exif_deleteApp1(tree);
}
