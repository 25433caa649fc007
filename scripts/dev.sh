#!/usr/bin/env bash
# Runs the daemon against its in-process relay with a throwaway configuration and data directory
# under .dev/ (created on first use; delete .dev/ to start afresh). Ctrl-C stops it.
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
dev="$root/.dev"
mkdir -p "$dev/data"
if [ ! -f "$dev/config.toml" ]; then
  cat >"$dev/config.toml" <<TOML
mode = "userspace"
relay_url = "mock://dev"
dev = true
auto_update = false
data_dir = "$dev/data"
identity_path = "$dev/data/identity.pem"
audit_log_path = "$dev/data/audit.log"
max_workspaces = 4
per_ws_cpus = 2
per_ws_mem_bytes = 4294967296
TOML
fi
export HOME="$dev" OSTRAD_LOG=${OSTRAD_LOG:-info}
exec "$root/$build_dir/src/ostrad/ostrad" --config "$dev/config.toml" run --dev
