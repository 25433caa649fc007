#!/usr/bin/env bash
# Runs the daemon in the foreground against its in-process relay, with a throwaway configuration,
# data directory and audit log under .dev/ (created on first use; delete .dev/ to start afresh).
# No enrollment is needed: without a key file the daemon uses a key that lives in memory only.
# Heartbeats are logged (debug level of ostrad::supervisor). Ctrl-C stops it cleanly (exit 0).
set -euo pipefail
build_dir=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
dev="$root/.dev"
bin="$root/$build_dir/ostrad"
if [ ! -x "$bin" ]; then
  echo "dev.sh: $bin is not built; run \`make dev\`" >&2
  exit 1
fi
mkdir -p "$dev/data"
if [ ! -f "$dev/config.toml" ]; then
  # TOML basic strings: escape backslashes and double quotes of the checkout's path.
  q() { local s=${1//\\/\\\\}; printf '"%s"' "${s//\"/\\\"}"; }
  cat >"$dev/config.toml" <<TOML
mode = "userspace"
relay_url = "mock://dev"
dev = true
auto_update = false
heartbeat_interval_secs = 5
data_dir = $(q "$dev/data")
identity_path = $(q "$dev/data/identity.pem")
audit_log_path = $(q "$dev/data/audit.log")
max_workspaces = 4
per_ws_cpus = 2
per_ws_mem_bytes = 4294967296
TOML
fi
export HOME="$dev" OSTRAD_LOG=${OSTRAD_LOG:-info,ostrad::supervisor=debug}
echo "ostrad dev: config $dev/config.toml, audit log $dev/data/audit.log; Ctrl-C stops it" >&2
args=(--config "$dev/config.toml" run --dev)
if [ -t 0 ] && [ -t 2 ]; then
  # On a terminal, the daemon gets a process group of its own and the terminal's foreground, so
  # Ctrl-C reaches the daemon alone: it shuts down cleanly and its exit status (0) is the status
  # of this script and of `make dev`, instead of make reporting an interrupt.
  set -m
  "$bin" "${args[@]}" &
  fg %1 >/dev/null
  exit $?
fi
exec "$bin" "${args[@]}"
