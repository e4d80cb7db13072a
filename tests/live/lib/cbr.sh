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

CBR_RETURN=192.0.2.3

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
