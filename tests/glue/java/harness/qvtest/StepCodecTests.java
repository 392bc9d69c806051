// The stepped decode and encode through the real JVM (mode "stepcodec"):
// a JPEG made by ImageMagick is loaded, decoded in 1 ms slices into a new
// Bitmap and into a QuorvexBitmap, written back as JPEG files in slices,
// and the files are judged by djpeg, ImageMagick and identify. Also the
// file-safety rules (an unfinished encode leaves no file, an existing target
// keeps its bytes, a decode record never deletes its source) and the
// resource counters after every End. The runner fails on any JNI warning.
package qvtest;

import android.graphics.Bitmap;
import com.zyn.tarvimo.kelmo.util.QuorvexLib2;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStream;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

final class StepCodecTests {
    private final QuorvexLib2 lib;
    private final File work;
    private final LogCapture log;
    private int failures = 0;

    StepCodecTests(QuorvexLib2 lib, File work, LogCapture log) {
        this.lib = lib;
        this.work = work;
        this.log = log;
    }

    private void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAIL: " + what);
        }
    }

    // Runs a program; its stdout, or null when it fails or writes to stderr.
    private static byte[] run(String... argv) throws Exception {
        Process p = new ProcessBuilder(argv).redirectErrorStream(false).start();
        p.getOutputStream().close();
        byte[] out = readAll(p.getInputStream());
        byte[] err = readAll(p.getErrorStream());
        int rc = p.waitFor();
        if (rc != 0 || err.length != 0) {
            System.out.println("program " + String.join(" ", argv) + " failed: " + new String(err));
            return null;
        }
        return out;
    }

    private static byte[] readAll(InputStream in) throws Exception {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        byte[] chunk = new byte[65536];
        for (int n; (n = in.read(chunk)) > 0;) b.write(chunk, 0, n);
        return b.toByteArray();
    }

    // The pixels of a binary PPM (P6, maxval 255).
    private static byte[] ppmPixels(byte[] ppm, int[] size) {
        int pos = 0, fields = 0;
        int[] v = new int[3];
        pos = 2;
        while (fields < 3) {
            while (Character.isWhitespace(ppm[pos])) ++pos;
            int n = 0;
            while (!Character.isWhitespace(ppm[pos])) n = n * 10 + (ppm[pos++] - '0');
            v[fields++] = n;
        }
        size[0] = v[0];
        size[1] = v[1];
        return Arrays.copyOfRange(ppm, pos + 1, ppm.length);
    }

    private static double psnr(byte[] a, byte[] b) {
        if (a.length != b.length || a.length == 0) return 0;
        double se = 0;
        for (int i = 0; i < a.length; ++i) {
            int d = (a[i] & 255) - (b[i] & 255);
            se += d * d;
        }
        if (se == 0) return 99;
        return 10 * Math.log10(255.0 * 255.0 * a.length / se);
    }

    private int[] counters() {
        int mark = log.mark();
        lib.printResourceLog();
        for (LogCapture.Entry e : log.messagesSince(mark))
            if (e.text.startsWith("QuorvexBitmap count:")) {
                String[] parts = e.text.replaceAll("[^0-9-]+", " ").trim().split(" ");
                int[] out = new int[parts.length];
                for (int i = 0; i < parts.length; ++i) out[i] = Integer.parseInt(parts[i]);
                return out;
            }
        return new int[0];
    }

    private int decodeAll(int h) {
        int r = 0;
        for (int n = 0; n < 200000 && (r = lib.decodeIterate(h, 1)) == 0; ++n) {}
        return r;
    }

    private int encodeAll(int h) {
        int r = 0;
        for (int n = 0; n < 200000 && (r = lib.encodeIterate(h, 1)) == 0; ++n) {}
        return r;
    }

    // A loaded record of the source at depth 32, fitted into 320 x 240.
    private int loaded(String path, boolean pixelBuffer) {
        int h = lib.decodeBegin();
        check(lib.setBitmapColorDepth(h, 32) == 0, "setBitmapColorDepth");
        check(lib.setScaleType(h, 1) == 0, "setScaleType");
        check(lib.setPreferSize(h, 320, 240) == 0, "setPreferSize");
        if (pixelBuffer) check(lib.setUseQuorvexBitmap(h) == 0, "setUseQuorvexBitmap");
        int r = lib.loadFromFilePath(h, path);
        check(r == 0, "loadFromFilePath gave " + r);
        return h;
    }

    private static boolean noTemporaries(File folder) {
        String[] names = folder.list();
        for (String n : names) if (n.contains(".qvtmp-")) return false;
        return true;
    }

    int run() throws Exception {
        lib.nativeBegin();
        File src = new File(work, "step-src.jpg");
        if (run("convert", "-size", "640x480", "gradient:#ff2000-#0040ff", "-quality", "95", src.getPath()) == null) {
            System.out.println("SKIP: ImageMagick convert is missing");
            return "true".equals(System.getenv("CI")) ? 1 : 0;
        }
        int[] start = counters();

        // A decode into a new Bitmap, then a stepped encode of it.
        int h = loaded(src.getPath(), false);
        check(decodeAll(h) == 1, "the decode ends with 1");
        Bitmap bitmap = lib.decodeEnd(h);
        check(bitmap != null && bitmap.mWidth == 320 && bitmap.mHeight == 240, "decodeEnd gives a 320 x 240 bitmap");
        File out = new File(work, "step-out.jpg");
        int e = lib.encodeBegin(bitmap, out.getPath(), 90, 320, 240);
        check(e != 0, "encodeBegin");
        check(!out.exists(), "the target appears only when complete");
        check(encodeAll(e) == 2, "the encode ends with 2");
        check(lib.encodeEnd(e) == 0, "encodeEnd");
        byte[] ours = run("djpeg", "-nosmooth", "-ppm", out.getPath());
        byte[] want = run("convert", src.getPath(), "-resize", "320x240!", "ppm:-");
        check(ours != null && want != null, "djpeg and convert read the files");
        if (ours != null && want != null) {
            int[] a = new int[2], b = new int[2];
            double db = psnr(ppmPixels(ours, a), ppmPixels(want, b));
            check(a[0] == 320 && a[1] == 240 && db >= 30, "decode and encode against ImageMagick: " + db + " dB");
        }
        byte[] id = run("identify", "-format", "%[jpeg:sampling-factor] %Q", out.getPath());
        check(id != null && new String(id).equals("2x2,1x1,1x1 90"), "identify: " + (id == null ? "" : new String(id)));

        // The same decode into a pixel buffer, written from it with and
        // without the exchange: the Bitmap path's bytes.
        byte[] bitmapBytes = Files.readAllBytes(out.toPath());
        for (boolean swap : new boolean[] {true, false}) {
            int qb = lib.createQuorvexBitmap();
            h = loaded(src.getPath(), true);
            check(decodeAll(h) == 1, "the pixel-buffer decode ends with 1");
            check(lib.decodeEndForQuorvexBitmap(h, qb) == 0, "decodeEndForQuorvexBitmap");
            check(lib.getQuorvexBitmapWidth(qb) == 320, "the pixel buffer is 320 wide");
            File out2 = new File(work, "step-qb.jpg");
            e = lib.encodeBeginByQuorvexBitmap(qb, swap, out2.getPath(), 90, 320, 240);
            check(e != 0 && encodeAll(e) == 2 && lib.encodeEnd(e) == 0, "the pixel-buffer encode");
            check(Arrays.equals(Files.readAllBytes(out2.toPath()), bitmapBytes),
                  "the pixel-buffer encode writes the Bitmap path's bytes (swap " + swap + ")");
            lib.destroyQuorvexBitmap(qb);
        }

        // An encode ended mid-way: no file at a new target, an existing
        // target byte-identical.
        File fresh = new File(work, "step-new.jpg");
        e = lib.encodeBegin(bitmap, fresh.getPath(), 90, 320, 240);
        check(lib.encodeIterate(e, 0) == 0, "budget 0 makes no step");
        check(lib.encodeEnd(e) == 0, "encodeEnd mid-way");
        check(!fresh.exists(), "no file at a new target");
        e = lib.encodeBegin(bitmap, out.getPath(), 90, 320, 240);
        lib.encodeIterate(e, 0);
        lib.encodeEnd(e);
        check(Arrays.equals(Files.readAllBytes(out.toPath()), bitmapBytes), "an existing target keeps its bytes");
        check(noTemporaries(work), "no temporary is left");

        // A decode record never deletes its source.
        long before = src.length();
        h = loaded(src.getPath(), false);
        check(lib.encodeEnd(h) == 0, "encodeEnd on a decode record");
        check(src.exists() && src.length() == before, "the source stays");
        h = loaded(src.getPath(), false);
        check(lib.decodeIterate(h, 0) == 0, "the first call prepares with budget 0");
        check(lib.decodeEnd(h) == null, "decodeEnd before the end gives null");

        int[] end = counters();
        check(Arrays.equals(start, end), "counters back at start: " + Arrays.toString(start) + " / " + Arrays.toString(end));
        return failures;
    }
}
