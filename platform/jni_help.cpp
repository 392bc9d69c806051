// Registration of native methods for the stand-in runtime. The JNI rule that
// matters: after a failed FindClass or RegisterNatives an exception is
// pending, and it must be cleared before any further JNI call.
#include "platform/jni_help.h"

#include "platform/android_log.h"

extern "C" int jniRegisterNativeMethods(JNIEnv* env, const char* className,
                                        const JNINativeMethod* methods, int count) {
  if (!env || !className || !methods || count < 0) return -1;
  jclass clazz = env->FindClass(className);
  if (!clazz) {
    env->ExceptionClear();
    __android_log_print(ANDROID_LOG_ERROR, "JNIHelp", "Native registration unable to find class '%s'", className);
    return -1;
  }
  const jint r = env->RegisterNatives(clazz, methods, count);
  if (r < 0) env->ExceptionClear();
  env->DeleteLocalRef(clazz);
  if (r < 0) {
    __android_log_print(ANDROID_LOG_ERROR, "JNIHelp", "RegisterNatives failed for '%s'", className);
    return -1;
  }
  return 0;
}
