#!/usr/bin/env bash
# The management path end to end: the Java tool configures a running
# dispatcher through the natives (cluster, port, two servers of weights 3
# and 1) and prints the cluster list; HTTP requests from a client are then
# balanced by what it configured.
#
# Usage: test_java_cli.sh JAR LIBDIR HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
jar="$1" libdir="$2"
shift 2
lib="$(cd "$(dirname "$0")/../live/lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup javacli "$@"

lb_small_topology
lb_start_host disp
lb_responder s1 s1 --tcp 80 --bind "$LB_CLUSTER"
lb_responder s2 s2 --tcp 80 --bind "$LB_CLUSTER"

out="$(OXAZT_DEVICE="$LB_DEVICE" timeout 60 java -Djava.library.path="$libdir" -cp "$jar" \
    com.oxa.internet.zt.common.ZtConfigTool 192.0.2.2 "$LB_CLUSTER" 80 s1=192.0.2.21:3 s2=192.0.2.22:1)"
echo "$out"
lt_eq "the tool prints the cluster list" "clusters: +$LB_CLUSTER" "$(grep '^clusters:' <<<"$out")"
lt_eq "the tool prints the port list" "ports: +80" "$(grep '^ports:' <<<"$out")"
lt_check "the tool lists both servers" grep -Eq '^servers: (\+s1\+s2|\+s2\+s1)$' <<<"$out"

lb_client http "$LB_CLUSTER" 80 8 >"$TOPO_DIR/answers.txt"
lt_eq "requests follow the configured weights" "$(lt_repeat 2 's1 s1 s2 s1')" "$(lt_names "$TOPO_DIR/answers.txt")"
lt_check "the executor reports the cluster the tool made" grep -q "$LB_CLUSTER" <<<"$(lb_cmd clusters)"
lt_finish
