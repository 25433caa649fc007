#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 and runs each one briefly from its checked-in seed
# corpus (copied to a temporary directory, so the checkout stays clean). A crash or a failed
# round-trip check fails the run.
#
# The targets run side by side, one per processor. Two fuzzers on neighbouring processors can
# each get through fewer inputs per second than one alone (they share caches and memory: 6-20%
# fewer in one measurement, within the run-to-run spread in another), so when more than one runs
# at a time each runs a fifth longer than FUZZ_SECONDS. On 2 processors that takes about half the
# time of one after the other. Their reports are printed in order at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

CC=clang-19 CXX=clang++-19 cmake -S . -B "$build_dir" -G Ninja -DOSTRAD_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
targets=()
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  if [ ! -x "$build_dir/fuzz/$target" ]; then
    echo "fuzz-ci: no binary for corpus $target" >&2
    status=1
    continue
  fi
  targets+=("$target")
done
if [ "$jobs" -gt 1 ] && [ "${#targets[@]}" -gt 1 ]; then
  seconds=$(((seconds * 6 + 4) / 5))
fi

# Runs one target; its output goes to $work/<target>.log, its exit status to $work/<target>.status.
fuzz_one() {
  local target=$1
  mkdir -p "$work/$target" "$work/artifacts-$target"
  cp -R "fuzz/corpus/$target/." "$work/$target/"
  local rc=0
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts-$target/" "$work/$target" 2>"$work/$target.log" || rc=$?
  echo "$rc" >"$work/$target.status"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

for target in "${targets[@]}"; do
  echo "== fuzz $target (${seconds}s)"
  if [ "$(cat "$work/$target.status" 2>/dev/null || echo 1)" != 0 ]; then
    tail -n 60 "$work/$target.log" >&2
    for crash in "$work/artifacts-$target"/*; do
      [ -f "$crash" ] && { echo "-- input $crash:" >&2; od -c "$crash" | head -20 >&2; }
    done
    status=1
  else
    grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
  fi
done
exit $status
