#!/usr/bin/env bash
# The lifetime check: the checks of .clang-tidy (dangling references and use after move in
# coroutine and callback code, and the tree's own checks in tidy/) over every C++ source of src/,
# tests/, bench/ and fuzz/, in a configured build directory. Any finding fails it, and so does a
# source that nothing checks.
#
# It runs one of two ways, with the same checks and the same findings:
# - inside the compile, when the build loads the lifetime plugin (clang 19; OSTRAD_LIFETIME_PLUGIN,
#   on by default there): the build has already checked every file it compiled, and this script
#   compiles the rest of the compile database (the benchmarks and fuzz targets, which the default
#   build leaves out). A file compiled and checked before is not compiled again.
# - with clang-tidy 19 over every file of the compile database (a build with g++ or without the
#   plugin, or --tidy), the tree's own checks loaded into it from the same plugin.
#
# First the tree's own checks run on their cases (tidy/test/lifetimes.cpp), both in clang-tidy and
# in the compiler: each marked line must draw exactly the findings its mark names, and no other
# line any.
#
# Usage: scripts/check-lifetimes.sh [--tidy] [build-dir]   (default: build; `make build` configures it)
# JOBS (default: the processors) is how many files it compiles or checks at once.
set -euo pipefail
mode=auto
if [ "${1:-}" = --tidy ]; then
    mode=tidy
    shift
fi
die() {
    echo "check-lifetimes: $*" >&2
    exit 2
}
# Physical paths: the compile database names files by their real path, whatever symlink led here.
root="$(cd "$(dirname "$0")/.." && pwd -P)"
[ -d "${1:-$root/build}" ] || die "no build directory ${1:-$root/build} (run make build)"
build="$(cd "${1:-$root/build}" && pwd -P)"
jobs=${JOBS:-$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
for tool in clang-tidy-19 run-clang-tidy-19 python3 cmake; do
    command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done
db="$build/compile_commands.json"
[ -f "$db" ] || die "no compile_commands.json in $build (run make build)"

# The plugin: the build's own when it loads it (then, with ninja, the check compiles what the
# build has not), else built on its own beside the build.
plugin="$build/tidy/libostrad_lifetimes.so"
if grep -qF -- "-fplugin=$plugin" "$db"; then
    cmake --build "$build" --target ostrad_lifetimes >/dev/null || die "building the lifetime plugin failed"
    if [ "$mode" = auto ] && grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
        mode=compile
    fi
else
    plugin="$build/lifetimes-plugin/libostrad_lifetimes.so"
    if [ ! -f "$build/lifetimes-plugin/build.ninja" ]; then
        compiler=$(command -v clang++-19 || command -v c++) || die "no C++ compiler for the lifetime plugin"
        cmake -S "$root/tidy" -B "$build/lifetimes-plugin" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_COMPILER="$compiler" >/dev/null || die "configuring the lifetime plugin failed"
    fi
    cmake --build "$build/lifetimes-plugin" >/dev/null || die "building the lifetime plugin failed"
fi
[ "$mode" = compile ] || mode=tidy

# The checks' own cases, in clang-tidy and (where clang 19 is) in the compiler.
cases="$root/tidy/test/lifetimes.cpp"
want=$(grep -n '// finds: ostrad-' "$cases" | while IFS= read -r line; do
    n=${line%%:*}
    for check in ${line##*// finds:}; do echo "$n $check"; done
done | sort)
[ -n "$want" ] || die "no marked cases in $cases"
own_findings() {
    sed -nE 's#^[^:]*lifetimes\.cpp:([0-9]+):[0-9]+: (warning|error): .*\[(ostrad-[a-z-]+)(,-warnings-as-errors)?\]$#\1 \3#p' | sort
}
compare_cases() {
    if [ "$want" != "$2" ]; then
        echo "check-lifetimes: the tree's own checks in $1 do not find what tidy/test/lifetimes.cpp marks" >&2
        diff <(echo "$want") <(echo "$2") | sed 's/^/  /' >&2 || true
        exit 1
    fi
}
got=$({ clang-tidy-19 --quiet --load="$plugin" --config-file="$root/.clang-tidy" --checks='-*,ostrad-*' \
        "$cases" -- -std=c++20 2>/dev/null || true; } | own_findings)
compare_cases clang-tidy "$got"
where="clang-tidy"
if command -v clang++-19 >/dev/null; then
    got=$({ clang++-19 -std=c++20 -fsyntax-only -ferror-limit=0 -fplugin="$plugin" "$cases" 2>&1 || true; } | own_findings)
    compare_cases "the compiler" "$got"
    where="clang-tidy and the compiler"
fi
echo "check-lifetimes: the tree's own checks find every marked case in $where ($(echo "$want" | wc -l) findings)"

# Every C++ source of ours and its entry in the compile database, one "<file>\t<object>" line
# each (the file as the database names it); or the sources that have none, marked MISSING.
mapfile -t entries < <(python3 - "$root" "$db" <<'EOF'
import json, os, shlex, sys
root, db = sys.argv[1:3]
folders = ("src", "tests", "bench", "fuzz")
ours = set()
for folder in folders:
    for dirpath, _, names in os.walk(os.path.join(root, folder)):
        ours.update(os.path.realpath(os.path.join(dirpath, n)) for n in names if n.endswith(".cpp"))
entries = {}
for e in json.load(open(db)):
    name = os.path.join(e["directory"], e["file"])
    path = os.path.realpath(name)
    if path in ours and path not in entries:
        args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
        entries[path] = (name, args[args.index("-o") + 1] if "-o" in args else "")
missing = sorted(ours - entries.keys())
for m in missing:
    print("MISSING\t" + os.path.relpath(m, root))
if not ours:
    print("MISSING\tany .cpp file under " + ", ".join(folders))
if not missing and ours:
    for path in sorted(entries):
        print("\t".join(entries[path]))
EOF
)
if [ "${#entries[@]}" -eq 0 ] || [[ "${entries[0]}" == MISSING* ]]; then
    printf '  %s\n' "${entries[@]#MISSING$'\t'}" >&2
    echo "check-lifetimes: these sources are not in $db, so nothing checks them (the build must" \
        "have the tests and benchmarks: OSTRAD_TESTS, OSTRAD_BENCH)" >&2
    exit 1
fi
count=${#entries[@]}
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if [ "$mode" = compile ]; then
    # The objects not built yet (or built before the plugin or a .clang-tidy file changed) compile
    # now, each checked as it compiles; a finding fails its compile. Every file's findings are
    # shown (-k 0).
    objects=()
    for entry in "${entries[@]}"; do objects+=("${entry#*$'\t'}"); done
    if ! cmake --build "$build" -j "$jobs" --target "${objects[@]}" -- -k 0 >"$log" 2>&1; then
        grep -E '(error|warning): |^FAILED: ' "$log" | sort -u || tail -n 40 "$log"
        echo "check-lifetimes: findings (or compile errors) in $(grep -c '^FAILED: ' "$log") files"
        exit 1
    fi
    compiled=$(grep -c 'Building CXX object' "$log" || true)
    echo "check-lifetimes: no findings in $count files ($compiled compiled now, the others checked when the build compiled them)"
    exit 0
fi

# clang-tidy over the same files.
status=0
# run-clang-tidy takes regular expressions for the files: each one's name, escaped, and anchored.
files=$(for entry in "${entries[@]}"; do printf '%s\n' "${entry%%$'\t'*}"; done |
    python3 -c 'import re, sys; print("^(" + "|".join(re.escape(l.rstrip("\n")) for l in sys.stdin) + ")$")')
run-clang-tidy-19 -p "$build" -j "$jobs" -quiet -load="$plugin" "$files" >"$log" 2>&1 || status=$?
findings=$(grep -E '^/.+:[0-9]+:[0-9]+: (warning|error): ' "$log" | sort -u || true)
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
echo "check-lifetimes: no findings in $count files (clang-tidy)"
