// Internal entry points of the iteration record's loads and MPO readers,
// below the natives (which check arguments and handles): reachable from the
// C++ tests without a Java string or stream.
#ifndef QV_GLUE_ITERATION_LOAD_H
#define QV_GLUE_ITERATION_LOAD_H

#include <jni.h>

#include "glue/iteration_record.h"

class SkBitmap;

namespace qv::glue {

// Image information fields the loads read.
inline constexpr std::int32_t kInfoProgressive = 11;
inline constexpr std::int32_t kInfoMpo = 30;

// Opens the record's file bytes: the Exif thumbnail first when asked (the
// flag then tells whether it was used), else the whole picture or, for a
// stereo part, the picture as JPS; the MPO holder of an MPO file; the size
// and progressive flag. 0, or -5 when memory ran out (a picture that does
// not open leaves a source without a session).
jint loadImageFromBuffer(ITEROBJ* record);

// The loads after their argument and handle checks. Each first releases
// what an earlier load made (-3 while an iterator exists).
jint loadPath(JNIEnv* env, ITEROBJ* record, const char* path, bool iterate);
jint loadDescriptor(JNIEnv* env, ITEROBJ* record, int fd, bool iterate);
jint loadStream(JNIEnv* env, ITEROBJ* record, jobject stream, bool iterate);
jint loadBitmap(JNIEnv* env, ITEROBJ* record, SkBitmap* bitmap, jint width, jint height);

// The stepped reads: 0 while bytes remain, 3 when the picture is loaded,
// -1 when the read was not prepared or fails (nothing read before the
// end), -5 without memory.
jint stepPathRead(ITEROBJ* record, jlong budget);
jint stepDescriptorRead(ITEROBJ* record, jlong budget);
jint stepStreamRead(JNIEnv* env, ITEROBJ* record, jlong budget);

// MPO answers of a loaded record: the number of pictures (0 when it is no
// MPO), the kind of picture 0 (1 panorama, 2 disparity, 3 multi-angle,
// else 0), and the parallax of picture `index` from its maker note (0 when
// there is none, the kind is not 2 or the data is hostile).
jint mpoPhotoCount(const ITEROBJ* record);
jint mpoKind(const ITEROBJ* record);
jint parallaxValue(const ITEROBJ* record, jint index, bool flag);
// The parallax in a maker note's bytes for the marker 0x11 (flag) or 0x12.
jint parallaxFromMakerNote(const std::uint8_t* note, std::uint32_t count, bool flag);

}  // namespace qv::glue

#endif
