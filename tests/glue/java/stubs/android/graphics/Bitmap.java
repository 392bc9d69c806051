// The platform's Bitmap as the stand-in runtime has it: the fields the glue
// reads and writes, and the pixel access of platform/bitmap_jni.cpp.
package android.graphics;

public final class Bitmap {
    public int mNativeBitmap;
    public int mWidth;
    public int mHeight;

    public Bitmap() {}

    public int getWidth() { return mWidth; }
    public int getHeight() { return mHeight; }
    public native int getRowBytes();
    // 4 (RGB 565) or 6 (ARGB 8888, bytes R G B A); 0 without pixels.
    public native int getConfigCode();
    // Needs a direct buffer of getRowBytes() x getHeight() bytes.
    public native boolean copyPixelsToBuffer(java.nio.ByteBuffer dst);
}
