#!/usr/bin/env bash
# Compares the built library with the committed ABI baseline: a removed or
# retyped function or variable, or a changed record layout fails; added
# symbols do not.
# Usage: abi_check.sh BASELINE LIBRARY
set -euo pipefail
baseline=${1:?baseline} lib=${2:?library}
command -v abidiff >/dev/null || { echo "SKIP: abidiff is not installed (apt-get install abigail-tools)"; exit 77; }
readelf -S "$lib" | grep -q '\.debug_info' ||
  { echo "SKIP: $lib has no debug information (build with -g, e.g. RelWithDebInfo)"; exit 77; }
status=0
abidiff --no-added-syms "$baseline" "$lib" || status=$?
if [ $status -ne 0 ]; then
  echo "abidiff status $status: the ABI differs from $(basename "$baseline")."
  echo "If the change is intended, give it a new version node (cmake/lanprobe.map) or a new"
  echo "SONAME, then run scripts/abi-baseline."
  exit 1
fi
echo "ABI: compatible with $(basename "$baseline")"
