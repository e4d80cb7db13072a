#!/usr/bin/env bash
# The proxy with the plug-in on live traffic: curl in a client namespace asks
# the proxy (192.0.2.10:80, three workers) for pages; the user-space executor
# (a real segment, in this script's own IPC namespace) has two servers on
# port 80 with map port 8080, a content rule that sends /images/ to s2 and an
# active-cookie rule for everything else. Checks: the content rule, the
# cookie set and honoured, a cached URL answered without the executor, the
# executor's counts back at 0, and a clean stop of the proxy.
#
# Usage: test_webproxy.sh PROXY PLUGIN CMD LIBKAVU HOST (needs root; exits 77 without).
set -euo pipefail
if [ -z "${OXAZT_PRIVATE_IPC:-}" ] && [ "$(id -u)" -eq 0 ]; then
    exec env OXAZT_PRIVATE_IPC=1 unshare --ipc bash "$0" "$@"
fi
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
PROXY="$1" PLUGIN="$2" CMD="$3" LIBKAVU="$4"
export TOPO_HOST="$5"
topo_skip_unless_able
topo_init webproxy
export OXAZT_KEY_PATH="$TOPO_DIR/key"
mkdir -p "$OXAZT_KEY_PATH"

VIP=192.0.2.10
kcmd() { "$CMD" --library "$LIBKAVU" "$@"; }
topo_switch
topo_node client 192.0.2.50/24
topo_node proxy "$VIP/24"
topo_node s1 192.0.2.21/24
topo_node s2 192.0.2.22/24
lb_responder s1 s1 --tcp 8080
lb_responder s2 s2 --tcp 8080

kcmd kavu-start >/dev/null
kcmd cluster-add "$VIP" >/dev/null
kcmd port-add "$VIP" 80 --method cbr --proto tcp >/dev/null
kcmd server-add "$VIP" 80 192.0.2.21 --name s1 --map-port 8080 --cookie-id web1 >/dev/null
kcmd server-add "$VIP" 80 192.0.2.22 --name s2 --map-port 8080 --cookie-id web2 >/dev/null
kcmd rule-add "$VIP" 80 images --type content --pattern "URI=/images/*" --priority 1 >/dev/null
kcmd rule-server-add "$VIP" 80 images 192.0.2.22 --name s2 >/dev/null
kcmd rule-add "$VIP" 80 sticky --type always --affinity active-cookie --rule-sticky 300 --priority 2 >/dev/null
kcmd rule-server-add "$VIP" 80 sticky 192.0.2.21 --name s1 >/dev/null
kcmd rule-server-add "$VIP" 80 sticky 192.0.2.22 --name s2 >/dev/null

topo_bg proxy "$TOPO_DIR/proxy.out" "$PROXY" --listen "$VIP:80" --workers 3 --plugin "$PLUGIN" \
    --cache-prefix /static/ --log "$TOPO_DIR/proxy.log"
proxy_pid="$TOPO_LAST_PID"
topo_wait 10 grep -q ready "$TOPO_DIR/proxy.out"

get() { topo_exec client curl -sS --max-time 5 "$@"; }
# The first word of each answer: the server that answered.
names() { cut -d' ' -f1 | tr '\n' ' ' | sed 's/ $//'; }
# The executor's total and active connections of a server: "TOTAL ACTIVE".
counts() { kcmd server-report "$VIP" 80 "$1" --name "$2"; }

for i in 1 2 3 4 5 6; do get "http://$VIP/images/p$i.png"; done >"$TOPO_DIR/images.txt"
lt_eq "the content rule sent /images/ to s2" "$(lt_repeat 6 s2)" "$(names <"$TOPO_DIR/images.txt")"

for i in 1 2 3 4 5 6; do get "http://$VIP/page"; done >"$TOPO_DIR/nocookie.txt"
lt_eq "without a cookie both servers answer" 2 "$(names <"$TOPO_DIR/nocookie.txt" | tr ' ' '\n' | sort -u | wc -l)"

jar="$TOPO_DIR/jar.txt"
get -D "$TOPO_DIR/first.head" -c "$jar" "http://$VIP/page" >"$TOPO_DIR/first.txt"
lt_check "the answer sets the active cookie" grep -q "^Set-Cookie: OXACBR=web[12]+[0-9]*!; path=/; expires=" "$TOPO_DIR/first.head"
first="$(names <"$TOPO_DIR/first.txt")"
for i in $(seq 20); do get -b "$jar" -c "$jar" "http://$VIP/page"; done >"$TOPO_DIR/cookie.txt"
lt_eq "the cookie kept the client on its server 20 times" "$(lt_repeat 20 "$first")" "$(names <"$TOPO_DIR/cookie.txt")"
lt_check "the answer keeps the server's own body" grep -q "^$first 192.0.2.10$" "$TOPO_DIR/first.txt"

# "connections N" and "active N" of a server, from its report.
report_field() { kcmd server-report "$VIP" 80 "$1" --name "$2" | sed -n "s/.* $3 \([0-9]*\).*/\1/p"; }
total() { echo $(($(report_field 192.0.2.21 s1 connections) + $(report_field 192.0.2.22 s2 connections))); }
before="$(total)"
get "http://$VIP/static/logo.css" >"$TOPO_DIR/static1.txt"
get "http://$VIP/static/logo.css" >"$TOPO_DIR/static2.txt"
get "http://$VIP/static/logo.css" >>"$TOPO_DIR/static2.txt"
lt_eq "the cached URL is answered as the server answered it" \
    "$(cat "$TOPO_DIR/static1.txt" "$TOPO_DIR/static1.txt")" "$(cat "$TOPO_DIR/static2.txt")"
lt_eq "only the first request for the cached URL reached the executor" $((before + 1)) "$(total)"
lt_eq "every request was released: s1 has no active connection" 0 "$(report_field 192.0.2.21 s1 active)"
lt_eq "every request was released: s2 has no active connection" 0 "$(report_field 192.0.2.22 s2 active)"
lt_eq "34 requests were counted (the cached ones not)" 34 "$(total)"

topo_stop "$proxy_pid"
lt_check "the proxy's workers started with the plug-in" grep -q "ztServerInit: Parsed parms ok." "$TOPO_DIR/proxy.log"
lt_check "the proxy stopped cleanly" grep -q "stopped" "$TOPO_DIR/proxy.log"
kcmd kavu-stop >/dev/null
if [ "$LT_FAILS" -ne 0 ]; then
    echo "the proxy's log:"
    tail -n 40 "$TOPO_DIR/proxy.log"
fi
lt_finish
