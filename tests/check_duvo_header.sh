#!/usr/bin/env bash
# The public header: a C99 file that includes only duvo.h compiles with
# every warning as an error and links against the shared library, and every
# duvo_ function the library exports is declared by that header.
set -eu
lib=$1
src=$2
cc=${3:-cc}
flags=${4:-}      # the build's C flags and target, the sanitizers
linker=${5:-$cc}  # the C++ driver brings the library's C++ runtime pieces
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/use.c" <<'C'
#include "qvb/api/duvo.h"
int main(void) {
  DTSession* session = 0;
  DTScreen* screen = 0;
  DTPoint point = {0, 0};
  if (duvo_newSessionWithColor(0xFF000000u, 8, 8, &session) != QVB_OK) return 1;
  if (duvo_createScreen(session, 8, 8, 4, 0, &screen) != QVB_OK) return 1;
  (void)duvo_coordScreenToCurrent(screen, &point);
  duvo_destroyScreen(screen);
  duvo_destroySession(session);
  return 0;
}
C
# shellcheck disable=SC2086
"$cc" $flags -std=c99 -Wall -Wextra -Werror -I"$src" -I"$src/ipp" -c "$work/use.c" -o "$work/use.o"
# shellcheck disable=SC2086
"$linker" $flags "$work/use.o" "$lib" -o "$work/use"
# shellcheck disable=SC2086
"$cc" $flags -std=c99 -E -I"$src" -I"$src/ipp" "$work/use.c" > "$work/pre.c"
missing=""
for f in $(nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^duvo_' | sort -u); do
  grep -qE "\\b$f *\\(" "$work/pre.c" || missing="$missing $f"
done
if [ -n "$missing" ]; then
  echo "exported but not declared in duvo.h:$missing"
  exit 1
fi
echo "duvo.h declares all $(nm -D --defined-only "$lib" | awk '{print $3}' | grep -cE '^duvo_') exported duvo_ functions"
