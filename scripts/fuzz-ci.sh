#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each one briefly from its checked-in seed
# corpus (copied to a temporary directory, so the checkout stays clean). A crash or a failed
# round-trip check fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja -DOSTRAD_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_all

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for corpus in fuzz/corpus/*/; do
  target=$(basename "$corpus")
  binary="$build_dir/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "fuzz-ci: no binary for corpus $target" >&2
    status=1
    continue
  fi
  mkdir -p "$work/$target" "$work/artifacts-$target"
  cp -R "$corpus". "$work/$target/"
  echo "== fuzz $target (${seconds}s)"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts-$target/" "$work/$target" 2>"$work/$target.log"; then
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
