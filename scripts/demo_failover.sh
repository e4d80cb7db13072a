#!/usr/bin/env bash
# High availability at work: dispatcher A (primary) and B (backup) share the
# cluster 192.0.2.100 and exchange heartbeats over a network of their own;
# while the client streams data through A to a server, A's host is killed
# and B takes over, and the stream goes on. Removes everything it made. Needs
# root. OXAZT_BUILD_DIR names the build tree (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
dir="${OXAZT_BUILD_DIR:-build}"
[ "$(id -u)" -eq 0 ] || { echo "demo: needs root (network namespaces)" >&2; exit 1; }
source "$root/scripts/live_env.sh"
source "$root/tests/live/lib/balancer_ha.sh"

topo_init hademo
echo
echo "== high availability: dispatchers A and B in front of s1 and s2, heartbeats on 198.51.100.0/24"
ha_topology
ha_streams_serve s1
ha_streams_serve s2
ha_start a primary 198.51.100.2 198.51.100.3
topo_wait 10 ha_is a ACTIVE NOT_SYNCHRONIZED
ha_start b backup 198.51.100.3 198.51.100.2
topo_wait 15 ha_is b STANDBY SYNCHRONIZED
echo "   A: $(ha_state a)    B: $(ha_state b)"
echo "   \$ oxazt_cmd ha-status   (on B)"
lb_cmd_to b ha-status | sed 's/^/     /'

echo
echo "== a 10-second stream from the client through A; after 3 s A's host is killed (kill -9)"
topo_bg client "$TOPO_DIR/stream.log" "$LB_PYTHON" -u "$LB_LIB/streams.py" run "$LB_CLUSTER" 80 1 10
stream_pid="$TOPO_LAST_PID"
sleep 3
echo "   the stream is counted on A ($(ha_counts a)) and on B ($(ha_counts b))"
start_ns=$(date +%s%N)
ha_kill a
topo_wait 10 sh -c "'$LB_CMD' --dev '${LB_NAMED_DEVICES[b]}' ha-status | grep -q '^state=ACTIVE'"
echo "   B is $(ha_state b) $((($(date +%s%N) - start_ns) / 1000000)) ms after A was killed, and announced the cluster address"
wait "$stream_pid" || true
read -r server verdict _ _ bytes _ <"$TOPO_DIR/stream.log"
echo "   the stream: server $server, $bytes bytes sent and echoed back, $verdict (every byte, no reset)"
echo
echo "== done: removing the network."
lb_stop_host b >/dev/null || true
[ "$verdict" = OK ]
