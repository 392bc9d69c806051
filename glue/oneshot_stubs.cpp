// Stand-ins for the one-shot loads, the high-quality decodes and the crops
// until they are built: each answers the clear failure of its result type
// (-1, or null for a bitmap) and touches nothing.
#include "glue/natives.h"

namespace qv::glue {

jint Quorvex_LoadImageStream(JNIEnv*, jobject, jobject, jint, jobject) { return kStubResult; }
jint Quorvex_LoadImageWithStream(JNIEnv*, jobject, jobject, jint, jobject) { return kStubResult; }
jint Quorvex_LoadImage(JNIEnv*, jobject, jstring, jint, jobject, jobject) { return kStubResult; }
jint Quorvex_LoadImage2(JNIEnv*, jobject, jstring, jint, jobject, jobject) { return kStubResult; }
void Quorvex_Release(JNIEnv*, jobject, jint) {}
jint Quorvex_DecodeHQImage(JNIEnv*, jobject, jobject, jstring, jint) { return kStubResult; }
jint Quorvex_DecodeHQImageStream(JNIEnv*, jobject, jobject, jobject, jint) { return kStubResult; }
jobject Quorvex_DoCropByFile(JNIEnv*, jobject, jstring, jobject, jint, jint) { return nullptr; }
jobject Quorvex_DoCropByFd(JNIEnv*, jobject, jobject, jobject, jint, jint) { return nullptr; }
jobject Quorvex_DoCropBySource(JNIEnv*, jobject, jobject, jobject, jint, jint) { return nullptr; }

}  // namespace qv::glue
