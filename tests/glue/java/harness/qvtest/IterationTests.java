// Iteration records through the natives on a real JVM (harness mode "iter").
package qvtest;

public final class IterationTests {
    // The iteration natives that answer -2 for handle 0.
    static final String[] NULL_HANDLE_MINUS_2 = {
        "getError", "getWidth", "getHeight", "getMPOPhotosCount", "loadFDIterate", "loadFilePathIterate",
        "loadInputStreamIterate", "setDegree", "setJPSDecodePart", "setLoadFromExifFirst", "setLoadFromKIVOFirst",
        "setMPOMonoIndex", "setMPOStereoIndexs", "setPreferSize", "setScaleType", "setUseQuorvexBitmap",
    };
}
