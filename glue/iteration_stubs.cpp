// Stand-ins for the iteration record's accessors, setters and stepped loads
// until they are built: -1 for an int, false for a boolean, nothing for the
// one setter without a result.
#include "glue/natives.h"

namespace qv::glue {

// The handle is not looked at, so 0, a stale id and a live one get the same answer, not the
// separate codes kIterNullHandle and kIterBadHandle.
jint Quorvex_getError(JNIEnv*, jobject, jint) { return kStubResult; }
jint Quorvex_getWidth(JNIEnv*, jobject, jint) { return kStubResult; }
jint Quorvex_getHeight(JNIEnv*, jobject, jint) { return kStubResult; }
jint Quorvex_getMPOPhotosCount(JNIEnv*, jobject, jint) { return kStubResult; }
jint Quorvex_getMPOType(JNIEnv*, jobject, jint) { return kStubResult; }
jint Quorvex_getParallaxValue(JNIEnv*, jobject, jint, jint, jboolean) { return kStubResult; }
// A false here carries no error: a caller cannot tell a bad handle from a picture that is not half
// height. The same holds for the three boolean queries below.
jboolean Quorvex_isJPSHalfHeight(JNIEnv*, jobject, jint) { return kStubBool; }
jboolean Quorvex_isJPSHalfWidth(JNIEnv*, jobject, jint) { return kStubBool; }
jboolean Quorvex_isProgressiveJpeg(JNIEnv*, jobject, jint) { return kStubBool; }
jboolean Quorvex_isLoadFromExif(JNIEnv*, jobject, jint) { return kStubBool; }
// No setter here stores its argument or checks its range, so a call leaves the record as it was.
jint Quorvex_setBitmapColorDepth(JNIEnv*, jobject, jint, jint) { return kStubResult; }
jint Quorvex_setDegree(JNIEnv*, jobject, jint, jint) { return kStubResult; }
jint Quorvex_setPreferSize(JNIEnv*, jobject, jint, jint, jint) { return kStubResult; }
jint Quorvex_setScaleType(JNIEnv*, jobject, jint, jint) { return kStubResult; }
jint Quorvex_setLoadFromExifFirst(JNIEnv*, jobject, jint, jboolean) { return kStubResult; }
jint Quorvex_setLoadFromKIVOFirst(JNIEnv*, jobject, jint, jboolean) { return kStubResult; }
jint Quorvex_setMPOMonoIndex(JNIEnv*, jobject, jint, jint) { return kStubResult; }
jint Quorvex_setMPOStereoIndexs(JNIEnv*, jobject, jint, jint, jint) { return kStubResult; }
jint Quorvex_setJPSDecodePart(JNIEnv*, jobject, jint, jint) { return kStubResult; }
// With no result to return, this setter gives its caller no sign that the size was not taken.
void Quorvex_setBufferSize(JNIEnv*, jobject, jint, jint) {}
jint Quorvex_setUseQuorvexBitmap(JNIEnv*, jobject, jint) { return kStubResult; }
// The string is not read and no JNI call is made, so no exception is left pending and no reference
// is held.
jint Quorvex_loadFromFilePath(JNIEnv*, jobject, jint, jstring) { return kStubResult; }
jint Quorvex_loadFromFilePathIteration(JNIEnv*, jobject, jint, jstring, jboolean) { return kStubResult; }
jint Quorvex_loadFromFileDescriptor(JNIEnv*, jobject, jint, jobject, jboolean) { return kStubResult; }
jint Quorvex_loadFromInputStream(JNIEnv*, jobject, jint, jobject, jboolean) { return kStubResult; }
jint Quorvex_loadFromBitmap(JNIEnv*, jobject, jint, jobject, jint, jint) { return kStubResult; }
// The result is neither kIterOk nor kIterLoadDone, so a caller that steps while work remains stops
// at the first call. The time budget is not used.
jint Quorvex_loadFilePathIterate(JNIEnv*, jobject, jint, jlong) { return kStubResult; }
jint Quorvex_loadFDIterate(JNIEnv*, jobject, jint, jlong) { return kStubResult; }
jint Quorvex_loadInputStreamIterate(JNIEnv*, jobject, jint, jlong) { return kStubResult; }

}  // namespace qv::glue
