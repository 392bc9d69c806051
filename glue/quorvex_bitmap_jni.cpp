// The QuorvexBitmap natives of QuorvexLib2 and the exported object count.
// Handles are ids of the glue's handle table: a zero, stale, foreign or
// already destroyed handle names no object, and the method answers as for
// 0 (nothing done, 0 or false).
#include "glue/glue_log.h"
#include "glue/handle_table.h"
#include "glue/natives.h"
#include "glue/quorvex_bitmap.h"
#include "glue/quorvex_glue.h"

namespace qv::glue {

using android::QuorvexBitmap;

namespace {

// The kind is part of the lookup, so a handle of an iteration record gives null here and is never
// cast to a bitmap.
QuorvexBitmap* bitmapOf(jint h) {
  return static_cast<QuorvexBitmap*>(handles().get(static_cast<std::uint32_t>(h), HandleKind::kQuorvexBitmap));
}

}  // namespace

void Quorvex_printResourceLog(JNIEnv*, jobject) {
  logUnmasked(kTagBitmap, kLogDebug, "QuorvexBitmap count:%d size:%lld, new count:%d, new array count:%d",
              QuorvexBitmap::BitmapCount.load(), static_cast<long long>(QuorvexBitmap::BitmapBytes.load()),
              android::g_newCount.load(), android::g_newArrayCount.load());
}

jint Quorvex_createQuorvexBitmap(JNIEnv*, jobject) {
  QuorvexBitmap* b = QuorvexBitmap::create();
  const std::uint32_t id = b ? handles().add(b, HandleKind::kQuorvexBitmap) : 0;
  if (id == 0) {
    // Reached with a null object or with one the table did not take; destroy accepts both, so
    // neither case leaks.
    QuorvexBitmap::destroy(b);
    logUnmasked(kTagBitmap, kLogDebug, "Quorvex_createBitmap NG");
    return 0;
  }
  // Counted only once the handle exists, so the failure path above has nothing to undo.
  android::g_newCount.fetch_add(1, std::memory_order_relaxed);
  return static_cast<jint>(id);
}

void Quorvex_destroyQuorvexBitmap(JNIEnv*, jobject, jint h) {
  // The handle leaves the table before the object is freed, so a second destroy of it finds
  // nothing.
  auto* b = static_cast<QuorvexBitmap*>(handles().remove(static_cast<std::uint32_t>(h), HandleKind::kQuorvexBitmap));
  if (!b) return;
  b->free();
  QuorvexBitmap::destroy(b);
  android::g_newCount.fetch_sub(1, std::memory_order_relaxed);
}

// The object and its handle stay valid; just the pixels go, and the width and height read 0
// afterwards.
void Quorvex_clearQuorvexBitmap(JNIEnv*, jobject, jint h) {
  if (QuorvexBitmap* b = bitmapOf(h)) b->free();
}

void Quorvex_swapQuorvexBitmap(JNIEnv*, jobject, jint a, jint b) {
  QuorvexBitmap* x = bitmapOf(a);
  QuorvexBitmap* y = bitmapOf(b);
  // Both handles must name a bitmap, otherwise neither changes. Each handle keeps its object and
  // only the pixels change places.
  if (x && y) x->swapBitmap(y);
}

jboolean Quorvex_copyFromQuorvexBitmap(JNIEnv*, jobject, jint destination, jint source) {
  QuorvexBitmap* d = bitmapOf(destination);
  QuorvexBitmap* s = bitmapOf(source);
  return d && s && d->copyFrom(s) ? JNI_TRUE : JNI_FALSE;
}

jint Quorvex_getQuorvexBitmapWidth(JNIEnv*, jobject, jint h) {
  QuorvexBitmap* b = bitmapOf(h);
  return b ? b->getBitmapInfo().width : 0;
}

jint Quorvex_getQuorvexBitmapHeight(JNIEnv*, jobject, jint h) {
  QuorvexBitmap* b = bitmapOf(h);
  return b ? b->getBitmapInfo().height : 0;
}

}  // namespace qv::glue

// Counts constructed objects, including those held inside iteration records, so it can be higher
// than the number of bitmaps created from Java.
int32_t Quorvex_getBitmapCount(void) { return android::QuorvexBitmap::BitmapCount.load(std::memory_order_relaxed); }
