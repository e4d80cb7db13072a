#!/usr/bin/env bash
# The content-based-routing proxy and one busy client address: THREADS
# threads of the client (128, then 512), each opening a new connection per
# request and writing the request line, then 2 ms later the rest of the head
# with "Connection: close", and reading the answer to the server's close
# (two_segment_load). Many more of the address's connections than its share
# of waiting places are between their two writes at any moment: none of them
# may be reset for it. Each case, without loss and with 2 % of the frames on
# the servers' links lost, runs RUNS times straight to the servers first, as
# the control, then RUNS times through the port, one run after the other;
# no run through the port may fail more requests than the control's worst
# run plus a small margin (below), where a collapse fails nearly all.
# The servers are nginx in s1 and s2 (a configuration of this test's own);
# the rules send /a/... to s1 and /b/... to s2, and half the threads ask for
# each. Skipped (77) when nginx is not installed.
#
# Usage: test_cbr_twosegment.sh HOST MODULE CMD LOAD (needs root; exits 77 without);
# LOAD is the two_segment_load program.
# CBR_TWOSEG_RUNS (2), CBR_TWOSEG_SECONDS (5), CBR_TWOSEG_THREADS ("128 512") and
# CBR_TWOSEG_LOSSES ("0 2", percent) set the runs; a by-hand check runs ten of 10 s.
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
cbr_need_nginx
load_program="${4:?usage: test_cbr_twosegment.sh HOST MODULE CMD LOAD}"
lt_setup cbrtwoseg "$1" "$2" "$3"

runs="${CBR_TWOSEG_RUNS:-2}"
seconds="${CBR_TWOSEG_SECONDS:-5}"
read -r -a thread_counts <<<"${CBR_TWOSEG_THREADS:-128 512}"
read -r -a losses <<<"${CBR_TWOSEG_LOSSES:-0 2}"
gap_ms=2

# nginx_server NODE: nginx in NODE on port 8080 answering every request with "NODE URI", its files
# in $TOPO_DIR/nginx-NODE; two workers, so that the servers keep up with the client.
nginx_server() {
    local node="$1" dir="$TOPO_DIR/nginx-$1"
    mkdir -p "$dir"
    cat >"$dir/nginx.conf" <<EOF
$(cbr_nginx_main "$dir" 2 4096)
http {
    access_log off;
$(cbr_nginx_temp_paths "$dir")
    server {
        listen 8080 backlog=4096;
        location / { return 200 "$node \$uri\n"; }
    }
}
EOF
    cbr_nginx_start "$node" "$dir"
}

cbr_topology
nginx_server s1
nginx_server s2
lb_start_host disp
cbr_port 80 8080
cbr_uri_rules 80
# The client keeps no TIME_WAIT (the servers close first; a client that gave up closes first), so
# its port search never sets the rate.
topo_exec client sysctl -qw net.ipv4.ip_local_port_range="10000 64999" net.ipv4.tcp_max_tw_buckets=0 >/dev/null

# run THREADS S1 S2: one run, half the threads asking S1 (ADDR:PORT) for /a/..., half S2 for
# /b/...; its summary line in $line. The load runs in the background, so that a test ended early
# ends it by its pid.
run() {
    local log="$TOPO_DIR/load.log"
    topo_bg client "$log" "$load_program" "$seconds" "$1" "$gap_ms" "$2:/a/" "$3:/b/"
    wait "$TOPO_LAST_PID" || true
    line="$(tail -n 1 "$log")"
    if [ "${line%% *}" != twoseg ]; then
        echo "  the load ended without its summary:"
        sed 's/^/    /' "$log"
        line="twoseg attempted 0 completed 0 failed -1"
    fi
}

# field LINE NAME: the number after NAME in a summary line.
field() { awk -v k="$2" '{for (i = 1; i < NF; i++) if ($i == k) {print $(i + 1); exit}}' <<<"$1"; }

# row WAY RUN LINE: one row of the table: attempted, failed and why, the rate.
row() {
    printf '  %-9s run %2d: attempted %7d completed %7d failed %7d (connect %d write %d read %d timeout %d short %d) %6d/s\n' \
        "$1" "$2" "$(field "$3" attempted)" "$(field "$3" completed)" "$(field "$3" failed)" \
        "$(field "$3" connect)" "$(field "$3" write)" "$(field "$3" read)" "$(field "$3" timeout)" \
        "$(field "$3" short)" "$(field "$3" per_second)"
}

# One case: RUNS runs straight to the servers, then RUNS through the port. Through the port a request
# may fail where straight it would not only when the dispatcher's SYN to its server is lost three
# times (it then resets the client after 7 s): at 2 % loss each way on the servers' links, about one
# connection in 100,000. The margin allows that at one in 10,000 of the attempts, and 10 more for the
# tails of small counts; a collapse fails nearly every attempt, a partial one hundreds.
for loss in "${losses[@]}"; do
    if [ "$loss" != 0 ]; then cbr_server_loss_on "$loss" "$CBR_RETURN" 192.0.2.10; fi
    for threads in "${thread_counts[@]}"; do
        echo "  $threads threads, $loss % loss on the servers' links, $runs runs of $seconds s each way:"
        control=0
        for ((i = 1; i <= runs; i++)); do
            run "$threads" 192.0.2.21:8080 192.0.2.22:8080
            row straight "$i" "$line"
            failed="$(field "$line" failed)"
            [ "$failed" -le "$control" ] || control="$failed"
        done
        attempted_all=0
        over=""
        for ((i = 1; i <= runs; i++)); do
            run "$threads" "$LB_CLUSTER:80" "$LB_CLUSTER:80"
            row port "$i" "$line"
            failed="$(field "$line" failed)"
            attempted="$(field "$line" attempted)"
            attempted_all=$((attempted_all + attempted))
            if [ "$failed" -lt 0 ] || [ "$failed" -gt $((control + attempted / 10000 + 10)) ]; then
                over="$over run $i: $failed of $attempted;"
            fi
        done
        lt_check "$threads threads, $loss % loss: requests were made through the port" test "$attempted_all" -gt 0
        lt_eq "$threads threads, $loss % loss: no run through the port failed more than the control's worst ($control) and the margin" \
            "" "${over# }"
    done
    if [ "$loss" != 0 ]; then
        read -r lost_to lost_from <<<"$(cbr_server_loss_count)"
        cbr_server_loss_off
        echo "  lost on the servers' links at $loss %: $lost_to frames to the servers, $lost_from from them"
        lt_check "the servers' links lost frames at $loss %" test "$lost_to" -gt 0 -a "$lost_from" -gt 0
    fi
done

cbr_settle 30
report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
