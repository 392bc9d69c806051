#!/usr/bin/env bash
# The main job: builds the library and its examples, makes a 4000x3000
# photograph-like picture (ImageMagick plasma, encoded by cjpeg as baseline
# 4:2:0) and renders it through a session the way the gallery shows it:
# fitted into a 1080x1920 display box, then turned by 90 degrees, zoomed 4x
# and panned to (0.5, 0.5), each screen written as PPM with a JPEG render of
# the session beside it. Then makes a 6000x4000 sample and decodes a
# 512x512 window at its centre through the random-access decoder.
# Usage: scripts/main_job.sh [build-dir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/main-job}
bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON
cmake --build "$build" --target quorvex_zynkelmo2 duvo_fit qv_decode_jpeg qv_region_jpeg
out="$build/main-job"
mkdir -p "$out"
convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x1 "$out/photo.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$out/photo.jpg" "$out/photo.ppm"
"$build/examples/duvo_fit" "$out/photo.jpg" "$out/photo_fitted.ppm" --box 1080x1920 --jpeg "$out/photo_fitted.jpg"
"$build/examples/duvo_fit" "$out/photo.jpg" "$out/photo_turned.ppm" --box 1080x1920 --rotate 90 --zoom 4 \
  --pan 0.5,0.5 --jpeg "$out/photo_turned.jpg"
convert -size 6000x4000 -seed 11 plasma:fractal -blur 0x1 "$out/large.ppm"
cjpeg -quality 90 -sample 2x2 -outfile "$out/large.jpg" "$out/large.ppm"
"$build/examples/qv_region_jpeg" "$out/large.jpg" "$out/large_window.ppm" 2744,1744,512,512
java_out="$out/java"
rm -rf "$java_out"
mkdir -p "$java_out"
glue_java="$root/tests/glue/java"
javac -nowarn -d "$java_out" "$glue_java/stubs/android/graphics/Bitmap.java" "$glue_java/rect/android/graphics/Rect.java" \
  "$glue_java/lib/com/zyn/tarvimo/kelmo/util/QuorvexLib2.java" "$root/examples/java/LoadPicture.java"
java -Djava.library.path="$build" -cp "$java_out" LoadPicture "$out/photo.jpg" "$out/photo_java.ppm"
djpeg -ppm -outfile "$java_out/photo_djpeg.ppm" "$out/photo.jpg"
convert "$java_out/photo_djpeg.ppm" -resize '1440x1080!' -depth 8 "$java_out/photo_peer.ppm"
psnr=$(compare -metric PSNR "$out/photo_java.ppm" "$java_out/photo_peer.ppm" null: 2>&1 || true)
echo "Java load against djpeg + ImageMagick resize: $psnr dB"
awk -v p="${psnr%% *}" 'BEGIN { exit !(p + 0 >= 30) }' || { echo "main job: the Java load is below 30 dB"; exit 1; }
echo "written: $out/photo_fitted.ppm, $out/photo_turned.ppm (with JPEG renders) $out/large_window.ppm and $out/photo_java.ppm"
