// Harness mode "oneshot": the one-shot loads, the high-quality decodes and
// the crops on a real JVM under -Xcheck:jni, against the pictures and peer
// renderings of oneshot_fixtures.sh (djpeg, ImageMagick and the libraries
// behind it). Every refusal and failure must leave the Java bitmap as it
// was; allocation sweeps and the Skia knob check that nothing leaks.
package qvtest;

import android.graphics.Bitmap;
import android.graphics.Rect;
import com.zyn.tarvimo.kelmo.util.QuorvexLib2;
import java.io.ByteArrayInputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

final class OneShot {
    private static final int OK = -255, DONE = -254, BAD_ARG = 3, NOT_READY = 5, NO_MEMORY = 6, REFUSED = 15,
            CORRUPT = 16, UNFINISHED = 31, STREAM_FAILED = -1;

    private static QuorvexLib2 lib;
    private static String dir;
    private static int failures = 0;
    private static final LogCapture log = new LogCapture();

    private static void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAIL: " + what);
        }
    }

    private static String f(String name) { return dir + "/" + name; }

    // ---- pictures ------------------------------------------------------------------------------

    static final class Rgb {
        final int w, h;
        final byte[] px;  // 3 bytes a pixel
        Rgb(int w, int h, byte[] px) { this.w = w; this.h = h; this.px = px; }
    }

    private static Rgb readPpm(String path) throws IOException {
        byte[] b = Files.readAllBytes(Path.of(path));
        int[] pos = {2};
        int w = ppmInt(b, pos), h = ppmInt(b, pos);
        if (ppmInt(b, pos) != 255) throw new IOException(path + " is not an 8-bit PPM");
        return new Rgb(w, h, Arrays.copyOfRange(b, pos[0] + 1, pos[0] + 1 + w * h * 3));
    }

    private static int ppmInt(byte[] b, int[] pos) {
        while (Character.isWhitespace(b[pos[0]])) ++pos[0];
        int v = 0;
        while (!Character.isWhitespace(b[pos[0]])) v = v * 10 + (b[pos[0]++] - '0');
        return v;
    }

    // The Java bitmap's pixels as RGB: RGB 565 little-endian words, or
    // RGBA bytes for the 32-bit configuration.
    static Rgb rgbOf(Bitmap bm) {
        byte[] p = Hooks.pixels(bm);
        if (p == null) return null;
        int cfg = Hooks.config(bm), rb = Hooks.rowBytes(bm), w = bm.mWidth, h = bm.mHeight;
        byte[] out = new byte[w * h * 3];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int o = (y * w + x) * 3;
                if (cfg == 4) {
                    int v = (p[y * rb + 2 * x] & 0xFF) | ((p[y * rb + 2 * x + 1] & 0xFF) << 8);
                    int r = v >> 11, g = (v >> 5) & 63, b = v & 31;
                    out[o] = (byte) ((r << 3) | (r >> 2));
                    out[o + 1] = (byte) ((g << 2) | (g >> 4));
                    out[o + 2] = (byte) ((b << 3) | (b >> 2));
                } else {
                    out[o] = p[y * rb + 4 * x];
                    out[o + 1] = p[y * rb + 4 * x + 1];
                    out[o + 2] = p[y * rb + 4 * x + 2];
                }
            }
        return new Rgb(w, h, out);
    }

    static double psnr(Rgb a, Rgb b) {
        if (a == null || b == null || a.w != b.w || a.h != b.h) return -1;
        double se = 0;
        for (int i = 0; i < a.px.length; ++i) {
            int d = (a.px[i] & 0xFF) - (b.px[i] & 0xFF);
            se += d * d;
        }
        if (se == 0) return 99;
        return 10 * Math.log10(255.0 * 255.0 * a.px.length / se);
    }

    private static void checkPsnr(Bitmap bm, String ref, double min, String what) throws IOException {
        Rgb want = readPpm(f(ref));
        Rgb got = rgbOf(bm);
        double p = psnr(got, want);
        if (p < min && got != null) {  // kept beside the fixtures for a look
            byte[] head = ("P6\n" + got.w + " " + got.h + "\n255\n").getBytes();
            byte[] all = Arrays.copyOf(head, head.length + got.px.length);
            System.arraycopy(got.px, 0, all, head.length, got.px.length);
            Files.write(Path.of(f(ref + ".got.ppm")), all);
        }
        check(p >= min, what + ": PSNR " + String.format("%.2f", p) + " dB against " + ref + " (want " + min + "), size "
                + bm.mWidth + "x" + bm.mHeight + " vs " + want.w + "x" + want.h);
    }

    // A bitmap that already shows something (its native id must survive a
    // failed load).
    private static Bitmap shownBitmap() {
        Bitmap bm = new Bitmap();
        Hooks.setBitmap(bm, 6, 4, 4, 0, new byte[64]);
        bm.mWidth = 4;
        bm.mHeight = 4;
        return bm;
    }

    // Back to what shownBitmap makes, under the same id when the layer reuses it.
    private static void reset(Bitmap bm) {
        Hooks.dispose(bm);
        Hooks.setBitmap(bm, 6, 4, 4, 0, new byte[64]);
        bm.mWidth = 4;
        bm.mHeight = 4;
    }

    private static void unchanged(Bitmap bm, int nativeId, String what) {
        check(bm.mNativeBitmap == nativeId && bm.mWidth == 4 && bm.mHeight == 4, what + ": the Java bitmap changed");
    }

    private static QuorvexLib2.KelmoImage info() { return new QuorvexLib2.KelmoImage(); }

    // ---- loads ---------------------------------------------------------------------------------

    private static void loads() throws IOException {
        lib.setDefaultBitmapColorDepth(32);
        Bitmap bm = new Bitmap();
        QuorvexLib2.KelmoImage in = info();
        check(lib.LoadImage(f("p200.jpg"), 0, bm, in) == OK, "LoadImage p200");
        check(bm.mWidth == 200 && bm.mHeight == 150 && Hooks.config(bm) == 6, "200x150 kept, 8888");
        checkPsnr(bm, "p200_ref.ppm", 40, "LoadImage 200x150 against djpeg");
        check(in.width == 200 && in.height == 150 && in.gifFrame == 0 && !in.bGif && !in.bOtherDecoder && in.mNative != 0,
              "info of p200: " + in.width + "x" + in.height + " frames " + in.gifFrame + " native " + in.mNative);
        lib.Release(in.mNative);
        lib.Release(in.mNative);  // twice: nothing
        lib.Release(0);
        lib.Release(0x1234567);

        String[][] table = {
            {"p640.jpg", "0", "427", "320", "p640_427.ppm"},
            {"p640.jpg", "90", "320", "427", "p640_r90.ppm"},
            {"p640.jpg", "-270", "320", "427", "p640_r90.ppm"},
            {"p640p.jpg", "0", "427", "320", "p640p_427.ppm"},
            {"p640.png", "0", "427", "320", "p640png_427.ppm"},
            {"p640.bmp", "0", "427", "320", "p640bmp_427.ppm"},
            {"p640.tif", "0", "427", "320", "p640tif_427.ppm"},
            {"g1.gif", "0", "200", "150", "g1_ref.ppm"},
            {"w200.wbmp", "0", "200", "150", "w200_ref.ppm"},
        };
        for (int depth : new int[] {32, 16}) {
            lib.setDefaultBitmapColorDepth(depth);
            for (String[] c : table) {
                Bitmap b = shownBitmap();
                QuorvexLib2.KelmoImage i = info();
                int r = lib.LoadImage(f(c[0]), Integer.parseInt(c[1]), b, i);
                String what = "LoadImage " + c[0] + " at " + c[1] + " depth " + depth;
                check(r == OK, what + " gave " + r);
                check(b.mWidth == Integer.parseInt(c[2]) && b.mHeight == Integer.parseInt(c[3]),
                      what + ": " + b.mWidth + "x" + b.mHeight);
                check(Hooks.config(b) == (depth == 32 ? 6 : 4), what + ": configuration " + Hooks.config(b));
                checkPsnr(b, c[4], 30, what);
                lib.Release(i.mNative);
                Hooks.dispose(b);
            }
        }
        lib.setDefaultBitmapColorDepth(32);
        for (String gif : new String[] {"g1", "g2"}) {
            int frames = Integer.parseInt(Files.readString(Path.of(f(gif + ".frames"))).trim());
            Bitmap b = new Bitmap();
            QuorvexLib2.KelmoImage i = info();
            check(lib.LoadImage(f(gif + ".gif"), 0, b, i) == OK, "LoadImage " + gif);
            check(i.gifFrame == frames && i.bGif == (frames >= 2), gif + ": gifFrame " + i.gifFrame + " bGif " + i.bGif
                    + ", identify counts " + frames);
            lib.Release(i.mNative);
            Hooks.dispose(b);
        }
        // A JPEG with a Kivo object opens through it and shows the same picture.
        int made = Hooks.addKivo(f("p640.jpg"), f("kivo.jpg"), 320, 480);
        check(made == OK, "Kivo object made: " + made);
        Bitmap plain = new Bitmap(), viaKivo = new Bitmap();
        check(lib.LoadImage(f("p640.jpg"), 0, plain, null) == OK, "the load without the object");
        int kmark = log.mark();
        check(lib.LoadImage(f("kivo.jpg"), 0, viaKivo, null) == OK, "the load with the object");
        boolean usedKivo = false, fellBack = false;
        for (LogCapture.Entry e : log.messagesSince(kmark)) {
            usedKivo |= e.text.equals("Quorvex_LoadImage: load KIVO\n");
            fellBack |= e.text.startsWith("Quorvex_LoadImage:  duvo_kivoNewSessionWithFile");
        }
        check(usedKivo && !fellBack, "the Kivo session was used (found " + usedKivo + ", fell back " + fellBack + ")");
        double kp = psnr(rgbOf(viaKivo), rgbOf(plain));
        check(kp >= 30, "the Kivo load against the load without: PSNR " + kp);
        Hooks.dispose(plain);
        Hooks.dispose(viaKivo);
        // LoadImage2: the upright fit, rendered in one call.
        Bitmap b2 = new Bitmap();
        QuorvexLib2.KelmoImage i2 = info();
        check(lib.LoadImage2(f("p640.jpg"), 0, b2, i2) == OK && b2.mWidth == 320 && b2.mHeight == 240,
              "LoadImage2 p640 gives 320x240: " + b2.mWidth + "x" + b2.mHeight);
        lib.Release(i2.mNative);
        // Without an info the load works and keeps nothing.
        long live = Hooks.liveBlocks();
        check(lib.LoadImage(f("p640.jpg"), 0, b2, null) == OK && b2.mWidth == 427, "LoadImage without info");
        check(Hooks.liveBlocks() == live, "a load without info keeps no record");
        Hooks.dispose(b2);
        Hooks.dispose(bm);
    }

    private static String pathOfLength(int n) {
        StringBuilder p = new StringBuilder(dir).append('/');
        while (p.length() + "p200.jpg".length() < n) p.append(p.length() + "p200.jpg".length() + 2 <= n ? "./" : "/");
        return p.append("p200.jpg").toString();
    }

    private static void refusals() {
        Bitmap bm = shownBitmap();
        int id = bm.mNativeBitmap;
        String p258 = pathOfLength(258), p259 = pathOfLength(259);
        check(p258.length() == 258 && p259.length() == 259, "path lengths");
        QuorvexLib2.KelmoImage i = info();
        Bitmap ok = new Bitmap();
        check(lib.LoadImage(p258, 0, ok, i) == OK, "a 258-byte path is accepted");
        lib.Release(i.mNative);
        Hooks.dispose(ok);
        i = info();
        check(lib.LoadImage(p259, 0, bm, i) == REFUSED && i.bOtherDecoder, "a 259-byte path gives 15 and bOtherDecoder");
        unchanged(bm, id, "259 bytes");
        i = info();
        check(lib.LoadImage2(p259, 0, bm, i) == REFUSED && i.bOtherDecoder, "LoadImage2: 259 bytes give 15");
        i = info();
        i.bVideo = true;
        check(lib.LoadImage(f("p200.jpg"), 0, bm, i) == REFUSED && i.bOtherDecoder, "bVideo gives 15");
        unchanged(bm, id, "bVideo");
        i = info();
        int r = lib.LoadImage(f("missing.jpg"), 0, bm, i);
        check(r != OK && i.bOtherDecoder, "a missing file fails: " + r);
        unchanged(bm, id, "missing file");
        i = info();
        check(lib.LoadImage(null, 0, bm, i) == REFUSED && i.bOtherDecoder, "null path gives 15");
        check(lib.LoadImage(f("p200.jpg"), 0, null, i) == BAD_ARG, "null bitmap gives 3");
        check(lib.LoadImageStream(null, 0, bm) == BAD_ARG, "null descriptor gives 3");
        check(lib.LoadImageWithStream(null, 0, bm) == STREAM_FAILED, "null stream gives -1");
        check(lib.DecodeHQImage(null, f("p200.jpg"), 0) == BAD_ARG, "HQ: null bitmap gives 3");
        check(lib.DecodeHQImage(bm, null, 0) == UNFINISHED, "HQ: null path gives 31");
        check(lib.DecodeHQImage(bm, p259, 0) == UNFINISHED, "HQ: 259 bytes give 31");
        check(lib.DecodeHQImageStream(bm, null, 0) == BAD_ARG, "HQ stream: null descriptor gives 3");
        check(lib.DecodeHQImage(bm, f("p640.jpg"), 45) == BAD_ARG, "HQ at 45 degrees gives duvo_createScreen's 3");
        lib.OnConfigChange(0, 480);
        check(lib.LoadImage(f("p200.jpg"), 0, bm, info()) == BAD_ARG, "a 0 box side gives 3");
        lib.OnConfigChange(320, 480);
        unchanged(bm, id, "refusals");
        // Damaged and hostile inputs, through every door: a code, no crash.
        for (String bad : new String[] {"trunc.jpg", "trunc.png", "trunc.gif", "trunc.bmp", "trunc.tif", "hostile.jpg",
                                        "random.bin"}) {
            int a = lib.LoadImage(f(bad), 0, bm, info());
            int b = -2, c = lib.DecodeHQImage(bm, f(bad), 0), d = -2;
            try {
                b = lib.LoadImageWithStream(new ByteArrayInputStream(Files.readAllBytes(Path.of(f(bad)))), 0, bm);
                try (FileInputStream fis = new FileInputStream(f(bad))) { d = lib.LoadImageStream(fis.getFD(), 0, bm); }
            } catch (IOException e) { check(false, bad + ": " + e); }
            if (bm.mNativeBitmap != id) {  // a truncated file may still render (grey rest): start again
                Hooks.dispose(bm);
                bm = shownBitmap();
                id = bm.mNativeBitmap;
            }
            System.out.println("damaged " + bad + ": path " + a + " stream " + b + " hq " + c + " fd " + d);
        }
        Hooks.dispose(bm);
    }

    // Every picture the format tests make (damaged and hostile ones among
    // them) through the path, stream and HQ doors: a result, never a crash,
    // and the Java bitmap unchanged unless the door reports success.
    private static void formatFixtures() throws IOException {
        String fx = System.getenv("QV_FIXTURES");
        File[] files = fx == null ? null : new File(fx).listFiles();
        if (files == null) {
            check(false, "QV_FIXTURES names no folder of fixtures");
            return;
        }
        Arrays.sort(files);
        int tried = 0;
        for (File file : files) {
            String n = file.getName();
            if (!n.matches(".*\\.(jpg|gif|png|bmp|tif|wbmp|bin)$") || file.length() > (8 << 20)) continue;
            ++tried;
            byte[] bytes = Files.readAllBytes(file.toPath());
            Bitmap bm = shownBitmap();
            int id = bm.mNativeBitmap;
            int a = lib.LoadImage(file.getPath(), 0, bm, null);
            if (a != OK) unchanged(bm, id, "fixture " + n + " by path (" + a + ")");
            reset(bm);
            id = bm.mNativeBitmap;
            int b = lib.LoadImageWithStream(new ByteArrayInputStream(bytes), 90, bm);
            if (b != OK) unchanged(bm, id, "fixture " + n + " by stream (" + b + ")");
            reset(bm);
            id = bm.mNativeBitmap;
            int c = lib.DecodeHQImage(bm, file.getPath(), 0);
            if (c != DONE) unchanged(bm, id, "fixture " + n + " by HQ (" + c + ")");
            Hooks.dispose(bm);
        }
        check(tried > 50, "only " + tried + " format fixtures found");
        System.out.println("format fixtures through path, stream and HQ: " + tried);
    }

    // ---- cancels -------------------------------------------------------------------------------

    interface Op { int run(Bitmap bm) throws Exception; }

    private static void cancelOne(String name, Op op, Runnable abort, int point, int expectOk) throws Exception {
        Bitmap bm = shownBitmap();
        int id = bm.mNativeBitmap;
        int[] result = {0};
        Hooks.armStop(point, 1);
        Thread t = new Thread(() -> {
            try { result[0] = op.run(bm); } catch (Exception e) { result[0] = -999; }
        });
        t.start();
        boolean reached = Hooks.awaitStop(20000);
        check(reached, name + ": the stopping point " + point + " was not reached");
        abort.run();
        Hooks.releaseStop();
        t.join();
        check(result[0] == UNFINISHED, name + " cancelled at point " + point + " gave " + result[0]);
        unchanged(bm, id, name + " cancelled");
        // A request made before the call has no effect.
        abort.run();
        check(op.run(bm) == expectOk, name + " after an earlier request");
        Hooks.dispose(bm);
    }

    private static void cancels() throws Exception {
        Op load = bm -> {
            QuorvexLib2.KelmoImage i = info();
            int r = lib.LoadImage(f("p640.jpg"), 0, bm, i);
            lib.Release(i.mNative);
            return r;
        };
        Op hq = bm -> lib.DecodeHQImage(bm, f("p640.jpg"), 0);
        Op hqStream = bm -> {
            try (FileInputStream fis = new FileInputStream(f("p640.jpg"))) { return lib.DecodeHQImageStream(bm, fis.getFD(), 0); }
        };
        for (int point : new int[] {Hooks.STOP_OPENED, Hooks.STOP_RENDER_STEP}) {
            cancelOne("LoadImage", load, lib::AbortLoadImage, point, OK);
            cancelOne("DecodeHQImage", hq, lib::AbortHQDecode, point, DONE);
            cancelOne("DecodeHQImageStream", hqStream, lib::AbortHQDecodeStream, point, OK);
        }
    }

    // ---- streams and descriptors ---------------------------------------------------------------

    static final class ByteByByte extends InputStream {
        private final byte[] b;
        private int at = 0;
        ByteByByte(byte[] b) { this.b = b; }
        @Override public int read() { return at < b.length ? b[at++] & 0xFF : -1; }
        @Override public int read(byte[] dst) { if (at >= b.length) return -1; dst[0] = b[at++]; return 1; }
    }

    static final class Throwing extends InputStream {
        private int calls = 0;
        @Override public int read() throws IOException { throw new IOException("boom"); }
        @Override public int read(byte[] dst) throws IOException {
            if (++calls > 2) throw new IOException("boom");
            Arrays.fill(dst, (byte) 0xFF);
            return 1000;
        }
    }

    private static void streams() throws Exception {
        lib.setDefaultBitmapColorDepth(32);
        byte[] jpeg = Files.readAllBytes(Path.of(f("p640.jpg")));
        Bitmap ref = new Bitmap();
        QuorvexLib2.KelmoImage i = info();
        check(lib.LoadImage(f("p640.jpg"), 90, ref, i) == OK, "reference load");
        lib.Release(i.mNative);
        byte[] want = Hooks.pixels(ref);
        Bitmap a = shownBitmap(), b = shownBitmap(), c = shownBitmap();
        check(lib.LoadImageWithStream(new ByteArrayInputStream(jpeg), 90, a) == OK, "LoadImageWithStream");
        check(Arrays.equals(Hooks.pixels(a), want), "the stream load equals the path load byte for byte");
        check(lib.LoadImageWithStream(new ByteByByte(jpeg), 90, b) == OK, "one byte per read");
        check(Arrays.equals(Hooks.pixels(b), want), "one byte per read equals the path load");
        try (FileInputStream fis = new FileInputStream(f("p640.jpg"))) {
            check(lib.LoadImageStream(fis.getFD(), 90, c) == OK, "LoadImageStream");
            check(Arrays.equals(Hooks.pixels(c), want), "the descriptor load equals the path load");
            check(fis.getChannel().position(0).read(java.nio.ByteBuffer.allocate(2)) == 2, "the descriptor stays open");
        }
        Bitmap d = shownBitmap();
        int id = d.mNativeBitmap;
        check(lib.LoadImageWithStream(new Throwing(), 0, d) == STREAM_FAILED, "a throwing stream gives -1");
        unchanged(d, id, "throwing stream");
        int r = lib.LoadImageWithStream(new ByteArrayInputStream(new byte[0]), 0, d);
        check(r != OK, "an empty stream fails: " + r);
        unchanged(d, id, "empty stream");
        // A pipe has no length: 16.
        File fifo = new File(f("fifo"));
        new ProcessBuilder("mkfifo", fifo.getPath()).inheritIO().start().waitFor();
        Thread writer = new Thread(() -> {
            try (FileOutputStream out = new FileOutputStream(fifo)) { out.write(jpeg); } catch (IOException e) { }
        });
        writer.start();
        try (FileInputStream pipe = new FileInputStream(fifo)) {
            check(lib.LoadImageStream(pipe.getFD(), 0, d) == CORRUPT, "a pipe gives 16");
        }
        writer.join(5000);
        unchanged(d, id, "pipe");
        // HQ through the descriptor equals HQ through the path.
        Bitmap h1 = shownBitmap(), h2 = shownBitmap();
        check(lib.DecodeHQImage(h1, f("p640.jpg"), 0) == DONE && h1.mWidth == 640 && h1.mHeight == 480, "HQ of p640");
        checkPsnr(h1, "p640_dec.ppm", 30, "HQ against djpeg");
        try (FileInputStream fis = new FileInputStream(f("p640.jpg"))) {
            check(lib.DecodeHQImageStream(h2, fis.getFD(), 0) == OK, "HQ stream");
        }
        check(Arrays.equals(Hooks.pixels(h1), Hooks.pixels(h2)), "HQ stream equals HQ path");
        // Into a recycled bitmap: success, nothing installed, logged.
        Hooks.recycle(h2);
        int rid = h2.mNativeBitmap;
        int mark = log.mark();
        try (FileInputStream fis = new FileInputStream(f("p640.jpg"))) {
            check(lib.DecodeHQImageStream(h2, fis.getFD(), 0) == OK, "HQ stream into a recycled bitmap");
        }
        check(h2.mNativeBitmap == rid && Hooks.pixels(h2) == null, "a recycled bitmap stays as it is");
        boolean said = false;
        for (LogCapture.Entry e : log.messagesSince(mark))
            said |= e.text.equals("Released HQ bitmap because the Java bitmap has been recycled");
        check(said, "the recycled drop is logged");
        for (Bitmap x : new Bitmap[] {ref, a, b, c, d, h1, h2}) Hooks.dispose(x);
    }

    // ---- crops ---------------------------------------------------------------------------------

    private static Rect rect(int l, int t, int r, int b) {
        Rect x = new Rect();
        x.left = l; x.top = t; x.right = r; x.bottom = b;
        return x;
    }

    private static void crops() throws Exception {
        lib.setDefaultBitmapColorDepth(32);
        Bitmap z = lib.DoCrop(f("p640.jpg"), rect(200, 100, 300, 150), 400, 300);
        check(z != null && z.mWidth == 400 && z.mHeight == 300, "crop 100x50 at 400x300");
        if (z != null) checkPsnr(z, "crop_400.ppm", 28, "crop against convert -crop, -resize 400x200, centred in 400x300");
        Bitmap n = lib.DoCrop(f("p640.jpg"), rect(200, 100, 300, 150), 50, 25);
        check(n != null && n.mWidth == 50 && n.mHeight == 25, "crop asked for 50x25");
        if (n != null) checkPsnr(n, "crop_50.ppm", 28, "crop at 50x25, reduced by the screen's fit (not zoomed)");
        Bitmap u = lib.DoCrop(f("p640.jpg"), rect(200, 100, 300, 150), 0, 0);
        check(u != null && u.mWidth == 100 && u.mHeight == 50, "crop at the rectangle's size");
        if (u != null) checkPsnr(u, "crop_100.ppm", 30, "unscaled crop");
        try (FileInputStream fis = new FileInputStream(f("p640.jpg"))) {
            Bitmap viaFd = lib.DoCrop(fis.getFD(), rect(200, 100, 300, 150), 400, 300);
            check(viaFd != null && z != null && Arrays.equals(Hooks.pixels(viaFd), Hooks.pixels(z)), "crop by descriptor equals crop by path");
            if (viaFd != null) Hooks.dispose(viaFd);
        }
        int mark = log.mark();
        Rect[] bad = {rect(-1, 0, 50, 50), rect(50, 50, 10, 10), rect(10, 10, 10, 40), rect(0, 0, 5, 5)};
        for (Rect r : bad)
            check(lib.DoCrop(f("p640.jpg"), r, 0, 0) == null, "crop " + r.left + "," + r.top + "," + r.right + "," + r.bottom + " gives null");
        boolean said = false;
        for (LogCapture.Entry e : log.messagesSince(mark)) said |= e.text.equals("crop rectangle isn't correct");
        check(said, "a bad rectangle is logged");
        check(lib.DoCrop(f("p640.jpg"), null, 0, 0) == null && lib.DoCrop((String) null, rect(0, 0, 50, 50), 0, 0) == null,
              "null arguments give null");
        check(lib.DoCrop(f("p640.jpg"), rect(0, 0, 50, 50), 40000, 40000) == null, "an output above 16383 gives null");
        // A rectangle reaching past the picture is clipped to it: the same
        // bitmap as the rectangle's part inside; one wholly outside gives null.
        Bitmap past = lib.DoCrop(f("p640.jpg"), rect(600, 400, 641, 481), 0, 0);
        Bitmap inside = lib.DoCrop(f("p640.jpg"), rect(600, 400, 640, 480), 0, 0);
        check(past != null && past.mWidth == 40 && past.mHeight == 80,
              "one past the picture: clipped to 40x80, got " + (past == null ? "null" : past.mWidth + "x" + past.mHeight));
        check(past != null && inside != null && Arrays.equals(Hooks.pixels(past), Hooks.pixels(inside)),
              "the clipped crop equals the crop of the part inside");
        check(lib.DoCrop(f("p640.jpg"), rect(640, 0, 700, 50), 0, 0) == null
              && lib.DoCrop(f("p640.jpg"), rect(0, 480, 50, 500), 0, 0) == null,
              "a rectangle wholly outside the picture gives null");
        if (inside != null) Hooks.dispose(inside);
        // From a Java bitmap with padded rows: unscaled, the same pixels.
        for (int cfg : new int[] {6, 4}) {
            lib.setDefaultBitmapColorDepth(cfg == 6 ? 32 : 16);
            int w = 64, h = 40, bpp = cfg == 6 ? 4 : 2, rb = w * bpp + 12;
            byte[] src = new byte[rb * h];
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w * bpp; ++x) src[y * rb + x] = (byte) (cfg == 6 && x % 4 == 3 ? 0xFF : (x * 7 + y * 13));
            Bitmap s = new Bitmap();
            Hooks.setBitmap(s, cfg, w, h, rb, src);
            s.mWidth = w; s.mHeight = h;
            Bitmap c = lib.DoCropBySource(s, rect(8, 4, 40, 28), 0, 0);
            check(c != null && c.mWidth == 32 && c.mHeight == 24, "DoCropBySource config " + cfg);
            Bitmap edge = lib.DoCropBySource(s, rect(40, 20, 70, 44), 0, 0);
            check(edge != null && edge.mWidth == 24 && edge.mHeight == 20,
                  "DoCropBySource past the bitmap is clipped to it (config " + cfg + ")");
            if (edge != null) Hooks.dispose(edge);
            if (c != null) {
                // The source rectangle as a bitmap of its own, packed.
                byte[] want = new byte[32 * 24 * bpp];
                for (int y = 0; y < 24; ++y) System.arraycopy(src, (y + 4) * rb + 8 * bpp, want, y * 32 * bpp, 32 * bpp);
                Bitmap ref = new Bitmap();
                Hooks.setBitmap(ref, cfg, 32, 24, 0, want);
                ref.mWidth = 32; ref.mHeight = 24;
                double p = psnr(rgbOf(c), rgbOf(ref));
                if (cfg == 6) check(p == 99, "DoCropBySource 8888 equals the source rectangle (PSNR " + p + ")");
                // 16-bit screens are written with error diffusion (0x21): a 565
                // source comes back within the dither's noise.
                else check(p >= 35, "DoCropBySource 565 matches the source rectangle: PSNR " + p);
                Hooks.dispose(ref);
                Hooks.dispose(c);
            }
            Hooks.recycle(s);
            check(lib.DoCropBySource(s, rect(8, 4, 40, 28), 0, 0) == null, "a recycled source gives null");
            Hooks.dispose(s);
        }
        lib.setDefaultBitmapColorDepth(32);
        for (Bitmap x : new Bitmap[] {z, n, u, past}) if (x != null) Hooks.dispose(x);
    }

    // ---- memory --------------------------------------------------------------------------------

    interface Attempt { int run(Bitmap bm); }

    private static void sweep(String name, Attempt op, int success) {
        int skia = Hooks.liveSkBitmaps(), refs = Hooks.liveSkPixelRefs();
        Bitmap bm = shownBitmap();
        int id = bm.mNativeBitmap;
        long live = Hooks.liveBlocks();
        Hooks.failPixelAllocations(1);
        int r = op.run(bm);
        Hooks.failPixelAllocations(0);
        check(r == NO_MEMORY, name + " with allocPixels failing gave " + r);
        unchanged(bm, id, name + " allocPixels");
        int k = 1;
        for (; k < 20000; ++k) {
            Hooks.failAllocation(k, false);
            r = op.run(bm);
            boolean failed = Hooks.allocationFailed();
            Hooks.failAllocation(0, false);
            if (!failed) break;
            // A failed optional allocation may still end in success.
            if (r != success) unchanged(bm, id, name + " allocation " + k);
            else id = bm.mNativeBitmap;
            if (Hooks.liveBlocks() != live) {
                check(false, name + " leaks with allocation " + k + " failing");
                break;
            }
        }
        check(r == success, name + " without failures gave " + r + " after " + (k - 1) + " allocations");
        Hooks.dispose(bm);
        check(Hooks.liveBlocks() == live && Hooks.liveSkBitmaps() == skia && Hooks.liveSkPixelRefs() == refs,
              name + ": counters back at start");
    }

    private static void memory() {
        lib.setDefaultBitmapColorDepth(32);
        sweep("LoadImage", bm -> {
            QuorvexLib2.KelmoImage i = info();
            int r = lib.LoadImage(f("p200.jpg"), 0, bm, i);
            lib.Release(i.mNative);
            if (r == OK) reset(bm);
            return r;
        }, OK);
        sweep("DecodeHQImage", bm -> {
            int r = lib.DecodeHQImage(bm, f("p200.jpg"), 0);
            if (r == DONE) reset(bm);
            return r;
        }, DONE);
        sweep("DoCrop", bm -> {
            Bitmap c = lib.DoCrop(f("p200.jpg"), rect(10, 10, 90, 70), 160, 120);
            if (c == null) return NO_MEMORY;
            Hooks.dispose(c);
            return OK;
        }, OK);
    }

    private static void twoThreads() throws Exception {
        lib.setDefaultBitmapColorDepth(32);
        String[] files = {"p640.jpg", "p640.png"};
        byte[][] alone = new byte[2][];
        for (int t = 0; t < 2; ++t) {
            Bitmap b = new Bitmap();
            lib.LoadImage(f(files[t]), 0, b, null);
            alone[t] = Hooks.pixels(b);
            Hooks.dispose(b);
        }
        boolean[] same = {true, true};
        Thread[] th = new Thread[2];
        for (int t = 0; t < 2; ++t) {
            final int k = t;
            th[t] = new Thread(() -> {
                for (int n = 0; n < 4; ++n) {
                    Bitmap b = new Bitmap();
                    same[k] &= lib.LoadImage(f(files[k]), 0, b, null) == OK && Arrays.equals(Hooks.pixels(b), alone[k]);
                    Hooks.dispose(b);
                }
            });
            th[t].start();
        }
        for (Thread t : th) t.join();
        check(same[0] && same[1], "two threads loading at once get what each gets alone");
    }

    static int run() throws Exception {
        dir = System.getenv("QV_ONESHOT_DIR");
        if (dir == null) throw new IllegalStateException("QV_ONESHOT_DIR is not set");
        lib = new QuorvexLib2();
        Bitmap early = new Bitmap();
        check(lib.LoadImage(f("p200.jpg"), 0, early, info()) == NOT_READY, "before nativeBegin: 5");
        lib.nativeBegin();
        lib.OnConfigChange(320, 480);
        loads();
        refusals();
        formatFixtures();
        cancels();
        streams();
        crops();
        memory();
        twoThreads();
        return failures;
    }
}
