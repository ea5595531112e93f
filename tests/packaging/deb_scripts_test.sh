#!/usr/bin/env bash
# The lanprobe package's maintainer scripts, run by dpkg in a throwaway root:
# install, upgrade to the same version rebuilt with a higher Debian revision,
# remove, purge. The root is an overlay of the machine's own root in a
# private mount namespace: dpkg --root runs the scripts chrooted into it,
# every write lands in a scratch layer that goes with the namespace, and the
# machine's files and dpkg database stay as they are. systemctl there is a
# stub that records its calls, and /run/systemd/system exists, so that the
# scripts act as on a machine that runs systemd.
# Usage: deb_scripts_test.sh DEBS_REV1 DEBS_REV2 SCRATCH
#   DEBS_REVn: folders of liblanprobe1_*.deb and lanprobe_*.deb (scripts/package);
#   DEBS_REV2 "-": the packages of DEBS_REV1 repacked with the revision one higher.
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
rev1=$(cd "${1:?debs of the first revision}" && pwd)
rev2=${2:?debs of the higher revision}
scratch=${3:?scratch folder}
if [[ $rev2 != - ]]; then rev2=$(cd "$rev2" && pwd); fi

if [[ ${LPRB_DEB_NS:-} != 1 ]]; then
  [ "$(id -u)" = 0 ] || lprb_skip "dpkg --root and the overlay need root"
  command -v dpkg >/dev/null || lprb_skip "dpkg is not installed"
  grep -qw overlay /proc/filesystems || lprb_skip "the kernel has no overlay file system"
  mkdir -p "$scratch"
  LPRB_DEB_NS=1 exec unshare --mount --propagation private "$0" "$@"
fi

fail=0
check() {  # check WHAT COMMAND...: a failed check is said, and the test fails at the end
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}

mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
if [[ $rev2 == - ]]; then
  # The same files under the next revision, the exact dependency on the
  # library raised with it.
  mkdir -p "$scratch/repack"
  rev2=$scratch/repack/debs
  mkdir -p "$rev2"
  for deb in "$rev1"/liblanprobe1_*.deb "$rev1"/lanprobe_*.deb; do
    tree=$scratch/repack/$(basename "$deb" .deb)
    rm -rf "$tree"
    dpkg-deb -R "$deb" "$tree"
    old=$(dpkg-deb -f "$deb" Version)
    new=${old%-*}-$(( ${old##*-} + 1 ))
    sed -i "s/^Version: .*/Version: $new/; s/(= $old)/(= $new)/g" "$tree/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$tree" "$rev2/" >/dev/null
  done
fi

mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" \
  "$scratch/root"
root=$scratch/root
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
for d in tmp run; do mount -t tmpfs tmpfs "$root/$d"; done
chmod 1777 "$root/tmp"
mkdir -p "$root/run/systemd/system"
# The machine may forbid service starts (a container's policy-rc.d): not here.
rm -f "$root/usr/sbin/policy-rc.d"
# systemctl: what works offline on the root's files (presets, which make the
# links, and whether a unit is enabled) is done by the real one; what would
# reach a running systemd (start, stop, restart, daemon-reload) is recorded.
calls=/var/log/systemctl.calls
mv "$root/usr/bin/systemctl" "$root/usr/bin/systemctl.real"
cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/var/log/systemctl.calls
case " $* " in
  *" --root="*) exec /usr/bin/systemctl.real "$@" ;;
  *" is-enabled "*) for unit; do :; done; exec /usr/bin/systemctl.real --root=/ is-enabled "$unit" ;;
  *" is-active "*) exit 3 ;;
esac
exit 0
EOF
chmod 0755 "$root/usr/bin/systemctl"
: >"$root$calls"
dpkg_() { dpkg --root="$root" "$@" >>"$scratch/dpkg.log" 2>&1; }
took() { grep -qE -- "(^| )$1\$" "$root$calls"; }
wants() { [ -L "$root/etc/systemd/system/$1.target.wants/$2" ]; }
masked() { [ "$(readlink "$root/etc/systemd/system/$1" 2>/dev/null)" = /dev/null ]; }

# Install.
dpkg_ -i "$rev1"/liblanprobe1_*.deb "$rev1"/lanprobe_*.deb ||
  { cat "$scratch/dpkg.log"; exit 1; }
check "install: the user lanprobe exists" grep -q '^lanprobe:' "$root/etc/passwd"
check "install: lanprobe.service is enabled" wants multi-user lanprobe.service
check "install: lanprobe.socket is enabled" wants sockets lanprobe.socket
check "install: both units are started" took "start lanprobe.socket lanprobe.service"
check "install: nothing is restarted or stopped" bash -c "! grep -qE '(^| )(restart|stop) ' $root$calls"

# Upgrade: the same version, a higher revision.
: >"$root$calls"
dpkg_ -i "$rev2"/liblanprobe1_*.deb "$rev2"/lanprobe_*.deb ||
  { cat "$scratch/dpkg.log"; exit 1; }
version=$(dpkg-query --root="$root" -W -f='${Version}' lanprobe)
check "upgrade: revision $version installed" test "$version" = "$(dpkg-deb -f "$rev2"/lanprobe_*.deb Version)"
check "upgrade: both units are restarted" took "restart lanprobe.socket lanprobe.service"
check "upgrade: nothing is stopped" bash -c "! grep -qE '(^| )stop ' $root$calls"
check "upgrade: lanprobe.service stays enabled" wants multi-user lanprobe.service

# Remove: stopped, masked, the user's files kept.
uid=$(awk -F: '$1 == "lanprobe" {print $3}' "$root/etc/passwd")
echo "7,250,a,b,x" >"$root/tmp/duvohosts.list"
echo "7,250,c,d,x" >"$root/tmp/duvohosts.list.tmp"
echo "7,250,e,f,x" >"$root/tmp/.duvohosts.list.AbCdEf123456"
chown "$uid" "$root/tmp/duvohosts.list" "$root/tmp/duvohosts.list.tmp" \
  "$root/tmp/.duvohosts.list.AbCdEf123456"
echo "4711" >"$root/run/lanprobed.pid"
chown "$uid" "$root/run/lanprobed.pid"
echo "not the daemon's" >"$root/tmp/other"
ln -s /tmp/other "$root/tmp/.duvohosts.list.link"
: >"$root$calls"
dpkg_ -r lanprobe || { cat "$scratch/dpkg.log"; exit 1; }
check "remove: both units are stopped" took "stop lanprobe.service lanprobe.socket"
check "remove: the daemon is gone" test ! -e "$root/usr/sbin/lanprobed"
check "remove: lanprobe.service is masked" masked lanprobe.service
check "remove: the host list stays" test -f "$root/tmp/duvohosts.list"

# Purge: the units' state and the daemon user's files go, nothing else.
dpkg_ -P lanprobe || { cat "$scratch/dpkg.log"; exit 1; }
check "purge: no longer enabled" bash -c "! ls $root/etc/systemd/system/*.wants/lanprobe.* 2>/dev/null | grep -q ."
check "purge: no longer masked" test ! -L "$root/etc/systemd/system/lanprobe.service"
check "purge: the state of the helpers is gone" \
  bash -c "! grep -rqs lanprobe $root/var/lib/systemd/deb-systemd-helper-enabled"
for f in /tmp/duvohosts.list /tmp/duvohosts.list.tmp /tmp/.duvohosts.list.AbCdEf123456 \
         /run/lanprobed.pid; do
  check "purge: $f is gone" test ! -e "$root$f"
done
check "purge: a link planted among them is kept, its target intact" \
  bash -c "[ -L $root/tmp/.duvohosts.list.link ] && grep -qx \"not the daemon's\" $root/tmp/other"
check "purge: the library package stays" \
  bash -c "dpkg-query --root=$root -W -f='\${Status}' liblanprobe1 | grep -q 'install ok installed'"

[ $fail -eq 0 ] || { echo "--- dpkg:"; cat "$scratch/dpkg.log"; exit 1; }
echo "install, upgrade, remove and purge: the maintainer scripts did what they should"
