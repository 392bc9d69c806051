// The stepped decode and encode through the real JVM (mode "stepcodec"):
// a JPEG made by ImageMagick is loaded, decoded in 1 ms slices into a new
// Bitmap and into a QuorvexBitmap, written back as JPEG files in slices,
// and the files are judged by djpeg, ImageMagick and identify. Also the
// file-safety rules (an unfinished encode leaves no file, an existing target
// keeps its bytes, a decode record never deletes its source) and the
// resource counters after every End. Pixels are judged too: scale types,
// turns and depths against ImageMagick on libjpeg-turbo's decode, JPS parts
// against ImageMagick's crop, MPO lists (files of the library's writer,
// through the hook natives of the test copy of the library) against djpeg
// of what exiftool extracts, and the time slices. The runner fails on any
// JNI warning.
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
    // Every Bitmap a decode made, disposed before the live counts are taken.
    private final List<Bitmap> made = new ArrayList<>();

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

    // A record of `path` loaded at once with the given settings, or 0.
    private int prepared(String path, int depth, int type, int pw, int ph, int degree, int part, boolean pixelBuffer) {
        int h = lib.decodeBegin();
        check(lib.setBitmapColorDepth(h, depth) == 0, "setBitmapColorDepth " + depth);
        check(lib.setScaleType(h, type) == 0, "setScaleType " + type);
        check(lib.setPreferSize(h, pw, ph) == 0, "setPreferSize " + pw + " x " + ph);
        check(lib.setDegree(h, degree) == 0, "setDegree " + degree);
        check(lib.setJPSDecodePart(h, part) == 0, "setJPSDecodePart " + part);
        if (pixelBuffer) check(lib.setUseQuorvexBitmap(h) == 0, "setUseQuorvexBitmap");
        int r = lib.loadFromFilePath(h, path);
        check(r == 0, "loadFromFilePath " + path + " gave " + r);
        return h;
    }

    // decodeEnd, keeping the Bitmap it gives for the final dispose.
    private Bitmap ended(int h) {
        Bitmap b = lib.decodeEnd(h);
        if (b != null) made.add(b);
        return b;
    }

    // A whole decode of a prepared record into a new Bitmap, or null.
    private Bitmap decodeToBitmap(int h, String what) {
        int r = decodeAll(h);
        check(r == 1, what + ": the decode ends with 1, not " + r);
        Bitmap b = ended(h);
        check(b != null, what + ": decodeEnd gives a bitmap");
        return b;
    }

    // A picture as packed RGB.
    static final class Rgb {
        final int w, h;
        final byte[] px;
        Rgb(int w, int h, byte[] px) { this.w = w; this.h = h; this.px = px; }
        Rgb crop(int x0, int y0, int cw, int ch) {
            byte[] out = new byte[cw * ch * 3];
            for (int y = 0; y < ch; ++y) System.arraycopy(px, ((y0 + y) * w + x0) * 3, out, y * cw * 3, cw * 3);
            return new Rgb(cw, ch, out);
        }
    }

    private static Rgb ppm(byte[] ppm) {
        if (ppm == null) return null;
        int[] size = new int[2];
        byte[] px = ppmPixels(ppm, size);
        return new Rgb(size[0], size[1], px);
    }

    // libjpeg-turbo's decode of a JPEG file.
    private static Rgb djpeg(File jpeg) throws Exception {
        return ppm(run("djpeg", "-nosmooth", "-ppm", jpeg.getPath()));
    }

    // ImageMagick on a picture file: `args` between the input and the output.
    private static Rgb magick(File in, String... args) throws Exception {
        List<String> argv = new ArrayList<>();
        argv.add("convert");
        argv.add(in.getPath());
        argv.addAll(Arrays.asList(args));
        argv.add("ppm:-");
        return ppm(run(argv.toArray(new String[0])));
    }

    // A Bitmap's pixels as RGB (565 widened by replication, as the C++
    // tests do).
    private static Rgb rgbOf(Bitmap b) {
        byte[] raw = Hooks.pixels(b);
        int rowBytes = b.getRowBytes(), config = b.getConfigCode();
        byte[] out = new byte[b.mWidth * b.mHeight * 3];
        for (int y = 0; y < b.mHeight; ++y)
            for (int x = 0; x < b.mWidth; ++x) {
                int o = (y * b.mWidth + x) * 3;
                if (config == 6) {
                    System.arraycopy(raw, y * rowBytes + x * 4, out, o, 3);
                } else {
                    int at = y * rowBytes + x * 2;
                    int v = (raw[at] & 255) | ((raw[at + 1] & 255) << 8);
                    int r = v >> 11, g = (v >> 5) & 63, bl = v & 31;
                    out[o] = (byte) ((r << 3) | (r >> 2));
                    out[o + 1] = (byte) ((g << 2) | (g >> 4));
                    out[o + 2] = (byte) ((bl << 3) | (bl >> 2));
                }
            }
        return new Rgb(b.mWidth, b.mHeight, out);
    }

    // A Bitmap's rows packed (width x bytes per pixel each).
    private static byte[] packedRows(Bitmap b, int bpp) {
        byte[] raw = Hooks.pixels(b);
        int row = b.mWidth * bpp, rowBytes = b.getRowBytes();
        byte[] out = new byte[row * b.mHeight];
        for (int y = 0; y < b.mHeight; ++y) System.arraycopy(raw, y * rowBytes, out, y * row, row);
        return out;
    }

    private double psnrOf(Rgb a, Rgb b) {
        if (a == null || b == null || a.w != b.w || a.h != b.h) return 0;
        return psnr(a.px, b.px);
    }

    private void expectClose(Rgb got, Rgb want, double floor, String what) {
        double db = psnrOf(got, want);
        check(db >= floor, what + ": " + db + " dB (got " + (got == null ? "none" : got.w + " x " + got.h)
              + ", want " + (want == null ? "none" : want.w + " x " + want.h) + ")");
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

    // Scale types and turns against ImageMagick on libjpeg-turbo's decode
    // of a two-way gradient (every turn and flip of it differs).
    private void pixels() throws Exception {
        File src = new File(work, "step-pix.jpg");
        run("convert", "-size", "640x480", "gradient:#ff2000-#0040ff", "(", "-size", "480x640",
            "gradient:#000000-#00d000", "-rotate", "90", ")", "-compose", "plus", "-composite",
            "-quality", "95", src.getPath());
        File ref = new File(work, "step-pix.ppm");
        byte[] refPpm = run("djpeg", "-nosmooth", "-ppm", src.getPath());
        check(refPpm != null, "djpeg reads the source");
        if (refPpm == null) return;
        Files.write(ref.toPath(), refPpm);
        Rgb whole = ppm(refPpm);
        Object[][] cases = {
            {"type 1 fits", 1, 320, 240, new String[] {"-resize", "320x240!"}},
            {"type 1 never enlarges", 1, 2000, 2000, new String[] {}},
            {"type 2 covers and centres", 2, 320, 240,
             new String[] {"-resize", "320x240^", "-gravity", "center", "-extent", "320x240"}},
            {"type 2 square", 2, 320, 320,
             new String[] {"-resize", "320x320^", "-gravity", "center", "-extent", "320x320"}},
            {"type 2 portrait", 2, 240, 320,
             new String[] {"-resize", "240x320^", "-gravity", "center", "-extent", "240x320"}},
        };
        for (Object[] c : cases) {
            String what = (String) c[0];
            int h = prepared(src.getPath(), 32, (Integer) c[1], (Integer) c[2], (Integer) c[3], 0, 3, false);
            Bitmap b = decodeToBitmap(h, what);
            String[] args = (String[]) c[4];
            Rgb want = args.length == 0 ? whole : magick(ref, args);
            if (b != null) expectClose(rgbOf(b), want, 30, what);
        }
        for (int degree : new int[] {90, 180, 270, 360}) {
            int h = prepared(src.getPath(), 32, 0, -1, -1, degree, 3, false);
            Bitmap b = decodeToBitmap(h, "degree " + degree);
            if (b == null) continue;
            check(b.mWidth == (degree % 180 != 0 ? 480 : 640), "degree " + degree + " gives width " + b.mWidth);
            expectClose(rgbOf(b), magick(ref, "-rotate", Integer.toString(degree)), 35, "degree " + degree);
        }

        // Depths: 16 and 32 into a Bitmap, and the same decodes into a
        // pixel buffer, with the flag and copied without it: byte-identical
        // to the Bitmap. 24 only into a pixel buffer; without the flag -1,
        // the target as it was.
        for (int depth : new int[] {16, 32}) {
            String what = "depth " + depth;
            Bitmap b = decodeToBitmap(prepared(src.getPath(), depth, 0, -1, -1, 0, 3, false), what);
            if (b == null) continue;
            check(b.getConfigCode() == (depth == 16 ? 4 : 6), what + ": configuration " + b.getConfigCode());
            expectClose(rgbOf(b), whole, depth == 16 ? 30 : 40, what);
            byte[] rows = packedRows(b, depth / 8);
            for (boolean flag : new boolean[] {true, false}) {
                int h = prepared(src.getPath(), depth, 0, -1, -1, 0, 3, flag);
                check(decodeAll(h) == 1, what + ": the pixel-buffer decode ends with 1");
                int qb = lib.createQuorvexBitmap();
                check(lib.decodeEndForQuorvexBitmap(h, qb) == 0, what + ": decodeEndForQuorvexBitmap (flag " + flag + ")");
                check(Hooks.quorvexBytesPerPixel(qb) == depth / 8 && Arrays.equals(Hooks.quorvexPixels(qb), rows),
                      what + ": the pixel buffer is byte-identical to the Bitmap (flag " + flag + ")");
                lib.destroyQuorvexBitmap(qb);
            }
        }
        int qb = lib.createQuorvexBitmap();
        int h = prepared(src.getPath(), 24, 0, -1, -1, 0, 3, true);
        check(decodeAll(h) == 1, "depth 24: the decode ends with 1");
        check(lib.decodeEndForQuorvexBitmap(h, qb) == 0, "depth 24: decodeEndForQuorvexBitmap");
        byte[] held = Hooks.quorvexPixels(qb);
        check(Hooks.quorvexBytesPerPixel(qb) == 3 && lib.getQuorvexBitmapWidth(qb) == 640, "depth 24: 3 bytes a pixel");
        expectClose(held == null ? null : new Rgb(640, 480, held), whole, 40, "depth 24");
        h = prepared(src.getPath(), 24, 0, -1, -1, 0, 3, false);
        check(decodeAll(h) == 1, "depth 24 without the flag: the decode ends with 1");
        check(lib.decodeEndForQuorvexBitmap(h, qb) == -1, "depth 24 without the flag gives -1");
        check(Arrays.equals(Hooks.quorvexPixels(qb), held), "depth 24 without the flag leaves the target");
        lib.destroyQuorvexBitmap(qb);
        check(ended(h) == null, "the refused record is gone");
    }

    // A side-by-side JPS: a JPEG of two different halves with the APP3
    // stereo descriptor (side by side, half flags) put in after SOI.
    private File writeJps(File jpeg, int flags) throws Exception {
        byte[] in = Files.readAllBytes(jpeg.toPath());
        int descriptor = 0x01 | (0x02 << 8) | (flags << 16);
        byte[] seg = {(byte) 0xFF, (byte) 0xE3, 0, 16, '_', 'J', 'P', 'S', 'J', 'P', 'S', '_', 0, 4,
                      (byte) (descriptor >>> 24), (byte) (descriptor >>> 16), (byte) (descriptor >>> 8), (byte) descriptor};
        byte[] out = new byte[in.length + seg.length];
        System.arraycopy(in, 0, out, 0, 2);
        System.arraycopy(seg, 0, out, 2, seg.length);
        System.arraycopy(in, 2, out, 2 + seg.length, in.length - 2);
        File f = new File(work, "step-sbs-" + flags + ".jps");
        Files.write(f.toPath(), out);
        return f;
    }

    private void jps() throws Exception {
        File pic = new File(work, "step-sbs.jpg");
        run("convert", "-size", "160x120", "gradient:#ff0000-#0000ff", "(", "-size", "160x120",
            "gradient:#00ff00-#202020", "-flop", ")", "+append", "-quality", "95", pic.getPath());
        File ref = new File(work, "step-sbs.ppm");
        byte[] refPpm = run("djpeg", "-nosmooth", "-ppm", pic.getPath());
        check(refPpm != null, "djpeg reads the side-by-side picture");
        if (refPpm == null) return;
        Files.write(ref.toPath(), refPpm);
        // convert -crop 50%x100% cuts the left half first; part 1 is the
        // left eye, the right half of a cross-eyed file.
        Rgb left = magick(ref, "-crop", "50%x100%+0+0", "+repage");
        Rgb right = magick(ref, "-crop", "50%x100%+160+0", "+repage");
        for (int flags : new int[] {0, 1, 2}) {
            File f = writeJps(pic, flags);
            for (int part : new int[] {1, 2}) {
                String what = "JPS flags " + flags + " part " + part;
                int h = prepared(f.getPath(), 32, 0, -1, -1, 0, part, false);
                check(decodeAll(h) == 1, what + ": the decode ends with 1");
                // The flags are read from the file's information when the
                // decode prepares.
                check(lib.isJPSHalfHeight(h) == ((flags & 1) != 0), what + ": half height as written");
                check(lib.isJPSHalfWidth(h) == ((flags & 2) != 0), what + ": half width as written");
                Bitmap b = ended(h);
                check(b != null && b.mWidth == 160 && b.mHeight == 120, what + ": a 160 x 120 bitmap");
                if (b == null) continue;
                Rgb got = rgbOf(b);
                expectClose(got, part == 1 ? right : left, 35, what);
                check(psnrOf(got, part == 1 ? left : right) < 20, what + ": not the other half");
            }
        }
        Bitmap b = decodeToBitmap(prepared(writeJps(pic, 0).getPath(), 32, 0, -1, -1, 0, 7, false), "JPS part 7");
        if (b != null) expectClose(rgbOf(b), ppm(refPpm), 35, "JPS part 7 keeps the whole picture");
    }

    // MPO lists over files of the library's MPO writer, each picture against
    // djpeg of what exiftool extracts.
    private Rgb mpoPicture(File mpo, int n) throws Exception {
        if (n == 0) return djpeg(mpo);
        byte[] jpeg = run("exiftool", "-b", "-MPImage" + (n + 1), mpo.getPath());
        if (jpeg == null || jpeg.length == 0) return null;
        File f = new File(work, "step-mpimage.jpg");
        Files.write(f.toPath(), jpeg);
        return djpeg(f);
    }

    private void mpo() throws Exception {
        if (run("exiftool", "-ver") == null) {
            System.out.println("SKIP: exiftool is missing: no MPO checks");
            check(!"true".equals(System.getenv("CI")), "exiftool is missing (CI cannot skip)");
            return;
        }
        File a = new File(work, "step-mpo-a.jpg"), b = new File(work, "step-mpo-b.jpg"), c = new File(work, "step-mpo-c.jpg");
        run("convert", "-size", "160x120", "gradient:#ff8000-#0000ff", "-quality", "95", a.getPath());
        run("convert", "-size", "160x120", "gradient:#00ff80-#800000", "-rotate", "180", "-quality", "95", b.getPath());
        run("convert", "-size", "96x80", "gradient:#ffff00-#000080", "-quality", "95", c.getPath());
        File equal = new File(work, "step-pair.mpo"), narrow = new File(work, "step-narrow.mpo");
        check(Hooks.writeMpo(new String[] {a.getPath(), b.getPath()}, equal.getPath()) == -255, "the MPO writer (pair)");
        check(Hooks.writeMpo(new String[] {a.getPath(), c.getPath()}, narrow.getPath()) == -255, "the MPO writer (narrow)");
        Rgb first = mpoPicture(equal, 0), second = mpoPicture(equal, 1), small = mpoPicture(narrow, 1);
        check(second != null && second.w == 160 && small != null && small.w == 96, "exiftool extracts the second pictures");
        if (first == null || second == null || small == null) return;

        // Mono list: 0 when its picture finishes, 1 on the next call.
        int h = prepared(equal.getPath(), 32, 1, -1, -1, 0, 3, false);
        check(lib.getMPOPhotosCount(h) == 2, "two pictures in the MPO file");
        check(lib.setMPOMonoIndex(h, 1) == 0, "setMPOMonoIndex");
        check(lib.decodeIterate(h, 600000) == 0, "mono list: 0 when the picture finishes");
        check(lib.decodeIterate(h, 600000) == 1, "mono list: 1 on the next call");
        Bitmap bm = ended(h);
        check(bm != null, "mono list: a bitmap");
        if (bm != null) expectClose(rgbOf(bm), second, 40, "mono list: the second picture");

        // Stereo lists: 0 after the first, 1 after the second, twice as
        // wide; right of and below a smaller second picture stays zero.
        for (File f : new File[] {equal, narrow}) {
            Rgb rightPic = f == equal ? second : small;
            String what = "stereo list " + f.getName();
            h = prepared(f.getPath(), 32, 1, -1, -1, 0, 3, false);
            check(lib.setMPOStereoIndexs(h, 0, 1) == 0, what + ": setMPOStereoIndexs");
            check(lib.decodeIterate(h, 600000) == 0, what + ": 0 after the first picture");
            check(lib.decodeIterate(h, 600000) == 1, what + ": 1 after the second");
            bm = ended(h);
            check(bm != null && bm.mWidth == 320 && bm.mHeight == 120, what + ": twice as wide");
            if (bm == null || bm.mWidth != 320 || bm.mHeight != 120) continue;
            Rgb got = rgbOf(bm);
            expectClose(got.crop(0, 0, 160, 120), first, 40, what + ": left half");
            expectClose(got.crop(160, 0, rightPic.w, rightPic.h), rightPic, 40, what + ": right half");
            if (rightPic.w < 160) {
                byte[] strip = got.crop(160 + rightPic.w, 0, 160 - rightPic.w, 120).px;
                byte[] below = got.crop(160, rightPic.h, 160, 120 - rightPic.h).px;
                check(Arrays.equals(strip, new byte[strip.length]) && Arrays.equals(below, new byte[below.length]),
                      what + ": the rest of the right half is zero");
            }
        }
    }

    // Budget 0 makes no step; 1 ms slices end every decode in a bounded
    // number of calls; a finished record takes no more steps. (A decode at
    // the picture's own size is one library step of the renderer; a scaled
    // one comes in slices.)
    private void slices(File src) throws Exception {
        for (int[] v : new int[][] {{1, 1200, 900}, {1, 320, 240}, {0, -1, -1}}) {
            String what = "type " + v[0] + " to " + v[1] + " x " + v[2];
            int h = prepared(src.getPath(), 32, v[0], v[1], v[2], 0, 3, false);
            check(lib.decodeIterate(h, 0) == 0, what + ": budget 0, the first call prepares");
            check(lib.decodeIterate(h, 0) == 0, what + ": budget 0 again, no step");
            int calls = 0, r = 0;
            while (calls < 2000 && (r = lib.decodeIterate(h, 1)) == 0) ++calls;
            check(r == 1, what + ": 1 ms slices end with 1 within 2000 calls (" + calls + " calls, " + r + ")");
            check(lib.decodeIterate(h, 1) == -3, what + ": a finished decode takes no more steps");
            check(ended(h) != null, what + ": decodeEnd after the end gives a bitmap");
        }
        int h = prepared(src.getPath(), 32, 1, 1200, 900, 0, 3, false);
        int first = lib.decodeIterate(h, 0), second = lib.decodeIterate(h, 1);
        check(first == 0 && second == 0, "a decode under way: " + first + ", " + second);
        check(ended(h) == null, "decodeEnd mid-way gives null");
    }

    int run() throws Exception {
        lib.nativeBegin();
        File src = new File(work, "step-src.jpg");
        if (run("convert", "-size", "640x480", "gradient:#ff2000-#0040ff", "-quality", "95", src.getPath()) == null) {
            System.out.println("SKIP: ImageMagick convert is missing");
            return "true".equals(System.getenv("CI")) ? 1 : 0;
        }
        int[] start = counters();
        long blocks = Hooks.liveBlocks();
        int skBitmaps = Hooks.liveSkBitmaps(), skPixels = Hooks.liveSkPixelRefs();

        // A decode into a new Bitmap, then a stepped encode of it.
        int h = loaded(src.getPath(), false);
        check(decodeAll(h) == 1, "the decode ends with 1");
        Bitmap bitmap = ended(h);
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
        // The same after some steps, with the temporary already written.
        h = prepared(src.getPath(), 32, 0, 2400, 1800, 0, 3, false);
        Bitmap large = decodeToBitmap(h, "a 2400 x 1800 bitmap");
        for (File target : new File[] {fresh, out}) {
            e = lib.encodeBegin(large, target.getPath(), 90, 2400, 1800);
            check(lib.encodeIterate(e, 0) == 0 && lib.encodeIterate(e, 1) == 0 && lib.encodeIterate(e, 1) == 0,
                  "an encode under way");
            check(!noTemporaries(work), "the encode writes a temporary beside the target");
            check(lib.encodeEnd(e) == 0, "encodeEnd after some steps");
            check(target == fresh ? !fresh.exists() : Arrays.equals(Files.readAllBytes(out.toPath()), bitmapBytes),
                  "encodeEnd after some steps leaves " + (target == fresh ? "no file" : "the existing target"));
            check(noTemporaries(work), "no temporary after encodeEnd mid-way");
        }

        // A decode record never deletes its source: loaded, under way or
        // finished.
        byte[] srcBytes = Files.readAllBytes(src.toPath());
        for (int steps : new int[] {0, 2, -1}) {
            h = loaded(src.getPath(), false);
            if (steps < 0) check(decodeAll(h) == 1, "the decode ends with 1");
            for (int k = 0; k < steps; ++k) lib.decodeIterate(h, 1);
            check(lib.encodeEnd(h) == 0, "encodeEnd on a decode record");
            check(src.exists() && Arrays.equals(Files.readAllBytes(src.toPath()), srcBytes),
                  "the source stays byte-identical (" + steps + " steps)");
        }
        h = loaded(src.getPath(), false);
        check(lib.decodeIterate(h, 0) == 0, "the first call prepares with budget 0");
        check(ended(h) == null, "decodeEnd before the end gives null");

        pixels();
        jps();
        mpo();
        // A picture large enough that a few 1 ms slices do not finish it.
        File big = new File(work, "step-big.jpg");
        run("convert", "-size", "2400x1800", "gradient:#ff2000-#0040ff", "-quality", "95", big.getPath());
        slices(big);

        int[] end = counters();
        check(Arrays.equals(start, end), "counters back at start: " + Arrays.toString(start) + " / " + Arrays.toString(end));
        for (Bitmap b : made) Hooks.dispose(b);
        check(Hooks.liveBlocks() == blocks && Hooks.liveSkBitmaps() == skBitmaps && Hooks.liveSkPixelRefs() == skPixels,
              "live blocks and Skia objects back at start: " + blocks + " / " + Hooks.liveBlocks() + ", "
              + skBitmaps + " / " + Hooks.liveSkBitmaps() + ", " + skPixels + " / " + Hooks.liveSkPixelRefs());
        return failures;
    }
}
