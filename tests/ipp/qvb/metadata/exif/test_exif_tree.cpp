// The Exif tree: look-ups, updates and removals by key and by directory,
// copy order, the visits the writer relies on, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "exif_test_util.h"
#include "qvb/metadata/exif/qvbexif_tree.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"

namespace {

using exiftest::Bytes;

using exiftest::block;
using exiftest::Tree;

TEST(ExifTree, TypeSizesUnderBothNames) {
  // The index is the TIFF type code: sizes[5], RATIONAL, is 8 bytes. Codes 0 and 13 lie outside
  // the twelve known types and must give 0.
  const uint32_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 0};
  for (uint32_t type = 0; type < 14; ++type) {
    EXPECT_EQ(EXIF_typeSize(type), sizes[type]) << type;
    EXPECT_EQ(map_typeSize(type), sizes[type]) << type;
  }
  // The low byte of 0x0103 is 3, SHORT, so a look-up that dropped the high byte would answer 2.
  EXPECT_EQ(EXIF_typeSize(0x0103), 0u);  // all 16 bits count, not the low byte
}

TEST(ExifTree, FindUpdateDeleteByKeyAndPrefix) {
  // Declared before the tree, so it is destroyed after it and takes stock once the tree has
  // released its blocks.
  qvtest::LeakCheck leaks;
  Tree tr;
  // A key holds the image (0 or 1), the directory within that image and the tag. Directory 0 is
  // the IFD itself and 1 its Exif directory, so ifd1A and ifd1Exif share an image but not a
  // directory.
  const ExifKey make = EXIF_KEY(0, 0, 0x010F), exifA = EXIF_KEY(0, 1, 0x9000), ifd1A = EXIF_KEY(1, 0, 0x0103),
                ifd1B = EXIF_KEY(1, 0, 0x011A), ifd1Exif = EXIF_KEY(1, 1, 0x9000);
  tr.add(make, EXIF_TYPE_ASCII, exiftest::asciiz("first"));
  tr.add(exifA, EXIF_TYPE_UNDEFINED, exiftest::text("0230"));
  tr.add(ifd1A, EXIF_TYPE_SHORT, exiftest::shorts({6}));
  tr.add(ifd1B, EXIF_TYPE_RATIONAL, exiftest::longs({72, 1}));
  tr.add(ifd1Exif, EXIF_TYPE_SHORT, exiftest::shorts({1}));
  tr.add(EXIF_THUMBNAIL_KEY, EXIF_TYPE_BYTE, Bytes(10, 0xD8));
  // Inserted twice: the later node stands nearer the head and is found.
  tr.add(make, EXIF_TYPE_ASCII, exiftest::asciiz("second"));
  uint8_t* b = nullptr;
  ASSERT_EQ(map_find(tr.t, make, &b), 1);
  // A block starts with a 16-bit count and a 16-bit type, so the value begins 4 bytes in.
  EXPECT_STREQ(reinterpret_cast<char*>(b + 4), "second");
  EXPECT_EQ(map_delete(tr.t, make), QVB_OK);
  oslmem_free(b);  // map_delete leaves the block
  ASSERT_EQ(map_find(tr.t, make, &b), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 4), "first");

  // An impossible address as marker: if it is still there after the failed look-up, map_find
  // writes its output only when the key is found.
  uint8_t* untouched = reinterpret_cast<uint8_t*>(uintptr_t(0x1));
  EXPECT_EQ(map_find(tr.t, EXIF_KEY(0, 0, 0x0110), &untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<uint8_t*>(uintptr_t(0x1)));
  EXPECT_EQ(map_update(tr.t, EXIF_KEY(0, 0, 0x0110), nullptr), 0);
  EXPECT_EQ(map_delete(tr.t, EXIF_KEY(0, 0, 0x0110)), QVB_OK);  // absent: not an error here

  uint8_t* replacement = block(EXIF_TYPE_ASCII, exiftest::asciiz("third"));
  ASSERT_EQ(map_find(tr.t, make, &b), 1);
  oslmem_free(b);  // the caller frees the old block before update
  // The tree stores the pointer it is given, as the address check below proves. Between the free
  // above and this call the node still holds the freed address, so nothing that reads the block
  // may run there.
  EXPECT_EQ(map_update(tr.t, make, replacement), 1);
  ASSERT_EQ(map_find(tr.t, make, &b), 1);
  EXPECT_EQ(b, replacement);

  // (IFD1, 0) goes; (IFD1, 1) and the thumbnail stay.
  for (ExifKey k : {ifd1A, ifd1B}) {
    ASSERT_EQ(map_find(tr.t, k, &b), 1);
    oslmem_free(b);
  }
  // No entry has tag 0x1234; only the image and directory of the key are matched. The nodes go
  // without their blocks, which is why the loop above frees those first.
  EXPECT_EQ(map_delete_ifd(tr.t, EXIF_KEY(1, 0, 0x1234)), QVB_OK);
  EXPECT_EQ(tr.keys(), (std::vector<ExifKey>{EXIF_THUMBNAIL_KEY, ifd1Exif, exifA, make}));

  // This frees the block but keeps the node. The key is therefore still found, with a null block,
  // and callers have to check the pointer as well as the result.
  EXPECT_EQ(map_find_and_delete_data(tr.t, exifA), 1);
  ASSERT_EQ(map_find(tr.t, exifA, &b), 1);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(map_find_and_delete_data(tr.t, EXIF_KEY(0, 2, 1)), 0);
  // The tag given is 0, yet the entry with tag 0x9000 matches by its prefix. The result tells
  // whether the directory had an entry.
  EXPECT_EQ(map_find_and_delete_ifd_data(tr.t, EXIF_KEY(1, 1, 0)), 1);
  EXPECT_EQ(map_find_and_delete_ifd_data(tr.t, EXIF_KEY(1, 2, 0)), 0);
  // Whole-tree deletion skips the nulled blocks (the leak check and ASan
  // see the rest freed exactly once).
}

TEST(ExifTree, VisitsMeasureAndSkipDeletedBlocks) {
  Tree tr;
  tr.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, exiftest::asciiz("Quorvex"));  // 8: out of line
  tr.add(EXIF_KEY(0, 0, 0x0112), EXIF_TYPE_SHORT, exiftest::shorts({1}));         // inline
  tr.add(EXIF_KEY(0, 1, 0x829A), EXIF_TYPE_RATIONAL, exiftest::longs({1, 250}));  // 8
  tr.add(EXIF_KEY(0, 3, 0x0012), EXIF_TYPE_ASCII, exiftest::asciiz("WGS-84"));    // 7 -> 8
  tr.add(EXIF_KEY(1, 0, 0x0103), EXIF_TYPE_SHORT, exiftest::shorts({6}));
  tr.add(EXIF_KEY(1, 2, 0x0001), EXIF_TYPE_ASCII, exiftest::asciiz("R9"));  // 3 bytes inline
  tr.add(EXIF_THUMBNAIL_KEY, EXIF_TYPE_BYTE, Bytes(9, 1));                  // 9 -> 10
  tr.add(EXIF_KEY(0, 2, 0x0002), EXIF_TYPE_UNDEFINED, exiftest::text("0100"));
  map_find_and_delete_data(tr.t, EXIF_KEY(0, 2, 0x0002));  // a nulled block is skipped

  map_visit(tr.t, EXIF_VISIT_SIZE);
  EXPECT_EQ(tr.t->sizeAccumulator, 8u + 8 + 8 + 10);
  EXPECT_EQ(tr.t->entryCounter, 6u);  // the thumbnail is no entry
  // Each directory has the bit 0x80 >> (4 * image + directory). GPS of image 0 gives 0x80 >> 3 =
  // 0x10, and (1, 2) gives 0x80 >> 6 = 0x02. Bit 0x20 is missing because the only entry of (0, 2)
  // has lost its block.
  EXPECT_EQ(tr.t->dirFlags, 0x80 | 0x40 | 0x10 | 0x08 | 0x02);

  ExifDirCounts counts{};
  // The counting visit fills the structure that the root points to. The accumulator is cleared by
  // hand so that the 34 below comes from this visit alone, and the pointer is reset afterwards
  // because counts is a local.
  tr.t->counts = &counts;
  tr.t->sizeAccumulator = 0;
  map_visit(tr.t, EXIF_VISIT_COUNTS);
  tr.t->counts = nullptr;
  // Indexed by 4 * image + directory, so the entry of (1, 2) is counted at index 6.
  const uint16_t want[8] = {2, 1, 0, 1, 1, 0, 1, 0};
  for (int d = 0; d < 8; ++d) EXPECT_EQ(counts.dirs[d], want[d]) << d;
  EXPECT_EQ(counts.thumbnails, 1);
  EXPECT_EQ(tr.t->sizeAccumulator, 34u);

  map_visit(tr.t, 7);  // unknown mode: nothing
  // The destroy visit comes first because it reaches the blocks through the nodes, which
  // map_destroy then removes. The root stays allocated, since the checks below still read it.
  map_visit(tr.t, EXIF_VISIT_DESTROY);
  map_destroy(tr.t);  // nodes go, root and its fields cleared
  EXPECT_EQ(tr.t->head, nullptr);
  EXPECT_EQ(tr.t->sizeAccumulator, 0u);
  EXPECT_EQ(tr.t->entryCounter, 0u);
  EXPECT_EQ(tr.t->dirFlags, 0);
}

TEST(ExifTree, CountsPast255EntriesInOneDirectory) {
  Tree tr;
  // An 8-bit counter would wrap and show 300 - 256 = 44. The tags run from 0xC000 to 0xC12B and so
  // stay within 16 bits.
  for (uint32_t i = 0; i < 300; ++i) tr.add(EXIF_KEY(0, 1, 0xC000 + i), EXIF_TYPE_SHORT, exiftest::shorts({i}));
  ExifDirCounts counts{};
  tr.t->counts = &counts;
  map_visit(tr.t, EXIF_VISIT_COUNTS);
  tr.t->counts = nullptr;
  EXPECT_EQ(counts.dirs[1], 300);
}

TEST(ExifTree, CopyIsDeepReversedAndLosesTheByteOrder) {
  qvtest::LeakCheck leaks;
  Tree tr;
  tr.t->byteOrder = 2;
  ExifTree* copy = nullptr;
  ASSERT_EQ(map_copy(tr.t, &copy), QVB_OK);  // empty
  EXPECT_EQ(copy->head, nullptr);
  EXPECT_EQ(copy->byteOrder, 0u);
  // Even the copy of an empty tree has a root of its own to release.
  exif_deleteApp1(copy);

  tr.add(EXIF_KEY(0, 0, 0x010F), EXIF_TYPE_ASCII, exiftest::asciiz("Quorvex"));
  tr.add(EXIF_KEY(0, 0, 0x011A), EXIF_TYPE_RATIONAL, exiftest::longs({72, 1}));
  tr.add(EXIF_KEY(0, 3, 0x0002), EXIF_TYPE_RATIONAL, exiftest::longs({52, 1, 30, 1, 0, 1}));
  ASSERT_EQ(map_copy(tr.t, &copy), QVB_OK);
  std::vector<ExifKey> order;
  for (const ExifTreeNode* n = copy->head; n; n = n->next) order.push_back(n->key);
  std::vector<ExifKey> source = tr.keys();
  std::reverse(source.begin(), source.end());
  EXPECT_EQ(order, source);
  EXPECT_EQ(exiftest::dump(copy), exiftest::dump(tr.t));
  // The head of the copy is 0x010F, inserted first into the source and so third from the source's
  // head; these two nodes hold the same entry.
  EXPECT_NE(copy->head->block, tr.t->head->next->next->block);  // own blocks
  EXPECT_EQ(exif_deleteApp1(copy), QVB_OK);
  EXPECT_EQ(exif_deleteApp1(nullptr), QVB_OK);

  qvtest::allocFailSweep([&] {
    // Starts as a non-null junk pointer, so the null check after a failure proves that map_copy
    // cleared the output itself.
    ExifTree* c = reinterpret_cast<ExifTree*>(uintptr_t(1));
    const DRESULT r = map_copy(tr.t, &c);
    if (r != QVB_OK) EXPECT_EQ(c, nullptr);
    exif_deleteApp1(r == QVB_OK ? c : nullptr);
    return r;
  });
}

TEST(ExifTree, FailedInsertLeavesTheTreeAndTheBlock) {
  Tree tr;
  qvtest::AllocHookGuard guard;
  // Allocated before the hook is armed, so that the forced failure hits the insert and not this
  // block.
  uint8_t* b = block(EXIF_TYPE_SHORT, exiftest::shorts({1}));
  qv::testhook::failAllocation(1);
  EXPECT_EQ(map_insert(tr.t, EXIF_KEY(0, 0, 1), b), QVB_E_NO_MEMORY);
  qv::testhook::failAllocation(1);
  EXPECT_EQ(map_insertCopy(tr.t, EXIF_KEY(0, 0, 1), b), QVB_E_NO_MEMORY);
  qv::testhook::failAllocation(0);
  EXPECT_EQ(tr.t->head, nullptr);
  oslmem_free(b);  // still the caller's
  EXPECT_EQ(map_create(nullptr), QVB_E_BAD_ARG);
  EXPECT_EQ(map_insert(nullptr, 0, nullptr), QVB_E_BAD_ARG);
}

}  // namespace
