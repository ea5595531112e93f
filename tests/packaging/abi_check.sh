#!/usr/bin/env bash
# Compares the built library with the committed ABI baseline: a removed or
# retyped function or variable, or a changed record layout fails; added
# symbols do not.
# Usage: abi_check.sh BASELINE LIBRARY
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
baseline=${1:?baseline} lib=${2:?library}
command -v abidiff >/dev/null || lprb_skip "abidiff is not installed (apt-get install abigail-tools)"
# grep reads the whole listing: with -q it would stop at the first match and,
# under pipefail, readelf's broken pipe would read as "no debug information".
sections=$(readelf -S "$lib")
grep -q '\.debug_info' <<<"$sections" ||
  lprb_skip "$lib has no debug information (build with -g, e.g. RelWithDebInfo)"
status=0
abidiff --no-added-syms "$baseline" "$lib" || status=$?
if [ $status -ne 0 ]; then
  echo "abidiff status $status: the ABI differs from $(basename "$baseline")."
  echo "If the change is intended, give it a new version node (cmake/lanprobe.map) or a new"
  echo "SONAME, then run scripts/abi-baseline."
  exit 1
fi
echo "ABI: compatible with $(basename "$baseline")"
