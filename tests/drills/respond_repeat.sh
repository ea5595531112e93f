#!/usr/bin/env bash
# A query repeated 150 ms after the first gets an answer of its own (the
# first answer may have been lost), 250 ms or more after the first answer;
# the copies of one query still share one answer. Runs in private
# namespaces (scripts/lib/vlan.sh); 77 when they cannot be made.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/lib/vlan.sh
source "$root/scripts/lib/vlan.sh"
VLAN_NO_NAMESPACES_STATUS=77 vlan_enter respond_repeat "$0" "$@"

vlan_setup respond_repeat
work=$VLAN_WORK
vlan_addhost responder 02:4c:50:fe:00:01 198.18.3.1
vlan_addhost asker 02:4c:50:fe:00:02 198.18.3.2
vlan_wait_ports 2
vlan_record "$work/r.json" responder 1
ip netns exec responder "$LANPROBE_BIN" respond --record "$work/r.json" --port 4321 2>"$work/r.log" &
vlan_track $!
for ((t = 0; t < 100; t++)); do grep -q "answering queries" "$work/r.log" && break; sleep 0.1; done
# The responder announces itself once at start, within 500 ms: let that pass,
# so that the rounds count answers to queries only.
sleep 0.6

count() { # QUERIES RATE: answers heard
  ip netns exec asker "$LANPROBE_FLOOD_BIN" --count 0 --listen 4321 >"$work/answers" &
  local l=$! t
  # Queries only once the listener is bound (a slow start, as under the
  # sanitizers, must not lose the answer).
  for ((t = 0; t < 100; t++)); do
    ip netns exec asker grep -qi ':10E1 ' /proc/net/udp && break
    sleep 0.05
  done
  sleep 0.05
  ip netns exec asker "$LANPROBE_FLOOD_BIN" --to 198.18.3.1:9999 --queries --count "$1" --rate "$2" >/dev/null
  sleep 1.5
  kill -TERM "$l"
  wait "$l" || true
  sed -n 's/.* answers=\([0-9]*\).*/\1/p' "$work/answers"
}
fail=0
# Three copies 1 ms apart: one answer. Two queries 150 ms apart: two answers.
for round in 1 2 3; do
  copies=$(count 3 1000)
  repeat=$(count 2 7)
  echo "round $round: 3 copies -> $copies answer(s), 2 queries 150 ms apart -> $repeat answer(s)"
  [[ $copies == 1 && $repeat == 2 ]] || fail=1
done
exit $fail
