#!/usr/bin/env bash
# Rules on live traffic. A client-address rule sends the clients of one range
# (192.0.2.11 to 192.0.2.19) to s2 while everyone else gets the port's round
# robin over s1 and s2; an hour rule for the current hour sends everyone to
# s1 while a rule for another hour, evaluated first, never fires; a
# type-of-service rule sends connections whose TOS has 0x10 set to s2.
#
# Usage: test_rules.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/topology.sh"
source "$lib/balancer.sh"
source "$lib/testlib.sh"
lt_setup rules "$@"

lb_small_topology
topo_node client2 192.0.2.11/24
lb_two_servers tcp 80 1 1

# The number of distinct servers named in a client's output.
servers_seen() { lt_names "$1" | tr ' ' '\n' | sort -u | wc -l; }
fired() { lb_cmd rule-report "$LB_CLUSTER" 80 "$1" | sed -n 's/.*fired \([0-9]*\) times.*/\1/p'; }

# -- client address --
lb_cmd rule-add "$LB_CLUSTER" 80 net --type client-address --begin 192.0.2.11 --end 192.0.2.19 >/dev/null
lb_cmd rule-server-add "$LB_CLUSTER" 80 net 192.0.2.22 --name s2 >/dev/null
lt_eq "the rule lists its server" "s2" "$(lb_cmd rule-servers "$LB_CLUSTER" 80 net)"
lb_cmd rule-set "$LB_CLUSTER" 80 net --priority 7 >/dev/null
lt_check "the rule reads back its type, range and priority" \
    grep -q "type client-address (1), range 192.0.2.11 to 192.0.2.19, priority 7" <<<"$(lb_cmd rule-get "$LB_CLUSTER" 80 net)"
lt_check "a pattern that does not parse is refused" \
    bash -c '! "$@" 2>/dev/null' _ "$LB_CMD" --dev "$LB_DEVICE" rule-add "$LB_CLUSTER" 80 bad --type content --pattern "(Method=GET)Host=h"
lt_eq "the refused rule was not kept" "net" "$(lb_cmd rules "$LB_CLUSTER" 80)"
lb_client_in client2 http "$LB_CLUSTER" 80 8 >"$TOPO_DIR/net-in.txt"
lb_client http "$LB_CLUSTER" 80 8 >"$TOPO_DIR/net-out.txt"
lt_eq "the range's client went to s2 every time" "$(lt_repeat 8 s2)" "$(lt_names "$TOPO_DIR/net-in.txt")"
lt_eq "the other client got the port's choice of both" 2 "$(servers_seen "$TOPO_DIR/net-out.txt")"
lt_eq "the rule fired for the range's connections" 8 "$(fired net)"
lb_cmd rule-cps "$LB_CLUSTER" 80 net 5 >/dev/null
lt_check "the rule reports the rate it was given" grep -q "connections/s 5," <<<"$(lb_cmd rule-report "$LB_CLUSTER" 80 net)"
lb_cmd rule-remove "$LB_CLUSTER" 80 net >/dev/null

# -- hour of the day (the executor's offset is 0: UTC) --
# Away from the turn of an hour, so that the hour cannot change during the test.
while [ "$(date -u +%M)" -ge 59 ]; do sleep 5; done
hour="$(date -u +%-H)"
other=$(((hour + 12) % 24))
lb_cmd rule-add "$LB_CLUSTER" 80 now --type time --begin "$hour" --end "$hour" --priority 2 >/dev/null
lb_cmd rule-server-add "$LB_CLUSTER" 80 now 192.0.2.21 --name s1 >/dev/null
lb_cmd rule-add "$LB_CLUSTER" 80 later --type time --begin "$other" --end "$other" --priority 1 >/dev/null
lb_cmd rule-server-add "$LB_CLUSTER" 80 later 192.0.2.22 --name s2 >/dev/null
lt_eq "the rules are listed in priority order" "later now" "$(lb_cmd rules "$LB_CLUSTER" 80 | tr '\n' ' ' | sed 's/ $//')"
lb_client http "$LB_CLUSTER" 80 6 >"$TOPO_DIR/hour.txt"
lt_eq "the current hour's rule sent everyone to s1" "$(lt_repeat 6 s1)" "$(lt_names "$TOPO_DIR/hour.txt")"
lt_eq "the other hour's rule never fired" 0 "$(fired later)"
lt_eq "the current hour's rule fired each time" 6 "$(fired now)"
lb_cmd rule-remove "$LB_CLUSTER" 80 now >/dev/null
lb_cmd rule-remove "$LB_CLUSTER" 80 later >/dev/null

# -- type of service --
lb_cmd rule-add "$LB_CLUSTER" 80 tos --type tos --tos-set 0x10 --tos-clear 0x08 >/dev/null
lb_cmd rule-server-add "$LB_CLUSTER" 80 tos 192.0.2.22 --name s2 >/dev/null
CLIENT_TOS=0x10 lb_client http "$LB_CLUSTER" 80 6 >"$TOPO_DIR/tos.txt"
CLIENT_TOS=0x18 lb_client http "$LB_CLUSTER" 80 6 >"$TOPO_DIR/tos-clear.txt"
lb_client http "$LB_CLUSTER" 80 6 >"$TOPO_DIR/tos-none.txt"
lt_eq "connections with TOS 0x10 went to s2" "$(lt_repeat 6 s2)" "$(lt_names "$TOPO_DIR/tos.txt")"
lt_eq "TOS 0x18 has a bit that must be clear: the port's choice" 2 "$(servers_seen "$TOPO_DIR/tos-clear.txt")"
lt_eq "without TOS: the port's choice" 2 "$(servers_seen "$TOPO_DIR/tos-none.txt")"

lt_stop_host "the host stopped cleanly"
lt_finish
