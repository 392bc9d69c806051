#!/usr/bin/env bash
# The Java-stream side of the iteration benchmark: bench_iteration writes the
# 24 MP picture (and prints the path and descriptor cases), then the Java
# harness's "iterbench" mode loads it from a ByteArrayInputStream at once
# and in steps of 1 and 8 ms against a plain Java loop reading the same
# stream into a byte array (goal: at most 1.2x).
# Usage: bench_iteration_java.sh BENCH_BUILD_DIR   (configured with -DQV_BENCH=ON)
set -eu
build=$(cd "${1:?bench build folder}" && pwd)
src=$(cd "$(dirname "$0")/../tests/glue/java" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target bench_iteration quorvex_zynkelmo2 >/dev/null
lib=$(dirname "$(find "$build" -name 'libquorvex_zynkelmo2.so' | head -1)")
"$build/bench/bench_iteration" "$work/photo.jpg"
mkdir -p "$work/stubs" "$work/rect" "$work/lib" "$work/harness"
javac -nowarn -d "$work/stubs" "$src/stubs/android/graphics/Bitmap.java"
javac -nowarn -d "$work/rect" "$src/rect/android/graphics/Rect.java"
javac -nowarn -cp "$work/stubs:$work/rect" -d "$work/lib" "$src/lib/com/zyn/tarvimo/kelmo/util/QuorvexLib2.java"
javac -nowarn -cp "$work/lib:$work/stubs:$work/rect" -d "$work/harness" "$src"/harness/qvtest/*.java
QV_LOG_CAPTURE="$work/log.txt" java -Djava.library.path="$lib" -cp "$work/harness:$work/lib:$work/stubs:$work/rect" \
  qvtest.Harness iterbench "$work/photo.jpg"
