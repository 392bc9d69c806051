#!/usr/bin/env bash
# Builds the JPEG header fuzz target with clang (libFuzzer + ASan + UBSan) and
# runs it for a bounded time from a seed corpus of the test fixtures.
# Usage: scripts/fuzz_jpeghdr.sh [seconds=60] [build dir=build/fuzz-jpeghdr]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh --fuzz
secs=${1:-60}
out=${2:-build/fuzz-jpeghdr}
mkdir -p "$out/corpus"
srcs="tests/fuzz/fuzz_jpeghdr.cpp ipp/qvb/codecs/jpeg/qvbjpeg/header/*.cpp ipp/qvb/base/dtstream/*.cpp
      ipp/qvb/base/*.cpp ipp/qvf/osil/*.cpp"
# shellcheck disable=SC2086
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. -Iipp $srcs -o "$out/fuzz_jpeghdr"
bash tests/fixtures/make_fixtures.sh "$out/fixtures" "$root/../shared/testdata" >/dev/null 2>&1 || true
for f in "$out"/fixtures/*.jpg; do [ -f "$f" ] && head -c 4096 "$f" > "$out/corpus/$(basename "$f")"; done
"$out/fuzz_jpeghdr" -max_total_time="$secs" -max_len=8192 -timeout=2 "$out/corpus"
