#!/usr/bin/env bash
# A sticky port: every connection of one client goes to the server of its
# first connection while the affinity lasts. Two clients, two servers of
# equal weight: client 1's ten connections all reach one server, client 2's
# ten all reach the other (the round robin moved on once between them), and
# client 1 still returns to its server after client 2's connections.
# After the port is made not sticky, the same client alternates again.
#
# Usage: test_sticky.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup sticky "$@"

lb_small_topology
topo_node client2 192.0.2.11/24
lb_two_servers tcp 80 1 1 --sticky 60
lt_check "the port reports its sticky time" grep -q "sticky 60 s" <<<"$(lb_cmd port-get "$LB_CLUSTER" 80)"

lb_client http "$LB_CLUSTER" 80 10 >"$TOPO_DIR/client1.txt"
lb_client_in client2 http "$LB_CLUSTER" 80 10 >"$TOPO_DIR/client2.txt"
lb_client http "$LB_CLUSTER" 80 4 >"$TOPO_DIR/client1-again.txt"

first1="$(head -n 1 "$TOPO_DIR/client1.txt" | cut -d' ' -f1)"
first2="$(head -n 1 "$TOPO_DIR/client2.txt" | cut -d' ' -f1)"
lt_check "client 1's first connection was answered ($first1)" test "$first1" = s1 -o "$first1" = s2
lt_eq "client 1's connections all went to one server" "$(lt_repeat 10 "$first1")" "$(lt_names "$TOPO_DIR/client1.txt")"
lt_eq "client 2's connections all went to one server" "$(lt_repeat 10 "$first2")" "$(lt_names "$TOPO_DIR/client2.txt")"
lt_check "the round robin gave client 2 the other server" test "$first1" != "$first2"
lt_eq "client 1 came back to its server" "$(lt_repeat 4 "$first1")" "$(lt_names "$TOPO_DIR/client1-again.txt")"
lt_eq "the server saw client 2's own address" "192.0.2.11" \
    "$(cut -d' ' -f2 "$TOPO_DIR/client2.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"

# Without a sticky time the port chooses each connection by round robin again.
lb_cmd port-set "$LB_CLUSTER" 80 --sticky 0 >/dev/null
lb_client http "$LB_CLUSTER" 80 4 >"$TOPO_DIR/client1-plain.txt"
lt_eq "without affinity client 1 alternates" 2 "$(sort -u <(lt_names "$TOPO_DIR/client1-plain.txt" | tr ' ' '\n') | wc -l)"

lt_stop_host "the host stopped cleanly"
lt_finish
