#!/usr/bin/env bash
# Installs the build tree straight into a temporary prefix (no DESTDIR), as a
# user's `cmake --install --prefix` does, and checks that it works there
# without ldconfig and without LD_LIBRARY_PATH: both programs start, and a
# pkg-config consumer and a CMake consumer build against it and run. The
# prefix is then moved elsewhere and the programs and pkg-config must still
# work. Last, inside a private mount namespace whose /etc lists the prefix's
# library folder for the dynamic linker, the install must refresh the
# linker's cache itself.
# Usage: install_prefix_test.sh BUILD_DIR CONSUMERS_DIR LIBDIR VERSION
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
build=${1:?build dir} src=${2:?consumers dir} libdir=${3:?libdir} version=${4:?version}
command -v pkg-config >/dev/null ||
  lprb_skip "pkg-config is not installed (apt-get install pkg-config)"
cc=${CC:-cc}
command -v "$cc" >/dev/null || lprb_skip "no C compiler ($cc)"
case $libdir in /*) echo "SKIP: an absolute libdir ($libdir) does not move with the prefix"; exit 77 ;; esac
unset LD_LIBRARY_PATH LD_PRELOAD PKG_CONFIG_PATH DESTDIR

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*"; status=1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
grep -q "ldconfig" "$work/install.log" && fail "an install into $prefix spoke of ldconfig: $(grep ldconfig "$work/install.log")"

# Both programs, wherever the prefix is.
programs() {
  local p=$1 where=$2 prog got
  for prog in bin/lanprobe sbin/lanprobed; do
    [ -x "$p/$prog" ] || continue
    got=$("$p/$prog" --version 2>&1) || { fail "$where: $prog --version failed: $got"; continue; }
    [ "$got" = "$(basename "$prog") $version" ] || fail "$where: $prog --version printed '$got'"
  done
}

# The pkg-config consumer, with the install's own .pc file only; it records
# the library folder pkg-config names, so it runs without LD_LIBRARY_PATH.
pc_consumer() {
  local p=$1 where=$2 out=$3 lib
  export PKG_CONFIG_LIBDIR=$p/$libdir/pkgconfig
  [ "$(pkg-config --modversion lanprobe)" = "$version" ] || fail "$where: pkg-config reports version $(pkg-config --modversion lanprobe)"
  lib=$(pkg-config --variable=libdir lanprobe)
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c99 -Wall -Wextra -Werror ${CFLAGS:-} $(pkg-config --cflags lanprobe) \
    "$src/pkgconfig/decode.c" ${LDFLAGS:-} $(pkg-config --libs lanprobe) -Wl,-rpath,"$lib" \
    -o "$out" 2>"$work/cc.log" || { fail "$where: pkg-config consumer: build failed: $(cat "$work/cc.log")"; unset PKG_CONFIG_LIBDIR; return; }
  unset PKG_CONFIG_LIBDIR
  got=$("$out" 2>&1) || { fail "$where: pkg-config consumer: run failed: $got"; return; }
  [ "$got" = "$want" ] || fail "$where: pkg-config consumer printed: $got"
}
want="lanprobe $version: template V11 decoded: 12 bytes of fields, packet type 1, field 0xa4 = 0x00020000"

programs "$prefix" "prefix"
pc_consumer "$prefix" "prefix" "$work/decode-pc"

gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
if cmake -S "$src/cmake" -B "$work/cm" "${gen[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
     -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
     ${CXX:+-DCMAKE_CXX_COMPILER="$CXX"} -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror ${CXXFLAGS:-}" \
     -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" >"$work/cm.log" 2>&1 &&
   cmake --build "$work/cm" >>"$work/cm.log" 2>&1; then
  got=$("$work/cm/decode" 2>&1) || fail "CMake consumer: run failed: $got"
  [ "$got" = "$want" ] || fail "CMake consumer printed: $got"
else
  cat "$work/cm.log"
  fail "CMake consumer: configure or build failed"
fi

# A moved prefix: nothing in it names the place it was installed to.
moved=$work/elsewhere/opt
mkdir -p "$work/elsewhere"
mv "$prefix" "$moved"
programs "$moved" "moved prefix"
pc_consumer "$moved" "moved prefix" "$work/decode-moved"
mv "$moved" "$prefix"

# A prefix in the dynamic linker's search list: the install refreshes the
# cache. Only inside a private mount namespace with its own /etc.
ns=(unshare --mount --propagation private)
[ "$(id -u)" = 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
if command -v unshare >/dev/null && command -v ldconfig >/dev/null && "${ns[@]}" true 2>/dev/null; then
  cat >"$work/in-ns.sh" <<'NS'
set -eu
work=$1 build=$2 prefix=$3 libdir=$4
mkdir "$work/etc"
echo "$prefix/$libdir" >"$work/etc/ld.so.conf"
# ldconfig also walks the machine's own library folders: they stay
# read-only, and the alternatives links there still resolve, so that it
# finds nothing to change (it removes links it cannot follow).
cp -a /etc/alternatives "$work/etc/" 2>/dev/null || true
mount --bind /usr /usr
mount -o remount,bind,ro /usr
mount -t tmpfs none /etc
cp -a "$work/etc/." /etc/
cmake --install "$build" --prefix "$prefix" >"$work/ns-install.log" 2>&1
grep -q "Refreshed the dynamic linker's cache" "$work/ns-install.log" ||
  { echo "no ldconfig run: $(cat "$work/ns-install.log" | grep -iv '^-- \(install\|up-to-date\|set runtime\)')"; exit 1; }
grep -q "liblanprobe.so.1 .*=> $prefix/$libdir/liblanprobe.so.1" <<<"$(ldconfig -p)" ||
  { echo "the linker's cache does not list liblanprobe.so.1"; exit 1; }
NS
  "${ns[@]}" bash "$work/in-ns.sh" "$work" "$build" "$prefix" "$libdir" ||
    fail "install into a folder of the linker's search list: the cache was not refreshed"
else
  echo "note: no private mount namespace here; the ldconfig step is not checked"
fi

[ $status -eq 0 ] && echo "install at any prefix: programs, pkg-config and CMake consumers run"
exit $status
