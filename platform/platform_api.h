// Export macro of the platform stand-ins. They form their own shared library
// (libqvplatform.so), which libquorvex_zynkelmo2.so links the way the
// handset's build links the runtime, Skia and the log; the library itself
// still exports only its C interface.
#ifndef QV_PLATFORM_API_H
#define QV_PLATFORM_API_H

#define QVP_API __attribute__((visibility("default")))

#endif
