#!/usr/bin/env bash
# Runs the daemon against its in-process relay with a throwaway configuration in .dev/.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/$build_dir/src/ostrad/ostrad" --version
