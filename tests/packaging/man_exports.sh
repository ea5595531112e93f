#!/usr/bin/env bash
# Every name the library exports (every global of the version script) opens
# a manual page with "man 3 NAME": a page of its own, or a ".so" link to the
# page of its family that lists it in its NAME section. Rendered through a
# man tree laid out in WORKDIR, as an installed one is.
# Usage: man_exports.sh VERSION_SCRIPT MANDIR WORKDIR
set -euo pipefail
map=${1:?version script} mandir=${2:?built man directory} work=${3:?work directory}
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
command -v mandoc >/dev/null || lprb_skip "mandoc is not installed (apt-get install mandoc)"

# Globals of every node: "  name;" lines, comments and local: aside.
names=$(sed -e 's:/\*.*\*/::' "$map" | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);[[:space:]]*$/\1/p')
[ -n "$names" ] || { echo "no exported names found in $map"; exit 1; }

rm -rf "$work"
mkdir -p "$work/man3"
cp "$mandir"/*.3 "$work/man3/"

# The names a page lists in its NAME section.
listed() { sed -n '/^\.Sh NAME/,/^\.Nd/s/^\.Nm \([^ ]*\).*/\1/p' "$1"; }

bad=()
n=0
for name in $names; do
  n=$((n + 1))
  file="$work/man3/$name.3"
  if [ ! -f "$file" ]; then
    bad+=("$name: no page and no link")
    continue
  fi
  page=$file
  if target=$(sed -n '1s/^\.so //p' "$file") && [ -n "$target" ]; then
    page="$work/$target"
    [ -f "$page" ] || { bad+=("$name: link to missing $target"); continue; }
  fi
  grep -qx "$name" <<<"$(listed "$page")" || bad+=("$name: not in the NAME section of $(basename "$page")")
  # mandoc resolves .so against the tree's root, as man(1) does.
  out=$(cd "$work" && mandoc -T ascii "man3/$name.3" 2>&1 | sed -e "s/.\x08//g") || { bad+=("$name: mandoc failed: $out"); continue; }
  grep -q "$name" <<<"$out" || bad+=("$name: the rendered page does not name it")
  # man(1) finds it by that name (mandoc has rendered it above).
  if command -v man >/dev/null; then
    man -M "$work" -w 3 "$name" >/dev/null 2>&1 || bad+=("$name: man -M tree 3 $name finds nothing")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s\n' "${bad[@]}"
  exit 1
fi
echo "all $n exported names open a manual page"
