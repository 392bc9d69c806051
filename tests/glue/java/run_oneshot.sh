#!/usr/bin/env bash
# Makes the one-shot fixtures, then runs the harness's oneshot mode against
# the test copy of the library. A missing oracle tool is a visible skip
# (exit 77), or a failure when CI is "true".
# Usage: run_oneshot.sh JAVAC JAVA SRC_DIR LIB_DIR WORK_ROOT [ASAN_RUNTIME]
set -eu
javac=$1 java=$2 src=$3 libdir=$4 root=$5 asan=${6:-}
for tool in convert identify cjpeg djpeg; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIP: oracle tool $tool is missing (scripts/deps.sh installs it)"
    [ "${CI:-}" = true ] && exit 1
    exit 77
  fi
done
fixtures="$root/oneshot-fixtures"
rm -rf "$fixtures"
bash "$src/oneshot_fixtures.sh" "$fixtures"
export QV_ONESHOT_DIR="$fixtures"
exec bash "$src/run_harness.sh" "$javac" "$java" "$src" "$libdir" "$root/oneshot" oneshot "$asan"
