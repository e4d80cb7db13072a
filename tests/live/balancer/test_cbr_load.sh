#!/usr/bin/env bash
# The content-based-routing proxy under load and loss: every request whose
# bytes the dispatcher acknowledged reaches its server, at any rate, and
# nothing it holds outlives its bounds.
#   (a) requests in two segments, a new connection each, at the highest rate
#       several client processes reach, with 2 % of the frames on the
#       servers' links lost: no more failures through the port than straight
#       to the servers in the same run
#   (b) kept-alive POSTs whose bodies come in several segments while the
#       client's link loses 10 %: every answer whole
#   (c) a burst of requests to a black-holed server: every record and
#       buffered packet gone within the SYN retries' bound
#   (d) a client whose own address also holds 5,000 trickling connections:
#       answered within seconds, and so are 100 connections of it that each
#       write GETs for both servers in one write
# The network is cbr.sh's; (a) has a port of its own, 81, whose servers are
# loadgen.py's (port 8081 in s1 and s2), fast enough that the dispatcher sets
# the rate; (c) adds 70 client addresses (198.51.100.1-70).
#
# Usage: test_cbr_load.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
lt_setup cbrload "$@"

cbr_topology
# A retransmission and its acknowledgement both cross a lossy link, so at 10 % loss both ways
# (b) about one try in five fails; with the timer doubling up to 120 s, a run of eight failed
# tries of the client or of a server (seen a few times in a hundred runs of 2,500 POSTs, each
# try seen leaving and lost on the link) outlasts the client's patience. Where the kernel lets
# the timers stop at 1 s, losses cost seconds, while a request or an answer the dispatcher lost
# still hangs. A listening socket passes its bound to what it accepts: set before the servers.
if topo_exec client sysctl -n net.ipv4.tcp_rto_max_ms >/dev/null 2>&1; then
    for node in client s1 s2; do topo_exec "$node" sysctl -qw net.ipv4.tcp_rto_max_ms=1000; done
fi
cbr_http_server s1 s1
cbr_http_server s2 s2
for s in 1 2; do
    topo_bg "s$s" "$TOPO_DIR/load-s$s.log" "$LB_PYTHON" -u "$LB_LIB/loadgen.py" serve "s$s" 8081 2
    topo_wait 10 grep -q ready "$TOPO_DIR/load-s$s.log"
done

# dispatcher: the host with the module, configured: port 80 on the servers' 8080, port 81
# on their 8081, each with the rules /a/... to s1 and /b/... to s2.
dispatcher() {
    lb_start_host disp
    cbr_port 80 8080
    cbr_uri_rules 80
    # Idle requests are collected every third second, three seconds after their last segment.
    lb_cmd set --fin-count 0 --fin-timeout 3 >/dev/null
    lb_cmd port-add "$LB_CLUSTER" 81 --method cbr --proto tcp >/dev/null
    local s
    for s in 1 2; do
        lb_cmd server-add "$LB_CLUSTER" 81 "192.0.2.2$s" --name "s$s" --weight 1 --map-port 8081 \
            --return "$CBR_RETURN" >/dev/null
    done
    cbr_uri_rules 81
}
dispatcher

# Tens of thousands of connections closed by the client: it keeps no TIME_WAIT, so its
# port search never sets the rate.
topo_exec client sysctl -qw net.ipv4.ip_local_port_range="10000 64999" net.ipv4.tcp_max_tw_buckets=0 >/dev/null

LOAD_SECONDS=15
LOAD_PROCESSES=8
LOAD_CONCURRENCY=16

# load NAME TARGET...: loadgen.py's load against the targets; prints its summary line. It
# runs in the background (not in a subshell, so that a test ended early ends it and its
# processes by its pid): call it plainly, not as $(load ...).
load() {
    local log="$TOPO_DIR/loadgen-$1.log"
    shift
    topo_bg client "$log" "$LB_PYTHON" -u "$LB_LIB/loadgen.py" "$LOAD_SECONDS" "$LOAD_PROCESSES" \
        "$LOAD_CONCURRENCY" "$@"
    wait "$TOPO_LAST_PID" || true
    tail -n 1 "$log"
}

# field LINE NAME: the number after NAME in a summary line.
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}' <<<"$1"; }

# (a) The same load through the port and straight to the servers, one after the other, with
# the same loss on the servers' links for both: the frames between the servers and the
# return address, and between the servers and the client.
cbr_server_loss_on 2 "$CBR_RETURN" 192.0.2.10
load via "$LB_CLUSTER:81:/a/:s1" "$LB_CLUSTER:81:/b/:s2" >"$TOPO_DIR/via.txt"
via="$(cat "$TOPO_DIR/via.txt")"
read -r via_lost_to via_lost_from <<<"$(cbr_server_loss_count)"
load direct 192.0.2.21:8081:/a/:s1 192.0.2.22:8081:/b/:s2 >"$TOPO_DIR/direct.txt"
direct="$(cat "$TOPO_DIR/direct.txt")"
read -r lost_to lost_from <<<"$(cbr_server_loss_count)"
cbr_server_loss_off
echo "  through the port:   $via"
echo "  to the servers:     $direct"
echo "  lost on the servers' links: $via_lost_to to and $via_lost_from from the servers through the port," \
    "$((lost_to - via_lost_to)) and $((lost_from - via_lost_from)) straight"
lt_check "the servers' links lost frames through the port" test "$via_lost_to" -gt 0 -a "$via_lost_from" -gt 0
lt_check "the servers' links lost frames straight to the servers" \
    test "$((lost_to - via_lost_to))" -gt 0 -a "$((lost_from - via_lost_from))" -gt 0
via_n="$(field "$via" requests)"
direct_n="$(field "$direct" requests)"
# A request that got neither its whole answer nor a reset failed silently: through the port,
# the dispatcher acknowledged it and never delivered it. A reset through the port is what
# the dispatcher gives a client whose server did not answer three SYNs in 7 s; at 2 % loss
# that is about one connection in 100,000, so more than one in 10,000 is a fault too.
via_silent=$((via_n - $(field "$via" answered) - $(field "$via" reset)))
direct_silent=$((direct_n - $(field "$direct" answered) - $(field "$direct" reset)))
via_reset="$(field "$via" reset)"
direct_reset="$(field "$direct" reset)"
echo "  failed silently: $via_silent of $via_n through the port ($(field "$via" per_second) a second)," \
    "$direct_silent of $direct_n straight ($(field "$direct" per_second) a second);" \
    "reset: $via_reset through the port, $direct_reset straight"
lt_check "requests were made both ways" test "$via_n" -gt 0 -a "$direct_n" -gt 0
# Compared as shares of the requests made: the two rates differ.
lt_check "no larger share of requests failed silently through the port than straight to the servers" \
    test "$((via_silent * direct_n))" -le "$((direct_silent * via_n))"
lt_check "the share of requests reset through the port exceeds the share straight by at most 1/10,000" \
    test "$((via_reset * direct_n * 10000))" -le "$((direct_reset * via_n * 10000 + via_n * direct_n))"
cbr_settle 15

# (b) Kept-alive POSTs, the body of each in two writes, over a client link that loses a
# tenth of what the client sends and of what it gets: when a body's last segment and the
# acknowledgement of the one before are both lost, the client sends the two again in one
# segment, part old and part new, and the next request on the connection must still be
# answered. That befalls about one POST in 800 here, so there are 2,500.
posts_want() {
    local i j
    for ((i = 0; i < $1; i++)); do
        for ((j = 0; j < $2; j++)); do
            if ((j % 2 == 0)); then echo "s1 /a/k$i-$j"; else echo "s2 /b/k$i-$j"; fi
        done
    done
}
# The client sends no tail-loss probe (a lone copy of the last segment): as many TCPs, it
# waits for its retransmission timer, which joins the unacknowledged segments.
early="$(topo_exec client sysctl -n net.ipv4.tcp_early_retrans)"
topo_exec client sysctl -qw net.ipv4.tcp_early_retrans=0
if cbr_loss_on 10 both; then
    echo "  loss: $CBR_LOSS_HOW"
    # A request that hangs never ends; one whose segments were lost several times in a row
    # waits for the client's retransmission timer a second at a time.
    got_posts="$(CBR_TIMEOUT=40 cbr_client kept-posts "$LB_CLUSTER" 80 250 10 1200 2)"
    lost="$(cbr_loss_count)"
    cbr_loss_off
    echo "  the client's link lost $lost packets"
    lt_check "the client's link lost segments" test "${lost:-0}" -gt 0
    cbr_share "kept-alive POSTs in pieces, lossy client link" 100 "$(posts_want 250 10)" "$got_posts"
else
    echo "SKIP: POSTs over a lossy link: nft cannot drop here"
fi
topo_exec client sysctl -qw net.ipv4.tcp_early_retrans="$early"
cbr_settle 15

# (c) On a dispatcher just started, as after (a) it keeps what that load made it grow: s2
# drops every segment to its port while 70 addresses send 60 requests each for it at once,
# and wait. The dispatcher's SYNs to s2 go again after 1 and 2 s and it gives up 4 s later,
# resetting the client: within that bound, the fin timeout (3 s), up to two collections
# (every 3 s; a record's partner goes in the walk after it) and 2 s for the timer, nothing
# of the burst may be left, while the clients still wait (their resets at the end would
# clear it anyway).
lt_stop_host "the host stopped cleanly after (a) and (b)"
mv "$TOPO_DIR/host.log" "$TOPO_DIR/host-first.log"
dispatcher
cbr_crowd_addresses 70
before="$(cbr_records)"
cbr_blackhole_on s2 8080
cbr_crowd_start request 70 60 30 --once --path /b/dead
after_burst="$(cbr_records)"
bound=18
start=$SECONDS
cleared=no
while [ $((SECONDS - start)) -le "$bound" ]; do
    left="$(cbr_records)"
    if [ "$left" = "$before" ]; then cleared=yes; break; fi
    sleep 0.5
done
took=$((SECONDS - start))
cbr_crowd_stop
dropped="$(cbr_blackhole_count s2)"
cbr_blackhole_off s2
echo "  s2 dropped $dropped segments; records and buffered packets: $before before the burst," \
    "$after_burst at its end, $left after $took s"
lt_check "s2 dropped what was sent to it" test "${dropped:-0}" -gt 0
lt_check "the burst made records" test "${after_burst%% *}" -gt "${before%% *}"
lt_eq "every record and buffered packet of the burst was gone within $bound s" yes "$cleared"
cbr_settle 15

# (d) 5,000 connections from the client's own address trickle their headers, a byte every
# 2 s, more than its share of waiting places; its own requests, one every half second, must
# each be answered within 5 s. Then 100 connections of it open at once and pipeline a GET for
# each server in one write: the one held behind the first answer is whole and waits for
# nothing the client still sends, so no trickler's newcomer takes its place, and every answer
# comes whole from its rules' server.
CBR_CROWD_FIRST=192.0.2.10 cbr_crowd_start trickle 1 5000 40 --every 2 --path /a/slow
sleep 2
got_shared="$(CBR_TIMEOUT=5 cbr_client paced "$LB_CLUSTER" 80 10 0.5 n)"
got_piped="$(topo_exec client "$LB_PYTHON" -u "$LB_LIB/pipecrowd.py" "$LB_CLUSTER" 80 --conns 100 \
    --source 192.0.2.10 --timeout 10 /a/piped /b/piped </dev/null)"
cbr_crowd_stop
cbr_share "a client sharing its address with 5,000 trickling connections" 100 "$(cbr_to_s1 n 10)" "$got_shared"
[ "$(wc -l <<<"$got_piped")" -le 1 ] || sed '$d' <<<"$got_piped" | sed 's/^/   /'
got_piped="$(tail -n 1 <<<"$got_piped")"
echo "  pipelining beside the trickle: ${got_piped#pipecrowd: }"
lt_eq "100 pipelining connections beside 5,000 trickling ones of their address: every answer whole, none reset" \
    "pipecrowd: 100 connections: 100 answered, 0 reset, 0 hung, 0 cut, 0 wrong, 0 not connected; s1:100 s2:100" \
    "$got_piped"
cbr_settle 15

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
