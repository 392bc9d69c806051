// The iteration record's life: handles through the table (0 -> -2, stale,
// freed and foreign ids -> -3), the start values of the fields, the release
// of everything a record can own, and the step clock.
#include <gtest/gtest.h>

#include "glue/handle_table.h"
#include "glue/iteration_record.h"
#include "glue/natives.h"
#include "glue/quorvex_bitmap.h"

namespace {

using namespace qv::glue;

// Lookups report through both the returned pointer and the code, so each case checks the two
// together. The live count taken first is compared again after the release, which keeps records
// held elsewhere out of the result.
TEST(IterationRecord, HandlesOfLiveStaleAndForeignRecords) {
  const std::int32_t live = liveIterObjCount();
  // 99 is none of the expected codes, so a lookup that left the code unwritten would show.
  jint code = 99;
  EXPECT_EQ(lookupRecord(0, &code), nullptr);
  EXPECT_EQ(code, kIterNullHandle);

  ITEROBJ* r = createIterObj();
  ASSERT_NE(r, nullptr);
  // Copied out now because the id is still needed after the release, when r must not be read.
  const jint h = static_cast<jint>(r->handle);
  EXPECT_EQ(lookupRecord(h, &code), r);
  EXPECT_EQ(code, kIterOk);
  // The Part's start values.
  EXPECT_EQ(r->stereoPart, 3);
  EXPECT_EQ(r->colorDepth, 16);
  EXPECT_EQ(r->bufferSize, 131072);
  EXPECT_EQ(r->mpoIndex[0], -1);
  EXPECT_EQ(r->mpoIndex[1], -1);
  EXPECT_EQ(r->state, 0);
  EXPECT_TRUE(checkSign(r));

  releaseResource(nullptr, r);
  EXPECT_EQ(lookupRecord(h, &code), nullptr) << "freed id";
  EXPECT_EQ(code, kIterBadHandle);
  EXPECT_EQ(liveIterObjCount(), live);

  // A QuorvexBitmap id is no record; nor is an id never issued.
  const jint bitmap = Quorvex_createQuorvexBitmap(nullptr, nullptr);
  ASSERT_NE(bitmap, 0);
  for (jint other : {bitmap, jint{-1}, jint{0x7fffffff}, h}) {
    // Reset each round, or the code left by the previous id would satisfy the check.
    code = 99;
    EXPECT_EQ(lookupRecord(other, &code), nullptr) << other;
    EXPECT_EQ(code, kIterBadHandle) << other;
  }
  Quorvex_destroyQuorvexBitmap(nullptr, nullptr, bitmap);
  releaseResource(nullptr, nullptr);  // ignored
}

TEST(IterationRecord, ReleaseFreesTheBitmapImageRecordsNotThePixels) {
  // Both baselines precede the record, so the closing comparison covers everything made below.
  const std::int32_t records = android::g_newCount.load();
  const std::int32_t arrays = android::g_newArrayCount.load();
  ITEROBJ* r = createIterObj();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(createBitmapImage(r, 4, 4, 0x21), QVB_E_BAD_ARG) << "no pixels yet";
  ASSERT_TRUE(r->bitmap.allocateBitmap(android::QuorvexBitmap::kRGB565, 4, 3));
  EXPECT_EQ(createBitmapImage(r, 4, 4, 0x21), QVB_E_BAD_ARG) << "taller than the buffer";
  // Same call with the bitmap's own three rows.
  ASSERT_EQ(createBitmapImage(r, 4, 3, 0x21), QVB_OK);
  // The image borrows the bitmap's pixels: freeing them through both would be a double free.
  EXPECT_EQ(r->bitmapImage->buffer->data, r->bitmap.getBitmapInfo().buffer);
  EXPECT_EQ(android::g_newCount.load(), records + 2);
  r->path = copyString("/no/such/file.jpg");
  r->outputPath = copyString("/no/such/out.jpg");
  ASSERT_EQ(util_createBuffer(100, &r->fileBytes), QVB_OK);
  ASSERT_EQ(util_createImage(nullptr, 2, 2, 0, 0x21, &r->outputImage), QVB_OK);
  // The source is built over fileBytes, so the release meets a buffer and its reader together.
  r->source = createImageSource(createBufferStreamHolder(r->fileBytes, kFormatUnknown), false);
  ASSERT_NE(r->source, nullptr);
  releaseResource(nullptr, r);  // the leak checker sees anything left
  EXPECT_EQ(android::g_newCount.load(), records);
  EXPECT_EQ(android::g_newArrayCount.load(), arrays);
}

TEST(IterationRecord, StepClockCountsANegativeBudgetAsZero) {
  // Read as unsigned, -5 would become a huge budget and remaining() would be true.
  StepClock none(-5);
  EXPECT_FALSE(none.remaining());
  StepClock plenty(100000);
  EXPECT_TRUE(plenty.remaining());
  EXPECT_FALSE(plenty.exceeded());
  const std::int64_t a = getTimeMs();
  // Equality is allowed, as both calls can fall within one millisecond.
  EXPECT_GE(getTimeMs(), a);
}

}  // namespace
