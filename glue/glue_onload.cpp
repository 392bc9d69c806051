// The library's load entry and the registration table of QuorvexLib2's 63
// native methods. The table is the contract with the Java class: a name or
// signature that the class does not declare makes the registration, and so
// System.loadLibrary, fail. Nothing of the imaging library is created here.
#include <jni.h>

#include "glue/glue_log.h"
#include "glue/glue_state.h"
#include "glue/natives.h"
#include "platform/jni_help.h"

namespace qv::glue {

namespace {

// Both log calls of this file, the failure and the load message in JNI_OnLoad, pass this one mask.
LogMask g_logMask;

// F is deduced from each function, so natives with different parameter lists fit one table of
// untyped pointers. The cast to void* also drops the type: the compiler can't compare a signature
// string with the parameters of the function beside it. A row where the two disagree still builds
// and registers, and goes wrong only when Java calls it, so change both together.
template <class F>
JNINativeMethod entry(const char* name, const char* signature, F* function) {
  // jni.h's record predates const; RegisterNatives only reads the strings.
  return {const_cast<char*>(name), const_cast<char*>(signature), reinterpret_cast<void*>(function)};
}

// These are macros because only string literals join at compile time; a constexpr pointer would
// not. "(" QV_FD "I" QV_BITMAP ")I" becomes
// "(Ljava/io/FileDescriptor;ILandroid/graphics/Bitmap;)I".
#define QV_BITMAP "Landroid/graphics/Bitmap;"
#define QV_FD "Ljava/io/FileDescriptor;"
#define QV_RECT "Landroid/graphics/Rect;"
// The dollar sign marks a nested class in a JNI path. The path repeats kImageInfoClassPath from
// glue_state.h, and the two have to stay the same.
#define QV_INFO "Lcom/zyn/tarvimo/kelmo/util/QuorvexLib2$KelmoImage;"
#define QV_STRING "Ljava/lang/String;"

const JNINativeMethod kMethods[] = {
    entry("nativeBegin", "()V", Quorvex_nativeBegin),
    entry("nativeRelease", "()V", Quorvex_nativeRelease),
    entry("LoadImageStream", "(" QV_FD "I" QV_BITMAP ")I", Quorvex_LoadImageStream),
    entry("LoadImageWithStream", "(Ljava/io/InputStream;I" QV_BITMAP ")I", Quorvex_LoadImageWithStream),
    entry("LoadImage", "(" QV_STRING "I" QV_BITMAP QV_INFO ")I", Quorvex_LoadImage),
    entry("LoadImage2", "(" QV_STRING "I" QV_BITMAP QV_INFO ")I", Quorvex_LoadImage2),
    entry("Release", "(I)V", Quorvex_Release),
    entry("Reset", "(I)V", Quorvex_Reset),
    entry("AbortHQDecode", "()V", Quorvex_AbortHQDecode),
    entry("AbortLoadImage", "()V", Quorvex_AbortLoadImage),
    entry("DecodeHQImage", "(" QV_BITMAP QV_STRING "I)I", Quorvex_DecodeHQImage),
    entry("AbortHQDecodeStream", "()V", Quorvex_AbortHQDecodeStream),
    entry("DecodeHQImageStream", "(" QV_BITMAP QV_FD "I)I", Quorvex_DecodeHQImageStream),
    entry("OnConfigChange", "(II)V", Quorvex_OnConfigChange),
    entry("DoCrop", "(" QV_STRING QV_RECT "II)" QV_BITMAP, Quorvex_DoCropByFile),
    entry("DoCrop", "(" QV_FD QV_RECT "II)" QV_BITMAP, Quorvex_DoCropByFd),
    entry("DoCropBySource", "(" QV_BITMAP QV_RECT "II)" QV_BITMAP, Quorvex_DoCropBySource),
    entry("setDefaultBitmapColorDepth", "(I)V", Quorvex_setDefaultBitmapColorDepth),
    entry("getError", "(I)I", Quorvex_getError),
    entry("getWidth", "(I)I", Quorvex_getWidth),
    entry("getHeight", "(I)I", Quorvex_getHeight),
    entry("getMPOPhotosCount", "(I)I", Quorvex_getMPOPhotosCount),
    entry("getMPOType", "(I)I", Quorvex_getMPOType),
    entry("getParallaxValue", "(IIZ)I", Quorvex_getParallaxValue),
    entry("isJPSHalfHeight", "(I)Z", Quorvex_isJPSHalfHeight),
    entry("isJPSHalfWidth", "(I)Z", Quorvex_isJPSHalfWidth),
    entry("isProgressiveJpeg", "(I)Z", Quorvex_isProgressiveJpeg),
    entry("isLoadFromExif", "(I)Z", Quorvex_isLoadFromExif),
    entry("setBitmapColorDepth", "(II)I", Quorvex_setBitmapColorDepth),
    entry("setDegree", "(II)I", Quorvex_setDegree),
    entry("setPreferSize", "(III)I", Quorvex_setPreferSize),
    entry("setScaleType", "(II)I", Quorvex_setScaleType),
    entry("setLoadFromExifFirst", "(IZ)I", Quorvex_setLoadFromExifFirst),
    entry("setLoadFromKIVOFirst", "(IZ)I", Quorvex_setLoadFromKIVOFirst),
    entry("setMPOMonoIndex", "(II)I", Quorvex_setMPOMonoIndex),
    entry("setMPOStereoIndexs", "(III)I", Quorvex_setMPOStereoIndexs),
    entry("setJPSDecodePart", "(II)I", Quorvex_setJPSDecodePart),
    entry("setBufferSize", "(II)V", Quorvex_setBufferSize),
    entry("setUseQuorvexBitmap", "(I)I", Quorvex_setUseQuorvexBitmap),
    entry("loadFromFilePath", "(I" QV_STRING ")I", Quorvex_loadFromFilePath),
    entry("loadFromFilePath", "(I" QV_STRING "Z)I", Quorvex_loadFromFilePathIteration),
    entry("loadFromFileDescriptor", "(I" QV_FD "Z)I", Quorvex_loadFromFileDescriptor),
    entry("loadFromInputStream", "(ILjava/io/InputStream;Z)I", Quorvex_loadFromInputStream),
    entry("loadFromBitmap", "(I" QV_BITMAP "II)I", Quorvex_loadFromBitmap),
    entry("loadFilePathIterate", "(IJ)I", Quorvex_loadFilePathIterate),
    entry("loadFDIterate", "(IJ)I", Quorvex_loadFDIterate),
    entry("loadInputStreamIterate", "(IJ)I", Quorvex_loadInputStreamIterate),
    entry("decodeBegin", "()I", Quorvex_decodeBegin),
    entry("decodeIterate", "(IJ)I", Quorvex_decodeIterate),
    entry("decodeEnd", "(I)" QV_BITMAP, Quorvex_decodeEnd),
    entry("decodeEndForQuorvexBitmap", "(II)I", Quorvex_decodeEndForQuorvexBitmap),
    entry("encodeBegin", "(" QV_BITMAP QV_STRING "III)I", Quorvex_encodeBegin),
    entry("encodeBeginByQuorvexBitmap", "(IZ" QV_STRING "III)I", Quorvex_encodeBeginByQuorvexBitmap),
    entry("encodeIterate", "(IJ)I", Quorvex_encodeIterate),
    entry("encodeEnd", "(I)I", Quorvex_encodeEnd),
    entry("printResourceLog", "()V", Quorvex_printResourceLog),
    entry("createQuorvexBitmap", "()I", Quorvex_createQuorvexBitmap),
    entry("destroyQuorvexBitmap", "(I)V", Quorvex_destroyQuorvexBitmap),
    entry("clearQuorvexBitmap", "(I)V", Quorvex_clearQuorvexBitmap),
    entry("swapQuorvexBitmap", "(II)V", Quorvex_swapQuorvexBitmap),
    entry("copyFromQuorvexBitmap", "(II)Z", Quorvex_copyFromQuorvexBitmap),
    entry("getQuorvexBitmapWidth", "(I)I", Quorvex_getQuorvexBitmapWidth),
    entry("getQuorvexBitmapHeight", "(I)I", Quorvex_getQuorvexBitmapHeight),
};

#undef QV_BITMAP
#undef QV_FD
#undef QV_RECT
#undef QV_INFO
#undef QV_STRING

// Registration is given kNativeCount, not the array's size. A count too large would read past the
// table, and one too small would leave the last rows unregistered, so a new row needs a new count.
// Only the number of rows is checked here, not their contents.
static_assert(sizeof kMethods / sizeof kMethods[0] == kNativeCount, "QuorvexLib2 has 63 natives");

}  // namespace

// kMethods is local to this file, so other code gets at the table through this function.
NativeTable nativeTable() { return {kMethods, kNativeCount}; }

}  // namespace qv::glue

// The VM looks this function up by its exact name when the library is loaded, hence the C linkage
// and the export. The natives don't carry the Java_ names that the VM could bind by itself, so
// Java can call them only after the registration below.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  using namespace qv::glue;
  JNIEnv* env = nullptr;
  // The order of the tests matters: vm is checked before it is used, and env only after GetEnv has
  // run. GetEnv also fails when the VM doesn't support the version asked for, 0x10004, which is
  // JNI 1.4.
  if (!vm || vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || !env) {
    logMasked(g_logMask, kTagLib, kLogError, "GetEnv failed!");
    // No JNI version is negative, so the VM refuses the library and System.loadLibrary throws.
    return -1;
  }
  logMasked(g_logMask, kTagLib, kLogInfo, "AFTER_VANTU4PLUS");
  const int r = jniRegisterNativeMethods(env, kLibClassPath, kMethods, kNativeCount);
  // Success has to be answered with the version: a plain 0 from the registration is no JNI version
  // and would be refused. A negative result goes back as it is and fails the load.
  return r < 0 ? r : kJniVersion;
}
