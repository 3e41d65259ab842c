#!/usr/bin/env bash
# How soon the window shows a trace's rows after the answers that settle them,
# on a fresh test bed (root needed) of 4 hops with 10 ms per router: UDP and
# ICMP traces of the target, 20 each unless TRACES is given.
#
#   bench/first_row.sh BUILD_DIR [TRACES]    (DISPLAY set: on that screen, else offscreen)
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [TRACES]}")
traces=${2:-20}
bed=$(cd "$(dirname "$0")/../tests/net" && pwd)/bed.sh
state=$(mktemp -u /tmp/hopscan-first-row-XXXXXX.env)
trap '"$bed" down "$state" >/dev/null' EXIT
HOPSCAN_BED_DELAYLINE=$build/tests/net/hopscan_delayline "$bed" up "$state" >/dev/null
# shellcheck disable=SC1090
. "$state"
[ -z "${HOPSCAN_BED_UNAVAILABLE:-}" ] || { echo "test bed unavailable: $HOPSCAN_BED_UNAVAILABLE" >&2; exit 1; }
for router in r1 r2 r3; do "$bed" delay "$state" "$router" 10; done

for protocol in udp icmp; do
    "$bed" exec "$state" "$build/bench/bench_first_row" "$protocol" "$HOPSCAN_BED_TARGET" "$traces"
done
