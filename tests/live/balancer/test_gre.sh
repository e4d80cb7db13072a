#!/usr/bin/env bash
# GRE forwarding to remote servers: the servers r1 and r2 sit on another
# network (198.51.100.0/24) behind a router. The dispatcher wraps each client
# packet whole in IPv4/GRE (wide-area key) toward the server, sent through
# the router; each server unwraps it (greunwrap.py, into a TUN device) and
# answers the client directly through the router from the cluster address.
# The unwrapper takes only GRE packets from the non-forwarding address with
# the wide-area key.
#
# Usage: test_gre.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup gre "$@"

lb_router_topology
lb_remote_servers --tcp 80

lb_two_remote_servers tcp 80
lt_check "r1 is a remote server behind the router" \
    grep -q "remote" <<<"$(lb_cmd server-get "$LB_CLUSTER" 80 198.51.100.21 --name r1)"

lb_watch_start "$LB_CLUSTER"
lb_client http "$LB_CLUSTER" 80 10 >"$TOPO_DIR/answers.txt"
lb_watch_stop >/dev/null

names="$(lt_names "$TOPO_DIR/answers.txt")"
lt_check "every request was answered: $names" test -z "$(grep -x none "$TOPO_DIR/answers.txt" || true)"
lt_check "the remote servers took turns" test "$names" = "$(lt_repeat 5 'r1 r2')" -o "$names" = "$(lt_repeat 5 'r2 r1')"
lt_eq "the servers saw the client's own address" "192.0.2.10" \
    "$(cut -d' ' -f2 "$TOPO_DIR/answers.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"
router_frames="$(lb_watch_count "$(lb_mac router)")"
lt_check "the answers came through the router ($router_frames frames)" test "$router_frames" -gt 0
lt_eq "no answer came through the dispatcher" 0 "$(lb_watch_count "$(lb_mac disp)")"

for s in 1 2; do
    eval "topo_stop \$unwrap_pid_r$s"
    counts="$(grep unwrapped "$TOPO_DIR/unwrap-r$s.log" || true)"
    lt_check "r$s unwrapped the dispatcher's GRE packets ($counts)" grep -Eq "unwrapped [1-9][0-9]*, refused 0" <<<"$counts"
done
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$(lb_cmd report)"

lt_stop_host "the host stopped cleanly"
lt_finish
