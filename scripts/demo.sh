#!/usr/bin/env bash
# The load balancer at work: builds the host program, the module and the
# command tool; makes a small network of namespaces (a client, a dispatcher,
# two servers on one switch); starts the executor module in the dispatcher;
# configures a cluster with an HTTP port and a UDP port, each with two
# servers of weights 3 and 1; sends requests from the client and shows which
# server answered each and what the executor counted. Removes everything it
# made when it ends, also after a failure. Needs root.
#
# OXAZT_BUILD_DIR names the build tree (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${OXAZT_BUILD_DIR:-build}"

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: needs root (network namespaces)" >&2
    exit 1
fi

source "$root/scripts/live_env.sh"
source "$root/tests/live/lib/cbr.sh"

CLUSTER="$LB_CLUSTER"
HTTP_REQUESTS=24
UDP_DATAGRAMS=8

topo_init demo
echo
echo "== the network (namespaces ${TOPO_PREFIX}-*, one switch)"
lb_small_topology
echo "   client      192.0.2.10"
echo "   dispatcher  192.0.2.2, cluster address $CLUSTER as eth0:1"
echo "   s1          192.0.2.21, $CLUSTER on lo (answers no ARP for it)"
echo "   s2          192.0.2.22, $CLUSTER on lo (answers no ARP for it)"

echo
echo "== the dispatcher: the executor module in the host program"
lb_start_host disp
echo "   running; command device $LB_DEVICE"
lb_responder s1 s1 --tcp 80 --udp 5000 --bind "$CLUSTER"
lb_responder s2 s2 --tcp 80 --udp 5000 --bind "$CLUSTER"
echo "   s1 and s2 serve HTTP on port 80 and UDP on port 5000, each answering with its name"

echo
echo "== configuration through oxazt_cmd"
run() {
    echo "   \$ oxazt_cmd $*"
    lb_cmd "$@" | sed 's/^/     /'
}
run nfa 192.0.2.2
run cluster-add "$CLUSTER"
run port-add "$CLUSTER" 80 --method mac --proto tcp
run server-add "$CLUSTER" 80 192.0.2.21 --name s1 --weight 3
run server-add "$CLUSTER" 80 192.0.2.22 --name s2 --weight 1
run port-add "$CLUSTER" 5000 --method mac --proto udp
run server-add "$CLUSTER" 5000 192.0.2.21 --name s1 --weight 3
run server-add "$CLUSTER" 5000 192.0.2.22 --name s2 --weight 1
run port-get "$CLUSTER" 80

# Prints one line per answer and a tally; fails when any request got no answer.
show_answers() {
    local what="$1" file="$2"
    local n=0 line
    while read -r line; do
        n=$((n + 1))
        if [ "$line" = none ]; then
            printf '   %s %2d: no answer\n' "$what" "$n"
        else
            printf '   %s %2d: answered by %s (it saw the client as %s)\n' "$what" "$n" "${line%% *}" "${line#* }"
        fi
    done <"$file"
    echo "   tally: $(cut -d' ' -f1 "$file" | sort | uniq -c | awk '{printf "%s %s  ", $2, $1}')"
    ! grep -qx none "$file"
}

echo
echo "== $HTTP_REQUESTS HTTP requests from the client to http://$CLUSTER/ (a new connection each)"
lb_watch_start "$CLUSTER"
lb_client http "$CLUSTER" 80 "$HTTP_REQUESTS" >"$TOPO_DIR/http.txt"
lb_watch_stop >/dev/null
http_ok=0
show_answers request "$TOPO_DIR/http.txt" || http_ok=1
echo "   packets from $CLUSTER that reached the client, by the sender's MAC address:"
for node in s1 s2 disp; do
    mac="$(lb_mac "$node")"
    printf '     %-10s %s  %s\n' "$node" "$mac" "$(lb_watch_count "$mac")"
done
[ "$(lb_watch_count "$(lb_mac disp)")" = 0 ] || http_ok=1

echo
echo "== $UDP_DATAGRAMS UDP datagrams from the client to $CLUSTER:5000 (one socket)"
lb_client udp "$CLUSTER" 5000 "$UDP_DATAGRAMS" >"$TOPO_DIR/udp.txt"
udp_ok=0
show_answers datagram "$TOPO_DIR/udp.txt" || udp_ok=1

echo
echo "== content-based routing: the executor reads each request and routes it by its URI"
topo_alias disp eth0:2 "$CBR_RETURN"
cbr_http_server s1 s1
cbr_http_server s2 s2
echo "   s1 and s2 also serve HTTP on 8080; the dispatcher reaches them from $CBR_RETURN (eth0:2)"
run set --client-gateway 192.0.2.10
run port-add "$CLUSTER" 8080 --method cbr --proto tcp
for s in 1 2; do
    lb_cmd server-add "$CLUSTER" 8080 "192.0.2.2$s" --name "s$s" --weight 1 --map-port 8080 --return "$CBR_RETURN" >/dev/null
done
echo "   (s1 and s2 added to port 8080 as above, reached from $CBR_RETURN)"
run rule-add "$CLUSTER" 8080 to-s1 --type content --pattern 'URI=/a/*'
run rule-server-add "$CLUSTER" 8080 to-s1 192.0.2.21 --name s1
run rule-add "$CLUSTER" 8080 to-s2 --type content --pattern 'URI=/b/*'
run rule-server-add "$CLUSTER" 8080 to-s2 192.0.2.22 --name s2
echo "   \$ curl http://$CLUSTER:8080/a/1 http://$CLUSTER:8080/b/2 http://$CLUSTER:8080/a/3 (one connection)"
topo_exec client curl -s "http://$CLUSTER:8080/a/1" "http://$CLUSTER:8080/b/2" "http://$CLUSTER:8080/a/3" \
    >"$TOPO_DIR/cbr.txt" || true
sed 's/^\(s[12]\) \(.*\)/     \2 answered by \1/' "$TOPO_DIR/cbr.txt"
cbr_ok=0
[ "$(tr '\n' ' ' <"$TOPO_DIR/cbr.txt")" = "s1 /a/1 s2 /b/2 s1 /a/3 " ] || cbr_ok=1

echo
echo "== what the executor counted"
run report
run port-report "$CLUSTER" 80
run servers "$CLUSTER" 80
run servers "$CLUSTER" 5000

echo
echo "== stopping the dispatcher"
host_rc=0
lb_stop_host || host_rc=$?
tail -n 1 "$TOPO_DIR/host.log" | sed 's/^/   /'

if [ "$http_ok" -ne 0 ] || [ "$udp_ok" -ne 0 ] || [ "$cbr_ok" -ne 0 ] || [ "$host_rc" -ne 0 ]; then
    echo
    echo "demo: some requests were not answered or the host did not stop cleanly (exit $host_rc)" >&2
    exit 1
fi
s1_count="$(grep -c '^s1 ' "$TOPO_DIR/http.txt" || true)"
s2_count="$(grep -c '^s2 ' "$TOPO_DIR/http.txt" || true)"
echo
echo "== done: with weights 3 and 1, s1 answered $s1_count and s2 $s2_count of the $HTTP_REQUESTS HTTP requests;"
echo "   the servers answered the client directly from $CLUSTER. Removing the network."

# Then the same cluster served by a pair of dispatchers, one of them failing.
"$root/scripts/demo_failover.sh"
