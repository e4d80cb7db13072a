#!/usr/bin/env bash
# NAT forwarding of HTTP: the servers have no cluster address and listen on
# port 8080; the dispatcher opens each server-side connection from its return
# address 192.0.2.3 (alias eth0:2) and sends the answers back to the client
# through its next hop toward clients (here the client itself, on the same
# network). The client must get every answer from the cluster address and
# port 80, through the dispatcher, with the servers taking turns.
#
# Usage: test_nat.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup nat "$@"

topo_switch
topo_node client 192.0.2.10/24
topo_node disp 192.0.2.2/24
topo_alias disp eth0:1 "$LB_CLUSTER"
topo_alias disp eth0:2 192.0.2.3
topo_node s1 192.0.2.21/24
topo_node s2 192.0.2.22/24
lb_start_host disp
lb_responder s1 s1 --tcp 8080
lb_responder s2 s2 --tcp 8080
lb_cmd nfa 192.0.2.2 >/dev/null
lb_cmd set --client-gateway 192.0.2.10 >/dev/null
lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd port-add "$LB_CLUSTER" 80 --method nat --proto tcp >/dev/null
for s in 1 2; do
    lb_cmd server-add "$LB_CLUSTER" 80 "192.0.2.2$s" --name "s$s" --weight 1 --map-port 8080 --return 192.0.2.3 >/dev/null
done
lt_check "the port reports NAT" grep -q "method nat" <<<"$(lb_cmd port-get "$LB_CLUSTER" 80)"

lb_watch_start "$LB_CLUSTER"
lb_client http "$LB_CLUSTER" 80 12 >"$TOPO_DIR/answers.txt"
lb_watch_stop >/dev/null

names="$(lt_names "$TOPO_DIR/answers.txt")"
lt_check "every request was answered: $names" test -z "$(grep -x none "$TOPO_DIR/answers.txt" || true)"
lt_check "the servers took turns" test "$names" = "$(lt_repeat 6 's1 s2')" -o "$names" = "$(lt_repeat 6 's2 s1')"
lt_eq "the servers saw the return address, not the client" "192.0.2.3" \
    "$(cut -d' ' -f2 "$TOPO_DIR/answers.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"
disp_frames="$(lb_watch_count "$(lb_mac disp)")"
lt_check "the answers came back through the dispatcher ($disp_frames frames)" test "$disp_frames" -gt 0

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"

lt_stop_host "the host stopped cleanly"
lt_finish
