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

# listen EXPECT: counts answers on the asker's port 4321 until EXPECT came
# and a second more passed (one answer in 250 ms at most: a further answer
# would show in that second), or until stopped; $listener is its pid.
listen() {
  ip netns exec asker "$LANPROBE_FLOOD_BIN" --count 0 --listen 4321 --expect "$1" --linger 1000 \
    >"$work/answers" &
  listener=$!
  # Queries only once the listener is bound (a slow start, as under the
  # sanitizers, must not lose the answer).
  local t
  for ((t = 0; t < 200; t++)); do
    ip netns exec asker grep -qi ':10E1 ' /proc/net/udp && return 0
    sleep 0.05
  done
  echo "respond_repeat: the listener did not bind port 4321" >&2
  exit 1
}
# heard: waits for the listener to end (30 s at most: fewer answers than
# expected), then sets $answers to what it counted.
heard() {
  local t
  for ((t = 0; t < 300; t++)); do
    kill -0 "$listener" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$listener" 2>/dev/null || true
  wait "$listener" || true
  answers=$(sed -n 's/.* answers=\([0-9]*\).*/\1/p' "$work/answers")
}

# The responder announces itself once at start: heard before the rounds, so
# that they count answers to queries only.
listen 1
ip netns exec responder "$LANPROBE_BIN" respond --record "$work/r.json" --port 4321 2>"$work/r.log" &
vlan_track $!
heard
[[ $answers == 1 ]] || { echo "respond_repeat: $answers announcement(s) at start, not 1" >&2; cat "$work/r.log" >&2; exit 1; }

count() { # QUERIES RATE EXPECT: sets $answers to the answers heard
  listen "$3"
  ip netns exec asker "$LANPROBE_FLOOD_BIN" --to 198.18.3.1:9999 --queries --count "$1" --rate "$2" >/dev/null
  heard
}
fail=0
# Three copies 1 ms apart: one answer. Two queries 150 ms apart: two answers.
for round in 1 2 3; do
  count 3 1000 1
  copies=$answers
  count 2 7 2
  repeat=$answers
  echo "round $round: 3 copies -> $copies answer(s), 2 queries 150 ms apart -> $repeat answer(s)"
  [[ $copies == 1 && $repeat == 2 ]] || fail=1
done
exit $fail
