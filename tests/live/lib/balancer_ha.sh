# Two dispatchers in a high-availability pair (source topology.sh and balancer.sh first).
#
#   ha_topology                switch with br0 (192.0.2.0/24) and the heartbeat
#                              network br1 (198.51.100.0/24); client 192.0.2.10;
#                              dispatchers a (192.0.2.2, 198.51.100.2) and b
#                              (192.0.2.3, 198.51.100.3), both with the cluster as
#                              eth0:1; servers s1 192.0.2.21 and s2 192.0.2.22
#   ha_start NAME ROLE OWN PARTNER  the host NAME in node NAME on eth0 and eth1, with the
#                              cluster's port 80 (MAC forwarding to s1 and s2) and the
#                              pairing: ROLE primary|backup, automatic strategy
#   ha_state NAME              "STATE SUBSTATE" of the dispatcher's machine
#   ha_is NAME STATE SUBSTATE  succeeds when the machine is there
#   ha_kill NAME               kill -9 of the dispatcher's host
#   ha_counts NAME             "s1 N s2 M": the active connections the dispatcher counts
#   ha_streams_serve NODE      streams.py's echo server on port 80 in the server node
#
# Needs what balancer.sh needs.

ha_topology() {
    topo_switch
    topo_bridge br1
    topo_node client 192.0.2.10/24
    local d
    for d in a:2 b:3; do
        topo_node "${d%%:*}" "192.0.2.${d##*:}/24"
        topo_alias "${d%%:*}" eth0:1 "$LB_CLUSTER"
        topo_link "${d%%:*}" eth1 br1 "198.51.100.${d##*:}/24"
    done
    topo_node s1 192.0.2.21/24
    topo_vip s1 "$LB_CLUSTER"
    topo_node s2 192.0.2.22/24
    topo_vip s2 "$LB_CLUSTER"
}

ha_start() {
    local n="$1" role="$2" own="$3" partner="$4"
    LB_HOST_ARGS="-i eth1 ${LB_HOST_ARGS:-}" lb_start_host "$n" "$n"
    lb_cmd_to "$n" nfa "$own" >/dev/null
    lb_cmd_to "$n" cluster-add "$LB_CLUSTER" >/dev/null
    lb_cmd_to "$n" port-add "$LB_CLUSTER" 80 --method mac --proto tcp >/dev/null
    lb_cmd_to "$n" server-add "$LB_CLUSTER" 80 192.0.2.21 --name s1 --weight 1 >/dev/null
    lb_cmd_to "$n" server-add "$LB_CLUSTER" 80 192.0.2.22 --name s2 --weight 1 >/dev/null
    lb_cmd_to "$n" ha-timer 1 2 >/dev/null
    lb_cmd_to "$n" ha-hb-add "$own" "$partner" >/dev/null
    lb_cmd_to "$n" ha-add "$role" --strategy auto >/dev/null
}

ha_state() { lb_cmd_to "$1" ha-status 2>/dev/null | sed -n 's/^state=\([A-Z]*\) sub=\([A-Z_]*\).*/\1 \2/p'; }

ha_is() { [ "$(ha_state "$1")" = "$2 $3" ]; }

ha_kill() {
    kill -KILL "${LB_NAMED_PIDS[$1]}"
    wait "${LB_NAMED_PIDS[$1]}" 2>/dev/null || true
    LB_NAMED_PIDS[$1]=""
}

ha_counts() {
    lb_cmd_to "$1" servers "$LB_CLUSTER" 80 | sed -n 's/^ *\(s[12]\) .*active \([0-9]*\).*/\1 \2/p' | sort |
        tr '\n' ' ' | sed 's/ $//'
}

ha_streams_serve() {
    topo_bg "$1" "$TOPO_DIR/streams-$1.log" "$LB_PYTHON" -u "$LB_LIB/streams.py" serve "$1" 80
    topo_wait 10 grep -q ready "$TOPO_DIR/streams-$1.log"
}
