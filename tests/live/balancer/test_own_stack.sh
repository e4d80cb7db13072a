#!/usr/bin/env bash
# A dispatcher in front of nothing it knows: with the module loaded and no
# cluster configured (and later with a cluster whose port the traffic does
# not name), pings and TCP and UDP services on the dispatcher's own
# addresses still work through its own stack, and the executor forwards
# nothing.
#
# Usage: test_own_stack.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup own "$@"

lb_small_topology
lb_start_host disp
lb_cmd nfa 192.0.2.2 >/dev/null
lb_responder disp d --tcp 8080 --udp 8080
ping_ok() { topo_exec client ping -c 2 -i 0.2 -W 2 "$1" >/dev/null; }

lt_check "ping to the dispatcher's address" ping_ok 192.0.2.2
lt_check "ping to its alias" ping_ok "$LB_CLUSTER"
lt_eq "a TCP service on the dispatcher's address" "d 192.0.2.10" "$(lb_client http 192.0.2.2 8080 1)"
lt_eq "a UDP service on the dispatcher's address" "d 192.0.2.10" "$(lb_client udp 192.0.2.2 8080 1)"
lt_eq "a TCP service on its alias" "d 192.0.2.10" "$(lb_client http "$LB_CLUSTER" 8080 1)"

# A cluster on the alias with a port of its own leaves other ports, and the non-forwarding address, to the stack.
lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd port-add "$LB_CLUSTER" 80 --method mac >/dev/null
lb_cmd server-add "$LB_CLUSTER" 80 192.0.2.21 --name s1 >/dev/null
lt_check "ping to the non-forwarding address with a cluster configured" ping_ok 192.0.2.2
lt_eq "the TCP service on the non-forwarding address with a cluster configured" "d 192.0.2.10" \
    "$(lb_client http 192.0.2.2 8080 1)"

report="$(lb_cmd report)"
lt_check "the executor forwarded nothing" grep -q "forwarded 0," <<<"$report"
lt_check "the executor saw the packets" grep -Eq "packets: total [1-9]" <<<"$report"

lt_stop_host "the host stopped cleanly"
lt_check "the stack answers without the module too" ping_ok 192.0.2.2
lt_finish
