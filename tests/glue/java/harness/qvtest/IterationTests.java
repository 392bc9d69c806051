// Iteration records through the natives on a real JVM (harness mode "iter",
// under -Xcheck:jni): every method on 0, a freed and a stale id; path,
// descriptor and stream loads at once and stepped against identify; Java
// streams that give one byte a read, throw or are empty; Exif thumbnail
// first; MPO counts, kinds and parallax after each load form; the pixel
// buffer counters back at their start once every record has ended.
package qvtest;

import com.zyn.tarvimo.kelmo.util.QuorvexLib2;
import java.io.ByteArrayInputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;

public final class IterationTests {
    // The iteration natives that answer -2 for handle 0.
    static final String[] NULL_HANDLE_MINUS_2 = {
        "getError", "getWidth", "getHeight", "getMPOPhotosCount", "loadFDIterate", "loadFilePathIterate",
        "loadInputStreamIterate", "setDegree", "setJPSDecodePart", "setLoadFromExifFirst", "setLoadFromKIVOFirst",
        "setMPOMonoIndex", "setMPOStereoIndexs", "setPreferSize", "setScaleType", "setUseQuorvexBitmap",
    };

    private static final int NULL_HANDLE = -2, BAD_HANDLE = -3, NO_MEMORY = -5, FAILED = -1, LOADED = 3;
    private static final LogCapture log = new LogCapture();
    private static int failures = 0;
    private static Path fixtures;
    private static Path scratch;

    private static void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAIL: " + what);
        }
    }

    private static String run(String... command) throws Exception {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        return p.waitFor() == 0 ? out : "";
    }

    private static String identify(Path file) throws Exception {
        return run("identify", "-format", "%w %h %[interlace]", file.toString());
    }

    private static String described(QuorvexLib2 lib, int h) {
        return lib.getWidth(h) + " " + lib.getHeight(h) + (lib.isProgressiveJpeg(h) ? " JPEG" : " None");
    }

    private static boolean logged(List<LogCapture.Entry> entries, String text) {
        for (LogCapture.Entry e : entries) if (e.text.equals(text)) return true;
        return false;
    }

    // ---- handles ----

    interface Call {
        Object on(int h) throws Exception;
    }

    private static void everyMethodOnDeadHandles(QuorvexLib2 lib) throws Exception {
        int freed = lib.decodeBegin();
        check(lib.decodeEnd(freed) == null, "decodeEnd of an undecoded record is null");
        // A stale id: its slot is reused by a newer record.
        int stale = lib.decodeBegin();
        lib.decodeEnd(stale);
        int live = lib.decodeBegin();
        check(live != stale && live != freed, "a reused slot gives a new id");
        int bitmap = lib.createQuorvexBitmap();
        InputStream stream = new ByteArrayInputStream(new byte[4]);
        FileDescriptor fd = FileDescriptor.in;
        Call[] calls = {
            h -> lib.getError(h), h -> lib.getWidth(h), h -> lib.getHeight(h), h -> lib.getMPOPhotosCount(h),
            h -> lib.setDegree(h, 90), h -> lib.setPreferSize(h, 1, 1), h -> lib.setScaleType(h, 1),
            h -> lib.setBitmapColorDepth(h, 32), h -> lib.setLoadFromExifFirst(h, true),
            h -> lib.setLoadFromKIVOFirst(h, true), h -> lib.setMPOMonoIndex(h, 0),
            h -> lib.setMPOStereoIndexs(h, 0, 1), h -> lib.setJPSDecodePart(h, 1), h -> lib.setUseQuorvexBitmap(h),
            h -> lib.loadFromFilePath(h, "/no/such.jpg"), h -> lib.loadFromFilePath(h, "/no/such.jpg", true),
            h -> lib.loadFromFileDescriptor(h, fd, true), h -> lib.loadFromInputStream(h, stream, false),
            h -> lib.loadFromInputStream(h, stream, true), h -> lib.loadFromBitmap(h, new android.graphics.Bitmap(), 1, 1),
            h -> lib.loadFilePathIterate(h, 5), h -> lib.loadFDIterate(h, 5), h -> lib.loadInputStreamIterate(h, 5),
        };
        int[] handles = {0, freed, stale, bitmap, -1};
        for (int h : handles) {
            int expected = h == 0 ? NULL_HANDLE : BAD_HANDLE;
            for (int i = 0; i < calls.length; ++i) {
                Object r = calls[i].on(h);
                check(Integer.valueOf(expected).equals(r), "call " + i + " on handle " + h + " gave " + r + ", expected " + expected);
            }
            check(lib.getMPOType(h) == 0 && lib.getParallaxValue(h, 0, true) == 0, "MPO kind and parallax 0 on " + h);
            check(!lib.isJPSHalfHeight(h) && !lib.isJPSHalfWidth(h) && !lib.isProgressiveJpeg(h) && !lib.isLoadFromExif(h),
                  "boolean getters false on " + h);
            lib.setBufferSize(h, 4096);
            check(lib.decodeEnd(h) == null, "decodeEnd on " + h);
        }
        // Argument checks that come before the handle.
        check(lib.setBitmapColorDepth(0, 8) == -4, "depth 8 on handle 0 gives -4");
        check(lib.loadFromFilePath(live, null) == -4, "null path -4");
        check(lib.loadFromFileDescriptor(0, null, false) == FAILED, "null descriptor -1");
        check(lib.loadFromInputStream(0, null, true) == FAILED, "null stream -1");
        check(lib.loadFromBitmap(0, null, 1, 1) == FAILED, "null bitmap -1");
        check(lib.loadFromBitmap(live, new android.graphics.Bitmap(), 1, 1) == FAILED, "a bitmap without pixels -1");
        check(lib.getError(live) == 0, "a live record's error is 0");
        lib.destroyQuorvexBitmap(bitmap);
        lib.decodeEnd(live);
    }

    // ---- loads ----

    private static Path sized(byte[] jpeg, int size) throws IOException {
        byte[] bytes = Arrays.copyOf(jpeg, size);
        for (int i = jpeg.length; i < size; ++i) bytes[i] = 0x5A;
        Path p = scratch.resolve("iter_java_" + size + ".jpg");
        Files.write(p, bytes);
        return p;
    }

    // Steps a prepared load to its end: the number of calls, or -1.
    interface Step {
        int on(int h, long budget);
    }

    private static int stepToEnd(Step step, int h, long budget) {
        for (int calls = 1; calls < 1000000; ++calls) {
            int r = step.on(h, budget);
            if (r == LOADED) return calls;
            if (r != 0) return -1;
        }
        return -1;
    }

    private static void loadsAgainstIdentify(QuorvexLib2 lib) throws Exception {
        byte[] jpeg = Files.readAllBytes(fixtures.resolve("iter_small_prog.jpg"));
        String expected = identify(fixtures.resolve("iter_small_prog.jpg"));
        check(!expected.isEmpty(), "identify ran");
        for (int chunk : new int[] {4096, 131072}) {
            for (int size : new int[] {chunk - 1, chunk, chunk + 1, 3 * chunk}) {
                Path file = sized(jpeg, size);
                for (long budget : new long[] {0, 1, 100}) {
                    String what = "size " + size + " chunk " + chunk + " budget " + budget;
                    int bound = size / chunk + 2;
                    int h = lib.decodeBegin();
                    lib.setBufferSize(h, chunk);
                    check(lib.loadFromFilePath(h, file.toString(), true) == 0, "path prepared, " + what);
                    int calls = stepToEnd(lib::loadFilePathIterate, h, budget);
                    check(calls >= 1 && calls <= bound, "path stepped in " + calls + " calls, " + what);
                    check(described(lib, h).equals(expected), "path stepped " + described(lib, h) + ", " + what);
                    check(lib.getError(h) == -255, "state -255 after the stepped path load, " + what);
                    lib.decodeEnd(h);
                    try (FileInputStream in = new FileInputStream(file.toFile())) {
                        h = lib.decodeBegin();
                        lib.setBufferSize(h, chunk);
                        check(lib.loadFromFileDescriptor(h, in.getFD(), true) == 0, "fd prepared, " + what);
                        calls = stepToEnd(lib::loadFDIterate, h, budget);
                        check(calls >= 1 && calls <= bound, "fd stepped in " + calls + " calls, " + what);
                        check(described(lib, h).equals(expected), "fd stepped " + described(lib, h) + ", " + what);
                        lib.decodeEnd(h);
                    }
                    h = lib.decodeBegin();
                    lib.setBufferSize(h, chunk);
                    check(lib.loadFromInputStream(h, new ByteArrayInputStream(Files.readAllBytes(file)), true) == 0,
                          "stream prepared, " + what);
                    check(stepToEnd(lib::loadInputStreamIterate, h, budget) >= 1, "stream stepped, " + what);
                    check(described(lib, h).equals(expected), "stream stepped " + described(lib, h) + ", " + what);
                    lib.decodeEnd(h);
                }
                // At once.
                int h = lib.decodeBegin();
                check(lib.loadFromFilePath(h, file.toString()) == 0 && described(lib, h).equals(expected), "path at once, " + size);
                lib.decodeEnd(h);
                try (FileInputStream in = new FileInputStream(file.toFile())) {
                    h = lib.decodeBegin();
                    check(lib.loadFromFileDescriptor(h, in.getFD(), false) == 0 && described(lib, h).equals(expected),
                          "fd at once, " + size);
                    check(lib.getError(h) == -255, "state -255 after the descriptor load");
                    lib.decodeEnd(h);
                }
                h = lib.decodeBegin();
                check(lib.loadFromInputStream(h, new ByteArrayInputStream(Files.readAllBytes(file)), false) == 0
                          && described(lib, h).equals(expected), "stream at once, " + size);
                lib.decodeEnd(h);
                Files.delete(file);
            }
        }
    }

    // ---- Java streams ----

    private static final class OneByte extends InputStream {
        private final byte[] data;
        private int at = 0;
        OneByte(byte[] data) { this.data = data; }
        @Override public int read() { return at < data.length ? data[at++] & 0xFF : -1; }
        @Override public int read(byte[] b) {
            if (at >= data.length) return -1;
            b[0] = data[at++];
            return 1;
        }
    }

    private static final class Throwing extends InputStream {
        private int reads = 0;
        @Override public int read() throws IOException { throw new IOException("broken"); }
        @Override public int read(byte[] b) throws IOException {
            if (reads++ == 0) {
                Arrays.fill(b, 0, 100, (byte) 0xFF);
                return 100;
            }
            throw new IOException("broken");
        }
    }

    private static void streams(QuorvexLib2 lib) throws Exception {
        byte[] jpeg = Files.readAllBytes(fixtures.resolve("iter_small.jpg"));
        String expected = identify(fixtures.resolve("iter_small.jpg"));
        for (long budget : new long[] {0, 1, 100}) {
            int h = lib.decodeBegin();
            lib.setBufferSize(h, 4096);
            check(lib.loadFromInputStream(h, new OneByte(jpeg), true) == 0, "one-byte stream prepared");
            int calls = stepToEnd(lib::loadInputStreamIterate, h, budget);
            check(calls >= 1, "one-byte stream stepped, budget " + budget);
            check(described(lib, h).equals(expected), "one-byte stream " + described(lib, h));
            lib.decodeEnd(h);
        }
        int h = lib.decodeBegin();
        check(lib.loadFromInputStream(h, new OneByte(jpeg), false) == 0 && described(lib, h).equals(expected),
              "one-byte stream at once");
        lib.decodeEnd(h);
        // Throwing: -1 and nothing pending (a pending exception would be thrown out of the call).
        for (boolean stepped : new boolean[] {false, true}) {
            h = lib.decodeBegin();
            int mark = log.mark();
            int r;
            if (stepped) {
                check(lib.loadFromInputStream(h, new Throwing(), true) == 0, "throwing stream prepared");
                r = lib.loadInputStreamIterate(h, 100);
            } else {
                r = lib.loadFromInputStream(h, new Throwing(), false);
            }
            check(r == FAILED, "throwing stream gives -1 (" + (stepped ? "stepped" : "at once") + "): " + r);
            check(logged(log.messagesSince(mark), "read inputstream error"), "the failed read is logged");
            lib.decodeEnd(h);
        }
        // Empty: -5 at once; "Bufsize 0" and -1 stepped.
        h = lib.decodeBegin();
        check(lib.loadFromInputStream(h, new ByteArrayInputStream(new byte[0]), false) == NO_MEMORY, "empty stream at once -5");
        lib.decodeEnd(h);
        h = lib.decodeBegin();
        check(lib.loadFromInputStream(h, new ByteArrayInputStream(new byte[0]), true) == 0, "empty stream prepared");
        int mark = log.mark();
        check(lib.loadInputStreamIterate(h, 100) == FAILED, "empty stream stepped -1");
        check(logged(log.messagesSince(mark), "Bufsize 0"), "Bufsize 0 logged: " + log.messagesSince(mark));
        check(lib.getError(h) == FAILED, "the failure is the state");
        lib.decodeEnd(h);
        // A second load on one record releases the first.
        h = lib.decodeBegin();
        check(lib.loadFromInputStream(h, new ByteArrayInputStream(jpeg), true) == 0, "first load");
        check(lib.loadFromFilePath(h, fixtures.resolve("iter_small_prog.jpg").toString()) == 0, "second load");
        check(lib.isProgressiveJpeg(h), "the second picture");
        check(lib.loadInputStreamIterate(h, 5) == FAILED, "the first load's stream is gone");
        lib.decodeEnd(h);
    }

    // ---- Exif and MPO ----

    private static void exifFirst(QuorvexLib2 lib) throws Exception {
        Path thumbnail = scratch.resolve("iter_java_thumb.jpg");
        Files.write(thumbnail, new ProcessBuilder("exiftool", "-b", "-ThumbnailImage", fixtures.resolve("iter_thumb.jpg").toString())
                                   .start().getInputStream().readAllBytes());
        String thumbSize = identify(thumbnail);
        Files.delete(thumbnail);
        check(!thumbSize.isEmpty(), "exiftool gave the thumbnail");
        for (String name : new String[] {"iter_thumb.jpg", "base420.jpg"}) {
            boolean has = name.equals("iter_thumb.jpg");
            Path file = fixtures.resolve(name);
            for (int form = 0; form < 3; ++form) {
                int h = lib.decodeBegin();
                lib.setLoadFromExifFirst(h, true);
                int r;
                if (form == 0) {
                    r = lib.loadFromFilePath(h, file.toString());
                } else if (form == 1) {
                    r = lib.loadFromInputStream(h, new ByteArrayInputStream(Files.readAllBytes(file)), false);
                } else {
                    lib.loadFromFilePath(h, file.toString(), true);
                    r = stepToEnd(lib::loadFilePathIterate, h, 100) > 0 ? 0 : -1;
                }
                check(r == 0, name + " form " + form + " loads");
                check(lib.isLoadFromExif(h) == has, name + " form " + form + " isLoadFromExif");
                check(described(lib, h).equals(has ? thumbSize : identify(file)), name + " form " + form + ": " + described(lib, h));
                lib.decodeEnd(h);
            }
        }
    }

    private static void mpo(QuorvexLib2 lib) throws Exception {
        String mpf = run("exiftool", "-s", "-MPF:NumberOfImages", "-MPF:MPImageType", fixtures.resolve("iter_mpo.mpo").toString());
        check(mpf.contains("Multi-frame Disparity") && mpf.contains(": 2"), "exiftool reads the MPO fixture: " + mpf);
        Object[][] cases = {
            {"iter_mpo.mpo", 2, 2, new int[] {90, -83, 9, 108}},
            {"iter_mpo_type10002.mpo", 2, 0, new int[] {0, 0, 0, 0}},
            {"iter_mpo_offset.mpo", 2, 2, new int[] {0, 0, 0, 0}},
            {"base420.jpg", 0, 0, new int[] {0, 0, 0, 0}},
        };
        for (Object[] c : cases) {
            Path file = fixtures.resolve((String) c[0]);
            for (int form = 0; form < 3; ++form) {
                String what = c[0] + " form " + form;
                int h = lib.decodeBegin();
                int r;
                if (form == 0) {
                    r = lib.loadFromFilePath(h, file.toString());
                } else if (form == 1) {
                    try (FileInputStream in = new FileInputStream(file.toFile())) {
                        r = lib.loadFromFileDescriptor(h, in.getFD(), false);
                    }
                } else {
                    r = lib.loadFromInputStream(h, new ByteArrayInputStream(Files.readAllBytes(file)), false);
                }
                check(r == 0, what + " loads");
                check(lib.getMPOPhotosCount(h) == (Integer) c[1], what + " count " + lib.getMPOPhotosCount(h));
                check(lib.getMPOType(h) == (Integer) c[2], what + " kind " + lib.getMPOType(h));
                int[] p = (int[]) c[3];
                int[] got = {lib.getParallaxValue(h, 0, true), lib.getParallaxValue(h, 0, false),
                             lib.getParallaxValue(h, 1, true), lib.getParallaxValue(h, 1, false)};
                check(Arrays.equals(p, got), what + " parallax " + Arrays.toString(got));
                if ((Integer) c[1] == 2) {
                    check(lib.setMPOStereoIndexs(h, 0, 1) == 0 && lib.setMPOMonoIndex(h, 2) == -4, what + " list setters");
                    check(lib.setUseQuorvexBitmap(h) == 0, what + " pixel buffer after a list");
                } else {
                    check(lib.setMPOMonoIndex(h, 0) == -4, what + " no list without an MPO");
                }
                lib.decodeEnd(h);
            }
        }
    }

    private static int[] counters(QuorvexLib2 lib) {
        int mark = log.mark();
        lib.printResourceLog();
        for (LogCapture.Entry e : log.messagesSince(mark)) {
            if (!e.text.startsWith("QuorvexBitmap count:")) continue;
            String[] parts = e.text.replaceAll("[^0-9-]+", " ").trim().split(" ");
            int[] out = new int[parts.length];
            for (int i = 0; i < parts.length; ++i) out[i] = Integer.parseInt(parts[i]);
            return out;
        }
        return new int[0];
    }

    static int run(QuorvexLib2 lib) throws Exception {
        String dir = System.getenv("QV_FIXTURES");
        if (dir == null || !Files.exists(Path.of(dir, "iter_mpo.mpo")) || run("identify", "-version").isEmpty()
            || run("exiftool", "-ver").isEmpty()) {
            if ("true".equals(System.getenv("CI"))) {
                check(false, "fixtures or tools of the iteration harness missing (CI cannot skip)");
                return failures;
            }
            System.out.println("SKIP: iteration harness: fixtures, identify or exiftool missing");
            return 0;
        }
        fixtures = Path.of(dir);
        scratch = Files.createTempDirectory("qv_iter_harness");
        int[] before = counters(lib);
        everyMethodOnDeadHandles(lib);
        loadsAgainstIdentify(lib);
        streams(lib);
        exifFirst(lib);
        mpo(lib);
        int[] after = counters(lib);
        check(before.length == 4 && Arrays.equals(before, after),
              "counters back at start: " + Arrays.toString(before) + " vs " + Arrays.toString(after));
        Files.deleteIfExists(scratch);
        return failures;
    }
}
