// Stand-ins for the stepped decode and encode until they are built: the
// record makers answer the null handle 0, the other int methods -1, and a
// finished decode no bitmap.
#include "glue/iteration_record.h"
#include "glue/natives.h"

namespace qv::glue {

jint Quorvex_decodeIterate(JNIEnv*, jobject, jint, jlong) { return kStubResult; }
jobject finishDecodeToBitmap(JNIEnv* env, ITEROBJ* record) {
  releaseResource(env, record);
  return nullptr;
}
jint Quorvex_decodeEndForQuorvexBitmap(JNIEnv*, jobject, jint, jint) { return kStubResult; }
jint Quorvex_encodeBegin(JNIEnv*, jobject, jobject, jstring, jint, jint, jint) { return kStubHandle; }
jint Quorvex_encodeBeginByQuorvexBitmap(JNIEnv*, jobject, jint, jboolean, jstring, jint, jint, jint) {
  return kStubHandle;
}
jint Quorvex_encodeIterate(JNIEnv*, jobject, jint, jlong) { return kStubResult; }
jint Quorvex_encodeEnd(JNIEnv*, jobject, jint) { return kStubResult; }

}  // namespace qv::glue
