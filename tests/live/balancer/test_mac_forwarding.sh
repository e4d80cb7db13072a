#!/usr/bin/env bash
# MAC forwarding of HTTP: a client, a dispatcher and two servers of weights 3
# and 1. Forty requests (a new connection each) must reach the servers in the
# exact weighted round-robin order, each server must see the client's own
# address, and the answers must go from the servers straight to the client
# (the client sees packets from the cluster address only with the servers'
# MAC addresses, never with the dispatcher's).
#
# Usage: test_mac_forwarding.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup mac "$@"

lb_small_topology
lb_two_servers tcp 80 3 1

lb_watch_start "$LB_CLUSTER"
lb_client http "$LB_CLUSTER" 80 40 >"$TOPO_DIR/answers.txt"
lb_watch_stop >/dev/null

# The round robin visits the servers newest first and lowers its level by one
# per pass, from the highest weight to 1: with s1 (3) added before s2 (1) a
# cycle is s1 (level 3), s1 (level 2), s2 and s1 (level 1).
lt_eq "forty requests in the weighted round-robin order" \
    "$(lt_repeat 10 's1 s1 s2 s1')" "$(lt_names "$TOPO_DIR/answers.txt")"
lt_eq "every server saw the client's own address" \
    "192.0.2.10" "$(cut -d' ' -f2 "$TOPO_DIR/answers.txt" | sort -u | tr '\n' ' ' | sed 's/ $//')"

s1_frames="$(lb_watch_count "$(lb_mac s1)")"
s2_frames="$(lb_watch_count "$(lb_mac s2)")"
disp_frames="$(lb_watch_count "$(lb_mac disp)")"
lt_check "s1 answered the client directly ($s1_frames frames)" test "$s1_frames" -gt 0
lt_check "s2 answered the client directly ($s2_frames frames)" test "$s2_frames" -gt 0
lt_eq "no frame from the cluster address came through the dispatcher" 0 "$disp_frames"

servers="$(lb_cmd servers "$LB_CLUSTER" 80)"
lt_check "the executor counted 30 connections for s1" grep -Eq 's1 .*connections 30, active' <<<"$servers"
lt_check "the executor counted 10 connections for s2" grep -Eq 's2 .*connections 10, active' <<<"$servers"
lt_check "the executor forwarded without errors" \
    grep -q "forwarding errors 0" <<<"$(lb_cmd report)"

lt_stop_host "the host stopped cleanly"
lt_finish
