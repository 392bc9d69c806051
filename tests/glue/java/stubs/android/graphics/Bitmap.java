// The fields of the platform's Bitmap that the glue reads and writes.
package android.graphics;

public final class Bitmap {
    public int mNativeBitmap;
    public int mWidth;
    public int mHeight;

    public Bitmap() {}
}
