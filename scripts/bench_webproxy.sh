#!/usr/bin/env bash
# Requests per second through an HTTP proxy, in one run, three ways:
#   plugin      oxazt-webproxy (4 workers) with the plug-in and the user-space
#               executor: a content rule (/images/ to s2) and an active-cookie
#               rule over s1 and s2 for every other URL
#   no-plugin   the same proxy without the plug-in (its own route to s1)
#   haproxy     HAProxy in HTTP mode (4 threads) with the same rule: /images/
#               to s2, an inserted cookie over s1 and s2 for the rest
# Clients (a namespace of their own) ask for /page with a new connection per
# request and no cookie, so every request is a choice and gets a cookie.
# Prints each rate and the plug-in's cost per request (1/plugin - 1/no-plugin).
#
# Usage: scripts/bench_webproxy.sh [SECONDS] [CLIENT_THREADS]   (root; installs haproxy if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
threads="${2:-16}"
[ "$(id -u)" -eq 0 ] || { echo "bench_webproxy: needs root" >&2; exit 1; }
if ! command -v haproxy >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends haproxy
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j4 --target oxazt-webproxy cbrplugin kavu oxazt_cmd oxazt-host http_load >/dev/null
if [ -z "${OXAZT_PRIVATE_IPC:-}" ]; then exec env OXAZT_PRIVATE_IPC=1 unshare --ipc bash "$0" "$@"; fi

source tests/live/lib/topology.sh
export TOPO_HOST="$PWD/build/khost/oxazt-host"
topo_init wpbench
export OXAZT_KEY_PATH="$TOPO_DIR/key"
mkdir -p "$OXAZT_KEY_PATH"
LOAD="$PWD/build/bench/load/http_load"
VIP=192.0.2.10
kcmd() { build/tools/oxazt_cmd --library build/user/libkavu.so "$@" >/dev/null; }

topo_switch
topo_node client 192.0.2.50/24
topo_node proxy "$VIP/24"
topo_node s1 192.0.2.21/24
topo_node s2 192.0.2.22/24
topo_bg s1 "$TOPO_DIR/s1.log" "$LOAD" serve 192.0.2.21 8080 s1
topo_bg s2 "$TOPO_DIR/s2.log" "$LOAD" serve 192.0.2.22 8080 s2
topo_wait 10 grep -q ready "$TOPO_DIR/s1.log"
topo_wait 10 grep -q ready "$TOPO_DIR/s2.log"

kcmd kavu-start
kcmd cluster-add "$VIP"
kcmd port-add "$VIP" 80 --method cbr --proto tcp
kcmd server-add "$VIP" 80 192.0.2.21 --name s1 --map-port 8080 --cookie-id web1
kcmd server-add "$VIP" 80 192.0.2.22 --name s2 --map-port 8080 --cookie-id web2
kcmd rule-add "$VIP" 80 images --type content --pattern "URI=/images/*" --priority 1
kcmd rule-server-add "$VIP" 80 images 192.0.2.22 --name s2
kcmd rule-add "$VIP" 80 sticky --type always --affinity active-cookie --rule-sticky 300 --priority 2
kcmd rule-server-add "$VIP" 80 sticky 192.0.2.21 --name s1
kcmd rule-server-add "$VIP" 80 sticky 192.0.2.22 --name s2

# measure NAME PORT: runs the clients against VIP:PORT and prints the rate.
declare -A rate=()
measure() {
    local out
    out="$(topo_exec client "$LOAD" rate "$VIP" "$2" /page "$seconds" "$threads")"
    rate[$1]="$(sed -n 's/.*per_second \([0-9]*\).*/\1/p' <<<"$out")"
    printf '%-10s %s\n' "$1" "$out"
}
start_proxy() {
    local log="$TOPO_DIR/proxy-$1.out"
    shift
    topo_bg proxy "$log" build/webproxy/oxazt-webproxy --workers 4 --log "$TOPO_DIR/proxy.log" "$@"
    topo_wait 10 grep -q ready "$log"
}

start_proxy plugin --listen "$VIP:80" --plugin build/plugin/libcbrplugin.so
measure plugin 80
topo_stop "$TOPO_LAST_PID"
start_proxy noplugin --listen "$VIP:81" --default 192.0.2.21:8080
measure no-plugin 81
topo_stop "$TOPO_LAST_PID"

cat >"$TOPO_DIR/haproxy.cfg" <<CFG
global
    nbthread 4
    maxconn 4096
defaults
    mode http
    timeout connect 2s
    timeout client 5s
    timeout server 5s
frontend web
    bind $VIP:82
    use_backend images if { path_beg /images/ }
    default_backend sticky
backend images
    server s2 192.0.2.22:8080
backend sticky
    balance roundrobin
    cookie OXACBR insert indirect nocache
    server s1 192.0.2.21:8080 cookie web1
    server s2 192.0.2.22:8080 cookie web2
CFG
topo_bg proxy "$TOPO_DIR/haproxy.log" haproxy -db -f "$TOPO_DIR/haproxy.cfg"
sleep 1
measure haproxy 82

awk -v p="${rate[plugin]}" -v n="${rate[no-plugin]}" -v h="${rate[haproxy]}" 'BEGIN {
    if (p > 0 && n > 0) printf "plug-in cost per request: %.1f us (plugin/no-plugin %.2f)\n", 1e6 / p - 1e6 / n, p / n;
    if (p > 0 && h > 0) printf "plugin/haproxy %.2f\n", p / h;
}'
