#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz/ with clang (libFuzzer, ASan,
# UBSan over the modules each names) and runs each for a bounded time from
# seeds made of the generated fixtures. Fails when any target finds a crash,
# a leak, a hang, an unchecked allocation or a sanitizer report; the input
# is kept in <build dir>/findings/.
# Usage: scripts/fuzz.sh [seconds per target=60] [build dir=build/fuzz] [target...]
# A new target is one file tests/fuzz/fuzz_<name>.cpp (see
# tests/fuzz/fuzz_support.h for its three comment lines).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/deps.sh --fuzz
secs=${1:-60}
out=${2:-build/fuzz}
shift $(( $# > 2 ? 2 : $# ))

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON -DQV_TESTS=OFF >/dev/null
if [ $# -gt 0 ]; then targets="$*"; else targets=$(cat "$out/fuzz_targets.txt"); fi
[ -n "$targets" ] || { echo "fuzz.sh: no fuzz targets" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build "$out" --target $targets

fixtures="$out/fixtures"
bash tests/fixtures/make_fixtures.sh "$fixtures" "$root/../shared/testdata" >/dev/null 2>&1 || true

# One target's run: seeds, then libFuzzer for the time given. Its output
# goes to <build dir>/<target>.log; the exit status tells a finding.
run_target() {
  local t=$1 src seeds maxlen corpus g f mode
  src=tests/fuzz/$t.cpp
  seeds=$(sed -n 's|^// fuzz-seeds:[ ]*||p' "$src" | head -n 1)
  maxlen=$(sed -n 's|^// fuzz-max-len:[ ]*||p' "$src" | head -n 1)
  maxlen=${maxlen:-65536}
  corpus="$out/corpus/$t"
  mkdir -p "$corpus" "$out/findings"
  # Each seed three times, by its mode byte: whole, fed a byte at a time, fed
  # in random pieces of up to 64 bytes (tests/fuzz/fuzz_support.h).
  for g in $seeds; do
    for f in "$fixtures"/$g; do
      [ -f "$f" ] || continue
      for mode in 00 01 1b; do
        { printf "\\x$mode"; head -c $((maxlen - 1)) "$f"; } > "$corpus/${mode}_$(basename "$f")"
      done
    done
  done
  [ -n "$(ls -A "$corpus")" ] || printf '\x00' > "$corpus/empty"
  "$out/$t" -max_total_time="$secs" -max_len="$maxlen" -timeout=10 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t-" "$corpus" > "$out/$t.log" 2>&1
}

# Targets run side by side (each libFuzzer run is one thread), half the
# cores at a time, so the total time stays near a few times the per-target
# time however many targets there are. Each run leaves its exit status in
# <build dir>/<target>.rc.
parallel=$(( $(nproc) / 2 )); [ "$parallel" -ge 1 ] || parallel=1
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
  rm -f "$out/$t.rc"
  ( rc=0; run_target "$t" || rc=$?; echo "$rc" > "$out/$t.rc" ) &
done
wait
failed=""
for t in $targets; do
  if [ "$(cat "$out/$t.rc" 2>/dev/null)" = 0 ]; then
    echo "== fuzz $t: ${secs}s: no finding =="
    tail -n 12 "$out/$t.log" | grep -E "stat::number_of_executed_units|stat::peak_rss_mb|Done" || true
  else
    echo "== fuzz $t: ${secs}s: FINDING =="
    tail -n 60 "$out/$t.log" >&2
    failed="$failed $t"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz.sh: findings in:$failed (inputs in $out/findings/)" >&2
  exit 1
fi
echo "fuzz.sh: no finding"
