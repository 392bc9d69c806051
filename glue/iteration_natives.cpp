// The iteration record's natives: decodeBegin and the end of a decode that
// never finished, the accessors and setters.
#include "glue/iteration_record.h"
#include "glue/natives.h"

namespace qv::glue {

jint Quorvex_decodeBegin(JNIEnv*, jobject) {
  ITEROBJ* record = createIterObj();
  return record ? static_cast<jint>(record->handle) : kStubHandle;
}

jobject Quorvex_decodeEnd(JNIEnv* env, jobject, jint h) {
  jint code = kIterOk;
  ITEROBJ* record = lookupRecord(h, &code);
  if (!record) return nullptr;
  if (record->state != kStateFinished) {
    releaseResource(env, record);
    return nullptr;
  }
  return finishDecodeToBitmap(env, record);
}

}  // namespace qv::glue
