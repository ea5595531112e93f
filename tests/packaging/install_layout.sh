#!/usr/bin/env bash
# Installs the build tree into an empty staging folder (DESTDIR) and checks
# that it holds exactly the expected files, links and library names.
# Usage: install_layout.sh BUILD_DIR EXPECTED
# EXPECTED lines, paths relative to the staging root:
#   f PATH            a regular file
#   l PATH TARGET     a symbolic link to TARGET
#   soname PATH NAME  the ELF file PATH has SONAME NAME
#   runpath PATH P    the ELF file PATH has RUNPATH P (exactly) and no RPATH
#   norpath PATH      the ELF file PATH has no RPATH/RUNPATH
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
build=${1:?build dir} expected=${2:?expected layout}
command -v readelf >/dev/null || lprb_skip "readelf (binutils) is not installed"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR=$stage/root cmake --install "$build" >"$stage/install.log" 2>&1 ||
  { cat "$stage/install.log"; exit 1; }

status=0
fail() { echo "$*"; status=1; }
(cd "$stage/root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$stage/actual"
awk '$1 == "f" || $1 == "l" {print $2}' "$expected" | sort >"$stage/want"
missing=$(comm -23 "$stage/want" "$stage/actual")
extra=$(comm -13 "$stage/want" "$stage/actual")
[ -z "$missing" ] || fail "missing from the install:"$'\n'"$missing"
[ -z "$extra" ] || fail "installed but not expected:"$'\n'"$extra"
[ -n "$(find "$stage/root" -type d -empty)" ] && fail "empty folders: $(find "$stage/root" -type d -empty)"

while read -r kind path arg; do
  p="$stage/root/$path"
  case $kind in
    f) if [ ! -f "$p" ] || [ -L "$p" ]; then fail "not a regular file: $path"; fi ;;
    l) if [ ! -L "$p" ]; then
         fail "not a symbolic link: $path"
       elif [ "$(readlink "$p")" != "$arg" ]; then
         fail "$path links to $(readlink "$p"), expected $arg"
       fi ;;
    soname)
      got=$(readelf -d "$p" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$got" = "$arg" ] || fail "$path: SONAME '$got', expected '$arg'" ;;
    runpath)
      got=$(readelf -d "$p" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
      [ "$got" = "$arg" ] || fail "$path: RUNPATH '$got', expected '$arg'"
      # Listings are read whole, then searched: under pipefail, grep -q ending
      # a pipe early would break readelf's pipe and hide the match.
      grep -q '(RPATH)' <<<"$(readelf -d "$p")" && fail "$path has an RPATH besides its RUNPATH" ;;
    norpath)
      grep -Eq '\((RPATH|RUNPATH)\)' <<<"$(readelf -d "$p")" && fail "$path keeps an RPATH: $(readelf -d "$p" | grep -E 'R(UN)?PATH')" ;;
    ''|'#'*) ;;
    *) fail "bad line in $expected: $kind $path $arg" ;;
  esac
done <"$expected"

[ $status -eq 0 ] && echo "install layout: $(wc -l <"$stage/actual") files and links as expected"
exit $status
