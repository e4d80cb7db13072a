#!/usr/bin/env bash
# What the dispatcher forwards leaves byte for byte as the decision left it,
# and fragments keep flowing under a flood of first fragments.
#
# 1. Three packets that a kernel's raw IP send would change (the two
#    fragments of a datagram whose identification is 0, a datagram from
#    0.0.0.0, one with a wrong header checksum) are sent to a UDP port with
#    MAC forwarding; the server's capture must show each IP packet unchanged.
# 2. Datagrams to the cluster in frames not sent to the dispatcher's own link
#    address (broadcast, multicast) reach the server once, from the switch:
#    the dispatcher does not forward them, as a router would not.
# 3. 3,000-byte datagrams (two fragments each) keep being answered while the
#    client floods the port with first fragments that never complete: the
#    fragment pool grows for the flood instead of running dry.
#
# Usage: test_frames.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup frames "$@"

lb_small_topology
lb_start_host disp
lb_responder s1 s1 --udp 5000 --bind "$LB_CLUSTER"
lb_responder s2 s2 --udp 5002 --bind "$LB_CLUSTER"
lb_cmd nfa 192.0.2.2 >/dev/null
lb_cmd cluster-add "$LB_CLUSTER" >/dev/null
lb_cmd port-add "$LB_CLUSTER" 5000 --method mac --proto udp >/dev/null
lb_cmd server-add "$LB_CLUSTER" 5000 192.0.2.21 --name s1 >/dev/null
lb_cmd port-add "$LB_CLUSTER" 5001 --method mac --proto udp >/dev/null
lb_cmd server-add "$LB_CLUSTER" 5001 192.0.2.21 --name s1 >/dev/null
# The flood goes to s2, so that only the dispatcher, not s1's own reassembly, meets it.
lb_cmd port-add "$LB_CLUSTER" 5002 --method mac --proto udp >/dev/null
lb_cmd server-add "$LB_CLUSTER" 5002 192.0.2.22 --name s2 >/dev/null
disp_mac="$(lb_mac disp)"

# The dispatcher learns s1's link address from a first datagram.
lt_eq "a first datagram is answered" "s1 192.0.2.10" "$(lb_client udp "$LB_CLUSTER" 5000 1)"

capture="$TOPO_DIR/capture.txt"
topo_bg s1 "$capture" "$LB_PYTHON" -u "$lib/rawframes.py" capture "$LB_CLUSTER" 20
capture_pid="$TOPO_LAST_PID"
topo_wait 10 grep -q ready "$capture"
topo_exec client "$LB_PYTHON" "$lib/rawframes.py" send "$disp_mac" "$LB_CLUSTER" 5001 >"$TOPO_DIR/sent.txt"
sleep 1
topo_stop "$capture_pid"
names=("first fragment, identification 0" "second fragment, identification 0" "source 0.0.0.0" "wrong header checksum")
i=0
while read -r packet; do
    lt_check "${names[$i]} arrives unchanged" grep -qx "$packet" "$capture"
    i=$((i + 1))
done <"$TOPO_DIR/sent.txt"
lt_eq "four packets were sent" 4 "$i"

# Frames to everyone on the link: s1 sees the switch's copy and no second one from the dispatcher.
capture="$TOPO_DIR/capture-link.txt"
topo_bg s1 "$capture" "$LB_PYTHON" -u "$lib/rawframes.py" capture "$LB_CLUSTER" 20
capture_pid="$TOPO_LAST_PID"
topo_wait 10 grep -q ready "$capture"
declare -A link_sent
for mac in ff:ff:ff:ff:ff:ff 01:00:5e:00:00:01; do
    link_sent[$mac]="$(topo_exec client "$LB_PYTHON" "$lib/rawframes.py" one "$mac" "$LB_CLUSTER" 5001 "to-$mac")"
done
sleep 1
topo_stop "$capture_pid"
lt_eq "a datagram in a link broadcast frame reaches s1 once" 1 \
    "$(grep -cx "${link_sent[ff:ff:ff:ff:ff:ff]}" "$capture" || true)"
lt_eq "a datagram in a link multicast frame reaches s1 once" 1 \
    "$(grep -cx "${link_sent[01:00:5e:00:00:01]}" "$capture" || true)"

# Fragmented datagrams during a flood of 5,000 first fragments a second.
lt_eq "3,000-byte datagrams answered without a flood" "$(lt_repeat 10 's1')" \
    "$(lb_client udpbig "$LB_CLUSTER" 5000 10 | lt_names /dev/stdin)"
topo_bg client "$TOPO_DIR/flood.txt" "$LB_PYTHON" -u "$lib/rawframes.py" flood "$disp_mac" "$LB_CLUSTER" 5002 5000 12
flood_pid="$TOPO_LAST_PID"
sleep 3
answered="$(lb_client udpbig "$LB_CLUSTER" 5000 50 | grep -c '^s1 ' || true)"
topo_stop "$flood_pid"
lt_eq "3,000-byte datagrams answered during the flood" 50 "$answered"

lt_stop_host "the host stopped cleanly"
lt_finish
