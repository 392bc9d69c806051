#!/usr/bin/env bash
# Every dynamic symbol the library defines must be a C name of the public
# interface: no C++ mangled names, no leaked internals. The type names of
# function types (_ZTIF..., _ZTSF...) that clang's UndefinedBehaviorSanitizer
# emits for its function-pointer checks are its own, not the library's.
# In a sanitized build (second argument "sanitized") the instrumented code
# keeps a few standard-library template instances out of line (std::min,
# std::reverse, ...), which libstdc++ declares with default visibility;
# they are the standard library's, so such a build lets them pass. The
# plain builds, which ship, allow none.
set -eu
lib=$1
build=${2:-plain}
allowed='^_ZT[IS]F'
[ "$build" = sanitized ] && allowed='^(_ZT[IS]F|_ZSt|_ZNSt|_ZNKSt)'
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -E '^_Z' | grep -vE "$allowed" || true)
if [ -n "$bad" ]; then
  echo "C++ symbols exported from $lib:"; echo "$bad" | head -20; exit 1
fi
echo "exports ok: $(nm -D --defined-only "$lib" | wc -l) symbols"
