#!/usr/bin/env bash
# Live benchmark of the dispatcher (run by hand; never by CI or the tests).
#
# Measures, in one run and on one network of namespaces, the same TCP traffic
# from one client to two servers carried three ways:
#   kernel      the Linux kernel forwarding it: a router namespace with
#               ip_forward=1 between two bridges (192.0.2.0/24 and
#               198.51.100.0/24); the client sends to the servers' second
#               addresses 198.51.100.21/.22 through the router; the servers
#               answer the client directly on 192.0.2.0/24, so the router
#               carries the same direction the dispatcher carries
#   haproxy     HAProxy in TCP mode in the dispatcher namespace, listening on
#               the cluster address, round robin over the two servers (a full
#               proxy: it carries both directions)
#   dispatcher  the executor module in the host program in the dispatcher
#               namespace, MAC forwarding, two servers of weight 1; the
#               servers answer the client directly
#   nat         the same host and module with a NAT port (map port = port;
#               s1 from return address 192.0.2.3, s2 from 192.0.2.4): both
#               directions pass the dispatcher, the servers see the return
#               addresses. One return address per server, as the README says:
#               a return address's 64,511 ports must not come round again to
#               a server within its TIME_WAIT (60 s)
# and for each, these figures:
#   bulk 1      throughput of a bulk upload over one connection for
#               BENCH_SECONDS; counted by the server
#   bulk N      the same with BENCH_STREAMS (4) connections, the servers in turn
#   conn/s      new connections a second: BENCH_WORKERS (4) client threads
#               doing connect, send 64 bytes, read 64 bytes, close in a loop
#               for BENCH_SECONDS; with the failed ones, and the CPU time of
#               the process that carries them (host or HAProxy) per connection
#   p99         right after that load, one such connection started every
#               millisecond for 3 s (1,000 a second): the 99th percentile of
#               the time from its planned start to its answer, and failures
# then the ratios dispatcher/kernel and dispatcher/haproxy (and nat/...), and
# what the host counted. The traffic comes from bench/load/bench_live_load.cpp (built into
# the build tree).
#
# The network (tests/live/lib/topology.sh and balancer.sh): switch with br0
# and br1; client 192.0.2.10 (route to 198.51.100.0/24 via the router);
# dispatcher 192.0.2.2 with the cluster 192.0.2.100 as eth0:1; servers s1
# 192.0.2.21 + 198.51.100.21 and s2 192.0.2.22 + 198.51.100.22, the cluster
# address on lo; router 192.0.2.1 + 198.51.100.1.
#
# Reading the figures: the host forwards with its receive threads (one flow
# stays on one thread; LB_HOST_ARGS="--rx-threads N" sets how many), and on
# veth pairs a sender runs its receivers' work (bridge, the server's TCP) in
# its own thread, so a receive thread also pays for the servers' stacks; the
# dispatcher lines show how busy the busiest thread was. With BENCH_STREAMS
# flows, bulk throughput depends on how they hash over the threads. Figures
# vary by some 10-20 % from run to run on a shared machine.
#
# Usage: scripts/bench_live.sh [--strace] [--perf]
#   --strace   afterwards counts the host's system calls (strace -c -f) during
#              one more bulk run of 3 s through the dispatcher (slowed a lot
#              by strace: read the calls per frame, not the speed)
#   --perf     afterwards samples the host (perf record -g) during one more
#              bulk run of 3 s and prints its hottest functions
# Environment: OXAZT_BUILD_DIR (build tree, default build), BENCH_SECONDS
# (per measurement, 1..10, default 5), BENCH_STREAMS (1..64, default 4),
# BENCH_WORKERS (1..64, default 4), BENCH_PERF_LINES (lines of the --perf profile
# shown, default 20).
#
# Needs root and haproxy (scripts/setup.sh installs it, and strace);
# perf (Debian's linux-perf) only for --perf. Everything it made is removed
# when it ends, also after a failure; every process is ended by its pid. With
# the defaults a run takes about 2 minutes after the build.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${OXAZT_BUILD_DIR:-build}"
secs="${BENCH_SECONDS:-5}"
streams="${BENCH_STREAMS:-4}"
workers="${BENCH_WORKERS:-4}"
port=9000
want_strace=0
want_perf=0
for a in "$@"; do
    case "$a" in
    --strace) want_strace=1 ;;
    --perf) want_perf=1 ;;
    *)
        sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
        exit 2
        ;;
    esac
done
in_range() { [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge 1 ] && [ "$1" -le "$2" ]; }
if ! in_range "$secs" 10 || ! in_range "$streams" 64 || ! in_range "$workers" 64; then
    echo "bench_live: BENCH_SECONDS must be 1..10, BENCH_STREAMS and BENCH_WORKERS 1..64" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "bench_live: needs root (network namespaces)" >&2
    exit 1
fi
need=(haproxy tc ss awk)
[ "$want_strace" -eq 1 ] && need+=(strace)
[ "$want_perf" -eq 1 ] && need+=(perf)
for tool in "${need[@]}"; do
    command -v "$tool" >/dev/null || {
        echo "bench_live: $tool is missing (scripts/setup.sh installs it; perf comes with linux-perf)" >&2
        exit 1
    }
done

source "$root/scripts/live_env.sh"

topo_init bench
cmake --build "$root/$dir" --target bench_live_load >/dev/null
load="$root/$dir/bench/load/bench_live_load"

echo "== the network (namespaces ${TOPO_PREFIX}-*)"
lb_small_topology
topo_bridge br1
topo_node router 192.0.2.1/24
topo_link router eth1 br1 198.51.100.1/24
topo_router router
topo_link s1 eth1 br1 198.51.100.21/24
topo_link s2 eth1 br1 198.51.100.22/24
topo_exec client ip route add 198.51.100.0/24 via 192.0.2.1
# Many short connections in a few seconds: a wide port range for the client.
topo_exec client sysctl -qw net.ipv4.ip_local_port_range="10000 64999" >/dev/null
# The servers take the routed traffic on eth1 and answer on eth0: no reverse-path filter.
for s in s1 s2; do
    topo_exec "$s" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth1.rp_filter=0 >/dev/null
done

for s in s1 s2; do
    topo_bg "$s" "$TOPO_DIR/serve-$s.log" "$load" serve "$port"
    topo_wait 10 grep -q ready "$TOPO_DIR/serve-$s.log" || {
        echo "bench_live: the server in $s did not start" >&2
        exit 1
    }
done

# cpu_mark / cpu_busiest: while cpu_pid names a process, the CPU time of its
# busiest thread between the two calls, as "; busiest thread N% of a CPU".
cpu_pid=""
cpu_ticks() { cat /proc/"$cpu_pid"/task/*/stat 2>/dev/null | awk '{print $1, $14 + $15}'; }
cpu_total() { awk '{t += $2} END {print t + 0}' "$@"; }
cpu_mark() {
    [ -n "$cpu_pid" ] || return 0
    cpu_ticks >"$TOPO_DIR/cpu.before"
    cpu_t0="$(date +%s.%N)"
}
cpu_busiest() {
    [ -n "$cpu_pid" ] || return 0
    local t1
    t1="$(date +%s.%N)"
    cpu_ticks | awk -v hz="$(getconf CLK_TCK)" -v dt="$(awk -v a="$cpu_t0" -v b="$t1" 'BEGIN {print b - a}')" '
        NR == FNR {was[$1] = $2; next}
        {d = $2 - was[$1]; if (d > best) best = d}
        END {printf "; busiest thread %.0f%% of a CPU", 100 * best / hz / dt}' "$TOPO_DIR/cpu.before" -
}
# cpu_used_us: the process's CPU time (every thread) since cpu_mark, in µs.
cpu_used_us() {
    [ -n "$cpu_pid" ] || return 0
    cpu_ticks >"$TOPO_DIR/cpu.after"
    awk -v a="$(cpu_total "$TOPO_DIR/cpu.before")" -v b="$(cpu_total "$TOPO_DIR/cpu.after")" -v hz="$(getconf CLK_TCK)" \
        'BEGIN {printf "%.0f", (b - a) * 1e6 / hz}'
}

# measure NAME ADDRS [PORT]: runs the bulk, rate and paced measurements;
# keeps "NAME WHAT FIGURE [FAILED]" lines in the results file.
results="$TOPO_DIR/results.txt"
client_load() { timeout $((secs + 15)) ip netns exec "$(topo_ns client)" "$load" "$@" || true; }
measure() {
    local name="$1" addrs="$2" p="${3:-$port}" out n used
    for n in 1 "$streams"; do
        cpu_mark
        out="$(client_load bulk "$addrs" "$p" "$secs" "$n")"
        echo "   $n stream(s): $out$(cpu_busiest)"
        awk -v n="$name" -v k="$n" '$1 == "bulk" && $9 == 0 {print n, "bulk" (k == 1 ? 1 : "N"), $7}' <<<"$out" >>"$results"
        sleep 1 # let the last segments and TIME_WAITs of one test settle before the next
    done
    cpu_mark
    out="$(client_load rate "$addrs" "$p" "$secs" "$workers")"
    used="$(cpu_used_us)"
    echo "   $out$(cpu_busiest)${used:+; $used µs of CPU}"
    awk -v n="$name" '$1 == "rate" {print n, "rate", $9, $5}' <<<"$out" >>"$results"
    [ -z "$used" ] || awk -v n="$name" -v u="$used" '$1 == "rate" && $3 > 0 {printf "%s cpu %.1f\n", n, u / $3}' <<<"$out" >>"$results"
    out="$(client_load paced "$addrs" "$p" 3 1000)"
    echo "   after it, 1,000 a second: $out"
    awk -v n="$name" '$1 == "paced" {print n, "p99", $9, $5}' <<<"$out" >>"$results"
    sleep 1
}
: >"$results"

echo
echo "== kernel: the router namespace forwards client -> 198.51.100.21/.22 (${secs} s each)"
topo_wait 5 topo_exec client ping -c1 -W1 198.51.100.21 || echo "   (no ping answer from s1 through the router)"
measure kernel 198.51.100.21,198.51.100.22

echo
echo "== haproxy: mode tcp in the dispatcher namespace, $LB_CLUSTER:$port -> 192.0.2.21/.22"
cfg="$TOPO_DIR/haproxy.cfg"
cat >"$cfg" <<EOF
global
    maxconn 4000
defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
frontend bench
    bind $LB_CLUSTER:$port
    default_backend servers
backend servers
    balance roundrobin
    server s1 192.0.2.21:$port
    server s2 192.0.2.22:$port
EOF
topo_bg disp "$TOPO_DIR/haproxy.log" haproxy -db -f "$cfg"
haproxy_pid="$TOPO_LAST_PID"
if topo_wait 10 eval "topo_exec disp ss -Hltn 'sport = :$port' | grep -q ."; then
    cpu_pid="$haproxy_pid"
    measure haproxy "$LB_CLUSTER"
    cpu_pid=""
else
    echo "   haproxy did not start:"
    cat "$TOPO_DIR/haproxy.log" >&2
fi
topo_stop "$haproxy_pid"

echo
echo "== dispatcher: the executor module in the host, MAC forwarding to s1 and s2 (weight 1 each)"
lb_start_host disp
lb_cmd nfa 192.0.2.2 >/dev/null
lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd port-add "$LB_CLUSTER" "$port" --method mac --proto tcp >/dev/null
lb_cmd server-add "$LB_CLUSTER" "$port" 192.0.2.21 --name s1 --weight 1 >/dev/null
lb_cmd server-add "$LB_CLUSTER" "$port" 192.0.2.22 --name s2 --weight 1 >/dev/null
cpu_pid="$LB_HOST_PID"
measure dispatcher "$LB_CLUSTER"
cpu_pid=""
lb_cmd servers "$LB_CLUSTER" "$port" | sed 's/^/   /'
lb_cmd report | grep -i 'error' | sed 's/^/   /' || true

echo
echo "== nat: the same host, cluster port $((port + 1)) by NAT from 192.0.2.3/.4 to s1 and s2 port $port"
topo_alias disp eth0:2 192.0.2.3
topo_alias disp eth0:3 192.0.2.4
lb_cmd set --client-gateway 192.0.2.10 >/dev/null
lb_cmd port-add "$LB_CLUSTER" $((port + 1)) --method nat --proto tcp >/dev/null
for s in 1 2; do
    lb_cmd server-add "$LB_CLUSTER" $((port + 1)) "192.0.2.2$s" --name "s$s" --weight 1 --map-port "$port" \
        --return "192.0.2.$((2 + s))" >/dev/null
done
cpu_pid="$LB_HOST_PID"
measure nat "$LB_CLUSTER" $((port + 1))
cpu_pid=""
lb_cmd report | grep -i 'error' | sed 's/^/   /' || true

# profile TOOL: one more bulk run of 3 s through the dispatcher with the host
# under strace -c or perf record; prints the top of what the tool found.
profile() {
    local tool="$1" before after pid
    echo
    echo "== where the host spends its time: a bulk run of 3 s through the dispatcher under $tool"
    if [ "$tool" = strace ]; then
        topo_bg disp "$TOPO_DIR/strace.log" strace -c -f -q -o "$TOPO_DIR/strace.txt" -p "$LB_HOST_PID"
    else
        topo_bg disp "$TOPO_DIR/perf.log" perf record -q -g -o "$TOPO_DIR/perf.data" -p "$LB_HOST_PID"
    fi
    pid="$TOPO_LAST_PID"
    sleep 1
    before="$(topo_exec disp cat /sys/class/net/eth0/statistics/rx_packets)"
    timeout 20 ip netns exec "$(topo_ns client)" "$load" bulk "$LB_CLUSTER" "$port" 3 "$streams" | sed 's/^/   /' || true
    after="$(topo_exec disp cat /sys/class/net/eth0/statistics/rx_packets)"
    kill -INT "$pid" 2>/dev/null || true
    topo_stop "$pid"
    echo "   frames received on the dispatcher's eth0 meanwhile: $((after - before))"
    if [ "$tool" = strace ]; then
        head -n 14 "$TOPO_DIR/strace.txt" | sed 's/^/     /'
    else
        perf report -i "$TOPO_DIR/perf.data" --no-children --stdio --sort sym 2>/dev/null |
            grep -E '^ +[0-9]' | head -n "${BENCH_PERF_LINES:-20}" | sed 's/^/     /'
    fi
}
[ "$want_strace" -eq 0 ] || profile strace
[ "$want_perf" -eq 0 ] || profile perf

host_rc=0
lb_stop_host || host_rc=$?
echo "   $(grep 'stopped;' "$TOPO_DIR/host.log" || echo "host: exit $host_rc")"

# figure NAME WHAT: one result, or "-" when that measurement failed; failed NAME WHAT: its failures.
figure() { awk -v n="$1" -v w="$2" '$1 == n && $2 == w {print $3; f=1} END {if (!f) print "-"}' "$results"; }
failed() { awk -v n="$1" -v w="$2" '$1 == n && $2 == w {print $4; f=1} END {if (!f) print "-"}' "$results"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b}'; }

echo
echo "== results (${secs} s per measurement; bulk N: $streams connections; conn/s: $workers client threads;"
echo "   µs/conn: CPU of the host or HAProxy per connection; p99 at 1,000 connections a second after the load)"
row() { printf '   %-20s %9s %9s %9s %7s %8s %9s %6s\n' "$@"; }
row "" "bulk 1" "bulk $streams" "conn/s" "failed" "µs/conn" "p99 ms" "failed"
for n in kernel haproxy dispatcher nat; do
    row "$n" "$(figure "$n" bulk1)" "$(figure "$n" bulkN)" "$(figure "$n" rate)" "$(failed "$n" rate)" \
        "$(figure "$n" cpu)" "$(figure "$n" p99)" "$(failed "$n" p99)"
done
for d in dispatcher nat; do
    for b in kernel haproxy; do
        row "$d / $b" "$(ratio "$(figure "$d" bulk1)" "$(figure "$b" bulk1)")" \
            "$(ratio "$(figure "$d" bulkN)" "$(figure "$b" bulkN)")" \
            "$(ratio "$(figure "$d" rate)" "$(figure "$b" rate)")" "" "" "" ""
    done
done
[ "$host_rc" -eq 0 ] || echo "bench_live: the host did not stop cleanly (exit $host_rc)" >&2
exit 0
