# shellcheck shell=bash
# A virtual LAN in private namespaces, for the demo and the drills.
#
# Source this file, then:
#   vlan_enter NAME SCRIPT ARGS...  re-runs SCRIPT inside new user (when not
#                                   root), net, mount and pid namespaces; the
#                                   pid namespace ends every process when the
#                                   script exits, however it exits. Returns in
#                                   the inner run only (VLAN_INSIDE=1).
#   vlan_setup NAME                 inside: private /run/netns, $VLAN_WORK,
#                                   teardown on exit, the switch namespace
#                                   with bridge br0.
#   vlan_addhost NAME MAC ADDRESS   a namespace with eth0 on the bridge.
#   vlan_track PID                  a process that the teardown ends.
#   vlan_wait_ports N               waits until N bridge ports forward.
#   vlan_record FILE NAME I         writes the host record of host I.
# Nothing outside the private namespaces is touched: the machine's own
# interfaces, /etc and /run stay as they are.

vlan_enter() {
  local name=$1 script=$2
  shift 2
  [[ ${VLAN_INSIDE:-} == 1 ]] && return 0
  local tool
  for tool in unshare ip bridge; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing" >&2; exit 1; }
  done
  local ns=(--net --mount --pid --fork --mount-proc --kill-child)
  [[ $(id -u) -eq 0 ]] || ns=(--user --map-root-user "${ns[@]}")
  if ! unshare "${ns[@]}" true 2>/dev/null; then
    echo "$name: the kernel refuses new namespaces here (unshare ${ns[*]})" >&2
    # A skip under CI=true is a failure: the CI machine must allow them.
    [[ ${CI:-} == true ]] && exit 1
    exit "${VLAN_NO_NAMESPACES_STATUS:-1}"
  fi
  exec unshare "${ns[@]}" env VLAN_INSIDE=1 bash "$script" "$@"
}

VLAN_PIDS=()
vlan_track() { VLAN_PIDS+=("$1"); }

vlan_teardown() {
  trap - EXIT INT TERM
  local p nsname
  for p in "${VLAN_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${VLAN_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  for nsname in $(ip netns list 2>/dev/null | cut -d' ' -f1); do ip netns del "$nsname" 2>/dev/null || true; done
  [[ -n ${VLAN_WORK:-} ]] && rm -rf "$VLAN_WORK"
}

vlan_setup() {
  local name=$1
  # `ip netns` keeps its names under /run/netns: give it a private one.
  if [[ -d /run/netns ]]; then
    mount -t tmpfs -o mode=0755 "lanprobe-$name" /run/netns
  else
    mount -t tmpfs -o mode=0755 "lanprobe-$name" /run
    mkdir -p /run/netns
  fi
  VLAN_WORK=$(mktemp -d)
  trap vlan_teardown EXIT
  # shellcheck disable=SC2064
  trap "echo '$name: interrupted, tearing down' >&2; exit 130" INT TERM
  ip link set lo up
  ip netns add switch
  ip -n switch link add br0 type bridge
  ip -n switch link set br0 up
}

vlan_addhost() {
  local name=$1 mac=$2 addr=$3
  ip netns add "$name"
  ip link add "v-$name" type veth peer name "p-$name"
  ip link set "v-$name" netns "$name"
  ip link set "p-$name" netns switch
  ip -n "$name" link set "v-$name" name eth0
  ip -n "$name" link set eth0 address "$mac"
  ip -n "$name" addr add "$addr/16" broadcast + dev eth0
  ip -n "$name" link set lo up
  ip -n "$name" link set eth0 up
  ip -n switch link set "p-$name" master br0
  ip -n switch link set "p-$name" up
}

# The kernel brings a new link's carrier up a moment after it is set up.
vlan_wait_ports() {
  local want=$1 t forwarding=0
  for ((t = 0; t < 300; t++)); do
    forwarding=$( (bridge -n switch link show 2>/dev/null || true) | grep -c "state forwarding" || true)
    ((forwarding >= want)) && return 0
    sleep 0.1
  done
  echo "only $forwarding of $want bridge ports came up" >&2
  return 1
}

VLAN_MODELS=(LP-1000 LP-2000 LP-4100 LP-8800)
vlan_record() {
  local file=$1 host=$2 i=$3
  cat >"$file" <<JSON
{
  "ulPktType": 2,
  "ulFieldA4": 131072,
  "ulField54": 2000,
  "szField11": "$host",
  "szField19": "198.18.1.$i",
  "szField50": "${VLAN_MODELS[$((i % ${#VLAN_MODELS[@]}))]}",
  "szField51": "1.$((i % 4)).$i",
  "rgullServSupp": [1, 2, 5],
  "rgullServRun": [1, 2]
}
JSON
}

# vlan_mac I: the MAC of simulated host I.
vlan_mac() { printf '02:4c:50:00:%02x:%02x' $(($1 / 256)) $(($1 % 256)); }
