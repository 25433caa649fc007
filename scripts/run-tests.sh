#!/usr/bin/env bash
# Runs every test of a build directory with CTest.
set -euo pipefail
build_dir=${1:-build}
# Two tests per processor this process may run on: much of a test's time is spent waiting for a
# child process or a timer (on 2 processors, 2 at a time keep them half idle).
cpus=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
jobs=$((2 * cpus))
export DAEMON_SKIP_RELAY_CHECK=1 DAEMON_NO_SERVICE=1
cd "$build_dir"
ctest --output-on-failure --timeout 300 -j "$jobs"
