#!/usr/bin/env bash
# Which client is on which server, seen on a live dispatcher: a client holds
# four connections open on a port with two servers; while they are open the
# connection dump lists each of them established, on the server that really
# holds it (the one that answers its request afterwards). The dump's filters
# narrow it to one server. A connection placed by hand sends the client's
# next connection from that port to the named server, and goes again when
# it is removed. The bytes report names the cluster, the port and both servers.
#
# Usage: test_connections.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup connections "$@"

lb_small_topology
lb_two_servers tcp 80 1 1

# The dump runs while the four connections are open.
timeout 60 ip netns exec "$(topo_ns client)" "$LB_PYTHON" -u "$lib/hold_client.py" "$LB_CLUSTER" 80 4 \
    "$TOPO_DIR/dump.txt" "$LB_CMD" --dev "$LB_DEVICE" connections --cluster "$LB_CLUSTER" --port 80 \
    >"$TOPO_DIR/held.txt"
cat "$TOPO_DIR/dump.txt"

server_of() { case "$1" in s1) echo 192.0.2.21 ;; s2) echo 192.0.2.22 ;; *) echo none ;; esac; }
lt_eq "four connections were answered" 4 "$(awk '$2 != "none"' "$TOPO_DIR/held.txt" | wc -l)"
while read -r port name; do
    line="$(grep "^192.0.2.10:$port -> $LB_CLUSTER:80 " "$TOPO_DIR/dump.txt" || true)"
    lt_eq "client port $port is listed on $name's address" "$(server_of "$name")" \
        "$(awk '{print $5}' <<<"$line")"
    lt_eq "client port $port is listed established" ESTBD "$(awk '{print $6}' <<<"$line")"
done <"$TOPO_DIR/held.txt"
lt_eq "the dump shows the four records" "4 connection records shown, 0 buffered packets" \
    "$(tail -n 1 "$TOPO_DIR/dump.txt")"

# The server filter keeps only that server's records.
on_s1="$(awk '$2 == "s1"' "$TOPO_DIR/held.txt" | wc -l)"
lt_eq "the server filter counts s1's records" "$on_s1 connection records, 0 buffered packets" \
    "$(lb_cmd connection-count --cluster "$LB_CLUSTER" --server 192.0.2.21)"

# A connection placed by hand: the client's next connection from port 45000 goes to s2.
lb_cmd connection-add "$LB_CLUSTER" 80 192.0.2.10 45000 192.0.2.22 --name s2 >/dev/null
lt_check "the placed record is listed as made by command" \
    grep -q "^192.0.2.10:45000 -> $LB_CLUSTER:80 server 192.0.2.22 .* by-command ended" \
    <<<"$(lb_cmd connections --client 192.0.2.10 --client-port 45000)"
placed="$(topo_exec client timeout 10 "$LB_PYTHON" -c '
import socket, sys
s = socket.socket(); s.settimeout(3)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.10", 45000)); s.connect((sys.argv[1], 80))
s.sendall(b"GET / HTTP/1.0\r\n\r\n"); d = b""
while True:
    c = s.recv(4096)
    if not c: break
    d += c
print(d.split(b"\r\n\r\n", 1)[1].decode().split()[0])' "$LB_CLUSTER" || echo none)"
lt_eq "the placed connection reached s2" s2 "$placed"
lb_cmd connection-remove "$LB_CLUSTER" 80 192.0.2.10 45000 192.0.2.22 --name s2 >/dev/null
lt_eq "the removed record is gone" "0 connection records, 0 buffered packets" \
    "$(lb_cmd connection-count --client 192.0.2.10 --client-port 45000)"

bytes="$(lb_cmd bytes)"
lt_check "the bytes report names the cluster" grep -q "cluster $LB_CLUSTER" <<<"$bytes"
lt_check "the bytes report names both servers" test "$(grep -c "server 192.0.2.2[12] " <<<"$bytes")" = 2

lt_stop_host "the host stopped cleanly"
lt_finish
