// A header whose Exif block is borrowed (an encoder header cloned from a
// decoder's) must not free it: the owner does.
#include <gtest/gtest.h>

#include "qvb/codecs/jpeg/qvbjpeg/header/qvbjpeg_header.h"
#include "qvf/base/qvberror.h"
#include "qvf/osil/oslmem.h"
#include "support/alloc_sweep.h"

namespace {

TEST(JpegHeaderExif, BorrowedBlockIsLeftToItsOwner) {
  qvtest::LeakCheck leaks;
  auto* block = static_cast<uint8_t*>(oslmem_alloc(16));
  ASSERT_NE(block, nullptr);
  qvbjpegHeader* owner = nullptr;
  qvbjpegHeader* borrower = nullptr;
  ASSERT_EQ(qvbjpeg_createHeader(&owner), QVB_OK);
  ASSERT_EQ(qvbjpeg_createHeader(&borrower), QVB_OK);
  owner->exifBlock = block;
  owner->exifSize = 16;
  borrower->exifBlock = block;
  borrower->exifSize = 16;
  borrower->exifNotOwned = 1;
  qvbjpeg_destroyHeader(borrower);  // must leave the block alone
  qvbjpeg_destroyHeader(owner);     // frees it exactly once
}

}  // namespace
