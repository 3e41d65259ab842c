#!/usr/bin/env bash
# A whole trace, process start to exit: `hopscan --trace TARGET -n --protocol P`
# against traceroute with its defaults (`traceroute -I -n -q 1` for ICMP,
# `traceroute -n -q 3` for UDP), on a fresh test bed (root needed) of 4 hops
# with 10 ms per router. The two take turns, RUNS times each (default 21);
# the table gives their medians and the ratio of medians (at most 1.0), with
# every router answering and with r2 silent, for UDP and for ICMP through each
# of its ways:
#   ping socket  uid 65534, ping range open
#   helper       uid 65534, range closed, hopscan-probe with cap_net_raw in
#                ../libexec/hopscan/ beside the program, as the package lays it out
#   raw socket   root, range closed, no helper to be found
# Then names: the trace without -n against with -n (at most 1.2), traceroute alike.
# traceroute always runs as root (raw socket for ICMP, its fastest way); where
# hopscan runs as uid 65534 through setpriv, traceroute goes through setpriv too.
#
#   bench/whole_trace.sh BUILD_DIR [RUNS]
#   bench/whole_trace.sh --traceroute-only BUILD_DIR [RUNS]   traceroute's medians alone
#
# Exit status 1 when a ratio is over its bound or a run failed.
set -euo pipefail

readonly AS_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# The same step for traceroute, which stays root: where hopscan is started
# through setpriv, so is traceroute, and the step's own exec counts for neither.
readonly AS_ROOT=(setpriv --reuid=0 --regid=0 --clear-groups)

usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
die() { echo "whole_trace.sh: $*" >&2; exit 1; }

# Inside the client namespace: prints "a MS" and "b MS" lines, RUNS of each;
# the first of a pair alternates, "a fail" / "b fail" for a run that failed.
take_turns() {
    local runs=$1 words_a=$2; shift 2
    local a=("${@:1:words_a}") b=("${@:words_a+1}") i
    for ((i = 0; i < runs; i++)); do
        if ((i % 2 == 0)); then timed a "${a[@]}"; timed b "${b[@]}"
        else timed b "${b[@]}"; timed a "${a[@]}"; fi
    done
}

timed() {
    local label=$1; shift
    local start=$EPOCHREALTIME end
    if "$@" >/dev/null 2>&1; then
        end=$EPOCHREALTIME
        local hundredths=$(((${end/./} - ${start/./}) / 10))
        printf '%s %d.%02d\n' "$label" $((hundredths / 100)) $((hundredths % 100))
    else
        echo "$label fail"
    fi
}

if [ "${1:-}" = take-turns ]; then shift; take_turns "$@"; exit 0; fi

traceroute_only=false
if [ "${1:-}" = --traceroute-only ]; then traceroute_only=true; shift; fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
build=$(realpath "$1")
runs=${2:-21}
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "RUNS must be a whole number above 0, got '$runs'"
[ "$(id -u)" -eq 0 ] || die "needs root (the test bed)"
command -v traceroute >/dev/null || die "traceroute is not installed (scripts/install-deps.sh)"

hopscan=$build/hopscan
if ! $traceroute_only; then
    [ -x "$hopscan" ] || die "no program $hopscan"
    # The window's program without a command line would open a window: give it a
    # few seconds and no screen.
    timeout 5 env QT_QPA_PLATFORM=offscreen "$hopscan" --help 2>&1 | grep -q -- --trace ||
        die "$hopscan has no --trace (no command line trace in this build); --traceroute-only measures the reference alone"
fi

bed=$(cd "$(dirname "$0")/../tests/net" && pwd)/bed.sh
self=$(realpath "$0")
work=$(mktemp -d /tmp/hopscan-whole-trace-XXXXXX)
state=$work/bed.env
failed=false
over=false
# The warm-up runs' outputs stay when a run failed.
finish() {
    "$bed" down "$state" >/dev/null
    if $failed; then echo "outputs kept in $work" >&2; else rm -rf "$work"; fi
}
trap finish EXIT
HOPSCAN_BED_DELAYLINE=$build/tests/net/hopscan_delayline "$bed" up "$state" >/dev/null
# shellcheck disable=SC1090
. "$state"
[ -z "${HOPSCAN_BED_UNAVAILABLE:-}" ] || die "test bed unavailable: $HOPSCAN_BED_UNAVAILABLE"
for router in r1 r2 r3; do "$bed" delay "$state" "$router" 10; done
target=$HOPSCAN_BED_TARGET

# Copies uid 65534 can run: alone (no helper to be found), and as the package
# lays them out with the helper holding its right.
if ! $traceroute_only; then
    chmod 755 "$work"
    install -D -m 755 "$hopscan" "$work/alone/hopscan"
    install -D -m 755 "$build/hopscan-program.so" "$work/alone/hopscan-program.so"
    install -D -m 755 "$hopscan" "$work/package/bin/hopscan"
    install -D -m 755 "$build/hopscan-program.so" "$work/package/libexec/hopscan/hopscan-program.so"
    install -D -m 755 "$build/hopscan-probe" "$work/package/libexec/hopscan/hopscan-probe"
    setcap cap_net_raw+ep "$work/package/libexec/hopscan/hopscan-probe"
    chmod -R a+rX "$work/alone" "$work/package"
fi

median() {  # the median of the numbers on stdin
    sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2];
        else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# A run of each first, untimed (ARP, neighbours, caches), kept in the work
# folder; traceroute must reach the target as hop 4.
warm_up() {
    local name=$1 words_a=$2; shift 2
    "$bed" exec "$state" "${@:1:words_a}" >"$work/$name.a.txt" 2>&1 || true
    "$bed" exec "$state" "${@:words_a+1}" >"$work/$name.b.txt" 2>&1 || true
}

# compare NAME BOUND A_WORDS A... B...: prints a table row; BOUND 0 = no ratio.
compare() {
    local name=$1 bound=$2 words_a=$3; shift 3
    warm_up "$name" "$words_a" "$@"
    local times
    times=$("$bed" exec "$state" bash "$self" take-turns "$runs" "$words_a" "$@")
    local fails_a fails_b median_a median_b ratio verdict=""
    fails_a=$(grep -c '^a fail' <<<"$times" || true)
    fails_b=$(grep -c '^b fail' <<<"$times" || true)
    median_a=$(sed -n 's/^a \([0-9.]*\)$/\1/p' <<<"$times" | median)
    median_b=$(sed -n 's/^b \([0-9.]*\)$/\1/p' <<<"$times" | median)
    if [ "$fails_a" -gt 0 ] || [ "$fails_b" -gt 0 ]; then
        failed=true
        verdict="failed runs: $fails_a / $fails_b (see $name.*.txt)"
    fi
    if [ "$bound" = 0 ]; then
        printf '%-34s %10s %10s\n' "$name" "$median_a" "$median_b"
        [ -z "$verdict" ] || echo "    $verdict"
        return
    fi
    ratio=$(awk -v a="$median_a" -v b="$median_b" 'BEGIN { printf "%.2f", a / b }')
    if awk -v r="$ratio" -v m="$bound" 'BEGIN { exit !(r > m) }'; then
        over=true
        verdict=${verdict:-"over $bound"}
    fi
    printf '%-34s %10s %10s %7s  %s\n' "$name" "$median_a" "$median_b" "$ratio" "$verdict"
}

reaches_target() {  # reaches_target OUTPUT: a warm-up traceroute reached the target at hop 4
    grep -q "^ 4  $target " "$1" && return
    failed=true
    echo "    traceroute did not reach $target:"
    sed 's/^/    /' "$1"
}

udp_reference=(traceroute -n -q 3 "$target")
icmp_reference=(traceroute -I -n -q 1 "$target")

# traceroute's half alone: each protocol against itself, names against -n.
traceroute_half() {
    local silence
    printf '%-34s %10s %10s   (ms, medians of %s runs, taking turns)\n' "" UDP ICMP "$runs"
    for silence in off on; do
        "$bed" silent "$state" r2 "$silence"
        local name="traceroute, r2 silent $silence"
        compare "$name" 0 ${#udp_reference[@]} "${udp_reference[@]}" "${icmp_reference[@]}"
        reaches_target "$work/$name.a.txt"
        reaches_target "$work/$name.b.txt"
    done
    "$bed" silent "$state" r2 off
    printf '\n%-34s %10s %10s %7s\n' "" names -n ratio
    local named_udp=(traceroute -q 3 "$target") named_icmp=(traceroute -I -q 1 "$target")
    compare "traceroute UDP, names against -n" 1.2 ${#named_udp[@]} "${named_udp[@]}" "${udp_reference[@]}"
    compare "traceroute ICMP, names against -n" 1.2 ${#named_icmp[@]} "${named_icmp[@]}" "${icmp_reference[@]}"
}

# One way for ICMP, or UDP: RANGE open|closed, then the command that traces.
hopscan_half() {
    local silence way
    printf '%-34s %10s %10s %7s   (ms, medians of %s runs, taking turns)\n' "" hopscan traceroute ratio "$runs"
    for silence in off on; do
        "$bed" silent "$state" r2 "$silence"
        for way in udp ping-socket helper raw; do
            local range=closed program=("$work/alone/hopscan") protocol=icmp reference=("${icmp_reference[@]}")
            case $way in
                udp) protocol=udp reference=("${udp_reference[@]}") ;;
                ping-socket) range=open program=("${AS_USER[@]}" "$work/alone/hopscan")
                    reference=("${AS_ROOT[@]}" "${icmp_reference[@]}") ;;
                helper) program=("${AS_USER[@]}" "$work/package/bin/hopscan")
                    reference=("${AS_ROOT[@]}" "${icmp_reference[@]}") ;;
                raw) ;;
            esac
            "$bed" ping-range "$state" $range
            local trace=("${program[@]}" --trace "$target" -n --protocol "$protocol")
            local name="$way, r2 silent $silence"
            compare "$name" 1.0 ${#trace[@]} "${trace[@]}" "${reference[@]}"
            reaches_target "$work/$name.b.txt"
        done
    done
    "$bed" silent "$state" r2 off
    "$bed" ping-range "$state" closed
    printf '\n%-34s %10s %10s %7s\n' "" names -n ratio
    local named=("$work/alone/hopscan" --trace "$target" --protocol)
    compare "hopscan UDP, names against -n" 1.2 $((${#named[@]} + 1)) "${named[@]}" udp "${named[@]}" udp -n
    compare "hopscan ICMP raw, names against -n" 1.2 $((${#named[@]} + 1)) "${named[@]}" icmp "${named[@]}" icmp -n
    "$bed" ping-range "$state" open
}

echo "whole trace on $HOPSCAN_BED_PREFIX: 4 hops, 10 ms per router, target $target"
if $traceroute_only; then traceroute_half; else hopscan_half; fi
if $failed || $over; then exit 1; fi
