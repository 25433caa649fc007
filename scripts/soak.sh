#!/usr/bin/env bash
# Soak test: `ostrad run` against the Go relay peer in its soak mode for a few minutes. The relay
# opens and closes workspaces and data streams without pause, mixes in malformed frames and drops
# the connection every few seconds; the daemon reconnects after its back-off each time.
# Passes when every request was answered, the daemon never exited, and its open descriptors,
# threads and resident memory came back to their idle level once the load ended.
#
# Usage: scripts/soak.sh [build-dir]
#   SOAK_SESSIONS   loaded connections (default 6; the reconnect back-off doubles after each)
#   SOAK_DROP_AFTER mean life of a loaded connection (default 6s)
#   SOAK_RSS_SLACK_KIB  allowed growth of private resident memory after the load (default 2048)
#   SOAK_INSPECT    a command run with the daemon's pid after the load, before the daemon stops
set -euo pipefail

BUILD=${1:-build}
PEER="$BUILD/tests/interop/relay_peer/relay_peer"
BIN="$BUILD/ostrad"
SESSIONS=${SOAK_SESSIONS:-6}
DROP_AFTER=${SOAK_DROP_AFTER:-6s}
RSS_SLACK=${SOAK_RSS_SLACK_KIB:-2048}
for f in "$PEER" "$BIN"; do
    [[ -x "$f" ]] || { echo "soak: $f is missing (build first)" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/ostrad-soak.XXXXXX)
PEER_PID="" DAEMON_PID=""
cleanup() {
    [[ -n "$DAEMON_PID" ]] && kill -TERM "$DAEMON_PID" 2>/dev/null || true
    [[ -n "$PEER_PID" ]] && kill -TERM "$PEER_PID" 2>/dev/null || true
    wait 2>/dev/null || true
    if [[ "${KEEP:-0}" == 1 ]]; then echo "soak: logs kept in $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

fail() {
    echo "soak: FAIL: $*" >&2
    echo "--- relay peer (last lines)" >&2; tail -n 20 "$TMP/peer.out" >&2 || true
    echo "--- daemon (last lines)" >&2; tail -n 30 "$TMP/daemon.out" >&2 || true
    KEEP=1
    exit 1
}

# wait_for FILE PATTERN SECONDS [COUNT]: until PATTERN appears COUNT times in FILE.
wait_for() {
    local file=$1 pattern=$2 secs=$3 count=${4:-1} i
    for ((i = 0; i < secs * 20; i++)); do
        if [[ -f "$file" ]] && (($(grep -c -- "$pattern" "$file" || true) >= count)); then return 0; fi
        if [[ -n "$DAEMON_PID" ]] && ! kill -0 "$DAEMON_PID" 2>/dev/null; then fail "the daemon exited"; fi
        sleep 0.05
    done
    return 1
}

fds() { ls "/proc/$DAEMON_PID/fd" | wc -l; }
threads() { ls "/proc/$DAEMON_PID/task" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON_PID/status"; }
# Private (anonymous) memory: the heap, stacks. File-backed pages of the executable and its
# libraries also count in RSS, and grow once as code paths run for the first time; they are
# shared and are not memory the daemon holds on to.
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$DAEMON_PID/status"; }
sample() { echo "fds=$(fds) threads=$(threads) rss_kib=$(rss) anon_kib=$(anon)"; }

mkfifo "$TMP/peer.in"
exec 3<>"$TMP/peer.in"
"$PEER" -script soak -soak-sessions "$SESSIONS" -drop-after "$DROP_AFTER" \
    <"$TMP/peer.in" >"$TMP/peer.out" 2>"$TMP/peer.err" &
PEER_PID=$!
wait_for "$TMP/peer.out" '^LISTEN ' 30 || fail "the relay peer did not start"
ADDR=$(awk '/^LISTEN / {print $2; exit}' "$TMP/peer.out")

cat >"$TMP/config.toml" <<EOF
mode = "userspace"
relay_url = "ws://$ADDR/"
data_dir = "$TMP/data"
identity_path = "$TMP/identity.pem"
audit_log_path = "$TMP/audit.log"
heartbeat_interval_secs = 1
max_workspaces = 4
per_ws_cpus = 1
per_ws_mem_bytes = 1073741824
auto_update = false
daemon_id = "0b8f5e4a-1c2d-4e3f-9a0b-1c2d3e4f5a6b"
EOF

HOME="$TMP" NO_COLOR=1 OSTRAD_LOG=info DAEMON_SKIP_RELAY_CHECK=1 DAEMON_NO_SERVICE=1 \
    "$BIN" --config "$TMP/config.toml" run >"$TMP/daemon.out" 2>&1 3>&- &
DAEMON_PID=$!

wait_for "$TMP/peer.out" '^SOAK-IDLE' 30 || fail "no idle first session"
wait_for "$TMP/daemon.out" 'tunnel up' 30 || fail "no tunnel up"
wait_for "$TMP/peer.out" '^HEARTBEAT\|^SOAK-IDLE' 5 || true
sleep 2 # a few heartbeats on the idle session: the steady state the load must return to
read -r BASE_FDS BASE_THREADS BASE_RSS BASE_ANON < <(echo "$(fds) $(threads) $(rss) $(anon)")
echo "soak: idle before the load: $(sample)"

START=$(date +%s)
echo GO >&3
PEAK_FDS=$BASE_FDS PEAK_THREADS=$BASE_THREADS PEAK_RSS=$BASE_RSS
while ! grep -q '^SOAK-DONE' "$TMP/peer.out"; do
    kill -0 "$DAEMON_PID" 2>/dev/null || fail "the daemon exited during the load"
    ((PEAK_FDS = $(fds) > PEAK_FDS ? $(fds) : PEAK_FDS)) || true
    ((PEAK_THREADS = $(threads) > PEAK_THREADS ? $(threads) : PEAK_THREADS)) || true
    ((PEAK_RSS = $(rss) > PEAK_RSS ? $(rss) : PEAK_RSS)) || true
    (($(date +%s) - START < 600)) || fail "the load did not finish within 10 minutes"
    sleep 0.5
done
echo "soak: peak under load: fds=$PEAK_FDS threads=$PEAK_THREADS rss_kib=$PEAK_RSS"
grep '^SOAK-SESSION' "$TMP/peer.out" | sed 's/^/soak:   /'
DONE_LINE=$(grep '^SOAK-DONE' "$TMP/peer.out")
echo "soak: $DONE_LINE"

# The quiet session after the load: the daemon reconnects once more and stays idle.
wait_for "$TMP/daemon.out" 'tunnel up' 90 $((SESSIONS + 2)) || fail "the daemon did not reconnect after the load"
SETTLED=0
for ((i = 0; i < 100; i++)); do
    if (($(fds) <= BASE_FDS && $(threads) <= BASE_THREADS && $(anon) <= BASE_ANON + RSS_SLACK)); then
        SETTLED=1
        break
    fi
    sleep 0.2
done
AFTER="$(sample)"
echo "soak: idle after the load: $AFTER"

STATUS=0
set -- $(sed -E 's/.*requests=([0-9]+) answered=([0-9]+) failed=([0-9]+).*/\1 \2 \3/' <<<"$DONE_LINE")
REQUESTS=$1 ANSWERED=$2 FAILED=$3
((FAILED == 0)) || { echo "soak: FAIL: $FAILED requests unanswered or wrongly answered" >&2; grep '^SOAK-FAIL' "$TMP/peer.out" | head -n 20 >&2; STATUS=1; }
((ANSWERED == REQUESTS)) || { echo "soak: FAIL: $ANSWERED of $REQUESTS requests answered" >&2; STATUS=1; }
((REQUESTS > 0)) || { echo "soak: FAIL: no requests were made" >&2; STATUS=1; }
((SETTLED == 1)) || {
    echo "soak: FAIL: resources did not return to the idle level (before: fds=$BASE_FDS threads=$BASE_THREADS rss_kib=$BASE_RSS anon_kib=$BASE_ANON; after: $AFTER; slack ${RSS_SLACK} KiB of private memory)" >&2
    ls -l "/proc/$DAEMON_PID/fd" >&2 || true
    STATUS=1
}
kill -0 "$DAEMON_PID" 2>/dev/null || { echo "soak: FAIL: the daemon exited" >&2; STATUS=1; }

[[ -n "${SOAK_INSPECT:-}" ]] && $SOAK_INSPECT "$DAEMON_PID" # e.g. a script that reads /proc/PID/smaps
kill -TERM "$DAEMON_PID"
set +e
wait "$DAEMON_PID"
RC=$?
set -e
DAEMON_PID=""
((RC == 0)) || { echo "soak: FAIL: the daemon's clean stop exited with $RC" >&2; STATUS=1; }
((STATUS == 0)) && echo "soak: PASS ($REQUESTS requests answered over $SESSIONS dropped connections)"
((STATUS == 0)) || KEEP=1
exit $STATUS
