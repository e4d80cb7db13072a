#!/usr/bin/env bash
# Runs the JUnit tests of the executor natives in the JVM.
#
#   run_java_tests.sh nodevice JAR LIBDIR
#       the tests tagged "nodevice", with the command device pointing nowhere
#   run_java_tests.sh standin JAR LIBDIR STANDIN
#       the tests tagged "standin", against a stand-in device that answers
#       every request with no free port element (-2) and keeps the records
#   run_java_tests.sh proxy JAR LIBDIR
#       the same tests against the user-space executor of libkavu (proxy
#       mode), in an IPC namespace of its own
#   run_java_tests.sh host JAR LIBDIR HOST MODULE CMD
#       the tests tagged "host", against the kernel host running in a network
#       namespace (needs root; exits 77 without)
set -euo pipefail
mode="$1" jar="$2" libdir="$3"
shift 3
console=/usr/share/java/junit-platform-console-standalone.jar
# The live library, sourced here rather than in a function (balancer.sh declares its tables).
lib="$(cd "$(dirname "$0")/../live/lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"

# disp_setup HOST MODULE CMD: a run of its own (skips without root) and the dispatcher's node on the switch.
disp_setup() {
    lt_setup natives "$@"
    topo_switch
    topo_node disp 192.0.2.2/24
}

run_junit() {
    # stopExecutorNative runs the executor control script, which ends the host its pid file names:
    # unless the run names its own, a pid file that names nothing keeps it away from any host of the machine.
    export LXEXECUTOR_PIDFILE="${LXEXECUTOR_PIDFILE:-/nonexistent/cmn-natives-$$.pid}" LXEXECUTOR_LOG="${LXEXECUTOR_LOG:-/dev/null}"
    ${CMN_JAVA_PREFIX:-} java -Xcheck:jni -Djava.library.path="$libdir" ${CMN_JAVA_OPTS:-} -jar "$console" --disable-banner --details=tree \
        --fail-if-no-tests -cp "$jar" --scan-classpath "$jar" --include-tag "$1" "${@:2}"
}

case "$mode" in
nodevice)
    OXAZT_DEVICE="/nonexistent/oxazt-$$" run_junit nodevice
    ;;
standin)
    dir="$(mktemp -d /tmp/cmnstandin.XXXXXX)"
    "$1" "$dir/dev.sock" "$dir" -2 -1 -2 >"$dir/log" 2>&1 &
    pid=$!
    trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
    topo_wait 5 grep -q ready "$dir/log"
    OXAZT_DEVICE="$dir/dev.sock" CMN_JAVA_OPTS="-Dcmn.records=$dir" run_junit standin
    ;;
proxy)
    keydir="$(mktemp -d /tmp/cmnproxy.XXXXXX)"
    trap 'rm -rf "$keydir"' EXIT
    ipc="$(cd "$(dirname "$0")/../user" && pwd)/in_private_ipc.sh"
    # run_junit is a function: the namespace runs a copy of this script for it.
    OXAZT_DEVICE="/nonexistent/oxazt-$$" OXAZT_KEY_PATH="$keydir" CMN_JUNIT_TAG=host \
        sh "$ipc" bash "$0" junit-proxy "$jar" "$libdir"
    ;;
junit-proxy)
    CMN_JAVA_OPTS=-Dcmn.mode=proxy run_junit "$CMN_JUNIT_TAG"
    ;;
host)
    disp_setup "$@"
    topo_alias disp eth0:1 192.0.2.100
    lb_start_host disp
    # The JVM runs outside the namespace: the device is a file-system socket.
    OXAZT_DEVICE="$LB_DEVICE" CMN_JAVA_OPTS="-Dcmn.tool=$LB_CMD" run_junit host
    ;;
netns)
    # The JVM runs in the dispatcher's namespace: ifconfig, the interface
    # list and the sockets see that namespace.
    disp_setup "$@"
    topo_alias disp eth0:1 192.0.2.100
    topo_node peer 192.0.2.20/24
    topo_node echo 192.0.2.22/24
    topo_exec echo ip addr add 192.0.2.23/24 dev eth0
    topo_exec echo sysctl -qw net.ipv4.icmp_echo_ignore_all=1
    peers="$(dirname "$0")/netns_peers.py"
    topo_bg peer "$TOPO_DIR/tcp.log" python3 "$peers" tcp 192.0.2.20 8080
    topo_bg echo "$TOPO_DIR/echo.log" python3 "$peers" echo 192.0.2.22 192.0.2.23
    topo_wait 10 grep -q ready "$TOPO_DIR/tcp.log"
    topo_wait 10 grep -q ready "$TOPO_DIR/echo.log"
    lb_start_host disp
    rm -f /tmp/cmn-injected
    CMN_JAVA_PREFIX="ip netns exec $(topo_ns disp)" OXAZT_DEVICE="$LB_DEVICE" run_junit netns
    ;;
start)
    # The control script starts and stops a host in the dispatcher's
    # namespace; its paths are the run's own.
    disp_setup "$@"
    script="$(cd "$(dirname "$0")/../../scripts" && pwd)/lxexecutor"
    cmp -s "$script" /opt/zt/servers/bin/lxexecutor || install -D -m 0755 "$script" /opt/zt/servers/bin/lxexecutor
    echo "interface eth0" >"$TOPO_DIR/lxexecutor.conf"
    export LXEXECUTOR_CONF="$TOPO_DIR/lxexecutor.conf" LXEXECUTOR_PIDFILE="$TOPO_DIR/lxexecutor.pid" \
        LXEXECUTOR_LOG="$TOPO_DIR/lxexecutor.log" LXEXECUTOR_HOST="$TOPO_HOST" LXEXECUTOR_MODULE="$LB_MODULE" \
        OXAZT_DEVICE="$TOPO_DIR/oxazt.sock"
    # A host the test left running is ended by its recorded pid, then the topology goes, also after a
    # failure (set +e first: under set -e the status handed on would end the trap before the clean-up).
    trap 'rc=$?; set +e; p="$(cat "$LXEXECUTOR_PIDFILE" 2>/dev/null)"; [ -n "$p" ] && kill "$p" 2>/dev/null; (exit "$rc"); topo_cleanup' EXIT
    CMN_JAVA_PREFIX="ip netns exec $(topo_ns disp)" run_junit start
    ;;
*)
    echo "usage: $0 nodevice|standin|proxy|host|netns|start JAR LIBDIR [STANDIN | HOST MODULE CMD]" >&2
    exit 2
    ;;
esac
