#!/usr/bin/env bash
# The export list of liblanprobe, three ways: the LPRB_API names of the public
# header, the names of the version script, and the dynamic symbols that the
# built library defines. Every header name must be in the script and defined
# by the library with version LANPROBE_1; the library defines nothing else.
# Usage: check_exports.sh HEADER MAP LIBRARY [--allow-missing]
#   --allow-missing: names not yet defined by the library are listed, not fatal.
set -euo pipefail
header=${1:?header} map=${2:?version script} lib=${3:?library}
allow_missing=0
[ "${4:-}" = "--allow-missing" ] && allow_missing=1
command -v nm >/dev/null || { echo "SKIP: nm (binutils) is not installed"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Header: each LPRB_API declaration up to its ';'. A function's name stands
# before its first '('; an object's name is its last identifier once the
# array bounds are dropped.
grep -v '^[[:space:]]*#' "$header" | tr '\n' ' ' | grep -o 'LPRB_API[^;]*;' |
  sed -E 's/\[[^]]*\]//g' |
  awk '{ s = $0
         if (index(s, "(")) s = substr(s, 1, index(s, "(") - 1); else sub(/;.*/, "", s)
         n = split(s, a, /[^A-Za-z0-9_]+/)
         for (i = n; i > 0; i--) if (a[i] != "") { print a[i]; break } }' |
  sort >"$work/header"
# Version script: the names between "global:" and "local:", comments dropped.
sed -e 's:/\*.*\*/::g' "$map" | awk '/global:/ {on = 1; next} /local:/ {on = 0} on' |
  tr -d ' \t;' | grep -v '^$' | sort >"$work/map"
# Library: defined dynamic symbols; the version node itself is no symbol of ours.
nm -D --defined-only "$lib" | awk '$3 != "" && $3 != "LANPROBE_1" {print $3}' |
  sort >"$work/nm"
sed -E 's/@.*$//' "$work/nm" | sort -u >"$work/lib"

status=0
report() { # title file
  if [ -s "$2" ]; then
    echo "$1:"
    sed 's/^/  /' "$2"
    status=1
  fi
}
n=$(wc -l <"$work/header")
[ "$n" -gt 0 ] || { echo "no LPRB_API declaration found in $header"; exit 1; }
comm -23 "$work/header" "$work/map" >"$work/x"
report "declared in the header but missing from the version script" "$work/x"
comm -13 "$work/header" "$work/map" >"$work/x"
report "in the version script but not declared in the header" "$work/x"
comm -13 "$work/header" "$work/lib" >"$work/x"
report "exported by the library but not declared in the header" "$work/x"
grep -v '@@LANPROBE_1$' "$work/nm" >"$work/x" || true
report "exported without the default version LANPROBE_1" "$work/x"
comm -23 "$work/header" "$work/lib" >"$work/missing"
if [ $allow_missing -eq 1 ]; then
  [ -s "$work/missing" ] && echo "not yet defined by the library: $(wc -l <"$work/missing") of $n"
else
  report "declared in the header but not exported by the library" "$work/missing"
fi
[ $status -eq 0 ] && echo "exports: $(wc -l <"$work/lib") of $n names, all in LANPROBE_1"
exit $status
