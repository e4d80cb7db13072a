#!/usr/bin/env bash
# The host counts the frames its receiving packet sockets lost because their
# rings (or queues) were full, and says so in the tool's report and counters
# and in its stop line.
#
# 1. A quiet run with the default receive threads: pings and datagrams to the
#    dispatcher's own address; the tool and the stop line say 0 lost.
# 2. For frames read from the ring and by copy (--rx-copy), one receive
#    thread: the host is stopped whole (SIGSTOP; the kernel still fills its
#    socket) while the client sends 30,000 datagrams of one flow to the
#    dispatcher's own address, then continued. The tool says frames were
#    lost: from the ring exactly those its 8,192 slots could not hold, and
#    every frame the socket kept was handed on. The stop line says the same.
#
# Usage: test_host_drops.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup hostdrops "$@"

topo_switch
topo_node client 192.0.2.10/24
topo_node disp 192.0.2.2/24

# drops_of TEXT: "RECEIVED LOST FRAMES" from the tool's or the stop line's "received R, lost in receive rings L of F".
drops_of() { sed -n 's/.*received \([0-9]*\), lost in receive rings \([0-9]*\) of \([0-9]*\).*/\1 \2 \3/p' <<<"$1" | head -1; }

# quiet NAME: pings and datagrams through the named host; what the tool says afterwards.
quiet() {
    topo_exec client ping -c 3 -i 0.2 -W 2 192.0.2.2 >/dev/null
    burst 100
    # The host reads its sockets' figures every tenth of a second.
    sleep 0.5
    drops_of "$(lb_cmd_to "$1" report)"
}

# burst COUNT: COUNT datagrams of one flow from the client to the dispatcher's own address, as fast as they go.
burst() {
    topo_exec client "$LB_PYTHON" -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(int(sys.argv[1])):
    try:
        s.sendto(b"burst", ("192.0.2.2", 9))
    except OSError:
        pass
' "$1"
}

stop_line() { drops_of "$(grep 'oxazt-host: stopped;' "$TOPO_DIR/host-$1.log")"; }

# 1. Quiet.
LB_HOST_ARGS=""
lb_start_host disp quiet
read -r received lost frames <<<"$(quiet quiet)"
lt_eq "quiet: the tool says 0 frames lost" 0 "$lost"
lt_check "quiet: the tool counts the frames the sockets took" test "${frames:-0}" -ge 103
lt_check "quiet: the counters show the sockets' frames" grep -Eq '^RxFramesLost +0$' <<<"$(lb_cmd_to quiet counters)"
lt_stop_host "quiet: the host stopped cleanly" quiet
read -r _ stop_lost stop_frames <<<"$(stop_line quiet)"
lt_eq "quiet: the stop line says 0 frames lost" 0 "$stop_lost"
lt_check "quiet: the stop line counts the frames the sockets took" test "${stop_frames:-0}" -ge "$frames"

# 2. Overrun while the host stands still.
for mode in ring copy; do
    LB_HOST_ARGS="--rx-threads 1"
    [ "$mode" = copy ] && LB_HOST_ARGS="--rx-threads 1 --rx-copy"
    lb_start_host disp "$mode"
    read -r received0 lost0 frames0 <<<"$(quiet "$mode")"
    lt_eq "$mode: no frame lost before the burst" 0 "$lost0"
    pid="${LB_NAMED_PIDS[$mode]}"
    kill -STOP "$pid"
    burst 30000 || true
    kill -CONT "$pid"
    # The one receive thread hands the kept frames on at its own pace (slowly
    # under the sanitizers): read until it has, 15 s at most.
    for ((try = 0; try < 30; try++)); do
        sleep 0.5
        read -r received1 lost1 frames1 <<<"$(drops_of "$(lb_cmd_to "$mode" report)")"
        seen=$((frames1 - frames0))
        [ "$seen" -ne $((received1 - received0 + lost1)) ] || break
    done
    lt_check "$mode: the burst reached the socket ($seen frames)" test "$seen" -gt 8192
    lt_check "$mode: the tool counts frames lost ($lost1)" test "$lost1" -gt 0
    lt_eq "$mode: every frame the socket kept was handed on" "$seen" $((received1 - received0 + lost1))
    if [ "$mode" = ring ]; then
        lt_eq "ring: lost what the ring's 8,192 slots could not hold" $((seen - 8192)) "$lost1"
    fi
    lt_check "$mode: the counters show the frames lost" grep -Eq "^RxFramesLost +$lost1\$" <<<"$(lb_cmd_to "$mode" counters)"
    lt_stop_host "$mode: the host stopped cleanly" "$mode"
    read -r _ stop_lost _ <<<"$(stop_line "$mode")"
    lt_eq "$mode: the stop line says as many lost" "$lost1" "$stop_lost"
done

lt_finish
