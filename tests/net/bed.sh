#!/usr/bin/env bash
# The network test bed: a chain of network namespaces on this machine,
#
#   client --- r1 --- r2 --- r3 --- target
#                \            /
#                 +-- r2b --+      (only while `branches` is on)
#
# joined by veth pairs, each link with an IPv4 /24 and an IPv6 /64 (unique
# local fd00:77:N::/64). Nothing in it reaches any other network.
#
#   bed.sh up STATEFILE                  build a bed, write its state (KEY=VALUE lines)
#   bed.sh down STATEFILE                remove it (idempotent) and any stale beds
#   bed.sh exec STATEFILE CMD...         run CMD as root in the client namespace
#   bed.sh exec-user STATEFILE CMD...    run CMD there as uid/gid 65534
#   bed.sh ping-range STATEFILE open|closed   ping sockets for every group (as after up), or none
#   bed.sh silent STATEFILE rN on|off    rN drops the time-exceeded messages it would send
#                                        (ICMP and ICMPv6)
#   bed.sh target-echo STATEFILE on|off  the target answers echo requests (both families) or not
#   bed.sh target-udp STATEFILE on|off   the target answers UDP with port unreachable or not
#   bed.sh firewall STATEFILE on|off     the target drops UDP and echo requests (both families)
#                                        but takes TCP: HOPSCAN_BED_TCP_OPEN listens (the
#                                        hopscan_tcp_listener beside the delay line), _CLOSED
#                                        answers RST, _DROPPED drops its SYNs, _REJECTED
#                                        answers them with ICMP port unreachable
#   bed.sh delay STATEFILE rN MS         hold packets (both families) from the client side
#                                        MS ms in rN (0 = off)
#   bed.sh unnamed-unreachable STATEFILE on|off   r3 answers packets for the unnamed
#                                        address with host unreachable (type 3 code 1)
#   bed.sh no-route STATEFILE on|off     the client has no route to noroute.bed.test (both
#                                        families): a send to it fails at once, nothing leaves
#   bed.sh resolver STATEFILE silent|none   the client asks a DNS server at r1 that never
#                                        answers (2 s per lookup of a name not in its hosts
#                                        file, such as HOPSCAN_BED_DNS_ONLY_NAME), or none
#   bed.sh branches STATEFILE on|off     r1 splits the way to the target's network over two
#                                        equal-cost branches, r2 and r2b, whose delay line adds
#                                        HOPSCAN_BED_BRANCH_DELAY_MS ms (hops 2 and 3 answer
#                                        as HOPSCAN_BED_BRANCH_HOP2, _HOP3, _HOP2_6, _HOP3_6
#                                        there): UDP by addresses and ports, ICMP echo by its
#                                        checksum's lowest bit (0: r2, 1: r2b), both
#                                        families; r2b takes `silent` and `delay` as rN does;
#                                        off: the plain path again
#   bed.sh answer-loss STATEFILE rN PERCENT   rN drops PERCENT % of the time-exceeded messages
#                                        it would send, at random (ICMP and ICMPv6; 0 = off)
#   bed.sh asn-dns STATEFILE on|off      the client asks a DNS server of its own (dnsmasq on
#                                        127.0.0.1) that holds TXT records in origin.asn.cymru.com
#                                        and origin6.asn.cymru.com: hop 1 AS 64501, hop 2 AS 64502,
#                                        hop 3 a broken answer, the target none (both families);
#                                        it knows no other name and asks no other server
#
# `up` needs the delay line program: HOPSCAN_BED_DELAYLINE=/path/to/hopscan_delayline.
# Without root `up` writes HOPSCAN_BED_UNAVAILABLE=reason and succeeds (fails when CI=true);
# `exec` then runs CMD outside any namespace with that variable set, so tests skip.
set -euo pipefail

readonly REGISTRY=/run/hopscan-bed
readonly NET=10.77
readonly NET6=fd00:77
readonly STALE_MINUTES=60
readonly BRANCH_DELAY_MS=40
readonly TCP_OPEN_PORT=80 TCP_CLOSED_PORT=81 TCP_DROPPED_PORT=82 TCP_REJECTED_PORT=83

die() { echo "bed.sh: $*" >&2; exit 1; }
usage() { sed -n '2,49p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# Linux limits the ICMP errors a host sends per source and, per namespace, in
# all (1000 a second, bursts of 50): fast traces back to back would lose answers.
no_icmp_rate_limits() {
    in_ns "$1" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0 \
        net.ipv4.icmp_msgs_per_sec=100000 net.ipv4.icmp_msgs_burst=100000
}

load_state() {
    local state=$1
    [ -f "$state" ] || die "no state file $state (run: bed.sh up $state)"
    set -a
    # shellcheck disable=SC1090
    . "$state"
    set +a
}

require_bed() {
    [ -z "${HOPSCAN_BED_UNAVAILABLE:-}" ] || die "test bed unavailable: $HOPSCAN_BED_UNAVAILABLE"
}

router_ns() {
    case $1 in
        r1) echo "$HOPSCAN_BED_R1_NS" ;;
        r2) echo "$HOPSCAN_BED_R2_NS" ;;
        r3) echo "$HOPSCAN_BED_R3_NS" ;;
        r2b) echo "$HOPSCAN_BED_PREFIX-r2b" ;;
        *) die "no router '$1' (r1, r2, r3 or r2b)" ;;
    esac
}

on_off() {
    case $1 in on | off) ;; *) die "expected on or off, got '$1'" ;; esac
}

# Adds (on) or removes (off) one iptables rule, whatever state it was in.
iptables_rule() {
    table_rule iptables "$@"
}

# The same for IPv6.
ip6tables_rule() {
    table_rule ip6tables "$@"
}

table_rule() {
    local tool=$1 ns=$2 want=$3; shift 3
    if in_ns "$ns" "$tool" -C "$@" 2>/dev/null; then
        [ "$want" = on ] || in_ns "$ns" "$tool" -D "$@"
    else
        [ "$want" = off ] || in_ns "$ns" "$tool" -A "$@"
    fi
}

unavailable_reason() {
    [ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; return; }
    local tool
    for tool in ip iptables ip6tables setpriv; do
        command -v "$tool" >/dev/null || { echo "$tool is not installed"; return; }
    done
    [ -x "${HOPSCAN_BED_DELAYLINE:-}" ] || { echo "HOPSCAN_BED_DELAYLINE names no program"; return; }
}

link() {  # link NS_A IF_A ADDR_A NS_B IF_B ADDR_B N: IPv6 fd00:77:N::1 and ::2
    ip -n "$1" link add dev "$2" type veth peer name "$5" netns "$4"
    ip -n "$1" addr add "$3/24" dev "$2"
    ip -n "$4" addr add "$6/24" dev "$5"
    # nodad: usable at once, not after duplicate address detection
    ip -n "$1" -6 addr add "$NET6:$7::1/64" dev "$2" nodad
    ip -n "$4" -6 addr add "$NET6:$7::2/64" dev "$5" nodad
    ip -n "$1" link set dev "$2" up
    ip -n "$4" link set dev "$5" up
}

cmd_up() {
    local state=$1
    [ ! -f "$state" ] || cmd_down "$state"
    local reason
    reason=$(unavailable_reason)
    if [ -n "$reason" ]; then
        echo "HOPSCAN_BED_UNAVAILABLE='$reason'" >"$state"
        echo "test bed unavailable: $reason"
        [ "${CI:-}" != true ] || die "CI needs the test bed"
        return 0
    fi

    local prefix c r1 r2 r3 t ns
    prefix=hs$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
    c=$prefix-c r1=$prefix-r1 r2=$prefix-r2 r3=$prefix-r3 t=$prefix-t
    state=$(realpath -m "$state")
    mkdir -p "$REGISTRY/$prefix"
    echo "$state" >"$REGISTRY/$prefix/owner"

    for ns in "$c" "$r1" "$r2" "$r3" "$t"; do
        ip netns add "$ns"
        ip -n "$ns" link set dev lo up
        no_icmp_rate_limits "$ns"
    done
    for ns in "$r1" "$r2" "$r3"; do
        in_ns "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    done
    in_ns "$c" sysctl -qw net.ipv4.ping_group_range="0 2147483647"

    link "$c" wan0 $NET.1.1 "$r1" lan0 $NET.1.2 1
    link "$r1" wan0 $NET.2.1 "$r2" lan0 $NET.2.2 2
    link "$r2" wan0 $NET.3.1 "$r3" lan0 $NET.3.2 3
    link "$r3" wan0 $NET.4.1 "$t" lan0 $NET.4.2 4
    ip -n "$t" addr add $NET.4.9/24 dev lan0
    ip -n "$t" -6 addr add $NET6:4::9/64 dev lan0 nodad

    ip -n "$c" route add default via $NET.1.2
    ip -n "$r1" route add default via $NET.2.2
    ip -n "$r2" route add default via $NET.3.2
    ip -n "$r2" route add $NET.1.0/24 via $NET.2.1
    ip -n "$r3" route add $NET.1.0/24 via $NET.3.1
    ip -n "$r3" route add $NET.2.0/24 via $NET.3.1
    ip -n "$t" route add default via $NET.4.1
    ip -n "$c" -6 route add default via $NET6:1::2
    ip -n "$r1" -6 route add default via $NET6:2::2
    ip -n "$r2" -6 route add default via $NET6:3::2
    ip -n "$r2" -6 route add $NET6:1::/64 via $NET6:2::1
    ip -n "$r3" -6 route add $NET6:1::/64 via $NET6:3::1
    ip -n "$r3" -6 route add $NET6:2::/64 via $NET6:3::1
    ip -n "$t" -6 route add default via $NET6:4::1

    # The client's resolver: these names, and no DNS server.
    mkdir -p "/etc/netns/$c"
    : >"/etc/netns/$c/resolv.conf"
    cat >"/etc/netns/$c/hosts" <<EOF
127.0.0.1 localhost
$NET.1.2 r1.bed.test
$NET.2.2 r2.bed.test
$NET.3.2 r3.bed.test
$NET.4.2 target.bed.test
$NET6:1::2 r1.bed.test
$NET6:2::2 r2.bed.test
$NET6:3::2 r3.bed.test
$NET6:4::2 target6.bed.test
$NET.9.9 noroute.bed.test
$NET6:9::9 noroute.bed.test
EOF

    # The first IPv6 packets over each link wait for neighbour discovery (up to a
    # second): one echo across the bed settles every neighbour on the path.
    in_ns "$c" ping -6 -c 1 -W 5 $NET6:4::2 >/dev/null

    cat >"$state" <<EOF
HOPSCAN_BED_PREFIX=$prefix
HOPSCAN_BED_STATE=$state
HOPSCAN_BED_SCRIPT=$(realpath "$0")
HOPSCAN_BED_DELAYLINE=$HOPSCAN_BED_DELAYLINE
HOPSCAN_BED_CLIENT_NS=$c
HOPSCAN_BED_R1_NS=$r1
HOPSCAN_BED_R2_NS=$r2
HOPSCAN_BED_R3_NS=$r3
HOPSCAN_BED_TARGET_NS=$t
HOPSCAN_BED_CLIENT=$NET.1.1
HOPSCAN_BED_HOP1=$NET.1.2
HOPSCAN_BED_HOP2=$NET.2.2
HOPSCAN_BED_HOP3=$NET.3.2
HOPSCAN_BED_HOP4=$NET.4.2
HOPSCAN_BED_HOP1_NAME=r1.bed.test
HOPSCAN_BED_HOP2_NAME=r2.bed.test
HOPSCAN_BED_HOP3_NAME=r3.bed.test
HOPSCAN_BED_HOP4_NAME=target.bed.test
HOPSCAN_BED_TARGET=$NET.4.2
HOPSCAN_BED_TARGET_NAME=target.bed.test
HOPSCAN_BED_UNNAMED=$NET.4.9
HOPSCAN_BED_DNS_ONLY_NAME=dns-only.bed.test
HOPSCAN_BED_NO_ROUTE=$NET.9.9
HOPSCAN_BED_NO_ROUTE6=$NET6:9::9
HOPSCAN_BED_NO_ROUTE_NAME=noroute.bed.test
HOPSCAN_BED_HOP1_6=$NET6:1::2
HOPSCAN_BED_HOP2_6=$NET6:2::2
HOPSCAN_BED_HOP3_6=$NET6:3::2
HOPSCAN_BED_HOP4_6=$NET6:4::2
HOPSCAN_BED_TARGET6=$NET6:4::2
HOPSCAN_BED_TARGET6_NAME=target6.bed.test
HOPSCAN_BED_BRANCH_HOP2=$NET.5.2
HOPSCAN_BED_BRANCH_HOP3=$NET.6.2
HOPSCAN_BED_BRANCH_HOP2_6=$NET6:5::2
HOPSCAN_BED_BRANCH_HOP3_6=$NET6:6::2
HOPSCAN_BED_BRANCH_DELAY_MS=$BRANCH_DELAY_MS
HOPSCAN_BED_TCP_OPEN=$TCP_OPEN_PORT
HOPSCAN_BED_TCP_CLOSED=$TCP_CLOSED_PORT
HOPSCAN_BED_TCP_DROPPED=$TCP_DROPPED_PORT
HOPSCAN_BED_TCP_REJECTED=$TCP_REJECTED_PORT
EOF
    echo "test bed $prefix up (client namespace $c)"
}

stop_delay() {  # stop_delay PREFIX ROUTER
    local pidfile=$REGISTRY/$1/delay-$2.pid pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

remove_bed() {  # remove_bed PREFIX
    local prefix=$1 router ns
    for router in r1 r2 r3 r2b; do stop_delay "$prefix" "$router"; done
    for ns in "$prefix-c" "$prefix-r1" "$prefix-r2" "$prefix-r3" "$prefix-r2b" "$prefix-t"; do
        # Whatever still runs inside (a delay line of a crashed run) goes with it.
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "/etc/netns/$prefix-c" "${REGISTRY:?}/$prefix"
}

# A bed is stale when the state file that made it is gone or names another bed;
# a bed without a registry entry when it is older than an hour.
is_stale() {
    local prefix=$1 owner=$REGISTRY/$1/owner state
    if [ -f "$owner" ]; then
        state=$(cat "$owner")
        ! grep -qx "HOPSCAN_BED_PREFIX=$prefix" "$state" 2>/dev/null
    else
        [ -n "$(find "/run/netns/$prefix-c" -maxdepth 0 -mmin +$STALE_MINUTES 2>/dev/null)" ]
    fi
}

remove_stale_beds() {
    local prefix
    for prefix in $( (ls /run/netns 2>/dev/null; ls $REGISTRY 2>/dev/null) |
        sed -n 's/^\(hs[0-9a-f]\{6\}\)\(-.*\)\{0,1\}$/\1/p' | sort -u); do
        if is_stale "$prefix"; then remove_bed "$prefix"; fi
    done
}

cmd_down() {
    local state=$1
    if [ -f "$state" ]; then
        local prefix
        prefix=$(sed -n 's/^HOPSCAN_BED_PREFIX=//p' "$state")
        rm -f "$state"
        [ -z "$prefix" ] || remove_bed "$prefix"
    fi
    [ "$(id -u)" -ne 0 ] || remove_stale_beds
}

cmd_exec() {
    load_state "$1"; shift
    if [ -n "${HOPSCAN_BED_UNAVAILABLE:-}" ]; then
        # The net tests' ctest entry reads this line as "skipped"; CI must fail instead.
        [ "${CI:-}" = true ] || echo "test bed unavailable: $HOPSCAN_BED_UNAVAILABLE" >&2
        exec "$@"
    fi
    exec ip netns exec "$HOPSCAN_BED_CLIENT_NS" "$@"
}

cmd_exec_user() {
    local state=$1; shift
    load_state "$state"
    require_bed
    exec ip netns exec "$HOPSCAN_BED_CLIENT_NS" \
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

cmd_ping_range() {
    load_state "$1"
    require_bed
    case $2 in
        open) in_ns "$HOPSCAN_BED_CLIENT_NS" sysctl -qw net.ipv4.ping_group_range="0 2147483647" ;;
        closed) in_ns "$HOPSCAN_BED_CLIENT_NS" sysctl -qw net.ipv4.ping_group_range="1 0" ;;
        *) die "expected open or closed, got '$2'" ;;
    esac
}

cmd_silent() {
    load_state "$1"
    require_bed
    on_off "$3"
    iptables_rule "$(router_ns "$2")" "$3" OUTPUT -p icmp --icmp-type time-exceeded -j DROP
    ip6tables_rule "$(router_ns "$2")" "$3" OUTPUT -p icmpv6 --icmpv6-type time-exceeded -j DROP
}

cmd_target_echo() {
    load_state "$1"
    require_bed
    on_off "$2"
    local ignore=1
    [ "$2" = off ] || ignore=0
    in_ns "$HOPSCAN_BED_TARGET_NS" sysctl -qw net.ipv4.icmp_echo_ignore_all=$ignore \
        net.ipv6.icmp.echo_ignore_all=$ignore
}

cmd_target_udp() {
    load_state "$1"
    require_bed
    on_off "$2"
    local drop=on
    [ "$2" = off ] || drop=off
    iptables_rule "$HOPSCAN_BED_TARGET_NS" $drop INPUT -p udp -j DROP
    ip6tables_rule "$HOPSCAN_BED_TARGET_NS" $drop INPUT -p udp -j DROP
}

cmd_firewall() {
    load_state "$1"
    require_bed
    on_off "$2"
    local t=$HOPSCAN_BED_TARGET_NS tool
    for tool in iptables ip6tables; do
        table_rule $tool "$t" "$2" INPUT -p udp -j DROP
        table_rule $tool "$t" "$2" INPUT -p tcp --dport "$HOPSCAN_BED_TCP_DROPPED" -j DROP
        table_rule $tool "$t" "$2" INPUT -p tcp --dport "$HOPSCAN_BED_TCP_REJECTED" -j REJECT
    done
    iptables_rule "$t" "$2" INPUT -p icmp --icmp-type echo-request -j DROP
    ip6tables_rule "$t" "$2" INPUT -p icmpv6 --icmpv6-type echo-request -j DROP
    local pidfile=$REGISTRY/$HOPSCAN_BED_PREFIX/tcp-listener.pid
    if [ -f "$pidfile" ]; then
        kill "$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    fi
    [ "$2" = on ] || return 0
    local listener
    listener=$(dirname "$HOPSCAN_BED_DELAYLINE")/hopscan_tcp_listener
    [ -x "$listener" ] || die "no TCP listener at $listener"
    in_ns "$t" "$listener" "$HOPSCAN_BED_TCP_OPEN" </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    local tries
    for tries in $(seq 50); do
        in_ns "$t" ss -Hltn "sport = :$HOPSCAN_BED_TCP_OPEN" | grep -q . && return 0
        sleep 0.05
    done
    die "the TCP listener did not start"
}

cmd_unnamed_unreachable() {
    load_state "$1"
    require_bed
    on_off "$2"
    iptables_rule "$HOPSCAN_BED_R3_NS" "$2" FORWARD -d "$HOPSCAN_BED_UNNAMED" \
        -j REJECT --reject-with icmp-host-unreachable
}

# An unreachable route in the client: its sends to these addresses fail with
# "No route to host" before any packet is made.
cmd_no_route() {
    load_state "$1"
    require_bed
    on_off "$2"
    local address
    for address in "$HOPSCAN_BED_NO_ROUTE" "$HOPSCAN_BED_NO_ROUTE6"; do
        if [ "$2" = on ]; then
            ip -n "$HOPSCAN_BED_CLIENT_NS" route replace unreachable "$address"
        else
            ip -n "$HOPSCAN_BED_CLIENT_NS" route del unreachable "$address" 2>/dev/null || true
        fi
    done
}

# The one DNS server the client may ask is r1, which drops every query: a lookup
# that reaches it waits out the 2 s timeout. The queries never leave the bed.
cmd_resolver() {
    load_state "$1"
    require_bed
    local conf=/etc/netns/$HOPSCAN_BED_CLIENT_NS/resolv.conf want=off
    case $2 in
        silent) want=on ;;
        none) ;;
        *) die "expected silent or none, got '$2'" ;;
    esac
    local protocol
    for protocol in udp tcp; do
        iptables_rule "$HOPSCAN_BED_R1_NS" $want INPUT -p $protocol --dport 53 -j DROP
    done
    # Rewritten in place: namespaces already entered see the file through a bind mount.
    if [ $want = on ]; then
        printf 'nameserver %s\noptions timeout:2 attempts:1\n' "$HOPSCAN_BED_HOP1" >"$conf"
    else
        : >"$conf"
    fi
}

# Echo requests from the client choose r1's branch by the lowest bit of their
# checksum (Linux hashes ICMP by addresses and echo id, never by the checksum,
# as routers that balance per flow do): mark 1 is r2's table, mark 2 r2b's.
# IPv6: the checksum sits 40 bytes in, behind a header without extensions.
readonly BRANCH_TABLES=(101 102)
readonly BRANCH_CHECKSUM_BIT_V4='0>>22&0x3C@0&0x1'
readonly BRANCH_CHECKSUM_BIT_V6='40&0x1'

branch_marks() {  # branch_marks on|off
    local bit
    for bit in 0 1; do
        iptables_rule "$HOPSCAN_BED_R1_NS" "$1" PREROUTING -t mangle -i lan0 -p icmp \
            --icmp-type echo-request -m u32 --u32 "$BRANCH_CHECKSUM_BIT_V4=$bit" -j MARK --set-mark $((bit + 1))
        ip6tables_rule "$HOPSCAN_BED_R1_NS" "$1" PREROUTING -t mangle -i lan0 -p icmpv6 \
            --icmpv6-type echo-request -m u32 --u32 "$BRANCH_CHECKSUM_BIT_V6=$bit" -j MARK --set-mark $((bit + 1))
    done
}

branches_on() {
    local r1=$HOPSCAN_BED_R1_NS r2b=$HOPSCAN_BED_PREFIX-r2b r3=$HOPSCAN_BED_R3_NS
    ip netns add "$r2b"
    ip -n "$r2b" link set dev lo up
    no_icmp_rate_limits "$r2b"
    in_ns "$r2b" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    link "$r1" wanb $NET.5.1 "$r2b" lan0 $NET.5.2 5
    link "$r2b" wan0 $NET.6.1 "$r3" lanb $NET.6.2 6
    ip -n "$r2b" route add default via $NET.6.2
    ip -n "$r2b" route add $NET.1.0/24 via $NET.5.1
    ip -n "$r2b" -6 route add default via $NET6:6::2
    ip -n "$r2b" -6 route add $NET6:1::/64 via $NET6:5::1
    # Delayed before r1 routes anything its way, so no probe takes the branch undelayed.
    cmd_delay "$HOPSCAN_BED_STATE" r2b "$HOPSCAN_BED_BRANCH_DELAY_MS"

    # Hash a flow by its headers as a router does (source and destination address,
    # protocol, ports: fields 0x37). Policy 1 would take the hash that a packet
    # brings over veth from its sending socket, a new random one per socket.
    in_ns "$r1" sysctl -qw net.ipv4.fib_multipath_hash_policy=3 net.ipv4.fib_multipath_hash_fields=0x37 \
        net.ipv6.fib_multipath_hash_policy=3 net.ipv6.fib_multipath_hash_fields=0x37
    # r3 then names the branch too (IPv6 answers from the inbound address anyway).
    in_ns "$r3" sysctl -qw net.ipv4.icmp_errors_use_inbound_ifaddr=1
    ip -n "$r1" route add $NET.4.0/24 nexthop via $NET.2.2 dev wan0 nexthop via $NET.5.2 dev wanb
    ip -n "$r1" -6 route add $NET6:4::/64 nexthop via $NET6:2::2 dev wan0 nexthop via $NET6:5::2 dev wanb
    ip -n "$r1" route add $NET.4.0/24 via $NET.2.2 table "${BRANCH_TABLES[0]}"
    ip -n "$r1" route add $NET.4.0/24 via $NET.5.2 table "${BRANCH_TABLES[1]}"
    ip -n "$r1" -6 route add $NET6:4::/64 via $NET6:2::2 table "${BRANCH_TABLES[0]}"
    ip -n "$r1" -6 route add $NET6:4::/64 via $NET6:5::2 table "${BRANCH_TABLES[1]}"
    local mark family
    for mark in 1 2; do
        for family in -4 -6; do
            ip -n "$r1" "$family" rule add fwmark $mark table "${BRANCH_TABLES[mark - 1]}"
        done
    done
    branch_marks on

    # Settle the new links' IPv6 neighbours, as `up` does for the plain path.
    in_ns "$r1" ping -6 -c 1 -W 5 $NET6:5::2 >/dev/null
    in_ns "$r2b" ping -6 -c 1 -W 5 $NET6:6::2 >/dev/null
}

# Whatever part of the branches exists goes, and r1 routes as after `up`.
branches_off() {
    local r1=$HOPSCAN_BED_R1_NS mark family table
    branch_marks off
    for family in -4 -6; do
        for mark in 1 2; do
            while ip -n "$r1" "$family" rule del fwmark $mark 2>/dev/null; do :; done
        done
        for table in "${BRANCH_TABLES[@]}"; do
            ip -n "$r1" "$family" route flush table "$table" 2>/dev/null || true
        done
    done
    ip -n "$r1" route del $NET.4.0/24 2>/dev/null || true
    ip -n "$r1" -6 route del $NET6:4::/64 2>/dev/null || true
    in_ns "$r1" sysctl -qw net.ipv4.fib_multipath_hash_policy=0 net.ipv4.fib_multipath_hash_fields=0x7 \
        net.ipv6.fib_multipath_hash_policy=0 net.ipv6.fib_multipath_hash_fields=0x7
    in_ns "$HOPSCAN_BED_R3_NS" sysctl -qw net.ipv4.icmp_errors_use_inbound_ifaddr=0
    stop_delay "$HOPSCAN_BED_PREFIX" r2b
    # The veth pairs to r1 and r3 go with the namespace.
    ip netns del "$HOPSCAN_BED_PREFIX-r2b" 2>/dev/null || true
}

cmd_branches() {
    load_state "$1"
    require_bed
    on_off "$2"
    branches_off
    [ "$2" = off ] || branches_on
}

# Packets that reach rN from the client side wait MS ms in the delay line
# before rN routes them; with no delay line listening they pass at once.
cmd_delay() {
    load_state "$1"
    require_bed
    local router=$2 ms=$3 ns
    ns=$(router_ns "$router")
    [[ $ms =~ ^[0-9]+$ ]] || die "delay must be whole milliseconds, got '$ms'"
    stop_delay "$HOPSCAN_BED_PREFIX" "$router"
    local rule=(PREROUTING -t mangle -i lan0 -j NFQUEUE --queue-num 0 --queue-bypass)
    if [ "$ms" -eq 0 ]; then
        iptables_rule "$ns" off "${rule[@]}"
        ip6tables_rule "$ns" off "${rule[@]}"
        return 0
    fi
    local log=$REGISTRY/$HOPSCAN_BED_PREFIX/delay-$router.log
    ip netns exec "$ns" "$HOPSCAN_BED_DELAYLINE" 0 "$ms" </dev/null >>"$log" 2>&1 &
    echo $! >"$REGISTRY/$HOPSCAN_BED_PREFIX/delay-$router.pid"
    local tries=0
    until in_ns "$ns" grep -q '^ *0 ' /proc/net/netfilter/nfnetlink_queue 2>/dev/null; do
        tries=$((tries + 1))
        [ $tries -lt 100 ] || die "delay line in $router did not start (see $log)"
        sleep 0.05
    done
    iptables_rule "$ns" on "${rule[@]}"
    ip6tables_rule "$ns" on "${rule[@]}"
}

# A router whose time-exceeded answers are limited at random, as a router that
# rate-limits its own answers looks from outside. The rules carry a comment, so
# a new percentage replaces the old one whatever it was.
readonly ANSWER_LOSS_TAG=hopscan-answer-loss

drop_tagged_rules() {  # drop_tagged_rules TOOL NS
    local rule
    in_ns "$2" "$1" -S OUTPUT | { grep -- "--comment $ANSWER_LOSS_TAG" || true; } | while read -r rule; do
        # shellcheck disable=SC2086
        in_ns "$2" "$1" ${rule/#-A/-D}
    done
}

cmd_answer_loss() {
    load_state "$1"
    require_bed
    local ns percent=$3
    ns=$(router_ns "$2")
    [[ $percent =~ ^[0-9]+$ ]] && [ "$percent" -le 100 ] || die "percent is 0 to 100, got '$percent'"
    drop_tagged_rules iptables "$ns"
    drop_tagged_rules ip6tables "$ns"
    [ "$percent" -gt 0 ] || return 0
    local probability
    probability=$(printf '0.%02d' "$percent")
    [ "$percent" -lt 100 ] || probability=1
    local match=(-m statistic --mode random --probability "$probability" -m comment --comment "$ANSWER_LOSS_TAG" -j DROP)
    in_ns "$ns" iptables -A OUTPUT -p icmp --icmp-type time-exceeded "${match[@]}"
    in_ns "$ns" ip6tables -A OUTPUT -p icmpv6 --icmpv6-type time-exceeded "${match[@]}"
}

# The reverse nibbles of fd00:77:N::2 under origin6.asn.cymru.com.
origin6_name() {  # origin6_name N
    printf 'fd000077%04x00000000000000000002' "$1" | rev | sed 's/./&./g'
    echo origin6.asn.cymru.com
}

asn_dns_on() {
    local pidfile=$REGISTRY/$HOPSCAN_BED_PREFIX/dnsmasq.pid
    local records=() n
    local -A answers=([1]='64501 | 10.77.1.0/24 | ZZ | bed | 2026-01-01'
        [2]='64502 64510 | 10.77.2.0/24 | ZZ | bed | 2026-01-01'
        [3]='not an AS number')
    for n in 1 2 3; do
        records+=("--txt-record=2.$n.77.10.origin.asn.cymru.com,${answers[$n]}")
        records+=("--txt-record=$(origin6_name "$n"),${answers[$n]}")
    done
    in_ns "$HOPSCAN_BED_CLIENT_NS" dnsmasq --conf-file=/dev/null --no-resolv --no-hosts --no-poll         --listen-address=127.0.0.1 --bind-interfaces --port=53 --pid-file="$pidfile" "${records[@]}"
    printf 'nameserver 127.0.0.1
options timeout:1 attempts:1
'         >"/etc/netns/$HOPSCAN_BED_CLIENT_NS/resolv.conf"
}

asn_dns_off() {
    local pidfile=$REGISTRY/$HOPSCAN_BED_PREFIX/dnsmasq.pid
    : >"/etc/netns/$HOPSCAN_BED_CLIENT_NS/resolv.conf"
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    kill "$pid" 2>/dev/null || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
}

cmd_asn_dns() {
    load_state "$1"
    require_bed
    on_off "$2"
    asn_dns_off
    [ "$2" = off ] || asn_dns_on
}

[ $# -ge 2 ] || usage
command=$1; shift
case $command in
    up) cmd_up "$1" ;;
    down) cmd_down "$1" ;;
    exec) [ $# -ge 2 ] || usage; cmd_exec "$@" ;;
    exec-user) [ $# -ge 2 ] || usage; cmd_exec_user "$@" ;;
    ping-range) [ $# -eq 2 ] || usage; cmd_ping_range "$@" ;;
    silent) [ $# -eq 3 ] || usage; cmd_silent "$@" ;;
    target-echo) [ $# -eq 2 ] || usage; cmd_target_echo "$@" ;;
    target-udp) [ $# -eq 2 ] || usage; cmd_target_udp "$@" ;;
    firewall) [ $# -eq 2 ] || usage; cmd_firewall "$@" ;;
    answer-loss) [ $# -eq 3 ] || usage; cmd_answer_loss "$@" ;;
    asn-dns) [ $# -eq 2 ] || usage; cmd_asn_dns "$@" ;;
    delay) [ $# -eq 3 ] || usage; cmd_delay "$@" ;;
    unnamed-unreachable) [ $# -eq 2 ] || usage; cmd_unnamed_unreachable "$@" ;;
    no-route) [ $# -eq 2 ] || usage; cmd_no_route "$@" ;;
    resolver) [ $# -eq 2 ] || usage; cmd_resolver "$@" ;;
    branches) [ $# -eq 2 ] || usage; cmd_branches "$@" ;;
    *) usage ;;
esac
