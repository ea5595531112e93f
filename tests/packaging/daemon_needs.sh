#!/usr/bin/env bash
# lanprobed maps no shared library but libc and the dynamic loader (which
# every program maps; and a sanitizer's runtime in such builds): its resting
# memory is mostly the pages of what it maps, and libcrypto is loaded only
# when it is given a key.
# Usage: daemon_needs.sh LANPROBED
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
daemon=${1:?lanprobed}
command -v readelf >/dev/null || lprb_skip "readelf (binutils) is not installed"
all=$(readelf -dW "$daemon" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
# A sanitizer's build also calls libm from code the optimiser would inline.
allowed='^(ld-linux|ld64)'
grep -Eq '^lib(asan|ubsan|lsan|tsan)\.so' <<<"$all" && allowed='^(ld-linux|ld64|lib(asan|ubsan|lsan|tsan|m)\.so)'
needed=$(grep -Ev "$allowed" <<<"$all" || true)
if [[ $needed != libc.so.6 ]]; then
  echo "lanprobed needs $(paste -sd' ' <<<"$needed"); it must need libc.so.6 alone" >&2
  exit 1
fi
echo "lanprobed needs libc.so.6 alone"
