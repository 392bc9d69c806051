#!/usr/bin/env bash
# The main job: builds the library and the JPEG example, makes a sample
# photograph-like picture (ImageMagick plasma, encoded by cjpeg as baseline
# 4:2:0), and decodes it through the library's sequential decoder into an
# 800x600 display box, writing a PPM next to it.
# Usage: scripts/main_job.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/main-job}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON
cmake --build "$build" --target qv_decode_jpeg
out="$build/main-job"
mkdir -p "$out"
convert -size 2400x1600 -seed 7 plasma:fractal -blur 0x1 "$out/sample.ppm"
cjpeg -quality 88 -sample 2x2 -outfile "$out/sample.jpg" "$out/sample.ppm"
"$build/examples/qv_decode_jpeg" "$out/sample.jpg" "$out/sample_fitted.ppm" 800 600
"$build/examples/qv_decode_jpeg" "$out/sample.jpg" "$out/sample_full.pam" 4096 4096
echo "written: $out/sample_fitted.ppm and $out/sample_full.pam"
