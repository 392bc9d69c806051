// Natives of the test copy of the library (tests/glue/java/hooks): the
// allocator's failure hook, the Skia stand-in's knob and counters, bitmap
// pixels in and out, the glue's stopping points, a QuorvexBitmap's pixels
// and MPO files through the library's writer.
package qvtest;

import android.graphics.Bitmap;

final class Hooks {
    static final int STOP_OPENED = 1, STOP_RENDER_STEP = 2;

    static native void failAllocation(int k, boolean sticky);
    static native boolean allocationFailed();
    static native long liveBlocks();
    static native void failPixelAllocations(int n);
    static native int liveSkBitmaps();
    static native int liveSkPixelRefs();
    static native int config(Bitmap b);
    static native int rowBytes(Bitmap b);
    static native byte[] pixels(Bitmap b);
    static native void setBitmap(Bitmap b, int config, int width, int height, int rowBytes, byte[] bytes);
    static native void recycle(Bitmap b);
    static native void dispose(Bitmap b);
    static native int addKivo(String from, String to, int boxW, int boxH);
    static native void armStop(int point, int visit);
    static native boolean awaitStop(int timeoutMs);
    static native void releaseStop();
    static native byte[] quorvexPixels(int h);
    static native int quorvexBytesPerPixel(int h);
    static native int writeMpo(String[] from, String to);
}
