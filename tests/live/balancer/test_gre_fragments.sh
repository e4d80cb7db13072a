#!/usr/bin/env bash
# UDP datagrams larger than the MTU to remote servers behind a router: the
# client's stack sends each as IP fragments; the dispatcher must wrap every
# fragment in GRE toward the server its first fragment went to, so that the
# server (which unwraps with greunwrap.py) reassembles the datagram and
# answers the client directly from the cluster address.
#
# Usage: test_gre_fragments.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup grefrag "$@"

lb_router_topology
lb_remote_servers --udp 53

lb_two_remote_servers udp 53

# Small datagrams first, one to each server: the dispatcher learns the router's address, which a frame
# sent before that may be lost to (and one lost fragment loses its whole datagram).
lb_client udp "$LB_CLUSTER" 53 2 >/dev/null
lb_client udpbig "$LB_CLUSTER" 53 6 >"$TOPO_DIR/answers.txt"

names="$(lt_names "$TOPO_DIR/answers.txt")"
lt_check "every fragmented datagram was answered: $names" test -z "$(grep -x none "$TOPO_DIR/answers.txt" || true)"
lt_check "the remote servers took turns" test "$names" = "$(lt_repeat 3 'r1 r2')" -o "$names" = "$(lt_repeat 3 'r2 r1')"
for s in 1 2; do
    eval "topo_stop \$unwrap_pid_r$s"
    counts="$(grep unwrapped "$TOPO_DIR/unwrap-r$s.log" || true)"
    lt_check "r$s unwrapped every fragment of each of its datagrams ($counts)" \
        grep -Eq "unwrapped ([6-9]|[1-9][0-9]+), refused 0" <<<"$counts"
done
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$(lb_cmd report)"

lt_stop_host "the host stopped cleanly"
lt_finish
