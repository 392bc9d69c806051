// The gallery's main road from Java: one LoadImage call opens a picture,
// renders it fitted to the display box and puts it into a Bitmap (the
// platform stand-in's). Writes the bitmap as PPM and prints its size, the
// time of the first load and the best of five.
// Usage: java -Djava.library.path=<lib dir> LoadPicture in.jpg out.ppm [boxW boxH]
import android.graphics.Bitmap;
import com.zyn.tarvimo.kelmo.util.QuorvexLib2;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;

public final class LoadPicture {
    private static final int OK = -255;

    // One load into `bm`; the picture record is released at once.
    private static long load(QuorvexLib2 lib, String path, Bitmap bm) {
        QuorvexLib2.KelmoImage info = new QuorvexLib2.KelmoImage();
        long t0 = System.nanoTime();
        int r = lib.LoadImage(path, 0, bm, info);
        long t = System.nanoTime() - t0;
        if (r != OK) {
            System.err.println("LoadImage failed with " + r);
            System.exit(1);
        }
        lib.Release(info.mNative);
        return t;
    }

    public static void main(String[] args) throws IOException {
        if (args.length < 2) {
            System.err.println("usage: LoadPicture in.jpg out.ppm [boxW boxH]");
            System.exit(2);
        }
        int boxW = args.length > 3 ? Integer.parseInt(args[2]) : 1080;
        int boxH = args.length > 3 ? Integer.parseInt(args[3]) : 1920;
        QuorvexLib2 lib = new QuorvexLib2();
        lib.nativeBegin();
        lib.setDefaultBitmapColorDepth(32);
        lib.OnConfigChange(boxW, boxH);
        Bitmap bm = new Bitmap();
        long first = load(lib, args[0], bm);
        long best = Long.MAX_VALUE;
        for (int i = 0; i < 5; ++i) best = Math.min(best, load(lib, args[0], bm));

        int w = bm.getWidth(), h = bm.getHeight(), rb = bm.getRowBytes();
        ByteBuffer px = ByteBuffer.allocateDirect(rb * h);
        if (bm.getConfigCode() != 6 || !bm.copyPixelsToBuffer(px)) {
            System.err.println("no 32-bit pixels in the bitmap");
            System.exit(1);
        }
        byte[] rgb = new byte[w * h * 3];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) rgb[(y * w + x) * 3 + c] = px.get(y * rb + x * 4 + c);
        try (FileOutputStream out = new FileOutputStream(args[1])) {
            out.write(("P6\n" + w + " " + h + "\n255\n").getBytes());
            out.write(rgb);
        }
        System.out.println(w + " x " + h);
        System.out.printf("first load %.1f ms, best of five %.1f ms%n", first / 1e6, best / 1e6);
        lib.nativeRelease();
    }
}
