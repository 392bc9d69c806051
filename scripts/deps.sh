#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine (as root).
# Only what is missing is installed, so a second run costs a few seconds.
set -eu
pkgs="cmake ninja-build g++ googletest libgtest-dev libbenchmark-dev
      libjpeg62-turbo-dev libturbojpeg0-dev libjpeg-turbo-progs libpng-dev libgif-dev libtiff-dev zlib1g-dev
      imagemagick libimage-exiftool-perl"
if [ "${1:-}" = "--cross" ]; then
  pkgs="$pkgs g++-arm-linux-gnueabihf qemu-user"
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
