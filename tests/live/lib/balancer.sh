# The load balancer on the live topology (source topology.sh first).
#
#   lb_small_topology          switch; client 192.0.2.10; dispatcher 192.0.2.2 with
#                              the cluster 192.0.2.100 as eth0:1; servers s1 192.0.2.21
#                              and s2 192.0.2.22 with the cluster address on lo
#   lb_start_host NODE [NAME]  the host program with the module in NODE, its command
#                              device in the run's directory; waits until it answers.
#                              A second host gets a NAME, which the commands below take
#   lb_stop_host [NAME]        ends the host (the named one) with TERM; its exit status
#   lb_cmd ARGS...             one oxazt_cmd command to the host
#   lb_cmd_to NAME ARGS...     one oxazt_cmd command to the named host
#   lb_responder NODE NAME ARGS...  a responder (responder.py) in NODE; waits until ready
#   lb_client ARGS...          client.py in the client node
#   lb_client_in NODE ARGS...  client.py in another node
#   lb_mac NODE                the MAC address of the node's eth0
#   lb_watch_start ADDRESS     counts in the client the frames from ADDRESS per sender MAC
#   lb_watch_stop              ends the count and prints it; lb_watch_count MAC reads it
#
# Needs: TOPO_HOST (host program), LB_MODULE (oxazt.so), LB_CMD (oxazt_cmd).
# LB_HOST_ARGS: more arguments for every host started, split at blanks (e.g. "--rx-threads 1").

LB_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The interpreter itself, not a wrapper script, so that a remembered pid is the server's.
LB_PYTHON="${LB_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}"
LB_CLUSTER=192.0.2.100
LB_HOST_PID=""
LB_DEVICE=""
declare -A LB_NAMED_PIDS=() LB_NAMED_DEVICES=()
LB_STARTED_PID="" # the pid of the latest host started

lb_small_topology() {
    topo_switch
    topo_node client 192.0.2.10/24
    topo_node disp 192.0.2.2/24
    topo_alias disp eth0:1 "$LB_CLUSTER"
    topo_node s1 192.0.2.21/24
    topo_vip s1 "$LB_CLUSTER"
    topo_node s2 192.0.2.22/24
    topo_vip s2 "$LB_CLUSTER"
}

# lb_router_topology: the client and the dispatcher (cluster alias) on the
# switch's first network, and a router from it (192.0.2.1) to a second
# network on bridge br1 (198.51.100.1) for nodes that sit behind it.
lb_router_topology() {
    topo_switch
    topo_bridge br1
    topo_node client 192.0.2.10/24
    topo_node disp 192.0.2.2/24
    topo_alias disp eth0:1 "$LB_CLUSTER"
    topo_node router 192.0.2.1/24
    topo_link router eth1 br1 198.51.100.1/24
    topo_router router
    topo_exec router sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth1.rp_filter=0 >/dev/null
}

# lb_remote_servers RESPONDER-ARGS...: the servers r1 and r2 (198.51.100.21 and .22) behind the router of
# lb_router_topology, each holding the cluster address, with a GRE unwrapper (greunwrap.py; its pid in
# unwrap_pid_rN, its log unwrap-rN.log) and a responder bound to the cluster address.
lb_remote_servers() {
    local s
    for s in 1 2; do
        topo_node "r$s" "198.51.100.2$s/24" br1
        topo_exec "r$s" ip route add default via 198.51.100.1
        topo_vip "r$s" "$LB_CLUSTER"
        topo_bg "r$s" "$TOPO_DIR/unwrap-r$s.log" "$LB_PYTHON" -u "$LB_LIB/greunwrap.py" wazt0 192.0.2.2
        eval "unwrap_pid_r$s=\$TOPO_LAST_PID"
        topo_wait 10 grep -q ready "$TOPO_DIR/unwrap-r$s.log"
        lb_responder "r$s" "r$s" "$@" --bind "$LB_CLUSTER"
    done
}

lb_prv_device_answers() { "$LB_CMD" --dev "$1" status >/dev/null 2>&1; }

# lb_prv_start NODE DEVICE LOG: starts one host; its pid in LB_STARTED_PID.
lb_prv_start() {
    local node="$1" device="$2" log="$3"
    local -a extra=()
    read -r -a extra <<<"${LB_HOST_ARGS:-}"
    topo_bg "$node" "$log" env OXAZT_DEVICE="$device" "$TOPO_HOST" -i eth0 -m "$LB_MODULE" "${extra[@]}"
    LB_STARTED_PID="$TOPO_LAST_PID"
    local tries=100
    while [ "$tries" -gt 0 ]; do
        if ! kill -0 "$LB_STARTED_PID" 2>/dev/null; then
            topo_log "the host ended early:"
            cat "$log" >&2
            return 1
        fi
        lb_prv_device_answers "$device" && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    topo_log "the host's command device did not answer within 10 s"
    return 1
}

lb_start_host() {
    local node="$1" name="${2:-}"
    if [ -z "$name" ]; then
        LB_DEVICE="$TOPO_DIR/oxazt.sock"
        lb_prv_start "$node" "$LB_DEVICE" "$TOPO_DIR/host.log" || return 1
        LB_HOST_PID="$LB_STARTED_PID"
        return 0
    fi
    LB_NAMED_DEVICES[$name]="$TOPO_DIR/oxazt-$name.sock"
    lb_prv_start "$node" "${LB_NAMED_DEVICES[$name]}" "$TOPO_DIR/host-$name.log" || return 1
    LB_NAMED_PIDS[$name]="$LB_STARTED_PID"
}

# lb_prv_stop PID: ends one host with TERM (KILL after 10 s); its exit status, 124 when killed.
lb_prv_stop() {
    local pid="$1"
    kill -TERM "$pid" 2>/dev/null || true
    local tries=100
    while [ "$tries" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do
        sleep 0.1
        tries=$((tries - 1))
    done
    local rc=0
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null || true
        rc=124
    fi
    wait "$pid" 2>/dev/null || rc=$?
    return "$rc"
}

lb_stop_host() {
    local name="${1:-}" pid rc=0
    if [ -z "$name" ]; then
        [ -n "$LB_HOST_PID" ] || return 0
        pid="$LB_HOST_PID"
        LB_HOST_PID=""
    else
        [ -n "${LB_NAMED_PIDS[$name]:-}" ] || return 0
        pid="${LB_NAMED_PIDS[$name]}"
        LB_NAMED_PIDS[$name]=""
    fi
    lb_prv_stop "$pid" || rc=$?
    return "$rc"
}

lb_cmd_to() {
    local name="$1"
    shift
    "$LB_CMD" --dev "${LB_NAMED_DEVICES[$name]}" "$@"
}

lb_cmd() { "$LB_CMD" --dev "$LB_DEVICE" "$@"; }

lb_responder() {
    local node="$1" name="$2"
    shift 2
    local log="$TOPO_DIR/responder-$name.log"
    topo_bg "$node" "$log" "$LB_PYTHON" -u "$LB_LIB/responder.py" --name "$name" "$@"
    if ! topo_wait 10 grep -q ready "$log"; then
        topo_log "responder $name did not start:"
        cat "$log" >&2
        return 1
    fi
}

lb_client() { lb_client_in client "$@"; }

# lb_client_in NODE ARGS...: client.py in another node.
lb_client_in() {
    local node="$1"
    shift
    timeout 120 ip netns exec "$(topo_ns "$node")" "$LB_PYTHON" -u "$LB_LIB/client.py" "$@"
}

# lb_mac NODE: the MAC address of the node's eth0.
lb_mac() { topo_exec "$1" cat /sys/class/net/eth0/address; }

# lb_watch_start ADDRESS: counts, in the client, the frames from ADDRESS per source MAC (macwatch.py).
lb_watch_start() {
    LB_WATCH_LOG="$TOPO_DIR/macwatch.log"
    topo_bg client "$LB_WATCH_LOG" "$LB_PYTHON" -u "$LB_LIB/macwatch.py" "$1" 60
    LB_WATCH_PID="$TOPO_LAST_PID"
    topo_wait 10 grep -q ready "$LB_WATCH_LOG"
}

# lb_watch_stop: ends the watch; prints "MAC COUNT" lines.
lb_watch_stop() {
    topo_stop "$LB_WATCH_PID"
    grep -v ready "$LB_WATCH_LOG" || true
}

# lb_watch_count MAC: the count of one MAC in the stopped watch's output (0 when absent).
lb_watch_count() { awk -v m="$1" '$1 == m {print $2; f=1} END {if (!f) print 0}' "$LB_WATCH_LOG"; }

# lb_two_servers PROTO PORT W1 W2 [PORT-ADD OPTION...]: the head many tests
# share on lb_small_topology: the dispatcher started, s1 and s2 answering
# PROTO (tcp or udp) on PORT at the cluster address, the non-forwarding
# address, the cluster, PORT (MAC forwarding, PROTO, and the options given)
# and the servers s1 and s2 with weights W1 and W2.
lb_two_servers() {
    local proto="$1" port="$2" w1="$3" w2="$4"
    shift 4
    lb_start_host disp
    lb_responder s1 s1 "--$proto" "$port" --bind "$LB_CLUSTER"
    lb_responder s2 s2 "--$proto" "$port" --bind "$LB_CLUSTER"
    lb_cmd nfa 192.0.2.2 >/dev/null
    lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
    lb_cmd port-add "$LB_CLUSTER" "$port" --method mac --proto "$proto" "$@" >/dev/null
    lb_cmd server-add "$LB_CLUSTER" "$port" 192.0.2.21 --name s1 --weight "$w1" >/dev/null
    lb_cmd server-add "$LB_CLUSTER" "$port" 192.0.2.22 --name s2 --weight "$w2" >/dev/null
}

# lb_two_remote_servers PROTO PORT: the same on lb_router_topology with
# lb_remote_servers: the remote servers r1 and r2 (198.51.100.21 and .22,
# weight 1) behind the router 192.0.2.1.
lb_two_remote_servers() {
    local proto="$1" port="$2" s
    lb_start_host disp
    lb_cmd nfa 192.0.2.2 >/dev/null
    lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
    lb_cmd port-add "$LB_CLUSTER" "$port" --method mac --proto "$proto" >/dev/null
    for s in 1 2; do
        lb_cmd server-add "$LB_CLUSTER" "$port" "198.51.100.2$s" --name "r$s" --weight 1 --remote --router 192.0.2.1 >/dev/null
    done
}
