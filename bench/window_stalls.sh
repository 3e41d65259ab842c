#!/usr/bin/env bash
# The GUI thread's longest stall while the real window runs a command on a fresh
# test bed (root needed): an ICMP trace through a silent router, a UDP trace
# through it, a multi-ping of ten cycles at a target that does not echo, a
# target lookup at a DNS server that never answers, by name and by an address
# without a name (the reverse lookup every row makes).
#
#   bench/window_stalls.sh BUILD_DIR     (DISPLAY set: on that screen, else offscreen)
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR}")
bed=$(cd "$(dirname "$0")/../tests/net" && pwd)/bed.sh
state=$(mktemp -u /tmp/hopscan-stalls-XXXXXX.env)
trap '"$bed" down "$state" >/dev/null' EXIT
HOPSCAN_BED_DELAYLINE=$build/tests/net/hopscan_delayline "$bed" up "$state" >/dev/null
# shellcheck disable=SC1090
. "$state"
[ -z "${HOPSCAN_BED_UNAVAILABLE:-}" ] || { echo "test bed unavailable: $HOPSCAN_BED_UNAVAILABLE" >&2; exit 1; }

run() { "$bed" exec "$state" "$build/bench/bench_window_stalls" "$@"; }

"$bed" silent "$state" r2 on
run "ICMP trace, r2 silent" trace icmp "$HOPSCAN_BED_TARGET_NAME"
run "UDP trace, r2 silent" trace udp "$HOPSCAN_BED_TARGET_NAME"
"$bed" silent "$state" r2 off

"$bed" target-echo "$state" off
run "ICMP multi-ping, 10 cycles, no echo" mping icmp "$HOPSCAN_BED_TARGET_NAME" 10
"$bed" target-echo "$state" on

"$bed" resolver "$state" silent
run "name lookup, silent DNS server" ping icmp "$HOPSCAN_BED_DNS_ONLY_NAME"
run "address lookup, silent DNS server" ping icmp "$HOPSCAN_BED_UNNAMED"
"$bed" resolver "$state" none
