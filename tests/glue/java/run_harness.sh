#!/usr/bin/env bash
# Compiles the Java harness with javac and runs one of its modes under
# java -Xcheck:jni against the built library. Fails on a harness failure, a
# JVM crash or any JNI warning of the checked mode.
# Usage: run_harness.sh JAVAC JAVA SRC_DIR LIB_DIR WORK_DIR MODE [ASAN_RUNTIME]
set -eu
javac=$1 java=$2 src=$3 libdir=$4 work=$5 mode=$6 asan=${7:-}
rm -rf "$work"
mkdir -p "$work/lib" "$work/stubs" "$work/rect" "$work/harness"
"$javac" -nowarn -d "$work/stubs" "$src/stubs/android/graphics/Bitmap.java"
"$javac" -nowarn -d "$work/rect" "$src/rect/android/graphics/Rect.java"
lib_src="$src/lib/com/zyn/tarvimo/kelmo/util/QuorvexLib2.java"
"$javac" -nowarn -cp "$work/stubs:$work/rect" -d "$work/lib" "$lib_src"
"$javac" -nowarn -cp "$work/lib:$work/stubs:$work/rect" -d "$work/harness" "$src"/harness/qvtest/*.java
cp="$work/harness:$work/lib:$work/stubs"
if [ "$mode" = lacking ]; then
  # The same class without one of its natives, ahead on the class path.
  mkdir -p "$work/lacking-src" "$work/lacking"
  grep -v 'native void printResourceLog' "$lib_src" > "$work/lacking-src/QuorvexLib2.java"
  "$javac" -nowarn -cp "$work/stubs:$work/rect" -d "$work/lacking" "$work/lacking-src/QuorvexLib2.java"
  cp="$work/harness:$work/lacking:$work/lib:$work/stubs"
fi
[ "$mode" = norect ] || cp="$cp:$work/rect"
export QV_LOG_CAPTURE="$work/log.txt"
rm -f "$QV_LOG_CAPTURE"
[ "$mode" = mask0 ] && export QV_LOG_MASK=0
if [ -n "$asan" ]; then
  # The library is instrumented, the JVM is not: the sanitizer runtime must
  # come first, and the JVM's own signal use and exit-time memory left alone.
  export LD_PRELOAD="$asan"
  export ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0
  # After a refused JNI_OnLoad the JVM unloads the library and then formats
  # its event log with the library's name, which the unload freed: a fault
  # of the JVM that the printf interceptor reports. Only that mode drops the
  # interceptor's argument checks.
  [ "$mode" = lacking ] && ASAN_OPTIONS="$ASAN_OPTIONS:check_printf=0"
fi
set +e
"$java" -Xcheck:jni -Djava.library.path="$libdir" -cp "$cp" qvtest.Harness "$mode" > "$work/out.txt" 2>&1
rc=$?
set -e
cat "$work/out.txt"
if [ $rc -ne 0 ]; then
  echo "harness $mode: java exited with $rc"; exit 1
fi
if grep -q "WARNING" "$work/out.txt"; then
  echo "harness $mode: the JVM reported JNI warnings"; exit 1
fi
