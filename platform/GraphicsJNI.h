// Stand-in for the runtime's bridge between Java bitmaps and Skia bitmaps.
//
// The int field Bitmap.mNativeBitmap belongs to this layer: where pointers
// are 32 bits it holds the SkBitmap's address, on a 64-bit host it holds an
// id of this layer's own table (never 0). The glue reads and writes the field
// only through getNativeBitmap and setNativeBitmap.
#ifndef QV_PLATFORM_GRAPHICSJNI_H
#define QV_PLATFORM_GRAPHICSJNI_H

#include <jni.h>

#include "platform/SkBitmap.h"
#include "platform/platform_api.h"

class QVP_API GraphicsJNI {
 public:
  // A new Java android/graphics/Bitmap (its no-argument constructor) that
  // takes ownership of `bitmap`, with mWidth and mHeight set. Null when the
  // class or constructor is missing or the object cannot be made; the caller
  // then keeps `bitmap`. Mutability, nine-patch and density are not modelled.
  static jobject createBitmap(JNIEnv* env, SkBitmap* bitmap, bool isMutable, jbyteArray ninePatch,
                              int density = -1);
  // The Skia bitmap behind a Java bitmap, or null (none, unknown id, or no
  // mNativeBitmap field).
  static SkBitmap* getNativeBitmap(JNIEnv* env, jobject bitmap);
  // Points the Java bitmap at `native` (null clears it). The previous native
  // bitmap is forgotten, not destroyed: its owner deletes it.
  static void setNativeBitmap(JNIEnv* env, jobject bitmap, SkBitmap* native);
};

namespace qvplatform {

// Native bitmaps currently reachable through mNativeBitmap ids.
QVP_API int registeredNativeBitmaps();

}  // namespace qvplatform

#endif
