#!/usr/bin/env bash
# The code in the EXAMPLES of the library's manual pages compiles against
# the public headers, warning-free: each literal display is a whole program
# when it has a main(), else its top-level static definitions go before a
# main() that holds the rest.
# Usage: man_examples.sh MANDIR INCLUDEDIR WORKDIR CC CXX
set -euo pipefail
mandir=${1:?manual pages} inc=${2:?include directory} work=${3:?work directory}
cc=${4:?C compiler} cxx=${5:?C++ compiler}
rm -rf "$work"
mkdir -p "$work"

c_prelude='#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <lanprobe.h>'
cxx_prelude='#include <poll.h>
#include <chrono>
#include <cstdio>
#include <string>
#include "lanprobe.hpp"'

n=0
status=0
for page in "$mandir"/*.3; do
  base=$(basename "$page" .3)
  # The literal displays of the EXAMPLES section, one file each, with the
  # roff escape for a backslash undone.
  awk -v out="$work/$base" '
    /^\.Sh / { inex = ($2 == "EXAMPLES") }
    inex && /^\.Bd -literal/ { k++; f = out "." k ".txt"; inblock = 1; next }
    inblock && /^\.Ed/ { inblock = 0; close(f); next }
    inblock { gsub(/\\e/, "\\"); print > f }
  ' "$page"
  for block in "$work/$base".*.txt; do
    [ -e "$block" ] || continue
    if [[ $base == *.hpp ]]; then
      src=${block%.txt}.cpp prelude=$cxx_prelude
    else
      src=${block%.txt}.c prelude=$c_prelude
    fi
    if grep -q '^int main' "$block"; then
      { echo "$prelude"; cat "$block"; } >"$src"
    else
      awk -v defs="$src.defs" -v body="$src.body" '
        state == 0 && /^static/ { if ($0 ~ /;$/) { print > defs; next } state = 1 }
        state == 1 { print > defs; if ($0 ~ /^}/) state = 0; next }
        { print > body }
      ' "$block"
      { echo "$prelude"; cat "$src.defs" 2>/dev/null || true; echo "int main(void) {"
        cat "$src.body" 2>/dev/null || true; echo "return 0;"; echo "}"; } >"$src"
    fi
    n=$((n + 1))
    if [[ $src == *.cpp ]]; then
      compile=("$cxx" -std=c++20 -fno-exceptions)
    else
      compile=("$cc" -std=c99 -D_GNU_SOURCE)
    fi
    if ! out=$("${compile[@]}" -Wall -Wextra -Werror -Wno-unused -I"$inc" -c "$src" -o /dev/null 2>&1); then
      echo "$(basename "$page"): example $(basename "$block" .txt) does not compile:"
      echo "$out"
      status=1
    fi
  done
done
[ $n -gt 0 ] || { echo "no examples found in $mandir"; exit 1; }
[ $status -eq 0 ] && echo "all $n examples of the library's pages compile"
exit $status
