#!/usr/bin/env bash
# 2 MiB uploads with curl to nginx under 2 % loss on the client's link, both ways: each PUT
# chunked (from curl's standard input) and by length, first straight to the server as the
# control, then straight with the client's TCP set as the content-routing port negotiates it
# (no selective acknowledgement, timestamps or window scaling, segments of 536 bytes), then
# through the port. Every upload must reach the server whole within curl's limit, and the
# slowest through the port take no longer than the slowest of the second control, give or take
# CBR_UPLOADS_MARGIN seconds (default 15, for the few uploads a CI run makes on a busy machine; 0
# by hand): a client whose retransmission timer the proxy made grow (acknowledgements of old
# bytes taken as round-trip samples) waits far longer, up to curl's limit.
# Skipped (77) when nginx is not installed or the link cannot be made lossy.
#
# CBR_UPLOADS="CONTROL PORT" sets how many uploads each case makes (default "2 8"), for a run
# by hand (the issue's was "100 100"). CBR_UPLOADS_CAPTURE=DIR (by hand, with tcpdump): the
# client's packets of the uploads through the port in DIR/port-HOW.pcap, and each upload's
# client port and time in DIR/times. CBR_UPLOADS_HOW="chunked" or "length" runs one framing.
#
# Usage: test_cbr_uploads.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
cbr_need_nginx
lt_setup cbruploads "$@"

read -r CONTROL_COUNT PORT_COUNT <<<"${CBR_UPLOADS:-2 8}"
UPLOAD_LIMIT=60 # curl's limit, seconds
UPLOAD_BYTES=2097152
SLOWEST_MARGIN="${CBR_UPLOADS_MARGIN:-15}" # seconds the slowest through the port may pass the control's

# nginx_server NODE: nginx in NODE on port 8080; PUTs to /b/up/ are stored under body/ and
# answered by a second server on 127.0.0.1:8081 with the length nginx passed on.
nginx_server() {
    local node="$1" dir="$TOPO_DIR/nginx-$1"
    mkdir -p "$dir/body"
    cat >"$dir/nginx.conf" <<EOF
$(cbr_nginx_main "$dir" 1 256)
http {
    default_type text/plain;
    access_log off;
$(cbr_nginx_temp_paths "$dir")
    server {
        listen 8080;
        location / { return 200 "$node \$request_method \$uri\n"; }
        location /b/up/ {
            client_max_body_size 16m;
            client_body_temp_path $dir/body;
            client_body_in_file_only on;
            proxy_pass http://127.0.0.1:8081;
        }
    }
$(cbr_nginx_length_server "$node")
}
EOF
    cbr_nginx_start "$node" "$dir"
}

cbr_topology
lb_start_host disp
nginx_server s2
cbr_port 80 8080
cbr_uri_rules 80
url="http://$LB_CLUSTER"
straight="http://192.0.2.22:8080"

head -c "$UPLOAD_BYTES" /dev/urandom >"$TOPO_DIR/upload.bin"
upload_hash="$(sha256sum <"$TOPO_DIR/upload.bin" | cut -d' ' -f1)"

# upload HOW BASE PATH: one PUT; prints "ANSWER|BODY-CHECK|SECONDS".
upload() {
    local got portsecs
    got="$(cbr_put_upload "$1" "$2" "$3" s2 "$UPLOAD_LIMIT" "$upload_hash")"
    portsecs="${got#*|*|}"
    portsecs="${portsecs%|*}"
    [ -z "${CBR_UPLOADS_CAPTURE:-}" ] || echo "$3 $portsecs" >>"$CBR_UPLOADS_CAPTURE/times"
    echo "${got%|*|*|*}|${portsecs#*|}"
}

# uploads NAME HOW BASE COUNT: COUNT uploads; prints "WHOLE SLOWEST MEDIAN" and notes each miss.
uploads() {
    local name="$1" how="$2" base="$3" count="$4" i got whole=0 times=""
    for ((i = 0; i < count; i++)); do
        got="$(upload "$how" "$base" "/b/up/$name$i")"
        if [ "${got%|*}" = "s2 PUT /b/up/$name$i $UPLOAD_BYTES|same" ]; then
            whole=$((whole + 1))
        else
            echo "  $name $i: $got" >&2
        fi
        times="$times${got##*|}"$'\n'
    done
    sort -g <<<"${times%$'\n'}" | awk -v w="$whole" '{t[NR] = $1} END {
        printf "%d %.2f %.2f\n", w, t[NR], (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2)}'
}

# as_negotiated on|off: the client's TCP toward s2 as the port negotiates it, or as it was.
as_negotiated() {
    local v=1 k
    [ "$1" = on ] && v=0
    for k in tcp_sack tcp_timestamps tcp_window_scaling; do
        topo_exec client sysctl -qw "net.ipv4.$k=$v"
    done
    if [ "$1" = on ]; then
        topo_exec client ip route add 192.0.2.22/32 dev eth0 mtu lock 576 advmss 536
    else
        topo_exec client ip route del 192.0.2.22/32
    fi
}

if ! cbr_loss_on 2 both; then
    echo "SKIPPED: the client's link cannot be made lossy here" >&2
    exit 77
fi
echo "loss: 2 % on $CBR_LOSS_HOW"
for how in ${CBR_UPLOADS_HOW:-chunked length}; do
    read -r w1 slow1 med1 <<<"$(uploads "straight-$how-" "$how" "$straight" "$CONTROL_COUNT")"
    echo "  control, $how, straight to s2: $w1/$CONTROL_COUNT whole, slowest $slow1 s, median $med1 s"
    lt_eq "control: every $how upload straight to s2 whole" "$CONTROL_COUNT" "$w1"
    as_negotiated on
    read -r w2 slow2 med2 <<<"$(uploads "negotiated-$how-" "$how" "$straight" "$CONTROL_COUNT")"
    as_negotiated off
    echo "  control, $how, straight as the port negotiates: $w2/$CONTROL_COUNT whole, slowest $slow2 s," \
        "median $med2 s"
    lt_eq "control: every $how upload straight to s2, as the port negotiates, whole" "$CONTROL_COUNT" "$w2"
    [ -z "${CBR_UPLOADS_CAPTURE:-}" ] ||
        topo_bg client "$CBR_UPLOADS_CAPTURE/tcpdump-$how.log" tcpdump -nn -i eth0 -s 120 \
            -w "$CBR_UPLOADS_CAPTURE/port-$how.pcap" tcp port 80
    read -r w3 slow3 med3 <<<"$(uploads "port-$how-" "$how" "$url" "$PORT_COUNT")"
    [ -z "${CBR_UPLOADS_CAPTURE:-}" ] || kill "$TOPO_LAST_PID"
    echo "  $how through the port: $w3/$PORT_COUNT whole, slowest $slow3 s, median $med3 s"
    lt_eq "every $how upload through the port whole" "$PORT_COUNT" "$w3"
    lt_check "the slowest $how upload through the port ($slow3 s) no slower than straight as negotiated ($slow2 s, + $SLOWEST_MARGIN s)" \
        awk -v a="$slow3" -v b="$slow2" -v m="$SLOWEST_MARGIN" 'BEGIN {exit !(a <= b + m)}'
    cbr_settle 10
done
lost="$(cbr_loss_count)"
cbr_loss_off
echo "  the client's link lost $lost packets"
lt_check "the client's link lost packets" test "${lost:-0}" -gt 0

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
