#!/usr/bin/env bash
# UDP balancing: every datagram is chosen on its own. Servers of weights 2
# and 1; twelve datagrams from one client socket and twelve more each from a
# new socket must follow the weighted round robin one by one, each answered
# from the cluster address, each server seeing the client's own address.
# Weight changes and marking servers down and up take effect at once.
#
# Usage: test_udp.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup udp "$@"

lb_small_topology
lb_two_servers udp 5000 2 1

lb_client udp "$LB_CLUSTER" 5000 12 >"$TOPO_DIR/one-socket.txt"
lb_client udp1 "$LB_CLUSTER" 5000 12 >"$TOPO_DIR/new-sockets.txt"

# A cycle of weights 2 (s1, older) and 1 (s2): s1 at level 2, then s2 and s1 at level 1.
lt_eq "datagrams from one socket balanced one by one" \
    "$(lt_repeat 4 's1 s2 s1')" "$(lt_names "$TOPO_DIR/one-socket.txt")"
lt_eq "datagrams from new sockets balanced one by one" \
    "$(lt_repeat 4 's1 s2 s1')" "$(lt_names "$TOPO_DIR/new-sockets.txt")"
lt_eq "every server saw the client's own address" "192.0.2.10" \
    "$(cut -d' ' -f2 "$TOPO_DIR/one-socket.txt" "$TOPO_DIR/new-sockets.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"

servers="$(lb_cmd servers "$LB_CLUSTER" 5000)"
lt_check "the executor counted 16 datagrams for s1" grep -Eq 's1 .*connections 16, active 0' <<<"$servers"
lt_check "the executor counted 8 datagrams for s2" grep -Eq 's2 .*connections 8, active 0' <<<"$servers"
report="$(lb_cmd server-report "$LB_CLUSTER" 5000 192.0.2.22 --name s2)"
lt_check "s2's 8 connections are UDP ones" grep -q "(TCP 0, UDP 8)" <<<"$report"

# Changes of weight and state take effect on the next datagram.
lb_cmd weight "$LB_CLUSTER" 5000 192.0.2.22 0 --name s2 >/dev/null
lb_client udp "$LB_CLUSTER" 5000 6 >"$TOPO_DIR/weight0.txt"
lt_eq "a server of weight 0 gets nothing" "$(lt_repeat 6 s1)" "$(lt_names "$TOPO_DIR/weight0.txt")"
lb_cmd weight "$LB_CLUSTER" 5000 192.0.2.22 1 --name s2 >/dev/null
lb_cmd server-down "$LB_CLUSTER" 5000 192.0.2.21 --name s1 >/dev/null
lb_client udp "$LB_CLUSTER" 5000 4 >"$TOPO_DIR/down.txt"
lt_eq "a server marked down gets nothing" "$(lt_repeat 4 s2)" "$(lt_names "$TOPO_DIR/down.txt")"
lb_cmd server-up "$LB_CLUSTER" 5000 192.0.2.21 --name s1 >/dev/null
lb_client udp "$LB_CLUSTER" 5000 6 >"$TOPO_DIR/up.txt"
lt_check "a server marked up again takes its share" grep -q '^s1 ' "$TOPO_DIR/up.txt"

# A port for TCP only forwards no UDP, though its server would answer: the
# datagram goes to the dispatcher's own stack, which has no listener there.
lb_responder s1 s1-5001 --udp 5001 --bind "$LB_CLUSTER"
lb_cmd port-add "$LB_CLUSTER" 5001 --method mac --proto tcp >/dev/null
lb_cmd server-add "$LB_CLUSTER" 5001 192.0.2.21 --name s1 >/dev/null
lt_eq "a TCP-only port does not balance UDP" "none" "$(lb_client udp "$LB_CLUSTER" 5001 1)"

lt_stop_host "the host stopped cleanly"
lt_finish
