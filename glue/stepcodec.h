// The stepped decode and encode of the iteration record, below their JNI
// wrappers: the same functions the natives call, taking a C path and a
// Skia bitmap where Java passes a String and a Bitmap, so that C++ tests
// reach every path without a JVM.
#ifndef QV_GLUE_STEPCODEC_H
#define QV_GLUE_STEPCODEC_H

#include <jni.h>

#include "platform/SkBitmap.h"

namespace qv::glue {

// encodeBegin over the bitmap's pixels: a new record's handle, or 0.
jint encodeBeginFromSkBitmap(SkBitmap* bitmap, const char* path, jint width, jint height);
// encodeBeginByQuorvexBitmap: a new record's handle, or 0 (the caller's
// object then holds what it held before, whether `swap` or not).
jint encodeBeginFromQuorvexBitmap(jint bitmapHandle, bool swap, const char* path, jint width, jint height);
struct ITEROBJ;
// The result of a finished decode as a Skia bitmap the caller owns, or
// null; frees the record in every case (finishDecodeToBitmap without Java).
SkBitmap* finishDecodeToSkBitmap(JNIEnv* env, ITEROBJ* record);

}  // namespace qv::glue

#endif
