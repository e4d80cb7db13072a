# The load balancer on the live topology (source topology.sh first).
#
#   lb_small_topology          switch; client 192.0.2.10; dispatcher 192.0.2.2 with
#                              the cluster 192.0.2.100 as eth0:1; servers s1 192.0.2.21
#                              and s2 192.0.2.22 with the cluster address on lo
#   lb_start_host NODE         the host program with the module in NODE, its command
#                              device in the run's directory; waits until it answers
#   lb_stop_host               ends the host with TERM; its exit status
#   lb_cmd ARGS...             one oxazt_cmd command to the host
#   lb_responder NODE NAME ARGS...  a responder (responder.py) in NODE; waits until ready
#   lb_client ARGS...          client.py in the client node
#   lb_client_in NODE ARGS...  client.py in another node
#   lb_mac NODE                the MAC address of the node's eth0
#   lb_watch_start ADDRESS     counts in the client the frames from ADDRESS per sender MAC
#   lb_watch_stop              ends the count and prints it; lb_watch_count MAC reads it
#
# Needs: TOPO_HOST (host program), LB_MODULE (oxazt.so), LB_CMD (oxazt_cmd).

LB_LIB="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The interpreter itself, not a wrapper script, so that a remembered pid is the server's.
LB_PYTHON="${LB_PYTHON:-$(python3 -c 'import sys; print(sys.executable)')}"
LB_CLUSTER=192.0.2.100
LB_HOST_PID=""
LB_DEVICE=""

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

lb_prv_device_answers() { "$LB_CMD" --dev "$LB_DEVICE" status >/dev/null 2>&1; }

lb_start_host() {
    local node="$1"
    LB_DEVICE="$TOPO_DIR/oxazt.sock"
    topo_bg "$node" "$TOPO_DIR/host.log" env OXAZT_DEVICE="$LB_DEVICE" "$TOPO_HOST" -i eth0 -m "$LB_MODULE"
    LB_HOST_PID="$TOPO_LAST_PID"
    local tries=100
    while [ "$tries" -gt 0 ]; do
        if ! kill -0 "$LB_HOST_PID" 2>/dev/null; then
            topo_log "the host ended early:"
            cat "$TOPO_DIR/host.log" >&2
            return 1
        fi
        lb_prv_device_answers && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    topo_log "the host's command device did not answer within 10 s"
    return 1
}

lb_stop_host() {
    [ -n "$LB_HOST_PID" ] || return 0
    kill -TERM "$LB_HOST_PID" 2>/dev/null || true
    local tries=100
    while [ "$tries" -gt 0 ] && kill -0 "$LB_HOST_PID" 2>/dev/null; do
        sleep 0.1
        tries=$((tries - 1))
    done
    local rc=0
    if kill -0 "$LB_HOST_PID" 2>/dev/null; then
        kill -KILL "$LB_HOST_PID" 2>/dev/null || true
        rc=124
    fi
    wait "$LB_HOST_PID" 2>/dev/null || rc=$?
    LB_HOST_PID=""
    return "$rc"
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
