// The Java harness of the glue, run by ctest under java -Xcheck:jni (the JVM
// is the oracle for JNI misuse; the runner fails on any JNI warning).
// Modes:
//   main     registration of all 63 natives, each called once; nativeBegin;
//            depths; the QuorvexBitmap natives and their counters; stale
//            and twice-destroyed handles; one mask initialisation per file
//   mask0    with QV_LOG_MASK=0: masked messages silent, unmasked ones not
//   norect   android.graphics.Rect missing from the class path
//   lacking  the class lacks one native: System.loadLibrary must fail
//   iter     iteration records: handles, loads, streams, Exif, MPO (IterationTests)
//   stepcodec stepped decodes and encodes, judged by djpeg, ImageMagick and
//            identify; file safety and counters (StepCodecTests)
//   oneshot  the one-shot loads, decodes and crops (OneShot.java; run by
//            run_oneshot.sh against the test copy of the library)
package qvtest;

import com.zyn.tarvimo.kelmo.util.QuorvexLib2;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

public final class Harness {
    private static final int LOG_DEBUG = 3, LOG_INFO = 4, LOG_ERROR = 6;
    private static final String TAG = "QuorvexLib";
    private static final String BITMAP_TAG = "QUORVEXBITMAP";

    private static final LogCapture log = new LogCapture();
    private static int failures = 0;

    private static void check(boolean ok, String what) {
        if (!ok) {
            ++failures;
            System.out.println("FAIL: " + what);
        }
    }

    private static boolean logged(List<LogCapture.Entry> entries, int prio, String tag, String text) {
        for (LogCapture.Entry e : entries)
            if (e.kind == 'L' && e.priority == prio && e.tag.equals(tag) && e.text.equals(text)) return true;
        return false;
    }

    private static boolean anyWithTag(List<LogCapture.Entry> entries, String tag) {
        for (LogCapture.Entry e : entries) if (e.kind == 'L' && e.tag.equals(tag)) return true;
        return false;
    }

    // Each mask byte (one per glue source file) is initialised at most once.
    private static void checkMaskInitOncePerFile(int atLeast) {
        Map<String, Integer> calls = new HashMap<>();
        for (LogCapture.Entry e : log.all()) if (e.kind == 'M') calls.merge(e.text, 1, Integer::sum);
        for (Map.Entry<String, Integer> c : calls.entrySet())
            check(c.getValue() == 1, "mask " + c.getKey() + " initialised " + c.getValue() + " times");
        check(calls.size() >= atLeast, "expected at least " + atLeast + " glue files to initialise their mask, saw " + calls.size());
    }

    private static Object defaultArg(Class<?> t) {
        if (t == int.class) return 0;
        if (t == long.class) return 0L;
        if (t == boolean.class) return false;
        return null;
    }

    private static String key(Method m) {
        StringBuilder b = new StringBuilder(m.getName()).append('(');
        for (Class<?> p : m.getParameterTypes()) b.append(p.getSimpleName()).append(',');
        return b.append(')').toString();
    }

    // Every native is bound and answers its stub value (or, for the built
    // ones, what a zero handle gets).
    private static void callEveryNative(QuorvexLib2 lib) throws Exception {
        Map<String, Object> special = new HashMap<>();
        special.put("getQuorvexBitmapWidth", 0);
        special.put("getQuorvexBitmapHeight", 0);
        special.put("encodeBegin", 0);
        // Iteration records: handle 0 gives -2 (MPO kind and parallax 0), a null path -4, depth 0 -4.
        for (String n : IterationTests.NULL_HANDLE_MINUS_2) special.put(n, -2);
        special.put("getMPOType", 0);
        special.put("getParallaxValue", 0);
        special.put("loadFromFilePath", -4);
        special.put("setBitmapColorDepth", -4);
        special.put("encodeBeginByQuorvexBitmap", 0);
        special.put("decodeIterate", -2);
        special.put("decodeEndForQuorvexBitmap", -3);
        special.put("encodeIterate", -2);
        special.put("encodeEnd", -2);
        for (String n : new String[] {"LoadImage", "LoadImage2", "LoadImageStream", "DecodeHQImage", "DecodeHQImageStream"}) special.put(n, 3);
        List<Method> natives = new ArrayList<>();
        for (Method m : QuorvexLib2.class.getDeclaredMethods())
            if (Modifier.isNative(m.getModifiers())) natives.add(m);
        check(natives.size() == 63, "QuorvexLib2 declares " + natives.size() + " natives, expected 63");
        natives.sort((a, b) -> key(a).compareTo(key(b)));
        Set<String> called = new HashSet<>();
        for (Method m : natives) {
            Object[] args = new Object[m.getParameterCount()];
            for (int i = 0; i < args.length; ++i) args[i] = defaultArg(m.getParameterTypes()[i]);
            Object r;
            try {
                r = m.invoke(lib, args);
            } catch (InvocationTargetException e) {
                check(false, key(m) + " threw " + e.getCause());
                continue;
            }
            called.add(key(m));
            Class<?> rt = m.getReturnType();
            String n = m.getName();
            if (n.equals("createQuorvexBitmap")) {
                int h = (Integer) r;
                check(h != 0, "createQuorvexBitmap gave 0");
                lib.destroyQuorvexBitmap(h);
            } else if (n.equals("decodeBegin")) {
                int h = (Integer) r;
                check(h != 0, "decodeBegin gave 0");
                check(lib.decodeEnd(h) == null, "decodeEnd of an undecoded record gives null");
            } else if (special.containsKey(n)) {
                check(special.get(n).equals(r), key(m) + " gave " + r + ", expected " + special.get(n));
            } else if (rt == int.class) {
                check(Integer.valueOf(-1).equals(r), key(m) + " gave " + r + ", expected -1");
            } else if (rt == boolean.class) {
                check(Boolean.FALSE.equals(r), key(m) + " gave " + r + ", expected false");
            } else if (rt != void.class) {
                check(r == null, key(m) + " gave " + r + ", expected null");
            }
        }
        check(called.size() == 63, "called " + called.size() + " distinct natives");
    }

    static int[] resourceCounters(QuorvexLib2 lib) {
        int mark = log.mark();
        lib.printResourceLog();
        for (LogCapture.Entry e : log.messagesSince(mark)) {
            if (e.priority != LOG_DEBUG || !e.tag.equals(BITMAP_TAG) || !e.text.startsWith("QuorvexBitmap count:")) continue;
            String[] parts = e.text.replaceAll("[^0-9-]+", " ").trim().split(" ");
            int[] out = new int[parts.length];
            for (int i = 0; i < parts.length; ++i) out[i] = Integer.parseInt(parts[i]);
            return out;
        }
        check(false, "printResourceLog wrote no counters");
        return new int[0];
    }

    private static void quorvexBitmaps(QuorvexLib2 lib) {
        int[] before = resourceCounters(lib);
        int a = lib.createQuorvexBitmap();
        int b = lib.createQuorvexBitmap();
        check(a != 0 && b != 0 && a != b, "two distinct non-zero handles");
        int[] during = resourceCounters(lib);
        check(during.length == 4 && during[0] == before[0] + 2 && during[2] == before[2] + 2,
              "count and new count raised by two objects");
        check(lib.getQuorvexBitmapWidth(a) == 0 && lib.getQuorvexBitmapHeight(a) == 0, "a new object is empty");
        int mark = log.mark();
        check(!lib.copyFromQuorvexBitmap(a, b), "copy from an empty object fails");
        check(logged(log.messagesSince(mark), LOG_DEBUG, BITMAP_TAG, "setBitmap NG - error parameter 00000000 0,0 (nil),0"),
              "the refused copy is logged with its pointer as %p: " + log.messagesSince(mark));
        check(lib.copyFromQuorvexBitmap(a, a), "copy of an object onto itself is true");
        lib.swapQuorvexBitmap(a, b);
        lib.clearQuorvexBitmap(a);
        lib.destroyQuorvexBitmap(a);
        lib.destroyQuorvexBitmap(a);  // twice: a no-op
        check(lib.getQuorvexBitmapWidth(a) == 0, "stale handle reads width 0");
        check(!lib.copyFromQuorvexBitmap(a, b) && !lib.copyFromQuorvexBitmap(b, a), "stale handle copies nothing");
        lib.swapQuorvexBitmap(a, b);
        lib.clearQuorvexBitmap(a);
        int c = lib.createQuorvexBitmap();
        check(c != a, "a recycled slot gives a new id");
        lib.destroyQuorvexBitmap(a);  // the stale id must not destroy c
        check(lib.copyFromQuorvexBitmap(c, c), "the object behind a new id survives the stale destroy");
        lib.destroyQuorvexBitmap(c);
        lib.destroyQuorvexBitmap(b);
        lib.destroyQuorvexBitmap(0);
        lib.destroyQuorvexBitmap(-1);
        lib.destroyQuorvexBitmap(0x7fffffff);
        int[] after = resourceCounters(lib);
        check(java.util.Arrays.equals(before, after),
              "counters back at start: " + java.util.Arrays.toString(before) + " vs " + java.util.Arrays.toString(after));
    }

    private static void mainMode() throws Exception {
        QuorvexLib2 lib = new QuorvexLib2();
        List<LogCapture.Entry> atLoad = log.all();
        check(logged(atLoad, LOG_INFO, TAG, "AFTER_VANTU4PLUS"), "JNI_OnLoad logs AFTER_VANTU4PLUS");

        callEveryNative(lib);

        int mark = log.mark();
        lib.nativeBegin();
        List<LogCapture.Entry> begin = log.messagesSince(mark);
        check(logged(begin, LOG_INFO, TAG, "Quorvex_nativeBegin: setup global ref success"), "nativeBegin success log");
        check(begin.size() == 1, "nativeBegin logs only its success: " + begin);
        mark = log.mark();
        lib.nativeBegin();  // again: replaces the references
        check(logged(log.messagesSince(mark), LOG_INFO, TAG, "Quorvex_nativeBegin: setup global ref success"),
              "a second nativeBegin succeeds too");

        mark = log.mark();
        lib.setDefaultBitmapColorDepth(16);
        lib.setDefaultBitmapColorDepth(32);
        check(log.messagesSince(mark).isEmpty(), "depths 16 and 32 are accepted silently");
        lib.setDefaultBitmapColorDepth(24);
        check(logged(log.messagesSince(mark), LOG_DEBUG, TAG, "[QuorvexIter] set color mode failed. Not support 24"),
              "depth 24 is refused with its log");
        lib.setDefaultBitmapColorDepth(16);
        lib.OnConfigChange(40000, 480);
        lib.OnConfigChange(320, 480);

        quorvexBitmaps(lib);
        lib.nativeRelease();
        lib.nativeRelease();  // the mutex is never destroyed: twice is harmless
        checkMaskInitOncePerFile(2);
    }

    private static void mask0Mode() {
        QuorvexLib2 lib = new QuorvexLib2();
        lib.nativeBegin();
        lib.setDefaultBitmapColorDepth(24);
        lib.printResourceLog();
        List<LogCapture.Entry> all = log.all();
        check(!anyWithTag(all, TAG), "mask 0 silences every masked message: " + all);
        check(anyWithTag(all, BITMAP_TAG), "the pixel buffer class logs without a mask");
        checkMaskInitOncePerFile(2);
    }

    private static void noRectMode() {
        QuorvexLib2 lib = new QuorvexLib2();
        int mark = log.mark();
        lib.nativeBegin();
        List<LogCapture.Entry> begin = log.messagesSince(mark);
        check(logged(begin, LOG_ERROR, TAG, "Quorvex_nativeBegin: find jclass Rect fail"), "missing Rect is logged: " + begin);
        check(!logged(begin, LOG_INFO, TAG, "Quorvex_nativeBegin: setup global ref success"), "no success without Rect");
        check(begin.size() == 1, "nativeBegin stops at the missing class: " + begin);
        // The natives keep working after the failed set-up.
        int h = lib.createQuorvexBitmap();
        check(h != 0, "natives still work");
        lib.destroyQuorvexBitmap(h);
    }

    private static void lackingMode() {
        try {
            new QuorvexLib2();
            check(false, "System.loadLibrary succeeded although a native is missing");
        } catch (UnsatisfiedLinkError expected) {
            // JNI_OnLoad answered -1: the VM refuses the library.
        }
        List<LogCapture.Entry> all = log.all();
        boolean refused = false;
        for (LogCapture.Entry e : all) refused |= e.kind == 'L' && e.tag.equals("JNIHelp") && e.priority == LOG_ERROR;
        check(refused, "the failed registration is logged: " + all);
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "main";
        switch (mode) {
            case "main": mainMode(); break;
            case "mask0": mask0Mode(); break;
            case "norect": noRectMode(); break;
            case "lacking": lackingMode(); break;
            case "iter": failures += IterationTests.run(new QuorvexLib2()); break;
            case "stepcodec":
                failures += new StepCodecTests(new QuorvexLib2(),
                        new java.io.File(System.getenv("QV_LOG_CAPTURE")).getParentFile(), log).run();
                break;
            case "oneshot": failures += OneShot.run(); break;
            case "iterbench": IterationTests.bench(new QuorvexLib2(), args[1]); break;
            default: throw new IllegalArgumentException("unknown mode " + mode);
        }
        if (failures != 0) {
            System.out.println("harness " + mode + ": " + failures + " failure(s)");
            System.exit(1);
        }
        System.out.println("harness " + mode + " ok");
    }
}
