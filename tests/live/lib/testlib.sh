# Checks for the live balancer tests (source after topology.sh and balancer.sh).
#
#   lt_setup NAME HOST MODULE CMD   skips (77) unless root with 'ip netns'; sets the
#                                   programs; a unique prefix and the cleanup trap
#   lt_check DESC CMD...            one check: CMD must succeed
#   lt_eq DESC WANT GOT             one check: two texts must be equal
#   lt_stop_host DESC [NAME]        stops a host (lb_stop_host); it must exit 0
#   lt_finish                       exit 0 when every check passed, else 1
#
# Every check prints PASS or FAIL with its description; a failed setup step
# ends the script (set -e) and the trap still removes everything.

LT_FAILS=0

lt_setup() {
    local name="$1"
    export TOPO_HOST="$2" LB_MODULE="$3" LB_CMD="$4"
    topo_skip_unless_able
    local f
    for f in "$TOPO_HOST" "$LB_MODULE" "$LB_CMD"; do
        [ -x "$f" ] || [ -f "$f" ] || { echo "missing: $f" >&2; exit 1; }
    done
    topo_init "$name"
}

lt_check() {
    local desc="$1"
    shift
    if "$@"; then
        echo "PASS: $desc"
    else
        echo "FAIL: $desc"
        LT_FAILS=$((LT_FAILS + 1))
    fi
}

lt_eq() {
    local desc="$1" want="$2" got="$3"
    if [ "$want" = "$got" ]; then
        echo "PASS: $desc"
    else
        echo "FAIL: $desc"
        echo "  want: $want"
        echo "  got:  $got"
        LT_FAILS=$((LT_FAILS + 1))
    fi
}

lt_stop_host() {
    local desc="$1" rc=0
    shift
    lb_stop_host "$@" || rc=$?
    lt_eq "$desc" 0 "$rc"
}

lt_finish() {
    if [ "$LT_FAILS" -ne 0 ]; then
        echo "$LT_FAILS check(s) failed; the host's output:"
        cat "$TOPO_DIR/host.log" 2>/dev/null || true
        local f
        for f in "$TOPO_DIR"/host-*.log; do
            [ -f "$f" ] || continue
            echo "the output of ${f##*/}:"
            cat "$f"
        done
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

# lt_names FILE: the first word of every line, joined by spaces (who answered, in order).
lt_names() { cut -d' ' -f1 "$1" | tr '\n' ' ' | sed 's/ $//'; }

# lt_repeat N TEXT: TEXT N times, joined by spaces.
lt_repeat() {
    local i out=""
    for ((i = 0; i < $1; i++)); do out="$out $2"; done
    echo "${out# }"
}
