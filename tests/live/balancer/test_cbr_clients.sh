#!/usr/bin/env bash
# The content-based-routing proxy with real clients and servers, as a user runs
# them: curl in the client and nginx as s1 and s2 (each with a configuration of
# this test's own, answering "NAME METHOD URI"). The rules send /a/... to s1 and
# /b/... to s2. Each case runs through the port and, as a control of the test
# itself, straight to a server:
#   - methods beyond GET on one kept-alive connection (PATCH, PROPFIND, MKCOL);
#   - 2 MiB chunked uploads while the switch drops every 200th large client
#     segment, and at 2 % loss on the client's link, beside length-framed ones;
#   - servers that close each kept-alive connection after three requests while
#     the client keeps writing on it: every request a server processed has its
#     answer at the client, and each reaches only the server its rules name;
#   - a 100 KiB POST to a server that answers SYNs only after 2 s;
#   - 400 connections from the client's one address at once, each writing two
#     GETs for the two servers in one write (in both orders) and reading both
#     answers of about 1 KiB: every answer whole and from its rules' server.
# Skipped (77) when nginx is not installed.
#
# Usage: test_cbr_clients.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
cbr_need_nginx
lt_setup cbrclients "$@"

UPLOAD_LIMIT=20 # seconds an upload may take, loss or not
UPLOAD_BYTES=2097152

# nginx_server NODE: nginx in NODE on port 8080 with its files in $TOPO_DIR/nginx-NODE: its access
# log (METHOD URI STATUS), and under body/ the bodies of uploads to /a/up/ and /b/up/, which a
# second server on 127.0.0.1:8081 answers with the length nginx passed on to it.
nginx_server() {
    local node="$1" dir="$TOPO_DIR/nginx-$1" kib_pad
    kib_pad="$(head -c 1000 /dev/zero | tr '\0' p)"
    mkdir -p "$dir/body"
    cat >"$dir/nginx.conf" <<EOF
$(cbr_nginx_main "$dir" 1 2048)
http {
    default_type text/plain;
    log_format names '\$request_method \$uri \$status';
    access_log $dir/access.log names;
$(cbr_nginx_temp_paths "$dir")
    server {
        listen 8080;
        location / { return 200 "$node \$request_method \$uri\n"; }
        location ~ ^/[ab]/1k\$ { return 200 "$node \$request_method \$uri $kib_pad\n"; }
        location /a/k/ { keepalive_requests 3; return 200 "$node \$request_method \$uri\n"; }
        location /b/k/ { keepalive_requests 3; return 200 "$node \$request_method \$uri\n"; }
        location /a/up/ { include $dir/upload.conf; }
        location /b/up/ { include $dir/upload.conf; }
    }
$(cbr_nginx_length_server "$node")
}
EOF
    cat >"$dir/upload.conf" <<EOF
client_max_body_size 16m;
client_body_temp_path $dir/body;
client_body_in_file_only on;
proxy_pass http://127.0.0.1:8081;
EOF
    cbr_nginx_start "$node" "$dir"
}

cbr_topology
lb_start_host disp
nginx_server s1
nginx_server s2
cbr_port 80 8080
cbr_uri_rules 80
lb_cmd set --fin-count 0 --fin-timeout 3 >/dev/null
url="http://$LB_CLUSTER"
straight1="http://192.0.2.21:8080"
straight2="http://192.0.2.22:8080"

curl_in_client() { topo_exec client curl -s "$@" </dev/null; }

# --- Methods: one curl, four requests on one connection, each answered by its rules' server.
# Each answer is followed by how many connections curl opened for it (0: it reused one).
methods() {
    local base="$1"
    curl_in_client --max-time 10 -w '%{num_connects}\n' "$base/a/m1" \
        --next -s --max-time 10 -w '%{num_connects}\n' -X PATCH "$base/b/m2" \
        --next -s --max-time 10 -w '%{num_connects}\n' -X PROPFIND "$base/a/m3" \
        --next -s --max-time 10 -w '%{num_connects}\n' -X MKCOL "$base/b/m4" | paste -sd '|' - || true
}
case_methods() {
    lt_eq "control: curl sends GET, PATCH, PROPFIND and MKCOL on one connection straight to s1" \
        "s1 GET /a/m1|1|s1 PATCH /b/m2|0|s1 PROPFIND /a/m3|0|s1 MKCOL /b/m4|0" "$(methods "$straight1")"
    lt_eq "GET, PATCH, PROPFIND and MKCOL on one connection, each on its rules' server" \
        "s1 GET /a/m1|1|s2 PATCH /b/m2|0|s1 PROPFIND /a/m3|0|s2 MKCOL /b/m4|0" "$(methods "$url")"
}

# --- Uploads under loss. upload HOW BASE PATH NODE: one 2 MiB upload (chunked from curl's standard
# input, or by length from the file); prints "ANSWER|BODY-CHECK|TIME", where the answer names the
# server, the method, the path and the length that server's nginx got, and the body check is "same"
# when the body nginx stored is the file byte for byte.
head -c "$UPLOAD_BYTES" /dev/urandom >"$TOPO_DIR/upload.bin"
upload_hash="$(sha256sum <"$TOPO_DIR/upload.bin" | cut -d' ' -f1)"
upload() {
    local got rest
    got="$(cbr_put_upload "$1" "$2" "$3" "$4" "$UPLOAD_LIMIT" "$upload_hash")"
    rest="${got#*|*|*|}"
    echo "${got%|*|*|*}|${rest%|*} s (curl's status ${rest#*|})"
}

# uploads_under LOSS: the uploads while the loss is in force; prints the times.
uploads_under() {
    local loss="$1" i got want
    for i in 1 2; do
        want="s2 PUT /b/up/c$i $UPLOAD_BYTES|same"
        got="$(upload chunked "$url" "/b/up/c$i" s2)"
        echo "  chunked upload $i through the port: ${got##*|}"
        lt_eq "$loss: chunked 2 MiB upload $i through the port reached s2 whole" "$want" "${got%|*}"
    done
    got="$(upload length "$url" /b/up/len s2)"
    echo "  length-framed upload through the port: ${got##*|}"
    lt_eq "$loss: length-framed 2 MiB upload through the port reached s2 whole" \
        "s2 PUT /b/up/len $UPLOAD_BYTES|same" "${got%|*}"
    got="$(upload chunked "$straight2" /b/up/straight s2)"
    echo "  control: chunked upload straight to s2: ${got##*|}"
    lt_eq "control, $loss: chunked 2 MiB upload straight to s2 whole" \
        "s2 PUT /b/up/straight $UPLOAD_BYTES|same" "${got%|*}"
}

case_uploads() {
    local got nth lost
    # Without loss first: what the lossy runs are measured against.
    got="$(upload chunked "$url" /b/up/plain s2)"
    echo "  no loss: chunked upload through the port: ${got##*|}"
    lt_eq "no loss: chunked 2 MiB upload through the port reached s2 whole" \
        "s2 PUT /b/up/plain $UPLOAD_BYTES|same" "${got%|*}"
    # Every 200th client segment that carries data is dropped where the client's link enters the
    # switch (a pure ACK is far below 500 bytes; SYNs and FINs without data pass).
    ip netns exec "$TOPO_SWITCH" nft -f - <<EOF
table netdev everynth {
    chain in {
        type filter hook ingress device "$(cbr_prv_peer client eth0)" priority 0;
        ip saddr 192.0.2.10 ip protocol tcp ip length > 500 numgen inc mod 200 == 0 counter drop
    }
}
EOF
    uploads_under "every 200th segment dropped"
    nth="$(ip netns exec "$TOPO_SWITCH" nft list table netdev everynth | grep -o 'packets [0-9]*' | cut -d' ' -f2)"
    ip netns exec "$TOPO_SWITCH" nft delete table netdev everynth
    echo "  the switch dropped $nth of the client's segments"
    lt_check "the switch dropped client segments" test "${nth:-0}" -gt 0
    cbr_settle 10
    if cbr_loss_on 2; then
        echo "  loss: $CBR_LOSS_HOW"
        uploads_under "2 % loss"
        lost="$(cbr_loss_count)"
        cbr_loss_off
        echo "  the client's link lost $lost of its packets"
        lt_check "the client's link lost packets" test "${lost:-0}" -gt 0
    else
        echo "SKIP: uploads at 2 % loss: this kernel has no netem and nft cannot drop here"
    fi
}

# --- Servers that close after three requests. keepwriter.py's answers against the access logs:
# what a server processed ("NODE METHOD URI" of its log lines for the run's TAG) must be,
# request for request, what the client got.
processed() {
    local tag="$1" node
    for node in s1 s2; do
        awk -v n="$node" -v t="/k/$tag" 'index($2, t) {print n, $1, $2}' "$TOPO_DIR/nginx-$node/access.log"
    done | sort
}
closing_servers() {
    local base_addr="$1" base_port="$2" tag="$3" desc="$4" out summary
    out="$(topo_exec client "$LB_PYTHON" -u "$lib/keepwriter.py" "$base_addr" "$base_port" "$tag" 60 </dev/null)"
    summary="$(tail -n 1 <<<"$out")"
    echo "  $desc: $summary"
    lt_eq "$desc: every request answered in the end" 0 "${summary##* }"
    local got missed extra
    got="$(sed '$d' <<<"$out" | grep -v '^#' | sort)"
    missed="$(comm -23 <(processed "$tag") <(echo "$got"))"
    extra="$(comm -13 <(processed "$tag") <(echo "$got"))"
    [ -z "$missed" ] || echo "  processed without an answer at the client: $(head -n 5 <<<"$missed" | paste -sd ';' -)"
    [ -z "$extra" ] || echo "  answered but not processed (or twice): $(head -n 5 <<<"$extra" | paste -sd ';' -)"
    [ -z "$missed$extra" ] || grep '^#' <<<"$out" | sed 's/^#/   connection:/'
    lt_eq "$desc: every request a server processed has its answer at the client, once" \
        "0 without an answer, 0 not processed" \
        "$(grep -c . <<<"$missed" || true) without an answer, $(grep -c . <<<"$extra" || true) not processed"
}
CLOSING_RUNS=0
case_closing() {
    # Tags of their own, so that a case run again by hand is judged by its own log lines.
    CLOSING_RUNS=$((CLOSING_RUNS + 1))
    local c="c$CLOSING_RUNS-" p="p$CLOSING_RUNS-"
    closing_servers 192.0.2.21 8080 "$c" "control, straight to s1"
    closing_servers "$LB_CLUSTER" 80 "$p" "through the port"
    lt_eq "s1 processed only /a/ requests" "" "$(processed "$p" | awk '$1 == "s1" && $3 !~ "^/a/"')"
    lt_eq "s2 processed only /b/ requests" "" "$(processed "$p" | awk '$1 == "s2" && $3 !~ "^/b/"')"
}

# --- A 100 KiB POST to a server that drops SYNs to its port for the first 2 s: the executor's
# SYN goes again after 1 s and 2 s more, the client's own after 1 s and 2 s more.
# slow_post BASE TAG: the POST while s1 holds SYNs back; SLOW_RESULT is "ANSWER|BODY-CHECK".
SLOW_RESULT=""
slow_post() {
    local base="$1" tag="$2" body="$TOPO_DIR/nginx-s1/body" out check=differs held
    rm -f "$body"/*
    # The hold ends at a time of the kernel's clock, 2 s from a whole second: a process that
    # ended it, woken late on a loaded machine, once held the dispatcher's third and last SYN too.
    local now_ns
    now_ns="$(date +%s%N)"
    sleep "$(printf '0.%09d' $((1000000000 - now_ns % 1000000000)))"
    topo_exec s1 nft -f - <<EOF
table inet synhold {
    chain in {
        type filter hook input priority 0;
        tcp dport 8080 tcp flags & (syn | ack) == syn meta time < $(($(date +%s) + 2)) counter drop
    }
}
EOF
    local rc=0
    out="$(curl_in_client --max-time "$UPLOAD_LIMIT" -H 'Expect:' -w '|%{time_total}' \
        --data-binary "@$TOPO_DIR/post.bin" "$base/a/up/$tag")" || rc=$?
    held="$(topo_exec s1 nft list table inet synhold | grep -o 'packets [0-9]*' | cut -d' ' -f2 || true)"
    topo_exec s1 nft delete table inet synhold
    if [ "$(find "$body" -type f | wc -l)" = 1 ] && [ "$(cat "$body"/* | sha256sum | cut -d' ' -f1)" = "$post_hash" ]; then
        check=same
    fi
    echo "  $tag: ${held:-no} SYN(s) held back, curl's status $rc after ${out##*|} s"
    out="${out%|*}"
    SLOW_RESULT="${out%$'\n'}|$check"
}
case_slow_post() {
    head -c 102400 /dev/urandom >"$TOPO_DIR/post.bin"
    post_hash="$(sha256sum <"$TOPO_DIR/post.bin" | cut -d' ' -f1)"
    slow_post "$straight1" straight
    lt_eq "control: a 100 KiB POST straight to s1, whose SYNs wait 2 s, is answered whole" \
        "s1 POST /a/up/straight 102400|same" "$SLOW_RESULT"
    slow_post "$url" port
    lt_eq "a 100 KiB POST through the port to s1, whose SYNs wait 2 s, is answered whole" \
        "s1 POST /a/up/port 102400|same" "$SLOW_RESULT"
}

# --- Pipelining from one address: 400 connections of the client's address open at once, each
# writes GETs for both servers in one write and reads both answers. Their places of the address
# hold complete requests behind answers that are owed: no connection gives way for that, none is
# reset and none hangs. Straight to s1 as the control (it answers both paths itself).
pipelining() {
    local base_addr="$1" base_port="$2" want="$3" desc="$4" out
    shift 4
    out="$(topo_exec client "$LB_PYTHON" -u "$lib/pipecrowd.py" "$base_addr" "$base_port" --conns 400 \
        --source 192.0.2.10 --timeout 10 "$@" </dev/null)"
    [ "$(wc -l <<<"$out")" -le 1 ] || sed '$d' <<<"$out" | sed 's/^/   /'
    out="$(tail -n 1 <<<"$out")"
    echo "  $desc: ${out#pipecrowd: }"
    lt_eq "$desc: every answer whole, from its rules' server; none reset, none hung" \
        "pipecrowd: 400 connections: 400 answered, 0 reset, 0 hung, 0 cut, 0 wrong, 0 not connected; $want" "$out"
}
case_pipelining() {
    local order
    for order in "/a/1k /b/1k" "/b/1k /a/1k"; do
        # shellcheck disable=SC2086 # the order is two paths
        pipelining 192.0.2.21 8080 "s1:800" "control, straight to s1, GET $order in one write" $order
        cbr_settle 10
        # shellcheck disable=SC2086
        pipelining "$LB_CLUSTER" 80 "s1:400 s2:400" "through the port, GET $order in one write" $order
        cbr_settle 10
    done
}

# CBR_CLIENTS_CASES picks cases by name, for a run by hand.
for c in ${CBR_CLIENTS_CASES:-methods uploads closing slow_post pipelining}; do
    "case_$c"
    cbr_settle 10
done

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
