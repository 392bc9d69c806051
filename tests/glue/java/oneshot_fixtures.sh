#!/usr/bin/env bash
# Pictures for the one-shot harness mode and what the peer tools make of
# them: libjpeg-turbo's djpeg for JPEG, ImageMagick (with libpng, giflib's
# format, libtiff) for the rest and for every resize, rotation and crop.
# Usage: oneshot_fixtures.sh DIR
set -eu
d=$1
mkdir -p "$d"
cd "$d"
convert -size 200x150 -seed 3 plasma:fractal -blur 0x1 p200.ppm
convert -size 640x480 -seed 5 plasma:fractal -blur 0x1 p640.ppm
cjpeg -quality 92 -outfile p200.jpg p200.ppm
cjpeg -quality 92 -sample 2x2 -outfile p640.jpg p640.ppm
cjpeg -quality 92 -progressive -outfile p640p.jpg p640.ppm
djpeg -ppm -outfile p200_ref.ppm p200.jpg
djpeg -ppm -outfile p640_dec.ppm p640.jpg
djpeg -ppm -outfile p640p_dec.ppm p640p.jpg
convert p640_dec.ppm -resize '427x320!' p640_427.ppm
convert p640p_dec.ppm -resize '427x320!' p640p_427.ppm
convert p640_dec.ppm -rotate 90 -resize '320x427!' p640_r90.ppm
convert p640_dec.ppm -crop 100x50+200+100 +repage -resize '400x200!' -background black -gravity center -extent 400x300 crop_400.ppm
convert p640_dec.ppm -crop 100x50+200+100 +repage crop_100.ppm
convert crop_100.ppm -resize '50x25!' crop_50.ppm
convert p640.ppm -depth 8 p640.png
convert p640.png -resize '427x320!' p640png_427.ppm
convert p640.ppm -depth 8 BMP3:p640.bmp
convert p640.bmp -resize '427x320!' p640bmp_427.ppm
convert p640.ppm -depth 8 -compress none p640.tif
convert p640.tif -resize '427x320!' p640tif_427.ppm
convert p200.ppm g1.gif
convert g1.gif g1_ref.ppm
convert p200.ppm \( p200.ppm -flop \) -loop 0 g2.gif
identify g1.gif | wc -l > g1.frames
identify g2.gif | wc -l > g2.frames
convert p200.ppm -depth 8 -threshold 50% w200.wbmp
convert w200.wbmp w200_ref.ppm
# The references as 8-bit PPM (what the harness reads).
for p in *.ppm; do mogrify -depth 8 "$p"; done
# Damaged and hostile inputs.
head -c 4000 p640.jpg > trunc.jpg
head -c 2000 p640.png > trunc.png
head -c 300 g2.gif > trunc.gif
head -c 9000 p640.bmp > trunc.bmp
head -c 1500 p640.tif > trunc.tif
printf '\xff\xd8\xff\xc0\x00\x11\x08\x7f\xff\x7f\xff\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xd9' > hostile.jpg
head -c 3000 /dev/urandom > random.bin
