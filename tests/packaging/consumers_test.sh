#!/usr/bin/env bash
# Installs the build tree into a staging folder (DESTDIR) and builds two
# outside projects against that install only: one with pkg-config and plain
# cc, one with CMake's find_package. Both must run and print the decoded
# query template.
# Usage: consumers_test.sh BUILD_DIR CONSUMERS_DIR PREFIX LIBDIR VERSION
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
build=${1:?build dir} src=${2:?consumers dir} prefix=${3:?prefix} libdir=${4:?libdir}
version=${5:?version}
command -v pkg-config >/dev/null ||
  lprb_skip "pkg-config is not installed (apt-get install pkg-config)"
cc=${CC:-cc}
command -v "$cc" >/dev/null || lprb_skip "no C compiler ($cc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
case $libdir in /*) lib=$stage$libdir ;; *) lib=$stage$prefix/$libdir ;; esac
# Only the staged install: no source tree, no build tree.
export LD_LIBRARY_PATH=$lib
want="lanprobe $version: template V11 decoded: 12 bytes of fields, packet type 1, field 0xa4 = 0x00020000"
status=0

# 1. pkg-config and plain cc, strict C99.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$stage
unset PKG_CONFIG_PATH
mkdir "$work/pc"
cp "$src/pkgconfig/decode.c" "$work/pc/"
[ "$(pkg-config --modversion lanprobe)" = "$version" ] ||
  { echo "pkg-config reports version $(pkg-config --modversion lanprobe), expected $version"; status=1; }
# shellcheck disable=SC2046,SC2086
(cd "$work/pc" && "$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror ${CFLAGS:-} $(pkg-config --cflags lanprobe) \
   decode.c ${LDFLAGS:-} $(pkg-config --libs lanprobe) -o decode) || { echo "pkg-config consumer: build failed"; status=1; }
if [ -x "$work/pc/decode" ]; then
  got=$("$work/pc/decode") || { echo "pkg-config consumer: run failed"; status=1; }
  [ "$got" = "$want" ] || { echo "pkg-config consumer printed: $got"; status=1; }
  echo "pkg-config consumer: $got"
fi

# 2. CMake find_package, from the staged prefix only.
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if cmake -S "$src/cmake" -B "$work/cm" "${gen[@]}" -DCMAKE_PREFIX_PATH="$stage$prefix" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
     ${CXX:+-DCMAKE_CXX_COMPILER="$CXX"} -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror ${CXXFLAGS:-}" \
     -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" >"$work/cm.log" 2>&1 &&
   cmake --build "$work/cm" >>"$work/cm.log" 2>&1; then
  grep -q "$stage" "$work/cm/CMakeCache.txt" || { echo "CMake consumer: package not found in the staging folder"; status=1; }
  got=$("$work/cm/decode") || { echo "CMake consumer: run failed"; status=1; }
  [ "$got" = "$want" ] || { echo "CMake consumer printed: $got"; status=1; }
  echo "CMake consumer: $got"
else
  cat "$work/cm.log"
  echo "CMake consumer: configure or build failed"
  status=1
fi
# A version the package does not satisfy is refused.
mkdir -p "$work/v2"
cat >"$work/v2/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(v2 LANGUAGES NONE)
find_package(lanprobe 2.0 CONFIG REQUIRED)
CM
if cmake -S "$work/v2" -B "$work/v2/b" -DCMAKE_PREFIX_PATH="$stage$prefix" >"$work/v2.log" 2>&1; then
  echo "find_package(lanprobe 2.0) succeeded against version $version"
  status=1
fi
exit $status
