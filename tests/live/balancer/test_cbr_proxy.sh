#!/usr/bin/env bash
# The content-based-routing proxy on real TCP: the dispatcher completes each
# client's handshake itself, collects the request, opens its own connection
# to the chosen server and splices the two. Two servers on port 8080 behind
# the cluster's port 80; the client reaches them only through the
# dispatcher (return address 192.0.2.3). Later cases add a forged-source
# victim (203.0.113.50, routed through the client) and 70 more client
# addresses (198.51.100.1-70) for crowds of thousands of connections.
#
# Usage: test_cbr_proxy.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
lt_setup cbr "$@"

cbr_topology
lb_start_host disp
cbr_http_server s1 s1
cbr_http_server s2 s2
cbr_port 80 8080
cbr_uri_rules 80
# Idle requests are collected every third second, three seconds after their last segment.
lb_cmd set --fin-count 0 --fin-timeout 3 >/dev/null
lt_check "the port reports content-based routing" grep -q "method cbr" <<<"$(lb_cmd port-get "$LB_CLUSTER" 80)"
url="http://$LB_CLUSTER"

# Bodies both ways, byte for byte: a 5 MB download and a 1 MB upload, checked by hash.
want_big="$("$LB_PYTHON" -c "import sys; sys.path.insert(0, '$lib'); import hashlib, httpserver; print(hashlib.sha256(httpserver.big_body()).hexdigest())")"
got_big="$(topo_exec client curl -s --max-time 60 "$url/a/big" | sha256sum | cut -d' ' -f1)"
lt_eq "the 5 MB download arrived byte for byte" "$want_big" "$got_big"
head -c 1048576 /dev/urandom >"$TOPO_DIR/upload.bin"
want_up="$(sha256sum "$TOPO_DIR/upload.bin" | cut -d' ' -f1)"
got_up="$(topo_exec client curl -s --max-time 60 --data-binary "@$TOPO_DIR/upload.bin" "$url/b/up")"
lt_eq "the 1 MB upload reached s2 byte for byte" "s2 $want_up" "$got_up"
lt_eq "/a/... reaches s1" "s1 /a/name" "$(topo_exec client curl -s --max-time 10 "$url/a/name")"

# The MSS the dispatcher offers both sides, raised to Ethernet's: the client's SYN-ACK and s1's
# SYN carry it, and the answer reaches the client in full 1500-byte packets (at 536 none passes
# 576 bytes), whole. The cases below run at the default again.
lt_check "status shows the default MSS" grep -q "proxy MSS 536 " <<<"$(lb_cmd status)"
lb_cmd set --proxy-mss 1460 >/dev/null
lt_check "status shows the raised MSS" grep -q "proxy MSS 1460 " <<<"$(lb_cmd status)"
topo_exec client nft -f - <<EOF
table inet cbrmss {
    counter synacks {}
    counter answer {}
    counter full {}
    chain in {
        type filter hook input priority 0;
        tcp sport 80 tcp flags & (syn | ack) == syn | ack tcp option maxseg size 1460 counter name "synacks"
        tcp sport 80 counter name "answer"
        tcp sport 80 ip length 1500 counter name "full"
    }
}
EOF
topo_exec s1 nft -f - <<EOF
table inet cbrmss {
    counter syns {}
    chain in {
        type filter hook input priority 0;
        tcp dport 8080 tcp flags & (syn | ack) == syn tcp option maxseg size 1460 counter name "syns"
    }
}
EOF
got_big="$(topo_exec client curl -s --max-time 60 "$url/a/big" | sha256sum | cut -d' ' -f1)"
mss_synacks="$(cbr_prv_counter "$(topo_ns client)" inet cbrmss synacks)"
mss_answer="$(cbr_prv_counter "$(topo_ns client)" inet cbrmss answer)"
mss_full="$(cbr_prv_counter "$(topo_ns client)" inet cbrmss full)"
mss_syns="$(cbr_prv_counter "$(topo_ns s1)" inet cbrmss syns)"
topo_exec client nft delete table inet cbrmss
topo_exec s1 nft delete table inet cbrmss
lb_cmd set --proxy-mss 536 >/dev/null
lt_eq "the 5 MB download at MSS 1460 arrived byte for byte" "$want_big" "$got_big"
lt_check "the client's SYN-ACK offered 1460 ($mss_synacks)" test "${mss_synacks:-0}" -ge 1
lt_check "s1's SYN offered 1460 ($mss_syns)" test "${mss_syns:-0}" -ge 1
lt_check "most of the answer's $mss_answer packets were full ($mss_full)" \
    test "$((2 * ${mss_full:-0}))" -gt "${mss_answer:-0}"

# A request in three segments.
split="$(cbr_client split "$LB_CLUSTER" 80 /b/split)"
lt_eq "a request split over three segments reached s2" "s2 /b/split" "$split"

# Two requests on one kept-alive connection.
kept="$(cbr_client keepalive "$LB_CLUSTER" 80 /a/one /b/two /b/three /a/four | tr '\n' ' ')"
lt_eq "requests on one kept-alive connection switch servers" "s1 /a/one s2 /b/two s2 /b/three s1 /a/four " "$kept"
curl_out="$(topo_exec client curl -s -w '%{num_connects}\n' "$url/a/c1" "$url/b/c2" | tr '\n' ' ')"
lt_eq "curl's two requests on one connection reached s1, then s2" "s1 /a/c1 1 s2 /b/c2 0 " "$curl_out"

# Resets before the choice and after the splice leave nothing behind.
lt_eq "a client reset before the choice" reset "$(cbr_client reset-early "$LB_CLUSTER" 80)"
lt_eq "a client reset in the middle of a download" "reset after 1" "$(cbr_client reset-late "$LB_CLUSTER" 80 /a/big)"
sleep 0.5
active="$(lb_cmd port-report "$LB_CLUSTER" 80 | grep -o 'active connections [0-9]*')"
lt_eq "no connection is left active" "active connections 0" "$active"
after="$(cbr_client keepalive "$LB_CLUSTER" 80 /a/after)"
lt_eq "the next request is served" "s1 /a/after" "$after"

# A client that closes before any request: the dispatcher closes too, and the
# client's socket finishes its close instead of resending its FIN.
lt_eq "a close before any request is answered by a close" closed "$(cbr_client close-early "$LB_CLUSTER" 80)"
sleep 1
left="$(topo_exec client ss -Htn state fin-wait-1 state fin-wait-2 state closing dst "$LB_CLUSTER")"
lt_eq "the client's socket is not left closing" "" "$left"

# A request that never completes is dropped with its record after the timeout:
# its end arrives as a stray and gets no answer.
acks_before="$(lb_cmd cluster-report "$LB_CLUSTER" | grep -o 'ACK [0-9]*' | cut -d' ' -f2)"
lt_eq "a stalled request is dropped after its timeout" none "$(cbr_client stall "$LB_CLUSTER" 80 9)"
acks_after="$(lb_cmd cluster-report "$LB_CLUSTER" | grep -o 'ACK [0-9]*' | cut -d' ' -f2)"
lt_check "its end came as a stray: no record was left ($acks_before -> $acks_after)" test "$acks_after" -gt "$acks_before"

# The lossy cases below run at the default idle limit, and their clients wait 20 s: a
# segment lost four times in a row comes again 3 s after it was first sent, five times
# 6 s, gaps the 3-second limit above ends as a stalled request, as no plain server would.
lb_cmd set --fin-timeout 60 >/dev/null

# Requests written a header line at a time while the client's link loses a tenth
# of its segments: a lost line comes again, often together with the lines sent
# after it in one larger segment, and the request must still reach its server.
if cbr_loss_on 10; then
    echo "  loss: $CBR_LOSS_HOW"
    got_lines="$(CBR_TIMEOUT=20 cbr_client lines "$LB_CLUSTER" 80 30)"
    lost="$(cbr_loss_count)"
    cbr_loss_off
    echo "  the link lost $lost of the client's packets"
    lt_check "the client's link lost segments" test "${lost:-0}" -gt 0
    cbr_tally "requests written line by line over a lossy link were all answered by their servers" \
        "$(cbr_alternating l 30)" "$got_lines"
else
    echo "SKIP: requests over a lossy link: this kernel has no netem and nft cannot drop here"
fi

# A client that half-closes after its request still gets the whole answer and then
# the close: once with the FIN on the request's last segment, once in a segment of its own.
cbr_tally "requests with the FIN in their last segment were answered in full" \
    "$(cbr_alternating f 20)" "$(cbr_client fin-with-data "$LB_CLUSTER" 80 20)"
cbr_tally "requests followed by shutdown(SHUT_WR) were answered in full" \
    "$(cbr_alternating h 20)" "$(cbr_client shutdown "$LB_CLUSTER" 80 20)"

# A forged source: the attacker learns an initial number from a SYN of its own, then sends
# a SYN from another address and a few thousand ACKs that guess that connection's number,
# each carrying a request. The forged address is a node of its own that counts (and drops)
# whatever reaches it: it may get the SYN-ACK its SYN drew (and resets), never data, and
# the server never gets the request.
cbr_victim 203.0.113.50
cbr_request_counts s1 8080
forged_rounds=4
forged="$(topo_exec client "$LB_PYTHON" -u "$LB_LIB/forge.py" "$LB_CLUSTER" 80 192.0.2.10 203.0.113.50 \
    "$forged_rounds" 4096 /a/forged)"
sed 's/^/  /' <<<"$forged"
lt_eq "every probe learnt a number" "$forged_rounds" "$(grep -c 'probe number' <<<"$forged")"
sleep 2
read -r synacks resets others other_bytes <<<"$(cbr_victim_counts)"
read -r s1_syns s1_data <<<"$(cbr_request_count s1)"
cbr_request_count_off s1
echo "  forged source: $synacks SYN-ACK(s), $resets reset(s) and $others other packet(s) ($other_bytes bytes) reached it;" \
    "s1 got $s1_syns SYN(s) and $s1_data request segment(s)"
lt_eq "nothing but SYN-ACKs and resets reached the forged address" 0 "$others"
lt_check "the forged SYNs' SYN-ACKs reached the forged address, at most one each" \
    test "$synacks" -ge 1 -a "$synacks" -le "$forged_rounds"
lt_eq "the server never got a forged request" 0 "$s1_data"

# A tenth of the frames between the return address and the servers is lost, both ways and
# SYNs too. The dispatcher acknowledged each request to its client before the server had it,
# so only the dispatcher can send it again. A client waits 20 s for its answer: the
# dispatcher's SYN goes again after 1 and 2 s and its kept request after 1, 2, 4 and 8 s,
# so a request that meets two or three losses in a row still fits.
cbr_server_loss_on 10
got_lines="$(CBR_TIMEOUT=20 cbr_client lines "$LB_CLUSTER" 80 30)"
got_half="$(CBR_TIMEOUT=20 cbr_client shutdown "$LB_CLUSTER" 80 20)"
read -r lost_to lost_from <<<"$(cbr_server_loss_count)"
cbr_server_loss_off
echo "  the servers' links lost $lost_to frames toward the servers and $lost_from from them"
lt_check "the servers' links lost frames both ways" test "$lost_to" -gt 0 -a "$lost_from" -gt 0
cbr_share "lines, lossy server links" 100 "$(cbr_alternating l 30)" "$got_lines"
cbr_share "half-closing clients, lossy server links" 100 "$(cbr_alternating h 20)" "$got_half"

# POSTs with a 700-byte body, each in one write, over a client link that loses a tenth of
# what the client sends: the body must reach the server whole, whatever was lost and sent again.
if cbr_loss_on 10; then
    got_posts="$(CBR_TIMEOUT=20 cbr_client post "$LB_CLUSTER" 80 60 700)"
    lost="$(cbr_loss_count)"
    cbr_loss_off
    echo "  the client's link lost $lost of the client's packets"
    lt_check "the client's link lost segments" test "${lost:-0}" -gt 0
    cbr_share "POSTs, lossy client link" 100 "$(cbr_alternating p 60)" "$got_posts"
else
    echo "SKIP: POSTs over a lossy link: this kernel has no netem and nft cannot drop here"
fi

lb_cmd set --fin-timeout 3 >/dev/null

# A client whose connection vanished (its reset never reached the dispatcher) comes back on
# the same address and port: its new connection must come up within a few seconds.
cbr_silence_on 20080
gone="$(cbr_client vanish "$LB_CLUSTER" 80 20080 /a/gone)"
kept_back="$(cbr_silence_count)"
cbr_silence_off
lt_eq "the first connection from port 20080 was answered" "s1 /a/gone" "$gone"
lt_check "its reset was kept back ($kept_back)" test "${kept_back:-0}" -gt 0
back="$(cbr_client return "$LB_CLUSTER" 80 20080 /a/back)"
echo "  returning client: ${back% after *} after ${back##* after } s"
lt_eq "a client back on its old port is answered" "s1 /a/back" "${back% after *}"
lt_check "within 5 s" awk -v t="${back##* after }" 'BEGIN { exit !(t <= 5) }'

cbr_crowd_addresses 70
cbr_settle 10

# 64 more addresses of the client's each hold 64 connections that trickle a request's
# header, a byte every 2 s (the idle limit here is 3 s), and open again when they are ended.
# Meanwhile the client's own address asks 40 times, one every quarter second.
cbr_crowd_start trickle 64 64 60 --every 2 --path /a/slow
sleep 2
got_slow="$(cbr_client paced "$LB_CLUSTER" 80 40 0.25 s)"
cbr_crowd_stop
cbr_share "beside slow clients" 90 "$(cbr_to_s1 s 40)" "$got_slow"
cbr_settle 10

# s2 drops every segment to its port while 70 addresses keep 60 requests each routed to it;
# meanwhile requests that the rules send to s1 must be answered.
cbr_blackhole_on s2 8080
cbr_crowd_start request 70 60 60 --path /b/dead
sleep 2
got_dead="$(cbr_client paced "$LB_CLUSTER" 80 40 0.25 d)"
cbr_crowd_stop
dropped="$(cbr_blackhole_count s2)"
cbr_blackhole_off s2
echo "  s2 dropped $dropped segments"
lt_check "s2 dropped what was sent to it" test "${dropped:-0}" -gt 0
cbr_share "beside a dead server" 90 "$(cbr_to_s1 d 40)" "$got_dead"
cbr_settle 10

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
