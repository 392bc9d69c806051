// The one-shot load on the JVM, in one run: LoadImage of a 12 MP JPEG into
// the 1080 x 1920 box against the same library calls made from C++ (what
// the JNI wrapper costs), against TurboJPEG's 1/2 decode plus a bilinear
// resize to the same 1440 x 1080 (without and with a Kivo object), and
// DecodeHQImage against TurboJPEG's full decode plus the resize to 2592 x
// 1944; then the cancel latency of LoadImage on 24 MP (p99 of the time from
// AbortLoadImage to the return). Ends with one line per case:
// ratio <case> <ours_ms> <peer_ms> <ours/peer>.
// Usage: java -Djava.library.path=<lib dirs> BenchOneShot 12mp.jpg 24mp.jpg work-dir
import android.graphics.Bitmap;
import com.zyn.tarvimo.kelmo.util.QuorvexLib2;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

public final class BenchOneShot {
    static native long cppLoad(String path, int boxW, int boxH);
    static native long turboLoad(String path, int scale, int outW, int outH);
    static native int addKivo(String from, String to, int boxW, int boxH);

    private static final int OK = -255, DONE = -254, RUNS = 7;
    private static QuorvexLib2 lib;
    private static final List<String> ratios = new ArrayList<>();

    interface Timed { long run(); }

    private static double bestMs(Timed t) {
        long best = Long.MAX_VALUE;
        for (int i = 0; i < RUNS; ++i) {
            long ns = t.run();
            if (ns < 0) throw new IllegalStateException("a run failed");
            best = Math.min(best, ns);
        }
        return best / 1e6;
    }

    private static long loadImage(String path, Bitmap bm) {
        QuorvexLib2.KelmoImage info = new QuorvexLib2.KelmoImage();
        long t0 = System.nanoTime();
        int r = lib.LoadImage(path, 0, bm, info);
        long t = System.nanoTime() - t0;
        lib.Release(info.mNative);
        return r == OK ? t : -1;
    }

    private static void ratio(String name, double ours, double peer) {
        ratios.add(String.format("ratio %s %.3f %.3f %.3f", name, ours, peer, ours / peer));
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("qvbench_oneshot");
        String p12 = args[0], p24 = args[1], kivo = args[2] + "/bench_12mp_kivo.jpg";
        lib = new QuorvexLib2();
        lib.nativeBegin();
        lib.setDefaultBitmapColorDepth(32);
        lib.OnConfigChange(1080, 1920);
        Bitmap bm = new Bitmap();
        if (addKivo(p12, kivo, 1080, 1920) != OK) throw new IllegalStateException("no Kivo object");

        long first = loadImage(p12, bm);
        System.out.printf("LoadImage 12 MP: first %.1f ms, %d x %d%n", first / 1e6, bm.mWidth, bm.mHeight);
        double load = bestMs(() -> loadImage(p12, bm));
        double cpp = bestMs(() -> cppLoad(p12, 1080, 1920));
        double turbo = bestMs(() -> turboLoad(p12, 2, 1440, 1080));
        double loadKivo = bestMs(() -> loadImage(kivo, bm));
        double cppKivo = bestMs(() -> cppLoad(kivo, 1080, 1920));
        double hq = bestMs(() -> {
            long t0 = System.nanoTime();
            return lib.DecodeHQImage(bm, p12, 0) == DONE ? System.nanoTime() - t0 : -1;
        });
        double turboFull = bestMs(() -> turboLoad(p12, 1, 2592, 1944));
        System.out.printf("LoadImage %.1f ms, C++ %.1f ms (JNI %.1f %%), TurboJPEG 1/2 + bilinear %.1f ms, with Kivo %.1f ms%n",
                          load, cpp, 100 * (load - cpp) / cpp, turbo, loadKivo);
        System.out.printf("with Kivo: LoadImage %.1f ms, the same calls from C++ %.1f ms%n", loadKivo, cppKivo);
        System.out.printf("DecodeHQImage %.1f ms (%d x %d), TurboJPEG + bilinear %.1f ms%n", hq, bm.mWidth, bm.mHeight, turboFull);

        // Cancel latency on 24 MP: abort at spread-out moments of the load.
        lib.LoadImage(p24, 0, bm, null);
        long[] lat = new long[40];
        int n = 0;
        for (int i = 0; i < lat.length; ++i) {
            long[] end = {0};
            int[] res = {0};
            Thread t = new Thread(() -> {
                res[0] = lib.LoadImage(p24, 0, bm, null);
                end[0] = System.nanoTime();
            });
            t.start();
            Thread.sleep(5 + (i * 7) % 120);
            long abortAt = System.nanoTime();
            lib.AbortLoadImage();
            t.join();
            if (res[0] == 31) lat[n++] = end[0] - abortAt;
        }
        long[] got = Arrays.copyOf(lat, n);
        Arrays.sort(got);
        double p99 = n > 0 ? got[Math.min(n - 1, (int) Math.ceil(n * 0.99) - 1)] / 1e6 : -1;
        System.out.printf("cancel latency 24 MP: p99 %.2f ms over %d cancelled loads (goal under 16 ms)%n", p99, n);

        ratio("loadimage_12mp_vs_cpp_calls", load, cpp);
        ratio("loadimage_12mp_vs_turbojpeg_half_bilinear", load, turbo);
        ratio("loadimage_12mp_kivo_vs_turbojpeg_half_bilinear", loadKivo, turbo);
        ratio("loadimage_12mp_kivo_vs_cpp_calls", loadKivo, cppKivo);
        ratio("decodehq_12mp_vs_turbojpeg_bilinear", hq, turboFull);
        ratio("cancel_p99_24mp_vs_16ms_goal", p99, 16.0);
        for (String r : ratios) System.out.println(r);
        lib.nativeRelease();
    }
}
