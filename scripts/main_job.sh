#!/usr/bin/env bash
# The main job: builds the library and the JPEG example, makes a sample
# photograph-like picture (ImageMagick plasma, encoded by cjpeg as baseline
# 4:2:0), and decodes it through the library's sequential decoder into an
# 800x600 display box, writing a PPM next to it; then makes a 6000x4000
# sample and decodes a 512x512 window at its centre through the
# random-access decoder (index, region, and the full decode it is timed
# against).
# Usage: scripts/main_job.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/main-job}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON
cmake --build "$build" --target qv_decode_jpeg qv_region_jpeg
out="$build/main-job"
mkdir -p "$out"
convert -size 2400x1600 -seed 7 plasma:fractal -blur 0x1 "$out/sample.ppm"
cjpeg -quality 88 -sample 2x2 -outfile "$out/sample.jpg" "$out/sample.ppm"
"$build/examples/qv_decode_jpeg" "$out/sample.jpg" "$out/sample_fitted.ppm" 800 600
"$build/examples/qv_decode_jpeg" "$out/sample.jpg" "$out/sample_full.pam" 4096 4096
convert -size 6000x4000 -seed 11 plasma:fractal -blur 0x1 "$out/large.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$out/large.jpg" "$out/large.ppm"
"$build/examples/qv_region_jpeg" "$out/large.jpg" "$out/large_window.ppm" 2744,1744,512,512
echo "written: $out/sample_fitted.ppm, $out/sample_full.pam and $out/large_window.ppm"
