#!/usr/bin/env bash
# Every dynamic symbol the library defines must be a C name of the public
# interface: no C++ mangled names, no leaked internals. The type names of
# function types (_ZTIF..., _ZTSF...) that clang's UndefinedBehaviorSanitizer
# emits for its function-pointer checks are its own, not the library's.
set -eu
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^_Z' | grep -vE '^_ZT[IS]F' || true)
if [ -n "$bad" ]; then
  echo "C++ symbols exported from $lib:"; echo "$bad" | head -20; exit 1
fi
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
