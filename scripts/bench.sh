#!/usr/bin/env bash
# Runs every benchmark in bench/ (built in the normal RelWithDebInfo build, never the sanitizer
# build) several times and prints one table of medians. Each throughput is also shown as the median
# of its ratio to the baseline measured in the same run.
#
# Usage: scripts/bench.sh [build-dir]
#   BENCH_RUNS  repetitions of each benchmark (default 3)
set -euo pipefail

BUILD=${1:-build}
RUNS=${BENCH_RUNS:-3}
B="$BUILD/bench"
OSTRAD="$BUILD/ostrad"
RELAY_PEER="$BUILD/tests/interop/relay_peer/relay_peer"
GO_YAMUX_PEER="$BUILD/tests/interop/go_yamux_peer"

if grep -q '^OSTRAD_SANITIZE:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null; then
    echo "bench: $BUILD is a sanitizer build; benchmarks run in the normal build only" >&2
    exit 2
fi

OUT=$(mktemp -d /tmp/ostrad-bench-out.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

step() { echo "bench: $*" >&2; }

for ((i = 1; i <= RUNS; i++)); do
    if [[ -x "$B/bench_mux_throughput" ]]; then
        step "multiplexer throughput, run $i of $RUNS"
        peer=""
        [[ -x "$GO_YAMUX_PEER" ]] && peer="$GO_YAMUX_PEER"
        "$B/bench_mux_throughput" $peer >"$OUT/mux.$i" 2>"$OUT/mux.$i.err" || step "bench_mux_throughput failed (run $i)"
    fi
    if [[ -x "$B/bench_proxy_throughput" ]]; then
        step "proxy throughput, run $i of $RUNS"
        "$B/bench_proxy_throughput" >"$OUT/proxy.$i" 2>"$OUT/proxy.$i.err" || step "bench_proxy_throughput failed (run $i)"
    fi
done
if [[ -x "$B/bench_heartbeat_delay" ]]; then
    step "heartbeat delay under a saturating stream (about $((RUNS * 4 + 4)) s)"
    "$B/bench_heartbeat_delay" $((RUNS * 4)) >"$OUT/heartbeat" 2>"$OUT/heartbeat.err" || step "bench_heartbeat_delay failed"
fi
if [[ -x "$B/bench_daemon_footprint" && -x "$OSTRAD" && -x "$RELAY_PEER" ]]; then
    step "start-up time and memory of the daemon"
    "$B/bench_daemon_footprint" "$OSTRAD" "$RELAY_PEER" $((RUNS * 2 + 1)) >"$OUT/daemon" 2>"$OUT/daemon.err" ||
        step "bench_daemon_footprint failed"
fi
if [[ -x "$B/bench_wire_codec" ]]; then
    step "wire codec micro-benchmarks"
    "$B/bench_wire_codec" --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true \
        --benchmark_format=csv >"$OUT/codec" 2>/dev/null || step "bench_wire_codec failed"
fi

CPU=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
MEM=$(awk '/^MemTotal:/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
python3 - "$OUT" "$RUNS" "$(nproc)" "$CPU" "$MEM" "$(uptime | sed 's/.*load average: //')" <<'PY'
import glob, os, re, statistics, sys

out, runs, nproc, cpu, mem, load = sys.argv[1:7]
rows = []  # (figure, median, baseline text, ratio text, goal)

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None

def num(s):  # a figure of a bench table; "-" where there is none
    return None if s in ("-", "nan") else float(s)

def fmt(x, unit="", digits=1):
    return "n/a" if x is None else f"{x:,.{digits}f}{unit}"

# ---- multiplexer: one row per (delay, streams) of bench_mux_throughput's table ----
mux = {}
for path in sorted(glob.glob(os.path.join(out, "mux.[0-9]*"))):
    if path.endswith(".err"):
        continue
    for line in open(path):
        f = line.split()
        if len(f) < 10 or f[0] not in ("none", "25ms"):
            continue
        raw, ours, go16, go256 = num(f[2]), num(f[3]), num(f[6]), num(f[8])
        r = mux.setdefault((f[0], int(f[1])), {"raw": [], "ours": [], "go": [], "go256": [], "vs_raw": [], "vs_go": [], "vs_bound": [], "steady": []})
        r["raw"].append(raw); r["ours"].append(ours); r["go"].append(go16 or None); r["go256"].append(go256 or None)
        r["vs_raw"].append(ours / raw if raw else None)
        r["vs_go"].append(ours / go16 if go16 else None)
        r["vs_bound"].append(num(f[5]))
        r["steady"].append(num(f[10]) if len(f) > 10 else None)
# The delaying relay's own ceiling and our multiplexer over WebSocket, plain and over TLS (extra
# rows of the same run).
relay, ws = {}, {"ws": {}, "wss": {}}
for path in sorted(glob.glob(os.path.join(out, "mux.[0-9]*"))):
    if path.endswith(".err"):
        continue
    for line in open(path):
        f = line.split()
        if len(f) == 5 and f[0] == "relay" and f[3] != "raw":
            relay.setdefault((f[1], int(f[2])), []).append(float(f[3]))
        elif len(f) == 8 and f[0] in ws and f[1] == "none":
            r = ws[f[0]].setdefault(int(f[2]), {"raw": [], "ours": [], "vs_raw": [], "go": [], "vs_go": []})
            r["raw"].append(num(f[3])); r["ours"].append(num(f[4])); r["vs_raw"].append(num(f[5]))
            r["go"].append(num(f[6])); r["vs_go"].append(num(f[7]))
for (delay, streams), r in sorted(mux.items(), key=lambda kv: (kv[0][0] != "none", kv[0][1])):
    label = f"mux throughput, {streams} stream{'s' if streams > 1 else ''}, " + ("no added delay" if delay == "none" else "25 ms each way")
    base = f"raw TCP {fmt(med(r['raw']), ' MB/s')}; Go {fmt(med(r['go']), ' MB/s')}"
    ratio = f"{fmt(med(r['vs_raw']), '', 2)} of raw; {fmt(med(r['vs_go']), '', 2)} of Go"
    if delay != "none":
        base += f" (Go, 256 KiB window: {fmt(med(r['go256']), ' MB/s')})"
        ratio += f"; {fmt(med(r['vs_bound']), '', 2)} of window/RTT"
        ratio += f" (steady state {fmt(med(r['steady']), '', 2)})"
        goal = "≥ 0.90 of window/RTT" if streams == 1 else "-"
    else:
        goal = "≥ Go"
    rows.append((label, fmt(med(r["ours"]), " MB/s"), base, ratio, goal))

for (added, streams), xs in sorted(relay.items(), key=lambda kv: (kv[0][0] != "0ms", kv[0][1])):
    rows.append((f"raw TCP through the delaying relay, {streams} stream{'s' if streams > 1 else ''}, {added} each way",
                 fmt(med(xs), " MB/s"), "-", "-", "well above the window bound" if added != "0ms" and streams == 1 else "-"))
for kind, over, raw_name in (("ws", "WebSocket", "raw WebSocket"), ("wss", "WebSocket over TLS", "raw wss")):
    for streams, r in sorted(ws[kind].items()):
        rows.append((f"mux throughput over {over}, {streams} stream{'s' if streams > 1 else ''}, no added delay",
                     fmt(med(r["ours"]), " MB/s"), f"{raw_name} {fmt(med(r['raw']), ' MB/s')}; Go {fmt(med(r['go']), ' MB/s')}",
                     f"{fmt(med(r['vs_raw']), '', 2)} of raw; {fmt(med(r['vs_go']), '', 2)} of Go", "≥ Go"))

# ---- proxy through one data stream ----
direct, proxied, ratio = [], [], []
wss_direct, wss, wss_ratio, wss_vs_pipe = [], [], [], []  # the same runs, the stream over a wss relay
for path in sorted(glob.glob(os.path.join(out, "proxy.[0-9]*"))):
    if path.endswith(".err"):
        continue
    text = open(path).read()
    d = re.search(r"direct loopback TCP:\s*([\d.]+)", text)
    p = re.search(r"through one data stream:\s*([\d.]+)", text)
    w = re.search(r"through one data stream over wss:\s*([\d.]+)", text)
    if d and p:
        direct.append(float(d.group(1))); proxied.append(float(p.group(1)))
        ratio.append(float(p.group(1)) / float(d.group(1)) if float(d.group(1)) else None)
        if w:
            wss_direct.append(float(d.group(1))); wss.append(float(w.group(1)))
            wss_ratio.append(float(w.group(1)) / float(d.group(1)) if float(d.group(1)) else None)
            wss_vs_pipe.append(float(w.group(1)) / float(p.group(1)) if float(p.group(1)) else None)
if direct:
    rows.append(("proxy throughput, one data stream (echo)", fmt(med(proxied), " MiB/s"),
                 f"direct loopback TCP {fmt(med(direct), ' MiB/s')}", f"{fmt(med(ratio), '', 2)} of direct", "≥ 0.50 of direct"))
if wss:
    rows.append(("proxy throughput, one data stream over a wss relay (echo)", fmt(med(wss), " MiB/s"),
                 f"direct loopback TCP {fmt(med(wss_direct), ' MiB/s')}",
                 f"{fmt(med(wss_ratio), '', 2)} of direct; {fmt(med(wss_vs_pipe), '', 2)} of the stream over a pipe", "-"))

# ---- tab-separated figures: name, median, unit, min, max ----
tsv = {}
for name in ("heartbeat", "daemon"):
    path = os.path.join(out, name)
    if os.path.exists(path):
        for line in open(path):
            f = line.rstrip("\n").split("\t")
            if len(f) == 5:
                tsv[f[0]] = (float(f[1]) if f[1] != "nan" else None, f[2], f[3], f[4])

def tsv_row(key, label, goal, baseline="-", digits=1):
    if key in tsv:
        v, unit, lo, hi = tsv[key]
        rows.append((label, fmt(v, " " + unit, digits), baseline, f"range {lo}-{hi}", goal))

hb_idle = tsv.get("heartbeat_delay_idle")
tsv_row("heartbeat_delay_saturated", "heartbeat delay while one stream saturates the link (1 s interval)", "< 1000 ms",
        f"idle link {fmt(hb_idle[0], ' ms', 2)}" if hb_idle else "-", 2)
if "heartbeat_bulk_throughput" in tsv:
    rows.append(("  saturating stream's throughput meanwhile", fmt(tsv["heartbeat_bulk_throughput"][0], " MB/s"), "-", "-", "-"))
tsv_row("startup_to_tunnel_up", "start of `ostrad run --dev` to \"tunnel up\"", "< 50 ms")
tsv_row("idle_rss_dev", "resident memory, idle `run --dev`", "< 8 MiB", digits=2)
base = tsv.get("relay_rss_one_workspace")
tsv_row("rss_added_by_512_open_streams", "memory added by 512 open streams (510 idle proxied + control + probe)", "< 32 MiB",
        f"{fmt(base[0], ' MiB', 2)} before (relay session, one workspace)" if base else "-", 2)
tsv_row("relay_rss_512_open_streams", "  resident memory with them open", "-", digits=2)

# ---- wire codec (Google Benchmark medians) ----
codec = os.path.join(out, "codec")
if os.path.exists(codec):
    for line in open(codec):
        f = line.split(",")
        if len(f) > 3 and f[0].strip('"').endswith("_median"):
            rows.append((f"wire codec {f[0].strip(chr(34))[:-7]}", f"{float(f[3]):,.0f} ns", "-", "-", "-"))

print(f"Medians of {runs} runs; {nproc} CPUs, {cpu}, {mem} memory; load average at the end {load}.")
print()
head = ("Figure", "Median", "Baseline (same run)", "Ratio", "Goal")
print("| " + " | ".join(head) + " |")
print("|" + "|".join("---" for _ in head) + "|")
for r in rows:
    print("| " + " | ".join(r) + " |")
PY
