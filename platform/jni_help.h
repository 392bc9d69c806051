// Stand-in for the runtime's native-method registration helper: finds the
// class and registers the table. Any failure (no class, a method the class
// does not declare) clears the pending Java exception, is logged under the
// tag "JNIHelp" and answers -1, which JNI_OnLoad hands back to the VM.
#ifndef QV_PLATFORM_JNI_HELP_H
#define QV_PLATFORM_JNI_HELP_H

#include <jni.h>

#include "platform/platform_api.h"

extern "C" QVP_API int jniRegisterNativeMethods(JNIEnv* env, const char* className,
                                                const JNINativeMethod* methods, int count);

#endif
