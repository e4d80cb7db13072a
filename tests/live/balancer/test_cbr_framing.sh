#!/usr/bin/env bash
# The content-based-routing proxy and HTTP framing, without any loss: clients
# that pipeline requests for both servers, servers that frame their answers
# by a length, by chunks and by closing and write them in pieces over time,
# request bodies that follow "100 Continue" or look like requests, a request
# that follows a body in the same write, and a request too many header lines
# long for the request reader. Every answer must arrive whole and in order,
# and every request must reach the server its rules choose (/a/... s1,
# /b/... s2), however the client's writes fall.
#
# Usage: test_cbr_framing.sh HOST MODULE CMD (needs root; exits 77 without).
set -euo pipefail
lib="$(cd "$(dirname "$0")/../lib" && pwd)"
source "$lib/cbr.sh"
lt_setup cbrframe "$@"

cbr_topology
lb_start_host disp
cbr_http_server s1 s1
cbr_http_server s2 s2
cbr_port 80 8080
cbr_uri_rules 80
lb_cmd set --fin-count 0 --fin-timeout 3 >/dev/null

pipe() { topo_exec client "$LB_PYTHON" -u "$LB_LIB/pipeclient.py" "$@" </dev/null; }

# One line of answers, joined by "|", from the client's lines.
joined() { paste -sd '|' -; }

# Three requests answered in the framing their paths name (the last may close), the
# first two pipelined in one write. The third comes in the same write, or as soon as the
# first answer's first bytes are in, so that it acknowledges part of that answer while
# the rest of it and the whole second answer are still due.
server_of() { case "$1" in /a/*) echo s1 ;; *) echo s2 ;; esac; }
while read -r p1 p2 p3; do
    want="$(server_of "$p1") $p1|$(server_of "$p2") $p2|$(server_of "$p3") $p3"
    for mode in pipeline pipeline-late; do
        got="$(pipe "$mode" "$LB_CLUSTER" 80 "$p1" "$p2" "$p3" | joined)"
        lt_eq "$mode $p1 $p2 $p3: each answer whole, in order, from its server" "$want" "$got"
    done
done <<'EOF'
/a/len/1 /b/len/2 /a/len/3
/a/chunked/1 /b/chunked/2 /a/chunked/3
/a/len/1 /b/chunked/2 /a/close/3
/a/chunked/1 /b/len/2 /a/close/3
/a/len/1 /a/chunked/2 /b/len/3
EOF
cbr_settle 10

# Request bodies: after "100 Continue", and ones that begin with a whole GET for /b/.
# Each must reach the POST's own server whole.
while read -r mode path bytes inner; do
    want="s1 $path"
    [ "$mode" = expect ] && want="continued|$want"
    got="$(pipe "$mode" "$LB_CLUSTER" 80 "$path" "$bytes" ${inner:+"$inner"} | joined)"
    lt_eq "$mode $path, $bytes-byte body${inner:+ beginning with GET $inner}: answered by s1" "$want" "$got"
done <<'EOF'
expect /a/expect-plain 600
expect /a/expect-get 600 /b/inner
body-like /a/body-get 300 /b/inner
EOF
cbr_settle 10

# A POST to s2 and, in the same write, a GET for /a/: the GET begins inside a segment,
# right after the body, and must go to s1.
for bytes in 100 204800; do
    got="$(pipe post-then-get "$LB_CLUSTER" 80 /b/post "$bytes" /a/len/after | joined)"
    lt_eq "a $bytes-byte POST to s2 and a GET for /a/ in one write: s2, then s1" \
        "s2 /b/post|s1 /a/len/after" "$got"
done
cbr_settle 10

# A request with more header lines than the request reader holds is refused with a reset:
# neither server answers it, whichever the port would choose (twice, so both are tried).
for i in 1 2; do
    got="$(pipe headers "$LB_CLUSTER" 80 "/b/lines$i" 300 | joined)"
    lt_eq "a /b/ request with 300 header lines is refused ($i)" reset "$got"
done
cbr_settle 10

report="$(lb_cmd report)"
lt_check "the executor forwarded without errors" grep -q "forwarding errors 0" <<<"$report"
lt_stop_host "the host stopped cleanly"
lt_finish
