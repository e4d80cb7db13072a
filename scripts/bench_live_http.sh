#!/usr/bin/env bash
# Live benchmark of content-based routing (run by hand; never by CI or the tests).
#
# HTTP requests from one client to two servers, routed by their URI (/a/...
# to s1, /b/... to s2), carried two ways in one run on one network of
# namespaces:
#   haproxy     HAProxy in HTTP mode in the dispatcher namespace on the
#               cluster address, two backends chosen by path prefix
#   dispatcher  the executor module in the host program, a content-based-
#               routing port with two content rules (URI=/a/* to s1,
#               URI=/b/* to s2); both are full proxies: the servers answer
#               the proxy, which answers the client
# and for each, two loads of BENCH_SECONDS (5) with BENCH_WORKERS (8) client
# threads, half of them asking for /a/..., half for /b/...:
#   1/conn      one request per connection (connect, request, answer, close)
#   100/conn    100 requests one after the other on each kept-alive connection
# with requests a second and the proxy's CPU time per request (all its
# threads, user and system), then the ratios dispatcher / haproxy. The
# traffic comes from bench/load/bench_http_load.cpp (built into the build
# tree).
#
# The network (tests/live/lib/cbr.sh): switch; client 192.0.2.10; dispatcher
# 192.0.2.2 with the cluster 192.0.2.100 (eth0:1) and the return address
# 192.0.2.3 (eth0:2); servers s1 192.0.2.21 and s2 192.0.2.22 on port 8080.
# The client keeps no TIME_WAIT (below), so its own port search never sets
# the rate.
#
# Usage: scripts/bench_live_http.sh
# Environment: OXAZT_BUILD_DIR (build tree, default build), BENCH_SECONDS
# (1..10, default 5), BENCH_WORKERS (1..64, default 8).
# Needs root and haproxy (scripts/setup.sh installs it). Everything it
# made is removed when it ends; every process is ended by its pid. A run
# takes about 40 s after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${OXAZT_BUILD_DIR:-build}"
secs="${BENCH_SECONDS:-5}"
workers="${BENCH_WORKERS:-8}"
in_range() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le "$2" ]; }
if [ $# -gt 0 ] || ! in_range "$secs" 10 || ! in_range "$workers" 64; then
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "bench_live_http: needs root (network namespaces)" >&2
    exit 1
fi
for tool in haproxy; do
    command -v "$tool" >/dev/null || {
        echo "bench_live_http: $tool is missing (scripts/setup.sh installs it)" >&2
        exit 1
    }
done

source "$root/scripts/live_env.sh"
source "$root/tests/live/lib/cbr.sh"

topo_init benchhttp
cmake --build "$root/$dir" --target bench_http_load >/dev/null
load="$root/$dir/bench/load/bench_http_load"

echo "== the network (namespaces ${TOPO_PREFIX}-*)"
cbr_topology
# The client closes every connection first, so each one leaves its port in
# TIME_WAIT for 60 s. Kept, they pile up over the loads (the first proxy's
# load leaves tens of thousands to the second), and connect() then spends
# milliseconds walking the used ports for a free one, in the client: the
# rate measured is the client's port search, worse for whichever proxy runs
# later. The client keeps none (no TIME_WAIT at all in its namespace), so
# every load starts from the same client and measures the proxy.
topo_exec client sysctl -qw net.ipv4.ip_local_port_range="10000 64999" net.ipv4.tcp_max_tw_buckets=0 >/dev/null
for s in s1 s2; do
    topo_bg "$s" "$TOPO_DIR/serve-$s.log" "$load" serve 8080
    topo_wait 10 grep -q ready "$TOPO_DIR/serve-$s.log" || {
        echo "bench_live_http: the server in $s did not start" >&2
        exit 1
    }
done

# The CPU time (user + system, all threads) of process cpu_pid, in clock ticks.
cpu_pid=""
cpu_ticks() { awk '{t += $14 + $15} END {print t + 0}' /proc/"$cpu_pid"/task/*/stat 2>/dev/null; }

# measure NAME: both loads; keeps "NAME LOAD PER_SECOND US_PER_REQUEST FAILED" in the results file.
results="$TOPO_DIR/results.txt"
: >"$results"
measure() {
    local name="$1" per out before after
    for per in 1 100; do
        before="$(cpu_ticks)"
        out="$(timeout $((secs + 15)) ip netns exec "$(topo_ns client)" "$load" run "$LB_CLUSTER" 80 "$secs" "$workers" "$per")" || true
        after="$(cpu_ticks)"
        awk -v n="$name" -v p="$per" -v b="$before" -v a="$after" -v hz="$(getconf CLK_TCK)" '$1 == "http" {
            us = $3 > 0 ? (a - b) / hz * 1e6 / $3 : 0
            printf "   %-10s %3d/conn: %s; proxy CPU %.1f us a request\n", n, p, $0, us > "/dev/stderr"
            printf "%s %s %s %.1f %s\n", n, p, $9, us, $5}' <<<"$out" >>"$results"
        sleep 1 # let the closing connections of one load end before the next
    done
}

echo
echo "== haproxy: mode http in the dispatcher namespace, $LB_CLUSTER:80, /a/ -> s1, /b/ -> s2"
cfg="$TOPO_DIR/haproxy.cfg"
cat >"$cfg" <<EOF
global
    maxconn 4000
defaults
    mode http
    option http-keep-alive
    timeout connect 2s
    timeout client 10s
    timeout server 10s
frontend bench
    bind $LB_CLUSTER:80
    use_backend to_s1 if { path_beg /a/ }
    use_backend to_s2 if { path_beg /b/ }
    default_backend to_s1
backend to_s1
    server s1 192.0.2.21:8080
backend to_s2
    server s2 192.0.2.22:8080
EOF
topo_bg disp "$TOPO_DIR/haproxy.log" haproxy -db -f "$cfg"
haproxy_pid="$TOPO_LAST_PID"
if topo_wait 10 eval "topo_exec disp ss -Hltn 'sport = :80' | grep -q ."; then
    cpu_pid="$haproxy_pid"
    measure haproxy
else
    echo "   haproxy did not start:"
    cat "$TOPO_DIR/haproxy.log" >&2
fi
topo_stop "$haproxy_pid"

echo
echo "== dispatcher: the executor module in the host, content-based routing with two URI rules"
lb_start_host disp
cbr_port 80 8080
cbr_uri_rules 80
cpu_pid="$LB_HOST_PID"
measure dispatcher
cpu_pid=""
lb_cmd servers "$LB_CLUSTER" 80 | sed 's/^/   /'
lb_cmd report | grep -i 'error' | sed 's/^/   /' || true
host_rc=0
lb_stop_host || host_rc=$?

figure() { awk -v n="$1" -v p="$2" -v c="$3" '$1 == n && $2 == p {print $c; f=1} END {if (!f) print "-"}' "$results"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }

echo
echo "== results (${secs} s per load, $workers client threads; CPU: the proxy's own, per request)"
printf '   %-22s %12s %12s %14s %14s\n' "" "1/conn req/s" "100/conn" "1/conn us CPU" "100/conn"
for n in haproxy dispatcher; do
    printf '   %-22s %12s %12s %14s %14s\n' "$n" "$(figure "$n" 1 3)" "$(figure "$n" 100 3)" \
        "$(figure "$n" 1 4)" "$(figure "$n" 100 4)"
done
printf '   %-22s %12s %12s %14s %14s\n' "dispatcher / haproxy" \
    "$(ratio "$(figure dispatcher 1 3)" "$(figure haproxy 1 3)")" \
    "$(ratio "$(figure dispatcher 100 3)" "$(figure haproxy 100 3)")" \
    "$(ratio "$(figure dispatcher 1 4)" "$(figure haproxy 1 4)")" \
    "$(ratio "$(figure dispatcher 100 4)" "$(figure haproxy 100 4)")"
failed="$(awk '$5 > 0 {printf " %s %s/conn: %s", $1, $2, $5}' "$results")"
[ -z "$failed" ] || echo "   failed requests:$failed"
[ "$host_rc" -eq 0 ] || echo "bench_live_http: the host did not stop cleanly (exit $host_rc)" >&2
exit 0
