# Content-based routing on the live topology (it loads topology.sh, balancer.sh and testlib.sh).
#
#   cbr_topology               switch; client 192.0.2.10; dispatcher 192.0.2.2 with the
#                              cluster 192.0.2.100 (eth0:1) and the return address
#                              192.0.2.3 (eth0:2); servers s1 192.0.2.21, s2 192.0.2.22
#   cbr_http_server NODE NAME  httpserver.py on port 8080 in NODE; waits until ready
#   cbr_nginx_temp_paths DIR   the lines of an nginx configuration's http part that keep
#                              its temporary files in DIR
#   cbr_nginx_start NODE DIR   nginx in NODE with DIR/nginx.conf, its output in DIR; waits
#                              until it answers http://127.0.0.1:8080/ready
#   cbr_port PORT MAPPORT [port-add flags]
#                              the dispatcher's settings and a content-based-routing
#                              port whose servers s1 and s2 listen on MAPPORT
#   cbr_uri_rules PORT         two content rules: URI /a/... to s1, /b/... to s2
#   cbr_client MODE ARGS...    cbrclient.py in the client node
#   cbr_alternating TAG COUNT  the answers cbrclient.py's COUNT modes want: "s1 /a/TAGi" for
#                              even i, "s2 /b/TAGi" for odd i, one a line
#   cbr_tally DESC WANT GOT    one check: every line of GOT equals WANT's; prints how many
#                              did and the first lines that did not
#   cbr_loss_on PERCENT [both] the client's link loses PERCENT % of what the client sends:
#                              netem on the client's eth0, else an nft rule at the switch's
#                              end of the link (SYNs spared); CBR_LOSS_HOW says which;
#                              fails when neither works here. With "both", also of what the
#                              client gets, so that it sends again what was acknowledged
#                              (nft only)
#   cbr_loss_count             how many of the client's packets were lost so far (with
#                              "both", the client's and those to it)
#   cbr_loss_off               the link loses nothing again
#   cbr_to_s1 TAG COUNT        the answers cbrclient.py's paced mode wants: "s1 /a/TAGi"
#   cbr_share NAME PERCENT WANT GOT  one check: at least PERCENT % of GOT's lines equal
#                              WANT's; prints "NAME: N/M answered" and the first misses
#   cbr_silence_on PORT        the client's FINs and resets from its port PORT never leave
#                              it (nft), so the dispatcher does not see the connection go
#   cbr_silence_count          how many were kept back
#   cbr_silence_off            they leave again
#   cbr_settle SECONDS         waits until the port 80 has no active connection; prints how
#                              many are left when it still has some after SECONDS
#   cbr_records                "RECORDS BUFFERED": the executor's connection records and the
#                              packets they hold
#   cbr_crowd_addresses COUNT  COUNT more addresses of the client, from CBR_CROWD_FIRST on
#   cbr_crowd_start MODE ADDRESSES PER HOLD [crowd.py flags]
#                              crowd.py in the client from the crowd's addresses; waits
#                              until it is ready (prints its "ready" line)
#   cbr_crowd_stop             ends the crowd by its pid; prints its summary
#   cbr_blackhole_on NODE PORT the node drops every segment to its PORT (nft)
#   cbr_blackhole_count NODE   how many it dropped
#   cbr_blackhole_off NODE     the node answers again
#   cbr_server_loss_on PERCENT [ADDRESS...]
#                              the frames between the servers and the return address (or
#                              the ADDRESSes given) are lost at PERCENT %, both directions,
#                              SYNs included: nft on the switch's ends of the servers' links
#   cbr_server_loss_count      "TO FROM": the frames lost toward the servers and from them
#   cbr_server_loss_off        the servers' links lose nothing again
#   cbr_victim ADDR            a node "victim" with ADDR on a network of its own (bridge
#                              br1) behind the client, which routes to it: the dispatcher
#                              sends every client's packets to the client (the client
#                              gateway), so ADDR's reach the victim. It counts every packet
#                              to ADDR and drops it (nft), so it never answers
#   cbr_victim_counts          "SYN-ACKS RESETS OTHERS OTHER-BYTES": what reached the victim
#                              so far
#   cbr_request_counts NODE PORT  starts counting, in NODE, the SYNs to PORT and the segments
#                              to PORT that carry over 100 bytes (a pure ACK has at most 80)
#   cbr_request_count NODE     "SYNS DATA" so far
#   cbr_request_count_off NODE

cbr_lib_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$cbr_lib_dir/topology.sh"
source "$cbr_lib_dir/balancer.sh"
source "$cbr_lib_dir/testlib.sh"

CBR_RETURN=192.0.2.3
CBR_LOSS=""     # netem or nft while cbr_loss_on is in force
CBR_LOSS_HOW="" # where the loss is made, in words
CBR_CROWD_FIRST=198.51.100.1
CBR_CROWD_PID=""
CBR_CROWD_LOG=""

cbr_topology() {
    topo_switch
    topo_node client 192.0.2.10/24
    topo_node disp 192.0.2.2/24
    topo_alias disp eth0:1 "$LB_CLUSTER"
    topo_alias disp eth0:2 "$CBR_RETURN"
    topo_node s1 192.0.2.21/24
    topo_node s2 192.0.2.22/24
}

cbr_http_server() {
    local node="$1" name="$2"
    local log="$TOPO_DIR/http-$name.log"
    topo_bg "$node" "$log" "$LB_PYTHON" -u "$LB_LIB/httpserver.py" --name "$name" --port 8080
    if ! topo_wait 20 grep -q ready "$log"; then
        topo_log "http server $name did not start:"
        cat "$log" >&2
        return 1
    fi
}

# cbr_need_nginx: a test that serves with nginx skips (77) where it is not installed.
cbr_need_nginx() {
    if ! command -v nginx >/dev/null 2>&1; then
        echo "SKIPPED: nginx is not installed" >&2
        exit 77
    fi
}

# cbr_nginx_length_server NODE: the server block on 127.0.0.1:8081 behind an upload location, which
# answers with NODE, the method, the URI and the length nginx passed on.
cbr_nginx_length_server() {
    printf '%s\n' "    server {" "        listen 127.0.0.1:8081;" "        access_log off;" \
        "        client_max_body_size 0;" \
        "        location / { return 200 \"$1 \$request_method \$uri \$http_content_length\\n\"; }" "    }"
}

# cbr_nginx_main DIR WORKERS CONNECTIONS: the main lines of a test's nginx.conf (in the foreground,
# as root, its pid and error log in DIR), up to the http block.
cbr_nginx_main() {
    local dir="$1" workers="$2" connections="$3"
    printf '%s\n' "daemon off;" "user root root;" "worker_processes $workers;" "pid $dir/nginx.pid;" \
        "error_log $dir/error.log warn;" "events { worker_connections $connections; }"
}

cbr_nginx_temp_paths() {
    local dir="$1" kind
    for kind in client proxy fastcgi uwsgi scgi; do
        echo "    ${kind/client/client_body}_temp_path $dir/$kind-temp;"
    done
}

cbr_nginx_start() {
    local node="$1" dir="$2"
    topo_bg "$node" "$dir/stderr.log" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
    if ! topo_wait 10 topo_exec "$node" curl -sf http://127.0.0.1:8080/ready; then
        topo_log "nginx in $node did not start:"
        cat "$dir/stderr.log" "$dir/error.log" >&2 || true
        return 1
    fi
}

cbr_port() {
    local port="$1" mapport="$2"
    shift 2
    lb_cmd nfa 192.0.2.2 >/dev/null
    lb_cmd set --client-gateway 192.0.2.10 >/dev/null
    lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
    lb_cmd port-add "$LB_CLUSTER" "$port" --method cbr --proto tcp "$@" >/dev/null
    local s
    for s in 1 2; do
        lb_cmd server-add "$LB_CLUSTER" "$port" "192.0.2.2$s" --name "s$s" --weight 1 --map-port "$mapport" \
            --return "$CBR_RETURN" >/dev/null
    done
}

cbr_uri_rules() {
    local port="$1"
    lb_cmd rule-add "$LB_CLUSTER" "$port" to-s1 --type content --pattern "URI=/a/*" --priority 1 >/dev/null
    lb_cmd rule-server-add "$LB_CLUSTER" "$port" to-s1 192.0.2.21 --name s1 >/dev/null
    lb_cmd rule-add "$LB_CLUSTER" "$port" to-s2 --type content --pattern "URI=/b/*" --priority 2 >/dev/null
    lb_cmd rule-server-add "$LB_CLUSTER" "$port" to-s2 192.0.2.22 --name s2 >/dev/null
}

cbr_client() { topo_exec client "$LB_PYTHON" -u "$LB_LIB/cbrclient.py" "$@"; }

cbr_alternating() {
    local tag="$1" count="$2" i
    for ((i = 0; i < count; i++)); do
        if ((i % 2 == 0)); then echo "s1 /a/$tag$i"; else echo "s2 /b/$tag$i"; fi
    done
}

# cbr_matches WANT GOT: how many lines of GOT equal WANT's, line by line.
cbr_matches() {
    paste -d '|' <(echo "$1") <(echo "$2") | awk -F'|' '$1 == $2' | wc -l
}

# cbr_misses WANT GOT N: prints the first N lines of GOT that differ from WANT's.
cbr_misses() {
    paste -d '|' <(echo "$1") <(echo "$2") |
        awk -F'|' '$1 != $2 {print "  want: " $1 "  got: " ($2 == "" ? "nothing" : $2)}' | head -n "$3"
}

cbr_tally() {
    local desc="$1" want="$2" got="$3"
    local total good
    total="$(wc -l <<<"$want")"
    good="$(cbr_matches "$want" "$got")"
    echo "  $good of $total answered by the right server"
    cbr_misses "$want" "$got" 5
    lt_eq "$desc" "$total of $total" "$good of $total"
}

# cbr_prv_peer NODE DEV: the switch's end of a node's link (topo_link's name for it).
cbr_prv_peer() {
    local p="p-$1-$2"
    echo "${p:0:15}"
}

cbr_prv_client_port() { cbr_prv_peer client eth0; }

cbr_loss_on() {
    local percent="$1" both="${2:-}"
    if [ -z "$both" ] && topo_exec client tc qdisc add dev eth0 root netem loss "$percent%" 2>/dev/null; then
        CBR_LOSS=netem
        CBR_LOSS_HOW="netem on the client's eth0"
        return 0
    fi
    # An nft drop in the client itself would tell its TCP that the send failed; dropped
    # where the link enters the switch, a segment is lost as on a wire.
    command -v nft >/dev/null 2>&1 || return 1
    local back=""
    [ -z "$both" ] || back="chain back {
        type filter hook egress device \"$(cbr_prv_client_port)\" priority 0;
        tcp flags & syn == 0 numgen random mod 100 < $percent counter drop
    }"
    ip netns exec "$TOPO_SWITCH" nft -f - 2>/dev/null <<EOF || return 1
table netdev cbrloss {
    chain lossy {
        type filter hook ingress device "$(cbr_prv_client_port)" priority 0;
        tcp flags & syn == 0 numgen random mod 100 < $percent counter drop
    }
    $back
}
EOF
    CBR_LOSS=nft
    CBR_LOSS_HOW="nft at the switch's end of the client's link${both:+, both ways}"
}

cbr_loss_count() {
    case "$CBR_LOSS" in
    netem) topo_exec client tc -s qdisc show dev eth0 | grep -o 'dropped [0-9]*' | head -n 1 | cut -d' ' -f2 ;;
    nft) ip netns exec "$TOPO_SWITCH" nft list table netdev cbrloss | grep -o 'packets [0-9]*' | cut -d' ' -f2 |
        awk '{n += $1} END {print n + 0}' ;;
    *) echo 0 ;;
    esac
}

cbr_loss_off() {
    case "$CBR_LOSS" in
    netem) topo_exec client tc qdisc del dev eth0 root ;;
    nft) ip netns exec "$TOPO_SWITCH" nft delete table netdev cbrloss ;;
    esac
    CBR_LOSS=""
}

cbr_to_s1() {
    local tag="$1" count="$2" i
    for ((i = 0; i < count; i++)); do echo "s1 /a/$tag$i"; done
}

cbr_share() {
    local name="$1" percent="$2" want="$3" got="$4"
    local total good
    total="$(wc -l <<<"$want")"
    good="$(cbr_matches "$want" "$got")"
    echo "  $name: $good/$total answered"
    cbr_misses "$want" "$got" 3
    local desc="$name: at least $percent % answered"
    [ "$percent" -lt 100 ] || desc="$name: every request answered"
    lt_check "$desc" test "$((good * 100))" -ge "$((percent * total))"
}

cbr_silence_on() {
    topo_exec client nft -f - <<EOF
table inet cbrsilence {
    chain out {
        type filter hook output priority 0;
        tcp sport $1 tcp flags & (fin | rst) != 0 counter drop
    }
}
EOF
}

cbr_silence_count() { topo_exec client nft list table inet cbrsilence | grep -o 'packets [0-9]*' | cut -d' ' -f2; }

cbr_silence_off() { topo_exec client nft delete table inet cbrsilence; }

cbr_prv_active() { lb_cmd port-report "$LB_CLUSTER" 80 | grep -o 'active connections [0-9]*' | cut -d' ' -f3; }

cbr_prv_idle() { [ "$(cbr_prv_active)" = 0 ]; }

cbr_records() { lb_cmd connection-count | awk '{print $1, $4}'; }

cbr_settle() {
    local seconds="$1"
    topo_wait "$seconds" cbr_prv_idle || echo "  $(cbr_prv_active) connection(s) still active after $seconds s"
}

cbr_crowd_addresses() {
    local count="$1" i net="${CBR_CROWD_FIRST%.*}" first="${CBR_CROWD_FIRST##*.}"
    for ((i = 0; i < count; i++)); do
        echo "addr add $net.$((first + i))/24 dev eth0"
    done | topo_exec client ip -batch -
}

cbr_crowd_start() {
    local mode="$1" addresses="$2" per="$3" hold="$4"
    shift 4
    CBR_CROWD_LOG="$TOPO_DIR/crowd-$mode.log"
    topo_bg client "$CBR_CROWD_LOG" "$LB_PYTHON" -u "$LB_LIB/crowd.py" "$mode" "$LB_CLUSTER" 80 \
        --first "$CBR_CROWD_FIRST" --addresses "$addresses" --per "$per" --hold "$hold" "$@"
    CBR_CROWD_PID="$TOPO_LAST_PID"
    if ! topo_wait 30 grep -q ready "$CBR_CROWD_LOG"; then
        topo_log "the crowd did not get ready:"
        cat "$CBR_CROWD_LOG" >&2
        return 1
    fi
    echo "  crowd: $(grep ready "$CBR_CROWD_LOG") connections open"
}

cbr_crowd_stop() {
    topo_stop "$CBR_CROWD_PID"
    CBR_CROWD_PID=""
    grep -v ready "$CBR_CROWD_LOG" | sed 's/^/  /'
}

cbr_blackhole_on() {
    local node="$1" port="$2"
    topo_exec "$node" nft -f - <<EOF
table inet cbrhole {
    chain in {
        type filter hook input priority 0;
        tcp dport $port counter drop
    }
}
EOF
}

cbr_blackhole_count() { topo_exec "$1" nft list table inet cbrhole | grep -o 'packets [0-9]*' | cut -d' ' -f2; }

cbr_blackhole_off() { topo_exec "$1" nft delete table inet cbrhole; }

# cbr_prv_counter NS FAMILY TABLE NAME [bytes]: the packets (or bytes) a named nft counter counted.
cbr_prv_counter() {
    ip netns exec "$1" nft list counter "$2" "$3" "$4" | grep -o "${5:-packets} [0-9]*" | cut -d' ' -f2
}

cbr_server_loss_on() {
    local percent="$1" ports peers
    shift
    [ $# -gt 0 ] || set -- "$CBR_RETURN"
    peers="{ $(IFS=,; echo "$*") }"
    ports="\"$(cbr_prv_peer s1 eth0)\", \"$(cbr_prv_peer s2 eth0)\""
    # At the switch's end of a server's link, ingress is what the server sends and egress what it gets.
    ip netns exec "$TOPO_SWITCH" nft -f - <<EOF
table netdev cbrsrvloss {
    counter to_servers {}
    counter from_servers {}
    chain from {
        type filter hook ingress devices = { $ports } priority 0;
        ip daddr $peers numgen random mod 100 < $percent counter name "from_servers" drop
    }
    chain to {
        type filter hook egress devices = { $ports } priority 0;
        ip saddr $peers numgen random mod 100 < $percent counter name "to_servers" drop
    }
}
EOF
}

cbr_server_loss_count() {
    echo "$(cbr_prv_counter "$TOPO_SWITCH" netdev cbrsrvloss to_servers)" \
        "$(cbr_prv_counter "$TOPO_SWITCH" netdev cbrsrvloss from_servers)"
}

cbr_server_loss_off() { ip netns exec "$TOPO_SWITCH" nft delete table netdev cbrsrvloss; }

cbr_victim() {
    local addr="$1"
    topo_bridge br1
    topo_link client eth1 br1 "${addr%.*}.1/24"
    topo_router client
    topo_node victim "$addr/24" br1
    topo_exec victim nft -f - <<EOF
table netdev cbrvictim {
    counter synacks {}
    counter resets {}
    counter others {}
    chain in {
        type filter hook ingress device "eth0" priority 0;
        ip daddr $addr tcp flags & (syn | ack) == syn | ack counter name "synacks" drop
        ip daddr $addr tcp flags & rst == rst counter name "resets" drop
        ip daddr $addr counter name "others" drop
    }
}
EOF
}

cbr_victim_counts() {
    local ns c out=""
    ns="$(topo_ns victim)"
    for c in synacks resets others; do out="$out $(cbr_prv_counter "$ns" netdev cbrvictim "$c")"; done
    echo "${out# } $(cbr_prv_counter "$ns" netdev cbrvictim others bytes)"
}

cbr_request_counts() {
    local node="$1" port="$2"
    topo_exec "$node" nft -f - <<EOF
table inet cbrseen {
    counter syns {}
    counter data {}
    chain in {
        type filter hook input priority 0;
        tcp dport $port tcp flags & (syn | ack) == syn counter name "syns"
        tcp dport $port ip length > 100 counter name "data"
    }
}
EOF
}

cbr_request_count() {
    local ns
    ns="$(topo_ns "$1")"
    echo "$(cbr_prv_counter "$ns" inet cbrseen syns) $(cbr_prv_counter "$ns" inet cbrseen data)"
}

cbr_request_count_off() { topo_exec "$1" nft delete table inet cbrseen; }

# cbr_put_upload HOW BASE PATH NODE LIMIT HASH: one PUT of $TOPO_DIR/upload.bin from the client,
# chunked from curl's standard input (HOW chunked) or by length, within LIMIT seconds; prints
# "ANSWER|BODY-CHECK|LOCAL-PORT|SECONDS|CURL-STATUS", BODY-CHECK "same" when NODE's nginx kept
# exactly one body and it hashes to HASH, else "differs".
cbr_put_upload() {
    local how="$1" base="$2" path="$3" node="$4" limit="$5" hash="$6" out answer rc=0 check=differs
    local body="$TOPO_DIR/nginx-$node/body"
    rm -f "$body"/*
    if [ "$how" = chunked ]; then
        out="$(topo_exec client curl -s --max-time "$limit" -w '|%{local_port}|%{time_total}' \
            -H 'Transfer-Encoding: chunked' -T - "$base$path" <"$TOPO_DIR/upload.bin")" || rc=$?
    else
        out="$(topo_exec client curl -s --max-time "$limit" -w '|%{local_port}|%{time_total}' \
            -T "$TOPO_DIR/upload.bin" "$base$path" </dev/null)" || rc=$?
    fi
    if [ "$(find "$body" -type f | wc -l)" = 1 ] &&
        [ "$(cat "$body"/* | sha256sum | cut -d' ' -f1)" = "$hash" ]; then
        check=same
    fi
    answer="${out%|*|*}"
    echo "${answer%$'\n'}|$check|${out#"$answer|"}|$rc"
}
