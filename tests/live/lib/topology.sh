# Live test topology: network namespaces on one switch, made and removed by
# the script that sources this file.
#
#   topo_init NAME             a unique prefix for this run and the cleanup trap
#   topo_switch                the switch namespace with its bridge br0
#   topo_bridge BRIDGE         one more bridge (network) in the switch namespace
#   topo_node NODE ADDR/LEN [BRIDGE]  a namespace with one veth eth0 on the bridge
#                              (br0 unless named)
#   topo_link NODE DEV BRIDGE ADDR/LEN  one more veth DEV of a node on a bridge
#   topo_router NODE           lets a node forward IPv4 between its interfaces
#   topo_alias NODE LABEL ADDR an alias address (eth0:1 ...) made as ifconfig makes it
#   topo_vip NODE ADDR         a server's cluster address on lo, without ARP for it
#   topo_ns NODE               the namespace's name
#   topo_exec NODE CMD...      runs a command in the node
#   topo_bg NODE LOG CMD...    starts a command in the node in the background;
#                              its pid is remembered and it is ended at cleanup
#   topo_stop PID              ends one remembered process (TERM, then KILL)
#   topo_wait SECONDS CMD...   retries CMD every 0.1 s until it succeeds or time is up
#   topo_cleanup               ends every process and removes every namespace and file
#
# Every node has IPv6 off, checksum/TSO/GSO/GRO offloads off (through the
# host program's --offloads-off, so no ethtool is needed) and addresses with
# a broadcast address. Only 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24
# are used. The cleanup runs on exit, on INT and on TERM, also after a failure.
#
# Needs: TOPO_HOST (the host program, for --offloads-off).

TOPO_PREFIX=""
TOPO_SWITCH=""
TOPO_NSES=()
TOPO_PIDS=()
TOPO_FILES=()
TOPO_DIR=""
TOPO_LAST_PID="" # the pid of the latest topo_bg

topo_log() { echo "topology: $*" >&2; }

# topo_skip_unless_able: exits 77 (skipped) when not root or without network namespaces.
topo_skip_unless_able() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: live tests need root" >&2
        exit 77
    fi
    if ! ip netns list >/dev/null 2>&1; then
        echo "SKIPPED: no 'ip netns' here" >&2
        exit 77
    fi
}

topo_init() {
    local name="$1"
    TOPO_PREFIX="ox${name}$$"
    TOPO_DIR="$(mktemp -d "/tmp/${TOPO_PREFIX}.XXXXXX")"
    trap topo_cleanup EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

topo_ns() { echo "${TOPO_PREFIX}-$1"; }

topo_exec() {
    local node="$1"
    shift
    ip netns exec "$(topo_ns "$node")" "$@"
}

# Adds a namespace and remembers it before anything else can fail.
topo_prv_add_ns() {
    TOPO_NSES+=("$1")
    ip netns add "$1"
}

topo_prv_quiet_ns() {
    local ns="$1"
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 \
        >/dev/null 2>&1 || true
    ip netns exec "$ns" ip link set lo up
}

topo_switch() {
    TOPO_SWITCH="${TOPO_PREFIX}-sw"
    topo_prv_add_ns "$TOPO_SWITCH"
    topo_prv_quiet_ns "$TOPO_SWITCH"
    # A switch passes frames as they are: no IP checks of the bridge netfilter hook,
    # which would drop a packet with a wrong header checksum before it arrives.
    ip netns exec "$TOPO_SWITCH" sysctl -qw net.bridge.bridge-nf-call-iptables=0 >/dev/null 2>&1 || true
    ip netns exec "$TOPO_SWITCH" ip link add br0 type bridge forward_delay 0
    ip netns exec "$TOPO_SWITCH" ip link set br0 up
}

topo_bridge() {
    ip netns exec "$TOPO_SWITCH" ip link add "$1" type bridge forward_delay 0
    ip netns exec "$TOPO_SWITCH" ip link set "$1" up
}

topo_node() {
    local node="$1" addr="$2" bridge="${3:-br0}"
    local ns
    ns="$(topo_ns "$node")"
    topo_prv_add_ns "$ns"
    topo_prv_quiet_ns "$ns"
    topo_link "$node" eth0 "$bridge" "$addr"
}

topo_link() {
    local node="$1" dev="$2" bridge="$3" addr="$4"
    local ns peer
    ns="$(topo_ns "$node")"
    peer="p-$node-$dev"
    peer="${peer:0:15}"
    ip link add "$dev" netns "$ns" type veth peer name "$peer" netns "$TOPO_SWITCH"
    ip netns exec "$TOPO_SWITCH" ip link set "$peer" master "$bridge"
    ip netns exec "$TOPO_SWITCH" "$TOPO_HOST" --offloads-off "$peer" >/dev/null
    ip netns exec "$TOPO_SWITCH" ip link set "$peer" up
    ip netns exec "$ns" "$TOPO_HOST" --offloads-off "$dev" >/dev/null
    ip netns exec "$ns" ip link set "$dev" up
    ip netns exec "$ns" ip addr add "$addr" brd + dev "$dev"
}

topo_router() { topo_exec "$1" sysctl -qw net.ipv4.ip_forward=1 >/dev/null; }

topo_alias() {
    local node="$1" label="$2" addr="$3"
    topo_exec "$node" ifconfig "$label" "$addr" netmask 255.255.255.0 up
}

topo_vip() {
    local node="$1" addr="$2"
    topo_exec "$node" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 \
        net.ipv4.conf.eth0.arp_ignore=1 net.ipv4.conf.eth0.arp_announce=2 >/dev/null
    topo_exec "$node" ip addr add "$addr/32" dev lo
}

topo_bg() {
    local node="$1" log="$2"
    shift 2
    ip netns exec "$(topo_ns "$node")" "$@" >"$log" 2>&1 &
    TOPO_PIDS+=("$!")
    TOPO_LAST_PID="$!"
}

topo_wait() {
    local seconds="$1"
    shift
    local tries=$((seconds * 10))
    while [ "$tries" -gt 0 ]; do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# A process that ended by itself stays a zombie until it is waited for: not alive.
topo_prv_alive() {
    kill -0 "$1" 2>/dev/null || return 1
    [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" != Z ]
}

topo_stop() {
    local pid="$1"
    if ! topo_prv_alive "$pid"; then
        wait "$pid" 2>/dev/null || true
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    local tries=50
    while [ "$tries" -gt 0 ] && topo_prv_alive "$pid"; do
        sleep 0.1
        tries=$((tries - 1))
    done
    if topo_prv_alive "$pid"; then
        topo_log "process $pid did not end on TERM; killing it"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    return 0
}

topo_cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    local pid ns
    for pid in "${TOPO_PIDS[@]}"; do topo_stop "$pid"; done
    TOPO_PIDS=()
    for ns in "${TOPO_NSES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
    TOPO_NSES=()
    for f in "${TOPO_FILES[@]}"; do rm -f "$f"; done
    [ -n "$TOPO_DIR" ] && rm -rf "$TOPO_DIR"
    TOPO_DIR=""
    exit "$rc"
}
