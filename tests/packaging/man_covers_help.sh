#!/usr/bin/env bash
# The manual page of a program names every subcommand and every option that
# the program's own --help lists (for each subcommand too).
# Usage: man_covers_help.sh PAGE PROGRAM
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
page=${1:?manual page} prog=${2:?program}
command -v mandoc >/dev/null || lprb_skip "mandoc is not installed (apt-get install mandoc)"
text=$(mandoc -T ascii "$page" | sed -e "s/.\x08//g")

# Options of one --help text: "-x,--long" at the start of an indented line.
options() {
  sed -n 's/^  \(-[A-Za-z0-9,-]*\).*/\1/p' | tr ',' '\n' | grep -E '^-' || true
}
missing=()
check_option() { # option [subcommand]
  grep -qE -- "(^|[^A-Za-z0-9-])$1([^A-Za-z0-9-]|$)" <<<"$text" || missing+=("${2:+$2 }$1")
}

top=$("$prog" --help)
subs=$(sed -n '/^Subcommands:/,/^$/p' <<<"$top" | sed -n 's/^  \([a-z][a-z0-9-]*\) .*/\1/p')
for opt in $(options <<<"$top"); do check_option "$opt"; done
n=0
for sub in $subs; do
  n=$((n + 1))
  # The synopsis shows each command as "PROGRAM COMMAND".
  grep -qE "(^|[[:space:]])$(basename "$prog") $sub([[:space:]]|$)" <<<"$text" || missing+=("command $sub")
  for opt in $(options <<<"$("$prog" "$sub" --help)"); do check_option "$opt" "$sub"; done
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "$(basename "$page") does not describe:"
  printf '  %s\n' "${missing[@]}"
  exit 1
fi
if [ $n -gt 0 ]; then
  echo "$(basename "$page"): all $n commands of $(basename "$prog") and their options are described"
else
  echo "$(basename "$page"): all options of $(basename "$prog") are described"
fi
