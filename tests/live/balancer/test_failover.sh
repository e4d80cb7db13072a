#!/usr/bin/env bash
# High availability: dispatchers A (primary) and B (backup) share the cluster
# 192.0.2.100 in front of two servers and talk over a heartbeat link of their
# own (198.51.100.0/24). A becomes active and B catches up with a full copy;
# long-lived TCP streams through A are replicated to B; A's host is killed
# (-9) and B takes over within 3 s, its gratuitous ARP moves the client's
# neighbour entry and every stream goes on, byte for byte, on its server. A
# restarted catches up and takes the active role back. A forged message from
# a third namespace on the heartbeat link changes nothing.
#
# Usage: test_failover.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup failover "$@"
source "$lib/balancer_ha.sh"

ha_topology
topo_node forger 198.51.100.9/24 br1
ha_streams_serve s1
ha_streams_serve s2

ha_start a primary 198.51.100.2 198.51.100.3
lt_check "A becomes active" topo_wait 10 ha_is a ACTIVE NOT_SYNCHRONIZED
ha_start b backup 198.51.100.3 198.51.100.2
lt_check "B stands by in step with A" topo_wait 15 ha_is b STANDBY SYNCHRONIZED
lt_check "A is active and in step" topo_wait 5 ha_is a ACTIVE SYNCHRONIZED

topo_bg client "$TOPO_DIR/streams.log" "$LB_PYTHON" -u "$lib/streams.py" run "$LB_CLUSTER" 80 6 12
streams_pid="$TOPO_LAST_PID"
sleep 3
a_counts="$(ha_counts a)"
lt_check "the streams are counted on A ($a_counts)" grep -q "s1 3 s2 3" <<<"$a_counts"
counts_on_b_match() { [ "$(ha_counts b)" = "$a_counts" ]; }
lt_check "B counts them alike" topo_wait 3 counts_on_b_match

a_mac="$(lb_mac a)"
b_mac="$(lb_mac b)"
lt_eq "the client reaches the cluster through A" "$a_mac" \
    "$(topo_exec client ip neigh show "$LB_CLUSTER" | sed -n 's/.*lladdr \([0-9a-f:]*\).*/\1/p')"

# The takeover is timed by the client's kernel: when B's gratuitous ARP for the cluster
# reached it, as the network sees it, whatever the load on this machine delays.
topo_bg client "$TOPO_DIR/arpwatch.log" "$LB_PYTHON" -u "$lib/arpwatch.py" "$b_mac" "$LB_CLUSTER" 10
arpwatch_pid="$TOPO_LAST_PID"
topo_wait 10 grep -q ready "$TOPO_DIR/arpwatch.log"
start_ns=$(date +%s%N)
ha_kill a
wait "$arpwatch_pid" || true
claimed_ns="$(sed -n 's/^\([0-9][0-9]*\)$/\1/p' "$TOPO_DIR/arpwatch.log")"
took=""
[ -z "$claimed_ns" ] || took=$(((claimed_ns - start_ns) / 1000000))
echo "takeover time: ${took:-none} ms after A's host was killed (B's gratuitous ARP at the client)"
lt_check "B took over within 3 s, not before A's end" test -n "$took" -a "${took:-99999}" -ge 0 -a "${took:-99999}" -le 3000
b_active() { [ "$(ha_state b | cut -d' ' -f1)" = ACTIVE ]; }
lt_check "B is active" topo_wait 5 b_active
lt_check "B's gratuitous ARP moved the client's neighbour entry" topo_wait 3 \
    sh -c "ip netns exec $(topo_ns client) ip neigh show $LB_CLUSTER | grep -q $b_mac"

wait "$streams_pid" || true
cat "$TOPO_DIR/streams.log"
lt_eq "six streams, each intact on its own server" 6 "$(grep -c ' OK ' "$TOPO_DIR/streams.log" || true)"
lt_eq "the servers shared the streams" "s1 s2" \
    "$(cut -d' ' -f1 "$TOPO_DIR/streams.log" | sort -u | tr '\n' ' ' | sed 's/ $//')"
lt_check "a new connection works through B" grep -q ' OK ' \
    <<<"$(timeout 30 ip netns exec "$(topo_ns client)" "$LB_PYTHON" -u "$lib/streams.py" run "$LB_CLUSTER" 80 1 1)"

ha_start a primary 198.51.100.2 198.51.100.3
lt_check "A restarted catches up and takes the active role back" topo_wait 20 ha_is a ACTIVE SYNCHRONIZED
lt_check "B stands by again" topo_wait 5 ha_is b STANDBY SYNCHRONIZED
lt_check "a new connection works through A again" grep -q ' OK ' \
    <<<"$(timeout 30 ip netns exec "$(topo_ns client)" "$LB_PYTHON" -u "$lib/streams.py" run "$LB_CLUSTER" 80 1 1)"

# A forged "let active" to B and "get active" to A, from an address that is no pair's partner.
topo_exec forger "$LB_PYTHON" "$lib/haforge.py" 198.51.100.3 198.51.100.2 10
topo_exec forger "$LB_PYTHON" "$lib/haforge.py" 198.51.100.2 198.51.100.2 9
sleep 1
lt_eq "forged messages change nothing on B" "STANDBY SYNCHRONIZED" "$(ha_state b)"
lt_eq "forged messages change nothing on A" "ACTIVE SYNCHRONIZED" "$(ha_state a)"

lt_stop_host "B's host stopped cleanly" b
lt_stop_host "A's host stopped cleanly" a
lt_finish
