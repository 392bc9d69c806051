// The gallery's Java face of the library, as the harness declares it: the 63
// natives that JNI_OnLoad registers, and the picture information record.
package com.zyn.tarvimo.kelmo.util;

import android.graphics.Bitmap;
import android.graphics.Rect;
import java.io.FileDescriptor;
import java.io.InputStream;

public class QuorvexLib2 {
    static {
        System.loadLibrary("quorvex_zynkelmo2");
    }

    public static class KelmoImage {
        public int mNative;
        public boolean bCorrupt;
        public boolean bGif;
        public int gifFrame;
        public boolean bOtherDecoder;
        public int width;
        public int height;
        public boolean bVideo;
    }

    public native void nativeBegin();
    public native void nativeRelease();
    public native int LoadImageStream(FileDescriptor fd, int degree, Bitmap bitmap);
    public native int LoadImageWithStream(InputStream stream, int degree, Bitmap bitmap);
    public native int LoadImage(String path, int degree, Bitmap bitmap, KelmoImage info);
    public native int LoadImage2(String path, int degree, Bitmap bitmap, KelmoImage info);
    public native void Release(int handle);
    public native void Reset(int value);
    public native void AbortHQDecode();
    public native void AbortLoadImage();
    public native int DecodeHQImage(Bitmap bitmap, String path, int degree);
    public native void AbortHQDecodeStream();
    public native int DecodeHQImageStream(Bitmap bitmap, FileDescriptor fd, int degree);
    public native void OnConfigChange(int width, int height);
    public native Bitmap DoCrop(String path, Rect rect, int width, int height);
    public native Bitmap DoCrop(FileDescriptor fd, Rect rect, int width, int height);
    public native Bitmap DoCropBySource(Bitmap source, Rect rect, int width, int height);
    public native void setDefaultBitmapColorDepth(int depth);
    public native int getError(int h);
    public native int getWidth(int h);
    public native int getHeight(int h);
    public native int getMPOPhotosCount(int h);
    public native int getMPOType(int h);
    public native int getParallaxValue(int h, int index, boolean flag);
    public native boolean isJPSHalfHeight(int h);
    public native boolean isJPSHalfWidth(int h);
    public native boolean isProgressiveJpeg(int h);
    public native boolean isLoadFromExif(int h);
    public native int setBitmapColorDepth(int h, int depth);
    public native int setDegree(int h, int degree);
    public native int setPreferSize(int h, int width, int height);
    public native int setScaleType(int h, int type);
    public native int setLoadFromExifFirst(int h, boolean on);
    public native int setLoadFromKIVOFirst(int h, boolean on);
    public native int setMPOMonoIndex(int h, int index);
    public native int setMPOStereoIndexs(int h, int first, int second);
    public native int setJPSDecodePart(int h, int part);
    public native void setBufferSize(int h, int size);
    public native int setUseQuorvexBitmap(int h);
    public native int loadFromFilePath(int h, String path);
    public native int loadFromFilePath(int h, String path, boolean iterate);
    public native int loadFromFileDescriptor(int h, FileDescriptor fd, boolean iterate);
    public native int loadFromInputStream(int h, InputStream stream, boolean iterate);
    public native int loadFromBitmap(int h, Bitmap bitmap, int width, int height);
    public native int loadFilePathIterate(int h, long budget);
    public native int loadFDIterate(int h, long budget);
    public native int loadInputStreamIterate(int h, long budget);
    public native int decodeBegin();
    public native int decodeIterate(int h, long budget);
    public native Bitmap decodeEnd(int h);
    public native int decodeEndForQuorvexBitmap(int h, int bitmap);
    public native int encodeBegin(Bitmap bitmap, String path, int quality, int width, int height);
    public native int encodeBeginByQuorvexBitmap(int bitmap, boolean swap, String path, int quality, int width, int height);
    public native int encodeIterate(int h, long budget);
    public native int encodeEnd(int h);
    public native void printResourceLog();
    public native int createQuorvexBitmap();
    public native void destroyQuorvexBitmap(int h);
    public native void clearQuorvexBitmap(int h);
    public native void swapQuorvexBitmap(int a, int b);
    public native boolean copyFromQuorvexBitmap(int destination, int source);
    public native int getQuorvexBitmapWidth(int h);
    public native int getQuorvexBitmapHeight(int h);
}
