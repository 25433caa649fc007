#!/usr/bin/env bash
# Installs every package that building, testing and benchmarking ostrad needs: Debian's packages
# on Linux, Homebrew's formulae on macOS. Idempotent: nothing is fetched when nothing is missing.
set -euo pipefail

if [ "$(uname -s)" = Darwin ]; then
  if ! command -v brew >/dev/null 2>&1; then
    echo "install-deps: macOS needs Homebrew (brew) to install the libraries" >&2
    exit 1
  fi
  formulae=(
    cmake ninja
    boost openssl@3 curl tomlplusplus nlohmann-json fast_float
    googletest google-benchmark go
  )
  missing=()
  for f in "${formulae[@]}"; do
    brew list --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    brew install "${missing[@]}"
  fi
  exit 0
fi

packages=(
  clang-19 libclang-rt-19-dev clang-tidy-19 libclang-19-dev llvm-19-dev g++ lld cmake ninja-build make pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  libtomlplusplus-dev nlohmann-json3-dev libfast-float-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
  procps python3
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
