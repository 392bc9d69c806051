#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (as root).
# Only what is missing is installed, so a second run costs a few seconds.
# Usage: scripts/deps.sh [--cross] [--fuzz] (the armhf cross build with
# qemu-arm and the target's own static oracle libraries, from Debian's armhf
# architecture; clang with libFuzzer for scripts/fuzz.sh)
set -eu
pkgs="cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev
      libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs libpng-dev libspng-dev pngcrush libgif-dev libtiff-dev libtiff-tools zlib1g-dev libdeflate-dev libswscale-dev
      imagemagick libimage-exiftool-perl giflib-tools gifsicle graphviz python3 openjdk-17-jdk-headless file"
for opt in "$@"; do
  case $opt in
    --cross)
      pkgs="$pkgs g++-arm-linux-gnueabihf qemu-user libjpeg62-turbo-dev:armhf libturbojpeg0-dev:armhf
            zlib1g-dev:armhf libpng-dev:armhf libgif-dev:armhf libdeflate-dev:armhf"
      cross=1 ;;
    --fuzz) pkgs="$pkgs clang libclang-rt-dev" ;;
    *) echo "deps.sh: unknown option $opt" >&2; exit 2 ;;
  esac
done
if [ "${cross:-0}" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
fi
