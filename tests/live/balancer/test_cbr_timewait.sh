#!/usr/bin/env bash
# The content-based-routing proxy when a server closes first at a high rate:
# every connection leaves a TIME_WAIT at the server for 60 s, and once more
# connections than the return address has ports (64,511) went through it
# within that time, the executor's SYN on a port that came round meets the
# server's TIME_WAIT of an earlier connection. The server answers it with
# that connection's ACK; the executor's reset at the ACK's number clears the
# pair and its SYN goes again, so no client fails. Runs ab in the client
# against nginx in s1 (a configuration of this test's own that keeps nginx's
# defaults; the rules send /a/... to s1), each case straight to s1 as a
# control of the test itself, then through the port:
#   - HTTP/1.0 requests, one a connection (nginx closes each);
#   - kept-alive requests against keepalive_requests 2 (nginx closes every
#     connection after its second answer).
# The executor runs with its defaults. s1 counts the resets without ACK from
# the return address: they show that the port's SYNs met its TIME_WAITs. So
# that some do however slowly the port runs (under the sanitizers, beside
# other tests), the dispatcher's own stack first leaves TIME_WAITs at s1 on
# the return address's first ports, which the executor hands out first.
# Skipped (77) when nginx or ab is not installed.
#
# Usage: test_cbr_timewait.sh HOST MODULE CMD (needs root; exits 77 without).
# CBR_TIMEWAIT_REQUESTS: the HTTP/1.0 requests (default 90000); the kept-alive
# case makes as many connections, with two requests each.
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
for tool in nginx ab; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed" >&2
        exit 77
    fi
done
lt_setup cbrtimewait "$@"

requests="${CBR_TIMEWAIT_REQUESTS:-90000}"

# nginx_s1: nginx in s1 on port 8080, its files in $TOPO_DIR/nginx-s1; /a/k/ closes a kept-alive
# connection after its second request.
nginx_s1() {
    local dir="$TOPO_DIR/nginx-s1"
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
daemon off;
user root root;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { }
http {
    access_log off;
$(cbr_nginx_temp_paths "$dir")
    server {
        listen 8080;
        location / { return 200 "s1\n"; }
        location /a/k/ { keepalive_requests 2; return 200 "s1\n"; }
    }
}
EOF
    cbr_nginx_start s1 "$dir"
}

# seed_time_waits COUNT: HTTP/1.0 requests from the dispatcher's own stack (before the executor
# runs there) on the return address's first COUNT ports to s1, which closes each first and keeps
# its pair in TIME_WAIT.
seed_time_waits() {
    topo_exec disp "$LB_PYTHON" - "$CBR_RETURN" 1025 "$1" <<'EOF'
import socket
import sys

address, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for port in range(first, first + count):
    s = socket.socket()
    s.settimeout(5)
    s.bind((address, port))
    s.connect(("192.0.2.21", 8080))
    s.sendall(b"GET /a/seed HTTP/1.0\r\n\r\n")
    while s.recv(4096):
        pass
    s.close()
EOF
}
# time_waits_with_return: how many pairs with the return address s1 keeps in TIME_WAIT.
time_waits_with_return() {
    topo_exec s1 ss -Htn state time-wait dst "$CBR_RETURN" | wc -l
}

# resets_count_on / resets_count: s1 counts the resets without ACK that come from the return address.
resets_count_on() {
    topo_exec s1 nft -f - <<EOF
table inet twcount {
    counter resets { }
    chain input {
        type filter hook input priority 0; policy accept;
        ip saddr $CBR_RETURN tcp flags & (rst | ack) == rst counter name resets
    }
}
EOF
}
resets_count() { topo_exec s1 nft list counter inet twcount resets | awk '$1 == "packets" {print $2}'; }

# ab_result ARGS...: ab in the client; prints "N complete, F failed" or, when ab gave up,
# "aborted after N: ITS ERROR". The time it took and its slowest requests go to the test's output.
ab_result() {
    local out rc=0 done failed
    out="$(topo_exec client ab -q "$@" 2>&1)" || rc=$?
    done="$(awk '/^Complete requests:/ {print $3}' <<<"$out")"
    failed="$(awk '/^Failed requests:/ {print $3}' <<<"$out")"
    if [ "$rc" -eq 0 ] && [ -n "$done" ]; then
        echo "  ab $*: $(awk '/^Time taken for tests:/ {print $5}' <<<"$out") s, 99 % within" \
            "$(awk '$1 == "99%" {print $2}' <<<"$out") ms, longest $(awk '$1 == "100%" {print $2}' <<<"$out") ms" >&2
        echo "$done complete, $failed failed"
    else
        echo "aborted after $(grep -o 'Total of [0-9]* requests' <<<"$out" | awk '{print $3}'):" \
            "$(grep -o -m1 "apr_.*" <<<"$out" || echo "status $rc")"
    fi
}

cbr_topology
nginx_s1
seed_time_waits 2000
echo "  s1 keeps $(time_waits_with_return) pairs with the return address in TIME_WAIT"
lb_start_host disp
# The client keeps its ports apart, so that ab never waits for one of its own.
topo_exec client sysctl -qw net.ipv4.ip_local_port_range="10000 64999" >/dev/null
cbr_port 80 8080
cbr_uri_rules 80
resets_count_on
url="http://$LB_CLUSTER"
straight="http://192.0.2.21:8080"

# Each control runs first: its TIME_WAITs at s1 are with the client's address, not the return
# address's.
lt_eq "control: ab -c 16 (HTTP/1.0) straight to s1 completes every request" \
    "$requests complete, 0 failed" "$(ab_result -c 16 -n "$requests" "$straight/a/x")"
lt_eq "ab -c 16 (HTTP/1.0) through the port completes every request" \
    "$requests complete, 0 failed" "$(ab_result -c 16 -n "$requests" "$url/a/x")"
resets="$(resets_count)"
echo "  s1 got $resets resets from the return address for pairs it still kept;" \
    "it keeps $(time_waits_with_return) in TIME_WAIT"
lt_check "the port's SYNs met s1's TIME_WAITs with the return address" test "${resets:-0}" -gt 0

lt_eq "control: ab -k -c 50 against keepalive_requests 2 straight to s1 completes every request" \
    "$((2 * requests)) complete, 0 failed" "$(ab_result -k -c 50 -n $((2 * requests)) "$straight/a/k/x")"
lt_eq "ab -k -c 50 against keepalive_requests 2 through the port completes every request" \
    "$((2 * requests)) complete, 0 failed" "$(ab_result -k -c 50 -n $((2 * requests)) "$url/a/k/x")"
echo "  s1 got $(($(resets_count) - resets)) more resets from the return address"

cbr_settle 10
report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
