// The fields of the platform's Rect that the glue reads. Compiled apart, so
// that a run can leave it off the class path.
package android.graphics;

public final class Rect {
    public int left;
    public int top;
    public int right;
    public int bottom;
}
