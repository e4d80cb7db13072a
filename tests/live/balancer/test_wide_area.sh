#!/usr/bin/env bash
# Wide-area balancing between two dispatchers with the same cluster address.
# The first dispatcher (192.0.2.2) has one server: the second dispatcher
# (198.51.100.2, behind a router), marked remote. It wraps each client packet
# in GRE with the wide-area key toward it; the second dispatcher unwraps the
# packet itself and balances it among its own two local servers t1 and t2 by
# MAC forwarding. The servers answer the client directly through the router.
# UDP datagrams take the same way, each balanced on its own by the second.
#
# Usage: test_wide_area.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup wan "$@"

far=198.51.100.2
lb_router_topology
topo_node far "$far/24" br1
topo_exec far ip route add default via 198.51.100.1
for s in 1 2; do
    topo_node "t$s" "198.51.100.2$s/24" br1
    topo_exec "t$s" ip route add default via 198.51.100.1
    topo_vip "t$s" "$LB_CLUSTER"
    lb_responder "t$s" "t$s" --tcp 80 --udp 80 --bind "$LB_CLUSTER"
done

# The second dispatcher: the same cluster, its two servers local.
lb_start_host far far
lb_cmd_to far nfa "$far" >/dev/null
lb_cmd_to far cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd_to far port-add "$LB_CLUSTER" 80 --method mac --proto both >/dev/null
for s in 1 2; do
    lb_cmd_to far server-add "$LB_CLUSTER" 80 "198.51.100.2$s" --name "t$s" --weight 1 >/dev/null
done

# The first dispatcher: the second one is its only server, reached through the router.
lb_start_host disp
lb_cmd nfa 192.0.2.2 >/dev/null
lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd port-add "$LB_CLUSTER" 80 --method mac --proto both >/dev/null
lb_cmd server-add "$LB_CLUSTER" 80 "$far" --name far --weight 1 --remote --router 192.0.2.1 >/dev/null
lt_check "the second dispatcher is a remote server of the first" \
    grep -q "remote" <<<"$(lb_cmd server-get "$LB_CLUSTER" 80 "$far" --name far)"

lb_watch_start "$LB_CLUSTER"
lb_client http "$LB_CLUSTER" 80 10 >"$TOPO_DIR/answers.txt"
lb_watch_stop >/dev/null

names="$(lt_names "$TOPO_DIR/answers.txt")"
lt_check "every request was answered: $names" test -z "$(grep -x none "$TOPO_DIR/answers.txt" || true)"
lt_check "the second dispatcher's servers took turns" \
    test "$names" = "$(lt_repeat 5 't1 t2')" -o "$names" = "$(lt_repeat 5 't2 t1')"
lt_eq "the servers saw the client's own address" "192.0.2.10" \
    "$(cut -d' ' -f2 "$TOPO_DIR/answers.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"
router_frames="$(lb_watch_count "$(lb_mac router)")"
lt_check "the answers came through the router ($router_frames frames)" test "$router_frames" -gt 0
lt_eq "no answer came through the first dispatcher" 0 "$(lb_watch_count "$(lb_mac disp)")"

lb_client udp "$LB_CLUSTER" 80 4 >"$TOPO_DIR/datagrams.txt"
udp_names="$(lt_names "$TOPO_DIR/datagrams.txt")"
lt_check "the datagrams were answered in turns from the cluster address: $udp_names" \
    test "$udp_names" = "$(lt_repeat 2 't1 t2')" -o "$udp_names" = "$(lt_repeat 2 't2 t1')"
lt_eq "the datagrams' servers saw the client's own address" "192.0.2.10" \
    "$(cut -d' ' -f2 "$TOPO_DIR/datagrams.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"

lt_check "the first dispatcher counted 14 connections for the second" \
    grep -Eq ' far .*connections 14, active' <<<"$(lb_cmd servers "$LB_CLUSTER" 80)"
for s in 1 2; do
    lt_check "the second dispatcher counted 5 TCP connections and 2 datagrams for t$s" \
        grep -q "connections 7 (TCP 5, UDP 2)" <<<"$(lb_cmd_to far server-report "$LB_CLUSTER" 80 "198.51.100.2$s" --name "t$s")"
done
lt_check "the first dispatcher forwarded without errors" grep -q "forwarding errors 0" <<<"$(lb_cmd report)"
far_report="$(lb_cmd_to far report)"
lt_check "the second dispatcher forwarded without errors" grep -q "forwarding errors 0" <<<"$far_report"
lt_check "the second dispatcher forwarded the unwrapped packets" grep -Eq "forwarded [1-9][0-9]*," <<<"$far_report"

lt_stop_host "the first host stopped cleanly"
lt_stop_host "the second host stopped cleanly" far
lt_finish
