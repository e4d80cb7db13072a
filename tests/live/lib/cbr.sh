# Content-based routing on the live topology (source topology.sh and balancer.sh first).
#
#   cbr_topology               switch; client 192.0.2.10; dispatcher 192.0.2.2 with the
#                              cluster 192.0.2.100 (eth0:1) and the return address
#                              192.0.2.3 (eth0:2); servers s1 192.0.2.21, s2 192.0.2.22
#   cbr_http_server NODE NAME  httpserver.py on port 8080 in NODE; waits until ready
#   cbr_port PORT MAPPORT [port-add flags]
#                              the dispatcher's settings and a content-based-routing
#                              port whose servers s1 and s2 listen on MAPPORT
#   cbr_uri_rules PORT         two content rules: URI /a/... to s1, /b/... to s2
#   cbr_client MODE ARGS...    cbrclient.py in the client node
#   cbr_alternating TAG COUNT  the answers cbrclient.py's COUNT modes want: "s1 /a/TAGi" for
#                              even i, "s2 /b/TAGi" for odd i, one a line
#   cbr_tally DESC WANT GOT    one check: every line of GOT equals WANT's; prints how many
#                              did and the first lines that did not
#   cbr_loss_on PERCENT        the client's link loses PERCENT % of what the client sends:
#                              netem on the client's eth0, else an nft rule at the switch's
#                              end of the link (SYNs spared); CBR_LOSS_HOW says which;
#                              fails when neither works here
#   cbr_loss_count             how many of the client's packets were lost so far
#   cbr_loss_off               the link loses nothing again

CBR_RETURN=192.0.2.3
CBR_LOSS=""     # netem or nft while cbr_loss_on is in force
CBR_LOSS_HOW="" # where the loss is made, in words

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

cbr_tally() {
    local desc="$1" want="$2" got="$3"
    local total good
    total="$(wc -l <<<"$want")"
    good="$(paste -d '|' <(echo "$want") <(echo "$got") | awk -F'|' '$1 == $2' | wc -l)"
    echo "  $good of $total answered by the right server"
    paste -d '|' <(echo "$want") <(echo "$got") |
        awk -F'|' '$1 != $2 {print "  want: " $1 "  got: " ($2 == "" ? "nothing" : $2)}' | head -n 5
    lt_eq "$desc" "$total of $total" "$good of $total"
}

# The switch's end of the client's link (topo_link's name for it).
cbr_prv_client_port() {
    local p="p-client-eth0"
    echo "${p:0:15}"
}

cbr_loss_on() {
    local percent="$1"
    if topo_exec client tc qdisc add dev eth0 root netem loss "$percent%" 2>/dev/null; then
        CBR_LOSS=netem
        CBR_LOSS_HOW="netem on the client's eth0"
        return 0
    fi
    # An nft drop in the client itself would tell its TCP that the send failed; dropped
    # where the link enters the switch, a segment is lost as on a wire.
    command -v nft >/dev/null 2>&1 || return 1
    ip netns exec "$TOPO_SWITCH" nft -f - 2>/dev/null <<EOF || return 1
table netdev cbrloss {
    chain lossy {
        type filter hook ingress device "$(cbr_prv_client_port)" priority 0;
        tcp flags & syn == 0 numgen random mod 100 < $percent counter drop
    }
}
EOF
    CBR_LOSS=nft
    CBR_LOSS_HOW="nft at the switch's end of the client's link"
}

cbr_loss_count() {
    case "$CBR_LOSS" in
    netem) topo_exec client tc -s qdisc show dev eth0 | grep -o 'dropped [0-9]*' | head -n 1 | cut -d' ' -f2 ;;
    nft) ip netns exec "$TOPO_SWITCH" nft list table netdev cbrloss | grep -o 'packets [0-9]*' | cut -d' ' -f2 ;;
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
