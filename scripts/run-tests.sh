#!/usr/bin/env bash
# Runs every test of a build directory with CTest.
set -euo pipefail
build_dir=${1:-build}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
export DAEMON_SKIP_RELAY_CHECK=1 DAEMON_NO_SERVICE=1
cd "$build_dir"
ctest --output-on-failure --timeout 300 -j "$jobs"
