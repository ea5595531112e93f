#!/usr/bin/env bash
# The Wireshark dissector on a live capture: inside a new network namespace
# (only its own loopback), dumpcap captures on lo while every packet of
# dissector_packets is sent as one datagram to 127.0.0.1 on its port (1234 or
# 9999); the capture is then checked like the written one.
# Usage: dissector_live.sh DISSECTOR_PACKETS LANPROBE LUA_SCRIPT CHECK_SCRIPT
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
gen=${1:?dissector_packets} tool=${2:?lanprobe} lua=${3:?lua script} check=${4:?check script}

if [ "${LPRB_IN_NETNS:-}" != 1 ]; then
  for t in tshark dumpcap python3 ip unshare; do
    command -v "$t" >/dev/null || lprb_skip "$t is not installed"
  done
  # A user namespace as well when not root; nothing here touches the
  # machine's own interfaces.
  ns=(unshare --net)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --net)
  "${ns[@]}" true 2>/dev/null || lprb_skip "cannot create a network namespace"
  LPRB_IN_NETNS=1 exec "${ns[@]}" bash "$0" "$@"
fi

# In the namespace from here on.
work=$(mktemp -d)
trap 'kill "$cap" 2>/dev/null || true; rm -rf "$work"' EXIT
export HOME=$work
ip link set lo up
"$gen" "$work" >/dev/null
n=$(wc -l <"$work/ports.txt")

dumpcap -q -i lo -f "udp port 1234 or udp port 9999" -w "$work/live.pcapng" 2>"$work/dumpcap.log" &
cap=$!
for _ in $(seq 100); do
  grep -q "Capturing on" "$work/dumpcap.log" && break
  kill -0 "$cap" 2>/dev/null || { cat "$work/dumpcap.log"; lprb_skip "dumpcap cannot capture here"; }
  sleep 0.1
done
grep -q "Capturing on" "$work/dumpcap.log" || { cat "$work/dumpcap.log"; echo "dumpcap did not start"; exit 1; }
sleep 0.3

i=0
while read -r port; do
  i=$((i + 1))
  # One write of the whole file: one datagram.
  cat "$work/$(printf '%02d' "$i").bin" >"/dev/udp/127.0.0.1/$port"
  sleep 0.02
done <"$work/ports.txt"

# Stop once every datagram is in the file (dumpcap writes as it goes).
for _ in $(seq 50); do
  got=$(tshark -r "$work/live.pcapng" 2>/dev/null | wc -l || true)
  [ "$got" -ge "$n" ] && break
  sleep 0.1
done
sleep 0.2
kill -INT "$cap"
wait "$cap" || true
cap=
python3 "$check" "$(command -v tshark)" "$lua" "$tool" "$work" "$work/live.pcapng"
