#!/usr/bin/env bash
# The lifetime check: clang-tidy 19 with the checks of .clang-tidy (dangling references and use
# after move in coroutine and callback code, and the tree's own checks in tidy/) over every source
# of src/, tests/ and bench/ in a configured build directory. Any finding fails it.
#
# First the tree's own checks are built as a clang-tidy plugin (into <build-dir>/tidy/) and run
# on their cases (tidy/test/lifetimes.cpp): each marked line must draw exactly the findings its
# mark names, and no other line any.
#
# Usage: scripts/check-lifetimes.sh [build-dir]   (default: build; `make build` configures it)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
jobs=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

tidy=clang-tidy-19
run_tidy=run-clang-tidy-19
llvm_config=llvm-config-19
for tool in "$tidy" "$run_tidy" "$llvm_config"; do
    command -v "$tool" >/dev/null || { echo "check-lifetimes: $tool not found (scripts/install-deps.sh installs it)" >&2; exit 2; }
done
[ -f "$build/compile_commands.json" ] || { echo "check-lifetimes: no compile_commands.json in $build (run make build)" >&2; exit 2; }

# The plugin, rebuilt when its source is newer.
plugin="$build/tidy/libostrad_tidy.so"
source="$root/tidy/ostrad_tidy_module.cpp"
if [ ! -f "$plugin" ] || [ "$source" -nt "$plugin" ]; then
    mkdir -p "$build/tidy"
    # shellcheck disable=SC2046 # llvm-config's flags are a list
    clang++-19 $("$llvm_config" --cxxflags) -fno-rtti -fPIC -shared -O1 -o "$plugin.tmp" "$source"
    mv "$plugin.tmp" "$plugin"
fi

# The checks' own cases.
cases="$root/tidy/test/lifetimes.cpp"
want=$(grep -n '// finds: ostrad-' "$cases" | while IFS= read -r line; do
    n=${line%%:*}
    for check in ${line##*// finds:}; do echo "$n $check"; done
done | sort)
got=$({ "$tidy" --quiet --load="$plugin" --config-file="$root/.clang-tidy" --checks='-*,ostrad-*' \
        "$cases" -- -std=c++20 2>/dev/null || true; } |
    sed -nE 's#^[^:]*lifetimes\.cpp:([0-9]+):[0-9]+: (warning|error): .*\[([a-z-]+)(,-warnings-as-errors)?\]$#\1 \3#p' | sort)
if [ "$want" != "$got" ]; then
    echo "check-lifetimes: the tree's own checks do not find what tidy/test/lifetimes.cpp marks" >&2
    diff <(echo "$want") <(echo "$got") | sed 's/^/  /' >&2 || true
    exit 1
fi
echo "check-lifetimes: the tree's own checks find every marked case ($(echo "$want" | wc -l) findings)"

# Every source of the tree in the build's compile database (generated files left out).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$run_tidy" -p "$build" -j "$jobs" -quiet -load="$plugin" "^$root/(src|tests|bench)/" >"$log" 2>&1 || status=$?
findings=$(grep -E '^/[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$log" | sort -u || true)
if [ -n "$findings" ] || [ "$status" -ne 0 ]; then
    if [ -n "$findings" ]; then
        echo "$findings"
        echo "check-lifetimes: $(echo "$findings" | wc -l) findings"
    else
        tail -n 40 "$log"
        echo "check-lifetimes: clang-tidy failed (exit status $status)"
    fi
    exit 1
fi
echo "check-lifetimes: no findings in $(grep -cE "\"file\": \"$root/(src|tests|bench)/" "$build/compile_commands.json") files"
