#!/usr/bin/env bash
# Makes the 12 MP and 24 MP pictures (ImageMagick plasma, cjpeg -quality 90
# -sample 2x2), builds BenchOneShot.java against the Java classes of the
# glue harness and runs it once against the built library and the
# bench-only native (libqvbench_oneshot.so).
# Usage: bench/java/run_bench_oneshot.sh BUILD_DIR   (a -DQV_BENCH=ON build)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build dir}" && pwd)
work="$build/bench-oneshot"
mkdir -p "$work/classes"
[ -f "$work/12mp.jpg" ] || { convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x1 "$work/12mp.ppm" &&
  cjpeg -quality 90 -sample 2x2 -outfile "$work/12mp.jpg" "$work/12mp.ppm"; }
[ -f "$work/24mp.jpg" ] || { convert -size 6000x4000 -seed 11 plasma:fractal -blur 0x1 "$work/24mp.ppm" &&
  cjpeg -quality 90 -sample 2x2 -outfile "$work/24mp.jpg" "$work/24mp.ppm"; }
g="$root/tests/glue/java"
javac -nowarn -d "$work/classes" "$g/stubs/android/graphics/Bitmap.java" "$g/rect/android/graphics/Rect.java" \
  "$g/lib/com/zyn/tarvimo/kelmo/util/QuorvexLib2.java" "$root/bench/java/BenchOneShot.java"
java -Djava.library.path="$build:$build/bench" -cp "$work/classes" BenchOneShot "$work/12mp.jpg" "$work/24mp.jpg" "$work"
