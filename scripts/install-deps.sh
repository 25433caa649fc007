#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking ostrad needs.
# Idempotent: the package index is refreshed only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  libtomlplusplus-dev nlohmann-json3-dev libfast-float-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  procps
)
# scripts/check-macos.sh installs its compiler with npm. A machine whose Node.js comes with its
# own npm keeps it (Debian's npm package would conflict with that Node.js).
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
