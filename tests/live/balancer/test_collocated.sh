#!/usr/bin/env bash
# A server that is the dispatcher itself. On port 80 (TCP and UDP) the
# dispatcher's own non-forwarding address is a server beside s1, both of
# weight 1: the connections and datagrams chosen for it are handed to the
# dispatcher's own stack, where a listener on the cluster address answers
# them (seeing the client's own address), while those chosen for s1 are
# forwarded as usual. The report counts the packets handed over as for the
# dispatcher's own address. On port 8080 a server marked collocated is
# reached through the dispatcher's stack whatever its address: even at s1's
# address, the dispatcher answers.
#
# Usage: test_collocated.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup col "$@"

lb_small_topology
lb_start_host disp
lb_responder disp d --tcp 80 --udp 80 --bind "$LB_CLUSTER"
lb_responder disp d8080 --tcp 8080 --bind "$LB_CLUSTER"
lb_responder s1 s1 --tcp 80 --udp 80 --bind "$LB_CLUSTER"
lb_responder s1 s1-8080 --tcp 8080 --bind "$LB_CLUSTER"
lb_cmd nfa 192.0.2.2 >/dev/null
lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd port-add "$LB_CLUSTER" 80 --method mac --proto both >/dev/null
lb_cmd server-add "$LB_CLUSTER" 80 192.0.2.21 --name s1 --weight 1 >/dev/null
lb_cmd server-add "$LB_CLUSTER" 80 192.0.2.2 --name d --weight 1 >/dev/null

# The counter of packets handed to the dispatcher's own stack for a server, from the report.
own_count() { lb_cmd report | sed -n 's/.*own address \([0-9]*\),.*/\1/p'; }
lt_eq "nothing was handed over for a server yet" 0 "$(own_count)"

lb_client http "$LB_CLUSTER" 80 6 >"$TOPO_DIR/tcp.txt"
after_tcp="$(own_count)"
lb_client udp "$LB_CLUSTER" 80 6 >"$TOPO_DIR/udp.txt"
after_udp="$(own_count)"

# The newest server comes first in the round robin: d, then s1.
lt_eq "TCP connections alternate between the dispatcher and s1" \
    "$(lt_repeat 3 'd s1')" "$(lt_names "$TOPO_DIR/tcp.txt")"
lt_eq "UDP datagrams alternate between the dispatcher and s1" \
    "$(lt_repeat 3 'd s1')" "$(lt_names "$TOPO_DIR/udp.txt")"
lt_eq "the dispatcher's listener saw the client's own address" "192.0.2.10" \
    "$(grep -h '^d ' "$TOPO_DIR/tcp.txt" "$TOPO_DIR/udp.txt" | cut -d' ' -f2 | sort -u | tr '\n' ' ' | sed 's/ $//')"
# Each of the three TCP connections to d brings at least its SYN, its request and its FIN.
lt_check "the own-address count rose with the TCP connections ($after_tcp)" test "$after_tcp" -ge 9
lt_eq "the own-address count rose by one per UDP datagram" 3 "$((after_udp - after_tcp))"
servers="$(lb_cmd servers "$LB_CLUSTER" 80)"
lt_check "the executor counted 6 connections for the dispatcher" grep -Eq ' d .*connections 6, active' <<<"$servers"
lt_check "the executor counted 6 connections for s1" grep -Eq ' s1 .*connections 6, active' <<<"$servers"

# A server marked collocated is the dispatcher, whatever address it carries.
lb_cmd port-add "$LB_CLUSTER" 8080 --method mac --proto tcp >/dev/null
lb_cmd server-add "$LB_CLUSTER" 8080 192.0.2.21 --name c --collocated >/dev/null
lt_check "the server is marked collocated" grep -q "collocated 1" \
    <<<"$(lb_cmd server-get "$LB_CLUSTER" 8080 192.0.2.21 --name c)"
lb_client http "$LB_CLUSTER" 8080 3 >"$TOPO_DIR/collocated.txt"
lt_eq "a collocated server's connections reach the dispatcher's listener" \
    "$(lt_repeat 3 'd8080 192.0.2.10')" "$(tr '\n' ' ' <"$TOPO_DIR/collocated.txt" | sed 's/ $//')"
after_col="$(own_count)"
lt_check "the own-address count rose again ($after_udp -> $after_col)" test "$after_col" -ge $((after_udp + 9))
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$(lb_cmd report)"

lt_stop_host "the host stopped cleanly"
lt_finish
