#!/usr/bin/env bash
# Lints one built manual page: mandoc -T lint at warning level, and groff with
# all warnings where groff is installed. Any warning fails, and so does a
# placeholder left unsubstituted or, with VERSION, an .Os line without it.
# Usage: lint_man.sh PAGE [VERSION]
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
page=${1:?manual page} version=${2:-}
command -v mandoc >/dev/null || lprb_skip "mandoc is not installed (apt-get install mandoc)"
[ -f "$page" ] || { echo "no such page: $page"; exit 1; }
status=0
if grep -nE '@[A-Za-z_]+@' "$page"; then
  echo "$(basename "$page"): placeholder left in the page"
  status=1
fi
if [ -n "$version" ] && ! grep -qx "\.Os lanprobe $version" "$page"; then
  echo "$(basename "$page"): no \".Os lanprobe $version\" line"
  status=1
fi
# Cross references to the other pages of this project are expected to be
# missing from the system's database until installed; mandoc reports them at
# style level only, below -W warning.
out=$(mandoc -T lint -W warning "$page" 2>&1) || status=1
if [ -n "$out" ]; then
  echo "$out"
  status=1
fi
if command -v groff >/dev/null; then
  gout=$(groff -ww -z -mandoc "$page" 2>&1) || status=1
  if [ -n "$gout" ]; then
    echo "groff: $gout"
    status=1
  fi
fi
[ $status -eq 0 ] && echo "$(basename "$page"): no warnings"
exit $status
