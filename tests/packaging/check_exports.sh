#!/usr/bin/env bash
# The export list of liblanprobe, three ways: the LPRB_API names of the public
# header, the names of the version script, and the dynamic symbols that the
# built library defines. Every header name must be in the script and defined
# by the library with the version of the script's node that lists it (the
# names of 1.0 in LANPROBE_1, later ones in later nodes); the library
# defines nothing else.
# Usage: check_exports.sh HEADER MAP LIBRARY [--allow-missing]
#   --allow-missing: names not yet defined by the library are listed, not fatal.
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
header=${1:?header} map=${2:?version script} lib=${3:?library}
allow_missing=0
[ "${4:-}" = "--allow-missing" ] && allow_missing=1
command -v nm >/dev/null || lprb_skip "nm (binutils) is not installed"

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
# Version script: "name@@NODE" for the names between "global:" and "local:"
# (or the node's end), comments dropped.
sed -e 's:/\*.*\*/::g' "$map" | tr -d ';' |
  awk '/^[[:space:]]*[A-Za-z0-9_.]+[[:space:]]*\{/ {node = $1; sub(/\{.*/, "", node); next}
       /global:/ {on = 1; next} /local:|\}/ {on = 0; next}
       on && NF {print $1 "@@" node}' | sort >"$work/mapver"
sed -E 's/@@.*$//' "$work/mapver" | sort >"$work/map"
sed -E 's/^.*@@//' "$work/mapver" | sort -u >"$work/nodes"
# Library: defined dynamic symbols; the version nodes themselves are no symbols of ours.
nm -D --defined-only "$lib" | awk 'NR == FNR {node[$1] = 1; next} $3 != "" && !($3 in node) {print $3}' \
  "$work/nodes" - | sort >"$work/nm"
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
comm -23 "$work/nm" "$work/mapver" >"$work/x"
report "exported without the default version of its node in the version script" "$work/x"
comm -23 "$work/header" "$work/lib" >"$work/missing"
if [ $allow_missing -eq 1 ]; then
  [ -s "$work/missing" ] && echo "not yet defined by the library: $(wc -l <"$work/missing") of $n"
else
  report "declared in the header but not exported by the library" "$work/missing"
fi
[ $status -eq 0 ] && echo "exports: $(wc -l <"$work/lib") of $n names, each in its node ($(tr '\n' ' ' <"$work/nodes"))"
exit $status
