// The 63 native methods of QuorvexLib2, in the order of the registration
// table (glue_onload.cpp). They are registered, never exported: every one is
// an internal C++ function reached through RegisterNatives.
//
// The one-shot loads, high-quality decodes and crops answer as stubs (int
// -1, booleans false, objects null) until they are built; every other
// native is built.
#ifndef QV_GLUE_NATIVES_H
#define QV_GLUE_NATIVES_H

#include <jni.h>

namespace qv::glue {

// What a native not built yet answers.
inline constexpr jint kStubResult = -1;
inline constexpr jint kStubHandle = 0;
inline constexpr jboolean kStubBool = JNI_FALSE;

// Configuration (glue_config.cpp).
void Quorvex_nativeBegin(JNIEnv* env, jobject thiz);
void Quorvex_nativeRelease(JNIEnv* env, jobject thiz);
void Quorvex_Reset(JNIEnv* env, jobject thiz, jint value);
void Quorvex_AbortHQDecode(JNIEnv* env, jobject thiz);
void Quorvex_AbortLoadImage(JNIEnv* env, jobject thiz);
void Quorvex_AbortHQDecodeStream(JNIEnv* env, jobject thiz);
void Quorvex_OnConfigChange(JNIEnv* env, jobject thiz, jint width, jint height);
void Quorvex_setDefaultBitmapColorDepth(JNIEnv* env, jobject thiz, jint depth);

// One-shot loads (glue_load.cpp), high-quality decodes and crops (glue_hq_crop.cpp).
jint Quorvex_LoadImageStream(JNIEnv* env, jobject thiz, jobject fd, jint degree, jobject bitmap);
jint Quorvex_LoadImageWithStream(JNIEnv* env, jobject thiz, jobject stream, jint degree, jobject bitmap);
jint Quorvex_LoadImage(JNIEnv* env, jobject thiz, jstring path, jint degree, jobject bitmap, jobject info);
jint Quorvex_LoadImage2(JNIEnv* env, jobject thiz, jstring path, jint degree, jobject bitmap, jobject info);
// The stub ignores its handle: the stubbed loads answer kStubResult, so there is nothing of theirs
// to release.
void Quorvex_Release(JNIEnv* env, jobject thiz, jint handle);
jint Quorvex_DecodeHQImage(JNIEnv* env, jobject thiz, jobject bitmap, jstring path, jint degree);
jint Quorvex_DecodeHQImageStream(JNIEnv* env, jobject thiz, jobject bitmap, jobject fd, jint degree);
jobject Quorvex_DoCropByFile(JNIEnv* env, jobject thiz, jstring path, jobject rect, jint width, jint height);
jobject Quorvex_DoCropByFd(JNIEnv* env, jobject thiz, jobject fd, jobject rect, jint width, jint height);
jobject Quorvex_DoCropBySource(JNIEnv* env, jobject thiz, jobject source, jobject rect, jint width, jint height);

// Iteration records and stepped loading (iteration_stubs.cpp).
jint Quorvex_getError(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_getWidth(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_getHeight(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_getMPOPhotosCount(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_getMPOType(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_getParallaxValue(JNIEnv* env, jobject thiz, jint h, jint index, jboolean flag);
jboolean Quorvex_isJPSHalfHeight(JNIEnv* env, jobject thiz, jint h);
jboolean Quorvex_isJPSHalfWidth(JNIEnv* env, jobject thiz, jint h);
jboolean Quorvex_isProgressiveJpeg(JNIEnv* env, jobject thiz, jint h);
jboolean Quorvex_isLoadFromExif(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_setBitmapColorDepth(JNIEnv* env, jobject thiz, jint h, jint depth);
// The decode takes the record's degree modulo 360, so 450 turns the picture by 90, and a remainder
// of 0 or less leaves it unturned. A quarter turn also swaps the record's width and height before
// the decode size is measured.
jint Quorvex_setDegree(JNIEnv* env, jobject thiz, jint h, jint degree);
jint Quorvex_setPreferSize(JNIEnv* env, jobject thiz, jint h, jint width, jint height);
// When the record's scale type is 2 and the measured size differs from the preferred one, the
// decode crops around the centre, so the output has exactly the preferred size.
jint Quorvex_setScaleType(JNIEnv* env, jobject thiz, jint h, jint type);
jint Quorvex_setLoadFromExifFirst(JNIEnv* env, jobject thiz, jint h, jboolean on);
jint Quorvex_setLoadFromKIVOFirst(JNIEnv* env, jobject thiz, jint h, jboolean on);
jint Quorvex_setMPOMonoIndex(JNIEnv* env, jobject thiz, jint h, jint index);
// The decode renders the two listed pictures in turn and joins them side by side, the first on the
// left. The first target's rows are made twice as wide for this, and a second picture wider or
// higher than the first makes the end of the decode fail. An index of -1 ends the list.
jint Quorvex_setMPOStereoIndexs(JNIEnv* env, jobject thiz, jint h, jint first, jint second);
// In the decode, parts 1 and 2 crop to the matching rectangle stored in the file, and 3 keeps the
// whole picture. A rectangle reaching outside the picture is logged and the whole picture is
// decoded.
jint Quorvex_setJPSDecodePart(JNIEnv* env, jobject thiz, jint h, jint part);
void Quorvex_setBufferSize(JNIEnv* env, jobject thiz, jint h, jint size);
jint Quorvex_setUseQuorvexBitmap(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_loadFromFilePath(JNIEnv* env, jobject thiz, jint h, jstring path);
jint Quorvex_loadFromFilePathIteration(JNIEnv* env, jobject thiz, jint h, jstring path, jboolean iterate);
jint Quorvex_loadFromFileDescriptor(JNIEnv* env, jobject thiz, jint h, jobject fd, jboolean iterate);
jint Quorvex_loadFromInputStream(JNIEnv* env, jobject thiz, jint h, jobject stream, jboolean iterate);
jint Quorvex_loadFromBitmap(JNIEnv* env, jobject thiz, jint h, jobject bitmap, jint width, jint height);
jint Quorvex_loadFilePathIterate(JNIEnv* env, jobject thiz, jint h, jlong budget);
jint Quorvex_loadFDIterate(JNIEnv* env, jobject thiz, jint h, jlong budget);
jint Quorvex_loadInputStreamIterate(JNIEnv* env, jobject thiz, jint h, jlong budget);

// Stepped decode and encode (decodeBegin and decodeEnd in
// iteration_natives.cpp, the rest in stepcodec.cpp).
jint Quorvex_decodeBegin(JNIEnv* env, jobject thiz);
// Call it repeatedly until it answers kIterDecodeDone or an error. The first call prepares the
// target and starts the render. The end of the first picture of an MPO list answers kIterOk, and
// the next call moves on through the list.
jint Quorvex_decodeIterate(JNIEnv* env, jobject thiz, jint h, jlong budget);
jobject Quorvex_decodeEnd(JNIEnv* env, jobject thiz, jint h);
// Hands the pixels over by exchange, so the target's former pixels end up in the record and are
// freed with it. If either handle names nothing, the call returns before touching the record or
// the target.
jint Quorvex_decodeEndForQuorvexBitmap(JNIEnv* env, jobject thiz, jint h, jint bitmap);
// Returns the handle of a new encode record, or 0 on failure, so callers must test for 0 and not
// for a negative code.
jint Quorvex_encodeBegin(JNIEnv* env, jobject thiz, jobject bitmap, jstring path, jint quality, jint width,
                         jint height);
// With swap set, the bitmap's pixels move into the encode record and the caller's object is left
// with the record's empty state; without it they are copied. Width and height may be smaller than
// the bitmap but not larger.
jint Quorvex_encodeBeginByQuorvexBitmap(JNIEnv* env, jobject thiz, jint bitmap, jboolean swap, jstring path,
                                        jint quality, jint width, jint height);
// The last step also puts the finished JPEG in place of the target, so the file is complete only
// once kIterEncodeDone is returned.
jint Quorvex_encodeIterate(JNIEnv* env, jobject thiz, jint h, jlong budget);
// Needed after a finished encode too, since the iterate call leaves the record alive. Called
// early, it abandons the encode.
jint Quorvex_encodeEnd(JNIEnv* env, jobject thiz, jint h);

// QuorvexBitmap (quorvex_bitmap_jni.cpp).
void Quorvex_printResourceLog(JNIEnv* env, jobject thiz);
jint Quorvex_createQuorvexBitmap(JNIEnv* env, jobject thiz);
void Quorvex_destroyQuorvexBitmap(JNIEnv* env, jobject thiz, jint h);
void Quorvex_clearQuorvexBitmap(JNIEnv* env, jobject thiz, jint h);
void Quorvex_swapQuorvexBitmap(JNIEnv* env, jobject thiz, jint a, jint b);
// The destination comes first. An empty source gives false and leaves the destination's pixels as
// they were.
jboolean Quorvex_copyFromQuorvexBitmap(JNIEnv* env, jobject thiz, jint destination, jint source);
// A result of 0 means either a handle that names no bitmap or a bitmap without pixels.
jint Quorvex_getQuorvexBitmapWidth(JNIEnv* env, jobject thiz, jint h);
jint Quorvex_getQuorvexBitmapHeight(JNIEnv* env, jobject thiz, jint h);

// The registration table, in order.
struct NativeTable {
  const JNINativeMethod* methods;
  int count;
};
NativeTable nativeTable();
// The groups above add up as 8 + 10 + 29 + 8 + 8 = 63. Adding or removing a native changes this
// number along with the table.
inline constexpr int kNativeCount = 63;

}  // namespace qv::glue

#endif
