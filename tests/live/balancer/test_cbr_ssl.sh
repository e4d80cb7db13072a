#!/usr/bin/env bash
# SSL session-ID affinity on a content-based-routing port: the dispatcher
# learns each session ID from the server's hello and sends a client that
# offers it again to the same server. Two TLS servers without session
# tickets (certificates named s1 and s2) behind the cluster's port 443; a
# client saves its session, then reconnects with it 20 times, once with
# TLS 1.0 and once with TLS 1.2. Every reconnection must resume its session
# on the server that issued it (with the round robin alone they alternate).
#
# Usage: test_cbr_ssl.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
lt_setup cbrssl "$@"

cipher='DEFAULT:@SECLEVEL=0'
cbr_topology
lb_start_host disp
for s in 1 2; do
    mkdir -p "$TOPO_DIR/www-s$s"
    echo "s$s" >"$TOPO_DIR/www-s$s/name"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=s$s" -keyout "$TOPO_DIR/key-s$s.pem" \
        -out "$TOPO_DIR/cert-s$s.pem" 2>/dev/null
    topo_bg "s$s" "$TOPO_DIR/tls-s$s.log" sh -c "cd '$TOPO_DIR/www-s$s' && exec openssl s_server -accept 4433 \
        -cert '$TOPO_DIR/cert-s$s.pem' -key '$TOPO_DIR/key-s$s.pem' -no_ticket -WWW -cipher '$cipher' -min_protocol TLSv1"
    topo_wait 10 grep -q ACCEPT "$TOPO_DIR/tls-s$s.log"
done
cbr_port 443 4433 --sticky 60 --affinity 2
lt_check "the port keeps SSL affinity" grep -q "affinity 2" <<<"$(lb_cmd port-get "$LB_CLUSTER" 443)"

# tls_get VERSION SESSION-FLAG FILE: one connection; prints "new|reused NAME".
tls_get() {
    local out
    out="$(printf 'GET /name HTTP/1.0\r\n\r\n' | topo_exec client timeout 10 openssl s_client \
        -connect "$LB_CLUSTER:443" "-$1" -cipher "$cipher" "$2" "$3" -ign_eof 2>/dev/null || true)"
    local kind=none name
    grep -q '^Reused,' <<<"$out" && kind=reused
    grep -q '^New,' <<<"$out" && kind=new
    name="$(grep -x 's[12]' <<<"$out" | head -n 1 || true)"
    echo "$kind ${name:-none}"
}

for version in tls1 tls1_2; do
    first="$(tls_get "$version" -sess_out "$TOPO_DIR/sess-$version")"
    server="${first#new }"
    lt_check "$version: the first connection made a new session ($first)" test "$server" = s1 -o "$server" = s2
    : >"$TOPO_DIR/again-$version.txt"
    for i in $(seq 20); do
        tls_get "$version" -sess_in "$TOPO_DIR/sess-$version" >>"$TOPO_DIR/again-$version.txt"
    done
    lt_eq "$version: 20 reconnections resumed the session on $server" "$(lt_repeat 20 "reused-$server")" \
        "$(tr ' ' '-' <"$TOPO_DIR/again-$version.txt" | tr '\n' ' ' | sed 's/ $//')"
done

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
