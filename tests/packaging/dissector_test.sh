#!/usr/bin/env bash
# The Wireshark dissector against the tool's decoder, on a capture file of
# the packets that dissector_packets writes (no interface is involved).
# Usage: dissector_test.sh DISSECTOR_PACKETS LANPROBE LUA_SCRIPT CHECK_SCRIPT
set -euo pipefail
# shellcheck source=../../scripts/lib/skip.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/skip.sh"
gen=${1:?dissector_packets} tool=${2:?lanprobe} lua=${3:?lua script} check=${4:?check script}
tshark=$(command -v tshark) ||
  lprb_skip "tshark is not installed (apt-get install tshark)"
command -v python3 >/dev/null || lprb_skip "python3 is not installed"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# tshark keeps its profile and temporary files under HOME.
export HOME=$work
"$gen" "$work"
exec python3 "$check" "$tshark" "$lua" "$tool" "$work"
